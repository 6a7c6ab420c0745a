/*
 * Starts child processes with fork and execve and collects their stdout and stderr. Both streams
 * go through close-on-exec pipes, which are polled together until both close or a deadline passes;
 * then the child is killed and reaped. run_scenario re-executes this test binary through
 * /proc/self/exe with --child=name. run_registered_scenario looks that name up in the registry
 * that ScenarioRegistration fills at static initialisation. The rest are file helpers: temporary
 * directories, optionally usable by every user, removed recursively after owner permissions are
 * restored, plus whole-file reads and sorted directory listings.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tarvo::testing {

namespace {

// A function-local static, so registrations from other files' static initialisers find it built
// whatever the order.
std::map<std::string, Scenario>& scenarios() {
  static std::map<std::string, Scenario> registry;
  return registry;
}

// A variable is dropped if it is named in unset_env or set_env, and set_env entries are then
// appended. For example, set_env {"LANG=C"} replaces the parent's LANG.
std::vector<std::string> child_environment(const ChildOptions& options) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool dropped = false;
    for (const std::string& unset : options.unset_env) dropped = dropped || unset == name;
    for (const std::string& set : options.set_env) dropped = dropped || set.substr(0, set.find('=')) == name;
    if (!dropped) environment.push_back(text);
  }
  for (const std::string& set : options.set_env) environment.push_back(set);
  return environment;
}

// The pointers point into the strings' buffers, so the strings must outlive the result unchanged;
// the trailing nullptr ends the list for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildResult run_process(const std::vector<std::string>& argv, const ChildOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // The pipes are close-on-exec so the program keeps only the dup2 copies, which do not inherit
  // the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int stdout_file = -1;
  if (!options.stdout_path.empty()) {
    // There is no O_CREAT, so the file must already exist.
    stdout_file = open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (stdout_file < 0) throw std::runtime_error("cannot open " + options.stdout_path);
  }
  // With the read end closed before the fork, the child's writes to stdout fail with a broken
  // pipe; poll skips the -1.
  if (options.stdout_reader_gone) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  // Everything execve needs is built before the fork, so the child never allocates.
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = child_environment(options);
  std::vector<char*> argument_pointers = pointers(arguments);
  std::vector<char*> environment_pointers = pointers(environment);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.stdout_closed) {
      close(STDOUT_FILENO);
    } else if (stdout_file >= 0) {
      dup2(stdout_file, STDOUT_FILENO);
    } else {
      dup2(out_pipe[1], STDOUT_FILENO);
    }
    dup2(err_pipe[1], STDERR_FILENO);
    // Supplementary groups and the group go first, since after setuid the process could no longer
    // change them.
    if (options.as_nobody && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(124);
    }
    execve(argument_pointers[0], argument_pointers.data(), environment_pointers.data());
    _exit(127);
  }

  // The parent drops its write ends; otherwise read would never see end of file and the loop would
  // not end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (stdout_file >= 0) close(stdout_file);

  ChildResult result;
  // The deadline is absolute, so it bounds the whole run, not each poll.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  struct Stream {
    int fd;
    std::string* text;
  } streams[2] = {{out_pipe[0], &result.out}, {err_pipe[0], &result.err}};
  bool killed = false;
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = {streams[i].fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once past the deadline the timeout is 0, so an idle poll returns 0 and the child is killed.
    int ready = poll(fds, 2, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready == 0) {
      if (!killed) kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (ready < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed writer shows as POLLHUP, and read then returns 0; end of file or an error ends
      // that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        streams[i].text->append(buffer, static_cast<size_t>(n));
      } else {
        close(streams[i].fd);
        streams[i].fd = -1;
      }
    }
  }
  for (auto& stream : streams) {
    if (stream.fd >= 0) close(stream.fd);
  }
  int status = 0;
  // Reaps the child; after a SIGKILL this returns promptly.
  waitpid(pid, &status, 0);
  // A killed child keeps exit_status -1 and has signal 9, for example.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (killed) result.err += "\n[killed by the test after " + std::to_string(options.timeout_seconds) + " s]";
  return result;
}

ChildResult run_scenario(const std::string& name, const std::vector<std::string>& arguments,
                         const ChildOptions& options) {
  char self[4096];
  // readlink does not terminate the text, so the length is used explicitly.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) throw std::runtime_error("cannot find the test binary");
  std::vector<std::string> argv = {std::string(self, static_cast<size_t>(length)), "--child=" + name};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_process(argv, options);
}

ScenarioRegistration::ScenarioRegistration(const std::string& name, Scenario scenario) {
  // A second registration under the same name replaces the first.
  scenarios()[name] = std::move(scenario);
}

int run_registered_scenario(const std::string& name, const std::vector<std::string>& arguments) {
  auto found = scenarios().find(name);
  if (found == scenarios().end()) {
    std::fprintf(stderr, "no scenario named %s\n", name.c_str());
    // 125 tells an unknown scenario apart from the scenario's own status.
    return 125;
  }
  return found->second(arguments);
}

void drop_root_privileges() {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
    std::fprintf(stderr, "cannot drop root privileges\n");
    _exit(124);
  }
}

namespace {

// A new directory under `base`, open to every user when `shared`.
std::string make_directory_under(const std::string& base, bool shared) {
  std::string pattern = base + "/tarvo_test_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp under " + base + " failed");
  // mkdtemp creates the directory for its owner only; a shared one is widened so a child running
  // as another user can write in it.
  if (shared) chmod(pattern.c_str(), 0777);
  return pattern;
}

// The user's temporary folder: $TMPDIR, or /tmp.
std::string temporary_folder() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

// True when every folder on the way to `path`, and `path` itself, lets every user pass.
bool every_user_can_enter(const std::string& path) {
  std::string prefix;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // For example, "/tmp/a" checks "/", "/tmp" and "/tmp/a" in turn; a slash at position 0 yields
    // "/".
    prefix = slash == std::string::npos ? path : path.substr(0, slash == 0 ? 1 : slash);
    struct stat info {};
    if (stat(prefix.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

TemporaryDirectory::TemporaryDirectory(Users users) {
  if (users == Users::kOwner) {
    path_ = make_directory_under(temporary_folder(), false);
    return;
  }
  // If no candidate qualifies, path_ stays empty.
  for (const std::string& base : {temporary_folder(), std::string("/tmp"), std::string("/var/tmp"), std::string("/dev/shm")}) {
    struct stat info {};
    // A folder where every user may create files (sticky, like /tmp), or the user's own
    // TMPDIR when every user can at least pass through it.
    if (!every_user_can_enter(base) || stat(base.c_str(), &info) != 0) continue;
    // Other candidates must let others write, as /tmp does; the user's own TMPDIR needs only to be
    // traversable, since the new directory itself is opened to all.
    if (base != temporary_folder() && (info.st_mode & S_IWOTH) == 0) continue;
    path_ = make_directory_under(base, true);
    return;
  }
}

TemporaryDirectory::~TemporaryDirectory() {
  if (path_.empty()) return;
  // A test may have left folders read-only; give them back to their owner first, the top
  // one before it is walked.
  std::error_code error;
  // The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
  for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // Symlinks are skipped so that nothing outside the directory is changed.
    if (it->is_directory(error) && !it->is_symlink(error)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
    }
  }
  // The added owner rights let remove_all empty every folder.
  std::filesystem::remove_all(path_, error);
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened leaves the stream without a buffer, and the result is "".
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> directory_names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted because directory_iterator gives no defined order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarvo::testing

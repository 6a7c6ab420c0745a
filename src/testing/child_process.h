// Child processes for the tests of paths that end the process: a built program, or a named
// scenario run by this test binary itself in a fresh process.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarvo::testing {

// How the child ended and what it wrote.
struct ChildResult {
  // The exit status, or -1 when a signal ended it.
  int exit_status = -1;
  // The signal that ended it, or 0.
  int signal = 0;
  std::string out;
  std::string err;
};

// How to start the child.
struct ChildOptions {
  // Working directory; the parent's when empty.
  std::string cwd;
  // "NAME=VALUE" entries to set and NAMEs to remove from the parent's environment.
  std::vector<std::string> set_env;
  std::vector<std::string> unset_env;
  // Standard output goes to this file (such as /dev/full) instead of being captured.
  std::string stdout_path;
  // Standard output is closed before the program starts.
  bool stdout_closed = false;
  // Standard output is a pipe whose reading end is already closed.
  bool stdout_reader_gone = false;
  // The child runs as the user "nobody" when started by root, so that file permissions hold.
  bool as_nobody = false;
  // The child is killed after this many seconds.
  int timeout_seconds = 300;
};

// Runs `argv` (argv[0] is the program's path) and waits for it.
ChildResult run_process(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Runs this test binary again with the scenario `name`; `arguments` reach the scenario.
ChildResult run_scenario(const std::string& name, const std::vector<std::string>& arguments = {},
                         const ChildOptions& options = {});

// A scenario: the body of a child process, given its arguments; returns the exit status.
using Scenario = std::function<int(const std::vector<std::string>& arguments)>;

// Registers a scenario under `name` at static initialisation.
struct ScenarioRegistration {
  ScenarioRegistration(const std::string& name, Scenario scenario);
};

// Runs the scenario `name` in this process; used by the test binary's main.
int run_registered_scenario(const std::string& name, const std::vector<std::string>& arguments);

// Drops root privileges to the user "nobody", so that file permissions hold for the child
// even when the tests run as root. Does nothing for other users.
void drop_root_privileges();

// A new empty directory in the temporary folder ($TMPDIR, or /tmp), removed with all it holds
// when the object goes, also when the test that made it fails or a child left it read-only.
class TemporaryDirectory {
 public:
  // Who must be able to use the directory.
  enum class Users {
    // The test and the children it starts as itself.
    kOwner,
    // Also a child that runs as the user "nobody" (ChildOptions::as_nobody, or a scenario
    // that drops root privileges): the directory is open to every user, and lies in a folder
    // every user can reach. With a private TMPDIR (mode 700, say) that is /tmp, /var/tmp or
    // /dev/shm; where no such folder exists, `path()` is empty and the test should skip.
    kEveryUser,
  };

  explicit TemporaryDirectory(Users users = Users::kOwner);
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The contents of a file, or "" when it cannot be read.
std::string read_file(const std::string& path);

// The names in `directory`, hidden ones included, in sorted order: what a run left behind.
std::vector<std::string> directory_names(const std::string& directory);

}  // namespace tarvo::testing

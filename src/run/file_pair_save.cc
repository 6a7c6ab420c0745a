#include "run/file_pair_save.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/console.h"
#include "base/failures.h"

namespace tarvo {

namespace {

// Raises EParameterFileError "WHAT "PATH": REASON" with the system's text for `error_number`.
[[noreturn]] void fail_file(const std::string& path, const std::string& what, int error_number) {
  throw EParameterFileError(what + " \"" + path + "\": " + std::strerror(error_number));
}

// The hidden name ".NAME" + `suffix` beside `path`. The names are the same for every run:
// the directory lock keeps two saves apart, and a save finds and removes what an earlier,
// interrupted one left.
std::string sibling_name(const std::string& path, const char* suffix) {
  size_t slash = path.rfind('/');
  std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return prefix + "." + base + suffix;
}

// Writes `text` completely to the file `temporary` (new) and syncs it, so that the data is on
// disk before any name points at it. Removes it again and raises on failure, naming `path`.
void write_temporary(const std::string& temporary, const std::string& path, const std::string& text) {
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) fail_file(path, "cannot write", errno);
  int error_number = write_all(fd, text);
  if (error_number == 0 && fsync(fd) != 0) error_number = errno;
  if (close(fd) != 0 && error_number == 0) error_number = errno;
  if (error_number != 0) {
    unlink(temporary.c_str());
    fail_file(path, "cannot write", error_number);
  }
}

// The termination signals a user or a session manager sends: held back during a save.
constexpr int kDeferredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The first termination signal that arrived during the save, or 0. Written by the handler,
// which may run on any thread (OpenCV's workers included).
volatile sig_atomic_t deferred_signal = 0;

// The handler of the held-back signals: it only notes the first one, which is safe on any
// thread and at any point of the save.
void record_signal(int signal_number) {
  if (deferred_signal == 0) deferred_signal = signal_number;
}

// For its lifetime, a termination signal only is recorded; when it ends, the earlier
// dispositions come back and a recorded signal is raised again, so that the process ends by
// it right after the save is complete or undone. A handler, not a signal mask: a mask holds
// for one thread only, and a signal sent to the process may go to any of them. A signal that
// was ignored is left ignored.
class DeferredTermination {
 public:
  DeferredTermination() {
    deferred_signal = 0;
    struct sigaction action {};
    action.sa_handler = record_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kDeferredSignals) sigaddset(&action.sa_mask, signal_number);
    for (size_t i = 0; i < std::size(kDeferredSignals); ++i) {
      installed_[i] = sigaction(kDeferredSignals[i], nullptr, &previous_[i]) == 0 &&
                      previous_[i].sa_handler != SIG_IGN &&
                      sigaction(kDeferredSignals[i], &action, nullptr) == 0;
    }
  }
  ~DeferredTermination() {
    for (size_t i = 0; i < std::size(kDeferredSignals); ++i) {
      if (installed_[i]) sigaction(kDeferredSignals[i], &previous_[i], nullptr);
    }
    if (deferred_signal != 0) raise(deferred_signal);
  }
  DeferredTermination(const DeferredTermination&) = delete;
  DeferredTermination& operator=(const DeferredTermination&) = delete;

 private:
  struct sigaction previous_[std::size(kDeferredSignals)] {};
  bool installed_[std::size(kDeferredSignals)] = {};
};

// One of the two files of a save: its name, its text, its hidden siblings, and whether an
// old file stood under its name.
struct PairFile {
  std::string path;
  const std::string& text;
  std::string temporary;
  std::string backup;
  bool had_old = false;
};

}  // namespace

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

DirectoryLock::DirectoryLock(const std::string& directory) {
  fd_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  int result;
  do {
    result = flock(fd_, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    close(fd_);
    fd_ = -1;
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) close(fd_);
}

void write_file_pair(const std::string& first_path, const std::string& first_text,
                     const std::string& second_path, const std::string& second_text) {
  DeferredTermination deferred;
  PairFile files[2] = {{first_path, first_text, sibling_name(first_path, ".tmp"), sibling_name(first_path, ".old")},
                       {second_path, second_text, sibling_name(second_path, ".tmp"), sibling_name(second_path, ".old")}};
  for (const PairFile& file : files) {
    unlink(file.temporary.c_str());
    unlink(file.backup.c_str());
  }

  // Both new files are complete on disk before either name changes.
  write_temporary(files[0].temporary, files[0].path, files[0].text);
  try {
    write_temporary(files[1].temporary, files[1].path, files[1].text);
  } catch (...) {
    unlink(files[0].temporary.c_str());
    throw;
  }

  // Puts back what the steps up to `moved_aside` old files and `placed` new files changed,
  // removes the hidden files, and raises for `file`.
  auto undo_and_fail = [&](const PairFile& file, int error_number, int moved_aside, int placed) {
    for (int i = 0; i < 2; ++i) {
      if (i < moved_aside && files[i].had_old) {
        rename(files[i].backup.c_str(), files[i].path.c_str());
      } else if (i < placed) {
        unlink(files[i].path.c_str());
      }
      unlink(files[i].temporary.c_str());
    }
    fail_file(file.path, "cannot replace", error_number);
  };

  // A directory under a target's name would move aside as easily as a file; it is no
  // parameter file to replace.
  for (PairFile& file : files) {
    struct stat info {};
    if (lstat(file.path.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) undo_and_fail(file, EISDIR, 0, 0);
      file.had_old = true;
    } else if (errno != ENOENT) {
      undo_and_fail(file, errno, 0, 0);
    }
  }

  // Both old files go aside before either new one takes a name, so that a process killed
  // between two steps leaves the old pair, the new pair, or a name missing: never a new file
  // beside an old one.
  for (int i = 0; i < 2; ++i) {
    if (files[i].had_old && rename(files[i].path.c_str(), files[i].backup.c_str()) != 0) {
      undo_and_fail(files[i], errno, i, 0);
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (rename(files[i].temporary.c_str(), files[i].path.c_str()) != 0) undo_and_fail(files[i], errno, 2, i);
  }
  for (const PairFile& file : files) {
    if (file.had_old) unlink(file.backup.c_str());
  }

  // The renames themselves reach the disk only with the directory.
  int directory = open(directory_of(first_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
}

}  // namespace tarvo

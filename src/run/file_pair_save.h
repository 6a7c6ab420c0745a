// Two files replaced as a pair, or not at all: the save of the parameter files. A pair that
// belongs together (a camera matrix and the distortion coefficients estimated with it) must
// never be left half old, half new, whether the save fails, is interrupted by a signal, killed,
// or meets another run saving into the same directory.
#pragma once

#include <string>

namespace tarvo {

// The directory that holds `path`: "." for a bare name.
std::string directory_of(const std::string& path);

// Holds an advisory lock (flock) on the directory `directory` itself for its lifetime, so
// that the saves of two runs in one directory follow each other: each run writes its pair and
// reads it back before the other starts. Waits while another process holds the lock. Where
// the directory cannot be opened or its file system has no such locks, the object holds
// nothing and the save goes on unserialized.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& directory);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

// Replaces the two files, which lie in one directory, by the two texts as a pair. Both texts
// go to the hidden temporary files ".NAME.tmp" beside the targets, each written completely and
// synced; then each existing target is renamed aside to ".NAME.old", the temporaries are
// renamed into place, first then second, the ".old" files removed and the directory synced.
// Interrupted at any point (even by SIGKILL or a power loss) the two names hold the old pair,
// the new pair, or a pair with a name missing, never a new file beside an old one. On any
// failure the old pair is put back, every hidden file is removed, and EParameterFileError
// names the file and the system's reason. Leftovers of an earlier interrupted save are
// removed first. SIGINT, SIGTERM, SIGHUP and SIGQUIT are held back while hidden files exist
// and end the process right after. The caller holds the DirectoryLock of the directory: the
// hidden names are the same for every run.
void write_file_pair(const std::string& first_path, const std::string& first_text,
                     const std::string& second_path, const std::string& second_text);

}  // namespace tarvo

/*
 * Resolves, once per process, the directory of the synthetic recording that tests share. A
 * readable truth.txt under TARVO_TEST_RECORDING means that directory is reused; otherwise the
 * recording tool writes a fresh one into a temporary directory.
 */
#include "testing/shared_recording.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "testing/child_process.h"

namespace tarvo::testing {

const std::string& shared_recording_directory() {
  static std::unique_ptr<TemporaryDirectory> own;
  static const std::string directory = [] {
    const char* made = std::getenv("TARVO_TEST_RECORDING");
    if (made != nullptr && *made != '\0' && access((std::string(made) + "/truth.txt").c_str(), R_OK) == 0) {
      return std::string(made);
    }
    own = std::make_unique<TemporaryDirectory>(TemporaryDirectory::Users::kEveryUser);
    // Falls back to a default temporary directory when the every-user one has an empty path.
    if (own->path().empty()) own = std::make_unique<TemporaryDirectory>();
    const std::string path = *own / "recording";
    ChildResult tool = run_process({TARVO_RECORDING_BIN, path});
    // A throw here leaves the static uninitialised, so the next call tries again.
    if (tool.exit_status != 0) throw std::runtime_error("make_synthetic_recording failed: " + tool.err);
    return path;
  }();
  return directory;
}

}  // namespace tarvo::testing

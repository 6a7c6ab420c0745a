/*
 * Builds whole calibration runs in-process for the tests. RunHarness owns a synthetic camera and
 * scripted windows and hands them to the run record, keeping raw pointers so tests can inspect
 * them. The run's console goes to an anonymous in-memory file, which console() reads back from its
 * start. ScopedWorkingDirectory switches into a temporary directory and back again. The 640 x 480
 * recording is rendered once and shared by the helpers that take its frames.
 */
#include "testing/run_harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "run/calibration_files.h"
#include "run/point_set_store.h"
#include "run/view_capture.h"
#include "testing/child_process.h"

namespace tarvo::testing {

ScopedWorkingDirectory::ScopedWorkingDirectory() {
  char current[4096];
  // A working directory longer than the 4096-byte buffer makes getcwd fail, which throws here.
  if (getcwd(current, sizeof current) == nullptr) throw std::runtime_error("getcwd failed");
  previous_ = current;
  // directory_ is a member, so it already exists when the body changes into it.
  if (chdir(directory_.path().c_str()) != 0) throw std::runtime_error("chdir failed");
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
  // Runs before the members are destroyed, so the process has left the temporary directory before
  // it is removed. A throw here would end in std::terminate anyway, so it aborts.
  if (chdir(previous_.c_str()) != 0) std::abort();
}

RunHarness::RunHarness(std::vector<cv::Mat> frames, KeyScript script, bool camera_opens) {
  auto synthetic = std::make_unique<SyntheticCamera>(std::move(frames), camera_opens);
  auto scripted = std::make_unique<ScriptedWindows>(std::move(script));
  // The pointers are taken before the moves; they stay valid while `run` owns the objects.
  camera = synthetic.get();
  windows = scripted.get();
  run.capture = std::move(synthetic);
  run.windows = std::move(scripted);
  // MFD_CLOEXEC keeps the console file from passing to programs started with exec.
  console_fd_ = memfd_create("console", MFD_CLOEXEC);
  if (console_fd_ < 0) throw std::runtime_error("memfd_create failed");
  run.console.fd = console_fd_;
}

RunHarness::~RunHarness() { close(console_fd_); }

int RunHarness::run_all() { return run_calibration(run); }

std::string RunHarness::console() const {
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  ssize_t n;
  // pread reads from offset 0 without moving the file position the run writes at, so console() can
  // be called any number of times.
  while ((n = pread(console_fd_, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

int calibrate_ten_views(const std::function<void(CalibrationRun&)>& before_calibration) {
  prepare_process();
  RunHarness harness(ten_views_640x480(), accept_every_offer());
  CalibrationRun& run = harness.run;
  // Replaces the harness's in-memory console with standard output for the child process.
  run.console.fd = 1;
  try {
    set_up_run(run);
    collect_views(run);
    compact_points(run);
    before_calibration(run);
    calibrate_and_store(run);
  } catch (...) {
    // Any failure becomes the exit status report_failure gives, just as in a run.
    return report_failure(run, std::current_exception());
  }
  return 0;
}

const Recording& recording_640x480() {
  // A function-local static, so the recording is rendered once, on first use, even with threads.
  static const Recording recording = make_recording(model_640x480());
  return recording;
}

std::vector<cv::Mat> ten_views_640x480() {
  std::vector<cv::Mat> views;
  // complete_views holds indices into frames.
  for (int index : recording_640x480().complete_views) views.push_back(recording_640x480().frames[static_cast<size_t>(index)]);
  return views;
}

std::vector<cv::Mat> concat(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& more) {
  std::vector<cv::Mat> all;
  for (const cv::Mat& frame : frames) all.push_back(frame.clone());
  for (const cv::Mat& frame : more) all.push_back(frame.clone());
  return all;
}

}  // namespace tarvo::testing

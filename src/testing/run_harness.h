// A whole calibration run in this process: a synthetic camera, scripted keys, console lines
// captured in memory, parameter files in a temporary working directory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "run/TarvoCam_Calibrate.h"
#include "testing/child_process.h"
#include "testing/scripted_windows.h"
#include "testing/synthetic_camera.h"

namespace tarvo::testing {

// Changes into a new temporary directory for the lifetime of the object, and removes it after.
class ScopedWorkingDirectory {
 public:
  ScopedWorkingDirectory();
  ~ScopedWorkingDirectory();
  const std::string& path() const { return directory_.path(); }

 private:
  std::string previous_;
  TemporaryDirectory directory_;
};

// A run record wired to a synthetic camera and a scripted window system.
class RunHarness {
 public:
  RunHarness(std::vector<cv::Mat> frames, KeyScript script, bool camera_opens = true);
  ~RunHarness();

  // Runs the whole calibration; returns its exit status.
  int run_all();
  // Everything written to the console so far.
  std::string console() const;

  CalibrationRun run;
  SyntheticCamera* camera;
  ScriptedWindows* windows;

 private:
  int console_fd_;
};

// The body of a child process: with the programs' process set-up and the console on standard
// output, collects the ten views, compacts them, lets `before_calibration` change the record,
// then calibrates and stores. Returns the exit status, reporting any failure as the run does.
int calibrate_ten_views(const std::function<void(CalibrationRun&)>& before_calibration);

// Frames shared by the tests, rendered once: the recording of the demonstration tool for
// the 640 x 480 camera.
const Recording& recording_640x480();

// The recording's ten complete views with nothing else: a run that accepts every offer
// collects exactly these.
std::vector<cv::Mat> ten_views_640x480();

// Copies of `frames` followed by copies of `more`.
std::vector<cv::Mat> concat(const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& more);

}  // namespace tarvo::testing

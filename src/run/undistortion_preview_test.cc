#include "run/undistortion_preview.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "run/TarvoCam_Calibrate.h"
#include "testing/run_harness.h"

namespace tarvo {
namespace {

using testing::concat;
using testing::KeyScript;
using testing::recording_640x480;
using testing::RunHarness;
using testing::ScopedWorkingDirectory;
using testing::ten_views_640x480;
using testing::WindowEvent;

// Frames that follow the ten views: the recording's preview frames.
std::vector<cv::Mat> preview_frames() {
  const testing::Recording& recording = recording_640x480();
  const int first = recording.complete_views.back() + 1;
  return std::vector<cv::Mat>(recording.frames.begin() + first, recording.frames.end());
}

// Y at every offer; during the preview (its polls and pause steps) the keys in
// `preview_keys`, one per wait, then no key.
KeyScript accept_then(std::vector<int> preview_keys) {
  size_t next = 0;
  return [=](int, KeyWait purpose) mutable {
    if (purpose == KeyWait::kOffer) return int{'Y'};
    if (purpose != KeyWait::kPreviewPoll && purpose != KeyWait::kPreviewPauseStep) return kNoKey;
    return next < preview_keys.size() ? preview_keys[next++] : kNoKey;
  };
}

// The lengths of the key waits after the window "Undistort" opened: the preview's.
std::vector<int> preview_wait_lengths(const testing::ScriptedWindows& windows) {
  std::vector<int> lengths;
  bool preview = false;
  for (const WindowEvent& event : windows.events()) {
    if (event.kind == WindowEvent::kNamedWindow && event.window == kUndistortWindow) preview = true;
    if (event.kind == WindowEvent::kWaitKey && preview) lengths.push_back(event.delay_ms);
  }
  return lengths;
}

TEST(UndistortionPreview, ShowsEachFrameRawAndCorrectedFromTheFrameAfterTheLastView) {
  ScopedWorkingDirectory directory;
  const std::vector<cv::Mat> after = preview_frames();
  RunHarness harness(concat(ten_views_640x480(), after), accept_then({}));
  ASSERT_EQ(harness.run_all(), 0);

  // The preview's pictures follow the ten collection pictures in "Calibration".
  std::vector<cv::Mat> raw = harness.windows->shown_in(kCalibrationWindow);
  raw.erase(raw.begin(), raw.begin() + 10);
  const std::vector<cv::Mat> corrected = harness.windows->shown_in(kUndistortWindow);
  ASSERT_EQ(raw.size(), after.size());
  ASSERT_EQ(corrected.size(), after.size());

  // The maps are those of the files' matrices: rebuild them from the files.
  cv::Mat camera, distortion, map_x, map_y;
  cv::FileStorage(kIntrinsicsFile, cv::FileStorage::READ)["Tarvo_Intrinsics"] >> camera;
  cv::FileStorage(kDistortionFile, cv::FileStorage::READ)["Tarvo_Distortion"] >> distortion;
  cv::initUndistortRectifyMap(camera, distortion, cv::noArray(), camera, cv::Size(640, 480), CV_32FC1, map_x, map_y);
  for (size_t i = 0; i < after.size(); ++i) {
    // Raw pictures carry no corner marks; the first is the frame grabbed after the tenth view.
    EXPECT_EQ(cv::norm(raw[i], after[i], cv::NORM_INF), 0.0) << "frame " << i;
    cv::Mat expected;
    cv::remap(after[i], expected, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    EXPECT_EQ(corrected[i].size(), after[i].size());
    EXPECT_EQ(cv::norm(corrected[i], expected, cv::NORM_INF), 0.0) << "frame " << i;
  }
}

TEST(UndistortionPreview, PaintsBlackWhereTheSourceLiesOutsideTheRawPicture) {
  // Pincushion distortion: the corners of the corrected picture come from beyond the raw one.
  RunHarness harness({cv::Mat(480, 640, CV_8UC3, cv::Scalar(255, 255, 255))}, accept_then({}));
  CalibrationRun& run = harness.run;
  run.capture->open();
  run.capture->read(run.frame);
  run.gray_frame.create(run.frame.size(), CV_8UC1);
  run.loaded_camera_matrix = (cv::Mat_<float>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
  run.loaded_distortion_coeffs = (cv::Mat_<float>(5, 1) << 0.4, 0, 0, 0, 0);
  run.windows->named_window(kCalibrationWindow, 1);
  run_undistortion_preview(run);

  const cv::Mat corrected = harness.windows->shown_in(kUndistortWindow).at(0);
  EXPECT_EQ(corrected.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(corrected.at<cv::Vec3b>(479, 639), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(corrected.at<cv::Vec3b>(240, 320), cv::Vec3b(255, 255, 255));
  // Exactly the pixels whose source lies outside are black (bilinear blending aside).
  int outside = 0, black_inside = 0;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      const float sx = run.map_x.at<float>(y, x), sy = run.map_y.at<float>(y, x);
      const bool far_outside = sx < -1 || sy < -1 || sx > 640 || sy > 480;
      const bool inside = sx >= 0 && sy >= 0 && sx <= 639 && sy <= 479;
      const bool black = corrected.at<cv::Vec3b>(y, x) == cv::Vec3b(0, 0, 0);
      if (far_outside) {
        EXPECT_TRUE(black) << "(" << x << ", " << y << ")";
        ++outside;
      }
      if (inside && black) ++black_inside;
    }
  }
  EXPECT_GT(outside, 1000);
  EXPECT_EQ(black_inside, 0);
}

TEST(UndistortionPreview, EndsNormallyOnEscOnEscWhilePausedAndAtTheEndOfFrames) {
  const std::vector<cv::Mat> after = preview_frames();
  ASSERT_GE(after.size(), 4u);
  // A pass polls for 15 ms; a pause waits in steps of 250 ms.
  struct Case {
    const char* what;
    std::vector<int> keys;
    size_t pictures;
    std::vector<int> waits;
  } cases[] = {
      {"Esc in the first pass", {27}, 1, {15}},
      {"Esc while paused", {kNoKey, 'p', kNoKey, 'y', 27}, 2, {15, 15, 250, 250, 250}},
      {"p pauses and p resumes", {'p', 'p', 27}, 2, {15, 250, 15}},
      {"the end of the frames", {}, after.size(), std::vector<int>(after.size(), 15)},
  };
  for (const Case& c : cases) {
    ScopedWorkingDirectory directory;
    RunHarness harness(concat(ten_views_640x480(), after), accept_then(c.keys));
    EXPECT_EQ(harness.run_all(), 0) << c.what;
    EXPECT_EQ(harness.windows->shown_in(kUndistortWindow).size(), c.pictures) << c.what;
    EXPECT_EQ(preview_wait_lengths(*harness.windows), c.waits) << c.what;
    EXPECT_TRUE(harness.windows->open_windows().empty()) << c.what;
    EXPECT_TRUE(harness.console().find("Buidling undistort map...\r\n") != std::string::npos) << c.what;
    EXPECT_EQ(harness.console().substr(harness.console().size() - 27), "Buidling undistort map...\r\n") << c.what;
  }
}

}  // namespace
}  // namespace tarvo

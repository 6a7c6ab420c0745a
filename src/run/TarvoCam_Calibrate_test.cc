/*
 * Tests a calibration run end to end. A RunHarness feeds it synthetic frames and keeps what it
 * prints to the console. The tests check the exact transcript of a ten-view run, the single
 * ECameraError line and status 1 for each bad camera behaviour, gray and blue-green-red-alpha
 * input, when the frame-size request is made, and a board and view count set by the caller. They
 * also cover a floating-point fault during calibration and the real binary on a machine without a
 * camera. Every run gets its own working directory, so files one run writes never reach the next.
 */
#include "run/TarvoCam_Calibrate.h"

#include <unistd.h>

#include <regex>

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "run/calibration_files.h"
#include "run/point_set_store.h"
#include "run/view_capture.h"
#include "testing/child_process.h"
#include "testing/run_harness.h"

namespace tarvo {
namespace {

using testing::accept_every_offer;
using testing::ChildOptions;
using testing::ChildResult;
using testing::concat;
using testing::recording_640x480;
using testing::RunHarness;
using testing::run_process;
using testing::ScopedWorkingDirectory;
using testing::ten_views_640x480;

// The two lines every default run prints before any frame. The failure cases compare the whole
// console to this plus one line, so any change here breaks them all. 54 is columns times rows: 9 x
// 6 by default, and also 6 x 9 in the board test below.
constexpr const char* kBanner = "Frames needed: 10\r\nCells: 54\r\n";

TEST(RunCalibration, WritesExactlyTheseConsoleLines) {
  ScopedWorkingDirectory directory;
  RunHarness harness(concat(ten_views_640x480(), {recording_640x480().frames[0]}), accept_every_offer());
  EXPECT_EQ(harness.run_all(), 0);
  // regex_match must match the whole console. A missing carriage return or any extra line fails,
  // and the RMS must print as 0 followed by six decimals.
  const std::regex transcript(
      "Frames needed: 10\r\nCells: 54\r\n"
      "Frame: 1\r\nFrame: 2\r\nFrame: 3\r\nFrame: 4\r\nFrame: 5\r\nFrame: 6\r\nFrame: 7\r\nFrame: 8\r\n"
      "Frame: 9\r\nFrame: 10\r\nCalculating...\r\nRMS: 0\\.[0-9]{6}\r\nBuidling undistort map...\r\n");
  EXPECT_TRUE(std::regex_match(harness.console(), transcript)) << harness.console();
  // The teardown closed the windows and the camera and left no buffers behind.
  EXPECT_TRUE(harness.windows->open_windows().empty());
  // The harness's buffers are checked for being empty, and the corners vector for holding no
  // capacity at all, so the teardown must free them rather than just clear them.
  EXPECT_TRUE(harness.camera->was_released());
  EXPECT_TRUE(harness.run.map_x.empty() && harness.run.gray_frame.empty() && harness.run.object_points.empty() &&
              harness.run.loaded_camera_matrix.empty() && harness.run.corners.capacity() == 0);
}

TEST(RunCalibration, ReportsCameraFailuresOnOneLineWithStatusOne) {
  const std::vector<cv::Mat> views = ten_views_640x480();
  cv::Mat wide;
  // Same content at 800 x 600. It is the third frame, so two views are reported before the size
  // error.
  cv::resize(views[4], wide, cv::Size(800, 600));
  cv::Mat deep;
  // Scaling by 256 keeps the picture but moves it into 16-bit values, up to 255 x 256 = 65280.
  views[4].convertTo(deep, CV_16UC3, 256.0);
  cv::Mat gray_float;
  cv::cvtColor(views[4], gray_float, cv::COLOR_BGR2GRAY);
  // One channel of floats in 0 to 1, rejected for its depth even though it is single-channel like
  // gray.
  gray_float.convertTo(gray_float, CV_32FC1, 1.0 / 255.0);
  // Two channels are not among the accepted layouts (gray, three or four channels), even at 8
  // bits.
  cv::Mat two_channels(480, 640, CV_8UC2, cv::Scalar(1, 2));
  const cv::Mat tiny(10, 10, CV_8UC3, cv::Scalar(128, 128, 128));
  // 14 wide and 14 high: each is one pixel short of the 15-pixel minimum in one direction only. A
  // later test shows that 15 passes.
  const cv::Mat narrow = views[4](cv::Rect(0, 0, 14, 480)).clone();
  const cv::Mat low = views[4](cv::Rect(0, 0, 640, 14)).clone();
  // Appended to each depth or channel failure, so one message names every accepted layout.
  const std::string needs = "; the run takes 8-bit frames: blue-green-red, gray, or blue-green-red-alpha\r\n";
  struct Case {
    const char* what;
    std::vector<cv::Mat> frames;
    bool opens;
    std::string line;
  } cases[] = {
      {"no first frame", {}, true, "ECameraError: camera 0 opened but delivered no frame\r\n"},
      {"stops during collection", {views[0], views[1], views[2]}, true,
       "Frame: 1\r\nFrame: 2\r\nFrame: 3\r\n"
       "ECameraError: camera 0 delivered no more frames during view collection, after 3 of 10 views were "
       "accepted; the last frame it delivered was frame 3\r\n"},
      {"changes size", {views[0], views[1], wide}, true,
       "Frame: 1\r\nFrame: 2\r\n"
       "ECameraError: camera 0 delivered a 800 x 600 frame during view collection, but the run's frames are "
       "640 x 480\r\n"},
      {"16-bit frames", {deep}, true,
       "ECameraError: camera 0 delivered a frame of 3 channels of 16-bit unsigned values as its first frame" + needs},
      {"float frames", {gray_float}, true,
       "ECameraError: camera 0 delivered a frame of 1 channel of 32-bit float values as its first frame" + needs},
      {"two-channel frames", {two_channels}, true,
       "ECameraError: camera 0 delivered a frame of 2 channels of 8-bit unsigned values as its first frame" + needs},
      {"16-bit frame later", {views[0], deep}, true,
       "Frame: 1\r\nECameraError: camera 0 delivered a frame of 3 channels of 16-bit unsigned values during view "
       "collection" + needs},
      // Frames the chessboard finder would assert on.
      {"tiny frames", {tiny}, true,
       "ECameraError: camera 0 delivered a 10 x 10 frame as its first frame, but the chessboard finder needs frames "
       "of at least 15 x 15\r\n"},
      {"narrow frames", {narrow}, true,
       "ECameraError: camera 0 delivered a 14 x 480 frame as its first frame, but the chessboard finder needs frames "
       "of at least 15 x 15\r\n"},
      {"low frames", {low}, true,
       "ECameraError: camera 0 delivered a 640 x 14 frame as its first frame, but the chessboard finder needs frames "
       "of at least 15 x 15\r\n"},
  };
  // Each case builds a fresh directory and harness. Every case here has a camera that opens.
  for (const Case& c : cases) {
    ScopedWorkingDirectory directory;
    RunHarness harness(c.frames, accept_every_offer(), c.opens);
    EXPECT_EQ(harness.run_all(), 1) << c.what;
    // "stops during collection" gives three accepted views, so the line reads 3 of 10 and names
    // frame 3 as the last one delivered.
    EXPECT_EQ(harness.console(), kBanner + c.line) << c.what;
  }
}

TEST(RunCalibration, TakesTheSmallestFramesTheFinderTakes) {
  // Frames of exactly 15 pixels in one direction, plain and textured, go through the finder,
  // the refinement and the drawing until the camera stops.
  const cv::Mat view = ten_views_640x480()[0];
  // A 15 x 15 patch, a full-height strip 15 wide and a full-width strip 15 high: the smallest
  // sizes in each direction.
  for (const cv::Rect area : {cv::Rect(300, 200, 15, 15), cv::Rect(0, 0, 15, 480), cv::Rect(0, 0, 640, 15)}) {
    cv::Mat noisy = view(area).clone();
    // Uniform random values in every channel give a textured frame with no board in it.
    cv::randu(noisy, cv::Scalar::all(0), cv::Scalar::all(255));
    ScopedWorkingDirectory directory;
    RunHarness harness({view(area).clone(), noisy}, accept_every_offer());
    EXPECT_EQ(harness.run_all(), 1);
    // Both frames pass the size check and neither is accepted. The run therefore ends for lack of
    // frames, reporting 0 of 10 and frame 2, not a size error.
    EXPECT_EQ(harness.console(), std::string(kBanner) +
                                     "ECameraError: camera 0 delivered no more frames during view collection, after 0 "
                                     "of 10 views were accepted; the last frame it delivered was frame 2\r\n")
        << area;
  }
}

TEST(RunCalibration, CalibratesFromGrayAndTransparentFramesAsTheProgramDoes) {
  // The program's camera makes such pictures colour; the synthetic camera does the same.
  std::vector<cv::Mat> frames;
  for (const cv::Mat& view : ten_views_640x480()) {
    cv::Mat converted;
    // Even indices become one-channel gray and odd ones four-channel, so the ten views mix both
    // layouts.
    cv::cvtColor(view, converted, frames.size() % 2 == 0 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGR2BGRA);
    frames.push_back(converted);
  }
  ScopedWorkingDirectory directory;
  RunHarness harness(frames, accept_every_offer());
  EXPECT_EQ(harness.run_all(), 0) << harness.console();
  // Only checks that calibration ran and printed an RMS starting with 0.
  EXPECT_NE(harness.console().find("Calculating...\r\nRMS: 0."), std::string::npos) << harness.console();
}

// A synthetic camera that notes, in order, the frame size asked of it and each read.
class CameraThatNotesRequests : public testing::SyntheticCamera {
 public:
  using SyntheticCamera::SyntheticCamera;
  // Adds " before open" when the camera is not yet open, so the exact list expected below also
  // proves the request came after opening.
  void request_frame_size(cv::Size size) override {
    calls.push_back("size " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                    (is_open() ? "" : " before open"));
  }
  bool read(cv::Mat& frame) override {
    // Runs of reads collapse into one entry, so calls records the order of kinds of call, not how
    // many reads there were.
    if (calls.empty() || calls.back() != "read") calls.push_back("read");
    return SyntheticCamera::read(frame);
  }
  std::vector<std::string> calls;
};

TEST(RunCalibration, AsksForTheRequestedFrameSizeBeforeTheFirstFrameAndRequiresIt) {
  const std::vector<cv::Mat> views = ten_views_640x480();
  for (const cv::Size asked : {cv::Size(640, 480), cv::Size(1280, 720)}) {
    ScopedWorkingDirectory directory;
    RunHarness harness({}, accept_every_offer());
    auto camera = std::make_unique<CameraThatNotesRequests>(concat(views, {recording_640x480().frames[0]}));
    CameraThatNotesRequests* notes = camera.get();
    harness.run.capture = std::move(camera);
    harness.run.requested_frame_size = asked;
    const int status = harness.run_all();
    // Exactly one size request and then reads, for both sizes, even the one the camera cannot
    // give.
    EXPECT_EQ(notes->calls, std::vector<std::string>({"size " + std::to_string(asked.width) + "x" +
                                                          std::to_string(asked.height),
                                                      "read"}));
    // 640 x 480 matches what the camera delivers. For 1280 x 720 the mismatch is caught at the
    // first frame.
    if (asked == cv::Size(640, 480)) {
      EXPECT_EQ(status, 0);
      EXPECT_NE(harness.console().find("Frame: 10\r\nCalculating..."), std::string::npos) << harness.console();
    } else {
      // Before any view, and no file.
      EXPECT_EQ(status, 1);
      EXPECT_EQ(harness.console(), std::string(kBanner) +
                                       "ECameraError: camera 0 delivered a 640 x 480 frame as its first frame, but "
                                       "1280 x 720 frames were asked for\r\n");
      // access returns non-zero when the path does not exist, so no intrinsics file was written.
      EXPECT_NE(access(kIntrinsicsFile, F_OK), 0);
    }
  }
  // Without a request the camera is asked for nothing.
  ScopedWorkingDirectory directory;
  RunHarness harness({}, accept_every_offer());
  auto camera = std::make_unique<CameraThatNotesRequests>(concat(views, {recording_640x480().frames[0]}));
  CameraThatNotesRequests* notes = camera.get();
  harness.run.capture = std::move(camera);
  EXPECT_EQ(harness.run_all(), 0);
  // requested_frame_size left unset means no size call reaches the camera.
  EXPECT_EQ(notes->calls, std::vector<std::string>({"read"}));
}

TEST(RunCalibration, TakesTheBoardAndTheViewsTheCallerSets) {
  // Four views of the 9 x 6 board named as 6 x 9: the finder numbers the same corners in
  // columns, and the run records 54 points of a 6-wide board for each.
  ScopedWorkingDirectory directory;
  const std::vector<cv::Mat> views = ten_views_640x480();
  // Five frames for four needed views.
  RunHarness harness({views[0], views[1], views[3], views[5], views[2]}, accept_every_offer());
  harness.run.board_columns = 6;
  harness.run.board_rows = 9;
  harness.run.views_needed = 4;
  EXPECT_EQ(harness.run_all(), 0) << harness.console();
  const std::regex transcript(
      "Frames needed: 4\r\nCells: 54\r\nFrame: 1\r\nFrame: 2\r\nFrame: 3\r\nFrame: 4\r\nCalculating...\r\n"
      "RMS: 0\\.[0-9]{6}\r\nBuidling undistort map...\r\n");
  EXPECT_TRUE(std::regex_match(harness.console(), transcript)) << harness.console();
  const CalibrationResult& result = harness.run.calibration;
  ASSERT_EQ(result.object_views.size(), 4u);
  // With 6 columns, point 53 = 8 × 6 + 5 lies in row 8, column 5. Object points therefore run row
  // by row, with x the column index and z 0.
  EXPECT_EQ(result.object_views[0].at<cv::Vec3f>(53), cv::Vec3f(5, 8, 0));
  // fx must land within 1% of the synthetic model's focal length.
  EXPECT_NEAR(result.camera_matrix.at<double>(0, 0), testing::model_640x480().fx, 0.01 * testing::model_640x480().fx);
}

TEST(RunCalibration, WithoutACameraFailsTheCameraCheckBeforeAnyWindow) {
  RunHarness harness({}, accept_every_offer(), /*camera_opens=*/false);
  EXPECT_EQ(harness.run_all(), 1);
  // Accepts any source path and any line number, only fixing the file name and the message form.
  const std::regex line(
      "Frames needed: 10\r\nCells: 54\r\nEAssertionFailed: Assertion failure \\(/.*/TarvoCam_Calibrate\\.cc, "
      "line [0-9]+\\)\r\n");
  EXPECT_TRUE(std::regex_match(harness.console(), line)) << harness.console();
  // No window events at all: the camera check runs before any window is created.
  EXPECT_TRUE(harness.windows->events().empty());
}

// A whole run whose recorded image points all coincide: the calibration divides by zero.
const testing::ScenarioRegistration kCoincidentViews("coincident_views", [](const std::vector<std::string>&) {
  // Every image point set to 100 makes all corners coincide. The scenario is registered by name so
  // run_scenario can start it in a child process.
  return testing::calibrate_ten_views([](CalibrationRun& run) { run.image_points.setTo(100.0f); });
});

TEST(RunCalibration, AFloatingPointFaultInTheCalibrationEndsTheRunBeforeAnyFile) {
  testing::TemporaryDirectory work;
  ChildOptions options;
  options.cwd = work.path();
  // Run in a child, in an empty temporary directory, so the run's exit cannot end the test process
  // and any file it writes can be seen.
  ChildResult child = testing::run_scenario("coincident_views", {}, options);
  EXPECT_EQ(child.exit_status, 1) << child.err;
  const std::string tail = "Frame: 10\r\nCalculating...\r\nEZeroDivide: Floating point division by zero\r\n";
  ASSERT_GE(child.out.size(), tail.size()) << child.out;
  EXPECT_EQ(child.out.substr(child.out.size() - tail.size()), tail) << child.out;
  // ls -A lists hidden entries too. An empty listing means the run left no file of any kind.
  EXPECT_EQ(system(("test -z \"$(ls -A '" + options.cwd + "')\"").c_str()), 0);
}

// A video device that camera 0 could be opened from, or "" when there is none.
std::string video_device() {
  // Looks at /dev/video0 to /dev/video63 and returns the first path that exists. It does not check
  // whether the device opens.
  for (int index = 0; index < 64; ++index) {
    const std::string path = "/dev/video" + std::to_string(index);
    if (access(path.c_str(), F_OK) == 0) return path;
  }
  return "";
}

// The program itself on a machine without a camera: the camera check fails first, display or
// not, and every way of losing standard output ends with status 1.
TEST(TarvoCamCalibrateProgram, EndsWithStatusOneWithoutACameraWhateverStandardOutputIs) {
  const std::string device = video_device();
  if (!device.empty()) {
    GTEST_SKIP() << device << " exists, so the program would open a real camera and wait for the user; this test "
                              "needs a machine where camera 0 cannot be opened";
  }
  ChildOptions no_display;
  // With no display variables the run must still fail at the camera check, before any window.
  no_display.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  ChildResult plain = run_process({TARVO_CALIBRATE_BIN}, no_display);
  EXPECT_EQ(plain.exit_status, 1);
  const std::regex line(
      "Frames needed: 10\r\nCells: 54\r\nEAssertionFailed: Assertion failure \\(/.*TarvoCam_Calibrate\\.cc, "
      "line [0-9]+\\)\r\n");
  // Unlike the harness test, the pattern has no slash after the path prefix, so the reported path
  // may end in any form before the file name.
  EXPECT_TRUE(std::regex_match(plain.out, line)) << plain.out;

  struct Case {
    const char* what;
    ChildOptions options;
    const char* error;
  } cases[] = {
      {"full", {}, "I/O error 28"},
      {"reader gone", {}, "I/O error 32"},
      {"closed", {}, "I/O error 9"},
  };
  // On Linux, writing to /dev/full fails with errno 28 (no space), a pipe with no reader gives 32,
  // and a closed descriptor gives 9.
  cases[0].options.stdout_path = "/dev/full";
  cases[1].options.stdout_reader_gone = true;
  cases[2].options.stdout_closed = true;
  for (const Case& c : cases) {
    ChildResult child = run_process({TARVO_CALIBRATE_BIN}, c.options);
    EXPECT_EQ(child.exit_status, 1) << c.what;
    // Signal 0 means the program ended through exit with status 1, not by being killed, for
    // example by SIGPIPE.
    EXPECT_EQ(child.signal, 0) << c.what;
    // With standard output unwritable, the failure is reported on standard error along with the
    // write error.
    EXPECT_NE(child.err.find(std::string("the failure line could not be written to standard output (EInOutError: ") +
                             c.error + ")"),
              std::string::npos)
        << c.what << ": " << child.err;
  }
}

}  // namespace
}  // namespace tarvo

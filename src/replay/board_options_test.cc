// Runs on boards and numbers of views other than TarvoCam_Calibrate's 9 x 6 and ten, as
// TarvoCam_Replay --board and --views set them: rendered views of each board calibrate to the
// camera they were rendered with, whichever end of the board the finder numbers from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <string>
#include <vector>

#include "run/TarvoCam_Calibrate.h"
#include "testing/child_process.h"
#include "testing/run_harness.h"
#include "testing/shared_recording.h"
#include "testing/synthetic_camera.h"

namespace tarvo {
namespace {

using testing::accept_every_offer;
using testing::BoardPose;
using testing::CameraModel;
using testing::RunHarness;
using testing::ScopedWorkingDirectory;

// `pose` with the board turned in its own plane by `degrees` about its middle: the same
// corners in the picture for a board that looks the same turned, but numbered from another
// of its corners.
BoardPose turned_in_plane(const CameraModel& model, const BoardPose& pose, double degrees) {
  const double angle = degrees * CV_PI / 180.0;
  const cv::Matx33d turn(std::cos(angle), -std::sin(angle), 0, std::sin(angle), std::cos(angle), 0, 0, 0, 1);
  cv::Matx33d rotation;
  cv::Rodrigues(pose.rvec, rotation);
  const cv::Vec3d middle((model.board.width - 1) / 2.0, (model.board.height - 1) / 2.0, 0.0);
  BoardPose turned;
  cv::Rodrigues(rotation * turn, turned.rvec);
  turned.tvec = pose.tvec + rotation * (middle - turn * middle);
  return turned;
}

struct BoardCase {
  const char* name;
  cv::Size board;
  int views;
  // How far, in pixels, the calibrated lens may take a ray from where the true lens takes it,
  // where the boards were. Fewer corners pin the distortion down less: 4 views of 9 x 6, or
  // 20 of 5 x 4, come within a pixel.
  double lens_px;
};

class BoardRecording : public ::testing::TestWithParam<BoardCase> {};

// Every other view is turned by a half turn, and on a square board every third by a quarter
// turn too, so that the finder meets each board from several of its corners.
TEST_P(BoardRecording, CalibratesToTheTrueCamera) {
  const BoardCase& c = GetParam();
  CameraModel model = testing::model_640x480();
  model.board = c.board;
  const bool square = c.board.width == c.board.height;
  const bool looks_the_same_turned = c.board.width % 2 == c.board.height % 2;
  std::vector<BoardPose> poses = testing::standard_poses(model, c.views);
  std::vector<cv::Mat> frames = {testing::render_empty_view(model)};
  for (size_t v = 0; v < poses.size(); ++v) {
    if (v % 2 == 1) poses[v] = turned_in_plane(model, poses[v], 180.0);
    if (square && v % 3 == 2) poses[v] = turned_in_plane(model, poses[v], 90.0);
    testing::RenderOptions options;
    options.seed = v + 2;
    frames.push_back(testing::render_view(model, poses[v], options));
  }
  frames.push_back(frames.front());

  ScopedWorkingDirectory directory;
  RunHarness harness(frames, accept_every_offer());
  harness.run.board_columns = c.board.width;
  harness.run.board_rows = c.board.height;
  harness.run.views_needed = c.views;
  ASSERT_EQ(harness.run_all(), 0) << harness.console();
  std::string expected =
      "Frames needed: " + std::to_string(c.views) + "\r\nCells: " + std::to_string(c.board.area()) + "\r\n";
  for (int v = 1; v <= c.views; ++v) expected += "Frame: " + std::to_string(v) + "\r\n";
  EXPECT_EQ(harness.console().substr(0, expected.size()), expected);

  const CalibrationResult& result = harness.run.calibration;
  ASSERT_EQ(result.stage, CalibrationResult::Stage::kSaved);
  EXPECT_NEAR(result.camera_matrix.at<double>(0, 0), model.fx, 0.01 * model.fx);
  // Where the boards were, the calibrated lens takes each ray to within lens_px of where the
  // true lens does.
  double worst = 0.0;
  int numbered_from_elsewhere = 0;
  for (size_t v = 0; v < poses.size(); ++v) {
    const std::vector<cv::Point2f> truth = testing::true_corners(model, poses[v]);
    std::vector<cv::Point3d> rays;
    for (const cv::Point2f& corner : truth) {
      const cv::Point2d ray = testing::undistort_pixel(model, corner);
      rays.emplace_back(ray.x, ray.y, 1.0);
    }
    std::vector<cv::Point2d> projected;
    cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), result.camera_matrix, result.distortion_coeffs,
                      projected);
    for (size_t k = 0; k < truth.size(); ++k) {
      worst = std::max(worst, cv::norm(projected[k] - cv::Point2d(truth[k])));
    }
    const cv::Vec2f first = result.image_views[v].at<cv::Vec2f>(0);
    if (cv::norm(cv::Point2f(first[0], first[1]) - truth[0]) > 1.0) ++numbered_from_elsewhere;
  }
  EXPECT_LT(worst, c.lens_px);
  // The finder tells the ends of a board apart by the colours of its corner squares; where
  // they do not differ, it numbers turned boards from another corner, which the calibration
  // takes as a turned pose.
  if (looks_the_same_turned) {
    EXPECT_GT(numbered_from_elsewhere, 0);
  } else {
    EXPECT_EQ(numbered_from_elsewhere, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardRecording,
                         ::testing::Values(BoardCase{"Board8x6", {8, 6}, 10, 0.5},
                                           BoardCase{"Board7x5With12Views", {7, 5}, 12, 0.5},
                                           BoardCase{"Board11x8", {11, 8}, 10, 0.5},
                                           BoardCase{"Board7x7", {7, 7}, 10, 0.5},
                                           BoardCase{"Board9x6With20Views", {9, 6}, 20, 0.5},
                                           BoardCase{"Board9x6With4Views", {9, 6}, 4, 1.0},
                                           BoardCase{"Board5x4With20Views", {5, 4}, 20, 1.0}),
                         [](const ::testing::TestParamInfo<BoardCase>& info) { return std::string(info.param.name); });

using testing::ChildOptions;
using testing::ChildResult;
using testing::TemporaryDirectory;

// TarvoCam_Replay --auto with `arguments` in the empty directory `work`.
ChildResult replay_in(const TemporaryDirectory& work, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {TARVO_REPLAY_BIN, "--auto"});
  ChildOptions options;
  options.cwd = work.path();
  return testing::run_process(arguments, options);
}

// The shared 9 x 6 recording, as a SOURCE.
std::string shared_source() { return testing::shared_recording_directory() + "/frame_%03d.png"; }

// The line of a run that found no view of its board in the shared recording.
std::string no_view_line(int views_needed) {
  return "ECameraError: \"" + shared_source() + "\" delivered no more frames during view collection, after 0 of " +
         std::to_string(views_needed) + " views were accepted; the last picture it delivered was " +
         testing::shared_recording_directory() + "/frame_020.png\r\n";
}

TEST(ReplayBoardOptions, CalibratesTheBoardNamedAndNoOther) {
  // A recording of an 8 x 6 board, as the tool writes one.
  CameraModel model = testing::model_640x480();
  model.board = cv::Size(8, 6);
  TemporaryDirectory recording;
  const testing::Recording frames = testing::make_recording(model);
  for (size_t k = 0; k < frames.frames.size(); ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%03zu.png", k);
    ASSERT_TRUE(cv::imwrite(recording.path() + name, frames.frames[k]));
  }
  const std::string source = recording.path() + "/frame_%03d.png";

  TemporaryDirectory named;
  ChildResult child =
      replay_in(named, {"--board", "8x6", "--views", "10", "--size", "640x480", "--report", "r", source});
  EXPECT_EQ(child.exit_status, 0) << child.out;
  EXPECT_TRUE(std::regex_match(child.out, std::regex("Frames needed: 10\r\nCells: 48\r\n(Frame: [0-9]+\r\n){10}"
                                                     "Calculating...\r\nRMS: 0\\.[0-9]{6}\r\n"
                                                     "Buidling undistort map...\r\n")))
      << child.out;
  EXPECT_EQ(testing::directory_names(named.path()),
            std::vector<std::string>({"Tarvo_Distortion.xml", "Tarvo_Intrinsics.xml", "r.png", "r.yaml"}));
  EXPECT_NE(
      testing::read_file(named.path() + "/r.yaml").find("verdict: written\nimage_width: 640\nimage_height: 480\n"),
      std::string::npos);

  // The 8 x 6 board under the default 9 x 6, and the 9 x 6 board under smaller boards,
  // which the finder would find inside it: no view.
  TemporaryDirectory other;
  child = replay_in(other, {source});
  EXPECT_EQ(child.exit_status, 1);
  EXPECT_NE(child.out.find("Cells: 54\r\nECameraError: \"" + source +
                           "\" delivered no more frames during view "
                           "collection, after 0 of 10 views were accepted"),
            std::string::npos)
      << child.out;
  for (const char* smaller : {"8x6", "7x6", "9x5"}) {
    child = replay_in(other, {"--board", smaller, shared_source()});
    EXPECT_EQ(child.exit_status, 1) << smaller;
    EXPECT_EQ(child.out.substr(child.out.find("ECameraError")), no_view_line(10)) << smaller;
  }
  EXPECT_TRUE(testing::directory_names(other.path()).empty());
}

TEST(ReplayBoardOptions, AFrameOfAnotherSizeThanAskedEndsTheRunBeforeAnyView) {
  TemporaryDirectory work;
  const ChildResult child = replay_in(work, {"--size", "1280x720", "--report", "r", shared_source()});
  EXPECT_EQ(child.exit_status, 1);
  EXPECT_EQ(child.out, "Frames needed: 10\r\nCells: 54\r\nECameraError: \"" + shared_source() +
                           "\" delivered a 640 x 480 frame as its first frame, but 1280 x 720 frames were asked "
                           "for\r\n");
  EXPECT_TRUE(testing::directory_names(work.path()).empty());
}

TEST(ReplayBoardOptions, BadValuesEndWithOneLineAndWriteNothing) {
  TemporaryDirectory work;
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--board", "2x6"}, {"--views", "ten"}, {"--size", "640"}}) {
    std::vector<std::string> with_source = arguments;
    with_source.push_back(shared_source());
    const ChildResult child = replay_in(work, with_source);
    EXPECT_EQ(child.exit_status, 1) << arguments[1];
    EXPECT_TRUE(std::regex_match(child.out, std::regex("EArgumentError: " + arguments[0] + " takes [^\r\n]+, not \"" +
                                                       arguments[1] + "\"; Usage: [^\r\n]+\r\n")))
        << child.out;
  }
  EXPECT_TRUE(testing::directory_names(work.path()).empty());
}

TEST(ReplayBoardOptions, TheDefaultsNamedChangeNothing) {
  TemporaryDirectory plain, named;
  const ChildResult without = replay_in(plain, {"--report", "r", shared_source()});
  const ChildResult with =
      replay_in(named, {"--board", "9x6", "--views", "10", "--size", "640x480", "--report", "r", shared_source()});
  EXPECT_EQ(without.exit_status, 0);
  EXPECT_EQ(with.exit_status, 0);
  EXPECT_EQ(with.out, without.out);
  const std::vector<std::string> names = testing::directory_names(plain.path());
  ASSERT_EQ(names, testing::directory_names(named.path()));
  for (const std::string& name : names) {
    EXPECT_TRUE(testing::read_file(plain.path() + "/" + name) == testing::read_file(named.path() + "/" + name)) << name;
  }
}

}  // namespace
}  // namespace tarvo

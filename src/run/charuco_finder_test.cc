#include "run/charuco_finder.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "run/board_type.h"
#include "trust/calibration_report.h"
#include "testing/run_harness.h"

namespace tarvo {
namespace {

// The numbers k0, k0 + step, ... of `count` corners.
std::vector<int> numbers(int first, int step, int count) {
  std::vector<int> ids;
  for (int k = 0; k < count; ++k) ids.push_back(first + k * step);
  return ids;
}

TEST(CornersPoseBoard, TakesEnoughCornersOffOneLine) {
  struct Case {
    const char* what;
    std::vector<int> ids;
    cv::Size corners;
    bool poses;
  } cases[] = {
      {"16 corners in three rows", numbers(0, 1, 16), {7, 5}, true},
      {"15 corners", numbers(0, 1, 15), {7, 5}, false},
      {"nothing", {}, {7, 5}, false},
      {"a whole row of 30", numbers(30, 1, 30), {30, 4}, false},
      {"a whole column of 25", numbers(3, 4, 25), {4, 25}, false},
      {"a diagonal of 20", numbers(0, 21, 20), {20, 20}, false},
      {"a row of 29 and one corner off it", [] {
         std::vector<int> ids = numbers(0, 1, 29);
         ids.push_back(31);
         return ids;
       }(), {30, 4}, true},
      {"all 4 corners of a 3 x 3 square board", numbers(0, 1, 4), {2, 2}, true},
      {"3 of its 4", numbers(0, 1, 3), {2, 2}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(corners_pose_board(c.ids, c.corners), c.poses) << c.what;
}

// A whole run through a 150 degree fisheye lens on ChArUco boards that reach the picture's
// corners and edges: parts of boards count as views, each view keeps the corners it found
// with their own board points, and the calibration finds the true lens.
TEST(ChArUcoRun, CollectsPartialViewsAndCalibratesTheFisheyeLens) {
  BoardType board_type;
  ASSERT_EQ(parse_board_type("charuco:8x6", board_type), "");
  const testing::CameraModel model =
      testing::with_board(testing::model_with_lens(testing::Lens::kEquidistant, 150), board_type);
  const testing::Recording recording = testing::make_recording(model, 1, testing::PoseSet::kReachingEdges);
  const std::vector<testing::BoardPose> poses = testing::pose_set(model, testing::PoseSet::kReachingEdges);
  testing::ScopedWorkingDirectory directory;
  testing::RunHarness harness(recording.frames, testing::accept_every_offer());
  harness.run.board_columns = board_type.inner_corners().width;
  harness.run.board_rows = board_type.inner_corners().height;
  harness.run.charuco_board = make_charuco_board(board_type);
  harness.run.lens_model = LensModel::kFisheye;
  ASSERT_EQ(harness.run_all(), 0) << harness.console();
  EXPECT_EQ(harness.console().rfind("Frames needed: 10\r\nCells: 35\r\nFrame: 1\r\n", 0), 0u) << harness.console();

  const CalibrationResult& result = harness.run.calibration;
  ASSERT_EQ(result.stage, CalibrationResult::Stage::kSaved);
  ASSERT_EQ(result.image_views.size(), 10u);
  int partial = 0;
  for (size_t view = 0; view < 10; ++view) {
    const cv::Mat& image = result.image_views[view];
    const cv::Mat& board = result.object_views[view];
    ASSERT_EQ(image.rows, board.rows);
    EXPECT_GE(image.rows, kFewestPosingCorners) << "view " << view;
    partial += image.rows < 35;
    // Each corner's board point is the true corner of that place.
    const std::vector<cv::Point2f> truth = testing::true_corners(model, poses[view]);
    for (int k = 0; k < image.rows; ++k) {
      const cv::Vec3f place = board.at<cv::Vec3f>(k);
      const cv::Point2f found(image.at<cv::Vec2f>(k)[0], image.at<cv::Vec2f>(k)[1]);
      const size_t number = static_cast<size_t>(place[1] * 7 + place[0]);
      EXPECT_LT(cv::norm(found - truth[number]), 0.25) << "view " << view << " corner " << number;
    }
  }
  EXPECT_GE(partial, 8);
  // The corners next to the picture's edges, each placed by the one marker beside it that the
  // picture holds, take the report's coverage, the views' outlines, over 80 % of the picture
  // (a chessboard's: 47 %).
  const CalibrationReport report = make_calibration_report(result, ReportVerdict::kWritten, "");
  EXPECT_GE(report.coverage, 0.8);
  // The model reaches every pixel that a view reached: what the uncertainty map marks
  // unreachable (the picture's corners, more than 90 degrees off the axis) no view's outline
  // covered.
  cv::Mat covered = cv::Mat::zeros(model.image_size, CV_8U);
  for (const ViewFigures& view : report.views) {
    std::vector<cv::Point> outline;
    for (const cv::Point2d& point : view.outline) outline.emplace_back(cvRound(point.x), cvRound(point.y));
    cv::fillConvexPoly(covered, outline, cv::Scalar(255));
  }
  ASSERT_TRUE(report.uncertainty.determined);
  EXPECT_GT(report.uncertainty.unreachable_share, 0.0);
  const cv::Mat1d& sigma = report.uncertainty.sigma_px;
  for (int row = 0; row < sigma.rows; ++row) {
    for (int column = 0; column < sigma.cols; ++column) {
      const cv::Point pixel(cvRound(column * report.uncertainty.step_x), cvRound(row * report.uncertainty.step_y));
      if (sigma(row, column) < 0.0) EXPECT_EQ(covered.at<uint8_t>(pixel), 0) << "pixel " << pixel;
    }
  }
  EXPECT_NEAR(result.camera_matrix.at<double>(0, 0), model.fx, 0.5);
  EXPECT_NEAR(result.camera_matrix.at<double>(0, 2), model.cx, 0.6);
  EXPECT_NEAR(result.camera_matrix.at<double>(1, 2), model.cy, 0.6);
}

}  // namespace
}  // namespace tarvo

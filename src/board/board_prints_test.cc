// The boards TarvoCam_Board prints, seen by a camera: each PNG it writes, laid on the board
// plane of the synthetic camera and rendered through its lenses, is found and calibrates the
// camera it was rendered with.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "board/board_print.h"
#include "run/TarvoCam_Calibrate.h"
#include "run/charuco_finder.h"
#include "testing/child_process.h"
#include "testing/run_harness.h"
#include "testing/synthetic_camera.h"
#include "trust/lens_model.h"

namespace tarvo {
namespace {

using testing::CameraModel;
using testing::Lens;

// The page TarvoCam_Board writes for `board` on `paper`, as the board picture of the synthetic
// camera: read back from the PNG, turned back where the layout turned the board (so that the
// board's first column runs along the picture's), its scale and its first inner corner taken
// from the layout.
std::shared_ptr<const testing::BoardPicture> printed_board(const std::string& board, Paper paper) {
  testing::TemporaryDirectory work;
  BoardPrintOptions options;
  EXPECT_EQ(parse_board_type(board, options.board), "");
  options.paper = paper;
  options.path = work / "board.png";
  const BoardLayout layout = write_board_print(options);
  cv::Mat page = cv::imread(options.path, cv::IMREAD_GRAYSCALE);
  const double dots = kPngDotsPerInch / 72.0;
  const double square = layout.square_points * dots;
  // The board's outer top left corner, in the page's pixel-edge coordinates.
  cv::Point2d outer(layout.origin.x * dots, layout.origin.y * dots);
  if (layout.turned) {
    // A quarter turn anticlockwise takes the edge coordinates (x, y) to (y, width - x); the
    // turned board's top right corner becomes the top left one.
    const double width = page.cols;
    cv::rotate(page, page, cv::ROTATE_90_COUNTERCLOCKWISE);
    outer = cv::Point2d(layout.origin.y * dots, width - (layout.origin.x + layout.squares.width * layout.square_points) * dots);
  }
  // Pixel centres at whole numbers.
  return testing::board_picture(page, square, outer + cv::Point2d(square - 0.5, square - 0.5));
}

// How far the lens `model` (`camera_matrix`, `coefficients`) takes the true rays of the
// corners of `poses` from where the true lens images them, at the most, in pixels.
double worst_lens_error(const CameraModel& truth, const std::vector<testing::BoardPose>& poses, LensModel model,
                        const cv::Mat& camera_matrix, const cv::Mat& coefficients) {
  double worst = 0.0;
  for (const testing::BoardPose& pose : poses) {
    const std::vector<cv::Point2f> corners = testing::true_corners(truth, pose);
    std::vector<cv::Vec3d> rays;
    for (const cv::Point2f& corner : corners) {
      const cv::Vec3d ray = truth.ray_through(cv::Point2d(corner));
      rays.push_back(ray / ray[2]);
    }
    std::vector<cv::Point2d> projected;
    project_lens_points(model, cv::Mat(rays).reshape(3), cv::Mat::zeros(3, 1, CV_64F), cv::Mat::zeros(3, 1, CV_64F),
                        camera_matrix, coefficients, projected);
    for (size_t k = 0; k < corners.size(); ++k) {
      worst = std::max(worst, cv::norm(projected[k] - cv::Point2d(corners[k])));
    }
  }
  return worst;
}

struct PrintCase {
  const char* name;
  const char* board;
  Paper paper;
  Lens lens;
  double fov_deg;
  LensModel model;
};

void PrintTo(const PrintCase& c, std::ostream* out) { *out << c.name; }

class PrintedChessboard : public ::testing::TestWithParam<PrintCase> {};

// The ten standard views of the printed page through the lens, a whole run of the program:
// every view found, the focal length within 1 %, and the written lens within half a pixel of
// the true one where the boards were (the targets of the rendered boards' own tests).
TEST_P(PrintedChessboard, IsFoundAndCalibratesTheCamera) {
  const PrintCase& c = GetParam();
  CameraModel truth =
      c.lens == Lens::kRectilinear ? testing::model_640x480() : testing::model_with_lens(c.lens, c.fov_deg);
  BoardType board_type;
  ASSERT_EQ(parse_board_type(c.board, board_type), "");
  truth.board = board_type.inner_corners();
  truth.picture = printed_board(c.board, c.paper);
  const std::vector<testing::BoardPose> poses = testing::standard_poses(truth);
  std::vector<cv::Mat> frames;
  for (size_t v = 0; v < poses.size(); ++v) {
    testing::RenderOptions options;
    options.seed = v + 3;
    frames.push_back(testing::render_view(truth, poses[v], options));
  }
  frames.push_back(testing::render_empty_view(truth));

  testing::ScopedWorkingDirectory directory;
  testing::RunHarness harness(frames, testing::accept_every_offer());
  harness.run.board_columns = board_type.columns;
  harness.run.board_rows = board_type.rows;
  harness.run.lens_model = c.model;
  ASSERT_EQ(harness.run_all(), 0) << harness.console();
  const CalibrationResult& result = harness.run.calibration;
  ASSERT_EQ(result.stage, CalibrationResult::Stage::kSaved);
  EXPECT_NEAR(result.camera_matrix.at<double>(0, 0), truth.fx, 0.01 * truth.fx);
  const double worst = worst_lens_error(truth, poses, c.model, result.camera_matrix, result.distortion_coeffs);
  std::printf("%s: written lens off by %.3f px at most where the boards were\n", c.name, worst);
  EXPECT_LT(worst, 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    BoardPrints, PrintedChessboard,
    ::testing::Values(PrintCase{"Board9x6OnA4", "9x6", Paper::kA4, Lens::kRectilinear, 0, LensModel::kStandard},
                      PrintCase{"Board8x6OnLetterThrough160DegreeFisheye", "8x6", Paper::kLetter, Lens::kEquidistant,
                                160, LensModel::kFisheye},
                      PrintCase{"Board11x8OnA4Through120DegreeStereographic", "11x8", Paper::kA4,
                                Lens::kStereographic, 120, LensModel::kRational}),
    [](const ::testing::TestParamInfo<PrintCase>& info) { return std::string(info.param.name); });

// The printed ChArUco board of as many corners as TarvoCam_Calibrate's chessboard, through the
// rectilinear lens, a whole run of the program on its ten standard views: its markers and
// corners found in every view, each corner where the true lens images it, and the run's
// calibration finds the camera.
TEST(BoardPrints, PrintedCharucoBoardIsFoundAndCalibratesTheCamera) {
  BoardType board_type;
  ASSERT_EQ(parse_board_type("charuco:10x7", board_type), "");
  CameraModel truth = testing::model_640x480();
  truth.board = board_type.inner_corners();
  truth.picture = printed_board(board_type.text(), Paper::kA4);
  const cv::Ptr<cv::aruco::CharucoBoard> board = make_charuco_board(board_type);
  const std::vector<testing::BoardPose> poses = testing::standard_poses(truth);
  std::vector<cv::Mat> frames;
  double worst_corner = 0.0;
  for (size_t v = 0; v < poses.size(); ++v) {
    testing::RenderOptions options;
    options.seed = v + 3;
    frames.push_back(testing::render_view(truth, poses[v], options));
    cv::Mat gray;
    cv::cvtColor(frames.back(), gray, cv::COLOR_BGR2GRAY);
    std::vector<cv::Point2f> corners;
    std::vector<int> ids;
    find_charuco_corners(gray, board, corners, ids);
    EXPECT_TRUE(corners_pose_board(ids, truth.board)) << "view " << v << ": " << ids.size() << " corners";
    const std::vector<cv::Point2f> truths = testing::true_corners(truth, poses[v]);
    for (size_t k = 0; k < ids.size(); ++k) {
      worst_corner = std::max(worst_corner, static_cast<double>(cv::norm(corners[k] - truths[static_cast<size_t>(ids[k])])));
    }
  }
  frames.push_back(testing::render_empty_view(truth));
  EXPECT_LT(worst_corner, 0.5);

  testing::ScopedWorkingDirectory directory;
  testing::RunHarness harness(frames, testing::accept_every_offer());
  harness.run.board_columns = truth.board.width;
  harness.run.board_rows = truth.board.height;
  harness.run.charuco_board = board;
  ASSERT_EQ(harness.run_all(), 0) << harness.console();
  const CalibrationResult& result = harness.run.calibration;
  ASSERT_EQ(result.stage, CalibrationResult::Stage::kSaved);
  EXPECT_EQ(harness.run.views_accepted, 10);
  EXPECT_EQ(harness.run.view_source_frames.size(), 10u);
  EXPECT_NEAR(result.camera_matrix.at<double>(0, 0), truth.fx, 0.01 * truth.fx);
  const double worst =
      worst_lens_error(truth, poses, LensModel::kStandard, result.camera_matrix, result.distortion_coeffs);
  std::printf("charuco:10x7 on A4: corners off by %.3f px at most, written lens by %.3f px\n", worst_corner, worst);
  // The ChArUco corners, refined beside the markers, are less exact than a chessboard's (0.2 px
  // at the most here): the same ten views of the 9 x 6 chessboard come within 0.36 px, these
  // within 0.52 px.
  EXPECT_LT(worst, 0.75);
}

}  // namespace
}  // namespace tarvo

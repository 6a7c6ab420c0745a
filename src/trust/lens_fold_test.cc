#include "trust/lens_fold.h"

#include <cmath>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "base/failures.h"
#include "replay/report_files.h"
#include "run/TarvoCam_Calibrate.h"
#include "testing/child_process.h"
#include "testing/floating_point_traps.h"
#include "trust/calibration_report.h"

namespace tarvo {
namespace {

using testing::ChildOptions;
using testing::ChildResult;
using testing::TemporaryDirectory;

// The fixture's camera: 640 x 480, f = 500 px, centred. With k1 = -0.6 alone its radial curve
// r (1 - 0.6 r^2) peaks at r = sqrt(1 / 1.8) = 0.745 and reaches 0.497: 248 px from the centre,
// well inside the picture's corners (400 px); with k1 = -0.1 it rises past any of its pixels.
const cv::Size kSize(640, 480);
const cv::Matx33d kCamera(500, 0, 319.5, 0, 500, 239.5, 0, 0, 1);
constexpr double kFoldingK1 = -0.6;
constexpr double kFoldRadius = 0.74535599249992990;  // sqrt(1 / 1.8)
constexpr double kFoldReachPx = 500 * kFoldRadius * (1.0 - 0.6 / 1.8);

// A calibration of the fixture's camera with one view: its corners found on the rectangle
// `found` of the picture, its board points at rays of normalised radius `ray_radius` to the
// right of the axis (at the identity pose).
CalibrationResult one_view(double k1, cv::Rect2d found, double ray_radius) {
  CalibrationResult calibration;
  calibration.model = LensModel::kStandard;
  calibration.image_size = kSize;
  calibration.camera_matrix = cv::Mat(kCamera).clone();
  calibration.distortion_coeffs = (cv::Mat_<double>(5, 1) << k1, 0, 0, 0, 0);
  std::vector<cv::Point3f> board;
  std::vector<cv::Point2f> corners;
  for (int i = 0; i < 4; ++i) {
    const double u = i % 2, v = i / 2;
    board.emplace_back(static_cast<float>(ray_radius + 0.01 * u), static_cast<float>(0.01 * v), 1.0f);
    corners.emplace_back(static_cast<float>(found.x + u * found.width), static_cast<float>(found.y + v * found.height));
  }
  calibration.object_views.push_back(cv::Mat(board, true));
  calibration.image_views.push_back(cv::Mat(corners, true));
  calibration.rvecs.push_back(cv::Mat::zeros(3, 1, CV_64F));
  calibration.tvecs.push_back(cv::Mat::zeros(3, 1, CV_64F));
  calibration.rms = 0.1;
  calibration.stage = CalibrationResult::Stage::kCalibrated;
  return calibration;
}

// The fold is the first root of the curve's slope, found however narrow the band in which the
// slope dips below zero: the last row's slope (1 - u)^2 - 1e-8 u^2 (u = r^2) is negative only
// for r within 5e-5 of 1, which a walk in steps of a thousandth of the radius steps over.
TEST(LensFold, SolvesTheRadialCurveForItsFirstTurn) {
  testing::FloatingPointTraps traps;
  const double delta = 1e-8;
  struct Case {
    const char* what;
    LensModel model;
    LensCoefficients d;
    double fold;  // 0: none
  } cases[] = {
      {"standard, barrel", LensModel::kStandard, {kFoldingK1, 0, 0, 0, 0, 0, 0, 0}, kFoldRadius},
      {"standard, mild", LensModel::kStandard, {-0.1, 0.01, 0, 0, 0, 0, 0, 0}, 0.0},
      {"rational r (1 - r^2/2) / (1 + r^2/2)", LensModel::kRational, {-0.5, 0, 0, 0, 0, 0.5, 0, 0},
       std::sqrt(2.0 * std::sqrt(5.0) - 4.0)},
      {"rational with a pole", LensModel::kRational, {0.2, 0, 0, 0, 0, -1.0, 0, 0}, 1.0},
      {"rational, pole cancelled by the numerator", LensModel::kRational, {-1.0, 0, 0, 0, 0, -1.0, 0, 0}, 0.0},
      {"fisheye, k1 < 0", LensModel::kFisheye, {-0.2, 0, 0, 0, 0, 0, 0, 0}, std::sqrt(1.0 / 0.6)},
      {"fisheye, equidistant", LensModel::kFisheye, {0, 0, 0, 0, 0, 0, 0, 0}, 0.0},
      {"standard, narrow band", LensModel::kStandard, {-2.0 / 3.0, (1.0 - delta) / 5.0, 0, 0, 0, 0, 0, 0},
       std::sqrt(1.0 / (1.0 + std::sqrt(delta)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double abscissa = 0.0;
    ASSERT_EQ(radial_fold_abscissa(c.model, c.d, abscissa), c.fold > 0.0);
    if (c.fold > 0.0) EXPECT_NEAR(abscissa, c.fold, 1e-9);
  }
}

// The tangential terms fold the map before the radial curve does on the side they push
// inwards: the fold comes nearer there, and stays at the radial curve's on the other side.
TEST(LensFold, FindsTheFoldOfTheTangentialTerms) {
  testing::FloatingPointTraps traps;
  const LensCoefficients d(kFoldingK1, 0, 0, 0.02, 0, 0, 0, 0);
  const LensFold fold = find_lens_fold(LensModel::kStandard, kCamera, d, kSize);
  ASSERT_TRUE(fold.radial);
  const double right = fold.abscissa[0], left = fold.abscissa[kFoldDirections / 2];
  EXPECT_LT(std::min(right, left), kFoldRadius - 1e-3);
  EXPECT_LE(std::max(right, left), kFoldRadius + 1e-12);
}

// Where the fold lies against the boards: corners found beyond it (a board over the whole
// picture), corners fitted with rays beyond it though found near the centre, or boards inside
// it only. Only the first two are refused, with a line that says where, how far out, and which
// model to use.
TEST(LensFold, RefusesAFoldWhereTheBoardsWereOnly) {
  testing::FloatingPointTraps traps;
  struct Case {
    const char* what;
    cv::Rect2d found;
    double ray_radius;
    bool refused;
  } cases[] = {
      {"a board over the whole picture", {0, 0, 639, 479}, 0.1, true},
      {"corners fitted beyond the fold", {300, 220, 40, 40}, 0.9, true},
      {"boards in the middle", {160, 120, 320, 240}, 0.1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LensFold fold = find_lens_fold(one_view(kFoldingK1, c.found, c.ray_radius));
    EXPECT_TRUE(fold.in_picture);
    EXPECT_NEAR(fold.nearest_px, kFoldReachPx, 1.5);
    EXPECT_EQ(fold.in_boards, c.refused);
    std::string line;
    try {
      require_no_fold_in_boards(LensModel::kStandard, fold);
    } catch (const ECalibrationError& e) {
      line = e.message();
    }
    if (!c.refused) {
      EXPECT_EQ(line, "");
      continue;
    }
    EXPECT_TRUE(std::regex_search(line, std::regex("^the standard model folds where the boards were: its radial curve "
                                                   "turns back at pixel \\([0-9]+, [0-9]+\\), 24[89] px from the "
                                                   "principal point, and the boards reached [0-9]+ px from it; .*No "
                                                   "parameter file was written.*--model rational")))
        << line;
  }
  EXPECT_FALSE(find_lens_fold(one_view(-0.1, {0, 0, 639, 479}, 0.1)).in_picture);
}

// The preview's maps: black beyond the fold (no mirrored copy of the picture), as before
// inside it; and not a bit changed for a model that does not fold inside the picture.
TEST(LensFold, PreviewLeavesTheFoldedPartBlack) {
  testing::FloatingPointTraps traps;
  const cv::Mat white(kSize, CV_8UC3, cv::Scalar::all(255));
  for (double k1 : {kFoldingK1, -0.1}) {
    SCOPED_TRACE(k1);
    const cv::Mat camera = cv::Mat(kCamera), coefficients = (cv::Mat_<double>(5, 1) << k1, 0, 0, 0, 0);
    cv::Mat map_x, map_y;
    make_undistortion_maps(LensModel::kStandard, camera, coefficients, kSize, map_x, map_y);
    const cv::Mat before_x = map_x.clone(), before_y = map_y.clone();
    mask_folded_rays(LensModel::kStandard, camera, coefficients, map_x, map_y);
    cv::Mat corrected;
    cv::remap(white, corrected, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
    if (k1 != kFoldingK1) {
      EXPECT_EQ(cv::norm(map_x, before_x, cv::NORM_INF) + cv::norm(map_y, before_y, cv::NORM_INF), 0.0);
      continue;
    }
    // The corners' rays lie at 0.8 > 0.745, their pixels folded; the ray at 0.7 is not.
    EXPECT_EQ(corrected.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(corrected.at<cv::Vec3b>(479, 639), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(corrected.at<cv::Vec3b>(240, cvRound(319.5 + 0.7 * 500)), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(cv::countNonZero(map_x(cv::Rect(250, 180, 140, 120)) < 0), 0);
  }
}

// The report names a fold outside the boards in its YAML, and a model that does not fold in
// the picture writes no such key.
TEST(LensFold, ReportSaysWhereTheModelFolds) {
  testing::FloatingPointTraps traps;
  const std::string folded =
      render_report_yaml(make_calibration_report(one_view(kFoldingK1, {160, 120, 320, 240}, 0.1), ReportVerdict::kWritten, ""));
  EXPECT_TRUE(std::regex_search(folded, std::regex("\nfold:\n   in_boards_area: 0\n   nearest: 2\\.4[89][0-9e+.]*\n"
                                                   "   nearest_at: \\[ [0-9.]+, [0-9.]+ \\]\n   picture_share: ")))
      << folded;
  const std::string rising =
      render_report_yaml(make_calibration_report(one_view(-0.1, {160, 120, 320, 240}, 0.1), ReportVerdict::kWritten, ""));
  EXPECT_EQ(rising.find("\nfold:"), std::string::npos);
}

// TarvoCam_Replay --model rational on a 70-degree equidistant lens whose fit folds between the
// corners: the RMS line, then the fold's line, and the old parameter files as they were.
TEST(LensFold, EndsTheReplayOfAFoldedFitWithoutWritingAFile) {
  TemporaryDirectory recording;
  TemporaryDirectory work;
  const ChildResult made = testing::run_process(
      {TARVO_RECORDING_BIN, recording.path(), "--lens", "equidistant", "--fov", "70", "--seed", "3"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const std::string old_intrinsics = "old intrinsics\n";
  std::ofstream(work / kIntrinsicsFile) << old_intrinsics;
  ChildOptions options;
  options.cwd = work.path();
  const ChildResult replay = testing::run_process(
      {TARVO_REPLAY_BIN, "--auto", "--model", "rational", recording / "frame_%03d.png"}, options);
  EXPECT_EQ(replay.exit_status, 1);
  EXPECT_TRUE(std::regex_search(
      replay.out, std::regex("\r\nRMS: [0-9]\\.[0-9]{6}\r\nECalibrationError: the rational model folds where the "
                             "boards were: its radial curve turns back at pixel \\([0-9]+, [0-9]+\\), [0-9]+ px from "
                             "the principal point[^\r\n]*--model fisheye[^\r\n]*\r\n$")))
      << replay.out;
  EXPECT_EQ(testing::read_file(work / kIntrinsicsFile), old_intrinsics);
  EXPECT_EQ(testing::directory_names(work.path()), std::vector<std::string>({kIntrinsicsFile}));
}

}  // namespace
}  // namespace tarvo

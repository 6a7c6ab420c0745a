#include "trust/model_check.h"

#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "base/failures.h"
#include "run/TarvoCam_Calibrate.h"
#include "run/calibration_files.h"
#include "testing/child_process.h"
#include "testing/floating_point_traps.h"
#include "testing/run_harness.h"
#include "testing/synthetic_camera.h"

namespace tarvo {
namespace {

using testing::BoardPose;
using testing::CameraModel;
using testing::ChildOptions;
using testing::ChildResult;
using testing::Lens;
using testing::TemporaryDirectory;

// The standard views of `truth`, their true corners with `noise_px` of Gaussian noise,
// calibrated with the program's model as the run does.
CalibrationResult calibrated_views(const CameraModel& truth, double noise_px, uint32_t seed = 3) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, noise_px);
  std::vector<cv::Point3d> board;
  for (const cv::Point3f& p : testing::board_points()) board.emplace_back(p);
  CalibrationResult calibration;
  calibration.image_size = truth.image_size;
  for (const BoardPose& pose : testing::standard_poses(truth)) {
    std::vector<cv::Point2f> corners;
    for (const cv::Point2d& c : testing::project_points(truth, pose, board)) {
      corners.emplace_back(static_cast<float>(c.x + noise(random)), static_cast<float>(c.y + noise(random)));
    }
    calibration.object_views.push_back(cv::Mat(testing::board_points(), true));
    calibration.image_views.push_back(cv::Mat(corners, true));
  }
  calibration.camera_matrix = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, 0);
  calibration.distortion_coeffs = cv::Mat::zeros(5, 1, CV_64F);
  calibration.rms = calibrate_views(calibration.object_views, calibration.image_views, calibration.image_size,
                                    calibration.camera_matrix, calibration.distortion_coeffs, calibration.rvecs,
                                    calibration.tvecs);
  return calibration;
}

// The message of the check's refusal, or "" when it lets the result through.
std::string refusal_of(const ModelMisfit& misfit) {
  try {
    require_model_describes_lens(misfit);
  } catch (const ECalibrationError& e) {
    return e.message();
  }
  return "";
}

// Lenses the model describes pass with a misfit of hundredths of a pixel; lenses it cannot
// describe are refused, with a misfit far above the limit and a richer fit that reaches the
// corners' noise.
TEST(ModelCheck, PassesLensesTheModelDescribesAndRefusesWideOnes) {
  testing::FloatingPointTraps traps;
  struct Case {
    const char* lens;
    CameraModel truth;
    bool described;
  } cases[] = {
      {"rectilinear 640x480", testing::model_640x480(), true},
      {"rectilinear 1280x720", testing::model_1280x720(), true},
      {"equidistant 60", testing::model_with_lens(Lens::kEquidistant, 60), true},
      {"equidistant 150", testing::model_with_lens(Lens::kEquidistant, 150), false},
      {"stereographic 170", testing::model_with_lens(Lens::kStereographic, 170), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lens);
    const CalibrationResult calibration = calibrated_views(c.truth, 0.1);
    const ModelMisfit misfit = measure_model_misfit(calibration);
    ASSERT_TRUE(misfit.measured);
    EXPECT_EQ(misfit.richer, LensModel::kRational);
    EXPECT_NEAR(misfit.rms, calibration.rms, 1e-6);
    EXPECT_LT(misfit.richer_rms, 0.16);
    EXPECT_LE(misfit.boards_p95_px, misfit.boards_px);
    if (c.described) {
      EXPECT_TRUE(model_describes_lens(misfit));
      EXPECT_LT(misfit.boards_px, kLargestBoardsMisfitPx);
      EXPECT_EQ(refusal_of(misfit), "");
    } else {
      EXPECT_FALSE(model_describes_lens(misfit));
      EXPECT_GT(misfit.boards_px, 3.0);
      EXPECT_GT(misfit.rms, 2.0 * misfit.richer_rms);
      EXPECT_NE(refusal_of(misfit), "");
    }
  }
}

// The comparison itself, against projections whose answer is known: the written model's own
// projection is 0 px away everywhere, the same shifted by a pixel is 1 px away everywhere, and
// a camera turned by a known rotation is found again by the alignment of the poses.
TEST(ModelCheck, ComparesProjectionsAndAlignsTurnedCameras) {
  testing::FloatingPointTraps traps;
  const CalibrationResult calibration = calibrated_views(testing::model_640x480(), 0.0);
  const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);
  for (const cv::Point2d shift : {cv::Point2d(0, 0), cv::Point2d(0.6, -0.8)}) {
    ModelMisfit misfit;
    compare_projections(calibration,
                        [&](const std::vector<cv::Point3d>& rays, std::vector<cv::Point2d>& pixels) {
                          cv::projectPoints(rays, zero, zero, calibration.camera_matrix,
                                            calibration.distortion_coeffs, pixels);
                          for (cv::Point2d& p : pixels) p += shift;
                        },
                        misfit);
    const double expected = std::hypot(shift.x, shift.y);
    EXPECT_NEAR(misfit.boards_px, expected, 1e-6);
    EXPECT_NEAR(misfit.boards_p95_px, expected, 1e-6);
    EXPECT_NEAR(misfit.picture_median_px, expected, 1e-6);
    EXPECT_NEAR(misfit.picture_largest_px, expected, 1e-6);
    EXPECT_EQ(misfit.unreachable_share, 0.0);
  }

  const cv::Matx33d turn = [] {
    cv::Matx33d r;
    cv::Rodrigues(cv::Vec3d(0.01, -0.02, 0.005), r);
    return r;
  }();
  std::vector<cv::Mat> turned;
  for (const cv::Mat& rvec : calibration.rvecs) {
    cv::Matx33d r;
    cv::Rodrigues(rvec, r);
    cv::Mat t;
    cv::Rodrigues(cv::Mat(turn * r), t);
    turned.push_back(t);
  }
  EXPECT_LT(cv::norm(align_fits(calibration.rvecs, turned) - turn, cv::NORM_INF), 1e-12);
}

// The line of a refusal: the model's parameters, the misfit where the boards were, both RMS
// errors, that nothing was written, and which model to calibrate with instead. Nothing is
// refused when the misfit was not measured, is small, or is within what noise explains.
TEST(ModelCheck, RefusesInTheUsersWordsOnlyBeyondBothLimits) {
  ModelMisfit wide;
  wide.measured = true;
  wide.model = LensModel::kStandard;
  wide.richer = LensModel::kRational;
  wide.rms = 0.1523;
  wide.richer_rms = 0.0712;
  wide.excess = 900.0;
  wide.boards_px = 2.414;
  EXPECT_EQ(refusal_of(wide),
            "the lens model (f cx cy k1 k2 p1 p2 k3) does not describe this lens: where the boards were, it is up to "
            "2.41 px off a model that follows the lens (the rational model, fitted to the same corners), and it fits "
            "the corners to RMS 0.152 px where that one reaches 0.071 px; no parameter file was written. The lens is "
            "too wide for this model: calibrate it with `TarvoCam_Replay --model rational` on the camera's device "
            "(`--model fisheye` for lenses wider than about 120 degrees)");

  ModelMisfit rational = wide;
  rational.model = LensModel::kRational;
  rational.richer = LensModel::kFisheye;
  EXPECT_NE(refusal_of(rational).find("calibrate it with `TarvoCam_Replay --model fisheye` on the camera's device"),
            std::string::npos)
      << refusal_of(rational);
  EXPECT_EQ(refusal_of(rational).find("wider than"), std::string::npos);

  ModelMisfit small = wide;
  small.boards_px = kLargestBoardsMisfitPx;
  ModelMisfit noise = wide;
  noise.excess = kLeastMisfitExcess;
  ModelMisfit unmeasured = wide;
  unmeasured.measured = false;
  for (const ModelMisfit& passes : {small, noise, unmeasured}) EXPECT_EQ(refusal_of(passes), "");
}

// The fisheye model has nothing richer to be checked against.
TEST(ModelCheck, LeavesTheFisheyeModelUnmeasured) {
  CalibrationResult calibration = calibrated_views(testing::model_640x480(), 0.1);
  calibration.model = LensModel::kFisheye;
  EXPECT_FALSE(measure_model_misfit(calibration).measured);
}

// TarvoCam_Replay on a recording through a 170-degree lens, in a folder that holds an old pair
// of parameter files: the RMS line, then the check's ECalibrationError line, exit status 1,
// and the old pair exactly as it was. A recording through a 60-degree lens calibrates.
TEST(ModelCheck, EndsTheReplayOfAWideLensLikeARefusalOfTheViews) {
  struct Case {
    const char* fov;
    bool calibrates;
  } cases[] = {{"170", false}, {"60", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fov);
    TemporaryDirectory recording;
    TemporaryDirectory work;
    const ChildResult made = testing::run_process(
        {TARVO_RECORDING_BIN, recording.path(), "--lens", "stereographic", "--fov", c.fov});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    const std::string old_intrinsics = "old intrinsics\n", old_distortion = "old distortion\n";
    std::ofstream(work / kIntrinsicsFile) << old_intrinsics;
    std::ofstream(work / kDistortionFile) << old_distortion;
    ChildOptions options;
    options.cwd = work.path();
    const ChildResult replay =
        testing::run_process({TARVO_REPLAY_BIN, "--auto", recording / "frame_%03d.png"}, options);
    if (c.calibrates) {
      EXPECT_EQ(replay.exit_status, 0) << replay.out;
      EXPECT_NE(testing::read_file(work / kIntrinsicsFile), old_intrinsics);
      continue;
    }
    EXPECT_EQ(replay.exit_status, 1);
    EXPECT_TRUE(std::regex_search(
        replay.out, std::regex("\r\nCalculating...\r\nRMS: [0-9]\\.[0-9]{6}\r\nECalibrationError: the lens model "
                               "\\(f cx cy k1 k2 p1 p2 k3\\) does not describe this lens: where the boards were, it "
                               "is up to [0-9]+\\.[0-9]{2} px off [^\r\n]*--model rational[^\r\n]*\r\n$")))
        << replay.out;
    EXPECT_EQ(testing::read_file(work / kIntrinsicsFile), old_intrinsics);
    EXPECT_EQ(testing::read_file(work / kDistortionFile), old_distortion);
    EXPECT_EQ(testing::directory_names(work.path()), std::vector<std::string>({kDistortionFile, kIntrinsicsFile}));
  }
}

// TarvoCam_Calibrate, driven in-process on the frames of a 150-degree lens: the same end, and
// the run's record keeps the misfit it measured at the stage before acceptance.
TEST(ModelCheck, EndsTheCalibrationOfAWideLensWithoutWritingAFile) {
  testing::ScopedWorkingDirectory directory;
  const CameraModel truth = testing::model_with_lens(Lens::kEquidistant, 150);
  testing::RunHarness harness(testing::make_recording(truth).frames, testing::accept_every_offer());
  EXPECT_EQ(harness.run_all(), 1);
  EXPECT_TRUE(std::regex_search(harness.console(),
                                std::regex("\r\nRMS: [0-9]\\.[0-9]{6}\r\nECalibrationError: the lens model [^\r\n]*"
                                           "no parameter file was written[^\r\n]*\r\n$")))
      << harness.console();
  EXPECT_EQ(harness.run.calibration.stage, CalibrationResult::Stage::kCalibrated);
  EXPECT_TRUE(harness.run.calibration.misfit.measured);
  EXPECT_TRUE(testing::directory_names(".").empty());
}

}  // namespace
}  // namespace tarvo

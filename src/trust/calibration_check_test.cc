#include "trust/calibration_check.h"

#include <fstream>
#include <map>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "base/failures.h"
#include "run/TarvoCam_Calibrate.h"
#include "run/calibration_files.h"
#include "run/point_set_store.h"
#include "run/view_capture.h"
#include "testing/child_process.h"
#include "testing/dense_covariance.h"
#include "testing/floating_point_traps.h"
#include "testing/run_harness.h"

namespace tarvo {
namespace {

using testing::BoardPose;
using testing::CameraModel;
using testing::ChildOptions;
using testing::ChildResult;
using testing::PoseSet;
using testing::TemporaryDirectory;

// The board points of one view, as the calibration takes them: 54 x 1, three channels.
cv::Mat board_points() { return cv::Mat(testing::board_points(), true); }

// The support that the views of `set` give a camera `model`, measured at the truth.
ViewSupport support_at_truth(const CameraModel& model, PoseSet set, uint64_t seed = 1) {
  std::vector<cv::Mat> object_views, rvecs, tvecs;
  for (const BoardPose& pose : testing::pose_set(model, set, seed)) {
    object_views.push_back(board_points());
    rvecs.push_back(cv::Mat(pose.rvec).clone());
    tvecs.push_back(cv::Mat(pose.tvec).clone());
  }
  return measure_view_support(object_views, rvecs, tvecs, cv::Mat(model.camera_matrix()),
                              cv::Mat(model.distortion).clone(), 0.0);
}

using testing::FloatingPointTraps;

// The judgement of the views of one pose set, measured at the truth: which sets pass, which
// are refused, and why. The geometry alone decides, so this runs without rendering.
TEST(ViewSupport, PassesTiltedViewsAndRefusesViewsThatDoNotDetermineTheFocalLength) {
  struct Case {
    const char* what;
    CameraModel model;
    PoseSet set;
    bool passes;
  } cases[] = {
      {"tilted, fx 350", testing::model_with_focal_length(350), PoseSet::kStandard, true},
      {"tilted, fx 576", testing::model_640x480(), PoseSet::kStandard, true},
      {"tilted, fx 3000", testing::model_with_focal_length(3000), PoseSet::kStandard, true},
      {"tilted, 1280 x 720", testing::model_1280x720(), PoseSet::kStandard, true},
      {"one pose ten times, fx 350", testing::model_with_focal_length(350), PoseSet::kOnePose, false},
      {"one pose ten times, fx 576", testing::model_640x480(), PoseSet::kOnePose, false},
      {"one pose moved a little", testing::model_640x480(), PoseSet::kNearlyOnePose, false},
      {"facing the camera, fx 576", testing::model_640x480(), PoseSet::kFacingCamera, false},
      {"facing the camera, fx 3000", testing::model_with_focal_length(3000), PoseSet::kFacingCamera, false},
      {"tilted by 0.1 rad at most", testing::model_640x480(), PoseSet::kSlightTilts, false},
  };
  FloatingPointTraps traps;
  for (const Case& c : cases) {
    const ViewSupport support = support_at_truth(c.model, c.set);
    std::printf("%-28s sigma %s, planes up to %.2f degrees\n", c.what,
                support.focal_length_determined
                    ? (std::to_string(100.0 * support.focal_length_sigma / support.focal_length) + " %").c_str()
                    : "none",
                support.largest_plane_angle_deg);
    bool passed = true;
    try {
      require_views_determine_camera(support, 10);
    } catch (const ECalibrationError&) {
      passed = false;
    }
    EXPECT_EQ(passed, c.passes) << c.what;
  }
}

// The margins the thresholds leave: the good sets well inside, the sets that do not determine
// the camera well outside on the measure that catches them.
TEST(ViewSupport, LeavesAWideMarginOnBothSides) {
  for (const CameraModel& model : {testing::model_with_focal_length(350), testing::model_640x480(),
                                   testing::model_with_focal_length(3000), testing::model_1280x720()}) {
    const ViewSupport good = support_at_truth(model, PoseSet::kStandard);
    ASSERT_TRUE(good.focal_length_determined);
    EXPECT_LT(good.focal_length_sigma / good.focal_length, kLargestFocalUncertainty / 1.5) << model.fx;
    EXPECT_GT(good.largest_plane_angle_deg, 1.8 * kSmallestPlaneAngleDeg) << model.fx;
    for (PoseSet bad : {PoseSet::kOnePose, PoseSet::kFacingCamera}) {
      EXPECT_LT(support_at_truth(model, bad).largest_plane_angle_deg, kSmallestPlaneAngleDeg / 4) << model.fx;
    }
    for (uint64_t seed = 1; seed <= 5; ++seed) {
      EXPECT_LT(support_at_truth(model, PoseSet::kNearlyOnePose, seed).largest_plane_angle_deg,
                kSmallestPlaneAngleDeg / 2)
          << model.fx << " seed " << seed;
    }
  }
}

// The block solution is the intrinsics' block of the inverse of the whole system's normal
// equations, built and inverted densely here.
TEST(ViewSupport, EqualsTheDenseInverseOfTheWholeSystem) {
  const CameraModel model = testing::model_640x480();
  std::vector<cv::Mat> object_views, rvecs, tvecs;
  for (const BoardPose& pose : testing::pose_set(model, PoseSet::kStandard)) {
    object_views.push_back(board_points());
    rvecs.push_back(cv::Mat(pose.rvec).clone());
    tvecs.push_back(cv::Mat(pose.tvec).clone());
  }
  const cv::Mat dense_inverse = testing::dense_unit_covariance(object_views, rvecs, tvecs,
                                                               cv::Mat(model.camera_matrix()), cv::Mat(model.distortion));
  const double dense_sigma = kReferenceCornerNoise * std::sqrt(dense_inverse.at<double>(0, 0));
  const ViewSupport support =
      measure_view_support(object_views, rvecs, tvecs, cv::Mat(model.camera_matrix()), cv::Mat(model.distortion), 0.0);
  ASSERT_TRUE(support.focal_length_determined);
  EXPECT_NEAR(support.focal_length_sigma, dense_sigma, 1e-6 * dense_sigma);
  // The whole covariance of the intrinsics, which the report shows.
  for (int a = 0; a < kIntrinsics; ++a) {
    for (int b = 0; b < kIntrinsics; ++b) {
      const double dense = dense_inverse.at<double>(a, b);
      const double scale = std::sqrt(dense_inverse.at<double>(a, a) * dense_inverse.at<double>(b, b));
      EXPECT_NEAR(support.unit_covariance(a, b), dense, 1e-6 * scale) << a << ", " << b;
    }
  }
  EXPECT_EQ(support.focal_length, model.fx);
}

// Exactly parallel boards leave the focal length free: the system is singular, and with the
// traps on it must come out as "not determined", never as a floating-point fault.
TEST(ViewSupport, ASingularSystemIsNotDeterminedAndNeverTraps) {
  FloatingPointTraps traps;
  CameraModel model = testing::model_640x480();
  model.distortion = cv::Vec<double, 5>::all(0.0);
  const ViewSupport facing = support_at_truth(model, PoseSet::kFacingCamera);
  EXPECT_FALSE(facing.focal_length_determined);
  EXPECT_EQ(facing.largest_plane_angle_deg, 0.0);
  try {
    require_views_determine_camera(facing, 10);
    ADD_FAILURE() << "passed";
  } catch (const ECalibrationError& e) {
    EXPECT_NE(e.message().find("the focal length of 576.0 px is not determined at all"), std::string::npos)
        << e.message();
  }
}

TEST(RequireViewsDetermineCamera, SaysWhatWasWrongAndWhatToDo) {
  ViewSupport parallel;
  parallel.focal_length = 703.64;
  parallel.noise_used = kReferenceCornerNoise;
  parallel.focal_length_sigma = 0.253 * 703.64;
  parallel.focal_length_determined = true;
  parallel.largest_plane_angle_deg = 0.04;
  ViewSupport weak = parallel;
  weak.focal_length_sigma = 0.079 * 703.64;
  weak.largest_plane_angle_deg = 32.58;
  ViewSupport good = weak;
  good.focal_length_sigma = 0.0078 * 703.64;
  good.largest_plane_angle_deg = 53.7;
  // Good geometry, noisy corners: it would pass for corners good to 0.5 px.
  ViewSupport noisy = good;
  noisy.corner_noise = 1.3;
  noisy.noise_used = 1.3;
  noisy.focal_length_sigma = 0.078 * 703.64;
  // Poor geometry and noisy corners: the geometry is what to mend first.
  ViewSupport both = noisy;
  both.focal_length_sigma = 0.182 * 703.64;

  const std::string advice =
      "; no parameter file was written. Take the views again and tilt the board by some 20 to 45 degrees, in a "
      "different direction (left, right, up, down) for each view";
  struct Case {
    const char* what;
    ViewSupport support;
    std::string message;
  } cases[] = {
      {"parallel", parallel,
       "the 10 views do not determine the camera: the board faced the camera at nearly the same angle in every "
       "view (the board planes differ by at most 0.0 degrees), so the focal length of 703.6 px is uncertain by "
       "25 % (one standard deviation for corners good to 0.5 px; good views give under 6 %)" +
           advice},
      {"weak", weak,
       "the 10 views do not determine the camera well enough: the focal length of 703.6 px is uncertain by 7.9 % "
       "(one standard deviation for corners good to 0.5 px; good views give under 6 %), with board planes that "
       "differ by at most 32.6 degrees" +
           advice + ", and let it fill more of the picture"},
      {"good", good, ""},
      {"noisy", noisy,
       "the 10 views do not determine the camera well enough: the focal length of 703.6 px is uncertain by 7.8 % "
       "(one standard deviation for this run's corners, good to 1.30 px; good views give under 6 %), because the "
       "corners are noisy (RMS 1.84 px), although the board planes differ by up to 53.7 degrees, enough for "
       "corners good to 0.5 px; no parameter file was written. Take the views again with sharper corners: hold the "
       "board still while accepting, light it evenly without glare, focus the camera on it, and use a flat print"},
      {"poor geometry and noisy", both,
       "the 10 views do not determine the camera well enough: the focal length of 703.6 px is uncertain by 18 % "
       "(one standard deviation for this run's corners, good to 1.30 px; good views give under 6 %), with board "
       "planes that differ by at most 53.7 degrees" +
           advice + ", and let it fill more of the picture"},
  };
  for (const Case& c : cases) {
    std::string message;
    try {
      require_views_determine_camera(c.support, 10);
    } catch (const ECalibrationError& e) {
      message = e.message();
    }
    EXPECT_EQ(message, c.message) << c.what;
  }
}

// The calibration with 1 px of noise on every corner coordinate, of ten tilted views: the
// corners fit worse, and the uncertainty is computed for the noise the residuals show. At
// fx 576 the views still determine the camera, and the truth lies within three standard
// deviations; at fx 3000 the same noise leaves the focal length 13 % off, and the run refuses
// it with the advice for noisy corners, as the geometry alone would pass.
TEST(CalibrateAndStore, CornerNoiseOfOnePixelCountsInTheJudgement) {
  for (const CameraModel& model : {testing::model_640x480(), testing::model_with_focal_length(3000)}) {
    testing::ScopedWorkingDirectory directory;
    std::vector<cv::Mat> frames;
    for (const BoardPose& pose : testing::standard_poses(model)) frames.push_back(testing::render_view(model, pose));
    frames.push_back(testing::render_empty_view(model));
    testing::RunHarness harness(frames, testing::accept_every_offer());
    set_up_run(harness.run);
    collect_views(harness.run);
    compact_points(harness.run);
    cv::Mat noise(harness.run.image_points.size(), CV_32F);
    cv::RNG(7).fill(noise, cv::RNG::NORMAL, 0.0, 1.0);
    harness.run.image_points += noise;
    std::string refusal;
    try {
      calibrate_and_store(harness.run);
    } catch (const ECalibrationError& e) {
      refusal = e.message();
    }
    EXPECT_GT(harness.run.reprojection_error, 1.0);
    const ViewSupport& support = harness.run.calibration.support;
    EXPECT_NEAR(support.corner_noise, 1.0, 0.1) << model.fx;
    EXPECT_EQ(support.noise_used, support.corner_noise);
    if (model.fx < 1000) {
      EXPECT_EQ(refusal, "") << model.fx;
      EXPECT_NEAR(harness.run.loaded_camera_matrix.at<float>(0, 0), model.fx, 3 * support.focal_length_sigma);
    } else {
      EXPECT_NE(refusal.find("because the corners are noisy"), std::string::npos) << refusal;
      EXPECT_GT(std::abs(support.focal_length - model.fx), 0.1 * model.fx);
      EXPECT_TRUE(testing::directory_names(".").empty());
    }
  }
}

// One recording of the tool, replayed by the built program.
struct RecordedCase {
  const char* name;
  std::vector<std::string> recording_options;
  bool calibrates;
  double true_fx;
};

void PrintTo(const RecordedCase& c, std::ostream* out) { *out << c.name; }

class RecordedViews : public ::testing::TestWithParam<RecordedCase> {};

// TarvoCam_Replay --auto on a recording of the views, in a folder that holds an old pair of
// parameter files: a good set replaces them with a camera within 1 % of the truth; a set that
// cannot determine the camera ends with the RMS line and then the ECalibrationError line,
// exit status 1, and leaves the old pair exactly as it was and no hidden file.
TEST_P(RecordedViews, CalibrateOrAreRefusedByTheProgram) {
  const RecordedCase& c = GetParam();
  TemporaryDirectory recording;
  TemporaryDirectory work;
  std::vector<std::string> make = {TARVO_RECORDING_BIN, recording.path()};
  make.insert(make.end(), c.recording_options.begin(), c.recording_options.end());
  const ChildResult made = testing::run_process(make);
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
    EXPECT_TRUE(std::regex_search(replay.out, std::regex("\r\nRMS: 0\\.[0-9]{6}\r\nBuidling undistort map...\r\n$")))
        << replay.out;
    cv::Mat camera;
    cv::FileStorage(work / kIntrinsicsFile, cv::FileStorage::READ)["Tarvo_Intrinsics"] >> camera;
    ASSERT_EQ(camera.size(), cv::Size(3, 3)) << testing::read_file(work / kIntrinsicsFile);
    EXPECT_NEAR(camera.at<float>(0, 0), c.true_fx, 0.01 * c.true_fx);
  } else {
    EXPECT_EQ(replay.exit_status, 1);
    EXPECT_TRUE(std::regex_search(
        replay.out, std::regex("\r\nCalculating...\r\nRMS: 0\\.[0-9]{6}\r\nECalibrationError: the 10 views do not "
                               "determine the camera[^\r\n]* no parameter file was written\\. Take the views "
                               "again and tilt the board [^\r\n]*\r\n$")))
        << replay.out;
    EXPECT_EQ(testing::read_file(work / kIntrinsicsFile), old_intrinsics);
    EXPECT_EQ(testing::read_file(work / kDistortionFile), old_distortion);
    EXPECT_EQ(testing::directory_names(work.path()),
              std::vector<std::string>({kDistortionFile, kIntrinsicsFile}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    PoseSets, RecordedViews,
    ::testing::Values(
        RecordedCase{"tilted_fx350", {"--focal", "350"}, true, 350},
        RecordedCase{"tilted_fx576", {}, true, 576},
        RecordedCase{"tilted_fx3000", {"--focal", "3000"}, true, 3000},
        RecordedCase{"tilted_1280x720", {"--size", "1280x720"}, true, 1150},
        RecordedCase{"one_pose_ten_times", {"--views", "one-pose"}, false, 576},
        RecordedCase{"one_pose_moved_a_little_seed1", {"--views", "nearly-one-pose", "--seed", "1"}, false, 576},
        RecordedCase{"one_pose_moved_a_little_seed2", {"--views", "nearly-one-pose", "--seed", "2"}, false, 576},
        RecordedCase{"one_pose_moved_a_little_seed3", {"--views", "nearly-one-pose", "--seed", "3"}, false, 576},
        RecordedCase{"facing_the_camera_fx576", {"--views", "facing-camera"}, false, 576},
        RecordedCase{"facing_the_camera_fx3000", {"--views", "facing-camera", "--focal", "3000"}, false, 3000},
        RecordedCase{"tilted_by_0_1_rad_only", {"--views", "slight-tilts"}, false, 576}),
    [](const ::testing::TestParamInfo<RecordedCase>& info) { return std::string(info.param.name); });

// OpenCV's sample chessboard pictures of two real cameras (package opencv-doc), replayed by
// the built program: real corners, real lenses, views tilted as people tilt them (65 degrees
// apart). Both sets pass the judgement and give the focal length of the sample's own
// calibration of the left camera, 535.9 px, within 1.5 %.
TEST(RealSampleSets, PassTheJudgement) {
  const std::string samples = "/usr/share/doc/opencv-doc/examples/data";
  if (!std::ifstream(samples + "/left01.jpg")) GTEST_SKIP() << "no sample pictures in " << samples << " (opencv-doc)";
  for (const std::string camera : {"left", "right"}) {
    TemporaryDirectory recording;
    TemporaryDirectory work;
    int index = 0;
    for (const char* number : {"01", "02", "03", "04", "05", "06", "07", "08", "09", "11", "12", "13", "14"}) {
      char name[32];
      std::snprintf(name, sizeof name, "frame_%03d.jpg", index++);
      std::ofstream(recording / name, std::ios::binary)
          << testing::read_file(samples + "/" + camera + number + ".jpg");
    }
    ChildOptions options;
    options.cwd = work.path();
    const ChildResult replay =
        testing::run_process({TARVO_REPLAY_BIN, "--auto", recording / "frame_%03d.jpg"}, options);
    EXPECT_EQ(replay.exit_status, 0) << camera << ": " << replay.out;
    cv::Mat matrix;
    cv::FileStorage(work / kIntrinsicsFile, cv::FileStorage::READ)["Tarvo_Intrinsics"] >> matrix;
    ASSERT_EQ(matrix.size(), cv::Size(3, 3)) << camera;
    EXPECT_NEAR(matrix.at<float>(0, 0), 535.9, 0.015 * 535.9) << camera;
  }
}

// The judgement of the wide-lens models, on the true corners of rendered lenses with 0.1 px
// of noise: tilted views pass, views that leave the focal length free are refused, with the
// model's own parameters (eleven for the rational model, fx and fy apart for the fisheye).
TEST(ViewSupport, JudgesTheRationalAndFisheyeModelsByTheirOwnParameters) {
  FloatingPointTraps traps;
  struct Case {
    LensModel model;
    testing::Lens lens;
    double fov_deg;
  } cases[] = {
      {LensModel::kRational, testing::Lens::kStereographic, 120},
      {LensModel::kFisheye, testing::Lens::kEquidistant, 160},
  };
  for (const Case& c : cases) {
    const CameraModel truth = testing::model_with_lens(c.lens, c.fov_deg);
    for (PoseSet set : {PoseSet::kStandard, PoseSet::kOnePose, PoseSet::kNearlyOnePose}) {
      SCOPED_TRACE(std::string(lens_model_name(c.model)) + ", " + testing::pose_set_name(set));
      std::mt19937 random(5);
      std::normal_distribution<double> noise(0.0, 0.1);
      std::vector<cv::Mat> object_views, image_views, rvecs, tvecs;
      std::vector<cv::Point3d> points;
      for (const cv::Point3f& p : testing::board_points()) points.emplace_back(p.x, p.y, p.z);
      for (const BoardPose& pose : testing::pose_set(truth, set)) {
        std::vector<cv::Point2f> corners;
        for (const cv::Point2d& p : testing::project_points(truth, pose, points)) {
          corners.emplace_back(static_cast<float>(p.x + noise(random)), static_cast<float>(p.y + noise(random)));
        }
        object_views.push_back(board_points());
        image_views.push_back(cv::Mat(corners, true));
      }
      cv::Mat camera_matrix = cv::Mat::eye(3, 3, CV_64F), coefficients;
      double rms = 0.0;
      try {
        rms = calibrate_lens(c.model, object_views, image_views, truth.image_size, camera_matrix, coefficients, rvecs,
                             tvecs);
      } catch (const ECalibrationError&) {
        // A fit that fails on views that cannot determine the camera refuses them as well.
        EXPECT_NE(set, PoseSet::kStandard);
        continue;
      }
      const ViewSupport support =
          measure_view_support(object_views, rvecs, tvecs, camera_matrix, coefficients, rms, c.model);
      ASSERT_EQ(support.unit_covariance.rows, intrinsic_count(c.model));
      if (set == PoseSet::kStandard) {
        EXPECT_NO_THROW(require_views_determine_camera(support, 10));
        EXPECT_LT(support.focal_length_sigma / support.focal_length, 0.01);
        EXPECT_NEAR(support.focal_length, truth.fx, 6 * support.focal_length_sigma);
      } else {
        EXPECT_THROW(require_views_determine_camera(support, 10), ECalibrationError);
      }
    }
  }
}

}  // namespace
}  // namespace tarvo

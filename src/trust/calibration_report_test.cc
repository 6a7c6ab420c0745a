#include "trust/calibration_report.h"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "base/failures.h"
#include "replay/report_files.h"
#include "replay/report_picture.h"
#include "run/TarvoCam_Calibrate.h"
#include "run/calibration_files.h"
#include "run/point_set_store.h"
#include "run/view_capture.h"
#include "testing/dense_covariance.h"
#include "testing/floating_point_traps.h"
#include "testing/run_harness.h"

namespace tarvo {
namespace {

using testing::BoardPose;
using testing::CameraModel;
using testing::PoseSet;

using testing::FloatingPointTraps;

// The calibration the run makes of `frames`, accepting every complete view, in a temporary
// working directory; a refusal of the views is kept, as the report needs it.
CalibrationResult calibrate_frames(const std::vector<cv::Mat>& frames) {
  testing::ScopedWorkingDirectory directory;
  testing::RunHarness harness(frames, testing::accept_every_offer());
  set_up_run(harness.run);
  collect_views(harness.run);
  compact_points(harness.run);
  try {
    calibrate_and_store(harness.run);
  } catch (const ECalibrationError&) {
  }
  return harness.run.calibration;
}

// The calibration of the demonstration recording, made once.
const CalibrationResult& good_calibration() {
  static const CalibrationResult result = calibrate_frames(testing::recording_640x480().frames);
  return result;
}

// The standard deviations of the report are those of an independent dense computation: the
// normal equations of the whole calibration (8 intrinsics and 6 pose parameters per view),
// built from cv::projectPoints' Jacobian and inverted by SVD, at the run's own corner noise,
// which is its RMS spread over the coordinates the 68 parameters leave free. The whole
// covariance behind the uncertainty map is that inverse too.
TEST(CalibrationReport, StandardDeviationsEqualTheDenseInverseAtTheRunsNoise) {
  const CalibrationResult& calibration = good_calibration();
  ASSERT_EQ(calibration.stage, CalibrationResult::Stage::kSaved);
  const int views = static_cast<int>(calibration.object_views.size());
  const int unknowns = 8 + 6 * views;
  const cv::Mat dense = testing::dense_unit_covariance(calibration.object_views, calibration.rvecs, calibration.tvecs,
                                                       calibration.camera_matrix, calibration.distortion_coeffs);
  const int points = 54 * views;
  const double noise = calibration.rms * std::sqrt(static_cast<double>(points) / (2 * points - unknowns));

  const CalibrationReport report = make_calibration_report(calibration, ReportVerdict::kWritten, "");
  ASSERT_TRUE(report.determined);
  EXPECT_NEAR(report.corner_noise, noise, 1e-12);
  for (int i = 0; i < kIntrinsics; ++i) {
    const double sigma = noise * std::sqrt(dense.at<double>(i, i));
    EXPECT_NEAR(report.sigmas[i], sigma, 1e-6 * sigma) << "intrinsic " << i;
  }
  cv::Mat whole;
  ASSERT_TRUE(whole_unit_covariance(calibration, whole));
  for (int a = 0; a < unknowns; ++a) {
    for (int b = 0; b < unknowns; ++b) {
      const double scale = std::sqrt(dense.at<double>(a, a) * dense.at<double>(b, b));
      ASSERT_NEAR(whole.at<double>(a, b), dense.at<double>(a, b), 1e-6 * scale) << a << ", " << b;
    }
  }
  // The truth lies within a few standard deviations: 576 px, (322, 236.5).
  const CameraModel truth = testing::model_640x480();
  EXPECT_LT(std::abs(report.intrinsics[0] - truth.fx), 4 * report.sigmas[0]);
  EXPECT_LT(std::abs(report.intrinsics[1] - truth.cx), 4 * report.sigmas[1]);
}

// The pixel that a point of the board projects to at a pose, with the distortion written out
// here rather than taken from OpenCV.
cv::Point2d project_by_hand(const cv::Matx33d& k, const cv::Mat& distortion, const cv::Mat& rvec, const cv::Mat& tvec,
                            const cv::Point3d& point) {
  cv::Matx33d rotation;
  cv::Rodrigues(rvec, rotation);
  const cv::Vec3d camera = rotation * cv::Vec3d(point.x, point.y, point.z) + cv::Vec3d(tvec.ptr<double>());
  const double x = camera[0] / camera[2], y = camera[1] / camera[2];
  const double* d = distortion.ptr<double>();
  const double r2 = x * x + y * y;
  const double radial = 1 + d[0] * r2 + d[1] * r2 * r2 + d[4] * r2 * r2 * r2;
  const double xd = x * radial + 2 * d[2] * x * y + d[3] * (r2 + 2 * x * x);
  const double yd = y * radial + d[2] * (r2 + 2 * y * y) + 2 * d[3] * x * y;
  return {k(0, 0) * xd + k(0, 2), k(1, 1) * yd + k(1, 2)};
}

// Each view's error recomputed from its pose; together they make the run's RMS.
TEST(CalibrationReport, ViewErrorsEqualARecomputationFromThePoses) {
  const CalibrationResult& calibration = good_calibration();
  const CalibrationReport report = make_calibration_report(calibration, ReportVerdict::kWritten, "");
  ASSERT_EQ(report.views.size(), calibration.object_views.size());
  double squares = 0.0;
  int points = 0;
  for (size_t view = 0; view < report.views.size(); ++view) {
    double view_squares = 0.0, largest = 0.0;
    const cv::Mat& object = calibration.object_views[view];
    const cv::Mat& found = calibration.image_views[view];
    for (int i = 0; i < static_cast<int>(object.total()); ++i) {
      const cv::Vec3f p = object.at<cv::Vec3f>(i);
      const cv::Vec2f q = found.at<cv::Vec2f>(i);
      const cv::Point2d fitted = project_by_hand(calibration.camera_matrix, calibration.distortion_coeffs,
                                                 calibration.rvecs[view], calibration.tvecs[view], {p[0], p[1], p[2]});
      const double error = std::hypot(q[0] - fitted.x, q[1] - fitted.y);
      view_squares += error * error;
      largest = std::max(largest, error);
    }
    const double rms = std::sqrt(view_squares / object.total());
    EXPECT_NEAR(report.views[view].rms, rms, 1e-7) << "view " << view + 1;
    EXPECT_NEAR(report.views[view].largest_error, largest, 1e-7) << "view " << view + 1;
    squares += view_squares;
    points += static_cast<int>(object.total());
  }
  EXPECT_NEAR(std::sqrt(squares / points), calibration.rms, 1e-6 * calibration.rms);
  EXPECT_GT(report.coverage, 0.3);
  EXPECT_LT(report.coverage, 0.7);
}

// The tilts of the rendered poses, measured from them independently: the angle between the
// board's normal and the optical axis, and the direction in which the depth of the board's
// true corners grows, from a plane fitted to them.
TEST(CalibrationReport, TiltsMatchTheRenderedPoses) {
  const CalibrationResult& calibration = good_calibration();
  const CalibrationReport report = make_calibration_report(calibration, ReportVerdict::kWritten, "");
  const std::vector<BoardPose> poses = testing::standard_poses(testing::model_640x480());
  ASSERT_EQ(report.views.size(), poses.size());
  for (size_t view = 0; view < poses.size(); ++view) {
    cv::Matx33d rotation;
    cv::Rodrigues(poses[view].rvec, rotation);
    const double tilt = std::acos(std::min(1.0, std::abs(rotation(2, 2)))) * 180.0 / CV_PI;
    // Depth z = a + b x + c y over the corners' camera coordinates.
    cv::Mat design, depth;
    for (const cv::Point3f& p : testing::board_points()) {
      const cv::Vec3d camera = rotation * cv::Vec3d(p.x, p.y, p.z) + poses[view].tvec;
      design.push_back(cv::Mat(cv::Matx13d(1.0, camera[0], camera[1])));
      depth.push_back(camera[2]);
    }
    cv::Mat plane;
    cv::solve(design, depth, plane, cv::DECOMP_SVD);
    const double far_side = std::atan2(plane.at<double>(2), plane.at<double>(1)) * 180.0 / CV_PI;
    const ViewFigures& figures = report.views[view];
    EXPECT_NEAR(figures.tilt_deg, tilt, 0.3) << "view " << view + 1;
    double turn = std::fmod(figures.tilt_direction_deg - far_side + 540.0, 360.0) - 180.0;
    EXPECT_NEAR(turn, 0.0, 2.0) << "view " << view + 1 << ": " << figures.tilt_direction_deg << " against "
                                << far_side;
  }
}

// One view rendered through a lens with a 20 % longer focal length fits no camera that fits
// the other nine: it alone is flagged, its error some 4 times the median view's while the next
// worst stays under the flag line; a good recording flags none.
TEST(CalibrationReport, FlagsTheOneBadViewAndNoneOfAGoodRecording) {
  const CameraModel model = testing::model_640x480();
  for (int bad_view : {-1, 3, 9}) {
    const CalibrationResult calibration =
        calibrate_frames(testing::make_recording(model, 1, PoseSet::kStandard, bad_view).frames);
    const CalibrationReport report = make_calibration_report(calibration, ReportVerdict::kWritten, "");
    std::vector<double> others;
    for (size_t view = 0; view < report.views.size(); ++view) {
      EXPECT_EQ(report.views[view].flagged, static_cast<int>(view) == bad_view)
          << "bad view " << bad_view + 1 << ", view " << view + 1 << " at " << report.views[view].rms << " px";
      if (static_cast<int>(view) != bad_view) others.push_back(report.views[view].rms / report.median_view_rms);
    }
    const double next_worst = *std::max_element(others.begin(), others.end());
    std::printf("bad view %d: %s, next worst %.2f x the median view's\n", bad_view + 1,
                bad_view < 0 ? "none"
                             : (std::to_string(report.views[bad_view].rms / report.median_view_rms) + " x").c_str(),
                next_worst);
    // A good recording's views stay far from the flag line.
    if (bad_view < 0) {
      EXPECT_LT(next_worst, kFlaggedViewRatio / 2);
    }
    if (bad_view >= 0) {
      EXPECT_GT(report.views[bad_view].rms, 1.4 * kFlaggedViewRatio * report.median_view_rms);
    }
  }
}

TEST(FlagViews, FlagsOnlyViewsFarAboveTheMedianAndAboveATenthOfAPixel) {
  struct Case {
    const char* what;
    std::vector<double> rms;
    std::vector<bool> flagged;
  } cases[] = {
      {"even", {0.3, 0.31, 0.29, 0.3}, {false, false, false, false}},
      {"one far above", {0.3, 0.31, 1.2, 0.29, 0.3}, {false, false, true, false, false}},
      {"two far above", {0.3, 1.0, 0.31, 1.2, 0.29, 0.3}, {false, true, false, true, false, false}},
      {"far above, but a tiny error", {0.01, 0.01, 0.09, 0.01}, {false, false, false, false}},
      {"all zero", {0.0, 0.0, 0.0}, {false, false, false}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    double median = -1.0;
    EXPECT_EQ(flag_views(c.rms, median), c.flagged) << c.what;
    EXPECT_GE(median, 0.0) << c.what;
  }
}

// The radial curve r (1 + k1 r^2) peaks where its slope 1 + 3 k1 r^2 vanishes, at
// r = 1 / sqrt(-3 k1), reaching 2/3 of that; pixels up to it unproject to rays that
// cv::projectPoints takes back to them, pixels beyond it cannot be reached. A curve that
// rises throughout never folds.
TEST(RadialLimit, FindsThePeakAndUnprojectsOnlyUpToIt) {
  FloatingPointTraps traps;
  const cv::Vec<double, 5> folding(-0.25, 0.0, 0.0006, -0.0004, 0.0);
  const RadialLimit limit = find_radial_limit(folding, 1.0);
  ASSERT_TRUE(limit.folds);
  EXPECT_NEAR(limit.peak_radius, 1.0 / std::sqrt(0.75), 1e-9);
  EXPECT_NEAR(limit.reach, 2.0 / 3.0 / std::sqrt(0.75), 1e-9);
  EXPECT_FALSE(find_radial_limit(cv::Vec<double, 5>(0.1, 0.01, 0, 0, 0), 1.0).folds);

  const cv::Matx33d k(500, 0, 320, 0, 500, 240, 0, 0, 1);
  int reached = 0, unreached = 0;
  for (double u = -100; u <= 740; u += 20) {
    for (double v = -100; v <= 580; v += 20) {
      cv::Point2d ray;
      const bool reachable = unproject_pixel(k, folding, limit, {u, v}, ray);
      const double distorted = std::hypot((u - 320) / 500, (v - 240) / 500);
      // The tangential terms shift the edge a little.
      if (distorted < 0.98 * limit.reach) {
        ASSERT_TRUE(reachable) << u << ", " << v;
      } else if (distorted > 1.02 * limit.reach) {
        ASSERT_FALSE(reachable) << u << ", " << v;
      }
      if (!reachable) {
        ++unreached;
        continue;
      }
      ++reached;
      EXPECT_LT(std::hypot(ray.x, ray.y), limit.peak_radius);
      std::vector<cv::Point2d> back;
      cv::projectPoints(std::vector<cv::Point3d>{{ray.x, ray.y, 1.0}}, cv::Vec3d::all(0), cv::Vec3d::all(0),
                        cv::Mat(k), cv::Mat(folding), back);
      EXPECT_NEAR(back[0].x, u, 1e-6);
      EXPECT_NEAR(back[0].y, v, 1e-6);
    }
  }
  EXPECT_GT(reached, 100);
  EXPECT_GT(unreached, 100);
}

// The rational and fisheye models' curves: every pixel up to the reach unprojects to a ray that
// the model's own projection takes back to it, and the reach lies where the curve's slope
// vanishes. The rational curve r (1 - 0.5 r^2) / (1 + 0.5 r^2) folds back; the fisheye curve
// with a negative k1 folds in the angle, and that of a 160-degree lens rises to 89.9 degrees.
TEST(RadialLimit, TheRationalAndFisheyeCurvesUnprojectWhatTheyProject) {
  FloatingPointTraps traps;
  struct Case {
    const char* what;
    LensModel model;
    cv::Matx33d k;
    cv::Mat coefficients;
    bool folds;
  } cases[] = {
      {"rational, folding", LensModel::kRational, cv::Matx33d(300, 0, 320, 0, 300, 240, 0, 0, 1),
       (cv::Mat_<double>(8, 1) << -0.5, 0.0, 0.0006, -0.0004, 0.0, 0.5, 0.0, 0.0), true},
      {"rational, rising", LensModel::kRational, cv::Matx33d(300, 0, 320, 0, 300, 240, 0, 0, 1),
       (cv::Mat_<double>(8, 1) << 0.3, -0.01, 0.0006, -0.0004, 0.001, 0.7, 0.02, 0.001), false},
      {"fisheye, folding", LensModel::kFisheye, cv::Matx33d(230, 0, 320, 0, 231, 240, 0, 0, 1),
       (cv::Mat_<double>(4, 1) << -0.3, 0.0, 0.0, 0.0), true},
      {"fisheye, 160 degrees", LensModel::kFisheye, cv::Matx33d(229.2, 0, 319.5, 0, 229.2, 239.5, 0, 0, 1),
       (cv::Mat_<double>(4, 1) << 0.0001, -0.0003, 0.0004, -0.0001), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LensCoefficients d = lens_coefficients(c.coefficients);
    const RadialLimit limit = find_radial_limit(c.model, d, 1.0);
    ASSERT_EQ(limit.folds, c.folds);
    if (c.folds) {
      // The slope vanishes at the peak, and the reach is the curve's value there.
      EXPECT_NEAR(radial_slope(c.model, d, limit.peak_abscissa), 0.0, 1e-9);
      EXPECT_NEAR(limit.reach, radial_curve(c.model, d, limit.peak_abscissa), 1e-12);
    }
    int reached = 0, unreached = 0;
    for (double u = -100; u <= 740; u += 20) {
      for (double v = -100; v <= 580; v += 20) {
        cv::Point2d ray;
        if (!unproject_pixel(c.model, c.k, d, limit, {u, v}, ray)) {
          ++unreached;
          continue;
        }
        ++reached;
        std::vector<cv::Point2d> back;
        project_lens_points(c.model, cv::Mat(cv::Vec3d(ray.x, ray.y, 1.0)).reshape(3), cv::Mat::zeros(3, 1, CV_64F),
                            cv::Mat::zeros(3, 1, CV_64F), cv::Mat(c.k), c.coefficients, back);
        ASSERT_NEAR(back[0].x, u, 1e-6) << v;
        ASSERT_NEAR(back[0].y, v, 1e-6) << u;
      }
    }
    EXPECT_GT(reached, 100);
    if (c.folds) {
      EXPECT_GT(unreached, 10);
    }
  }
}

// Exactly parallel boards leave the camera free: the report says so in words, in its file and
// on its page, and computing, writing and drawing it never trips the floating-point traps.
// The calibration is the truth itself, boards facing a camera without distortion, for which
// the system is exactly singular.
TEST(CalibrationReport, ViewsThatLeaveTheCameraFreeAreReportedInWords) {
  CameraModel model = testing::model_640x480();
  model.distortion = cv::Vec<double, 5>::all(0.0);
  CalibrationResult calibration;
  calibration.stage = CalibrationResult::Stage::kCalibrated;
  calibration.image_size = model.image_size;
  calibration.camera_matrix = cv::Mat(model.camera_matrix()).clone();
  calibration.distortion_coeffs = cv::Mat::zeros(5, 1, CV_64F);
  calibration.rms = 0.03;
  for (const BoardPose& pose : testing::pose_set(model, PoseSet::kFacingCamera)) {
    calibration.object_views.push_back(cv::Mat(testing::board_points(), true));
    calibration.image_views.push_back(cv::Mat(testing::true_corners(model, pose), true));
    calibration.rvecs.push_back(cv::Mat(pose.rvec).clone());
    calibration.tvecs.push_back(cv::Mat(pose.tvec).clone());
  }
  calibration.support = measure_view_support(calibration.object_views, calibration.rvecs, calibration.tvecs,
                                             calibration.camera_matrix, calibration.distortion_coeffs, 0.03);
  ASSERT_FALSE(calibration.support.focal_length_determined);
  FloatingPointTraps traps;
  const CalibrationReport report =
      make_calibration_report(calibration, ReportVerdict::kRefused, "ECalibrationError: the 10 views ...");
  const std::string yaml = render_report_yaml(report);
  const cv::Mat page = draw_report_picture(report);
  EXPECT_EQ(page.size(), cv::Size(kReportWidth, kReportHeight));
  EXPECT_FALSE(report.uncertainty.determined);
  cv::FileStorage storage(yaml, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  EXPECT_EQ(storage["verdict"].string(), "refused");
  EXPECT_EQ(storage["failure"].string(), "ECalibrationError: the 10 views ...");
  EXPECT_EQ(storage["focal_length_sigma"].string(), "not determined");
  EXPECT_EQ(storage["distortion_sigma"][4].string(), "not determined");
  EXPECT_EQ(storage["projection_uncertainty"]["centre"].string(), "not determined");
  EXPECT_TRUE(storage["focal_length"].isReal());
  EXPECT_EQ(yaml.find("nan"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find(".Nan"), std::string::npos) << yaml;
}

// The keys that scripts rely on, with their types; a figure that is not finite is a word.
TEST(ReportYaml, HoldsTheKeysScriptsRelyOnAndWordsForNonFiniteFigures) {
  CalibrationReport report = make_calibration_report(good_calibration(), ReportVerdict::kWritten, "");
  cv::FileStorage storage(render_report_yaml(report), cv::FileStorage::READ | cv::FileStorage::MEMORY);
  EXPECT_EQ(storage["verdict"].string(), "written");
  EXPECT_TRUE(storage["failure"].empty());
  EXPECT_EQ(static_cast<int>(storage["image_width"]), 640);
  EXPECT_EQ(static_cast<int>(storage["image_height"]), 480);
  for (const char* key : {"rms", "corner_noise", "focal_length", "focal_length_sigma", "coverage"}) {
    EXPECT_TRUE(storage[key].isReal()) << key;
  }
  for (const auto& [key, size] : std::map<std::string, size_t>{
           {"principal_point", 2}, {"principal_point_sigma", 2}, {"distortion", 5}, {"distortion_sigma", 5}}) {
    ASSERT_TRUE(storage[key].isSeq()) << key;
    EXPECT_EQ(storage[key].size(), size) << key;
    for (size_t i = 0; i < size; ++i) EXPECT_TRUE(storage[key][static_cast<int>(i)].isReal()) << key;
  }
  EXPECT_DOUBLE_EQ(static_cast<double>(storage["focal_length"]), report.intrinsics[0]);
  EXPECT_DOUBLE_EQ(static_cast<double>(storage["distortion_sigma"][0]), report.sigmas[3]);
  ASSERT_TRUE(storage["views"].isSeq());
  ASSERT_EQ(storage["views"].size(), 10u);
  for (int view = 0; view < 10; ++view) {
    const cv::FileNode node = storage["views"][view];
    EXPECT_EQ(static_cast<int>(node["number"]), view + 1);
    EXPECT_DOUBLE_EQ(static_cast<double>(node["rms"]), report.views[view].rms);
    EXPECT_DOUBLE_EQ(static_cast<double>(node["tilt_deg"]), report.views[view].tilt_deg);
    EXPECT_EQ(static_cast<int>(node["flagged"]), 0);
  }
  EXPECT_TRUE(storage["flagged_views"].isSeq());
  EXPECT_EQ(storage["flagged_views"].size(), 0u);

  report.rms = std::numeric_limits<double>::quiet_NaN();
  report.views[2].tilt_deg = std::numeric_limits<double>::infinity();
  report.uncertainty.corners[0] = -1.0;
  cv::FileStorage odd(render_report_yaml(report), cv::FileStorage::READ | cv::FileStorage::MEMORY);
  EXPECT_EQ(odd["rms"].string(), "not finite");
  EXPECT_EQ(odd["views"][2]["tilt_deg"].string(), "not finite");
  EXPECT_EQ(odd["projection_uncertainty"]["top_left"].string(), "unreachable");
}

// OpenCV's right-camera sample views: the program's own calibration of the first ten that it
// finds whole, whose figures a research-grade calibration library puts at 0.15 px of
// projection uncertainty at the centre and 3 to 13 px at the corners, with a radial curve that
// peaks at a normalised radius of 0.752, short of the top-left corner at 0.765.
TEST(CalibrationReport, RealSampleViewsShowTheKnownUncertaintyAndReach) {
  const std::string folder = "/usr/share/doc/opencv-doc/examples/data/";
  std::vector<cv::Mat> frames;
  for (const char* number : {"01", "02", "03", "04", "05", "06", "07", "08", "09", "11", "12", "13", "14"}) {
    const cv::Mat picture = cv::imread(folder + "right" + number + ".jpg");
    if (picture.empty()) {
      GTEST_SKIP() << "OpenCV's sample pictures are missing (" << folder << "right" << number
                   << ".jpg): install the package opencv-doc";
    }
    frames.push_back(picture);
  }
  const CalibrationResult calibration = calibrate_frames(frames);
  ASSERT_EQ(calibration.stage, CalibrationResult::Stage::kSaved);
  FloatingPointTraps traps;
  const CalibrationReport report = make_calibration_report(calibration, ReportVerdict::kWritten, "");
  const UncertaintyMap& map = report.uncertainty;
  std::printf("centre %.3f px; corners %.2f, %.2f, %.2f, %.2f px; reach %.4f, farthest pixel %.4f\n", map.centre,
              map.corners[0], map.corners[1], map.corners[2], map.corners[3], report.radial_limit.reach,
              report.radial_limit.farthest_pixel);
  EXPECT_GT(map.centre, 0.07);
  EXPECT_LT(map.centre, 0.3);
  EXPECT_EQ(map.corners[0], -1.0) << "the top-left corner is beyond the model's reach";
  for (int corner = 1; corner < 4; ++corner) {
    EXPECT_GT(map.corners[corner], 2.0) << corner;
    EXPECT_LT(map.corners[corner], 15.0) << corner;
  }
  EXPECT_NEAR(report.radial_limit.reach, 0.752, 0.005);
  EXPECT_NEAR(report.radial_limit.farthest_pixel, 0.765, 0.005);
  EXPECT_GT(map.unreachable_share, 0.0);
  EXPECT_LT(map.unreachable_share, 0.01);
  for (const ViewFigures& view : report.views) EXPECT_FALSE(view.flagged);
}

}  // namespace
}  // namespace tarvo

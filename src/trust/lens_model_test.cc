#include "trust/lens_model.h"

#include <cmath>
#include <functional>
#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "base/failures.h"
#include "testing/floating_point_traps.h"
#include "testing/synthetic_camera.h"

namespace tarvo {
namespace {

using testing::FloatingPointTraps;

TEST(LensModel, NamesCountsAndFileNodesOfEachModel) {
  struct Case {
    const char* name;
    LensModel model;
    int coefficients;
    int intrinsics;
    const char* node;
    const char* ros;
    const char* richer;
  } cases[] = {
      {"standard", LensModel::kStandard, 5, 8, "Tarvo_Distortion", "plumb_bob", "rational"},
      {"rational", LensModel::kRational, 8, 11, "Tarvo_Distortion", "rational_polynomial", "fisheye"},
      {"fisheye", LensModel::kFisheye, 4, 8, "Tarvo_Fisheye_Distortion", "equidistant", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LensModel parsed = LensModel::kStandard;
    ASSERT_TRUE(parse_lens_model(c.name, parsed));
    EXPECT_EQ(parsed, c.model);
    EXPECT_STREQ(lens_model_name(c.model), c.name);
    EXPECT_EQ(distortion_count(c.model), c.coefficients);
    EXPECT_EQ(intrinsic_count(c.model), c.intrinsics);
    EXPECT_EQ(static_cast<int>(intrinsic_names(c.model).size()), c.intrinsics);
    EXPECT_STREQ(distortion_node_name(c.model), c.node);
    EXPECT_STREQ(ros_distortion_model(c.model), c.ros);
    LensModel richer = c.model;
    EXPECT_EQ(richer_lens_model(c.model, richer), c.richer[0] != '\0');
    if (c.richer[0] != '\0') {
      EXPECT_STREQ(lens_model_name(richer), c.richer);
    }
  }
  for (const char* unknown : {"", "Fisheye", "standard ", "pinhole"}) {
    LensModel model = LensModel::kRational;
    EXPECT_FALSE(parse_lens_model(unknown, model)) << unknown;
    EXPECT_EQ(model, LensModel::kRational);
  }
}

// A camera matrix with focal lengths `fx`, `fy`, principal point near the centre of 640 x 480.
cv::Mat camera(double fx, double fy) { return cv::Mat(cv::Matx33d(fx, 0, 321.5, 0, fy, 238.0, 0, 0, 1)).clone(); }

// The board's 54 points, three channels.
cv::Mat board() { return cv::Mat(testing::board_points(), true); }

// The Jacobian that project_lens_points gives, column by column against central differences
// of its own projection: the pose, the focal length (fx and fy together where they are one),
// the principal point and every coefficient, in the model's order.
TEST(LensModel, JacobianMatchesDifferencesOfTheProjection) {
  FloatingPointTraps traps;
  struct Case {
    LensModel model;
    cv::Mat camera_matrix;
    cv::Mat coefficients;
  } cases[] = {
      {LensModel::kStandard, camera(400, 400), (cv::Mat_<double>(5, 1) << -0.2, 0.05, 0.001, -0.002, 0.01)},
      {LensModel::kRational, camera(400, 400),
       (cv::Mat_<double>(8, 1) << 0.3, -0.1, 0.001, -0.002, 0.01, 0.5, -0.05, 0.02)},
      {LensModel::kFisheye, camera(200, 201), (cv::Mat_<double>(4, 1) << 0.05, -0.02, 0.004, -0.001)},
  };
  const cv::Mat rvec = (cv::Mat_<double>(3, 1) << 0.3, -0.4, 0.1);
  const cv::Mat tvec = (cv::Mat_<double>(3, 1) << -4.0, -2.5, 9.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(lens_model_name(c.model));
    std::vector<cv::Point2d> projected;
    cv::Mat jacobian;
    project_lens_points(c.model, board(), rvec, tvec, c.camera_matrix, c.coefficients, projected, &jacobian);
    ASSERT_EQ(jacobian.rows, 2 * 54);
    ASSERT_EQ(jacobian.cols, kPoseColumns + intrinsic_count(c.model));
    // Every parameter as a vector; moving one and rebuilding the matrices.
    const std::vector<double> intrinsics = intrinsic_values(c.model, c.camera_matrix, c.coefficients);
    for (int column = 0; column < jacobian.cols; ++column) {
      const double step = column < kPoseColumns ? 1e-6 : (column < kPoseColumns + 4 ? 1e-4 : 1e-7);
      std::vector<cv::Point2d> sides[2];
      for (int side = 0; side < 2; ++side) {
        cv::Mat r = rvec.clone(), t = tvec.clone(), k = c.camera_matrix.clone(), d = c.coefficients.clone();
        const double delta = side == 0 ? step : -step;
        if (column < 3) {
          r.at<double>(column) += delta;
        } else if (column < kPoseColumns) {
          t.at<double>(column - 3) += delta;
        } else {
          std::vector<double> moved = intrinsics;
          moved[column - kPoseColumns] += delta;
          int i = 0;
          k.at<double>(0, 0) = moved[i];
          k.at<double>(1, 1) = fixes_aspect_ratio(c.model) ? moved[i] : moved[++i];
          k.at<double>(0, 2) = moved[++i];
          k.at<double>(1, 2) = moved[++i];
          for (int j = 0; j < d.rows; ++j) d.at<double>(j) = moved[++i];
        }
        project_lens_points(c.model, board(), r, t, k, d, sides[side]);
      }
      for (int point = 0; point < 54; ++point) {
        const cv::Point2d difference = (sides[0][point] - sides[1][point]) / (2 * step);
        const double scale = 1.0 + std::abs(difference.x) + std::abs(difference.y);
        EXPECT_NEAR(jacobian.at<double>(2 * point, column), difference.x, 1e-4 * scale) << "column " << column;
        EXPECT_NEAR(jacobian.at<double>(2 * point + 1, column), difference.y, 1e-4 * scale) << "column " << column;
      }
    }
  }
}

// A lens given by its radius in pixels as a function of the angle off the axis, centred at
// (cx, cy) in a 640 x 480 picture.
struct TrueLens {
  const char* what;
  std::function<double(double)> radius;
  double cx = 321.5, cy = 238.0;

  cv::Point2d project(const cv::Vec3d& point) const {
    const double off_axis = std::hypot(point[0], point[1]);
    const double theta = std::atan2(off_axis, point[2]);
    if (off_axis == 0.0) return {cx, cy};
    const double r = radius(theta);
    return {cx + r * point[0] / off_axis, cy + r * point[1] / off_axis};
  }
};

// An equidistant lens (r = f theta) of `degrees` across the picture's width.
TrueLens equidistant(const char* what, double degrees) {
  const double f = 320.0 / (degrees * CV_PI / 360.0);
  return {what, [f](double theta) { return f * theta; }};
}

// A stereographic lens (r = 2 f tan(theta / 2)) of `degrees` across.
TrueLens stereographic(const char* what, double degrees) {
  const double f = 320.0 / (2.0 * std::tan(degrees * CV_PI / 720.0));
  return {what, [f](double theta) { return 2.0 * f * std::tan(theta / 2.0); }};
}

// Views of the board through `lens`: twelve poses spread over the picture, each facing the
// camera's centre and tilted by 20 to 40 degrees in a different direction, the board a fixed
// angle across, the corners with Gaussian noise of `noise_px` (drawn from `seed`). Records the
// true corners, without the noise, in `true_views`. The boards' places are fractions of the
// angle at which the lens reaches `edge_px` from the centre (the picture's side edge; 400 for
// its corners), the four diagonal ones `outer_reach` of it.
void views_through(const TrueLens& lens, double noise_px, std::vector<cv::Mat>& object_views,
                   std::vector<cv::Mat>& image_views, std::vector<std::vector<cv::Point2d>>& true_views,
                   double edge_px = 320.0, double outer_reach = 0.8, uint32_t seed = 7) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, noise_px);
  // Where the board's centre lies, as fractions of the angle to the picture's edge.
  const double reach[] = {0.0, 0.45, 0.45, 0.45, 0.45, outer_reach, outer_reach, outer_reach, outer_reach,
                          0.65, 0.65, 0.2};
  const double azimuth_deg[] = {0, 0, 90, 180, 270, 35, 145, 215, 325, 0, 180, 60};
  // The angle to the picture's side edge: where the lens puts radius 320.
  double edge = 0.01;
  while (lens.radius(edge + 0.01) < edge_px && edge < 3.1) edge += 0.01;
  // The board of 8 x 5 squares a third of the picture's angle across, 40 degrees at most.
  const double across = std::min(2.0 * edge / 3.0, 40.0 * CV_PI / 180.0);
  for (int view = 0; view < 12; ++view) {
    const double polar = reach[view] * (edge - 0.6 * across) * (view % 2 == 0 ? 0.75 : 1.0);
    const double azimuth = azimuth_deg[view] * CV_PI / 180.0;
    const cv::Vec3d direction(std::sin(polar) * std::cos(azimuth), std::sin(polar) * std::sin(azimuth) * 0.75,
                              std::cos(polar));
    const cv::Vec3d unit = direction / cv::norm(direction);
    // Face the camera: the board's z axis along the ray to its centre, then tilt it.
    cv::Vec3d axis = cv::Vec3d(0, 0, 1).cross(unit);
    const double axis_length = cv::norm(axis);
    cv::Matx33d facing = cv::Matx33d::eye();
    if (axis_length > 1e-9) {
      cv::Rodrigues(axis * (std::asin(std::min(1.0, axis_length)) / axis_length), facing);
    }
    const double tilt = (20.0 + 20.0 * (view % 3) / 2.0) * CV_PI / 180.0;
    const double tilt_direction = view * 2.4;
    cv::Matx33d tilted;
    cv::Rodrigues(cv::Vec3d(std::cos(tilt_direction), std::sin(tilt_direction), 0) * tilt, tilted);
    const cv::Matx33d rotation = facing * tilted;
    const double distance = 8.0 / (2.0 * std::tan(across / 2.0));
    const cv::Vec3d centre = unit * distance;
    cv::Mat object = board();
    std::vector<cv::Point2f> corners;
    true_views.emplace_back();
    for (int i = 0; i < 54; ++i) {
      const cv::Vec3f b = object.at<cv::Vec3f>(i);
      const cv::Vec3d in_camera = rotation * cv::Vec3d(b[0] - 4.0, b[1] - 2.5, 0.0) + centre;
      const cv::Point2d pixel = lens.project(in_camera);
      true_views.back().push_back(pixel);
      corners.emplace_back(static_cast<float>(pixel.x + noise(random)), static_cast<float>(pixel.y + noise(random)));
    }
    object_views.push_back(object);
    image_views.push_back(cv::Mat(corners, true));
  }
}

// Each model fitted to the corners of a lens it can follow, from the fits' own first guesses
// (the fisheye fit converges from 60 to 180 degrees across): at the poses it found, the
// fitted lens puts every corner within a few tenths of a pixel of the true one, noise taken
// off.
TEST(LensModel, CalibrationFollowsTheLensesItIsMadeFor) {
  FloatingPointTraps traps;
  struct Case {
    LensModel model;
    TrueLens lens;
    double largest_px;
  } cases[] = {
      {LensModel::kStandard, equidistant("60 degrees equidistant", 60), 0.3},
      {LensModel::kRational, equidistant("100 degrees equidistant", 100), 0.4},
      {LensModel::kRational, stereographic("120 degrees stereographic", 120), 0.4},
      {LensModel::kFisheye, equidistant("60 degrees equidistant", 60), 0.3},
      {LensModel::kFisheye, stereographic("120 degrees stereographic", 120), 0.3},
      {LensModel::kFisheye, equidistant("150 degrees equidistant", 150), 0.3},
      {LensModel::kFisheye, equidistant("180 degrees equidistant", 180), 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(lens_model_name(c.model)) + " on " + c.lens.what);
    std::vector<cv::Mat> object_views, image_views, rvecs, tvecs;
    std::vector<std::vector<cv::Point2d>> true_views;
    views_through(c.lens, 0.1, object_views, image_views, true_views);
    cv::Mat camera_matrix = cv::Mat::eye(3, 3, CV_64F), coefficients;
    const double rms = calibrate_lens(c.model, object_views, image_views, cv::Size(640, 480), camera_matrix,
                                      coefficients, rvecs, tvecs);
    // Corner noise of 0.1 px per coordinate gives an RMS of 0.14 px.
    EXPECT_LT(rms, 0.16);
    ASSERT_EQ(coefficients.rows, distortion_count(c.model));
    ASSERT_EQ(rvecs.size(), object_views.size());
    double largest = 0.0;
    for (size_t view = 0; view < object_views.size(); ++view) {
      std::vector<cv::Point2d> fitted;
      project_lens_points(c.model, object_views[view], rvecs[view], tvecs[view], camera_matrix, coefficients, fitted);
      for (size_t i = 0; i < fitted.size(); ++i) largest = std::max(largest, cv::norm(fitted[i] - true_views[view][i]));
    }
    EXPECT_LT(largest, c.largest_px) << "RMS " << rms;
  }
}

// Corners that no lens projects (random points), with the traps on as in the program: the
// fisheye fit fails inside OpenCV (its first poses cannot be found), which ends as one
// ECalibrationError naming the model, never a crash or a trap; the rational fit ends with
// finite numbers, which the judgement then weighs. Spread out to the picture's rim, some of
// the points seem to lie behind the lens's plane, but no lens took them: the line does not
// blame the lens.
TEST(LensModel, AFitThatFailsIsOneCalibrationError) {
  FloatingPointTraps traps;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> anywhere(0.0f, 480.0f);
  std::vector<cv::Mat> object_views, image_views, rvecs, tvecs;
  for (int view = 0; view < 10; ++view) {
    std::vector<cv::Point2f> corners;
    for (int i = 0; i < 54; ++i) corners.emplace_back(anywhere(random), anywhere(random));
    object_views.push_back(board());
    image_views.push_back(cv::Mat(corners, true));
  }
  cv::Mat camera_matrix = cv::Mat::eye(3, 3, CV_64F), coefficients;
  try {
    calibrate_lens(LensModel::kFisheye, object_views, image_views, cv::Size(640, 480), camera_matrix, coefficients,
                   rvecs, tvecs);
    ADD_FAILURE() << "the fisheye fit of random points did not fail";
  } catch (const ECalibrationError& error) {
    EXPECT_EQ(error.message().rfind("the fisheye model could not be fitted to the 10 views: ", 0), 0u)
        << error.message();
    EXPECT_NE(error.message().find("no parameter file was written"), std::string::npos);
  }
  camera_matrix = cv::Mat::eye(3, 3, CV_64F);
  const double rms = calibrate_lens(LensModel::kRational, object_views, image_views, cv::Size(640, 480),
                                    camera_matrix, coefficients, rvecs, tvecs);
  EXPECT_TRUE(std::isfinite(rms));
  EXPECT_TRUE(cv::checkRange(camera_matrix));
  EXPECT_TRUE(cv::checkRange(coefficients));
}

// A lens that sees `diagonal` degrees across the picture's diagonal (400 px from the centre).
TrueLens across_diagonal(const char* what, bool stereographic_lens, double diagonal) {
  if (!stereographic_lens) return equidistant(what, diagonal * 320.0 / 400.0);
  const double f = 400.0 / (2.0 * std::tan(diagonal * CV_PI / 720.0));
  return stereographic(what, 4.0 * std::atan(320.0 / (2.0 * f)) * 180.0 / CV_PI);
}

// Boards out to the picture's corners through lenses of up to 180 degrees across its diagonal
// (corners up to 89 degrees off the axis): the fisheye fit converges for every seed of the
// corners' noise, to the RMS that the noise gives.
TEST(LensModel, FisheyeFitConvergesUpTo180DegreesAcrossTheDiagonal) {
  FloatingPointTraps traps;
  for (bool stereographic_lens : {false, true}) {
    for (double diagonal : {170.0, 180.0}) {
      for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(std::string(stereographic_lens ? "stereographic " : "equidistant ") + std::to_string(diagonal) +
                     " seed " + std::to_string(seed));
        std::vector<cv::Mat> object_views, image_views, rvecs, tvecs;
        std::vector<std::vector<cv::Point2d>> true_views;
        views_through(across_diagonal("", stereographic_lens, diagonal), 0.1, object_views, image_views, true_views,
                      400.0, 1.0, seed);
        cv::Mat camera_matrix = cv::Mat::eye(3, 3, CV_64F), coefficients;
        EXPECT_LT(calibrate_lens(LensModel::kFisheye, object_views, image_views, cv::Size(640, 480), camera_matrix,
                                 coefficients, rvecs, tvecs),
                  0.16);
      }
    }
  }
}

// Boards out to the corners of lenses that see more than 180 degrees across: corners past 90
// degrees from the axis, which the fisheye model cannot project, end the fit with one line that
// says so, names the views and where their corners lie, and the circle to keep the board in
// (f pi / 2: 360 px for the 200-degree equidistant lens) -- not with a fit that wandered off.
TEST(LensModel, CornersPast90DegreesEndTheFisheyeFitWithTheirLine) {
  FloatingPointTraps traps;
  struct Case {
    bool stereographic_lens;
    double diagonal;
    const char* line;
  } cases[] = {
      {false, 200.0,
       "^the lens sees more than 180 degrees across: 6 corners of 1 view lie past 90 degrees from its axis, farther "
       "than 36[01] px from the picture's centre \\(view [0-9]+: 6 near pixel \\(-?[0-9]+, -?[0-9]+\\)\\), .*no "
       "parameter file was written. Take the views again with the whole board within the circle of radius 36[01] px around the "
       "picture's centre \\(319.5, 239.5\\)$"},
      {true, 220.0, "^the lens sees more than 180 degrees across: [0-9]+ corners of 2 views lie past 90 degrees .*view "
                    "[0-9]+: [0-9]+ near pixel .*, view [0-9]+: [0-9]+ near pixel .*within the circle of radius [0-9]+ px"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diagonal);
    std::vector<cv::Mat> object_views, image_views, rvecs, tvecs;
    std::vector<std::vector<cv::Point2d>> true_views;
    views_through(across_diagonal("", c.stereographic_lens, c.diagonal), 0.1, object_views, image_views, true_views,
                  400.0, 1.0);
    cv::Mat camera_matrix = cv::Mat::eye(3, 3, CV_64F), coefficients;
    try {
      calibrate_lens(LensModel::kFisheye, object_views, image_views, cv::Size(640, 480), camera_matrix, coefficients,
                     rvecs, tvecs);
      ADD_FAILURE() << "the fit went on";
    } catch (const ECalibrationError& error) {
      EXPECT_TRUE(std::regex_search(error.message(), std::regex(c.line))) << error.message();
    }
  }
}

}  // namespace
}  // namespace tarvo

#include "trust/lens_model.h"

#include <fenv.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include <opencv2/calib3d.hpp>

#include "base/failures.h"

namespace tarvo {

namespace {

// What sets the models apart, one row per model in the order of LensModel.
struct ModelTraits {
  const char* name;
  int coefficients;
  const char* node;
  const char* ros;
  int calibration_flags;
};

const ModelTraits& traits(LensModel model) {
  static const ModelTraits rows[] = {
      {"standard", 5, "Tarvo_Distortion", "plumb_bob", cv::CALIB_FIX_ASPECT_RATIO},
      {"rational", 8, "Tarvo_Distortion", "rational_polynomial", cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_RATIONAL_MODEL},
      {"fisheye", 4, "Tarvo_Fisheye_Distortion", "equidistant",
       cv::fisheye::CALIB_USE_INTRINSIC_GUESS | cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW},
  };
  return rows[static_cast<int>(model)];
}

// How far past 90 degrees from the axis, in radians, a corner may seem to lie by the
// equidistant first guess before it counts as behind the lens's plane: the guess is a few
// tenths of a degree off there on lenses that are not equidistant.
constexpr double kQuarterTurnMargin = 1.0 * CV_PI / 180.0;

// The largest misfit of a view's corners to a plane seen through the guessed equidistant lens
// (see equidistant_misfit) for which the guess may explain a failed fit.
constexpr double kLargestPlaneMisfit = 1.0;

// A fisheye fit that ends with a larger RMS error, in pixels, has not converged: corners found
// in a picture fit to tenths of a pixel, and the fits that wandered off ended at 20 px and more.
constexpr double kDivergedFitRms = 5.0;

// Columns of cv::projectPoints' Jacobian: rotation 0-2, translation 3-5, fx 6, fy 7, cx 8,
// cy 9, then the distortion coefficients.
constexpr int kPinholeFx = 6;
constexpr int kPinholeCx = 8;
constexpr int kPinholeDistortion = 10;
// Columns of cv::fisheye::projectPoints' Jacobian: fx 0, fy 1, cx 2, cy 3, k1-k4 4-7, rotation
// 8-10, translation 11-13, skew 14.
constexpr int kFisheyeIntrinsics = 8;
constexpr int kFisheyeRotation = 8;

// True when every element of `matrix` is finite.
bool all_finite(const cv::Mat& matrix) { return cv::checkRange(matrix, true, nullptr, -DBL_MAX, DBL_MAX); }

// The sum of squared distances between `projected` and the points of `image_view`.
double squared_residuals(const std::vector<cv::Point2d>& projected, const cv::Mat& image_view) {
  cv::Mat image;
  image_view.reshape(2, static_cast<int>(image_view.total())).convertTo(image, CV_64FC2);
  double sum = 0.0;
  for (int i = 0; i < image.rows; ++i) {
    const cv::Vec2d p = image.at<cv::Vec2d>(i);
    const double dx = projected[i].x - p[0], dy = projected[i].y - p[1];
    sum += dx * dx + dy * dy;
  }
  return sum;
}

// Moves `points` so that their centroid is at the origin and scales them to a mean distance
// of sqrt 2 from it, as a direct linear fit wants them.
void normalise_points(std::vector<cv::Point2d>& points) {
  cv::Point2d mean(0, 0);
  for (const cv::Point2d& p : points) mean += p;
  mean *= 1.0 / static_cast<double>(points.size());
  double spread = 0.0;
  for (const cv::Point2d& p : points) spread += cv::norm(p - mean);
  const double scale = spread > 0.0 ? std::sqrt(2.0) * static_cast<double>(points.size()) / spread : 1.0;
  for (cv::Point2d& p : points) p = (p - mean) * scale;
}

// The sum over the views of how far the board's corners are from lying on a plane seen
// through an equidistant lens of focal length `f` centred at `centre`. Any central lens maps
// a plane to its rays by a homography; for each view, the rays that the lens gives the
// corners are turned so that their mean lies on the axis, taken to the plane z = 1, and a
// homography from the board is fitted to them by the direct linear fit, both sides
// normalised. Its smallest eigenvalue is the misfit, comparable across focal lengths because
// of the normalisation: the focal length whose rays are most nearly a plane's is the one the
// equidistant model fits best.
double equidistant_misfit(double f, cv::Point2d centre, const std::vector<cv::Mat>& object_views,
                          const std::vector<cv::Mat>& image_views) {
  double total = 0.0;
  for (size_t view = 0; view < object_views.size(); ++view) {
    cv::Mat object, image;
    object_views[view].reshape(3, static_cast<int>(object_views[view].total())).convertTo(object, CV_64FC3);
    image_views[view].reshape(2, static_cast<int>(image_views[view].total())).convertTo(image, CV_64FC2);
    const int n = object.rows;
    if (n < 4) continue;
    std::vector<cv::Vec3d> rays(n);
    cv::Vec3d mean_ray(0, 0, 0);
    for (int i = 0; i < n; ++i) {
      const double u = image.at<cv::Vec2d>(i)[0] - centre.x, v = image.at<cv::Vec2d>(i)[1] - centre.y;
      const double r = std::hypot(u, v);
      const double theta = r / f;
      const double s = r > 0.0 ? std::sin(theta) / r : 0.0;
      rays[i] = cv::Vec3d(u * s, v * s, std::cos(theta));
      mean_ray += rays[i];
    }
    const double mean_length = cv::norm(mean_ray);
    if (!(mean_length > 1e-9)) return HUGE_VAL;
    const cv::Vec3d axis = mean_ray / mean_length;
    // A rotation that takes `axis` to z: the rotation about axis x z by the angle between them.
    const cv::Vec3d turn = axis.cross(cv::Vec3d(0, 0, 1));
    const double sine = cv::norm(turn);
    cv::Matx33d rotation = cv::Matx33d::eye();
    if (sine > 1e-12) cv::Rodrigues(turn * (std::atan2(sine, axis[2]) / sine), rotation);
    std::vector<cv::Point2d> board(n), plane(n);
    for (int i = 0; i < n; ++i) {
      const cv::Vec3d turned = rotation * rays[i];
      // Every ray of a board within 90 degrees of their mean: farther ones no plane shows.
      if (!(turned[2] > 1e-3)) return HUGE_VAL;
      plane[i] = cv::Point2d(turned[0] / turned[2], turned[1] / turned[2]);
      board[i] = cv::Point2d(object.at<cv::Vec3d>(i)[0], object.at<cv::Vec3d>(i)[1]);
    }
    normalise_points(board);
    normalise_points(plane);
    cv::Matx<double, 9, 9> normal = cv::Matx<double, 9, 9>::zeros();
    for (int i = 0; i < n; ++i) {
      const double p[3] = {board[i].x, board[i].y, 1.0};
      const double x = plane[i].x, y = plane[i].y;
      const double rows[2][9] = {{0, 0, 0, -p[0], -p[1], -p[2], y * p[0], y * p[1], y * p[2]},
                                 {p[0], p[1], p[2], 0, 0, 0, -x * p[0], -x * p[1], -x * p[2]}};
      for (const auto& row : rows) {
        for (int a = 0; a < 9; ++a) {
          for (int c = 0; c < 9; ++c) normal(a, c) += row[a] * row[c];
        }
      }
    }
    cv::Mat eigenvalues;
    cv::eigen(cv::Mat(normal), eigenvalues);
    total += std::max(0.0, eigenvalues.at<double>(8));
  }
  return total;
}

// The focal length of the equidistant lens (r = f theta) centred in the picture that fits the
// views best: the first guess from which cv::fisheye's fit converges. Its own first guess, the
// picture's larger side over pi, is a 180-degree lens, from which the fit wanders off for
// narrower lenses. A scan over a geometric series of focal lengths from a lens that would put
// the farthest corner at 170 degrees off axis to one 40 times narrower, then golden-section
// steps between the neighbours of the best.
double equidistant_focal_guess(const std::vector<cv::Mat>& object_views, const std::vector<cv::Mat>& image_views,
                               cv::Size image_size) {
  const cv::Point2d centre((image_size.width - 1) * 0.5, (image_size.height - 1) * 0.5);
  double farthest = 1.0;
  for (const cv::Mat& view : image_views) {
    cv::Mat image;
    view.reshape(2, static_cast<int>(view.total())).convertTo(image, CV_64FC2);
    for (int i = 0; i < image.rows; ++i) {
      const cv::Vec2d p = image.at<cv::Vec2d>(i);
      farthest = std::max(farthest, std::hypot(p[0] - centre.x, p[1] - centre.y));
    }
  }
  const double shortest = farthest / (170.0 * CV_PI / 180.0);
  constexpr int kSteps = 48;
  const double ratio = std::pow(40.0, 1.0 / kSteps);
  int best = 0;
  double best_misfit = HUGE_VAL;
  for (int step = 0; step <= kSteps; ++step) {
    const double misfit = equidistant_misfit(shortest * std::pow(ratio, step), centre, object_views, image_views);
    if (misfit < best_misfit) {
      best_misfit = misfit;
      best = step;
    }
  }
  double low = std::log(shortest) + std::log(ratio) * std::max(0, best - 1);
  double high = std::log(shortest) + std::log(ratio) * std::min(kSteps, best + 1);
  const double golden = (std::sqrt(5.0) - 1.0) * 0.5;
  double a = high - golden * (high - low), b = low + golden * (high - low);
  double fa = equidistant_misfit(std::exp(a), centre, object_views, image_views);
  double fb = equidistant_misfit(std::exp(b), centre, object_views, image_views);
  for (int i = 0; i < 30; ++i) {
    if (fa < fb) {
      high = b;
      b = a;
      fb = fa;
      a = high - golden * (high - low);
      fa = equidistant_misfit(std::exp(a), centre, object_views, image_views);
    } else {
      low = a;
      a = b;
      fa = fb;
      b = low + golden * (high - low);
      fb = equidistant_misfit(std::exp(b), centre, object_views, image_views);
    }
  }
  return std::exp(0.5 * (low + high));
}

// A number with `digits` decimals, for a failure line.
std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Raises ECalibrationError when corners lie past 90 degrees from the lens's axis, by the
// equidistant lens of focal length `f` centred in the picture that fits the views best (see
// equidistant_focal_guess): the lens sees more than 180 degrees across, and cv::fisheye
// projects rays in front of the camera only, so its fit cannot follow those corners and
// wanders off (to an RMS of 20 to 140 px on the study's lenses of 190 to 220 degrees across the
// diagonal). Asked only of a fit that failed or wandered off, and only when every view fits the
// guessed lens: the guess of points that no lens took says nothing. The line names the views, where their corners past 90 degrees lie, and the
// circle to keep the board within.
void require_corners_in_front(const std::vector<cv::Mat>& object_views, const std::vector<cv::Mat>& image_views,
                              cv::Size image_size, double f) {
  const cv::Point2d centre((image_size.width - 1) * 0.5, (image_size.height - 1) * 0.5);
  const double quarter_turn_px = f * (CV_PI / 2.0);
  const double limit_px = f * (CV_PI / 2.0 + kQuarterTurnMargin);
  std::string views;
  int behind = 0, view_count = 0;
  for (size_t view = 0; view < image_views.size(); ++view) {
    cv::Mat image;
    image_views[view].reshape(2, static_cast<int>(image_views[view].total())).convertTo(image, CV_64FC2);
    cv::Point2d sum(0, 0);
    int count = 0;
    for (int i = 0; i < image.rows; ++i) {
      const cv::Point2d p(image.at<cv::Vec2d>(i)[0], image.at<cv::Vec2d>(i)[1]);
      if (cv::norm(p - centre) <= limit_px) continue;
      sum += p;
      ++count;
    }
    if (count == 0) continue;
    behind += count;
    ++view_count;
    sum *= 1.0 / count;
    views += std::string(views.empty() ? "" : ", ") + "view " + std::to_string(view + 1) + ": " +
             std::to_string(count) + " near pixel (" + fixed(sum.x, 0) + ", " + fixed(sum.y, 0) + ")";
  }
  if (behind == 0) return;
  // Only for views that a lens took: every view's corners lie on a plane seen through the
  // guessed lens to within some hundredths (boards through the study's lenses: 0.0002 to 0.02)
  // where points that no lens projects miss it by tens.
  for (size_t view = 0; view < image_views.size(); ++view) {
    if (!(equidistant_misfit(f, centre, {object_views[view]}, {image_views[view]}) < kLargestPlaneMisfit)) return;
  }
  throw ECalibrationError(
      "the lens sees more than 180 degrees across: " + std::to_string(behind) + " corners of " +
      std::to_string(view_count) + (view_count == 1 ? " view" : " views") +
      " lie past 90 degrees from its axis, farther than " + fixed(quarter_turn_px, 0) +
      " px from the picture's centre (" + views + "), and the fisheye model projects only what lies in front of "
      "the lens; no parameter file was written. Take the views again with the whole board within the circle of "
      "radius " + fixed(quarter_turn_px, 0) + " px around the picture's centre (" + fixed(centre.x, 1) + ", " +
      fixed(centre.y, 1) + ")");
}

// The fisheye fit: from the equidistant first guess, with the poses found again at every
// step (a pose found once from the first guess stays as poor as the guess) and no skew.
double calibrate_fisheye(const std::vector<cv::Mat>& object_views, const std::vector<cv::Mat>& image_views,
                         cv::Size image_size, cv::Mat& camera_matrix, cv::Mat& distortion_coeffs,
                         std::vector<cv::Mat>& rvecs, std::vector<cv::Mat>& tvecs) {
  std::vector<cv::Mat> objects, images;
  for (size_t view = 0; view < object_views.size(); ++view) {
    objects.push_back(object_views[view].reshape(3, static_cast<int>(object_views[view].total())));
    images.push_back(image_views[view].reshape(2, static_cast<int>(image_views[view].total())));
  }
  const double f = equidistant_focal_guess(objects, images, image_size);
  cv::Matx33d guess(f, 0, (image_size.width - 1) * 0.5, 0, f, (image_size.height - 1) * 0.5, 0, 0, 1);
  camera_matrix = cv::Mat(guess).clone();
  distortion_coeffs = cv::Mat::zeros(4, 1, CV_64F);
  std::vector<cv::Mat> found_rvecs, found_tvecs;
  try {
    cv::fisheye::calibrate(objects, images, image_size, camera_matrix, distortion_coeffs, found_rvecs, found_tvecs,
                           traits(LensModel::kFisheye).calibration_flags,
                           cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, DBL_EPSILON));
  } catch (const cv::Exception&) {
    // Corners behind the lens's plane say why in the user's terms, where OpenCV's words do not.
    require_corners_in_front(objects, images, image_size, f);
    throw;
  }
  rvecs.clear();
  tvecs.clear();
  double sum = 0.0;
  size_t points = 0;
  std::vector<cv::Point2d> projected;
  for (size_t view = 0; view < objects.size(); ++view) {
    cv::Mat rvec, tvec;
    found_rvecs[view].reshape(1, 3).convertTo(rvec, CV_64F);
    found_tvecs[view].reshape(1, 3).convertTo(tvec, CV_64F);
    rvecs.push_back(rvec);
    tvecs.push_back(tvec);
    cv::Mat object;
    objects[view].convertTo(object, CV_64FC3);
    cv::fisheye::projectPoints(object, projected, rvec, tvec, camera_matrix, distortion_coeffs);
    sum += squared_residuals(projected, images[view]);
    points += objects[view].total();
  }
  const double rms = points > 0 ? std::sqrt(sum / static_cast<double>(points)) : HUGE_VAL;
  // A fit that wandered off: corners behind the lens's plane are the cause the study found.
  if (!(rms <= kDivergedFitRms)) require_corners_in_front(objects, images, image_size, f);
  return rms;
}

}  // namespace

TrapsMasked::TrapsMasked() : previous_(fegetexcept()) { fedisableexcept(FE_ALL_EXCEPT); }

TrapsMasked::~TrapsMasked() {
  feclearexcept(FE_ALL_EXCEPT);
  feenableexcept(previous_);
}

const char* lens_model_name(LensModel model) { return traits(model).name; }

bool parse_lens_model(const std::string& name, LensModel& model) {
  for (LensModel candidate : {LensModel::kStandard, LensModel::kRational, LensModel::kFisheye}) {
    if (name == traits(candidate).name) {
      model = candidate;
      return true;
    }
  }
  return false;
}

bool richer_lens_model(LensModel model, LensModel& richer) {
  if (model == LensModel::kFisheye) return false;
  richer = model == LensModel::kStandard ? LensModel::kRational : LensModel::kFisheye;
  return true;
}

std::string lens_model_choices() { return "standard, rational or fisheye"; }

int distortion_count(LensModel model) { return traits(model).coefficients; }

bool fixes_aspect_ratio(LensModel model) { return model != LensModel::kFisheye; }

int intrinsic_count(LensModel model) { return (fixes_aspect_ratio(model) ? 3 : 4) + distortion_count(model); }

std::vector<std::string> intrinsic_names(LensModel model) {
  switch (model) {
    case LensModel::kStandard:
      return {"f", "cx", "cy", "k1", "k2", "p1", "p2", "k3"};
    case LensModel::kRational:
      return {"f", "cx", "cy", "k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6"};
    case LensModel::kFisheye:
      break;
  }
  return {"fx", "fy", "cx", "cy", "k1", "k2", "k3", "k4"};
}

std::vector<std::string> intrinsic_labels(LensModel model) {
  std::vector<std::string> labels;
  for (const std::string& name : intrinsic_names(model)) {
    if (name[0] == 'f') {
      labels.push_back("focal length " + name);
    } else if (name[0] == 'c') {
      labels.push_back("principal point " + name);
    } else if (name[0] == 'p') {
      labels.push_back(name + " (tangential)");
    } else if (model == LensModel::kFisheye) {
      labels.push_back(name + " (angle)");
    } else {
      labels.push_back(name + (name > "k3" ? " (radial, denominator)" : " (radial)"));
    }
  }
  return labels;
}

int principal_point_index(LensModel model) { return fixes_aspect_ratio(model) ? 1 : 2; }

int first_coefficient_index(LensModel model) { return principal_point_index(model) + 2; }

bool intrinsic_in_pixels(LensModel model, int index) { return index < first_coefficient_index(model); }

std::vector<double> intrinsic_values(LensModel model, const cv::Mat& camera_matrix, const cv::Mat& distortion_coeffs) {
  cv::Matx33d k;
  camera_matrix.convertTo(k, CV_64F);
  std::vector<double> values = {k(0, 0)};
  if (!fixes_aspect_ratio(model)) values.push_back(k(1, 1));
  values.push_back(k(0, 2));
  values.push_back(k(1, 2));
  cv::Mat coefficients;
  distortion_coeffs.reshape(1, static_cast<int>(distortion_coeffs.total())).convertTo(coefficients, CV_64F);
  for (int i = 0; i < distortion_count(model); ++i) values.push_back(coefficients.at<double>(i));
  return values;
}

const char* distortion_node_name(LensModel model) { return traits(model).node; }

const char* ros_distortion_model(LensModel model) { return traits(model).ros; }

double calibrate_lens(LensModel model, const std::vector<cv::Mat>& object_views,
                      const std::vector<cv::Mat>& image_views, cv::Size image_size, cv::Mat& camera_matrix,
                      cv::Mat& distortion_coeffs, std::vector<cv::Mat>& rvecs, std::vector<cv::Mat>& tvecs) {
  const cv::TermCriteria stop(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, DBL_EPSILON);
  if (model == LensModel::kStandard) {
    // Today's fit, exactly as it always ran: its figures and files must not change by a bit.
    // Without an intrinsic guess it estimates the coefficients from zeros, whatever they held.
    if (distortion_coeffs.total() != 5 || distortion_coeffs.type() != CV_64F) {
      distortion_coeffs = cv::Mat::zeros(5, 1, CV_64F);
    }
    return cv::calibrateCamera(object_views, image_views, image_size, camera_matrix, distortion_coeffs, rvecs, tvecs,
                               traits(model).calibration_flags, stop);
  }
  double rms = HUGE_VAL;
  std::string reason;
  {
    TrapsMasked masked;
    try {
      if (model == LensModel::kRational) {
        distortion_coeffs = cv::Mat::zeros(8, 1, CV_64F);
        rms = cv::calibrateCamera(object_views, image_views, image_size, camera_matrix, distortion_coeffs, rvecs,
                                  tvecs, traits(model).calibration_flags, stop);
        // It hands back all fourteen coefficients that it knows, the last six zero.
        distortion_coeffs = distortion_coeffs.reshape(1, static_cast<int>(distortion_coeffs.total())).rowRange(0, 8).clone();
      } else {
        rms = calibrate_fisheye(object_views, image_views, image_size, camera_matrix, distortion_coeffs, rvecs, tvecs);
      }
    } catch (const cv::Exception&) {
      reason = describe_failure(std::current_exception()).message;
    }
  }
  bool finite = reason.empty() && std::isfinite(rms) && all_finite(camera_matrix) && all_finite(distortion_coeffs);
  for (size_t view = 0; finite && view < rvecs.size(); ++view) finite = all_finite(rvecs[view]) && all_finite(tvecs[view]);
  if (finite && !(camera_matrix.at<double>(0, 0) > 0.0 && camera_matrix.at<double>(1, 1) > 0.0)) {
    reason = "it ended at a focal length that is not positive";
    finite = false;
  }
  if (finite && model == LensModel::kFisheye && rms > kDivergedFitRms) {
    // A fit that wandered off fits no views: the judgement of the views would blame them.
    reason = "it wandered off to an RMS error of " + fixed(rms, 1) + " px";
    finite = false;
  }
  if (!finite) {
    if (reason.empty()) reason = "it ended in values that are not numbers";
    throw ECalibrationError(std::string("the ") + traits(model).name + " model could not be fitted to the " +
                            std::to_string(object_views.size()) + " views: " + reason +
                            "; no parameter file was written. Take the views again with the board spread over the "
                            "picture and tilted in different directions, or calibrate with another --model");
  }
  return rms;
}

double refit_lens(LensModel model, LensModel from, const cv::Mat& from_camera_matrix, const cv::Mat& from_coefficients,
                  int iterations, const std::vector<cv::Mat>& object_views, const std::vector<cv::Mat>& image_views,
                  cv::Size image_size, cv::Mat& camera_matrix, cv::Mat& distortion_coeffs,
                  std::vector<cv::Mat>& rvecs, std::vector<cv::Mat>& tvecs) {
  if (model != LensModel::kRational || from != LensModel::kStandard) {
    camera_matrix = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, 0);
    return calibrate_lens(model, object_views, image_views, image_size, camera_matrix, distortion_coeffs, rvecs, tvecs);
  }
  camera_matrix = from_camera_matrix.clone();
  distortion_coeffs = cv::Mat::zeros(8, 1, CV_64F);
  from_coefficients.reshape(1, 5).copyTo(distortion_coeffs.rowRange(0, 5));
  double rms = HUGE_VAL;
  bool fitted = true;
  {
    TrapsMasked masked;
    try {
      rms = cv::calibrateCamera(object_views, image_views, image_size, camera_matrix, distortion_coeffs, rvecs, tvecs,
                                traits(model).calibration_flags | cv::CALIB_USE_INTRINSIC_GUESS,
                                cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, iterations,
                                                 DBL_EPSILON));
      distortion_coeffs =
          distortion_coeffs.reshape(1, static_cast<int>(distortion_coeffs.total())).rowRange(0, 8).clone();
    } catch (const cv::Exception&) {
      fitted = false;
    }
  }
  bool finite = fitted && std::isfinite(rms) && all_finite(camera_matrix) && all_finite(distortion_coeffs) &&
                camera_matrix.at<double>(0, 0) > 0.0;
  for (size_t view = 0; finite && view < rvecs.size(); ++view) finite = all_finite(rvecs[view]) && all_finite(tvecs[view]);
  if (finite) return rms;
  // From where the other fit ended it went astray: a fit of its own may still land.
  camera_matrix = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, 0);
  return calibrate_lens(model, object_views, image_views, image_size, camera_matrix, distortion_coeffs, rvecs, tvecs);
}

void project_lens_points(LensModel model, const cv::Mat& object_points, const cv::Mat& rvec, const cv::Mat& tvec,
                         const cv::Mat& camera_matrix, const cv::Mat& distortion_coeffs,
                         std::vector<cv::Point2d>& image_points, cv::Mat* jacobian) {
  cv::Mat object;
  object_points.reshape(3, static_cast<int>(object_points.total() * object_points.channels() / 3))
      .convertTo(object, CV_64FC3);
  cv::Mat k, d;
  camera_matrix.convertTo(k, CV_64F);
  distortion_coeffs.reshape(1, static_cast<int>(distortion_coeffs.total())).convertTo(d, CV_64F);
  cv::Mat r, t;
  rvec.reshape(1, 3).convertTo(r, CV_64F);
  tvec.reshape(1, 3).convertTo(t, CV_64F);
  const int rows = 2 * object.rows;
  if (model != LensModel::kFisheye) {
    if (!jacobian) {
      cv::projectPoints(object, r, t, k, d, image_points);
      return;
    }
    cv::Mat full;
    cv::projectPoints(object, r, t, k, d, image_points, full);
    jacobian->create(rows, kPoseColumns + intrinsic_count(model), CV_64F);
    for (int row = 0; row < rows; ++row) {
      const double* in = full.ptr<double>(row);
      double* out = jacobian->ptr<double>(row);
      for (int i = 0; i < kPoseColumns; ++i) out[i] = in[i];
      // The focal length moves fx and fy together.
      out[kPoseColumns] = in[kPinholeFx] + in[kPinholeFx + 1];
      out[kPoseColumns + 1] = in[kPinholeCx];
      out[kPoseColumns + 2] = in[kPinholeCx + 1];
      for (int i = 0; i < distortion_count(model); ++i) out[kPoseColumns + 3 + i] = in[kPinholeDistortion + i];
    }
    return;
  }
  TrapsMasked masked;
  if (!jacobian) {
    cv::fisheye::projectPoints(object, image_points, r, t, k, d);
    return;
  }
  cv::Mat full;
  cv::fisheye::projectPoints(object, image_points, r, t, k, d, 0.0, full);
  jacobian->create(rows, kPoseColumns + kFisheyeIntrinsics, CV_64F);
  for (int row = 0; row < rows; ++row) {
    const double* in = full.ptr<double>(row);
    double* out = jacobian->ptr<double>(row);
    for (int i = 0; i < kPoseColumns; ++i) out[i] = in[kFisheyeRotation + i];
    for (int i = 0; i < kFisheyeIntrinsics; ++i) out[kPoseColumns + i] = in[i];
  }
}

LensCoefficients lens_coefficients(const cv::Mat& distortion_coeffs) {
  LensCoefficients d = LensCoefficients::all(0.0);
  cv::Mat values;
  distortion_coeffs.reshape(1, static_cast<int>(distortion_coeffs.total())).convertTo(values, CV_64F);
  for (int i = 0; i < std::min(values.rows, static_cast<int>(LensCoefficients::channels)); ++i) d[i] = values.at<double>(i);
  return d;
}

namespace {

// The rational model's radial factor (1 + k1 r^2 + k2 r^4 + k3 r^6) / (1 + k4 r^2 + k5 r^4 +
// k6 r^6) at `s` = r^2, and its derivative by s. A denominator at zero has no factor: it
// comes back infinite, which no pixel reaches.
void rational_factor(const LensCoefficients& d, double s, double& factor, double& by_s) {
  const double top = 1.0 + s * (d[0] + s * (d[1] + s * d[4]));
  const double bottom = 1.0 + s * (d[5] + s * (d[6] + s * d[7]));
  const double top_slope = d[0] + s * (2.0 * d[1] + s * 3.0 * d[4]);
  const double bottom_slope = d[5] + s * (2.0 * d[6] + s * 3.0 * d[7]);
  if (!(std::abs(bottom) > 1e-12)) {
    factor = HUGE_VAL;
    by_s = 0.0;
    return;
  }
  factor = top / bottom;
  by_s = (top_slope * bottom - top * bottom_slope) / (bottom * bottom);
}

// The fisheye model's distorted angle theta (1 + k1 theta^2 + ... + k4 theta^8).
double fisheye_angle(const LensCoefficients& d, double theta) {
  const double s = theta * theta;
  return theta * (1.0 + s * (d[0] + s * (d[1] + s * (d[2] + s * d[3]))));
}

}  // namespace

double radial_curve(LensModel model, const LensCoefficients& d, double t) {
  const double s = t * t;
  switch (model) {
    case LensModel::kStandard:
      return t * (1.0 + s * (d[0] + s * (d[1] + s * d[4])));
    case LensModel::kRational: {
      double factor, by_s;
      rational_factor(d, s, factor, by_s);
      return t * factor;
    }
    case LensModel::kFisheye:
      break;
  }
  return fisheye_angle(d, t);
}

double radial_slope(LensModel model, const LensCoefficients& d, double t) {
  const double s = t * t;
  switch (model) {
    case LensModel::kStandard:
      return 1.0 + s * (3.0 * d[0] + s * (5.0 * d[1] + s * 7.0 * d[4]));
    case LensModel::kRational: {
      double factor, by_s;
      rational_factor(d, s, factor, by_s);
      return factor + 2.0 * s * by_s;
    }
    case LensModel::kFisheye:
      break;
  }
  return 1.0 + s * (3.0 * d[0] + s * (5.0 * d[1] + s * (7.0 * d[2] + s * 9.0 * d[3])));
}

double radial_abscissa_limit(LensModel model) {
  return model == LensModel::kFisheye ? 89.9 * CV_PI / 180.0 : 5.67;
}

double ray_radius_of_abscissa(LensModel model, double t) { return model == LensModel::kFisheye ? std::tan(t) : t; }

cv::Point2d distort_ray(LensModel model, const LensCoefficients& d, double x, double y, double jacobian[4]) {
  const double r2 = x * x + y * y;
  if (model == LensModel::kFisheye) {
    // Radial only: the point moves along its radius by theta_d / r.
    const double r = std::sqrt(r2);
    if (!(r > 1e-12)) {
      jacobian[0] = jacobian[3] = 1.0;
      jacobian[1] = jacobian[2] = 0.0;
      return cv::Point2d(x, y);
    }
    const double theta = std::atan(r);
    const double scale = fisheye_angle(d, theta) / r;
    // d scale / d r, with d theta / d r = 1 / (1 + r^2).
    const double by_r = (radial_slope(model, d, theta) / (1.0 + r2) - scale) / r;
    jacobian[0] = scale + x * x / r * by_r;
    jacobian[1] = x * y / r * by_r;
    jacobian[2] = jacobian[1];
    jacobian[3] = scale + y * y / r * by_r;
    return cv::Point2d(x * scale, y * scale);
  }
  const double k1 = d[0], k2 = d[1], p1 = d[2], p2 = d[3], k3 = d[4];
  double radial, slope;
  if (model == LensModel::kStandard) {
    radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    // d radial / d (r^2).
    slope = k1 + r2 * (2.0 * k2 + r2 * 3.0 * k3);
  } else {
    rational_factor(d, r2, radial, slope);
  }
  jacobian[0] = radial + 2.0 * x * x * slope + 2.0 * p1 * y + 6.0 * p2 * x;
  jacobian[1] = 2.0 * x * y * slope + 2.0 * p1 * x + 2.0 * p2 * y;
  jacobian[2] = jacobian[1];
  jacobian[3] = radial + 2.0 * y * y * slope + 6.0 * p1 * y + 2.0 * p2 * x;
  return cv::Point2d(x * radial + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x),
                     y * radial + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y);
}

void make_undistortion_maps(LensModel model, const cv::Mat& camera_matrix, const cv::Mat& distortion_coeffs,
                            cv::Size image_size, cv::Mat& map_x, cv::Mat& map_y) {
  if (model != LensModel::kFisheye) {
    cv::initUndistortRectifyMap(camera_matrix, distortion_coeffs, cv::noArray(), camera_matrix, image_size, CV_32FC1,
                                map_x, map_y);
    return;
  }
  TrapsMasked masked;
  cv::fisheye::initUndistortRectifyMap(camera_matrix, distortion_coeffs, cv::Matx33d::eye(), camera_matrix,
                                       image_size, CV_32FC1, map_x, map_y);
}

}  // namespace tarvo

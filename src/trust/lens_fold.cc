#include "trust/lens_fold.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "base/failures.h"
#include "run/TarvoCam_Calibrate.h"
#include "trust/model_check.h"

namespace tarvo {

namespace {

// Steps of the walk along each direction's ray that looks for a fold of the tangential terms
// before the radial curve's own, and the bisections that then pin it down.
constexpr int kWalkSteps = 1000;
constexpr int kBisections = 60;

// How far out, in pixels from the principal point, the outline stands in a direction that
// does not fold: far beyond any picture, but within what the polygon filling takes.
constexpr double kFarPixels = 1e5;

// A root whose imaginary part is within this share of its size is taken as real: a slope
// that only touches zero comes out of the solver as a pair a hair off the real axis.
constexpr double kRealRootTolerance = 1e-6;

// The value and the slope of the polynomial with the coefficients `c` at `s`.
double polynomial_value(const std::vector<double>& c, double s) {
  double value = 0.0;
  for (size_t p = c.size(); p-- > 0;) value = value * s + c[p];
  return value;
}

double polynomial_slope(const std::vector<double>& c, double s) {
  double slope = 0.0;
  for (size_t p = c.size(); p-- > 1;) slope = slope * s + static_cast<double>(p) * c[p];
  return slope;
}

// The positive real roots of the polynomial with the coefficients `c`, lowest power first,
// polished by Newton's method, smallest first.
std::vector<double> positive_roots(std::vector<double> c) {
  while (c.size() > 1 && c.back() == 0.0) c.pop_back();
  std::vector<double> found;
  if (c.size() < 2) return found;
  cv::Mat roots;
  cv::solvePoly(c, roots, 500);
  for (int i = 0; i < roots.rows; ++i) {
    const cv::Vec2d root = roots.at<cv::Vec2d>(i);
    if (!(root[0] > 0.0) || std::abs(root[1]) > kRealRootTolerance * std::max(1.0, std::abs(root[0]))) continue;
    double s = root[0];
    for (int step = 0; step < 5; ++step) {
      const double value = polynomial_value(c, s), slope = polynomial_slope(c, s);
      if (!(std::abs(slope) > 0.0)) break;
      const double next = s - value / slope;
      if (!(next > 0.0) || !std::isfinite(next)) break;
      s = next;
    }
    found.push_back(s);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A pole of the rational model's denominator at which its numerator is smaller than this
// cancels, and does not fold the curve.
constexpr double kCancelledPole = 1e-3;

// How far past a root of the slope's polynomial, as a share of the abscissa, the slope is
// looked at, and the largest slope there that still counts as turning back: a slope that
// only touches zero does, within rounding.
constexpr double kPastRoot = 1e-7;
constexpr double kTouchingSlope = 1e-9;

// The product of two polynomials, lowest power first.
std::vector<double> multiply(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> product(a.size() + b.size() - 1, 0.0);
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < b.size(); ++j) product[i + j] += a[i] * b[j];
  }
  return product;
}

// The determinant of the distortion map's Jacobian at the ray of abscissa `t` in the
// direction (`c`, `s`).
double jacobian_determinant(LensModel model, const LensCoefficients& d, double t, double c, double s) {
  const double r = ray_radius_of_abscissa(model, t);
  double j[4];
  distort_ray(model, d, r * c, r * s, j);
  return j[0] * j[3] - j[1] * j[2];
}

// The fold's abscissa in each direction, HUGE_VAL where there is none; `radial` tells
// whether the radial curve itself turns back.
std::vector<double> fold_abscissae(LensModel model, const LensCoefficients& d, bool& radial) {
  double radial_abscissa = HUGE_VAL;
  radial = radial_fold_abscissa(model, d, radial_abscissa);
  std::vector<double> abscissae(kFoldDirections, radial_abscissa);
  // The fisheye model has no tangential terms: its fold is the radial curve's in every
  // direction.
  if (model == LensModel::kFisheye || (d[2] == 0.0 && d[3] == 0.0)) return abscissae;
  const double top = radial ? radial_abscissa : radial_abscissa_limit(model);
  for (int i = 0; i < kFoldDirections; ++i) {
    const double angle = 2.0 * CV_PI * i / kFoldDirections;
    const double c = std::cos(angle), s = std::sin(angle);
    double previous = 0.0;
    for (int step = 1; step <= kWalkSteps; ++step) {
      const double t = top * step / kWalkSteps;
      if (jacobian_determinant(model, d, t, c, s) > 0.0) {
        previous = t;
        continue;
      }
      double low = previous, high = t;
      for (int b = 0; b < kBisections; ++b) {
        const double middle = 0.5 * (low + high);
        (jacobian_determinant(model, d, middle, c, s) > 0.0 ? low : high) = middle;
      }
      abscissae[i] = std::min(abscissae[i], low);
      break;
    }
  }
  return abscissae;
}

// The direction index nearest the ray (x, y), and the fold's abscissa there: the smaller of
// the two directions either side, so that a ray between them is never let through.
double fold_abscissa_towards(const std::vector<double>& abscissae, double x, double y, int& index) {
  double angle = std::atan2(y, x);
  if (angle < 0.0) angle += 2.0 * CV_PI;
  const double position = angle / (2.0 * CV_PI) * kFoldDirections;
  const int below = static_cast<int>(std::floor(position)) % kFoldDirections;
  const int above = (below + 1) % kFoldDirections;
  index = position - below < 0.5 ? below : above;
  return std::min(abscissae[below], abscissae[above]);
}

// The abscissa of the ray (x, y, 1).
double abscissa_of_ray(LensModel model, double x, double y) {
  const double radius = std::hypot(x, y);
  return model == LensModel::kFisheye ? std::atan(radius) : radius;
}

// A number with `digits` decimals, for the failure line.
std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace

bool radial_fold_abscissa(LensModel model, const LensCoefficients& d, double& abscissa) {
  TrapsMasked masked;
  // The slope of each radial curve is a polynomial in s = t^2 (over the squared denominator,
  // for the rational model, whose poles fold the curve as well).
  std::vector<double> slope, poles;
  switch (model) {
    case LensModel::kStandard:
      slope = {1.0, 3.0 * d[0], 5.0 * d[1], 7.0 * d[4]};
      break;
    case LensModel::kRational: {
      const std::vector<double> top = {1.0, d[0], d[1], d[4]}, bottom = {1.0, d[5], d[6], d[7]};
      const std::vector<double> top_plus = {1.0, 3.0 * d[0], 5.0 * d[1], 7.0 * d[4]};
      const std::vector<double> bottom_slope = {0.0, 2.0 * d[5], 4.0 * d[6], 6.0 * d[7]};
      slope = multiply(top_plus, bottom);
      const std::vector<double> minus = multiply(top, bottom_slope);
      for (size_t i = 0; i < minus.size(); ++i) slope[i] -= minus[i];
      // A pole of the denominator tears the curve apart, unless the numerator vanishes there
      // too: a fit often puts a root of each at nearly the same radius, and the curve passes
      // on through them within a hair.
      for (double pole : positive_roots(bottom)) {
        if (std::abs(polynomial_value(top, pole)) > kCancelledPole) poles.push_back(pole);
      }
      break;
    }
    case LensModel::kFisheye:
      slope = {1.0, 3.0 * d[0], 5.0 * d[1], 7.0 * d[2], 9.0 * d[3]};
      break;
  }
  double s = poles.empty() ? HUGE_VAL : poles.front();
  for (double root : positive_roots(slope)) {
    if (!(root < s)) break;
    // A root of the slope's numerator that the denominator shares is no turn of the curve:
    // the slope itself, just past the root, tells.
    if (radial_slope(model, d, std::sqrt(root) * (1.0 + kPastRoot)) <= kTouchingSlope) {
      s = root;
      break;
    }
  }
  const double t = std::sqrt(s);
  if (!(t <= radial_abscissa_limit(model))) return false;
  abscissa = t;
  return true;
}

LensFold find_lens_fold(LensModel model, const cv::Matx33d& k, const LensCoefficients& d, cv::Size image_size) {
  TrapsMasked masked;
  LensFold fold;
  fold.abscissa = fold_abscissae(model, d, fold.radial);
  const cv::Point2d principal(k(0, 2), k(1, 2));
  std::vector<cv::Point> polygon;
  bool any = false;
  for (int i = 0; i < kFoldDirections; ++i) {
    const double angle = 2.0 * CV_PI * i / kFoldDirections;
    const cv::Point2d direction(std::cos(angle), std::sin(angle));
    cv::Point2d pixel = principal + kFarPixels * direction;
    if (std::isfinite(fold.abscissa[i])) {
      any = true;
      const double r = ray_radius_of_abscissa(model, fold.abscissa[i]);
      double j[4];
      const cv::Point2d distorted = distort_ray(model, d, r * direction.x, r * direction.y, j);
      const cv::Point2d at(k(0, 0) * distorted.x + k(0, 1) * distorted.y + k(0, 2), k(1, 1) * distorted.y + k(1, 2));
      if (std::isfinite(at.x) && std::isfinite(at.y) && cv::norm(at - principal) < kFarPixels) pixel = at;
    }
    fold.outline.push_back(pixel);
    polygon.emplace_back(cvRound(pixel.x), cvRound(pixel.y));
  }
  fold.folded = cv::Mat1b::zeros(std::max(1, image_size.height), std::max(1, image_size.width));
  if (!any) return fold;
  cv::Mat1b reached = cv::Mat1b::zeros(fold.folded.size());
  cv::fillPoly(reached, std::vector<std::vector<cv::Point>>{polygon}, cv::Scalar(255));
  cv::bitwise_not(reached, fold.folded);
  const int folded = cv::countNonZero(fold.folded);
  fold.in_picture = folded > 0;
  fold.picture_share = static_cast<double>(folded) / fold.folded.total();
  fold.nearest_px = HUGE_VAL;
  for (int v = 0; fold.in_picture && v < fold.folded.rows; ++v) {
    for (int u = 0; u < fold.folded.cols; ++u) {
      if (!fold.folded(v, u)) continue;
      const double distance = std::hypot(u - principal.x, v - principal.y);
      if (distance < fold.nearest_px) {
        fold.nearest_px = distance;
        fold.nearest_at = cv::Point2d(u, v);
      }
    }
  }
  if (!fold.in_picture) fold.nearest_px = 0.0;
  return fold;
}

LensFold find_lens_fold(const CalibrationResult& calibration) {
  TrapsMasked masked;
  const LensModel model = calibration.model;
  const cv::Matx33d k = calibration.camera_matrix;
  LensFold fold = find_lens_fold(model, k, lens_coefficients(calibration.distortion_coeffs), calibration.image_size);
  const cv::Point2d principal(k(0, 2), k(1, 2));

  // Pixels of the boards' area beyond the fold.
  const cv::Mat1b area = boards_area_mask(calibration);
  fold.boards_px = HUGE_VAL;
  for (int v = 0; fold.in_picture && v < area.rows; ++v) {
    for (int u = 0; u < area.cols; ++u) {
      if (!area(v, u) || !fold.folded(v, u)) continue;
      const double distance = std::hypot(u - principal.x, v - principal.y);
      if (distance < fold.boards_px) {
        fold.boards_px = distance;
        fold.boards_at = cv::Point2d(u, v);
      }
    }
  }
  // Corners the fit sent through rays beyond the fold: their pixels may lie well inside the
  // fold's reach, on the part of the picture that the folded branch covers a second time.
  for (size_t view = 0; view < calibration.object_views.size() && view < calibration.rvecs.size(); ++view) {
    cv::Matx33d rotation;
    cv::Rodrigues(calibration.rvecs[view], rotation);
    const cv::Vec3d translation(calibration.tvecs[view].ptr<double>());
    cv::Mat object, image;
    calibration.object_views[view].reshape(3, static_cast<int>(calibration.object_views[view].total())).convertTo(object, CV_64FC3);
    calibration.image_views[view].reshape(2, static_cast<int>(calibration.image_views[view].total())).convertTo(image, CV_64FC2);
    for (int i = 0; i < object.rows; ++i) {
      const cv::Vec3d point = rotation * object.at<cv::Vec3d>(i) + translation;
      const cv::Vec2d found = image.at<cv::Vec2d>(i);
      fold.boards_reach_px = std::max(fold.boards_reach_px, std::hypot(found[0] - principal.x, found[1] - principal.y));
      if (!(point[2] > 0.0)) continue;
      const double x = point[0] / point[2], y = point[1] / point[2];
      int index = 0;
      if (abscissa_of_ray(model, x, y) < fold_abscissa_towards(fold.abscissa, x, y, index)) continue;
      const double distance = cv::norm(fold.outline[index] - principal);
      if (distance < fold.boards_px) {
        fold.boards_px = distance;
        fold.boards_at = fold.outline[index];
      }
    }
  }
  fold.in_boards = std::isfinite(fold.boards_px);
  if (!fold.in_boards) fold.boards_px = 0.0;
  return fold;
}

void require_no_fold_in_boards(LensModel model, const LensFold& fold) {
  if (!fold.in_boards) return;
  const std::string where = "at pixel (" + fixed(fold.boards_at.x, 0) + ", " + fixed(fold.boards_at.y, 0) + "), " +
                            fixed(fold.boards_px, 0) + " px from the principal point";
  const std::string how = fold.radial ? (model == LensModel::kFisheye ? "its angle curve turns back "
                                                                      : "its radial curve turns back ")
                                      : "its tangential terms turn its map over ";
  std::string what_to_do;
  switch (model) {
    case LensModel::kStandard:
      what_to_do = "The lens is too wide for this model: calibrate it with `TarvoCam_Replay --model rational` on the "
                   "camera's device (`--model fisheye` for lenses wider than about 120 degrees)";
      break;
    case LensModel::kRational:
      what_to_do = "The lens is too wide for this model: calibrate it with `TarvoCam_Replay --model fisheye` on the "
                   "camera's device";
      break;
    case LensModel::kFisheye:
      what_to_do = "Take the views again with the boards within " + fixed(std::max(0.0, fold.boards_px - 1.0), 0) +
                   " px of the principal point, or calibrate with a narrower lens";
      break;
  }
  throw ECalibrationError("the " + std::string(lens_model_name(model)) + " model folds where the boards were: " + how +
                          where + ", and the boards reached " + fixed(fold.boards_reach_px, 0) +
                          " px from it; beyond the fold two rays share one pixel. No parameter file was written. " +
                          what_to_do);
}

void mask_folded_rays(LensModel model, const cv::Mat& camera_matrix, const cv::Mat& distortion_coeffs,
                      cv::Mat& map_x, cv::Mat& map_y) {
  TrapsMasked masked;
  bool radial = false;
  const std::vector<double> abscissae = fold_abscissae(model, lens_coefficients(distortion_coeffs), radial);
  const double nearest = *std::min_element(abscissae.begin(), abscissae.end());
  if (!std::isfinite(nearest)) return;
  cv::Matx33d k;
  camera_matrix.convertTo(k, CV_64F);
  // The corrected picture keeps the camera matrix: its pixel (u, v) shows the ray K^-1 (u, v, 1).
  const double right = map_x.cols - 1.0, bottom = map_x.rows - 1.0;
  double farthest = 0.0;
  for (const cv::Point2d corner : {cv::Point2d(0, 0), cv::Point2d(right, 0), cv::Point2d(0, bottom),
                                   cv::Point2d(right, bottom)}) {
    const double y = (corner.y - k(1, 2)) / k(1, 1);
    farthest = std::max(farthest, abscissa_of_ray(model, (corner.x - k(0, 2) - k(0, 1) * y) / k(0, 0), y));
  }
  if (farthest < nearest) return;
  for (int v = 0; v < map_x.rows; ++v) {
    float* xs = map_x.ptr<float>(v);
    float* ys = map_y.ptr<float>(v);
    const double y = (v - k(1, 2)) / k(1, 1);
    for (int u = 0; u < map_x.cols; ++u) {
      const double x = (u - k(0, 2) - k(0, 1) * y) / k(0, 0);
      int index = 0;
      if (abscissa_of_ray(model, x, y) < fold_abscissa_towards(abscissae, x, y, index)) continue;
      // Well outside the source picture, so that not even the bilinear filter's border reaches in.
      xs[u] = -16.0f;
      ys[u] = -16.0f;
    }
  }
}

}  // namespace tarvo

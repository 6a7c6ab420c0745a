#include "trust/calibration_report.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "run/TarvoCam_Calibrate.h"

namespace tarvo {

namespace {

// Steps of the search for the radial curve's peak, and of the bisections that refine it.
constexpr int kRadialSearchSteps = 4000;
constexpr int kBisections = 60;

// A ray whose distortion misses its pixel by more than this (in focal lengths: a millionth of
// a pixel at f = 1000) does not reach it.
constexpr double kUnprojectTolerance = 1e-9;
constexpr int kNewtonSteps = 20;

// The median, the mean of the middle two for an even count; 0 for none.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

// The standard deviation, in its worst direction, of the projection of a far point seen at
// each of `pixels` (-1 where the model cannot reach it), for corners with `noise` px. The
// point is fixed in the boards' frame, not the camera's: a change of the intrinsics that a
// turn of every pose makes up for moves no far point in the picture (the principal point's own
// uncertainty mostly is such a change). So the far point is carried into each view's board
// frame, back through that view's estimated rotation, and the mean of the views' directions
// is projected; its Jacobian against the intrinsics and the views' rotations meets their
// whole covariance.
std::vector<double> projection_sigmas(const CalibrationResult& calibration, const cv::Mat& covariance, double noise,
                                      const RadialLimit& limit, const std::vector<cv::Point2d>& pixels) {
  const LensModel model = calibration.model;
  const int intrinsics = intrinsic_count(model);
  const cv::Matx33d k = calibration.camera_matrix;
  const LensCoefficients distortion = lens_coefficients(calibration.distortion_coeffs);
  const int views = static_cast<int>(calibration.rvecs.size());
  std::vector<double> sigmas(pixels.size(), -1.0);
  std::vector<cv::Vec3d> rays;
  std::vector<size_t> reached;
  for (size_t p = 0; p < pixels.size(); ++p) {
    cv::Point2d ray;
    if (!unproject_pixel(model, k, distortion, limit, pixels[p], ray)) continue;
    rays.emplace_back(ray.x, ray.y, 1.0);
    reached.push_back(p);
  }
  if (rays.empty()) return sigmas;

  // The covariance of the intrinsics and the views' rotations: the far point does not depend
  // on the translations.
  const int unknowns = intrinsics + 3 * views;
  std::vector<int> index;
  for (int i = 0; i < intrinsics; ++i) index.push_back(i);
  for (int view = 0; view < views; ++view) {
    for (int i = 0; i < 3; ++i) index.push_back(intrinsics + kPose * view + i);
  }
  cv::Mat reduced(unknowns, unknowns, CV_64F);
  for (int a = 0; a < unknowns; ++a) {
    for (int b = 0; b < unknowns; ++b) reduced.at<double>(a, b) = covariance.at<double>(index[a], index[b]);
  }

  // Rows of the gradient, two per pixel.
  cv::Mat gradient = cv::Mat::zeros(2 * static_cast<int>(rays.size()), unknowns, CV_64F);
  cv::Mat in_board(static_cast<int>(rays.size()), 1, CV_64FC3);
  std::vector<cv::Point2d> projected;
  cv::Mat jacobian;
  const cv::Mat no_translation = cv::Mat::zeros(3, 1, CV_64F);
  for (int view = 0; view < views; ++view) {
    cv::Matx33d rotation;
    cv::Rodrigues(calibration.rvecs[view], rotation);
    for (size_t p = 0; p < rays.size(); ++p) {
      in_board.at<cv::Vec3d>(static_cast<int>(p)) = rotation.t() * rays[p];
    }
    project_lens_points(model, in_board, calibration.rvecs[view], no_translation, calibration.camera_matrix,
                        calibration.distortion_coeffs, projected, &jacobian);
    for (int row = 0; row < jacobian.rows; ++row) {
      const double* d = jacobian.ptr<double>(row);
      double* g = gradient.ptr<double>(row);
      if (view == 0) {
        for (int i = 0; i < intrinsics; ++i) g[i] = d[kPoseColumns + i];
      }
      for (int i = 0; i < 3; ++i) g[intrinsics + 3 * view + i] = d[i] / views;
    }
  }
  const cv::Mat spread = gradient * reduced;
  for (size_t p = 0; p < rays.size(); ++p) {
    const int row = 2 * static_cast<int>(p);
    const double a = spread.row(row).dot(gradient.row(row));
    const double b = spread.row(row).dot(gradient.row(row + 1));
    const double d = spread.row(row + 1).dot(gradient.row(row + 1));
    const double half_gap = 0.5 * (a - d);
    const double largest = 0.5 * (a + d) + std::sqrt(half_gap * half_gap + b * b);
    sigmas[reached[p]] = noise * std::sqrt(std::max(0.0, largest));
  }
  return sigmas;
}

// How far inside the radial curve's reach, in pixels, the band of pixels next to the fold
// reaches whose uncertainty is taken beside the grid's.
constexpr double kFoldBandPx = 6.0;

// The largest uncertainty at the pixels where it can peak between the grid's points: it climbs
// steeply towards the picture's edges and towards the fold of the radial curve, so the
// grid's largest understates it there (by a third next to the fold on a real camera). These
// are every pixel of the picture's border, every reachable pixel next to the fold (by the
// radial curve's reach), and every pixel around the grid's largest; -1 when none is reachable.
double largest_off_grid(const CalibrationResult& calibration, const cv::Mat& covariance, double noise,
                        const RadialLimit& limit, const UncertaintyMap& map) {
  const cv::Size size = calibration.image_size;
  const cv::Matx33d k = calibration.camera_matrix;
  std::vector<cv::Point2d> pixels;
  for (int u = 0; u < size.width; ++u) {
    pixels.emplace_back(u, 0);
    pixels.emplace_back(u, size.height - 1);
  }
  for (int v = 1; v + 1 < size.height; ++v) {
    pixels.emplace_back(0, v);
    pixels.emplace_back(size.width - 1, v);
  }
  if (limit.folds) {
    // A band some pixels wide inside the reach: the tangential terms move the fold a little
    // from the radial curve's, and the pixels right at it may not be reached at all.
    const double band = kFoldBandPx / std::max(k(0, 0), 1.0);
    for (int v = 0; v < size.height; ++v) {
      for (int u = 0; u < size.width; ++u) {
        const double radius = std::hypot((u - k(0, 2)) / k(0, 0), (v - k(1, 2)) / k(1, 1));
        if (radius <= limit.reach && radius > limit.reach - band) pixels.emplace_back(u, v);
      }
    }
  }
  cv::Point peak;
  cv::minMaxLoc(map.sigma_px, nullptr, nullptr, nullptr, &peak);
  const cv::Point2d centre(peak.x * map.step_x, peak.y * map.step_y);
  for (int v = static_cast<int>(std::floor(centre.y - map.step_y)); v <= centre.y + map.step_y; ++v) {
    for (int u = static_cast<int>(std::floor(centre.x - map.step_x)); u <= centre.x + map.step_x; ++u) {
      if (u >= 0 && v >= 0 && u < size.width && v < size.height) pixels.emplace_back(u, v);
    }
  }
  double largest = -1.0;
  for (double sigma : projection_sigmas(calibration, covariance, noise, limit, pixels)) largest = std::max(largest, sigma);
  return largest;
}

// The uncertainty map over the picture's grid, and its figures at the centre and corners;
// an empty `covariance` gives a map that is not determined.
UncertaintyMap map_uncertainty(const CalibrationResult& calibration, const cv::Mat& covariance, double noise,
                               const RadialLimit& limit) {
  UncertaintyMap map;
  const cv::Size size = calibration.image_size;
  const int columns = kUncertaintyGridColumns;
  const int rows = std::max(2, static_cast<int>(std::lround((columns - 1.0) * (size.height - 1) /
                                                            std::max(1, size.width - 1))) + 1);
  map.step_x = (size.width - 1.0) / (columns - 1);
  map.step_y = (size.height - 1.0) / (rows - 1);
  std::vector<cv::Point2d> pixels;
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) pixels.emplace_back(column * map.step_x, row * map.step_y);
  }
  const double right = size.width - 1.0, bottom = size.height - 1.0;
  const cv::Point2d figures[5] = {{0.5 * right, 0.5 * bottom}, {0, 0}, {right, 0}, {0, bottom}, {right, bottom}};
  pixels.insert(pixels.end(), std::begin(figures), std::end(figures));
  map.sigma_px.create(rows, columns);
  if (covariance.empty()) {
    map.sigma_px.setTo(-1.0);
    return map;
  }
  map.determined = true;
  const std::vector<double> sigmas = projection_sigmas(calibration, covariance, noise, limit, pixels);
  int unreachable = 0;
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      const double sigma = sigmas[static_cast<size_t>(row * columns + column)];
      map.sigma_px(row, column) = sigma;
      if (sigma < 0.0) ++unreachable;
      map.largest = std::max(map.largest, sigma);
    }
  }
  map.unreachable_share = static_cast<double>(unreachable) / (rows * columns);
  map.largest = std::max(map.largest, largest_off_grid(calibration, covariance, noise, limit, map));
  const size_t first = static_cast<size_t>(rows * columns);
  map.centre = sigmas[first];
  for (int i = 0; i < 4; ++i) map.corners[i] = sigmas[first + 1 + i];
  return map;
}

}  // namespace

const char* verdict_word(ReportVerdict verdict) {
  switch (verdict) {
    case ReportVerdict::kWritten: return "written";
    case ReportVerdict::kRefused: return "refused";
    case ReportVerdict::kNotSaved: return "not saved";
  }
  return "";
}

std::vector<bool> flag_views(const std::vector<double>& view_rms, double& median) {
  median = median_of(view_rms);
  std::vector<bool> flagged;
  for (double rms : view_rms) {
    flagged.push_back(std::isfinite(rms) && rms > kFlaggedViewRatio * median && rms > kFlaggedViewLeastError);
  }
  return flagged;
}

RadialLimit find_radial_limit(LensModel model, const LensCoefficients& d, double farthest_pixel) {
  RadialLimit limit;
  limit.farthest_pixel = farthest_pixel;
  const double step = radial_abscissa_limit(model) / kRadialSearchSteps;
  for (int i = 1; i <= kRadialSearchSteps; ++i) {
    double high = i * step;
    if (radial_slope(model, d, high) > 0.0) continue;
    // The slope is positive at the previous step and not at this one: bisect between.
    double low = high - step;
    for (int b = 0; b < kBisections; ++b) {
      const double middle = 0.5 * (low + high);
      (radial_slope(model, d, middle) > 0.0 ? low : high) = middle;
    }
    limit.folds = true;
    limit.peak_radius = ray_radius_of_abscissa(model, low);
    limit.reach = radial_curve(model, d, low);
    limit.peak_abscissa = low;
    return limit;
  }
  return limit;
}

RadialLimit find_radial_limit(const cv::Vec<double, 5>& distortion, double farthest_pixel) {
  return find_radial_limit(LensModel::kStandard, lens_coefficients(cv::Mat(distortion)), farthest_pixel);
}

bool unproject_pixel(LensModel model, const cv::Matx33d& k, const LensCoefficients& d, const RadialLimit& limit,
                     cv::Point2d pixel, cv::Point2d& ray) {
  const cv::Point2d target((pixel.x - k(0, 2)) / k(0, 0), (pixel.y - k(1, 2)) / k(1, 1));
  const double distorted_radius = std::hypot(target.x, target.y);
  // The radial curve alone first, on its rising part: it is monotonic there, so a bisection
  // finds the one abscissa that reaches the pixel's radius.
  const double top = limit.folds ? limit.peak_abscissa : radial_abscissa_limit(model);
  if (!(distorted_radius <= radial_curve(model, d, top))) return false;
  double low = 0.0, high = top;
  for (int b = 0; b < kBisections; ++b) {
    const double middle = 0.5 * (low + high);
    (radial_curve(model, d, middle) < distorted_radius ? low : high) = middle;
  }
  const double radius = ray_radius_of_abscissa(model, 0.5 * (low + high));
  cv::Point2d guess = distorted_radius > 0.0 ? target * (radius / distorted_radius) : target;
  // Then Newton's method with the whole model, the tangential terms included.
  for (int step = 0; step < kNewtonSteps; ++step) {
    double j[4];
    const cv::Point2d distorted = distort_ray(model, d, guess.x, guess.y, j);
    if (!std::isfinite(distorted.x) || !std::isfinite(distorted.y)) return false;
    const cv::Point2d miss = distorted - target;
    if (std::hypot(miss.x, miss.y) < kUnprojectTolerance) {
      if (limit.folds && std::hypot(guess.x, guess.y) > limit.peak_radius) return false;
      ray = guess;
      return true;
    }
    const double determinant = j[0] * j[3] - j[1] * j[2];
    if (!(std::abs(determinant) > 1e-12)) return false;
    guess -= cv::Point2d((j[3] * miss.x - j[1] * miss.y) / determinant, (j[0] * miss.y - j[2] * miss.x) / determinant);
    if (!std::isfinite(guess.x) || !std::isfinite(guess.y) ||
        std::hypot(guess.x, guess.y) > ray_radius_of_abscissa(model, radial_abscissa_limit(model))) {
      return false;
    }
  }
  return false;
}

bool unproject_pixel(const cv::Matx33d& k, const cv::Vec<double, 5>& distortion, const RadialLimit& limit,
                     cv::Point2d pixel, cv::Point2d& ray) {
  return unproject_pixel(LensModel::kStandard, k, lens_coefficients(cv::Mat(distortion)), limit, pixel, ray);
}

bool whole_unit_covariance(const CalibrationResult& calibration, cv::Mat& covariance) {
  covariance.release();
  const int views = static_cast<int>(calibration.object_views.size());
  const int intrinsics = intrinsic_count(calibration.model);
  const int unknowns = intrinsics + kPose * views;
  cv::Mat normal = cv::Mat::zeros(unknowns, unknowns, CV_64F);
  cv::Mat jacobian;
  std::vector<cv::Point2d> projected;
  for (int view = 0; view < views; ++view) {
    project_lens_points(calibration.model, calibration.object_views[view], calibration.rvecs[view],
                        calibration.tvecs[view], calibration.camera_matrix, calibration.distortion_coeffs, projected,
                        &jacobian);
    cv::Mat rows = cv::Mat::zeros(jacobian.rows, unknowns, CV_64F);
    for (int row = 0; row < jacobian.rows; ++row) {
      const double* d = jacobian.ptr<double>(row);
      double* r = rows.ptr<double>(row);
      for (int i = 0; i < intrinsics; ++i) r[i] = d[kPoseColumns + i];
      for (int i = 0; i < kPose; ++i) r[intrinsics + kPose * view + i] = d[i];
    }
    normal += rows.t() * rows;
  }
  cv::Mat inverse = cv::Mat::eye(unknowns, unknowns, CV_64F);
  if (!solve_positive_definite(unknowns, normal.ptr<double>(), unknowns, inverse.ptr<double>())) return false;
  covariance = inverse;
  return true;
}

CalibrationReport make_calibration_report(const CalibrationResult& calibration, ReportVerdict verdict,
                                          const std::string& failure_line) {
  CalibrationReport report;
  report.verdict = verdict;
  report.failure_line = failure_line;
  report.image_size = calibration.image_size;
  report.rms = calibration.rms;
  const ViewSupport& support = calibration.support;
  report.corner_noise = support.corner_noise;
  report.determined = support.focal_length_determined;
  report.largest_plane_angle_deg = support.largest_plane_angle_deg;
  report.model = calibration.model;
  const cv::Matx33d k = calibration.camera_matrix;
  const LensCoefficients distortion = lens_coefficients(calibration.distortion_coeffs);
  report.camera_matrix = k;
  report.coefficients = distortion;
  report.intrinsics = intrinsic_values(report.model, calibration.camera_matrix, calibration.distortion_coeffs);
  report.sigmas.assign(report.intrinsics.size(), 0.0);
  if (report.determined) {
    for (size_t i = 0; i < report.sigmas.size(); ++i) {
      const int at = static_cast<int>(i);
      report.sigmas[i] = report.corner_noise * std::sqrt(std::max(0.0, support.unit_covariance(at, at)));
    }
  }

  // The views: errors at the estimated poses, tilts, outlines and the picture they cover.
  cv::Mat1b covered = cv::Mat1b::zeros(std::max(1, report.image_size.height), std::max(1, report.image_size.width));
  std::vector<double> view_rms;
  std::vector<cv::Point2d> projected;
  for (size_t view = 0; view < calibration.object_views.size(); ++view) {
    ViewFigures figures;
    project_lens_points(report.model, calibration.object_views[view], calibration.rvecs[view],
                        calibration.tvecs[view], calibration.camera_matrix, calibration.distortion_coeffs, projected);
    const cv::Mat found = calibration.image_views[view];
    double squares = 0.0;
    for (size_t i = 0; i < projected.size(); ++i) {
      const cv::Vec2f corner = found.at<cv::Vec2f>(static_cast<int>(i));
      figures.corners.emplace_back(corner[0], corner[1]);
      figures.residuals.push_back(figures.corners.back() - projected[i]);
      const double error = std::hypot(figures.residuals.back().x, figures.residuals.back().y);
      squares += error * error;
      figures.largest_error = std::max(figures.largest_error, error);
    }
    figures.rms = projected.empty() ? 0.0 : std::sqrt(squares / projected.size());
    view_rms.push_back(figures.rms);

    // The board's normal, turned towards the camera (whose optical axis is +z).
    cv::Vec3d normal = board_normal(calibration.rvecs[view]);
    if (normal[2] > 0.0) normal = -normal;
    const double sideways = std::hypot(normal[0], normal[1]);
    figures.tilt_deg = std::atan2(sideways, -normal[2]) * 180.0 / CV_PI;
    figures.tilt_direction_deg = sideways > 0.0 ? std::atan2(normal[1], normal[0]) * 180.0 / CV_PI : 0.0;

    std::vector<cv::Point2f> corners(figures.corners.begin(), figures.corners.end()), hull;
    if (!corners.empty()) cv::convexHull(corners, hull);
    std::vector<cv::Point> polygon;
    for (const cv::Point2f& p : hull) {
      figures.outline.emplace_back(p.x, p.y);
      polygon.emplace_back(cvRound(p.x), cvRound(p.y));
    }
    if (polygon.size() >= 3) cv::fillConvexPoly(covered, polygon, cv::Scalar(255));
    report.views.push_back(std::move(figures));
  }
  report.coverage = static_cast<double>(cv::countNonZero(covered)) / covered.total();
  const std::vector<bool> flagged = flag_views(view_rms, report.median_view_rms);
  for (size_t view = 0; view < report.views.size(); ++view) report.views[view].flagged = flagged[view];

  // Where the model holds: the radial curve's peak against the picture's farthest pixel.
  double farthest = 0.0;
  const double right = report.image_size.width - 1.0, bottom = report.image_size.height - 1.0;
  for (const cv::Point2d corner : {cv::Point2d(0, 0), cv::Point2d(right, 0), cv::Point2d(0, bottom),
                                   cv::Point2d(right, bottom)}) {
    farthest = std::max(farthest, std::hypot((corner.x - k(0, 2)) / k(0, 0), (corner.y - k(1, 2)) / k(1, 1)));
  }
  report.radial_limit = find_radial_limit(report.model, distortion, farthest);
  report.fold = find_lens_fold(calibration);

  cv::Mat covariance;
  if (!report.determined || !whole_unit_covariance(calibration, covariance)) covariance.release();
  report.misfit = calibration.misfit;
  report.model_refused = verdict == ReportVerdict::kRefused && !model_describes_lens(calibration.misfit);
  report.uncertainty = map_uncertainty(calibration, covariance, report.corner_noise, report.radial_limit);
  return report;
}

}  // namespace tarvo

#include "trust/model_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "base/failures.h"
#include "run/TarvoCam_Calibrate.h"
#include "trust/calibration_report.h"

namespace tarvo {

namespace {

// A number with `digits` decimals, for the failure line.
std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// The sum of the squared distances between the corners found and the model's projection of
// the board points at the fitted poses, and the number of corners.
double squared_residuals(LensModel model, const std::vector<cv::Mat>& object_views,
                         const std::vector<cv::Mat>& image_views, const std::vector<cv::Mat>& rvecs,
                         const std::vector<cv::Mat>& tvecs, const cv::Mat& camera_matrix, const cv::Mat& distortion,
                         int& points) {
  double sum = 0.0;
  points = 0;
  std::vector<cv::Point2d> projected;
  for (size_t view = 0; view < object_views.size(); ++view) {
    project_lens_points(model, object_views[view], rvecs[view], tvecs[view], camera_matrix, distortion, projected);
    cv::Mat found;
    image_views[view].reshape(2, static_cast<int>(image_views[view].total())).convertTo(found, CV_64FC2);
    for (size_t i = 0; i < projected.size(); ++i) {
      const cv::Vec2d corner = found.at<cv::Vec2d>(static_cast<int>(i));
      const double dx = corner[0] - projected[i].x, dy = corner[1] - projected[i].y;
      sum += dx * dx + dy * dy;
    }
    points += static_cast<int>(projected.size());
  }
  return sum;
}

// The union of the views' corner hulls, as a mask of the picture.
cv::Mat1b boards_area(const CalibrationResult& calibration) {
  const cv::Size size = calibration.image_size;
  cv::Mat1b covered = cv::Mat1b::zeros(std::max(1, size.height), std::max(1, size.width));
  for (const cv::Mat& view : calibration.image_views) {
    std::vector<cv::Point2f> corners, hull;
    view.reshape(2, static_cast<int>(view.total())).copyTo(corners);
    if (corners.size() < 3) continue;
    cv::convexHull(corners, hull);
    std::vector<cv::Point> polygon;
    for (const cv::Point2f& p : hull) polygon.emplace_back(cvRound(p.x), cvRound(p.y));
    cv::fillConvexPoly(covered, polygon, cv::Scalar(255));
  }
  return covered;
}

}  // namespace

cv::Matx33d align_fits(const std::vector<cv::Mat>& written_rvecs, const std::vector<cv::Mat>& other_rvecs) {
  cv::Matx33d sum = cv::Matx33d::zeros();
  for (size_t view = 0; view < written_rvecs.size() && view < other_rvecs.size(); ++view) {
    cv::Matx33d written, other;
    cv::Rodrigues(written_rvecs[view], written);
    cv::Rodrigues(other_rvecs[view], other);
    sum += other * written.t();
  }
  // The nearest rotation to the mean: U V^T of its singular value decomposition, with the
  // sign that keeps it a rotation.
  cv::Matx33d u, vt;
  cv::Matx31d w;
  cv::SVD::compute(sum, w, u, vt);
  cv::Matx33d rotation = u * vt;
  if (cv::determinant(rotation) < 0.0) {
    const cv::Matx33d flip(1, 0, 0, 0, 1, 0, 0, 0, -1);
    rotation = u * flip * vt;
  }
  return rotation;
}

void compare_projections(const CalibrationResult& written, const RayProjection& project_other, ModelMisfit& misfit) {
  const LensModel model = written.model;
  const cv::Size size = written.image_size;
  const cv::Matx33d k = written.camera_matrix;
  const LensCoefficients coefficients = lens_coefficients(written.distortion_coeffs);

  // The written model's rays: on the rising part of its radial curve only.
  double farthest = 0.0;
  const double right = size.width - 1.0, bottom = size.height - 1.0;
  for (const cv::Point2d corner : {cv::Point2d(0, 0), cv::Point2d(right, 0), cv::Point2d(0, bottom),
                                   cv::Point2d(right, bottom)}) {
    farthest = std::max(farthest, std::hypot((corner.x - k(0, 2)) / k(0, 0), (corner.y - k(1, 2)) / k(1, 1)));
  }
  const RadialLimit limit = find_radial_limit(model, coefficients, farthest);

  const double step = kMisfitGridStep * std::max(1, size.width) / 640.0;
  const int columns = static_cast<int>(right / step) + 1, rows = static_cast<int>(bottom / step) + 1;
  std::vector<cv::Point2d> pixels;
  std::vector<cv::Point3d> rays;
  int unreachable = 0;
  const auto add_pixel = [&](const cv::Point2d& pixel) {
    cv::Point2d ray;
    if (!unproject_pixel(model, k, coefficients, limit, pixel, ray)) return false;
    pixels.push_back(pixel);
    rays.emplace_back(ray.x, ray.y, 1.0);
    return true;
  };
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      if (!add_pixel(cv::Point2d(column * step, row * step))) ++unreachable;
    }
  }
  misfit.unreachable_share = columns * rows > 0 ? static_cast<double>(unreachable) / (columns * rows) : 0.0;
  const size_t grid = pixels.size();
  // Next to the fold of the written model's radial curve its rays run away from the lens's in
  // a band a few pixels wide, which the grid steps over: rings of pixels just inside the fold,
  // a pixel apart, inside the picture.
  if (limit.folds) {
    for (double inside : kFoldRingsPx) {
      const double radius = limit.reach * k(0, 0) - inside;
      if (radius <= 0.0) continue;
      const int count = static_cast<int>(2.0 * CV_PI * radius) + 1;
      for (int i = 0; i < count; ++i) {
        const double angle = 2.0 * CV_PI * i / count;
        const cv::Point2d pixel(k(0, 2) + radius * std::cos(angle),
                                k(1, 2) + radius * (k(1, 1) / k(0, 0)) * std::sin(angle));
        if (pixel.x >= 0.0 && pixel.y >= 0.0 && pixel.x <= right && pixel.y <= bottom) add_pixel(pixel);
      }
    }
  }
  const size_t sampled = pixels.size();
  // The corners seen, where both fits were measured; then the picture's centre.
  for (const cv::Mat& view : written.image_views) {
    cv::Mat corners;
    view.reshape(2, static_cast<int>(view.total())).convertTo(corners, CV_64FC2);
    for (int i = 0; i < corners.rows; ++i) add_pixel(cv::Point2d(corners.at<cv::Vec2d>(i)[0], corners.at<cv::Vec2d>(i)[1]));
  }
  const size_t seen = pixels.size();
  const cv::Point2d centre(right / 2.0, bottom / 2.0);
  add_pixel(centre);
  if (rays.empty()) return;

  std::vector<cv::Point2d> other;
  project_other(rays, other);
  const auto distance_at = [&](size_t p) {
    const double distance = std::hypot(other[p].x - pixels[p].x, other[p].y - pixels[p].y);
    // A ray the other model sends nowhere (not a number) is as far off as can be.
    return std::isfinite(distance) ? distance : HUGE_VAL;
  };
  const cv::Mat1b area = boards_area(written);
  std::vector<double> distances, inside;
  for (size_t p = 0; p < sampled; ++p) {
    const double d = distance_at(p);
    if (p < grid) distances.push_back(d);
    if (d > misfit.picture_largest_px || p == 0) {
      misfit.picture_largest_px = d;
      misfit.picture_where = pixels[p];
    }
    if (!area(cvRound(pixels[p].y), cvRound(pixels[p].x))) continue;
    if (p < grid) inside.push_back(d);
    if (d > misfit.boards_px) {
      misfit.boards_px = d;
      misfit.boards_where = pixels[p];
    }
  }
  for (size_t p = sampled; p < seen; ++p) misfit.corners_px = std::max(misfit.corners_px, distance_at(p));
  if (seen < pixels.size() && pixels.back() == centre) misfit.centre_px = distance_at(pixels.size() - 1);
  if (!inside.empty()) {
    const size_t high = std::min(inside.size() - 1, static_cast<size_t>(0.95 * inside.size()));
    std::nth_element(inside.begin(), inside.begin() + static_cast<long>(high), inside.end());
    misfit.boards_p95_px = inside[high];
  }
  if (distances.empty()) return;
  const size_t middle = distances.size() / 2;
  std::nth_element(distances.begin(), distances.begin() + static_cast<long>(middle), distances.end());
  misfit.picture_median_px = distances[middle];
}

ModelMisfit measure_misfit_against(const CalibrationResult& calibration, LensModel richer) {
  const LensModel model = calibration.model;
  ModelMisfit misfit;
  misfit.model = model;
  misfit.richer = richer;
  if (calibration.object_views.empty()) return misfit;

  cv::Mat camera_matrix, distortion;
  std::vector<cv::Mat> rvecs, tvecs;
  try {
    refit_lens(richer, model, calibration.camera_matrix, calibration.distortion_coeffs, kRicherFitSteps,
               calibration.object_views, calibration.image_views, calibration.image_size, camera_matrix, distortion,
               rvecs, tvecs);
  } catch (const ECalibrationError&) {
    // A richer fit that fails says nothing about the written one.
    return misfit;
  }

  int points = 0;
  const double written_squares =
      squared_residuals(model, calibration.object_views, calibration.image_views, calibration.rvecs,
                        calibration.tvecs, calibration.camera_matrix, calibration.distortion_coeffs, points);
  const double richer_squares = squared_residuals(richer, calibration.object_views, calibration.image_views, rvecs,
                                                  tvecs, camera_matrix, distortion, points);
  if (points == 0) return misfit;
  misfit.rms = std::sqrt(written_squares / points);
  misfit.richer_rms = std::sqrt(richer_squares / points);
  const int free_coordinates =
      2 * points - intrinsic_count(richer) - kPoseColumns * static_cast<int>(calibration.object_views.size());
  const double richer_variance = free_coordinates > 0 ? richer_squares / free_coordinates : 0.0;
  const double beyond = written_squares - richer_squares;
  // Corners without any noise (a test's exact projections) leave no variance: any excess then
  // is the model's.
  misfit.excess = richer_variance > 1e-300 ? beyond / richer_variance : (beyond > 0.0 ? HUGE_VAL : 0.0);

  // Does the richer model's own radial curve fold before the farthest corner seen? Beyond its
  // fold it swings wherever the corners let it, and is no reference there.
  const cv::Matx33d richer_k = camera_matrix;
  double farthest_corner = 0.0;
  for (const cv::Mat& view : calibration.image_views) {
    cv::Mat corners;
    view.reshape(2, static_cast<int>(view.total())).convertTo(corners, CV_64FC2);
    for (int i = 0; i < corners.rows; ++i) {
      const cv::Vec2d c = corners.at<cv::Vec2d>(i);
      farthest_corner = std::max(
          farthest_corner, std::hypot((c[0] - richer_k(0, 2)) / richer_k(0, 0), (c[1] - richer_k(1, 2)) / richer_k(1, 1)));
    }
  }
  const RadialLimit richer_limit = find_radial_limit(richer, lens_coefficients(distortion), farthest_corner);
  misfit.richer_folds = richer_limit.folds && richer_limit.reach <= farthest_corner;

  const cv::Matx33d alignment = align_fits(calibration.rvecs, rvecs);
  const cv::Mat no_turn = cv::Mat::zeros(3, 1, CV_64F);
  compare_projections(calibration,
                      [&](const std::vector<cv::Point3d>& rays, std::vector<cv::Point2d>& pixels) {
                        std::vector<cv::Point3d> turned;
                        for (const cv::Point3d& ray : rays) {
                          const cv::Vec3d t = alignment * cv::Vec3d(ray.x, ray.y, ray.z);
                          turned.emplace_back(t[0], t[1], t[2]);
                        }
                        project_lens_points(richer, cv::Mat(turned), no_turn, no_turn, camera_matrix, distortion,
                                            pixels);
                      },
                      misfit);
  misfit.richer_camera_matrix = camera_matrix;
  misfit.richer_distortion = distortion;
  misfit.richer_rvecs = rvecs;
  misfit.measured = true;
  return misfit;
}

ModelMisfit measure_model_misfit(const CalibrationResult& calibration) {
  LensModel richer;
  if (!richer_lens_model(calibration.model, richer)) {
    ModelMisfit misfit;
    misfit.model = calibration.model;
    return misfit;
  }
  const ModelMisfit misfit = measure_misfit_against(calibration, richer);
  // A reference that folds before the farthest corner is none; nor is one that refuses while
  // fitting the corners worse than the written model (a fit that did not converge).
  const bool trusted = misfit.measured && !misfit.richer_folds;
  if (trusted && model_describes_lens(misfit)) return misfit;
  const bool refusal_trusted = trusted && misfit.richer_rms <= misfit.rms;
  // The rational reference may swing where the corners leave it free (its ratio of
  // polynomials folds, or turns at the rim of the boards' area): before a refusal, or when it
  // is no reference, the fisheye model, whose angle polynomial does not swing so, is asked too.
  // It must fit the corners at least as well as the written model, or it did not converge.
  if (calibration.model == LensModel::kStandard) {
    const ModelMisfit fisheye = measure_misfit_against(calibration, LensModel::kFisheye);
    const bool fisheye_trusted = fisheye.measured && !fisheye.richer_folds && fisheye.richer_rms <= fisheye.rms;
    if (fisheye_trusted && (!refusal_trusted || model_describes_lens(fisheye))) return fisheye;
  }
  if (refusal_trusted) return misfit;
  // No reference to trust: the check says nothing.
  ModelMisfit unmeasured;
  unmeasured.model = calibration.model;
  unmeasured.richer = richer;
  return unmeasured;
}

bool model_describes_lens(const ModelMisfit& misfit) {
  return !misfit.measured || !(misfit.boards_px > kLargestBoardsMisfitPx) || !(misfit.excess > kLeastMisfitExcess);
}

void require_model_describes_lens(const ModelMisfit& misfit) {
  if (model_describes_lens(misfit)) return;
  std::string parameters;
  for (const std::string& name : intrinsic_names(misfit.model)) parameters += (parameters.empty() ? "" : " ") + name;
  const std::string richer = lens_model_name(misfit.richer);
  const std::string fisheye_too =
      misfit.richer == LensModel::kFisheye ? "" : " (`--model fisheye` for lenses wider than about 120 degrees)";
  throw ECalibrationError(
      "the lens model (" + parameters + ") does not describe this lens: where the boards were, it is up to " +
      fixed(misfit.boards_px, 2) + " px off a model that follows the lens (the " + richer +
      " model, fitted to the same corners), and it fits the corners to RMS " + fixed(misfit.rms, 3) +
      " px where that one reaches " + fixed(misfit.richer_rms, 3) +
      " px; no parameter file was written. The lens is too wide for this model: calibrate it with `TarvoCam_Replay "
      "--model " + richer + "` on the camera's device" + fisheye_too);
}

cv::Mat1b boards_area_mask(const CalibrationResult& calibration) { return boards_area(calibration); }

}  // namespace tarvo

#include "trust/calibration_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "base/failures.h"

namespace tarvo {

namespace {

// Columns of cv::projectPoints' Jacobian: rotation 0-2, translation 3-5, fx 6, fy 7, cx 8,
// cy 9, then the distortion coefficients.
constexpr int kJacobianFx = 6;
constexpr int kJacobianFy = 7;
constexpr int kJacobianCx = 8;

// A pivot below this fraction of its diagonal element means the matrix is singular as far as
// double precision can tell: the direction it belongs to is not determined by the views.
constexpr double kSmallestRelativePivot = 1e-12;

// Systems up to this size keep a solve's scratch on the stack: the judgement's and the
// collection guide's, which runs on every frame and must not allocate.
constexpr int kScratchOnStack = 8;

}  // namespace

bool solve_positive_definite(int n, double* a, int columns, double* b) {
  double stack[2 * kScratchOnStack];
  std::vector<double> heap;
  double* scale = stack;
  if (n > kScratchOnStack) {
    heap.resize(2 * static_cast<size_t>(n));
    scale = heap.data();
  }
  double* y = scale + n;
  for (int i = 0; i < n; ++i) {
    const double diagonal = a[i * n + i];
    if (!std::isfinite(diagonal) || !(diagonal > 0.0)) return false;
    scale[i] = 1.0 / std::sqrt(diagonal);
  }
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) a[i * n + j] *= scale[i] * scale[j];
  }
  // Lower triangle of `a` becomes L with A = L L^T.
  for (int j = 0; j < n; ++j) {
    double pivot = a[j * n + j];
    for (int k = 0; k < j; ++k) pivot -= a[j * n + k] * a[j * n + k];
    if (!(pivot > kSmallestRelativePivot)) return false;
    const double root = std::sqrt(pivot);
    a[j * n + j] = root;
    for (int i = j + 1; i < n; ++i) {
      double value = a[i * n + j];
      for (int k = 0; k < j; ++k) value -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = value / root;
    }
  }
  for (int c = 0; c < columns; ++c) {
    // Scaled system: (S A S) (S^-1 x) = S b.
    for (int i = 0; i < n; ++i) {
      double value = b[i * columns + c] * scale[i];
      for (int k = 0; k < i; ++k) value -= a[i * n + k] * y[k];
      y[i] = value / a[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
      double value = y[i];
      for (int k = i + 1; k < n; ++k) value -= a[k * n + i] * y[k];
      y[i] = value / a[i * n + i];
    }
    for (int i = 0; i < n; ++i) b[i * columns + c] = y[i] * scale[i];
  }
  return true;
}

namespace {

// A number with `digits` decimals, for the failure line.
std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace

cv::Vec3d board_normal(const cv::Mat& rvec) {
  cv::Matx33d rotation;
  cv::Rodrigues(rvec, rotation);
  return cv::Vec3d(rotation(0, 2), rotation(1, 2), rotation(2, 2));
}

double plane_angle_deg(const cv::Vec3d& a, const cv::Vec3d& b) {
  return std::atan2(cv::norm(a.cross(b)), std::abs(a.dot(b))) * 180.0 / CV_PI;
}

void intrinsics_of_projection_row(const double* row, double* intrinsics) {
  // The focal length moves fx and fy together.
  intrinsics[0] = row[kJacobianFx] + row[kJacobianFy];
  for (int i = 1; i < kIntrinsics; ++i) intrinsics[i] = row[kJacobianCx + i - 1];
}

ViewSupport measure_view_support(const std::vector<cv::Mat>& object_views, const std::vector<cv::Mat>& rvecs,
                                 const std::vector<cv::Mat>& tvecs, const cv::Mat& camera_matrix,
                                 const cv::Mat& distortion_coeffs, double rms, LensModel model) {
  ViewSupport support;
  const int intrinsics = intrinsic_count(model);
  support.unit_covariance = cv::Mat1d::zeros(intrinsics, intrinsics);
  const size_t views = object_views.size();
  int points = 0;
  for (const cv::Mat& view : object_views) points += static_cast<int>(view.total());
  support.corner_noise = corner_noise_from_rms(rms, points, intrinsics + kPose * static_cast<int>(views));
  support.noise_used = std::max(kReferenceCornerNoise, support.corner_noise);
  const cv::Matx33d k = camera_matrix;
  support.focal_length = k(0, 0);
  if (!std::isfinite(support.focal_length) || !(support.focal_length > 0.0)) return support;

  for (size_t i = 0; i < views; ++i) {
    for (size_t j = i + 1; j < views; ++j) {
      support.largest_plane_angle_deg =
          std::max(support.largest_plane_angle_deg, plane_angle_deg(board_normal(rvecs[i]), board_normal(rvecs[j])));
    }
  }

  // Normal equations J^T J of the whole calibration, by blocks: U for the intrinsics, and for
  // each view its pose block V and coupling W. The intrinsics' block of the inverse is the
  // inverse of the Schur complement U - sum W V^-1 W^T.
  cv::Mat1d schur = cv::Mat1d::zeros(intrinsics, intrinsics);
  cv::Mat1d coupling(intrinsics, kPose);
  cv::Mat1d solved(kPose, intrinsics);
  std::vector<cv::Point2d> projected;
  cv::Mat jacobian;
  for (size_t view = 0; view < views; ++view) {
    project_lens_points(model, object_views[view], rvecs[view], tvecs[view], camera_matrix, distortion_coeffs,
                        projected, &jacobian);
    cv::Matx<double, kPose, kPose> pose_block = cv::Matx<double, kPose, kPose>::zeros();
    coupling.setTo(0.0);
    for (int row = 0; row < jacobian.rows; ++row) {
      const double* d = jacobian.ptr<double>(row);
      const double* intrinsic = d + kPoseColumns;
      for (int a = 0; a < intrinsics; ++a) {
        for (int b = 0; b < intrinsics; ++b) schur(a, b) += intrinsic[a] * intrinsic[b];
        for (int b = 0; b < kPose; ++b) coupling(a, b) += intrinsic[a] * d[b];
      }
      for (int a = 0; a < kPose; ++a) {
        for (int b = 0; b < kPose; ++b) pose_block(a, b) += d[a] * d[b];
      }
    }

    // schur -= W V^-1 W^T, with V^-1 W^T from a solve.
    cv::transpose(coupling, solved);
    if (!solve_positive_definite(kPose, pose_block.val, intrinsics, solved[0])) return support;
    for (int a = 0; a < intrinsics; ++a) {
      for (int b = 0; b < intrinsics; ++b) {
        double product = 0.0;
        for (int c = 0; c < kPose; ++c) product += coupling(a, c) * solved(c, b);
        schur(a, b) -= product;
      }
    }
  }

  cv::Mat1d covariance = cv::Mat1d::eye(intrinsics, intrinsics);
  if (!solve_positive_definite(intrinsics, schur[0], intrinsics, covariance[0])) return support;
  // Element (0, 0) of the inverse of the Schur complement is the variance of the focal
  // length for unit corner noise.
  if (!(covariance(0, 0) > 0.0)) return support;
  support.unit_covariance = covariance;
  support.focal_length_sigma = support.noise_used * std::sqrt(covariance(0, 0));
  support.focal_length_determined = true;
  return support;
}

double corner_noise_from_rms(double rms, int points, int parameters) {
  const int free_coordinates = 2 * points - parameters;
  if (!std::isfinite(rms) || !(rms > 0.0) || free_coordinates <= 0) return 0.0;
  return rms * std::sqrt(static_cast<double>(points) / free_coordinates);
}

void require_views_determine_camera(const ViewSupport& support, int views) {
  const double relative =
      support.focal_length_determined ? support.focal_length_sigma / support.focal_length : HUGE_VAL;
  const bool parallel = support.largest_plane_angle_deg < kSmallestPlaneAngleDeg;
  if (!parallel && relative <= kLargestFocalUncertainty) return;
  // Views that would pass with corners good to the reference noise: their geometry is fine,
  // and only the corners' noise leaves the focal length uncertain.
  const bool noisy = !parallel && support.focal_length_determined &&
                     support.reference_focal_length_sigma() / support.focal_length <= kLargestFocalUncertainty;

  const std::string percent = relative < 0.1 ? fixed(100.0 * relative, 1) : fixed(100.0 * relative, 0);
  // The noise as the run saw it: the reference noise keeps its one decimal.
  const std::string corners = support.noise_used > kReferenceCornerNoise
                                  ? "this run's corners, good to " + fixed(support.noise_used, 2) + " px"
                                  : "corners good to " + fixed(kReferenceCornerNoise, 1) + " px";
  const std::string uncertainty =
      relative < 1.0 ? " is uncertain by " + percent + " % (one standard deviation for " + corners +
                           "; good views give under " + fixed(100.0 * kLargestFocalUncertainty, 0) + " %)"
                     : " is not determined at all";
  const std::string focal = "the focal length of " + fixed(support.focal_length, 1) + " px";
  const std::string angle = fixed(support.largest_plane_angle_deg, 1) + " degrees";
  const std::string not_written = "; no parameter file was written. ";
  const std::string advice =
      not_written +
      "Take the views again and tilt the board by some 20 to 45 degrees, in a different direction (left, right, "
      "up, down) for each view";
  const std::string count = "the " + std::to_string(views) + " views";
  if (parallel) {
    throw ECalibrationError(count + " do not determine the camera: the board faced the camera at nearly the same " +
                            "angle in every view (the board planes differ by at most " + angle + "), so " + focal +
                            uncertainty + advice);
  }
  if (noisy) {
    throw ECalibrationError(count + " do not determine the camera well enough: " + focal + uncertainty +
                            ", because the corners are noisy (RMS " + fixed(support.corner_noise * std::sqrt(2.0), 2) +
                            " px), although the board planes differ by up to " + angle +
                            ", enough for corners good to " + fixed(kReferenceCornerNoise, 1) + " px" + not_written +
                            "Take the views again with sharper corners: hold the board still while accepting, light "
                            "it evenly without glare, focus the camera on it, and use a flat print");
  }
  throw ECalibrationError(count + " do not determine the camera well enough: " + focal + uncertainty +
                          ", with board planes that differ by at most " + angle + advice +
                          ", and let it fill more of the picture");
}

}  // namespace tarvo

// Whether the views of a calibration determine the camera. A chessboard calibration fits its
// model to the corners whatever views it is given, and its RMS reprojection error says how
// well the model fits them, not how well they pin the model down: ten views of a board whose
// plane faces the camera at one angle fit to a few hundredths of a pixel while the focal
// length is 20 % or even 100 % off. This check runs after the calibration and before anything
// is written, and ends the run when the views cannot tell the focal length.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "trust/lens_model.h"

namespace tarvo {

// Intrinsics as the standard model's calibration estimates them with a fixed aspect ratio, in
// this order: the focal length (fx = fy), the principal point cx, cy, and the distortion
// coefficients k1, k2, p1, p2, k3. Other models have their own (see intrinsic_count).
constexpr int kIntrinsics = 8;

// The smallest corner noise, in pixels per coordinate, that the uncertainty of the focal
// length is computed for: what the corners of a printed board held in front of a webcam are
// good to. A run whose residuals show more noise (a dim room, a hand that moves, a blurred
// or warped board) is judged at its own noise. The floor keeps the judgement about geometry
// where the corners fit well: the residuals see only the errors that differ between views,
// and whatever is the same in every view fits away (ten identical views fit each other to the
// sensor noise alone, 0.03 px on rendered views, and would look determined to a few per cent).
constexpr double kReferenceCornerNoise = 0.5;

// What the views of a calibration say about the camera it estimated.
struct ViewSupport {
  // The focal length of the estimate, in pixels (fx; fy equals it but in the fisheye model).
  double focal_length = 0.0;
  // The corner noise that the run's own residuals show, in pixels per coordinate: the RMS
  // reprojection error spread over the coordinates that the fitted parameters leave free.
  double corner_noise = 0.0;
  // The corner noise that the uncertainties below are computed for: the larger of
  // kReferenceCornerNoise and `corner_noise`.
  double noise_used = 0.0;
  // The standard deviation of the focal length, in pixels, for corners with `noise_used`;
  // only meaningful when `focal_length_determined` holds.
  double focal_length_sigma = 0.0;
  // False when the views leave some combination of the intrinsics entirely free, so that the
  // focal length has no finite uncertainty at all.
  bool focal_length_determined = false;
  // The covariance of the model's intrinsics (see intrinsic_names; the eight of kIntrinsics
  // for the standard model) for corners with a noise of 1 px per coordinate, the views' poses
  // marginalised; scale it by noise_used squared. Only meaningful when
  // `focal_length_determined` holds.
  cv::Mat1d unit_covariance = cv::Mat1d::zeros(kIntrinsics, kIntrinsics);
  // The largest angle between the board planes of any two views, in degrees.
  double largest_plane_angle_deg = 0.0;

  // The standard deviation of the focal length for corners good to kReferenceCornerNoise:
  // what the views' geometry alone allows. The uncertainty grows in proportion to the noise.
  double reference_focal_length_sigma() const {
    return noise_used > 0.0 ? focal_length_sigma * (kReferenceCornerNoise / noise_used) : focal_length_sigma;
  }
};

// The largest uncertainty of the focal length, as a fraction of it, that a calibration may
// have. On rendered views tilted by up to 0.4 rad in different directions it is 0.5 % (fx
// 350), 0.8 % (fx 576) and 3.4 % (fx 3000) at the reference noise, and real cameras with well
// tilted views were measured at 0.3 to 2.5 %; the study's good sets (tools/judgement_study,
// docs/judgement_study.md: tilts of 20 to 45 degrees in different directions, corner noise up
// to 0.6 px) give at most 2.5 %. With the plane angle below, the study's 4,800 sets show no
// accepted focal length more than 20 % off, and 99.6 % of the accepted errors within three of
// their standard deviations at 6 %; 5 % refuses 2 % more sets and keeps out only the few 10 %
// off at 1 px of noise, whose errors lie within two of their standard deviations; 8 % lets
// through three times as many sets 10 % off.
constexpr double kLargestFocalUncertainty = 0.06;

// The smallest largest angle, in degrees, between the board planes of two views. A focal
// length needs board planes at an angle: parallel ones leave it free however they are turned
// in their plane or moved, and planes that differ by only 10 to 20 degrees can converge to a
// wrong focal length that looks sure where it landed, because the straight-line uncertainty
// holds only near the truth (in the study, 19 % off with a standard deviation of 3.5 %, at
// 17 degrees and 0.3 px of noise). In the study every set accepted more than 10 % off at
// corner noise up to 0.6 px has planes less than 27 degrees apart, and from 28 degrees on
// there are none, while every good set lies at 57 degrees and more, OpenCV's real sample sets
// at 65, and the degenerate sets (one pose, held still or jittered) at 0 to 2.
constexpr double kSmallestPlaneAngleDeg = 28.0;

// A view's pose as the calibration estimates it: rotation vector (3) and translation (3), the
// first six columns of cv::projectPoints' Jacobian.
constexpr int kPose = 6;

// Solves A X = B in place for a symmetric positive definite A (n x n, row-major) and `columns`
// right-hand sides in B (n x columns), by a Cholesky factorisation of the matrix scaled to a
// unit diagonal, which keeps the pivots of parameters of very different units comparable.
// Returns false, leaving A and B undefined, when A is not positive definite to working
// precision (a pivot under 1e-12 of its diagonal element: a direction the data leave free).
// Written out rather than taken from OpenCV because it must tell a nearly singular system
// apart without ever dividing by zero: the process traps on that. Allocates nothing for n up
// to 8.
bool solve_positive_definite(int n, double* a, int columns, double* b);

// The unit normal of the board plane of a view with rotation vector `rvec`, in camera
// coordinates: the board's z axis turned by the view's rotation.
cv::Vec3d board_normal(const cv::Mat& rvec);

// The angle between two planes with unit normals `a` and `b`, in degrees, 0 to 90. From the
// sine and cosine together: an arc cosine of a rounded-up 1.0000000001 would be an invalid
// operation, which traps.
double plane_angle_deg(const cv::Vec3d& a, const cv::Vec3d& b);

// The eight intrinsics' derivatives (see kIntrinsics) of one row of cv::projectPoints'
// Jacobian `row`, with a fixed aspect ratio: the focal length moves fx and fy together.
void intrinsics_of_projection_row(const double* row, double* intrinsics);

// The corner noise, in pixels per coordinate, that a calibration's RMS reprojection error
// `rms` over `points` corners shows once the `parameters` it fitted are counted: the squared
// residuals of 2 x `points` coordinates, spread over the 2 x `points` - `parameters` that the
// fit left free. 0 when the fit left none free.
double corner_noise_from_rms(double rms, int points, int parameters);

// Measures how well the views determine the camera that the calibration estimated from them.
// `object_views` are the board points of each view, `rvecs` and `tvecs` the poses the
// calibration found, `camera_matrix` (3 x 3, double) and `distortion_coeffs` (double) its
// result in `model`, and `rms` its RMS reprojection error, from which the corner noise comes.
// The uncertainty comes from the model's Jacobian of the projection at the solution: each
// view's six pose parameters couple only to the model's intrinsics, so the intrinsics' block
// of the inverse follows from one 6 x 6 solve per view and one solve of the intrinsics' size
// (8 x 8 for the standard model) instead of the whole 68 x 68 system.
ViewSupport measure_view_support(const std::vector<cv::Mat>& object_views, const std::vector<cv::Mat>& rvecs,
                                 const std::vector<cv::Mat>& tvecs, const cv::Mat& camera_matrix,
                                 const cv::Mat& distortion_coeffs, double rms,
                                 LensModel model = LensModel::kStandard);

// Raises ECalibrationError, in the user's terms and with the figures, unless `support` shows
// that the views determine the camera: a focal length with a finite uncertainty of at most
// kLargestFocalUncertainty of itself at the run's corner noise, from views whose board planes
// differ by at least kSmallestPlaneAngleDeg. The line tells poor geometry (tilt the board
// more) from noisy corners on good geometry (hold it still, light and focus). `views` is the
// number of views, for the message.
void require_views_determine_camera(const ViewSupport& support, int views);

}  // namespace tarvo

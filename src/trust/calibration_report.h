// The figures of the calibration report that TarvoCam_Replay --report writes: how sure the
// result is, where in the picture it holds, and which view spoiled it. Computed from the
// calibration the run kept (CalibrationResult), whatever its verdict, so that a refused run
// and a failed save explain themselves as well as a saved one.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "trust/calibration_check.h"
#include "trust/lens_fold.h"
#include "trust/lens_model.h"
#include "trust/model_check.h"

namespace tarvo {

struct CalibrationResult;

// What became of the calibration, in the words the report's `verdict` key takes.
enum class ReportVerdict { kWritten, kRefused, kNotSaved };

// "written", "refused" or "not saved".
const char* verdict_word(ReportVerdict verdict);

// A view is flagged when its RMS reprojection error exceeds this multiple of the median
// view's: a view of another camera (a lens zoomed by 20 %) comes out at about 4 times the
// median, while the worst view of a good set stays under 2 times it.
constexpr double kFlaggedViewRatio = 2.5;

// ...and also exceeds this many pixels: below it no view is worth taking again, however far
// it stands above views that fit to a few hundredths of a pixel.
constexpr double kFlaggedViewLeastError = 0.1;

// The figures of one accepted view.
struct ViewFigures {
  // The RMS and the largest reprojection error of its corners at the pose the calibration
  // estimated, in pixels.
  double rms = 0.0;
  double largest_error = 0.0;
  // The angle between the board plane and the picture plane (the board's normal against the
  // optical axis), 0 to 90 degrees.
  double tilt_deg = 0.0;
  // The direction in the picture of the board's far side: the way its normal, taken towards
  // the camera, leans; 0 degrees is right, 90 down (the picture's y axis), in -180 to 180.
  double tilt_direction_deg = 0.0;
  // True when the view's error stands far above the others' (see kFlaggedViewRatio).
  bool flagged = false;
  // The corners as found, and the residuals found minus projected, in pixels.
  std::vector<cv::Point2d> corners;
  std::vector<cv::Point2d> residuals;
  // The view's outline on the picture: the convex hull of its corners.
  std::vector<cv::Point2d> outline;
};

// Where the fitted model's radial curve (see radial_curve: r (1 + k1 r^2 + k2 r^4 + k3 r^6)
// for the standard model) stops increasing: beyond it the curve folds back, and pixels
// farther out than its peak cannot be reached by any ray.
struct RadialLimit {
  // False when the curve rises over every radius that matters (up to the model's
  // radial_abscissa_limit: kLargestRadius for the standard model).
  bool folds = false;
  // The undistorted normalised radius where it peaks, and the distorted radius it reaches
  // there: the farthest a pixel may lie from the principal point, in focal lengths.
  double peak_radius = 0.0;
  double reach = 0.0;
  // The curve's abscissa at its peak (see radial_curve): the radius itself, or the angle off
  // the axis for the fisheye model.
  double peak_abscissa = 0.0;
  // The distorted normalised radius of the picture's farthest pixel.
  double farthest_pixel = 0.0;
};

// The undistorted normalised radius up to which the radial curve is searched for its peak:
// 80 degrees off the optical axis, past any lens this program calibrates.
constexpr double kLargestRadius = 5.67;

// The projection uncertainty over the picture: for each pixel of a grid, the standard
// deviation in its worst direction of where a far point seen there would be projected, for
// the run's corner noise. -1 where the model cannot reach the pixel.
struct UncertaintyMap {
  // Rows and columns of the grid, pixel (u, v) = (col * step_x, row * step_y); the last
  // column and row lie on the picture's last pixels.
  cv::Mat1d sigma_px;
  double step_x = 0.0;
  double step_y = 0.0;
  // False when the views do not determine the camera: no map at all.
  bool determined = false;
  // The figures at the picture's centre pixel and its four corner pixels (top left, top
  // right, bottom left, bottom right), and the largest over every reachable pixel of the
  // picture (the grid's, and that of every pixel where it can peak between the grid's points:
  // the picture's border and the fold of the radial curve); -1 where unreachable.
  double centre = -1.0;
  double corners[4] = {-1.0, -1.0, -1.0, -1.0};
  double largest = 0.0;
  // The share of the grid's pixels that the model cannot reach, 0 to 1.
  double unreachable_share = 0.0;
};

// Columns of the uncertainty grid for a picture `width` pixels wide; the rows follow from the
// picture's shape.
constexpr int kUncertaintyGridColumns = 81;

// Everything the report shows.
struct CalibrationReport {
  ReportVerdict verdict = ReportVerdict::kWritten;
  // The failure line that ended the run ("ECalibrationError: ..."), empty after a save.
  std::string failure_line;
  cv::Size image_size;
  double rms = 0.0;
  // The corner noise the standard deviations and the map are for: the run's own, from its
  // residuals, px per coordinate.
  double corner_noise = 0.0;
  // The lens model, its intrinsics (see intrinsic_names) and their standard deviations for
  // `corner_noise`; the deviations only when `determined` holds.
  LensModel model = LensModel::kStandard;
  std::vector<double> intrinsics;
  std::vector<double> sigmas;
  // The same estimate as a camera matrix and the model's coefficients.
  cv::Matx33d camera_matrix = cv::Matx33d::eye();
  LensCoefficients coefficients = LensCoefficients::all(0.0);
  bool determined = false;
  // The largest angle between the board planes of two views, in degrees.
  double largest_plane_angle_deg = 0.0;
  // The share of the picture inside the union of the views' outlines, 0 to 1.
  double coverage = 0.0;
  // The views, in the order they were accepted.
  std::vector<ViewFigures> views;
  // The median view's RMS error, which flagging compares with.
  double median_view_rms = 0.0;
  RadialLimit radial_limit;
  // Where the model folds (the radial curve turning back, or the tangential terms turning the
  // map over), against the picture and the boards.
  LensFold fold;
  UncertaintyMap uncertainty;
  // How far the model is from a richer one fitted to the same corners, as the run measured
  // it (not measured when the views were refused first), and whether that refused the result.
  ModelMisfit misfit;
  bool model_refused = false;
};

// Computes the report of `calibration`, which has at least been calibrated; `verdict` and
// `failure_line` say what became of it. Never computes a non-finite number: what the views
// leave undetermined is marked so.
CalibrationReport make_calibration_report(const CalibrationResult& calibration, ReportVerdict verdict,
                                          const std::string& failure_line);

// The RMS error of each view and which of them are flagged: a view whose error exceeds
// kFlaggedViewRatio times the median view's and kFlaggedViewLeastError.
std::vector<bool> flag_views(const std::vector<double>& view_rms, double& median);

// The radial curve's limit for the coefficients `d` of `model`, with `farthest_pixel` the
// distorted normalised radius of the picture's farthest pixel. `peak_radius` is the ray's
// undistorted normalised radius whatever the curve's abscissa.
RadialLimit find_radial_limit(LensModel model, const LensCoefficients& d, double farthest_pixel);

// The same for the standard model's `distortion` (k1, k2, p1, p2, k3).
RadialLimit find_radial_limit(const cv::Vec<double, 5>& distortion, double farthest_pixel);

// The normalised ray (x, y, 1) that the model (camera matrix `k`, coefficients `d`) projects
// to `pixel`, on the rising part of its radial curve; false when no such ray exists.
bool unproject_pixel(LensModel model, const cv::Matx33d& k, const LensCoefficients& d, const RadialLimit& limit,
                     cv::Point2d pixel, cv::Point2d& ray);

// The same for the standard model's `distortion` (k1, k2, p1, p2, k3).
bool unproject_pixel(const cv::Matx33d& k, const cv::Vec<double, 5>& distortion, const RadialLimit& limit,
                     cv::Point2d pixel, cv::Point2d& ray);

// The unit covariance of the whole calibration (the model's intrinsics, then six pose
// parameters per view: rotation, translation) for corners with 1 px of noise per coordinate,
// the inverse of the normal equations built from the model's projection Jacobian. False, leaving
// `covariance` empty, when the views leave some combination free.
bool whole_unit_covariance(const CalibrationResult& calibration, cv::Mat& covariance);

}  // namespace tarvo

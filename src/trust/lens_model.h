// The lens models the program calibrates: what each one's parameters are and are called, how
// it is fitted to the views, how it projects, how its parameters move a projection, how its
// coefficients are stored and how a picture is undistorted with it. Everything after the
// calibration asks this module instead of knowing the models itself.
//
// - standard: the focal length f (fx = fy), the principal point, and k1 k2 p1 p2 k3 of
//   OpenCV's polynomial model. Follows lenses up to some 80 degrees across.
// - rational: f, the principal point, and k1 k2 p1 p2 k3 k4 k5 k6 of OpenCV's rational
//   model, whose ratio of polynomials follows wide lenses of 90 to 130 degrees.
// - fisheye: fx, fy, the principal point, and k1 k2 k3 k4 of the angle polynomial
//   theta_d = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8) of cv::fisheye,
//   which holds to 180 degrees across and beyond.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tarvo {

// The lens model of a calibration.
enum class LensModel { kStandard, kRational, kFisheye };

// The model's name as the command line and the report's YAML take it: "standard", "rational",
// "fisheye".
const char* lens_model_name(LensModel model);

// Sets `model` to the model named `name` and returns true; false, leaving it as it is, for
// any other name.
bool parse_lens_model(const std::string& name, LensModel& model);

// The names that parse_lens_model takes, for a message: "standard, rational or fisheye".
std::string lens_model_choices();

// The model that follows more lenses than `model`, to check a calibration's model against on
// the same corners: rational for the standard model, fisheye for the rational one. False for
// the fisheye model, which has none beyond it.
bool richer_lens_model(LensModel model, LensModel& richer);

// The number of distortion coefficients: 5, 8 or 4, the rows of the coefficients' matrix.
int distortion_count(LensModel model);

// The number of intrinsic parameters that the calibration estimates: the focal length or
// lengths, the principal point and the distortion coefficients. 8, 11 and 8.
int intrinsic_count(LensModel model);

// The short names of the intrinsics, in their order: "f", "cx", "cy", "k1", "k2", "p1", "p2",
// "k3" (and "k4", "k5", "k6" for rational); "fx", "fy", "cx", "cy", "k1" to "k4" for fisheye.
std::vector<std::string> intrinsic_names(LensModel model);

// The intrinsics' names for a reader, in the same order: "focal length f", "principal point
// cx", "k1 (radial)", "p1 (tangential)", "k4 (radial, denominator)", "k1 (angle)", ...
std::vector<std::string> intrinsic_labels(LensModel model);

// True for the intrinsics measured in pixels: the focal lengths and the principal point.
bool intrinsic_in_pixels(LensModel model, int index);

// Where among the intrinsics the principal point's cx (cy follows) and the first distortion
// coefficient stand.
int principal_point_index(LensModel model);
int first_coefficient_index(LensModel model);

// The intrinsics of a calibration, in the order of intrinsic_names, from its camera matrix and
// distortion coefficients (double).
std::vector<double> intrinsic_values(LensModel model, const cv::Mat& camera_matrix, const cv::Mat& distortion_coeffs);

// True when the focal length is one parameter (fx = fy): intrinsic 0 is f. Otherwise
// intrinsics 0 and 1 are fx and fy.
bool fixes_aspect_ratio(LensModel model);

// The node name of the distortion coefficients in the distortion file: "Tarvo_Distortion",
// or "Tarvo_Fisheye_Distortion" for the fisheye model, so that a reader of five polynomial
// coefficients fails on a fisheye file instead of taking k1 k2 k3 k4 for k1 k2 p1 p2.
const char* distortion_node_name(LensModel model);

// The distortion model's name in a ROS camera_info: "plumb_bob", "rational_polynomial",
// "equidistant".
const char* ros_distortion_model(LensModel model);

// For its lifetime the floating-point traps are off, and on again after as they were. Only
// around cv::fisheye's and the rational model's fits and projections, and the search for a
// model's fold: from a poor start, at the optical axis or at a pole of the rational model
// their inner steps may divide by zero or take a root of a negative number, which they
// survive (the values are checked after) but a trap would end the process on.
class TrapsMasked {
 public:
  TrapsMasked();
  ~TrapsMasked();
  TrapsMasked(const TrapsMasked&) = delete;
  TrapsMasked& operator=(const TrapsMasked&) = delete;

 private:
  int previous_;
};

// Calibrates `model` from the views with the program's flags and stopping rule. `object_views`
// and `image_views` hold one matrix of points per view (N x 1, three and two channels).
// `camera_matrix` (double, 3 x 3) comes in holding the aspect ratio fx / fy that the standard
// and rational fits keep (the fisheye fit estimates fx and fy apart: cv::fisheye has no fixed
// aspect ratio); it becomes the estimate. `distortion_coeffs` becomes the model's
// coefficients (double, distortion_count x 1), `rvecs` and `tvecs` the views' poses (double,
// 3 x 1 each). Returns the RMS reprojection error. A fit that fails or ends in values that
// are not finite raises ECalibrationError.
double calibrate_lens(LensModel model, const std::vector<cv::Mat>& object_views,
                      const std::vector<cv::Mat>& image_views, cv::Size image_size, cv::Mat& camera_matrix,
                      cv::Mat& distortion_coeffs, std::vector<cv::Mat>& rvecs, std::vector<cv::Mat>& tvecs);

// Fits `model` to the views as calibrate_lens does, but starting from a fit of the same views
// with the model `from` (`from_camera_matrix`, `from_coefficients`, double) and for at most
// `iterations` steps, when `model` extends `from`: the rational model's k1 k2 p1 p2 k3 are the
// standard model's, so its fit starts where the standard one ended, with k4 k5 k6 at zero, and
// needs a few steps where a fit from scratch crawls for a hundred. For any other pair it is
// calibrate_lens. Returns the RMS reprojection error; raises as calibrate_lens does.
double refit_lens(LensModel model, LensModel from, const cv::Mat& from_camera_matrix, const cv::Mat& from_coefficients,
                  int iterations, const std::vector<cv::Mat>& object_views, const std::vector<cv::Mat>& image_views,
                  cv::Size image_size, cv::Mat& camera_matrix, cv::Mat& distortion_coeffs,
                  std::vector<cv::Mat>& rvecs, std::vector<cv::Mat>& tvecs);

// Columns of a projection Jacobian: the pose first (rotation vector 0-2, translation 3-5),
// then the model's intrinsics in the order of intrinsic_names.
constexpr int kPoseColumns = 6;

// Projects the points `object_points` (N x 1 three channels, or N x 3; float or double), posed
// by `rvec` and `tvec`, through the lens, into `image_points`. With `jacobian` it also gets the
// derivatives of the 2 N coordinates (rows x0, y0, x1, ...) by the pose and the model's
// intrinsics: 2 N x (kPoseColumns + intrinsic_count), double. With the pose at zero it
// projects points given in camera coordinates.
void project_lens_points(LensModel model, const cv::Mat& object_points, const cv::Mat& rvec, const cv::Mat& tvec,
                         const cv::Mat& camera_matrix, const cv::Mat& distortion_coeffs,
                         std::vector<cv::Point2d>& image_points, cv::Mat* jacobian = nullptr);

// The distortion coefficients of any model in one fixed vector: the model's coefficients in
// their order, zeros after them. Filled from a matrix of distortion_count elements.
using LensCoefficients = cv::Vec<double, 8>;
LensCoefficients lens_coefficients(const cv::Mat& distortion_coeffs);

// The radial curve of the model: the distorted normalised radius (the distance of the pixel
// from the principal point, in focal lengths) of a ray at the abscissa `t` of the curve. For
// the standard and rational models `t` is the ray's undistorted normalised radius (the tangent
// of its angle off the axis), for the fisheye model the angle itself, in radians, so that the
// curve reaches rays at right angles to the axis. Tangential terms left out.
double radial_curve(LensModel model, const LensCoefficients& d, double t);

// The slope of radial_curve by `t`.
double radial_slope(LensModel model, const LensCoefficients& d, double t);

// The largest abscissa that the picture's rays are looked for at: 80 degrees off the axis for
// the standard and rational models (an undistorted radius of 5.67), 89.9 degrees for the
// fisheye model, whose projection holds rays in front of the camera only.
double radial_abscissa_limit(LensModel model);

// The undistorted normalised radius of the ray at the abscissa `t`: `t` itself, or tan t for
// the fisheye model.
double ray_radius_of_abscissa(LensModel model, double t);

// The normalised position (distorted, before the camera matrix) that the lens takes the ray
// (x, y, 1) to, and its Jacobian by x and y (row-major 2 x 2).
cv::Point2d distort_ray(LensModel model, const LensCoefficients& d, double x, double y, double jacobian[4]);

// The maps that undistort a picture of `image_size` taken through the lens, for cv::remap:
// each pixel of the corrected picture, seen by a pinhole camera with the same camera matrix,
// looks up where its ray lands in the lens's picture. Single-precision maps as
// cv::initUndistortRectifyMap makes them with CV_32FC1; `camera_matrix` and
// `distortion_coeffs` as the files hold them (single or double).
void make_undistortion_maps(LensModel model, const cv::Mat& camera_matrix, const cv::Mat& distortion_coeffs,
                            cv::Size image_size, cv::Mat& map_x, cv::Mat& map_y);

}  // namespace tarvo

// The calibration from the recorded views, the RMS line, and the two parameter files that
// hold its result: written as a pair, and read straight back for the preview.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tarvo {

struct CalibrationRun;

// Sets the camera matrix to the initial guess whose only use is the aspect ratio fx / fy = 1
// that the calibration holds: 1 at (0, 0) and (1, 1), 0 elsewhere.
void prepare_initial_camera_matrix(CalibrationRun& run);

// Calibrates the run's lens model from the final point matrices, prints "Calculating..." and
// the RMS line, writes the intrinsics and distortion files as a pair and reads both back into
// `loaded_camera_matrix` and `loaded_distortion_coeffs`.
void calibrate_and_store(CalibrationRun& run);

// The standard model's calibration (calibrate_lens) that the run makes of its views, with its
// flags and stopping rule: a fixed
// aspect ratio fx / fy taken from `camera_matrix` (double, 3 x 3), which becomes the estimate;
// `distortion_coeffs` (double, 5 x 1) becomes k1, k2, p1, p2, k3, and `rvecs`, `tvecs` the
// views' poses. Returns the RMS reprojection error. `object_views` and `image_views` hold one
// matrix of points per view.
double calibrate_views(const std::vector<cv::Mat>& object_views, const std::vector<cv::Mat>& image_views,
                       cv::Size image_size, cv::Mat& camera_matrix, cv::Mat& distortion_coeffs,
                       std::vector<cv::Mat>& rvecs, std::vector<cv::Mat>& tvecs);

// The text of a parameter file: OpenCV's XML file storage with the matrix as its one
// top-level node, named `node_name`.
std::string render_matrix_xml(const std::string& node_name, const cv::Mat& matrix);

// Writes `run.camera_matrix` and `run.distortion_coeffs` to the two parameter files in the
// working directory as a pair, the coefficients under the run's model's node name (see
// distortion_node_name), and reads both back into `loaded_camera_matrix` and
// `loaded_distortion_coeffs`, all under the working directory's lock.
void store_parameter_files(CalibrationRun& run);

// Reads the first top-level node of the parameter file `path` as a single-channel matrix of
// `rows` x `cols` and returns it in single precision. Raises EParameterFileError naming the
// file when it is missing, unreadable, or holds no such matrix.
cv::Mat read_parameter_matrix(const std::string& path, int rows, int cols);

}  // namespace tarvo

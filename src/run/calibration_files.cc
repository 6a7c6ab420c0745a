#include "run/calibration_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstring>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "base/console.h"
#include "base/failures.h"
#include "run/TarvoCam_Calibrate.h"
#include "run/file_pair_save.h"
#include "run/point_set_store.h"
#include "trust/calibration_check.h"
#include "trust/lens_fold.h"
#include "trust/model_check.h"

namespace tarvo {

namespace {

// Node name of the intrinsics file: the file name without its extension. The distortion
// file's node is the lens model's (distortion_node_name).
constexpr const char* kIntrinsicsNode = "Tarvo_Intrinsics";

// Raises EParameterFileError "WHAT "PATH": REASON" with the system's text for `error_number`.
[[noreturn]] void fail_file(const std::string& path, const std::string& what, int error_number) {
  throw EParameterFileError(what + " \"" + path + "\": " + std::strerror(error_number));
}

}  // namespace

std::string render_matrix_xml(const std::string& node_name, const cv::Mat& matrix) {
  cv::FileStorage storage(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_XML);
  storage << node_name << matrix;
  return storage.releaseAndGetString();
}

void store_parameter_files(CalibrationRun& run) {
  DirectoryLock lock(directory_of(kIntrinsicsFile));
  write_file_pair(kIntrinsicsFile, render_matrix_xml(kIntrinsicsNode, run.camera_matrix), kDistortionFile,
                  render_matrix_xml(distortion_node_name(run.lens_model), run.distortion_coeffs));
  run.loaded_camera_matrix = read_parameter_matrix(kIntrinsicsFile, 3, 3);
  run.loaded_distortion_coeffs = read_parameter_matrix(kDistortionFile, distortion_count(run.lens_model), 1);
}

cv::Mat read_parameter_matrix(const std::string& path, int rows, int cols) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_file(path, "cannot read back", errno);
  close(fd);

  const std::string expected = "a " + std::to_string(rows) + " x " + std::to_string(cols) + " matrix";
  cv::Mat matrix;
  try {
    cv::FileStorage storage(path, cv::FileStorage::READ | cv::FileStorage::FORMAT_XML);
    if (storage.isOpened()) {
      cv::FileNode node = storage.getFirstTopLevelNode();
      if (node.isMap()) node >> matrix;
    }
  } catch (const cv::Exception&) {
    throw EParameterFileError("cannot read back \"" + path + "\": expected " + expected + ", but it does not parse (" +
                              describe_failure(std::current_exception()).message + ")");
  }
  if (matrix.empty() || matrix.dims != 2 || matrix.channels() != 1 || matrix.rows != rows || matrix.cols != cols) {
    std::string found = matrix.empty() ? "no matrix"
                                       : "a " + std::to_string(matrix.rows) + " x " + std::to_string(matrix.cols) +
                                             " matrix with " + std::to_string(matrix.channels()) + " channel(s)";
    throw EParameterFileError("cannot read back \"" + path + "\": expected " + expected + ", found " + found);
  }
  cv::Mat single;
  matrix.convertTo(single, CV_32F);
  return single;
}

void prepare_initial_camera_matrix(CalibrationRun& run) {
  run.camera_matrix.setTo(0);
  const float one = 1.0f;
  std::memcpy(mat_element(run.camera_matrix, 0, 0, 4), &one, 4);
  std::memcpy(mat_element(run.camera_matrix, 1, 1, 4), &one, 4);
}

void calibrate_and_store(CalibrationRun& run) {
  prepare_initial_camera_matrix(run);
  end_line(run.console, ConsoleLine() << "Calculating...");

  // Every frame of the run has the size of the first, the gray image's; the frame in hand
  // may be missing when the camera stopped right after the last view.
  CalibrationResult& result = run.calibration;
  // A fresh result: a record calibrated once before (the benchmark's rounds) would otherwise
  // calibrate from its earlier views as well.
  result = CalibrationResult();
  result.model = run.lens_model;
  result.image_size = run.gray_frame.size();

  int32_t first_row = 0;
  for (int32_t view = 0; view < run.point_counts.rows; ++view) {
    int32_t count = 0;
    std::memcpy(&count, mat_element(run.point_counts, view, 0, 4), 4);
    result.object_views.push_back(run.object_points.rowRange(first_row, first_row + count).reshape(3));
    result.image_views.push_back(run.image_points.rowRange(first_row, first_row + count).reshape(2));
    first_row += count;
  }

  // OpenCV computes in double and hands back double matrices; the run keeps single
  // precision, as the files do.
  run.camera_matrix.convertTo(result.camera_matrix, CV_64F);
  // Without an intrinsic guess the calibration estimates all five coefficients from scratch,
  // so it starts from zeros. The run's coefficients hold whatever memory held before the
  // first calibration: converting them could meet a signalling NaN, which traps.
  const int coefficients = distortion_count(run.lens_model);
  result.distortion_coeffs = cv::Mat::zeros(coefficients, 1, CV_64F);
  // The poses of the views are needed to judge the result; asking for them leaves the
  // estimate as it is, bit for bit.
  run.reprojection_error = calibrate_lens(run.lens_model, result.object_views, result.image_views, result.image_size,
                                          result.camera_matrix, result.distortion_coeffs, result.rvecs, result.tvecs);
  result.rms = run.reprojection_error;
  result.stage = CalibrationResult::Stage::kCalibrated;
  result.camera_matrix.convertTo(run.camera_matrix, CV_32F);
  result.distortion_coeffs.reshape(1, coefficients).convertTo(run.distortion_coeffs, CV_32F);

  end_line(run.console, ConsoleLine() << "RMS: " << format_fixed6(run.reprojection_error, run.decimal_separator));

  // A small RMS is no proof: views that cannot tell the focal length fit just as well. Such a
  // result must not reach the files that measurement and robot code read.
  result.support = measure_view_support(result.object_views, result.rvecs, result.tvecs, result.camera_matrix,
                                        result.distortion_coeffs, result.rms, run.lens_model);
  require_views_determine_camera(result.support, run.point_counts.rows);
  // Nor does it prove that the model describes the lens: a lens too wide for it fits almost as
  // well, with its misfit spread over the picture. A model that follows the lens, fitted to
  // the same corners, tells.
  result.misfit = measure_model_misfit(result);
  require_model_describes_lens(result.misfit);
  // Nor that the model rises where it was fitted: a fit that folds between the corners follows
  // them with its folded part, and beyond the fold it sends two rays to one pixel.
  require_no_fold_in_boards(run.lens_model, find_lens_fold(result));
  result.stage = CalibrationResult::Stage::kAccepted;

  store_parameter_files(run);
  result.stage = CalibrationResult::Stage::kSaved;
}

double calibrate_views(const std::vector<cv::Mat>& object_views, const std::vector<cv::Mat>& image_views,
                       cv::Size image_size, cv::Mat& camera_matrix, cv::Mat& distortion_coeffs,
                       std::vector<cv::Mat>& rvecs, std::vector<cv::Mat>& tvecs) {
  return calibrate_lens(LensModel::kStandard, object_views, image_views, image_size, camera_matrix, distortion_coeffs,
                        rvecs, tvecs);
}

}  // namespace tarvo

#include "run/TarvoCam_Calibrate.h"

#include <errno.h>
#include <signal.h>

#include <opencv2/core/utils/logger.hpp>

#include "base/failures.h"
#include "devices/opencv_camera.h"
#include "run/calibration_files.h"
#include "run/point_set_store.h"
#include "run/undistortion_preview.h"
#include "run/view_capture.h"

namespace tarvo {

void set_up_run(CalibrationRun& run) {
  if (run.board_columns == 0) run.board_columns = kDefaultBoardColumns;
  if (run.board_rows == 0) run.board_rows = kDefaultBoardRows;
  if (run.views_needed == 0) run.views_needed = kDefaultViewsNeeded;
  run.corners_per_view = run.board_columns * run.board_rows;

  end_line(run.console, ConsoleLine() << "Frames needed: " << run.views_needed);
  end_line(run.console, ConsoleLine() << "Cells: " << run.corners_per_view);

  run.board_size = cv::Size(run.board_columns, run.board_rows);

  if (!run.capture->open()) fail_assertion(__FILE__, __LINE__);
  run.windows->named_window(kCalibrationWindow, kWindowAutosize);

  run.staged_image_points.create(run.views_needed * run.corners_per_view, 2, CV_32FC1);
  run.staged_object_points.create(run.views_needed * run.corners_per_view, 3, CV_32FC1);
  run.staged_point_counts.create(run.views_needed, 1, CV_32SC1);
  run.view_source_frames.reserve(static_cast<size_t>(run.views_needed));
  run.camera_matrix.create(3, 3, CV_32FC1);
  run.distortion_coeffs.create(distortion_count(run.lens_model), 1, CV_32FC1);

  // Room for a whole board, so that the finder never grows the buffer during collection.
  run.corners.assign(static_cast<size_t>(run.corners_per_view), cv::Point2f(0.0f, 0.0f));

  if (!run.requested_frame_size.empty()) run.capture->request_frame_size(run.requested_frame_size);
  run.capture->read(run.frame);
  if (run.frame.empty()) throw ECameraError(run.capture->name() + " opened but delivered no frame");
  // A calibration holds for the frame size it was made at: a camera that cannot give the size
  // asked for must not calibrate another one under that name.
  if (!run.requested_frame_size.empty() && run.frame.size() != run.requested_frame_size) {
    throw ECameraError(run.capture->name() + " delivered a " + std::to_string(run.frame.cols) + " x " +
                       std::to_string(run.frame.rows) + " frame as its first frame, but " +
                       std::to_string(run.requested_frame_size.width) + " x " +
                       std::to_string(run.requested_frame_size.height) + " frames were asked for");
  }
  run.gray_frame.create(run.frame.size(), CV_8UC1);
  require_frame(run, "as its first frame");
}

void require_frame(const CalibrationRun& run, const char* during) {
  const std::string source = run.capture->name();
  if (run.frame.empty()) {
    throw ECameraError(source + " delivered no more frames " + during + ", after " + std::to_string(run.views_accepted) +
                       " of " + std::to_string(run.views_needed) + " views were accepted; " +
                       run.capture->last_frame() +
                       (run.explain_views_missing && run.views_accepted < run.views_needed
                            ? run.explain_views_missing(run)
                            : std::string()));
  }
  const std::string size = std::to_string(run.frame.cols) + " x " + std::to_string(run.frame.rows);
  if (run.frame.size() != run.gray_frame.size()) {
    throw ECameraError(source + " delivered a " + size + " frame " + during + ", but the run's frames are " +
                       std::to_string(run.gray_frame.cols) + " x " + std::to_string(run.gray_frame.rows));
  }
  // The cameras make 8-bit gray and blue-green-red-alpha pictures colour (see
  // convert_to_colour_frame); what arrives here otherwise is something the run cannot take.
  if (run.frame.type() != CV_8UC3) {
    const int channels = run.frame.channels();
    throw ECameraError(source + " delivered a frame of " + std::to_string(channels) +
                       (channels == 1 ? " channel" : " channels") + " of " + depth_name(run.frame.depth()) +
                       " values " + during +
                       "; the run takes 8-bit frames: blue-green-red, gray, or blue-green-red-alpha");
  }
  if (run.frame.cols < kSmallestFrameSide || run.frame.rows < kSmallestFrameSide) {
    throw ECameraError(source + " delivered a " + size + " frame " + during + ", but the chessboard finder needs " +
                       "frames of at least " + std::to_string(kSmallestFrameSide) + " x " +
                       std::to_string(kSmallestFrameSide));
  }
}

void tear_down_run(CalibrationRun& run) {
  run.map_x.release();
  run.map_y.release();
  run.gray_frame.release();
  run.camera_matrix.release();
  run.distortion_coeffs.release();
  run.object_points.release();
  run.image_points.release();
  run.point_counts.release();
  run.loaded_camera_matrix.release();
  run.loaded_distortion_coeffs.release();
  std::vector<cv::Point2f>().swap(run.corners);
  run.capture->release();
  run.frame.release();
  run.windows->destroy_all_windows();
}

int report_failure(CalibrationRun& run, std::exception_ptr failure) {
  const FailureLine line = describe_failure(failure);
  const std::string text = line.kind + ": " + line.message;
  const int error_number = write_all(run.console.fd, text + "\r\n");
  if (error_number != 0) {
    const std::string last_resort = std::string(program_invocation_short_name) +
                                    ": the failure line could not be written to standard output (EInOutError: " +
                                    io_error_message(error_number) + "); the failure was: " + text + "\n";
    write_all(2, last_resort);
  }
  return 1;
}

namespace {

// Hands the calibration's verdict to the run's observer, if it has one and the run has
// calibrated: `failure` is what ended the run, null after a save. Returns the failure to
// report: `failure`, or what the observer raised.
std::exception_ptr announce_calibration_verdict(CalibrationRun& run, std::exception_ptr failure) {
  if (!run.on_calibration_verdict || run.calibration.stage == CalibrationResult::Stage::kNotRun) return failure;
  // Once: a failure after a saved calibration (in the preview) has had its verdict already.
  if (failure && run.calibration.stage == CalibrationResult::Stage::kSaved) return failure;
  try {
    run.on_calibration_verdict(run, failure);
  } catch (...) {
    return std::current_exception();
  }
  return failure;
}

}  // namespace

int run_calibration(CalibrationRun& run) {
  try {
    set_up_run(run);
    collect_views(run);
    compact_points(run);
    calibrate_and_store(run);
    if (std::exception_ptr failure = announce_calibration_verdict(run, nullptr)) std::rethrow_exception(failure);
    run_undistortion_preview(run);
    tear_down_run(run);
    return 0;
  } catch (const RunAbandoned&) {
    return 0;
  } catch (...) {
    return report_failure(run, announce_calibration_verdict(run, std::current_exception()));
  }
}

void prepare_process() {
  install_fault_handlers();
  // A reader that went away makes the next console write fail with EPIPE, which the run
  // reports, instead of killing the process without a word.
  signal(SIGPIPE, SIG_IGN);
  // OpenCV logs what it tries and gives up on (each capture backend for a camera it cannot
  // open, say) on standard error; the program's own failure line already says what went
  // wrong, in one line.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
}

}  // namespace tarvo

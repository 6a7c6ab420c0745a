// The calibration run: one record that holds every setting, device, buffer, matrix and
// counter of a run, and the driver that takes the run through its phases in order: set-up,
// view collection, compaction of the recorded points, calibration with the parameter files,
// the undistortion preview, teardown. Every failure ends up in one handler that prints one
// console line.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/aruco/charuco.hpp>
#include <opencv2/core.hpp>

#include "base/console.h"
#include "devices/devices.h"
#include "trust/calibration_check.h"
#include "trust/lens_model.h"
#include "trust/model_check.h"

namespace tarvo {

// Names of the two windows and the two parameter files.
constexpr const char* kCalibrationWindow = "Calibration";
constexpr const char* kUndistortWindow = "Undistort";
constexpr const char* kIntrinsicsFile = "Tarvo_Intrinsics.xml";
constexpr const char* kDistortionFile = "Tarvo_Distortion.xml";

// Window flag: the window takes the size of the picture shown in it.
constexpr int kWindowAutosize = 1;

// TarvoCam_Calibrate's board (inner corners across and down) and number of views.
constexpr int32_t kDefaultBoardColumns = 9;
constexpr int32_t kDefaultBoardRows = 6;
constexpr int32_t kDefaultViewsNeeded = 10;

// What the calibration computed, kept whatever its verdict, so that a report can show it.
struct CalibrationResult {
  // How far the run got with its calibration: computed, judged to be determined by its views,
  // saved to the parameter files (and read back).
  enum class Stage { kNotRun, kCalibrated, kAccepted, kSaved };
  Stage stage = Stage::kNotRun;
  // The lens model that was fitted.
  LensModel model = LensModel::kStandard;
  // The size of the run's frames, which the calibration was given.
  cv::Size image_size;
  // Per view: the board points (54 x 1, three channels), the corners found (54 x 1, two
  // channels) and the pose the calibration estimated (rotation and translation vectors).
  std::vector<cv::Mat> object_views;
  std::vector<cv::Mat> image_views;
  std::vector<cv::Mat> rvecs;
  std::vector<cv::Mat> tvecs;
  // The estimate in double precision, as the calibration returned it: 3 x 3 and the model's
  // coefficients, distortion_count x 1 (5 x 1 for the standard model).
  cv::Mat camera_matrix;
  cv::Mat distortion_coeffs;
  // The RMS reprojection error and what the views say about the estimate.
  double rms = 0.0;
  ViewSupport support;
  // How far the model is from a richer one fitted to the same corners (see model_check).
  ModelMisfit misfit;
};

// State of one run. Every field is zero, empty or null until the phase that creates it has
// run; the phases take no arguments and communicate through this record alone.
struct CalibrationRun {
  // Settings. The board's inner corners and the views to take are TarvoCam_Calibrate's fixed
  // ones (kDefaultBoardColumns, kDefaultBoardRows, kDefaultViewsNeeded) unless the caller sets
  // them before set_up_run; set_up_run derives the rest and nothing changes them after.
  int32_t board_columns = 0;
  int32_t board_rows = 0;
  int32_t views_needed = 0;
  int32_t corners_per_view = 0;
  cv::Size board_size;
  // The ChArUco board the run looks for in place of a chessboard, or null. Its inner corners
  // are board_columns x board_rows, and a view holds those of them that were found, at least
  // enough to pose the board (corners_pose_board): a part of the board counts.
  cv::Ptr<cv::aruco::CharucoBoard> charuco_board;
  // The frame size asked of the camera before its first frame and required of that frame;
  // empty for whatever size the camera delivers.
  cv::Size requested_frame_size;
  // The lens model that the calibration fits: the standard one unless TarvoCam_Replay is told
  // otherwise (--model).
  LensModel lens_model = LensModel::kStandard;

  // The devices: the camera (the run's capture) and the window system with its key waits.
  std::unique_ptr<Camera> capture;
  std::unique_ptr<WindowSystem> windows;
  // Where console lines go, and the decimal separator of the RMS line, read once at start.
  Console console;
  std::string decimal_separator = ".";

  // The current frame, as the camera delivered it, and its gray version.
  cv::Mat frame;
  cv::Mat gray_frame;
  // Corners found in the current frame; made once at set-up with room for a whole board.
  std::vector<cv::Point2f> corners;
  // The number on the board (row by row) of each of `corners`, for a ChArUco board; empty for
  // a chessboard, whose corners are all found in the board's order.
  std::vector<int> corner_ids;

  // Staging point matrices with room for every view, and the final ones sized by the views
  // accepted.
  cv::Mat staged_image_points;
  cv::Mat staged_object_points;
  cv::Mat staged_point_counts;
  cv::Mat object_points;
  cv::Mat image_points;
  cv::Mat point_counts;

  // The calibration: camera matrix (3 x 3) and distortion coefficients (the model's
  // distortion_count x 1: 5 x 1 for the standard model), single precision, and the same two as
  // read back from the parameter files.
  cv::Mat camera_matrix;
  cv::Mat distortion_coeffs;
  cv::Mat loaded_camera_matrix;
  cv::Mat loaded_distortion_coeffs;

  // The undistortion maps and the clone of the frame of one preview pass.
  cv::Mat map_x;
  cv::Mat map_y;
  cv::Mat frame_copy;

  // Values of the current frame and counters. `finder_seconds` is how long the chessboard
  // finder searched the current frame: the guide of TarvoCam_Replay bounds its own work by it.
  double finder_seconds = 0.0;
  int32_t corner_count = 0;
  int32_t pattern_found = 0;
  int32_t last_key = 0;
  int32_t views_accepted = 0;
  // The points recorded by the views accepted so far (views of a chessboard all have
  // corners_per_view; those of a ChArUco board, the corners they found).
  int32_t points_accepted = 0;
  // The current frame's number in SOURCE, counted from 0 (the first frame, which set-up reads),
  // and that of each accepted view, in the order of acceptance (room for every view is made at
  // set-up).
  int32_t source_frame = 0;
  std::vector<int32_t> view_source_frames;
  int32_t view_row_base = 0;
  int32_t point_row = 0;
  int32_t corner_index = 0;
  double reprojection_error = 0.0;

  // The calibration and how far it got.
  CalibrationResult calibration;

  // Extras of TarvoCam_Replay, empty otherwise. `annotate_collection_picture` draws on the
  // picture of a collection pass after the finder has searched it and the corners are drawn,
  // just before it is shown in "Calibration". `on_calibration_verdict` is called once the
  // calibration's verdict is known: after the files are saved, with no failure, or with the
  // failure that ended the run after the calibration (a refusal, a failed save).
  std::function<void(const CalibrationRun&, cv::Mat& picture)> annotate_collection_picture;
  std::function<void(const CalibrationRun&, std::exception_ptr failure)> on_calibration_verdict;
  // Extras of TarvoCam_Replay --hands-free, empty otherwise. `take_view_hands_free` is asked on
  // each pass that found a complete view, before the picture is drawn, in place of the offer:
  // true takes the view as Y would. `explain_views_missing` adds to the line of a source that
  // ended during collection what the complete views that were not taken lacked.
  std::function<bool(const CalibrationRun&)> take_view_hands_free;
  std::function<std::string(const CalibrationRun&)> explain_views_missing;
};

// Thrown by the Esc exit of view collection after it has released what set-up created: the
// run ends there with exit status 0 and prints nothing. Not a failure.
struct RunAbandoned {};

// Fixes the settings (the defaults for those the caller left at zero), prints the banner,
// opens the camera and the window "Calibration", creates the point matrices, the camera
// matrix, the distortion coefficients and the corner buffer, asks the camera for the
// requested frame size, grabs the first frame (which must have that size) and makes the gray
// image of its size.
void set_up_run(CalibrationRun& run);

// Releases what the run still holds and closes the windows. Prints nothing.
void tear_down_run(CalibrationRun& run);

// Prints the failure line for `failure` and returns the exit status, 1. When that line
// itself cannot be written, reports both on standard error; the status is 1 as well.
int report_failure(CalibrationRun& run, std::exception_ptr failure);

// Runs the whole calibration on `run`, whose devices, console and decimal separator are set
// and whose other fields are untouched. Returns the exit status: 0 after the normal end and
// after Esc during view collection, 1 after a reported failure.
int run_calibration(CalibrationRun& run);

// The smallest frame, in both directions, that the run takes: the chessboard finder's
// adaptive threshold asserts on frames narrower or lower than this (its block size comes out
// as 1), and the corner refinement fits its smallest window into it.
constexpr int kSmallestFrameSide = 15;

// Raises ECameraError unless `run.frame` holds a frame of the run's frame size (that of the
// first frame), of 8-bit blue-green-red values, and at least kSmallestFrameSide pixels wide
// and high; `during` says when, for the failure line.
void require_frame(const CalibrationRun& run, const char* during);

// Sets up the process for a run, first thing in main: the floating-point traps and the
// memory fault handlers, SIGPIPE ignored, and OpenCV's own log silenced.
void prepare_process();

}  // namespace tarvo

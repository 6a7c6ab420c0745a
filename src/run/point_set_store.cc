/*
 * Stages each accepted view's corners in preallocated matrices, then copies them into matrices
 * sized to what was accepted. append_view writes image x, y and board column, row and zero for
 * each corner, starting at row points_accepted, and stores the view's count. compact_points runs
 * after the last view, because it releases the staging matrices. Every element access goes through
 * mat_element, which checks bounds and offset arithmetic before it forms an address.
 */
#include "run/point_set_store.h"

#include <cstring>
#include <limits>

#include "base/failures.h"
#include "run/TarvoCam_Calibrate.h"

namespace tarvo {

uint8_t* mat_element(const cv::Mat& matrix, int32_t row, int32_t col, int32_t element_size) {
  // One bounds check serves every access, so every failed access names this line.
  if (!(row < matrix.rows && col < matrix.cols && row >= 0 && col >= 0)) fail_assertion(__FILE__, __LINE__);

  // The step is narrowed to int32_t below, so a larger step is refused before any multiplication.
  if (matrix.step[0] > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw EIntOverflow("Integer overflow");
  }
  int32_t row_offset = 0;
  int32_t col_offset = 0;
  // Example: row 2 with a step of 1 GiB gives 2^31, one past INT32_MAX, and raises; row 1 still
  // fits.
  if (__builtin_mul_overflow(row, static_cast<int32_t>(matrix.step[0]), &row_offset) ||
      __builtin_mul_overflow(col, element_size, &col_offset)) {
    throw EIntOverflow("Integer overflow");
  }
  uintptr_t address = reinterpret_cast<uintptr_t>(matrix.data);
  // Each sum is checked on its own, so data near the top of the address space raises instead of
  // wrapping to a low address.
  if (__builtin_add_overflow(address, static_cast<uintptr_t>(row_offset), &address) ||
      __builtin_add_overflow(address, static_cast<uintptr_t>(col_offset), &address)) {
    throw EIntOverflow("Integer overflow");
  }
  return reinterpret_cast<uint8_t*>(address);
}

namespace {

// Moves one 32-bit word between matrices unchanged: floats are not converted on the way.
void copy_element(const cv::Mat& to, const cv::Mat& from, int32_t row, int32_t col) {
  uint8_t* destination = mat_element(to, row, col, 4);
  const uint8_t* source = mat_element(from, row, col, 4);
  std::memcpy(destination, source, 4);
}

void store_float(const cv::Mat& matrix, int32_t row, int32_t col, float value) {
  std::memcpy(mat_element(matrix, row, col, 4), &value, 4);
}

}  // namespace

void append_view(CalibrationRun& run) {
  // A chessboard view holds every corner in the board's order; a ChArUco view those it found,
  // each with its number on the board.
  const bool numbered = !run.corner_ids.empty();
  // A chessboard view stores corners_per_view rows, for example 54 for a 9 x 6 board.
  const int32_t count = numbered ? static_cast<int32_t>(run.corners.size()) : run.corners_per_view;
  run.view_row_base = run.points_accepted;
  run.point_row = run.view_row_base;
  run.corner_index = 0;
  while (run.corner_index < count) {
    const int32_t k = run.corner_index;
    const cv::Point2f& corner = run.corners[static_cast<size_t>(k)];
    const int32_t place = numbered ? run.corner_ids[static_cast<size_t>(k)] : k;
    store_float(run.staged_image_points, run.point_row, 0, corner.x);
    store_float(run.staged_image_points, run.point_row, 1, corner.y);
    // Board coordinates are in squares: with 9 columns, place 20 gives column 2 and row 2.
    store_float(run.staged_object_points, run.point_row, 0, static_cast<float>(place % run.board_columns));
    store_float(run.staged_object_points, run.point_row, 1, static_cast<float>(place / run.board_columns));
    store_float(run.staged_object_points, run.point_row, 2, 0.0f);
    ++run.point_row;
    ++run.corner_index;
  }
  // The count is copied as raw bytes into row views_accepted of the int32 counts matrix.
  std::memcpy(mat_element(run.staged_point_counts, run.views_accepted, 0, 4), &count, 4);
  run.points_accepted += count;
  ++run.views_accepted;
  run.view_source_frames.push_back(run.source_frame);
  end_line(run.console, ConsoleLine() << "Frame: " << run.views_accepted);
}

void compact_points(CalibrationRun& run) {
  const int32_t rows = run.points_accepted;
  run.object_points.create(rows, 3, CV_32FC1);
  run.image_points.create(rows, 2, CV_32FC1);
  run.point_counts.create(run.views_accepted, 1, CV_32SC1);

  for (run.point_row = 0; run.point_row < rows; ++run.point_row) {
    copy_element(run.image_points, run.staged_image_points, run.point_row, 0);
    copy_element(run.image_points, run.staged_image_points, run.point_row, 1);
    copy_element(run.object_points, run.staged_object_points, run.point_row, 0);
    copy_element(run.object_points, run.staged_object_points, run.point_row, 1);
    copy_element(run.object_points, run.staged_object_points, run.point_row, 2);
  }
  for (run.point_row = 0; run.point_row < run.views_accepted; ++run.point_row) {
    copy_element(run.point_counts, run.staged_point_counts, run.point_row, 0);
  }

  // After this, a later append_view would address empty matrices and fail the bounds check.
  run.staged_object_points.release();
  run.staged_image_points.release();
  run.staged_point_counts.release();
}

}  // namespace tarvo

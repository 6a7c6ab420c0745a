// The recorded correspondences of the accepted views: for each view, the refined image
// position of every inner corner, its position on the board and the view's point count.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace tarvo {

struct CalibrationRun;

// Address of element (row, col) of the single-channel matrix `matrix`, whose elements are
// `element_size` bytes. Raises EAssertionFailed (naming this file and the line of the bounds
// check) for an element outside the matrix and EIntOverflow when row x step leaves the
// 32-bit signed range or the address sums would wrap; in both cases no memory is touched.
uint8_t* mat_element(const cv::Mat& matrix, int32_t row, int32_t col, int32_t element_size);

// Records the corners of the current frame as the next view in the staging matrices, counts
// it and prints "Frame: " with the number of views accepted so far.
void append_view(CalibrationRun& run);

// Creates the final point matrices sized by the views accepted, copies the staged rows into
// them word for word and releases the staging matrices.
void compact_points(CalibrationRun& run);

}  // namespace tarvo

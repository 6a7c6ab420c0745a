#include "run/board_edges.h"

#include <algorithm>
#include <cmath>

namespace tarvo {

namespace {

// The grey of `picture` around `point`: the mean of five bilinear samples, at the point and
// `spread` pixels from it in four directions, which evens out the sensor's noise; false when
// a sample would fall outside the picture.
bool grey_around(const cv::Mat& picture, cv::Point2f point, double spread, double& grey) {
  if (!(point.x - spread >= 0.0 && point.y - spread >= 0.0 && point.x + spread < picture.cols - 1.0 &&
        point.y + spread < picture.rows - 1.0)) {
    return false;
  }
  const double offsets[5][2] = {{0, 0}, {spread, 0}, {-spread, 0}, {0, spread}, {0, -spread}};
  double sum = 0.0;
  for (const auto& offset : offsets) {
    const double x = point.x + offset[0], y = point.y + offset[1];
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    const uchar* top = picture.ptr<uchar>(y0) + x0;
    const uchar* bottom = picture.ptr<uchar>(y0 + 1) + x0;
    sum += (1.0 - fy) * ((1.0 - fx) * top[0] + fx * top[1]) + fy * ((1.0 - fx) * bottom[0] + fx * bottom[1]);
  }
  grey = sum / 5.0;
  return true;
}

// Corner (i, j) of the found grid, counted along side `side` from its first corner: `n`-th
// corner along the side, `depth` corners inwards from it. Sides: 0 the first column, 1 the
// last column, 2 the first row, 3 the last row.
cv::Point2f side_corner(const std::vector<cv::Point2f>& corners, cv::Size board_size, int side, int n, int depth) {
  const int columns = board_size.width, rows = board_size.height;
  int i = 0, j = 0;
  switch (side) {
    case 0:
      i = depth, j = n;
      break;
    case 1:
      i = columns - 1 - depth, j = n;
      break;
    case 2:
      i = n, j = depth;
      break;
    default:
      i = n, j = rows - 1 - depth;
      break;
  }
  return corners[static_cast<size_t>(j * columns + i)];
}

}  // namespace

SideSeen side_seen(const cv::Mat& picture, const std::vector<cv::Point2f>& corners, cv::Size board_size, int side) {
  const int columns = board_size.width, rows = board_size.height;
  if (columns < 2 || rows < 2 || static_cast<int>(corners.size()) < columns * rows || picture.type() != CV_8UC1) {
    return SideSeen::kUntold;
  }
  const int along = side < 2 ? rows : columns;
  // Outer square n lies between corners n and n + 1 of the side, half a step outwards; the
  // place beyond it a quarter of a step past the next line of corners that a larger board
  // would have there, so that it lies in that board's next square even where that square
  // is printed narrower (cut at the paper's edge), and on the paper of a board without one.
  // The grey of each is kept by the parity of n: the outer squares alternate on every board,
  // the places beyond them only on a board that goes on.
  auto sample = [&](int n, double& outer, double& beyond) {
    const cv::Point2f a = side_corner(corners, board_size, side, n, 0);
    const cv::Point2f b = side_corner(corners, board_size, side, n + 1, 0);
    const cv::Point2f step = 0.5f * ((a - side_corner(corners, board_size, side, n, 1)) +
                                     (b - side_corner(corners, board_size, side, n + 1, 1)));
    const cv::Point2f middle = 0.5f * (a + b);
    const double spread = 0.1 * std::min(cv::norm(step), cv::norm(b - a));
    return grey_around(picture, middle + 0.5f * step, spread, outer) &&
           grey_around(picture, middle + 1.25f * step, spread, beyond);
  };
  double outer_sum[2] = {0.0, 0.0}, beyond_sum[2] = {0.0, 0.0};
  int count[2] = {0, 0};
  for (int n = 0; n + 1 < along; ++n) {
    double outer = 0.0, beyond = 0.0;
    if (!sample(n, outer, beyond)) continue;
    outer_sum[n % 2] += outer;
    beyond_sum[n % 2] += beyond;
    ++count[n % 2];
  }
  if (count[0] == 0 || count[1] == 0 || count[0] + count[1] < 2) return SideSeen::kUntold;
  const double outer_difference = outer_sum[0] / count[0] - outer_sum[1] / count[1];
  const double beyond_difference = beyond_sum[0] / count[0] - beyond_sum[1] / count[1];
  // Squares too alike to tell.
  if (std::abs(outer_difference) < kLeastSquareContrast) return SideSeen::kUntold;
  const bool told_whole = count[0] + count[1] >= kToldEndShare * (along - 1);
  // Places beyond that do not alternate the other way round.
  if (!(beyond_difference * outer_difference < 0.0) || std::abs(beyond_difference) < 0.5 * std::abs(outer_difference)) {
    return told_whole ? SideSeen::kEnds : SideSeen::kUntold;
  }
  // And square by square: the place beyond has the other colour than its outer square.
  const double threshold = 0.5 * (outer_sum[0] / count[0] + outer_sum[1] / count[1]);
  int told = 0, other_colour = 0;
  for (int n = 0; n + 1 < along; ++n) {
    double outer = 0.0, beyond = 0.0;
    if (!sample(n, outer, beyond)) continue;
    ++told;
    if ((outer > threshold) != (beyond > threshold)) ++other_colour;
  }
  if (other_colour >= kContinuingShare * told) return SideSeen::kContinues;
  return told_whole ? SideSeen::kEnds : SideSeen::kUntold;
}

bool board_continues_past_corners(const cv::Mat& picture, const std::vector<cv::Point2f>& corners,
                                  cv::Size board_size) {
  for (int side = 0; side < 4; ++side) {
    if (side_seen(picture, corners, board_size, side) == SideSeen::kContinues) return true;
  }
  return false;
}

}  // namespace tarvo

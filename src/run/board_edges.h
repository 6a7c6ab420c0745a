// Whether a board the chessboard finder found in a picture goes on beyond the corners it
// found. The finder takes a grid of the size it was asked for wherever one lies: asked for
// 8 x 6 corners, it finds them inside a board of 9 x 6, leaving the last column of corners
// out. The corners of such a view are a true grid, but not the board the run was told of,
// and a recording of another board must give no view.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

namespace tarvo {

// The least difference of grey, out of 255, between two neighbouring squares for a side to
// be told at all: less is a board too dim or blurred to say.
constexpr double kLeastSquareContrast = 40.0;

// The share of a side's squares that must have a square of the other colour beyond them for
// the board to count as going on there. Beyond a board's last squares lies its paper, or the
// frame it is mounted in, or the background: one colour, or a clutter of colours, which is
// the other colour than the square's for about half the squares.
constexpr double kContinuingShare = 0.8;

// The share of a side's outer squares whose places beyond must lie in the picture for the
// picture to show that the board ends there.
constexpr double kToldEndShare = 2.0 / 3.0;

// What the picture shows past one side of a found grid.
enum class SideSeen {
  // Too little of it in the picture, or squares too alike, to tell.
  kUntold,
  // The board ends there: past its outer squares lies no square of the other colour.
  kEnds,
  // The board goes on past it.
  kContinues,
};

// What the gray `picture` shows past side `side` (0 the first column of corners, 1 the last
// column, 2 the first row, 3 the last row) of the board whose `corners` (board_size.area() of
// them, row by row, as the finders return them) were found in it: the test below, for one
// side; kEnds only where the places beyond at least kToldEndShare of its outer squares lie in
// the picture. Allocates nothing.
SideSeen side_seen(const cv::Mat& picture, const std::vector<cv::Point2f>& corners, cv::Size board_size, int side);

// True when the board whose `corners` (board_size.area() of them, row by row, as the finder
// returns them) were found in the gray `picture` goes on past one of its four sides. Along
// each side lie the board's outer squares, beyond the last row or column of corners,
// alternating dark and light; the board goes on past that side when the places just past
// them alternate too, the other way round, and for at least kContinuingShare of the outer
// squares the place past it has the other colour. Sides that run out of the picture cannot be
// told and count as ending there. Allocates nothing.
bool board_continues_past_corners(const cv::Mat& picture, const std::vector<cv::Point2f>& corners, cv::Size board_size);

}  // namespace tarvo

// The finder of ChArUco boards: the coded markers in the white squares, then the chessboard
// corners between them. Every corner found knows its place on the board, so a part of the
// board is a view as good as the whole, and a board that runs off the picture's edges and
// corners still counts there, where a wide lens bends most.
#pragma once

#include <vector>

#include <opencv2/aruco/charuco.hpp>
#include <opencv2/core.hpp>

namespace tarvo {

// The fewest corners that make a view of a part of a ChArUco board (or all of a smaller
// board's). Large parts of a board near the picture's corners and edges hold 18 to 34 corners
// and pose it well (the written model within 0.1 px of a 150 degree fisheye at the 95th
// percentile); the limit keeps every such part and leaves out slivers of a few corners along
// the picture's edge, whose poses no study here has shown to hold.
constexpr int kFewestPosingCorners = 16;

// Finds the corners of the ChArUco `board` in the 8-bit gray `gray`: its markers, the corners
// between them, each refined as a chessboard's are (cv::cornerSubPix with the window of
// refinement_half_size for all the corners found), with a window no wider than three quarters
// of the white border between a corner and the nearest marker. `corners` and `ids` get the corners and
// their numbers on the board (row by row, as the board's points are numbered), in the order
// of their numbers; both are empty when no marker is found.
void find_charuco_corners(const cv::Mat& gray, const cv::Ptr<cv::aruco::CharucoBoard>& board,
                          std::vector<cv::Point2f>& corners, std::vector<int>& ids);

// True when the corners numbered `ids` on a board of `inner_corners` pose it: at least
// kFewestPosingCorners of them (all of a board that has fewer), and not all on one line of the
// board, which leaves the board free to turn about that line.
bool corners_pose_board(const std::vector<int>& ids, cv::Size inner_corners);

}  // namespace tarvo

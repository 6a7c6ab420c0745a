// The board a run looks for, as the command lines write it: "COLSxROWS" for a chessboard of
// COLS x ROWS inner corners, "charuco:COLSxROWS[:DICTIONARY[:MARKER]]" for a ChArUco board
// of COLS x ROWS squares (a chessboard with a coded marker in each white square, so that
// every corner seen knows its place on the board and a part of the board counts). The
// picture of the board, as it is printed and as the synthetic camera renders it, is drawn
// here too, so that every program draws the same board.
#pragma once

#include <string>

#include <opencv2/aruco/charuco.hpp>
#include <opencv2/core.hpp>

namespace tarvo {

// The range of a chessboard's inner corners across and down. A count below 3 is no board the
// chessboard finder searches for; the upper end keeps a run's points and the report's whole
// covariance small (50 views of 50 x 50 corners are 125,000 points).
constexpr int kFewestBoardCorners = 3;
constexpr int kMostBoardCorners = 50;

// The ranges of a ChArUco board's squares across and down: 3 squares give 2 inner corners,
// the fewest that make a row; 51 give the 50 inner corners of the largest chessboard.
constexpr int kFewestCharucoSquares = 3;
constexpr int kMostCharucoSquares = 51;
// The range of the marker's side as a fraction of the square's: smaller markers have too few
// pixels per bit to be read at a distance, larger ones leave the white square no border
// around them, and the corner finder needs that border to tell the square's corners.
constexpr double kSmallestMarkerFraction = 0.3;
constexpr double kLargestMarkerFraction = 0.9;

// A board: its kind, its size and, for a ChArUco board, its markers.
struct BoardType {
  enum class Kind { kChessboard, kCharuco };
  Kind kind = Kind::kChessboard;
  // Inner corners for a chessboard; squares for a ChArUco board. Across, then down.
  int columns = 9;
  int rows = 6;
  // One of OpenCV's predefined dictionaries (cv::aruco::DICT_4X4_50 .. DICT_7X7_1000), and
  // the marker's side as a fraction of the square's side. ChArUco boards only.
  int dictionary = cv::aruco::DICT_5X5_1000;
  double marker_fraction = 0.75;

  // The inner corners of the whole board, across and down: the corners a chessboard view
  // holds, and the most that a ChArUco view can.
  cv::Size inner_corners() const;

  // The number of markers on a ChArUco board: one in each white square.
  int marker_count() const;

  // The board as the command lines write it in full: "9x6", "charuco:8x6:5x5_1000:0.75".
  std::string text() const;
};

// What a ChArUco value of --board takes, for failure lines.
std::string charuco_board_accepted();

// Reads a whole number of decimal digits (no sign, no space, no "0x") of at most 9 digits,
// which keeps every count the command lines take clear of overflow; false otherwise.
bool read_count(const std::string& text, int& value);

// Reads "AxB" (a lower-case or capital x) into two counts as read_count reads each; false for
// anything else.
bool read_count_pair(const std::string& text, int& first, int& second);

// Reads `text` as "COLSxROWS" (inner corners, each kFewestBoardCorners ..
// kMostBoardCorners) or "charuco:COLSxROWS[:DICTIONARY[:MARKER]]" into `board_type`, the
// dictionary written as "4x4_50" .. "7x7_1000" and MARKER as a decimal fraction, with the defaults
// 5x5_1000 and 0.75. Returns an empty string when it reads, or what it expected and why the
// value is not that (a ChArUco board whose markers outnumber its dictionary's included).
std::string parse_board_type(const std::string& text, BoardType& board_type);

// The dictionary's name as --board writes it ("5x5_1000"), and the number of its markers.
std::string dictionary_name(int dictionary);
int dictionary_size(int dictionary);

// OpenCV's ChArUco board for `board_type`, with squares of side 1: its corner k lies at board point
// (k % (columns - 1), k / (columns - 1)) after the first inner corner, as a chessboard's do.
cv::Ptr<cv::aruco::CharucoBoard> make_charuco_board(const BoardType& board_type);

// The board's picture: an 8-bit gray image of its squares (and markers), black on white,
// `pixels_per_square` pixels to a square, with a white margin of `margin_px` pixels all
// round. The square at the first inner corner's upper left is black on both kinds of board;
// that inner corner lies at the picture's pixel position (margin_px + pixels_per_square - 0.5)
// in both directions, pixel centres at whole numbers.
cv::Mat draw_board_picture(const BoardType& board_type, int pixels_per_square, int margin_px);

}  // namespace tarvo

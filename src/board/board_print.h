// Boards to print: TarvoCam_Board lays a calibration board (a chessboard or a ChArUco board,
// as --board names them) out on a sheet of paper, with the
// largest whole square in millimetres that fits, a white quiet zone around the board and, in
// small print below it, the option that calibrates with it and the square's side, and writes
// the page as a PDF at the paper's exact size or as a PNG at 300 dots per inch.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "run/board_type.h"

namespace tarvo {

// The papers a board is printed on.
enum class Paper { kA4, kLetter };

// The page of a paper in PDF points (1/72 inch), portrait: A4 is 210 x 297 mm, Letter
// 8.5 x 11 inches.
cv::Size2d paper_points(Paper paper);

// Nothing is drawn closer than this to the paper's edge, where many printers cannot print.
constexpr double kPageMarginMm = 10.0;
// The white around the board, in squares: the chessboard finder needs the outer squares'
// white surround, and a dark table behind a trimmed sheet must not take its place.
constexpr double kQuietZoneSquares = 1.0;
// The band below the quiet zone that holds the small print.
constexpr double kTextBandMm = 16.0;
// The small print's size, in points.
constexpr double kSmallPrintPoints = 8.0;
// The sides of the squares TarvoCam_Board takes, in millimetres: below the smallest, the
// corners of a printed board are too close for a camera to tell apart at any distance where
// it sees the whole board.
constexpr double kSmallestSquareMm = 2.0;
// The resolution of the PNG.
constexpr double kPngDotsPerInch = 300.0;
// A ChArUco board goes on the page as its picture (draw_board_picture), this many pixels to a
// square, scaled without smoothing: at least 15 pixels to each of a marker's bits.
constexpr int kCharucoPixelsPerSquare = 200;

// What TarvoCam_Board was asked to write.
struct BoardPrintOptions {
  // The board, as TarvoCam_Replay --board takes it: a chessboard's inner corners, or a
  // ChArUco board.
  BoardType board;
  Paper paper = Paper::kA4;
  // The square's side in millimetres; 0 for the largest whole millimetre that fits.
  double square_mm = 0.0;
  // FILE.pdf or FILE.png.
  std::string path;
  // Print the usage and do nothing else.
  bool show_help = false;
};

// The usage line.
std::string board_print_usage();

// Parses the arguments after the program name. Raises EArgumentError, with the usage, for an
// unknown option, a bad --board, --paper or --square, a FILE missing or named twice, and a
// FILE that ends neither in .pdf nor in .png.
BoardPrintOptions parse_board_print_arguments(const std::vector<std::string>& arguments);

// Where the board lies on the page, in PDF points from the page's top left corner.
struct BoardLayout {
  cv::Size2d page;
  // The board's squares, across and down as printed: the board is turned a quarter turn when
  // that fits larger squares (its long side along the page's long side).
  cv::Size squares;
  bool turned = false;
  double square_mm = 0.0;
  // The top left corner of the squares and a square's side, in points.
  cv::Point2d origin;
  double square_points = 0.0;
  // The baseline of the small print's first line.
  double text_top = 0.0;
};

// The squares of `board`, across and down: a chessboard has one more than inner corners.
cv::Size board_squares(const BoardType& board);

// Lays out the board of `options` on its paper: the board centred, with its quiet zone and
// the small print inside the page's margin; the square of --square, or the largest whole
// millimetre that fits. Raises EArgumentError when --square does not fit, naming the
// largest that does, or when no square of kSmallestSquareMm fits.
BoardLayout lay_out_board(const BoardPrintOptions& options);

// The small print below the board: the option that calibrates with it, the square's side,
// and how to print it.
std::vector<std::string> small_print(const BoardPrintOptions& options, const BoardLayout& layout);

// The line TarvoCam_Board prints after writing the page: the file, the board, the square
// and the paper.
std::string board_print_summary(const BoardPrintOptions& options, const BoardLayout& layout);

// Writes the page of `options` to options.path, as a PDF or a PNG after its extension, and
// returns the layout it drew. Raises EBoardFileError naming the file and the system's reason
// when it cannot be written; a file left half written is removed.
BoardLayout write_board_print(const BoardPrintOptions& options);

}  // namespace tarvo

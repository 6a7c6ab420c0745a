// Why the board is not found: while the run's chessboard finder cannot find the whole board,
// TarvoCam_Replay --guide tells, as far as the frame shows, what keeps it from being found,
// with one piece of advice. The diagnosis looks with OpenCV's other chessboard finder (the
// one that finds a board of unknown size, findChessboardCornersSB with CALIB_CB_LARGER) on a
// reduced copy of the frame, measures the sharpness of the corners it finds, and reads the
// frame's brightness from its histogram.
//
// Each cause has its key word in the line, so that a user, and a test, can tell the causes
// apart: "outside" (with the edge), "closer", "blur", "dark", "glare", the size of another
// board ("8 x 6", with the option "--board 8x6" that takes it), and "no board".
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

namespace tarvo {

// The causes the diagnosis tells apart.
enum class BoardTrouble {
  // Part of the board lies outside the picture (or so near its edge that the finder cannot
  // see the squares' white surround).
  kOutside,
  // The board is too small in the picture: too far away.
  kTooSmall,
  // The board is blurred: moved during the exposure, or out of focus.
  kBlurred,
  // The picture is too dark.
  kDark,
  // Glare: an overexposed patch on the board.
  kGlare,
  // A board of another number of inner corners than the run looks for.
  kOtherSize,
  // No board anywhere in the picture.
  kNoBoard,
};

// The edges of the picture, one bit each.
constexpr uint8_t kLeftEdge = 1;
constexpr uint8_t kRightEdge = 2;
constexpr uint8_t kTopEdge = 4;
constexpr uint8_t kBottomEdge = 8;

// Limits of the diagnosis, on the frame's own scale unless said.
// Corners closer than this many square widths to an edge of the picture leave the finder no
// whole outer square with white around it.
constexpr double kEdgeMarginSquares = 1.3;
// The same for a part of a board, fewer inner corners than the run looks for: its last corner
// seen lies a square farther in.
constexpr double kPartEdgeMarginSquares = 2.5;
// Squares narrower than this, in pixels, are too small for the run's finder.
constexpr double kSmallestSquarePx = 10.0;
// Corners whose edges rise (from 10 % to 90 % of their contrast) over more than this fraction
// of a square are blurred.
constexpr double kBlurredRiseFraction = 0.3;
// Blur mixes the black and the white squares: a board whose squares differ by less than this
// fraction of its white is blurred too.
constexpr double kBlurredContrastFraction = 0.45;
// A picture whose brightest percent is darker than this grey level is too dark, and so is a
// board whose white squares are darker than kDarkWhiteLevel or whose squares differ by less
// than kDarkContrast grey levels.
constexpr int kDarkPictureLevel = 48;
constexpr double kDarkWhiteLevel = 60.0;
constexpr double kDarkContrast = 30.0;
// Grey levels from this up are overexposed; glare when overexposed pixels on and around the
// board cover this fraction of a square.
constexpr int kSaturatedLevel = 250;
constexpr double kGlareSquareFraction = 0.25;
// The reduced copy the diagnosis looks at is at most this many pixels wide.
constexpr int kDiagnosisWidth = 320;

// What the diagnosis made of one frame.
struct BoardDiagnosis {
  BoardTrouble trouble = BoardTrouble::kNoBoard;
  // For kOutside: the edges the board runs past, as kLeftEdge | ...
  uint8_t edges = 0;
  // The inner corners of the board, or of the part of it, that the diagnosis found (the larger
  // number first); 0 x 0 when it found none.
  cv::Size found;
  // What it measured: the width of the found board's squares in the frame's pixels, the rise
  // of their edges as a fraction of a square, the grey levels of its black and white squares,
  // the frame's brightest percent, and the overexposed pixels on and around the board, in
  // squares.
  double square_px = 0.0;
  double rise_fraction = 0.0;
  double black_level = 0.0;
  double white_level = 0.0;
  // False when the board was too small to measure its sharpness and grey levels.
  bool sharpness_measured = false;
  int bright_level = 0;
  // With no board found: how far edges rise where the picture varies, in pixels of the
  // reduced copy (0 where it hardly varies).
  double picture_rise_px = 0.0;
  double glare_squares = 0.0;
};

// Says what keeps the board of `board_size` inner corners (columns, rows) from being found in
// the gray frame `gray`. Never throws and never traps: a frame it cannot read gives kNoBoard.
BoardDiagnosis diagnose_board(const cv::Mat& gray, cv::Size board_size);

// The guide's line for `diagnosis`: what is wrong (`what`), and one piece of advice
// (`advice`), for a run that looks for a board of `board_size` inner corners.
struct DiagnosisText {
  std::string what;
  std::string advice;
};
DiagnosisText diagnosis_text(const BoardDiagnosis& diagnosis, cv::Size board_size);

// Keeps the time the diagnoses take at most kDiagnosisShare of the time the run's finder took
// on the frames without a board: each such frame earns that share of the finder's time, and a
// diagnosis runs only while the earnings cover what the diagnoses spent. The guide may add a
// tenth of the finder's time on such frames; the last hundredth is left for drawing the line
// and for the caches the diagnosis leaves cold.
constexpr double kDiagnosisShare = 0.09;
class DiagnosisBudget {
 public:
  // Earns the share of `finder_seconds`, the finder's time on a frame without the whole board;
  // true when a diagnosis may run on that frame.
  bool earn(double finder_seconds);
  // Books `diagnosis_seconds`, the time a diagnosis took.
  void spend(double diagnosis_seconds);

 private:
  // Earned minus spent, in seconds; at most one frame's share is saved up.
  double balance_ = 0.0;
};

}  // namespace tarvo

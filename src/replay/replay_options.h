// The command line of TarvoCam_Replay, which runs the calibration on a recording instead of
// camera 0.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include "run/board_type.h"
#include "trust/lens_model.h"

namespace tarvo {

// The range the replay takes for its number of views (its boards' ranges are in
// run/board_type.h). Fewer than 4 views leave the focal length, the principal point and the
// five distortion coefficients with too few board planes to tell them apart; the upper end
// keeps a run's points and the report's whole covariance small.
constexpr int kFewestViews = 4;
constexpr int kMostViews = 50;
// The largest frame side --size asks for: beyond any camera's, and small enough that the
// frame's bytes stay far inside the 32-bit range the run counts in. The smallest is the run's
// own kSmallestFrameSide.
constexpr int kLargestFrameSide = 16384;

// What the replay was asked to do.
struct ReplayOptions {
  // Accept every complete view at once, press no other key, open no window.
  bool auto_accept = false;
  // Draw on the picture in "Calibration" what the views so far cover and what is missing.
  bool guide = false;
  // Take the views without a key: held still, sharp and adding something to the views taken.
  bool hands_free = false;
  // Where the calibration report goes: PREFIX.png and PREFIX.yaml; empty for none.
  std::string report_prefix;
  // The board's inner corners, across (a row) and down (a column).
  int board_columns = 9;
  int board_rows = 6;
  // The board as --board gave it: a chessboard of the inner corners above, or a ChArUco board
  // (whose inner corners the two above then hold).
  BoardType board;
  // The views to take before the calibration.
  int views = 10;
  // The frame size to ask the camera for and to require of every source; empty for whatever
  // the source delivers.
  cv::Size frame_size;
  // The lens model the calibration fits (--model NAME).
  LensModel lens_model = LensModel::kStandard;
  // Print the usage and do nothing else.
  bool show_help = false;
  // A video file or image sequence that cv::VideoCapture opens by name.
  std::string source;
};

// The usage line.
std::string replay_usage();

// Parses the arguments after the program name. Raises EArgumentError for an unknown option,
// a missing SOURCE or more than one, --report without a PREFIX, --guide with --auto (the
// guide is drawn on the windows that --auto does not open), and a --board, --views or --size
// that is missing or out of range; the line says what is accepted. --hands-free without
// --auto turns the guide on.
ReplayOptions parse_replay_arguments(const std::vector<std::string>& arguments);

}  // namespace tarvo

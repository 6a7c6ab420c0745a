// The command line of TarvoCam_Replay, which runs the calibration on a recording instead of
// camera 0.
#pragma once

#include <string>
#include <vector>

#include "trust/lens_model.h"

namespace tarvo {

// What the replay was asked to do.
struct ReplayOptions {
  // Accept every complete view at once, press no other key, open no window.
  bool auto_accept = false;
  // Draw on the picture in "Calibration" what the views so far cover and what is missing.
  bool guide = false;
  // Where the calibration report goes: PREFIX.png and PREFIX.yaml; empty for none.
  std::string report_prefix;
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
// a missing SOURCE or more than one, --report without a PREFIX, --model without a model's
// name or with an unknown one, and --guide with --auto (the
// guide is drawn on the windows that --auto does not open).
ReplayOptions parse_replay_arguments(const std::vector<std::string>& arguments);

}  // namespace tarvo

/*
 * Turns the replay's argument list into a ReplayOptions, checks each value against the ranges
 * declared in the headers, and raises EArgumentError with a one-line message that ends in the
 * usage line. parse_replay_arguments reads the arguments once, left to right. option_value and
 * refuse build the shared "needs a value" and "takes ..., not ..." messages, so every option with
 * a value reports its failures in the same form. Rules that join two options, and the need for a
 * SOURCE, are checked after the loop, so the order of the arguments does not change their outcome.
 */
#include "replay/replay_options.h"

#include <cctype>

#include "base/failures.h"
#include "run/TarvoCam_Calibrate.h"
#include "trust/lens_model.h"

namespace tarvo {

namespace {

// The value after option `name` at position `i`, or a failure line that says what it takes.
const std::string& option_value(const std::vector<std::string>& arguments, size_t& i, const std::string& accepted) {
  // `i` is the option's own index, so an option given as the last argument has no value; the check
  // runs before the increment, so `i` never passes the end.
  if (i + 1 == arguments.size())
    throw EArgumentError(arguments[i] + " needs a value: " + accepted + "; " + replay_usage());
  // The pre-increment moves the caller's index onto the value, and the loop's own ++i then lands
  // on the next argument; the reference points into `arguments`, which outlives the parse.
  return arguments[++i];
}

// "--board takes ..., not "2x6"".
[[noreturn]] void refuse(const std::string& option, const std::string& accepted, const std::string& value) {
  // Being [[noreturn]] lets callers use it as the only statement of an if; e.g. "--views 3" gives
  // "--views takes the number of views, a whole number from 4 to 50, not "3"; Usage: ...".
  throw EArgumentError(option + " takes " + accepted + ", not \"" + value + "\"; " + replay_usage());
}

}  // namespace

std::string replay_usage() {
  return "Usage: TarvoCam_Replay [--auto | --guide] [--hands-free] [--report PREFIX] [--model standard|rational|fisheye] "
         "[--board COLSxROWS] [--views N] [--size WxH] SOURCE";
}

ReplayOptions parse_replay_arguments(const std::vector<std::string>& arguments) {
  // The accepted-value texts are built from the same constants the checks use, so a message can
  // never name a range the parser does not apply.
  const std::string board_accepted = "the board's inner corners as COLSxROWS, each " +
                                     std::to_string(kFewestBoardCorners) + " to " + std::to_string(kMostBoardCorners) +
                                     ", such as 9x6";
  const std::string views_accepted =
      "the number of views, a whole number from " + std::to_string(kFewestViews) + " to " + std::to_string(kMostViews);
  const std::string size_accepted = "the frame size in pixels as WxH, each " + std::to_string(kSmallestFrameSide) +
                                    " to " + std::to_string(kLargestFrameSide) + ", such as 640x480";
  ReplayOptions options;
  // After "--", every argument is taken as SOURCE, even one that starts with '-'; a second "--" is
  // then a SOURCE too.
  bool options_ended = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!options_ended && argument == "--") {
      options_ended = true;
    } else if (!options_ended && argument == "--auto") {
      options.auto_accept = true;
    } else if (!options_ended && argument == "--guide") {
      options.guide = true;
    } else if (!options_ended && argument == "--hands-free") {
      options.hands_free = true;
    } else if (!options_ended && argument == "--report") {
      // --report reads its value itself rather than through option_value, so it can also refuse an
      // empty PREFIX and name the two files the prefix is for.
      if (i + 1 == arguments.size() || arguments[i + 1].empty()) {
        throw EArgumentError("--report needs a PREFIX for the report's files PREFIX.png and PREFIX.yaml; " +
                             replay_usage());
      }
      options.report_prefix = arguments[++i];
    } else if (!options_ended && argument == "--board") {
      const std::string& value = option_value(arguments, i, board_accepted);
      // Resetting the board first means the last --board wins: a chessboard given after a ChArUco
      // board leaves no ChArUco kind behind.
      options.board = BoardType();
      // rfind from position 0 matches "charuco:" only as a prefix.
      if (value.rfind("charuco:", 0) == 0) {
        // An empty string means success; otherwise the returned text says what a ChArUco board
        // takes and stands in the message where board_accepted would.
        const std::string problem = parse_board_type(value, options.board);
        if (!problem.empty()) refuse("--board", problem, value);
        // The chessboard fields follow the ChArUco board's inner corners, so the rest of the run
        // can read a single pair for both kinds.
        options.board_columns = options.board.inner_corners().width;
        options.board_rows = options.board.inner_corners().height;
      } else if (!read_count_pair(value, options.board_columns, options.board_rows) || options.board_columns < kFewestBoardCorners ||
          options.board_columns > kMostBoardCorners || options.board_rows < kFewestBoardCorners ||
          options.board_rows > kMostBoardCorners) {
        refuse("--board", board_accepted, value);
      }
    } else if (!options_ended && argument == "--views") {
      const std::string& value = option_value(arguments, i, views_accepted);
      if (!read_count(value, options.views) || options.views < kFewestViews || options.views > kMostViews) {
        refuse("--views", views_accepted, value);
      }
    } else if (!options_ended && argument == "--size") {
      const std::string& value = option_value(arguments, i, size_accepted);
      // Local values keep frame_size empty until both sides have passed their range checks.
      int width = 0, height = 0;
      if (!read_count_pair(value, width, height) || width < kSmallestFrameSide || width > kLargestFrameSide ||
          height < kSmallestFrameSide || height > kLargestFrameSide) {
        refuse("--size", size_accepted, value);
      }
      options.frame_size = cv::Size(width, height);
    } else if (!options_ended && argument == "--model") {
      // --model also reads its value itself, because its message lists the lens models rather than
      // a range.
      if (i + 1 == arguments.size()) {
        throw EArgumentError("--model needs a lens model: " + lens_model_choices() + "; " + replay_usage());
      }
      const std::string& name = arguments[++i];
      if (!parse_lens_model(name, options.lens_model)) {
        throw EArgumentError("unknown lens model \"" + name + "\" after --model; expected " + lens_model_choices() +
                             "; " + replay_usage());
      }
    } else if (!options_ended && (argument == "--help" || argument == "-h")) {
      options.show_help = true;
    } else if (!options_ended && argument.size() > 1 && argument[0] == '-') {
      throw EArgumentError("unknown option \"" + argument + "\"; " + replay_usage());
    } else if (!options.source.empty()) {
      throw EArgumentError("expected one SOURCE, got \"" + options.source + "\" and \"" + argument + "\"; " +
                           replay_usage());
    } else if (argument.empty()) {
      throw EArgumentError("SOURCE is empty; " + replay_usage());
    } else {
      options.source = argument;
    }
  }
  // Checked after the loop, so "--guide --auto" and "--auto --guide" fail alike.
  if (options.guide && options.auto_accept) {
    throw EArgumentError("--guide draws on the windows, which --auto does not open; " + replay_usage());
  }
  // Hands-free with the windows shows, on the guide's picture, when the view will be taken.
  if (options.hands_free && !options.auto_accept) options.guide = true;
  // --help drops the SOURCE requirement, so "--help" alone returns options with only show_help
  // set.
  if (!options.show_help && options.source.empty()) throw EArgumentError("no SOURCE given; " + replay_usage());
  return options;
}

}  // namespace tarvo

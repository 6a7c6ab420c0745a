/*
 * Checks parse_replay_arguments through whole results and whole messages: the defaults, each
 * option in turn, the two ends of each range, and the exact one-line text of every refusal, usage
 * tail included. Each table of refusals runs inside a try/catch that records a failure when
 * nothing is thrown and compares the EArgumentError message when it is. The ChArUco test checks
 * only the start and the end of each message, because the middle comes from the board parser.
 */
#include "replay/replay_options.h"

#include <gtest/gtest.h>

#include "base/failures.h"

namespace tarvo {
namespace {

// The usage text is copied here rather than taken from replay_usage, so any change to the usage
// line makes these tests fail.
const std::string kUsage =
    "Usage: TarvoCam_Replay [--auto | --guide] [--hands-free] [--report PREFIX] [--model standard|rational|fisheye] "
    "[--board COLSxROWS] [--views N] [--size WxH] SOURCE";

TEST(ParseReplayArguments, TakesAutoHelpAndOneSource) {
  ReplayOptions options = parse_replay_arguments({"--auto", "frames/frame_%03d.png"});
  EXPECT_TRUE(options.auto_accept);
  EXPECT_EQ(options.source, "frames/frame_%03d.png");
  // "--" ends the options, so "--auto" after it becomes the SOURCE and does not turn auto_accept
  // on.
  options = parse_replay_arguments({"--", "--auto"});
  EXPECT_FALSE(options.auto_accept);
  EXPECT_EQ(options.source, "--auto");
  EXPECT_TRUE(parse_replay_arguments({"--help"}).show_help);
  options = parse_replay_arguments({"--report", "out/report", "--guide", "a.avi"});
  EXPECT_EQ(options.report_prefix, "out/report");
  EXPECT_TRUE(options.guide);
  EXPECT_EQ(options.source, "a.avi");
  EXPECT_EQ(options.lens_model, LensModel::kStandard);
  EXPECT_EQ(parse_replay_arguments({"--model", "fisheye", "a.avi"}).lens_model, LensModel::kFisheye);
  // An option after SOURCE is still read as an option.
  EXPECT_EQ(parse_replay_arguments({"a.avi", "--model", "rational"}).lens_model, LensModel::kRational);
  // Hands-free with the windows shows its countdown on the guide; without them there is no guide.
  options = parse_replay_arguments({"--hands-free", "a.avi"});
  // Without --auto, --hands-free turns the guide on as well.
  EXPECT_TRUE(options.hands_free && options.guide && !options.auto_accept);
  options = parse_replay_arguments({"--auto", "--hands-free", "a.avi"});
  // With --auto, hands-free is kept but the guide stays off; setting it would trip the
  // guide-with-auto refusal.
  EXPECT_TRUE(options.hands_free && !options.guide && options.auto_accept);
  EXPECT_FALSE(parse_replay_arguments({"a.avi"}).hands_free);

  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{}, "no SOURCE given; " + kUsage},
      {{"--auto"}, "no SOURCE given; " + kUsage},
      {{"--fast", "a.avi"}, "unknown option \"--fast\"; " + kUsage},
      {{"a.avi", "b.avi"}, "expected one SOURCE, got \"a.avi\" and \"b.avi\"; " + kUsage},
      {{"--auto", "--guide", "a.avi"},
       "--guide draws on the windows, which --auto does not open; " + kUsage},
      {{"a.avi", "--report"},
       "--report needs a PREFIX for the report's files PREFIX.png and PREFIX.yaml; " + kUsage},
      {{"--model", "wide", "a.avi"},
       "unknown lens model \"wide\" after --model; expected standard, rational or fisheye; " + kUsage},
      {{"a.avi", "--model"}, "--model needs a lens model: standard, rational or fisheye; " + kUsage},
      {{""}, "SOURCE is empty; " + kUsage},
  };
  for (const Case& c : cases) {
    try {
      parse_replay_arguments(c.arguments);
      // Reached only when nothing was thrown; ADD_FAILURE records the case and the loop moves on
      // to the next one.
      ADD_FAILURE() << "no failure for " << ::testing::PrintToString(c.arguments);
    } catch (const EArgumentError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(ParseReplayArguments, TakesTheBoardTheViewsAndTheFrameSize) {
  ReplayOptions options = parse_replay_arguments({"a.avi"});
  // The defaults: a 9 x 6 board and 10 views.
  EXPECT_EQ(std::vector<int>({options.board_columns, options.board_rows, options.views}), std::vector<int>({9, 6, 10}));
  EXPECT_TRUE(options.frame_size.empty());
  // The test expects an upper-case X to be taken as the separator in "1280X720".
  options = parse_replay_arguments({"--board", "8x6", "--views", "12", "--size", "1280X720", "a.avi"});
  EXPECT_EQ(std::vector<int>({options.board_columns, options.board_rows, options.views}), std::vector<int>({8, 6, 12}));
  EXPECT_EQ(options.frame_size, cv::Size(1280, 720));
  // The ends of each range.
  options = parse_replay_arguments({"--board", "3x50", "--views", "4", "--size", "15x16384", "a.avi"});
  EXPECT_EQ(std::vector<int>({options.board_columns, options.board_rows, options.views}), std::vector<int>({3, 50, 4}));
  EXPECT_EQ(options.frame_size, cv::Size(15, 16384));
  EXPECT_EQ(parse_replay_arguments({"--views", "50", "a.avi"}).views, 50);

  const std::string board = "--board takes the board's inner corners as COLSxROWS, each 3 to 50, such as 9x6, not ";
  const std::string views = "--views takes the number of views, a whole number from 4 to 50, not ";
  const std::string size = "--size takes the frame size in pixels as WxH, each 15 to 16384, such as 640x480, not ";
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--board", "2x6", "a.avi"}, board + "\"2x6\""},
      {{"--board", "9x", "a.avi"}, board + "\"9x\""},
      {{"--board", "0x0", "a.avi"}, board + "\"0x0\""},
      {{"--board", "9x6x2", "a.avi"}, board + "\"9x6x2\""},
      {{"--board", "-9x6", "a.avi"}, board + "\"-9x6\""},
      {{"--board", "9x51", "a.avi"}, board + "\"9x51\""},
      {{"--board", "9 x 6", "a.avi"}, board + "\"9 x 6\""},
      {{"--board", "99999999999x6", "a.avi"}, board + "\"99999999999x6\""},
      {{"--views", "2", "a.avi"}, views + "\"2\""},
      {{"--views", "3", "a.avi"}, views + "\"3\""},
      {{"--views", "51", "a.avi"}, views + "\"51\""},
      {{"--views", "ten", "a.avi"}, views + "\"ten\""},
      {{"--views", "+10", "a.avi"}, views + "\"+10\""},
      {{"--size", "0x480", "a.avi"}, size + "\"0x480\""},
      {{"--size", "640", "a.avi"}, size + "\"640\""},
      {{"--size", "640x14", "a.avi"}, size + "\"640x14\""},
      {{"--size", "16385x480", "a.avi"}, size + "\"16385x480\""},
      {{"a.avi", "--board"},
       "--board needs a value: the board's inner corners as COLSxROWS, each 3 to 50, such as 9x6"},
      {{"a.avi", "--views"}, "--views needs a value: the number of views, a whole number from 4 to 50"},
      {{"a.avi", "--size"}, "--size needs a value: the frame size in pixels as WxH, each 15 to 16384, such as 640x480"},
  };
  for (const auto& [arguments, message] : refused) {
    try {
      parse_replay_arguments(arguments);
      ADD_FAILURE() << "no failure for " << ::testing::PrintToString(arguments);
    } catch (const EArgumentError& e) {
      EXPECT_EQ(e.message(), message + "; " + replay_usage());
    }
  }
}

// A ChArUco board sets the run's inner corners to its own; a later chessboard replaces it; a
// bad value is one line that says what a ChArUco board takes.
TEST(ParseReplayArguments, TakesAChArUcoBoard) {
  // Only the squares are given; text() spells out the dictionary and marker size that were filled
  // in, and the test expects 8 x 6 to give 7 x 5 inner corners.
  ReplayOptions options = parse_replay_arguments({"--board", "charuco:8x6", "a.avi"});
  EXPECT_EQ(options.board.kind, BoardType::Kind::kCharuco);
  EXPECT_EQ(options.board.text(), "charuco:8x6:5x5_1000:0.75");
  EXPECT_EQ(std::vector<int>({options.board_columns, options.board_rows}), std::vector<int>({7, 5}));
  // The later chessboard replaces the ChArUco board entirely, kind and corners alike.
  options = parse_replay_arguments({"--board", "charuco:8x6:4x4_50:0.5", "--board", "9x7", "a.avi"});
  EXPECT_EQ(options.board.kind, BoardType::Kind::kChessboard);
  EXPECT_EQ(std::vector<int>({options.board_columns, options.board_rows}), std::vector<int>({9, 7}));
  // Four invalid ChArUco values; this loop checks the prefix and the quoted-value tail that this
  // file builds, not the middle that the board parser writes.
  for (const std::string value : {"charuco:8x6:9x9_50", "charuco:2x6", "charuco:8x6:5x5_1000:1.5", "charuco:12x10:4x4_50"}) {
    try {
      parse_replay_arguments({"--board", value, "a.avi"});
      ADD_FAILURE() << "no failure for " << value;
    } catch (const EArgumentError& e) {
      EXPECT_EQ(e.message().rfind("--board takes a ChArUco board as charuco:COLSxROWS[:DICTIONARY[:MARKER]]", 0), 0u)
          << e.message();
      EXPECT_NE(e.message().find(", not \"" + value + "\"; " + replay_usage()), std::string::npos) << e.message();
      // The message is a single line even though it comes from the board parser.
      EXPECT_EQ(e.message().find('\n'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tarvo

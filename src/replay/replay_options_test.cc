#include "replay/replay_options.h"

#include <gtest/gtest.h>

#include "base/failures.h"

namespace tarvo {
namespace {

TEST(ParseReplayArguments, TakesAutoHelpAndOneSource) {
  ReplayOptions options = parse_replay_arguments({"--auto", "frames/frame_%03d.png"});
  EXPECT_TRUE(options.auto_accept);
  EXPECT_EQ(options.source, "frames/frame_%03d.png");
  options = parse_replay_arguments({"--", "--auto"});
  EXPECT_FALSE(options.auto_accept);
  EXPECT_EQ(options.source, "--auto");
  EXPECT_TRUE(parse_replay_arguments({"--help"}).show_help);
  options = parse_replay_arguments({"--report", "out/report", "--guide", "a.avi"});
  EXPECT_EQ(options.report_prefix, "out/report");
  EXPECT_TRUE(options.guide);
  EXPECT_EQ(options.source, "a.avi");

  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{}, "no SOURCE given; Usage: TarvoCam_Replay [--auto | --guide] [--report PREFIX] SOURCE"},
      {{"--auto"}, "no SOURCE given; Usage: TarvoCam_Replay [--auto | --guide] [--report PREFIX] SOURCE"},
      {{"--fast", "a.avi"}, "unknown option \"--fast\"; Usage: TarvoCam_Replay [--auto | --guide] [--report PREFIX] SOURCE"},
      {{"a.avi", "b.avi"}, "expected one SOURCE, got \"a.avi\" and \"b.avi\"; Usage: TarvoCam_Replay [--auto | --guide] [--report PREFIX] SOURCE"},
      {{"--auto", "--guide", "a.avi"},
       "--guide draws on the windows, which --auto does not open; Usage: TarvoCam_Replay [--auto | --guide] "
       "[--report PREFIX] SOURCE"},
      {{"a.avi", "--report"},
       "--report needs a PREFIX for the report's files PREFIX.png and PREFIX.yaml; Usage: TarvoCam_Replay [--auto | "
       "--guide] [--report PREFIX] SOURCE"},
      {{""}, "SOURCE is empty; Usage: TarvoCam_Replay [--auto | --guide] [--report PREFIX] SOURCE"},
  };
  for (const Case& c : cases) {
    try {
      parse_replay_arguments(c.arguments);
      ADD_FAILURE() << "no failure for " << ::testing::PrintToString(c.arguments);
    } catch (const EArgumentError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace tarvo

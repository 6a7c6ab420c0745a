#include "replay/replay_options.h"

#include <gtest/gtest.h>

#include "base/failures.h"

namespace tarvo {
namespace {

const std::string kUsage =
    "Usage: TarvoCam_Replay [--auto | --guide] [--report PREFIX] [--model standard|rational|fisheye] SOURCE";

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
  EXPECT_EQ(options.lens_model, LensModel::kStandard);
  EXPECT_EQ(parse_replay_arguments({"--model", "fisheye", "a.avi"}).lens_model, LensModel::kFisheye);
  EXPECT_EQ(parse_replay_arguments({"a.avi", "--model", "rational"}).lens_model, LensModel::kRational);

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
      ADD_FAILURE() << "no failure for " << ::testing::PrintToString(c.arguments);
    } catch (const EArgumentError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace tarvo

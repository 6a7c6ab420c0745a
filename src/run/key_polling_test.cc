/*
 * Checks poll_keys against scripted key sequences. Each case gives the keys the scripted windows
 * return in order, the key left in run.last_key, and the wait lengths requested: one 5 ms poll,
 * then one 50 ms step per key read while paused.
 */
#include "run/key_polling.h"

#include <memory>

#include <gtest/gtest.h>

#include "run/TarvoCam_Calibrate.h"
#include "testing/scripted_windows.h"

namespace tarvo {
namespace {

using testing::keys_in_order;
using testing::ScriptedWindows;

TEST(PollKeys, PausesOnPUntilPOrEscAndIgnoresEverythingElse) {
  struct Case {
    std::vector<int> keys;
    int last_key;
    std::vector<int> waits;
  } cases[] = {
      {{}, kNoKey, {5}},
      {{'P'}, 'P', {5}},  // the toolkit reports P as p; the code of P itself is no pause key
      {{'y'}, 'y', {5}},
      {{27}, 27, {5}},
      {{'p', 'p'}, 'p', {5, 50}},
      {{'p', kNoKey, 'Y', 'y', 'P', 'x', 'p'}, 'p', {5, 50, 50, 50, 50, 50, 50}},
      {{'p', kNoKey, 27}, 27, {5, 50, 50}},
  };
  for (const Case& c : cases) {
    CalibrationRun run;
    auto windows = std::make_unique<ScriptedWindows>(keys_in_order(c.keys));
    ScriptedWindows* scripted = windows.get();
    run.windows = std::move(windows);
    poll_keys(run, KeyWait::kCollectionPoll, 5, KeyWait::kCollectionPauseStep, 50);
    EXPECT_EQ(run.last_key, c.last_key) << "keys " << ::testing::PrintToString(c.keys);
    // The count of 50s shows how many keys the pause read before p or Esc ended it.
    EXPECT_EQ(scripted->wait_lengths(), c.waits) << "keys " << ::testing::PrintToString(c.keys);
  }
}

}  // namespace
}  // namespace tarvo

/*
 * Tests the window side of the devices: the display check that ensure_display_reachable makes from
 * QT_QPA_PLATFORM and DISPLAY, the modifier-key test, HighGuiWindows::wait_key driven by a key
 * wait and a clock the test supplies, AutoAcceptWindows, and two runs of the replay program in a
 * child process whose console output is compared in full. Environment variables change only
 * through ScopedEnv, whose destructor puts each back, so each block leaves the process as it found
 * it.
 */
#include "devices/highgui_windows.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "base/failures.h"
#include "testing/child_process.h"
#include "testing/shared_recording.h"

namespace tarvo {
namespace {

// Sets an environment variable for the lifetime of the object; null removes it.
class ScopedEnv {
 public:
  // The old value is read before anything changes so the destructor can restore it; old_ holds a
  // copy, since a later setenv or unsetenv may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // The caller's pointer, not a copy: the name must outlive the object, as the string literals
  // used here do.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(EnsureDisplayReachable, RefusesAMissingOrUnreachableX11Display) {
  {
    ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
    ScopedEnv display("DISPLAY", nullptr);
    try {
      ensure_display_reachable();
      // Reached only when the call returns instead of throwing; an exception of another type is
      // not caught here and fails the test.
      ADD_FAILURE() << "no failure";
    } catch (const ENoDisplay& e) {
      EXPECT_EQ(e.message(), "no display to open the windows on: DISPLAY is not set");
    }
  }
  {
    ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    ScopedEnv display("DISPLAY", ":93");
    try {
      ensure_display_reachable();
      ADD_FAILURE() << "no failure";
    } catch (const ENoDisplay& e) {
      EXPECT_EQ(e.message(), "no display to open the windows on: cannot connect to display \":93\"");
    }
  }
  {
    // Platforms that need no X server report their own trouble.
    ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    ScopedEnv display("DISPLAY", nullptr);
    EXPECT_NO_THROW(ensure_display_reachable());
  }
}

TEST(IsModifierKey, KnowsShiftControlAltAndTheLocksButNoCharacter) {
  for (int code : {0xffe1, 0xffe2, 0xffe3, 0xffe5, 0xffe9, 0xffeb, 0xfe03}) EXPECT_TRUE(is_modifier_key(code)) << code;
  // kNoKey must not count as a modifier either, since a modifier makes wait_key wait again.
  for (int code : {int{'y'}, int{'Y'}, int{'p'}, 27, 0xff0d, 0xffbe, kNoKey}) EXPECT_FALSE(is_modifier_key(code)) << code;
}

TEST(HighGuiWindowsWaitKey, SkipsModifiersWithinTheWaitAndNeverAsksForMoreThanIsLeft) {
  constexpr int kShift = 0xffe1;
  constexpr int kCapsLock = 0xffe5;
  // What the toolkit's key wait answers, and after how many microseconds; -1: when the time
  // it was asked to wait is up.
  struct RawAnswer {
    int key;
    int64_t after_us;
  };
  // One wait_key call: the key wait's answers in order, the key expected back, and the delay in
  // milliseconds expected for each call of the key wait.
  struct Case {
    const char* what;
    std::vector<RawAnswer> raw;
    int key;
    std::vector<int> asked_ms;
  } cases[] = {
      {"no key", {{kNoKey, -1}}, kNoKey, {1000}},
      {"y at once", {{'y', 10000}}, 'y', {1000}},
      {"Shift, then y within the offer", {{kShift, 100000}, {'y', 50000}}, 'y', {1000, 900}},
      {"Caps Lock, Shift, then Esc", {{kCapsLock, 1000}, {kShift, 1000}, {27, 1000}}, 27, {1000, 999, 998}},
      {"Shift, then no key", {{kShift, 100000}, {kNoKey, -1}}, kNoKey, {1000, 900}},
      {"modifiers until the deadline", {{kShift, 300000}, {kShift, 300000}, {kShift, 300000}, {kShift, 300000}},
       kNoKey, {1000, 700, 400, 100}},
      {"Shift at the deadline", {{kShift, -1}}, kNoKey, {1000}},
      {"Shift less than 1 ms before the deadline", {{kShift, 999600}}, kNoKey, {1000}},
  };
  // Each case starts with the clock at 0 and an offer of 1000 ms, so the deadline is at 1000000
  // microseconds.
  for (const Case& c : cases) {
    int64_t now_us = 0;
    size_t next = 0;
    std::vector<int> asked_ms;
    HighGuiWindows windows(
        [&](int delay_ms) {
          asked_ms.push_back(delay_ms);
          // Every wait asked for ends by the end of the offer, and none is 0, which waits for ever.
          EXPECT_GE(delay_ms, 1) << c.what;
          EXPECT_LE(now_us + int64_t{delay_ms} * 1000, 1000000) << c.what << ": wait " << asked_ms.size();
          // Once the case's answers run out, no key comes, after the whole delay.
          const RawAnswer answer = next < c.raw.size() ? c.raw[next++] : RawAnswer{kNoKey, -1};
          // For "Shift, then y within the offer" the clock reads 100000 after the first answer, so
          // the second wait is asked for 1000 - 100 = 900 ms.
          now_us += answer.after_us < 0 ? int64_t{delay_ms} * 1000 : answer.after_us;
          return answer.key;
        },
        [&] { return std::chrono::steady_clock::time_point(std::chrono::microseconds(now_us)); });
    // For "Shift less than 1 ms before the deadline" the clock reads 999600 after Shift and 0.4 ms
    // is left: 1 ms would pass the deadline and 0 never ends, so no further wait is asked for and
    // kNoKey comes back.
    EXPECT_EQ(windows.wait_key(KeyWait::kOffer, 1000), c.key) << c.what;
    EXPECT_EQ(asked_ms, c.asked_ms) << c.what;
  }
}

TEST(AutoAcceptWindows, AnswersOnlyTheOfferWithY) {
  AutoAcceptWindows windows;
  // Only the offer is answered, with upper-case Y; each of the four other kinds of wait gets no
  // key.
  EXPECT_EQ(windows.wait_key(KeyWait::kOffer, 1000), 'Y');
  for (KeyWait other : {KeyWait::kCollectionPoll, KeyWait::kCollectionPauseStep, KeyWait::kPreviewPoll,
                        KeyWait::kPreviewPauseStep}) {
    EXPECT_EQ(windows.wait_key(other, 1000), kNoKey) << static_cast<int>(other);
  }
}

// TarvoCam_Replay with its windows on the GUI toolkit's platform `platform`, replaying `source`
// with no display and no Wayland compositor to reach.
testing::ChildResult replay_on_platform(const std::string& platform, const std::string& source) {
  // A fresh working directory and a fresh, empty XDG_RUNTIME_DIR for each child.
  testing::TemporaryDirectory work;
  testing::TemporaryDirectory runtime;
  testing::ChildOptions options;
  options.cwd = work.path();
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.set_env = {"QT_QPA_PLATFORM=" + platform, "XDG_RUNTIME_DIR=" + runtime.path()};
#if defined(__SANITIZE_ADDRESS__)
  // What the toolkit keeps allocated until the process ends is none of these runs' business.
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  // Whatever options the environment gave are kept, and detect_leaks=0 is appended after them.
  options.set_env.push_back(std::string("ASAN_OPTIONS=") + (sanitizer_options ? sanitizer_options : "") +
                            ":detect_leaks=0");
#endif
  return testing::run_process({TARVO_REPLAY_BIN, source}, options);
}

TEST(HighGuiWindowsProcess, APlatformThatCannotStartEndsWithOneLineInsteadOfAnAbort) {
  const std::string source = testing::shared_recording_directory() + "/frame_%03d.png";
  for (const char* platform : {"wayland", "no-such-platform"}) {
    testing::ChildResult child = replay_on_platform(platform, source);
    // A signal of 0 and exit status 1 mean the child ended by its own failure line rather than by
    // a signal; its standard error is printed with any mismatch.
    EXPECT_EQ(child.signal, 0) << platform << "\n" << child.err;
    EXPECT_EQ(child.exit_status, 1) << platform << "\n" << child.err;
    // The whole of standard output: the two lines printed before the windows open, then the single
    // failure line, each ending in \r\n.
    EXPECT_EQ(child.out, "Frames needed: 10\r\nCells: 54\r\nENoDisplay: the window toolkit could not start the platform \"" +
                             std::string(platform) + "\" that QT_QPA_PLATFORM names\r\n")
        << platform << "\n" << child.err;
  }
}

TEST(HighGuiWindowsProcess, AFailureTheRunReportsWithItsWindowsOpenIsTheOnlyLine) {
  // Windows without a display on the toolkit's offscreen platform, and a recording of two
  // frames without a board, which runs out during the collection.
  testing::TemporaryDirectory recording;
  // Only pictures 0 and 1 are linked, so the sequence runs out after two frames.
  for (int i = 0; i < 2; ++i) {
    const std::string name = "/frame_00" + std::to_string(i) + ".png";
    ASSERT_EQ(symlink((testing::shared_recording_directory() + name).c_str(), (recording.path() + name).c_str()), 0);
  }
  testing::ChildResult child = replay_on_platform("offscreen", recording / "frame_%03d.png");
  EXPECT_EQ(child.signal, 0) << child.err;
  EXPECT_EQ(child.exit_status, 1) << child.err;
  // The line names the pattern, that 0 of 10 views were accepted, and frame_001.png, the last of
  // the two linked pictures.
  EXPECT_EQ(child.out, "Frames needed: 10\r\nCells: 54\r\nECameraError: \"" + recording.path() +
                           "/frame_%03d.png\" delivered no more frames during view collection, after 0 of 10 views "
                           "were accepted; the last picture it delivered was " +
                           recording.path() + "/frame_001.png\r\n")
      << child.err;
}

}  // namespace
}  // namespace tarvo

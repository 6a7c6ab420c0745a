// The program's windows: OpenCV's own (highgui), with the display check before the first
// window, the window phase that turns the toolkit's own exits and aborts into one failure
// line, and the key wait that skips modifier keys; and the window-less auto mode.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

#include "devices/devices.h"

namespace tarvo {

// The GUI toolkit's own key wait (cv::waitKeyEx): waits up to `delay_ms` milliseconds, which
// must be at least 1 because 0 waits for ever, and returns the full key code, modifier keys
// pressed alone included, or kNoKey.
using RawKeyWait = std::function<int(int delay_ms)>;

// The clock that the key wait measures its deadline with.
using WaitClock = std::function<std::chrono::steady_clock::time_point()>;

// OpenCV's own windows (highgui). Before the first window it makes sure that a display can
// be reached, because the GUI toolkit aborts the process when it cannot connect to one.
//
// The toolkit also ends the process by itself when it cannot start after all (a platform
// plugin that is missing or fails, a display server that went away in between: abort) or
// when the connection to the display breaks later (exit with status 1, from inside a key
// wait). So from just before the first window until destroy_all_windows or the destruction of
// this object (the window phase), an exit or abort handler ends such a process with one
// failure line: "ENoDisplay: the window toolkit could not ..." before the toolkit has
// started, "ENoDisplay: the connection to the display was lost" afterwards. The run's own
// ends destroy this object or close the windows first, so they never print it.
class HighGuiWindows : public WindowSystem {
 public:
  // The toolkit's key wait and the steady clock.
  HighGuiWindows();
  // `raw_key_wait` and `clock` in place of the toolkit's key wait and the steady clock, so
  // that the tests can script the keys and the time of wait_key; the windows stay the toolkit's.
  HighGuiWindows(RawKeyWait raw_key_wait, WaitClock clock);
  // Ends the window phase: an exit after this one is the program's own.
  ~HighGuiWindows() override;

  void named_window(const std::string& name, int flags) override;
  void show_image(const std::string& name, const cv::Mat& image) override;
  // A modifier key pressed alone (Shift on the way to a capital Y) is no key to the program:
  // the wait goes on until the rest of its time is up, asking the toolkit only for that rest.
  int wait_key(KeyWait purpose, int delay_ms) override;
  void destroy_all_windows() override;

 private:
  RawKeyWait raw_key_wait_;
  WaitClock clock_;
  bool toolkit_started_ = false;
};

// No windows at all: pictures go nowhere and every key wait returns at once. The offer of a
// complete view is answered with Y, every other wait with no key, so a recording is
// calibrated from every complete view it contains.
class AutoAcceptWindows : public WindowSystem {
 public:
  void named_window(const std::string& name, int flags) override;
  void show_image(const std::string& name, const cv::Mat& image) override;
  int wait_key(KeyWait purpose, int delay_ms) override;
  void destroy_all_windows() override;
};

// True for the key codes of modifier keys pressed alone (Shift, Control, Alt, Caps Lock …),
// which the GUI toolkit reports as keys of their own.
bool is_modifier_key(int key_code);

// A connection to the X display, opened by the reachability check and held until the GUI
// toolkit has made its own. A display server that resets when its last client leaves (Xvfb
// without -noreset, say) would otherwise reset between the check's disconnect and the
// toolkit's connect, and the toolkit's connect fails. Disconnects when it goes.
class DisplayConnection {
 public:
  // No connection: the platform needs no X server, or the X library is not there.
  DisplayConnection() = default;
  DisplayConnection(void* library, void* connection);
  DisplayConnection(DisplayConnection&& other) noexcept;
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  DisplayConnection& operator=(DisplayConnection&&) = delete;
  ~DisplayConnection();

 private:
  void* library_ = nullptr;
  void* connection_ = nullptr;
};

// Throws ENoDisplay when the GUI toolkit would find no X display to connect to; otherwise
// returns the check's connection, still open. Platforms other than X11 (QT_QPA_PLATFORM) are
// not checked here: when one cannot start, the window phase's abort handler reports it.
// Exposed for the tests, which run it with and without DISPLAY.
DisplayConnection ensure_display_reachable();

}  // namespace tarvo
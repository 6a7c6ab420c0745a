// A window system for the tests: it records what the run showed in which window and answers
// every key wait from a script, at once, without sleeping.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "devices/devices.h"

namespace tarvo::testing {

// One call the run made on its windows.
struct WindowEvent {
  enum Kind { kNamedWindow, kShow, kWaitKey, kDestroyAll };
  Kind kind = kShow;
  // The window, for kNamedWindow and kShow.
  std::string window;
  // The wait's purpose, its length and the key it was answered with, for kWaitKey.
  KeyWait purpose = KeyWait::kOffer;
  int delay_ms = 0;
  int key = kNoKey;
  // A copy of the picture shown, for kShow, when pictures are kept.
  cv::Mat image;
};

// Answers the key wait number `wait_index` (counted from 0 over the whole run) whose purpose
// is `purpose`.
using KeyScript = std::function<int(int wait_index, KeyWait purpose)>;

// Y at every offer of a complete view, no key at any other wait.
KeyScript accept_every_offer();

// The given keys, one per wait in order, then no key.
KeyScript keys_in_order(std::vector<int> keys);

// Records every call and answers key waits from the script.
class ScriptedWindows : public WindowSystem {
 public:
  // `keep_images` copies every picture shown; long runs switch it off.
  explicit ScriptedWindows(KeyScript script, bool keep_images = true);

  void named_window(const std::string& name, int flags) override;
  void show_image(const std::string& name, const cv::Mat& image) override;
  int wait_key(KeyWait purpose, int delay_ms) override;
  void destroy_all_windows() override;

  const std::vector<WindowEvent>& events() const { return events_; }
  // The windows created and not yet destroyed.
  const std::vector<std::string>& open_windows() const { return open_windows_; }
  // The pictures shown in `window`, in order (kept pictures only).
  std::vector<cv::Mat> shown_in(const std::string& window) const;
  // The lengths of all key waits, in order.
  std::vector<int> wait_lengths() const;

 private:
  KeyScript script_;
  bool keep_images_;
  int waits_ = 0;
  std::vector<WindowEvent> events_;
  std::vector<std::string> open_windows_;
};

}  // namespace tarvo::testing

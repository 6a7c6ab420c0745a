/*
 * Stands in for the window system. Each call is appended to an event list, and a named window
 * counts as open until destroy_all_windows. Every wait_key is answered at once by the script,
 * given the running wait count and the wait's purpose. Showing a picture in a window that is not
 * open throws, as does a run that waits kMostWaits times without ending.
 */
#include "testing/scripted_windows.h"

#include <algorithm>
#include <stdexcept>

namespace tarvo::testing {

namespace {

// A script that never lets a pause end would otherwise hang the test.
constexpr int kMostWaits = 200000;

}  // namespace

KeyScript accept_every_offer() {
  // The wait index is ignored: 'Y' at every offer, kNoKey otherwise.
  return [](int, KeyWait purpose) { return purpose == KeyWait::kOffer ? 'Y' : kNoKey; };
}

KeyScript keys_in_order(std::vector<int> keys) {
  // The purpose is ignored. With keys {'Y', 'N'}, wait 0 gets 'Y', wait 1 gets 'N' and every later
  // wait kNoKey.
  return [keys = std::move(keys)](int wait_index, KeyWait) {
    return wait_index < static_cast<int>(keys.size()) ? keys[static_cast<size_t>(wait_index)] : kNoKey;
  };
}

ScriptedWindows::ScriptedWindows(KeyScript script, bool keep_images)
    : script_(std::move(script)), keep_images_(keep_images) {}

void ScriptedWindows::named_window(const std::string& name, int) {
  events_.push_back({WindowEvent::kNamedWindow, name, KeyWait::kOffer, 0, kNoKey, cv::Mat()});
  // Naming an open window again records the event but does not list the window twice.
  if (std::find(open_windows_.begin(), open_windows_.end(), name) == open_windows_.end()) {
    open_windows_.push_back(name);
  }
}

void ScriptedWindows::show_image(const std::string& name, const cv::Mat& image) {
  if (std::find(open_windows_.begin(), open_windows_.end(), name) == open_windows_.end()) {
    throw std::logic_error("picture shown in window \"" + name + "\", which is not open");
  }
  // A clone, because a plain cv::Mat copy would share pixels the run may overwrite later.
  events_.push_back({WindowEvent::kShow, name, KeyWait::kOffer, 0, kNoKey, keep_images_ ? image.clone() : cv::Mat()});
}

int ScriptedWindows::wait_key(KeyWait purpose, int delay_ms) {
  if (waits_ >= kMostWaits) throw std::logic_error("the key script never ended the run");
  // waits_ is passed before it is incremented, so the first wait has index 0, and the count spans
  // the whole run.
  int key = script_(waits_++, purpose);
  events_.push_back({WindowEvent::kWaitKey, "", purpose, delay_ms, key, cv::Mat()});
  return key;
}

void ScriptedWindows::destroy_all_windows() {
  events_.push_back({WindowEvent::kDestroyAll, "", KeyWait::kOffer, 0, kNoKey, cv::Mat()});
  // Every window counts as closed afterwards, so a later show_image needs named_window first.
  open_windows_.clear();
}

std::vector<cv::Mat> ScriptedWindows::shown_in(const std::string& window) const {
  std::vector<cv::Mat> images;
  for (const WindowEvent& event : events_) {
    if (event.kind == WindowEvent::kShow && event.window == window) images.push_back(event.image);
  }
  return images;
}

std::vector<int> ScriptedWindows::wait_lengths() const {
  std::vector<int> lengths;
  for (const WindowEvent& event : events_) {
    if (event.kind == WindowEvent::kWaitKey) lengths.push_back(event.delay_ms);
  }
  return lengths;
}

}  // namespace tarvo::testing

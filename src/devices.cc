#include "devices.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "failures.h"
#include "view_capture.h"

namespace tarvo {

OpenCvCamera::OpenCvCamera(int index) : index_(index) {}

OpenCvCamera::OpenCvCamera(std::string source) : source_(std::move(source)) {}

bool OpenCvCamera::open() {
  if (source_.empty()) return capture_.open(index_);
  // An image sequence names its frames with a printf pattern; anything else must exist.
  const bool sequence = source_.find('%') != std::string::npos;
  struct stat info {};
  if (!sequence && stat(source_.c_str(), &info) != 0) {
    throw ESourceError("cannot open \"" + source_ + "\": " + std::strerror(errno));
  }
  // An image sequence is read picture by picture, each exactly as it is stored and at its own
  // size; a video backend would convert the pictures and silently rescale one whose size
  // differs from the first.
  if (!(sequence && capture_.open(source_, cv::CAP_IMAGES)) && !capture_.open(source_)) {
    throw ESourceError("cannot open \"" + source_ + "\" as a video file or an image sequence");
  }
  return true;
}

bool OpenCvCamera::read(cv::Mat& frame) {
  if (!capture_.read(raw_)) {
    frame.release();
    return false;
  }
  // Recordings may hold gray or transparent pictures (an image sequence of gray PNGs, say):
  // the run works on colour frames, so they are made colour here, into the frame's own
  // buffer. Frames that already are colour are handed over without a copy.
  if (raw_.type() == CV_8UC1) {
    cv::cvtColor(raw_, frame, cv::COLOR_GRAY2BGR);
  } else if (raw_.type() == CV_8UC4) {
    cv::cvtColor(raw_, frame, cv::COLOR_BGRA2BGR);
  } else {
    cv::swap(raw_, frame);
  }
  return true;
}

void OpenCvCamera::release() { capture_.release(); }

std::string OpenCvCamera::name() const {
  return source_.empty() ? "camera " + std::to_string(index_) : "\"" + source_ + "\"";
}

void ensure_display_reachable() {
  // Other platform plugins (offscreen, wayland) report their own trouble without aborting.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0) return;

  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    throw ENoDisplay("no display to open the windows on: DISPLAY is not set");
  }
  // The same connection the GUI toolkit makes, through the same library, loaded only here.
  void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (xcb == nullptr) return;
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);
  auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
  auto has_error = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
  if (connect == nullptr || has_error == nullptr || disconnect == nullptr) {
    dlclose(xcb);
    return;
  }
  void* connection = connect(display, nullptr);
  const bool failed = has_error(connection) != 0;
  disconnect(connection);
  dlclose(xcb);
  if (failed) throw ENoDisplay("no display to open the windows on: cannot connect to display \"" + std::string(display) + "\"");
}

void HighGuiWindows::named_window(const std::string& name, int flags) {
  if (!display_checked_) {
    ensure_display_reachable();
    display_checked_ = true;
  }
  cv::namedWindow(name, flags);
}

void HighGuiWindows::show_image(const std::string& name, const cv::Mat& image) { cv::imshow(name, image); }

bool is_modifier_key(int key_code) {
  // X11 key symbols of Shift, Control, Caps Lock, Shift Lock, Meta, Alt, Super and Hyper,
  // and the ISO level shifts and locks (AltGr among them).
  return (key_code >= 0xffe1 && key_code <= 0xffee) || (key_code >= 0xfe01 && key_code <= 0xfe13);
}

int HighGuiWindows::wait_key(int delay_ms) {
  // The GUI toolkit reports a modifier pressed alone as a key of its own: Shift on the way
  // to a capital Y would end the offer of a view before the Y arrives. A modifier is no key
  // to the program, so the wait goes on for the rest of its time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  int remaining_ms = delay_ms;
  for (;;) {
    const int key_code = cv::waitKeyEx(remaining_ms);
    if (key_code == kNoKey) return kNoKey;
    if (!is_modifier_key(key_code)) return key_code & 0xff;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A wait of 0 would wait for ever.
    if (left.count() < 1) return kNoKey;
    remaining_ms = static_cast<int>(left.count());
  }
}

void HighGuiWindows::destroy_all_windows() { cv::destroyAllWindows(); }

void AutoAcceptWindows::named_window(const std::string&, int) {}

void AutoAcceptWindows::show_image(const std::string&, const cv::Mat&) {}

int AutoAcceptWindows::wait_key(int delay_ms) { return delay_ms == kOfferWaitMs ? 'Y' : kNoKey; }

void AutoAcceptWindows::destroy_all_windows() {}

}  // namespace tarvo

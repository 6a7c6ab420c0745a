#include "devices.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "failures.h"
#include "view_capture.h"

namespace tarvo {

bool convert_to_colour_frame(const cv::Mat& picture, cv::Mat& frame) {
  if (picture.type() == CV_8UC1) {
    cv::cvtColor(picture, frame, cv::COLOR_GRAY2BGR);
    return true;
  }
  if (picture.type() == CV_8UC4) {
    cv::cvtColor(picture, frame, cv::COLOR_BGRA2BGR);
    return true;
  }
  return false;
}

std::string depth_name(int depth) {
  switch (depth) {
    case CV_8U: return "8-bit unsigned";
    case CV_8S: return "8-bit signed";
    case CV_16U: return "16-bit unsigned";
    case CV_16S: return "16-bit signed";
    case CV_32S: return "32-bit signed";
    case CV_32F: return "32-bit float";
    case CV_64F: return "64-bit float";
    case CV_16F: return "16-bit float";
    default: return "depth " + std::to_string(depth);
  }
}

namespace {

// True when the name looks like a URL ("rtsp://...", "file:rec.avi"): a scheme of letters,
// digits, "+", "-" or "." before the first colon.
bool has_url_scheme(const std::string& name) {
  const size_t colon = name.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = name[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool file_exists(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

}  // namespace

OpenCvCamera::OpenCvCamera(int index) : index_(index) {}

OpenCvCamera::OpenCvCamera(std::string source) : source_(std::move(source)) {}

bool OpenCvCamera::open() {
  frames_delivered_ = 0;
  sequence_ = false;
  if (source_.empty()) return capture_.open(index_);
  // An image sequence is read picture by picture, each exactly as it is stored and at its own
  // size; a video backend would convert the pictures and silently rescale one whose size
  // differs from the first.
  const bool pattern = source_.find('%') != std::string::npos;
  if (pattern && capture_.open(source_, cv::CAP_IMAGES)) {
    sequence_ = true;
    // The capture starts at the picture numbered 0 when there is one, else at 1.
    first_picture_ = file_exists(sequence_picture(0)) ? 0 : 1;
    return true;
  }
  // Whether the name is a file, a device, a URL or a GStreamer pipeline is for
  // cv::VideoCapture to decide: a check of the file system here would refuse all but files.
  if (capture_.open(source_)) return true;

  // cv::VideoCapture does not say why it refused. When the name is meant as a file, the most
  // common reason is that there is no such file, and the system says exactly that.
  const std::string quoted = "\"" + source_ + "\"";
  if (pattern && !sequence_picture(0).empty() && !file_exists(sequence_picture(0)) &&
      !file_exists(sequence_picture(1))) {
    throw ESourceError("cannot open " + quoted + ": an image sequence starts at picture 0 or 1, but neither " +
                       sequence_picture(0) + " nor " + sequence_picture(1) + " exists");
  }
  struct stat info {};
  const bool plain_file = !pattern && !has_url_scheme(source_) && source_.find('!') == std::string::npos;
  if (plain_file && stat(source_.c_str(), &info) != 0) {
    throw ESourceError("cannot open " + quoted + ": " + std::strerror(errno));
  }
  throw ESourceError("cannot open " + quoted +
                     ": no backend of cv::VideoCapture opens it (as a video file, image sequence, device, URL or "
                     "GStreamer pipeline)");
}

bool OpenCvCamera::read(cv::Mat& frame) {
  if (!capture_.read(raw_)) {
    frame.release();
    return false;
  }
  ++frames_delivered_;
  // Frames that already are colour, and those the run will refuse, are handed over without a
  // copy.
  if (!convert_to_colour_frame(raw_, frame)) cv::swap(raw_, frame);
  return true;
}

void OpenCvCamera::release() { capture_.release(); }

std::string OpenCvCamera::name() const {
  return source_.empty() ? "camera " + std::to_string(index_) : "\"" + source_ + "\"";
}

std::string OpenCvCamera::last_frame() const {
  const std::string last = sequence_ ? sequence_picture(first_picture_ + frames_delivered_ - 1) : "";
  if (last.empty()) return "the last frame it delivered was frame " + std::to_string(frames_delivered_);
  // The capture ends an image sequence at the first picture it cannot read, as if the
  // sequence ended there: a damaged picture must not look like the end of the recording.
  const std::string next = sequence_picture(first_picture_ + frames_delivered_);
  std::string text = "the last picture it delivered was " + last;
  if (file_exists(next)) text += ", and the next one, " + next + ", cannot be read";
  return text;
}

std::string OpenCvCamera::sequence_picture(int number) const {
  // The one field: "%", an optional "0" to pad with zeros, an optional width, "d".
  const size_t percent = source_.find('%');
  if (percent == std::string::npos) return "";
  size_t at = percent + 1;
  const bool zeros = at < source_.size() && source_[at] == '0';
  size_t width = 0;
  while (at < source_.size() && std::isdigit(static_cast<unsigned char>(source_[at]))) {
    width = width * 10 + static_cast<size_t>(source_[at] - '0');
    if (width > 64) return "";
    ++at;
  }
  if (at >= source_.size() || source_[at] != 'd') return "";
  const std::string rest = source_.substr(at + 1);
  if (rest.find('%') != std::string::npos || number < 0) return "";
  std::string digits = std::to_string(number);
  if (digits.size() < width) digits.insert(0, width - digits.size(), zeros ? '0' : ' ');
  return source_.substr(0, percent) + digits + rest;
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

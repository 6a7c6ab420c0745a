#include "devices/highgui_windows.h"

#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <opencv2/highgui.hpp>

#include "base/failures.h"

namespace tarvo {
namespace {

using Disconnect = void (*)(void*);

// The line that the exit and abort handlers write in the window phase; null outside it. An
// atomic, because the handlers may run on any thread.
std::atomic<const char*> window_phase_line{nullptr};
// The line for a toolkit that cannot start, made before the window phase begins, because the
// handlers may not allocate.
char start_failure_line[512];
constexpr const char kDisplayLostLine[] = "ENoDisplay: the connection to the display was lost\r\n";
// The abort action that the window phase replaced.
struct sigaction abort_action_before {};

// Ends a process that the toolkit ends in the window phase with the phase's failure line;
// does nothing outside the phase. Runs as an exit handler and as the SIGABRT handler.
void end_window_phase_process() {
  const char* line = window_phase_line.load();
  if (line != nullptr) write_failure_line_and_exit(line, std::strlen(line));
}

void on_abort_in_window_phase(int) { end_window_phase_process(); }

// Begins the window phase, or changes its line: from now on an exit or abort writes `line`.
void enter_window_phase(const char* line) {
  // Registered once, just before the toolkit starts, so that it runs before the exit handlers
  // the toolkit registers earlier, which would talk to a display that may be gone.
  static const bool exit_handler_registered = std::atexit(end_window_phase_process) == 0;
  (void)exit_handler_registered;
  if (window_phase_line.exchange(line) != nullptr) return;
  struct sigaction action {};
  action.sa_handler = on_abort_in_window_phase;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, &abort_action_before);
}

// Ends the window phase: exits and aborts are the program's own again.
void leave_window_phase() {
  if (window_phase_line.exchange(nullptr) == nullptr) return;
  sigaction(SIGABRT, &abort_action_before, nullptr);
}

// Prepares start_failure_line from the platform and the display that the toolkit will use.
void prepare_start_failure_line() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  const char* display = std::getenv("DISPLAY");
  std::string line = "ENoDisplay: the window toolkit could not ";
  if (platform != nullptr && *platform != '\0') {
    line += "start the platform \"" + std::string(platform) + "\" that QT_QPA_PLATFORM names";
  } else {
    line += "connect to display \"" + std::string(display != nullptr ? display : "") + "\"";
  }
  line = line.substr(0, sizeof start_failure_line - 3) + "\r\n";
  std::memcpy(start_failure_line, line.c_str(), line.size() + 1);
}

}  // namespace

DisplayConnection::DisplayConnection(void* library, void* connection) : library_(library), connection_(connection) {}

DisplayConnection::DisplayConnection(DisplayConnection&& other) noexcept
    : library_(other.library_), connection_(other.connection_) {
  other.library_ = nullptr;
  other.connection_ = nullptr;
}

DisplayConnection::~DisplayConnection() {
  if (connection_ != nullptr) reinterpret_cast<Disconnect>(dlsym(library_, "xcb_disconnect"))(connection_);
  if (library_ != nullptr) dlclose(library_);
}

DisplayConnection ensure_display_reachable() {
  // Other platform plugins (offscreen, wayland) need no X server; when one cannot start, the
  // window phase's abort handler reports it.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0) return {};

  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    throw ENoDisplay("no display to open the windows on: DISPLAY is not set");
  }
  // The same connection the GUI toolkit makes, through the same library, loaded only here.
  void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (xcb == nullptr) return {};
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
  auto has_error = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
  auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
  if (connect == nullptr || has_error == nullptr || disconnect == nullptr) {
    dlclose(xcb);
    return {};
  }
  // A server that is resetting because its last client just left drops the connections it
  // accepts meanwhile; a few attempts outlast the reset. xcb_connect returns a connection
  // object even when it failed, to be disconnected either way.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    void* connection = connect(display, nullptr);
    if (has_error(connection) == 0) return DisplayConnection(xcb, connection);
    disconnect(connection);
  }
  dlclose(xcb);
  throw ENoDisplay("no display to open the windows on: cannot connect to display \"" + std::string(display) + "\"");
}

HighGuiWindows::HighGuiWindows()
    : HighGuiWindows([](int delay_ms) { return cv::waitKeyEx(delay_ms); }, std::chrono::steady_clock::now) {}

HighGuiWindows::HighGuiWindows(RawKeyWait raw_key_wait, WaitClock clock)
    : raw_key_wait_(std::move(raw_key_wait)), clock_(std::move(clock)) {}

HighGuiWindows::~HighGuiWindows() { leave_window_phase(); }

void HighGuiWindows::named_window(const std::string& name, int flags) {
  if (toolkit_started_) {
    // Windows opened again after destroy_all_windows begin a new window phase.
    enter_window_phase(kDisplayLostLine);
    cv::namedWindow(name, flags);
    return;
  }
  // Held open until the toolkit has made its own connection.
  const DisplayConnection check = ensure_display_reachable();
  prepare_start_failure_line();
  enter_window_phase(start_failure_line);
  // The first window starts the toolkit, which connects to the display here.
  cv::namedWindow(name, flags);
  toolkit_started_ = true;
  enter_window_phase(kDisplayLostLine);
}

void HighGuiWindows::show_image(const std::string& name, const cv::Mat& image) { cv::imshow(name, image); }

bool is_modifier_key(int key_code) {
  // X11 key symbols of Shift, Control, Caps Lock, Shift Lock, Meta, Alt, Super and Hyper,
  // and the ISO level shifts and locks (AltGr among them).
  return (key_code >= 0xffe1 && key_code <= 0xffee) || (key_code >= 0xfe01 && key_code <= 0xfe13);
}

int HighGuiWindows::wait_key(KeyWait, int delay_ms) {
  // The GUI toolkit reports a modifier pressed alone as a key of its own: Shift on the way
  // to a capital Y would end the offer of a view before the Y arrives.
  const auto deadline = clock_() + std::chrono::milliseconds(delay_ms);
  int remaining_ms = delay_ms;
  for (;;) {
    const int key_code = raw_key_wait_(remaining_ms);
    if (key_code == kNoKey) return kNoKey;
    if (!is_modifier_key(key_code)) return key_code & 0xff;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_());
    // A wait of 0 would wait for ever.
    if (left.count() < 1) return kNoKey;
    remaining_ms = static_cast<int>(left.count());
  }
}

void HighGuiWindows::destroy_all_windows() {
  cv::destroyAllWindows();
  leave_window_phase();
}

void AutoAcceptWindows::named_window(const std::string&, int) {}

void AutoAcceptWindows::show_image(const std::string&, const cv::Mat&) {}

int AutoAcceptWindows::wait_key(KeyWait purpose, int) { return purpose == KeyWait::kOffer ? 'Y' : kNoKey; }

void AutoAcceptWindows::destroy_all_windows() {}

}  // namespace tarvo

// The two devices a calibration run talks to: a camera that delivers frames and a window
// system that shows pictures and reads keys. The run holds one of each, so the whole run can
// be driven by the real OpenCV devices, by a recording, or by a synthetic camera and a
// scripted keyboard in the tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace tarvo {

// The key wait's answer when its time ran out with no key pressed.
constexpr int kNoKey = -1;

// What a key wait is for. The window-less mode and the tests' scripted keyboards answer a
// wait by its purpose; its length only paces the loop that waits.
enum class KeyWait {
  // The offer of a complete view, which Y or y accepts.
  kOffer,
  // The poll that ends each pass of the view collection, and each step of its pause.
  kCollectionPoll,
  kCollectionPauseStep,
  // The same two in the undistortion preview.
  kPreviewPoll,
  kPreviewPauseStep,
};

// A source of colour frames, in blue-green-red order as a camera delivers them.
class Camera {
 public:
  virtual ~Camera() = default;

  // Opens the source; returns false when it cannot be opened. Sources that can say why they
  // failed (a named recording) throw an error that says so instead.
  virtual bool open() = 0;

  // Reads the next frame into `frame`, reusing its buffer where the size allows. Returns
  // false and leaves `frame` empty when the source delivers no frame.
  virtual bool read(cv::Mat& frame) = 0;

  // Closes the source. Safe to call when it is not open.
  virtual void release() = 0;

  // What the source is, for failure lines: "camera 0", or the recording's name.
  virtual std::string name() const = 0;

  // Where the source stopped, for the failure line of a source that delivers no more frames
  // while the run still needs them: "the last frame it delivered was frame 37", counted from
  // 1; an image sequence names the file of its last picture instead, and the next picture
  // when that one exists but could not be read.
  virtual std::string last_frame() const = 0;
};

// Named windows, picture display and the key wait that also services the windows.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Creates the window `name`; flags 1 sizes the window to the picture shown in it.
  virtual void named_window(const std::string& name, int flags) = 0;

  // Shows `image` in the window `name`. The image may change after the call returns.
  virtual void show_image(const std::string& name, const cv::Mat& image) = 0;

  // Waits up to `delay_ms` milliseconds (at least 1) for a key; returns its code, or kNoKey.
  // `purpose` says which of the run's waits this is.
  virtual int wait_key(KeyWait purpose, int delay_ms) = 0;

  // Closes every window the program opened.
  virtual void destroy_all_windows() = 0;
};

// Converts an 8-bit gray or an 8-bit blue-green-red-alpha `picture` into the 8-bit
// blue-green-red `frame`, in the frame's own buffer where its size allows, and returns true.
// Returns false and leaves `frame` alone for any other picture: 8-bit colour needs no
// conversion, and anything else (16-bit or floating-point values, two channels) is handed
// over as it is, for the run's frame check to refuse with a line that says what it is. Every
// camera delivers its frames through this one conversion, so that the frames a run takes do
// not depend on the kind of camera.
bool convert_to_colour_frame(const cv::Mat& picture, cv::Mat& frame);

// Where a source that is no image sequence stopped, for Camera::last_frame: "the last frame
// it delivered was frame N", with `frames_delivered` counted from 1.
std::string last_frame_delivered(int frames_delivered);

// The kind of values of the OpenCV matrix depth `depth`, for failure lines: "8-bit unsigned",
// "16-bit unsigned", "32-bit float" and so on.
std::string depth_name(int depth);

// A camera or recording opened through cv::VideoCapture: by device index for camera 0, by
// name for anything else cv::VideoCapture opens by name (a video file, an image sequence such
// as "frames/frame_%03d.png", a device such as /dev/video2, a URL, a GStreamer pipeline).
// Frames are made colour by convert_to_colour_frame.
class OpenCvCamera : public Camera {
 public:
  // The camera with the given device index.
  explicit OpenCvCamera(int index);
  // The source named `source`; open() throws ESourceError naming it when it cannot be opened.
  explicit OpenCvCamera(std::string source);

  bool open() override;
  bool read(cv::Mat& frame) override;
  void release() override;
  std::string name() const override;
  std::string last_frame() const override;

 private:
  // The file name of picture `number` of the image sequence, or "" when the name is no
  // pattern with one integer field ("%d", "%03d").
  std::string sequence_picture(int number) const;

  int index_ = 0;
  std::string source_;
  cv::VideoCapture capture_;
  // True when the source is read picture by picture as an image sequence, and the number in
  // the name of its first picture (0 or 1, as the capture looks for it).
  bool sequence_ = false;
  int first_picture_ = 0;
  // Frames delivered since the source was opened.
  int frames_delivered_ = 0;
  // The picture as the capture delivered it, before it is made a colour frame.
  cv::Mat raw_;
};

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

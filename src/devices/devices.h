// The two devices a calibration run talks to: a camera that delivers frames and a window
// system that shows pictures and reads keys. The run holds one of each, so the whole run can
// be driven by the real OpenCV devices (opencv_camera.h, highgui_windows.h), by a recording,
// or by a synthetic camera and a scripted keyboard in the tests.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace tarvo {

// The key wait's answer when its time ran out with no key pressed.
constexpr int kNoKey = -1;

// The frame rate taken for a recording that names none.
constexpr double kUnknownRecordingFrameRate = 30.0;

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
  // The moment the picture holds still after a view was taken without a key (TarvoCam_Replay
  // --hands-free), so that a person across the room sees it taken; its key, if any, is dropped.
  kTakenHold,
};

// A source of colour frames, in blue-green-red order as a camera delivers them.
class Camera {
 public:
  virtual ~Camera() = default;

  // Opens the source; returns false when it cannot be opened. Sources that can say why they
  // failed (a named recording) throw an error that says so instead.
  virtual bool open() = 0;

  // Asks an open source for frames of `size` from its next frame on. A camera may deliver
  // another size all the same, and a recording always delivers its own: the run checks the
  // frames it gets. Sources that take no such request ignore it.
  virtual void request_frame_size(cv::Size size) { (void)size; }

  // Reads the next frame into `frame`, reusing its buffer where the size allows. Returns
  // false and leaves `frame` empty when the source delivers no frame.
  virtual bool read(cv::Mat& frame) = 0;

  // Closes the source. Safe to call when it is not open.
  virtual void release() = 0;

  // Frames per second of a recording (a video file or an image sequence), which is read as fast
  // as the run asks, so that its frames, not the clock, tell its time: the file's own rate, 30
  // when it names none. 0 for a live source, whose frames come as they happen.
  virtual double recording_frame_rate() const { return 0.0; }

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

}  // namespace tarvo

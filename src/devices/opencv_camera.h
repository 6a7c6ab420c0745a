// The program's camera: any source that OpenCV's capture opens (camera 0, a video file, an
// image sequence, a URL), delivered as 8-bit colour frames, and the words that failure lines
// use for a source's frames.
#pragma once

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "devices/devices.h"

namespace tarvo {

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
  void request_frame_size(cv::Size size) override;
  bool read(cv::Mat& frame) override;
  void release() override;
  std::string name() const override;
  std::string last_frame() const override;
  // An image sequence, and a source that knows how many frames it holds (a video file), is a
  // recording; anything else (a camera, a stream) is live.
  double recording_frame_rate() const override;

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

}  // namespace tarvo

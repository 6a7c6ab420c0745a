#include "devices/opencv_camera.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "base/failures.h"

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

std::string last_frame_delivered(int frames_delivered) {
  return "the last frame it delivered was frame " + std::to_string(frames_delivered);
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

double OpenCvCamera::recording_frame_rate() const {
  if (!capture_.isOpened()) return 0.0;
  // An image sequence names no rate: its backend answers 1 frame per second, whatever the
  // pictures were filmed at.
  if (sequence_) return kUnknownRecordingFrameRate;
  if (!(capture_.get(cv::CAP_PROP_FRAME_COUNT) > 0.0)) return 0.0;
  const double rate = capture_.get(cv::CAP_PROP_FPS);
  return std::isfinite(rate) && rate > 0.0 && rate < 1000.0 ? rate : kUnknownRecordingFrameRate;
}

void OpenCvCamera::request_frame_size(cv::Size size) {
  // The capture's frame width and height, which a camera's driver takes as the mode to
  // deliver (or the nearest it has). An image sequence is read at its pictures' own sizes,
  // and a video file's backend refuses the request; the run's check of the first frame
  // says what arrived instead.
  if (sequence_) return;
  capture_.set(cv::CAP_PROP_FRAME_WIDTH, size.width);
  capture_.set(cv::CAP_PROP_FRAME_HEIGHT, size.height);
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
  if (last.empty()) return last_frame_delivered(frames_delivered_);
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

}  // namespace tarvo

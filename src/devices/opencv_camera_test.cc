#include "devices/opencv_camera.h"

#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "base/failures.h"
#include "testing/run_harness.h"

namespace tarvo {
namespace {

TEST(OpenCvCamera, ReplaysAnImageSequenceAndNamesWhatItCannotOpen) {
  testing::ScopedWorkingDirectory directory;
  // A colour, a gray and a transparent picture arrive as colour frames; a 16-bit picture
  // arrives as it is stored, for the run to refuse.
  cv::imwrite("frame_000.png", cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 0)));
  cv::imwrite("frame_001.png", cv::Mat(48, 64, CV_8UC1, cv::Scalar(1)));
  cv::imwrite("frame_002.png", cv::Mat(48, 64, CV_8UC4, cv::Scalar(2, 2, 2, 128)));
  cv::imwrite("frame_003.png", cv::Mat(48, 64, CV_16UC1, cv::Scalar(3)));
  OpenCvCamera sequence(std::string("frame_%03d.png"));
  ASSERT_TRUE(sequence.open());
  cv::Mat frame;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sequence.read(frame));
    ASSERT_EQ(frame.type(), CV_8UC3);
    EXPECT_EQ(frame.at<cv::Vec3b>(0, 0), cv::Vec3b(i, i, i));
  }
  ASSERT_TRUE(sequence.read(frame));
  EXPECT_EQ(frame.type(), CV_16UC1);
  EXPECT_FALSE(sequence.read(frame));
  EXPECT_TRUE(frame.empty());
  EXPECT_EQ(sequence.name(), "\"frame_%03d.png\"");
  EXPECT_EQ(sequence.last_frame(), "the last picture it delivered was frame_003.png");

  std::ofstream("notes.txt") << "not a video";
  struct Case {
    const char* source;
    const char* message;
  } cases[] = {
      {"missing.avi", "cannot open \"missing.avi\": No such file or directory"},
      {"notes.txt",
       "cannot open \"notes.txt\": no backend of cv::VideoCapture opens it (as a video file, image sequence, device, "
       "URL or GStreamer pipeline)"},
      // Names that are no file are not reported as missing files.
      {"nosuchscheme://camera/1",
       "cannot open \"nosuchscheme://camera/1\": no backend of cv::VideoCapture opens it (as a video file, image "
       "sequence, device, URL or GStreamer pipeline)"},
      {"shots/shot_%02d.png",
       "cannot open \"shots/shot_%02d.png\": an image sequence starts at picture 0 or 1, but neither shots/shot_00.png "
       "nor shots/shot_01.png exists"},
  };
  for (const Case& c : cases) {
    OpenCvCamera camera{std::string(c.source)};
    try {
      camera.open();
      ADD_FAILURE() << c.source << ": no failure";
    } catch (const ESourceError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(OpenCvCamera(0).name(), "camera 0");
}

TEST(OpenCvCamera, NamesTheLastPictureOfASequenceAndTheUnreadableOneAfterIt) {
  testing::ScopedWorkingDirectory directory;
  // A sequence numbered from 1, without padding, whose third picture is damaged: the
  // capture ends there as if the sequence ended.
  for (int i = 1; i <= 4; ++i) {
    cv::imwrite("shot" + std::to_string(i) + ".png", cv::Mat(20, 30, CV_8UC3, cv::Scalar(i, i, i)));
  }
  std::ofstream("shot3.png", std::ios::trunc) << "no picture";
  OpenCvCamera camera{std::string("shot%d.png")};
  ASSERT_TRUE(camera.open());
  cv::Mat frame;
  ASSERT_TRUE(camera.read(frame));
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 1, 1));
  ASSERT_TRUE(camera.read(frame));
  EXPECT_FALSE(camera.read(frame));
  EXPECT_EQ(camera.last_frame(), "the last picture it delivered was shot2.png, and the next one, shot3.png, cannot be read");
}

TEST(OpenCvCamera, OpensAFileUrlThroughTheCaptureAndCountsItsFrames) {
  testing::ScopedWorkingDirectory directory;
  cv::VideoWriter writer("clip.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(64, 48));
  ASSERT_TRUE(writer.isOpened());
  for (int i = 0; i < 5; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(40 * i, 40 * i, 40 * i)));
  writer.release();
  // No file is named "file:clip.avi": only the capture knows what the name means.
  OpenCvCamera camera{std::string("file:clip.avi")};
  ASSERT_TRUE(camera.open());
  cv::Mat frame;
  int frames = 0;
  while (camera.read(frame)) {
    EXPECT_EQ(frame.type(), CV_8UC3);
    EXPECT_EQ(frame.size(), cv::Size(64, 48));
    ++frames;
  }
  EXPECT_EQ(frames, 5);
  EXPECT_EQ(camera.last_frame(), "the last frame it delivered was frame 5");
}

// A video file and an image sequence are recordings, whose frames tell the time: the video at
// its own frame rate, the sequence, which names none, at 30 frames per second. An unopened
// source is no recording.
TEST(OpenCvCamera, TellsARecordingsFrameRate) {
  testing::ScopedWorkingDirectory directory;
  cv::VideoWriter writer("clip.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 12, cv::Size(64, 48));
  ASSERT_TRUE(writer.isOpened());
  for (int i = 0; i < 3; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(40 * i, 40 * i, 40 * i)));
  writer.release();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cv::imwrite("frame_00" + std::to_string(i) + ".png", cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(90))));
  }
  OpenCvCamera video{std::string("clip.avi")};
  EXPECT_EQ(video.recording_frame_rate(), 0.0);
  ASSERT_TRUE(video.open());
  EXPECT_DOUBLE_EQ(video.recording_frame_rate(), 12.0);
  OpenCvCamera sequence{std::string("frame_%03d.png")};
  ASSERT_TRUE(sequence.open());
  EXPECT_DOUBLE_EQ(sequence.recording_frame_rate(), kUnknownRecordingFrameRate);
}

TEST(DepthName, NamesTheValueTypeOfEveryDepth) {
  EXPECT_EQ(depth_name(CV_8U), "8-bit unsigned");
  EXPECT_EQ(depth_name(CV_16U), "16-bit unsigned");
  EXPECT_EQ(depth_name(CV_16S), "16-bit signed");
  EXPECT_EQ(depth_name(CV_32F), "32-bit float");
  EXPECT_EQ(depth_name(CV_64F), "64-bit float");
}

}  // namespace
}  // namespace tarvo

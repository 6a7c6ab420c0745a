/*
 * Tests the devices where wait_key takes only a delay: the display check driven by QT_QPA_PLATFORM
 * and DISPLAY, set through ScopedEnv, which restores both when each block ends, the modifier-key
 * test, AutoAcceptWindows, and OpenCvCamera reading a three-picture image sequence and reporting
 * sources it cannot open.
 */
#include "devices.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "failures.h"
#include "testing/run_harness.h"

namespace tarvo {
namespace {

// Sets an environment variable for the lifetime of the object; null removes it.
class ScopedEnv {
 public:
  // The old value is read first so the destructor can restore it; old_ holds a copy, since setenv
  // or unsetenv may invalidate what getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Each block's two variables are restored at its closing brace, in reverse order of construction,
// before the next block sets them.
TEST(EnsureDisplayReachable, RefusesAMissingOrUnreachableX11Display) {
  {
    ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
    ScopedEnv display("DISPLAY", nullptr);
    try {
      ensure_display_reachable();
      ADD_FAILURE() << "no failure";
    } catch (const ENoDisplay& e) {
      EXPECT_EQ(e.message(), "no display to open the windows on: DISPLAY is not set");
    }
  }
  {
    ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    ScopedEnv display("DISPLAY", ":93");
    try {
      ensure_display_reachable();
      ADD_FAILURE() << "no failure";
    } catch (const ENoDisplay& e) {
      EXPECT_EQ(e.message(), "no display to open the windows on: cannot connect to display \":93\"");
    }
  }
  {
    // Platforms that need no X server report their own trouble.
    ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    ScopedEnv display("DISPLAY", nullptr);
    EXPECT_NO_THROW(ensure_display_reachable());
  }
}

TEST(IsModifierKey, KnowsShiftControlAltAndTheLocksButNoCharacter) {
  for (int code : {0xffe1, 0xffe2, 0xffe3, 0xffe5, 0xffe9, 0xffeb, 0xfe03}) EXPECT_TRUE(is_modifier_key(code)) << code;
  for (int code : {int{'y'}, int{'Y'}, int{'p'}, 27, 0xff0d, 0xffbe, kNoKey}) EXPECT_FALSE(is_modifier_key(code)) << code;
}

TEST(AutoAcceptWindows, AnswersOnlyTheOfferWithY) {
  AutoAcceptWindows windows;
  // Only the wait of 1000 ms is answered, with upper-case Y; the shorter and longer delays here
  // get no key.
  EXPECT_EQ(windows.wait_key(1000), 'Y');
  EXPECT_EQ(windows.wait_key(5), kNoKey);
  EXPECT_EQ(windows.wait_key(50), kNoKey);
  EXPECT_EQ(windows.wait_key(15), kNoKey);
  EXPECT_EQ(windows.wait_key(250), kNoKey);
}

TEST(OpenCvCamera, ReplaysAnImageSequenceAndNamesWhatItCannotOpen) {
  testing::ScopedWorkingDirectory directory;
  // A colour, a gray and a transparent picture: all arrive as colour frames.
  cv::imwrite("frame_000.png", cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 0)));
  cv::imwrite("frame_001.png", cv::Mat(48, 64, CV_8UC1, cv::Scalar(1)));
  cv::imwrite("frame_002.png", cv::Mat(48, 64, CV_8UC4, cv::Scalar(2, 2, 2, 128)));
  OpenCvCamera sequence(std::string("frame_%03d.png"));
  ASSERT_TRUE(sequence.open());
  cv::Mat frame;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sequence.read(frame));
    ASSERT_EQ(frame.type(), CV_8UC3);
    // Pixel (0, 0) of picture i holds i in each channel: the gray picture's 1 appears in all three
    // channels, and the transparent picture's alpha is dropped.
    EXPECT_EQ(frame.at<cv::Vec3b>(0, 0), cv::Vec3b(i, i, i));
  }
  // With no frame_003.png the sequence ends, and read leaves the frame empty rather than holding
  // the last picture.
  EXPECT_FALSE(sequence.read(frame));
  EXPECT_TRUE(frame.empty());
  EXPECT_EQ(sequence.name(), "\"frame_%03d.png\"");

  // A file that exists but holds no video, so it fails for another reason than a missing file.
  std::ofstream("notes.txt") << "not a video";
  struct Case {
    const char* source;
    const char* message;
  } cases[] = {
      {"missing.avi", "cannot open \"missing.avi\": No such file or directory"},
      {"notes.txt", "cannot open \"notes.txt\" as a video file or an image sequence"},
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
  // A camera opened by index is named by its number, without quotes.
  EXPECT_EQ(OpenCvCamera(0).name(), "camera 0");
}

}  // namespace
}  // namespace tarvo

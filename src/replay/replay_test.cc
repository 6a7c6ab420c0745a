// TarvoCam_Replay as a user runs it: a recording written by make_synthetic_recording,
// replayed in an empty working directory, and the faults that reach a run from outside.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "testing/child_process.h"
#include "testing/shared_recording.h"

namespace tarvo {
namespace {

using testing::ChildOptions;
using testing::ChildResult;
using testing::TemporaryDirectory;
using testing::read_file;
using testing::run_process;

// The whole stdout must match this regex. "Frames needed: 10" is the default view count, and
// "Cells: 54" is the default 9 x 6 board (9 × 6 = 54). Group 1 captures the decimal separator of
// the RMS so that the locale tests can check it.
constexpr const char* kTranscript =
    "Frames needed: 10\r\nCells: 54\r\n"
    "Frame: 1\r\nFrame: 2\r\nFrame: 3\r\nFrame: 4\r\nFrame: 5\r\nFrame: 6\r\nFrame: 7\r\nFrame: 8\r\n"
    "Frame: 9\r\nFrame: 10\r\nCalculating...\r\nRMS: 0([.,])[0-9]{6}\r\nBuidling undistort map...\r\n";

// The recording of the demonstration tool, written once for all tests.
const std::string& recording_directory() { return testing::shared_recording_directory(); }

// Collects frame_000.png, frame_001.png and so on until the first number that has no file, so a
// gap in the numbering ends the list.
std::vector<std::string> recording_frames() {
  std::vector<std::string> frames;
  for (int i = 0;; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/frame_%03d.png", i);
    if (access((recording_directory() + name).c_str(), F_OK) != 0) return frames;
    frames.push_back(recording_directory() + name);
  }
}

// A recording made of `frames` in `directory`; returns its SOURCE.
std::string write_sequence(const TemporaryDirectory& directory, const std::vector<cv::Mat>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    char name[64];
    // %03zu because `i` is a size_t; the names match the frame_%03d.png pattern that
    // write_sequence returns as the SOURCE.
    std::snprintf(name, sizeof name, "frame_%03zu.png", i);
    cv::imwrite(directory / name, frames[i]);
  }
  return directory / "frame_%03d.png";
}

// Reads name and value pairs until one fails to parse; t.at later throws if a name the test needs
// is missing.
std::map<std::string, double> truth() {
  std::map<std::string, double> values;
  std::istringstream lines(read_file(recording_directory() + "/truth.txt"));
  std::string name;
  double value;
  while (lines >> name >> value) values[name] = value;
  return values;
}

// TarvoCam_Replay with `arguments`, in `options.cwd` or else in an empty directory of its own.
ChildResult replay(const std::vector<std::string>& arguments, ChildOptions options = {}) {
  // TARVO_REPLAY_BIN is the program's path, defined outside this file.
  std::vector<std::string> argv = {TARVO_REPLAY_BIN};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // `own` lives until run_process has returned, so the child's working directory exists for the
  // whole run even when the caller gave none.
  TemporaryDirectory own;
  if (options.cwd.empty()) options.cwd = own.path();
  return run_process(argv, options);
}

TEST(Replay, AutoCalibratesARecordingEndToEnd) {
  TemporaryDirectory work;
  ChildOptions options;
  options.cwd = work.path();
  // A working directory of the test's own, so the parameter files the run writes can be read after
  // it ends.
  ChildResult child = replay({"--auto", recording_directory() + "/frame_%03d.png"}, options);
  EXPECT_EQ(child.exit_status, 0) << child.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(child.out, match, std::regex(kTranscript))) << child.out;
  // Without a locale set, the RMS is printed with a point.
  EXPECT_EQ(match[1], ".");

  cv::Mat camera, distortion;
  cv::FileStorage(options.cwd + "/Tarvo_Intrinsics.xml", cv::FileStorage::READ)["Tarvo_Intrinsics"] >> camera;
  cv::FileStorage(options.cwd + "/Tarvo_Distortion.xml", cv::FileStorage::READ)["Tarvo_Distortion"] >> distortion;
  // The test expects the pair to be stored as 32-bit floats: a 3 x 3 camera matrix and five
  // distortion coefficients in one column (cv::Size is width by height).
  ASSERT_EQ(camera.type(), CV_32FC1);
  ASSERT_EQ(camera.size(), cv::Size(3, 3));
  ASSERT_EQ(distortion.type(), CV_32FC1);
  ASSERT_EQ(distortion.size(), cv::Size(1, 5));
  const std::map<std::string, double> t = truth();
  // fx within 0.3% of the truth; e.g. with a true fx of 800 the tolerance is 2.4 pixels.
  EXPECT_NEAR(camera.at<float>(0, 0), t.at("fx"), 0.003 * t.at("fx"));
  // Compared exactly, so the test expects a single focal length written into both places.
  EXPECT_EQ(camera.at<float>(0, 0), camera.at<float>(1, 1));
  EXPECT_NEAR(camera.at<float>(0, 2), t.at("cx"), 1.5);
  EXPECT_NEAR(camera.at<float>(1, 2), t.at("cy"), 1.5);
  EXPECT_NEAR(distortion.at<float>(0), t.at("k1"), 0.01);
}

TEST(Replay, PrintsTheRmsWithTheUsersDecimalCommaButWritesFilesWithPoints) {
  // system() returns nonzero when grep finds no match; the pattern accepts both the "utf-8" and
  // the "utf8" spelling.
  if (system("locale -a 2>/dev/null | grep -qi '^de_DE.utf-\\?8$'") != 0) {
    GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed (scripts/install_dependencies.sh installs it)";
  }
  TemporaryDirectory work;
  ChildOptions options;
  options.cwd = work.path();
  // LC_ALL overrides every other locale variable the child might inherit.
  options.set_env = {"LC_ALL=de_DE.UTF-8"};
  ChildResult child = replay({"--auto", recording_directory() + "/frame_%03d.png"}, options);
  EXPECT_EQ(child.exit_status, 0) << child.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(child.out, match, std::regex(kTranscript))) << child.out;
  EXPECT_EQ(match[1], ",");
  const std::string intrinsics = read_file(options.cwd + "/Tarvo_Intrinsics.xml");
  // The XML must hold numbers with a point and no comma anywhere, whatever the locale of the
  // stdout.
  EXPECT_TRUE(std::regex_search(intrinsics, std::regex("<data>\\s*[0-9]+\\.[0-9]*"))) << intrinsics;
  EXPECT_EQ(intrinsics.find(','), std::string::npos) << intrinsics;
}

TEST(Replay, RefusesBadCommandLinesWithOneLine) {
  const std::string usage =
      "Usage: TarvoCam_Replay [--auto | --guide] [--hands-free] [--report PREFIX] [--model standard|rational|fisheye] "
      "[--board COLSxROWS] [--views N] [--size WxH] SOURCE";
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  } cases[] = {
      {{}, "EArgumentError: no SOURCE given; " + usage + "\r\n"},
      {{"--fast", "x.avi"}, "EArgumentError: unknown option \"--fast\"; " + usage + "\r\n"},
      {{"--auto", "--model", "Fisheye", "x.avi"},
       "EArgumentError: unknown lens model \"Fisheye\" after --model; expected standard, rational or fisheye; " +
           usage + "\r\n"},
      {{"--auto", "/nonexistent/x.avi"},
       "Frames needed: 10\r\nCells: 54\r\nESourceError: cannot open \"/nonexistent/x.avi\": No such file or "
       "directory\r\n"},
  };
  // Each bad command line exits with status 1 and prints nothing but its one failure line,
  // prefixed by the failure's kind; the missing file prints the two header lines first, because
  // the source is opened after them.
  for (const Case& c : cases) {
    ChildResult child = replay(c.arguments);
    EXPECT_EQ(child.exit_status, 1) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(child.out, c.out);
  }
  // --help exits with status 0 and prints only the usage.
  ChildResult help = replay({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out, usage + "\r\n");
}

TEST(Replay, HandlesFaultsOfTheSource) {
  const std::vector<std::string> frames = recording_frames();
  // At least 16 frames, because the cases below slice up to 14 frames and replace frame 15.
  ASSERT_GE(frames.size(), 16u);
  std::vector<cv::Mat> pictures;
  for (const std::string& frame : frames) pictures.push_back(cv::imread(frame));
  // The recording: 0-1 empty, 2 partial, 3-12 the ten views, then the preview frames.
  auto resized = [](const cv::Mat& picture) {
    cv::Mat bigger;
    cv::resize(picture, bigger, cv::Size(800, 600));
    return bigger;
  };
  // Frames 0-7: two empty frames, one partial, then five views (frames 3-7), which gives "after 5
  // of 10" and frame_007 as the last picture delivered.
  std::vector<cv::Mat> ends_in_collection(pictures.begin(), pictures.begin() + 8);
  // Frames 3-12 give the ten views and frame 13 is one preview frame, so the run calibrates and
  // ends with status 0.
  std::vector<cv::Mat> ends_after_first_preview(pictures.begin(), pictures.begin() + 14);
  std::vector<cv::Mat> resized_in_collection = pictures;
  // Frame 5 is the third view, so only two views are accepted before the size check refuses it.
  resized_in_collection[5] = resized(pictures[5]);
  std::vector<cv::Mat> resized_in_preview = pictures;
  resized_in_preview[15] = resized(pictures[15]);
  std::vector<cv::Mat> sixteen_bit(pictures.begin(), pictures.begin() + 3);
  // Scaling by 256 maps the 8-bit range 0-255 onto 0-65280, so the 16-bit pictures keep their
  // content.
  for (cv::Mat& picture : sixteen_bit) picture.convertTo(picture, CV_16UC3, 256.0);
  // A 10 x 10 frame is below the finder's 15 x 15 minimum.
  const std::vector<cv::Mat> tiny = {cv::Mat(10, 10, CV_8UC3, cv::Scalar(128, 128, 128))};

  const std::string views_1_to_5 = "Frame: 1\r\nFrame: 2\r\nFrame: 3\r\nFrame: 4\r\nFrame: 5\r\n";
  struct Case {
    const char* what;
    std::vector<cv::Mat> frames;
    // The picture overwritten with bytes that are no picture, or -1.
    int damaged;
    int status;
    // SOURCE stands for the recording's name, DIR for its folder.
    std::string tail;
  } cases[] = {
      {"ends during collection", ends_in_collection, -1, 1,
       views_1_to_5 +
           "ECameraError: \"SOURCE\" delivered no more frames during view collection, after 5 of 10 views were "
           "accepted; the last picture it delivered was DIR/frame_007.png\r\n"},
      {"an unreadable picture during collection", pictures, 7, 1,
       "Frame: 4\r\nECameraError: \"SOURCE\" delivered no more frames during view collection, after 4 of 10 views "
       "were accepted; the last picture it delivered was DIR/frame_006.png, and the next one, DIR/frame_007.png, "
       "cannot be read\r\n"},
      {"ends during the preview", ends_after_first_preview, -1, 0, "Buidling undistort map...\r\n"},
      {"changes size during collection", resized_in_collection, -1, 1,
       "Frame: 1\r\nFrame: 2\r\nECameraError: \"SOURCE\" delivered a 800 x 600 frame during view collection, but "
       "the run's frames are 640 x 480\r\n"},
      {"changes size during the preview", resized_in_preview, -1, 1,
       "Buidling undistort map...\r\nECameraError: \"SOURCE\" delivered a 800 x 600 frame during the preview, but "
       "the run's frames are 640 x 480\r\n"},
      {"16-bit pictures", sixteen_bit, -1, 1,
       "Cells: 54\r\nECameraError: \"SOURCE\" delivered a frame of 3 channels of 16-bit unsigned values as its first "
       "frame; the run takes 8-bit frames: blue-green-red, gray, or blue-green-red-alpha\r\n"},
      {"pictures too small for the finder", tiny, -1, 1,
       "Cells: 54\r\nECameraError: \"SOURCE\" delivered a 10 x 10 frame as its first frame, but the chessboard "
       "finder needs frames of at least 15 x 15\r\n"},
  };
  for (Case& c : cases) {
    TemporaryDirectory recording;
    TemporaryDirectory work;
    const std::string source = write_sequence(recording, c.frames);
    if (c.damaged >= 0) {
      char name[64];
      std::snprintf(name, sizeof name, "frame_%03d.png", c.damaged);
      // Text that is no image makes that frame unreadable; with frame 7 damaged, views 3-6 give "4
      // of 10" and frame_006 is the last picture delivered.
      std::ofstream(recording / name, std::ios::trunc) << "no picture";
    }
    // SOURCE is replaced first; the source already holds the folder's path, so only the remaining
    // DIR placeholders are then replaced with it.
    c.tail = std::regex_replace(c.tail, std::regex("SOURCE"), source);
    c.tail = std::regex_replace(c.tail, std::regex("DIR"), recording.path());
    ChildOptions options;
    options.cwd = work.path();
    ChildResult child = replay({"--auto", source}, options);
    EXPECT_EQ(child.exit_status, c.status) << c.what << "\n" << child.err;
    // Only the end of stdout is compared, because how many views come before the failure differs
    // from case to case.
    ASSERT_GE(child.out.size(), c.tail.size()) << c.what << "\n" << child.out;
    EXPECT_EQ(child.out.substr(child.out.size() - c.tail.size()), c.tail) << c.what << "\n" << child.out;
    // A run that ends during collection writes no parameter file.
    const bool files_written = access((options.cwd + "/Tarvo_Intrinsics.xml").c_str(), F_OK) == 0;
    // The parameter files are expected exactly when the run got as far as "Calculating...".
    EXPECT_EQ(files_written, child.out.find("Calculating...") != std::string::npos) << c.what;
  }
}

TEST(Replay, HandsNamesThatAreNoFileToTheCapture) {
  // The recording as a video, named by a file: URL: no file has that name, but the capture
  // opens it, and the run calibrates from it.
  TemporaryDirectory video;
  {
    // Motion JPEG at 10 frames per second and 640 x 480, the recording's own frame size; the
    // writer's scope ends before the run, so the file is complete when the run reads it.
    cv::VideoWriter writer(video / "recording.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(640, 480));
    ASSERT_TRUE(writer.isOpened());
    for (const std::string& frame : recording_frames()) writer.write(cv::imread(frame));
  }
  ChildResult child = replay({"--auto", "file://" + video / "recording.avi"});
  EXPECT_EQ(child.exit_status, 0) << child.out << child.err;
  EXPECT_TRUE(std::regex_match(child.out, std::regex(kTranscript))) << child.out;

  // What the capture refuses is reported as refused, not as a missing file.
  ChildResult refused = replay({"--auto", "nosuchscheme://camera/1"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out,
            "Frames needed: 10\r\nCells: 54\r\nESourceError: cannot open \"nosuchscheme://camera/1\": no backend of "
            "cv::VideoCapture opens it (as a video file, image sequence, device, URL or GStreamer pipeline)\r\n");
}

TEST(Replay, WithWindowsButNoDisplayEndsWithOneLine) {
  // Two cases: no DISPLAY at all, and a DISPLAY of ":93" that the test expects no server to
  // answer.
  for (const char* display : {static_cast<const char*>(nullptr), ":93"}) {
    ChildOptions options;
    // All three variables are removed first, so only the DISPLAY set below, if any, reaches the
    // child.
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    if (display) options.set_env = {std::string("DISPLAY=") + display};
    // Without --auto the run opens its windows, so it needs a display.
    ChildResult child = replay({recording_directory() + "/frame_%03d.png"}, options);
    EXPECT_EQ(child.exit_status, 1) << child.err;
    // Signal 0 means the run ended by exiting with its one line, not by being killed.
    EXPECT_EQ(child.signal, 0);
    const std::string expected = display ? "ENoDisplay: no display to open the windows on: cannot connect to display \":93\"\r\n"
                                         : "ENoDisplay: no display to open the windows on: DISPLAY is not set\r\n";
    EXPECT_EQ(child.out, std::string("Frames needed: 10\r\nCells: 54\r\n") + expected);
  }
}

TEST(Replay, AReadOnlyWorkingDirectoryKeepsTheOldPair) {
  // The program and the frames it needs are copied into a folder that the user "nobody" can
  // reach, wherever the build and the shared recording lie.
  TemporaryDirectory shared(TemporaryDirectory::Users::kEveryUser);
  // An empty path means no such folder could be made, and the test is skipped rather than failed.
  if (shared.path().empty()) GTEST_SKIP() << "no temporary folder that the user \"nobody\" can enter";
  const std::string program = shared / "TarvoCam_Replay";
  ASSERT_EQ(system(("cp '" TARVO_REPLAY_BIN "' '" + program + "' && chmod 755 '" + program + "'").c_str()), 0);
  ASSERT_EQ(mkdir((shared / "recording").c_str(), 0755), 0);
  ASSERT_EQ(system(("cp '" + recording_directory() + "'/frame_*.png '" + shared.path() + "/recording/' && chmod -R a+rX '" +
                    shared.path() + "/recording'")
                       .c_str()),
            0);
  const std::string work = shared / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  // Old contents that the test can recognise after the failed run.
  std::ofstream(work + "/Tarvo_Intrinsics.xml") << "old intrinsics";
  std::ofstream(work + "/Tarvo_Distortion.xml") << "old distortion";
  // Mode 0555 lets "nobody" enter and read the folder but not create or replace files in it.
  ASSERT_EQ(chmod(work.c_str(), 0555), 0);
  ChildOptions options;
  options.cwd = work;
  options.as_nobody = true;
  // The copied program is run directly rather than through replay(), because it has to run as
  // "nobody" in this folder.
  ChildResult child = run_process({program, "--auto", shared / "recording/frame_%03d.png"}, options);
  EXPECT_EQ(child.exit_status, 1) << child.err;
  const std::string tail = "\r\nEParameterFileError: cannot write \"Tarvo_Intrinsics.xml\": Permission denied\r\n";
  ASSERT_GE(child.out.size(), tail.size()) << child.out;
  EXPECT_EQ(child.out.substr(child.out.size() - tail.size()), tail) << child.out;
  // Both old files are expected unchanged, the distortion file too, although the failure line
  // names only the intrinsics file.
  EXPECT_EQ(read_file(work + "/Tarvo_Intrinsics.xml"), "old intrinsics");
  EXPECT_EQ(read_file(work + "/Tarvo_Distortion.xml"), "old distortion");
}

}  // namespace
}  // namespace tarvo

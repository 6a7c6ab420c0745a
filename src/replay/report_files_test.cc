#include "replay/report_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <utility>
#include <regex>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "replay/report_picture.h"
#include "run/TarvoCam_Calibrate.h"
#include "testing/child_process.h"
#include "testing/run_harness.h"
#include "testing/shared_recording.h"

namespace tarvo {
namespace {

using testing::ChildOptions;
using testing::ChildResult;
using testing::TemporaryDirectory;

std::string good_recording() { return testing::shared_recording_directory() + "/frame_%03d.png"; }

// A recording of ten views of one pose, which the views' judgement refuses.
class HeldStillRecording {
 public:
  HeldStillRecording() {
    const ChildResult made = testing::run_process({TARVO_RECORDING_BIN, directory_.path(), "--views", "one-pose"});
    EXPECT_EQ(made.exit_status, 0) << made.err;
  }
  std::string source() const { return directory_ / "frame_%03d.png"; }

 private:
  TemporaryDirectory directory_;
};

// The report files PREFIX.png and PREFIX.yaml: the page is one 1600 x 1000 picture; the
// figures are read back from the YAML file.
cv::FileStorage read_report(const std::string& prefix) {
  const cv::Mat page = cv::imread(prefix + ".png");
  EXPECT_EQ(page.size(), cv::Size(kReportWidth, kReportHeight)) << prefix;
  return cv::FileStorage(prefix + ".yaml", cv::FileStorage::READ);
}

// The console's last line, without its CR LF.
std::string last_line(const std::string& out) {
  const size_t end = out.rfind("\r\n");
  if (end == std::string::npos) return out;
  const size_t start = out.rfind("\r\n", end - 1);
  return out.substr(start == std::string::npos ? 0 : start + 2, end - (start == std::string::npos ? 0 : start + 2));
}

// With --report the run prints, writes and ends exactly as without it, byte for byte; the
// report comes on top, here into a folder of its own.
TEST(ReportFiles, ARunWithTheReportPrintsAndWritesWhatItDoesWithout) {
  TemporaryDirectory plain, reported;
  ASSERT_EQ(mkdir((reported / "reports").c_str(), 0755), 0);
  ChildOptions options;
  options.cwd = plain.path();
  const ChildResult without = testing::run_process({TARVO_REPLAY_BIN, "--auto", good_recording()}, options);
  options.cwd = reported.path();
  const ChildResult with =
      testing::run_process({TARVO_REPLAY_BIN, "--auto", "--report", "reports/calibration", good_recording()}, options);
  EXPECT_EQ(without.exit_status, 0) << without.out;
  EXPECT_EQ(with.exit_status, without.exit_status);
  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(with.err, without.err);
  for (const char* file : {kIntrinsicsFile, kDistortionFile}) {
    EXPECT_EQ(testing::read_file(reported / file), testing::read_file(plain / file)) << file;
  }
  EXPECT_EQ(testing::directory_names(reported.path()),
            std::vector<std::string>({kDistortionFile, kIntrinsicsFile, "reports"}));
  cv::FileStorage report = read_report(reported / "reports/calibration");
  EXPECT_EQ(report["verdict"].string(), "written");
  EXPECT_TRUE(report["failure"].empty());
  cv::Mat camera;
  cv::FileStorage(reported / kIntrinsicsFile, cv::FileStorage::READ)["Tarvo_Intrinsics"] >> camera;
  EXPECT_NEAR(static_cast<double>(report["focal_length"]), camera.at<float>(0, 0), 1e-3);
  // Each view names its frame in SOURCE, from 0: --auto takes the recording's complete frames.
  const std::vector<int>& complete = testing::recording_640x480().complete_views;
  const cv::FileNode views = report["views"];
  ASSERT_EQ(views.size(), complete.size());
  for (size_t i = 0; i < complete.size(); ++i) {
    EXPECT_EQ(static_cast<int>(views[static_cast<int>(i)]["source_frame"]), complete[i]) << "view " << i + 1;
  }
}

// A refused run and a run whose save failed each write their report, which holds the computed
// result and the failure line the run ended with; the parameter files of an earlier run stay
// exactly as they were. The save fails in a read-only folder, for the user "nobody": the
// program and both recordings are copied where that user can reach them, wherever the build
// lies.
TEST(ReportFiles, ARefusedRunAndAFailedSaveWriteTheirReportAndLeaveTheFilesAlone) {
  TemporaryDirectory shared(TemporaryDirectory::Users::kEveryUser);
  if (shared.path().empty()) GTEST_SKIP() << "no temporary folder that the user \"nobody\" can enter";
  HeldStillRecording held_still;
  const std::string program = shared / "TarvoCam_Replay";
  ASSERT_EQ(system(("cp '" TARVO_REPLAY_BIN "' '" + program + "' && chmod 755 '" + program + "'").c_str()), 0);
  for (const auto& [name, frames] : {std::pair<std::string, std::string>{"good", good_recording()},
                                     std::pair<std::string, std::string>{"held_still", held_still.source()}}) {
    const std::string folder = frames.substr(0, frames.rfind('/'));
    ASSERT_EQ(system(("mkdir '" + shared / name + "' && cp '" + folder + "'/frame_*.png '" + shared / name +
                      "/' && chmod -R a+rX '" + shared / name + "'")
                         .c_str()),
              0);
  }
  struct Case {
    const char* what;
    const char* recording;
    bool read_only;
    const char* verdict;
    const char* failure_kind;
  } cases[] = {
      {"refused", "held_still", false, "refused", "ECalibrationError: "},
      {"save failed", "good", true, "not saved", "EParameterFileError: "},
  };
  for (const Case& c : cases) {
    const std::string work = shared / (std::string(c.recording) + "_work");
    const std::string reports = shared / (std::string(c.recording) + "_reports");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(reports.c_str(), 0777), 0);
    ASSERT_EQ(chmod(reports.c_str(), 0777), 0);
    std::ofstream(work + "/" + kIntrinsicsFile) << "old intrinsics\n";
    std::ofstream(work + "/" + kDistortionFile) << "old distortion\n";
    ChildOptions options;
    options.cwd = work;
    if (c.read_only) {
      ASSERT_EQ(chmod(work.c_str(), 0555), 0);
      options.as_nobody = true;
    }
    const ChildResult run = testing::run_process(
        {program, "--auto", "--report", reports + "/report", shared / c.recording + "/frame_%03d.png"}, options);
    EXPECT_EQ(run.exit_status, 1) << c.what << "\n" << run.out << run.err;
    const std::string failure = last_line(run.out);
    EXPECT_EQ(failure.rfind(c.failure_kind, 0), 0u) << c.what << ": " << failure;
    EXPECT_EQ(testing::read_file(work + "/" + kIntrinsicsFile), "old intrinsics\n") << c.what;
    EXPECT_EQ(testing::read_file(work + "/" + kDistortionFile), "old distortion\n") << c.what;
    EXPECT_EQ(testing::directory_names(work), std::vector<std::string>({kDistortionFile, kIntrinsicsFile})) << c.what;
    cv::FileStorage report = read_report(reports + "/report");
    EXPECT_EQ(report["verdict"].string(), c.verdict) << c.what;
    EXPECT_EQ(report["failure"].string(), failure) << c.what;
    EXPECT_TRUE(report["focal_length"].isReal()) << c.what;
    EXPECT_EQ(report["views"].size(), 10u) << c.what;
  }
}

// A report that cannot be written ends the run with one failure line, EReportError with the
// file and the system's reason; after a refusal the line carries the refusal on, so that it
// is not lost. A saved run's files are written before its report.
TEST(ReportFiles, AReportThatCannotBeWrittenEndsWithOneFailureLine) {
  HeldStillRecording held_still;
  struct Case {
    const char* what;
    std::string source;
    std::string tail;
    std::vector<std::string> files_left;
  } cases[] = {
      {"refused", held_still.source(),
       "EReportError: cannot write \"missing/report.png\": No such file or directory; the run had ended before "
       "with ECalibrationError: the 10 views do not determine the camera: [^\r\n]*\r\n$",
       {}},
      {"saved", good_recording(),
       "\r\nRMS: 0\\.[0-9]{6}\r\nEReportError: cannot write \"missing/report.png\": No such file or directory\r\n$",
       {kDistortionFile, kIntrinsicsFile}},
  };
  for (const Case& c : cases) {
    TemporaryDirectory work;
    ChildOptions options;
    options.cwd = work.path();
    const ChildResult run =
        testing::run_process({TARVO_REPLAY_BIN, "--auto", "--report", "missing/report", c.source}, options);
    EXPECT_EQ(run.exit_status, 1) << c.what;
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\r\nRMS: 0\\.[0-9]{6}\r\nE[A-Za-z]+: [^\r\n]*\r\n$")))
        << c.what << ": one line after the RMS line\n" << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex(c.tail))) << c.what << "\n" << run.out;
    EXPECT_EQ(run.err, "") << c.what;
    EXPECT_EQ(testing::directory_names(work.path()), c.files_left) << c.what;
  }
}

}  // namespace
}  // namespace tarvo

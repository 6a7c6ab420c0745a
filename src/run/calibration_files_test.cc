/*
 * Tests the calibration and its parameter files: the initial camera matrix, and whole runs on
 * rendered views of two camera models, checked against the true camera. It also checks the written
 * XML and its reading back, and the message read_parameter_matrix gives for each kind of bad file.
 * Two runs go through run_scenario under a registered name: one with its distortion coefficients
 * overwritten before calibrating, and one in a working directory it cannot write. Every test that
 * touches the files works in its own ScopedWorkingDirectory or TemporaryDirectory.
 */
#include "run/calibration_files.h"
#include "run/file_pair_save.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/failures.h"
#include "run/TarvoCam_Calibrate.h"
#include "run/point_set_store.h"
#include "run/view_capture.h"
#include "testing/child_process.h"
#include "testing/run_harness.h"

namespace tarvo {
namespace {

using testing::accept_every_offer;
using testing::CameraModel;
using testing::ChildResult;
using testing::concat;
using testing::read_file;
using testing::RunHarness;
using testing::ScopedWorkingDirectory;

// Binary mode writes the bytes unchanged. The temporary stream flushes and closes at the end of
// the statement.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(PrepareInitialCameraMatrix, LeavesOnlyTheAspectRatioOfOne) {
  CalibrationRun run;
  run.camera_matrix.create(3, 3, CV_32FC1);
  run.camera_matrix.setTo(42.0f);
  prepare_initial_camera_matrix(run);
  // Every entry starts at 42. Afterwards only the two focal entries are 1 and even (2, 2) is 0, so
  // the infinity norm of the difference must be exactly 0.
  const cv::Mat expected = (cv::Mat_<float>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, 0);
  EXPECT_EQ(cv::norm(run.camera_matrix, expected, cv::NORM_INF), 0.0);
}

// The ten standard views of `model`, calibrated by a whole run that accepts every offer.
struct CalibratedRun {
  // Copies of what the run leaves: the console text, the computed and read-back matrices, both
  // files' text and the RMS.
  std::string console;
  cv::Mat camera_matrix, distortion_coeffs, loaded_camera_matrix, loaded_distortion_coeffs;
  std::string intrinsics_file, distortion_file;
  double rms = 0;
};

CalibratedRun calibrate_standard_views(const CameraModel& model) {
  ScopedWorkingDirectory directory;
  std::vector<cv::Mat> frames;
  // One rendered view per standard pose, then render_empty_view's frame as the last.
  for (const testing::BoardPose& pose : testing::standard_poses(model)) frames.push_back(testing::render_view(model, pose));
  frames.push_back(testing::render_empty_view(model));
  RunHarness harness(frames, accept_every_offer());
  // The teardown releases the matrices; keep what the calibration left before it runs.
  set_up_run(harness.run);
  collect_views(harness.run);
  // calibrate_and_store slices views from the compacted point matrices and their per-view counts,
  // so compact_points must run before it.
  compact_points(harness.run);
  calibrate_and_store(harness.run);
  CalibratedRun result{harness.console(),
                       harness.run.camera_matrix.clone(),
                       harness.run.distortion_coeffs.clone(),
                       harness.run.loaded_camera_matrix.clone(),
                       harness.run.loaded_distortion_coeffs.clone(),
                       read_file(kIntrinsicsFile),
                       read_file(kDistortionFile),
                       harness.run.reprojection_error};
  return result;
}

class CalibrationAccuracy : public ::testing::TestWithParam<CameraModel> {};

TEST_P(CalibrationAccuracy, RecoversTheTrueCameraFromTenViews) {
  const CameraModel truth = GetParam();
  const CalibratedRun result = calibrate_standard_views(truth);
  ASSERT_EQ(result.camera_matrix.type(), CV_32FC1);
  ASSERT_EQ(result.camera_matrix.size(), cv::Size(3, 3));
  ASSERT_EQ(result.distortion_coeffs.type(), CV_32FC1);
  // cv::Size is width by height, so (1, 5) is five rows in one column.
  ASSERT_EQ(result.distortion_coeffs.size(), cv::Size(1, 5));
  const float fx = result.camera_matrix.at<float>(0, 0);
  const float fy = result.camera_matrix.at<float>(1, 1);
  const float cx = result.camera_matrix.at<float>(0, 2);
  const float cy = result.camera_matrix.at<float>(1, 2);
  std::printf("%dx%d: RMS %.4f px, fx %.2f (truth %.2f, %.3f %%), cx %.2f (%.2f), cy %.2f (%.2f), k1 %.4f (%.4f)\n",
              truth.image_size.width, truth.image_size.height, result.rms, fx, truth.fx,
              100.0 * (fx - truth.fx) / truth.fx, cx, truth.cx, cy, truth.cy, result.distortion_coeffs.at<float>(0),
              truth.distortion[0]);
  EXPECT_LT(result.rms, 0.15);
  // Exact equality: prepare_initial_camera_matrix sets fx / fy to 1 and the calibration holds that
  // ratio.
  EXPECT_EQ(fx, fy);
  // Within 0.3 percent: a true fx of 1000 allows 997 to 1003.
  EXPECT_NEAR(fx, truth.fx, 0.003 * truth.fx);
  EXPECT_NEAR(cx, truth.cx, 1.5);
  EXPECT_NEAR(cy, truth.cy, 1.5);

  // The files hold single-precision matrices named after the files, and read back equal.
  EXPECT_NE(result.intrinsics_file.find("<Tarvo_Intrinsics type_id=\"opencv-matrix\">"), std::string::npos);
  // dt f marks single-precision elements in OpenCV's XML storage.
  EXPECT_NE(result.intrinsics_file.find("<dt>f</dt>"), std::string::npos);
  EXPECT_NE(result.distortion_file.find("<Tarvo_Distortion type_id=\"opencv-matrix\">"), std::string::npos);
  EXPECT_NE(result.distortion_file.find("<rows>5</rows>"), std::string::npos);
  // An infinity norm of 0 means every element read back equal to the bit.
  EXPECT_EQ(cv::norm(result.loaded_camera_matrix, result.camera_matrix, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(result.loaded_distortion_coeffs, result.distortion_coeffs, cv::NORM_INF), 0.0);
  EXPECT_EQ(result.loaded_camera_matrix.type(), CV_32FC1);

  // The leading part takes any earlier lines. Each line ends in \r\n, and the RMS must start with
  // 0. and carry exactly six decimals.
  const std::regex lines("[\\s\\S]*Frame: 10\r\nCalculating...\r\nRMS: 0\\.[0-9]{6}\r\n");
  EXPECT_TRUE(std::regex_match(result.console, lines)) << result.console;
}

INSTANTIATE_TEST_SUITE_P(BothSizes, CalibrationAccuracy,
                         ::testing::Values(testing::model_640x480(), testing::model_1280x720()),
                         [](const ::testing::TestParamInfo<CameraModel>& info) {
                           // Names each instance by its image size, such as 640x480.
                           return std::to_string(info.param.image_size.width) + "x" +
                                  std::to_string(info.param.image_size.height);
                         });

TEST(ParameterFiles, ReadBackWithFileStorageAsTheyWereComputed) {
  ScopedWorkingDirectory directory;
  const cv::Mat camera = (cv::Mat_<float>(3, 3) << 576.25f, 0, 322.125f, 0, 576.25f, 236.5f, 0, 0, 1);
  const cv::Mat distortion = (cv::Mat_<float>(5, 1) << -0.25f, 0.09f, 0.0006f, -0.0004f, 1e-7f);
  write_file_pair(kIntrinsicsFile, render_matrix_xml("Tarvo_Intrinsics", camera), kDistortionFile,
                  render_matrix_xml("Tarvo_Distortion", distortion));
  // A plain FileStorage read by node name returns CV_32FC1 and the exact values, so the files need
  // nothing beyond OpenCV to read.
  cv::FileStorage storage(kIntrinsicsFile, cv::FileStorage::READ);
  cv::Mat read;
  storage["Tarvo_Intrinsics"] >> read;
  EXPECT_EQ(read.type(), CV_32FC1);
  EXPECT_EQ(cv::norm(read, camera, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(read_parameter_matrix(kDistortionFile, 5, 1), distortion, cv::NORM_INF), 0.0);
  // Nothing but the two files is left in the directory.
  EXPECT_EQ(testing::directory_names("."), std::vector<std::string>({kDistortionFile, kIntrinsicsFile}));
}

TEST(ParameterFiles, ASecondRunOverwritesBothFiles) {
  ScopedWorkingDirectory directory;
  // Placeholder text in both files; after the run each must hold its node tag instead.
  write_text(kIntrinsicsFile, "old intrinsics");
  write_text(kDistortionFile, "old distortion");
  const std::vector<cv::Mat> views = testing::ten_views_640x480();
  RunHarness harness(views, accept_every_offer());
  EXPECT_EQ(harness.run_all(), 0);
  EXPECT_NE(read_file(kIntrinsicsFile).find("<Tarvo_Intrinsics"), std::string::npos);
  EXPECT_NE(read_file(kDistortionFile).find("<Tarvo_Distortion"), std::string::npos);
}

TEST(ParameterFiles, ReadBackRefusesWhatIsNotTheExpectedMatrix) {
  ScopedWorkingDirectory directory;
  write_text("garbage.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<oops");
  write_text("empty.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n</opencv_storage>\n");
  write_text("shape.xml", render_matrix_xml("Tarvo_Distortion", cv::Mat::zeros(3, 3, CV_32FC1)));
  write_text("channels.xml", render_matrix_xml("Tarvo_Distortion", cv::Mat::zeros(5, 1, CV_32FC2)));
  // The first top-level node here is a plain value, not a map, so nothing is read and the message
  // is "found no matrix", as for empty.xml.
  write_text("scalar.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<a>5</a>\n</opencv_storage>\n");
  struct Case {
    const char* path;
    const char* message;
  } cases[] = {
      {"missing.xml", "cannot read back \"missing.xml\": No such file or directory"},
      {"garbage.xml", "cannot read back \"garbage.xml\": expected a 5 x 1 matrix, but it does not parse"},
      {"empty.xml", "cannot read back \"empty.xml\": expected a 5 x 1 matrix, found no matrix"},
      {"scalar.xml", "cannot read back \"scalar.xml\": expected a 5 x 1 matrix, found no matrix"},
      {"shape.xml", "cannot read back \"shape.xml\": expected a 5 x 1 matrix, found a 3 x 3 matrix with 1 channel(s)"},
      {"channels.xml",
       "cannot read back \"channels.xml\": expected a 5 x 1 matrix, found a 5 x 1 matrix with 2 channel(s)"},
  };
  for (const Case& c : cases) {
    try {
      read_parameter_matrix(c.path, 5, 1);
      ADD_FAILURE() << c.path << ": no failure";
    } catch (const EParameterFileError& e) {
      // rfind at position 0 compares only the start of the message, because the parse failure
      // appends OpenCV's own text in parentheses.
      EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
    }
  }
}

// A calibration whose distortion coefficients hold signalling NaNs, as fresh memory may, with
// the floating-point traps set: the calibration must not read them.
const testing::ScenarioRegistration kGarbageCoefficients("garbage_coefficients", [](const std::vector<std::string>&) {
  return testing::calibrate_ten_views([](CalibrationRun& run) {
    const uint32_t signalling_nan = 0x7f800001u;
    // Fills the first four bytes of each of the five coefficient rows.
    for (int i = 0; i < 5; ++i) std::memcpy(run.distortion_coeffs.ptr(i), &signalling_nan, 4);
  });
});

TEST(CalibrateAndStore, NeverReadsTheCoefficientsItIsAboutToEstimate) {
  testing::TemporaryDirectory work;
  testing::ChildOptions options;
  options.cwd = work.path();
  ChildResult child = testing::run_scenario("garbage_coefficients", {}, options);
  // Exit status 0 and a finished RMS line show the calibration ran through. calibrate_and_store
  // starts from zero coefficients and does not convert these.
  EXPECT_EQ(child.exit_status, 0) << child.out << child.err;
  EXPECT_TRUE(std::regex_match(child.out, std::regex("[\\s\\S]*Calculating...\r\nRMS: 0\\.[0-9]{6}\r\n"))) << child.out;
}

// A whole run in a working directory that holds an old pair and is read-only for the run.
const testing::ScenarioRegistration kReadOnlyDirectory("read_only_directory", [](const std::vector<std::string>&) {
  prepare_process();
  RunHarness harness(testing::ten_views_640x480(), accept_every_offer());
  // File descriptor 1 is standard output, which the test reads back as child.out.
  harness.run.console.fd = 1;
  // Privileges drop after the harness is set up and before the run. Root could write despite the
  // directory's mode, and the test would then see no failure.
  testing::drop_root_privileges();
  return harness.run_all();
});

TEST(ParameterFiles, AReadOnlyWorkingDirectoryEndsWithAFailureLineAndKeepsTheOldPair) {
  testing::TemporaryDirectory work(testing::TemporaryDirectory::Users::kEveryUser);
  // Without a directory that user can enter, the scenario cannot run at all, so the test skips.
  if (work.path().empty()) GTEST_SKIP() << "no temporary folder that the user \"nobody\" can enter";
  const std::string& directory = work.path();
  write_text(directory + "/" + kIntrinsicsFile, "old intrinsics");
  write_text(directory + "/" + kDistortionFile, "old distortion");
  // 0555 lets every user list and enter the directory, but not create, rename or remove entries in
  // it, so the first write fails.
  ASSERT_EQ(chmod(directory.c_str(), 0555), 0);
  testing::ChildOptions options;
  options.cwd = directory;
  ChildResult child = testing::run_scenario("read_only_directory", {}, options);
  // Exit status 1 with the failure line follows the RMS line, so the failure comes after the
  // calibration, at the write.
  EXPECT_EQ(child.exit_status, 1) << child.err;
  const std::regex lines(
      "[\\s\\S]*Frame: 10\r\nCalculating...\r\nRMS: 0\\.[0-9]{6}\r\n"
      "EParameterFileError: cannot write \"Tarvo_Intrinsics.xml\": Permission denied\r\n");
  EXPECT_TRUE(std::regex_match(child.out, lines)) << child.out;
  EXPECT_EQ(read_file(directory + "/" + kIntrinsicsFile), "old intrinsics");
  EXPECT_EQ(read_file(directory + "/" + kDistortionFile), "old distortion");
  // ls -A counts every entry but . and ..; a count of 2 means the failed write left nothing beside
  // the old pair.
  EXPECT_EQ(system(("test $(ls -A '" + directory + "' | wc -l) -eq 2").c_str()), 0);
}

}  // namespace
}  // namespace tarvo

// Whole runs through rendered wide and fisheye lenses with the rational and fisheye models:
// the files they write, how far the written lens is from the true one, and the preview's maps.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "run/TarvoCam_Calibrate.h"
#include "run/calibration_files.h"
#include "run/point_set_store.h"
#include "run/view_capture.h"
#include "replay/report_files.h"
#include "replay/report_picture.h"
#include "trust/calibration_report.h"
#include "testing/floating_point_traps.h"
#include "testing/run_harness.h"
#include "trust/lens_model.h"

namespace tarvo {
namespace {

using testing::CameraModel;
using testing::Lens;

// How far the lens written by a run lies from the true lens, in pixels: for each pixel of a
// grid, the true ray through it projected by the written lens.
struct LensError {
  // Largest inside the area the boards covered (the union of the views' corner hulls).
  double largest_covered = 0.0;
  // The 95th percentile over the picture's pixels whose rays lie in front of the camera.
  double whole_95th = 0.0;
};

LensError measure(const CameraModel& truth, LensModel model, const cv::Mat& camera_matrix, const cv::Mat& coefficients,
                  const std::vector<cv::Mat>& image_views) {
  cv::Mat1b covered = cv::Mat1b::zeros(truth.image_size);
  for (const cv::Mat& view : image_views) {
    std::vector<cv::Point2f> corners(view.begin<cv::Point2f>(), view.end<cv::Point2f>()), hull;
    cv::convexHull(corners, hull);
    std::vector<cv::Point> polygon;
    for (const cv::Point2f& p : hull) polygon.emplace_back(cvRound(p.x), cvRound(p.y));
    cv::fillConvexPoly(covered, polygon, cv::Scalar(255));
  }
  std::vector<cv::Vec3d> rays;
  std::vector<cv::Point2d> pixels;
  for (int v = 0; v < truth.image_size.height; v += 4) {
    for (int u = 0; u < truth.image_size.width; u += 4) {
      const cv::Vec3d ray = truth.ray_through(cv::Point2d(u, v));
      // Rays from 87 degrees off the axis on: the fisheye projection holds rays in front only.
      if (!(ray[2] > 0.05 * cv::norm(ray))) continue;
      rays.push_back(ray / ray[2]);
      pixels.emplace_back(u, v);
    }
  }
  std::vector<cv::Point2d> projected;
  project_lens_points(model, cv::Mat(rays).reshape(3), cv::Mat::zeros(3, 1, CV_64F), cv::Mat::zeros(3, 1, CV_64F),
                      camera_matrix, coefficients, projected);
  LensError error;
  std::vector<double> distances;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const double distance = cv::norm(projected[i] - pixels[i]);
    distances.push_back(distance);
    if (covered(cvRound(pixels[i].y), cvRound(pixels[i].x))) {
      error.largest_covered = std::max(error.largest_covered, distance);
    }
  }
  std::sort(distances.begin(), distances.end());
  error.whole_95th = distances[distances.size() * 95 / 100];
  return error;
}

struct WideCase {
  const char* what;
  Lens lens;
  double fov_deg;
  LensModel model;
  double covered_px;
  double whole_px;
};

void PrintTo(const WideCase& c, std::ostream* out) { *out << c.what; }

class WideLens : public ::testing::TestWithParam<WideCase> {};

// The ten standard views through the lens, calibrated by a whole run with the case's model:
// the distortion file holds the model's coefficients under its node, the written lens follows
// the true one, and the preview's maps look each corrected pixel up where the true lens
// images its ray.
TEST_P(WideLens, RunWritesTheModelAndItFollowsTheTrueLens) {
  const WideCase c = GetParam();
  const CameraModel truth = testing::model_with_lens(c.lens, c.fov_deg);
  testing::ScopedWorkingDirectory directory;
  std::vector<cv::Mat> frames;
  for (const testing::BoardPose& pose : testing::standard_poses(truth)) frames.push_back(testing::render_view(truth, pose));
  frames.push_back(testing::render_empty_view(truth));
  testing::RunHarness harness(frames, testing::accept_every_offer());
  harness.run.lens_model = c.model;
  set_up_run(harness.run);
  collect_views(harness.run);
  compact_points(harness.run);
  {
    testing::FloatingPointTraps traps;
    calibrate_and_store(harness.run);
  }
  const CalibrationRun& run = harness.run;
  ASSERT_EQ(run.calibration.stage, CalibrationResult::Stage::kSaved);

  const std::string distortion_file = testing::read_file(kDistortionFile);
  const std::string node = distortion_node_name(c.model);
  EXPECT_NE(distortion_file.find("<" + node + " type_id=\"opencv-matrix\">"), std::string::npos) << distortion_file;
  EXPECT_NE(distortion_file.find("<rows>" + std::to_string(distortion_count(c.model)) + "</rows>"), std::string::npos);
  // A fisheye file has no node that a five-coefficient reader would take.
  if (c.model == LensModel::kFisheye) {
    EXPECT_EQ(distortion_file.find("<Tarvo_Distortion "), std::string::npos);
  }
  cv::FileStorage storage(kDistortionFile, cv::FileStorage::READ);
  cv::Mat read;
  storage[node] >> read;
  EXPECT_EQ(cv::norm(read, run.loaded_distortion_coeffs, cv::NORM_INF), 0.0);
  ASSERT_EQ(run.loaded_distortion_coeffs.rows, distortion_count(c.model));

  const LensError error =
      measure(truth, c.model, run.loaded_camera_matrix, run.loaded_distortion_coeffs, run.calibration.image_views);
  std::printf("%s, %s model: RMS %.4f px; written lens off by %.3f px at most where the boards were, %.3f px "
              "(95th percentile) over the picture\n",
              c.what, lens_model_name(c.model), run.reprojection_error, error.largest_covered, error.whole_95th);
  EXPECT_LT(error.largest_covered, c.covered_px);
  EXPECT_LT(error.whole_95th, c.whole_px);

  // The report: every coefficient of the model with a finite deviation, the model named in the
  // YAML, a map that covers the picture up to the rays the model can hold (the 160-degree
  // lens's corners see 100 degrees off the axis: 2.8 % of its picture lies beyond 90).
  const CalibrationReport report = make_calibration_report(run.calibration, ReportVerdict::kWritten, "");
  ASSERT_EQ(static_cast<int>(report.sigmas.size()), intrinsic_count(c.model));
  ASSERT_TRUE(report.determined);
  for (double sigma : report.sigmas) EXPECT_TRUE(std::isfinite(sigma) && sigma > 0.0) << sigma;
  EXPECT_TRUE(report.uncertainty.determined);
  EXPECT_LT(report.uncertainty.centre, 0.1);
  EXPECT_LT(report.uncertainty.unreachable_share, 0.03);
  const std::string yaml = render_report_yaml(report);
  EXPECT_NE(yaml.find(std::string("\nmodel: ") + lens_model_name(c.model) + "\n"), std::string::npos) << yaml;
  cv::FileStorage parsed(yaml, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  EXPECT_EQ(static_cast<int>(parsed["distortion"].size()), distortion_count(c.model));
  EXPECT_EQ(static_cast<int>(parsed["distortion_sigma"].size()), distortion_count(c.model));
  EXPECT_EQ(draw_report_picture(report).type(), CV_8UC3);

  // The preview's maps: the corrected picture is a pinhole camera with the written camera
  // matrix; its pixel's ray, imaged by the true lens, is where the map looks.
  cv::Mat map_x, map_y;
  make_undistortion_maps(c.model, run.loaded_camera_matrix, run.loaded_distortion_coeffs, truth.image_size, map_x,
                         map_y);
  const cv::Matx33d k = cv::Matx33d(run.loaded_camera_matrix);
  for (const cv::Point& pixel : {cv::Point(320, 240), cv::Point(250, 200), cv::Point(400, 300), cv::Point(300, 330)}) {
    const cv::Vec3d ray = k.inv() * cv::Vec3d(pixel.x, pixel.y, 1.0);
    const cv::Point2d expected = truth.project(ray);
    const cv::Point2d looked_up(map_x.at<float>(pixel), map_y.at<float>(pixel));
    EXPECT_LT(cv::norm(looked_up - expected), 0.5) << pixel;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lenses, WideLens,
    ::testing::Values(WideCase{"120 degrees stereographic", Lens::kStereographic, 120, LensModel::kRational, 0.5, 3.0},
                      WideCase{"100 degrees equidistant", Lens::kEquidistant, 100, LensModel::kRational, 0.5, 3.0},
                      WideCase{"160 degrees equidistant", Lens::kEquidistant, 160, LensModel::kFisheye, 0.5, 1.5},
                      // A narrow lens pins its principal point less (a turn of the camera
                      // moves its picture almost as a shift does): the standard model, exact
                      // for it to 0.03 px, is off by 0.47 px at the most on the same views.
                      WideCase{"60 degrees equidistant", Lens::kEquidistant, 60, LensModel::kFisheye, 0.75, 1.5}),
    [](const ::testing::TestParamInfo<WideCase>& info) {
      return std::string(lens_model_name(info.param.model)) + "_" + std::to_string(info.index);
    });

}  // namespace
}  // namespace tarvo

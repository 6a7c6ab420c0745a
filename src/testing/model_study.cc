/*
 * Runs the model check's study one set at a time. run_set draws poses as the judgement study does,
 * projects the board's corners through the exact lens with Gaussian noise, and calibrates and
 * judges them with the program's functions. It then measures the model check's misfit and compares
 * the written camera with the true lens. The same poses are also fitted without noise, to measure
 * how far the five-coefficient model itself strays from the lens. model_study_lenses builds the
 * table's lenses, and run_model_study_cell spreads the sets over threads, each set with a seed of
 * its own.
 */
#include "testing/model_study.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>

#include "base/failures.h"
#include "run/TarvoCam_Calibrate.h"
#include "run/calibration_files.h"
#include "trust/calibration_check.h"
#include "trust/model_check.h"

namespace tarvo::testing {

namespace {

// One set: drawn, calibrated, judged and checked as the program does, then compared with the
// true lens.
ModelStudyOutcome run_set(const ModelStudyCell& cell, uint64_t seed) {
  // The generator is local to the set and is drawn in a fixed order: poses first, then x and y
  // noise corner by corner. A set's outcome therefore depends only on its seed.
  cv::RNG rng(seed);
  const CameraModel& lens = cell.lens.camera;
  const std::vector<BoardPose> poses = draw_study_poses(lens, cell.poses, cell.max_tilt_rad, rng);
  std::vector<cv::Point3d> board;
  // A double copy is used for projecting; object_views still get the float points.
  for (const cv::Point3f& p : board_points()) board.emplace_back(p);

  CalibrationResult calibration;
  calibration.image_size = lens.image_size;
  for (const BoardPose& pose : poses) {
    std::vector<cv::Point2f> noisy;
    for (const cv::Point2d& c : project_points(lens, pose, board)) {
      const double dx = rng.gaussian(cell.noise_px), dy = rng.gaussian(cell.noise_px);
      noisy.emplace_back(static_cast<float>(c.x + dx), static_cast<float>(c.y + dy));
    }
    calibration.object_views.push_back(cv::Mat(board_points(), true));
    calibration.image_views.push_back(cv::Mat(noisy, true));
  }

  ModelStudyOutcome outcome;
  // The program's initial camera matrix: only its aspect ratio, 1, is used.
  calibration.camera_matrix = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, 0);
  calibration.distortion_coeffs = cv::Mat::zeros(5, 1, CV_64F);
  try {
    calibration.rms = calibrate_views(calibration.object_views, calibration.image_views, calibration.image_size,
                                      calibration.camera_matrix, calibration.distortion_coeffs, calibration.rvecs,
                                      calibration.tvecs);
    calibration.support =
        measure_view_support(calibration.object_views, calibration.rvecs, calibration.tvecs,
                             calibration.camera_matrix, calibration.distortion_coeffs, calibration.rms);
    // The views' judgement is told the number of views actually drawn.
    require_views_determine_camera(calibration.support, static_cast<int>(poses.size()));
    outcome.views_accepted = true;
  } catch (const cv::Exception&) {
    // Returning here leaves every figure at zero and views_accepted false, so callers must test
    // views_accepted before reading anything else.
    return outcome;
  } catch (const ECalibrationError&) {
    return outcome;
  }

  const ModelMisfit misfit = measure_model_misfit(calibration);
  outcome.checked = misfit.measured;
  outcome.boards_p95_px = misfit.boards_p95_px;
  outcome.rms = misfit.rms;
  outcome.richer_rms = misfit.richer_rms;
  outcome.excess = misfit.excess;
  outcome.boards_px = misfit.boards_px;
  outcome.picture_median_px = misfit.picture_median_px;
  try {
    // A refusal is recorded, not returned: the comparisons with the truth below also run for
    // refused results.
    require_model_describes_lens(misfit);
  } catch (const ECalibrationError&) {
    outcome.refused = true;
  }

  // The truth, turned onto the written camera as the check turns its richer fit, and as it is.
  std::vector<cv::Mat> true_rvecs;
  for (const BoardPose& pose : poses) true_rvecs.push_back(cv::Mat(pose.rvec).clone());
  // The true lens serves as compare_projections' reference: each ray is turned by alignment and
  // then projected exactly. With aligned false the turn is the identity.
  const auto against_truth = [&](const CalibrationResult& written, bool aligned) {
    const cv::Matx33d alignment = aligned ? align_fits(written.rvecs, true_rvecs) : cv::Matx33d::eye();
    ModelMisfit truth;
    compare_projections(written,
                        [&](const std::vector<cv::Point3d>& rays, std::vector<cv::Point2d>& pixels) {
                          pixels.clear();
                          for (const cv::Point3d& ray : rays) {
                            pixels.push_back(lens.project(alignment * cv::Vec3d(ray.x, ray.y, ray.z)));
                          }
                        },
                        truth);
    return truth;
  };
  const ModelMisfit truth = against_truth(calibration, true);
  outcome.true_boards_px = truth.boards_px;
  outcome.true_picture_median_px = truth.picture_median_px;
  // The same written model without the turn, for comparison with true_boards_px.
  outcome.true_boards_unaligned_px = against_truth(calibration, false).boards_px;

  // The richer fit against the truth, at the true corners: rays of the true lens turned into
  // the richer camera's frame.
  if (misfit.measured) {
    // This maps the true camera's rays into the richer fit's frame; the order of the arguments is
    // the reverse of the one in against_truth.
    const cv::Matx33d turn = align_fits(true_rvecs, misfit.richer_rvecs);
    std::vector<cv::Point3d> rays;
    std::vector<cv::Point2d> pixels;
    for (const BoardPose& pose : poses) {
      for (const cv::Point2d& corner : project_points(lens, pose, board)) {
        const cv::Vec3d ray = turn * lens.ray_through(corner);
        rays.emplace_back(ray[0], ray[1], ray[2]);
        pixels.push_back(corner);
      }
    }
    std::vector<cv::Point2d> projected;
    const cv::Mat zero = cv::Mat::zeros(3, 1, CV_64F);
    // Zero rotation and translation, because the rays are already in the richer camera's frame.
    project_lens_points(misfit.richer, cv::Mat(rays), zero, zero, misfit.richer_camera_matrix,
                        misfit.richer_distortion, projected);
    for (size_t i = 0; i < pixels.size(); ++i) {
      // Keeps the largest corner distance; the field starts at zero.
      outcome.richer_true_boards_px =
          std::max(outcome.richer_true_boards_px, cv::norm(projected[i] - pixels[i]));
    }
  }

  // The model's own misfit: the same poses' exact corners, fitted and compared alike.
  CalibrationResult exact = calibration;
  // The copy keeps the object views and picture size; only the image views, camera matrix and
  // distortion are replaced.
  exact.image_views.clear();
  for (const BoardPose& pose : poses) {
    std::vector<cv::Point2f> corners;
    for (const cv::Point2d& c : project_points(lens, pose, board)) corners.emplace_back(c);
    exact.image_views.push_back(cv::Mat(corners, true));
  }
  // This resets to the program's initial guess, so the exact fit does not start from the noisy
  // fit's result.
  exact.camera_matrix = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, 0);
  exact.distortion_coeffs = cv::Mat::zeros(5, 1, CV_64F);
  try {
    calibrate_views(exact.object_views, exact.image_views, exact.image_size, exact.camera_matrix,
                    exact.distortion_coeffs, exact.rvecs, exact.tvecs);
    outcome.model_error_px = against_truth(exact, true).boards_px;
  } catch (const cv::Exception&) {
    // An infinite error makes the test's 1 px bound fail for this set.
    outcome.model_error_px = HUGE_VAL;
  }
  return outcome;
}

}  // namespace

std::vector<ModelStudyLens> model_study_lenses() {
  std::vector<ModelStudyLens> lenses;
  for (const StudyLens& lens : study_lenses()) {
    // Drops the 640-wide lenses above f 1000 (1200 and 3000), keeping f 350, f 576 and the 1280 x
    // 720 lens.
    if (lens.focal_length > 1000.0 && lens.image_size.width == 640) continue;
    lenses.push_back({"rectilinear " + std::to_string(lens.image_size.width) + "x" +
                          std::to_string(lens.image_size.height) + " f " +
                          std::to_string(static_cast<int>(lens.focal_length)),
                      study_camera(lens), true});
  }
  for (int fov : {40, 60, 80, 100, 120, 140, 170}) {
    // The fisheye lenses are marked as not described by the model.
    lenses.push_back({"equidistant " + std::to_string(fov), model_with_lens(Lens::kEquidistant, fov), false});
  }
  for (int fov : {60, 90, 120, 150, 170}) {
    lenses.push_back({"stereographic " + std::to_string(fov), model_with_lens(Lens::kStereographic, fov), false});
  }
  return lenses;
}

std::vector<ModelStudyOutcome> run_model_study_cell(const ModelStudyCell& cell, uint64_t seed) {
  // Each set's seed comes from seed and its number, so the outcomes do not depend on the thread
  // count.
  return run_sets_in_parallel<ModelStudyOutcome>(cell.sets, seed, [&](uint64_t set_seed) { return run_set(cell, set_seed); });
}

}  // namespace tarvo::testing

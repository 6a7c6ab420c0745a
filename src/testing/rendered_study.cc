/*
 * Turns each study recording into found views, then into one outcome per lens model.
 * find_rendered_views draws one pose per aim from a generator seeded by the recording, renders and
 * finds each view, and measures the found corners against the projected truth. It also keeps the
 * result in a YAML file under the cache directory. study_rendered_views calibrates those views
 * with one model, runs the views' judgement, the model check and the fold check, and measures the
 * fit against the true lens after turning the fitted board rotations onto the true ones.
 * run_rendered_study finds every recording in parallel first, then studies each with three models
 * in parallel. The cache is written and read with one layout: a pose row of rvec then tvec per
 * view, and the corners stacked view after view.
 */
#include "testing/rendered_study.h"

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

#include <opencv2/calib3d.hpp>

#include "base/failures.h"
#include "run/TarvoCam_Calibrate.h"
#include "run/view_capture.h"
#include "testing/judgement_study.h"
#include "trust/calibration_check.h"
#include "trust/calibration_report.h"
#include "trust/lens_fold.h"
#include "trust/model_check.h"

namespace tarvo::testing {

namespace {

// Where the ten boards' centres are aimed, in halves of the picture's size from its centre:
// the four corners, the four edges and two places near the middle.
const cv::Point2d kAims[] = {{-0.8, -0.8}, {0.8, -0.8}, {-0.8, 0.8}, {0.8, 0.8}, {0.0, -0.85},
                             {0.0, 0.85},  {-0.85, 0.0}, {0.85, 0.0}, {-0.3, 0.2}, {0.3, -0.2}};

// How often a view that cannot be placed inside the picture, or is not found whole, is drawn
// again before the recording goes without it.
constexpr int kDraws = 6;

// A pose aimed at `aim`, tilted 20 to 40 degrees in a random direction, its board with its
// margin inside the picture: the board is drawn in towards the centre and made smaller until
// it fits.
BoardPose draw_pose(const CameraModel& camera, cv::Point2d aim, cv::RNG& rng) {
  // Aims are in halves of the picture from its centre, so at width 1280 a place.x of -0.8 puts the
  // board's centre at 640 - 0.8 * 640 = 128 px.
  const double half_w = camera.image_size.width / 2.0, half_h = camera.image_size.height / 2.0;
  // The tilt is split over two axes by the cosine and sine of `direction`, so the combined tilt
  // stays `tilt` whichever way it leans.
  const double tilt = rng.uniform(20.0, 40.0), direction = rng.uniform(0.0, 2.0 * CV_PI);
  const double roll = rng.uniform(-20.0, 20.0);
  double square = rng.uniform(24.0, 36.0);
  cv::Point2d place(aim.x + rng.uniform(-0.08, 0.08), aim.y + rng.uniform(-0.08, 0.08));
  BoardPose pose;
  // Each failed step pulls the centre 5% towards the middle and shrinks the squares 3%. After all
  // 40 steps the place is about 0.13 of where it started and the square about 0.30 of its size.
  for (int step = 0; step < 40; ++step) {
    const cv::Point2d centre(half_w + place.x * half_w, half_h + place.y * half_h);
    pose = pose_for(camera, square, tilt * std::cos(direction), tilt * std::sin(direction), centre, roll);
    if (board_inside_frame(camera, pose, 3.0)) return pose;
    place *= 0.95;
    square *= 0.97;
  }
  // The last pose is returned even if it does not fit; find_rendered_views tests it again and
  // draws anew.
  return pose;
}

// The name of the recording's cache file.
std::string cache_path(const RenderedRecording& recording, const std::string& cache_dir) {
  // With the header's example, "equidistant 100 sharp seed 1" becomes
  // "equidistant_100_sharp_seed_1.yml" under `cache_dir`.
  std::string name = recording.name();
  std::replace(name.begin(), name.end(), ' ', '_');
  return cache_dir + "/" + name + ".yml";
}

// Returns false for a missing, unreadable or malformed file, and the caller then renders afresh;
// corner_noise_px may already have been set when it fails, which is why the caller resets `views`.
bool read_cache(const std::string& path, FoundViews& views) {
  struct stat status;
  // A missing file is answered by stat without touching cv::FileStorage; open errors that OpenCV
  // raises as exceptions are also turned into false.
  if (stat(path.c_str(), &status) != 0) return false;
  cv::FileStorage storage;
  try {
    if (!storage.open(path, cv::FileStorage::READ)) return false;
  } catch (const cv::Exception&) {
    return false;
  }
  cv::Mat poses, corners;
  storage["poses"] >> poses;
  storage["corners"] >> corners;
  storage["corner_noise_px"] >> views.corner_noise_px;
  // The corner rows must split evenly over the views, and an empty pose matrix also guards the
  // division. For example, 10 poses and 480 corner rows give 48 corners per view.
  if (poses.empty() || corners.rows % poses.rows != 0) return false;
  const int per_view = corners.rows / poses.rows;
  for (int v = 0; v < poses.rows; ++v) {
    BoardPose pose;
    for (int i = 0; i < 3; ++i) {
      // Each pose row holds rvec in columns 0 to 2 and tvec in columns 3 to 5, as write_cache lays
      // it out.
      pose.rvec[i] = poses.at<double>(v, i);
      pose.tvec[i] = poses.at<double>(v, 3 + i);
    }
    views.poses.push_back(pose);
    std::vector<cv::Point2f> view;
    for (int c = 0; c < per_view; ++c) {
      view.emplace_back(corners.at<float>(v * per_view + c, 0), corners.at<float>(v * per_view + c, 1));
    }
    views.corners.push_back(view);
  }
  return true;
}

void write_cache(const std::string& path, const FoundViews& views) {
  // A recording with no views leaves no file, so it is rendered again next time; reading an empty
  // pose matrix would fail anyway.
  if (views.poses.empty()) return;
  cv::Mat poses(static_cast<int>(views.poses.size()), 6, CV_64F), corners;
  for (size_t v = 0; v < views.poses.size(); ++v) {
    for (int i = 0; i < 3; ++i) {
      poses.at<double>(static_cast<int>(v), i) = views.poses[v].rvec[i];
      poses.at<double>(static_cast<int>(v), 3 + i) = views.poses[v].tvec[i];
    }
    // A vector of Point2f becomes an N x 1 two-channel matrix, and reshape(1) makes it N x 2
    // single-channel. push_back stacks each view's rows under the last, the layout read_cache
    // splits by per_view.
    corners.push_back(cv::Mat(views.corners[v], true).reshape(1));
  }
  cv::FileStorage storage(path, cv::FileStorage::WRITE);
  storage << "poses" << poses << "corners" << corners << "corner_noise_px" << views.corner_noise_px;
}

// The report's uncertainty at `pixel`, from its grid's nearest point.
double uncertainty_at(const UncertaintyMap& map, cv::Point2d pixel) {
  // Returns -1 when the report has no usable grid; study_rendered_views keeps -1 as "no
  // uncertainty".
  if (!map.determined || map.sigma_px.empty() || map.step_x <= 0.0 || map.step_y <= 0.0) return -1.0;
  // Rounds to the nearest grid point and clamps into the grid. With a step of 40 px, x = 1030
  // gives 25.75, rounded to column 26; pixels past the last point use the last column.
  const int column = std::clamp(cvRound(pixel.x / map.step_x), 0, map.sigma_px.cols - 1);
  const int row = std::clamp(cvRound(pixel.y / map.step_y), 0, map.sigma_px.rows - 1);
  return map.sigma_px(row, column);
}

}  // namespace

const char* picture_quality_name(PictureQuality quality) {
  // Any value other than kSharp is named "blurred".
  return quality == PictureQuality::kSharp ? "sharp" : "blurred";
}

RenderOptions render_options(PictureQuality quality, uint64_t seed) {
  RenderOptions options;
  options.seed = seed;
  // Sharp pictures keep RenderOptions' defaults; only the blurred quality overrides blur and
  // noise.
  if (quality == PictureQuality::kBlurred) {
    options.blur_sigma = 2.5;
    options.noise_sigma = 16.0;
  }
  return options;
}

std::string RenderedRecording::name() const {
  return lens_name(lens) + " " + std::to_string(fov_deg) + " " + picture_quality_name(quality) + " seed " +
         std::to_string(seed);
}

CameraModel RenderedRecording::camera() const { return model_with_lens(lens, fov_deg); }

FoundViews find_rendered_views(const RenderedRecording& recording, const std::string& cache_dir) {
  FoundViews views;
  // An empty `cache_dir` turns caching off in both directions.
  const std::string path = cache_dir.empty() ? std::string() : cache_path(recording, cache_dir);
  if (!path.empty() && read_cache(path, views)) return views;
  // Clears anything a failed read_cache left behind, such as corner_noise_px.
  views = FoundViews();

  const CameraModel camera = recording.camera();
  // The seed mixes seed, field of view and lens but not quality. Sharp and blurred recordings of
  // the same lens, fov and seed therefore start from one generator state, and share poses until a
  // view is found in one and redrawn in the other.
  cv::RNG rng(recording.seed * 7777u + static_cast<uint64_t>(recording.fov_deg) * 13u +
              (recording.lens == Lens::kStereographic ? 5u : 0u));
  double squares = 0.0;
  int coordinates = 0;
  // Incremented before each render, so every rendered picture gets its own noise seed.
  uint64_t noise_seed = recording.seed * 100000u + static_cast<uint64_t>(recording.quality) * 50000u;
  // At most one view per aim is kept, because of the break below, so a recording has at most ten
  // views.
  for (const cv::Point2d& aim : kAims) {
    for (int draw = 0; draw < kDraws; ++draw) {
      const BoardPose pose = draw_pose(camera, aim, rng);
      // Skips a pose that could not be shrunk into the frame; it counts as one of the aim's
      // kDraws.
      if (!board_inside_frame(camera, pose, 3.0)) continue;
      const cv::Mat frame = render_view(camera, pose, render_options(recording.quality, ++noise_seed));
      cv::Mat gray;
      std::vector<cv::Point2f> corners;
      double seconds = 0.0;
      if (!find_and_refine_corners(frame, camera.board, gray, corners, seconds)) continue;
      // Assumes the finder's corners come in the same order and count as the projected true
      // corners.
      const std::vector<cv::Point2f> truth = true_corners(camera, pose);
      for (size_t i = 0; i < corners.size(); ++i) {
        const cv::Point2f d = corners[i] - truth[i];
        squares += d.x * d.x + d.y * d.y;
      }
      // x and y are counted separately, so the RMS is per coordinate. For example, 48 corners
      // whose squared distances sum to 4.32 give sqrt(4.32 / 96) = 0.21 px.
      coordinates += 2 * static_cast<int>(corners.size());
      views.poses.push_back(pose);
      views.corners.push_back(corners);
      break;
    }
  }
  // Zero when no view was found at all.
  views.corner_noise_px = coordinates > 0 ? std::sqrt(squares / coordinates) : 0.0;
  if (!path.empty()) {
    // mkdir's result is ignored; an existing directory is fine, and a failed write only costs the
    // cache.
    mkdir(cache_dir.c_str(), 0755);
    write_cache(path, views);
  }
  return views;
}

RenderedOutcome study_rendered_views(const RenderedRecording& recording, const FoundViews& views, LensModel model) {
  RenderedOutcome outcome;
  outcome.model = model;
  outcome.views = static_cast<int>(views.poses.size());
  outcome.corner_noise_px = views.corner_noise_px;
  // Fewer than three views gives an outcome holding only the counts, with fitted false.
  if (views.poses.size() < 3) return outcome;
  const CameraModel camera = recording.camera();

  CalibrationResult calibration;
  calibration.model = model;
  calibration.image_size = camera.image_size;
  for (const std::vector<cv::Point2f>& corners : views.corners) {
    calibration.object_views.push_back(cv::Mat(board_points(camera.board), true));
    calibration.image_views.push_back(cv::Mat(corners, true));
  }
  // The program's initial camera matrix: only its aspect ratio, 1, is used.
  calibration.camera_matrix = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, 0);
  // The distortion vector is sized for `model` and starts at zero.
  calibration.distortion_coeffs = cv::Mat::zeros(distortion_count(model), 1, CV_64F);
  // A throw from calibrate_lens leaves fitted false; a throw from the views' judgement leaves
  // fitted true and views_accepted false.
  try {
    calibration.rms = calibrate_lens(model, calibration.object_views, calibration.image_views,
                                     calibration.image_size, calibration.camera_matrix,
                                     calibration.distortion_coeffs, calibration.rvecs, calibration.tvecs);
    outcome.fitted = true;
    outcome.rms = calibration.rms;
    calibration.stage = CalibrationResult::Stage::kCalibrated;
    calibration.support =
        measure_view_support(calibration.object_views, calibration.rvecs, calibration.tvecs,
                             calibration.camera_matrix, calibration.distortion_coeffs, calibration.rms, model);
    require_views_determine_camera(calibration.support, outcome.views);
    outcome.views_accepted = true;
  } catch (const cv::Exception&) {
  } catch (const ECalibrationError&) {
  }
  if (!outcome.fitted) return outcome;

  // A fit against the true lens where the boards were, the cameras turned onto each other.
  std::vector<cv::Mat> true_rvecs;
  // The true rotations are cloned so each cv::Mat owns its data rather than pointing into `views`.
  for (const BoardPose& pose : views.poses) true_rvecs.push_back(cv::Mat(pose.rvec).clone());
  // Finds the rotation that turns the fit's board rotations onto the true ones. Fitted rays are
  // turned by it and projected through the true camera, and compare_projections measures the
  // misfit.
  const auto against_truth = [&](const CalibrationResult& fit) {
    const cv::Matx33d alignment = align_fits(fit.rvecs, true_rvecs);
    ModelMisfit truth;
    compare_projections(fit,
                        [&](const std::vector<cv::Point3d>& rays, std::vector<cv::Point2d>& pixels) {
                          pixels.clear();
                          for (const cv::Point3d& ray : rays) {
                            pixels.push_back(camera.project(alignment * cv::Vec3d(ray.x, ray.y, ray.z)));
                          }
                        },
                        truth);
    return truth;
  };
  // The same for a reference fit of the check.
  const auto reference_against_truth = [&](const ModelMisfit& misfit) {
    // Only the model, intrinsics, distortion and rotations are swapped; the views and translations
    // stay the main fit's.
    CalibrationResult reference = calibration;
    reference.model = misfit.richer;
    reference.camera_matrix = misfit.richer_camera_matrix;
    reference.distortion_coeffs = misfit.richer_distortion;
    reference.rvecs = misfit.richer_rvecs;
    return against_truth(reference).boards_px;
  };

  // The model check, the fisheye comparison and the fold check run only on views the judgement
  // accepted.
  if (outcome.views_accepted) {
    calibration.misfit = measure_model_misfit(calibration);
    outcome.checked = calibration.misfit.measured;
    outcome.reference = calibration.misfit.richer;
    outcome.reference_rms = calibration.misfit.richer_rms;
    outcome.excess = calibration.misfit.excess;
    outcome.check_boards_px = calibration.misfit.boards_px;
    outcome.check_p95_px = calibration.misfit.boards_p95_px;
    outcome.check_corners_px = calibration.misfit.corners_px;
    outcome.reference_folds = calibration.misfit.richer_folds;
    if (outcome.checked) outcome.reference_true_px = reference_against_truth(calibration.misfit);
    // The fisheye comparison is made only for the standard model, whatever reference the check
    // chose.
    if (model == LensModel::kStandard) {
      const ModelMisfit fisheye = measure_misfit_against(calibration, LensModel::kFisheye);
      outcome.fisheye_measured = fisheye.measured;
      outcome.fisheye_rms = fisheye.richer_rms;
      outcome.fisheye_excess = fisheye.excess;
      outcome.fisheye_boards_px = fisheye.boards_px;
      outcome.fisheye_p95_px = fisheye.boards_p95_px;
      outcome.fisheye_corners_px = fisheye.corners_px;
      if (fisheye.measured) outcome.fisheye_true_px = reference_against_truth(fisheye);
    }
    // The two refusals are tried separately, so both flags can be set at once.
    try {
      require_model_describes_lens(calibration.misfit);
    } catch (const ECalibrationError&) {
      outcome.refused = true;
    }
    try {
      require_no_fold_in_boards(model, find_lens_fold(calibration));
    } catch (const ECalibrationError&) {
      outcome.fold_refused = true;
    }
    outcome.written = !outcome.refused && !outcome.fold_refused;
  }

  // The truth comparison runs for every fitted result, including ones whose views were not
  // accepted.
  const ModelMisfit truth = against_truth(calibration);
  outcome.true_boards_px = truth.boards_px;
  outcome.true_boards_p95_px = truth.boards_p95_px;
  outcome.true_picture_px = truth.picture_largest_px;
  outcome.true_centre_px = truth.centre_px;

  if (outcome.views_accepted) {
    // The stage and verdict are set to match `written` before the report is built from them.
    calibration.stage = outcome.written ? CalibrationResult::Stage::kAccepted : CalibrationResult::Stage::kCalibrated;
    const CalibrationReport report = make_calibration_report(
        calibration, outcome.written ? ReportVerdict::kWritten : ReportVerdict::kRefused, "");
    // The uncertainty is read where the true error was largest on the boards, and reported as 3
    // sigma unless it is the -1 marker.
    const double rim = uncertainty_at(report.uncertainty, truth.boards_where);
    outcome.sigma3_rim_px = rim < 0.0 ? -1.0 : 3.0 * rim;
    outcome.sigma3_centre_px = report.uncertainty.centre < 0.0 ? -1.0 : 3.0 * report.uncertainty.centre;
  }
  return outcome;
}

std::vector<RenderedRecording> rendered_recordings(const std::vector<int>& fovs, int seeds) {
  std::vector<RenderedRecording> recordings;
  // The order is lens, fov, quality, seed, giving 2 x fovs x 2 x seeds recordings; three fovs and
  // two seeds make 24.
  for (Lens lens : {Lens::kEquidistant, Lens::kStereographic}) {
    for (int fov : fovs) {
      for (PictureQuality quality : {PictureQuality::kSharp, PictureQuality::kBlurred}) {
        for (int seed = 1; seed <= seeds; ++seed) {
          recordings.push_back({lens, fov, quality, static_cast<uint64_t>(seed)});
        }
      }
    }
  }
  return recordings;
}

std::vector<RenderedOutcome> run_rendered_study(const std::vector<RenderedRecording>& recordings,
                                                const std::string& cache_dir) {
  // Every recording is found, or read from its cache file, before any calibration starts, because
  // the second pass indexes into `found`.
  const std::vector<FoundViews> found = run_indexed_in_parallel<FoundViews>(
      static_cast<int>(recordings.size()),
      [&](size_t index) { return find_rendered_views(recordings[index], cache_dir); });
  const LensModel models[] = {LensModel::kStandard, LensModel::kRational, LensModel::kFisheye};
  // Index i studies recording i / 3 with models[i % 3]; index 7 is recording 2 with the rational
  // model.
  return run_indexed_in_parallel<RenderedOutcome>(static_cast<int>(3 * recordings.size()), [&](size_t index) {
    return study_rendered_views(recordings[index / 3], found[index / 3], models[index % 3]);
  });
}

}  // namespace tarvo::testing

// A study of the lens models and the model check on rendered pictures: recordings of ten
// views through the synthetic camera's equidistant and stereographic lenses, boards tilted 20
// to 40 degrees and spread out to the picture's corners and edges, rendered at two qualities
// and found and refined by the program's own finder. Each recording is calibrated with every
// lens model, judged and checked as a run does it, and the written model is compared with the
// true lens. Real corners differ from projected ones with noise: their errors grow where the
// lens squeezes the squares, and that is where the models part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "testing/synthetic_camera.h"
#include "trust/lens_model.h"

namespace tarvo::testing {

// How a recording's pictures are degraded.
enum class PictureQuality {
  // Sharp and clean: the synthetic camera's usual blur and sensor noise.
  kSharp,
  // Blurred and noisier: a soft lens on a dim scene.
  kBlurred,
};

// "sharp" or "blurred".
const char* picture_quality_name(PictureQuality quality);

// The render options of `quality`, with the noise seeded by `seed`.
RenderOptions render_options(PictureQuality quality, uint64_t seed);

// One recording of the study: the lens, its field of view across, the pictures' quality and
// the seed that draws its poses and its noise.
struct RenderedRecording {
  Lens lens = Lens::kEquidistant;
  int fov_deg = 100;
  PictureQuality quality = PictureQuality::kSharp;
  uint64_t seed = 1;

  // "equidistant 100 sharp seed 1".
  std::string name() const;
  // The synthetic camera of the recording.
  CameraModel camera() const;
};

// The views of a recording as the finder left them: each view's pose and its refined corners
// (row by row, as the program records a view).
struct FoundViews {
  std::vector<BoardPose> poses;
  std::vector<std::vector<cv::Point2f>> corners;
  // The RMS distance of the found corners from the true ones, px per coordinate.
  double corner_noise_px = 0.0;
};

// Draws the recording's ten poses, renders each view and runs it through the program's finder
// and corner refinement (find_and_refine_corners). A view the finder does not find whole is
// drawn again, up to a few times; the recording may end with fewer views. With a non-empty
// `cache_dir` the found views are read from, or written to, a file there named after the
// recording, so that a study run again over the same recordings skips the rendering.
FoundViews find_rendered_views(const RenderedRecording& recording, const std::string& cache_dir);

// What became of one recording calibrated with one model.
struct RenderedOutcome {
  LensModel model = LensModel::kStandard;
  int views = 0;
  double corner_noise_px = 0.0;
  // The fit ran and ended in finite values; the views' judgement accepted it; the model
  // check measured its misfit; and refused the result. Written: accepted and refused neither
  // by the check nor for a fold where the boards were.
  bool fitted = false;
  bool views_accepted = false;
  bool checked = false;
  bool refused = false;
  bool written = false;
  // The fit's RMS, and the check's figures: the reference's model and RMS, the excess, the
  // misfit where the boards were (largest and 95th percentile) and at the corners seen, and
  // whether the reference's radial curve folds before the farthest corner.
  double rms = 0.0;
  LensModel reference = LensModel::kStandard;
  double reference_rms = 0.0;
  double excess = 0.0;
  double check_boards_px = 0.0;
  double check_p95_px = 0.0;
  double check_corners_px = 0.0;
  bool reference_folds = false;
  // The reference against the true lens where the boards were, largest.
  double reference_true_px = 0.0;
  // The same figures against the fisheye model for the standard model, whatever the check did
  // (measure_misfit_against): another reference the check might use.
  bool fisheye_measured = false;
  double fisheye_rms = 0.0;
  double fisheye_excess = 0.0;
  double fisheye_boards_px = 0.0;
  double fisheye_p95_px = 0.0;
  double fisheye_corners_px = 0.0;
  double fisheye_true_px = 0.0;
  // The written model folds where the boards were, and the run refuses it for that
  // (require_no_fold_in_boards).
  bool fold_refused = false;
  // The model against the true lens (the cameras turned onto each other): largest and 95th
  // percentile where the boards were, largest over the picture, and at the picture's centre.
  double true_boards_px = 0.0;
  double true_boards_p95_px = 0.0;
  double true_picture_px = 0.0;
  double true_centre_px = 0.0;
  // The report's 3-sigma projection uncertainty where the true error is largest on the boards
  // (their rim, as a rule) and at the picture's centre; -1 when the report has none.
  double sigma3_rim_px = -1.0;
  double sigma3_centre_px = -1.0;
};

// Calibrates the found views with `model` through the program's own functions (calibrate_lens,
// the views' judgement, measure_model_misfit and its refusal, the report's uncertainty) and
// compares the model with the true lens of `recording`.
RenderedOutcome study_rendered_views(const RenderedRecording& recording, const FoundViews& views, LensModel model);

// The study's recordings: both lenses at `fovs` degrees across, both qualities, seeds 1 to
// `seeds`.
std::vector<RenderedRecording> rendered_recordings(const std::vector<int>& fovs, int seeds);

// Finds (or reads from `cache_dir`) every recording and calibrates it with the three models,
// on all cores: outcome 3 r + m is recording r with model m (standard, rational, fisheye).
std::vector<RenderedOutcome> run_rendered_study(const std::vector<RenderedRecording>& recordings,
                                                const std::string& cache_dir);

}  // namespace tarvo::testing

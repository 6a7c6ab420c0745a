// Whether the calibration's lens model describes the lens at all. A model too poor for the
// lens (the five polynomial coefficients on a lens of 100 degrees and more) still fits the
// corners to a small RMS: it spreads its misfit over the picture, and the views' judgement,
// which assumes the model, sees nothing wrong. This check fits a model that can follow such a
// lens to the same corners and measures how far apart the two project: where the boards were,
// and over the whole picture. It runs after the views' judgement and before anything is
// written, and ends the run when the written model would be far off where it was measured.
#pragma once

#include <functional>
#include <vector>

#include <opencv2/core.hpp>

#include "trust/lens_model.h"

namespace tarvo {

struct CalibrationResult;

// The grid that the two models are compared on: a pixel every this many pixels of a 640-wide
// picture, in both directions (scaled with the picture's width).
constexpr double kMisfitGridStep = 4.0;

// Rings of pixels this far inside the fold of the written model's radial curve, in pixels,
// where the comparison samples a pixel apart in addition to the grid.
constexpr double kFoldRingsPx[] = {0.5, 1.0, 2.0, 3.0};

// The steps of the richer model's fit, which starts where the written model's ended (see
// refit_lens): on the study's lenses, from 60 to 170 degrees, it lands within a few
// thousandths of the RMS of a fit from scratch in 10 to 20 steps, at a fifth of its time.
constexpr int kRicherFitSteps = 20;

// Where the boards were, the written model may be at most this far, in pixels, from the one
// that follows the lens, ...
constexpr double kLargestBoardsMisfitPx = 0.5;

// ... unless the written model's corners fit no worse than noise explains: its squared
// residuals beyond the richer model's, in units of the corner noise's variance that the
// richer fit leaves, must exceed this for a refusal. What noise alone gives is about the
// number of parameters the richer model adds (3 for the rational over the standard model).
constexpr double kLeastMisfitExcess = 30.0;

// How far a calibration's model is from a richer one fitted to the same corners.
struct ModelMisfit {
  // False when there is nothing richer to compare with, or its fit failed; the figures below
  // are zero then.
  bool measured = false;
  // The model checked, and the richer one it was checked against.
  LensModel model = LensModel::kStandard;
  LensModel richer = LensModel::kStandard;
  // The RMS reprojection errors of the written model and of the richer one, in pixels.
  double rms = 0.0;
  double richer_rms = 0.0;
  // The written model's squared residuals beyond the richer one's, in units of the corner
  // noise's variance that the richer fit leaves (see kLeastMisfitExcess).
  double excess = 0.0;
  // The largest distance between the two models' projections of one ray inside the area the
  // boards covered (the union of the views' corner hulls), in pixels, and the pixel where it
  // lies.
  double boards_px = 0.0;
  cv::Point2d boards_where;
  // The 95th percentile of the distances where the boards were, in pixels: the misfit over the
  // boards' area but for its worst twentieth.
  double boards_p95_px = 0.0;
  // Over the whole picture: the median and the largest distance, in pixels, and the pixel of
  // the largest. Pixels the written model cannot reach (beyond the fold of its radial curve)
  // count as infinitely far; `unreachable_share` is their share of the picture.
  double picture_median_px = 0.0;
  double picture_largest_px = 0.0;
  cv::Point2d picture_where;
  double unreachable_share = 0.0;
  // The distance at the picture's centre pixel, and the largest at the corners seen, in
  // pixels.
  double centre_px = 0.0;
  double corners_px = 0.0;
  // True when the richer model's radial curve folds before the farthest corner seen: past its
  // fold it is no reference.
  bool richer_folds = false;
  // The richer fit: its camera matrix, coefficients and the views' rotations.
  cv::Mat richer_camera_matrix;
  cv::Mat richer_distortion;
  std::vector<cv::Mat> richer_rvecs;
};

// Projects rays (x, y, 1), given in the written camera's frame, to their pixels through
// another model of the lens.
using RayProjection = std::function<void(const std::vector<cv::Point3d>& rays, std::vector<cv::Point2d>& pixels)>;

// The distance, at each pixel of the comparison grid, between the pixel and where
// `project_other` sends the ray that the written model (the camera and lens model of
// `written`) sees there; the figures of a ModelMisfit apart from the fits' RMS and excess.
// Used by the check with the richer model, and by the study with the true lens.
void compare_projections(const CalibrationResult& written, const RayProjection& project_other, ModelMisfit& misfit);

// The rotation that best turns the written camera's frame into another fit's: the mean, over
// the views, of the other fit's rotation times the written fit's inverse, made orthonormal.
// Both fits see the boards in the same places, but may turn their camera by a little against
// each other (the principal point and a turn of every pose nearly trade places); comparing
// the rays without it would count that gauge as misfit.
cv::Matx33d align_fits(const std::vector<cv::Mat>& written_rvecs, const std::vector<cv::Mat>& other_rvecs);

// The area the boards covered: the union of the views' corner hulls, as a mask of the picture
// (255 inside).
cv::Mat1b boards_area_mask(const CalibrationResult& calibration);

// Fits the model `richer` to the views of `calibration` and measures the misfit of its model
// against it.
ModelMisfit measure_misfit_against(const CalibrationResult& calibration, LensModel richer);

// Fits the richer model to the views of `calibration` and measures the misfit of its model.
// Costs about one more calibration of the same views.
ModelMisfit measure_model_misfit(const CalibrationResult& calibration);

// False when the misfit shows that the model does not describe the lens: more than
// kLargestBoardsMisfitPx off the richer model where the boards were, beyond what noise
// explains (kLeastMisfitExcess). True when it was not measured.
bool model_describes_lens(const ModelMisfit& misfit);

// Raises ECalibrationError, in the user's terms and with the figures, when the misfit shows
// that the model does not describe the lens: more than kLargestBoardsMisfitPx off the richer
// model where the boards were, beyond what noise explains (kLeastMisfitExcess).
void require_model_describes_lens(const ModelMisfit& misfit);

}  // namespace tarvo

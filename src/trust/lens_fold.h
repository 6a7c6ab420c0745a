// Where a written lens model folds. A fitted radial curve may turn back (its distorted radius
// falls again as the ray's angle grows), and the tangential terms p1, p2 can fold the map a
// little before it: beyond the fold two rays share one pixel, an undistortion map shows a
// mirrored copy of the picture, and a pixel farther out than the fold's reach belongs to no
// ray at all. A fold where the boards were means the model followed the corners with its
// folded part: such a model must not be written. A fold elsewhere in the picture is shown
// in the report, and the preview leaves the folded part black.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "trust/lens_model.h"

namespace tarvo {

struct CalibrationResult;

// Directions, round the principal point, in which the fold is solved for.
constexpr int kFoldDirections = 720;

// Where the model folds.
struct LensFold {
  // Per direction (angle 2 pi i / kFoldDirections of the ray round the axis): the curve's
  // abscissa (see radial_curve: the ray's undistorted normalised radius, or its angle off the
  // axis for the fisheye model) at which the map folds, HUGE_VAL where it does not fold up to
  // radial_abscissa_limit.
  std::vector<double> abscissa;
  // Per direction: the pixel the fold lies at (far outside the picture where it does not
  // fold, or folds at a pole of the rational model).
  std::vector<cv::Point2d> outline;
  // True when the radial curve itself turns back somewhere up to the abscissa limit; false
  // when only the tangential terms fold the map, or nothing does.
  bool radial = false;
  // True when some pixel of the picture lies beyond the fold.
  bool in_picture = false;
  // The share of the picture's pixels beyond the fold, 0 to 1, and a mask of them (255).
  double picture_share = 0.0;
  cv::Mat1b folded;
  // The fold's pixel inside the picture that lies nearest the principal point, and its
  // distance from it in pixels (when `in_picture`).
  cv::Point2d nearest_at;
  double nearest_px = 0.0;
  // True when the fold lies where the boards were: pixels of the union of the views' corner
  // hulls lie beyond it, or corners were fitted with rays beyond it.
  bool in_boards = false;
  // Then: the fold's pixel nearest the principal point among those inside the boards' area
  // (or in the direction of a corner fitted beyond the fold), its distance from the principal
  // point, and how far from it the boards' corners reached, in pixels.
  cv::Point2d boards_at;
  double boards_px = 0.0;
  double boards_reach_px = 0.0;
};

// The smallest abscissa of the model's radial curve, up to radial_abscissa_limit, at which
// it stops rising: the first root of its slope (a polynomial in the abscissa's square for
// every model), or a pole of the rational model's denominator, solved for exactly. False when
// it rises all the way.
bool radial_fold_abscissa(LensModel model, const LensCoefficients& d, double& abscissa);

// Where the model `model` with camera matrix `k` and coefficients `d` folds over a picture of
// `image_size`: the first abscissa, in each direction, at which the determinant of the
// distortion map's Jacobian falls to zero (on the radial curve exactly, with the tangential
// terms by a fine walk along the ray and bisection), and the pixels beyond it. Without boards.
LensFold find_lens_fold(LensModel model, const cv::Matx33d& k, const LensCoefficients& d, cv::Size image_size);

// The same for a calibration, with where it lies against the boards' area and the corners.
LensFold find_lens_fold(const CalibrationResult& calibration);

// Raises ECalibrationError, naming where the model folds, how far from the centre, and the
// model to calibrate with instead, when the fold lies where the boards were.
void require_no_fold_in_boards(LensModel model, const LensFold& fold);

// Sets the entries of undistortion maps (see make_undistortion_maps) whose ray lies beyond
// the fold to -1, outside any picture, so that cv::remap leaves them black instead of showing
// a mirrored copy of the picture. Leaves the maps as they are when no ray of the picture lies
// beyond the fold.
void mask_folded_rays(LensModel model, const cv::Mat& camera_matrix, const cv::Mat& distortion_coeffs,
                      cv::Mat& map_x, cv::Mat& map_y);

}  // namespace tarvo

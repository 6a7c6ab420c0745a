// The live view collection: every frame is searched for the chessboard, its corners are
// refined and drawn, the frame is shown, and a complete view is offered for acceptance
// with Y or y until enough views are recorded.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace tarvo {

struct CalibrationRun;

// Waits of the view collection, in milliseconds.
constexpr int32_t kOfferWaitMs = 1000;
constexpr int32_t kCollectionPollMs = 5;
constexpr int32_t kCollectionPauseStepMs = 50;

// The largest half-size of the corner refinement window.
constexpr int32_t kMaxRefinementHalfSize = 20;

// Half-size of the refinement window for `corners` in an image of `image_size`: a third of
// the smallest distance between two corners, rounded up, and at most 20, so that no window
// reaches a neighbouring corner (a corner pulled onto its neighbour is still "found", and
// spoils the calibration). 20 when fewer than two corners were found. Never so large that
// the window does not fit into the image.
int32_t refinement_half_size(const std::vector<cv::Point2f>& corners, cv::Size image_size);

// The smallest distance between two of `corners` (at least two of them), in pixels.
double closest_corner_distance(const std::vector<cv::Point2f>& corners);

// Finds the board of `board_size` inner corners in the colour frame `frame` and refines its
// corners, as every pass of the collection does: the finder, the gray picture into `gray`,
// the refinement with a window that reaches no neighbouring corner, and the refusal of a grid
// that is part of a larger board. `corners` holds what was found (possibly some corners of an
// incomplete board), `finder_seconds` the finder's time. True when the whole board was found.
bool find_and_refine_corners(const cv::Mat& frame, cv::Size board_size, cv::Mat& gray,
                             std::vector<cv::Point2f>& corners, double& finder_seconds);

// One pass of the collection loop on the frame in hand: find, refine and draw the corners,
// show the frame, offer a complete view, poll the keys, read the next frame. On Esc it
// abandons the run as collect_views does. collect_views is nothing but this pass repeated;
// it is a function of its own so that the benchmark times the very pass the program runs.
void run_collection_pass(CalibrationRun& run);

// Runs the collection loop until `views_needed` views are accepted. On Esc it releases what
// set-up created, closes the windows and throws RunAbandoned.
void collect_views(CalibrationRun& run);

}  // namespace tarvo

#include "run/view_capture.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "run/TarvoCam_Calibrate.h"
#include "run/board_edges.h"
#include "run/charuco_finder.h"
#include "run/key_polling.h"
#include "run/point_set_store.h"

namespace tarvo {

namespace {

// Adaptive threshold and histogram normalisation; no quad filtering, no fast pre-check.
constexpr int kFinderFlags = cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE;

// Releases what set-up created, in the order it was made, and closes the windows: the Esc
// exit, after which nothing more of the run happens.
[[noreturn]] void abandon_run(CalibrationRun& run) {
  run.gray_frame.release();
  run.staged_object_points.release();
  run.staged_image_points.release();
  run.staged_point_counts.release();
  run.camera_matrix.release();
  run.distortion_coeffs.release();
  std::vector<cv::Point2f>().swap(run.corners);
  run.capture->release();
  run.frame.release();
  run.windows->destroy_all_windows();
  throw RunAbandoned{};
}

// The end of every collection pass, once the picture is shown: the view in hand taken
// hands-free, or offered for Y; then the keys, Esc's exit and the next frame.
void end_collection_pass(CalibrationRun& run, bool complete, bool taken) {
  const bool hands_free = static_cast<bool>(run.take_view_hands_free);
  if (taken) {
    // Taken as Y takes it, and the picture holds still for as long as an offer would.
    append_view(run);
    run.windows->wait_key(KeyWait::kTakenHold, kOfferWaitMs);
  } else if (complete && !hands_free) {
    run.last_key = run.windows->wait_key(KeyWait::kOffer, kOfferWaitMs);
    if (run.last_key == kKeyAcceptUpper || run.last_key == kKeyAcceptLower) append_view(run);
  }

  poll_keys(run, KeyWait::kCollectionPoll, kCollectionPollMs, KeyWait::kCollectionPauseStep, kCollectionPauseStepMs);
  if (run.last_key == kKeyEsc) abandon_run(run);
  // Hands-free there is no offer to wait for: Y in the poll takes the complete view in hand.
  if (complete && hands_free && !taken && (run.last_key == kKeyAcceptUpper || run.last_key == kKeyAcceptLower)) {
    append_view(run);
  }

  run.capture->read(run.frame);
  ++run.source_frame;
}

// Hands-free, the view in hand is judged before it is drawn on, so that the picture shows the
// verdict; true when it is taken.
bool taken_hands_free(CalibrationRun& run, bool complete) {
  return complete && run.take_view_hands_free && run.take_view_hands_free(run);
}

// The collection pass for a ChArUco board: the corners found, however many, with their
// numbers; a view that poses the board is offered as a whole chessboard's is.
void collect_charuco_pass(CalibrationRun& run) {
  cv::cvtColor(run.frame, run.gray_frame, cv::COLOR_BGR2GRAY);
  const int64_t finder_start = cv::getTickCount();
  find_charuco_corners(run.gray_frame, run.charuco_board, run.corners, run.corner_ids);
  run.finder_seconds = static_cast<double>(cv::getTickCount() - finder_start) / cv::getTickFrequency();
  run.corner_count = static_cast<int32_t>(run.corners.size());
  run.pattern_found = corners_pose_board(run.corner_ids, run.board_size) ? 1 : 0;
  const bool complete = run.pattern_found == 1;
  const bool taken = taken_hands_free(run, complete);
  if (!run.corners.empty()) {
    cv::aruco::drawDetectedCornersCharuco(run.frame, run.corners, run.corner_ids,
                                          run.pattern_found == 1 ? cv::Scalar(0, 200, 0) : cv::Scalar(0, 0, 255));
  }
  if (run.annotate_collection_picture) run.annotate_collection_picture(run, run.frame);
  run.windows->show_image(kCalibrationWindow, run.frame);
  end_collection_pass(run, complete, taken);
}

}  // namespace

double closest_corner_distance(const std::vector<cv::Point2f>& corners) {
  float closest = std::numeric_limits<float>::max();
  for (size_t i = 0; i < corners.size(); ++i) {
    for (size_t j = i + 1; j < corners.size(); ++j) {
      const float dx = corners[i].x - corners[j].x;
      const float dy = corners[i].y - corners[j].y;
      closest = std::min(closest, dx * dx + dy * dy);
    }
  }
  return std::sqrt(static_cast<double>(closest));
}

int32_t refinement_half_size(const std::vector<cv::Point2f>& corners, cv::Size image_size) {
  int32_t half_size = kMaxRefinementHalfSize;
  if (corners.size() >= 2) {
    const double third = std::ceil(closest_corner_distance(corners) / 3.0);
    half_size = static_cast<int32_t>(std::min<double>(kMaxRefinementHalfSize, std::max(1.0, third)));
  }
  // The refinement needs 2 * half + 5 pixels in both directions.
  const int32_t fits = (std::min(image_size.width, image_size.height) - 5) / 2;
  return std::max(1, std::min(half_size, fits));
}

bool find_and_refine_corners(const cv::Mat& frame, cv::Size board_size, cv::Mat& gray,
                             std::vector<cv::Point2f>& corners, double& finder_seconds) {
  const cv::TermCriteria refinement_criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 0.01);
  const int64_t finder_start = cv::getTickCount();
  bool found = cv::findChessboardCorners(frame, board_size, corners, kFinderFlags);
  finder_seconds = static_cast<double>(cv::getTickCount() - finder_start) / cv::getTickFrequency();
  cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  // The refinement asserts on an empty corner list; refining nothing does nothing.
  if (!corners.empty()) {
    const int32_t half = refinement_half_size(corners, gray.size());
    cv::cornerSubPix(gray, corners, cv::Size(half, half), cv::Size(-1, -1), refinement_criteria);
  }
  // A grid of the run's size inside a larger board is not the run's board.
  if (found && board_continues_past_corners(gray, corners, board_size)) found = false;
  return found;
}

void run_collection_pass(CalibrationRun& run) {
  require_frame(run, "during view collection");

  if (run.charuco_board) {
    collect_charuco_pass(run);
    return;
  }
  run.pattern_found =
      find_and_refine_corners(run.frame, run.board_size, run.gray_frame, run.corners, run.finder_seconds) ? 1 : 0;
  run.corner_count = static_cast<int32_t>(run.corners.size());
  const bool complete = run.corner_count == run.corners_per_view && run.pattern_found == 1;
  const bool taken = taken_hands_free(run, complete);
  cv::drawChessboardCorners(run.frame, run.board_size, run.corners, run.pattern_found == 1);
  if (run.annotate_collection_picture) run.annotate_collection_picture(run, run.frame);
  run.windows->show_image(kCalibrationWindow, run.frame);

  end_collection_pass(run, complete, taken);
}

void collect_views(CalibrationRun& run) {
  while (run.views_accepted < run.views_needed) run_collection_pass(run);
}

}  // namespace tarvo

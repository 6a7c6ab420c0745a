#include "run/view_capture.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "run/TarvoCam_Calibrate.h"
#include "run/board_edges.h"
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

}  // namespace

int32_t refinement_half_size(const std::vector<cv::Point2f>& corners, cv::Size image_size) {
  int32_t half_size = kMaxRefinementHalfSize;
  if (corners.size() >= 2) {
    float closest = std::numeric_limits<float>::max();
    for (size_t i = 0; i < corners.size(); ++i) {
      for (size_t j = i + 1; j < corners.size(); ++j) {
        const float dx = corners[i].x - corners[j].x;
        const float dy = corners[i].y - corners[j].y;
        closest = std::min(closest, dx * dx + dy * dy);
      }
    }
    const double third = std::ceil(std::sqrt(static_cast<double>(closest)) / 3.0);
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

  run.pattern_found =
      find_and_refine_corners(run.frame, run.board_size, run.gray_frame, run.corners, run.finder_seconds) ? 1 : 0;
  run.corner_count = static_cast<int32_t>(run.corners.size());
  cv::drawChessboardCorners(run.frame, run.board_size, run.corners, run.pattern_found == 1);
  if (run.annotate_collection_picture) run.annotate_collection_picture(run, run.frame);
  run.windows->show_image(kCalibrationWindow, run.frame);

  if (run.corner_count == run.corners_per_view && run.pattern_found == 1) {
    run.last_key = run.windows->wait_key(KeyWait::kOffer, kOfferWaitMs);
    if (run.last_key == kKeyAcceptUpper || run.last_key == kKeyAcceptLower) append_view(run);
  }

  poll_keys(run, KeyWait::kCollectionPoll, kCollectionPollMs, KeyWait::kCollectionPauseStep, kCollectionPauseStepMs);
  if (run.last_key == kKeyEsc) abandon_run(run);

  run.capture->read(run.frame);
}

void collect_views(CalibrationRun& run) {
  while (run.views_accepted < run.views_needed) run_collection_pass(run);
}

}  // namespace tarvo

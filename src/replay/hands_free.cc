#include "replay/hands_free.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "run/TarvoCam_Calibrate.h"

namespace tarvo {

namespace {

// The banner's colours, blue-green-red: its band, the countdown, a view taken, a refusal.
const cv::Scalar kBandColour(28, 28, 28);
const cv::Scalar kCountdownColour(255, 255, 255);
const cv::Scalar kTakenColour(110, 235, 110);
const cv::Scalar kRefusalColour(40, 170, 255);

// The room around the banner's text, in pixels.
constexpr int kBannerPad = 6;

}  // namespace

HandsFreePicker::HandsFreePicker()
    : clock_([] { return static_cast<double>(cv::getTickCount()) / cv::getTickFrequency(); }) {
  banner_.reserve(128);
  banner_drawn_.reserve(128);
}

double HandsFreePicker::now(const CalibrationRun& run) {
  if (frame_rate_ < 0.0) frame_rate_ = run.capture ? run.capture->recording_frame_rate() : 0.0;
  if (frame_rate_ > 0.0) return run.source_frame / frame_rate_;
  return clock_ ? clock_() : 0.0;
}

bool HandsFreePicker::judge(const CalibrationRun& run) {
  note_accepted_boards(run, views_, view_corners_);
  const double time = now(run);
  ++shortfall_.complete_frames;
  verdict_frame_ = run.source_frame;
  like_view_ = 0;
  seconds_left_ = 0.0;

  // The corners' mean movement since the frame before; unknown when that frame showed no whole
  // board, or was another source's. A ChArUco board's corners are matched by their numbers.
  const bool charuco = run.charuco_board && run.corner_ids.size() == run.corners.size();
  shortfall_.charuco = shortfall_.charuco || charuco;
  const size_t count = run.corners.size();
  double motion = std::numeric_limits<double>::infinity();
  const bool follows = previous_frame_ >= 0 && run.source_frame == previous_frame_ + 1 && count > 0;
  if (follows && charuco) {
    double sum = 0.0;
    size_t shared = 0;
    for (size_t k = 0; k < count; ++k) {
      const int id = run.corner_ids[k];
      if (id < 0 || static_cast<size_t>(id) >= previous_index_.size() || previous_index_[static_cast<size_t>(id)] < 0) {
        continue;
      }
      sum += cv::norm(run.corners[k] - previous_corners_[static_cast<size_t>(previous_index_[static_cast<size_t>(id)])]);
      ++shared;
    }
    if (shared > 0 && shared >= kStillSharedCornerShare * static_cast<double>(count) &&
        shared >= kStillSharedCornerShare * static_cast<double>(previous_ids_.size())) {
      motion = sum / static_cast<double>(shared);
    }
  } else if (follows && !charuco && previous_corners_.size() == count) {
    double sum = 0.0;
    for (size_t k = 0; k < count; ++k) sum += cv::norm(run.corners[k] - previous_corners_[k]);
    motion = sum / static_cast<double>(count);
  }
  previous_corners_.assign(run.corners.begin(), run.corners.end());
  if (charuco) {
    previous_ids_.assign(run.corner_ids.begin(), run.corner_ids.end());
    previous_index_.assign(static_cast<size_t>(run.board_size.area()), -1);
    for (size_t k = 0; k < count; ++k) {
      const int id = run.corner_ids[k];
      if (id >= 0 && id < run.board_size.area()) previous_index_[static_cast<size_t>(id)] = static_cast<int>(k);
    }
  } else {
    previous_ids_.clear();
    previous_index_.clear();
  }
  previous_frame_ = run.source_frame;
  if (!(motion < kStillPixelsPerFrame)) {
    still_since_ = time;
    verdict_ = HandsFreeVerdict::kMoving;
    ++shortfall_.not_still;
    return false;
  }

  // Unlike every view taken: against each, another tilt, another part of the picture or another
  // distance, as the guide judges it.
  // A part of a ChArUco board is judged as the whole board where the plane through the part
  // puts it, as the guide judges it.
  const std::vector<cv::Point2f>* whole = &run.corners;
  if (charuco) {
    board_places(run.corner_ids, run.board_size, places_);
    if (!whole_board_from_part(places_, run.corners, run.board_size, whole_)) {
      still_since_ = time;
      verdict_ = HandsFreeVerdict::kMoving;
      ++shortfall_.not_still;
      return false;
    }
    whole = &whole_;
  }
  const BoardEstimate board = estimate_board(*whole, run.board_size, run.gray_frame.size());
  like_view_ = tarvo::like_view(board, views_);
  const bool different = like_view_ == 0;
  const double held = time - still_since_;
  if (held < kStillSeconds) {
    verdict_ = different ? HandsFreeVerdict::kCountingDown : HandsFreeVerdict::kLikeView;
    seconds_left_ = kStillSeconds - held;
    ++shortfall_.not_still;
    return false;
  }
  if (!different) {
    verdict_ = HandsFreeVerdict::kLikeView;
    ++shortfall_.not_different;
    return false;
  }
  // Measured only now, once per still stretch: it costs a good part of a corner search.
  // cv::estimateChessboardSharpness needs a chessboard's squares: a ChArUco board's markers
  // widen the edges it measures (a focused part reads over 3 px), so a ChArUco board is not
  // measured; the half second held still already keeps out the smear of a move.
  const double edge_width =
      charuco ? 0.0 : cv::estimateChessboardSharpness(run.gray_frame, run.board_size, run.corners)[0];
  // The next try comes after another still stretch.
  still_since_ = time;
  if (!(edge_width <= kSharpEdgeWidth)) {
    verdict_ = HandsFreeVerdict::kBlurred;
    ++shortfall_.not_sharp;
    return false;
  }
  verdict_ = HandsFreeVerdict::kTaken;
  return true;
}

void HandsFreePicker::annotate(const CalibrationRun& run, cv::Mat& picture) {
  if (verdict_frame_ != run.source_frame) verdict_ = HandsFreeVerdict::kNoBoard;
  if (picture.empty() || picture.type() != CV_8UC3) return;
  char text[128];
  cv::Scalar colour = kRefusalColour;
  switch (verdict_) {
    case HandsFreeVerdict::kNoBoard: return;
    case HandsFreeVerdict::kMoving: std::snprintf(text, sizeof text, "Moving: hold the board still"); break;
    case HandsFreeVerdict::kCountingDown:
      // Rounded up, so that 0.0 s never shows before the view is taken.
      std::snprintf(text, sizeof text, "Hold still: taken in %.1f s", std::ceil(seconds_left_ * 10.0) / 10.0);
      colour = kCountdownColour;
      break;
    case HandsFreeVerdict::kLikeView:
      std::snprintf(text, sizeof text, "Like view %d: not taken", like_view_);
      break;
    case HandsFreeVerdict::kBlurred: std::snprintf(text, sizeof text, "Blurred: not taken, hold it still"); break;
    case HandsFreeVerdict::kTaken:
      std::snprintf(text, sizeof text, "Taken: view %d", run.views_accepted + 1);
      colour = kTakenColour;
      break;
  }
  banner_.assign(text);

  // Large enough to read across a room: about a twentieth of the picture's height.
  const double scale = std::max(0.45, picture.rows / 560.0);
  const int thickness = picture.rows >= 400 ? 2 : 1;
  if (banner_ != banner_drawn_ || banner_band_.empty()) {
    int baseline = 0;
    const cv::Size extent = cv::getTextSize(banner_, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
    banner_band_.create(extent.height + baseline + 2 * kBannerPad, extent.width + 2 * kBannerPad, CV_8UC3);
    banner_band_.setTo(kBandColour);
    cv::putText(banner_band_, banner_, cv::Point(kBannerPad, kBannerPad + extent.height), cv::FONT_HERSHEY_SIMPLEX,
                scale, colour, thickness, cv::LINE_AA);
    banner_drawn_.assign(banner_);
  }
  // Below the guide's status line, at the left, clear of its map at the right (the longest line
  // is some 430 pixels wide at 640 x 480).
  const cv::Rect area =
      cv::Rect(kBannerPad, picture.rows / 12, banner_band_.cols, banner_band_.rows) & cv::Rect(0, 0, picture.cols, picture.rows);
  if (area.empty()) return;
  banner_band_(cv::Rect(0, 0, area.width, area.height)).copyTo(picture(area));
}

std::string HandsFreePicker::describe_shortfall() const {
  char text[320];
  std::snprintf(text, sizeof text,
                "; hands-free, of the %lld frames that showed %s, %lld were not held still for %.1f s, "
                "%lld held still were like a view taken, and %lld held still were not sharp",
                static_cast<long long>(shortfall_.complete_frames),
                shortfall_.charuco ? "enough of the board to pose it" : "the whole board",
                static_cast<long long>(shortfall_.not_still),
                kStillSeconds, static_cast<long long>(shortfall_.not_different),
                static_cast<long long>(shortfall_.not_sharp));
  return text;
}

std::shared_ptr<HandsFreePicker> attach_hands_free(CalibrationRun& run, bool draw) {
  auto picker = std::make_shared<HandsFreePicker>();
  run.take_view_hands_free = [picker](const CalibrationRun& judged) { return picker->judge(judged); };
  run.explain_views_missing = [picker](const CalibrationRun&) { return picker->describe_shortfall(); };
  if (draw) {
    auto drawn_before = run.annotate_collection_picture;
    run.annotate_collection_picture = [picker, drawn_before](const CalibrationRun& shown, cv::Mat& picture) {
      if (drawn_before) drawn_before(shown, picture);
      picker->annotate(shown, picture);
    };
  }
  return picker;
}

}  // namespace tarvo

// Hands-free view collection for TarvoCam_Replay --hands-free: the run takes a complete view by
// itself when the board has been held still for about half a second, its corners are sharp, and
// it adds something to the views taken so far: against each of them it has another tilt, another
// part of the picture or another distance. That is, it is like none of them in the sense of the
// collection guide ("like view N"), whose judgement it uses. With the windows, the picture says how long until the view is taken, or why
// it will not be.
//
// Time is the source's: a recording's frames count at its frame rate (it is read as fast as the
// run goes), a live camera's by the clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "replay/collection_guide.h"

namespace tarvo {

struct CalibrationRun;

// The board counts as held still while its corners move, on average, less than this many
// pixels from one frame to the next: a hand's tremor, far less than a moving board's smear.
constexpr double kStillPixelsPerFrame = 0.25;

// A ChArUco board counts as held still only while at least this share of the corners found in
// each of two frames is found in both: its motion is measured on the corners in common, and a
// part that loses or gains more than a few corners at the picture's edge has moved.
constexpr double kStillSharedCornerShare = 0.75;

// How long the board must be held still before its view is taken, in seconds of the source.
constexpr double kStillSeconds = 0.5;

// The widest edge, in pixels (cv::estimateChessboardSharpness's average edge width), of a view
// that counts as sharp: a focused board at rest measures about 2, a smeared or defocused one
// well over 3.
constexpr double kSharpEdgeWidth = 3.0;

// What the picker made of the frame last judged.
enum class HandsFreeVerdict {
  // No complete board in the frame.
  kNoBoard,
  // The board moved more than kStillPixelsPerFrame since the frame before.
  kMoving,
  // Held still, but not yet for kStillSeconds: it will be taken (seconds_left says when).
  kCountingDown,
  // Held still, but like a view taken (like_view says which): it will not be taken.
  kLikeView,
  // Held still for long enough, but its corners are not sharp.
  kBlurred,
  // Taken.
  kTaken,
};

// Why the complete frames that were not taken were not, counted frame by frame: each frame
// counts once, for the first thing it lacked.
struct HandsFreeShortfall {
  // Frames that showed the whole board (a ChArUco board: enough of it to pose it).
  int64_t complete_frames = 0;
  // The frames judged were of a ChArUco board, so a part of it counted.
  bool charuco = false;
  // Not held still (long enough), like a view taken, not sharp.
  int64_t not_still = 0;
  int64_t not_different = 0;
  int64_t not_sharp = 0;
};

// Decides, frame by frame, whether the complete view in hand is taken, and draws its verdict.
class HandsFreePicker {
 public:
  // Time is told by the run's source: a recording's frames (Camera::recording_frame_rate, asked
  // once the source is open), a live source's clock.
  HandsFreePicker();

  // The clock of a live source, in seconds; the thread's tick count unless set. The tests set
  // their own, so that no test sleeps.
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

  // Judges the complete view in `run` (its refined corners, gray frame and source frame) against
  // the views the run has accepted: true to take it. Allocates nothing once the views taken are
  // noted.
  bool judge(const CalibrationRun& run);

  // Draws the verdict on the picture of a collection pass: how long until the view is taken, or
  // why it will not be. Draws nothing on a frame without the whole board.
  void annotate(const CalibrationRun& run, cv::Mat& picture);

  // The verdict on the frame last judged; a frame without the whole board is kNoBoard.
  HandsFreeVerdict verdict() const { return verdict_; }
  // Seconds until the view is taken, while counting down.
  double seconds_left() const { return seconds_left_; }
  // The view (from 1) that the board was like, for kLikeView.
  int like_view() const { return like_view_; }
  // The banner text last drawn.
  const std::string& banner() const { return banner_; }
  const HandsFreeShortfall& shortfall() const { return shortfall_; }

  // What the complete frames that were not taken lacked, for the line of a source that ended
  // first: "; hands-free, of the 212 frames that showed the whole board, ...".
  std::string describe_shortfall() const;

 private:
  // The source's time of the run's current frame, in seconds.
  double now(const CalibrationRun& run);

  // The source's frame rate once asked (0 for a live source), -1 before.
  double frame_rate_ = -1.0;
  std::function<double()> clock_;

  std::vector<BoardEstimate> views_;
  std::vector<cv::Point2f> view_corners_;
  std::vector<cv::Point2f> previous_corners_;
  // A ChArUco board's: the numbers of the corners of the frame before, each found corner's
  // index by its number in that frame (-1 when not found), and the room the picker's estimates
  // of the whole board take.
  std::vector<int> previous_ids_;
  std::vector<int> previous_index_;
  std::vector<cv::Point2f> places_;
  std::vector<cv::Point2f> whole_;
  // The source frame last judged (-1 for none), and the time since which the board is still.
  int32_t previous_frame_ = -1;
  double still_since_ = 0.0;

  HandsFreeVerdict verdict_ = HandsFreeVerdict::kNoBoard;
  int32_t verdict_frame_ = -1;
  double seconds_left_ = 0.0;
  int like_view_ = 0;
  HandsFreeShortfall shortfall_;

  // The banner and the text drawn into it, redrawn only when the text changes.
  std::string banner_;
  std::string banner_drawn_;
  cv::Mat banner_band_;
};

// Wires a picker into `run`, as TarvoCam_Replay --hands-free does: it judges every complete
// view, adds what the views not taken lacked to the line of a source that ends first, and, when
// `draw` (with the windows), draws its verdict after whatever the run already draws (the guide).
std::shared_ptr<HandsFreePicker> attach_hands_free(CalibrationRun& run, bool draw);

}  // namespace tarvo

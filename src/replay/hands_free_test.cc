#include "replay/hands_free.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/TarvoCam_Calibrate.h"
#include "run/board_type.h"
#include "run/key_polling.h"
#include "run/view_capture.h"
#include "testing/hand_held.h"
#include "testing/run_harness.h"

namespace tarvo {
namespace {

using testing::RunHarness;

// No key at any wait: the views are taken hands-free or not at all.
testing::KeyScript no_key() {
  return [](int, KeyWait) { return kNoKey; };
}

// The hand-held recording of the 640 x 480 camera, rendered once for the tests that share it.
const testing::HandHeldRecording& hand_held_640x480() {
  static const testing::HandHeldRecording recording = testing::make_hand_held_recording(testing::model_640x480());
  return recording;
}

// `count` copies of one frame: a board held perfectly still.
std::vector<cv::Mat> copies(const cv::Mat& frame, int count) { return std::vector<cv::Mat>(count, frame); }

// Every view of `taken` (source frames) came from a held pose of `video`, half a second into
// its hold, and no pose gave two.
void expect_taken_from_held_poses_once(const testing::HandHeldRecording& video, const std::vector<int32_t>& taken) {
  std::set<int> poses;
  for (int32_t frame : taken) {
    const size_t f = static_cast<size_t>(frame);
    ASSERT_GE(video.held_pose[f], 0) << "view from frame " << frame << ", on a move";
    // Half a second of the hold has passed: the frames of the hold before it count 15 or more.
    int hold_start = frame;
    while (hold_start > 0 && video.hold[static_cast<size_t>(hold_start - 1)] == video.hold[f]) --hold_start;
    EXPECT_GE(frame - hold_start, static_cast<int>(kStillSeconds * video.frame_rate)) << "frame " << frame;
    EXPECT_TRUE(poses.insert(video.held_pose[f]).second) << "pose " << video.held_pose[f] << " taken twice";
  }
}

// On a hand-held video, hands-free takes each view from a held pose, after half a second of it,
// never from a move, never twice from one pose (a pose held again is like its first view), and
// the views calibrate the camera. The video's truth says which pose every frame shows.
TEST(HandsFree, TakesOneViewFromEachHeldPoseOfAHandHeldVideoAndCalibrates) {
  const testing::HandHeldRecording& video = hand_held_640x480();
  RunHarness harness(video.frames, no_key());
  // Some 600 pictures are shown: none is kept.
  auto windows = std::make_unique<testing::ScriptedWindows>(no_key(), false);
  harness.windows = windows.get();
  harness.run.windows = std::move(windows);
  harness.camera->set_recording_frame_rate(video.frame_rate);
  attach_hands_free(harness.run, false);
  ASSERT_EQ(harness.run_all(), 0) << harness.console();

  const std::vector<int32_t>& taken = harness.run.view_source_frames;
  ASSERT_EQ(taken.size(), 10u) << harness.console();
  expect_taken_from_held_poses_once(video, taken);
  EXPECT_EQ(harness.run.calibration.stage, CalibrationResult::Stage::kSaved);
  const double truth = testing::model_640x480().fx;
  EXPECT_NEAR(harness.run.calibration.camera_matrix.at<double>(0, 0), truth, 0.01 * truth);
  // Every view was taken as Y takes it, the picture then held, and nothing was offered.
  int holds = 0;
  for (const testing::WindowEvent& event : harness.windows->events()) {
    if (event.kind != testing::WindowEvent::kWaitKey) continue;
    EXPECT_NE(event.purpose, KeyWait::kOffer);
    if (event.purpose == KeyWait::kTakenHold) {
      ++holds;
      EXPECT_EQ(event.delay_ms, kOfferWaitMs);
    }
  }
  EXPECT_EQ(holds, 10);
}

// Time is the source's: a recording's frames at its rate, a live camera's clock. A board held
// perfectly still is taken once half a second has passed since its first frame, and then never
// again (it is like the view taken); a clock that stands still never lets it be taken, and the
// source's end says why.
TEST(HandsFree, WaitsHalfASecondOfTheSourcesTime) {
  const cv::Mat view = testing::ten_views_640x480()[0];
  struct Case {
    const char* name;
    double frame_rate;
    double clock_step;
    int taken_at;
  } cases[] = {
      {"recording at 30 fps", 30.0, 0.0, 15},
      {"recording at 10 fps", 10.0, 0.0, 5},
      {"live, 62.5 ms a frame", 0.0, 0.0625, 8},
      {"live, clock standing still", 0.0, 0.0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunHarness harness(copies(view, 40), no_key());
    harness.camera->set_recording_frame_rate(c.frame_rate);
    std::shared_ptr<HandsFreePicker> picker = attach_hands_free(harness.run, true);
    int calls = 0;
    const double step = c.clock_step;
    picker->set_clock([&calls, step] { return step * calls++; });
    EXPECT_EQ(harness.run_all(), 1);
    const std::string out = harness.console();
    if (c.taken_at < 0) {
      EXPECT_TRUE(harness.run.view_source_frames.empty());
      EXPECT_NE(out.find("after 0 of 10 views were accepted; the last frame it delivered was frame 40; hands-free, "
                         "of the 40 frames that showed the whole board, 40 were not held still for 0.5 s, 0 held "
                         "still were like a view taken, and 0 held still were not sharp\r\n"),
                std::string::npos)
          << out;
      EXPECT_EQ(picker->banner(), "Hold still: taken in 0.5 s");
    } else {
      EXPECT_EQ(harness.run.view_source_frames, std::vector<int32_t>{c.taken_at}) << out;
      // After the view, the same board is like it.
      EXPECT_EQ(picker->verdict(), HandsFreeVerdict::kLikeView);
      EXPECT_EQ(picker->banner(), "Like view 1: not taken");
      EXPECT_NE(out.find("after 1 of 10 views"), std::string::npos) << out;
    }
  }
}

// A board held still but blurred is not taken; Y still takes the view in hand at once, as
// without --hands-free, and p and Esc work as they do there.
TEST(HandsFree, RefusesABlurredBoardAndLeavesTheKeysAsTheyAre) {
  const testing::CameraModel model = testing::model_640x480();
  testing::RenderOptions blurred;
  blurred.blur_sigma = 2.5;
  const cv::Mat soft = testing::render_view(model, testing::standard_poses(model, 1)[0], blurred);
  {
    RunHarness harness(copies(soft, 30), no_key());
    harness.camera->set_recording_frame_rate(30.0);
    std::shared_ptr<HandsFreePicker> picker = attach_hands_free(harness.run, false);
    EXPECT_EQ(harness.run_all(), 1);
    EXPECT_TRUE(harness.run.view_source_frames.empty());
    EXPECT_GT(picker->shortfall().not_sharp, 0) << harness.console();
    EXPECT_EQ(picker->shortfall().not_different, 0);
    EXPECT_NE(harness.console().find("held still were not sharp"), std::string::npos) << harness.console();
  }
  {
    // y at the poll of frames 2 and 3 (each pass polls once; nothing is offered), p then p at
    // frame 5's, Esc at frame 7's: two views, taken by key on frames the picker had not taken.
    const std::vector<cv::Mat> frames = copies(testing::ten_views_640x480()[0], 10);
    int polls = 0;
    RunHarness harness(frames, [&polls](int, KeyWait purpose) {
      if (purpose == KeyWait::kCollectionPauseStep) return static_cast<int>(kKeyPause);
      if (purpose != KeyWait::kCollectionPoll) return kNoKey;
      const int pass = polls++;
      if (pass == 2 || pass == 3) return static_cast<int>(kKeyAcceptLower);
      if (pass == 5) return static_cast<int>(kKeyPause);
      return pass == 7 ? static_cast<int>(kKeyEsc) : kNoKey;
    });
    harness.camera->set_recording_frame_rate(30.0);
    attach_hands_free(harness.run, true);
    EXPECT_EQ(harness.run_all(), 0);
    EXPECT_EQ(harness.run.view_source_frames, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(harness.console(), "Frames needed: 10\r\nCells: 54\r\nFrame: 1\r\nFrame: 2\r\n");
  }
}

// A run on a ChArUco board of 8 x 6 squares, seen through `model` (given the board), with
// `frames` as its source at 30 frames a second and hands-free picking.
struct CharucoHandsFree {
  CharucoHandsFree(const std::vector<cv::Mat>& frames, const BoardType& board_type) : harness(frames, no_key()) {
    harness.run.board_columns = board_type.inner_corners().width;
    harness.run.board_rows = board_type.inner_corners().height;
    harness.run.charuco_board = make_charuco_board(board_type);
    harness.camera->set_recording_frame_rate(30.0);
    picker = attach_hands_free(harness.run, false);
  }
  RunHarness harness;
  std::shared_ptr<HandsFreePicker> picker;
};

BoardType charuco_8x6() {
  BoardType board_type;
  EXPECT_EQ(parse_board_type("charuco:8x6", board_type), "");
  return board_type;
}

// On a hand-held video of a ChArUco board pushed out to the picture's corners, so that only a
// part of it is found, hands-free takes each held pose once, after half a second of it, never
// from a move and never twice (the corner held again is like its first view): the parts'
// stillness is judged on the corners found in both frames, their likeness on the whole board
// estimated from the part.
TEST(HandsFree, TakesPartsOfAChArUcoBoardOnceFromEachHeldPose) {
  const BoardType board_type = charuco_8x6();
  const testing::CameraModel model = testing::with_board(testing::model_640x480(), board_type);
  testing::HandHeldOptions options;
  options.poses = testing::PoseSet::kReachingEdges;
  options.visits = {0, 1, 0, 2};
  options.blur_subframes = 2;
  const testing::HandHeldRecording video = testing::make_hand_held_recording(model, options);
  CharucoHandsFree run(video.frames, board_type);
  EXPECT_EQ(run.harness.run_all(), 1) << run.harness.console();

  const std::vector<int32_t>& taken = run.harness.run.view_source_frames;
  ASSERT_EQ(taken.size(), 3u) << run.harness.console();
  expect_taken_from_held_poses_once(video, taken);
  // The views are parts: each found fewer than the board's 35 corners.
  const cv::Mat& counts = run.harness.run.staged_point_counts;
  ASSERT_GE(counts.rows, 3);
  for (int view = 0; view < 3; ++view) EXPECT_LT(counts.at<int32_t>(view), 35) << "view " << view;
  EXPECT_GT(run.picker->shortfall().not_different, 0);
  // The line of the source that ended first counts the frames that showed enough of the board.
  EXPECT_NE(run.harness.console().find("frames that showed enough of the board to pose it, "), std::string::npos)
      << run.harness.console();
}

}  // namespace
}  // namespace tarvo

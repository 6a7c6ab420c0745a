#include "run/view_capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "run/TarvoCam_Calibrate.h"
#include "run/key_polling.h"
#include "testing/child_process.h"
#include "testing/run_harness.h"

namespace tarvo {
namespace {

using testing::concat;
using testing::KeyScript;
using testing::recording_640x480;
using testing::RunHarness;
using testing::ScopedWorkingDirectory;
using testing::ten_views_640x480;
using testing::WindowEvent;

// The recording's frames without a board and with a part of one.
cv::Mat empty_frame() { return recording_640x480().frames[0]; }
cv::Mat partial_frame() { return recording_640x480().frames[2]; }

// Answers the offers with `offer_keys` in turn (Y once they run out) and the polls with
// `poll_keys` in turn (no key once they run out).
KeyScript offers_and_polls(std::vector<int> offer_keys, std::vector<int> poll_keys = {}) {
  size_t offers = 0;
  size_t polls = 0;
  return [=](int, KeyWait purpose) mutable {
    if (purpose == KeyWait::kOffer) return offers < offer_keys.size() ? offer_keys[offers++] : int{'Y'};
    return polls < poll_keys.size() ? poll_keys[polls++] : kNoKey;
  };
}

TEST(RefinementHalfSize, IsAThirdOfTheClosestCornerDistanceAtMostTwenty) {
  const cv::Size vga(640, 480);
  struct Case {
    std::vector<cv::Point2f> corners;
    cv::Size image;
    int half;
  } cases[] = {
      {{}, vga, 20},
      {{{100, 100}}, vga, 20},
      {{{100, 100}, {160, 100}}, vga, 20},
      {{{100, 100}, {190, 100}, {130, 100}}, vga, 10},  // the closest pair decides
      {{{100, 100}, {122, 100}}, vga, 8},               // ceil(22 / 3)
      {{{100, 100}, {100, 100}}, vga, 1},
      {{{10, 10}}, cv::Size(30, 40), 12},               // the window must fit the image
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refinement_half_size(c.corners, c.image), c.half) << ::testing::PrintToString(c.corners);
  }
}

// Distance from `point` to the nearest of `truth`.
double distance_to_nearest(cv::Point2f point, const std::vector<cv::Point2f>& truth) {
  double best = 1e9;
  for (const cv::Point2f& t : truth) best = std::min(best, cv::norm(point - t));
  return best;
}

TEST(CollectViews, RefinesSmallSquaresOntoTheirOwnCorners) {
  const testing::CameraModel model = testing::model_640x480();
  const testing::BoardPose pose = testing::pose_for(model, 22.0, 20.0, -15.0, cv::Point2d(330, 250));
  const cv::Mat view = testing::render_view(model, pose);
  const std::vector<cv::Point2f> truth = testing::true_corners(model, pose);

  RunHarness harness({view, view}, offers_and_polls({'Y'}));
  set_up_run(harness.run);
  harness.run.views_needed = 1;
  collect_views(harness.run);
  ASSERT_EQ(harness.run.views_accepted, 1);
  double worst = 0;
  for (int k = 0; k < 54; ++k) {
    cv::Point2f corner(harness.run.staged_image_points.at<float>(k, 0), harness.run.staged_image_points.at<float>(k, 1));
    worst = std::max(worst, distance_to_nearest(corner, truth));
  }
  EXPECT_LT(worst, 0.2);

  // The fixed 20 x 20 half-window on the same view pulls corners onto their neighbours.
  std::vector<cv::Point2f> corners;
  ASSERT_TRUE(cv::findChessboardCorners(view, cv::Size(9, 6), corners, 3));
  cv::Mat gray;
  cv::cvtColor(view, gray, cv::COLOR_BGR2GRAY);
  cv::cornerSubPix(gray, corners, cv::Size(20, 20), cv::Size(-1, -1), cv::TermCriteria(3, 50, 0.01));
  double worst_fixed = 0;
  for (const cv::Point2f& corner : corners) worst_fixed = std::max(worst_fixed, distance_to_nearest(corner, truth));
  EXPECT_GT(worst_fixed, 2.0);
  std::printf("squares of 22 px: worst refined corner %.3f px from the truth; %.3f px with the 20 x 20 window\n",
              worst, worst_fixed);
}

TEST(CollectViews, OffersOnlyCompleteBoardsAndAcceptsYAndLowerY) {
  ScopedWorkingDirectory directory;
  const std::vector<cv::Mat> views = ten_views_640x480();
  // No board, a partial board, the first view declined and offered again, Y and y pressed
  // in the poll while no offer runs, then the ten views accepted with y and Y.
  std::vector<cv::Mat> frames = concat({empty_frame(), partial_frame(), views[0]}, views);
  frames.push_back(empty_frame());
  RunHarness harness(frames, offers_and_polls({kNoKey, 'y', 'Y', 'y'}, {'Y', 'y'}));
  set_up_run(harness.run);
  collect_views(harness.run);

  EXPECT_EQ(harness.run.views_accepted, 10);
  std::vector<int> expected_waits = {5, 5, 1000, 5};
  for (int v = 0; v < 10; ++v) expected_waits.insert(expected_waits.end(), {1000, 5});
  EXPECT_EQ(harness.windows->wait_lengths(), expected_waits);
  EXPECT_EQ(harness.console(),
            "Frames needed: 10\r\nCells: 54\r\nFrame: 1\r\nFrame: 2\r\nFrame: 3\r\nFrame: 4\r\nFrame: 5\r\n"
            "Frame: 6\r\nFrame: 7\r\nFrame: 8\r\nFrame: 9\r\nFrame: 10\r\n");
  // Every frame was shown once, and the loop grabbed one frame past the tenth view.
  EXPECT_EQ(harness.windows->shown_in(kCalibrationWindow).size(), 13u);
  EXPECT_EQ(harness.camera->frames_read(), 14);
  EXPECT_EQ(cv::norm(harness.run.frame, empty_frame(), cv::NORM_INF), 0.0);

  // The shown frames carry the detected corners: the complete views are drawn on, the empty
  // one is not.
  const std::vector<cv::Mat> shown = harness.windows->shown_in(kCalibrationWindow);
  EXPECT_EQ(cv::norm(shown[0], empty_frame(), cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(shown[2], views[0], cv::NORM_INF), 0.0);
}

TEST(CollectViews, PauseFreezesTheLoopAndIgnoresYUntilPAgain) {
  const std::vector<cv::Mat> views = ten_views_640x480();
  // The poll after the first view pauses; Y, y, P and Esc-less waits do nothing; p resumes.
  RunHarness harness(views, offers_and_polls({'Y'}, {'p', 'Y', kNoKey, 'y', 'P', 'p'}));
  set_up_run(harness.run);
  harness.run.views_needed = 2;
  collect_views(harness.run);

  EXPECT_EQ(harness.run.views_accepted, 2);
  EXPECT_EQ(harness.windows->wait_lengths(), (std::vector<int>{1000, 5, 50, 50, 50, 50, 50, 1000, 5}));
  // Nothing was grabbed or shown while paused.
  int shows_during_pause = 0;
  bool paused = false;
  for (const WindowEvent& event : harness.windows->events()) {
    if (event.kind == WindowEvent::kWaitKey) {
      paused = (event.purpose == KeyWait::kCollectionPoll && event.key == 'p') ||
               (event.purpose == KeyWait::kCollectionPauseStep && event.key != 'p');
    }
    if (event.kind == WindowEvent::kShow && paused) ++shows_during_pause;
  }
  EXPECT_EQ(shows_during_pause, 0);
  EXPECT_EQ(harness.camera->frames_read(), 3);
}

TEST(CollectViews, POrEscDuringAnOfferOnlyDeclinesIt) {
  const std::vector<cv::Mat> views = ten_views_640x480();
  RunHarness harness(concat({views[0], views[0]}, views), offers_and_polls({'p', 27}));
  set_up_run(harness.run);
  harness.run.views_needed = 1;
  collect_views(harness.run);
  EXPECT_EQ(harness.run.views_accepted, 1);
  EXPECT_EQ(harness.windows->wait_lengths(), (std::vector<int>{1000, 5, 1000, 5, 1000, 5}));
}

TEST(CollectViews, EscInThePollReleasesEverythingAndEndsWithoutALine) {
  const std::vector<cv::Mat> views = ten_views_640x480();
  struct Case {
    const char* when;
    std::vector<int> offers;
    int polls_before_esc;
    std::string console;
  } cases[] = {
      {"before any view", {kNoKey}, 0, "Frames needed: 10\r\nCells: 54\r\n"},
      {"after the tenth view", {}, 9,
       "Frames needed: 10\r\nCells: 54\r\nFrame: 1\r\nFrame: 2\r\nFrame: 3\r\nFrame: 4\r\nFrame: 5\r\nFrame: 6\r\n"
       "Frame: 7\r\nFrame: 8\r\nFrame: 9\r\nFrame: 10\r\n"},
  };
  for (const Case& c : cases) {
    ScopedWorkingDirectory directory;
    std::vector<int> polls(static_cast<size_t>(c.polls_before_esc), kNoKey);
    polls.push_back(27);
    RunHarness harness(concat(views, {empty_frame()}), offers_and_polls(c.offers, polls));
    EXPECT_EQ(harness.run_all(), 0) << c.when;
    EXPECT_EQ(harness.console(), c.console) << c.when;
    EXPECT_TRUE(harness.windows->open_windows().empty()) << c.when;
    EXPECT_TRUE(harness.camera->was_released()) << c.when;
    const CalibrationRun& run = harness.run;
    EXPECT_TRUE(run.gray_frame.empty() && run.staged_image_points.empty() && run.staged_object_points.empty() &&
                run.staged_point_counts.empty() && run.camera_matrix.empty() && run.distortion_coeffs.empty() &&
                run.corners.capacity() == 0 && run.object_points.empty())
        << c.when;
    EXPECT_EQ(testing::read_file(std::string(kIntrinsicsFile)), "") << c.when;
    EXPECT_EQ(testing::read_file(std::string(kDistortionFile)), "") << c.when;
  }
}

}  // namespace
}  // namespace tarvo

#include "collection_guide.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "TarvoCam_Calibrate.h"
#include "calibration_check.h"
#include "calibration_files.h"
#include "failures.h"
#include "testing/child_process.h"
#include "testing/run_harness.h"

namespace tarvo {
namespace {

using testing::BoardPose;
using testing::CameraModel;
using testing::KeyScript;
using testing::RunHarness;
using testing::ScopedWorkingDirectory;

// How a view of a rendered session is held: tilted about the camera's x axis (positive: the
// bottom edge away) and y axis (positive: the left edge away), its centre at a fraction of the
// picture, its squares about `square_px` wide.
struct Hold {
  double tilt_x_deg;
  double tilt_y_deg;
  double centre_x;
  double centre_y;
  double square_px = 26.0;
};

// The pose of `hold`, moved towards the picture's middle until the whole board, its margin
// included, lies 4 pixels inside the frame.
BoardPose fitted_pose(const CameraModel& model, const Hold& hold) {
  const cv::Point2d middle(0.5 * (model.image_size.width - 1), 0.5 * (model.image_size.height - 1));
  cv::Point2d centre(hold.centre_x * (model.image_size.width - 1), hold.centre_y * (model.image_size.height - 1));
  for (int step = 0; step < 100; ++step) {
    const BoardPose pose = testing::pose_for(model, hold.square_px, hold.tilt_x_deg, hold.tilt_y_deg, centre, 7.0);
    if (testing::board_inside_frame(model, pose, 4.0)) return pose;
    centre += 0.05 * (middle - centre);
  }
  throw std::logic_error("no pose of the board fits into the frame");
}

// The parts of the picture that the true corners of `pose` reach.
uint16_t true_regions(const CameraModel& model, const BoardPose& pose) {
  uint16_t regions = 0;
  for (const cv::Point2f& corner : testing::true_corners(model, pose)) {
    const int column = corner.x < kRegionBorder * model.image_size.width         ? 0
                       : corner.x < (1 - kRegionBorder) * model.image_size.width ? 1
                                                                                 : 2;
    const int row = corner.y < kRegionBorder * model.image_size.height         ? 0
                    : corner.y < (1 - kRegionBorder) * model.image_size.height ? 1
                                                                               : 2;
    regions |= static_cast<uint16_t>(1u << (row * 3 + column));
  }
  return regions;
}

uint16_t region_bits(const std::vector<PictureRegion>& regions) {
  uint16_t bits = 0;
  for (PictureRegion region : regions) bits |= static_cast<uint16_t>(1u << static_cast<int>(region));
  return bits;
}

uint8_t tilt_bits(const std::vector<TiltDirection>& tilts) {
  uint8_t bits = 0;
  for (TiltDirection tilt : tilts) bits |= static_cast<uint8_t>(1u << static_cast<int>(tilt));
  return bits;
}

constexpr uint8_t kLeft = 1u << static_cast<int>(TiltDirection::kLeftEdgeAway);
constexpr uint8_t kRight = 1u << static_cast<int>(TiltDirection::kRightEdgeAway);
constexpr uint8_t kTop = 1u << static_cast<int>(TiltDirection::kTopEdgeAway);
constexpr uint8_t kBottom = 1u << static_cast<int>(TiltDirection::kBottomEdgeAway);
constexpr uint16_t kAllRegions = (1u << kPictureRegions) - 1;

// Y at the first `count` offers of a complete view, no key at any other wait.
KeyScript accept_first_offers(int count) {
  auto offers = std::make_shared<int>(0);
  return [offers, count](int, KeyWait purpose) {
    if (purpose != KeyWait::kOffer) return kNoKey;
    return (*offers)++ < count ? static_cast<int>('y') : kNoKey;
  };
}

// Records, after each collection picture the guide drew, what it said then.
struct GuideRecord {
  std::vector<std::string> status_lines;
  std::vector<std::string> board_lines;
  std::vector<int> like_views;
  std::vector<int> views_accepted;
};

// Wires a guide into `run` as the program does, and records what it says after every drawing.
std::shared_ptr<CollectionGuide> attach_recorded_guide(CalibrationRun& run, GuideRecord& record) {
  std::shared_ptr<CollectionGuide> guide = attach_collection_guide(run);
  auto draw = run.annotate_collection_picture;
  run.annotate_collection_picture = [draw, guide, &record](const CalibrationRun& shown, cv::Mat& picture) {
    draw(shown, picture);
    record.status_lines.push_back(guide->status_line());
    record.board_lines.push_back(guide->board_line() + " " + guide->board_advice());
    record.like_views.push_back(guide->like_view());
    record.views_accepted.push_back(shown.views_accepted);
  };
  return guide;
}

// A rendered sequence: after each accepted view the status names the tilts and the parts of
// the picture that the rendered poses have not covered yet, and nothing once they all have.
// The tilts are 35 degrees or none, so that the estimate's error (the assumed focal length,
// the lens distortion) cannot move a view across the 20-degree line; the parts come from the
// true corners of the rendered poses.
TEST(CollectionGuide, StatusAfterEachViewNamesWhatTheRenderedPosesLeaveMissing) {
  const CameraModel model = testing::model_640x480();
  struct Step {
    Hold hold;
    uint8_t tilts;
  } const steps[] = {
      {{0, 0, 0.5, 0.5, 30}, 0},          {{0, 35, 0.1, 0.1}, kLeft},   {{0, -35, 0.9, 0.9}, kRight},
      {{-35, 0, 0.9, 0.1}, kTop},        {{35, 0, 0.1, 0.9}, kBottom}, {{0, 0, 0.5, 0.05}, 0},
      {{0, 0, 0.5, 0.95}, 0},             {{0, 0, 0.02, 0.5}, 0},       {{0, 0, 0.98, 0.5}, 0},
  };
  std::vector<cv::Mat> frames;
  std::vector<uint8_t> tilts_expected;
  std::vector<uint16_t> regions_expected;
  uint8_t tilts = 0;
  uint16_t regions = 0;
  int seed = 1;
  for (const Step& step : steps) {
    const BoardPose pose = fitted_pose(model, step.hold);
    testing::RenderOptions options;
    options.seed = static_cast<uint64_t>(seed++);
    frames.push_back(testing::render_view(model, pose, options));
    // The empty frame after each view shows the status that the view left.
    frames.push_back(testing::render_empty_view(model, options));
    tilts |= step.tilts;
    regions |= true_regions(model, pose);
    tilts_expected.push_back(tilts);
    regions_expected.push_back(regions);
  }
  ASSERT_EQ(tilts, kLeft | kRight | kTop | kBottom);
  ASSERT_EQ(regions, kAllRegions) << "the sequence should reach every part of the picture";

  ScopedWorkingDirectory directory;
  RunHarness harness(frames, testing::accept_every_offer());
  GuideRecord record;
  std::vector<uint8_t> tilts_seen;
  std::vector<uint16_t> regions_seen;
  std::shared_ptr<CollectionGuide> guide = attach_recorded_guide(harness.run, record);
  auto recorded = harness.run.annotate_collection_picture;
  harness.run.annotate_collection_picture = [&, recorded](const CalibrationRun& shown, cv::Mat& picture) {
    recorded(shown, picture);
    tilts_seen.push_back(static_cast<uint8_t>(~tilt_bits(guide->missing_tilts()) & 0xf));
    regions_seen.push_back(static_cast<uint16_t>(~region_bits(guide->missing_regions()) & kAllRegions));
  };
  harness.run_all();

  ASSERT_EQ(record.status_lines.size(), frames.size()) << harness.console();
  for (size_t step = 0; step < std::size(steps); ++step) {
    // The empty frame after view step + 1.
    const size_t shown = 2 * step + 1;
    SCOPED_TRACE("after view " + std::to_string(step + 1) + ": " + record.status_lines[shown]);
    EXPECT_EQ(record.views_accepted[shown], static_cast<int>(step) + 1);
    EXPECT_EQ(tilts_seen[shown], tilts_expected[step]);
    EXPECT_EQ(regions_seen[shown], regions_expected[step]);
    const std::string& status = record.status_lines[shown];
    EXPECT_EQ(status.rfind(std::to_string(step + 1) + "/10 views | ", 0), 0u);
    const bool tilt_missing = tilts_expected[step] != (kLeft | kRight | kTop | kBottom);
    EXPECT_EQ(status.find("tilt away: ") != std::string::npos, tilt_missing);
    for (TiltDirection direction : {TiltDirection::kLeftEdgeAway, TiltDirection::kRightEdgeAway,
                                    TiltDirection::kTopEdgeAway, TiltDirection::kBottomEdgeAway}) {
      const bool missing = !(tilts_expected[step] & (1u << static_cast<int>(direction)));
      const std::string word = std::string(tilt_direction_name(direction)).substr(0, 3);
      const size_t tilt_part = status.find("tilt away: ");
      const size_t tilt_end = status.find(" edge", tilt_part);
      const bool named = tilt_part != std::string::npos &&
                         status.substr(tilt_part, tilt_end - tilt_part).find(word) != std::string::npos;
      EXPECT_EQ(named, missing) << word;
    }
    EXPECT_EQ(status.find("reach: ") != std::string::npos, regions_expected[step] != kAllRegions);
    EXPECT_EQ(status.find("nothing missing") != std::string::npos,
              !tilt_missing && regions_expected[step] == kAllRegions);
    EXPECT_EQ(record.board_lines[shown], "No whole board in view ");
  }
  // The board line of each view, before it was accepted: its tilt in words.
  EXPECT_NE(record.board_lines[0].find("facing the camera"), std::string::npos) << record.board_lines[0];
  EXPECT_NE(record.board_lines[2].find("left edge away"), std::string::npos) << record.board_lines[2];
  EXPECT_NE(record.board_lines[4].find("right edge away"), std::string::npos) << record.board_lines[4];
  EXPECT_NE(record.board_lines[6].find("top edge away"), std::string::npos) << record.board_lines[6];
  EXPECT_NE(record.board_lines[8].find("bottom edge away"), std::string::npos) << record.board_lines[8];
}

// A pose shown again after it was accepted is "like view N"; the same pose tilted, moved or
// brought nearer is not.
TEST(CollectionGuide, SaysWhichAcceptedViewTheBoardInViewIsLike) {
  const CameraModel model = testing::model_640x480();
  const Hold first{10, -10, 0.35, 0.4};
  const Hold second{-25, 20, 0.65, 0.6};
  struct Case {
    const char* what;
    Hold hold;
    int like_view;
  } const cases[] = {
      {"the first pose again", first, 1},
      {"the second pose again", second, 2},
      {"the first pose turned by 15 degrees", {10, 5, 0.35, 0.4}, 0},
      {"the first pose moved by a third of the picture", {10, -10, 0.68, 0.4}, 0},
      {"the first pose half as near again", {10, -10, 0.35, 0.4, 39}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::RenderOptions options;
    std::vector<cv::Mat> frames;
    for (const Hold& hold : {first, second, c.hold}) {
      frames.push_back(testing::render_view(model, fitted_pose(model, hold), options));
      ++options.seed;
    }
    ScopedWorkingDirectory directory;
    RunHarness harness(frames, accept_first_offers(2));
    GuideRecord record;
    attach_recorded_guide(harness.run, record);
    harness.run_all();
    ASSERT_EQ(record.like_views.size(), 3u) << harness.console();
    EXPECT_EQ(record.like_views[0], 0);
    EXPECT_EQ(record.like_views[1], 0);
    EXPECT_EQ(record.like_views[2], c.like_view) << record.board_lines[2];
    const std::string advice = "Like view " + std::to_string(c.like_view) + ": tilt or move it";
    EXPECT_EQ(record.board_lines[2].find(advice) != std::string::npos, c.like_view > 0) << record.board_lines[2];
  }
}

// A hand that holds the board as the guide last suggested. After each view it shows a frame
// without a board, on which the guide draws what the views so far leave missing; then the
// board, tilted 35 degrees towards the tilt it asks for (or along a diagonal, in turn, once no
// tilt is missing) and held in the part of the picture it asks for (or in the middle, moved
// a little each time). Once the run has its views, one frame without a board for the preview,
// then no more frames.
class FollowingHand : public Camera {
 public:
  FollowingHand(const CameraModel& model, const CalibrationRun& run, const CollectionGuide& guide)
      : model_(model), run_(run), guide_(guide) {}

  bool open() override { return true; }

  bool read(cv::Mat& frame) override {
    testing::RenderOptions options;
    options.seed = static_cast<uint64_t>(++reads_);
    if (run_.views_needed > 0 && run_.views_accepted >= run_.views_needed) {
      if (preview_frames_++ > 0) {
        frame.release();
        return false;
      }
      testing::render_empty_view(model_, options).copyTo(frame);
      return true;
    }
    if (reads_ % 2 == 1) {
      testing::render_empty_view(model_, options).copyTo(frame);
      return true;
    }
    const Hold hold = hold_for(guide_.suggestion(), static_cast<int>(holds_.size()));
    holds_.push_back(hold);
    testing::render_view(model_, fitted_pose(model_, hold), options).copyTo(frame);
    return true;
  }

  void release() override {}
  std::string name() const override { return "the following hand"; }
  std::string last_frame() const override { return "frame " + std::to_string(reads_); }

  // How the board was held for each view shown, in order.
  const std::vector<Hold>& holds() const { return holds_; }

 private:
  static Hold hold_for(const GuideSuggestion& suggestion, int index) {
    Hold hold{0, 0, 0.5, 0.5};
    if (suggestion.tilt) {
      switch (*suggestion.tilt) {
        case TiltDirection::kLeftEdgeAway: hold.tilt_y_deg = 35; break;
        case TiltDirection::kRightEdgeAway: hold.tilt_y_deg = -35; break;
        case TiltDirection::kTopEdgeAway: hold.tilt_x_deg = -35; break;
        case TiltDirection::kBottomEdgeAway: hold.tilt_x_deg = 35; break;
      }
    } else {
      const double diagonals[4][2] = {{25, 25}, {-25, 25}, {25, -25}, {-25, -25}};
      hold.tilt_x_deg = diagonals[index % 4][0];
      hold.tilt_y_deg = diagonals[index % 4][1];
    }
    if (suggestion.region) {
      const int region = static_cast<int>(*suggestion.region);
      const double place[3] = {0.1, 0.5, 0.9};
      hold.centre_x = place[region % 3];
      hold.centre_y = place[region / 3];
    } else {
      hold.centre_x = 0.4 + 0.05 * (index % 5);
      hold.centre_y = 0.45 + 0.03 * (index % 3);
    }
    return hold;
  }

  CameraModel model_;
  const CalibrationRun& run_;
  const CollectionGuide& guide_;
  int reads_ = 0;
  int preview_frames_ = 0;
  std::vector<Hold> holds_;
};

// A session in which every view follows the guide's last suggestion ends with a calibration
// that the views' judgement accepts with a wide margin, within 1 % of the true camera.
TEST(CollectionGuide, ASessionThatFollowsItsSuggestionsCalibratesWithinOnePercent) {
  const CameraModel model = testing::model_640x480();
  ScopedWorkingDirectory directory;
  RunHarness harness({}, testing::accept_every_offer());
  GuideRecord record;
  std::shared_ptr<CollectionGuide> guide = attach_recorded_guide(harness.run, record);
  auto hand = std::make_unique<FollowingHand>(model, harness.run, *guide);
  const FollowingHand& following = *hand;
  harness.run.capture = std::move(hand);

  ASSERT_EQ(harness.run_all(), 0) << harness.console();
  // Every board shown was found and accepted: ten views, ten boards.
  EXPECT_EQ(following.holds().size(), 10u);
  // The last status before the tenth view: the guide had nothing more to ask for.
  ASSERT_GE(record.status_lines.size(), 2u);
  EXPECT_NE(record.status_lines[record.status_lines.size() - 2].find("nothing missing"), std::string::npos)
      << record.status_lines[record.status_lines.size() - 2];
  for (size_t shown = 0; shown < record.like_views.size(); ++shown) EXPECT_EQ(record.like_views[shown], 0) << shown;

  const CalibrationResult& calibration = harness.run.calibration;
  EXPECT_EQ(calibration.stage, CalibrationResult::Stage::kSaved);
  const ViewSupport& support = calibration.support;
  // The judgement refuses planes within 8 degrees (soon 20) and a focal length uncertain by
  // more than 6 %: the guided views clear both by far.
  EXPECT_GE(support.largest_plane_angle_deg, 50.0);
  ASSERT_TRUE(support.focal_length_determined);
  EXPECT_LE(support.focal_length_sigma / support.focal_length, 0.02);
  const double fx = calibration.camera_matrix.at<double>(0, 0);
  EXPECT_NEAR(fx, model.fx, 0.01 * model.fx);
  EXPECT_NEAR(calibration.camera_matrix.at<double>(0, 2), model.cx, 0.01 * model.cx);
  EXPECT_NEAR(calibration.camera_matrix.at<double>(1, 2), model.cy, 0.01 * model.cy);

  // The views up to the first "nothing missing" alone already pass the judgement by far.
  size_t enough = 0;
  for (size_t shown = 0; shown < record.status_lines.size() && enough == 0; ++shown) {
    if (record.status_lines[shown].find("nothing missing") != std::string::npos) {
      enough = static_cast<size_t>(record.views_accepted[shown]);
    }
  }
  ASSERT_GE(enough, 4u);
  ASSERT_LT(enough, 10u);
  const std::vector<cv::Mat> object_views(calibration.object_views.begin(), calibration.object_views.begin() + enough);
  const std::vector<cv::Mat> image_views(calibration.image_views.begin(), calibration.image_views.begin() + enough);
  cv::Mat camera_matrix = cv::Mat::eye(3, 3, CV_64F);
  cv::Mat distortion_coeffs = cv::Mat::zeros(5, 1, CV_64F);
  std::vector<cv::Mat> rvecs, tvecs;
  const double rms =
      calibrate_views(object_views, image_views, model.image_size, camera_matrix, distortion_coeffs, rvecs, tvecs);
  const ViewSupport first = measure_view_support(object_views, rvecs, tvecs, camera_matrix, distortion_coeffs, rms);
  EXPECT_GE(first.largest_plane_angle_deg, 50.0);
  ASSERT_TRUE(first.focal_length_determined);
  EXPECT_LE(first.focal_length_sigma / first.focal_length, 0.03);
  EXPECT_NO_THROW(require_views_determine_camera(first, static_cast<int>(enough)));
}

}  // namespace
}  // namespace tarvo

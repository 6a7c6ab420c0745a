#include "replay/collection_guide.h"

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "run/TarvoCam_Calibrate.h"
#include "run/board_type.h"
#include "run/calibration_files.h"
#include "testing/camera_conditions.h"
#include "testing/child_process.h"
#include "testing/run_harness.h"
#include "trust/calibration_check.h"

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
  // Diagnoses that take no time: every frame without the whole board is diagnosed.
  guide->set_diagnosis_clock([] { return 0.0; });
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
    EXPECT_EQ(record.board_lines[shown], "No board in view: show the whole 9 x 6 board");
  }
  // The board line of each view, before it was accepted: its tilt in words.
  EXPECT_NE(record.board_lines[0].find("facing the camera"), std::string::npos) << record.board_lines[0];
  EXPECT_NE(record.board_lines[2].find("left edge away"), std::string::npos) << record.board_lines[2];
  EXPECT_NE(record.board_lines[4].find("right edge away"), std::string::npos) << record.board_lines[4];
  EXPECT_NE(record.board_lines[6].find("top edge away"), std::string::npos) << record.board_lines[6];
  EXPECT_NE(record.board_lines[8].find("bottom edge away"), std::string::npos) << record.board_lines[8];
}

// While the whole board is found the guide's line never names a cause of its not being
// found; on the frames without it, the line names the cause the frame shows, the diagnosis
// coming from the gray frame the run made before drawing the corners.
TEST(CollectionGuide, NamesWhatKeepsTheBoardFromBeingFoundAndNothingWhileItIsFound) {
  const CameraModel model = testing::model_640x480();
  const testing::Recording& recording = testing::recording_640x480();
  std::vector<cv::Mat> frames;
  for (int index : recording.complete_views) frames.push_back(recording.frames[static_cast<size_t>(index)]);
  testing::SceneBoard past_left;
  past_left.centre.x = 60.0;
  testing::SceneBoard eight_by_six;
  eight_by_six.inner_corners = cv::Size(8, 6);
  testing::SceneCamera glare;
  glare.glare = 2.0;
  const size_t first_unfound = frames.size();
  frames.push_back(testing::render_scene(model, past_left, {}));
  frames.push_back(testing::render_scene(model, eight_by_six, {}));
  frames.push_back(testing::render_scene(model, {}, glare));
  const char* const expected[] = {"outside the left edge", "--board 8x6", "glare"};

  ScopedWorkingDirectory directory;
  RunHarness harness(frames, accept_first_offers(0));
  GuideRecord record;
  std::shared_ptr<CollectionGuide> guide = attach_recorded_guide(harness.run, record);
  harness.run_all();
  ASSERT_EQ(record.board_lines.size(), frames.size()) << harness.console();
  for (size_t k = 0; k < first_unfound; ++k) {
    for (const char* word : {"outside", "closer", "blur", "dark", "glare", "no board", "No board", "--board", " x "}) {
      EXPECT_EQ(record.board_lines[k].find(word), std::string::npos) << record.board_lines[k];
    }
  }
  for (size_t k = 0; k < std::size(expected); ++k) {
    EXPECT_NE(record.board_lines[first_unfound + k].find(expected[k]), std::string::npos)
        << record.board_lines[first_unfound + k];
  }
}

// The budget lets the diagnoses take at most their share of the finder's time, over any run
// of frames, give or take one diagnosis; a diagnosis that costs nothing runs on every frame.
TEST(DiagnosisBudget, KeepsTheDiagnosesWithinTheirShareOfTheFindersTime) {
  const double finder = 0.15, share = kDiagnosisShare * finder;
  struct Case {
    double finder, diagnosis;
    int diagnosed;
  } const cases[] = {
      {finder, 0.0, 100},          // free: every frame
      {finder, share, 100},        // exactly the share
      {finder, 2 * share, 50},     // twice the share: every other frame
      {finder, 4 * share, 25},
      {finder, 4.5 * share, 23},
  };
  for (const Case& c : cases) {
    DiagnosisBudget budget;
    int diagnosed = 0;
    double spent = 0.0;
    for (int frame = 0; frame < 100; ++frame) {
      if (!budget.earn(c.finder)) continue;
      budget.spend(c.diagnosis);
      spent += c.diagnosis;
      ++diagnosed;
    }
    EXPECT_NEAR(diagnosed, c.diagnosed, 1) << c.diagnosis;
    EXPECT_LE(spent, kDiagnosisShare * 100 * c.finder + c.diagnosis + 1e-12);
  }
  // Frames the finder did not search earn nothing.
  DiagnosisBudget idle;
  EXPECT_FALSE(idle.earn(0.0));
}

// A pose shown again after it was accepted is "like view N"; the same pose tilted, moved or
// brought nearer is not.
// The finder numbers a square board from any of its corners, and a board that looks the same
// turned half-way round from either end: the guide sees the same tilt and the same parts of
// the picture whichever corner comes first.
TEST(CollectionGuide, EstimatesABoardTheSameFromWhicheverCornerItIsNumbered) {
  CameraModel model = testing::model_640x480();
  model.board = cv::Size(7, 7);
  const int n = 7;
  for (const Hold& hold : {Hold{30, 0, 0.3, 0.3}, Hold{0, -30, 0.7, 0.6}, Hold{20, 25, 0.5, 0.5}}) {
    const std::vector<cv::Point2f> corners = testing::true_corners(model, fitted_pose(model, hold));
    const BoardEstimate first = estimate_board(corners, model.board, model.image_size);
    ASSERT_TRUE(first.has_plane);
    EXPECT_NE(first.tilts, 0);
    // Numbered from the corner a quarter, a half and three quarters of a turn round.
    std::vector<cv::Point2f> turned = corners;
    for (int quarter = 1; quarter <= 3; ++quarter) {
      std::vector<cv::Point2f> next(turned.size());
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) next[j * n + i] = turned[i * n + (n - 1 - j)];
      }
      turned = next;
      const BoardEstimate other = estimate_board(turned, model.board, model.image_size);
      EXPECT_NEAR(other.tilt_deg, first.tilt_deg, 1e-6) << quarter;
      EXPECT_NEAR(other.lean_deg, first.lean_deg, 1e-6) << quarter;
      EXPECT_EQ(other.tilts, first.tilts) << quarter;
      EXPECT_EQ(other.regions, first.regions) << quarter;
      EXPECT_NEAR(plane_angle_deg(first, other), 0.0, 1e-3) << quarter;
    }
  }
}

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
      {"the first pose brought nearer, its squares half as large again", {10, -10, 0.35, 0.4, 39}, 0},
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

// A part of a ChArUco board, cut by the picture's corner: the guide describes it as a board
// (no "outside" line: a part counts), takes it as an accepted view whose whole board it
// estimates from the part, says the same part again is like that view, and says only that
// too little of the board is in view when none of it is.
TEST(CollectionGuide, TakesAPartOfAChArUcoBoardAsAView) {
  BoardType board_type;
  ASSERT_EQ(parse_board_type("charuco:8x6", board_type), "");
  const CameraModel model = testing::with_board(testing::model_640x480(), board_type);
  const BoardPose corner = testing::pose_set(model, testing::PoseSet::kReachingEdges)[0];
  ASSERT_FALSE(testing::board_inside_frame(model, corner, 0.0));
  testing::RenderOptions options;
  std::vector<cv::Mat> frames = {testing::render_view(model, corner, options)};
  options.seed = 2;
  frames.push_back(testing::render_view(model, corner, options));
  frames.push_back(testing::render_empty_view(model, options));
  ScopedWorkingDirectory directory;
  RunHarness harness(frames, accept_first_offers(1));
  harness.run.board_columns = board_type.inner_corners().width;
  harness.run.board_rows = board_type.inner_corners().height;
  harness.run.charuco_board = make_charuco_board(board_type);
  GuideRecord record;
  attach_recorded_guide(harness.run, record);
  harness.run_all();
  ASSERT_EQ(record.board_lines.size(), 3u) << harness.console();
  for (int k : {0, 1}) {
    EXPECT_EQ(record.board_lines[k].rfind("Board: tilted", 0), 0u) << record.board_lines[k];
    EXPECT_EQ(record.board_lines[k].find("outside"), std::string::npos) << record.board_lines[k];
  }
  EXPECT_EQ(record.views_accepted[1], 1);
  EXPECT_EQ(record.like_views[1], 1) << record.board_lines[1];
  EXPECT_EQ(record.board_lines[2], "Too little of the board in view ");
}

// What a whole run did and left, to compare a run with the guide and one without.
struct RunOutcome {
  int exit_status = -1;
  std::string console;
  std::vector<testing::WindowEvent> events;
  std::vector<std::string> files;
  std::string intrinsics;
  std::string distortion;
  CalibrationResult calibration;
  // Per collection pass, when the picture was handed over to be drawn on: the corners found,
  // the gray frame the refinement searched, and the picture as the run had drawn it.
  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<cv::Mat> gray_frames;
  std::vector<cv::Mat> pictures_before;
};

// The ten views of the demonstration recording and two preview frames, run with every offer
// accepted, with the guide or without it.
RunOutcome run_ten_views(bool guided) {
  ScopedWorkingDirectory directory;
  const testing::Recording& recording = testing::recording_640x480();
  RunHarness harness(testing::concat(testing::ten_views_640x480(), {recording.frames[13], recording.frames[14]}),
                     testing::accept_every_offer());
  RunOutcome outcome;
  std::function<void(const CalibrationRun&, cv::Mat&)> draw;
  if (guided) {
    attach_collection_guide(harness.run);
    draw = harness.run.annotate_collection_picture;
  }
  harness.run.annotate_collection_picture = [&outcome, draw](const CalibrationRun& shown, cv::Mat& picture) {
    outcome.corners.push_back(shown.corners);
    outcome.gray_frames.push_back(shown.gray_frame.clone());
    outcome.pictures_before.push_back(picture.clone());
    if (draw) draw(shown, picture);
  };
  outcome.exit_status = harness.run_all();
  outcome.console = harness.console();
  outcome.events = harness.windows->events();
  outcome.files = testing::directory_names(directory.path());
  outcome.intrinsics = testing::read_file(directory.path() + "/" + kIntrinsicsFile);
  outcome.distortion = testing::read_file(directory.path() + "/" + kDistortionFile);
  outcome.calibration = harness.run.calibration;
  return outcome;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0.0);
}

// With the guide, the collection pictures shown differ from those of a run without it, and
// nothing else does: the frames the finder and the refinement searched, the corners, the
// views, the console, the files, the preview.
TEST(CollectionGuide, DrawsOnTheShownPictureAndChangesNothingElse) {
  const RunOutcome plain = run_ten_views(false);
  const RunOutcome guided = run_ten_views(true);
  ASSERT_EQ(plain.exit_status, 0) << plain.console;
  EXPECT_EQ(guided.exit_status, 0);
  EXPECT_EQ(guided.console, plain.console);
  EXPECT_EQ(guided.files, plain.files);
  EXPECT_EQ(guided.intrinsics, plain.intrinsics);
  EXPECT_EQ(guided.distortion, plain.distortion);

  ASSERT_EQ(guided.corners.size(), plain.corners.size());
  ASSERT_EQ(plain.corners.size(), 10u);
  for (size_t pass = 0; pass < plain.corners.size(); ++pass) {
    SCOPED_TRACE("collection pass " + std::to_string(pass + 1));
    EXPECT_EQ(guided.corners[pass], plain.corners[pass]);
    EXPECT_TRUE(same_pixels(guided.gray_frames[pass], plain.gray_frames[pass]));
    EXPECT_TRUE(same_pixels(guided.pictures_before[pass], plain.pictures_before[pass]));
  }
  ASSERT_EQ(guided.calibration.image_views.size(), plain.calibration.image_views.size());
  for (size_t view = 0; view < plain.calibration.image_views.size(); ++view) {
    EXPECT_TRUE(same_pixels(guided.calibration.image_views[view], plain.calibration.image_views[view])) << view;
  }
  EXPECT_TRUE(same_pixels(guided.calibration.camera_matrix, plain.calibration.camera_matrix));

  // The same calls on the windows in the same order; the pictures differ exactly where the
  // collection showed one.
  ASSERT_EQ(guided.events.size(), plain.events.size());
  int collection_pictures = 0;
  int preview_pictures = 0;
  for (size_t i = 0; i < plain.events.size(); ++i) {
    const testing::WindowEvent& a = plain.events[i];
    const testing::WindowEvent& b = guided.events[i];
    SCOPED_TRACE("window event " + std::to_string(i));
    ASSERT_EQ(b.kind, a.kind);
    EXPECT_EQ(b.window, a.window);
    EXPECT_EQ(b.key, a.key);
    EXPECT_EQ(b.delay_ms, a.delay_ms);
    if (a.kind != testing::WindowEvent::kShow) continue;
    const bool collection = a.window == kCalibrationWindow && collection_pictures < 10;
    if (collection) {
      ++collection_pictures;
      EXPECT_FALSE(same_pixels(b.image, a.image));
      EXPECT_TRUE(same_pixels(a.image, plain.pictures_before[static_cast<size_t>(collection_pictures - 1)]));
    } else {
      ++preview_pictures;
      EXPECT_TRUE(same_pixels(b.image, a.image));
    }
  }
  EXPECT_EQ(collection_pictures, 10);
  EXPECT_GE(preview_pictures, 4);
}

// Corners that give no plane, or lie at the edge of what a picture holds, and the smallest
// frames the run takes: the guide draws without a floating-point fault, under the programs'
// traps.
const testing::ScenarioRegistration kDegenerateBoards("guide_degenerate_boards", [](const std::vector<std::string>&) {
  prepare_process();
  const cv::Size board(9, 6);
  struct Case {
    cv::Size picture;
    std::vector<cv::Point2f> corners;
  };
  std::vector<Case> cases;
  cases.push_back({cv::Size(640, 480), std::vector<cv::Point2f>(54, cv::Point2f(100.0f, 100.0f))});
  std::vector<cv::Point2f> line, outside, tiny;
  for (int k = 0; k < 54; ++k) {
    line.emplace_back(10.0f + 5.0f * k, 200.0f);
    outside.emplace_back(-50.0f + 30.0f * (k % 9), 700.0f + 30.0f * (k / 9));
    tiny.emplace_back(1.0f + (k % 9) * 1.5f, 2.0f + (k / 9) * 2.0f);
  }
  cases.push_back({cv::Size(640, 480), line});
  cases.push_back({cv::Size(640, 480), outside});
  cases.push_back({cv::Size(15, 15), tiny});
  cases.push_back({cv::Size(16, 4000), tiny});
  for (const Case& c : cases) {
    CalibrationRun run;
    run.board_size = board;
    run.corners_per_view = 54;
    run.views_needed = 10;
    run.gray_frame.create(c.picture, CV_8UC1);
    // Two accepted views with these corners, and the same corners in view.
    run.staged_image_points.create(10 * 54, 2, CV_32FC1);
    for (int row = 0; row < 10 * 54; ++row) {
      run.staged_image_points.at<float>(row, 0) = c.corners[static_cast<size_t>(row % 54)].x;
      run.staged_image_points.at<float>(row, 1) = c.corners[static_cast<size_t>(row % 54)].y;
    }
    run.views_accepted = 2;
    run.corners = c.corners;
    run.corner_count = 54;
    run.pattern_found = 1;
    cv::Mat picture(c.picture, CV_8UC3, cv::Scalar(128, 128, 128));
    CollectionGuide guide;
    guide.annotate(run, picture);
    run.pattern_found = 0;
    guide.annotate(run, picture);
  }
  return 0;
});

TEST(CollectionGuide, DrawsDegenerateBoardsAndTinyPicturesWithoutAFloatingPointFault) {
  const testing::ChildResult child = testing::run_scenario("guide_degenerate_boards");
  EXPECT_EQ(child.exit_status, 0) << child.out << child.err;
  EXPECT_EQ(child.out, "");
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

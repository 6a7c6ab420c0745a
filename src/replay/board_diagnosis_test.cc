#include "replay/board_diagnosis.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "run/TarvoCam_Calibrate.h"
#include "testing/camera_conditions.h"
#include "testing/child_process.h"
#include "testing/floating_point_traps.h"

namespace tarvo {
namespace {

using testing::SceneBoard;
using testing::SceneCamera;

const cv::Size kRunBoard(9, 6);

// One rendered frame of a cause, and what the diagnosis should say of it.
struct Frame {
  std::string label;
  SceneBoard board;
  SceneCamera camera;
};

// A cause at several strengths: the frames, the trouble and the words the line must hold.
struct Cause {
  std::string name;
  BoardTrouble trouble;
  std::vector<std::string> words;
  std::vector<Frame> frames;
  // For kOutside, the edge named; for kOtherSize, the size.
  uint8_t edge = 0;
};

// True when `line` holds `word`, in capitals or not.
bool contains_word(std::string line, std::string word) {
  for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return line.find(word) != std::string::npos;
}

void PrintTo(const Cause& cause, std::ostream* out) { *out << cause.name; }

std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Boards past each edge, by one to four squares of the board beyond it (a square: the white
// margin, and the outer squares, gone), held at slightly different angles.
std::vector<Cause> outside_causes() {
  std::vector<Cause> causes;
  const char* names[4] = {"left", "right", "top", "bottom"};
  const uint8_t bits[4] = {kLeftEdge, kRightEdge, kTopEdge, kBottomEdge};
  for (int edge = 0; edge < 4; ++edge) {
    Cause cause{std::string("outside the ") + names[edge] + " edge", BoardTrouble::kOutside,
                {"outside", names[edge]}, {}, bits[edge]};
    for (int beyond = 1; beyond <= 4; ++beyond) {
      for (double tilt : {-15.0, 15.0}) {
        SceneBoard board;
        board.square_px = 30.0;
        board.roll_deg = 8.0 + 2.0 * beyond;
        // From the middle of the inner corners to the paper's edge: half the corners' span, a
        // square of the board, a square of margin.
        const double reach_x = board.square_px * (0.5 * (kRunBoard.width - 1) + 2 - beyond);
        const double reach_y = board.square_px * (0.5 * (kRunBoard.height - 1) + 2 - beyond);
        if (edge == 0) board.centre.x = reach_x;
        if (edge == 1) board.centre.x = 639 - reach_x;
        if (edge == 2) board.centre.y = reach_y;
        if (edge == 3) board.centre.y = 479 - reach_y;
        (edge < 2 ? board.tilt_x_deg : board.tilt_y_deg) = tilt;
        SceneCamera camera;
        camera.seed = static_cast<uint64_t>(beyond * 10 + edge);
        cause.frames.push_back({std::to_string(beyond) + " squares beyond, tilt " + fixed(tilt), board, camera});
      }
    }
    causes.push_back(cause);
  }
  return causes;
}

std::vector<Cause> causes() {
  std::vector<Cause> all = outside_causes();

  Cause far{"too far away", BoardTrouble::kTooSmall, {"closer"}, {}};
  for (double square : {3.0, 4.0, 5.0, 6.0, 7.0}) {
    for (double tilt : {0.0, 35.0}) {
      SceneBoard board;
      board.square_px = square;
      board.tilt_y_deg = tilt;
      board.centre = tilt > 0 ? cv::Point2d(420, 150) : cv::Point2d(250, 300);
      far.frames.push_back({"squares of " + fixed(square) + " px, tilt " + fixed(tilt), board, {}});
    }
  }
  all.push_back(far);

  Cause motion{"moved", BoardTrouble::kBlurred, {"blur"}, {}};
  for (double length : {30.0, 40.0, 50.0, 60.0}) {
    for (double angle : {0.0, 45.0, 100.0}) {
      SceneBoard board;
      board.square_px = 24.0;
      board.tilt_x_deg = 20.0;
      SceneCamera camera;
      camera.motion_px = length;
      camera.motion_angle_deg = angle;
      motion.frames.push_back({"moved " + fixed(length) + " px at " + fixed(angle) + " deg", board, camera});
    }
  }
  all.push_back(motion);

  Cause focus{"out of focus", BoardTrouble::kBlurred, {"blur"}, {}};
  for (double radius : {8.0, 10.0, 12.0, 14.0, 16.0, 18.0}) {
    for (double square : {20.0, 28.0}) {
      SceneBoard board;
      board.square_px = square;
      board.tilt_y_deg = -20.0;
      SceneCamera camera;
      camera.defocus_px = radius;
      focus.frames.push_back({"defocused to " + fixed(radius) + " px, squares " + fixed(square), board, camera});
    }
  }
  all.push_back(focus);

  Cause dark{"dark", BoardTrouble::kDark, {"dark"}, {}};
  for (double exposure : {0.03, 0.02, 0.01}) {
    for (double gain : {1.0, 2.0}) {
      SceneBoard board;
      board.square_px = 28.0;
      board.tilt_x_deg = 15.0;
      SceneCamera camera;
      camera.exposure = exposure;
      camera.gain = gain;
      camera.read_noise = 2.0;
      dark.frames.push_back({"exposure " + fixed(exposure) + ", gain " + fixed(gain), board, camera});
    }
  }
  all.push_back(dark);

  Cause glare{"glare", BoardTrouble::kGlare, {"glare"}, {}};
  for (double strength : {0.6, 1.0, 2.0, 4.0}) {
    for (cv::Point2d at : {cv::Point2d(0.5, 0.5), cv::Point2d(0.2, 0.3), cv::Point2d(0.75, 0.6)}) {
      SceneBoard board;
      board.square_px = 30.0;
      board.tilt_x_deg = 15.0;
      SceneCamera camera;
      camera.glare = strength;
      camera.glare_at = at;
      camera.glare_radius_squares = 1.5;
      glare.frames.push_back({"glare " + fixed(strength) + " at " + fixed(at.x) + ", " + fixed(at.y), board, camera});
    }
  }
  all.push_back(glare);

  Cause none{"no board", BoardTrouble::kNoBoard, {"No board"}, {}};
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    SceneBoard board;
    board.present = false;
    SceneCamera camera;
    camera.seed = seed;
    camera.exposure = 0.7 + 0.15 * seed;
    none.frames.push_back({"wall, seed " + std::to_string(seed), board, camera});
  }
  all.push_back(none);
  return all;
}

class BoardDiagnosisOfCause : public ::testing::TestWithParam<Cause> {};

// Of the frames where the cause keeps the run's finder from finding the board, at least 90 %
// get the cause's words; a sweep whose frames the finder mostly finds shows nothing, so it
// must keep it from finding most of them.
TEST_P(BoardDiagnosisOfCause, NamesTheCauseOnNineInTenFramesItSpoils) {
  const Cause& cause = GetParam();
  const testing::CameraModel model = testing::model_640x480();
  int spoiled = 0, right = 0;
  std::string wrong;
  for (const Frame& frame : cause.frames) {
    const cv::Mat picture = testing::render_scene(model, frame.board, frame.camera);
    std::vector<cv::Point2f> corners;
    if (cv::findChessboardCorners(picture, kRunBoard, corners, cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE)) {
      continue;
    }
    ++spoiled;
    cv::Mat gray;
    cv::cvtColor(picture, gray, cv::COLOR_BGR2GRAY);
    BoardDiagnosis diagnosis;
    {
      testing::FloatingPointTraps traps;
      diagnosis = diagnose_board(gray, kRunBoard);
    }
    const DiagnosisText text = diagnosis_text(diagnosis, kRunBoard);
    const std::string line = text.what + " " + text.advice;
    bool named = diagnosis.trouble == cause.trouble;
    for (const std::string& word : cause.words) named = named && contains_word(line, word);
    if (named) {
      ++right;
    } else {
      wrong += "\n  " + frame.label + ": \"" + line + "\" (rise " + fixed(diagnosis.rise_fraction) + " of a square, " +
               fixed(diagnosis.picture_rise_px) + " px in the picture)";
    }
  }
  EXPECT_GE(spoiled, static_cast<int>(cause.frames.size()) / 2) << "the rendered cause should spoil most frames";
  EXPECT_GE(right, 0.9 * spoiled) << right << " of " << spoiled << " frames named; wrong:" << wrong;
  if (!wrong.empty()) std::printf("%s: %d of %d named; wrong:%s\n", cause.name.c_str(), right, spoiled, wrong.c_str());
}

INSTANTIATE_TEST_SUITE_P(RenderedCauses, BoardDiagnosisOfCause, ::testing::ValuesIn(causes()),
                         [](const ::testing::TestParamInfo<Cause>& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// A board of another size is named with its size, the larger number first, and the option
// that takes it.
TEST(BoardDiagnosis, NamesTheSizeOfABoardOfAnotherSize) {
  const testing::CameraModel model = testing::model_640x480();
  for (cv::Size size : {cv::Size(8, 6), cv::Size(7, 5), cv::Size(10, 7), cv::Size(6, 4), cv::Size(5, 8), cv::Size(11, 8)}) {
    SceneBoard board;
    board.inner_corners = size;
    board.square_px = size.width > 9 ? 24.0 : 28.0;
    board.tilt_y_deg = 10.0;
    const cv::Mat picture = testing::render_scene(model, board, {});
    cv::Mat gray;
    cv::cvtColor(picture, gray, cv::COLOR_BGR2GRAY);
    const BoardDiagnosis diagnosis = diagnose_board(gray, kRunBoard);
    const int larger = std::max(size.width, size.height), smaller = std::min(size.width, size.height);
    const std::string shown = std::to_string(larger) + " x " + std::to_string(smaller);
    const std::string option = "--board " + std::to_string(larger) + "x" + std::to_string(smaller);
    const DiagnosisText text = diagnosis_text(diagnosis, kRunBoard);
    SCOPED_TRACE(shown + ": " + text.what + " " + text.advice);
    EXPECT_EQ(diagnosis.trouble, BoardTrouble::kOtherSize);
    EXPECT_NE(text.what.find(shown), std::string::npos);
    EXPECT_NE(text.advice.find(option), std::string::npos);
  }
}

// A part of a board names only the edges that its missing part can cross: the missing columns
// or rows lie beyond the ends of the part along which the board goes on, and not where the
// picture shows the board's white margin. A whole board of another size held close, its
// margin in view on every side, is that board, not one cut by the edges it comes near.
TEST(BoardDiagnosis, NamesOnlyTheEdgesTheMissingPartCanCross) {
  struct Case {
    std::string label;
    cv::Size inner_corners;
    double square_px;
    cv::Point2d centre;
    double roll_deg;
    BoardTrouble trouble;
    uint8_t edges;
    std::string line;
  };
  const std::string other_size = "A board of 8 x 6 inner corners, not 9 x 6: run with --board 8x6";
  const std::vector<Case> cases = {
      // Upright, squares of 40 px: the squares 60 px from the top and bottom, their margin
      // 20 px. Lying, squares of 52 px: the squares 58 px from the top and bottom and 86 px from
      // the sides, their margin 6 and 34 px.
      {"whole 8 x 6, held close", {8, 6}, 40.0, {320, 240}, 90.0, BoardTrouble::kOtherSize, 0, other_size},
      {"whole 8 x 6, held close, rolled", {8, 6}, 40.0, {320, 244}, 84.0, BoardTrouble::kOtherSize, 0, other_size},
      {"whole 8 x 6, held close, lying", {8, 6}, 52.0, {320, 240}, 2.0, BoardTrouble::kOtherSize, 0, other_size},
      // One or two columns past the left edge; the squares 65 px from the top and bottom, their
      // margin 15 px.
      {"9 x 6 cut by the left edge", {9, 6}, 50.0, {170, 240}, 0.0, BoardTrouble::kOutside, kLeftEdge,
       "Board partly outside the left edge: move it right"},
      {"9 x 6 cut deeper by the left edge", {9, 6}, 48.0, {130, 236}, 3.0, BoardTrouble::kOutside, kLeftEdge,
       "Board partly outside the left edge: move it right"},
      {"9 x 6 cut by the right edge", {9, 6}, 50.0, {480, 240}, -2.0, BoardTrouble::kOutside, kRightEdge,
       "Board partly outside the right edge: move it left"},
  };
  const testing::CameraModel model = testing::model_640x480();
  for (const Case& c : cases) {
    SceneBoard board;
    board.inner_corners = c.inner_corners;
    board.square_px = c.square_px;
    board.centre = c.centre;
    board.roll_deg = c.roll_deg;
    const cv::Mat picture = testing::render_scene(model, board, {});
    std::vector<cv::Point2f> corners;
    ASSERT_FALSE(cv::findChessboardCorners(picture, kRunBoard, corners,
                                           cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE))
        << c.label;
    cv::Mat gray;
    cv::cvtColor(picture, gray, cv::COLOR_BGR2GRAY);
    const BoardDiagnosis diagnosis = diagnose_board(gray, kRunBoard);
    const DiagnosisText text = diagnosis_text(diagnosis, kRunBoard);
    EXPECT_EQ(text.what + " " + text.advice, c.line) << c.label;
    EXPECT_EQ(diagnosis.trouble, c.trouble) << c.label;
    EXPECT_EQ(diagnosis.edges & (c.trouble == BoardTrouble::kOutside ? 0xF : 0), c.edges) << c.label;
  }
}

// In a process set up as the programs set theirs up (the floating-point traps on before
// OpenCV starts its worker threads, which inherit them), the diagnosis of every rendered cause
// and of the frames at the ends of the grey scale ends normally.
const testing::ScenarioRegistration kDiagnosisUnderTraps(
    "diagnosis_under_traps", [](const std::vector<std::string>&) {
      prepare_process();
      const testing::CameraModel model = testing::model_640x480();
      std::vector<cv::Mat> frames = {cv::Mat(480, 640, CV_8UC1, cv::Scalar(0)),
                                     cv::Mat(480, 640, CV_8UC1, cv::Scalar(255)),
                                     cv::Mat(480, 640, CV_8UC1, cv::Scalar(128)), cv::Mat(16, 16, CV_8UC1, cv::Scalar(7))};
      for (const Cause& cause : causes()) {
        for (size_t k = 0; k < cause.frames.size(); k += 3) {
          cv::Mat gray;
          cv::cvtColor(testing::render_scene(model, cause.frames[k].board, cause.frames[k].camera), gray,
                       cv::COLOR_BGR2GRAY);
          frames.push_back(gray);
        }
      }
      for (const cv::Mat& frame : frames) {
        const BoardDiagnosis diagnosis = diagnose_board(frame, kRunBoard);
        std::printf("%s\n", diagnosis_text(diagnosis, kRunBoard).what.c_str());
        std::fflush(stdout);
      }
      std::printf("%zu frames\n", frames.size());
      return 0;
    });

TEST(BoardDiagnosis, NeverTrapsInAProcessSetUpAsTheProgramsAre) {
  const testing::ChildResult child = testing::run_scenario("diagnosis_under_traps");
  EXPECT_EQ(child.exit_status, 0) << child.out << child.err;
  // The uniform frames have no board: black and the tiny dim one are dark, white is all glare.
  EXPECT_EQ(child.out.rfind("Too dark to find the board:\nBoard lost in glare:\nNo board in view:\nToo dark to find the board:\n", 0), 0u)
      << child.out;
  // Nothing else reaches standard output, the run's console: one line per frame and the count
  // (OpenCV's sharpness measure prints a line there when it is asked about squares too small).
  const size_t lines = static_cast<size_t>(std::count(child.out.begin(), child.out.end(), '\n'));
  const size_t frames = std::stoul(child.out.substr(child.out.rfind('\n', child.out.size() - 2) + 1));
  EXPECT_EQ(lines, frames + 1) << child.out;
}

}  // namespace
}  // namespace tarvo

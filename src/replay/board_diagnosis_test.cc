#include "replay/board_diagnosis.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgcodecs.hpp>

#include "testing/camera_conditions.h"

namespace tarvo {
namespace {

using testing::SceneBoard;
using testing::SceneCamera;

const char* trouble_name(BoardTrouble t) {
  switch (t) {
    case BoardTrouble::kOutside: return "outside";
    case BoardTrouble::kTooSmall: return "closer";
    case BoardTrouble::kBlurred: return "blur";
    case BoardTrouble::kDark: return "dark";
    case BoardTrouble::kGlare: return "glare";
    case BoardTrouble::kOtherSize: return "size";
    case BoardTrouble::kNoBoard: return "no board";
  }
  return "";
}

struct Case { const char* cause; const char* strength; SceneBoard board; SceneCamera camera; };

std::vector<Case> explore_cases() {
  std::vector<Case> cases;
  const double sq = 30;
  for (int o = 0; o <= 4; ++o) {
    for (int edge = 0; edge < 4; ++edge) {
      SceneBoard b; b.square_px = sq;
      const double inset = sq * (5 + 1 - o) ;
      if (edge == 0) b.centre.x = inset; if (edge == 1) b.centre.x = 639 - inset;
      const double inset_y = sq * (3.5 + 1 - o);
      if (edge == 2) b.centre.y = inset_y; if (edge == 3) b.centre.y = 479 - inset_y;
      static const char* names[] = {"o0","o1","o2","o3","o4"};
      cases.push_back({edge == 0 ? "outside-left" : edge == 1 ? "outside-right" : edge == 2 ? "outside-top" : "outside-bottom", names[o], b, {}});
    }
  }
  for (double s : {3.0, 4.0, 5.0, 6.0, 7.0}) for (double tilt : {0.0, 35.0}) {
    SceneBoard b; b.square_px = s; b.tilt_y_deg = tilt; b.centre = {250, 300};
    cases.push_back({"closer", s == 3 ? "3" : s == 4 ? "4" : s == 5 ? "5" : s == 6 ? "6" : "7", b, {}});
  }
  for (double m : {10.0, 20.0, 30.0, 40.0, 60.0}) for (double a : {20.0, 100.0}) {
    SceneBoard b; b.square_px = 25; b.tilt_x_deg = 20; SceneCamera c; c.motion_px = m; c.motion_angle_deg = a;
    cases.push_back({"motion", m == 10 ? "10" : m == 20 ? "20" : m == 30 ? "30" : m == 40 ? "40" : "60", b, c});
  }
  for (double r : {4.0, 6.0, 8.0, 12.0, 16.0}) {
    SceneBoard b; b.square_px = 25; b.tilt_y_deg = -20; SceneCamera c; c.defocus_px = r;
    cases.push_back({"focus", r == 4 ? "4" : r == 6 ? "6" : r == 8 ? "8" : r == 12 ? "12" : "16", b, c});
  }
  for (double e : {0.1, 0.05, 0.03, 0.02, 0.01}) for (double g : {1.0, 3.0}) {
    SceneBoard b; b.square_px = 28; SceneCamera c; c.exposure = e; c.gain = g; c.read_noise = 2.0;
    cases.push_back({"dark", e == 0.1 ? "0.1" : e == 0.05 ? "0.05" : e == 0.03 ? "0.03" : e == 0.02 ? "0.02" : "0.01", b, c});
  }
  for (double gl : {0.3, 0.6, 1.0, 2.0, 4.0}) for (cv::Point2d at : {cv::Point2d(0.5, 0.5), cv::Point2d(0.2, 0.3)}) {
    SceneBoard b; b.square_px = 30; b.tilt_x_deg = 15; SceneCamera c; c.glare = gl; c.glare_at = at; c.glare_radius_squares = 1.5;
    cases.push_back({"glare", gl == 0.3 ? "0.3" : gl == 0.6 ? "0.6" : gl == 1 ? "1" : gl == 2 ? "2" : "4", b, c});
  }
  for (cv::Size s : {cv::Size(8, 6), cv::Size(7, 5), cv::Size(10, 7), cv::Size(6, 4), cv::Size(9, 7), cv::Size(6, 9)}) {
    SceneBoard b; b.inner_corners = s; b.square_px = 28; b.tilt_y_deg = 10;
    cases.push_back({"size", "", b, {}});
  }
  for (int seed = 1; seed <= 3; ++seed) {
    SceneBoard b; b.present = false; SceneCamera c; c.seed = seed;
    cases.push_back({"none", "", b, c});
  }
  return cases;
}

TEST(BoardDiagnosisExplore, Table) {
  const testing::CameraModel model = testing::model_640x480();
  for (const Case& c : explore_cases()) {
    const cv::Mat frame = testing::render_scene(model, c.board, c.camera);
    std::vector<cv::Point2f> corners;
    int64 t0 = cv::getTickCount();
    const bool found = cv::findChessboardCorners(frame, cv::Size(9, 6), corners, 3);
    const double finder = (cv::getTickCount() - t0) / cv::getTickFrequency();
    cv::Mat gray; cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    t0 = cv::getTickCount();
    const BoardDiagnosis d = diagnose_board(gray, cv::Size(9, 6));
    const double took = (cv::getTickCount() - t0) / cv::getTickFrequency();
    std::printf("%-15s %-5s found=%d finder=%5.0fms diag=%4.0fms -> %-8s edges=%d found=%dx%d sq=%.1f rise=%.2f bw=%.0f/%.0f bright=%d glare=%.2f\n",
                c.cause, c.strength, found, finder * 1e3, took * 1e3, trouble_name(d.trouble), d.edges, d.found.width, d.found.height,
                d.square_px, d.rise_fraction, d.black_level, d.white_level, d.bright_level, d.glare_squares);
    if (std::getenv("SAVE")) cv::imwrite(std::string("/tmp/diag/") + c.cause + "_" + c.strength + ".png", frame);
  }
}

}  // namespace
}  // namespace tarvo
namespace tarvo { namespace {
TEST(BoardDiagnosisExplore, File) {
  for (const char* f : {"/tmp/diag/outside-top_o3.png", "/tmp/diag/outside-bottom_o3.png"}) {
    cv::Mat g = cv::imread(f, cv::IMREAD_GRAYSCALE);
    cv::Mat small; cv::resize(g, small, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    std::vector<cv::Point2f> c; cv::Mat meta;
    bool ok = cv::findChessboardCornersSB(small, cv::Size(3,3), c, cv::CALIB_CB_LARGER, meta);
    std::printf("%s ok=%d meta=%dx%d n=%zu\n", f, ok, meta.cols, meta.rows, c.size());
    for (int k = 0; k < 6; ++k) {
      cv::theRNG().state = 1234567 + k * 7919;
      BoardDiagnosis d = diagnose_board(g, cv::Size(9,6));
      std::printf("found %dx%d\n", d.found.width, d.found.height);
    }
  }
}
}}

#include "run/board_edges.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "testing/synthetic_camera.h"

namespace tarvo {
namespace {

// The corners of columns [first_column, first_column + size.width) and rows
// [first_row, first_row + size.height) of `corners`, a grid `board.width` wide.
std::vector<cv::Point2f> part_of_grid(const std::vector<cv::Point2f>& corners, cv::Size board, int first_column,
                                      int first_row, cv::Size size) {
  std::vector<cv::Point2f> part;
  for (int j = first_row; j < first_row + size.height; ++j) {
    for (int i = first_column; i < first_column + size.width; ++i) part.push_back(corners[j * board.width + i]);
  }
  return part;
}

// Every standard view of three boards: the whole grid ends at its outer squares, and every
// grid one row or column short of it goes on past the side where that row or column is.
TEST(BoardContinuesPastCorners, TellsAWholeBoardFromAPartOfALargerOne) {
  for (const cv::Size board : {cv::Size(9, 6), cv::Size(8, 6), cv::Size(7, 7)}) {
    testing::CameraModel model = testing::model_640x480();
    model.board = board;
    for (const testing::BoardPose& pose : testing::standard_poses(model)) {
      cv::Mat gray;
      cv::cvtColor(testing::render_view(model, pose), gray, cv::COLOR_BGR2GRAY);
      const std::vector<cv::Point2f> corners = testing::true_corners(model, pose);
      EXPECT_FALSE(board_continues_past_corners(gray, corners, board)) << board;
      const cv::Size narrower(board.width - 1, board.height), lower(board.width, board.height - 1);
      EXPECT_TRUE(board_continues_past_corners(gray, part_of_grid(corners, board, 0, 0, narrower), narrower)) << board;
      EXPECT_TRUE(board_continues_past_corners(gray, part_of_grid(corners, board, 1, 0, narrower), narrower)) << board;
      EXPECT_TRUE(board_continues_past_corners(gray, part_of_grid(corners, board, 0, 0, lower), lower)) << board;
      EXPECT_TRUE(board_continues_past_corners(gray, part_of_grid(corners, board, 0, 1, lower), lower)) << board;
    }
  }
  // Nothing to tell from: a grid of one column, too few corners, a colour picture.
  const cv::Mat gray(480, 640, CV_8UC1, cv::Scalar(128));
  EXPECT_FALSE(board_continues_past_corners(gray, std::vector<cv::Point2f>(6, cv::Point2f(10, 10)), cv::Size(1, 6)));
  EXPECT_FALSE(board_continues_past_corners(gray, std::vector<cv::Point2f>(5), cv::Size(3, 2)));
  EXPECT_FALSE(board_continues_past_corners(cv::Mat(480, 640, CV_8UC3), std::vector<cv::Point2f>(6), cv::Size(3, 2)));
}

// Photographs of a printed 9 x 6 board whose outer squares are cut narrow at the paper's edge,
// with a dark frame and a cluttered room beyond: found whole, it ends there; found as 8 x 6,
// as the finder finds it inside, it goes on.
TEST(BoardContinuesPastCorners, TellsItOnPhotographsOfARealBoard) {
  const std::string folder = "/usr/share/doc/opencv-doc/examples/data/";
  int photographs = 0;
  for (const char* side : {"left", "right"}) {
    for (int number = 1; number <= 14; ++number) {
      char name[32];
      std::snprintf(name, sizeof name, "%s%02d.jpg", side, number);
      if (access((folder + name).c_str(), R_OK) != 0) continue;
      const cv::Mat picture = cv::imread(folder + name);
      ASSERT_FALSE(picture.empty()) << name;
      ++photographs;
      cv::Mat gray;
      cv::cvtColor(picture, gray, cv::COLOR_BGR2GRAY);
      std::vector<cv::Point2f> corners;
      for (const cv::Size board : {cv::Size(9, 6), cv::Size(8, 6)}) {
        const int flags = cv::CALIB_CB_ADAPTIVE_THRESH + cv::CALIB_CB_NORMALIZE_IMAGE;
        if (!cv::findChessboardCorners(picture, board, corners, flags)) continue;
        EXPECT_EQ(board_continues_past_corners(gray, corners, board), board.width == 8) << name << " as " << board;
      }
    }
  }
  if (photographs == 0)
    GTEST_SKIP() << "OpenCV's sample photographs (Debian's opencv-doc) are not installed in " << folder;
}

}  // namespace
}  // namespace tarvo

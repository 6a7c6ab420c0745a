/*
 * Checks that parse_board_type reads good texts with their defaults and prints them back in full,
 * and that it refuses bad texts without touching the board. It also checks draw_board_picture: the
 * corners find_charuco_corners reports on a slightly blurred picture must lie at margin + square -
 * 0.5 plus whole squares, numbered row by row.
 */
#include "run/board_type.h"

#include "run/charuco_finder.h"

#include <gtest/gtest.h>
#include <opencv2/aruco.hpp>
#include <opencv2/imgproc.hpp>

namespace tarvo {
namespace {

TEST(ParseBoardType, ReadsChessboardsAndChArUcoBoardsWithTheirDefaults) {
  // "3X50" checks a capital X and both ends of the chessboard range. "charuco:3x3:6x6_100:0.9"
  // checks the smallest ChArUco board with the largest fraction.
  struct Case {
    std::string text;
    BoardType::Kind kind;
    int columns, rows;
    cv::Size corners;
    std::string full;
  } cases[] = {
      {"9x6", BoardType::Kind::kChessboard, 9, 6, {9, 6}, "9x6"},
      {"3X50", BoardType::Kind::kChessboard, 3, 50, {3, 50}, "3x50"},
      {"charuco:8x6", BoardType::Kind::kCharuco, 8, 6, {7, 5}, "charuco:8x6:5x5_1000:0.75"},
      {"charuco:5x7:4x4_50", BoardType::Kind::kCharuco, 5, 7, {4, 6}, "charuco:5x7:4x4_50:0.75"},
      {"charuco:12x9:7x7_250:0.6", BoardType::Kind::kCharuco, 12, 9, {11, 8}, "charuco:12x9:7x7_250:0.6"},
      {"charuco:3x3:6x6_100:0.9", BoardType::Kind::kCharuco, 3, 3, {2, 2}, "charuco:3x3:6x6_100:0.9"},
  };
  for (const Case& c : cases) {
    BoardType board_type;
    EXPECT_EQ(parse_board_type(c.text, board_type), "") << c.text;
    EXPECT_EQ(board_type.kind, c.kind) << c.text;
    EXPECT_EQ(board_type.columns, c.columns) << c.text;
    EXPECT_EQ(board_type.rows, c.rows) << c.text;
    EXPECT_EQ(board_type.inner_corners(), c.corners) << c.text;
    EXPECT_EQ(board_type.text(), c.full) << c.text;
  }
  BoardType board_type;
  ASSERT_EQ(parse_board_type("charuco:8x6:6x6_250:0.5", board_type), "");
  EXPECT_EQ(board_type.dictionary, cv::aruco::DICT_6X6_250);
  EXPECT_EQ(board_type.marker_fraction, 0.5);
  // 8 x 6 squares halve to 24 markers.
  EXPECT_EQ(board_type.marker_count(), 24);
}

TEST(ParseBoardType, RefusesWhatIsNoBoardAndLeavesTheBoardAlone) {
  // Each text trips a different check: "9x51" exceeds 50, "charuco:8x6:" has an empty dictionary,
  // "charuco:8x6:5x5_1000:0.75:1" has a fourth field and "charuco: 8x6" has a space.
  for (const std::string text :
       {"", "2x6", "9x51", "9x", "x6", "9*6", "-9x6", "charuco", "charuco:", "charuco:2x6", "charuco:8x52",
        "charuco:8x6:", "charuco:8x6:5x5", "charuco:8x6:5x5_500", "charuco:8x6:3x3_50", "charuco:8x6:DICT_5X5_1000",
        "charuco:8x6:5x5_1000:", "charuco:8x6:5x5_1000:0.2", "charuco:8x6:5x5_1000:1", "charuco:8x6:5x5_1000:-0.5",
        "charuco:8x6:5x5_1000:0.75:1", "charuco:8x6:5x5_1000:0.7x", "charuco: 8x6", "CHARUCO:8x6"}) {
    BoardType board_type;
    // 4 differs from the default 9, so a 4 left in place shows the refusal wrote nothing.
    board_type.columns = 4;
    const std::string problem = parse_board_type(text, board_type);
    EXPECT_NE(problem, "") << text;
    EXPECT_EQ(board_type.columns, 4) << text;
  }
  // Markers beyond the dictionary's would repeat: the line says how many there are.
  BoardType board_type;
  EXPECT_NE(parse_board_type("charuco:11x10:4x4_50", board_type).find("a board of 11 x 10 squares has 55 markers, more "
                                                                "than the 50 of 4x4_50"),
            std::string::npos);
  EXPECT_EQ(parse_board_type("charuco:10x10:4x4_50", board_type), "");
}

// The picture's first inner corner lies where draw_board_picture says, and the finder numbers
// the corners row by row from it, as a chessboard's points are numbered.
TEST(DrawBoardPicture, PutsTheCornersWhereTheBoardPointsSay) {
  BoardType board_type;
  // 6 x 5 squares need 15 markers of the 50 and have 5 x 4 = 20 inner corners.
  ASSERT_EQ(parse_board_type("charuco:6x5:4x4_50", board_type), "");
  const int square = 60, margin = 30;
  const cv::Mat picture = draw_board_picture(board_type, square, margin);
  ASSERT_EQ(picture.size(), cv::Size(6 * square + 2 * margin, 5 * square + 2 * margin));
  ASSERT_EQ(picture.type(), CV_8UC1);
  const cv::Ptr<cv::aruco::CharucoBoard> board = make_charuco_board(board_type);
  // A picture with sharp steps leaves the corners nothing to refine on: a little blur, as a
  // lens gives, places them.
  cv::Mat blurred;
  cv::GaussianBlur(picture, blurred, cv::Size(0, 0), 1.0);
  std::vector<cv::Point2f> corners;
  std::vector<int> ids;
  find_charuco_corners(blurred, board, corners, ids);
  ASSERT_EQ(ids.size(), 20u);
  // With 60-pixel squares and a 30-pixel margin this is 89.5. Id 7 on a row of 5 corners then lies
  // at (209.5, 149.5).
  const double first = margin + square - 0.5;
  for (size_t k = 0; k < ids.size(); ++k) {
    const int columns = board_type.inner_corners().width;
    const cv::Point2d expected(first + square * (ids[k] % columns), first + square * (ids[k] / columns));
    EXPECT_LT(cv::norm(cv::Point2d(corners[k]) - expected), 0.1) << "corner " << ids[k];
  }
  // The square at the first corner's upper left is black on both kinds, the paper white.
  const BoardType chessboard;
  const cv::Mat squares = draw_board_picture(chessboard, square, margin);
  ASSERT_EQ(squares.size(), cv::Size(10 * square + 2 * margin, 7 * square + 2 * margin));
  for (const cv::Mat& p : {picture, squares}) {
    // at takes row, then column: 2 pixels into the first square is black, the margin is white, and
    // the square below the first is white.
    EXPECT_EQ(p.at<uchar>(margin + 2, margin + 2), 0);
    EXPECT_EQ(p.at<uchar>(margin - 2, margin - 2), 255);
    EXPECT_EQ(p.at<uchar>(margin + square + 2, margin + 2), 255);
  }
}

}  // namespace
}  // namespace tarvo

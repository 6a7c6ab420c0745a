#include "run/point_set_store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "base/failures.h"
#include "run/TarvoCam_Calibrate.h"

namespace tarvo {
namespace {

TEST(MatElement, AddressesRowMajorElements) {
  cv::Mat matrix(4, 3, CV_32FC1);
  EXPECT_EQ(mat_element(matrix, 0, 0, 4), matrix.data);
  EXPECT_EQ(mat_element(matrix, 2, 1, 4), matrix.ptr<uint8_t>(2) + 4);
  EXPECT_EQ(mat_element(matrix, 3, 2, 4), matrix.ptr<uint8_t>(3) + 8);
}

TEST(MatElement, RefusesElementsOutsideTheMatrixAtOneCheck) {
  cv::Mat matrix(540, 2, CV_32FC1, cv::Scalar(7.0f));
  const cv::Mat before = matrix.clone();
  struct Case {
    int row;
    int col;
  } cases[] = {{540, 0}, {-1, 0}, {0, 2}, {0, -1}, {std::numeric_limits<int32_t>::min(), 0}};
  std::string first_message;
  for (const Case& c : cases) {
    try {
      mat_element(matrix, c.row, c.col, 4);
      ADD_FAILURE() << "no failure for (" << c.row << ", " << c.col << ")";
    } catch (const EAssertionFailed& e) {
      // Every refused access names the same file and line.
      if (first_message.empty()) first_message = e.message();
      EXPECT_EQ(e.message(), first_message);
    }
  }
  EXPECT_NE(first_message.find("point_set_store.cc, line "), std::string::npos) << first_message;
  EXPECT_EQ(first_message.rfind("Assertion failure (", 0), 0u) << first_message;
  EXPECT_EQ(cv::norm(matrix, before, cv::NORM_INF), 0.0);
}

TEST(MatElement, RaisesIntegerOverflowBeforeTouchingMemory) {
  // A header over eight bytes that claims rows of 1 GiB: row 2 lies beyond 32-bit offsets. The
  // data has no readable page behind it, so a touch would crash the test.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  cv::Mat huge_step(4, 2, CV_32FC1, page, size_t{1} << 30);
  EXPECT_NO_THROW(mat_element(huge_step, 1, 0, 4));
  EXPECT_THROW(mat_element(huge_step, 2, 0, 4), EIntOverflow);

  // A step beyond the 32-bit range overflows for every row.
  cv::Mat wider(2, 2, CV_32FC1, page, size_t{1} << 33);
  EXPECT_THROW(mat_element(wider, 1, 1, 4), EIntOverflow);

  // Data at the very top of the address space: the address sum would wrap.
  cv::Mat top(2, 2, CV_32FC1, page, 8);
  top.data = reinterpret_cast<uchar*>(std::numeric_limits<uintptr_t>::max() - 4);
  EXPECT_THROW(mat_element(top, 1, 0, 4), EIntOverflow);
  top.data = static_cast<uchar*>(page);
  munmap(page, 4096);
}

// A run record with the settings and staging matrices of set-up, and a memory console.
struct StoreFixture : ::testing::Test {
  void SetUp() override {
    run.board_columns = 9;
    run.board_rows = 6;
    run.views_needed = 10;
    run.corners_per_view = 54;
    run.staged_image_points.create(540, 2, CV_32FC1);
    run.staged_object_points.create(540, 3, CV_32FC1);
    run.staged_point_counts.create(10, 1, CV_32SC1);
    run.console.fd = memfd_create("console", MFD_CLOEXEC);
  }
  void TearDown() override { close(run.console.fd); }

  std::string console() {
    std::string text(4096, '\0');
    ssize_t n = pread(run.console.fd, text.data(), text.size(), 0);
    text.resize(static_cast<size_t>(n));
    return text;
  }

  // Corners of view v that no arithmetic could produce by accident: odd fractions, a
  // denormal, a negative zero, each distinct per view.
  static std::vector<cv::Point2f> corners_of_view(int v) {
    std::vector<cv::Point2f> corners;
    for (int k = 0; k < 54; ++k) {
      corners.emplace_back(100.0f * static_cast<float>(v) + static_cast<float>(k) / 3.0f,
                           static_cast<float>(k) * 1.1f + 0.123456789f * static_cast<float>(v));
    }
    corners[5].x = std::numeric_limits<float>::denorm_min();
    corners[6].y = -0.0f;
    return corners;
  }

  CalibrationRun run;
};

TEST_F(StoreFixture, RecordsTenViewsAndCompactsThemBitForBit) {
  std::vector<std::vector<cv::Point2f>> accepted;
  for (int v = 0; v < 10; ++v) {
    run.corners = corners_of_view(v);
    accepted.push_back(run.corners);
    append_view(run);
  }
  EXPECT_EQ(run.views_accepted, 10);
  EXPECT_EQ(console(),
            "Frame: 1\r\nFrame: 2\r\nFrame: 3\r\nFrame: 4\r\nFrame: 5\r\nFrame: 6\r\nFrame: 7\r\nFrame: 8\r\n"
            "Frame: 9\r\nFrame: 10\r\n");

  compact_points(run);
  EXPECT_TRUE(run.staged_image_points.empty());
  EXPECT_TRUE(run.staged_object_points.empty());
  EXPECT_TRUE(run.staged_point_counts.empty());
  ASSERT_EQ(run.image_points.size(), cv::Size(2, 540));
  ASSERT_EQ(run.object_points.size(), cv::Size(3, 540));
  ASSERT_EQ(run.point_counts.size(), cv::Size(1, 10));
  EXPECT_EQ(run.image_points.type(), CV_32FC1);
  EXPECT_EQ(run.object_points.type(), CV_32FC1);
  EXPECT_EQ(run.point_counts.type(), CV_32SC1);

  for (int v = 0; v < 10; ++v) {
    EXPECT_EQ(run.point_counts.at<int32_t>(v, 0), 54);
    for (int k = 0; k < 54; ++k) {
      const int row = 54 * v + k;
      EXPECT_EQ(std::memcmp(run.image_points.ptr<float>(row), &accepted[v][k], 8), 0) << "row " << row;
      EXPECT_EQ(run.object_points.at<float>(row, 0), static_cast<float>(k % 9));
      EXPECT_EQ(run.object_points.at<float>(row, 1), static_cast<float>(k / 9));
      EXPECT_FALSE(std::signbit(run.object_points.at<float>(row, 2)));
      EXPECT_EQ(run.object_points.at<float>(row, 2), 0.0f);
    }
  }
  EXPECT_EQ(cv::sum(run.point_counts)[0], 540.0);
}

}  // namespace
}  // namespace tarvo

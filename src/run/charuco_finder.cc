#include "run/charuco_finder.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/aruco.hpp>
#include <opencv2/imgproc.hpp>

#include "run/view_capture.h"

namespace tarvo {

void find_charuco_corners(const cv::Mat& gray, const cv::Ptr<cv::aruco::CharucoBoard>& board,
                          std::vector<cv::Point2f>& corners, std::vector<int>& ids) {
  corners.clear();
  ids.clear();
  std::vector<std::vector<cv::Point2f>> markers, rejected;
  std::vector<int> marker_ids;
  cv::aruco::detectMarkers(gray, board->dictionary, markers, marker_ids, cv::aruco::DetectorParameters::create(),
                           rejected);
  if (marker_ids.empty()) return;
  std::vector<cv::Point2f> found;
  std::vector<int> found_ids;
  // One marker beside a corner is enough to place it: next to the picture's edge the other
  // white square that touches the corner lies outside, or is cut by the edge, and asking for
  // both kept every corner 40 to 60 px inside the picture. cornerSubPix below refines each
  // corner on the picture itself, so a corner one marker placed is as exact as any whose
  // window lies inside the picture.
  constexpr int kFewestMarkersBesideCorner = 1;
  if (cv::aruco::interpolateCornersCharuco(markers, marker_ids, gray, board, found, found_ids, cv::noArray(),
                                           cv::noArray(), kFewestMarkersBesideCorner) <= 0) {
    return;
  }
  std::vector<size_t> order(found_ids.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return found_ids[a] < found_ids[b]; });
  for (size_t k : order) {
    corners.push_back(found[k]);
    ids.push_back(found_ids[k]);
  }
  const cv::TermCriteria refinement_criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 0.01);
  // The window rule of the chessboard keeps each window off the neighbouring corners; on a
  // ChArUco board the marker's edges are much nearer, a thin white border from the corner, and
  // a window that reaches them pulls the corner by pixels. So the window keeps within three
  // quarters of that border too.
  int32_t half = refinement_half_size(corners, gray.size());
  if (corners.size() >= 2) {
    const double border =
        0.5 * (1.0 - board->getMarkerLength() / board->getSquareLength()) * closest_corner_distance(corners);
    half = std::max(1, std::min(half, static_cast<int32_t>(std::floor(0.75 * border))));
  }
  cv::cornerSubPix(gray, corners, cv::Size(half, half), cv::Size(-1, -1), refinement_criteria);
  // A corner whose window runs off the picture is refined on the border pixels copied outward,
  // which pulls it by a quarter of a pixel: such corners, next to the picture's edge, are
  // dropped.
  const float margin = static_cast<float>(half + 1);
  size_t kept = 0;
  for (size_t k = 0; k < corners.size(); ++k) {
    const cv::Point2f& corner = corners[k];
    if (corner.x < margin || corner.y < margin || corner.x > static_cast<float>(gray.cols - 1) - margin ||
        corner.y > static_cast<float>(gray.rows - 1) - margin) {
      continue;
    }
    corners[kept] = corner;
    ids[kept] = ids[k];
    ++kept;
  }
  corners.resize(kept);
  ids.resize(kept);
}

bool corners_pose_board(const std::vector<int>& ids, cv::Size inner_corners) {
  const int needed = std::min(kFewestPosingCorners, inner_corners.area());
  if (static_cast<int>(ids.size()) < needed || ids.size() < 3) return false;
  const int columns = inner_corners.width;
  const cv::Point first(ids[0] % columns, ids[0] / columns), second(ids[1] % columns, ids[1] / columns);
  for (size_t k = 2; k < ids.size(); ++k) {
    const cv::Point other(ids[k] % columns, ids[k] / columns);
    if ((second - first).cross(other - first) != 0) return true;
  }
  return false;
}

}  // namespace tarvo

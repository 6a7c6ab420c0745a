/*
 * Builds a dense J^T J for a whole calibration and inverts it. For each view, projectPoints'
 * Jacobian is rearranged so the intrinsics fill the first eight columns and the view's pose fills
 * its own six-column block; the views' products are then summed.
 */
#include "testing/dense_covariance.h"

#include <opencv2/calib3d.hpp>

namespace tarvo::testing {

cv::Mat dense_unit_covariance(const std::vector<cv::Mat>& object_views, const std::vector<cv::Mat>& rvecs,
                              const std::vector<cv::Mat>& tvecs, const cv::Mat& camera_matrix,
                              const cv::Mat& distortion_coeffs) {
  const int views = static_cast<int>(object_views.size());
  // Three views give 26 unknowns.
  const int unknowns = 8 + 6 * views;
  cv::Mat normal = cv::Mat::zeros(unknowns, unknowns, CV_64F);
  for (int view = 0; view < views; ++view) {
    cv::Mat object, jacobian;
    std::vector<cv::Point2d> projected;
    object_views[view].convertTo(object, CV_64F);
    cv::projectPoints(object, rvecs[view], tvecs[view], camera_matrix, distortion_coeffs, projected, jacobian);
    // Columns of projectPoints' Jacobian: rotation 0-2, translation 3-5, fx 6, fy 7, cx 8,
    // cy 9, the distortion 10-14.
    cv::Mat rows = cv::Mat::zeros(jacobian.rows, unknowns, CV_64F);
    // fx and fy share one column, so their derivatives add.
    rows.col(0) = jacobian.col(6) + jacobian.col(7);
    // cx, cy and the five distortion terms move to columns 1 to 7.
    jacobian.colRange(8, 15).copyTo(rows.colRange(1, 8));
    jacobian.colRange(0, 6).copyTo(rows.colRange(8 + 6 * view, 14 + 6 * view));
    normal += rows.t() * rows;
  }
  // SVD still yields a pseudo-inverse when the matrix is singular.
  return normal.inv(cv::DECOMP_SVD);
}

}  // namespace tarvo::testing

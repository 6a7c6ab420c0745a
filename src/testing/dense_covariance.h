// The covariance of a whole calibration computed densely, as the tests' independent check of
// the program's block-wise and Cholesky solutions.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace tarvo::testing {

// The inverse, by SVD, of the normal equations J^T J of the whole calibration for corners with
// a noise of 1 px: unknowns f (fx and fy together), cx, cy, k1, k2, p1, p2, k3, then six pose
// parameters (rotation vector, translation) per view, built from cv::projectPoints' Jacobian
// at the given poses and camera (3 x 3 and 5 x 1, double).
cv::Mat dense_unit_covariance(const std::vector<cv::Mat>& object_views, const std::vector<cv::Mat>& rvecs,
                              const std::vector<cv::Mat>& tvecs, const cv::Mat& camera_matrix,
                              const cv::Mat& distortion_coeffs);

}  // namespace tarvo::testing

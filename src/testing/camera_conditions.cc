/*
 * Renders a chessboard in front of the synthetic camera's wall and gives its true inner-corner
 * positions. Both come from one homography built by board_to_pixels, so the corners from
 * scene_corners match the rendered picture exactly. render_scene inverts that homography and
 * supersamples every pixel against board_light. Where a sample misses the paper, it keeps the
 * wall's grey. It then adds glare, exposure, an always-on slight blur, optional defocus and motion
 * kernels, and per-channel noise, and returns an 8-bit three-channel frame.
 */
#include "testing/camera_conditions.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace tarvo::testing {
namespace {

// Reflected light of the printed squares and the paper, as the synthetic camera's.
constexpr float kBlack = 30.0f;
// Also the reference brightness for the glare's peak and for the shot noise's level.
constexpr float kWhite = 220.0f;

// Supersampling of every pixel: kSamples x kSamples points.
constexpr int kSamples = 4;

// The homography from board units (inner corner (i, j) at (i, j)) to pixels.
cv::Matx33d board_to_pixels(const CameraModel& model, const SceneBoard& board) {
  const double rad = CV_PI / 180.0;
  const double cr = std::cos(board.roll_deg * rad), sr = std::sin(board.roll_deg * rad);
  const double cx = std::cos(board.tilt_x_deg * rad), sx = std::sin(board.tilt_x_deg * rad);
  const double cy = std::cos(board.tilt_y_deg * rad), sy = std::sin(board.tilt_y_deg * rad);
  const cv::Matx33d roll(cr, -sr, 0, sr, cr, 0, 0, 0, 1);
  const cv::Matx33d about_x(1, 0, 0, 0, cx, -sx, 0, sx, cx);
  const cv::Matx33d about_y(cy, 0, sy, 0, 1, 0, -sy, 0, cy);
  // Roll turns the board in its own plane first; the tilt about x and then the tilt about y
  // follow.
  const cv::Matx33d rotation = about_y * about_x * roll;
  // At this depth one board unit spans fx / depth = square_px pixels near the centre; for example,
  // fx 600 and square_px 30 give depth 20.
  const double depth = model.fx / board.square_px;
  // The ray through the requested centre pixel at depth 1; scaled by depth it is the 3D point
  // where the corners' middle must sit.
  const cv::Vec3d centre_ray((board.centre.x - model.cx) / model.fx, (board.centre.y - model.cy) / model.fy, 1.0);
  // For 9 x 6 inner corners the middle is (4, 2.5) in board units.
  const cv::Vec3d middle(0.5 * (board.inner_corners.width - 1), 0.5 * (board.inner_corners.height - 1), 0.0);
  const cv::Vec3d offset = depth * centre_ray - rotation * middle;
  // Board points have z = 0, so only the first two rotation columns and the offset matter; K times
  // [r1 r2 t] is the plane's homography.
  const cv::Matx33d plane(rotation(0, 0), rotation(0, 1), offset[0], rotation(1, 0), rotation(1, 1), offset[1],
                          rotation(2, 0), rotation(2, 1), offset[2]);
  return model.camera_matrix() * plane;
}

// The light of the board at board point (x, y): a square's, the margin's, or negative beyond
// the paper.
float board_light(const SceneBoard& board, double x, double y) {
  const int a = static_cast<int>(std::floor(x));
  const int b = static_cast<int>(std::floor(y));
  const int across = board.inner_corners.width, down = board.inner_corners.height;
  // Printed squares have indices -1 to across-1, and the margin adds one more ring, -2 and across.
  // Anything farther lies off the paper.
  if (a < -2 || b < -2 || a > across || b > down) return -1.0f;
  if (a < -1 || b < -1 || a > across - 1 || b > down - 1) return kWhite;
  // Parity needs only the test against zero, so negative sums still alternate: (-1, -1) is black
  // and (-1, 0), whose sum leaves -1, is white.
  return ((a + b) % 2 == 0) ? kBlack : kWhite;
}

// A kernel that smears a point along a line of `length` pixels at `angle_deg`.
cv::Mat1f motion_kernel(double length, double angle_deg) {
  // The extra pixel leaves room for the bilinear splat of the line's end points; length 5 gives
  // half 4 and a 9 x 9 kernel.
  const int half = static_cast<int>(std::ceil(0.5 * length)) + 1;
  cv::Mat1f kernel = cv::Mat1f::zeros(2 * half + 1, 2 * half + 1);
  const double dx = std::cos(angle_deg * CV_PI / 180.0), dy = std::sin(angle_deg * CV_PI / 180.0);
  // About eight samples per pixel of length, so the smear has no gaps.
  const int steps = static_cast<int>(std::ceil(8 * length)) + 1;
  for (int k = 0; k < steps; ++k) {
    // t runs from -length/2 to +length/2, so the line is centred on the kernel's middle.
    const double t = (steps == 1 ? 0.0 : (static_cast<double>(k) / (steps - 1) - 0.5)) * length;
    const double x = half + t * dx, y = half + t * dy;
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const float fx = static_cast<float>(x - x0), fy = static_cast<float>(y - y0);
    // Each sample is split over its four neighbouring cells by bilinear weights.
    kernel(y0, x0) += (1 - fx) * (1 - fy);
    kernel(y0, x0 + 1) += fx * (1 - fy);
    kernel(y0 + 1, x0) += (1 - fx) * fy;
    kernel(y0 + 1, x0 + 1) += fx * fy;
  }
  // Normalised to sum 1 so the blur keeps the overall brightness.
  return kernel / cv::sum(kernel)[0];
}

// A disc of `radius` pixels, its rim anti-aliased.
cv::Mat1f disc_kernel(double radius) {
  const int half = static_cast<int>(std::ceil(radius)) + 1;
  cv::Mat1f kernel(2 * half + 1, 2 * half + 1);
  for (int y = -half; y <= half; ++y) {
    for (int x = -half; x <= half; ++x) {
      // Full weight within radius-0.5, zero beyond radius+0.5, and linear between; with radius 2,
      // a pixel at distance 2 gets 0.5.
      kernel(y + half, x + half) = static_cast<float>(std::clamp(radius + 0.5 - std::hypot(x, y), 0.0, 1.0));
    }
  }
  return kernel / cv::sum(kernel)[0];
}

}  // namespace

// Runs with j outer and i inner, so corners come row by row, and each is divided by its
// homogeneous coordinate.
std::vector<cv::Point2f> scene_corners(const CameraModel& model, const SceneBoard& board) {
  const cv::Matx33d homography = board_to_pixels(model, board);
  std::vector<cv::Point2f> corners;
  for (int j = 0; j < board.inner_corners.height; ++j) {
    for (int i = 0; i < board.inner_corners.width; ++i) {
      const cv::Vec3d p = homography * cv::Vec3d(i, j, 1.0);
      corners.emplace_back(static_cast<float>(p[0] / p[2]), static_cast<float>(p[1] / p[2]));
    }
  }
  return corners;
}

cv::Mat render_scene(const CameraModel& model, const SceneBoard& board, const SceneCamera& camera) {
  // The wall alone, converted to float grey; it stays as the background wherever the board does
  // not cover.
  cv::Mat wall_frame = render_empty_view(model, RenderOptions{0.0, 0.0, 1});
  cv::Mat wall_gray;
  cv::cvtColor(wall_frame, wall_gray, cv::COLOR_BGR2GRAY);
  cv::Mat1f light;
  wall_gray.convertTo(light, CV_32F);

  if (board.present) {
    // Maps each pixel back to board units.
    const cv::Matx33d to_board = board_to_pixels(model, board).inv();
    // glare_at is a fraction of the inner corners' span; for example, 0.5 on 9 corners across
    // gives x = 4.
    const cv::Point2d glare_centre(camera.glare_at.x * (board.inner_corners.width - 1),
                                   camera.glare_at.y * (board.inner_corners.height - 1));
    // Twice the squared radius, so the exponent below is a Gaussian whose sigma is
    // glare_radius_squares.
    const double glare_spread = 2.0 * camera.glare_radius_squares * camera.glare_radius_squares;
    // Each task reads and writes only its own rows, so the rows can run in parallel.
    cv::parallel_for_(cv::Range(0, light.rows), [&](const cv::Range& rows) {
      for (int v = rows.start; v < rows.end; ++v) {
        float* out = light[v];
        for (int u = 0; u < light.cols; ++u) {
          float sum = 0.0f;
          int on_paper = 0;
          for (int sy = 0; sy < kSamples; ++sy) {
            for (int sx = 0; sx < kSamples; ++sx) {
              // Sample offsets from the pixel centre are -0.375, -0.125, 0.125 and 0.375 when
              // kSamples is 4.
              const double px = u - 0.5 + (sx + 0.5) / kSamples, py = v - 0.5 + (sy + 0.5) / kSamples;
              const cv::Vec3d h = to_board * cv::Vec3d(px, py, 1.0);
              // A non-positive w means the pixel's ray does not meet the board in front of the
              // camera, so the sample counts as off the paper.
              const float value = h[2] > 1e-12 ? board_light(board, h[0] / h[2], h[1] / h[2]) : -1.0f;
              if (value < 0.0f) {
                // out[u] still holds the wall's grey, because it is overwritten only after all
                // samples are taken.
                sum += out[u];
              } else {
                sum += value;
                ++on_paper;
              }
            }
          }
          // For example, 6 of 16 samples on paper make an edge pixel six-sixteenths board and
          // ten-sixteenths wall.
          out[u] = sum / (kSamples * kSamples);
          if (on_paper > 0 && camera.glare > 0.0) {
            const cv::Vec3d h = to_board * cv::Vec3d(u, v, 1.0);
            const cv::Point2d at(h[0] / h[2], h[1] / h[2]);
            const cv::Point2d d = at - glare_centre;
            const double highlight = camera.glare * kWhite * std::exp(-(d.x * d.x + d.y * d.y) / glare_spread);
            // The glare is taken once at the pixel centre and scaled by the on-paper share, so it
            // fades at the paper's edge.
            out[u] += static_cast<float>(highlight * on_paper / (kSamples * kSamples));
          }
        }
      }
    });
  }

  light *= camera.exposure;
  cv::GaussianBlur(light, light, cv::Size(0, 0), 0.6);
  if (camera.defocus_px >= 1.0) cv::filter2D(light, light, -1, disc_kernel(camera.defocus_px));
  if (camera.motion_px >= 1.0) cv::filter2D(light, light, -1, motion_kernel(camera.motion_px, camera.motion_angle_deg));

  // Shot noise grows with the square root of the light; the read noise does not.
  cv::Mat1f sigma;
  cv::max(light, 0.0, sigma);
  // The variance of the shot noise is shot_noise² × light / kWhite. For example, light 55 and
  // shot_noise 2 give 1; adding read_noise 1.5 squared gives sigma √3.25 ≈ 1.8.
  sigma *= camera.shot_noise * camera.shot_noise / kWhite;
  sigma += camera.read_noise * camera.read_noise;
  cv::sqrt(sigma, sigma);
  // The same seed gives the same frame.
  cv::RNG rng(camera.seed);
  std::vector<cv::Mat> channels(3);
  // Each channel draws its own noise, so the grey scene gets colour noise.
  for (cv::Mat& channel : channels) {
    cv::Mat1f noise(light.size());
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 1.0);
    cv::Mat1f value = light + noise.mul(sigma);
    value *= camera.gain;
    // Rounds and saturates to 0 to 255, so strong glare or gain clips to white.
    value.convertTo(channel, CV_8U);
  }
  cv::Mat frame;
  cv::merge(channels, frame);
  return frame;
}

}  // namespace tarvo::testing

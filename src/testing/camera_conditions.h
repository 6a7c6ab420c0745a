// Chessboards of any number of inner corners, rendered as a camera shows them when something
// keeps the board from being found: too far away, past an edge of the picture, moved during
// the exposure or out of focus, in a dark room with the sensor's noise, or with a lamp's glare
// on a glossy print. The board stands in front of the synthetic camera's wall; lens
// distortion is left out, since none of these conditions depends on it.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "testing/synthetic_camera.h"

namespace tarvo::testing {

// Where the board is and how it is printed. Board units: one square; the board has one square
// more than inner corners in each direction and a white margin of one square around them.
struct SceneBoard {
  // False for a scene with no board: the wall alone.
  bool present = true;
  // Inner corners across and down.
  cv::Size inner_corners{kBoardCornersAcross, kBoardCornersDown};
  // The width of a square, in pixels, at the board's centre.
  double square_px = 30.0;
  // Where the middle of the inner corners appears, in pixels.
  cv::Point2d centre{320.0, 240.0};
  // Turned in its own plane, and tilted about the camera's x and y axes, in degrees.
  double roll_deg = 12.0;
  double tilt_x_deg = 0.0;
  double tilt_y_deg = 0.0;
};

// How the camera takes the picture.
struct SceneCamera {
  // The light that reaches the sensor, as a fraction of a well lit scene's: a dark room is
  // 0.02 to 0.2.
  double exposure = 1.0;
  // The sensor's noise, in grey levels: the read noise at any brightness, and the shot noise at
  // a well lit white (it grows with the square root of the light).
  double read_noise = 1.5;
  double shot_noise = 2.0;
  // The camera's gain: multiplies the signal and the noise alike, as auto-exposure does in the
  // dark.
  double gain = 1.0;
  // The radius, in pixels, of the disc that a point out of focus spreads to; below 1 the lens
  // is in focus (a slight blur only).
  double defocus_px = 0.0;
  // How far, in pixels, the board moved during the exposure, and in which direction (degrees,
  // 0 to the right, 90 down).
  double motion_px = 0.0;
  double motion_angle_deg = 0.0;
  // A lamp mirrored in a glossy print: the light it adds at its peak, as a multiple of the
  // paper's white (0 for none; above about 0.2 it saturates the picture), its position as a
  // fraction of the inner corners' span across and down, and its radius in squares.
  double glare = 0.0;
  cv::Point2d glare_at{0.5, 0.5};
  double glare_radius_squares = 1.2;
  // Seed of the noise.
  uint64_t seed = 1;
};

// Renders `board` seen through `camera` by the synthetic camera `model` (its image size,
// focal length and principal point): an 8-bit blue-green-red frame.
cv::Mat render_scene(const CameraModel& model, const SceneBoard& board, const SceneCamera& camera);

// The inner corners' true image positions, row by row.
std::vector<cv::Point2f> scene_corners(const CameraModel& model, const SceneBoard& board);

}  // namespace tarvo::testing

#include "testing/judgement_study.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/calib3d.hpp>

#include "base/failures.h"
#include "run/calibration_files.h"
#include "testing/synthetic_camera.h"
#include "trust/calibration_check.h"

namespace tarvo::testing {

namespace {

constexpr int kViews = 10;
// The board's inner corners span 8 x 5 units; its centre.
const cv::Vec3d kBoardCentre(4.0, 2.5, 0.0);
// The white margin of one square around the squares must be in the picture too, this far
// inside its edges: the finder needs it.
constexpr double kPaddingPx = 4.0;

// A board pose as the calibration's rotation matrix and translation.
struct Pose {
  cv::Matx33d rotation;
  cv::Vec3d translation;
};

const cv::Vec<double, 5> kDistortion(-0.25, 0.09, 0.0, 0.0, 0.0);

cv::Matx33d rotation_about(const cv::Vec3d& axis, double angle) {
  cv::Matx33d rotation;
  cv::Rodrigues(axis * angle, rotation);
  return rotation;
}

// The pose as the rotation vector and translation that projections take.
BoardPose board_pose(const Pose& pose) {
  BoardPose board;
  cv::Rodrigues(pose.rotation, board.rvec);
  board.tvec = pose.translation;
  return board;
}

// True when the whole board with its margin lies in front of the camera and inside the
// picture.
bool inside_picture(const CameraModel& lens, const Pose& pose) {
  static const std::vector<cv::Point3d> outline = {{-1, -1, 0}, {4, -1, 0}, {9, -1, 0}, {9, 2.5, 0},
                                                   {9, 6, 0},   {4, 6, 0},  {-1, 6, 0}, {-1, 2.5, 0}};
  for (const cv::Point3d& p : outline) {
    const cv::Vec3d camera = pose.rotation * cv::Vec3d(p.x, p.y, p.z) + pose.translation;
    // A fisheye lens sees beside and behind it, but no lens a board that touches it.
    if (!(camera[2] > 0.1 || (lens.lens != Lens::kRectilinear && cv::norm(camera) > 0.1 && lens.sees(camera)))) {
      return false;
    }
  }
  for (const cv::Point2d& p : project_points(lens, board_pose(pose), outline)) {
    if (!(p.x >= kPaddingPx && p.y >= kPaddingPx && p.x <= lens.image_size.width - 1 - kPaddingPx &&
          p.y <= lens.image_size.height - 1 - kPaddingPx)) {
      return false;
    }
  }
  return true;
}

// A pose tilted by `tilt` about the in-plane axis at `direction` (radians from the board's x
// axis), turned by `roll` in its plane, filling about `fill` of the picture's width with its
// centre at a random place; tries places until the board fits, filling less if need be.
Pose place_board(const CameraModel& lens, double tilt, double direction, double roll, double fill, cv::RNG& rng) {
  const cv::Matx33d tilted = rotation_about(cv::Vec3d(std::cos(direction), std::sin(direction), 0.0), tilt) *
                             rotation_about(cv::Vec3d(0, 0, 1), roll);
  const cv::Matx33d k = lens.camera_matrix();
  for (int attempt = 0;; ++attempt) {
    const double depth = lens.fx * 8.0 / (fill * lens.image_size.width);
    const double u = rng.uniform(0.0, static_cast<double>(lens.image_size.width));
    const double v = rng.uniform(0.0, static_cast<double>(lens.image_size.height));
    // The rectilinear lens's boards sit on the undistorted ray: near enough, as the place is
    // random anyway. A fisheye's ray may point sideways or back, so it is followed exactly.
    const cv::Vec3d centre = lens.lens == Lens::kRectilinear
                                 ? cv::Vec3d(depth * (u - k(0, 2)) / k(0, 0), depth * (v - k(1, 2)) / k(1, 1), depth)
                                 : depth * lens.ray_through(cv::Point2d(u, v));
    const cv::Matx33d rotation = held_towards_lens(lens, centre, tilted);
    const Pose pose{rotation, centre - rotation * kBoardCentre};
    if (inside_picture(lens, pose)) return pose;
    if (attempt % 50 == 49) fill *= 0.9;
  }
}

// The ten poses of one set of the kind `kind` for `lens`.
std::vector<Pose> draw_poses(const CameraModel& lens, StudyPoses kind, double max_tilt_rad, cv::RNG& rng) {
  std::vector<Pose> poses;
  const auto fill = [&rng] { return rng.uniform(0.3, 0.7); };
  const auto roll = [&rng] { return rng.uniform(-0.3, 0.3); };
  const auto direction = [&rng] { return rng.uniform(0.0, 2.0 * CV_PI); };
  switch (kind) {
    case StudyPoses::kRandomTilt:
      for (int view = 0; view < kViews; ++view) {
        const double tilt = rng.uniform(0.0, max_tilt_rad);
        poses.push_back(place_board(lens, tilt, direction(), roll(), fill(), rng));
      }
      break;
    case StudyPoses::kGood: {
      const double start = direction();
      for (int view = 0; view < kViews; ++view) {
        const double tilt = rng.uniform(20.0, 45.0) * CV_PI / 180.0;
        const double spread = start + 2.0 * CV_PI * view / kViews + rng.uniform(-0.2, 0.2);
        poses.push_back(place_board(lens, tilt, spread, roll(), fill(), rng));
      }
      break;
    }
    case StudyPoses::kOnePose:
    case StudyPoses::kJitteredPose: {
      const Pose pose = place_board(lens, rng.uniform(0.0, 0.45), direction(), roll(), fill(), rng);
      for (int view = 0; view < kViews; ++view) {
        Pose moved = pose;
        if (kind == StudyPoses::kJitteredPose) {
          const double theta = direction();
          const double phi = std::acos(rng.uniform(-1.0, 1.0));
          const cv::Vec3d axis(std::sin(phi) * std::cos(theta), std::sin(phi) * std::sin(theta), std::cos(phi));
          moved.rotation = rotation_about(axis, rng.uniform(0.0, 0.01)) * pose.rotation;
          // About the board's centre, so that it stays where it was.
          moved.translation = pose.translation + (pose.rotation - moved.rotation) * kBoardCentre;
        }
        poses.push_back(moved);
      }
      break;
    }
  }
  return poses;
}

// One set: drawn, calibrated and judged as the program does.
StudyOutcome run_set(const StudyCell& cell, uint64_t seed) {
  cv::RNG rng(seed);
  const CameraModel lens = study_camera(cell.lens);
  const std::vector<Pose> poses = draw_poses(lens, cell.poses, cell.max_tilt_rad, rng);
  std::vector<cv::Point3d> board;
  for (const cv::Point3f& p : board_points()) board.emplace_back(p);

  std::vector<cv::Mat> object_views, image_views;
  for (const Pose& pose : poses) {
    std::vector<cv::Point2d> corners = project_points(lens, board_pose(pose), board);
    std::vector<cv::Point2f> noisy;
    for (const cv::Point2d& c : corners) {
      const double dx = rng.gaussian(cell.noise_px), dy = rng.gaussian(cell.noise_px);
      noisy.emplace_back(static_cast<float>(c.x + dx), static_cast<float>(c.y + dy));
    }
    object_views.push_back(cv::Mat(board_points(), true));
    image_views.push_back(cv::Mat(noisy, true));
  }

  // The program's initial camera matrix: only its aspect ratio, 1, is used.
  cv::Mat camera_matrix = (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, 0);
  cv::Mat distortion = cv::Mat::zeros(5, 1, CV_64F);
  std::vector<cv::Mat> rvecs, tvecs;
  StudyOutcome outcome;
  try {
    const double rms = calibrate_views(object_views, image_views, cell.lens.image_size, camera_matrix, distortion,
                                       rvecs, tvecs);
    const ViewSupport support = measure_view_support(object_views, rvecs, tvecs, camera_matrix, distortion, rms);
    outcome.relative_error = std::abs(support.focal_length - cell.lens.focal_length) / cell.lens.focal_length;
    outcome.relative_sigma =
        support.focal_length_determined ? support.focal_length_sigma / support.focal_length : HUGE_VAL;
    outcome.reference_relative_sigma =
        support.focal_length_determined ? support.reference_focal_length_sigma() / support.focal_length : HUGE_VAL;
    outcome.largest_plane_angle_deg = support.largest_plane_angle_deg;
    outcome.corner_noise = support.corner_noise;
    try {
      require_views_determine_camera(support, kViews);
      outcome.accepted = true;
    } catch (const ECalibrationError&) {
      outcome.accepted = false;
    }
  } catch (const cv::Exception&) {
    // The program ends with a failure line here: not a success either.
    outcome.accepted = false;
    outcome.relative_error = HUGE_VAL;
    outcome.relative_sigma = outcome.reference_relative_sigma = HUGE_VAL;
  }
  return outcome;
}

}  // namespace

CameraModel study_camera(const StudyLens& lens) {
  CameraModel camera;
  camera.image_size = lens.image_size;
  camera.fx = camera.fy = lens.focal_length;
  // The principal point a little off the centre, as on real sensors.
  camera.cx = lens.image_size.width / 2.0 + 2.0;
  camera.cy = lens.image_size.height / 2.0 - 3.5;
  camera.distortion = kDistortion;
  return camera;
}

std::vector<BoardPose> draw_study_poses(const CameraModel& model, StudyPoses poses, double max_tilt_rad,
                                        cv::RNG& rng) {
  std::vector<BoardPose> drawn;
  for (const Pose& pose : draw_poses(model, poses, max_tilt_rad, rng)) drawn.push_back(board_pose(pose));
  return drawn;
}

std::vector<StudyLens> study_lenses() {
  return {{{640, 480}, 350.0}, {{640, 480}, 576.0}, {{640, 480}, 1200.0}, {{640, 480}, 3000.0}, {{1280, 720}, 1100.0}};
}

std::vector<StudyOutcome> run_study_cell(const StudyCell& cell, uint64_t seed) {
  return run_sets_in_parallel<StudyOutcome>(cell.sets, seed, [&](uint64_t set_seed) { return run_set(cell, set_seed); });
}

std::string describe_poses(const StudyCell& cell) {
  char text[64];
  switch (cell.poses) {
    case StudyPoses::kRandomTilt:
      std::snprintf(text, sizeof text, "tilt <= %.2f rad", cell.max_tilt_rad);
      return text;
    case StudyPoses::kGood:
      return "good (20-45 deg)";
    case StudyPoses::kOnePose:
      return "one pose";
    case StudyPoses::kJitteredPose:
      return "one pose +-0.01 rad";
  }
  return "";
}

}  // namespace tarvo::testing

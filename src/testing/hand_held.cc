#include "testing/hand_held.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace tarvo::testing {

namespace {

// The pose a fraction `s` (0 to 1) of the way from `from` to `to`. The rotation vectors are
// blended as they are: between two of the standard poses, tilted by 25 degrees at most, this
// stays close to the shortest turn, and a hand moves no straighter.
BoardPose between(const BoardPose& from, const BoardPose& to, double s) {
  return BoardPose{from.rvec * (1.0 - s) + to.rvec * s, from.tvec * (1.0 - s) + to.tvec * s};
}

// A hand speeds up and slows down: the share of a move done at the fraction `t` of its time.
double eased(double t) { return t * t * (3.0 - 2.0 * t); }

// `picture` (8-bit colour, no noise) moved by `shift` pixels, with the sensor noise of
// `render` from `seed`.
cv::Mat shaken_and_noisy(const cv::Mat& picture, cv::Point2d shift, const RenderOptions& render, uint64_t seed) {
  cv::Mat moved;
  const cv::Matx23d translation(1.0, 0.0, shift.x, 0.0, 1.0, shift.y);
  cv::warpAffine(picture, moved, translation, picture.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  cv::Mat colour;
  moved.convertTo(colour, CV_32FC3);
  if (render.noise_sigma > 0.0) {
    cv::Mat noise(colour.size(), CV_32FC3);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, render.noise_sigma);
    colour += noise;
  }
  cv::Mat frame;
  colour.convertTo(frame, CV_8UC3);
  return frame;
}

}  // namespace

HandHeldRecording make_hand_held_recording(const CameraModel& model, const HandHeldOptions& options) {
  HandHeldRecording recording;
  recording.frame_rate = options.frame_rate;
  if (options.visits.empty()) return recording;
  const int pose_count = *std::max_element(options.visits.begin(), options.visits.end()) + 1;
  const std::vector<BoardPose> poses = pose_set(model, options.poses, 1, pose_count);
  RenderOptions clean = options.render;
  clean.noise_sigma = 0.0;
  const int hold_frames = std::max(1, static_cast<int>(std::lround(options.hold_seconds * options.frame_rate)));
  const int move_frames = std::max(1, static_cast<int>(std::lround(options.move_seconds * options.frame_rate)));
  const int subframes = std::max(1, options.blur_subframes);
  cv::RNG tremor_rng(options.seed);
  uint64_t noise_seed = options.seed * 7919u;

  for (size_t visit = 0; visit < options.visits.size(); ++visit) {
    const int pose = options.visits[visit];
    // The hold: one render, wandering by the tremor, a slow drift about the pose. The tremor's
    // phase and direction differ from hold to hold.
    const cv::Mat held = render_view(model, poses[static_cast<size_t>(pose)], clean);
    const double phase = tremor_rng.uniform(0.0, 2.0 * CV_PI);
    const double angle = tremor_rng.uniform(0.0, 2.0 * CV_PI);
    for (int f = 0; f < hold_frames; ++f) {
      // About 1.5 wanders a second, across the whole tremor at most.
      const double along = options.tremor_px * std::sin(phase + 2.0 * CV_PI * 1.5 * f / options.frame_rate);
      const double across = 0.5 * options.tremor_px * std::sin(phase + 2.0 * CV_PI * 2.3 * f / options.frame_rate);
      const cv::Point2d shift(along * std::cos(angle) - across * std::sin(angle),
                              along * std::sin(angle) + across * std::cos(angle));
      recording.frames.push_back(shaken_and_noisy(held, shift, options.render, ++noise_seed));
      recording.held_pose.push_back(pose);
      recording.hold.push_back(static_cast<int>(visit));
    }
    if (visit + 1 == options.visits.size()) break;
    // The move to the next pose: each frame averages renders over the time its shutter is open.
    const BoardPose& from = poses[static_cast<size_t>(pose)];
    const BoardPose& to = poses[static_cast<size_t>(options.visits[visit + 1])];
    for (int f = 0; f < move_frames; ++f) {
      cv::Mat sum = cv::Mat::zeros(model.image_size, CV_32FC3);
      for (int s = 0; s < subframes; ++s) {
        const double t = (f + (s + 0.5) / subframes) / move_frames;
        cv::Mat render = render_view(model, between(from, to, eased(t)), clean);
        cv::accumulate(render, sum);
      }
      cv::Mat average;
      sum.convertTo(average, CV_8UC3, 1.0 / subframes);
      recording.frames.push_back(shaken_and_noisy(average, cv::Point2d(0.0, 0.0), options.render, ++noise_seed));
      recording.held_pose.push_back(-1);
      recording.hold.push_back(-1);
    }
  }
  return recording;
}

}  // namespace tarvo::testing

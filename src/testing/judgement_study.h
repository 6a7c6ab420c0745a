// A study of the views' judgement on random sets of ten views: the true corners of the board
// projected through a known lens, with Gaussian noise on every corner, calibrated and judged
// with the program's own functions. It counts how often the judgement lets a focal length
// through that is far from the truth, and how often it refuses views that are good.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "testing/synthetic_camera.h"

namespace tarvo::testing {

// A lens of the study: its picture size and focal length (fx = fy), the principal point near
// the centre, and barrel distortion k1 -0.25, k2 0.09.
struct StudyLens {
  cv::Size image_size;
  double focal_length = 0.0;
};

// The five lenses of the study: 640 x 480 at f 350, 576, 1200 and 3000, 1280 x 720 at f 1100.
std::vector<StudyLens> study_lenses();

// How the ten views of a set are posed.
enum class StudyPoses {
  // Each view tilted by a random angle up to `max_tilt_rad` about a random axis in the board's
  // plane: the sets that users who tilt a little, or not enough, bring.
  kRandomTilt,
  // Good views as the README asks for them: tilted by 20 to 45 degrees, each in a different
  // direction (the directions spread round the circle).
  kGood,
  // One pose ten times, as from a board held still.
  kOnePose,
  // One pose ten times, each turned by up to 0.01 rad about a random axis.
  kJitteredPose,
};

// One cell of the study's table: a lens, a kind of poses, a corner noise, and how many sets.
struct StudyCell {
  StudyLens lens;
  StudyPoses poses = StudyPoses::kRandomTilt;
  // For kRandomTilt: the largest tilt, in radians.
  double max_tilt_rad = 0.0;
  // Standard deviation of the noise on every corner coordinate, in pixels.
  double noise_px = 0.0;
  int sets = 0;
};

// What happened to one set.
struct StudyOutcome {
  bool accepted = false;
  // |f estimated - f true| / f true.
  double relative_error = 0.0;
  // The focal length's standard deviation that the judgement computed (at the noise it used),
  // relative to the estimate; infinite when not determined.
  double relative_sigma = 0.0;
  // The same for corners good to the reference noise.
  double reference_relative_sigma = 0.0;
  double largest_plane_angle_deg = 0.0;
  double corner_noise = 0.0;
};

// The camera of a study lens: its focal length, the principal point 2 px right of and 3.5 px
// above the picture's centre, and its barrel distortion.
CameraModel study_camera(const StudyLens& lens);

// Draws the ten poses of one set of the kind `poses` (tilted up to `max_tilt_rad` for
// kRandomTilt) for the camera `model`, from `rng`: each board at a random place, filling 30 to
// 70 % of the picture's width, the whole board with its margin inside the picture. Boards seen
// through a fisheye lens are held facing it (see held_towards_lens) before they are tilted.
std::vector<BoardPose> draw_study_poses(const CameraModel& model, StudyPoses poses, double max_tilt_rad,
                                        cv::RNG& rng);

// Draws `cell.sets` random sets for `cell`, seeded by `seed`, calibrates each with the
// program's calibration and judges it with the program's judgement. Runs the sets on all
// cores; the outcomes are the same whatever their number.
std::vector<StudyOutcome> run_study_cell(const StudyCell& cell, uint64_t seed);

// Runs `run_item(index)` for the indices 0 to `count` - 1 on up to eight threads and returns
// the outcomes in index order.
template <typename Outcome, typename RunItem>
std::vector<Outcome> run_indexed_in_parallel(int count, const RunItem& run_item) {
  std::vector<Outcome> outcomes(static_cast<size_t>(std::max(0, count)));
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t index = next++; index < outcomes.size(); index = next++) outcomes[index] = run_item(index);
  };
  const unsigned threads = std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();
  return outcomes;
}

// Runs `run_set(seed)` for `sets` sets on up to eight threads and returns the outcomes in set
// order. Each set draws from its own stream, derived from `seed` and its number, so that an
// outcome does not depend on which thread ran it or how many there were.
template <typename Outcome, typename RunSet>
std::vector<Outcome> run_sets_in_parallel(int sets, uint64_t seed, const RunSet& run_set) {
  return run_indexed_in_parallel<Outcome>(sets, [&](size_t set) { return run_set(seed * 1000003u + set * 7919u + 1u); });
}

// The poses' kind and tilt of `cell` in words for the table: "tilt <= 0.15 rad", "good
// (20-45 deg)", "one pose", "one pose +-0.01 rad".
std::string describe_poses(const StudyCell& cell);

}  // namespace tarvo::testing

// A hand-held board in front of the synthetic camera, filmed at a video's frame rate: the board
// is held still at a pose (with a hand's tremor) for a while, then moved to the next, smeared by
// its motion on the frames of the move; some poses are visited twice. Every frame knows which
// pose it shows, so that a test can tell whether a view was taken from a held pose or a move.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "testing/synthetic_camera.h"

namespace tarvo::testing {

// How the board is held and moved.
struct HandHeldOptions {
  // The poses visited, in order, as indices into pose_set(model, poses, 1, n) for n one more
  // than the largest; an index that comes again is a pose held a second time.
  std::vector<int> visits{0, 1, 2, 3, 2, 4, 5, 6, 7, 5, 8, 9};
  // The set the poses come from: kReachingEdges, with a model of a ChArUco board
  // (with_board), films parts of the board.
  PoseSet poses = PoseSet::kStandard;
  // Frames per second, and how long each pose is held and each move between two lasts.
  double frame_rate = 30.0;
  double hold_seconds = 0.7;
  double move_seconds = 0.3;
  // Renders averaged into one frame of a move: the shutter is open for the whole frame.
  int blur_subframes = 3;
  // How far, in pixels, the hand's tremor moves the picture at most while a pose is held: a
  // slow wander of a fraction of a pixel.
  double tremor_px = 0.06;
  // Seed of the tremor and of the sensor noise.
  uint64_t seed = 1;
  // The lens blur and sensor noise of every frame.
  RenderOptions render;
};

// The frames and, for each frame, what it shows.
struct HandHeldRecording {
  std::vector<cv::Mat> frames;
  double frame_rate = 30.0;
  // Per frame: the pose held (an index into the pose set, the same for a pose and its repeat),
  // or -1 on the frames of a move.
  std::vector<int> held_pose;
  // Per frame: the number of the hold it belongs to (0 for the first pose held, counting repeats
  // as holds of their own), or -1 on the frames of a move.
  std::vector<int> hold;
};

// Renders the hand-held recording of `options` through `model`. Each pose is rendered once and
// shifted by the tremor frame by frame, so a hold costs one render; a move costs blur_subframes
// renders per frame.
HandHeldRecording make_hand_held_recording(const CameraModel& model, const HandHeldOptions& options = {});

}  // namespace tarvo::testing

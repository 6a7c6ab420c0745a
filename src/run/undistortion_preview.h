// The undistortion preview: the live picture raw in "Calibration" and corrected with the
// calibration read back from the parameter files in "Undistort", until Esc or the end of the
// camera's frames.
#pragma once

#include <cstdint>

namespace tarvo {

struct CalibrationRun;

// Waits of the preview, in milliseconds.
constexpr int32_t kPreviewPollMs = 15;
constexpr int32_t kPreviewPauseStepMs = 250;

// One pass of the preview on the frame in hand: show it raw, correct it, show it corrected,
// poll the keys and, unless the poll ended in Esc, read the next frame. Returns false after
// Esc. The preview's loop is nothing but this pass repeated; it is a function of its own so
// that the benchmark times the very pass the program runs, without the map building.
bool run_preview_pass(CalibrationRun& run);

// Prints "Buidling undistort map...", builds the maps once, opens "Undistort" and shows
// every frame raw and corrected until Esc or until the camera delivers no frame.
void run_undistortion_preview(CalibrationRun& run);

}  // namespace tarvo

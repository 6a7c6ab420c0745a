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

// Prints "Buidling undistort map...", builds the maps once, opens "Undistort" and shows
// every frame raw and corrected until Esc or until the camera delivers no frame.
void run_undistortion_preview(CalibrationRun& run);

}  // namespace tarvo

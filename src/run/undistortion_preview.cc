#include "run/undistortion_preview.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "run/TarvoCam_Calibrate.h"
#include "run/key_polling.h"
#include "trust/lens_fold.h"
#include "trust/lens_model.h"

namespace tarvo {

void run_undistortion_preview(CalibrationRun& run) {
  end_line(run.console, ConsoleLine() << "Buidling undistort map...");

  // No rectification, and the corrected picture keeps the raw picture's camera matrix: it is
  // neither rescaled nor re-centred. The maps have the size of every frame of the run.
  make_undistortion_maps(run.lens_model, run.loaded_camera_matrix, run.loaded_distortion_coeffs,
                         run.gray_frame.size(), run.map_x, run.map_y);
  // Where the model folds the corrected picture would show a mirrored copy: black instead.
  mask_folded_rays(run.lens_model, run.loaded_camera_matrix, run.loaded_distortion_coeffs, run.map_x, run.map_y);
  run.windows->named_window(kUndistortWindow, kWindowAutosize);

  while (!run.frame.empty()) {
    if (!run_preview_pass(run)) break;
  }
}

bool run_preview_pass(CalibrationRun& run) {
  require_frame(run, "during the preview");
  run.frame_copy = run.frame.clone();
  run.windows->show_image(kCalibrationWindow, run.frame);
  // Source positions outside the raw picture are filled with black.
  cv::remap(run.frame_copy, run.frame, run.map_x, run.map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
  run.frame_copy.release();
  run.windows->show_image(kUndistortWindow, run.frame);

  poll_keys(run, KeyWait::kPreviewPoll, kPreviewPollMs, KeyWait::kPreviewPauseStep, kPreviewPauseStepMs);
  if (run.last_key == kKeyEsc) return false;
  run.capture->read(run.frame);
  return true;
}

}  // namespace tarvo

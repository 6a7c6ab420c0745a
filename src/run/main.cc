// TarvoCam_Calibrate: calibrates camera 0 from ten views of a 9 x 6 chessboard. It takes no
// arguments.
#include <memory>

#include "devices/highgui_windows.h"
#include "devices/opencv_camera.h"
#include "run/TarvoCam_Calibrate.h"

int main() {
  tarvo::prepare_process();
  tarvo::CalibrationRun run;
  run.capture = std::make_unique<tarvo::OpenCvCamera>(0);
  run.windows = std::make_unique<tarvo::HighGuiWindows>();
  run.decimal_separator = tarvo::user_decimal_separator();
  return tarvo::run_calibration(run);
}

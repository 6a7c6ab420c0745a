// TarvoCam_Replay: the calibration run of TarvoCam_Calibrate on a recording (a video file or
// an image sequence) in place of camera 0; with --auto, without windows, accepting every
// complete view; with --hands-free, taking by itself the views held still that add to the set;
// with --guide, the collection picture shows what the views so far cover;
// --board, --views and --size set the board, the number of views and the frame size of the
// run in place of TarvoCam_Calibrate's fixed 9 x 6 corners, ten views and any size.
#include <memory>
#include <string>
#include <vector>

#include "devices/highgui_windows.h"
#include "devices/opencv_camera.h"
#include "replay/collection_guide.h"
#include "replay/hands_free.h"
#include "replay/replay_options.h"
#include "replay/report_files.h"
#include "run/TarvoCam_Calibrate.h"

int main(int argc, char** argv) {
  tarvo::prepare_process();
  tarvo::CalibrationRun run;
  tarvo::ReplayOptions options;
  try {
    options = tarvo::parse_replay_arguments(std::vector<std::string>(argv + 1, argv + argc));
    if (options.show_help) {
      tarvo::end_line(run.console, tarvo::ConsoleLine() << tarvo::replay_usage());
      return 0;
    }
  } catch (...) {
    return tarvo::report_failure(run, std::current_exception());
  }
  run.board_columns = options.board_columns;
  run.board_rows = options.board_rows;
  if (options.board.kind == tarvo::BoardType::Kind::kCharuco) run.charuco_board = tarvo::make_charuco_board(options.board);
  run.views_needed = options.views;
  run.requested_frame_size = options.frame_size;
  run.capture = std::make_unique<tarvo::OpenCvCamera>(options.source);
  if (options.auto_accept) {
    run.windows = std::make_unique<tarvo::AutoAcceptWindows>();
  } else {
    run.windows = std::make_unique<tarvo::HighGuiWindows>();
  }
  run.lens_model = options.lens_model;
  if (options.guide) tarvo::attach_collection_guide(run);
  if (options.hands_free) tarvo::attach_hands_free(run, !options.auto_accept);
  run.decimal_separator = tarvo::user_decimal_separator();
  if (!options.report_prefix.empty()) run.on_calibration_verdict = tarvo::calibration_report_writer(options.report_prefix);
  return tarvo::run_calibration(run);
}

// TarvoCam_Board: writes a calibration board to print, as a PDF at the paper's size or a PNG
// at 300 dots per inch, and prints one line saying what it wrote.
#include <string>
#include <vector>

#include "base/console.h"
#include "board/board_print.h"
#include "run/TarvoCam_Calibrate.h"

int main(int argc, char** argv) {
  tarvo::prepare_process();
  tarvo::CalibrationRun run;
  try {
    const tarvo::BoardPrintOptions options =
        tarvo::parse_board_print_arguments(std::vector<std::string>(argv + 1, argv + argc));
    if (options.show_help) {
      tarvo::end_line(run.console, tarvo::ConsoleLine() << tarvo::board_print_usage());
      return 0;
    }
    const tarvo::BoardLayout layout = tarvo::write_board_print(options);
    tarvo::end_line(run.console, tarvo::ConsoleLine() << tarvo::board_print_summary(options, layout));
    return 0;
  } catch (...) {
    return tarvo::report_failure(run, std::current_exception());
  }
}

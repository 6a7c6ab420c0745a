#include "run/key_polling.h"

#include "run/TarvoCam_Calibrate.h"

namespace tarvo {

void poll_keys(CalibrationRun& run, KeyWait poll, int32_t poll_wait_ms, KeyWait pause_step, int32_t pause_step_ms) {
  run.last_key = run.windows->wait_key(poll, poll_wait_ms);
  if (run.last_key != kKeyPause) return;
  // Cleared so that the p that started the pause does not end it.
  run.last_key = 0;
  while (run.last_key != kKeyPause && run.last_key != kKeyEsc) {
    run.last_key = run.windows->wait_key(pause_step, pause_step_ms);
  }
}

}  // namespace tarvo

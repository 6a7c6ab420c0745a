// The key poll that ends every pass of both live loops: a short wait for a key, the pause
// that p starts and ends, and Esc handed back to the caller.
#pragma once

#include <cstdint>

#include "devices/devices.h"

namespace tarvo {

struct CalibrationRun;

// Key codes the run reacts to. The GUI toolkit reports letter keys as lower-case letters,
// with Shift or Caps Lock too: Shift+P pauses, and Shift+Y arrives as y.
constexpr int32_t kKeyEsc = 27;
constexpr int32_t kKeyPause = 112;  // p
constexpr int32_t kKeyAcceptUpper = 89;  // Y
constexpr int32_t kKeyAcceptLower = 121;  // y

// Waits `poll_wait_ms` for a key, a wait of purpose `poll`. On p, pauses: waits in steps of
// `pause_step_ms`, of purpose `pause_step`, until p or Esc, ignoring every other key. Leaves
// the outcome in `run.last_key`: 27 for Esc, in the poll or in the pause.
void poll_keys(CalibrationRun& run, KeyWait poll, int32_t poll_wait_ms, KeyWait pause_step, int32_t pause_step_ms);

}  // namespace tarvo

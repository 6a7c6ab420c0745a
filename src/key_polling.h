// The key poll that ends every pass of both live loops: a short wait for a key, the pause
// that p starts and ends, and Esc handed back to the caller.
#pragma once

#include <cstdint>

namespace tarvo {

struct CalibrationRun;

// Key codes the run reacts to. Only lower-case p pauses.
constexpr int32_t kKeyEsc = 27;
constexpr int32_t kKeyPause = 112;  // p
constexpr int32_t kKeyAcceptUpper = 89;  // Y
constexpr int32_t kKeyAcceptLower = 121;  // y

// Waits `poll_wait_ms` for a key. On p, pauses: waits in steps of `pause_step_ms` until p
// or Esc, ignoring every other key. Leaves the outcome in `run.last_key`: 27 for Esc, in the
// poll or in the pause.
void poll_keys(CalibrationRun& run, int32_t poll_wait_ms, int32_t pause_step_ms);

}  // namespace tarvo

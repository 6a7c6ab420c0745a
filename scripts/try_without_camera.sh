#!/usr/bin/env bash
# Calibrates from a synthetic recording, for trying the program without a camera: installs
# the dependencies, builds, writes the recording into out/recording/ and replays it from
# out/, with windows when a display is reachable and with --auto otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_dependencies.sh
# The same build folder as the tests, configured as they configure it.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target TarvoCam_Replay make_synthetic_recording
rm -rf out
mkdir -p out
./build/make_synthetic_recording out/recording
cd out
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "Press y at each offer (ten times), then Esc in the preview."
  exec ../build/TarvoCam_Replay recording/frame_%03d.png
fi
exec ../build/TarvoCam_Replay --auto recording/frame_%03d.png

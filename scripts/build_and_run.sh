#!/usr/bin/env bash
# Installs the dependencies, builds the programs and runs TarvoCam_Calibrate on camera 0.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_dependencies.sh
# The same build folder as the tests, configured as they configure it, so that switching
# between the scripts rebuilds nothing and never turns the tests off.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target TarvoCam_Calibrate
exec ./build/TarvoCam_Calibrate

#!/usr/bin/env bash
# Installs the dependencies, builds the programs and runs TarvoCam_Calibrate on camera 0.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_dependencies.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)" --target TarvoCam_Calibrate
exec ./build/TarvoCam_Calibrate

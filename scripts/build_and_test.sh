#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs all tests: the in-process and
# process tests, the window tests under Xvfb, and the same runs under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_dependencies.sh
jobs="$(nproc)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BUILD_TESTS=ON
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

# shellcheck source=../tests/sanitizer.env
source tests/sanitizer.env
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_SANITIZE=ON
cmake --build build-sanitize -j"$jobs"
# The studies' seeded slices and the whole hand-held video run, at four times their cost
# under the sanitizers, the same code as the tests beside them; they run in build/ above.
(cd build-sanitize && ctest --output-on-failure -L sanitize -j"$jobs" \
  -E '^(JudgementStudy\.AcceptsNoFocal|ModelStudy\.RefusesNoDescribed|RenderedStudy\.RefusesNoGood|HandsFree\.TakesOneViewFromEachHeldPoseOfAHandHeldVideo)')

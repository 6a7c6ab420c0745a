#!/usr/bin/env bash
# Installs the dependencies, builds the benchmark in Release and runs it. Arguments are passed
# on to the benchmark: --pair_seconds=S sets how long each case's rounds take (default 4), and
# Google Benchmark's own flags (--benchmark_filter=...) work as usual.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_dependencies.sh
cmake -S . -B build-benchmark -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_BENCHMARKS=ON -DTARVO_BUILD_TESTS=OFF
cmake --build build-benchmark -j"$(nproc)" --target tarvo_benchmark
exec ./build-benchmark/tarvo_benchmark "$@"

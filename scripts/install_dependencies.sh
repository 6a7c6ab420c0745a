#!/usr/bin/env bash
# Installs what building, running and testing the programs needs on Debian 12: the compiler,
# CMake, OpenCV, GoogleTest and Google Benchmark, an X server without a screen and a key
# sender for the window tests, strace for the tests that interrupt or fail the parameter-file
# save at a chosen system call, and a German locale for the decimal-comma test.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y \
  build-essential cmake pkg-config libopencv-dev libgtest-dev libbenchmark-dev \
  xvfb xdotool x11-utils imagemagick strace locales
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen
fi

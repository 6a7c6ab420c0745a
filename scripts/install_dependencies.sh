#!/usr/bin/env bash
# Installs what building, running and testing the programs needs on Debian 12: the compiler,
# CMake, OpenCV with its contrib modules (the ChArUco boards' markers), GoogleTest and Google
# Benchmark, cairo for the boards TarvoCam_Board draws, an X server without a screen and a key
# sender for the window tests, strace for the tests that slow, fail or interrupt a system call,
# Python's OpenCV for the README's Python example and the camera_info converter, PyYAML for the
# converter and ROS's camera calibration parsers for its test, and a German locale for the
# decimal-comma test, and OpenCV's sample chessboard pictures (opencv-doc) for the tests on real
# cameras. Does nothing (no apt-get at all) when everything is there already, so that the
# scripts stay fast in the development loop.
set -euo pipefail
packages=(
  build-essential cmake pkg-config libopencv-dev libopencv-contrib-dev libgtest-dev libbenchmark-dev
  libcairo2-dev
  xvfb xdotool x11-utils imagemagick strace python3-opencv python3-yaml
  python3-camera-calibration-parsers python3-sensor-msgs locales opencv-doc
)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing ${missing[*]}"
  $SUDO apt-get update
  $SUDO apt-get install -y "${packages[@]}"
fi

if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen
fi

#!/usr/bin/env bash
# TarvoCam_Replay with its real windows and real keys: a private Xvfb screen, keys sent to the
# windows with xdotool, the windows' pictures taken with ImageMagick's import.
#
#   windows_e2e.sh REPLAY_BIN RECORDING_BIN PICTURES_BIN
#
# REPLAY_BIN is TarvoCam_Replay, RECORDING_BIN make_synthetic_recording and PICTURES_BIN the
# picture helper built from tests/e2e/e2e_pictures.cc.
#
# Run 1 (the whole run): "Calibration" appears; y accepts views up to "Frame: 10"; p
#   pauses the collection (the picture stands still and y is ignored) and p resumes it; in the
#   preview both windows show 640 x 480 pictures, "Calibration" the raw frame and "Undistort"
#   that frame corrected with the parameter files the run wrote; p pauses and resumes the
#   preview; Esc ends the run with exit status 0, the whole transcript and no window left.
#   The collection takes Shift+Y (Shift reaches the program as a key of its own before the
#   y), the preview pauses on Shift+P (the toolkit reports it as p).
# Run 2: Esc during the collection ends the run with exit status 0, nothing printed after the
#   last "Frame:" line, and no file written.
# Run 6 (--guide): after four views, "Calibration" shows the collection guide (its status line
#   and its line about the board in view), and, on the frame with part of a board, the line
#   that says why the board is not found; Esc ends the run with the console of a run without
#   the guide.
# Run 7 (--model fisheye): a recording through a 160-degree equidistant lens; y accepts the ten
#   views; the distortion file holds the fisheye model's four coefficients under
#   Tarvo_Fisheye_Distortion; "Undistort" shows the raw frame corrected with cv::fisheye's maps
#   from the written files; Esc ends the run with exit status 0 and the whole transcript.
# Run 8 (--hands-free): a video of a hand-held board; no key is pressed. "Calibration" shows the
#   countdown while a new pose is held still; the ten views are taken by themselves, the run
#   calibrates and previews to the end of the video, and ends with exit status 0 and the whole
#   transcript.
# Runs 3 and 4: the X server killed during the collection and during the preview: the run
#   ends with exit status 1 and "ENoDisplay: the connection to the display was lost" as the
#   last line on standard output.
# Run 5 (starts): an X server that resets whenever its last client leaves (no -noreset), with
#   another client connecting and leaving in a loop; every one of STARTS starts of a
#   one-frame recording ends with its own failure line and exit status 1: the end of the
#   frames after a normal start, or ENoDisplay, never an abort by the GUI toolkit. About 0.8 s
#   a start.
#
# Keys reach the program asynchronously and a key pressed during the one-second offer of a
# view only ends the offer, so every key is sent again until its effect shows, within a
# deadline.
#
# Environment:
#   TARVO_E2E_PREVIEW_PNG=PATH  also writes the two preview windows' pictures side by side to
#                               PATH (docs/preview.png is made this way)
#   TARVO_E2E_GUIDE_PNG=PATH    also writes the picture of "Calibration" with the guide to PATH
#                               (docs/guide.png is made this way)
#   TARVO_E2E_DIAGNOSIS_PNG=PATH  also writes the picture of "Calibration" with the guide's line
#                               about why the board is not found to PATH (docs/board_not_found.png)
#   TARVO_E2E_FISHEYE_PNG=PATH  also writes run 7's two preview windows side by side to PATH
#                               (docs/fisheye_preview.png is made this way)
#   TARVO_E2E_HANDS_FREE_PNG=PATH  also writes run 8's picture of "Calibration" with the
#                               countdown to PATH (docs/hands_free.png is made this way)
#   TARVO_E2E_KEEP=1            keeps the working directory (screenshots, logs), passed or failed
#
# Exit status: 0 passed, 1 failed, 77 skipped (no Xvfb, xdotool, xwininfo or import, or no
# convert when the picture is asked for).
set -uo pipefail

readonly SKIP=77
readonly STEP_SECONDS=60
# A picture that has not changed for this long is paused: unpaused, the collection shows a
# new frame at least every offer (1 s) plus one search for the board, the preview every frame.
readonly STILL_MS=3000
# Frames without a whole board between two offers of a complete view, a multiple of 3: the
# search for the board takes about 0.1 to 0.2 s on such a frame, so about a second.
readonly FILLERS=6

if [ $# -ne 3 ]; then
  echo "usage: $0 REPLAY_BIN RECORDING_BIN PICTURES_BIN" >&2
  exit 2
fi
replay=$(realpath "$1")
recorder=$(realpath "$2")
pictures=$(realpath "$3")

for tool in Xvfb xdotool xwininfo import ${TARVO_E2E_PREVIEW_PNG:+convert} ${TARVO_E2E_GUIDE_PNG:+convert} \
  ${TARVO_E2E_DIAGNOSIS_PNG:+convert} ${TARVO_E2E_FISHEYE_PNG:+convert} ${TARVO_E2E_HANDS_FREE_PNG:+convert}; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (scripts/install_dependencies.sh installs xvfb, xdotool, x11-utils and imagemagick)"
    exit $SKIP
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo_e2e.XXXXXX")
# Xvfb makes /tmp/.X11-unix for its socket and leaves the folder behind; one that this test
# brought into being goes again when it is empty.
x11_socket_folder_existed=0
[ -e /tmp/.X11-unix ] && x11_socket_folder_existed=1
xvfb_pid=""
program_pid=""

cleanup() {
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
    kill "$program_pid" 2>/dev/null
    wait "$program_pid" 2>/dev/null
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  [ "$x11_socket_folder_existed" = 1 ] || rmdir /tmp/.X11-unix 2>/dev/null || true
  # The failure message above already shows the run's console; the screenshots and logs are
  # kept only on request, so that failing runs do not pile up in the temporary folder.
  if [ -z "${TARVO_E2E_KEEP:-}" ]; then
    rm -rf "$work"
  else
    echo "working directory kept: $work"
  fi
}
trap cleanup EXIT

# The run under test writes its console to $run_dir/stdout and $run_dir/stderr.
run_dir=""

fail() {
  echo "FAILED: $*"
  if [ -n "$run_dir" ]; then
    echo "--- standard output of the run (cat -A) ---"
    cat -A "$run_dir/stdout" 2>/dev/null
    echo "--- standard error of the run ---"
    cat "$run_dir/stderr" 2>/dev/null
    echo "---"
  fi
  exit 1
}

step() { echo "[$(date +%T)] $*"; }

# ---------------------------------------------------------------------------------------------
# The screen.

# 1920 x 1200: the two windows (each as wide as highgui's tool bar, about 1500 pixels, and
# 480 + 48 pixels high) one above the other, clear of the pointer in the middle of the screen.
# The arguments go to Xvfb: -noreset keeps the server from resetting whenever its last client
# leaves, which may happen between the program's own clients and the tools' (see run 5).
start_screen() {
  : >"$work/display"
  Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp "$@" 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  local deadline=$((SECONDS + 20))
  until grep -q '^[0-9]\+$' "$work/display" 2>/dev/null; do
    kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
    [ $SECONDS -lt $deadline ] || fail "Xvfb gave no display number within 20 s"
    sleep 0.1
  done
  DISPLAY=":$(head -n 1 "$work/display")"
  export DISPLAY
  # The program's windows on this X screen, whatever the caller's environment says.
  unset QT_QPA_PLATFORM WAYLAND_DISPLAY
  mkdir -p -m 700 "$work/xdg"
  export XDG_RUNTIME_DIR="$work/xdg"
  step "Xvfb $* on $DISPLAY"
}

# Kills the X server, as when the session that shows the windows drops.
kill_screen() {
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=""
}

# ---------------------------------------------------------------------------------------------
# The recording: make_synthetic_recording's frames laid out long enough for slow key play.

# Offers of a complete view in the collection part: room for ten acceptances and a pause even
# when most y's land between offers. What is left of them plays first in the preview.
readonly OFFERS=50

# make_synthetic_recording writes two empty frames, one partial board, the ten complete views,
# then the preview frames. The collection part here offers each complete view in turn with
# about a second of frames without a whole board between the offers, so that a p, an Esc or a
# y lands outside an offer about half of the time. The preview part cycles through the first
# three preview frames (boards that reach the edges, where the distortion shows most), so that
# the picture changes with every frame.
# make_sequence [NAME [RECORDER_OPTIONS...]] writes the recording $work/NAME (default
# "recording") and its sequence $work/NAME_sequence, and sets source_pattern and preview_frames.
make_sequence() {
  local name=${1:-recording}
  shift 1 2>/dev/null || shift $#
  "$recorder" "$work/$name" "$@" >"$work/recorder.log" 2>&1 || fail "make_synthetic_recording failed: $(cat "$work/recorder.log")"
  local count
  count=$(find "$work/$name" -name 'frame_*.png' | wc -l)
  [ "$count" -ge 16 ] || fail "the recording has only $count frames"
  local f=("$work/$name"/frame_*.png)
  local fillers=("${f[0]}" "${f[1]}" "${f[2]}")
  filler_frames=("${fillers[@]}")
  preview_frames=("${f[13]}" "${f[14]}" "${f[15]}")

  mkdir "$work/${name}_sequence"
  {
    local cycle i
    for ((cycle = 0; cycle < OFFERS; ++cycle)); do
      echo "${f[$((3 + cycle % 10))]}"
      for ((i = 0; i < FILLERS; ++i)); do echo "${fillers[$((i % 3))]}"; done
    done
    for ((i = 0; i < 3000; ++i)); do echo "${preview_frames[$((i % 3))]}"; done
  } | "$pictures" link "$work/${name}_sequence" || fail "cannot lay out the sequence"
  source_pattern="$work/${name}_sequence/frame_%05d.png"
  step "sequence: $OFFERS offers with $FILLERS frames between them, then 3000 preview frames"
}

# ---------------------------------------------------------------------------------------------
# The program and its console.

# Starts the program in the run directory $1, on the recording $2 (the sequence by default),
# with the options that follow.
start_program() {
  run_dir="$work/$1"
  mkdir -p "$run_dir/cwd"
  local source=${2:-$source_pattern}
  shift 2 2>/dev/null || shift $#
  (cd "$run_dir/cwd" && exec "$replay" "$@" "$source" >"$run_dir/stdout" 2>"$run_dir/stderr") &
  program_pid=$!
}

program_running() { kill -0 "$program_pid" 2>/dev/null; }

require_running() {
  program_running || fail "the program ended early: $*"
}

# Number of "Frame: N" lines printed so far.
frames_printed() {
  local count
  count=$(grep -c '^Frame: [0-9]*'$'\r''$' "$run_dir/stdout" 2>/dev/null)
  echo "${count:-0}"
}

# ---------------------------------------------------------------------------------------------
# Windows, keys and pictures.

# Prints the id of the shown window called exactly $1, if there is one.
window_id() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1; }

# Waits for the window called exactly $1; sets found_window to its id.
wait_for_window() {
  local name=$1 deadline=$((SECONDS + STEP_SECONDS))
  found_window=""
  while [ -z "$found_window" ]; do
    require_running "before the window \"$name\" appeared"
    [ $SECONDS -lt $deadline ] || fail "no window \"$name\" within $STEP_SECONDS s"
    sleep 0.1
    found_window=$(window_id "$name")
  done
}

# Moves window $1 to ($2, $3) and waits until it is there: without a window manager the
# program's windows all open at (0, 0), on top of one another.
place_window() {
  local id=$1 x=$2 y=$3 deadline=$((SECONDS + 10))
  xdotool windowmove "$id" "$x" "$y" 2>/dev/null
  until xwininfo -id "$id" 2>/dev/null | grep -q "Absolute upper-left Y: *$y\$"; do
    [ $SECONDS -lt $deadline ] || fail "window $id did not move to ($x, $y)"
    sleep 0.1
    xdotool windowmove "$id" "$x" "$y" 2>/dev/null
  done
}

# The key reaches the window that has the input focus; the window may already be gone when
# the key is released, so xdotool's complaints are of no interest.
send_key() { xdotool key --window "$calibration" "$1" >/dev/null 2>&1 || true; }

shot() { import -window "$1" "png:$2" 2>/dev/null; }

now_ms() {
  local microseconds=${EPOCHREALTIME//[!0-9]/}
  echo $((10#$microseconds / 1000))
}

# True when, within $3 seconds, the picture of window $1 stands still for STILL_MS;
# leaves the still picture in $2. A key sent just before may take effect a frame later, so
# the picture is watched, not compared once.
settles() {
  local id=$1 picture=$2 deadline=$(($(now_ms) + $3 * 1000)) next="$work/settles_next.png" since
  shot "$id" "$picture" || return 1
  since=$(now_ms)
  while [ "$(now_ms)" -lt "$deadline" ]; do
    sleep 0.25
    shot "$id" "$next" || return 1
    if "$pictures" same "$picture" "$next"; then
      [ $(($(now_ms) - since)) -ge "$STILL_MS" ] && return 0
    else
      mv "$next" "$picture"
      since=$(now_ms)
    fi
  done
  return 1
}

# Presses p (or the key $3) until the picture of window $1 stands still; leaves the paused
# picture in $2.
pause() {
  local id=$1 picture=$2 key=${3:-p} deadline=$((SECONDS + STEP_SECONDS))
  while :; do
    require_running "while pausing"
    [ $SECONDS -lt $deadline ] || fail "$key did not pause within $STEP_SECONDS s"
    send_key "$key"
    settles "$id" "$picture" $((STILL_MS / 1000 + 2)) && return 0
  done
}

# Presses p until the picture of window $1 differs from the paused picture $2.
resume() {
  local id=$1 paused=$2 now="$work/resume_now.png" deadline=$((SECONDS + STEP_SECONDS)) i
  while :; do
    require_running "while resuming"
    [ $SECONDS -lt $deadline ] || fail "p did not resume within $STEP_SECONDS s"
    send_key p
    for i in 1 2 3 4 5 6 7 8 9 10; do
      sleep 0.2
      shot "$id" "$now" && ! "$pictures" same "$paused" "$now" && return 0
    done
  done
}

# Presses key $2 until "Frame: $1" has been printed.
accept_views_until() {
  local target=$1 key=$2 deadline=$((SECONDS + STEP_SECONDS)) before i
  while [ "$(frames_printed)" -lt "$target" ]; do
    require_running "waiting for \"Frame: $target\""
    [ $SECONDS -lt $deadline ] || fail "no \"Frame: $target\" within $STEP_SECONDS s of pressing $key"
    before=$(frames_printed)
    send_key "$key"
    for i in 1 2 3 4 5 6; do
      sleep 0.1
      [ "$(frames_printed)" -gt "$before" ] && break
    done
  done
}

# Presses Esc until the program has ended.
escape_until_ended() {
  local deadline=$((SECONDS + STEP_SECONDS)) i
  while program_running; do
    [ $SECONDS -lt $deadline ] || fail "Esc did not end the program within $STEP_SECONDS s"
    send_key Escape
    for i in 1 2 3 4 5 6; do
      sleep 0.1
      program_running || break
    done
  done
  wait "$program_pid"
  exit_status=$?
  program_pid=""
}

# Waits until the program has ended by itself; sets exit_status.
wait_for_end() {
  local deadline=$((SECONDS + STEP_SECONDS))
  while program_running; do
    [ $SECONDS -lt $deadline ] || fail "the program did not end within $STEP_SECONDS s: $*"
    sleep 0.1
  done
  wait "$program_pid"
  exit_status=$?
  program_pid=""
}

# Fails unless the run's whole standard output matches the extended regular expression $1.
expect_transcript() {
  local out
  out=$(cat "$run_dir/stdout"; echo x)
  out=${out%x}
  [[ $out =~ $1 ]] || fail "unexpected console output"
}

# Sets lines to "Frames needed: 10", "Cells: 54" and "Frame: 1" to "Frame: $1", each ended by
# CR LF.
collection_lines() {
  lines=$'Frames needed: 10\r\nCells: 54\r\n'
  local k
  for ((k = 1; k <= $1; ++k)); do lines+="Frame: $k"$'\r\n'; done
}

# Parses the line of `e2e_pictures locate` into located_*.
read_location() {
  # shellcheck disable=SC2001 # the keys are words, not one fixed string
  read -r located_picture located_x located_y located_width located_height _ _ located_ring \
    <<<"$(sed 's/[a-z]*=//g' <<<"$1")"
}

# ---------------------------------------------------------------------------------------------
# Run 1: the whole run.

whole_run() {
  step "run 1: the whole run"
  start_program run1
  wait_for_window Calibration
  calibration=$found_window
  xdotool windowfocus "$calibration" 2>/dev/null
  step "window \"Calibration\" is $calibration"

  accept_views_until 3 y
  step "collection: y accepted 3 views; pausing"
  pause "$calibration" "$work/collection_paused.png"
  # Y is ignored while paused: the picture stays and no view is accepted.
  local accepted k
  accepted=$(frames_printed)
  for k in 1 2 3; do
    send_key y
    sleep 0.3
  done
  sleep 1
  [ "$(frames_printed)" -eq "$accepted" ] || fail "y accepted a view while the collection was paused"
  shot "$calibration" "$work/collection_paused_after_y.png" || fail "no screenshot of \"Calibration\""
  "$pictures" same "$work/collection_paused.png" "$work/collection_paused_after_y.png" ||
    fail "the picture changed while the collection was paused"
  resume "$calibration" "$work/collection_paused.png"
  step "collection: p paused and resumed; accepting views with Shift+Y"
  # The toolkit reports Shift on its own before the Y: it must not end the offer.
  accept_views_until 5 shift+y
  step "collection: Shift+Y accepted views; accepting the other views"
  accept_views_until 10 y

  wait_for_window Undistort
  local undistort=$found_window
  place_window "$undistort" 0 640
  step "preview: window \"Undistort\" is $undistort"
  # Both windows are still there once the preview runs.
  [ "$(window_id Calibration)" = "$calibration" ] || fail "the window \"Calibration\" is gone in the preview"
  local id width height
  for id in "$calibration" "$undistort"; do
    width=$(xwininfo -id "$id" | awk '$1 == "Width:" { print $2 }')
    height=$(xwininfo -id "$id" | awk '$1 == "Height:" { print $2 }')
    if ! [ "${width:-0}" -ge 640 ] || ! [ "${height:-0}" -ge 480 ]; then
      fail "window $id is $width x $height, too small for a 640 x 480 picture"
    fi
  done

  # The preview first plays what is left of the collection part of the sequence: up to
  # OFFERS * (FILLERS + 1) frames, without a key.
  local deadline=$((SECONDS + 2 * STEP_SECONDS))
  until shot "$calibration" "$work/preview_calibration.png" &&
    "$pictures" locate "$work/preview_calibration.png" "${preview_frames[@]}" >/dev/null; do
    require_running "before the preview frames"
    [ $SECONDS -lt $deadline ] || fail "\"Calibration\" showed no preview frame within $((2 * STEP_SECONDS)) s"
    sleep 0.2
  done
  # The toolkit reports Shift+P as p.
  pause "$calibration" "$work/preview_calibration.png" shift+p
  shot "$undistort" "$work/preview_undistort.png" || fail "no screenshot of \"Undistort\""
  step "preview: Shift+P paused"

  # "Calibration" shows one of the preview frames as it is, 1:1, and nothing more.
  local where
  where=$("$pictures" locate "$work/preview_calibration.png" "${preview_frames[@]}") ||
    fail "\"Calibration\" shows none of the preview frames 1:1 ($where)"
  read_location "$where"
  if [ "$located_width" != 640 ] || [ "$located_height" != 480 ] || [ "$located_ring" != plain ]; then
    fail "the picture in \"Calibration\" is not 640 x 480 ($where)"
  fi
  local raw=${preview_frames[$((located_picture - 1))]} calibration_x=$located_x calibration_y=$located_y
  # Where the picture lies in the window "Calibration", for the guide's run.
  picture_x=$located_x
  picture_y=$located_y
  step "preview: \"Calibration\" shows $(basename "$raw") at ($located_x, $located_y), $where"

  # "Undistort" shows that frame corrected with the files the run wrote, not the raw frame.
  if ! [ -s "$run_dir/cwd/Tarvo_Intrinsics.xml" ] || ! [ -s "$run_dir/cwd/Tarvo_Distortion.xml" ]; then
    fail "the parameter files are missing"
  fi
  "$pictures" undistort "$raw" "$run_dir/cwd/Tarvo_Intrinsics.xml" "$run_dir/cwd/Tarvo_Distortion.xml" \
    "$work/expected_undistort.png" || fail "cannot compute the corrected picture"
  where=$("$pictures" locate "$work/preview_undistort.png" "$work/expected_undistort.png") ||
    fail "\"Undistort\" does not show the frame corrected with the written parameters ($where)"
  read_location "$where"
  [ "$located_ring" = plain ] || fail "the picture in \"Undistort\" is not 640 x 480 ($where)"
  step "preview: \"Undistort\" shows it corrected at ($located_x, $located_y), $where"
  if where=$("$pictures" locate "$work/preview_undistort.png" "$raw"); then
    fail "\"Undistort\" shows the raw frame ($where)"
  fi

  if [ -n "${TARVO_E2E_PREVIEW_PNG:-}" ]; then
    # 256 colours: the frames' noise would make a lossless picture about 1 MB.
    "$pictures" side-by-side "$work/side_by_side.png" "$work/preview_calibration.png" "$calibration_x" \
      "$calibration_y" "$work/preview_undistort.png" "$located_x" "$located_y" 640 480 ||
      fail "cannot compose the preview picture"
    convert "$work/side_by_side.png" -colors 256 "PNG8:$TARVO_E2E_PREVIEW_PNG" ||
      fail "cannot write $TARVO_E2E_PREVIEW_PNG"
    step "wrote $TARVO_E2E_PREVIEW_PNG"
  fi

  resume "$calibration" "$work/preview_calibration.png"
  step "preview: resumed; pressing Esc"
  escape_until_ended
  [ "$exit_status" -eq 0 ] || fail "exit status $exit_status after Esc in the preview"
  collection_lines 10
  expect_transcript "^$lines"$'Calculating\\.\\.\\.\r\nRMS: [0-9]+[.,][0-9]{6}\r\nBuidling undistort map\\.\\.\\.\r\n$'
  local left
  left=$(xdotool search --name '^(Calibration|Undistort)$' 2>/dev/null)
  [ -z "$left" ] || fail "windows left after the end: $left"
  step "run 1 passed: exit status 0, full transcript, no window left"
}

# ---------------------------------------------------------------------------------------------
# Run 2: Esc during the collection.

escape_during_collection() {
  step "run 2: Esc during the collection"
  start_program run2
  wait_for_window Calibration
  calibration=$found_window
  xdotool windowfocus "$calibration" 2>/dev/null
  accept_views_until 2 y
  escape_until_ended
  [ "$exit_status" -eq 0 ] || fail "exit status $exit_status after Esc during the collection"
  # Nothing after the last view accepted (y was pressed until the second view; a late y may
  # have accepted one more).
  collection_lines "$(frames_printed)"
  expect_transcript "^$lines\$"
  local written
  written=$(ls -A "$run_dir/cwd")
  [ -z "$written" ] || fail "files written after Esc during the collection: $written"
  local left
  left=$(xdotool search --name '^(Calibration|Undistort)$' 2>/dev/null)
  [ -z "$left" ] || fail "windows left after the end: $left"
  step "run 2 passed: exit status 0, nothing after \"Frame: 2\", no file, no window left"
}

# ---------------------------------------------------------------------------------------------
# Run 6: the guide.

# The picture in "Calibration" lies where run 1 found it.
picture_x=""
picture_y=""

guided_run() {
  step "run 6: --guide"
  [ -n "$picture_x" ] || fail "run 1 did not find where the picture lies in \"Calibration\""
  start_program run6 "$source_pattern" --guide
  wait_for_window Calibration
  calibration=$found_window
  xdotool windowfocus "$calibration" 2>/dev/null
  accept_views_until 4 y
  # The picture of the fourth view stays up until the next pass has drawn the next frame.
  sleep 1
  # Without keys the offers show the next views for a second each, between frames without a
  # whole board: pictures are taken until one shows the guide's line about a board in view
  # (its band reaches far to the right; "No whole board in view" is short).
  local deadline=$((SECONDS + STEP_SECONDS)) found="" bands status board
  while [ -z "$found" ]; do
    require_running "while looking for the guide"
    [ $SECONDS -lt $deadline ] || fail "\"Calibration\" showed no board with the guide's line about it within $STEP_SECONDS s"
    shot "$calibration" "$work/guide_shot.png" || fail "no screenshot of \"Calibration\""
    bands=$("$pictures" guide "$work/guide_shot.png" "$picture_x" "$picture_y" 640 480 "$work/guide_picture.png") ||
      fail "cannot cut the picture out of the screenshot"
    read -r status board <<<"$(sed 's/[a-z]*=//g' <<<"$bands")"
    # The status line is always there: "4/10 views | tilt away: ..." or the like.
    [ "$status" -ge 100 ] || fail "the picture shows no status line ($bands)"
    if [ "$board" -ge 300 ]; then found=1; else sleep 0.2; fi
  done
  step "the guide is drawn: $bands"
  if [ -n "${TARVO_E2E_GUIDE_PNG:-}" ]; then
    convert "$work/guide_picture.png" -colors 256 "PNG8:$TARVO_E2E_GUIDE_PNG" || fail "cannot write $TARVO_E2E_GUIDE_PNG"
    step "wrote $TARVO_E2E_GUIDE_PNG"
  fi
  # Between the views, with no whole board in view, the guide's bottom line says why: the
  # window shows the very band the program's guide draws for the frame with part of a board
  # (the recording's third frame), whose line names its cause.
  local said=""
  deadline=$((SECONDS + STEP_SECONDS))
  until said=$("$pictures" guide-line "$work/guide_shot.png" "$picture_x" "$picture_y" "${filler_frames[2]}"); do
    require_running "while looking for the guide's line about the part of a board"
    [ $SECONDS -lt $deadline ] || fail "\"Calibration\" showed no line about the part of a board within $STEP_SECONDS s"
    sleep 0.1
    shot "$calibration" "$work/guide_shot.png" || fail "no screenshot of \"Calibration\""
  done
  [[ $said =~ outside|closer|blur|dark|glare|No\ board|--board ]] || fail "the guide's line names no cause: $said"
  step "the guide says why the board is not found: $said"
  if [ -n "${TARVO_E2E_DIAGNOSIS_PNG:-}" ]; then
    "$pictures" guide "$work/guide_shot.png" "$picture_x" "$picture_y" 640 480 "$work/diagnosis_picture.png" >/dev/null ||
      fail "cannot cut the picture out of the screenshot"
    convert "$work/diagnosis_picture.png" -colors 256 "PNG8:$TARVO_E2E_DIAGNOSIS_PNG" ||
      fail "cannot write $TARVO_E2E_DIAGNOSIS_PNG"
    step "wrote $TARVO_E2E_DIAGNOSIS_PNG"
  fi
  escape_until_ended
  [ "$exit_status" -eq 0 ] || fail "exit status $exit_status after Esc during the guided collection"
  # The console is that of a run without the guide.
  collection_lines "$(frames_printed)"
  expect_transcript "^$lines\$"
  step "run 6 passed: the guide drawn, the console that of a run without it"
}

# ---------------------------------------------------------------------------------------------
# Run 7 (--model fisheye): a recording through a 160-degree equidistant lens; y accepts the ten
#   views; the distortion file holds the fisheye model's four coefficients under
#   Tarvo_Fisheye_Distortion; "Undistort" shows the raw frame corrected with cv::fisheye's maps
#   from the written files; Esc ends the run with exit status 0 and the whole transcript.
# Runs 3 and 4: the X server killed during the collection and during the preview.

readonly LOST_LINE=$'ENoDisplay: the connection to the display was lost\r\n'

display_killed_during_collection() {
  step "run 3: the X server killed during the collection"
  start_program run3
  wait_for_window Calibration
  kill_screen
  wait_for_end "after the X server was killed during the collection"
  [ "$exit_status" -eq 1 ] || fail "exit status $exit_status after the X server was killed during the collection"
  collection_lines 0
  expect_transcript "^$lines$LOST_LINE\$"
  step "run 3 passed: exit status 1, the failure line last"
}

display_killed_during_preview() {
  step "run 4: the X server killed during the preview"
  start_program run4
  wait_for_window Calibration
  calibration=$found_window
  xdotool windowfocus "$calibration" 2>/dev/null
  accept_views_until 10 y
  wait_for_window Undistort
  kill_screen
  wait_for_end "after the X server was killed during the preview"
  [ "$exit_status" -eq 1 ] || fail "exit status $exit_status after the X server was killed during the preview"
  collection_lines 10
  expect_transcript "^$lines"$'Calculating\\.\\.\\.\r\nRMS: [0-9]+[.,][0-9]{6}\r\nBuidling undistort map\\.\\.\\.\r\n'"$LOST_LINE\$"
  step "run 4 passed: exit status 1, the failure line last"
}

# ---------------------------------------------------------------------------------------------
# Run 5: starts against an X server that resets whenever its last client leaves.

# A start whose reachability check disconnected just before the toolkit connected used to find
# the server resetting, and the toolkit aborted (about 1 start in 20 with the client loop).
readonly STARTS=40

starts_against_a_resetting_server() {
  step "run 5: $STARTS starts against an X server without -noreset"
  start_screen
  # Another client connecting and leaving: every time it is the last to leave, the server
  # resets.
  (while kill -0 "$xvfb_pid" 2>/dev/null; do xwininfo -root >/dev/null 2>&1; done) &
  local churn_pid=$! one_frame="$work/one_frame" i normal=0 no_display=0 last
  mkdir "$one_frame"
  ln -s "$(realpath "$work/recording/frame_000.png")" "$one_frame/frame_000.png"
  collection_lines 0
  local ends_of_frames="^$lines"'ECameraError: "[^"]*" delivered no more frames during view collection, after 0 of 10 views were accepted; the last picture it delivered was '$'[^\r\n]*\r\n$'
  local no_display_line="^$lines"$'ENoDisplay: [^\r\n]*\r\n$'
  for ((i = 1; i <= STARTS; ++i)); do
    start_program "start$i" "$one_frame/frame_%03d.png"
    wait_for_end "start $i against the resetting server"
    last=$(cat "$run_dir/stdout"; echo x)
    last=${last%x}
    [ "$exit_status" -eq 1 ] || fail "start $i: exit status $exit_status"
    if [[ $last =~ $ends_of_frames ]]; then
      normal=$((normal + 1))
    elif [[ $last =~ $no_display_line ]]; then
      no_display=$((no_display + 1))
    else
      fail "start $i: unexpected console output"
    fi
  done
  kill "$churn_pid" 2>/dev/null
  wait "$churn_pid" 2>/dev/null
  step "run 5 passed: $normal normal starts, $no_display ENoDisplay, no abort"
}

# ---------------------------------------------------------------------------------------------
# Run 7: the fisheye model on a recording through a 160-degree lens.

fisheye_run() {
  step "run 7: --model fisheye on a 160-degree lens"
  # The other runs keep the fixtures' recording.
  local saved_source=$source_pattern saved_preview=("${preview_frames[@]}")
  make_sequence fisheye_recording --lens equidistant --fov 160
  start_program run7 "$source_pattern" --model fisheye
  wait_for_window Calibration
  calibration=$found_window
  xdotool windowfocus "$calibration" 2>/dev/null
  # The finder takes longer on the fisheye frames: a deadline for every few views.
  accept_views_until 4 y
  accept_views_until 7 y
  accept_views_until 10 y
  wait_for_window Undistort
  local undistort=$found_window
  place_window "$undistort" 0 640
  local deadline=$((SECONDS + 2 * STEP_SECONDS))
  until shot "$calibration" "$work/fisheye_calibration.png" &&
    "$pictures" locate "$work/fisheye_calibration.png" "${preview_frames[@]}" >/dev/null; do
    require_running "before the preview frames"
    [ $SECONDS -lt $deadline ] || fail "\"Calibration\" showed no preview frame within $((2 * STEP_SECONDS)) s"
    sleep 0.2
  done
  pause "$calibration" "$work/fisheye_calibration.png"
  shot "$undistort" "$work/fisheye_undistort.png" || fail "no screenshot of \"Undistort\""

  grep -q '<Tarvo_Fisheye_Distortion type_id="opencv-matrix">' "$run_dir/cwd/Tarvo_Distortion.xml" ||
    fail "the distortion file holds no Tarvo_Fisheye_Distortion node"
  ! grep -q '<Tarvo_Distortion ' "$run_dir/cwd/Tarvo_Distortion.xml" ||
    fail "the fisheye distortion file holds a Tarvo_Distortion node"
  local where
  where=$("$pictures" locate "$work/fisheye_calibration.png" "${preview_frames[@]}") ||
    fail "\"Calibration\" shows none of the preview frames 1:1 ($where)"
  read_location "$where"
  local raw=${preview_frames[$((located_picture - 1))]} calibration_x=$located_x calibration_y=$located_y
  "$pictures" undistort "$raw" "$run_dir/cwd/Tarvo_Intrinsics.xml" "$run_dir/cwd/Tarvo_Distortion.xml" \
    "$work/fisheye_expected.png" || fail "cannot compute the corrected picture"
  where=$("$pictures" locate "$work/fisheye_undistort.png" "$work/fisheye_expected.png") ||
    fail "\"Undistort\" does not show the frame corrected with the written fisheye model ($where)"
  read_location "$where"
  step "preview: \"Undistort\" shows $(basename "$raw") corrected with the fisheye model, $where"
  if [ -n "${TARVO_E2E_FISHEYE_PNG:-}" ]; then
    "$pictures" side-by-side "$work/fisheye_side_by_side.png" "$work/fisheye_calibration.png" "$calibration_x" \
      "$calibration_y" "$work/fisheye_undistort.png" "$located_x" "$located_y" 640 480 ||
      fail "cannot compose the fisheye preview picture"
    convert "$work/fisheye_side_by_side.png" -colors 256 "PNG8:$TARVO_E2E_FISHEYE_PNG" ||
      fail "cannot write $TARVO_E2E_FISHEYE_PNG"
    step "wrote $TARVO_E2E_FISHEYE_PNG"
  fi
  resume "$calibration" "$work/fisheye_calibration.png"
  escape_until_ended
  [ "$exit_status" -eq 0 ] || fail "exit status $exit_status after Esc in the fisheye preview"
  collection_lines 10
  expect_transcript "^$lines"$'Calculating\\.\\.\\.\r\nRMS: [0-9]+[.,][0-9]{6}\r\nBuidling undistort map\\.\\.\\.\r\n$'
  source_pattern=$saved_source
  preview_frames=("${saved_preview[@]}")
  step "run 7 passed: the fisheye files and preview"
}

# ---------------------------------------------------------------------------------------------
# Run 8: hands-free on a video of a hand-held board, no key pressed.

hands_free_run() {
  step "run 8: --hands-free on a hand-held video"
  [ -n "$picture_x" ] || fail "run 1 did not find where the picture lies in \"Calibration\""
  "$recorder" "$work/hand_held" --hand-held >"$work/recorder.log" 2>&1 ||
    fail "make_synthetic_recording --hand-held failed: $(cat "$work/recorder.log")"
  start_program run8 "$work/hand_held/hand_held.avi" --hands-free
  wait_for_window Calibration
  calibration=$found_window
  # The countdown shows for half a second of the video on each new pose: pictures are taken
  # until one shows it.
  local deadline=$((SECONDS + 2 * STEP_SECONDS)) banner="" band white green
  while [ -z "$banner" ]; do
    program_running || break
    [ $SECONDS -lt $deadline ] || fail "\"Calibration\" showed no countdown within $((2 * STEP_SECONDS)) s"
    shot "$calibration" "$work/hands_free_shot.png" || continue
    read -r band white green <<<"$("$pictures" countdown "$work/hands_free_shot.png" "$picture_x" "$picture_y" \
      "$work/hands_free_picture.png" | sed 's/[a-z]*=//g')"
    if [ "${band:-0}" -ge 1000 ] && [ "${white:-0}" -ge 50 ]; then banner="band=$band white=$white"; fi
  done
  [ -n "$banner" ] || fail "the run ended before a screenshot showed the countdown"
  step "the countdown is drawn: $banner"
  if [ -n "${TARVO_E2E_HANDS_FREE_PNG:-}" ]; then
    convert "$work/hands_free_picture.png" -colors 256 "PNG8:$TARVO_E2E_HANDS_FREE_PNG" ||
      fail "cannot write $TARVO_E2E_HANDS_FREE_PNG"
    step "wrote $TARVO_E2E_HANDS_FREE_PNG"
  fi
  # No key: the views are taken by themselves, and the preview ends with the video.
  deadline=$((SECONDS + 4 * STEP_SECONDS))
  while program_running; do
    [ $SECONDS -lt $deadline ] || fail "the hands-free run did not end within $((4 * STEP_SECONDS)) s: $(tail -n 1 "$run_dir/stdout")"
    sleep 0.2
  done
  wait "$program_pid"
  exit_status=$?
  program_pid=""
  [ "$exit_status" -eq 0 ] || fail "exit status $exit_status after the hands-free run: $(tail -n 1 "$run_dir/stdout")"
  collection_lines 10
  expect_transcript "^$lines"$'Calculating\\.\\.\\.\r\nRMS: [0-9]+[.,][0-9]{6}\r\nBuidling undistort map\\.\\.\\.\r\n$'
  step "run 8 passed: ten views taken with no key, the countdown drawn"
}

start_screen -noreset
make_sequence
whole_run
escape_during_collection
guided_run
hands_free_run
fisheye_run
display_killed_during_collection
start_screen -noreset
display_killed_during_preview
starts_against_a_resetting_server
echo "PASSED"

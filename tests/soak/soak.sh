#!/usr/bin/env bash
# Soak: 10,000 frames without a whole board through the view collection, then the ten views,
# then 2,000 frames of preview, all in TarvoCam_Replay --auto, with the resident memory of the
# process sampled along the way. The memory must stay flat in both loops.
#
# usage: soak.sh TARVO_REPLAY MAKE_SYNTHETIC_RECORDING
set -euo pipefail
replay=$1
make_recording=$2
collection_frames=${TARVO_SOAK_COLLECTION_FRAMES:-10000}
preview_frames=${TARVO_SOAK_PREVIEW_FRAMES:-2000}
# Growth allowed between the first sample after warm-up and the end of a loop, in KiB.
allowed_growth_kib=${TARVO_SOAK_ALLOWED_GROWTH_KIB:-6144}

work=$(mktemp -d)
# Only a started replay is killed: "kill 0" would end the whole process group, CTest with it.
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
"$make_recording" "$work/recording" >/dev/null
mkdir "$work/sequence" "$work/run"

# A flat grey wall most of the time (the finder gives up quickly on it), every 100th frame
# the recording's textured empty frame and every 500th its partial board.
if command -v convert >/dev/null; then
  convert -size 640x480 xc:gray55 "PNG24:$work/flat.png"
else
  cp "$work/recording/frame_000.png" "$work/flat.png"
fi
n=0
link() { ln -s "$1" "$work/sequence/$(printf 'frame_%05d.png' "$n")"; n=$((n + 1)); }
for ((i = 0; i < collection_frames; i++)); do
  if ((i % 500 == 499)); then link "$work/recording/frame_002.png"
  elif ((i % 100 == 99)); then link "$work/recording/frame_000.png"
  else link "$work/flat.png"; fi
done
for ((i = 3; i <= 12; i++)); do link "$work/recording/$(printf 'frame_%03d.png' "$i")"; done
for ((i = 0; i < preview_frames; i++)); do link "$work/recording/$(printf 'frame_%03d.png' $((13 + i % 8)))"; done

(cd "$work/run" && exec "$replay" --auto "$work/sequence/frame_%05d.png" >"$work/out.txt" 2>"$work/err.txt") &
pid=$!
start=$(date +%s)
: >"$work/samples.txt"
# One sample a second: the phase (from the console lines so far) and the resident set.
while kill -0 "$pid" 2>/dev/null; do
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
  [ -n "$rss" ] || break
  phase=collection
  grep -q 'Buidling undistort map' "$work/out.txt" && phase=preview
  grep -q '^Calculating' "$work/out.txt" && [ "$phase" = collection ] && phase=calibration
  echo "$(($(date +%s) - start)) $phase $rss" >>"$work/samples.txt"
  sleep 1
done
status=0
wait "$pid" || status=$?
pid=""

echo "exit status $status after $(($(date +%s) - start)) s; console:"
tr -d '\r' <"$work/out.txt"
if [ "$status" -ne 0 ] || ! grep -q 'Buidling undistort map' "$work/out.txt"; then
  echo "FAIL: the soak run did not end normally"; cat "$work/err.txt"; exit 1
fi

# Per loop: the first sample after a tenth of the loop's samples (warm-up), the last, the
# smallest and the largest.
verdict=0
for phase in collection preview; do
  read -r count first last low high < <(awk -v p="$phase" '$2 == p {v[n++] = $3}
    END {if (n == 0) {print 0, 0, 0, 0, 0; exit}
         w = int(n / 10); lo = hi = v[w]; for (i = w; i < n; i++) {if (v[i] < lo) lo = v[i]; if (v[i] > hi) hi = v[i]}
         print n, v[w], v[n - 1], lo, hi}' "$work/samples.txt")
  echo "$phase: $count samples; resident memory after warm-up ${first} KiB, at the end ${last} KiB, range ${low}..${high} KiB"
  if [ "$count" -lt 3 ]; then echo "FAIL: too few samples of the $phase"; verdict=1; continue; fi
  if ((high - first > allowed_growth_kib)); then
    echo "FAIL: the $phase grew by $((high - first)) KiB (allowed $allowed_growth_kib)"; verdict=1
  fi
done
exit "$verdict"

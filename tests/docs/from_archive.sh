#!/usr/bin/env bash
# Runs the README's examples (the docs test) from the committed tree exported as a source
# archive holds it, on a machine without git: the export has no .git folder, and every git
# program on PATH is hidden in a mount namespace of this script's own. So a user who unpacks
# a release archive, or a "Download ZIP", gets the same examples run as a clone does.
# Needs root (or sudo) for the mount namespace. Leaves nothing behind: the export and its
# build folder go when the script ends, also when it fails.
#
# With --all it runs the README's whole test command (./scripts/build_and_test.sh) there
# instead, which takes as long as the test command itself. With --after-clone-run (CI, right
# after the test command ran in the clone) the README's fast loop, the unit tests once more,
# is the one example left out: the clone's docs test ran it on the same sources a moment
# before, and the examples that build show that the tree builds without git.
set -euo pipefail
what=docs
fast_loop_ran=0
case "${1:-}" in
  --all) what=all ;;
  --after-clone-run) fast_loop_ran=1 ;;
esac
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tarvo_archive_XXXXXX")"
trap '$SUDO rm -rf "$work"' EXIT
mkdir "$work/source"
git -C "$source_dir" archive --format=tar HEAD | tar -x -C "$work/source"
echo "Exported $(git -C "$source_dir" rev-parse --short HEAD) to $work/source"

mkdir "$work/hide"
$SUDO unshare --mount -- bash -euo pipefail -c '
  # Every program named git* on PATH is taken away by an overlay that whites it out; the
  # overlay lives in this namespace only, and its layers on a tmpfs that goes with it.
  mount -t tmpfs tarvo_hide "$2"
  for folder in $(type -ap git | xargs -r -n1 dirname | xargs -r readlink -f | sort -u); do
    layer="$2/$(echo "$folder" | tr / _)"
    mkdir -p "$layer/upper" "$layer/work"
    for program in "$folder"/git*; do mknod "$layer/upper/${program##*/}" c 0 0; done
    mount -t overlay tarvo_hide -o "lowerdir=$folder,upperdir=$layer/upper,workdir=$layer/work" "$folder"
  done
  hash -r
  if command -v git >/dev/null; then
    echo "git is still on PATH: $(command -v git)" >&2
    exit 1
  fi
  echo "git is not on PATH"
  cd "$1"
  [ ! -e .git ] || { echo "the export holds a .git folder" >&2; exit 1; }
  if [ "$3" = all ]; then
    ./scripts/build_and_test.sh 2>&1 | tee docs.log
    exit
  fi
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_BUILD_TESTS=ON
  cmake --build build -j"$(nproc)" --target TarvoCam_Replay make_synthetic_recording
  cd build
  TARVO_DOCS_FAST_LOOP_RAN="$4" ctest --output-on-failure -V -L docs 2>&1 | tee ../docs.log
' from_archive "$work/source" "$work/hide" "$what" "$fast_loop_ran"

# Every example ran: only the blocks that are no code and the test command itself (which
# is this CI) may be skipped. (With --all, ctest shows the examples' lines only on failure.)
if [ "$what" = docs ] && grep -F "[skipped]" "$work/source/docs.log" | grep -v -e ": no code$" -e "it is the CI itself" \
    -e "ran in the clone's docs test"; then
  echo "From the archive, the docs test skipped the examples above" >&2
  exit 1
fi

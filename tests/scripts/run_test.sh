#!/usr/bin/env bash
# scripts/run in a copy of the tree whose install-deps and build are stand-ins
# that note their call: without a display it says so and installs and builds
# nothing; with one it goes on to them and runs the program it built.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/kelvaro-run-script.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts"
cp "$repo/scripts/run" "$work/tree/scripts/run"
cat >"$work/tree/scripts/install-deps" <<'STUB'
#!/bin/sh
echo "install-deps $*" >>"$CALLS"
STUB
cat >"$work/tree/scripts/build" <<'STUB'
#!/bin/sh
echo "build" >>"$CALLS"
mkdir -p "$BUILD_DIR/src"
printf '#!/bin/sh\necho "kelvaro $*" >>"$CALLS"\n' >"$BUILD_DIR/src/kelvaro"
chmod +x "$BUILD_DIR/src/kelvaro"
STUB
chmod +x "$work/tree/scripts"/*
export CALLS="$work/calls" BUILD_DIR="$work/build"

fail() { echo "FAIL: $*" >&2; exit 1; }

for display in unset empty; do
  rm -f "$CALLS"
  if [ "$display" = unset ]; then
    status=0; env -u DISPLAY -u WAYLAND_DISPLAY "$work/tree/scripts/run" >"$work/out" 2>&1 || status=$?
  else
    status=0; env -u WAYLAND_DISPLAY DISPLAY= "$work/tree/scripts/run" >"$work/out" 2>&1 || status=$?
  fi
  [ "$status" -ne 0 ] || fail "DISPLAY $display: scripts/run ended with status 0"
  grep -q "no display is set" "$work/out" || { cat "$work/out" >&2; fail "DISPLAY $display: no word of the display"; }
  [ ! -e "$CALLS" ] || fail "DISPLAY $display: ran $(tr '\n' ' ' <"$CALLS")before checking the display"
done
echo "no display: stops before installing or building"

rm -f "$CALLS"
DISPLAY=:77 "$work/tree/scripts/run" --an-argument >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "with a display"; }
[ "$(cat "$CALLS")" = "install-deps run
build
kelvaro --an-argument" ] || fail "with a display: $(cat "$CALLS")"
echo "with a display: installs, builds and runs"

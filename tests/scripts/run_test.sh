#!/usr/bin/env bash
# scripts/run in a copy of the tree whose install-deps and build are stand-ins
# that note their call: without an X display named it says so and installs
# and builds nothing; with one that cannot be opened (a stand-in xdpyinfo
# opens only :77) it installs and builds nothing more; with one that opens it
# goes on to build and runs the program it built.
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
mkdir -p "$work/bin"
cat >"$work/bin/xdpyinfo" <<'STUB'
#!/bin/sh
[ "$DISPLAY" = :77 ] || { echo "xdpyinfo:  unable to open display \"$DISPLAY\"." >&2; exit 1; }
STUB
chmod +x "$work/tree/scripts"/* "$work/bin/xdpyinfo"
export CALLS="$work/calls" BUILD_DIR="$work/build" PATH="$work/bin:$PATH"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The case, what scripts/run must say, and what it may have run by then.
while IFS='|' read -r display says ran; do
  rm -f "$CALLS"
  case $display in
    unset) status=0; env -u DISPLAY -u WAYLAND_DISPLAY "$work/tree/scripts/run" >"$work/out" 2>&1 || status=$? ;;
    empty) status=0; env -u WAYLAND_DISPLAY DISPLAY= "$work/tree/scripts/run" >"$work/out" 2>&1 || status=$? ;;
    wayland) status=0; env -u DISPLAY WAYLAND_DISPLAY=wayland-0 "$work/tree/scripts/run" >"$work/out" 2>&1 \
      || status=$? ;;
    *) status=0; env -u WAYLAND_DISPLAY DISPLAY="$display" "$work/tree/scripts/run" >"$work/out" 2>&1 \
      || status=$? ;;
  esac
  [ "$status" -eq 1 ] || { cat "$work/out" >&2; fail "DISPLAY $display: scripts/run ended with status $status"; }
  grep -qF "$says" "$work/out" || { cat "$work/out" >&2; fail "DISPLAY $display: no word of the display"; }
  [ "$(cat "$CALLS" 2>/dev/null)" = "$ran" ] || fail "DISPLAY $display: ran $(tr '\n' ' ' <"$CALLS")"
done <<'CASES'
unset|no display is set (DISPLAY is not set)|
empty|no display is set (DISPLAY is not set)|
wayland|no X11 display is set (DISPLAY is not set; WAYLAND_DISPLAY=wayland-0 is|
:78|cannot open the X display ":78" named by DISPLAY|install-deps run
CASES
echo "no display, or one that cannot be opened: stops before building"

rm -f "$CALLS"
DISPLAY=:77 "$work/tree/scripts/run" --an-argument >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "with a display"; }
[ "$(cat "$CALLS")" = "install-deps run
build
kelvaro --an-argument" ] || fail "with a display: $(cat "$CALLS")"
echo "with a display: installs, builds and runs"

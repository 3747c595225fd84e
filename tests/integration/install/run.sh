#!/usr/bin/env bash
# Installs the built program into a temporary prefix and checks it as a
# desktop would see it: the menu entry validates, the seven icon sizes are
# what their folders say, the installed program starts from another folder and
# shows its window (under Xvfb, in a network namespace with only loopback),
# uninstalling removes everything, and the release archive holds the same
# layout. Usage: run.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
. "$source/scripts/netns-lib.sh"
netns_init
work=$NETNS_DIR

fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
cp "$build/install_manifest.txt" "$work/install_manifest.txt"

entry=$prefix/share/applications/com.kelvaro.desktop.desktop
[ -x "$prefix/bin/kelvaro" ] || fail "no executable in bin/"
desktop-file-validate "$entry" || fail "desktop entry does not validate"
grep -qx "Exec=$prefix/bin/kelvaro" "$entry" || fail "Exec does not name the installed program"
grep -qx "Name=Kelvaro" "$entry" || fail "wrong Name"
grep -qx "Icon=com.kelvaro.desktop" "$entry" || fail "wrong Icon"
grep -qx "Comment=Kelvaro desktop LAN remote agent." "$entry" || fail "wrong Comment"

# Each PNG's header (IHDR) carries its width and height.
python3 - "$prefix/share/icons/hicolor" <<'PY'
import struct, sys, pathlib
root = pathlib.Path(sys.argv[1])
for size in (16, 24, 32, 48, 64, 128, 256):
    png = root / f"{size}x{size}" / "apps" / "com.kelvaro.desktop.png"
    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", f"{png}: not a PNG"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    assert (width, height) == (size, size), f"{png}: {width}x{height}"
    assert depth == 8 and colour == 6, f"{png}: not 8-bit RGBA"
assert (root / "scalable/apps/com.kelvaro.desktop.svg").is_file()
print("icons ok")
PY

# The installed program, started from / with a fresh home, shows its window.
netns_create app
netns_start_holder app
home=$work/home
mkdir -p "$home" "$work/runtime"
chmod 700 "$work/runtime"
cat >"$work/session.sh" <<SH
#!/usr/bin/env bash
set -u
export HOME=$home XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$home/.config
export XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
unset APPDATA
# No tray host runs in this session: each start settles that at once.
export KELVARO_TRAY_HOST_WAIT_MS=0
# A free display: Xvfb picks the number and writes it to the pipe. It must
# not reset when its last client leaves (the first start, each xdotool
# call): a start that connects mid-reset cannot open the display.
mkfifo $work/display
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>$work/display >$work/xvfb.log 2>&1 &
xvfb=\$!
read -r -t 30 number <$work/display || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:\$number
cd /
settings=$home/.local/share/Kelvaro/desktop_settings.json
# A first start writes the default settings (which start hidden); the window
# is then asked to show at start.
"$prefix/bin/kelvaro" >$work/first.log 2>&1 &
agent=\$!
for i in \$(seq 1 600); do [ -s "\$settings" ] && break; sleep 0.1; done
kill \$agent 2>/dev/null; wait \$agent 2>/dev/null
python3 - "\$settings" <<'PY'
import json, sys
path = sys.argv[1]
with open(path) as f:
    settings = json.load(f)
settings["startHidden"] = False
with open(path, "w") as f:
    f.write(json.dumps(settings, indent=2))
PY
"$prefix/bin/kelvaro" >$work/agent.log 2>&1 &
agent=\$!
found=1
for i in \$(seq 1 600); do
  if xdotool search --onlyvisible --name '^Kelvaro\$' >/dev/null 2>&1; then found=0; break; fi
  kill -0 \$agent 2>/dev/null || break
  sleep 0.1
done
kill \$agent 2>/dev/null; wait \$agent 2>/dev/null
kill \$xvfb 2>/dev/null; wait \$xvfb 2>/dev/null
exit \$found
SH
chmod +x "$work/session.sh"
if ! command -v Xvfb >/dev/null; then netns_skip "Xvfb is not installed"; fi
# One session bus for both starts; each agent is this script's own child, so
# the first is gone (waited for by pid) before the second starts.
netns_run app dbus-run-session -- "$work/session.sh" || { cat "$work/agent.log" >&2; fail "the installed program showed no window"; }
[ -d "$home/.local/share/Kelvaro" ] || fail "no data folder in the home folder"
[ ! -e /Kelvaro ] || fail "something was written relative to the working folder"
# Autostart is on by default; its entry starts the installed program.
autostart=$home/.config/autostart/com.kelvaro.desktop.desktop
grep '^Exec=' "$autostart" | grep -qF "$prefix/bin/kelvaro" || fail "autostart entry does not start the installed program"

# Uninstalling is removing what the install wrote.
xargs -d '\n' rm -f <"$work/install_manifest.txt"
left=$(find "$prefix" -type f | wc -l)
[ "$left" -eq 0 ] || fail "$left files left after uninstalling"

# The release archive holds the installed layout.
staging=$work/staging
DESTDIR=$staging cmake --install "$build" --prefix /opt/kelvaro >/dev/null
archive=$(BUILD_DIR=$build "$source/scripts/release-archive" --no-build "$work/dist" | tail -1)
(cd "$staging/opt/kelvaro" && find . -mindepth 1 | sed 's#^\./##' | sort) >"$work/installed.txt"
tar -tzf "$archive" | sed 's#/$##' | sort >"$work/archived.txt"
grep -qx 'bin/kelvaro' "$work/archived.txt" || fail "archive names are not relative to the prefix"
diff -u "$work/installed.txt" "$work/archived.txt" || fail "archive layout differs from the install"
echo "install ok"

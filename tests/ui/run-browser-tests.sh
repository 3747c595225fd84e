#!/usr/bin/env bash
# Runs the page's browser tests: headless Chromium (playwright-core) against
# the page server given as $1. Where network namespaces can be made, the tests
# run inside one with only its own loopback and a private /run, so port 8711
# and the phone's WebSocket stay inside it and no system bus is reachable.
# Skips (77) when Chromium is missing.
set -euo pipefail
server=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
chromium=${KELVARO_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "SKIP: $chromium is not installed" >&2
  exit 77
fi
export KELVARO_PAGE_SERVER="$server" KELVARO_CHROMIUM="$chromium"
cd "$root"
tests=(node --test "$here/page.test.mjs")

probe="kvpage-probe-$$"
if [ "$(id -u)" -eq 0 ] && command -v nsenter >/dev/null && ip netns add "$probe" 2>/dev/null; then
  ip netns del "$probe"
  . "$root/scripts/netns-lib.sh"
  netns_init
  netns_create page
  netns_start_holder page
  netns_run page "${tests[@]}"
else
  echo "note: no network namespace; running on the machine's loopback" >&2
  "${tests[@]}"
fi

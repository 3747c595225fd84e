#!/usr/bin/env bash
# Runs the page's browser tests: headless Chromium (playwright-core) against
# the page server given as $1, which listens on 127.0.0.1 only and runs the
# agent's WebSocket server there too. With a second argument, only the test
# of that name runs: its title in lower case, every run of other characters
# than letters and digits written "_" (the name CTest gives it); it starts a
# page server and a browser of its own. Skips (77) when Chromium is missing.
# usage: run-browser-tests.sh PAGE_SERVER [CASE]
set -euo pipefail
server=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
chromium=${KELVARO_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "SKIP: $chromium is not installed" >&2
  exit 77
fi
export KELVARO_PAGE_SERVER="$server" KELVARO_CHROMIUM="$chromium"
cd "$here/../.."
if [ $# -lt 2 ]; then
  exec node --test "$here/page.test.mjs"
fi
# The name back as a pattern of the title; exactly one test must match it.
pattern="/^[^a-z0-9]*${2//_/[^a-z0-9]+}[^a-z0-9]*\$/i"
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
node --test --test-reporter=tap --test-name-pattern="$pattern" "$here/page.test.mjs" | tee "$report" || status=$?
[ "$status" -eq 0 ] || exit "$status"
grep -qx '# pass 1' "$report" || { echo "FAIL: page.test.mjs has no test named $2" >&2; exit 1; }

#!/usr/bin/env bash
# Runs the page's browser tests: headless Chromium (playwright-core) against
# the page server given as $1, which listens on 127.0.0.1 only and runs the
# agent's WebSocket server there too. Skips (77) when Chromium is missing.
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
exec node --test "$here/page.test.mjs"

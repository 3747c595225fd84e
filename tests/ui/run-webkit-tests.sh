#!/usr/bin/env bash
# Runs webkit_page_test.py against the built agent ($1), saving screenshots
# into $2, inside a network namespace that has only its own loopback and a
# private /run, so port 8711 stays inside it: the cases named after these two
# (every case when none is). Exits 77 (skipped) where namespaces cannot be
# created; the test itself exits 77 where Xvfb cannot run.
set -euo pipefail
agent=$(realpath "$1")
screens=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/netns-lib.sh"
netns_init
netns_create page
netns_start_holder page
netns_run page /usr/bin/python3 "$here/webkit_page_test.py" "$agent" "$screens" "$@"

#!/usr/bin/env bash
# Runs a test script (server_test.py unless another is named) against the
# built agent inside a network namespace that has only its own loopback and a
# private /run (no system bus of the host), so port 8711 and anything
# discovery might try stay inside it. Cases named after the script run alone
# (every case of the script when none is named). Exits 77 (skipped) where
# namespaces cannot be created.
# usage: run.sh AGENT [SCRIPT [CASE...]]
set -euo pipefail
agent=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
script="${2:-server_test.py}"
shift $(($# < 2 ? $# : 2))
. "$here/../../../scripts/netns-lib.sh"
netns_init
netns_create agent
netns_start_holder agent
netns_run agent /usr/bin/python3 "$here/$script" "$agent" "$@"

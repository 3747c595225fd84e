#!/usr/bin/env bash
# Runs shell_test.py against the built agent inside a network namespace that
# has only its own loopback and a private /run, so port 8711 and anything
# discovery might try stay inside it. Exits 77 (skipped) where namespaces
# cannot be created; the test itself exits 77 where Xvfb cannot run.
set -euo pipefail
agent=$(realpath "$1")
shift
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../scripts/netns-lib.sh"
netns_init
netns_create desk
netns_create lan
# A LAN interface and the system's Avahi daemon behind it, for the case that
# looks at every descriptor the agent holds while it advertises.
netns_link desk 10.77.3.1 lan 10.77.3.2
netns_start_holder desk
netns_start_avahi desk kv-desk
netns_run desk /usr/bin/python3 "$here/shell_test.py" "$agent" "$@"

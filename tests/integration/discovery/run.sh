#!/usr/bin/env bash
# Advertises through the real Avahi daemon and browses from a second host, both
# inside network namespaces joined by a veth pair: the advertisement must
# arrive whole, a TXT change must be seen, and stopping must withdraw it.
# usage: run.sh PATH/TO/discovery_advertiser
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
advertiser="$(realpath "${1:?usage: run.sh PATH/TO/discovery_advertiser}")"
. "$here/../../../scripts/netns-lib.sh"

netns_init
for tool in dbus-daemon avahi-daemon avahi-browse python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done

addr_adv=10.231.77.1
addr_browse=10.231.77.2
netns_create adv
netns_create browse
netns_link adv "$addr_adv" browse "$addr_browse"
netns_start_holder adv
netns_start_holder browse
netns_start_avahi adv kv-adv
netns_start_avahi browse kv-browse

control="$NETNS_DIR/control"
mkdir -p "$control"
netns_bg adv "$NETNS_DIR/advertiser.log" env -u HOSTNAME COMPUTERNAME="Lab Box" "$advertiser" "$control"
advertiser_pid=$NETNS_BG_PID

fail() {
  echo "FAIL: $*" >&2
  echo "--- advertiser log" >&2
  cat "$NETNS_DIR/advertiser.log" >&2 || true
  echo "--- avahi (advertising side)" >&2
  tail -n 30 "$NETNS_DIR/adv/avahi.log" >&2 || true
  exit 1
}

step() {
  local name="$1" i
  touch "$control/$name"
  for i in $(seq 1 200); do
    [ -e "$control/$name.done" ] && return 0
    kill -0 "$advertiser_pid" 2>/dev/null || fail "advertiser ended before step $name"
    sleep 0.05
  done
  fail "step $name did not finish"
}

# Browses until the check passes; a deadline only bounds a failing run.
expect_browse() {
  local i
  for i in $(seq 1 40); do
    netns_run browse avahi-browse -rpt _kelvaro._tcp >"$NETNS_DIR/browse.out" 2>"$NETNS_DIR/browse.err" || true
    if python3 "$here/check_browse.py" "$NETNS_DIR/browse.out" "$@" 2>"$NETNS_DIR/check.err"; then
      return 0
    fi
    sleep 0.5
  done
  cat "$NETNS_DIR/check.err" >&2
  return 1
}

instance="Kelvaro Lab Box"
host="kelvaro-lab-box.local"
base_txt='"agentVersion":"0.1.2","app":"kelvaro","deviceName":"Lab Box","platform":"windows","protocol":"websocket","securePairing":"qr_or_manual","v":"1"'

step advertise
grep -q '"state":"running"' "$control/advertise.done" || fail "advertising did not reach running: $(cat "$control/advertise.done")"
grep -q "\"host\":\"$addr_adv\"" "$control/advertise.done" || fail "the veth address was not chosen"
expect_browse present "$instance" "$host" "$addr_adv" 8711 \
  "{$base_txt,\"pairing\":\"enabled\",\"pairingExpiresAt\":\"1700000000000\"}" || fail "advertisement not seen as expected"
echo "advertisement seen"

step update
grep -q '"state":"running"' "$control/update.done" || fail "update did not stay running"
expect_browse present "$instance" "$host" "$addr_adv" 8711 "{$base_txt,\"pairing\":\"disabled\"}" ||
  fail "TXT change not seen"
echo "TXT change seen"

step stop
grep -q '"state":"stopped"' "$control/stop.done" || fail "stop did not reach stopped"
expect_browse absent "$instance" || fail "service still listed after stop"
echo "withdrawal seen"

# Another host takes the name meanwhile: the next advertisement must move to
# Avahi's alternative name and the monitor must report the rename.
netns_bg browse "$NETNS_DIR/publish.log" avahi-publish -s "$instance" _kelvaro._tcp 9999
for i in $(seq 1 40); do
  grep -q "Established under name" "$NETNS_DIR/publish.log" 2>/dev/null && break
  sleep 0.25
done
grep -q "Established under name" "$NETNS_DIR/publish.log" || fail "the competing service was not established"
step again
grep -q '"state":"running"' "$control/again.done" || fail "second advertisement did not reach running"
renamed="mDNS discovery renamed service from $instance._kelvaro._tcp.local. to $instance #2._kelvaro._tcp.local."
for i in $(seq 1 40); do
  grep -qF "$renamed" "$NETNS_DIR/advertiser.log" && break
  sleep 0.25
done
grep -qF "[kelvaro][discovery][warn] $renamed" "$NETNS_DIR/advertiser.log" || fail "rename not reported"
expect_browse present "$instance #2" "$host" "$addr_adv" 8711 "{$base_txt,\"pairing\":\"disabled\"}" ||
  fail "renamed service not seen"
echo "rename seen"

touch "$control/exit"
wait "$advertiser_pid" || fail "advertiser exited with an error"
grep -q "mDNS discovery advertising _kelvaro._tcp.local. on $addr_adv:8711." "$NETNS_DIR/advertiser.log" ||
  fail "advertising log line missing"
echo "PASS"

#!/usr/bin/env bash
# Advertises through the real Avahi daemon and browses from a second host, both
# inside network namespaces joined by a veth pair: the advertisement must
# arrive whole, a TXT change must be seen, a restart of the Avahi daemon must
# show in the status and end with the service advertised again, stopping must
# withdraw it, and name collisions with another host must end in Avahi's
# alternative names.
# usage: run.sh PATH/TO/discovery_advertiser VERSION
# (VERSION: the build's, as the TXT record names it)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
usage="usage: run.sh PATH/TO/discovery_advertiser VERSION"
advertiser="$(realpath "${1:?$usage}")"
version="${2:?$usage}"
. "$here/../../../scripts/netns-lib.sh"

netns_init
for tool in dbus-daemon avahi-daemon avahi-browse avahi-publish python3; do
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
netns_bg adv "$NETNS_DIR/advertiser.log" env -u HOSTNAME COMPUTERNAME="Lab Box" "$advertiser" "$control" \
  advertise close-pairing status status stop start stop start
advertiser_pid=$NETNS_BG_PID

fail() {
  echo "FAIL: $*" >&2
  echo "--- advertiser log" >&2
  cat "$NETNS_DIR/advertiser.log" >&2 || true
  echo "--- avahi (advertising side)" >&2
  tail -n 30 "$NETNS_DIR/adv/avahi.log" >&2 || true
  exit 1
}

# Runs the advertiser's next action and checks the state it reports.
step_number=0
step() {
  local state="$1" i
  step_number=$((step_number + 1))
  touch "$control/$step_number"
  for i in $(seq 1 600); do
    [ -e "$control/$step_number.done" ] && break
    kill -0 "$advertiser_pid" 2>/dev/null || fail "advertiser ended before step $step_number"
    sleep 0.05
  done
  [ -e "$control/$step_number.done" ] || fail "step $step_number did not finish"
  grep -q "\"state\":\"$state\"" "$control/$step_number.done" ||
    fail "step $step_number: expected state $state, got $(cat "$control/$step_number.done")"
}

# Browses until the check passes; the 30-second bound only ends a failing run
# (avahi-browse itself never finishes while the records keep changing).
expect_browse() {
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    netns_run browse timeout 5 avahi-browse -rpt _kelvaro._tcp >"$NETNS_DIR/browse.out" 2>"$NETNS_DIR/browse.err" || true
    if python3 "$here/check_browse.py" "$NETNS_DIR/browse.out" "$@" 2>"$NETNS_DIR/check.err"; then
      return 0
    fi
    sleep 0.5
  done
  cat "$NETNS_DIR/check.err" >&2
  return 1
}

# Waits for a line in the advertiser's console output.
expect_log() {
  local i
  for i in $(seq 1 120); do
    grep -qF "$1" "$NETNS_DIR/advertiser.log" && return 0
    sleep 0.25
  done
  return 1
}

# Starts a competing publisher on the browsing host and waits until it holds.
publish_competitor() {
  local log="$NETNS_DIR/publish-$1.log" i
  shift
  netns_bg browse "$log" avahi-publish "$@"
  for i in $(seq 1 120); do
    grep -q "Established under name" "$log" 2>/dev/null && return 0
    sleep 0.25
  done
  cat "$log" >&2
  fail "the competing record was not established"
}

instance="Kelvaro Lab Box"
host="kelvaro-lab-box.local"
type="_kelvaro._tcp.local."
base_txt='"agentVersion":"'$version'","app":"kelvaro","deviceName":"Lab Box","platform":"windows","protocol":"websocket","securePairing":"qr_or_manual","v":"1"'
closed_txt="{$base_txt,\"pairing\":\"disabled\"}"

step running
grep -q "\"host\":\"$addr_adv\"" "$control/1.done" || fail "the veth address was not chosen"
expect_browse present "$instance" "$host" "$addr_adv" 8711 \
  "{$base_txt,\"pairing\":\"enabled\",\"pairingExpiresAt\":\"1700000000000\"}" || fail "advertisement not seen as expected"
expect_log "[kelvaro][discovery] mDNS discovery advertising $type on $addr_adv:8711." || fail "advertising line missing"
echo "advertisement seen"

step running
expect_browse present "$instance" "$host" "$addr_adv" 8711 "$closed_txt" || fail "TXT change not seen"
echo "TXT change seen"

# The daemon goes away: the status and the log say so while it is gone, and
# the service is advertised again once it is back.
netns_stop_avahi adv || fail "avahi-daemon did not stop"
expect_log "[kelvaro][discovery][error] mDNS discovery error: Daemon connection failed" ||
  fail "the daemon going away was not logged"
step error
grep -q '"errorMessage":"mDNS discovery error: Daemon connection failed"' "$control/$step_number.done" ||
  fail "the status does not say why: $(cat "$control/$step_number.done")"
netns_start_avahi_daemon adv || fail "avahi-daemon did not start again"
expect_browse present "$instance" "$host" "$addr_adv" 8711 "$closed_txt" ||
  fail "advertisement not seen again after the daemon restart"
[ "$(grep -cF "mDNS discovery advertising $type on $addr_adv:8711." "$NETNS_DIR/advertiser.log")" -ge 2 ] ||
  fail "advertising again was not logged"
step running
echo "daemon restart survived"

step stopped
expect_browse absent "$instance" || fail "service still listed after stop"
echo "withdrawal seen"

# Another host holds the instance name: the service moves to "#2".
publish_competitor service -s "$instance" _kelvaro._tcp 9999
step running
expect_log "[kelvaro][discovery][warn] mDNS discovery renamed service from $instance.$type to $instance #2.$type." ||
  fail "rename not reported"
expect_browse present "$instance #2" "$host" "$addr_adv" 8711 "$closed_txt" || fail "renamed service not seen"
echo "service rename seen"

# Another host also holds the host name: after the second collision the host
# name moves too, so the advertisement settles instead of colliding forever.
step stopped
publish_competitor address -a -R "$host" "$addr_browse"
step running
expect_log "renamed service from $instance #2.$type to $instance #3.$type." || fail "second rename not reported"
expect_browse present "$instance #3" "kelvaro-lab-box-2.local" "$addr_adv" 8711 "$closed_txt" ||
  fail "service on the alternative host name not seen"
echo "host rename seen"

touch "$control/exit"
wait "$advertiser_pid" || fail "advertiser exited with an error"
echo "PASS"

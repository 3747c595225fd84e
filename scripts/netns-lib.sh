# Network-namespace helpers for integration tests. Nothing here touches the
# machine's real interfaces: every address, daemon and packet lives inside
# namespaces created by these functions, and netns_cleanup removes them.
#
# Usage (bash, as root):
#
#   . "$(dirname "$0")/../../scripts/netns-lib.sh"
#   netns_init                   # temp dir, EXIT trap; exits 77 (skip) when
#                                # namespaces cannot be created
#   netns_create a               # namespace "a" (real name in $(netns_name a))
#                                # with its own loopback up
#   netns_link a 10.77.0.1 b 10.77.0.2
#                                # veth pair between a and b; the interfaces
#                                # are called "kv-a" in a and "kv-b" in b
#   netns_start_holder a         # a process that keeps a private mount
#                                # namespace: tmpfs on /run, empty Avahi
#                                # static services, private X sockets and
#                                # compiled keymaps; netns_run uses it
#   netns_start_avahi a kv-a     # system D-Bus and avahi-daemon in a,
#                                # publishing only on interface kv-a
#   netns_stop_avahi a           # stops that avahi-daemon (D-Bus stays)
#   netns_start_avahi_daemon a   # starts it again
#   netns_run a CMD ARGS...      # CMD inside a (network and mount namespace)
#   netns_bg a LOGFILE CMD ...   # the same in the background; pid in $NETNS_BG_PID
#   netns_cleanup                # run by the EXIT trap: kills what was started
#                                # in the namespaces and deletes them
#
# Variables: NETNS_DIR (scratch dir, removed at cleanup unless NETNS_KEEP=1),
# NETNS_PREFIX (namespace name prefix, unique per run).
# The script that sources this file may set its own EXIT trap after
# netns_init if it calls netns_cleanup from it.

NETNS_SKIP_CODE=77
# Waits for a daemon to start or stop poll every 0.05 s this many times (60 s
# at least): only a hang ends one, however loaded the machine.
NETNS_WAIT_POLLS=1200
NETNS_PREFIX="${NETNS_PREFIX:-kvt$$}"
NETNS_DIR=""
NETNS_CREATED=()
declare -A NETNS_HOLDER
declare -A NETNS_AVAHI

netns_log() { echo "[netns] $*" >&2; }

netns_name() { echo "${NETNS_PREFIX}-$1"; }

netns_skip() {
  echo "SKIP: $*" >&2
  exit "$NETNS_SKIP_CODE"
}

netns_init() {
  if [ "$(id -u)" -ne 0 ]; then
    netns_skip "network namespaces need root (run the test as root)"
  fi
  for tool in ip nsenter; do
    command -v "$tool" >/dev/null 2>&1 || netns_skip "$tool is not installed"
  done
  local probe
  probe="$(netns_name probe)"
  if ! ip netns add "$probe" 2>/dev/null; then
    netns_skip "ip netns add failed: network namespaces cannot be created here"
  fi
  ip netns del "$probe" 2>/dev/null || true
  NETNS_DIR="$(mktemp -d /tmp/kelvaro-netns.XXXXXX)"
  trap netns_cleanup EXIT
  trap 'exit 130' INT TERM
}

netns_create() {
  local ns
  ns="$(netns_name "$1")"
  ip netns add "$ns" || return 1
  NETNS_CREATED+=("$ns")
  ip -n "$ns" link set lo up
}

netns_link() {
  local a="$1" addr_a="$2" b="$3" addr_b="$4"
  local ns_a ns_b
  ns_a="$(netns_name "$a")"
  ns_b="$(netns_name "$b")"
  # Created inside a, so the pair never exists in the root namespace.
  ip -n "$ns_a" link add "kv-$a" type veth peer name "kv-$b" netns "$ns_b" || return 1
  ip -n "$ns_a" addr add "$addr_a/24" dev "kv-$a"
  ip -n "$ns_b" addr add "$addr_b/24" dev "kv-$b"
  ip -n "$ns_a" link set "kv-$a" up multicast on
  ip -n "$ns_b" link set "kv-$b" up multicast on
}

netns_start_holder() {
  local name="$1" ns dir
  ns="$(netns_name "$name")"
  dir="$NETNS_DIR/$name"
  mkdir -p "$dir/avahi-services"
  : >"$dir/avahi-hosts"
  # ip netns exec gives the command a mount namespace of its own; the mounts
  # below stay there. The holder then sleeps so others can join it.
  ip netns exec "$ns" sh -c '
    set -e
    mount -t tmpfs -o mode=0755 kelvaro-run /run
    mkdir -p /run/dbus /run/avahi-daemon
    if [ -d /etc/avahi/services ]; then mount --bind "$1/avahi-services" /etc/avahi/services; fi
    if [ -f /etc/avahi/hosts ]; then mount --bind "$1/avahi-hosts" /etc/avahi/hosts; fi
    # An X server started here picks its display number among the sockets of
    # this network namespace only, so servers in other namespaces run at the
    # same time pick the same number. What they would share by that number,
    # the socket files and the keymap each compiles at start (a server whose
    # keymap another one replaced or removed exits), stays private here.
    mkdir -p -m 1777 /tmp/.X11-unix
    mount -t tmpfs -o mode=1777 kelvaro-x11 /tmp/.X11-unix
    if [ -d /var/lib/xkb ]; then mount -t tmpfs -o mode=0755 kelvaro-xkb /var/lib/xkb; fi
    touch "$1/holder-ready"
    exec sleep 2147483647
  ' holder "$dir" >"$dir/holder.log" 2>&1 &
  NETNS_HOLDER[$name]=$!
  local i
  for i in $(seq 1 "$NETNS_WAIT_POLLS"); do
    [ -e "$dir/holder-ready" ] && return 0
    kill -0 "${NETNS_HOLDER[$name]}" 2>/dev/null || break
    sleep 0.05
  done
  netns_log "holder of $name did not start:"
  cat "$dir/holder.log" >&2
  return 1
}

netns_run() {
  local name="$1"
  shift
  nsenter -t "${NETNS_HOLDER[$name]}" -m -n -- "$@"
}

netns_bg() {
  local name="$1" log="$2"
  shift 2
  nsenter -t "${NETNS_HOLDER[$name]}" -m -n -- "$@" >"$log" 2>&1 &
  NETNS_BG_PID=$!
}

netns_start_avahi() {
  local name="$1" iface="$2" dir
  dir="$NETNS_DIR/$name"
  cat >"$dir/avahi-daemon.conf" <<CONF
[server]
host-name=kvt-$name
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=$iface
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no

[reflector]
enable-reflector=no
CONF
  netns_bg "$name" "$dir/dbus.log" dbus-daemon --system --nofork --nopidfile
  local i
  for i in $(seq 1 "$NETNS_WAIT_POLLS"); do
    netns_run "$name" test -S /run/dbus/system_bus_socket && break
    sleep 0.05
  done
  netns_run "$name" test -S /run/dbus/system_bus_socket || {
    netns_log "D-Bus did not start in $name:"
    cat "$dir/dbus.log" >&2
    return 1
  }
  netns_start_avahi_daemon "$name"
}

# (Re)starts only the avahi-daemon of a namespace whose D-Bus runs.
netns_start_avahi_daemon() {
  local name="$1" dir i
  dir="$NETNS_DIR/$name"
  netns_bg "$name" "$dir/avahi.log" avahi-daemon -f "$dir/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits
  NETNS_AVAHI[$name]=$NETNS_BG_PID
  for i in $(seq 1 "$NETNS_WAIT_POLLS"); do
    grep -q "Server startup complete" "$dir/avahi.log" 2>/dev/null && return 0
    sleep 0.05
  done
  netns_log "avahi-daemon did not start in $name:"
  cat "$dir/avahi.log" >&2
  return 1
}

# Stops the avahi-daemon of a namespace and waits until it has gone.
netns_stop_avahi() {
  local name="$1" pid i
  pid="${NETNS_AVAHI[$name]:-}"
  [ -n "$pid" ] || return 1
  kill "$pid" 2>/dev/null || true
  for i in $(seq 1 "$NETNS_WAIT_POLLS"); do
    kill -0 "$pid" 2>/dev/null || { unset "NETNS_AVAHI[$name]"; return 0; }
    sleep 0.05
  done
  netns_log "avahi-daemon did not stop in $name"
  return 1
}

netns_cleanup() {
  local status=$?
  local ns pid
  for ns in "${NETNS_CREATED[@]}"; do
    # Every process in these namespaces was started by this script.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  for pid in "${NETNS_HOLDER[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.2
  for ns in "${NETNS_CREATED[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  NETNS_CREATED=()
  if [ -n "$NETNS_DIR" ] && [ "${NETNS_KEEP:-0}" != 1 ]; then rm -rf "$NETNS_DIR"; fi
  return $status
}

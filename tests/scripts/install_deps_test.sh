#!/usr/bin/env bash
# scripts/install-deps against a stand-in apt-get: while another install holds
# apt's lock the script waits and then installs; any other failure ends it at
# once. The stand-in behaves as apt-get does: "update" never waits for the
# lock, "install" waits only when given DPkg::Lock::Timeout.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/kelvaro-install-deps.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"

cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat >"$work/bin/npm" <<'STUB'
#!/bin/sh
exit 0
STUB
cat >"$work/bin/sudo" <<'STUB'
#!/bin/sh
exec "$@"
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$STUB_DIR/calls"
if [ -e "$STUB_DIR/unknown" ]; then echo "E: Unable to locate package nope" >&2; exit 100; fi
waits=0
for arg in "$@"; do case "$arg" in DPkg::Lock::Timeout=*) waits=1 ;; esac; done
case " $* " in *" install "*) ;; *) waits=0 ;; esac
while [ -e "$STUB_DIR/lock" ]; do
  if [ "$waits" -eq 0 ]; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    exit 100
  fi
  sleep 0.2
done
STUB
chmod +x "$work/bin"/*
export STUB_DIR="$work" PATH="$work/bin:$PATH"

fail() { echo "FAIL: $*" >&2; exit 1; }

# Held lock, released after two seconds.
touch "$work/lock"
(sleep 2 && rm -f "$work/lock") &
start=$SECONDS
"$repo/scripts/install-deps" test >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "install-deps failed while the lock was held"; }
[ $((SECONDS - start)) -lt 30 ] || fail "install-deps waited far longer than the lock was held"
grep -q " update" "$work/calls" || fail "no update"
grep -q "install .*libgtest-dev" "$work/calls" || fail "no install of the missing packages"
wait
echo "waited for the lock"

# A failure that is not the lock is reported at once.
: >"$work/calls"
touch "$work/unknown"
start=$SECONDS
if "$repo/scripts/install-deps" test >"$work/out" 2>&1; then fail "an apt failure was not reported"; fi
[ $((SECONDS - start)) -lt 3 ] || fail "install-deps retried a failure that is not the lock"
[ "$(wc -l <"$work/calls")" -eq 1 ] || fail "apt-get ran more than once"
echo "PASS"

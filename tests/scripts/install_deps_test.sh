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

# Held lock, released once the script has said it waits for it: it must then
# come back for it.
touch "$work/lock"
(
  until grep -q "waiting" "$work/out" 2>/dev/null; do sleep 0.1; done
  rm -f "$work/lock"
) &
releaser=$!
trap 'kill "$releaser" 2>/dev/null || true; rm -rf "$work"' EXIT
"$repo/scripts/install-deps" test >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "install-deps failed while the lock was held"; }
wait
[ "$(grep -c " update" "$work/calls")" -ge 2 ] || fail "the update refused for the lock was not retried"
grep -q "waiting" "$work/out" || fail "no word of the wait for the lock"
grep -q "install .*libgtest-dev" "$work/calls" || fail "no install of the missing packages"
echo "waited for the lock"

# A failure that is not the lock is reported at once: apt-get runs once, and
# nothing speaks of a wait.
: >"$work/calls"
touch "$work/unknown"
"$repo/scripts/install-deps" test >"$work/out" 2>&1 &
installer=$!
# A retry would go on for minutes: the second call is enough to know.
while kill -0 "$installer" 2>/dev/null && [ "$(wc -l <"$work/calls")" -le 1 ]; do sleep 0.1; done
if [ "$(wc -l <"$work/calls")" -gt 1 ]; then
  kill "$installer"
  fail "install-deps retried a failure that is not the lock"
fi
if wait "$installer"; then fail "an apt failure was not reported"; fi
grep -q "Unable to locate package nope" "$work/out" || fail "the apt failure was not shown"
! grep -q "waiting" "$work/out" || fail "install-deps waited on a failure that is not the lock"
echo "PASS"

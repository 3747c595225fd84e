#!/usr/bin/env bash
# Runs updates_test.py inside a network namespace with only its own loopback.
# A certificate authority made here is trusted by ordinary means: in the
# namespace's private mount namespace the system certificate bundle and the
# hosts file are replaced by bind mounts, so the probe uses the agent's normal
# HTTPS client with no test switch. The cases named after the six arguments
# run alone (every case when none is). Exits 77 (skipped) where namespaces or
# the tools cannot be had.
set -euo pipefail
probe=$(realpath "$1")
agent=$(realpath "$2")
# The feed address built into the agent: its host is served here too (at
# 127.0.0.3, where the test can make it hang).
feed_url="$3"
# The same agent built as the next release.
next_agent=$(realpath "$4")
# This build's version and the next release's, as CMake has them.
version="$5"
next_version="$6"
shift 6
feed_host="${feed_url#https://}"
feed_host="${feed_host%%/*}"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../../scripts/netns-lib.sh"
for tool in openssl minisign python3 Xvfb; do
  command -v "$tool" >/dev/null 2>&1 || netns_skip "$tool is not installed"
done
netns_init
work="$NETNS_DIR/work"
mkdir -p "$work"

# Test CA and two server certificates: one for the feed's host, one for a
# host the client never asks for.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kelvaro Test CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
for host in updates.kelvaro.test other.kelvaro.test; do
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$host" -keyout "$work/$host.key" -out "$work/$host.csr" 2>/dev/null
  names="DNS:$host"
  [ "$host" = updates.kelvaro.test ] && names="$names,DNS:$feed_host"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" >"$work/$host.ext"
  openssl x509 -req -in "$work/$host.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/$host.ext" -out "$work/$host.pem" 2>/dev/null
done
cat >"$work/hosts" <<HOSTS
127.0.0.1 localhost
127.0.0.1 updates.kelvaro.test
127.0.0.2 wrong.kelvaro.test
127.0.0.3 $feed_host
HOSTS

netns_create feed
netns_start_holder feed
netns_run feed mount --bind "$work/ca.pem" /etc/ssl/certs/ca-certificates.crt
netns_run feed mount --bind "$work/hosts" /etc/hosts
netns_run feed /usr/bin/python3 "$here/updates_test.py" "$probe" "$work" "$agent" "$feed_url" "$next_agent" \
  "$version" "$next_version" "$@"

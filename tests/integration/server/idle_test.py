"""Idle connections against the built agent while nothing crowds it: they
stay open for as long as the phone likes, known or not, while its host
answers; a peer whose host no longer answers at all is let go.

Usage (inside a network namespace with its loopback up, as root):
    idle_test.py <path-to-agent-binary> [case...]
"""

import contextlib
import ctypes
import os
import re
import socket
import subprocess
import sys
import time

from agent import PATIENCE, Phone, PORT, run_tests
from cases import registry

TESTS, test = registry()
IDLE_SECONDS = 5 * 60
PAIRED_IDLE_SECONDS = 10 * 60
# Only ends a hang: the agent lets go of a vanished peer within minutes.
VANISHED_PATIENCE = 5 * 60

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


@contextlib.contextmanager
def network_namespace(path):
    """Runs the block on this thread in the network namespace at `path`; a
    socket made there stays in it."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    other = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(other, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            yield
        finally:
            _libc.setns(own, CLONE_NEWNET)
    finally:
        os.close(own)
        os.close(other)


class Host:
    """A LAN host of its own: a network namespace linked to the agent's by a
    veth pair. Its link going down is a phone switched off or gone from the
    Wi-Fi: from then on nothing of it answers, and no word of its end reaches
    the agent."""

    AGENT_ADDRESS = "10.79.0.1"
    ADDRESS = "10.79.0.2"

    def __init__(self):
        self.name = "kelvaro-host-%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        try:
            for command in (["link", "add", "kv-lan", "type", "veth", "peer", "name", "kv-host",
                             "netns", self.name],
                            ["addr", "add", self.AGENT_ADDRESS + "/24", "dev", "kv-lan"],
                            ["link", "set", "kv-lan", "up"],
                            ["-n", self.name, "addr", "add", self.ADDRESS + "/24", "dev", "kv-host"],
                            ["-n", self.name, "link", "set", "kv-host", "up"]):
                subprocess.run(["ip"] + command, check=True)
        except Exception:
            self.remove()
            raise

    def phone(self):
        """A phone's connection from this host."""
        with network_namespace("/run/netns/" + self.name):
            sock = socket.socket()
        sock.settimeout(PATIENCE)
        sock.connect((self.AGENT_ADDRESS, PORT))
        return Phone(sock=sock)

    def vanish(self):
        subprocess.run(["ip", "-n", self.name, "link", "set", "kv-host", "down"], check=True)

    def remove(self):
        # The veth pair goes with the namespace.
        subprocess.run(["ip", "netns", "del", self.name], check=False)


def ended_lines(agent, peer):
    """The agent's lines that tell of the end of the connection from `peer`."""
    pattern = re.compile(r"(Client disconnected: |WebSocket client )%s\b" % re.escape(peer))
    return [line for line in agent.log() if pattern.search(line)]


def pair_once_renewed(phone, token):
    """Pairs once the agent has a live pairing session again. The one it
    started with lasts five minutes from its start, so it has run out by the
    end of the idle time; the shown window renews it (same token: the test's
    fixed one) a moment after it runs out, as it does for a user holding the
    QR code up. A phone that scans in that moment is told the token expired,
    and tries again."""
    deadline = time.time() + PATIENCE
    expired = 0
    while True:
        reply = phone.pair(token)
        if reply.get("code") != "expired_pairing_token" or time.time() > deadline:
            if expired:
                print("told the token expired %d times before the renewal" % expired, flush=True)
            return reply
        expired += 1
        time.sleep(0.1)


@test
def unknown_connections_idle_for_five_minutes_stay_open_and_can_pair(agent):
    # An app that connects on discovery and pairs when its user acts, and one
    # that has not even sent its WebSocket upgrade yet.
    handshaken = Phone()
    bare = socket.create_connection(("127.0.0.1", PORT))
    time.sleep(IDLE_SECONDS)  # the idle time is what is tested
    reply = pair_once_renewed(handshaken, agent.token)
    assert reply["ok"] is True, reply
    late = Phone(sock=bare)
    reply = late.pair(agent.token)
    assert reply["ok"] is True, reply
    for phone in (handshaken, late):
        assert phone.command("ping", id="after")["ok"] is True
        phone.close()
    assert not any("Under pressure" in line for line in agent.log())


@test
def peers_whose_host_vanished_are_let_go(agent):
    # One connection whose phone is not known and one paired phone, both idle
    # when their host vanishes without a word.
    host = Host()
    try:
        stranger = host.phone()
        known = host.phone()
        assert known.pair(agent.token)["ok"] is True
        assert known.command("ping", id="before")["ok"] is True
        peers = ["%s:%d" % (Host.ADDRESS, phone.ws.sock.getsockname()[1])
                 for phone in (stranger, known)]
        for peer in peers:
            agent.wait_for_line("Client connected: " + peer)
        host.vanish()
        vanished = time.time()
        # The phone is back at once, on another network, while the agent
        # still holds its old connection: it is served on its first try.
        back = Phone(source="127.0.0.2")
        back.device_id, back.auth_token = known.device_id, known.auth_token
        assert back.command("ping", id="back")["ok"] is True
        held = not any(ended_lines(agent, peer) for peer in peers)
        back.close()
        took = []
        for peer in peers:
            agent.wait_for_line("Client disconnected: " + peer, timeout=VANISHED_PATIENCE)
            took.append(time.time() - vanished)
            # Ended by the system's give-up, not by a close from the phone.
            assert any("WebSocket client %s error: " % peer in line
                       for line in ended_lines(agent, peer)), ended_lines(agent, peer)
        print("note: let go %.0f s and %.0f s after their host vanished; the phone was served "
              "again %s" % (took[0], took[1], "while its old connection was still held" if held
                            else "(its old connection had already gone)"))
    finally:
        host.remove()


@test
def paired_phone_idle_for_ten_minutes_stays_connected(agent):
    # From a host of its own, whose system answers the agent's probes.
    host = Host()
    try:
        phone = host.phone()
        assert phone.pair(agent.token)["ok"] is True
        peer = "%s:%d" % (Host.ADDRESS, phone.ws.sock.getsockname()[1])
        time.sleep(PAIRED_IDLE_SECONDS)  # the idle time is what is tested
        assert phone.command("ping", id="after")["ok"] is True
        assert not ended_lines(agent, peer), ended_lines(agent, peer)
        phone.close()
    finally:
        host.remove()


def main():
    return run_tests(TESTS, sys.argv[1], names=sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())

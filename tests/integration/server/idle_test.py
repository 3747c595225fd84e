"""Connections whose phone is not known yet, against the built agent while
nothing crowds it: they stay open for as long as the phone likes.

Usage (inside a network namespace with its loopback up):
    idle_test.py <path-to-agent-binary> [case...]
"""

import socket
import sys
import time

from agent import PATIENCE, Phone, PORT, run_tests
from cases import registry

TESTS, test = registry()
IDLE_SECONDS = 5 * 60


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


def main():
    return run_tests(TESTS, sys.argv[1], names=sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())

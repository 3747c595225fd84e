"""Phones typing, scrolling and clicking into the agent's own window, inside
the test's network namespace: with no tray host the window is shown and has
the keyboard focus, so every key a phone's keyboard_text injects would arrive
at the agent's page (and, with the pointer over the window, every wheel notch
and click).

Usage (inside a network namespace with its loopback up):
    window_input_test.py <path-to-agent-binary> [case...]
"""

import json
import subprocess
import sys
import threading
import time

import agent as agent_module
from agent import PATIENCE, Phone, run_tests
from cases import registry

TESTS, test = registry()
PHONES = 4
COMMANDS = 16_000
# What the flood may add to the agent's own memory. Every key used to queue in
# the agent until the window and its page took it (the display connection's
# queue, then the view's): 10,000 of these commands grew it by 65 MB, and with
# the agent starved of CPU 16,000 grew it by 84 MB. Presses into the window are
# now refused beyond a budget before they are made (+2 MB).
GROWTH_LIMIT_KB = 10 * 1024
DROP_LINE = "faster than it can take it"
# The reply to a command whose presses into the window were refused.
REFUSED = {"code": "native_error", "message": "SendInput failed.",
           "details": {"action": "keyboard", "adapter": "native", "code": "native_error",
                       "message": "SendInput failed.", "ok": False}}


def pointer_over_the_window(agent):
    """Puts the pointer over the agent's shown window, in the page's margin
    near its bottom left corner (no control there)."""
    env = {"DISPLAY": agent_module.DISPLAY}
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(agent.proc.pid)],
                           env=env, capture_output=True, text=True, check=True, timeout=PATIENCE).stdout.split()
    window = found[0]
    height = int(dict(line.split("=", 1) for line in subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", window], env=env, capture_output=True, text=True,
        check=True).stdout.split())["HEIGHT"])
    subprocess.run(["xdotool", "mousemove", "--sync", "--window", window, "4", str(height - 4)], env=env, check=True)


def at_pace(phone, kind, payload, per_second, seconds):
    """A person's pace: one command every 1/per_second s (never faster, also
    after a slow reply), each awaited; the replies that were not ok."""
    failed = []
    due = time.monotonic()
    for n in range(int(per_second * seconds)):
        reply = phone.command(kind, payload, id="%s%d" % (kind, n))
        if not reply.get("ok"):
            failed.append(reply)
        due = max(due + 1.0 / per_second, time.monotonic())
        time.sleep(max(0.0, due - time.monotonic()))
    return failed


@test
def a_person_typing_scrolling_and_clicking_in_the_shown_window_is_never_refused(agent):
    pointer_over_the_window(agent)
    phone = Phone()
    assert phone.pair(agent.token)["ok"] is True
    paces = [("keyboard_text", {"text": "k"}, 10, 30),      # 10 keys a second
             ("scroll", {"dy": -3}, 10, 15),                # three notches ten times a second
             ("scroll", {"dy": 3}, 5, 4),                   # twenty scrolls of three notches
             ("mouse_click", {"button": "left"}, 5, 20)]    # five clicks a second
    for kind, payload, per_second, seconds in paces:
        failed = at_pace(phone, kind, payload, per_second, seconds)
        assert not failed, "%s at %d a second: %d refused, %s" % (kind, per_second, len(failed), failed[:2])
    assert not any("faster than it can take it" in line for line in agent.log())
    phone.close()


@test
def a_phone_typing_into_the_shown_window_cannot_grow_the_agent(agent):
    boot = Phone()
    assert boot.pair(agent.token)["ok"] is True
    frame = json.dumps({"v": 1, "id": "t", "type": "keyboard_text", "deviceId": boot.device_id,
                        "authToken": boot.auth_token, "payload": {"text": "kelvaro"}})
    # Memory of the first commands (buffers, the phone's session) is not the page's.
    assert boot.command("keyboard_text", {"text": "k"})["ok"] is True
    before = agent.status("RssAnon")
    peak = [before]
    failures = []
    refused = []
    done = threading.Event()

    def sample():
        while not done.wait(0.01):
            peak[0] = max(peak[0], agent.status("RssAnon"))

    def type_text():
        try:
            phone = Phone()
            for _ in range(COMMANDS // PHONES):
                phone.send(frame)
                reply = phone.reply()
                if not reply.get("ok"):
                    assert {key: reply.get(key) for key in REFUSED} == REFUSED, reply
                    refused.append(reply)
            phone.close()
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    typists = [threading.Thread(target=type_text) for _ in range(PHONES)]
    for t in typists:
        t.start()
    for t in typists:
        t.join()
    done.set()
    sampler.join()
    assert not failures, failures[:3]
    grown = peak[0] - before
    print("note: %d keyboard_text commands into the shown window: the agent's own memory %d kB before, "
          "peak %d kB" % (COMMANDS, before, peak[0]))
    assert grown < GROWTH_LIMIT_KB, "the agent grew by %d kB" % grown
    # What the window could not take was refused, the phones were told, and
    # the agent says so once.
    assert refused, "no command was refused"
    agent.wait_for_line(DROP_LINE)
    assert sum(DROP_LINE in line for line in agent.log()) == 1, "one line for one flood"
    boot.close()


if __name__ == "__main__":
    sys.exit(run_tests(TESTS, sys.argv[1], names=sys.argv[2:]))

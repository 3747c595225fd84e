#!/usr/bin/env python3
"""Drives the native input functions through XTest on a private Xvfb display
and checks what a real X client and the server see.

usage: run_xtest.py <xtest_driver> <xtest_probe>
Exits 77 (skipped) only when Xvfb cannot be started.
"""
import json
import os
import queue
import select
import subprocess
import sys
import threading
import time

DRIVER, PROBE = sys.argv[1], sys.argv[2]
SKIP = 77
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def start_xvfb():
    """Starts Xvfb on a display number it picks itself (unix socket only)."""
    read_end, write_end = os.pipe()
    try:
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, pass_fds=(write_end,))
    except OSError as error:
        os.close(read_end)
        os.close(write_end)
        return None, None, f"Xvfb cannot be run: {error}"
    os.close(write_end)
    # The server writes its display number once it accepts connections (the
    # bound only ends a hang: a loaded machine may take long to start it).
    number = b""
    deadline = time.time() + 60
    while time.time() < deadline and not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], 0.2)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if not number.strip().isdigit():
        if server.poll() is None:
            server.kill()
        server.wait()
        return None, None, f"Xvfb did not start: {server.stderr.read().decode(errors='replace').strip()}"
    return server, ":" + number.decode().strip(), None


class Lines:
    """Reads a process's output lines on a thread."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))

    def take(self, count, timeout=5.0):
        got = []
        deadline = time.time() + timeout
        while len(got) < count and time.time() < deadline:
            try:
                got.append(self.lines.get(timeout=max(0.01, deadline - time.time())))
            except queue.Empty:
                break
        return got

    def drain(self, quiet=0.3):
        got = []
        while True:
            try:
                got.append(self.lines.get(timeout=quiet))
            except queue.Empty:
                return got

    def until(self, enough, timeout=30.0):
        """Lines until enough(lines) holds (or the time is up: a hang), then
        any that follow at once: the events an action must cause are waited
        for however slow the machine, and extra ones still show."""
        got = []
        deadline = time.time() + timeout
        while not enough(got) and time.time() < deadline:
            try:
                got.append(self.lines.get(timeout=max(0.01, deadline - time.time())))
            except queue.Empty:
                break
        return got + self.drain()


def main():
    server, display, why = start_xvfb()
    if server is None:
        print(f"SKIP: {why}", flush=True)
        return SKIP
    env = dict(os.environ, DISPLAY=display, LC_ALL="C.UTF-8")
    processes = [server]
    try:
        def start_probe(*geometry):
            """A probe (over the whole screen and focused, or placed where
            `geometry` says), its lines and its window: (base, mask, id)."""
            probe = subprocess.Popen([PROBE, *map(str, geometry)], env=env, stdout=subprocess.PIPE, text=True)
            processes.append(probe)
            lines = Lines(probe.stdout)
            ready = lines.take(1, timeout=30)
            check(len(ready) == 1 and ready[0].startswith("ready "), f"probe window is mapped: {ready}")
            return lines, tuple(int(field) for field in ready[0].split()[1:]) if ready else (0, 0, 0)

        probe_lines, screen_window = start_probe()

        def start_driver():
            """A driver (its own injector) and the call that sends it one request."""
            driver = subprocess.Popen([DRIVER], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            processes.append(driver)
            driver_lines = Lines(driver.stdout)

            def drive(**request):
                driver.stdin.write(json.dumps(request) + "\n")
                driver.stdin.flush()
                reply = driver_lines.take(1, timeout=30)
                return json.loads(reply[0]) if reply else {"ok": False, "message": "no reply"}
            return driver, drive

        driver, drive = start_driver()

        def pointer():
            out = subprocess.run(["xdotool", "getmouselocation"], env=env, capture_output=True, text=True).stdout
            fields = dict(part.split(":") for part in out.split())
            return int(fields["x"]), int(fields["y"])

        def probe_events(enough=lambda events: True):
            return probe_lines.until(enough)

        def at_least(count):
            return lambda events: len(events) >= count

        # Relative moves, as the pointer-move command makes them.
        subprocess.run(["xdotool", "mousemove", "100", "100"], env=env, check=True)
        reply = drive(op="move", dx=30, dy=-20)
        check(reply["ok"] and reply["message"] == "Moved mouse by dx=30, dy=-20.", f"move reply {reply}")
        check(pointer() == (130, 80), f"pointer moved by (30, -20): {pointer()}")
        drive(op="move", dx=2.5, dy=-2.5)
        check(pointer() == (133, 77), f"halves round away from zero: {pointer()}")

        # An absolute record spans 0..65535 over the screen.
        drive(op="absolute", x=32768, y=16384)
        check(pointer() == (512, 192), f"absolute move to the middle column: {pointer()}")

        probe_events()
        reply = drive(op="click", button="left", action="double_click")
        check(reply["ok"], f"double click reply {reply}")
        events = probe_events(at_least(4))
        check(events == ["button 1 press", "button 1 release"] * 2, f"double click seen: {events}")

        drive(op="click", button="right", action="down")
        drive(op="click", button="right", action="up")
        events = probe_events(at_least(2))
        check(events == ["button 3 press", "button 3 release"], f"right down and up seen: {events}")

        reply = drive(op="scroll", dx=-1, dy=2)
        check(reply["ok"] and reply["message"] == "Posted scroll dx=-1, dy=2.", f"scroll reply {reply}")
        events = probe_events(at_least(6))
        check(events == ["button 4 press", "button 4 release"] * 2 + ["button 6 press", "button 6 release"],
              f"two notches up, then one left: {events}")

        # Text, including characters no key of the layout types: more of them
        # than the injector borrows key codes for, so codes are reused.
        greek = "".join(chr(c) for c in range(0x03B1, 0x03CA) if c != 0x03C2)  # 24 letters
        hebrew = "".join(chr(c) for c in range(0x05D0, 0x05EB))  # 27 letters
        text = "Hi, w\u00f6rld \u20ac \U0001F600 \u00df \u0416!\n\u65e5\u672c\u8a9e " + greek + hebrew
        reply = drive(op="text", text=text)
        units = len(text.encode("utf-16-le")) // 2
        check(reply["ok"] and reply["message"] == f"Posted {units} UTF-16 unit(s).", f"text reply {reply}")
        def typed_text(lines):
            typed = ""
            for line in lines:
                parts = line.split(" ")
                if parts[0] == "key" and parts[3] != "-":
                    typed += bytes.fromhex(parts[3]).decode("utf-8")
            return typed

        typed = typed_text(probe_events(lambda events: len(typed_text(events)) >= len(text)))
        # The X client reads the line end as the Enter key.
        check(typed == text.replace("\n", "\r"), f"typed text reached the client: {typed!r}")

        reply = drive(op="chord", keys=["Ctrl", " A "])
        check(reply["ok"] and reply["message"] == "Posted shortcut Ctrl+ A .", f"chord reply {reply}")
        events = probe_events(lambda events: any(e.startswith("key a ") for e in events))
        ctrl_a = [e for e in events if e.startswith("key a ")]
        check(len(ctrl_a) == 1 and int(ctrl_a[0].split()[2]) & 4 and ctrl_a[0].split()[3] == "01",
              f"ctrl+a seen with Control held: {events}")

        drive(op="media", command="volume_up")
        drive(op="browser", action="back")
        drive(op="media", command="next")
        events = [" ".join(e.split()[:3]) for e in probe_events(at_least(5))]
        check(events == ["key XF86AudioRaiseVolume 0", "key Alt_L 0", "key Left 8", "key Shift_L 0", "key N 1"],
              f"media and browser keys seen: {events}")

        # After the chords every key is up again: plain text is not modified.
        drive(op="text", text="z")
        events = probe_events(at_least(1))
        check(events == ["key z 0 7a"], f"no key left down: {events}")

        # Presses into the agent's own windows are held to a budget where they
        # are made: 256 keys at once, then 11 a second; a wheel notch costs a
        # twentieth of a key. The driver is told the id range of a probe's
        # connection as the agent's: that probe's windows stand in for the
        # agent's. A second probe's small window lies over the top left corner,
        # without the focus. Each case has a driver of its own, whose budget is
        # whole.
        corner_lines, corner_window = start_probe(0, 0, 200, 200)
        screen, corner = screen_window[:2], corner_window[:2]
        keyboard_refused = {"ok": False, "action": "keyboard", "code": "native_error",
                            "message": "SendInput failed."}
        key_burst, key_rate = 256, 11
        notch_burst, notch_rate = 5120, 220

        def typed_after(own, pointer, *requests, focus=None):
            """What the probe over the screen sees of the requests (made with
            the windows of `own`'s connection as the agent's, the pointer at
            `pointer` and the focus on `focus`, that probe's window unless
            named), up to a plain "z" typed after them outside the agent's
            windows into that probe: its key event follows theirs. The replies,
            the events, how many seconds the requests took and how many floods
            were reported."""
            _, own_drive = start_driver()
            subprocess.run(["xdotool", "mousemove", *map(str, pointer)], env=env, check=True)
            own_drive(op="focus", to=screen_window[2] if focus is None else focus)
            own_drive(op="own", base=own[0], mask=own[1])
            started = time.time()
            replies = [own_drive(**request) for request in requests]
            took = time.time() - started
            floods = own_drive(op="own")["message"]
            own_drive(op="focus", to=screen_window[2])
            check(own_drive(op="text", text="z")["ok"], "a key outside the agent's windows passes")
            events = probe_events(lambda events: any(e.startswith("key z ") for e in events))
            return replies, events, took, floods

        over_screen, over_corner = (600, 500), (100, 100)
        replies, events, took, floods = typed_after(screen, over_screen, {"op": "text", "text": "a" * 2000})
        typed = sum(e.startswith("key a ") for e in events)
        check(replies == [keyboard_refused] and floods == "1", f"text over the budget fails, once reported: {replies}")
        check(key_burst <= typed <= key_burst + key_rate * (took + 1),
              f"{typed} of 2000 keys reached the window in {took:.1f} s: the burst, then the rate")
        check(events[-1] == "key z 0 7a", f"no key left down: {events[-3:]}")

        # A shortcut cut off by the budget lets go of its modifiers: the
        # display drops presses of a key already down, so only the budget
        # sees this Ctrl pressed 2000 times.
        replies, events, _, _ = typed_after(screen, over_screen, {"op": "chord", "keys": ["ctrl"] * 2000 + ["a"]})
        check(replies == [keyboard_refused], f"the chord over the budget fails: {replies}")
        check(events[-1] == "key z 0 7a", f"Ctrl is not left down: {events[-3:]}")

        # ... and only the refused caller's: another phone's Ctrl, held on
        # another thread, stays down through the refusal (its "c" comes with
        # Control) until that phone lets go.
        replies, events, _, _ = typed_after(
            screen, over_screen,
            {"op": "key", "vk": 0x11, "up": False, "caller": "a"},
            {"op": "text", "text": "a" * 2000, "caller": "b"},
            {"op": "own"},
            {"op": "text", "text": "c", "caller": "a"},
            {"op": "key", "vk": 0x11, "up": True, "caller": "a"})
        check(replies[1] == keyboard_refused and all(reply["ok"] for reply in replies[2:]),
              f"one caller refused, the other goes on: {replies}")
        typed_c = [e for e in events if e.startswith("key c ")]
        check(len(typed_c) == 1 and int(typed_c[0].split()[2]) & 4, f"the other caller's Ctrl held: {typed_c}")
        check(events[-1] == "key z 0 7a", f"no key left down: {events[-3:]}")

        # Keys go to the focus, whoever has the pointer: into the corner
        # probe's window only while it is focused, or while the focus follows
        # the pointer (PointerRoot) and the pointer is over it.
        for focus, counted in ((None, False), (corner_window[2], True), ("pointer_root", True)):
            replies, _, _, _ = typed_after(corner, over_corner, {"op": "text", "text": "a" * 2000}, focus=focus)
            check(replies == [keyboard_refused] if counted else replies[0]["ok"],
                  f"keys with the focus on {focus or 'the screen probe'} and the pointer over the corner probe, "
                  f"{'counted' if counted else 'not counted'}: {replies}")
        replies, _, _, _ = typed_after(corner, over_screen, {"op": "text", "text": "a" * 2000}, focus="pointer_root")
        check(replies[0]["ok"], f"keys under the pointer into another client's window pass: {replies}")

        # Buttons and wheel steps count where the pointer is; keys do not.
        scrolls = [{"op": "scroll", "dx": 0, "dy": 50}] * 120
        replies, events, took, _ = typed_after(corner, over_corner, *scrolls, {"op": "text", "text": "b" * 300})
        notches = sum(50 for reply in replies[:-1] if reply["ok"])
        check(replies[-1]["ok"] and not replies[-2]["ok"] and replies[-2]["action"] == "mouse",
              f"wheel steps over the budget fail, keys into another window pass: {replies[-2:]}")
        check(notch_burst - 50 < notches <= notch_burst + notch_rate * (took + 1),
              f"{notches} of 6000 wheel steps in {took:.1f} s")
        check(sum(e.startswith("key b ") for e in events) == 300, "keys into other windows all pass")
        replies, events, _, _ = typed_after(corner, over_screen, *scrolls)
        check(all(reply["ok"] for reply in replies), "wheel steps over another client's window all pass")
        check(events.count("button 4 press") == 6000, f"{events.count('button 4 press')} of 6000 wheel steps seen")

        # A server that goes away fails the events; the agent keeps running.
        # Pointer moves do not wait on the server, so the first one after the
        # loss is what must notice it.
        for _ in range(3):
            check(drive(op="move", dx=1, dy=0)["ok"], "moves succeed while the display is there")
        server.terminate()
        server.wait(timeout=10)
        reply = drive(op="move", dx=1, dy=1)
        check(reply == {"ok": False, "action": "mouse", "code": "native_error", "message": "SendInput failed."},
              f"the first move after the display is gone fails: {reply}")
        reply = drive(op="text", text="x")
        check(reply == {"ok": False, "action": "keyboard", "code": "native_error", "message": "SendInput failed."},
              f"text after the display is gone fails: {reply}")
        reply = drive(op="move", dx=1, dy=1)
        check(reply.get("action") == "mouse" and not reply["ok"], f"move after the display is gone fails: {reply}")
        check(driver.poll() is None, "driver is still running")
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.kill()
            process.wait()
    print("PASSED" if not failures else f"{len(failures)} FAILED", flush=True)
    return 1 if failures else 0


sys.exit(main())

#!/usr/bin/env python3
"""Phones' input into the agent's own shown window: a person's paces and
floods, against the built agent run as users run it (no tray host, so the
window is shown and focused; the pointer is put over it).

Run by scripts/bench-input inside a network namespace of its own, with a
private Xvfb display. Each case starts a fresh agent (a whole budget), pairs a
phone and sends its commands at the case's pace for the case's time, each
awaited (a person) or without waiting for the replies (a flood). Prints, for
each case, the commands made and refused, and the agent's own memory
(RssAnon: at the start, the peak, at the end).

usage: run_input_bench.py --agent BIN [--only CASE,...] [--scale F] [--out FILE]
  --scale 0.05 runs every case for a twentieth of its time (a quick check).
"""
import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration", "server"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import agent as agent_module  # noqa: E402
from agent import PATIENCE, Agent, Phone, Sampler, start_xvfb, stop_xvfb  # noqa: E402
from window_input_test import pointer_over_the_window  # noqa: E402

# name: (command, payload, per second, seconds, flood)
CASES = {
    "typing": ("keyboard_text", {"text": "k"}, 10, 600, False),
    "scrolling": ("scroll", {"dy": -3}, 10, 60, False),
    "scroll-burst": ("scroll", {"dy": -3}, 5, 4, False),
    "scroll-burst-far": ("scroll", {"dy": -120}, 5, 4, False),
    "clicking": ("mouse_click", {"button": "left"}, 5, 60, False),
    "key-flood": ("keyboard_text", {"text": "kelvaro"}, 300, 1800, True),
    "wheel-flood": ("scroll", {"dy": -3}, 300, 1800, True),
    "click-flood": ("mouse_click", {"button": "left"}, 300, 1800, True),
}


def log(text):
    print(text, file=sys.stderr, flush=True)


def paced(phone, kind, payload, count, per_second, flood):
    """Sends `count` commands at `per_second` (never faster, also after a slow
    reply); a person awaits each reply, a flood reads them on a thread. The
    replies' ok values."""
    frame = json.dumps({"v": 1, "id": "b", "type": kind, "deviceId": phone.device_id,
                        "authToken": phone.auth_token, "payload": payload})
    oks = []
    reader = None
    if flood:
        def read():
            for _ in range(count):
                oks.append(bool(phone.reply(timeout=PATIENCE).get("ok")))
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
    due = time.monotonic()
    for _ in range(count):
        phone.send(frame)
        if not flood:
            oks.append(bool(phone.reply().get("ok")))
        due = max(due + 1.0 / per_second, time.monotonic() - 1.0 if flood else time.monotonic())
        time.sleep(max(0.0, due - time.monotonic()))
    if reader:
        reader.join()
    return oks


def run_case(binary, name, scale):
    kind, payload, per_second, seconds, flood = CASES[name]
    count = max(1, int(per_second * seconds * scale))
    agent = Agent(binary).start()
    try:
        pointer_over_the_window(agent)
        phone = Phone()
        assert phone.pair(agent.token)["ok"] is True
        # The phone's session and the first injection's connection are not the window's.
        phone.command("pointer_move", {"dx": 0, "dy": 0})
        start = agent.status("RssAnon")
        peak = Sampler(agent, lambda agent: agent.status("RssAnon"), period=0.1)
        started = time.monotonic()
        oks = paced(phone, kind, payload, count, per_second, flood)
        took = time.monotonic() - started
        peak.stop()
        end = agent.status("RssAnon")
        highest = max(start, peak.peak, end)
        phone.close()
        result = {"case": name, "command": kind, "payload": payload, "per_second": per_second,
                  "seconds": round(took, 1), "made": sum(oks), "refused": len(oks) - sum(oks),
                  "rss_anon_kb": {"start": start, "peak": highest, "end": end}}
        log("%-12s %6d made %6d refused in %6.1f s; RssAnon %d kB start, %d peak, %d end" % (
            name, result["made"], result["refused"], took, start, highest, end))
        return result
    finally:
        agent.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--only", default=",".join(CASES))
    parser.add_argument("--scale", type=float, default=1.0, help="a share of every case's time")
    parser.add_argument("--out")
    args = parser.parse_args()
    names = [name for name in args.only.split(",") if name]
    unknown = [name for name in names if name not in CASES]
    if unknown:
        parser.error("unknown cases: %s (known: %s)" % (", ".join(unknown), ", ".join(CASES)))
    xvfb, agent_module.DISPLAY = start_xvfb()
    if xvfb is None:
        raise SystemExit("Xvfb cannot run here")
    try:
        results = [run_case(args.agent, name, args.scale) for name in names]
    finally:
        stop_xvfb(xvfb)
    print("%-12s %14s %8s %8s %8s  %s" % ("case", "made/refused", "seconds", "start", "peak", "end (RssAnon kB)"))
    for r in results:
        rss = r["rss_anon_kb"]
        print("%-12s %7d/%-6d %8.1f %8d %8d  %d" % (r["case"], r["made"], r["refused"], r["seconds"],
                                                   rss["start"], rss["peak"], rss["end"]))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())

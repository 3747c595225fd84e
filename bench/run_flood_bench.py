#!/usr/bin/env python3
"""A flood of connections against the built agent from several LAN hosts.

Run by scripts/bench-flood inside the phones' network namespace: the agent and
its Xvfb display run in the agent's namespace (entered through the holder
process given), each flooding host is a namespace of its own linked to the
agent's, and the phones probe from here. Under the flood it samples the
agent's own memory (RssAnon) and its open descriptors, and measures how long a
new phone takes to pair (connecting again whenever it is turned away) and how
long a paired phone, idle 5 s after connecting, waits for its answer.

usage: run_flood_bench.py --agent BIN --holder PID --flood BIN --hosts NS,NS,...
                          [--modes handshaken,bare,...] [--seconds S] [--rate R]
                          [--hold N] [--hard-limit N] [--out FILE]
"""
import argparse
import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration", "server"))
from agent import Agent, Sampler  # noqa: E402

PORT = 8711
AGENT_IP = "10.78.0.1"
PHONE_ADDRESSES = ["10.78.0.%d" % n for n in range(10, 250)]
PATIENCE = 60.0
KNOWN_IDLE = 5.0


def log(text):
    print(text, file=sys.stderr, flush=True)


def in_agent_namespace(holder, argv):
    return ["nsenter", "-t", str(holder), "-m", "-n", "--"] + argv


def start_xvfb(holder):
    read_end, write_end = os.pipe()
    server = subprocess.Popen(in_agent_namespace(holder, [
        "Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
        "-noreset"]), pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        raise SystemExit("Xvfb did not start")
    return server, ":" + number


class Addresses:
    """Hands out the phones' source addresses in turn: each phone alone at its own."""

    def __init__(self):
        self._lock = threading.Lock()
        self._next = 0

    def take(self):
        with self._lock:
            address = PHONE_ADDRESSES[self._next % len(PHONE_ADDRESSES)]
            self._next += 1
            return address


def connect(source, timeout):
    sock = socket.socket()
    sock.bind((source, 0))
    sock.settimeout(timeout)
    sock.connect((AGENT_IP, PORT))
    return websocket.create_connection("ws://%s:%d/" % (AGENT_IP, PORT), timeout=timeout,
                                       socket=sock)


def reply(ws):
    while True:
        opcode, data = ws.recv_data()
        if opcode != websocket.ABNF.OPCODE_TEXT:
            raise ConnectionError("opcode %d" % opcode)
        message = json.loads(data)
        if message.get("type") == "text_input_focus_changed":
            continue
        return message


def pair(token, source, timeout=10.0):
    ws = connect(source, timeout)
    try:
        ws.send(json.dumps({"v": 1, "id": "pair", "type": "pair_request",
                            "payload": {"pairingToken": token,
                                        "mobileDevice": {"name": "Bench Phone",
                                                         "platform": "android",
                                                         "appVersion": "9.9.9"}}}))
        message = reply(ws)
        if not message.get("ok"):
            raise RuntimeError("pairing refused: %s" % message.get("code"))
        return message["deviceId"], message["authToken"]
    finally:
        ws.close()


def until_done(attempt, deadline):
    """Runs attempt() until it returns without an exception (a phone connecting
    again after it was turned away); the tries it took and the last failure."""
    tries, failure = 0, None
    while time.time() < deadline:
        tries += 1
        try:
            return attempt(), tries, None
        except Exception as e:  # noqa: BLE001 - a turned-away try
            failure = repr(e)
            time.sleep(0.05)
    return None, tries, failure


class Probes:
    def __init__(self, token, credentials):
        self.token = token
        self.credentials = credentials
        self.addresses = Addresses()
        self.paired = []  # seconds to pair, failures as None
        self.served = []  # seconds waited beyond the idle time, failures as None
        self.tries = {"pair": [], "known": []}
        self.failures = []
        self._lock = threading.Lock()
        self._threads = []

    def pair_probe(self):
        started = time.time()
        source = self.addresses.take()
        result, tries, failure = until_done(lambda: pair(self.token, source), started + PATIENCE)
        with self._lock:
            self.paired.append(time.time() - started if result else None)
            self.tries["pair"].append(tries)
            if failure and not result:
                self.failures.append(failure)

    def known_probe(self, n):
        device_id, auth_token = self.credentials[n % len(self.credentials)]
        source = self.addresses.take()
        started = time.time()
        idled = [False]

        def attempt():
            ws = connect(source, 10.0)
            try:
                if not idled[0]:
                    idled[0] = True
                    time.sleep(KNOWN_IDLE)
                ws.send(json.dumps({"v": 1, "id": "k", "type": "ping", "deviceId": device_id,
                                    "authToken": auth_token}))
                message = reply(ws)
                if not message.get("ok"):
                    raise RuntimeError("ping refused: %s" % message.get("code"))
            finally:
                ws.close()
            return True

        result, tries, failure = until_done(attempt, started + PATIENCE + KNOWN_IDLE)
        with self._lock:
            self.served.append(time.time() - started - KNOWN_IDLE if result else None)
            self.tries["known"].append(tries)
            if failure and not result:
                self.failures.append(failure)

    def start(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self._threads.append(thread)

    def join(self):
        for thread in self._threads:
            thread.join()


def largest_hard_limit():
    """The largest hard limit of open files this process may set: the kernel's
    own (fs.nr_open) where it may raise its limits, else the one it has."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    with open("/proc/sys/fs/nr_open") as f:
        most = int(f.read())
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, most))
        return most
    except (ValueError, OSError):
        return hard


def summary(values):
    done = [v for v in values if v is not None]
    if not done:
        return {"count": len(values), "done": 0}
    return {"count": len(values), "done": len(done), "median_s": round(statistics.median(done), 2),
            "max_s": round(max(done), 2)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--holder", type=int, required=True)
    parser.add_argument("--flood", required=True)
    parser.add_argument("--hosts", required=True, help="the flooding hosts' namespaces, in order")
    parser.add_argument("--modes", default="handshaken,bare,mixed,handshaken")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rate", type=float, default=0, help="per host; 0 as fast as it can")
    parser.add_argument("--hold", type=int, default=15000, help="connections each host keeps open")
    parser.add_argument("--hard-limit", type=int, default=largest_hard_limit())
    parser.add_argument("--out")
    args = parser.parse_args()
    hosts = args.hosts.split(",")
    modes = args.modes.split(",")
    hard = args.hard_limit

    xvfb, display = start_xvfb(args.holder)
    agent = Agent(args.agent, token="dev-pairing-token-0001",
                  extra_env={"DISPLAY": display})
    agent_log = os.path.join(agent.home, "agent.log")
    limits = (1024, hard)
    with open(agent_log, "w") as out:
        proc = subprocess.Popen(in_agent_namespace(args.holder, [args.agent]), env=agent.env(),
                                stdout=out, stderr=subprocess.STDOUT,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                      limits))
    # Started in the agent's namespace, not by agent.start(): its status and
    # descriptors are read through the same object all the same.
    agent.proc = proc
    flooders = []
    samplers = []
    try:
        deadline = time.time() + PATIENCE
        while "WebSocket server listening" not in open(agent_log).read():
            if proc.poll() is not None or time.time() > deadline:
                raise SystemExit("agent did not start:\n" + open(agent_log).read())
            time.sleep(0.05)
        credentials = [pair(agent.token, PHONE_ADDRESSES[-1 - n]) for n in range(8)]
        time.sleep(2)
        idle = {"rss_anon_kb": agent.status("RssAnon"), "descriptors": agent.descriptors()}
        log("idle agent: %s" % idle)
        # The agent's own memory (kB) and its open descriptors, every 10 ms.
        memory = Sampler(agent, lambda sampled: sampled.status("RssAnon"), period=0.01, keep=True)
        held = Sampler(agent, Agent.descriptors, period=0.01, keep=True)
        samplers = [memory, held]

        # Phones at normal load first, then under the flood.
        calm = Probes(agent.token, credentials)
        for n in range(5):
            calm.start(calm.pair_probe)
            calm.start(calm.known_probe, n)
        calm.join()

        flood_started = time.time()
        for i, ns in enumerate(hosts):
            sources = ",".join("10.78.%d.%d" % (i + 1, n) for n in range(2, 52))
            command = ["ip", "netns", "exec", ns, args.flood, "--target=10.78.%d.1:%d" % (i + 1, PORT),
                       "--sources=" + sources, "--mode=" + modes[i % len(modes)],
                       "--rate=%g" % args.rate, "--hold=%d" % args.hold,
                       "--seconds=%g" % args.seconds]
            flooders.append(subprocess.Popen(command, stdout=subprocess.PIPE, text=True,
                                             preexec_fn=lambda: resource.setrlimit(
                                                 resource.RLIMIT_NOFILE, (hard, hard))))
        flood = Probes(agent.token, credentials)
        # A phone every second while the flood lasts, new and paired in turn.
        n = 0
        while time.time() < flood_started + args.seconds - KNOWN_IDLE:
            flood.start(flood.pair_probe)
            flood.start(flood.known_probe, n)
            n += 1
            time.sleep(1)
        results = []
        for flooder in flooders:
            out, _ = flooder.communicate(timeout=args.seconds + PATIENCE)
            results.append(json.loads(out.strip().splitlines()[-1]) if out.strip() else None)
        flood_ended = time.time()
        flood.join()
        time.sleep(10)
        after_kb = agent.status("RssAnon")
        memory_during = memory.between(flood_started, flood_ended)
        held_during = held.between(flood_started, flood_ended)
        lines = open(agent_log, errors="replace").read().splitlines()

        def count(text):
            return sum(text in line for line in lines)

        ceiling_lines = [line for line in lines if "At the ceiling" in line]
        pressure_lines = [line for line in lines if "Under pressure" in line]
        report = {
            "hard_limit": hard,
            "hosts": [{"mode": modes[i % len(modes)], **(r or {})} for i, r in enumerate(results)],
            "connections_per_second": round(sum((r or {}).get("connected", 0) for r in results)
                                            / max(1e-9, flood_ended - flood_started)),
            "idle": idle,
            "rss_anon_kb": {"median": statistics.median(memory_during),
                            "max": max(memory_during), "after_10s": after_kb},
            "vm_hwm_kb": agent.status("VmHWM"),
            "descriptors": {"median": statistics.median(held_during), "max": max(held_during)},
            "too_many_open_files": count("Too many open files"),
            "at_the_ceiling_lines": len(ceiling_lines),
            "first_ceiling_line": ceiling_lines[0].split("] ", 1)[-1] if ceiling_lines else None,
            "first_pressure_line": pressure_lines[0].split("] ", 1)[-1] if pressure_lines else None,
            "calm": {"pair": summary(calm.paired), "known_served": summary(calm.served)},
            "flood": {"pair": summary(flood.paired), "known_served": summary(flood.served),
                      "pair_tries_max": max(flood.tries["pair"] or [0]),
                      "known_tries_max": max(flood.tries["known"] or [0]),
                      "failures": flood.failures[:5]},
            "load_average": open("/proc/loadavg").read().split()[:3],
        }
        text = json.dumps(report, indent=2)
        print(text)
        if args.out:
            with open(args.out, "w") as f:
                f.write(text + "\n")
    finally:
        for flooder in flooders:
            if flooder.poll() is None:
                flooder.send_signal(signal.SIGTERM)
                flooder.wait()
        for sampler in samplers:
            sampler.stop()
        agent.cleanup()
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()

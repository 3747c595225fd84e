#!/usr/bin/env python3
"""Benchmark of the built agent against a bare Beast echo server, in one run.

Runs inside the network namespace that scripts/bench-agent creates. The agent
is started as a user runs it: a seeded data folder with trusted devices, its
console output going to a file, and (for the real-input cases) a private Xvfb
display that its XTest events reach. Every case alternates echo and agent runs
and reports the median run of each side.

usage: run_agent_bench.py --agent BIN --client BIN --echo BIN
                          [--rounds N] [--fleet-seconds S] [--out FILE]
"""
import argparse
import hashlib
import json
import os
import shutil
import base64
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

AGENT_PORT = 8711
ECHO_PORT = 8712
PATIENCE = 30.0
FLEET_PHONES = 200

# The integration tests' way of running the agent: the same settings (discovery
# off, native input on) and the same private Xvfb display.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration", "server"))
from agent import DEFAULT_SETTINGS as SETTINGS  # noqa: E402
from server_test import start_xvfb as start_test_xvfb  # noqa: E402


def log(text):
    print(text, file=sys.stderr, flush=True)


def device_id(n):
    return "00000000-0000-4000-8000-%012d" % n


def token(n):
    return "bench-token-%06d-abcdefghijklmnopqrstuvwxyz" % n


def frame(kind, n, payload=None, id="b"):
    f = {"v": 1, "id": id, "type": kind, "deviceId": device_id(n), "authToken": token(n)}
    if payload is not None:
        f["payload"] = payload
    return json.dumps(f, separators=(",", ":"))


class Workspace:
    """Scratch files: the frames and the seeded home folders."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kelvaro-bench-")

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, lines):
        with open(self.path(name), "w") as f:
            f.write("\n".join(lines) + "\n")
        return self.path(name)

    def seeded_home(self, name):
        """A home folder whose data folder trusts device 0 (the single phone)
        and devices 1..200 (the fleet), all last seen long ago."""
        home = self.path(name)
        data = os.path.join(home, ".local", "share", "Kelvaro")
        os.makedirs(data, mode=0o700)
        for folder in (os.path.join(home, ".local"), os.path.join(home, ".local", "share"), data):
            os.chmod(folder, 0o700)
        with open(os.path.join(data, "desktop_settings.json"), "w") as f:
            json.dump(SETTINGS, f, indent=2)
        devices = {}
        for n in range(FLEET_PHONES + 1):
            devices[device_id(n)] = {
                "deviceId": device_id(n), "displayName": "Bench Phone %d" % n, "platform": "android",
                "authTokenHash": hashlib.sha256(token(n).encode()).hexdigest(),
                "createdAt": 1, "lastSeenAt": 1, "revoked": False}
        with open(os.path.join(data, "trusted_devices.json"), "w") as f:
            json.dump(devices, f, indent=2)
        return home

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def start_xvfb():
    server, display = start_test_xvfb()
    if server is None:
        raise SystemExit("Xvfb did not start")
    return server, display


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Agent:
    def __init__(self, binary, home, log_path, display=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "HOSTNAME": "bench-desktop",
               "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/kelvaro-bench-bus"}
        if display:
            env["DISPLAY"] = display
        self.log_path = log_path
        self.out = open(log_path, "ab")
        self.proc = subprocess.Popen([binary], env=env, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + PATIENCE
        while time.time() < deadline:
            with open(log_path, "rb") as f:
                if b"WebSocket server listening on" in f.read():
                    return
            if self.proc.poll() is not None:
                raise SystemExit("agent exited early; see " + log_path)
            time.sleep(0.02)
        raise SystemExit("agent did not start; see " + log_path)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def stop(self):
        stop(self.proc)
        self.out.close()


def client(args, *argv):
    out = subprocess.run([args.client, *argv], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit("client failed: %s %s" % (" ".join(argv), out.stderr.strip()))
    return json.loads(out.stdout)


def cpu_ns(pid):
    """CPU time of every thread of a process so far, in nanoseconds."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def rtt(args, pid, port, frames, warmup, warmup_replies, in_flight):
    before = cpu_ns(pid)
    result = client(args, "rtt", "--port=%d" % port, "--frame=" + frames, "--warmup=" + warmup,
                    "--warmup-replies=%d" % warmup_replies, "--in-flight=%d" % in_flight,
                    "--count=%d" % (20000 if in_flight == 1 else 200000), "--seconds=2")
    # The server's own CPU per reply: what it costs, whatever else the machine does.
    result["server_cpu_us_per_msg"] = (cpu_ns(pid) - before) / 1e3 / max(result["replies"], 1)
    return result


class StuckPhones:
    """Paired phones that send a ping 60 times a second and never read a reply:
    what the agent does with them is what the fleet's figures show."""

    def __init__(self, port, count):
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(port, n), daemon=True)
                        for n in range(count)]
        for t in self.threads:
            t.start()

    def run(self, port, n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
        s.recv(4096)
        payload = frame("ping", n).encode()
        mask = os.urandom(4)
        header = bytes([0x81, 0xFE]) + len(payload).to_bytes(2, "big") + mask
        data = header + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        s.settimeout(1)
        while not self.stop.is_set():
            try:
                s.sendall(data)
            except socket.timeout:
                pass
            except OSError:
                break  # the agent closed it
            time.sleep(1 / 60)
        s.close()

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join()


def median_run(runs):
    return sorted(runs, key=lambda r: r["p50_us"])[len(runs) // 2]


def check_reply(kind, result):
    reply = json.loads(result["reply"])
    if reply.get("ok") is not True or reply.get("type") != "ack":
        raise SystemExit("%s was not accepted: %s" % (kind, result["reply"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--echo", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--fleet-seconds", type=float, default=60)
    parser.add_argument("--cycles", type=int, default=1000)
    parser.add_argument("--out", default="bench-results.json")
    parser.add_argument("--only", default="", help="comma list of: rtt,fleet,rss")
    parser.add_argument("--stuck-phones", type=int, default=0,
                        help="paired phones that never read, beside the agent's fleet")
    args = parser.parse_args()
    only = set(filter(None, args.only.split(",")))

    ws = Workspace()
    xvfb, display = start_xvfb()
    echo = subprocess.Popen([args.echo, str(ECHO_PORT), "4"], stdout=subprocess.PIPE, text=True)
    echo.stdout.readline()
    results = {"rtt": {}, "fleet": {}, "rss": {}}
    agent = None
    try:
        ping = ws.write("ping", [frame("ping", 0)])
        moves = ws.write("moves", [frame("pointer_move", 0, {"dx": 3, "dy": 2}),
                                   frame("pointer_move", 0, {"dx": -3, "dy": -2})])
        fleet_frames = ws.write("fleet", [frame("pointer_move", n, {"dx": 1 - 2 * (n % 2), "dy": 1})
                                          for n in range(1, FLEET_PHONES + 1)])
        fleet_warmups = ws.write("fleet-warmups", [frame("ping", n) for n in range(1, FLEET_PHONES + 1)])

        if not only or "rtt" in only:
            agent = Agent(args.agent, ws.seeded_home("home-rtt"), ws.path("agent-rtt.log"), display)
            cases = [("ping", ping, 1), ("ping", ping, 64), ("pointer_move", moves, 1),
                     ("pointer_move", moves, 64)]
            for kind, frames, in_flight in cases:
                echo_runs, agent_runs = [], []
                for _ in range(args.rounds):
                    echo_runs.append(rtt(args, echo.pid, ECHO_PORT, frames, ping, 1, in_flight))
                    agent_runs.append(rtt(args, agent.proc.pid, AGENT_PORT, frames, ping, 2, in_flight))
                    check_reply(kind, agent_runs[-1])
                e, a = median_run(echo_runs), median_run(agent_runs)
                key = "%s x%d" % (kind, in_flight)
                results["rtt"][key] = {
                    "echo": e, "agent": a,
                    "p50_ratio": a["p50_us"] / e["p50_us"],
                    "throughput_ratio": a["throughput"] / e["throughput"],
                    "echo_runs_p50": [r["p50_us"] for r in echo_runs],
                    "agent_runs_p50": [r["p50_us"] for r in agent_runs],
                    "echo_runs_tput": [r["throughput"] for r in echo_runs],
                    "agent_runs_tput": [r["throughput"] for r in agent_runs]}
                log("%-18s echo p50 %.1f us  agent p50 %.1f us  (x%.2f)  echo %.0f/s  agent %.0f/s  (x%.2f)"
                    "  server CPU/msg echo %.1f us agent %.1f us"
                    % (key, e["p50_us"], a["p50_us"], a["p50_us"] / e["p50_us"], e["throughput"],
                       a["throughput"], a["throughput"] / e["throughput"], e["server_cpu_us_per_msg"],
                       a["server_cpu_us_per_msg"]))
            agent.stop()
            agent = None

        if not only or "fleet" in only:
            def fleet(port, replies, server_pid):
                # What the server and the display spent, as shares of one core,
                # and how loaded the machine was: what bounds the figures.
                watched = {"server": server_pid, "xvfb": xvfb.pid}
                before = {name: cpu_ns(pid) for name, pid in watched.items()}
                start = time.time()
                result = client(args, "fleet", "--port=%d" % port, "--frames=" + fleet_frames,
                                "--warmups=" + fleet_warmups, "--warmup-replies=%d" % replies,
                                "--phones=%d" % FLEET_PHONES, "--rate=60",
                                "--seconds=%g" % args.fleet_seconds)
                wall = time.time() - start
                for name, pid in watched.items():
                    result["%s_cpu_share" % name] = (cpu_ns(pid) - before[name]) / 1e9 / wall
                result["load_average"] = os.getloadavg()[0]
                return result
            results["fleet"]["echo"] = fleet(ECHO_PORT, 1, echo.pid)
            log("fleet echo: %s" % results["fleet"]["echo"])
            # The agent needs a display to start at all.
            for name, shown in (("agent", display),):
                agent = Agent(args.agent, ws.seeded_home("home-" + name.replace(" ", "-")),
                              ws.path("agent-%s.log" % name.replace(" ", "-")), shown)
                stuck = StuckPhones(AGENT_PORT, args.stuck_phones) if args.stuck_phones else None
                results["fleet"][name] = fleet(AGENT_PORT, 2, agent.proc.pid)
                results["fleet"][name]["agent_rss_kib"] = agent.rss_kib()
                if stuck:
                    stuck.close()
                results["fleet"][name]["agent_threads"] = agent.threads()
                log("fleet %s: %s" % (name, results["fleet"][name]))
                agent.stop()
                agent = None

        if not only or "rss" in only:
            agent = Agent(args.agent, ws.seeded_home("home-rss"), ws.path("agent-rss.log"), display)
            time.sleep(1)
            rss = results["rss"]
            rss["idle_kib"] = agent.rss_kib()
            for n in (1, 2):
                client(args, "churn", "--port=%d" % AGENT_PORT, "--warmup=" + ping,
                       "--warmup-replies=2", "--cycles=%d" % args.cycles)
                time.sleep(1)
                rss["after_%d_cycles_kib" % (n * args.cycles)] = agent.rss_kib()
            log("rss: %s" % rss)
            agent.stop()
            agent = None
    finally:
        if agent:
            agent.stop()
        stop(echo)
        stop(xvfb)
        with open(args.out, "w") as f:
            json.dump(results, f, indent=2)
        ws.cleanup()
    print_table(results)


def print_table(results):
    if results["rtt"]:
        print("| case | echo p50 us | agent p50 us | p50 agent/echo | echo p99 us | agent p99 us | "
              "echo msg/s | agent msg/s | throughput agent/echo | server CPU us/msg echo / agent | "
              "client CPU us/msg |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for key, r in results["rtt"].items():
            e, a = r["echo"], r["agent"]
            print("| %s | %.1f | %.1f | %.2f | %.1f | %.1f | %.0f | %.0f | %.2f | %.1f / %.1f | %.1f |"
                  % (key, e["p50_us"], a["p50_us"], r["p50_ratio"], e["p99_us"], a["p99_us"],
                     e["throughput"], a["throughput"], r["throughput_ratio"],
                     e["server_cpu_us_per_msg"], a["server_cpu_us_per_msg"],
                     a["client_cpu_us_per_msg"]))
    if results["fleet"]:
        print()
        print("| 200 phones x 60 Hz | sent | replies | p50 ms | p99 ms | max ms | max in flight/phone | "
              "drain ms | server CPU (cores) | Xvfb CPU (cores) | load average |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for name, r in results["fleet"].items():
            print("| %s | %d | %d | %.2f | %.2f | %.1f | %d | %.1f | %.2f | %.2f | %.1f |"
                  % (name, r["sent"], r["replies"], r["p50_us"] / 1e3, r["p99_us"] / 1e3,
                     r["max_us"] / 1e3, r["max_in_flight_per_phone"], r["drain_ms"],
                     r["server_cpu_share"], r["xvfb_cpu_share"], r["load_average"]))
    if results["rss"]:
        print()
        print("resident memory (KiB): " + ", ".join("%s %d" % kv for kv in results["rss"].items()))


if __name__ == "__main__":
    main()

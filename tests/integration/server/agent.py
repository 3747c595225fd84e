"""Runs the built agent as a user would, inside the test's network namespace,
with a temporary data directory, and talks to it over a real WebSocket."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import websocket

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from cases import selected  # noqa: E402

PORT = 8711
URL = "ws://127.0.0.1:%d/" % PORT

# How long a test waits for something the agent is expected to do. Generous:
# on a loaded machine a reply can be late by seconds, and only a real hang
# should fail a test (the whole ctest case still has its own limit).
PATIENCE = 30.0

# The X display every agent runs on: the program needs a graphical session.
# Set by the test's main before the first launch.
DISPLAY = None

# Discovery stays off: the namespace has only its own loopback, and the system
# bus is pointed nowhere so nothing can ask the host's responder to publish.
DEFAULT_SETTINGS = {
    "schemaVersion": 3,
    "adapterMode": "native",
    "remoteInputEnabled": True,
    "discoveryEnabled": False,
    "autostartEnabled": False,
    "startHidden": False,
    "minimizeToTray": True,
    "closeToTray": True,
    "serverPort": 8711,
    "lastSelectedTab": "dashboard",
    "nativeModeWarningAccepted": True,
    "window": {"rememberWindowState": True},
}


class Agent:
    def __init__(self, binary, token="dev-pairing-token-0001", extra_env=None, preexec_fn=None):
        self.binary = binary
        self.token = token
        self.home = tempfile.mkdtemp(prefix="kelvaro-server-it-")
        self.data_dir = os.path.join(self.home, "Kelvaro")
        # Each agent is its own user session: its own single-instance socket.
        self.runtime_dir = os.path.join(self.home, "run")
        os.makedirs(self.runtime_dir, mode=0o700)
        os.makedirs(self.data_dir, mode=0o700)
        with open(os.path.join(self.data_dir, "desktop_settings.json"), "w") as f:
            json.dump(DEFAULT_SETTINGS, f, indent=2)
        self.extra_env = extra_env or {}
        self.preexec_fn = preexec_fn
        self.proc = None
        self.lines = []
        self._lock = threading.Lock()

    def env(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "APPDATA": self.home,
            "KELVARO_DEV_PAIRING_TOKEN": self.token,
            "HOSTNAME": "it-desktop",
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/kelvaro-test-bus",
            # No session bus: nothing may start one for the window or the tray.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/kelvaro-test-session-bus",
            "XDG_RUNTIME_DIR": self.runtime_dir,
            # No tray host answers here: the start settles that at once instead
            # of waiting 5 s for one (cases of that wait take this out).
            "KELVARO_TRAY_HOST_WAIT_MS": "0",
        }
        if DISPLAY:
            env["DISPLAY"] = DISPLAY
        # A sanitizer build's agent reports where the test run says.
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        env.update(self.extra_env)
        # None in extra_env takes a variable out.
        return {key: value for key, value in env.items() if value is not None}

    def launch(self):
        self.lines = []
        self.proc = subprocess.Popen([self.binary], env=self.env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace",
                                     preexec_fn=self.preexec_fn)
        threading.Thread(target=self._pump, args=(self.proc,), daemon=True).start()
        return self

    def start(self):
        self.launch()
        self.wait_for_line("WebSocket server listening on 0.0.0.0:8711 (LAN port 8711).")
        return self

    def _pump(self, proc):
        for line in proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def log(self):
        with self._lock:
            return list(self.lines)

    def output_bytes(self):
        """Bytes the agent has written to its console so far."""
        with self._lock:
            return sum(len(line) + 1 for line in self.lines)

    def sanitized(self):
        """True for an agent built with AddressSanitizer: its allocator keeps
        freed memory aside, so memory figures say nothing about the program."""
        with open("/proc/%d/maps" % self.proc.pid) as f:
            return "libasan" in f.read()

    def status(self, key):
        """A field of /proc/<pid>/status, e.g. VmHWM (peak resident) in kB."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def descriptors(self):
        """How many files the agent holds open."""
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def wait_for_line(self, text, timeout=PATIENCE):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(text in line for line in self.log()):
                return
            if self.proc.poll() is not None:
                raise AssertionError("agent exited (%s) before logging %r:\n%s"
                                     % (self.proc.returncode, text, "\n".join(self.log())))
            time.sleep(0.02)
        raise AssertionError("agent never logged %r:\n%s" % (text, "\n".join(self.log())))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def trusted_devices(self):
        """The stored phones by id; none before the first has paired."""
        try:
            with open(os.path.join(self.data_dir, "trusted_devices.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def write_trusted_devices(self, devices):
        with open(os.path.join(self.data_dir, "trusted_devices.json"), "w") as f:
            json.dump(devices, f, indent=2)

    def settings(self):
        with open(os.path.join(self.data_dir, "desktop_settings.json")) as f:
            return json.load(f)


class Sampler:
    """Samples `measure(agent)` (a figure of the agent's /proc entry) every
    `period` seconds on a thread of its own: the highest value since the last
    take(), and with `keep` every value with its time."""

    def __init__(self, agent, measure, period=0.005, keep=False):
        self.agent = agent
        self.measure = measure
        self.period = period
        self.peak = 0
        self.samples = [] if keep else None  # (time.time(), value)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                value = self.measure(self.agent)
            except (OSError, KeyError, ValueError, AttributeError):
                value = None  # before the launch or between two
            if value is not None:
                self.peak = max(self.peak, value)
                if self.samples is not None:
                    self.samples.append((time.time(), value))
            self._stop.wait(self.period)

    def take(self):
        """The peak since the last take."""
        peak, self.peak = self.peak, 0
        return peak

    def between(self, start, end):
        """The values kept from `start` to `end` (times as time.time())."""
        return [value for at, value in self.samples if start <= at <= end]

    def stop(self):
        self._stop.set()
        self._thread.join()


FOCUS_ID = "desktop-text-input-focus"


class Phone:
    """One phone's connection. replies() keeps the focus event aside so tests
    can check it separately."""

    def __init__(self, path="/", headers=None, source=None, timeout=PATIENCE, sock=None):
        """timeout: how long the connection and each reply may take; sock: a
        TCP connection to the agent to do the WebSocket handshake on."""
        self.timeout = timeout
        if source:
            # A phone at another address of the loopback network.
            import socket
            sock = socket.socket()
            sock.bind((source, 0))
            sock.settimeout(timeout)
            sock.connect(("127.0.0.1", PORT))
        self.ws = websocket.create_connection(URL.rstrip("/") + path, timeout=timeout, header=headers or [],
                                              socket=sock)
        self.events = []
        self.device_id = None
        self.auth_token = None

    def send(self, frame):
        self.ws.send(frame if isinstance(frame, str) else json.dumps(frame))

    def recv_json(self, timeout=None):
        self.ws.settimeout(timeout or self.timeout)
        opcode, data = self.ws.recv_data()
        assert opcode == websocket.ABNF.OPCODE_TEXT, "expected a text frame, got opcode %d" % opcode
        return json.loads(data)

    def reply(self, timeout=None):
        while True:
            message = self.recv_json(timeout)
            if message.get("id") == FOCUS_ID and message.get("type") == "text_input_focus_changed":
                self.events.append(message)
                continue
            return message

    def call(self, frame, timeout=None):
        self.send(frame)
        return self.reply(timeout)

    def command(self, kind, payload=None, id="c1", timeout=None, **extra):
        frame = {"v": 1, "id": id, "type": kind, "deviceId": self.device_id, "authToken": self.auth_token}
        if payload is not None:
            frame["payload"] = payload
        frame.update(extra)
        return self.call(frame, timeout)

    def pair(self, token, name="Test Phone", platform="android"):
        reply = self.call({"v": 1, "id": "pair", "type": "pair_request",
                           "payload": {"pairingToken": token,
                                       "mobileDevice": {"name": name, "platform": platform,
                                                        "appVersion": "9.9.9"}}})
        if reply.get("ok"):
            self.device_id = reply["deviceId"]
            self.auth_token = reply["authToken"]
        return reply

    def expect_silence(self, seconds):
        """True when nothing arrives for the given time."""
        self.ws.settimeout(seconds)
        try:
            self.ws.recv_data()
        except websocket.WebSocketTimeoutException:
            return True
        return False

    def close(self):
        self.ws.close()


def start_xvfb(*options):
    """A private Xvfb display (unix socket only), or None when it cannot run."""
    import os
    import subprocess
    read_end, write_end = os.pipe()
    try:
        # -noreset: without it the server regenerates (keymap recompiled,
        # pointer back to the centre) whenever its last client leaves, as the
        # xdotool call below does, and the agent would meet it mid-reset.
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                   "-nolisten", "tcp", "-noreset", *options], pass_fds=(write_end,),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return None, None
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        server.kill()
        return None, None
    return server, ":" + number



def stop_xvfb(xvfb):
    import subprocess
    # SIGTERM lets Xvfb remove its lock file and socket from /tmp.
    xvfb.terminate()
    try:
        xvfb.wait(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        xvfb.kill()
        xvfb.wait()


def run_tests(tests, binary, after_each=None, before_each=None, names=()):
    """Runs each test named in `names` (every test when none is) against one
    agent, restarted when a test left it dead. before_each(agent) runs before
    each test; after_each(agent) may add a note to the PASS line or raise to
    fail the test. Returns the exit status for the test runner."""
    global DISPLAY
    tests = selected(tests, names)
    # The agent is a windowed program: every launch needs a display.
    xvfb, DISPLAY = start_xvfb()
    if xvfb is None:
        print("SKIP: Xvfb cannot run here; the agent needs a display")
        return 77
    try:
        return _run_each(tests, binary, after_each, before_each)
    finally:
        stop_xvfb(xvfb)


def _run_each(tests, binary, after_each, before_each):
    agent = Agent(binary).start()
    failures = 0
    try:
        for fn in tests:
            try:
                if before_each:
                    before_each(agent)
                fn(agent)
                note = after_each(agent) if after_each else None
                print("PASS", fn.__name__, note or "", flush=True)
            except Exception:  # noqa: BLE001 - every failure is reported
                failures += 1
                print("FAIL", fn.__name__, flush=True)
                traceback.print_exc()
                tail = "\n".join(line[:300] for line in agent.log()[-40:])
                print("--- agent log tail ---\n" + tail, flush=True)
                if agent.proc.poll() is not None:
                    agent.start()
    finally:
        agent.cleanup()
    print("%d of %d passed" % (len(tests) - failures, len(tests)))
    return 1 if failures else 0

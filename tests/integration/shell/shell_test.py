"""The agent on a desktop: the built program on a private X display with a
window manager and a private session bus, started as a user would.

Usage (inside a network namespace with its loopback up, so the agent's port
and anything discovery might try stay inside it):
    shell_test.py <path-to-agent-binary> [case...]
Each case named runs alone on a desktop of its own (every case when none is).

The window is looked at with xdotool/xwininfo/xprop, the tray through its
D-Bus menu, and the page through WebKit's WebDriver with the page channel's
own calls. Exits 77 when Xvfb cannot run here.
"""

import contextlib
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import agent as agent_module  # noqa: E402
from agent import Agent, PATIENCE, Phone  # noqa: E402
from cases import registry, run_cases, selected  # noqa: E402

TESTS, test = registry()
HERE = os.path.dirname(os.path.abspath(__file__))
# The start's wait for a tray host: agent.py sets it to 0 for every agent,
# cases of the wait itself take the setting out.
TRAY_HOST_WAIT = "KELVARO_TRAY_HOST_WAIT_MS"
# How long a wait on the desktop or on the window's page may take before it
# counts as a hang. X clients and WebKit's processes are what a loaded machine
# starves first: WebDriver calls that answer within a second alone took
# longer than 30 s at load 30-60.
WINDOW_PATIENCE = 4 * PATIENCE


def file_text(path):
    """The text of a file another process writes, or "" while it does not exist."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_until(condition, what, timeout=WINDOW_PATIENCE):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Desktop:
    """Xvfb, a session bus without service folders (so nothing like the
    accessibility bus is started on demand and outlives the test) and
    openbox as the window manager."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kelvaro-desktop-")
        self.procs = []
        self.display = None
        self.bus = None
        self.tray_host = None

    def start(self):
        read_end, write_end = os.pipe()
        try:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                                     "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError:
            return False
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            xvfb.kill()
            return False
        self.procs.append(xvfb)
        self.display = ":" + number

        config = os.path.join(self.dir, "session.conf")
        with open(config, "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""" % os.path.join(self.dir, "bus"))
        bus = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--nopidfile", "--print-address"],
                               stdout=subprocess.PIPE, text=True)
        self.procs.append(bus)
        self.bus = bus.stdout.readline().strip()

        wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        self.procs.append(wm)
        wait_until(lambda: "window id #" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout,
                   "the window manager")
        self.start_tray_host()
        return True

    def start_tray_host(self, *mode):
        """The desktop's tray host (a StatusNotifier watcher and host; the
        modes of tray_host.py start with less and add the rest on SIGUSR1)."""
        host = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "tray_host.py"), *mode], env=self.env(),
                                stdout=subprocess.PIPE, text=True)
        host.said = queue.Queue()

        def read():
            for line in host.stdout:
                host.said.put(line.strip())
        threading.Thread(target=read, daemon=True).start()
        self.tray_host = host
        self.tray_host_says("ready")

    def tray_host_says(self, text):
        """Waits for the tray host's next line `text`, skipping others."""
        deadline = time.time() + WINDOW_PATIENCE
        while True:
            try:
                if self.tray_host.said.get(timeout=max(0.0, deadline - time.time())) == text:
                    return
            except queue.Empty:
                raise AssertionError("the tray host never said %r" % text) from None

    def default_tray_host(self):
        if self.tray_host and self.tray_host.args[2:]:
            self.stop_tray_host()
        if not self.tray_host:
            self.start_tray_host()

    def stop_tray_host(self):
        if self.tray_host:
            self.tray_host.terminate()
            self.tray_host.wait(timeout=PATIENCE)
            self.tray_host = None

    def env(self):
        # UTF-8, so tools print the tray's texts as they are.
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": self.display, "LC_ALL": "C.UTF-8",
                "DBUS_SESSION_BUS_ADDRESS": self.bus or "unix:path=/nonexistent"}

    def run(self, *args, check=False):
        return subprocess.run(args, env=self.env(), capture_output=True, text=True, check=check,
                              timeout=WINDOW_PATIENCE)

    def stop(self):
        self.stop_tray_host()
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


DESKTOP = Desktop()


def desktop_agent(binary, **settings):
    """An agent for this desktop with the given settings changed; not started."""
    fake_bin = tempfile.mkdtemp(prefix="kelvaro-bin-")
    agent = Agent(binary, extra_env={"DBUS_SESSION_BUS_ADDRESS": DESKTOP.bus,
                                     "PATH": fake_bin + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
    # What the desktop's browser would have been asked to open, one line each.
    agent.opened = os.path.join(agent.home, "xdg-open.log")
    script = os.path.join(fake_bin, "xdg-open")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % agent.opened)
    os.chmod(script, 0o755)
    agent.fake_bin = fake_bin
    change_settings(agent, **settings)
    return agent


def change_settings(agent, **settings):
    path = os.path.join(agent.data_dir, "desktop_settings.json")
    with open(path) as f:
        stored = json.load(f)
    stored.update(settings)
    with open(path, "w") as f:
        json.dump(stored, f, indent=2)


def cleanup(agent):
    agent.cleanup()
    shutil.rmtree(agent.fake_bin, ignore_errors=True)


@contextlib.contextmanager
def agent_on_desktop(binary, **settings):
    """`desktop_agent` for the length of a `with` block, cleaned up after it."""
    agent = desktop_agent(binary, **settings)
    try:
        yield agent
    finally:
        cleanup(agent)


def main_window(agent, pid=None):
    """The X window of the agent's window "main" (found by its title and the
    pid: the agent's own unless another is given)."""
    out = DESKTOP.run("xdotool", "search", "--all", "--pid", str(pid or agent.proc.pid), "--name",
                      "^Kelvaro$").stdout
    # xdotool matches names ignoring case: the group leader "kelvaro" is not it.
    for window in out.split():
        if DESKTOP.run("xdotool", "getwindowname", window).stdout.strip() == "Kelvaro":
            return window
    return None


def window_info(window):
    out = DESKTOP.run("xwininfo", "-id", window).stdout
    info = {}
    for key in ("Width", "Height", "Map State"):
        match = re.search(r"^\s*%s:\s*(\S+)" % key, out, re.M)
        info[key] = match.group(1) if match else None
    return info


def mapped(window):
    return window_info(window)["Map State"] == "IsViewable"


def wm_state(window):
    """The window manager's state of the window: "Normal", "Iconic" or None (withdrawn)."""
    match = re.search(r"window state: (\w+)", DESKTOP.run("xprop", "-id", window, "WM_STATE").stdout)
    return match.group(1) if match else None


def active_window():
    match = re.search(r"window id # (0x[0-9a-f]+)", DESKTOP.run("xprop", "-root", "_NET_ACTIVE_WINDOW").stdout)
    return int(match.group(1), 16) if match else None


def screenshot(name):
    """The whole screen as SCREENSHOT_DIR/name.png, when a folder is given to keep them."""
    folder = os.environ.get("KELVARO_SCREENSHOT_DIR")
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    # The page repaints a moment after the window is mapped (a window shown
    # again stays blank for up to a second or so while WebKit resumes): the
    # picture is taken once the screen has not changed for a second (at most 8 s).
    code = """
import sys, time, gi
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk
root = Gdk.get_default_root_window()
grab = lambda: Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
last, same = grab(), 0
for _ in range(80):
    time.sleep(0.1)
    now = grab()
    same = same + 1 if now.get_pixels() == last.get_pixels() else 0
    last = now
    if same == 10:
        break
last.savev(sys.argv[1], 'png', [], [])
"""
    DESKTOP.run("/usr/bin/python3", "-c", code, os.path.join(folder, name + ".png"), check=True)


def count_lines(agent, text):
    return sum(text in line for line in agent.log())


def second_launch(agent, *args):
    return subprocess.run([agent.binary, *args], env=agent.env(), capture_output=True, text=True,
                          timeout=WINDOW_PATIENCE, cwd=agent.home)


def handed_over_line(agent):
    return "Kelvaro already runs as process %d; its window was brought forward.\n" % agent.proc.pid


def start_again(agent):
    """Another start of the agent's program as the same user, in the same
    session, not waited for: its output is collected as the agent's is."""
    again = Agent(agent.binary)
    again.env = agent.env
    return again.launch()


def without_runtime_folder(agent, tmp):
    """The agent's starts from now on come from a shell without
    XDG_RUNTIME_DIR: the instance folder lies in `tmp`."""
    session_env = agent.env

    def env():
        changed = dict(session_env(), TMPDIR=tmp)
        changed.pop("XDG_RUNTIME_DIR")
        return changed
    agent.env = env


def instance_connections(folder):
    """Connections to Unix sockets bound under `folder` (an agent's instance
    socket), whether the agent took them or they wait in its backlog."""
    count = 0
    with open("/proc/net/unix") as f:
        next(f)
        for fields in (line.split() for line in f):
            # St 02: waiting in the backlog, 03: taken.
            if len(fields) >= 8 and fields[5] in ("02", "03") and fields[7].startswith(folder + "/"):
                count += 1
    return count


# ---- the tray over D-Bus -------------------------------------------------------


def gdbus(dest, path, method, *args):
    # "--" ends the options: arguments such as -1 are the method's.
    return DESKTOP.run("gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method,
                       "--", *args)


def tray_menu(pid):
    """(bus name, item path, menu path) of the tray of the program with this
    pid: the StatusNotifierItem that the program's own connection exports."""
    def find():
        names = re.findall(r"'(:[0-9.]+)'", gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus.ListNames").stdout)
        for name in names:
            out = gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.GetConnectionUnixProcessID", name).stdout
            if re.search(r"\b%d\b" % pid, out):
                item = "/org/ayatana/NotificationItem/kelvaro_tray"
                menu = gdbus(name, item, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu").stdout
                match = re.search(r"objectpath '([^']+)'", menu)
                if match:
                    return name, item, match.group(1)
        return None
    return wait_until(find, "the tray on the session bus")


def tray_property(name, item, prop):
    return gdbus(name, item, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", prop).stdout


def tray_entries(name, menu):
    """[(id, label or None, type or None)] of the menu's top level, in order."""
    out = gdbus(name, menu, "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]").stdout
    entries = []
    for match in re.finditer(r"<\((\d+), \{([^{}]*)\}, (?:@av )?\[", out):
        props = match.group(2)
        label = re.search(r"'label': <'([^']*)'>", props)
        kind = re.search(r"'type': <'([^']*)'>", props)
        entries.append((int(match.group(1)), label.group(1) if label else None, kind.group(1) if kind else None))
    assert entries, out
    return entries


def click_tray(pid, text):
    name, _, menu = tray_menu(pid)
    for entry_id, label, _ in tray_entries(name, menu):
        if label == text:
            gdbus(name, menu, "com.canonical.dbusmenu.Event", str(entry_id), "clicked", "<0>", "0")
            return
    raise AssertionError("no tray entry %r" % text)


# ---- WebKit's WebDriver ----------------------------------------------------------


class Driven:
    """A WebDriver session on the agent's own window: WebKitWebDriver starts
    the program (with the agent's environment) and drives its page."""

    def __init__(self, agent):
        self.agent = agent
        self.port = free_port()
        agent.lines = []
        agent.proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=agent.env(),
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                      errors="replace")
        threading.Thread(target=agent._pump, args=(agent.proc,), daemon=True).start()
        wait_until(self._ready, "WebKitWebDriver")
        reply = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": agent.binary, "args": []}}}})
        self.session = reply["sessionId"]
        self.program = program_pid(agent)
        self.closed = False

    def _ready(self):
        try:
            return self.call("GET", "/status", timeout=PATIENCE).get("ready")
        except (OSError, urllib.error.URLError):
            return False

    def call(self, method, path, body=None, timeout=WINDOW_PATIENCE):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            value = json.loads(error.read())["value"]
            raise AssertionError("WebDriver %s %s: %s" % (method, path, value))

    def path(self, rest):
        return "/session/%s%s" % (self.session, rest)

    def run(self, script, *args):
        return self.call("POST", self.path("/execute/sync"), {"script": script, "args": list(args)})

    def invoke(self, command, args=None, raw=False):
        """The page channel exactly as the page calls it: ("ok", reply text)
        or ("error", message)."""
        script = """
            const [command, args, raw, done] = arguments;
            const payload = raw ? new Uint8Array([1, 2, 3]) : args;
            window.webkit.messageHandlers.kelvaro.postMessage({cmd: command, args: payload})
              .then(text => done(["ok", text]), error => done(["error", error.message]));
        """
        return tuple(self.call("POST", self.path("/execute/async"),
                               {"script": script, "args": [command, args if args is not None else {}, raw]}))

    def close(self):
        """Ends the session; the driver closes the window and the program ends."""
        if self.closed:
            return
        self.closed = True
        try:
            self.call("DELETE", self.path(""))
            if self.program:
                wait_until(self._program_ended, "the program to end")
        finally:
            # Whatever went wrong, the next test must not meet this program.
            if self.program and not self._program_ended():
                try:
                    os.kill(self.program, signal.SIGTERM)
                except ProcessLookupError:
                    pass  # ended and reaped meanwhile
                wait_until(self._program_ended, "the program to end after SIGTERM")
            self.agent.proc.terminate()
            self.agent.proc.wait(timeout=PATIENCE)

    def _program_ended(self):
        try:
            with open("/proc/%d/stat" % self.program) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children(pid):
    """The pids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def program_pid(agent):
    """The pid of the agent that WebKitWebDriver started: its child running
    the agent's executable (the driver may start other programs too)."""
    def find():
        for pid in children(agent.proc.pid):
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(agent.binary):
                    return pid
            except OSError:
                continue
        return None
    return wait_until(find, "the program WebKitWebDriver started")


# ---- the tests -------------------------------------------------------------------


@test
def hidden_start_then_a_second_launch_shows_the_window(binary):
    with agent_on_desktop(binary, startHidden=True) as agent:
        agent.start()
        window = wait_until(lambda: main_window(agent), "the window main")
        # It exists from the start, created hidden, with its configured size and limits.
        assert not mapped(window), window_info(window)
        time.sleep(0.5)
        assert not mapped(window), "the window flashed on screen"

        second = second_launch(agent, "--from-a-terminal", "two words")
        assert second.returncode == 0, (second.returncode, second.stdout, second.stderr)
        # The second process started nothing of its own and says what happened.
        assert "WebSocket server listening" not in second.stdout, second.stdout
        assert second.stdout == ("Kelvaro already runs as process %d; its window was brought forward.\n"
                                 % agent.proc.pid), second.stdout
        agent.wait_for_line("Secondary launch detected; existing Kelvaro window activated.")
        wait_until(lambda: mapped(window), "the window to be shown")
        info = window_info(window)
        assert (info["Width"], info["Height"]) == ("560", "560"), info
        assert DESKTOP.run("xdotool", "getwindowname", window).stdout.strip() == "Kelvaro"
        hints = DESKTOP.run("xprop", "-id", window, "WM_NORMAL_HINTS").stdout
        assert "minimum size: 400 by 500" in hints, hints
        # The configured 16 by 16 icon.
        icon = DESKTOP.run("xprop", "-id", window, "_NET_WM_ICON").stdout
        assert "Icon (16 x 16)" in icon, icon[:200]
        # The window's functions leave out maximising (openbox draws the button
        # all the same; window managers that honour the hint do not).
        hint = DESKTOP.run("xprop", "-id", window, "_MOTIF_WM_HINTS").stdout
        flags, functions = [int(value, 16) for value in hint.split("=")[1].split(",")[:2]]
        assert flags & 1 and functions & 0x20 and not functions & 0x10 and not functions & 1, hint
        assert agent.proc.poll() is None


@test
def shown_at_start_closed_to_tray_and_closed_for_good(binary):
    with agent_on_desktop(binary, startHidden=False, closeToTray=True) as agent:
        agent.start()
        window = wait_until(lambda: main_window(agent), "the window main")
        wait_until(lambda: mapped(window), "the window to be shown")
        info = window_info(window)
        assert (info["Width"], info["Height"]) == ("560", "560"), info

        DESKTOP.run("xdotool", "windowactivate", "--sync", window)
        DESKTOP.run("xdotool", "key", "alt+F4")
        agent.wait_for_line("Window hidden to tray on close.")
        wait_until(lambda: not mapped(window), "the window to be hidden")
        assert agent.proc.poll() is None, "closing to the tray ended the agent"

        agent.stop()
        change_settings(agent, startHidden=False, closeToTray=False)
        agent.start()
        window = wait_until(lambda: main_window(agent), "the window main")
        wait_until(lambda: mapped(window), "the window to be shown")
        DESKTOP.run("xdotool", "windowactivate", "--sync", window)
        DESKTOP.run("xdotool", "key", "alt+F4")
        assert agent.proc.wait(timeout=PATIENCE) == 0
        assert not any("Window hidden to tray" in line for line in agent.log())


@test
def minimised_to_tray(binary):
    with agent_on_desktop(binary, startHidden=False, minimizeToTray=True) as agent:
        agent.start()
        window = wait_until(lambda: main_window(agent), "the window main")
        wait_until(lambda: mapped(window), "the window to be shown")
        DESKTOP.run("xdotool", "windowminimize", "--sync", window)
        agent.wait_for_line("Window hidden to tray on minimize.")
        assert agent.proc.poll() is None


@test
def back_from_the_tray_after_a_minimise(binary):
    """Minimised into the tray, the window comes back up, viewable, not
    iconic and focused, by each of the three ways, and is not hidden again."""
    hidden = "Window hidden to tray on minimize."
    with agent_on_desktop(binary, startHidden=False, minimizeToTray=True) as agent:
        agent.start()
        window = wait_until(lambda: main_window(agent), "the window main")
        wait_until(lambda: mapped(window), "the window to be shown")
        ways = [("tray-show", lambda: click_tray(agent.proc.pid, "Kelvaro Göster")),
                ("tray-settings", lambda: click_tray(agent.proc.pid, "Ayarlar")),
                ("second-launch", lambda: second_launch(agent))]
        for n, (name, way) in enumerate(ways, 1):
            DESKTOP.run("xdotool", "windowminimize", "--sync", window)
            try:
                wait_until(lambda: count_lines(agent, hidden) == n, "the window hidden to the tray")
            except AssertionError:
                raise AssertionError("%s: %d lines\n%s" % (name, count_lines(agent, hidden), "\n".join(agent.log()[-8:])))
            wait_until(lambda: not mapped(window), "the window to be unmapped")
            way()
            wait_until(lambda: mapped(window) and wm_state(window) == "Normal", "the window back after " + name)
            wait_until(lambda: active_window() == int(window), "the window focused after " + name)
            assert "_NET_WM_STATE_HIDDEN" not in DESKTOP.run("xprop", "-id", window, "_NET_WM_STATE").stdout
            screenshot("back-from-tray-" + name)
            # Mapped iconic, it would never have been viewable, and would have been hidden again.
            assert count_lines(agent, hidden) == n, agent.log()
            assert mapped(window) and wm_state(window) == "Normal", name
        assert agent.proc.poll() is None


@test
def tray_menu_and_quit(binary):
    with agent_on_desktop(binary, startHidden=True) as agent:
        agent.start()
        name, item, menu = tray_menu(agent.proc.pid)
        assert "'Kelvaro Desktop'" in tray_property(name, item, "Title")
        entries = tray_entries(name, menu)
        assert [(label, kind) for _, label, kind in entries] == [
            ("Kelvaro Göster", None), ("Ayarlar", None), (None, "separator"), ("Çıkış", None)], entries
        # The icon is the configured PNG, handed over by name from a private folder.
        icon = re.search(r"'([^']+)'", tray_property(name, item, "IconName")).group(1)
        folder = re.search(r"'([^']+)'", tray_property(name, item, "IconThemePath")).group(1)
        with open(os.path.join(folder, icon + ".png"), "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"
        assert os.stat(folder).st_mode & 0o077 == 0

        window = main_window(agent)
        click_tray(agent.proc.pid, "Ayarlar")
        wait_until(lambda: mapped(window), "the window to be shown")
        wait_until(lambda: window_info(window)["Width"] == "720" and window_info(window)["Height"] == "640",
                   "the settings size")
        click_tray(agent.proc.pid, "Çıkış")
        assert agent.proc.wait(timeout=PATIENCE) == 0


@test
def page_from_the_asset_table_and_the_real_channel(binary):
    agent = desktop_agent(binary, startHidden=False, autostartEnabled=True)
    entry = os.path.join(agent.home, ".config", "autostart", "com.kelvaro.desktop.desktop")
    driven = Driven(agent)
    try:
        agent.wait_for_line("WebSocket server listening on 0.0.0.0:8711")
        assert driven.run("return location.href") == "kelvaro://localhost/index.html"
        wait_until(lambda: driven.run("return document.readyState") == "complete", "the page to load")
        # The document, its script and its style all came from the asset table.
        assert driven.run("return document.title") == "Kelvaro Desktop"
        assert driven.run("return document.getElementById('app') !== null")
        # The module script ran (it fills the frame) and the style sheet applied.
        wait_until(lambda: driven.run("return document.getElementById('app').childElementCount > 0"),
                   "the page script")
        # The page renders the agent's live state through the real channel.
        wait_until(lambda: driven.run("return document.getElementById('server-state').dataset.running") == "true",
                   "the page's running server pill")
        sheets = driven.run("return [...document.styleSheets].map(s => [s.href, s.cssRules.length])")
        assert any(href.startswith("kelvaro://localhost/assets/") and rules > 0 for href, rules in sheets), sheets

        # A command round trip through the channel: the reply is the agent's own state.
        kind, text = driven.invoke("server_status")
        assert kind == "ok", text
        status = json.loads(text)
        assert status["running"] is True and status["pairingToken"] == agent.token, status
        wait_until(lambda: driven.run("return document.getElementById('home-manual-code').title")
                   == status["manualPairingCode"], "the page's pairing code")
        cases = [
            (("nope", {}, False), ("error", "Command nope not found")),
            (("Server_Status", {}, False), ("error", "Command Server_Status not found")),
            (("revoke_trusted_device", {}, False),
             ("error", "invalid args `deviceId` for command `revoke_trusted_device`: "
                       "command revoke_trusted_device missing required key deviceId")),
            (("revoke_trusted_device", None, True),
             ("error", "invalid args `deviceId` for command `revoke_trusted_device`: "
                       "command revoke_trusted_device expected a value for key deviceId but the IPC call used "
                       "a bytes payload")),
            (("plugin:window|set_title", {"title": "x"}, False),
             ("error", "Command plugin:window|set_title not allowed by ACL")),
            (("open_accessibility_settings", {"extra": 1}, False), ("ok", "null")),
        ]
        for (command, args, raw), expected in cases:
            assert driven.invoke(command, args, raw) == expected, (command, driven.invoke(command, args, raw))

        # The autostart entry follows the setting: written at start, removed by the page.
        with open(entry) as f:
            text = f.read()
        assert "\nExec=%s\n" % os.path.realpath(binary) in text, text
        kind, text = driven.invoke("update_desktop_settings", {"patch": {"autostartEnabled": False}})
        assert kind == "ok", text
        assert json.loads(text)["autostart"] == {"enabled": False, "errorMessage": None}, text
        assert not os.path.exists(entry)
        kind, text = driven.invoke("update_desktop_settings", {"patch": {"autostartEnabled": True}})
        assert kind == "ok" and json.loads(text)["autostart"]["enabled"] is True, text
        assert os.path.exists(entry)

        # Events reach the page: the tray's "show" tells it the tab.
        driven.run("window.__seen = []; window.__kelvaroEvent = (name, payload) => __seen.push([name, payload]);")
        click_tray(driven.program, "Kelvaro Göster")
        assert wait_until(lambda: driven.run("return __seen"), "the open-tab event") == [
            ["kelvaro://open-tab", "dashboard"]]

        # Navigation stays on our origin; new windows go to the desktop's browser.
        driven.run("location.href = 'https://example.invalid/away'")
        time.sleep(1)
        assert driven.run("return location.href") == "kelvaro://localhost/index.html"
        driven.run("""
            const link = document.createElement('a');
            link.id = 'store-link';
            link.href = 'https://example.invalid/store';
            link.target = '_blank';
            link.textContent = 'store';
            document.body.prepend(link);
        """)
        element = driven.call("POST", driven.path("/element"), {"using": "css selector", "value": "#store-link"})
        driven.call("POST", driven.path("/element/%s/click" % list(element.values())[0]), {})
        # The fake opens its log before it writes the line: wait for a whole line.
        wait_until(lambda: file_text(agent.opened).endswith("\n"), "xdg-open")
        assert file_text(agent.opened) == "https://example.invalid/store\n"

        # The built-in confirmation box, clipboard writes and a generated download.
        driven.run("setTimeout(() => { window.__answer = confirm('Switch adapters?'); }, 0)")
        assert wait_until(lambda: alert_text(driven), "the confirmation box") == "Switch adapters?"
        driven.call("POST", driven.path("/alert/accept"), {})
        assert driven.run("return window.__answer") is True
        assert driven.call("POST", driven.path("/execute/async"), {"script": """
            const done = arguments[0];
            navigator.clipboard.writeText('kelvaro clipboard').then(() => done('written'), e => done(e.name));
        """, "args": []}) == "written"
        driven.run("""
            const link = document.createElement('a');
            link.href = URL.createObjectURL(new Blob(['{"report": 1}'], {type: 'application/json'}));
            link.download = 'kelvaro-diagnostics-1234.json';
            document.body.appendChild(link);
            link.click();
            link.remove();
        """)
        saved = os.path.join(agent.home, "Downloads", "kelvaro-diagnostics-1234.json")
        wait_until(lambda: os.path.exists(saved) and os.path.getsize(saved) > 0, "the download")
        with open(saved) as f:
            assert f.read() == '{"report": 1}'

        # Local storage survives the program.
        driven.run("localStorage.setItem('kelvaro.localePreference', 'tr')")
        driven.close()
        driven = Driven(agent)
        wait_until(lambda: driven.run("return document.readyState") == "complete", "the page to load again")
        assert driven.run("return localStorage.getItem('kelvaro.localePreference')") == "tr"
    finally:
        driven.close()
        cleanup(agent)


def alert_text(driven):
    try:
        return driven.call("GET", driven.path("/alert/text"))
    except AssertionError:
        return None


O_CLOEXEC = 0o2000000


def descriptors_without_close_on_exec(pid):
    """[(fd, target)] of the process's descriptors above 2 that an exec would
    hand to the next program."""
    found = []
    for name in os.listdir("/proc/%d/fdinfo" % pid):
        fd = int(name)
        try:
            with open("/proc/%d/fdinfo/%d" % (pid, fd)) as f:
                flags = int(re.search(r"^flags:\s*([0-7]+)", f.read(), re.M).group(1), 8)
            target = os.readlink("/proc/%d/fd/%d" % (pid, fd))
        except OSError:
            continue  # closed meanwhile
        if fd > 2 and not flags & O_CLOEXEC:
            found.append((fd, target))
    return found


def wait_for_close_on_exec(pid):
    """Libraries open some descriptors without close-on-exec; the agent marks
    them within seconds. Anything still unmarked after that was missed."""
    leaks = descriptors_without_close_on_exec(pid)
    if leaks:
        try:
            wait_until(lambda: not set(leaks) & set(descriptors_without_close_on_exec(pid)),
                       "descriptors to be marked close-on-exec")
        except AssertionError:
            raise AssertionError("without close-on-exec: %r" % (set(leaks) & set(
                descriptors_without_close_on_exec(pid))))


@test
def every_descriptor_is_close_on_exec(binary):
    # Discovery on, through the namespace's Avahi daemon; the window shown
    # with its page; the tray on the session bus; a paired phone connected.
    agent = desktop_agent(binary, startHidden=False, discoveryEnabled=True)
    agent.extra_env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/run/dbus/system_bus_socket"
    try:
        agent.start()
        wait_for_close_on_exec(agent.proc.pid)
        agent.wait_for_line("mDNS discovery advertising")
        window = wait_until(lambda: main_window(agent), "the window main")
        wait_until(lambda: mapped(window), "the window to be shown")
        tray_menu(agent.proc.pid)
        phone = agent_module.Phone()
        try:
            assert phone.pair(agent.token)["ok"]
            assert phone.command("ping")["ok"]
            # A launch handed over holds a connection of the instance socket for a moment.
            assert second_launch(agent).returncode == 0
            wait_for_close_on_exec(agent.proc.pid)
        finally:
            phone.close()
    finally:
        cleanup(agent)


@test
def a_stopped_agent_keeps_its_data_folder(binary):
    with agent_on_desktop(binary, startHidden=True, closeToTray=True) as agent:
        agent.start()
        window = wait_until(lambda: main_window(agent), "the window main")
        os.kill(agent.proc.pid, signal.SIGSTOP)
        try:
            second = second_launch(agent)
        finally:
            os.kill(agent.proc.pid, signal.SIGCONT)
        assert second.returncode == 101, (second.returncode, second.stderr)
        assert "process %d" % agent.proc.pid in second.stderr, second.stderr
        assert "no second agent is started" in second.stderr, second.stderr
        assert "WebSocket server listening" not in second.stdout, second.stdout
        # Running again, the agent takes the next launch, and only that one:
        # the start that gave up waits in its backlog, and is not acted on.
        assert second_launch(agent).returncode == 0
        wait_until(lambda: mapped(window), "the window to be shown")
        # Closed to the tray after that launch: every launch's line before is in.
        DESKTOP.run("xdotool", "windowactivate", "--sync", window)
        DESKTOP.run("xdotool", "key", "alt+F4")
        agent.wait_for_line("Window hidden to tray on close.")
        assert count_lines(agent, "Secondary launch detected") == 1, agent.log()
        assert agent.proc.poll() is None


def data_file_names(agent):
    """The files of the data folder, without a save's temporary files."""
    return sorted(name for name in os.listdir(agent.data_dir) if not name.startswith("."))


@test
def one_data_folder_has_one_agent_whatever_the_runtime_folder(binary):
    """A second start from another session's runtime folder, or from a shell
    without one (the instance folder then lies in the temporary directory),
    hands over to the agent of its data folder: status 0 and the window
    brought forward, with nothing of its own started or written."""
    with agent_on_desktop(binary, startHidden=True) as agent:
        agent.start()
        window = wait_until(lambda: main_window(agent), "the window main")
        files = data_file_names(agent)
        own_tmp = os.path.join(agent.home, "tmp")
        os.makedirs(own_tmp, mode=0o700)
        other_runtime = os.path.join(agent.home, "other-run")
        os.makedirs(other_runtime, mode=0o700)
        for n, (name, change) in enumerate((("another XDG_RUNTIME_DIR", {"XDG_RUNTIME_DIR": other_runtime}),
                                            ("no XDG_RUNTIME_DIR", {"XDG_RUNTIME_DIR": None, "TMPDIR": own_tmp})), 1):
            # A launch that loaded the settings would write this mode back.
            env = dict(agent.env(), KELVARO_INTERNAL_QA="1")
            for key, value in change.items():
                if value is None:
                    env.pop(key)
                else:
                    env[key] = value
            second = subprocess.run([agent.binary], env=env, capture_output=True, text=True,
                                    timeout=2 * PATIENCE, cwd=agent.home)
            assert second.returncode == 0, (name, second.returncode, second.stdout, second.stderr)
            assert second.stdout == handed_over_line(agent), (name, second.stdout)
            wait_until(lambda: count_lines(agent, "Secondary launch detected") == n, "the hand-over from " + name)
            wait_until(lambda: mapped(window), "the window brought forward by " + name)
            # It wrote nothing in the data folder.
            assert data_file_names(agent) == files, name
            assert agent.settings()["userExperienceMode"] != "internalQa", name
        assert agent.proc.poll() is None


@test
def a_start_never_hands_over_to_the_agent_of_another_data_folder(binary):
    """Without XDG_RUNTIME_DIR the agents of every data folder of the user
    share one instance folder in the temporary directory: each still runs,
    and a start reaches the agent of its own data folder only."""
    shared_tmp = tempfile.mkdtemp(prefix="kelvaro-tmp-")
    try:
        with agent_on_desktop(binary, startHidden=True) as first, \
                agent_on_desktop(binary, startHidden=True) as other:
            for agent in (first, other):
                without_runtime_folder(agent, shared_tmp)
            first.start()
            # The other runs in full (its phones' port is taken by the first).
            other.launch()
            other.wait_for_line("Desktop agent initialized.")
            for agent in (first, other):
                second = second_launch(agent)
                assert second.returncode == 0, (second.returncode, second.stdout, second.stderr)
                assert second.stdout == handed_over_line(agent), second.stdout
                agent.wait_for_line("Secondary launch detected")
            for agent in (first, other):
                assert count_lines(agent, "Secondary launch detected") == 1, agent.log()
                assert agent.proc.poll() is None
    finally:
        shutil.rmtree(shared_tmp, ignore_errors=True)


@test
def a_start_waiting_for_an_agent_that_ends_runs_in_its_place(binary):
    """The agent is stopped, a second start waits for its answer, and then
    the agent ends: the data folder is free, and the second start runs."""
    with agent_on_desktop(binary, startHidden=True) as agent:
        agent.start()
        os.kill(agent.proc.pid, signal.SIGSTOP)
        again = start_again(agent)
        try:
            wait_until(lambda: instance_connections(agent.runtime_dir) == 1, "the second start to wait")
            agent.proc.kill()
            agent.proc.wait(timeout=PATIENCE)
            again.wait_for_line("WebSocket server listening on 0.0.0.0:8711 (LAN port 8711).")
            with open(os.path.join(agent.data_dir, "agent.lock")) as f:
                assert f.readline() == "%d\n" % again.proc.pid
            assert not any("already runs" in line for line in again.log()), again.log()
            again.stop()
            assert again.proc.returncode == 0, (again.proc.returncode, again.log())
        finally:
            again.cleanup()


def instance_socket_path(agent):
    """The agent notes its instance socket in the data folder's lock, under its pid."""
    with open(os.path.join(agent.data_dir, "agent.lock")) as f:
        return f.read().split("\n")[1]


@test
def a_silent_instance_connection_is_closed(binary):
    with agent_on_desktop(binary, startHidden=True) as agent:
        agent.start()
        path = instance_socket_path(agent)
        assert path.startswith(os.path.join(agent.runtime_dir, "com.kelvaro.desktop") + "/"), path
        with socket.socket(socket.AF_UNIX) as silent:
            silent.connect(path)
            silent.settimeout(PATIENCE)
            # Closed at the time limit (a few seconds), whatever waits behind it.
            assert silent.recv(16) == b""
        assert second_launch(agent).returncode == 0


@test
def without_a_tray_host_the_window_stays_reachable(binary):
    agent = desktop_agent(binary, startHidden=True, minimizeToTray=True, closeToTray=True)
    DESKTOP.stop_tray_host()
    try:
        agent.start()
        agent.wait_for_line("No tray host shows the tray icon: the window is shown at start")
        window = wait_until(lambda: main_window(agent), "the window main")
        # Shown although startHidden is on.
        wait_until(lambda: mapped(window), "the window to be shown")
        # An ordinary minimise.
        DESKTOP.run("xdotool", "windowminimize", "--sync", window)
        wait_until(lambda: wm_state(window) == "Iconic", "the window minimised")
        assert second_launch(agent).returncode == 0
        wait_until(lambda: mapped(window) and wm_state(window) == "Normal", "the window restored")
        # Closing still hides (closeToTray) and says how to get the window back.
        DESKTOP.run("xdotool", "windowactivate", "--sync", window)
        DESKTOP.run("xdotool", "key", "alt+F4")
        agent.wait_for_line("No tray host shows the tray icon: start the program again to bring the window back.")
        wait_until(lambda: not mapped(window), "the window hidden")
        assert not any("hidden to tray on minimize" in line for line in agent.log())

        # A tray host appears: minimising hides into the tray again.
        DESKTOP.start_tray_host()

        def show():
            assert second_launch(agent).returncode == 0
        minimising_hides_into_a_tray_host_that_came(agent, window, show)
    finally:
        DESKTOP.default_tray_host()
        cleanup(agent)


@test
def the_users_own_input_reaches_the_window_while_a_phone_floods_it(binary):
    """A phone types into another program's window as much as it likes, and
    into the agent's focused window as fast as it can: its presses there are
    refused beyond a budget, where they are made, while the desktop user's own
    keys and clicks (another client's XTest events stand in for their devices)
    all reach the page."""
    agent = desktop_agent(binary, startHidden=False)
    driven = Driven(agent)
    stop = threading.Event()
    replies = []
    other = None
    try:
        agent.wait_for_line("WebSocket server listening on 0.0.0.0:8711")
        wait_until(lambda: driven.run("return document.readyState") == "complete", "the page to load")
        # A layer over the whole page counts what the user does and keeps
        # every click from reaching the page's controls.
        driven.run("""
            window.__seen = {z: 0, clicks: 0};
            const layer = document.createElement('div');
            layer.style.cssText = 'position:fixed;inset:0;z-index:2147483647';
            layer.addEventListener('mousedown', e => { if (e.button === 0) __seen.clicks++; e.preventDefault(); });
            document.body.appendChild(layer);
            addEventListener('keydown', e => { if (e.key === 'z') __seen.z++; }, true);
        """)
        window = wait_until(lambda: main_window(agent, driven.program), "the window main")
        phone = Phone()
        assert phone.pair(agent.token)["ok"] is True

        # Into another program's window the phone types as much as it likes:
        # the display tells the agent its own window has neither the focus nor
        # the pointer.
        other, elsewhere = other_program_window()
        activate(elsewhere)
        DESKTOP.run("xdotool", "mousemove", "--sync", "--window", elsewhere, "20", "20", check=True)
        typed = [phone.command("keyboard_text", {"text": "kelvaro"}) for _ in range(100)]
        assert all(reply["ok"] for reply in typed), [reply for reply in typed if not reply["ok"]][:3]

        activate(window)
        DESKTOP.run("xdotool", "mousemove", "--sync", "--window", window, "200", "200", check=True)
        frame = json.dumps({"v": 1, "id": "t", "type": "keyboard_text", "deviceId": phone.device_id,
                            "authToken": phone.auth_token, "payload": {"text": "kelvaro"}})

        def flood():
            # Up to 8 commands on their way at a time, until told to stop.
            sent = 0
            while not stop.is_set():
                while sent - len(replies) < 8:
                    phone.send(frame)
                    sent += 1
                replies.append(phone.reply())
            while len(replies) < sent:
                replies.append(phone.reply())

        typist = threading.Thread(target=flood, daemon=True)
        typist.start()
        agent.wait_for_line("faster than it can take it")
        DESKTOP.run("xdotool", "key", "--delay", "20", *["z"] * 40, check=True)
        # Each click 20 pixels from the last: clicks in one place would make
        # double and triple clicks, of which the view reports fewer presses.
        clicks = []
        for step in range(40):
            clicks += ["mousemove_relative", "--sync", "--", "20" if step % 2 else "-20", "0", "click", "1"]
        DESKTOP.run("xdotool", *clicks, check=True)
        seen = {}
        try:
            wait_until(lambda: seen.update(driven.run("return __seen")) or seen == {"z": 40, "clicks": 40},
                       "all of the user's keys and clicks in the page")
        except AssertionError as error:
            raise AssertionError("%s: %s of 40 each" % (error, seen)) from None
        stop.set()
        typist.join(PATIENCE)
        assert not typist.is_alive(), "the phone's replies stopped"
        # The phone is told which of its commands were not carried out.
        refused = [reply for reply in replies if not reply["ok"]]
        assert refused and all(reply["code"] == "native_error" and reply["message"] == "SendInput failed."
                               and reply["details"]["action"] == "keyboard" for reply in refused), refused[:3]
        assert count_lines(agent, "faster than it can take it") == 1, "one warn line for one flood"
    finally:
        stop.set()
        if other:
            other.terminate()
            other.wait(timeout=PATIENCE)
        driven.close()
        cleanup(agent)


def tray_case(agent):
    """The start's tray line, once it is logged."""
    lines = ("Tray icon shown by the desktop's tray host.", "No tray host shows the tray icon:")
    return wait_until(lambda: next((line for line in agent.log() for case in lines if case in line), None),
                      "the start's tray line")


def tray_host_soon_after_the_start(binary, mode):
    """At login the panel may register its host a moment after the agent has
    started: a tray host in `mode` of tray_host.py completes itself after the
    agent's first question, within its wait, and the window stays hidden."""
    agent = desktop_agent(binary, startHidden=True)
    agent.extra_env[TRAY_HOST_WAIT] = None  # the start's own wait
    DESKTOP.stop_tray_host()
    DESKTOP.start_tray_host(mode)
    try:
        agent.launch()
        # Asked once: the watcher said no host, or there was no watcher when
        # the window was made (after the question).
        if mode == "--no-host":
            DESKTOP.tray_host_says("asked")
        window = wait_until(lambda: main_window(agent), "the window main")
        DESKTOP.tray_host.send_signal(signal.SIGUSR1)
        DESKTOP.tray_host_says("host registered")
        assert "Tray icon shown" in tray_case(agent), agent.log()
        agent.wait_for_line("WebSocket server listening")
        assert not mapped(window), window_info(window)
        assert not any("A tray host now" in line for line in agent.log()), agent.log()
    finally:
        DESKTOP.default_tray_host()
        cleanup(agent)


def minimising_hides_into_a_tray_host_that_came(agent, window, show=None):
    """A tray host that came after the start: the agent notices it, and
    minimising the window (on screen, or shown by `show`) hides it into the
    tray again."""
    agent.wait_for_line("A tray host now shows the tray icon")
    if show:
        show()
    wait_until(lambda: mapped(window), "the window shown")
    DESKTOP.run("xdotool", "windowminimize", "--sync", window)
    agent.wait_for_line("Window hidden to tray on minimize.")
    wait_until(lambda: not mapped(window), "the window hidden to the tray")


@test
def a_panel_that_starts_soon_after_the_agent_keeps_the_window_hidden(binary):
    tray_host_soon_after_the_start(binary, "--late")


@test
def a_host_that_registers_soon_after_the_start_keeps_the_window_hidden(binary):
    tray_host_soon_after_the_start(binary, "--no-host")


def other_program_window():
    """The window of another program the person works in, shown: (process, window)."""
    proc = subprocess.Popen(["xmessage", "-name", "kelvaro-test-other", "-geometry", "+700+600", "another program"],
                            env=DESKTOP.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    found = wait_until(lambda: DESKTOP.run("xdotool", "search", "--onlyvisible", "--classname",
                                           "^kelvaro-test-other$").stdout.split(), "the other program's window")
    return proc, found[0]


def activate(window):
    DESKTOP.run("xdotool", "windowactivate", "--sync", window)
    wait_until(lambda: active_window() == int(window), "the window %s active" % window)


def agent_loop_caught_up(agent):
    """Returns once the agent's main loop has gone round again: a connection
    to its instance socket that says nothing is closed there. What the loop
    did before, its requests to the X server included, has been sent."""
    with socket.socket(socket.AF_UNIX) as probe:
        probe.connect(instance_socket_path(agent))
        probe.shutdown(socket.SHUT_WR)
        probe.settimeout(PATIENCE)
        assert probe.recv(16) == b""


def window_manager_caught_up(window):
    """Returns once the window manager has handled what reached it before:
    it resizes `window` twice, the second time after any focus change the
    first may have come after."""
    for _ in range(2):
        width = 320 if window_info(window)["Width"] != "320" else 360
        DESKTOP.run("xdotool", "windowsize", window, str(width), "140")
        wait_until(lambda: window_info(window)["Width"] == str(width), "the window manager to resize the window")


@test
def the_end_of_the_tray_wait_leaves_a_window_on_screen_as_it_is(binary):
    """Without a tray host the start waits for one and then shows a window
    that was started hidden and is still hidden. One already on screen (shown
    at start, or brought forward by a second start meanwhile) is left as it
    is: the person working in another program keeps the focus."""
    for name, start_hidden, second_start in (("shown at start", False, False),
                                             ("brought forward by a second start", True, True)):
        # The wait must outlast the steps below: a machine too slow for the
        # start's own 5 s gets a longer one.
        for wait in (None, "30000"):
            agent = desktop_agent(binary, startHidden=start_hidden)
            agent.extra_env[TRAY_HOST_WAIT] = wait
            DESKTOP.stop_tray_host()
            other = None
            try:
                other, other_window = other_program_window()
                agent.start()
                window = wait_until(lambda: main_window(agent), "the window main")
                if second_start:
                    assert second_launch(agent).returncode == 0, name
                wait_until(lambda: mapped(window), "the window to be shown")
                activate(other_window)
                if any("No tray host shows" in line for line in agent.log()):
                    print("%s: the start's wait ended before the test was ready; again with a longer one" % name)
                    continue
                agent.wait_for_line("No tray host shows the tray icon: the window is shown at start")
                agent_loop_caught_up(agent)
                window_manager_caught_up(other_window)
                assert active_window() == int(other_window), (name, active_window(), other_window, window)
                assert mapped(window), name
                break
            finally:
                if other:
                    other.terminate()
                    other.wait(timeout=PATIENCE)
                DESKTOP.default_tray_host()
                cleanup(agent)
        else:
            raise AssertionError("%s: the start's wait always ended before the test was ready" % name)


@test
def a_host_that_registers_with_a_running_watcher_later_is_noticed(binary):
    """A watcher without a host all through the start's wait: no tray host.
    A host registering with that watcher later brings the tray back."""
    agent = desktop_agent(binary, startHidden=True, minimizeToTray=True)
    DESKTOP.stop_tray_host()
    DESKTOP.start_tray_host("--no-host")
    try:
        agent.start()
        assert "No tray host" in tray_case(agent), agent.log()
        window = wait_until(lambda: main_window(agent), "the window main")
        wait_until(lambda: mapped(window), "the window to be shown")
        DESKTOP.tray_host.send_signal(signal.SIGUSR1)
        minimising_hides_into_a_tray_host_that_came(agent, window)
    finally:
        DESKTOP.default_tray_host()
        cleanup(agent)


@test
def stop_signal_ends_cleanly(binary):
    with agent_on_desktop(binary, startHidden=True) as agent:
        agent.start()
        agent.proc.send_signal(15)
        assert agent.proc.wait(timeout=PATIENCE) == 0
        # The socket is gone, so the next launch runs on its own.
        agent.start()
        assert agent.proc.poll() is None


def failing_random_source():
    """For preexec_fn: the program's getrandom calls fail with EIO (seccomp)."""
    import ctypes
    import platform
    arch, getrandom = {"x86_64": (0xC000003E, 318), "aarch64": (0xC00000B7, 278)}[platform.machine()]

    class Instruction(ctypes.Structure):
        _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                    ("k", ctypes.c_uint32)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(Instruction))]

    load, jump_equal, ret = 0x20, 0x15, 0x06
    code = (Instruction * 6)(
        Instruction(load, 0, 0, 4),                  # the architecture
        Instruction(jump_equal, 0, 3, arch),
        Instruction(load, 0, 0, 0),                  # the system call's number
        Instruction(jump_equal, 0, 1, getrandom),
        Instruction(ret, 0, 0, 0x00050000 | 5),      # fails with EIO
        Instruction(ret, 0, 0, 0x7FFF0000))          # everything else runs
    program = Program(len(code), code)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(program), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "seccomp")


@test
def an_exception_at_the_top_ends_with_status_101(binary):
    with agent_on_desktop(binary) as agent:
        result = subprocess.run([binary], env=agent.env(), capture_output=True, text=True, timeout=PATIENCE,
                                preexec_fn=failing_random_source)
        assert result.returncode == 101, (result.returncode, result.stderr)
        assert "[kelvaro][system][error] system random source failed: Input/output error" in result.stderr, \
            result.stderr
        assert "WebSocket server listening" not in result.stdout


@test
def without_a_display_the_shell_cannot_start(binary):
    """No X display named (DISPLAY unset or empty, a Wayland display or not),
    or one that cannot be opened: the program says which, in one line (GTK
    would say "Cannot open display: " and nothing more), and ends with status
    101 having touched nothing in its data folder."""
    # A display at a port of this namespace's loopback that refuses
    # connections: held, never listened on.
    with socket.socket() as refusing, agent_on_desktop(binary) as agent:
        refusing.bind(("127.0.0.1", 0))
        refused = "127.0.0.1:%d" % (refusing.getsockname()[1] - 6000)
        no_display = "no display is set (DISPLAY is not set): start Kelvaro in a graphical session"
        cases = (({}, no_display),
                 ({"DISPLAY": ""}, no_display),
                 ({"WAYLAND_DISPLAY": "wayland-0"},
                  "no X11 display is set (DISPLAY is not set; WAYLAND_DISPLAY=wayland-0 is, and Kelvaro needs "
                  "X11: start it under XWayland, which sets DISPLAY)"),
                 ({"DISPLAY": refused},
                  'cannot open the X display "%s" named by DISPLAY: no X server there accepted the connection'
                  % refused))
        os.remove(os.path.join(agent.data_dir, "desktop_settings.json"))
        for change, message in cases:
            env = agent.env()
            env.pop("WAYLAND_DISPLAY", None)
            env.pop("DISPLAY", None)
            env.update(change)
            result = subprocess.run([binary], env=env, capture_output=True, text=True, timeout=PATIENCE)
            assert result.returncode == 101, (change, result.returncode, result.stderr)
            assert result.stderr == "failed to run Kelvaro desktop app: %s\n" % message, (change, result.stderr)
            assert "WebSocket server listening" not in result.stdout
            assert os.listdir(agent.data_dir) == [], (change, os.listdir(agent.data_dir))


def become_subreaper():
    """Programs started by our children (the agent WebKitWebDriver starts,
    WebKit's helper processes) become our children when their parent ends,
    so each case can wait for every one of them by pid."""
    import ctypes
    if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
        raise OSError(ctypes.get_errno(), "PR_SET_CHILD_SUBREAPER")


def end_leftovers(keep):
    """Ends and reaps every child process not in `keep` (the desktop's own),
    waiting for each by pid: no case may meet the programs of the one before,
    such as an agent still holding the port."""
    deadline = time.time() + PATIENCE
    while True:
        left = [pid for pid in children(os.getpid()) if pid not in keep]
        if not left:
            return
        for pid in left:
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                continue
            if done == 0:
                os.kill(pid, signal.SIGTERM if time.time() < deadline else signal.SIGKILL)
        time.sleep(0.05)


def main():
    binary = os.path.realpath(sys.argv[1])
    cases = selected(TESTS, sys.argv[2:])
    become_subreaper()
    for tool in ("dbus-daemon", "openbox", "xdotool", "xwininfo", "xprop", "gdbus", "WebKitWebDriver"):
        if shutil.which(tool) is None:
            print("FAIL: %s is not installed" % tool)
            return 1
    if not DESKTOP.start():
        print("SKIP: Xvfb cannot run here")
        return 77
    agent_module.DISPLAY = DESKTOP.display
    try:
        failures = run_cases(cases, lambda fn: fn(binary),
                             after_each=lambda: end_leftovers(
                                 {proc.pid for proc in DESKTOP.procs + [DESKTOP.tray_host] if proc}))
    finally:
        DESKTOP.stop()
    print("%d failed" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

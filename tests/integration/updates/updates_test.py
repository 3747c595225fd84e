#!/usr/bin/env python3
"""Update flows against a real HTTPS feed inside the test's network namespace.

run.sh has made a test CA that the system bundle (a private bind mount) trusts
and a hosts file naming updates.kelvaro.test (127.0.0.1) and wrong.kelvaro.test
(127.0.0.2, whose server holds a certificate for another name). This script
serves manifests and packages signed with the minisign tool and drives
update_probe, which runs the agent's own check and install flows, and runs the
built agent against a feed of its own on a private desktop.

usage: updates_test.py PROBE WORK AGENT AGENT_FEED NEXT_AGENT VERSION NEXT [case...]
Each case named runs alone (every case when none is).
"""
import gzip
import io
import random
import re
import json
import os
import pathlib
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tarfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = pathlib.Path(__file__).resolve().parent
for folder in ("server", "shell", "../support"):
    sys.path.insert(0, str(HERE.parent / folder))
import agent as agent_module  # noqa: E402
import shell_test  # noqa: E402
from cases import registry, run_cases, selected  # noqa: E402

TESTS, test = registry()
PROBE = sys.argv[1]
WORK = pathlib.Path(sys.argv[2])
AGENT = sys.argv[3]
AGENT_FEED = sys.argv[4]
NEXT_AGENT = sys.argv[5]
# This build's version, which the probe and the built agent run as, and the
# next release's, which NEXT_AGENT runs as; both from CMake.
VERSION = sys.argv[6]
NEXT = sys.argv[7]


def older_than(version):
    """A release before `version`: its last number that is not 0 lowered."""
    numbers = [int(n) for n in version.split(".")]
    last = max(i for i, n in enumerate(numbers) if n)
    numbers[last] -= 1
    return ".".join(map(str, numbers))


OLDER = older_than(VERSION)
SOURCE = pathlib.Path(__file__).resolve().parents[3]
WWW = WORK / "www"
WWW.mkdir(exist_ok=True)
FEED_HOST = "https://updates.kelvaro.test"
REQUESTS = []
SERVED = {}
FAILURES = []
TRICKLING = [0]  # trickling downloads still being sent


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        REQUESTS.append((self.path, self.headers.get("Accept"), self.headers.get("User-Agent")))
        path, mode = self.path, ""
        for prefix in ("/chunked/", "/truncated/", "/redirect-plain/", "/endless/", "/trickle/",
                       "/first-then-trickle/"):
            if path.startswith(prefix):
                path, mode = "/" + path[len(prefix):], prefix
        if mode == "/first-then-trickle/":
            # Served whole once, then a few bytes at a time.
            SERVED[path] = SERVED.get(path, 0) + 1
            mode = "" if SERVED[path] == 1 else "/trickle/"
        if mode == "/redirect-plain/":
            self.send_response(302)
            self.send_header("Location", "http://updates.kelvaro.test" + path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "/endless/":
            # Chunked, with no Content-Length: only the client can stop it.
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            block = PAD[:65536]
            try:
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
            except OSError:
                self.close_connection = True
            return
        if mode == "/trickle/":
            # A large package arriving a few bytes at a time.
            self.send_response(200)
            self.send_header("Content-Length", str(100 << 20))
            self.end_headers()
            TRICKLING[0] += 1
            try:
                while True:
                    self.wfile.write(b"x" * 8)
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                self.close_connection = True
            finally:
                TRICKLING[0] -= 1
            return
        file = WWW / path.lstrip("/")
        if not file.is_file():
            self.send_error(404)
            return
        data = file.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode == "/chunked/":
            for at in range(0, len(data), 1000):
                self.wfile.write(data[at:at + 1000])
                self.wfile.flush()
                time.sleep(0.1)
        elif mode == "/truncated/":
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.wfile.write(data)

    def log_message(self, *args):
        pass


def serve(address, host_name):
    server = ThreadingHTTPServer((address, 443), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(WORK / f"{host_name}.pem", WORK / f"{host_name}.key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def b64(data: bytes) -> str:
    import base64
    return base64.b64encode(data).decode()


def keypair(name):
    pub, key = WORK / f"{name}.pub", WORK / f"{name}.key"
    if not key.exists():
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", key], check=True, capture_output=True)
    return key, b64(pub.read_bytes())


def sign(path, key, legacy=False, comment=f"kelvaro {NEXT} linux-x86_64"):
    """The package's signature as a release publishes it: the trusted comment
    names the version and platform."""
    sig = pathlib.Path(str(path) + ".minisig")
    cmd = ["minisign", "-S", "-s", key, "-m", path, "-x", sig, "-t", comment]
    if legacy:
        cmd.insert(2, "-l")
    subprocess.run(cmd, check=True, capture_output=True)
    return b64(sig.read_bytes())


def program(version):
    return f"#!/bin/sh\necho 'kelvaro {version} running'\n".encode()


def package(entries, pad=0):
    """A gzip'd tar of (name, bytes, mode[, link type, link target]) entries,
    plus `pad` random bytes."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data, mode, *link in entries + ([("share/kelvaro/pad.bin", PAD[:pad], 0o644)] if pad else []):
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = len(data), mode, 0
            if link:
                info.type, info.linkname, info.size = link[0], link[1], 0
            tar.addfile(info, io.BytesIO(data) if not link else None)
    return gzip.compress(raw.getvalue(), mtime=0)


# Incompressible padding from a fixed seed: with fresh random bytes some runs
# have no padding length that gzips to an exact size.
PAD = random.Random(2500).randbytes(300000)
NEW_PROGRAM = [("bin/kelvaro", program(NEXT), 0o755), ("share/kelvaro/README", f"Kelvaro {NEXT}\n".encode(), 0o644)]


def package_of_size(size):
    for pad in range(1, size):
        data = package(NEW_PROGRAM, pad)
        if len(data) == size:
            return data
    raise RuntimeError("no package of %d bytes" % size)


def publish(case, version, url_path=None, signature=None, notes=None, pub_date=None, url=None):
    manifest = {"version": version, "platforms": {}}
    if notes is not None:
        manifest["notes"] = notes
    if pub_date is not None:
        manifest["pub_date"] = pub_date
    manifest["platforms"]["linux-x86_64"] = {
        "url": url or f"{FEED_HOST}/{url_path or case + '/kelvaro.tar.gz'}",
        "signature": signature or "",
    }
    feed_file = WWW / case / "Kelvaro/downloads/latest.json"
    feed_file.parent.mkdir(parents=True, exist_ok=True)
    feed_file.write_text(json.dumps(manifest))
    return f"{FEED_HOST}/{case}/Kelvaro/downloads/latest.json"


def put(case, data, name="kelvaro.tar.gz"):
    path = WWW / case / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def installed(case):
    """A program installed the way a release installs it: <prefix>/bin/kelvaro."""
    prefix = WORK / "installs" / case
    (prefix / "bin").mkdir(parents=True, exist_ok=True)
    exe = prefix / "bin/kelvaro"
    exe.write_bytes(program(VERSION))
    exe.chmod(0o755)
    return exe


def probe(mode, feed, pubkey, exe, off=False, timeout=120):
    data = WORK / "data" / f"{mode}-{time.monotonic_ns()}"
    data.mkdir(parents=True)
    cmd = [PROBE, str(data), mode, feed, pubkey, str(exe)] + (["--off"] if off else [])
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    out = {"logs": [], "rest": [], "code": done.returncode, "stderr": done.stderr}
    for line in done.stdout.splitlines():
        word, _, value = line.partition(" ")
        if word in ("result", "status"):
            out[word] = json.loads(value)
        elif word == "chunks":
            out["chunks"] = [int(n) for n in value.split(",") if n]
        elif word == "transfer_fds":
            count, _, inheritable = value.partition(" ")
            out["transfer_fds"] = (int(count), [int(n) for n in inheritable.split(",") if n])
        elif word == "peak_kb":
            out["peak_kb"] = int(value)
        elif word == "log":
            out["logs"].append(value)
        else:
            out["rest"].append(line)
    if "result" in out and not out["result"]["ok"]:
        print(f"{mode} {feed}: {out['result']['message']}", flush=True)
    if "result" not in out and mode != "startup":
        print("probe said:", done.stdout, done.stderr, flush=True)
    return out


def runs_old_program(exe, what):
    said = subprocess.run([exe], capture_output=True, text=True).stdout.strip()
    check(said == f"kelvaro {VERSION} running", f"{what}: the old program still runs (got {said!r})")
    leftovers = [p.name for p in exe.parent.iterdir() if p.name.startswith(".kelvaro-update-")]
    check(not leftovers, f"{what}: no unpacked folder is left beside the program ({leftovers})")


# ---- the built agent ------------------------------------------------------------
# The agent's own feed host (its address is built in) resolves to 127.0.0.3,
# where a server either accepts connections and never answers, or serves like
# the others.
AGENT_FEED_MODE = {"hang": False}
HELD = []
HELD_AT = []
INSTALLS = WORK / "installs"


def serve_agent_feed():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.3", 443))
    listener.listen(64)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(WORK / "updates.kelvaro.test.pem", WORK / "updates.kelvaro.test.key")

    def serve_one(conn, address):
        try:
            with context.wrap_socket(conn, server_side=True) as tls:
                Handler(tls, address, None)
        except OSError:
            pass

    def accept():
        while True:
            conn, address = listener.accept()
            if AGENT_FEED_MODE["hang"]:
                HELD_AT.append(time.monotonic())
                HELD.append(conn)
            else:
                threading.Thread(target=serve_one, args=(conn, address), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def publish_agent_feed(version, package_path="none.tar.gz", signature=""):
    feed_file = WWW / AGENT_FEED.split("/", 3)[3]
    feed_file.parent.mkdir(parents=True, exist_ok=True)
    feed_file.write_text(json.dumps({"version": version, "pub_date": "2025-03-07T09:05:00Z", "platforms": {
        "linux-x86_64": {"url": f"{FEED_HOST}/{package_path}", "signature": signature}}}))


def installed_agent(case, binary=None):
    """The built agent installed as a release installs it."""
    prefix = INSTALLS / case
    (prefix / "bin").mkdir(parents=True, exist_ok=True)
    exe = prefix / "bin/kelvaro"
    shutil.copyfile(binary or AGENT, exe)
    exe.chmod(0o755)
    return exe


def menu_entry(program):
    """The menu entry as `cmake --install` writes it for `program`."""
    template = (SOURCE / "packaging/com.kelvaro.desktop.desktop.in").read_text()
    return template.replace("@KELVARO_INSTALLED_EXECUTABLE@", str(program)).encode()


def version_places(document, path=""):
    """(place, value) of every version of the agent in a JSON reply: its
    agentVersion and currentVersion members, the lifecycle's appVersion and
    TXT records named agentVersion."""
    if isinstance(document, dict):
        if document.get("key") == "agentVersion" and "value" in document:
            yield path + "[txt]", document["value"]
        for key, value in document.items():
            if key in ("agentVersion", "currentVersion") or (key == "appVersion" and path.endswith("lifecycle")):
                yield f"{path}.{key}", value
            else:
                yield from version_places(value, f"{path}.{key}")
    elif isinstance(document, list):
        for index, value in enumerate(document):
            yield from version_places(value, f"{path}[{index}]")


def held_open(conn):
    """True while the agent keeps this feed connection open (what it sent is read and dropped)."""
    conn.setblocking(False)
    try:
        while conn.recv(65536):
            pass
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def phone_pairs_and_pings(agent_module, token):
    """Seconds a new phone takes to pair and have a ping answered (printed, not
    checked: what is checked is what the agent was still doing meanwhile)."""
    start = time.monotonic()
    phone = agent_module.Phone()
    try:
        reply = phone.pair(token)
        assert reply.get("ok"), reply
        ack = phone.command("ping")
        assert ack.get("ok"), ack
    finally:
        phone.close()
    return time.monotonic() - start


def running_images():
    """(pid, executable link) of every process that can be looked at."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                yield int(entry), os.readlink(f"/proc/{entry}/exe")
            except OSError:
                pass


def process_ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


# The agent gives up on a feed that never answers after this long
# (Updater::kManifestTimeout): an end that waited for it comes no sooner.
FEED_TIMEOUT = 60.0


@test
def startup_check_logs_its_outcome():
    """Started with automatic updates on, the agent checks its feed once."""
    for version, line in ((VERSION, "[kelvaro][system] Startup update check completed: up to date"),
                          (NEXT, "[kelvaro][system] Startup update check completed: update available")):
        publish_agent_feed(version)
        agent = agent_module.Agent(str(installed_agent("startup")))
        try:
            agent.launch()
            agent.wait_for_line(line)
        finally:
            agent.cleanup()


@test
def a_start_settles_an_install_that_was_cut_off():
    """An install killed after it moved a data file in (the replaced one kept
    aside, the new program not yet in place) is undone by the next start."""
    exe = installed_agent("cut-off")
    readme = exe.parent.parent / "share/kelvaro/README"
    readme.parent.mkdir(parents=True, exist_ok=True)
    readme.write_bytes(b"new readme")
    staging = exe.parent / ".kelvaro-update-cutoff"
    (staging / "package/bin").mkdir(parents=True)
    (staging / "package/bin/kelvaro").write_bytes(program(NEXT))
    (staging / "replaced/share/kelvaro").mkdir(parents=True)
    (staging / "replaced/share/kelvaro/README").write_bytes(b"old readme")
    (staging / "journal").write_bytes(b"1share/kelvaro/README\0")
    publish_agent_feed(VERSION)
    agent = agent_module.Agent(str(exe))
    try:
        agent.launch()
        agent.wait_for_line("An update install that was cut off has been undone")
        check(readme.read_bytes() == b"old readme", "cut off: the data file is put back")
        check(not staging.exists(), "cut off: the install's folder is removed")
        check(pathlib.Path(AGENT).read_bytes() == exe.read_bytes(), "cut off: the program is the old one")
    finally:
        agent.cleanup()


@test
def another_version_is_reported_everywhere():
    """The program built as the next release says so wherever the page, a
    phone, the diagnostics or the update check see its version, and its
    start-up check against a feed offering that release finds it up to date."""
    publish_agent_feed(NEXT)
    agent, driven = driven_agent(shell_test, installed_agent("next", NEXT_AGENT))
    try:
        agent.wait_for_line("WebSocket server listening on 0.0.0.0:8711")
        agent.wait_for_line("[kelvaro][system] Startup update check completed: up to date")
        places = []
        for command in ("plugin:app|version", "server_status", "discovery_status", "update_status",
                        "diagnostics_summary", "export_diagnostics_bundle", "check_for_updates"):
            kind, text = driven.invoke(command)
            assert kind == "ok", f"{command}: {text}"
            reply = json.loads(text)
            if command == "export_diagnostics_bundle":
                reply = json.loads(reply)
            if command == "plugin:app|version":
                reply = {"agentVersion": reply}
            places += [(command + place, value) for place, value in version_places(reply)]
        phone = agent_module.Phone()
        try:
            assert phone.pair(agent.token).get("ok")
            reply = phone.command("diagnostics_request", {"checks": []})
            assert reply.get("ok"), reply
            places += [("phone" + place, value) for place, value in version_places(reply["details"])]
        finally:
            phone.close()
        print(f"another version: {len(places)} places name the version", flush=True)
        wrong = [(place, value) for place, value in places if value != NEXT]
        check(not wrong, f"another version: places that name another one: {wrong}")
        named = {re.sub(r"\[\d+\]", "", place) for place, _ in places}
        for place in ("plugin:app|version.agentVersion", "server_status.pairingPayload.desktop.agentVersion",
                      "update_status.currentVersion",
                      "check_for_updates.currentVersion", "diagnostics_summary.lifecycle.appVersion",
                      "phone.agentVersion", "phone.desktop.agentVersion", "phone.updates.currentVersion"):
            check(place in named, f"another version: {place} is not named ({sorted(named)})")
    finally:
        end_driven(agent, driven, shell_test)


@test
def a_hanging_feed_holds_neither_phones_nor_the_end():
    """The start-up check meets a feed that accepts and never answers."""
    AGENT_FEED_MODE["hang"] = True
    held_before = len(HELD)
    agent = agent_module.Agent(str(installed_agent("hanging")))
    try:
        agent.start()
        shell_test.wait_until(lambda: len(HELD) > held_before, "the start-up check to reach the feed")
        took = phone_pairs_and_pings(agent_module, agent.token)
        print(f"hanging feed: a phone paired and pinged in {took:.2f} s", flush=True)
        check(any(held_open(conn) for conn in HELD[held_before:]),
              "hanging feed: the phone was answered only once the check had given up")
        ended = seconds_to_end(agent.proc.pid, "sigterm", shell_test, agent_module.PATIENCE * 3)
        agent.proc.wait()
        print(f"hanging feed: SIGTERM ended the agent in {ended:.2f} s", flush=True)
        since_request = time.monotonic() - HELD_AT[held_before]
        check(since_request < FEED_TIMEOUT,
              f"hanging feed: the agent ended {since_request:.1f} s after the request, as late as the check's own end")
    finally:
        AGENT_FEED_MODE["hang"] = False
        for conn in HELD:
            conn.close()
        agent.cleanup()


def driven_agent(shell_test, exe, **settings):
    agent = shell_test.desktop_agent(str(exe), startHidden=False, **settings)
    return agent, shell_test.Driven(agent)


LAST_AGENT_LOG = []


def end_driven(agent, driven, shell_test):
    LAST_AGENT_LOG[:] = agent.log()
    driven.closed = True
    if driven.program and not process_ended(driven.program):
        os.kill(driven.program, signal.SIGKILL)
    agent.proc.terminate()
    agent.proc.wait(timeout=30)
    shell_test.cleanup(agent)


def program_window(shell_test, pid):
    out = shell_test.DESKTOP.run("xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Kelvaro$").stdout
    # xdotool matches names ignoring case: the group leader "kelvaro" is not it.
    for window in out.split():
        if shell_test.DESKTOP.run("xdotool", "getwindowname", window).stdout.strip() == "Kelvaro":
            return window
    return None


def seconds_to_end(pid, how, shell_test, patience):
    """Ends the program the way a person or the system would; the seconds
    until the process has gone (waited for by pid)."""
    window = shell_test.wait_until(lambda: program_window(shell_test, pid), "the window") if how == "close" else None
    click = None
    if how == "tray":
        name, _, menu = shell_test.tray_menu(pid)
        quit_id = next(entry for entry, label, _ in shell_test.tray_entries(name, menu) if label == "Çıkış")
        # The program may end before it answers the click: the call is not waited for.
        click = ["gdbus", "call", "--session", "--dest", name, "--object-path", menu, "--method",
                 "com.canonical.dbusmenu.Event", "--", str(quit_id), "clicked", "<0>", "0"]
    start = time.monotonic()
    clicker = None
    if how == "sigterm":
        os.kill(pid, signal.SIGTERM)
    elif how == "tray":
        clicker = subprocess.Popen(click, env=shell_test.DESKTOP.env(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
    else:
        shell_test.DESKTOP.run("xdotool", "windowactivate", "--sync", window)
        shell_test.DESKTOP.run("xdotool", "key", "alt+F4")
    deadline = start + patience
    while not process_ended(pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    took = time.monotonic() - start
    if clicker:
        clicker.kill()
        clicker.wait()
    return took


@test
def a_trickling_download_holds_neither_phones_nor_the_end():
    """The page's install meets a package that arrives a few bytes at a time;
    each way of ending the program ends it at once and removes the download."""
    publish_agent_feed(NEXT, "trickle/slow/kelvaro.tar.gz", "eA==")
    for how in ("sigterm", "tray", "close"):
        exe = installed_agent("trickle-" + how)
        # Closing the window ends the program only when it does not close to the tray.
        agent, driven = driven_agent(shell_test, exe, closeToTray=how != "close")
        try:
            agent.wait_for_line("WebSocket server listening on 0.0.0.0:8711")
            downloads = sum(r[0].startswith("/trickle/") for r in REQUESTS)
            driven.run("window.webkit.messageHandlers.kelvaro.postMessage("
                       "{cmd: 'install_available_update', args: {}}); return 1;")
            shell_test.wait_until(lambda: sum(r[0].startswith("/trickle/") for r in REQUESTS) > downloads,
                                  "the download to start")
            shell_test.wait_until(lambda: any(p.name.startswith(".kelvaro-download-") for p in exe.parent.iterdir()),
                                  "the download's file")
            took = phone_pairs_and_pings(agent_module, agent.token)
            print(f"trickling download: a phone paired and pinged in {took:.2f} s", flush=True)
            check(TRICKLING[0] > 0, "trickling download: the phone was answered only once the download had ended")
            ended = seconds_to_end(driven.program, how, shell_test, agent_module.PATIENCE * 3)
            print(f"trickling download: {how} ended the agent in {ended:.2f} s", flush=True)
            # A download that held the end would hold it for its half hour.
            check(process_ended(driven.program), f"trickling download: {how} did not end the agent")
            left = [p.name for p in exe.parent.iterdir() if p.name != "kelvaro"]
            check(not left, f"trickling download, {how}: the partial download is removed ({left})")
        finally:
            end_driven(agent, driven, shell_test)


@test
def an_installed_update_restarts_the_agent():
    """The real restart: an update installed from the page (signed with the
    test release key the program was built with) restarts the agent into the
    new program (built as the next release), which serves phones, shows its window and
    finds itself up to date. The program lives under a prefix of its own: the
    package's menu entry, laid out for /opt/kelvaro, names it after the
    install. A second install asked for meanwhile is still downloading when
    the restart comes: it is stopped and its download removed first."""
    exe = installed_agent("restart")
    applications = exe.parent.parent / "share/applications"
    applications.mkdir(parents=True, exist_ok=True)
    (applications / "com.kelvaro.desktop.desktop").write_bytes(menu_entry(exe))
    new_program = pathlib.Path(NEXT_AGENT).read_bytes()
    data = package([("bin/kelvaro", new_program, 0o755), ("share/kelvaro/VERSION", f"{NEXT}\n".encode(), 0o644),
                    ("share/applications/com.kelvaro.desktop.desktop", menu_entry("/opt/kelvaro/bin/kelvaro"), 0o644)])
    path = put("restart", data)
    signature = sign(path, HERE / "test-release.key")
    publish_agent_feed(NEXT, "first-then-trickle/restart/kelvaro.tar.gz", signature)
    listening = "WebSocket server listening on 0.0.0.0:8711"
    agent, driven = driven_agent(shell_test, exe, autostartEnabled=True)
    try:
        pid = driven.program
        agent.wait_for_line(listening)
        old_image = os.stat(f"/proc/{pid}/exe").st_ino
        # Two installs at once: the second waits for the first on the update thread.
        try:
            status, reply = driven.call("POST", driven.path("/execute/async"), {"script": """
                const [done] = arguments;
                const channel = window.webkit.messageHandlers.kelvaro;
                channel.postMessage({cmd: 'install_available_update', args: {}})
                  .then(text => done(["ok", text]), error => done(["error", error.message]));
                channel.postMessage({cmd: 'install_available_update', args: {}});
            """, "args": []})
        except AssertionError as error:
            # The restart comes 250 ms after the answer. On a loaded machine the
            # page, and the WebDriver call waiting on it, can be gone before the
            # answer has travelled back; what the install did is checked below.
            print(f"restart: the page went with the restart before the answer reached the test ({error})", flush=True)
        else:
            check(status == "ok" and json.loads(reply)["installed"], f"restart: the install answered {reply}")
        new_image = exe.stat().st_ino
        check(new_image != old_image, "restart: the program file was replaced")
        shell_test.wait_until(lambda: not process_ended(pid) and os.stat(f"/proc/{pid}/exe").st_ino == new_image,
                              "the new program to run")
        second = SERVED.get("/restart/kelvaro.tar.gz", 0) > 1
        print(f"restart: the second download had {'' if second else 'not '}started when the program restarted",
              flush=True)
        left = [p.name for p in exe.parent.iterdir() if p.name != "kelvaro"]
        check(not left, f"restart: the second install's download is removed before the restart ({left})")
        shell_test.wait_until(lambda: sum(listening in line for line in agent.log()) >= 2,
                              "the restarted agent to listen on 8711")
        check(not any("port_conflict" in line or "already in use" in line for line in agent.log()),
              "restart: the port was free for the new agent")
        # The new program is the release the feed offers.
        agent.wait_for_line("[kelvaro][system] Startup update check completed: up to date")
        took = phone_pairs_and_pings(agent_module, agent.token)
        print(f"restart: a phone paired and pinged in {took:.2f} s", flush=True)
        shell_test.wait_until(lambda: program_window(shell_test, pid), "the restarted agent's window")
        # The old program is gone: no process runs the replaced file.
        old = [pid for pid, image in running_images() if image == f"{exe} (deleted)"]
        check(not old, f"restart: the old program is gone ({old})")
        check((exe.parent.parent / "share/kelvaro/VERSION").read_bytes() == f"{NEXT}\n".encode(), "restart: data installed")
        # The menu entry and the login entry start the program that was replaced.
        entry = (applications / "com.kelvaro.desktop.desktop").read_text().splitlines()
        print("restart: menu entry", [line for line in entry if "Exec" in line], flush=True)
        check(f"Exec={exe}" in entry and f"TryExec={exe}" in entry, f"restart: the menu entry names {exe}: {entry}")
        autostart = pathlib.Path(agent.home, ".config/autostart/com.kelvaro.desktop.desktop").read_text()
        check(f"Exec={exe}" in autostart.splitlines(), f"restart: the login entry names {exe}: {autostart}")
        ended = seconds_to_end(pid, "sigterm", shell_test, agent_module.PATIENCE)
        print(f"restart: SIGTERM ended the agent in {ended:.2f} s", flush=True)
        check(process_ended(pid), "restart: SIGTERM did not end the agent")
    finally:
        end_driven(agent, driven, shell_test)


@test
def check_and_install_through_the_probe():
    """The check and install flows against feeds and packages good and bad."""
    key, pubkey = keypair("test")
    other_key, _ = keypair("other")
    exe = installed("none")

    # No newer release: equal and older versions.
    for version in (VERSION, OLDER):
        out = probe("check", publish(f"same-{version}", version), pubkey, exe)
        check(out["result"] == {"ok": True, "updateAvailable": False, "currentVersion": VERSION,
                                "availableVersion": None, "notes": None, "date": None, "message": "up to date"},
              f"{version}: up to date {out}")
        check(out["status"]["status"] == "up_to_date" and isinstance(out["status"]["lastCheckedAt"], int),
              f"{version}: status up_to_date {out['status']}")
    check(REQUESTS[-1][1] == "application/json" and REQUESTS[-1][2].startswith("kelvaro-updater/"),
          f"the manifest request names the updater {REQUESTS[-1]}")

    # Newer releases with and without notes and date; the two date forms.
    for case, notes, date, shown in (
        ("dated", "Faster pairing.", "2025-03-07T09:05:00Z", "2025-03-07 9:05:00.0 +00:00:00"),
        ("quarter", "Faster pairing.", "2025-03-07T09:05:00.25Z", "2025-03-07 9:05:00.25 +00:00:00"),
        ("bare", None, None, None),
    ):
        out = probe("check", publish(case, NEXT, notes=notes, pub_date=date), pubkey, exe)
        check(out["result"] == {"ok": True, "updateAvailable": True, "currentVersion": VERSION,
                                "availableVersion": NEXT, "notes": notes, "date": shown,
                                "message": "update available"}, f"{case}: {out['result']}")
        check(out["status"]["status"] == "update_available" and out["status"]["availableVersion"] == NEXT,
              f"{case}: status {out['status']}")

    # A certificate for another host name is refused.
    out = probe("check", "https://wrong.kelvaro.test/Kelvaro/downloads/latest.json", pubkey, exe)
    check(not out["result"]["ok"] and out["result"]["message"].startswith("`Release manifest request failed: ")
          and "wrong.kelvaro.test" in out["result"]["message"], f"wrong host: {out['result']}")
    check(out["status"]["status"] == "error" and out["status"]["errorMessage"] == out["result"]["message"],
          f"wrong host status {out['status']}")

    # A plain-HTTP feed cannot even be configured.
    out = probe("check", f"http://updates.kelvaro.test/same-{VERSION}/Kelvaro/downloads/latest.json", pubkey, exe)
    check(not out["result"]["ok"] and "HTTPS" in out["result"]["message"], f"plain feed: {out['result']}")

    # Download answered 404: the exact text, the version kept.
    exe = installed("missing")
    out = probe("install", publish("missing", NEXT, signature="eA=="), pubkey, exe)
    check(out["result"] == {"ok": False, "installed": False, "version": NEXT,
                            "message": "`Download request failed with status: 404 Not Found`"}, f"404: {out['result']}")
    check(out["status"]["status"] == "error"
          and out["status"]["errorMessage"] == "`Download request failed with status: 404 Not Found`",
          f"404 status {out['status']}")
    runs_old_program(exe, "404")

    good = package(NEW_PROGRAM)
    # Bad signature: the signature of other bytes.
    exe = installed("badsig")
    put("badsig", good)
    other = put("badsig", good + b"x", "other.tar.gz")
    out = probe("install", publish("badsig", NEXT, signature=sign(other, key)), pubkey, exe)
    check(not out["result"]["ok"] and not out["result"]["installed"]
          and out["result"]["message"] == "update signature does not verify: the package is not the signed one",
          f"bad signature: {out['result']}")
    check(out["status"]["status"] == "error", f"bad signature status {out['status']}")
    runs_old_program(exe, "bad signature")

    # Signed with another key: the key id does not match.
    exe = installed("otherkey")
    path = put("otherkey", good)
    out = probe("install", publish("otherkey", NEXT, signature=sign(path, other_key)), pubkey, exe)
    check(not out["result"]["ok"] and out["result"]["message"].startswith("update signature was made with key "),
          f"wrong key id: {out['result']}")
    runs_old_program(exe, "wrong key id")

    # Truncated download.
    exe = installed("cut")
    path = put("cut", good)
    out = probe("install", publish("cut", NEXT, url_path="truncated/cut/kelvaro.tar.gz",
                                   signature=sign(path, key)), pubkey, exe)
    check(not out["result"]["ok"] and out["result"]["message"].startswith("`Download request failed: "),
          f"truncated: {out['result']}")
    runs_old_program(exe, "truncated")

    # A plain-HTTP package address, and an HTTPS one redirecting to plain HTTP.
    for case, url_path, url in (("plainurl", None, "http://updates.kelvaro.test/plainurl/kelvaro.tar.gz"),
                                ("plainredirect", "redirect-plain/plainredirect/kelvaro.tar.gz", None)):
        exe = installed(case)
        path = put(case, good)
        out = probe("install", publish(case, NEXT, url_path=url_path, url=url, signature=sign(path, key)),
                    pubkey, exe)
        check(not out["result"]["ok"] and out["result"]["message"].startswith("`Download request failed: ")
              and "http" in out["result"]["message"].lower(), f"{case}: {out['result']}")
        runs_old_program(exe, case)

    # Signed packages that must not be installed: a damaged archive (cut off
    # after the program's entry), a name leaving the folder, no program.
    damaged = package(NEW_PROGRAM, pad=250000)
    for case, data, error in (
        ("damaged", damaged[: len(damaged) // 2], "update package is damaged: "),
        ("escape", package([("bin/kelvaro", program(NEXT), 0o755), ("../evil", b"x", 0o644)]),
         "update package holds a file name outside the program folder"),
        ("noprogram", package([("share/kelvaro/README", b"x", 0o644)]), "update package holds no bin/kelvaro"),
        ("hardlink", package([("bin/kelvaro", program(NEXT), 0o755),
                              ("share/kelvaro/README", b"", 0o644, tarfile.LNKTYPE, "bin/kelvaro")]),
         "update package entry share/kelvaro/README is not a plain file or folder"),
        ("symlink", package([("bin/kelvaro", b"", 0o777, tarfile.SYMTYPE, "/bin/sh")]),
         "update package entry bin/kelvaro is not a plain file or folder"),
    ):
        exe = installed(case)
        path = put(case, data)
        out = probe("install", publish(case, NEXT, signature=sign(path, key)), pubkey, exe)
        check(not out["result"]["ok"] and out["result"]["message"].startswith(error), f"{case}: {out['result']}")
        runs_old_program(exe, case)
    check(not (WORK / "installs" / "evil").exists(), "nothing was written outside the program folder")

    # A folder the user cannot write (read-only here, as root ignores modes).
    exe = installed("readonly")
    path = put("readonly", good)
    bin_dir = str(exe.parent)
    subprocess.run(["mount", "--bind", bin_dir, bin_dir], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", bin_dir], check=True)
    try:
        out = probe("install", publish("readonly", NEXT, signature=sign(path, key)), pubkey, exe)
    finally:
        subprocess.run(["umount", bin_dir], check=True)
    check(out["result"]["message"] == f"cannot install the update: the folder {bin_dir} is not writable "
          "(Read-only file system)", f"read-only: {out['result']}")
    runs_old_program(exe, "read-only")

    # Data files: the first moves in, the second cannot (its folder is a
    # read-only mount): the first is put back, the old program keeps its data.
    exe = installed("datafiles")
    share = exe.parent.parent / "share"
    (share / "applications").mkdir(parents=True)
    (share / "applications/kelvaro.desktop").write_bytes(b"old entry")
    (share / "kelvaro").mkdir()
    (share / "kelvaro/README").write_bytes(f"Kelvaro {VERSION}\n".encode())
    path = put("datafiles", package([("bin/kelvaro", program(NEXT), 0o755),
                                     ("share/applications/kelvaro.desktop", b"new entry", 0o644),
                                     ("share/kelvaro/README", f"Kelvaro {NEXT}\n".encode(), 0o644)]))
    subprocess.run(["mount", "--bind", share / "kelvaro", share / "kelvaro"], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", share / "kelvaro"], check=True)
    try:
        out = probe("install", publish("datafiles", NEXT, signature=sign(path, key)), pubkey, exe)
    finally:
        subprocess.run(["umount", share / "kelvaro"], check=True)
    check(not out["result"]["ok"] and out["result"]["message"].startswith("cannot install "),
          f"data file not movable: {out['result']}")
    runs_old_program(exe, "data file not movable")
    check((share / "applications/kelvaro.desktop").read_bytes() == b"old entry"
          and (share / "kelvaro/README").read_bytes() == f"Kelvaro {VERSION}\n".encode(),
          "the old program keeps its own data files")

    # A package published as another release (an old one offered as new, or
    # another platform's) verifies but is refused.
    for case, comment in (("oldrelease", f"kelvaro {OLDER} linux-x86_64"),
                          ("otherplatform", f"kelvaro {NEXT} linux-aarch64")):
        exe = installed(case)
        path = put(case, good)
        out = probe("install", publish(case, NEXT, signature=sign(path, key, comment=comment)), pubkey, exe)
        check(out["result"]["message"] == f'update package was published as "{comment}", not as '
              f'"kelvaro {NEXT} linux-x86_64": it is not the release the manifest offers', f"{case}: {out['result']}")
        runs_old_program(exe, case)

    # Bodies without Content-Length that never end: refused at their caps, and
    # the package is written to disk as it arrives (memory stays flat).
    exe = installed("forever")
    out = probe("check", f"{FEED_HOST}/endless/Kelvaro/downloads/latest.json", pubkey, exe)
    check(out["result"]["message"] == "`Release manifest request failed: response body is larger than 1048576 bytes`",
          f"endless manifest: {out['result']}")
    out = probe("install", publish("forever", NEXT, url_path="endless/forever/kelvaro.tar.gz",
                                   signature=sign(put("forever", good), key)), pubkey, exe, timeout=280)
    check(out["result"]["message"] == "`Download request failed: response body is larger than 536870912 bytes`",
          f"endless package: {out['result']}")
    print(f"peak resident memory of the probe after an endless package: {out.get('peak_kb')} kB", flush=True)
    check(out.get("peak_kb", 1 << 30) < 100 * 1024, f"memory stays flat: {out.get('peak_kb')} kB")
    runs_old_program(exe, "endless package")
    left = [p.name for p in exe.parent.iterdir() if p.name.startswith(".kelvaro-download-")]
    check(not left, f"the partial download is removed: {left}")

    # A package whose program entry lost its execute bits still runs.
    exe = installed("mode644")
    path = put("mode644", package([("bin/kelvaro", program(NEXT), 0o644)]))
    out = probe("install", publish("mode644", NEXT, signature=sign(path, key)), pubkey, exe)
    check(out["result"]["installed"] and out["rest"][-1:] == [f"kelvaro {NEXT} running"],
          f"mode 0644 program: {out['result']} {out['rest']}")

    # Success: 1000 + 1000 + 500 bytes, legacy signature, then the restart
    # runs the new program.
    exe = installed("pieces")
    path = put("pieces", package_of_size(2500))
    out = probe("install", publish("pieces", NEXT, url_path="chunked/pieces/kelvaro.tar.gz",
                                   signature=sign(path, key, legacy=True)), pubkey, exe)
    check(out["result"] == {"ok": True, "installed": True, "version": NEXT,
                            "message": "update installed (2500 bytes downloaded)"}, f"install: {out['result']}")
    check(out["chunks"] == [1000, 1000, 500], f"chunks {out.get('chunks')}")
    # The transfer's own descriptors (its socket at least) are close-on-exec
    # while it runs, so a restart in the middle of one hands none on.
    opened, inheritable = out.get("transfer_fds", (0, None))
    check(opened >= 1 and inheritable == [], f"descriptors of the transfer: {opened} opened, inheritable {inheritable}")
    check(out["status"]["status"] == "update_available" and out["status"]["availableVersion"] == NEXT,
          f"installed status {out['status']}")
    check(out["rest"][-1:] == [f"kelvaro {NEXT} running"], f"restart runs the new program: {out['rest']}")
    check((exe.parent.parent / "share/kelvaro/README").read_bytes() == f"Kelvaro {NEXT}\n".encode(), "data files installed")
    check(REQUESTS[-1][1] == "application/octet-stream", f"package request Accept {REQUESTS[-1]}")

    # Start-up check: its log line for success and for failure.
    out = probe("startup", publish("startup", VERSION), pubkey, exe)
    check(out["logs"] == ["info system Startup update check completed: up to date"], f"startup: {out['logs']}")
    check(out["status"]["status"] == "up_to_date" and out["status"]["enabled"], f"startup status {out['status']}")
    out = probe("startup", "https://updates.kelvaro.test:9/Kelvaro/downloads/latest.json", pubkey, exe)
    check(len(out["logs"]) == 1 and out["logs"][0].startswith(
        "warn system Startup update check failed: `Release manifest request failed: "), f"startup down: {out['logs']}")
    check(out["status"]["status"] == "error", f"startup down status {out['status']}")

    # Updates switched off: nothing is asked of the feed.
    before = len(REQUESTS)
    out = probe("check", publish("off", NEXT), pubkey, exe, off=True)
    check(out["result"]["ok"] and out["result"]["message"] == "automatic updates disabled", f"off check {out}")
    check(out["status"]["status"] == "idle" and not out["status"]["enabled"], f"off status {out['status']}")
    out = probe("install", publish("off", NEXT), pubkey, exe, off=True)
    check(out["result"] == {"ok": False, "installed": False, "version": None,
                            "message": "automatic updates disabled"}, f"off install {out['result']}")
    check(len(REQUESTS) == before, "no request while updates are off")


def run_case(case):
    """Runs one case: it fails on an assertion or on any failed check."""
    failed = len(FAILURES)
    LAST_AGENT_LOG.clear()
    try:
        case()
    except AssertionError:
        print("\n".join(LAST_AGENT_LOG[-40:]), flush=True)
        raise
    assert len(FAILURES) == failed, FAILURES[failed:]


def main():
    cases = selected(TESTS, sys.argv[8:])
    serve("127.0.0.1", "updates.kelvaro.test")
    serve("127.0.0.2", "other.kelvaro.test")
    serve_agent_feed()
    if not shell_test.DESKTOP.start():
        print("SKIP: Xvfb cannot run here; the built agent needs a display")
        return 77
    agent_module.DISPLAY = shell_test.DESKTOP.display
    try:
        failures = run_cases(cases, run_case)
    finally:
        shell_test.DESKTOP.stop()
    print(f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

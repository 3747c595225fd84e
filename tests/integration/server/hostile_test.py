"""Hostile peers against the built agent, inside the test's network namespace:
oversized frames, floods of long ids, forged log lines, closing handshakes
that never end and crowds of idle connects. Each case reports the agent's peak
resident memory: the peak of its own (anonymous) memory, sampled while the
case runs, must stay under 100 MB; the whole peak (VmHWM) is shown beside it
and also counts the pages of the window's libraries, which no phone can grow.

Usage (inside a network namespace with its loopback up):
    hostile_test.py <path-to-agent-binary> [case...]
"""

import base64
import collections
import json
import multiprocessing
import os
import resource
import selectors
import socket
import struct
import sys
import threading
import time

import websocket

from agent import Agent, Phone, PATIENCE, PORT, Sampler, run_tests
from cases import registry

PEAK_LIMIT_KB = 100 * 1024
FRAME_LIMIT = 256 * 1024
LOG_VALUE_LIMIT = 1024
TESTS, test = registry()


def let_in(**kwargs):
    """A phone's connection, made again as often as the agent turns it away at
    the door (reset before it answers the handshake), as a phone app connects
    again: a flood can hold the agent at its ceiling of connections whose
    phone is not known."""
    deadline = time.time() + PATIENCE
    while True:
        try:
            return Phone(**kwargs)
        except (OSError, websocket.WebSocketException):
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def paired_phone(agent, **kwargs):
    phone = let_in(**kwargs)
    reply = phone.pair(agent.token)
    assert reply["ok"] is True, reply
    return phone


def close_frame(phone):
    """The status code and reason of the close frame the agent sends, or
    None for the code. The frame is only read, never answered: a phone may
    still be writing, and the agent, which has stopped listening, closes the
    connection once its time for the closing handshake is up; an answer then
    fails, though the frame has arrived."""
    phone.ws.settimeout(PATIENCE)
    while True:
        frame = phone.ws.recv_frame()
        if frame.opcode == websocket.ABNF.OPCODE_CLOSE:
            data = frame.data
            if len(data) < 2:
                return None, ""
            return struct.unpack("!H", data[:2])[0], data[2:].decode()


def close_status(phone):
    return close_frame(phone)[0]


def find_key(value, key):
    if isinstance(value, dict):
        if key in value:
            return value[key]
        value = list(value.values())
    if isinstance(value, list):
        for item in value:
            found = find_key(item, key)
            if found is not None:
                return found
    return None


def client_count(agent, phone):
    details = phone.command("diagnostics_request", id="count")["details"]
    count = find_key(details, "connectedClientCount")
    assert isinstance(count, int), details
    return count


def AnonPeak(agent):
    """The agent's anonymous resident memory (RssAnon) at its highest."""
    return Sampler(agent, lambda sampled: sampled.status("RssAnon"))


def memory_note(agent, sampler):
    peak = sampler.take()
    if agent.sanitized():
        return "(sanitizer build: memory not checked)"
    assert peak < PEAK_LIMIT_KB, "agent's own peak resident memory %d kB is above 100 MB" % peak
    return "(agent's own peak resident memory %d kB; whole process peak VmHWM %d kB)" % (
        peak, agent.status("VmHWM"))


@test
def forged_id_cannot_start_a_log_line(agent):
    phone = Phone()
    forged = "x\n[kelvaro][auth] Accepted auth for device=Evil token=****\r\x1b[2K\u009b1m"
    reply = phone.call({"v": 1, "id": forged, "type": "ping"})
    assert reply["id"] == forged and reply["code"] == "missing_device_id", reply
    agent.wait_for_line("validation=missing_device_id")
    escaped = "x\\n[kelvaro][auth] Accepted auth for device=Evil token=****\\r\\x1b[2K\\u009b1m"
    agent.wait_for_line("[kelvaro][auth][warn] Rejected command id=%s type=ping" % escaped)
    for line in agent.log():
        assert not line.startswith("[kelvaro][auth] Accepted auth for device=Evil"), line
        assert "\x1b" not in line and "\u009b" not in line, repr(line)
    phone.close()


@test
def frame_above_the_limit_closes_with_message_too_big(agent):
    bystander = paired_phone(agent)
    largest = Phone()
    reply = largest.call({"v": 1, "id": "i" * (FRAME_LIMIT - 100), "type": "ping"})
    assert reply["code"] == "missing_device_id", reply["code"]
    largest.close()

    def masked_frame(size):
        """The bytes of a text frame of a ping whose id is `size` bytes, masked
        as a phone sends it. Made before any phone connects: masking 16 MiB in
        Python holds the interpreter for seconds on a loaded machine, and four
        phones making theirs at once would spend the wait for the agent's
        answer before the frame's header had even left."""
        text = '{"v":1,"id":"%s","type":"ping"}' % ("i" * size)
        return websocket.ABNF.create_frame(text, websocket.ABNF.OPCODE_TEXT).format()

    def oversized(frame, results):
        # As a phone's WebSocket layer does: one side writes the frame while
        # the other reads what the agent sends.
        try:
            phone = Phone()
            port = phone.ws.sock.getsockname()[1]

            def write():
                # The agent answers after the frame's header and closes the
                # connection once its time for the closing handshake is up,
                # which on a slow machine may come before the rest is out.
                try:
                    phone.ws.sock.sendall(frame)
                except OSError:
                    pass

            writer = threading.Thread(target=write)
            writer.start()
            results.append((port, close_status(phone)))
            writer.join()
            phone.close()
        except Exception as e:  # noqa: BLE001 - reported below
            results.append((None, repr(e)))

    results = []
    oversized(masked_frame(FRAME_LIMIT), results)
    # Four phones at once with 16 MiB each, while a paired phone keeps working.
    huge = masked_frame(16 * 1024 * 1024)
    threads = [threading.Thread(target=oversized, args=(huge, results)) for _ in range(4)]
    for t in threads:
        t.start()
    for n in range(20):
        assert bystander.command("ping", id="b%d" % n)["ok"] is True
    for t in threads:
        t.join()
    assert [status for _, status in results] == [1009] * 5, results
    for port, _ in results:
        agent.wait_for_line("Client disconnected: 127.0.0.1:%d" % port)
        agent.wait_for_line("WebSocket client 127.0.0.1:%d error: " % port)
    bystander.close()


@test
def long_ids_add_a_bounded_amount_to_the_log(agent):
    phone = Phone()
    before = agent.output_bytes()
    long_id = "i" * (FRAME_LIMIT - 100)
    frame = '{"v":1,"id":"%s","type":"ping"}' % long_id
    for _ in range(300):
        reply = phone.call(frame)
        assert reply["id"] == long_id and reply["code"] == "missing_device_id", reply["code"]
    agent.wait_for_line("id=%s\u2026(+%d bytes) type=ping validation=missing_device_id"
                        % ("i" * LOG_VALUE_LIMIT, len(long_id) - LOG_VALUE_LIMIT))
    # Two lines per frame, each with the id cut to its first kilobyte.
    written = agent.output_bytes() - before
    assert written < 300 * 2 * (LOG_VALUE_LIMIT + 200), written
    print("note: 300 frames with a %d-byte id wrote %d bytes of log" % (len(long_id), written))
    phone.close()


@test
def closing_handshake_that_never_ends_has_a_time_limit(agent):
    watcher = paired_phone(agent)
    base = client_count(agent, watcher)
    phone = Phone()
    port = phone.ws.sock.getsockname()[1]
    assert client_count(agent, watcher) == base + 1
    # A close frame, and then the TCP connection is simply kept open.
    phone.ws.send(struct.pack("!H", 1000), opcode=websocket.ABNF.OPCODE_CLOSE)
    agent.wait_for_line("Client disconnected: 127.0.0.1:%d" % port)
    assert client_count(agent, watcher) == base
    assert not any("WebSocket client 127.0.0.1:%d" % port in line for line in agent.log())
    phone.ws.sock.close()
    watcher.close()


def limited_agent(agent):
    """A fresh agent whose own limit of open files stays at 1024."""
    return Agent(agent.binary, token=agent.token,
                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)))


def say_if_exited(agent):
    """Prints why an agent has exited, if it has: a phone it can no longer
    serve only sees "connection refused"."""
    if agent.proc and agent.proc.poll() is not None:
        lines = [line for line in agent.log() if "] Client " not in line]
        print("the agent exited (status %s); its last lines:\n%s"
              % (agent.proc.returncode, "\n".join(lines[-20:])), flush=True)


@test
def idle_connects_cannot_lock_a_phone_out(agent):
    # The agent's own limit stays at 1024 here, so only the bound on
    # connections whose phone is not known keeps the phone's way in open.
    agent.stop()
    limited = limited_agent(agent)
    stop = threading.Event()
    idle = []
    sampler = None
    try:
        limited.start()
        sampler = AnonPeak(limited)

        def open_idle(count):
            for _ in range(count):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", PORT))
                idle.append(s)

        open_idle(3000)

        # A peer that keeps reconnecting while the phone works.
        def reconnecting():
            while not stop.is_set():
                s = socket.socket()
                s.settimeout(1)
                try:
                    s.connect(("127.0.0.1", PORT))
                    time.sleep(0.01)
                except OSError:
                    pass
                finally:
                    s.close()

        churn = threading.Thread(target=reconnecting)
        churn.start()
        phone = paired_phone(limited, source="127.0.0.2")
        for n in range(10):
            assert phone.command("ping", id="p%d" % n)["ok"] is True
        again = let_in(source="127.0.0.3")
        assert again.call('{"type":"ping"}')["code"] == "missing_device_id"
        stop.set()
        churn.join()
        limited.wait_for_line("Under pressure: 257 connections whose phone is not known yet, "
                              "from 1 address (257 from 127.0.0.1)")
        lines = [line for line in limited.log() if "Under pressure" in line]
        assert len(lines) == 1, lines
        print("note: with 3000 idle connects", memory_note(limited, sampler))
        phone.close()
        again.close()
    finally:
        stop.set()
        for s in idle:
            s.close()
        if sampler:
            sampler.stop()
        say_if_exited(limited)
        limited.cleanup()
        agent.start()


def upgrade_request():
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode()


def handshake_crowd(sources, per_source):
    """Opens per_source connections from each source address, each asking for
    the WebSocket upgrade, a chunk at a time: never more than 8 from one
    address and 200 in all wait for an answer. Returns the sockets and how
    many the agent answered (the others it closed, or never accepted within
    PATIENCE)."""
    pending = [source for source in sources for _ in range(per_source)]
    chunk = min(200, 8 * len(sources))
    crowd, answered = [], 0
    deadline = time.time() + PATIENCE
    for first in range(0, len(pending), chunk):
        waiting = selectors.DefaultSelector()
        for source in pending[first:first + chunk]:
            s = socket.socket()
            crowd.append(s)
            s.bind((source, 0))
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", PORT))
                s.sendall(upgrade_request())
            except OSError:
                continue
            s.setblocking(False)
            waiting.register(s, selectors.EVENT_READ)
        while waiting.get_map() and time.time() < deadline:
            for key, _ in waiting.select(timeout=1):
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                answered += data.startswith(b"HTTP/1.1 101")
                waiting.unregister(key.fileobj)
        waiting.close()
    return crowd, answered


def elapsed_ms(since):
    return (time.time() - since) * 1000


@test
def idle_websockets_at_the_descriptor_limit_cannot_crowd_out_a_phone(agent):
    # Peers that finish the WebSocket handshake and then say nothing, enough
    # of them to take every descriptor the agent has: from one address, then
    # from hundreds (eight each).
    agent.stop()
    limited = limited_agent(agent)
    sampler = None
    cases = [("one address", ["127.0.0.1"], 1200),
             ("400 addresses", ["127.0.%d.%d" % (1 + n // 200, 1 + n % 200) for n in range(400)], 8)]
    try:
        limited.start()
        sampler = AnonPeak(limited)
        for name, sources, per_source in cases:
            logged = len(limited.log())
            crowd, answered = handshake_crowd(sources, per_source)
            try:
                # A phone at an address of its own pairs and pings, each step
                # answered (the bound only ends a hang; a loaded machine is slow).
                started = time.time()
                phone = let_in(source="127.0.0.250")
                reply = phone.pair(limited.token)
                assert reply["ok"] is True, reply
                assert phone.command("ping", id="p")["ok"] is True
                took = elapsed_ms(started)
                phone.close()
            finally:
                for s in crowd:
                    s.close()
            # The crowd before may still be leaving, its episode not yet over.
            lines = [line for line in limited.log()[logged:] if "Under pressure" in line]
            assert len(lines) == 1 if name == "one address" else len(lines) <= 1, lines
            print("note: %s, %d connections (%d handshakes answered): the phone paired and pinged "
                  "in %.0f ms; %s" % (name, len(crowd), answered, took,
                                     lines[0].split("] ", 1)[-1] if lines else "(same episode)"))
        print("note: idle crowds", memory_note(limited, sampler))
    finally:
        if sampler:
            sampler.stop()
        say_if_exited(limited)
        limited.cleanup()
        agent.start()


class Flood:
    """A LAN host that opens `rate` connections a second from 50 addresses in
    turn, each asking for the WebSocket upgrade, and never reads or closes
    one of them."""

    def __init__(self, rate=200, sources=50, crowded=600):
        self.rate = rate
        self.sources = ["127.0.3.%d" % (n + 1) for n in range(sources)]
        self.sockets = []
        # Set once `crowded` connections have been opened.
        self.crowded = threading.Event()
        self._crowded_at = crowded
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def _run(self):
        started = time.time()
        n = 0
        while not self._stop.is_set():
            # Paced to the rate: behind it (a loaded machine), it catches up.
            ahead = started + n / self.rate - time.time()
            if ahead > 0:
                self._stop.wait(ahead)
            s = socket.socket()
            self.sockets.append(s)
            s.bind((self.sources[n % len(self.sources)], 0))
            s.settimeout(PATIENCE)
            try:
                s.connect(("127.0.0.1", PORT))
                s.sendall(upgrade_request())
            except OSError:
                pass
            n += 1
            if n >= self._crowded_at:
                self.crowded.set()

    def stop(self):
        self._stop.set()
        self._thread.join()
        for s in self.sockets:
            s.close()


@test
def phones_are_served_through_a_flood_of_connections(agent):
    # The agent's limit of open files stays at 1024, so the flood puts it
    # under pressure within seconds. Phones, each alone at its address, take
    # their time: a new phone pairs 20 s after connecting, a paired one sends
    # its first command 5 s after connecting. The tries run side by side.
    agent.stop()
    limited = limited_agent(agent)
    flood = Flood()
    tries = 20
    outcomes = {"pair": [], "known": []}

    def pairing(index):
        try:
            phone = let_in(source="127.0.4.%d" % (index + 1))
            time.sleep(20)  # the user reads the code off the screen
            reply = phone.pair(limited.token)
            outcomes["pair"].append(reply.get("ok") is True or reply.get("code"))
            phone.close()
        except Exception as e:  # noqa: BLE001 - counted as a failed try
            outcomes["pair"].append(repr(e))

    def known(index, credentials):
        try:
            phone = let_in(source="127.0.5.%d" % (index + 1))
            phone.device_id, phone.auth_token = credentials
            time.sleep(5)
            reply = phone.command("ping", id="k%d" % index)
            outcomes["known"].append(reply.get("ok") is True or reply.get("code"))
            phone.close()
        except Exception as e:  # noqa: BLE001 - counted as a failed try
            outcomes["known"].append(repr(e))

    try:
        limited.start()
        credentials = []
        for _ in range(tries):
            phone = paired_phone(limited)
            credentials.append((phone.device_id, phone.auth_token))
            phone.close()
        flood.start()
        # More than the 256 unknown connections that a quarter of 1024 allows.
        assert flood.crowded.wait(PATIENCE), len(flood.sockets)
        threads = [threading.Thread(target=pairing, args=(n,)) for n in range(tries)]
        threads += [threading.Thread(target=known, args=(n, credentials[n])) for n in range(tries)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        opened = len(flood.sockets)
        flood.stop()
        paired = outcomes["pair"].count(True)
        served = outcomes["known"].count(True)
        assert paired >= tries - 1 and served == tries, (
            "%d of %d paired, %d of %d paired phones served" % (paired, tries, served, tries),
            outcomes)
        lines = [line for line in limited.log() if "Under pressure" in line]
        assert len(lines) == 1, lines
        print("note: through a flood of %d connections: %d of %d paired after 20 s, %d of %d "
              "paired phones served after 5 s; %s" % (opened, paired, tries, served, tries,
                                                      lines[0].split("] ", 1)[-1]))
    finally:
        flood.stop() if flood._thread.is_alive() else None
        say_if_exited(limited)
        limited.cleanup()
        agent.start()


def flood_from(sources, stop, hold):
    """One flooding host (a process of its own, so that several together open
    thousands of connections a second): handshaken connections in turn from
    `sources`, as fast as it can until `stop` is set, none of them ever read;
    the oldest is closed once `hold` are open."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    request = upgrade_request()
    kept = collections.deque()
    n = 0
    while not stop.is_set():
        s = socket.socket()
        s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
        s.bind((sources[n % len(sources)], 0))
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", PORT))
            s.sendall(request)
        except OSError:
            pass
        kept.append(s)
        if len(kept) > hold:
            kept.popleft().close()
        n += 1
    for s in kept:
        s.close()


@test
def a_fast_flood_is_held_at_the_ceiling_and_a_phone_still_pairs(agent):
    # Hosts that open handshaken connections as fast as they can and never
    # read: each one that gives way keeps its socket for its second to close.
    # With a limit of 1024 open files the agent holds at most 512 sockets of
    # peers it does not know; past that it closes new connections at once, and
    # never runs out of descriptors.
    agent.stop()
    limited = limited_agent(agent)
    ceiling = 512
    spawn = multiprocessing.get_context("spawn")
    stop = spawn.Event()
    hosts = [spawn.Process(target=flood_from, daemon=True,
                           args=(["127.0.%d.%d" % (10 + k, n) for n in range(1, 51)], stop, 3000))
             for k in range(4)]
    memory = held = None
    try:
        limited.start()
        memory = AnonPeak(limited)
        held = Sampler(limited, Agent.descriptors)
        known = paired_phone(limited, source="127.0.0.2")
        credentials = (known.device_id, known.auth_token)
        before = limited.descriptors()
        # Beside the ceiling: the agent's own files (about 35 with its
        # window's), the known phones' connections, the few places past the
        # ceiling for addresses that hold none (32), and room to spare: without
        # the ceiling the agent runs up to its limit of 1024.
        bound = ceiling + 96
        for host in hosts:
            host.start()
        deadline = time.time() + 4 * PATIENCE
        while not any("At the ceiling: %d sockets" % ceiling in line for line in limited.log()):
            assert held.peak <= bound, "the agent held %d descriptors, %d before the flood" % (
                held.peak, before)
            assert not any("Too many open files" in line for line in limited.log())
            assert time.time() < deadline, "the flood never reached the ceiling"
            time.sleep(0.05)
        # Through the flood: a new phone pairs, connecting again whenever it is
        # turned away, a paired phone is served on a new connection, and the
        # known phone's connection is answered.
        phone = paired_phone(limited, source="127.0.0.3")
        again = let_in(source="127.0.0.4")
        again.device_id, again.auth_token = credentials
        assert again.command("ping", id="again")["ok"] is True
        assert known.command("ping", id="known")["ok"] is True
        for s in (phone, again, known):
            s.close()
        stop.set()
        for host in hosts:
            host.join()
        held.stop()
        assert held.peak <= bound, "the agent held %d descriptors, %d before the flood" % (
            held.peak, before)
        lines = limited.log()
        assert not any("Too many open files" in line for line in lines)
        print("note: a flood from %d hosts: at most %d descriptors (%d before it, ceiling %d); %s"
              % (len(hosts), held.peak, before, ceiling,
                 next(line for line in lines if "At the ceiling" in line).split("] ", 1)[-1]))
        print("note: through the flood", memory_note(limited, memory))
    finally:
        stop.set()
        for host in hosts:
            if host.is_alive():
                host.join()
        for sampler in (memory, held):
            if sampler:
                sampler.stop()
        limited.cleanup()
        agent.start()


@test
def memory_of_many_phones_is_given_back_when_they_leave(agent):
    # Known phones are not bounded in number; what thousands of them took is
    # given back to the system once they have gone.
    if agent.sanitized():
        print("note: sanitizer build: memory not checked")
        return
    phone = paired_phone(agent)
    ping = {"v": 1, "id": "m", "type": "ping", "deviceId": phone.device_id, "authToken": phone.auth_token}
    frame = websocket.ABNF.create_frame(json.dumps(ping), websocket.ABNF.OPCODE_TEXT).format()
    before = agent.status("RssAnon")
    crowd = []
    try:
        for batch in range(30):
            sources = ["127.1.%d.%d" % (batch, n) for n in range(1, 101)]
            phones, answered = handshake_crowd(sources, 1)
            crowd += phones
            assert answered == len(phones), (answered, len(phones))
            for s in phones:
                s.setblocking(True)
                s.settimeout(PATIENCE)
                s.sendall(frame)
            for s in phones:
                assert b'"ok":true' in s.recv(65536)
        peak = agent.status("RssAnon")
    finally:
        for s in crowd:
            s.close()
    grown = peak - before
    deadline = time.time() + PATIENCE
    while agent.status("RssAnon") - before >= grown / 2 and time.time() < deadline:
        time.sleep(0.1)
    after = agent.status("RssAnon")
    print("note: %d phones: the agent's own memory %d kB before, %d kB with them, %d kB after"
          % (len(crowd), before, peak, after))
    assert after - before < grown / 2, (before, peak, after)
    phone.close()


@test
def descriptor_limit_is_raised_to_the_hard_limit(agent):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    low = min(1024, hard)
    started = Agent(agent.binary, token=agent.token,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard)))
    agent.stop()
    try:
        started.start()
        with open("/proc/%d/limits" % started.proc.pid) as f:
            line = next(line for line in f if line.startswith("Max open files"))
        soft_now, hard_now = line.split()[3:5]
        assert (soft_now, hard_now) == (str(hard), str(hard)), line
    finally:
        started.cleanup()
        agent.start()


@test
def bounds_follow_a_raised_descriptor_limit(agent):
    # The other cases run the agent at a hard limit of 1024 or at the
    # machine's own; here at one of its own, which the agent raises its soft
    # limit to and sizes its bounds from: a quarter of it wait, and half of
    # it are held at most, before the largest bounds (2048 and 4096) apply.
    agent.stop()
    raised = Agent(agent.binary, token=agent.token,
                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 6000)))
    try:
        raised.start()
        raised.wait_for_line("Connections whose phone is not known yet: past 1500 waiting, the "
                             "oldest gives way (1 s to close its side); at most 3000 sockets held "
                             "for them.")
    finally:
        raised.cleanup()
        agent.start()


def main():
    # The idle-connect case holds thousands of sockets on this side.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    samplers = {}

    def after_each(agent):
        return memory_note(agent, samplers[agent])

    def before_each(agent):
        if agent not in samplers:
            samplers[agent] = AnonPeak(agent)
        samplers[agent].take()

    try:
        return run_tests(TESTS, sys.argv[1], after_each=after_each, before_each=before_each,
                         names=sys.argv[2:])
    finally:
        for sampler in samplers.values():
            sampler.stop()


if __name__ == "__main__":
    sys.exit(main())

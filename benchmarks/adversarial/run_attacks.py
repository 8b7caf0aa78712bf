#!/usr/bin/python3
"""Attack benchmark: what hostile clients cost kem-websocket-server and its other clients.

Each scenario starts the server on a free port of 127.0.0.1, attacks it with raw-socket clients
run by a helper process (this script started again with "clients" as its first argument, so that
the attackers and the measuring client do not share one interpreter), measures, and stops the
server with SIGTERM. Figures, not verdicts: the script prints a table and, with --json, writes the
figures to a file. Scenarios:

  flood      16 clients send `{}` as fast as the server takes it, reading and discarding the
             replies: a well-behaved client's echo round trip (p50/p99 over --round-trips) and the
             time of a new handshake (p50/max over --handshakes), quiet and during the flood.
  unread     100 clients send echo messages and never read: the server's peak resident memory
             (VmRSS sampled every 50 ms) and whether a well-behaved client is still answered.
  fragments  100 clients each send all but the last fragment of a 1 MiB message: resident memory
             after they are sent, and how long until it falls back, under the default message
             timeout (about 30 s; --quick passes --message-timeout-ms 2000).
  nofile     the server limited to 256 open files (RLIMIT_NOFILE), 400 connections: its CPU use
             over 5 s at the limit, whether a connection opened before is still answered, and
             whether it accepts again once the crowd has gone.
  log        20,000 `{}` (each a rejected message) from one client: bytes of log on stderr.
  sigterm    SIGTERM while 40 clients flood: seconds until the server exits, and its exit code.

A scenario the server cannot run yet (an option it does not take) is reported as skipped. The
server gets the last CPU and everything else the others when there are at least two. Every step
is bounded in time and count; every process this script starts is stopped when it ends, whichever
way it ends. Loopback only.

Usage: run_attacks.py SERVER_EXECUTABLE [--quick] [--only NAME ...] [--json FILE]
"""

import argparse
import base64
import json
import os
import re
import resource
import select
import selectors
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_processes import reaped, start, stop_all  # noqa: E402

SCHEMA = "kem-attack-bench/1"
LISTENING = re.compile(r"listening on (wss?)://127\.0\.0\.1:(\d+)")
SCENARIOS = ["flood", "unread", "fragments", "nofile", "log", "sigterm"]
MIB = 1 << 20


class Skipped(Exception):
    """A scenario the server cannot run yet."""


# --- The wire, as a client writes and reads it ---------------------------------------------

def frame(payload, opcode=0x1, final=True):
    """One client frame, masked as clients must; `final` False leaves its message open."""
    length = len(payload)
    header = bytearray([(0x80 if final else 0) | opcode])
    if length < 126:
        header.append(0x80 | length)
    elif length < 65536:
        header += bytes([0x80 | 126]) + struct.pack(">H", length)
    else:
        header += bytes([0x80 | 127]) + struct.pack(">Q", length)
    mask = os.urandom(4)
    keys = (mask * (length // 4 + 1))[:length]
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(keys, "big")).to_bytes(length, "big")
    return bytes(header) + mask + masked


def handshake_request(port):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n").encode()


def take_frame(buffer):
    """(opcode, payload, rest) of the first complete server frame in `buffer`, or None."""
    if len(buffer) < 2:
        return None
    length, offset = buffer[1] & 0x7F, 2
    if length == 126:
        if len(buffer) < 4:
            return None
        length, offset = struct.unpack(">H", buffer[2:4])[0], 4
    elif length == 127:
        if len(buffer) < 10:
            return None
        length, offset = struct.unpack(">Q", buffer[2:10])[0], 10
    if len(buffer) < offset + length:
        return None
    return buffer[0] & 0x0F, buffer[offset:offset + length], buffer[offset + length:]


def echo_frame(uuid, data=0):
    return frame(json.dumps({"type": "echo", "uuid": uuid, "data": data}).encode())


def begun_message(total_bytes, fragment_bytes=64 * 1024):
    """All but the last fragment of an echo message of `total_bytes`."""
    head = b'{"type":"echo","uuid":"unfinished","data":"'
    frames = [frame(head + b"x" * (fragment_bytes - len(head)), final=False)]
    for _ in range(total_bytes // fragment_bytes - 2):
        frames.append(frame(b"x" * fragment_bytes, opcode=0x0, final=False))
    return b"".join(frames)


class Client:
    """A blocking WebSocket client on a bare socket: the well-behaved client that measures."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.sock.sendall(handshake_request(port))
        while b"\r\n\r\n" not in self.buffer:
            self._recv()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(f"handshake refused: {head[:80]!r}")

    def _recv(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        self.buffer += chunk

    def read_frame(self):
        while True:
            taken = take_frame(self.buffer)
            if taken:
                opcode, payload, self.buffer = taken
                return opcode, payload
            self._recv()

    def echo(self, uuid):
        """Sends an echo and waits for its reply; the uuid of the reply."""
        self.sock.sendall(echo_frame(uuid))
        while True:
            opcode, payload = self.read_frame()
            if opcode == 0x1:
                return json.loads(payload)["uuid"]
            if opcode == 0x8:
                raise ConnectionError("closed instead of answering")

    def close(self):
        self.sock.close()


# --- The attackers: a helper process of many raw clients on one selector ---------------------

def run_clients(argv):
    """The helper: opens the clients of one attack, prints "ready" once the attack is under way,
    runs until its standard input closes or --seconds pass, then prints a JSON summary."""
    parser = argparse.ArgumentParser(prog="run_attacks.py clients")
    parser.add_argument("kind", choices=["flood", "unread", "fragments", "crowd"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--clients", type=int, required=True)
    parser.add_argument("--read", action="store_true", help="read what comes back (flood)")
    parser.add_argument("--seconds", type=float, default=120)
    args = parser.parse_args(argv)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    # What each client sends: a chunk of whole frames sent round and round, or once.
    if args.kind == "flood":
        chunk, repeat = b"".join(frame(b"{}") for _ in range(512)), True
    elif args.kind == "unread":
        chunk, repeat = b"".join(echo_frame(f"u{i}", "z" * 16384) for i in range(16)), True
    elif args.kind == "fragments":
        chunk, repeat = begun_message(MIB), False
    else:
        chunk, repeat = handshake_request(args.port), False
    chunk = memoryview(chunk)
    reads = args.kind != "unread" and (args.read or args.kind != "flood")
    parses = args.kind in ("fragments", "crowd")  # close codes and upgrades are counted

    deadline = time.monotonic() + args.seconds
    selector = selectors.DefaultSelector()
    state = {}
    for _ in range(args.clients):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if args.kind == "unread":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        if args.kind == "crowd":
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", args.port))
            upgraded = False
        else:
            sock.settimeout(10)
            sock.connect(("127.0.0.1", args.port))
            sock.sendall(handshake_request(args.port))
            head = b""
            while b"\r\n\r\n" not in head:
                got = sock.recv(4096)
                if not got:
                    sys.exit("helper: the server closed a connection during its handshake")
                head += got
            sock.setblocking(False)
            upgraded = True
        state[sock] = {"offset": 0, "buffer": b"", "upgraded": upgraded}
        selector.register(sock, selectors.EVENT_WRITE | (selectors.EVENT_READ if reads else 0))
    selector.register(sys.stdin, selectors.EVENT_READ)

    sent = received = ended = 0
    codes = {}
    ready = args.kind in ("flood", "unread")
    settle = time.monotonic() + 2  # crowd: the connects the server's backlog takes get through
    if ready:
        print("ready", flush=True)
    running = True
    while running and time.monotonic() < deadline:
        if not ready:
            done = all(s["offset"] >= len(chunk) for s in state.values())
            if (args.kind == "fragments" and done) or (args.kind == "crowd"
                                                       and time.monotonic() > settle):
                ready = True
                print("ready", flush=True)
        for key, events in selector.select(timeout=0.1):
            if key.fileobj is sys.stdin:
                if not os.read(sys.stdin.fileno(), 4096):
                    running = False
                continue
            sock, s = key.fileobj, state[key.fileobj]
            try:
                if events & selectors.EVENT_READ:
                    got = sock.recv(1 << 16)
                    if not got:
                        raise ConnectionError("closed")
                    received += len(got)
                    if parses:
                        s["buffer"] += got
                        if not s["upgraded"] and b"\r\n\r\n" in s["buffer"]:
                            head, s["buffer"] = s["buffer"].split(b"\r\n\r\n", 1)
                            s["upgraded"] = b" 101 " in head.split(b"\r\n", 1)[0]
                            codes["upgraded"] = codes.get("upgraded", 0) + s["upgraded"]
                        while s["upgraded"] and (taken := take_frame(s["buffer"])):
                            opcode, payload, s["buffer"] = taken
                            if opcode == 0x8 and len(payload) >= 2:
                                code = str(struct.unpack(">H", payload[:2])[0])
                                codes[code] = codes.get(code, 0) + 1
                if events & selectors.EVENT_WRITE:
                    if s["offset"] >= len(chunk):  # all sent once: from now on only read
                        if reads:
                            selector.modify(sock, selectors.EVENT_READ)
                        else:
                            selector.unregister(sock)
                        continue
                    count = sock.send(chunk[s["offset"]:])
                    sent += count
                    s["offset"] += count
                    if repeat:
                        s["offset"] %= len(chunk)
            except BlockingIOError:
                pass
            except OSError:
                with_key = selector.get_map().get(sock)
                if with_key:
                    selector.unregister(sock)
                ended += 1
    for sock in state:
        sock.close()
    print(json.dumps({"clients": args.clients, "sentBytes": sent, "receivedBytes": received,
                      "endedByServer": ended, "counts": codes}), flush=True)


class Attack:
    """The helper process running one attack against `port`."""

    def __init__(self, kind, port, clients, cpus, read=False, ready_timeout=60):
        command = [sys.executable, os.path.abspath(__file__), "clients", kind,
                   "--port", str(port), "--clients", str(clients)] + (["--read"] if read else [])
        self.process = start(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        line = read_line(self.process, ready_timeout)
        if line != "ready\n":
            self.process.kill()
            raise RuntimeError(f"the {kind} helper did not get ready: {line!r}")

    def stop(self):
        """Ends the attack; the helper's summary."""
        self.process.stdin.close()
        line = read_line(self.process, 10)
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        reaped(self.process)
        return json.loads(line) if line else {}


def read_line(process, timeout):
    """The next line of a child's stdout within `timeout` seconds; None when none came."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if select.select([process.stdout], [], [], 0.1)[0]:
            return process.stdout.readline() or None
        if process.poll() is not None:
            return None
    return None


# --- The server and what /proc says of it ----------------------------------------------------

def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User plus system CPU time of a process and its threads, from /proc."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Server:
    """The server on a free port; its standard error goes to a file of the run's folder."""

    def __init__(self, binary, log_dir, name, args=(), cpus=None, open_files=None):
        self.log_path = os.path.join(log_dir, f"{name}.log")
        self.log = open(self.log_path, "wb")

        def setup():
            if open_files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
            if cpus:
                os.sched_setaffinity(0, cpus)

        self.process = start([binary, "--port", "0", *args], stdout=subprocess.PIPE,
                             stderr=self.log, stdin=subprocess.DEVNULL, text=True,
                             preexec_fn=setup)
        line = read_line(self.process, 15) or ""
        match = LISTENING.match(line)
        if not match:
            self.stop()
            unknown = re.search(r"Unknown options?\b[^\n]*", self.log_text())
            if unknown:
                raise Skipped(f"the server does not take {' '.join(args)} yet ({unknown.group(0)})")
            raise RuntimeError(f"unexpected first line {line!r}: {self.log_text()}")
        self.port = int(match.group(2))
        self.pid = self.process.pid

    def log_text(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def log_bytes(self):
        if not self.log.closed:
            self.log.flush()
        return os.path.getsize(self.log_path)

    def stop(self, signal_number=signal.SIGTERM, timeout=15):
        """(seconds until it exited, exit code); the code is None when it had to be killed."""
        started = time.monotonic()
        code = self.process.poll()
        if code is None:
            self.process.send_signal(signal_number)
            try:
                code = self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                code = None
        reaped(self.process)
        self.log.close()
        return time.monotonic() - started, code


class RssSampler:
    """Samples the server's VmRSS every 50 ms on a thread until stopped."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []  # (seconds since start, KiB)
        self._stop = threading.Event()
        self._started = time.monotonic()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.samples.append((time.monotonic() - self._started, resident_kib(self.pid)))
            except OSError:
                return
            self._stop.wait(0.05)

    def now(self):
        return self.samples[-1][1] if self.samples else resident_kib(self.pid)

    def peak(self):
        return max(kib for _, kib in self.samples)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def round_trips(port, count, label):
    """Echo round trips of one fresh client, in milliseconds; lost ones (no reply within 10 s)
    are counted apart."""
    try:
        client = Client(port)
    except (OSError, ConnectionError) as error:
        return {"p50Ms": None, "p99Ms": None, "answered": 0, "lost": count,
                "handshakeFailed": f"{type(error).__name__}: {error}"}
    times, lost = [], 0
    try:
        for index in range(count):
            started = time.perf_counter()
            try:
                client.echo(f"{label}-{index}")
            except (socket.timeout, ConnectionError):
                lost += 1
                break
            times.append((time.perf_counter() - started) * 1e3)
    finally:
        client.close()
    return {"p50Ms": percentile(times, 0.5) if times else None,
            "p99Ms": percentile(times, 0.99) if times else None,
            "answered": len(times), "lost": lost}


def handshake_times(port, count):
    """Milliseconds from connect() to the 101 answer, each connection then closed."""
    times, failed = [], 0
    for _ in range(count):
        started = time.perf_counter()
        try:
            Client(port).close()
            times.append((time.perf_counter() - started) * 1e3)
        except (OSError, ConnectionError):
            failed += 1
    return {"p50Ms": statistics.median(times) if times else None,
            "maxMs": max(times) if times else None, "completed": len(times), "failed": failed}


# --- The scenarios -------------------------------------------------------------------------

def scenario_flood(ctx):
    server = ctx.server("flood")
    try:
        quiet = {"echo": round_trips(server.port, ctx.args.round_trips, "quiet"),
                 "handshake": handshake_times(server.port, ctx.args.handshakes)}
        attack = Attack("flood", server.port, 16, ctx.client_cpus, read=True)
        time.sleep(1)
        flooded = {"echo": round_trips(server.port, ctx.args.round_trips, "flooded"),
                   "handshake": handshake_times(server.port, ctx.args.handshakes)}
        helper = attack.stop()
    finally:
        _, code = server.stop()
    return {"clients": 16, "quiet": quiet, "flooded": flooded,
            "floodSentMiB": helper.get("sentBytes", 0) / MIB,
            "floodEndedByServer": helper.get("endedByServer"), "exitCode": code}


def scenario_unread(ctx):
    server = ctx.server("unread")
    try:
        before = resident_kib(server.pid)
        sampler = RssSampler(server.pid)
        attack = Attack("unread", server.port, 100, ctx.client_cpus)
        time.sleep(ctx.args.unread_seconds / 2)
        try:
            echo = round_trips(server.port, 20, "bystander")
        except (OSError, ConnectionError) as error:
            echo = {"answered": 0, "error": str(error)}
        time.sleep(ctx.args.unread_seconds / 2)
        helper = attack.stop()
        sampler.stop()
    finally:
        _, code = server.stop()
    return {"clients": 100, "seconds": ctx.args.unread_seconds, "rssBeforeKiB": before,
            "rssPeakKiB": sampler.peak(), "bystanderEcho": echo,
            "sentMiB": helper.get("sentBytes", 0) / MIB,
            "endedByServer": helper.get("endedByServer"), "exitCode": code}


def scenario_fragments(ctx):
    args = ("--message-timeout-ms", "2000") if ctx.args.quick else ()
    wait = 15 if ctx.args.quick else 45
    server = ctx.server("fragments", args)
    try:
        before = resident_kib(server.pid)
        sampler = RssSampler(server.pid)
        attack = Attack("fragments", server.port, 100, ctx.client_cpus)
        sent_at = time.monotonic()
        time.sleep(0.2)
        after_sending = sampler.now()
        # How long until the rise above where it started (to the peak so far) has halved, and
        # until a quarter of it is left: a heap that keeps some of what it grew to never gets
        # all the way back.
        half = quarter = None
        while time.monotonic() - sent_at < wait and quarter is None:
            now, kib = time.monotonic() - sent_at, sampler.now()
            rise = max(sampler.peak() - before, 0)
            if half is None and kib <= before + rise / 2:
                half = now
            if kib <= before + rise / 4:
                quarter = now
            time.sleep(0.05)
        helper = attack.stop()
        sampler.stop()
    finally:
        _, code = server.stop()
    return {"clients": 100, "messageBytes": MIB, "serverArgs": list(args),
            "rssBeforeKiB": before, "rssAfterSendingKiB": after_sending,
            "rssPeakKiB": sampler.peak(), "rssAtEndKiB": sampler.samples[-1][1],
            "secondsUntilHalfBack": half, "secondsUntilQuarterLeft": quarter,
            "waitedSeconds": wait,
            "closeCodes": {k: v for k, v in helper.get("counts", {}).items() if k.isdigit()},
            "endedByServer": helper.get("endedByServer"), "exitCode": code}


def scenario_nofile(ctx):
    server = ctx.server("nofile", open_files=256)
    try:
        resident = Client(server.port)
        resident.echo("before")
        attack = Attack("crowd", server.port, 400, ctx.client_cpus)
        time.sleep(1)
        cpu_before = cpu_seconds(server.pid)
        time.sleep(5)
        cpu_percent = (cpu_seconds(server.pid) - cpu_before) / 5 * 100
        resident.sock.settimeout(5)
        started = time.perf_counter()
        try:
            resident.echo("at-the-limit")
            answered, answer_ms = True, (time.perf_counter() - started) * 1e3
        except (OSError, ConnectionError):
            answered, answer_ms = False, None
        resident.close()
        helper = attack.stop()
        time.sleep(0.5)
        try:
            late = Client(server.port)
            late.echo("after")
            late.close()
            accepts_again = True
        except (OSError, ConnectionError):
            accepts_again = False
        alive = server.process.poll() is None
    finally:
        _, code = server.stop()
    return {"openFiles": 256, "connections": 400, "cpuPercentAtLimit": cpu_percent,
            "upgraded": helper.get("counts", {}).get("upgraded", 0),
            "openConnectionAnswered": answered, "openConnectionAnswerMs": answer_ms,
            "acceptsAfterCrowdLeft": accepts_again, "serverAlive": alive, "exitCode": code}


def scenario_log(ctx):
    messages = 20000
    server = ctx.server("log")
    try:
        client = Client(server.port, timeout=30)
        sender = threading.Thread(target=client.sock.sendall, args=(frame(b"{}") * messages,),
                                  daemon=True)
        sender.start()
        replies = 0
        try:
            for _ in range(messages):
                client.read_frame()
                replies += 1
        except (OSError, ConnectionError):
            pass
        sender.join(timeout=10)
        client.close()
    finally:
        _, code = server.stop()
    log = server.log_text()
    return {"messages": messages, "replies": replies, "logBytes": server.log_bytes(),
            "recordsPassed": log.count("Got message without uuid"),
            "suppressedRecords": len(re.findall(r"Suppressed \d+", log)),
            "suppressedCounted": sum(int(n) for n in re.findall(r"Suppressed (\d+)", log)),
            "exitCode": code}


def scenario_sigterm(ctx):
    server = ctx.server("sigterm")
    attack = None
    try:
        attack = Attack("flood", server.port, 40, ctx.client_cpus, read=True)
        time.sleep(1)
        seconds, code = server.stop(signal.SIGTERM, timeout=30)
    finally:
        server.stop()
        helper = attack.stop() if attack else {}
    return {"clients": 40, "secondsToExit": seconds if code is not None else None,
            "exitCode": code, "killedAfterSeconds": 30 if code is None else None,
            "floodSentMiB": helper.get("sentBytes", 0) / MIB}


# --- The driver -----------------------------------------------------------------------------

class Context:
    def __init__(self, args, log_dir):
        self.args = args
        self.log_dir = log_dir
        cpus = sorted(os.sched_getaffinity(0))
        self.server_cpus = {cpus[-1]} if len(cpus) >= 2 else None
        self.client_cpus = set(cpus[:-1]) if len(cpus) >= 2 else None
        if self.client_cpus:
            os.sched_setaffinity(0, self.client_cpus)

    def server(self, name, args=(), open_files=None):
        return Server(self.args.server, self.log_dir, name, args, self.server_cpus, open_files)


def fmt(value, unit=""):
    if value is None:
        return "-"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        return f"{value:.1f}{unit}" if value < 100 else f"{value:.0f}{unit}"
    return f"{value}{unit}"


def table_rows(name, r):
    """(scenario, figure, value) rows of one scenario's result."""
    if "skipped" in r:
        return [(name, "skipped", r["skipped"])]
    if "error" in r:
        return [(name, "failed", r["error"])]
    rows = []
    if name == "flood":
        for phase in ("quiet", "flooded"):
            e, h = r[phase]["echo"], r[phase]["handshake"]
            failed = f", handshake failed: {e['handshakeFailed']}" if "handshakeFailed" in e else ""
            rows += [(name, f"{phase}: echo p50 / p99",
                      f"{fmt(e['p50Ms'], ' ms')} / {fmt(e['p99Ms'], ' ms')} "
                      f"({e['answered']} answered, {e['lost']} lost{failed})"),
                     (name, f"{phase}: handshake p50 / max",
                      f"{fmt(h['p50Ms'], ' ms')} / {fmt(h['maxMs'], ' ms')} "
                      f"({h['completed']} completed, {h['failed']} failed)")]
        rows.append((name, "flood sent", f"{fmt(r['floodSentMiB'], ' MiB')}, "
                                         f"{r['floodEndedByServer']} flooders cut off"))
    elif name == "unread":
        echo = r["bystanderEcho"]
        rows += [(name, "RSS before / peak",
                  f"{r['rssBeforeKiB'] // 1024} MiB / {r['rssPeakKiB'] // 1024} MiB"),
                 (name, "bystander echoes answered",
                  f"{echo.get('answered')}/20, p50 {fmt(echo.get('p50Ms'), ' ms')}"),
                 (name, "unread clients cut off", f"{r['endedByServer']} of 100")]
    elif name == "fragments":
        def when(seconds):
            return fmt(seconds, " s") if seconds is not None else \
                f"not within {r['waitedSeconds']} s"

        rows += [(name, "RSS before / after sending / peak / at the end",
                  f"{r['rssBeforeKiB'] // 1024} / {r['rssAfterSendingKiB'] // 1024} / "
                  f"{r['rssPeakKiB'] // 1024} / {r['rssAtEndKiB'] // 1024} MiB"),
                 (name, "RSS rise halved after", when(r["secondsUntilHalfBack"])),
                 (name, "RSS rise down to a quarter after", when(r["secondsUntilQuarterLeft"])),
                 (name, "close codes seen", json.dumps(r["closeCodes"]))]
    elif name == "nofile":
        answer_ms = fmt(r["openConnectionAnswerMs"], " ms")
        rows += [(name, "server CPU over 5 s at the limit", fmt(r["cpuPercentAtLimit"], " %")),
                 (name, "handshakes completed", f"{r['upgraded']} of 400"),
                 (name, "open connection answered",
                  f"{fmt(r['openConnectionAnswered'])} ({answer_ms})"),
                 (name, "accepts after the crowd left", fmt(r["acceptsAfterCrowdLeft"]))]
    elif name == "log":
        rows += [(name, "bytes of log for 20,000 rejections", f"{r['logBytes']}"),
                 (name, "records passed / suppressed (summaries)",
                  f"{r['recordsPassed']} / {r['suppressedCounted']} ({r['suppressedRecords']})")]
    elif name == "sigterm":
        rows += [(name, "seconds to exit / exit code",
                  f"{fmt(r['secondsToExit'], ' s')} / {fmt(r['exitCode'])}")]
    if "exitCode" in r and name != "sigterm":
        rows.append((name, "exit code on SIGTERM", fmt(r["exitCode"])))
    return rows


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("server", help="the kem-websocket-server executable")
    parser.add_argument("--only", nargs="+", choices=SCENARIOS, help="these scenarios only")
    parser.add_argument("--quick", action="store_true",
                        help="a short message timeout for the fragments scenario, shorter runs")
    parser.add_argument("--round-trips", type=int, default=200)
    parser.add_argument("--handshakes", type=int, default=20)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    args.server = os.path.abspath(args.server)
    args.unread_seconds = 4 if args.quick else 15
    return args


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "clients":
        run_clients(sys.argv[2:])
        return
    args = parse_args()
    scenarios = {name: globals()[f"scenario_{name}"] for name in args.only or SCENARIOS}
    results = {}
    with tempfile.TemporaryDirectory(prefix="kem-attacks-") as log_dir:
        ctx = Context(args, log_dir)
        for name, run in scenarios.items():
            print(f"{name} ...", flush=True)
            try:
                results[name] = run(ctx)
            except Skipped as skipped:
                results[name] = {"skipped": str(skipped)}
            except (RuntimeError, OSError, ConnectionError) as error:
                results[name] = {"error": f"{type(error).__name__}: {error}"}
            finally:
                stop_all()

    rows = [row for name in results for row in table_rows(name, results[name])]
    width = max(len(figure) for _, figure, _ in rows)
    print(f"\n{'scenario':10} {'figure':{width}}  value")
    for name, figure, value in rows:
        print(f"{name:10} {figure:{width}}  {value}")
    report = {"schema": SCHEMA, "server": args.server, "quick": args.quick,
              "machine": {"cpus": os.cpu_count(), "serverPinned": ctx.server_cpus is not None},
              "scenarios": results}
    if args.json:
        with open(args.json, "w") as out:
            json.dump(report, out, indent=2)
            out.write("\n")
        print(f"figures written to {args.json}")


if __name__ == "__main__":
    main()

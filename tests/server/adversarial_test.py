#!/usr/bin/python3
"""Tests of kem-websocket-server against hostile clients: clients that go silent, leave a message
unfinished, crowd the server to its connection cap or its open-files limit, come from a foreign
origin, send broken handshakes, flood the log, never read, or flood while others wait their turn.

Every test starts its own server on a free port of 127.0.0.1 with short timeouts, bounds each
wait, and checks what the clients and the server's exit code show, never how fast it happened.

With --record, the same attacks run against the server with its default limits instead, the
server pinned to the last CPU and the clients to the others, and what they cost is written to FILE
as figures, not verdicts (benchmarks/report.py --attacks reads them; --smoke gives unfinished
messages a short timeout and makes the runs shorter):

  flood      16 clients send `{}` as fast as the server takes it, reading the replies: a
             well-behaved client's echo round trips (p50/p99) and new handshakes (p50/max),
             quiet and during the flood.
  unread     100 clients send echo messages and never read: the server's peak resident memory
             and whether a well-behaved client is still answered.
  fragments  100 clients each send all but the last fragment of a 960 KiB message: resident
             memory, and how long until it falls back under the default message timeout.
  nofile     the server limited to 256 open files, a crowd of 400 connections: its CPU use over
             5 s at the limit, whether a connection opened before is still answered, and whether
             it accepts again once the crowd has gone.
  log        20,000 `{}` (each a rejected message) from one client: bytes of log on stderr.
  sigterm    SIGTERM while 40 clients flood: seconds until the server exits, and its exit code.

Usage: adversarial_test.py SERVER_EXECUTABLE [unittest arguments, e.g. a test class name]
       adversarial_test.py SERVER_EXECUTABLE --record FILE [--smoke] [--only NAME ...]
"""
import argparse
import base64
import collections
import contextlib
import json
import multiprocessing
import os
import re
import select
import selectors
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

import e2e_test
from e2e_test import BRACED_UUID, RawClient
import processes
from processes import cpu_seconds, free_port, resident_kib

SERVER = None
SERVER_CPUS = None  # the CPUs the server is pinned to, when figures are recorded
SANITIZED = os.environ.get("KEMWS_SANITIZED") == "1"
CLOSE = 0x8
PING = 0x9
PONG = 0xA
MIB = 1 << 20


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
    # XOR as one big number: a byte-wise loop takes seconds over the megabytes sent here.
    keys = (mask * (length // 4 + 1))[:length]
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(keys, "big")).to_bytes(length, "big")
    return bytes(header) + mask + masked


def echo_text(uuid, data=0):
    return json.dumps({"type": "echo", "uuid": uuid, "data": data})


def begun_message(total_bytes, fragment_bytes=64 * 1024):
    """All but the last fragment of an echo message of about `total_bytes`: a text frame that is
    not final and continuation frames, the last of which is never sent."""
    head = b'{"type":"echo","uuid":"unfinished","data":"'
    frames = [frame(head + b"x" * (fragment_bytes - len(head)), final=False)]
    for _ in range(total_bytes // fragment_bytes - 1):
        frames.append(frame(b"x" * fragment_bytes, opcode=0x0, final=False))
    return b"".join(frames)


def handshake_request(port, method="GET", version="HTTP/1.1", origin=None, leave_out=(),
                      host=None):
    headers = {"Host": host or f"127.0.0.1:{port}", "Upgrade": "websocket", "Connection": "Upgrade",
               "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode(),
               "Sec-WebSocket-Version": "13"}
    if origin is not None:
        headers["Origin"] = origin
    for name in leave_out:
        del headers[name]
    lines = [f"{method} / {version}"] + [f"{name}: {value}" for name, value in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class ServerProcess(processes.Server):
    """The server on a free port, pinned to SERVER_CPUS when they are set. A server that does
    not start says which of its options it does not take, if that is why."""

    def __init__(self, *extra_args, open_files=None):
        self.args = extra_args
        self.open_files = open_files
        try:
            super().__init__([SERVER, "--port", "0", *extra_args], cpus=SERVER_CPUS,
                             nofile=open_files)
        except processes.ProcessFailed as error:
            unknown = re.search(r"Unknown options?\b[^\n]*", str(error))
            if unknown:
                raise AssertionError(f"the server does not take these options yet: "
                                     f"{unknown.group(0)} (arguments {list(extra_args)})")
            raise AssertionError(str(error))

    def stderr_text(self):
        return self.stderr or ""


@contextlib.contextmanager
def served(*args, **kwargs):
    """A server for the body of the with-statement, stopped with SIGTERM however it ends."""
    server = ServerProcess(*args, **kwargs)
    try:
        yield server
    finally:
        server.stop()


class Client(RawClient):
    """A raw WebSocket client (e2e_test.RawClient) with the steps these tests repeat."""

    def __init__(self, port, timeout=10, receive_buffer=None):
        super().__init__(port, receive_buffer)
        self.sock.settimeout(timeout)

    def echo(self, uuid, data=0):
        """Sends an echo message and returns the uuid of the reply, skipping pongs."""
        self.sock.sendall(frame(echo_text(uuid, data).encode()))
        while True:
            opcode, payload = self.read_frame()
            if opcode == 0x1:
                return json.loads(payload)["uuid"]
            if opcode == CLOSE:
                raise AssertionError(f"closed with {close_code(payload)} instead of an echo")

    def next_frame(self, timeout):
        """The next frame, or None when none has begun to arrive within `timeout` seconds."""
        if not self.buffer and not select.select([self.sock], [], [], timeout)[0]:
            return None
        return self.read_frame()

    def wait_for_close(self, timeout, every=None, send=None):
        """Reads frames for up to `timeout` seconds, calling `send` every `every` seconds, until
        a close frame comes; returns its code, or None when none came. A connection that ends
        without a close frame fails the test."""
        deadline = time.monotonic() + timeout
        next_send = time.monotonic()
        while True:
            now = time.monotonic()
            if now >= deadline:
                return None
            if send and now >= next_send:
                try:
                    send()
                except OSError:
                    pass  # closed meanwhile: the close frame is already on its way
                next_send = now + every
            wait = min(deadline, next_send) - now if send else deadline - now
            try:
                got = self.next_frame(max(wait, 0))
            except ConnectionError:
                raise AssertionError("the connection ended without a close frame")
            if got and got[0] == CLOSE:
                return close_code(got[1])


def connecting(port, count):
    """`count` non-blocking TCP connections to `port` begun at once, sending nothing."""
    sockets = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", port))
        sockets.append(sock)
    return sockets


def echo_once(port, uuid):
    """The uuid of the reply to one echo on a fresh connection."""
    client = Client(port).open()
    try:
        return client.echo(uuid)
    finally:
        client.close()


def close_code(payload):
    return struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None


def response_status(sock, request, timeout=10):
    """(status code or None when the server closed without one, whether the server closed the
    connection within `timeout` seconds after its response)."""
    sock.settimeout(timeout)
    sock.sendall(request)
    data = b""
    closed = False
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if b"\r\n\r\n" in data and b" 101 " in data.split(b"\r\n", 1)[0]:
            break  # upgraded: the connection stays open
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            closed = True
            break
        if not chunk:
            closed = True
            break
        data += chunk
    status = re.match(rb"HTTP/1\.[01] (\d{3}) ", data)
    return (int(status.group(1)) if status else None), closed


class Flood:
    """Raw clients that send a chunk of whole frames round and round as fast as the server takes
    it (`{}` frames unless told otherwise); with read=False they never read what comes back. One
    process of their own drives them all, so that they never hold the interpreter from a client
    that is being measured here. Runs for at most `seconds`."""

    CHUNK = b"".join(frame(b"{}") for _ in range(512))

    def __init__(self, port, clients, read=True, seconds=45, chunk=None, receive_buffer=None):
        self.sockets = []
        for _ in range(clients):
            client = Client(port, receive_buffer=receive_buffer).open()
            client.sock.setblocking(False)
            self.sockets.append(client.sock)
        context = multiprocessing.get_context("fork")
        self._sent = context.RawValue("q", 0)
        self._ended = context.RawValue("i", 0)  # connections the server closed or reset
        self._stop = context.Event()
        self._process = context.Process(
            target=self._run, args=(chunk or self.CHUNK, read, time.monotonic() + seconds),
            daemon=True)
        self._process.start()

    @property
    def sent(self):
        return self._sent.value

    @property
    def ended(self):
        return self._ended.value

    def _run(self, chunk, read, deadline):
        selector = selectors.DefaultSelector()
        offsets = {}
        events = selectors.EVENT_WRITE | (selectors.EVENT_READ if read else 0)
        for sock in self.sockets:
            selector.register(sock, events)
            offsets[sock] = 0
        chunk = memoryview(chunk)
        while offsets and not self._stop.is_set() and time.monotonic() < deadline:
            for key, ready in selector.select(timeout=0.1):
                sock = key.fileobj
                try:
                    if ready & selectors.EVENT_READ and not sock.recv(1 << 16):
                        raise ConnectionError("closed")
                    if ready & selectors.EVENT_WRITE:
                        # The chunk is whole frames, so going round it keeps the stream intact.
                        sent = sock.send(chunk[offsets[sock]:])
                        self._sent.value += sent
                        offsets[sock] = (offsets[sock] + sent) % len(chunk)
                except BlockingIOError:
                    pass
                except OSError:
                    selector.unregister(sock)
                    del offsets[sock]
                    self._ended.value += 1
        selector.close()

    def wait_until_sent(self, total_bytes, timeout=10):
        """True once the clients have sent `total_bytes` between them."""
        deadline = time.monotonic() + timeout
        while self.sent < total_bytes and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.sent >= total_bytes

    def stop(self):
        self._stop.set()
        self._process.join(timeout=5)
        if self._process.is_alive():
            self._process.kill()
            self._process.join()
        for sock in self.sockets:
            sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class RssSampler:
    """Samples a process's resident memory every 50 ms on a thread of its own until stopped."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = [resident_kib(pid)]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.05):
            try:
                self.samples.append(resident_kib(self.pid))
            except (OSError, RuntimeError):
                return  # the process has gone

    def now(self):
        return self.samples[-1]

    def peak(self):
        return max(self.samples)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=5)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def round_trips(port, count, label, timeout=10):
    """Echo round trips of one fresh, well-behaved client, in milliseconds: how many were
    answered and their p50 and p99; the first that gets no reply within `timeout` seconds ends
    the series and is counted as lost."""
    times, lost, failed = [], 0, None
    try:
        client = Client(port, timeout=timeout).open()
    except (OSError, ConnectionError, AssertionError) as error:
        client, lost, failed = None, count, f"{type(error).__name__}: {error}"
    try:
        for index in range(count if client else 0):
            started = time.perf_counter()
            try:
                uuid = client.echo(f"{label}-{index}")
            except (OSError, ConnectionError, AssertionError):
                lost += 1
                break
            if uuid != f"{label}-{index}":
                raise AssertionError(f"the reply to {label}-{index} came back as {uuid}")
            times.append((time.perf_counter() - started) * 1e3)
    finally:
        if client:
            client.close()
    figures = {"p50Ms": percentile(times, 0.5) if times else None,
               "p99Ms": percentile(times, 0.99) if times else None,
               "answered": len(times), "lost": lost}
    if failed:
        figures["handshakeFailed"] = failed
    return figures


def handshake_times(port, count):
    """Milliseconds from connect() to the 101 answer of `count` connections, each then closed."""
    times, failed = [], 0
    for _ in range(count):
        started = time.perf_counter()
        try:
            Client(port).open().close()
            times.append((time.perf_counter() - started) * 1e3)
        except (OSError, ConnectionError, AssertionError):
            failed += 1
    return {"p50Ms": statistics.median(times) if times else None,
            "maxMs": max(times) if times else None, "completed": len(times), "failed": failed}


def unfinished_messages(port, count, size):
    """`count` clients, each of which has sent all but the last fragment of a message of about
    `size` bytes."""
    clients = [Client(port).open() for _ in range(count)]
    message = begun_message(size)
    for client in clients:
        client.sock.sendall(message)
    return clients


def crowd(port, count):
    """`count` connections begun at once, each sending its handshake request once connected;
    those beyond what the server takes wait in the kernel."""
    sockets = connecting(port, count)
    _, writable, _ = select.select([], sockets, [], 3)
    for sock in writable:
        with contextlib.suppress(OSError):
            sock.send(handshake_request(port))
    return sockets


def answers(client, uuid):
    """Whether `client` gets the reply to an echo."""
    try:
        return client.echo(uuid) == uuid
    except (OSError, ConnectionError, AssertionError):
        return False


def crowd_at_the_limit(server, count, settle, seconds):
    """A client connected first, then a crowd of `count` beyond what the server's open files
    allow: the server's CPU use over `seconds` once the crowd has waited `settle` seconds,
    whether the first client is answered then, and whether a new one is once the crowd has gone.
    """
    first = Client(server.port).open()
    sockets = crowd(server.port, count)
    time.sleep(settle)
    before = cpu_seconds(server.process.pid)
    time.sleep(seconds)
    busy = cpu_seconds(server.process.pid) - before
    started = time.perf_counter()
    answered = answers(first, "during")
    answer_ms = (time.perf_counter() - started) * 1e3 if answered else None
    alive = server.running()
    for sock in sockets:
        sock.close()
    try:
        late = Client(server.port, timeout=10).open()
        accepts_again = answers(late, "after")
        late.close()
    except (OSError, ConnectionError, AssertionError):
        accepts_again = False
    still = answers(first, "still")
    first.close()
    return {"openFiles": server.open_files, "connections": count,
            "cpuPercentAtLimit": busy / seconds * 100, "openConnectionAnswered": answered,
            "openConnectionAnswerMs": answer_ms, "acceptsAfterCrowdLeft": accepts_again,
            "openConnectionStillAnswered": still, "serverAlive": alive}


def provoke_warnings(server, messages, seconds=45):
    """`messages` frames `{}` from one client, each rejected with a warning; then an echo
    "after-the-flood" without a uuid on a connection of its own, whose warning must be logged.
    The number of replies of the first client that reject a message without uuid, read within
    `seconds`."""
    client = Client(server.port).open()
    sender = threading.Thread(target=client.sock.sendall, args=(frame(b"{}") * messages,),
                              daemon=True)
    sender.start()
    deadline = time.monotonic() + seconds
    rejected = 0
    with contextlib.suppress(OSError, ConnectionError):
        while rejected < messages and time.monotonic() < deadline:
            _, payload = client.read_frame()
            if json.loads(payload)["data"]["errorMessage"] != "Got message without uuid":
                break
            rejected += 1
    sender.join(timeout=5)
    other = Client(server.port).open()
    other.sock.sendall(frame(b'{"type":"echo","data":"after-the-flood"}'))
    other.read_frame()
    client.close()
    other.close()
    return rejected


def log_figures(server, messages):
    """What the log of a stopped server says of `messages` rejections: its size, the records
    written and the records that count the ones suppressed."""
    log = server.stderr_text()
    suppressed = [int(n) for n in re.findall(r"Suppressed (\d+)", log)]
    passed = len([line for line in log.splitlines()
                  if "Got message without uuid" in line and "after-the-flood" not in line])
    return {"messages": messages, "logBytes": len(server.process.log_bytes()), "recordsPassed": passed,
            "suppressedRecords": len(suppressed), "suppressedCounted": sum(suppressed)}


def signal_under_flood(server, clients, signal_number, read, timeout):
    """Sends `signal_number` to the server once `clients` flooding clients are under way: the
    seconds until it exited and its exit code (None when it had to be killed)."""
    with Flood(server.port, clients, read=read) as flood:
        if not flood.wait_until_sent(16 << 20):
            raise AssertionError("the flood did not start")
        time.sleep(0.5)
        started = time.monotonic()
        code = server.stop(signal_number, timeout=timeout)
        seconds = time.monotonic() - started
    return {"clients": clients, "secondsToExit": seconds if code is not None else None,
            "exitCode": code, "killedAfterSeconds": timeout if code is None else None,
            "floodSentMiB": flood.sent / MIB}


class AdversarialCase(unittest.TestCase):
    @contextlib.contextmanager
    def running(self, *args, **kwargs):
        """A server for the body of the with-statement; it must then exit 0 on SIGTERM."""
        with served(*args, **kwargs) as server:
            yield server
        self.assertEqual(server.exit_code, 0, server.stderr_text()[-4000:])


class IdleTimeout(AdversarialCase):
    ARGS = ("--idle-timeout-ms", "500")

    # (name, what the client sends every 150 ms for 2 s before it goes silent, its answer)
    ROWS = [
        ("a client that sends nothing after its handshake", None, None),
        ("a client that sends messages, then stops",
         lambda: frame(echo_text("busy").encode()), 0x1),
        ("a client that sends pings, then stops", lambda: frame(b"still here", opcode=PING), PONG),
    ]

    def test_a_silent_client_is_closed_with_1001(self):
        with self.running(*self.ARGS) as server:
            for name, make_frame, answer in self.ROWS:
                with self.subTest(name):
                    client = Client(server.port).open()
                    if make_frame:
                        answers = []

                        def send():
                            client.sock.sendall(make_frame())
                            got = client.next_frame(5)
                            answers.append(got and got[0])

                        # Four idle timeouts of activity: the connection must stay open.
                        self.assertIsNone(client.wait_for_close(2.0, every=0.15, send=send))
                        self.assertGreater(len(answers), 5)
                        self.assertEqual(set(answers), {answer})
                    self.assertEqual(client.wait_for_close(10), 1001)
                    client.close()
            # The other connections and the listener are untouched.
            self.assertEqual(echo_once(server.port, "after"), "after")


class MessageTimeout(AdversarialCase):
    ARGS = ("--message-timeout-ms", "1000", "--idle-timeout-ms", "60000")
    FRAGMENT = b"x" * 1024

    # (name, what the client sends every 200 ms after the first fragment, never the last one)
    ROWS = [
        ("only the first fragment", None),
        ("more fragments, never the final one", lambda: frame(MessageTimeout.FRAGMENT, 0x0, False)),
        ("pings between fragments, never the final one", lambda: frame(b"p", opcode=PING)),
    ]

    def test_an_unfinished_message_closes_its_connection_with_1008(self):
        with self.running(*self.ARGS) as server:
            for name, make_frame in self.ROWS:
                with self.subTest(name):
                    client = Client(server.port).open()
                    client.sock.sendall(frame(b'{"type":"echo","uuid":"u","data":"', final=False))
                    send = (lambda: client.sock.sendall(make_frame())) if make_frame else None
                    self.assertEqual(client.wait_for_close(10, every=0.2, send=send), 1008)
                    client.close()

    def test_a_message_finished_in_time_is_answered_and_starts_no_timer(self):
        with self.running(*self.ARGS) as server:
            client = Client(server.port).open()
            pieces = [b'{"type":"echo","uuid":"pieces","data":"', b"a" * 100, b'"}']
            for index, piece in enumerate(pieces):
                client.sock.sendall(frame(piece, opcode=0x0 if index else 0x1,
                                          final=index == len(pieces) - 1))
                time.sleep(0.3)
            opcode, payload = client.read_frame()
            self.assertEqual((opcode, json.loads(payload)["data"]), (0x1, "a" * 100))
            # Past the timeout of the finished message the connection still serves.
            self.assertIsNone(client.wait_for_close(1.5))
            self.assertEqual(client.echo("later"), "later")
            client.close()

    def test_the_memory_of_unfinished_messages_is_freed(self):
        count, size, rounds = 20, 960 * 1024, 3
        with self.running(*self.ARGS) as server:
            pid = server.process.pid
            settled = []  # resident KiB once each round's closes have settled
            for number in range(rounds):
                clients = unfinished_messages(server.port, count, size)
                codes = [client.wait_for_close(10) for client in clients]
                for client in clients:
                    client.close()
                self.assertEqual(codes, [1008] * count)
                # The first round sets how large the heap stays once it has grown; after the
                # others it must come back there, which it cannot if their fragments are kept.
                # The heap is handed back a moment after the closes.
                deadline = time.monotonic() + (2.5 if number == 0 else 10)
                while True:
                    time.sleep(0.1)
                    kib = resident_kib(pid)
                    if time.monotonic() > deadline or (settled and kib - settled[0] < 8 * 1024):
                        break
                settled.append(kib)
            print(f"{rounds} rounds of {count} unfinished messages of {size // 1024} KiB: "
                  f"resident KiB after each {settled}")
            if SANITIZED:
                print("memory not checked: a sanitizer build holds freed memory back")
            else:
                for kib in settled[1:]:
                    self.assertLess(kib - settled[0], 8 * 1024)


class ConnectionCap(AdversarialCase):
    CAP = 5

    def holders(self, port, kind):
        if kind == "websocket":
            return [Client(port).open() for _ in range(self.CAP)]
        # TCP connections that never send their handshake request hold a place too.
        return [Client(port) for _ in range(self.CAP)]

    def assertWaits(self, client, seconds):
        client.sock.settimeout(seconds)
        with self.assertRaises(socket.timeout, msg="a handshake completed beyond the cap"):
            client.read_response_head()
        client.sock.settimeout(10)

    def test_beyond_the_cap_a_handshake_waits_until_a_connection_leaves(self):
        for kind in ("websocket", "tcp"):
            with self.subTest(f"the cap held by {kind} connections"):
                with self.running("--max-connections", str(self.CAP)) as server:
                    holders = self.holders(server.port, kind)
                    time.sleep(0.2)  # let the server take every holder in
                    sixth = Client(server.port)  # the kernel completes the TCP connection
                    sixth.sock.sendall(sixth.handshake_request())
                    self.assertWaits(sixth, 1.5)

                    holders.pop(0).close()
                    self.assertIn(" 101 ", sixth.read_response_head())
                    self.assertEqual(sixth.echo("sixth"), "sixth")
                    # The place the sixth took is counted again: a seventh waits in its turn.
                    seventh = Client(server.port)
                    seventh.sock.sendall(seventh.handshake_request())
                    self.assertWaits(seventh, 1.0)
                    if kind == "websocket":
                        for index, holder in enumerate(holders):
                            self.assertEqual(holder.echo(f"h{index}"), f"h{index}")
                    for client in holders + [sixth, seventh]:
                        client.close()

    def test_at_the_cap_the_operators_listener_still_answers(self):
        metrics_port = free_port()
        with self.running("--max-connections", str(self.CAP), "--metrics-address",
                          f"127.0.0.1:{metrics_port}") as server:
            holders = self.holders(server.port, "websocket")
            waiting = Client(server.port)
            waiting.sock.sendall(waiting.handshake_request())
            for path in ("/healthz", "/metrics"):
                with socket.create_connection(("127.0.0.1", metrics_port), timeout=5) as sock:
                    status, _ = response_status(
                        sock, f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), timeout=5)
                self.assertEqual(status, 200, path)
            self.assertWaits(waiting, 0.5)
            for client in holders + [waiting]:
                client.close()


@unittest.skipIf(SANITIZED, "a sanitizer's own checks need descriptors: out of them, its "
                            "check of a virtual call reports a fault that is not there")
class OpenFilesLimit(AdversarialCase):
    OPEN_FILES = 64
    CROWD = 100

    # (name, extra arguments)
    ROWS = [
        ("the cap derived from the open-files limit", ()),
        ("a cap above the open-files limit, so that accepting fails",
         ("--max-connections", "1000")),
    ]

    def test_a_crowd_beyond_the_limit_neither_stops_the_server_nor_its_clients(self):
        for name, args in self.ROWS:
            with self.subTest(name):
                with self.running(*args, open_files=self.OPEN_FILES) as server:
                    figures = crowd_at_the_limit(server, self.CROWD, settle=0.5, seconds=1)
                # Waiting for descriptors, the server rests rather than retrying at once.
                self.assertLess(figures["cpuPercentAtLimit"], 50, "the server spun at the limit")
                self.assertTrue(figures["serverAlive"])
                self.assertTrue(figures["openConnectionAnswered"])
                # Once the crowd has gone, new clients are accepted again.
                self.assertTrue(figures["acceptsAfterCrowdLeft"])
                self.assertTrue(figures["openConnectionStillAnswered"])

    def test_idle_connections_to_the_metrics_listener_leave_the_descriptors_to_clients(self):
        metrics_port = free_port()
        with self.running("--metrics-address", f"127.0.0.1:{metrics_port}",
                          open_files=self.OPEN_FILES) as server:
            idle = connecting(metrics_port, self.CROWD)
            time.sleep(0.5)
            started = time.monotonic()
            client = Client(server.port, timeout=10).open()
            self.assertLess(time.monotonic() - started, 1.0,
                            "a client waited for descriptors the metrics listener held")
            self.assertEqual(client.echo("served"), "served")
            client.close()
            # Once the idle ones have gone, the operators are answered at once.
            for sock in idle:
                sock.close()
            deadline = time.monotonic() + 5
            status = None
            while status != 200 and time.monotonic() < deadline:
                with socket.create_connection(("127.0.0.1", metrics_port), timeout=5) as sock:
                    status, _ = response_status(sock, b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
                                                timeout=5)
            self.assertEqual(status, 200)


class Origins(AdversarialCase):
    # (name, Origin header or None; {port} is the server's port, {other} another one, expected
    # HTTP status)
    DEFAULT_ROWS = [
        ("no Origin, as from a program", None, 101),
        ("the host and port the client addressed", "http://127.0.0.1:{port}", 101),
        ("the same host and port over https", "https://127.0.0.1:{port}", 101),
        ("another host", "http://evil.example", 403),
        ("another port of the same host", "http://127.0.0.1:{other}", 403),
        ("the same host without a port", "http://127.0.0.1", 403),
        ("a host that begins like the server's", "http://127.0.0.1.evil.example:{port}", 403),
        ("a host that ends like the server's", "http://evil127.0.0.1:{port}", 403),
    ]
    ALLOWED_ROWS = [
        ("no Origin", None, 101),
        ("the allowed origin", "http://a.example", 101),
        ("another host", "http://b.example", 403),
        ("the allowed host on another port", "http://a.example:8080", 403),
        ("a subdomain of the allowed host", "http://sub.a.example", 403),
    ]
    ANY_ROWS = [
        ("no Origin", None, 101),
        ("another host", "http://evil.example", 101),
        ("another port of the same host", "http://127.0.0.1:{other}", 101),
    ]

    def check_rows(self, rows, *args):
        with self.running(*args) as server:
            for name, origin, expected in rows:
                with self.subTest(name, origin=origin):
                    if origin:
                        origin = origin.format(port=server.port, other=server.port % 60000 + 1)
                    with socket.create_connection(("127.0.0.1", server.port)) as sock:
                        status, closed = response_status(
                            sock, handshake_request(server.port, origin=origin))
                    self.assertEqual(status, expected)
                    if expected != 101:
                        self.assertTrue(closed, "a refused handshake left its connection open")
            self.assertEqual(echo_once(server.port, "after"), "after")

    def test_by_default_only_pages_of_the_addressed_host_and_port(self):
        self.check_rows(self.DEFAULT_ROWS)

    def test_an_allowed_origin_and_no_other(self):
        self.check_rows(self.ALLOWED_ROWS, "--allowed-origin", "http://a.example")

    def test_a_star_allows_every_origin(self):
        self.check_rows(self.ANY_ROWS, "--allowed-origin", "*")

    def test_a_page_of_a_name_rebound_to_the_server_is_refused(self):
        # Host and Origin agree, but name a site that is not this server's (DNS rebinding).
        rows = [((), "evil.example:{port}", 403), ((), "localhost:{port}", 101),
                (("--server-name", "chat.example"), "chat.example:{port}", 101),
                (("--server-name", "chat.example"), "evil.example:{port}", 403),
                (("--server-name", "*"), "evil.example:{port}", 101)]
        for args, host, expected in rows:
            with self.running(*args) as server, self.subTest(args=args, host=host):
                host = host.format(port=server.port)
                with socket.create_connection(("127.0.0.1", server.port)) as sock:
                    status, _ = response_status(sock, handshake_request(
                        server.port, origin=f"http://{host}", host=host))
                self.assertEqual(status, expected)


class BadHandshakes(AdversarialCase):
    # (name, handshake_request() arguments, expected HTTP status)
    ROWS = [
        ("a complete request", {}, 101),
        ("no Sec-WebSocket-Key", {"leave_out": ["Sec-WebSocket-Key"]}, 400),
        ("no Sec-WebSocket-Version", {"leave_out": ["Sec-WebSocket-Version"]}, 400),
        ("neither key nor version", {"leave_out": ["Sec-WebSocket-Key",
                                                   "Sec-WebSocket-Version"]}, 400),
        ("the method POST", {"method": "POST"}, 400),
        ("the method PUT", {"method": "PUT"}, 400),
        ("HTTP/1.0", {"version": "HTTP/1.0"}, 400),
    ]

    def test_a_bad_handshake_is_answered_with_400_and_closed(self):
        with self.running() as server:
            for name, request, expected in self.ROWS:
                with self.subTest(name):
                    with socket.create_connection(("127.0.0.1", server.port)) as sock:
                        status, closed = response_status(
                            sock, handshake_request(server.port, **request))
                    self.assertEqual(status, expected)
                    if expected != 101:
                        self.assertTrue(closed, "a refused handshake left its connection open")
            self.assertEqual(echo_once(server.port, "after"), "after")

    def test_heads_of_the_wrong_form_or_size_are_answered_too(self):
        def padded(kib, end=b"\r\n"):
            request = handshake_request(self.port)
            return request[:-2] + b"X-Pad: " + b"p" * (kib * 1024) + b"\r\n" + end

        with self.running() as server:
            self.port = server.port
            rows = [
                ("lines that end in a bare LF",
                 handshake_request(server.port).replace(b"\r\n", b"\n"), 400),
                ("a complete head of 17 KiB in one write", padded(17), 431),
                ("a complete head of 64 KiB in one write", padded(64), 431),
                ("a head past 16 KiB whose end never comes", padded(17, end=b""), 431),
                ("two Sec-WebSocket-Key headers",
                 handshake_request(server.port)[:-2] +
                 b"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n\r\n", 400),
            ]
            for name, request, expected in rows:
                with self.subTest(name):
                    with socket.create_connection(("127.0.0.1", server.port)) as sock:
                        status, closed = response_status(sock, request)
                    self.assertEqual(status, expected)
                    self.assertTrue(closed, "a refused handshake left its connection open")
            self.assertEqual(echo_once(server.port, "after"), "after")


class LogFlood(AdversarialCase):
    MESSAGES = 20000
    LOG_BOUND = 256 * 1024

    def test_a_client_that_provokes_a_warning_per_message_cannot_flood_the_log(self):
        with self.running() as server:
            rejected = provoke_warnings(server, self.MESSAGES)
        self.assertEqual(rejected, self.MESSAGES)
        log = log_figures(server, self.MESSAGES)
        print(f"{self.MESSAGES} rejected messages: {log['logBytes']} bytes of log")
        self.assertLessEqual(log["logBytes"], self.LOG_BOUND)
        # Another connection has its own allowance.
        self.assertIn("after-the-flood", server.stderr_text())
        self.assertTrue(log["suppressedRecords"], "no record says how many were suppressed")
        # Every rejection is either in the log or in a count.
        self.assertEqual(log["recordsPassed"] + log["suppressedCounted"], self.MESSAGES)

    def test_many_connections_from_one_address_share_its_log_budget(self):
        connections, each = 200, 50
        with self.running() as server:
            clients = [Client(server.port).open() for _ in range(connections)]
            started = time.monotonic()
            for client in clients:
                client.sock.sendall(frame(b"{}") * each)
            for client in clients:
                for _ in range(each):
                    self.assertEqual(client.read_frame()[0], 0x1)
            seconds = time.monotonic() - started
            for client in clients:
                client.close()
        log = server.stderr_text()
        passed = len([line for line in log.splitlines() if "Got message without uuid" in line])
        suppressed = sum(int(n) for n in re.findall(r"Suppressed (\d+)", log))
        print(f"{connections} connections x {each} rejected messages from one address in "
              f"{seconds:.1f} s: {passed} records in the log, {suppressed} counted as suppressed, "
              f"{len(server.process.log_bytes())} bytes of log")
        # The address's burst of 50 and 5 a second, where each connection alone would pass 20.
        self.assertLessEqual(passed, 50 + 5 * (seconds + 2))
        self.assertEqual(passed + suppressed, connections * each)


class UnreadReplies(AdversarialCase):
    # The default --max-unsent-bytes, a short stall timeout.
    ARGS = ("--stall-timeout-ms", "1500")

    def test_a_client_that_does_not_read_is_paused_then_closed_with_1008(self):
        with self.running(*self.ARGS) as server:
            pid = server.process.pid
            client = Client(server.port, receive_buffer=4096).open()
            before = resident_kib(pid)
            message = frame(echo_text("unread", "z" * 16384).encode())
            # A second without progress: the server has stopped reading from this client.
            client.sock.settimeout(1.0)
            paused = False
            deadline = time.monotonic() + 20
            while not paused and time.monotonic() < deadline:
                try:
                    client.sock.sendall(message)
                except socket.timeout:
                    paused = True
            self.assertTrue(paused, "the server kept reading from a client that never reads")
            peak = resident_kib(pid)
            # Past the stall timeout, the client reads: its replies, then the close.
            time.sleep(1.5)
            client.sock.settimeout(10)
            try:
                code = client.wait_for_close(15)
            except AssertionError:
                code = "a reset"  # the server closed its socket with the client's data unread
            client.close()
            print(f"a client that never reads: resident {before} KiB before, {peak} KiB paused; "
                  f"reading late it finds {code}")
            self.assertEqual(code, 1008)
            if not SANITIZED:
                self.assertLess(peak - before, 16 * 1024)
        self.assertIn("does not read its replies", server.stderr_text())


class PingFlood(AdversarialCase):
    def test_pings_from_a_client_that_does_not_read_hold_little_memory(self):
        # Each empty ping is answered with a two-byte pong; held one frame each while the client
        # reads nothing, they would cost far more than the bytes counted against the bound.
        with self.running("--stall-timeout-ms", "60000") as server:
            pid = server.process.pid
            client = Client(server.port, receive_buffer=4096).open()
            before = resident_kib(pid)
            ping = bytes([0x80 | PING, 0x80, 0, 0, 0, 0])
            client.sock.settimeout(0.5)
            deadline = time.monotonic() + 4
            sent = 0
            while time.monotonic() < deadline:
                try:
                    client.sock.sendall(ping * 4096)
                    sent += 4096
                except socket.timeout:
                    break
            grown = resident_kib(pid) - before
            print(f"{sent} pings from a client that does not read: resident +{grown} KiB")
            self.assertGreater(sent, 100000, "too few pings got through to measure")
            if not SANITIZED:
                self.assertLess(grown, 8 * 1024)
            client.close()


class TrickleReader(AdversarialCase):
    """A client that piles up replies and then reads only a trickle: its backlog stays over the
    bound, so it is closed once the stall timeout has passed since reading stopped, and the close
    itself is cut off after its total time, however much the client keeps taking."""

    def test_a_client_reading_a_trickle_is_closed_in_bounded_time(self):
        with self.running("--stall-timeout-ms", "1500", "--max-unsent-bytes", "262144") as server:
            client = Client(server.port, receive_buffer=4096).open()
            message = frame(echo_text("trickle", "t" * 16384).encode())
            client.sock.settimeout(1.0)
            paused_at = None
            deadline = time.monotonic() + 20
            while paused_at is None and time.monotonic() < deadline:
                try:
                    client.sock.sendall(message)
                except socket.timeout:
                    paused_at = time.monotonic()
            self.assertIsNotNone(paused_at, "the server kept reading from a client that never reads")
            # 20 KiB/s from here on: every read is progress, but the backlog stays over the bound.
            client.sock.setblocking(False)
            ended = None
            while ended is None and time.monotonic() - paused_at < 30:
                try:
                    if not client.sock.recv(1024):
                        ended = time.monotonic()
                except BlockingIOError:
                    pass
                except ConnectionError:
                    ended = time.monotonic()
                time.sleep(0.05)
            client.close()
            self.assertIsNotNone(ended, "a client reading a trickle kept its connection for 30 s")
            print(f"a client reading 20 KiB/s after piling up replies: its connection ended "
                  f"{ended - paused_at:.1f} s after the server stopped reading from it")
            # 1.5 s stall timeout, then at most 10 s of closing; a second for the test's reads.
            self.assertLess(ended - paused_at, 13.5)


class LateReplies(AdversarialCase):
    """Late replies pile up for clients that never read: each is closed with 1008 once what waits
    for it would pass --max-unsent-bytes, and the server's memory stays within the requests it
    holds plus twice the bound per client."""

    CLIENTS = 4
    PENDING = 20
    TEXT = 256 * 1024
    BOUND = 1 << 20

    def test_clients_that_leave_late_replies_unread_are_closed_with_1008(self):
        with self.running("--max-unsent-bytes", str(self.BOUND)) as server:
            pid = server.process.pid
            clients = [Client(server.port, receive_buffer=4096).open()
                       for _ in range(self.CLIENTS)]
            before = resident_kib(pid)
            for n, client in enumerate(clients):
                for i in range(self.PENDING):
                    text = json.dumps({"type": "later", "uuid": f"{n}-{i}",
                                       "data": {"ms": 300, "text": "z" * self.TEXT}})
                    client.sock.sendall(frame(text.encode()))
            # The replies are due 300 ms after their requests; the connections are cut a second
            # after their close.
            peak = before
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                peak = max(peak, resident_kib(pid))
                time.sleep(0.02)
            codes = []
            for client in clients:
                try:
                    codes.append(client.wait_for_close(15))
                except AssertionError:
                    codes.append("a reset")  # cut a second after the close, its data unread
                client.close()
            # The waiting requests keep their data as Qt's JSON values, in UTF-16.
            held = self.CLIENTS * self.PENDING * self.TEXT * 2 // 1024
            print(f"{self.CLIENTS} clients x {self.PENDING} late replies of {self.TEXT} B unread: "
                  f"resident {before} KiB before, peak {peak} KiB (the requests waiting hold "
                  f"{held} KiB); they found {codes}")
            for code in codes:
                self.assertIn(code, (1008, "a reset"))
            if not SANITIZED:
                allowance = held + self.CLIENTS * 2 * self.BOUND // 1024 + 16 * 1024
                self.assertLess(peak - before, allowance)
        self.assertIn("reads too slowly", server.stderr_text())


class Tls(AdversarialCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="kem-adversarial-tls-")
        cls.cert = os.path.join(cls.folder.name, "cert.pem")
        cls.key = os.path.join(cls.folder.name, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-keyout", cls.key, "-out", cls.cert],
                       check=True, capture_output=True, timeout=60)
        cls.context = ssl.create_default_context(cafile=cls.cert)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def tls_args(self):
        return ("--tls-cert", self.cert, "--tls-key", self.key)

    @staticmethod
    def comparable(reply):
        """The reply without the fresh uuid of an error reply, which differs on every run."""
        if reply.get("type") == "error" and BRACED_UUID.match(reply.get("uuid", "")):
            reply = {**reply, "uuid": "fresh"}
        return reply

    async def session(self, url, texts):
        context = self.context if url.startswith("wss:") else None
        async with websockets.connect(url, ssl=context, max_size=None) as ws:
            replies = []
            for text in texts:
                await ws.send(text)
                replies.append(self.comparable(json.loads(await ws.recv())))
            return replies

    def client_hello_start(self):
        """The first bytes of a real TLS client hello, as a client that stalls sends them."""
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        handshake = self.context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
        with contextlib.suppress(ssl.SSLWantReadError):
            handshake.do_handshake()
        return outgoing.read()[:60]

    def test_a_wss_session_gives_the_same_answers_as_ws_while_others_stall_in_tls(self):
        texts = [text for _, text, _ in e2e_test.Answers.ROWS]
        with self.running() as plain, self.running(*self.tls_args()) as secure:
            self.assertEqual(secure.scheme, "wss")
            # Clients that never finish their TLS handshake: silent, half a client hello, and
            # bytes that are no TLS at all.
            stalled = [socket.create_connection(("127.0.0.1", secure.port)) for _ in range(7)]
            for sock in stalled[:3]:
                sock.sendall(self.client_hello_start())
            stalled[3].sendall(os.urandom(300))
            over_ws = e2e_test.run(self.session(plain.url, texts))
            over_wss = e2e_test.run(self.session(secure.url, texts))
            for sock in stalled:
                sock.close()
        self.assertEqual(len(over_wss), len(texts))
        self.assertEqual(over_wss, over_ws)


class Shutdown(AdversarialCase):
    CLIENTS = 16

    # (name, signal, whether the flooding clients read their replies)
    ROWS = [
        ("SIGTERM while clients flood and read", signal.SIGTERM, True),
        ("SIGTERM while clients flood and never read", signal.SIGTERM, False),
        ("SIGINT while clients flood and read", signal.SIGINT, True),
    ]

    def test_a_signal_ends_the_server_with_0_whatever_the_clients_do(self):
        for name, signal_number, read in self.ROWS:
            with self.subTest(name):
                with served() as server:
                    figures = signal_under_flood(server, self.CLIENTS, signal_number, read, 10)
                self.assertEqual(figures["exitCode"], 0, server.stderr_text()[-4000:])


class FairTurns(AdversarialCase):
    CLIENTS = 16

    def test_a_well_behaved_client_is_served_while_others_flood(self):
        for read in (True, False):
            with self.subTest("flooders that read" if read else "flooders that never read"):
                with self.running() as server, Flood(server.port, self.CLIENTS, read) as flood:
                    self.assertTrue(flood.wait_until_sent(16 << 20), "the flood did not start")
                    sent_before = flood.sent
                    # Its handshakes complete and each echo comes back, within 10 s each.
                    self.assertEqual(handshake_times(server.port, 3)["completed"], 3)
                    echoes = round_trips(server.port, 5, "fair")
                    self.assertEqual((echoes["answered"], echoes["lost"]), (5, 0), echoes)
                    if read:
                        # The echoes did not wait for the flood to end: it is still going, and
                        # the server goes on taking it (the echoes may well have been quicker
                        # than one of the flooders' writes).
                        self.assertEqual(flood.ended, 0)
                        deadline = time.monotonic() + 5
                        while flood.sent <= sent_before and time.monotonic() < deadline:
                            time.sleep(0.01)
                        self.assertGreater(flood.sent, sent_before)


# --- The figures: the same attacks on the server's default limits, for the host's report -----

def record_flood(smoke):
    def phase(port, label):
        return {"echo": round_trips(port, 200, label), "handshake": handshake_times(port, 20)}

    with served() as server:
        quiet = phase(server.port, "quiet")
        with Flood(server.port, 16) as flood:
            time.sleep(1)
            flooded = phase(server.port, "flooded")
    return {"clients": 16, "quiet": quiet, "flooded": flooded, "floodSentMiB": flood.sent / MIB,
            "floodEndedByServer": flood.ended, "exitCode": server.exit_code}


def record_unread(smoke):
    seconds = 4 if smoke else 15
    echoes = b"".join(frame(echo_text(f"u{i}", "z" * 16384).encode()) for i in range(16))
    with served() as server:
        with RssSampler(server.process.pid) as rss, \
                Flood(server.port, 100, read=False, chunk=echoes, receive_buffer=4096) as flood:
            time.sleep(seconds / 2)
            echo = round_trips(server.port, 20, "bystander")
            time.sleep(seconds / 2)
    return {"clients": 100, "seconds": seconds, "rssBeforeKiB": rss.samples[0],
            "rssPeakKiB": rss.peak(), "bystanderEcho": echo, "sentMiB": flood.sent / MIB,
            "endedByServer": flood.ended, "exitCode": server.exit_code}


def record_fragments(smoke):
    args = ("--message-timeout-ms", "2000") if smoke else ()
    wait, size = (15 if smoke else 45), 960 * 1024
    with served(*args) as server, RssSampler(server.process.pid) as rss:
        clients = unfinished_messages(server.port, 100, size)
        sent_at = time.monotonic()
        time.sleep(0.2)
        after_sending = rss.now()
        # How long until the rise above where it started (to the peak so far) has halved, and
        # until a quarter of it is left: a heap that keeps some of what it grew to never gets
        # all the way back.
        half = quarter = None
        while time.monotonic() - sent_at < wait and quarter is None:
            now, kib = time.monotonic() - sent_at, rss.now()
            rise = max(rss.peak() - rss.samples[0], 0)
            if half is None and kib <= rss.samples[0] + rise / 2:
                half = now
            if kib <= rss.samples[0] + rise / 4:
                quarter = now
            time.sleep(0.05)
        codes = collections.Counter()
        for client in clients:
            with contextlib.suppress(AssertionError):
                codes[str(client.wait_for_close(1))] += 1
            client.close()
    return {"clients": 100, "messageBytes": size, "serverArgs": list(args),
            "rssBeforeKiB": rss.samples[0], "rssAfterSendingKiB": after_sending,
            "rssPeakKiB": rss.peak(), "rssAtEndKiB": rss.now(), "secondsUntilHalfBack": half,
            "secondsUntilQuarterLeft": quarter, "waitedSeconds": wait, "closeCodes": codes,
            "exitCode": server.exit_code}


def record_nofile(smoke):
    with served(open_files=256) as server:
        figures = crowd_at_the_limit(server, 400, settle=1, seconds=5)
    return {**figures, "exitCode": server.exit_code}


def record_log(smoke):
    messages = 20000
    with served() as server:
        rejected = provoke_warnings(server, messages)
    return {**log_figures(server, messages), "replies": rejected, "exitCode": server.exit_code}


def record_sigterm(smoke):
    with served() as server:
        return signal_under_flood(server, 40, signal.SIGTERM, read=True, timeout=30)


RECORDINGS = {"flood": record_flood, "unread": record_unread, "fragments": record_fragments,
              "nofile": record_nofile, "log": record_log, "sigterm": record_sigterm}


def record(path, smoke, only):
    """Runs the attacks, prints each one's figures and writes them all to `path`; 1 when an
    attack could not be run."""
    global SERVER_CPUS
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 2:
        SERVER_CPUS = {cpus[-1]}
        os.sched_setaffinity(0, set(cpus[:-1]))
    results, failed = {}, []
    for name in only or RECORDINGS:
        print(f"{name} ...", flush=True)
        try:
            results[name] = RECORDINGS[name](smoke)
        except (AssertionError, OSError, ConnectionError, RuntimeError) as error:
            results[name] = {"error": f"{type(error).__name__}: {error}"}
            failed.append(name)
        print(json.dumps(results[name]), flush=True)
    report = {"schema": "kem-attack-bench/1", "server": SERVER, "smoke": smoke,
              "machine": {"cpus": os.cpu_count(), "serverPinned": SERVER_CPUS is not None},
              "scenarios": results}
    with open(path, "w") as out:
        json.dump(report, out, indent=2)
        out.write("\n")
    print(f"figures written to {path}" + (f"; failed: {', '.join(failed)}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    if sys.argv[1:2] == ["--record"]:
        parser = argparse.ArgumentParser(
            prog="adversarial_test.py SERVER_EXECUTABLE",
            description="Records what the attacks cost the server with its default limits.")
        parser.add_argument("--record", required=True, metavar="FILE")
        parser.add_argument("--smoke", action="store_true",
                            help="a short message timeout for the unfinished messages, shorter runs")
        parser.add_argument("--only", nargs="+", choices=RECORDINGS, help="these attacks only")
        arguments = parser.parse_args()
        sys.exit(record(arguments.record, arguments.smoke, arguments.only))
    unittest.main(verbosity=2)

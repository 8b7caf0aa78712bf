#!/usr/bin/python3
"""Checks that beast-echo-server answers like kem-websocket-server, so that the benchmarks that
compare the two compare the same service.

Starts both on free ports of 127.0.0.1 and sends each the frames of a table over a plain socket
client (standard library only). A row either wants both to answer alike: the same members and
values as a JSON reader takes them (the last of a repeated member; numbers as the example server
reads them, an integer within 64 bits exactly, any other as the nearest double, so 1 and 1.0 are
alike, true and 1 not; of an error reply the fresh uuid and the parser's words for invalid JSON
are only checked for their form). Or it wants both to close the connection with a close code.
Numbers of every magnitude, drawn from a fixed seed, are rows too. Last, SIGTERM with a
connection open: both close it with 1001 and exit 0. Prints one line per failed check and an
"N passed, N failed" line; exits 1 on a failure.

Usage: beast_echo_server_test.py --peer BEAST_ECHO_SERVER --server KEM_WEBSOCKET_SERVER
"""

import argparse
import base64
import json
import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import sys

TIMEOUT = 5.0
BRACED_UUID = re.compile(r"^\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}$")
TEXT, BINARY = 0x1, 0x2
ALIKE = "answered alike"


def echo(data):
    return '{"type":"echo","uuid":"u1","data":' + data + "}"


# (what the row shows, opcode, payload, ALIKE or the close code both must close with).
ROWS = [(name, TEXT, text.encode(), ALIKE) for name, text in [
    ("An echo message is answered with its data", echo('{"text":"abc"}')),
    ("Objects are echoed with their members at every depth",
     '{"uuid":"u1","type":"echo","data":{"z":1,"a":2,"m":[3,{"y":1,"b":2}]}}'),
    ("Names outside ASCII, a private-use character and one outside the BMP among them, are kept",
     echo('{"\\ue000":1,"\\ud83d\\ude00":2,"a":3,"\\u00e9":4}')),
    ("A repeated member of data reads back with its last value", echo('{"b":1,"a":1,"b":3}')),
    ("A repeated data member counts with its last value", echo('1,"data":2')),
    ("A repeated uuid member counts with its last value",
     '{"type":"echo","uuid":"u1","uuid":"u2","data":1}'),
    ("Null data is data", echo("null")),
    ("Empty object data is echoed", echo("{}")),
    ("Empty array data is echoed", echo("[]")),
    ("Members besides the envelope are ignored", echo('true,"extra":1')),
    ("White space around the document is allowed", " " + echo("false") + " "),
    ("Escapes are read and control characters written so that they read back",
     echo('"\\u00e9\\ud83d\\ude00\\n\\t\\"\\\\\\/\\u0001\\u007f\\u2028\\b\\f\\r\\u0000"')),
    ("Characters outside ASCII in the uuid are kept",
     '{"type":"echo","uuid":"u\\u00e9\\u4e2d","data":"\\u00ff"}'),
    ("Whole doubles and negative zero keep their value", echo("[1.0,-0,-0.0,1e2,3.0e0,1e17]")),
    ("Integers of 64 bits are kept exactly",
     echo("[9007199254740993,-9223372036854775808,9223372036854775807]")),
    ("Numbers beyond 64-bit integers read as doubles",
     echo("[9223372036854775808,9223372036854775809,18446744073709551615,"
          "123456789012345678901234]")),
    ("Fractions and exponents read back as the same double",
     echo("[0.1,0.001,0.0001,1e-5,2.5e-5,123456789.123,1e20,1e21,5e-324]")),
    ("Data nested to the deepest level the parser takes is echoed",
     echo("[" * 1023 + "]" * 1023)),
    ("Objects nested to the deepest level the parser takes are echoed",
     echo('{"a":' * 1022 + "1" + "}" * 1022)),
    ("One level deeper is invalid JSON", echo("[" * 1024 + "]" * 1024)),
    ("Half a million open brackets are invalid JSON", "[" * 500000),
    ("Half a million nested arrays are invalid JSON", "[" * 500000 + "]" * 500000),
    ("A message without data is refused", '{"type":"echo","uuid":"u1"}'),
    ("An empty uuid is no uuid", '{"type":"echo","uuid":"","data":1}'),
    ("A uuid that is not a string is no uuid", '{"type":"echo","uuid":5,"data":1}'),
    ("A message without uuid is refused", '{"type":"echo","data":1}'),
    ("A message without type is refused", '{"uuid":"u1","data":1}'),
    ("A type that is not a string is no type", '{"type":5,"uuid":"u1","data":1}'),
    ("An unknown type is refused", '{"type":"nope","uuid":"u1","data":1}'),
    ("An array has no uuid", "[1,2]"),
    ("An empty object has no uuid", "{}"),
    ("A string document is invalid JSON", '"str"'),
    ("A number document is invalid JSON", "42"),
    ("Text that is not JSON is invalid JSON", "not json"),
    ("Text after the document is invalid JSON", echo("1") + " trailing"),
    ("An empty message is invalid JSON", ""),
    ("A number too large for a double is invalid JSON", echo("1E400")),
    ("An unterminated object is invalid JSON", echo("{")),
]] + [
    ("A binary message closes with 1003", BINARY, echo("1").encode(), 1003),
    ("A message over 1 MiB closes with 1009", TEXT, b'"' + b"x" * (1024 * 1024) + b'"', 1009),
    ("Text that is not UTF-8 closes with 1007", TEXT, b'{"type":"echo","uuid":"\xff","data":1}',
     1007),
]


def numbers(count, seed=20240607):
    """Numbers of every magnitude: random doubles from their bits, decimal mantissas with
    exponents, integers around the 64-bit limits."""
    draw = random.Random(seed)
    drawn = []
    while len(drawn) < count:
        kind = draw.randrange(4)
        if kind == 0:
            value = struct.unpack("<d", struct.pack("<Q", draw.getrandbits(64)))[0]
            if value == value and abs(value) != float("inf"):
                drawn.append(repr(value))
        elif kind == 1:
            drawn.append(f"{draw.randint(1, 99999)}e{draw.randint(-30, 30)}")
        elif kind == 2:
            drawn.append(f"{draw.randint(0, 999)}.{draw.randint(0, 999)}e{draw.randint(-8, 25)}")
        else:
            drawn.append(str(draw.randint(-2**70, 2**70)))
    return drawn


class Closed(Exception):
    """The server closed the connection, with this close code (None without one)."""


class Client:
    """A WebSocket client on a plain socket: masked frames out, whole messages in."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise OSError(f"handshake refused: {head[:80]!r}")

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Closed(None)
        self.buffer += chunk

    def _take(self, count):
        while len(self.buffer) < count:
            self._fill()
        taken, self.buffer = self.buffer[:count], self.buffer[count:]
        return taken

    def send(self, payload, opcode=TEXT):
        """Sends one frame while reading what comes meanwhile: a server that refuses a large
        message closes before it is all sent, and its close frame must not be lost."""
        length = len(payload)
        head = (struct.pack("!BB", 0x80 | opcode, 0x80 | length) if length < 126 else
                struct.pack("!BBH", 0x80 | opcode, 0xFE, length) if length < 65536 else
                struct.pack("!BBQ", 0x80 | opcode, 0xFF, length))
        mask = os.urandom(4)
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes(
            (mask * (length // 4 + 1))[:length], "big")).to_bytes(length, "big")
        view = memoryview(head + mask + masked)
        while view:
            readable, writable, _ = select.select([self.sock], [self.sock], [], TIMEOUT)
            if not readable and not writable:
                raise socket.timeout("sending timed out")
            try:
                if readable:
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        return
                    self.buffer += chunk
                if writable:
                    view = view[self.sock.send(view[:65536]):]
            except (BrokenPipeError, ConnectionResetError):
                return  # the server has closed; what it sent before is in the buffer

    def receive(self):
        """The next message as (opcode, payload); raises Closed on a close frame or EOF."""
        message, opcode = b"", None
        while True:
            first, second = self._take(2)
            length = second & 0x7F
            if length >= 126:
                length = int.from_bytes(self._take(2 if length == 126 else 8), "big")
            payload = self._take(length)
            if first & 0x0F == 0x8:
                raise Closed(struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None)
            if first & 0x0F == 0x9:
                self.send(payload, opcode=0xA)
            if first & 0x0F in (0x9, 0xA):
                continue
            opcode = opcode or first & 0x0F
            message += payload
            if first & 0x80:
                return opcode, message


def tagged(value):
    """value with every number and boolean tagged with its kind, so that == tells true from 1
    while 1 and 1.0, one number in two forms, stay equal."""
    if isinstance(value, (bool, int, float)):
        return ("boolean" if isinstance(value, bool) else "number", value)
    if isinstance(value, list):
        return [tagged(element) for element in value]
    if isinstance(value, dict):
        return {name: tagged(element) for name, element in value.items()}
    return value


def members(reply):
    """What of a reply must be the same from both servers (see the file comment)."""
    read_integer = lambda text: int(text) if -2**63 <= int(text) < 2**63 else float(text)
    try:
        value = json.loads(reply, parse_int=read_integer)
    except ValueError:
        return f"not JSON: {reply!r}"
    if isinstance(value, dict) and value.get("type") == "error":
        problems = [] if BRACED_UUID.match(str(value.pop("uuid", None))) else ["uuid not braced"]
        data = value.get("data")
        if isinstance(data, dict) and data.get("errorClass") == 2:
            if not str(data.get("errorMessage", "")).startswith("Invalid JSON: "):
                problems.append(f"invalid JSON reported as {data.get('errorMessage')!r}")
            data["errorMessage"] = "Invalid JSON: ..."
        value["problems"] = problems
    return tagged(value)


class Server:
    """A server under test on a free port of 127.0.0.1, and a connection to it."""

    def __init__(self, name, command):
        self.name = name
        self.process = subprocess.Popen(command + ["--host", "127.0.0.1", "--port", "0"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        stdin=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline() if ready else ""
        if not line.startswith("listening on ws://"):
            raise RuntimeError(f"{name} did not print 'listening on ws://HOST:PORT' but {line!r}")
        self.port = int(line.strip().rsplit(":", 1)[1])
        self.client = None

    def outcome(self, opcode=None, payload=b""):
        """The members of the reply to one frame (of the next message without opcode), or
        ("closed", code) when the server closed instead; a connection it closed is opened anew
        for the next frame."""
        try:
            self.client = self.client or Client(self.port)
            if opcode:
                self.client.send(payload, opcode)
            kind, reply = self.client.receive()
            return members(reply.decode("utf-8", "replace")) if kind == TEXT else f"op {kind}"
        except Closed as closed:
            self.client = None
            return ("closed", closed.args[0])
        except OSError as error:
            self.client = None
            return f"no reply: {error}"

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--peer", required=True, help="beast-echo-server")
    parser.add_argument("--server", required=True, help="kem-websocket-server")
    args = parser.parse_args()
    # Replies nest as deep as the parsers take, 1024 levels; json and tagged() recurse per level.
    sys.setrecursionlimit(10000)
    rows = ROWS + [(f"The number {number} reads back alike", TEXT,
                    f'{{"type":"echo","uuid":"n","data":{number}}}'.encode(), ALIKE)
                   for number in numbers(600)]
    failures, passed = [], 0

    def check(name, expected, got):
        nonlocal passed
        passed += expected == got
        if expected != got:
            failures.append(f"{name}:\n    expected: {expected}\n    got:      {got}")

    servers = []
    try:
        servers = [Server("kem-websocket-server", [args.server, "--threads", "1"]),
                   Server("beast-echo-server", [args.peer, "--threads", "2"])]
        kem, peer = servers
        for name, opcode, payload, expected in rows:
            if expected == ALIKE:
                check(f"{name} (kem-websocket-server, then beast-echo-server)",
                      kem.outcome(opcode, payload), peer.outcome(opcode, payload))
            else:
                for server in servers:
                    server.client = None
                    check(f"{name}: {server.name}", ("closed", expected),
                          server.outcome(opcode, payload))
        for server in servers:
            server.client = None
            server.outcome(TEXT, echo("1").encode())
            server.process.send_signal(signal.SIGTERM)
            check(f"SIGTERM closes {server.name}'s connections with 1001", ("closed", 1001),
                  server.outcome() if server.client else "no connection")
            try:
                code = server.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                code = "no exit within 10 s"
            check(f"{server.name} exits 0 on SIGTERM", 0, code)
    finally:
        for server in servers:
            server.stop()
    for failure in failures:
        print(f"FAILED {failure}")
    print(f"{passed} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Checks that beast-echo-server answers like kem-websocket-server, so that the benchmarks that
compare the two compare the same service.

Starts both servers on free ports of 127.0.0.1 and sends each the same messages over a plain
socket client of its own (standard library only):
  - a table of messages, each of which both must answer with the same members and values as a
    JSON reader takes them: the last of a repeated member, numbers as the example server reads
    them (an integer within 64 bits exactly, any other as the nearest double: 1 and 1.0 are alike,
    true and 1 not). Of an error reply, the reasons for invalid JSON are each parser's own words
    and the reply's own uuid is fresh, so those are only checked for their form;
  - numbers of every magnitude, drawn from a fixed seed, whose echo must read back alike;
  - a table of frames after which both must close the connection with the same close code;
  - SIGTERM with a connection open: both close it with 1001 and exit 0.
Prints one line per failed case and a closing "N passed, N failed" line; exits 1 on a failure.
Every socket operation has a timeout; every process started is stopped when the script ends.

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
import time

LISTEN_PREFIX = "listening on ws://"
SOCKET_TIMEOUT = 5.0
BRACED_UUID = re.compile(r"^\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}$")

# Messages both servers must answer alike: (what the case shows, the message's text).
ANSWERED_ALIKE = [
    ("An echo message is answered with its data",
     '{"type":"echo","uuid":"u1","data":{"text":"abc"}}'),
    ("Objects are echoed with their members at every depth",
     '{"uuid":"u1","type":"echo","data":{"z":1,"a":2,"m":[3,{"y":1,"b":2}]}}'),
    ("Names outside ASCII, a private-use character and one outside the BMP among them, are kept",
     '{"type":"echo","uuid":"u1","data":{"\\ue000":1,"\\ud83d\\ude00":2,"a":3,"\\u00e9":4}}'),
    ("A repeated member of data reads back with its last value",
     '{"type":"echo","uuid":"u1","data":{"b":1,"a":1,"b":3}}'),
    ("A repeated data member counts with its last value",
     '{"type":"echo","uuid":"u1","data":1,"data":2}'),
    ("A repeated uuid member counts with its last value",
     '{"type":"echo","uuid":"u1","uuid":"u2","data":1}'),
    ("Null data is data", '{"type":"echo","uuid":"u1","data":null}'),
    ("Empty object data is echoed", '{"type":"echo","uuid":"u1","data":{}}'),
    ("Empty array data is echoed", '{"type":"echo","uuid":"u1","data":[]}'),
    ("Members besides the envelope are ignored",
     '{"type":"echo","uuid":"u1","data":true,"extra":1}'),
    ("White space around the document is allowed", ' {"type":"echo","uuid":"u1","data":false} '),
    ("Escapes are read and control characters written so that they read back",
     '{"type":"echo","uuid":"u1","data":'
     '"\\u00e9\\ud83d\\ude00\\n\\t\\"\\\\\\/\\u0001\\u007f\\u2028\\b\\f\\r\\u0000"}'),
    ("Characters outside ASCII in the uuid are kept",
     '{"type":"echo","uuid":"u\\u00e9\\u4e2d","data":"\\u00ff"}'),
    ("Whole doubles and negative zero keep their value",
     '{"type":"echo","uuid":"u1","data":[1.0,-0,-0.0,1e2,3.0e0,1e17]}'),
    ("Integers of 64 bits are kept exactly",
     '{"type":"echo","uuid":"u1","data":'
     '[9007199254740993,-9223372036854775808,9223372036854775807]}'),
    ("Numbers beyond 64-bit integers read as doubles",
     '{"type":"echo","uuid":"u1","data":'
     '[9223372036854775808,9223372036854775809,18446744073709551615,123456789012345678901234]}'),
    ("Fractions and exponents read back as the same double",
     '{"type":"echo","uuid":"u1","data":'
     '[0.1,0.001,0.0001,1e-5,2.5e-5,123456789.123,1e20,1e21,5e-324]}'),
    ("Data nested to the deepest level the parser takes is echoed",
     '{"type":"echo","uuid":"u1","data":' + "[" * 1023 + "]" * 1023 + "}"),
    ("Objects nested to the deepest level the parser takes are echoed",
     '{"type":"echo","uuid":"u1","data":' + '{"a":' * 1022 + "1" + "}" * 1022 + "}"),
    ("One level deeper is invalid JSON",
     '{"type":"echo","uuid":"u1","data":' + "[" * 1024 + "]" * 1024 + "}"),
    ("Half a million open brackets are invalid JSON", "[" * 500000),
    ("Half a million nested arrays are invalid JSON", "[" * 500000 + "]" * 500000),
    ("A message without data is refused", '{"type":"echo","uuid":"u1"}'),
    ("An empty uuid is no uuid", '{"type":"echo","uuid":"","data":1}'),
    ("A uuid that is not a string is no uuid", '{"type":"echo","uuid":5,"data":1}'),
    ("A message without uuid is refused", '{"type":"echo","data":1}'),
    ("A message without type is refused", '{"uuid":"u1","data":1}'),
    ("A type that is not a string is no type", '{"type":5,"uuid":"u1","data":1}'),
    ("An unknown type is refused", '{"type":"nope","uuid":"u1","data":1}'),
    ("An array has no uuid", '[1,2]'),
    ("An empty object has no uuid", '{}'),
    ("A string document is invalid JSON", '"str"'),
    ("A number document is invalid JSON", '42'),
    ("Text that is not JSON is invalid JSON", 'not json'),
    ("Text after the document is invalid JSON", '{"type":"echo","uuid":"u1","data":1} trailing'),
    ("An empty message is invalid JSON", ''),
    ("A number too large for a double is invalid JSON", '{"type":"echo","uuid":"u1","data":1E400}'),
    ("An unterminated object is invalid JSON", '{"type":"echo","uuid":"u1","data":{'),
]

# Frames after which both servers must close the connection: (what the case shows, opcode,
# payload, close code expected).
CLOSED_ALIKE = [
    ("A binary message closes with 1003", 0x2, b'{"type":"echo","uuid":"u1","data":1}', 1003),
    ("A message over 1 MiB closes with 1009", 0x1, b'"' + b"x" * (1024 * 1024) + b'"', 1009),
    ("Text that is not UTF-8 closes with 1007",
     0x1, b'{"type":"echo","uuid":"\xff","data":1}', 1007),
]

_running = []


def stop_all():
    for process in list(_running):
        if process.poll() is None:
            process.kill()
        process.wait(timeout=10)
        _running.remove(process)


class Server:
    """A server under test on a free port of 127.0.0.1."""

    def __init__(self, name, command):
        self.name = name
        self.process = subprocess.Popen(command + ["--host", "127.0.0.1", "--port", "0"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        stdin=subprocess.DEVNULL, text=True)
        _running.append(self.process)
        deadline = time.monotonic() + 10
        line = ""
        while time.monotonic() < deadline and not line:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                line = self.process.stdout.readline()
                if not line:
                    break
        if not line.startswith(LISTEN_PREFIX):
            raise RuntimeError(f"{name} did not print '{LISTEN_PREFIX}HOST:PORT' but {line!r}")
        self.port = int(line.strip().rsplit(":", 1)[1])

    def exit_code(self):
        """The exit code once the server has exited, or None when it did not within 10 s."""
        try:
            code = self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            return None
        _running.remove(self.process)
        return code


class Closed(Exception):
    """The server closed the connection, with this close code (None without one)."""

    def __init__(self, code):
        super().__init__(f"closed with {code}")
        self.code = code


class Client:
    """A WebSocket client on a plain socket: masked frames out, whole messages in."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=SOCKET_TIMEOUT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"handshake refused: {head[:80]!r}")

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            raise Closed("a reset") from None
        if not chunk:
            raise Closed(None)
        self.buffer += chunk

    def _send_all(self, data):
        """Sends data while reading what the server sends meanwhile: a server that refuses a
        large message closes before it is all sent, and its close frame must not be lost."""
        view = memoryview(data)
        deadline = time.monotonic() + SOCKET_TIMEOUT
        while view:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise socket.timeout("sending timed out")
            readable, writable, _ = select.select([self.sock], [self.sock], [], remaining)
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

    def _take(self, count):
        while len(self.buffer) < count:
            self._fill()
        taken, self.buffer = self.buffer[:count], self.buffer[count:]
        return taken

    def send(self, payload, opcode=0x1):
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
        elif length < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self._send_all(head + mask + masked)

    def receive(self):
        """The next message as (opcode, payload); raises Closed on a close frame or EOF."""
        message, opcode = b"", None
        while True:
            first, second = self._take(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._take(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._take(8))[0]
            payload = self._take(length)
            frame_opcode = first & 0x0F
            if frame_opcode == 0x8:
                raise Closed(struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None)
            if frame_opcode == 0x9:
                self.send(payload, opcode=0xA)
                continue
            if frame_opcode == 0xA:
                continue
            if frame_opcode != 0x0:
                opcode = frame_opcode
            message += payload
            if first & 0x80:
                return opcode, message

    def ask(self, text):
        """The reply to text, or what came instead of one."""
        try:
            self.send(text.encode())
            opcode, payload = self.receive()
        except (Closed, OSError) as error:
            return f"no reply: {error}"
        if opcode != 0x1:
            return f"a reply of opcode {opcode}"
        return payload.decode("utf-8", "replace")

    def close(self):
        self.sock.close()


def read_integer(text):
    """An integer literal as the example server reads it: exactly within 64 bits, else a double."""
    value = int(text)
    return value if -2**63 <= value < 2**63 else float(text)


def tagged(value):
    """value with every number and boolean tagged with its kind, so that == tells true from 1
    while 1 and 1.0, one number in two forms, stay equal."""
    if isinstance(value, bool):
        return ("boolean", value)
    if isinstance(value, (int, float)):
        return ("number", value)
    if isinstance(value, list):
        return [tagged(element) for element in value]
    if isinstance(value, dict):
        return {name: tagged(element) for name, element in value.items()}
    return value


def members(reply):
    """What of a reply must be the same from both servers: its members and values as a JSON reader
    takes them; of an error reply, everything but its fresh uuid and the parser's wording of
    invalid JSON, which are checked for their form."""
    try:
        value = json.loads(reply, parse_int=read_integer)
    except ValueError:
        return f"not JSON: {reply!r}"
    if isinstance(value, dict) and value.get("type") == "error":
        problems = []
        uuid = value.pop("uuid", None)
        if not BRACED_UUID.match(str(uuid)):
            problems.append(f"the error reply's uuid {uuid!r} is not a braced uuid")
        data = value.get("data")
        if isinstance(data, dict) and data.get("errorClass") == 2:
            message = str(data.get("errorMessage", ""))
            if not message.startswith("Invalid JSON: "):
                problems.append(f"invalid JSON reported as {message!r}")
            data["errorMessage"] = "Invalid JSON: ..."
        value["problems"] = problems
    return tagged(value)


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


def closing_code(port, opcode, payload):
    """The close code with which the server ends a connection after one frame."""
    try:
        client = Client(port)
    except (OSError, RuntimeError, Closed) as error:
        return f"no connection: {error}"
    try:
        client.send(payload, opcode)
        client.receive()
        return "a reply"
    except Closed as closed:
        return closed.code
    except socket.timeout:
        return "no close within the timeout"
    finally:
        client.close()


def code_after_sigterm(server):
    """The close code of a connection open when the server gets SIGTERM."""
    try:
        client = Client(server.port)
    except (OSError, RuntimeError, Closed) as error:
        return f"no connection: {error}"
    try:
        client.ask('{"type":"echo","uuid":"u1","data":1}')
        server.process.send_signal(signal.SIGTERM)
        client.receive()
        return "a message"
    except Closed as closed:
        return closed.code
    except socket.timeout:
        return "no close within the timeout"
    finally:
        client.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--peer", required=True, help="beast-echo-server")
    parser.add_argument("--server", required=True, help="kem-websocket-server")
    args = parser.parse_args()
    # Replies nest as deep as the parsers take, 1024 levels; json and tagged() recurse per level.
    sys.setrecursionlimit(10000)

    passed, failures = 0, []

    def check(name, expected, got):
        nonlocal passed
        if expected == got:
            passed += 1
        else:
            failures.append(f"{name}:\n    kem-websocket-server: {expected}\n"
                            f"    beast-echo-server:    {got}")

    try:
        kem = Server("kem-websocket-server", [args.server, "--threads", "1"])
        peer = Server("beast-echo-server", [args.peer, "--threads", "2"])
        kem_client, peer_client = Client(kem.port), Client(peer.port)
        for name, text in ANSWERED_ALIKE:
            check(name, members(kem_client.ask(text)), members(peer_client.ask(text)))
        for number in numbers(600):
            text = f'{{"type":"echo","uuid":"n","data":{number}}}'
            check(f"The number {number} reads back alike", members(kem_client.ask(text)),
                  members(peer_client.ask(text)))
        kem_client.close()
        peer_client.close()

        for name, opcode, payload, code in CLOSED_ALIKE:
            for server in (kem, peer):
                check(f"{name}: {server.name}", code, closing_code(server.port, opcode, payload))

        # SIGTERM: the open connection is closed with 1001, then the server exits 0.
        for server in (kem, peer):
            check(f"SIGTERM closes {server.name}'s connections with 1001", 1001,
                  code_after_sigterm(server))
            check(f"{server.name} exits 0 on SIGTERM", 0, server.exit_code())
    finally:
        stop_all()

    for failure in failures:
        print(f"FAILED {failure}")
    print(f"{passed} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

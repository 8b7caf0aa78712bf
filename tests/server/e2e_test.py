#!/usr/bin/python3
"""End-to-end tests of kem-websocket-server through a real WebSocket client.

Usage: e2e_test.py SERVER_EXECUTABLE [unittest arguments, e.g. a test class name]
"""
import asyncio
import base64
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import websockets
from websockets.extensions.permessage_deflate import (ClientPerMessageDeflateFactory,
                                                     PerMessageDeflate)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import processes  # noqa: E402
from processes import resident_kib  # noqa: E402

SERVER = None
SANITIZED = os.environ.get("KEMWS_SANITIZED") == "1"
BRACED_UUID = re.compile(r"^\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\}$")


class RunningServer(processes.Server):
    """The server on a free port; `env` adds to the environment it runs in."""

    def __init__(self, *extra_args, env=None):
        super().__init__([SERVER, "--port", "0", *extra_args],
                         env=None if env is None else {**os.environ, **env})


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, timeout=60))


async def exchange(url, texts):
    """Sends each text on one connection and returns the parsed replies in order."""
    async with websockets.connect(url, max_size=None) as ws:
        replies = []
        for text in texts:
            await ws.send(text)
            replies.append(json.loads(await ws.recv()))
        return replies


class RawClient:
    """A WebSocket client on a bare TCP socket, for what a library client will not do."""

    def __init__(self, port, receive_buffer=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.port = port
        self.buffer = b""

    def handshake_request(self):
        key = base64.b64encode(os.urandom(16)).decode()
        return (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nUpgrade: websocket\r\n"
                f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n").encode()

    @staticmethod
    def frame(payload, opcode=1):
        """One final client frame, masked as clients must."""
        mask = os.urandom(4)
        header = bytearray([0x80 | opcode])
        if len(payload) < 126:
            header.append(0x80 | len(payload))
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        return bytes(header) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def read_response_head(self):
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self._recv()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        return head.decode()

    def read_frame(self):
        """(opcode, payload) of the next server frame."""
        while True:
            if len(self.buffer) >= 2:
                length = self.buffer[1] & 0x7F
                offset = 2
                if length == 126:
                    offset, length = 4, struct.unpack(">H", self.buffer[2:4])[0]
                elif length == 127:
                    offset, length = 10, struct.unpack(">Q", self.buffer[2:10])[0]
                if len(self.buffer) >= offset + length:
                    opcode = self.buffer[0] & 0x0F
                    payload = self.buffer[offset:offset + length]
                    self.buffer = self.buffer[offset + length:]
                    return opcode, payload
            self.buffer += self._recv()

    def _recv(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        return chunk

    def open(self):
        """Sends a handshake request and checks that it is accepted."""
        self.sock.sendall(self.handshake_request())
        head = self.read_response_head()
        if " 101 " not in head.split("\r\n", 1)[0]:
            raise AssertionError(f"handshake refused: {head!r}")
        return self

    def close(self):
        self.sock.close()


def error_reply(uuid, error_class, message):
    return {"type": "error", "typeId": -1,
            "data": {"uuid": uuid, "errorClass": error_class, "errorMessage": message}}


class ServerTestCase(unittest.TestCase):
    server_args = ()
    server_env = None

    def setUp(self):
        self.server = RunningServer(*self.server_args, env=self.server_env)

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0, self.server.stderr)

    def assertErrorReply(self, reply, uuid, error_class, message):
        self.assertRegex(reply.get("uuid", ""), BRACED_UUID)
        self.assertEqual(sorted(reply), ["data", "type", "typeId", "uuid"])
        del reply["uuid"]
        self.assertEqual(reply, error_reply(uuid, error_class, message))


class Answers(ServerTestCase):
    # (name, text sent, expected reply; an "error" reply is compared without its own uuid)
    ROWS = [
        ("echo of an object", '{"type":"echo","typeId":1,"uuid":"e1","data":{"k":[1,2]}}',
         {"type": "echo", "typeId": 1, "uuid": "e1", "data": {"k": [1, 2]}}),
        ("echo of null", '{"type":"echo","uuid":"e2","data":null}',
         {"type": "echo", "typeId": 1, "uuid": "e2", "data": None}),
        ("echo of a string with non-ASCII text", '{"type":"echo","uuid":"é3","data":"grüße € 😀"}',
         {"type": "echo", "typeId": 1, "uuid": "é3", "data": "grüße € 😀"}),
        ("echo of a number", '{"type":"echo","uuid":"e4","data":-12.5}',
         {"type": "echo", "typeId": 1, "uuid": "e4", "data": -12.5}),
        ("echo without data", '{"type":"echo","uuid":"e5"}',
         error_reply("e5", 1, "Has invalid data part")),
        ("add", '{"type":"add","typeId":2,"uuid":"a1","data":{"a":2,"b":40}}',
         {"type": "add", "typeId": 2, "uuid": "a1", "data": {"sum": 42}}),
        ("add of negative whole numbers written with a fraction",
         '{"type":"add","uuid":"a2","data":{"a":-7.0,"b":-3}}',
         {"type": "add", "typeId": 2, "uuid": "a2", "data": {"sum": -10}}),
        ("add at the edge of the range",
         '{"type":"add","uuid":"a3","data":{"a":9007199254740992,"b":-9007199254740992}}',
         {"type": "add", "typeId": 2, "uuid": "a3", "data": {"sum": 0}}),
        ("add with a member missing", '{"type":"add","uuid":"a4","data":{"a":1}}',
         error_reply("a4", 1, "Has invalid data part")),
        ("add of a string", '{"type":"add","uuid":"a5","data":{"a":"1","b":2}}',
         error_reply("a5", 1, "Has invalid data part")),
        ("add of 2.5", '{"type":"add","uuid":"a6","data":{"a":2.5,"b":2}}',
         error_reply("a6", 1, "Has invalid data part")),
        ("add beyond 2^53", '{"type":"add","uuid":"a7","data":{"a":9007199254740993,"b":0}}',
         error_reply("a7", 1, "Has invalid data part")),
        ("add of an array", '{"type":"add","uuid":"a8","data":[1,2]}',
         error_reply("a8", 1, "Has invalid data part")),
        ("an unknown type", '{"type":"nope","uuid":"t1"}', error_reply("t1", 1, "Invalid type")),
        ("no type", '{"uuid":"t2","data":1}', error_reply("t2", 1, "Message has no type")),
        ("no uuid", '{"type":"echo","data":1}', error_reply("", 1, "Got message without uuid")),
        ("a top-level array", '[{"type":"echo","uuid":"x"}]',
         error_reply("", 1, "Got message without uuid")),
        ("text that is not JSON", '{"type":"echo","uuid":"j1"',
         error_reply("", 2, "Invalid JSON: unterminated string at offset 26")),
        ("an empty text", "", error_reply("", 2, "Invalid JSON: illegal value at offset 0")),
        ("a lone scalar", "42", error_reply("", 2, "Invalid JSON: illegal value at offset 1")),
    ]

    def test_every_row_in_one_connection(self):
        replies = run(exchange(self.server.url, [text for _, text, _ in self.ROWS]))
        for (name, _, expected), reply in zip(self.ROWS, replies):
            with self.subTest(name):
                if expected["type"] == "error":
                    self.assertErrorReply(reply, **{"uuid": expected["data"]["uuid"],
                                                    "error_class": expected["data"]["errorClass"],
                                                    "message": expected["data"]["errorMessage"]})
                else:
                    self.assertEqual(reply, expected)

    def test_invalid_json_never_carries_an_earlier_uuid(self):
        first, second = run(exchange(self.server.url, ['{"type":"echo","uuid":"kept","data":1}',
                                                        '{"uuid":"kept", nonsense']))
        self.assertEqual(first["uuid"], "kept")
        self.assertEqual(second["data"]["uuid"], "")
        self.assertEqual(second["data"]["errorClass"], 2)

    def test_rejections_are_logged_by_the_server_logger(self):
        run(exchange(self.server.url, ['{"type":"echo","data":1}']))
        self.assertEqual(self.server.stop(), 0)
        self.assertIn("Kem.WebSocket.Server: Got message without uuid:", self.server.stderr)


class Later(ServerTestCase):
    # Debug records on, to see what the server says of a client gone before its late reply.
    server_env = {"QT_LOGGING_RULES": "Kem.WebSocket.*.debug=true"}

    def test_a_late_reply_comes_after_the_replies_sent_meanwhile(self):
        async def scenario():
            async with websockets.connect(self.server.url) as ws:
                started = time.monotonic()
                await ws.send('{"type":"later","uuid":"l1","data":{"ms":300,"note":"x"}}')
                await ws.send('{"type":"echo","uuid":"e1","data":1}')
                first = json.loads(await ws.recv())
                second = json.loads(await ws.recv())
                return first, second, time.monotonic() - started

        first, second, elapsed = run(scenario())
        self.assertEqual(first["uuid"], "e1")
        self.assertEqual(second, {"type": "later", "typeId": 3, "uuid": "l1",
                                  "data": {"ms": 300, "note": "x"}})
        self.assertGreaterEqual(elapsed, 0.29)

    def test_delays_outside_the_range_are_invalid_data(self):
        rows = [("negative", -1), ("too long", 10001), ("a fraction", 2.5), ("a string", "5"),
                ("missing", None)]
        texts = [json.dumps({"type": "later", "uuid": name,
                             "data": {} if ms is None else {"ms": ms}}) for name, ms in rows]
        for (name, _), reply in zip(rows, run(exchange(self.server.url, texts))):
            with self.subTest(name):
                self.assertErrorReply(reply, name, 1, "Has invalid data part")

    def test_a_client_gone_before_its_late_reply_costs_a_debug_record(self):
        async def scenario():
            async with websockets.connect(self.server.url) as ws:
                await ws.send('{"type":"later","uuid":"gone-1","data":{"ms":200}}')
            await asyncio.sleep(0.6)
            return await exchange(self.server.url, ['{"type":"echo","uuid":"after","data":0}'])

        self.assertEqual(run(scenario())[0]["uuid"], "after")
        self.assertEqual(self.server.stop(), 0)
        self.assertIn("Client gone before its late reply: gone-1", self.server.stderr)

    def test_waiting_late_replies_are_bounded_per_connection(self):
        async def scenario():
            async with websockets.connect(self.server.url) as ws:
                for i in range(101):
                    await ws.send(json.dumps({"type": "later", "uuid": f"w{i}",
                                              "data": {"ms": 10000}}))
                return json.loads(await ws.recv())

        self.assertErrorReply(run(scenario()), "w100", 1, "Has invalid data part")


class Tls(unittest.TestCase):
    """The answers of Answers.ROWS over wss://, with a self-signed certificate made now."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.cert = os.path.join(self.dir.name, "cert.pem")
        key = os.path.join(self.dir.name, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-keyout", key, "-out", self.cert], check=True, capture_output=True)
        self.server = RunningServer("--tls-cert", self.cert, "--tls-key", key)

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0, self.server.stderr)
        self.dir.cleanup()

    def test_the_answers_are_the_same_over_tls(self):
        import ssl
        context = ssl.create_default_context(cafile=self.cert)
        self.assertTrue(self.server.url.startswith("wss://"))

        async def scenario():
            async with websockets.connect(self.server.url, ssl=context) as ws:
                replies = []
                for _, text, _ in Answers.ROWS:
                    await ws.send(text)
                    replies.append(json.loads(await ws.recv()))
                return replies

        for (name, _, expected), reply in zip(Answers.ROWS, run(scenario())):
            with self.subTest(name):
                if expected["type"] == "error":
                    reply.pop("uuid")
                self.assertEqual(reply, expected)

    def test_frames_sent_with_the_handshake_are_answered_over_tls(self):
        import ssl
        context = ssl.create_default_context(cafile=self.cert)
        client = RawClient(self.server.port)
        client.sock = context.wrap_socket(client.sock, server_hostname="127.0.0.1")
        frames = [client.frame(json.dumps({"type": "echo", "uuid": u, "data": 0}).encode())
                  for u in ("t1", "t2")]
        client.sock.sendall(client.handshake_request() + frames[0] + frames[1])
        self.assertIn("101 Switching Protocols", client.read_response_head())
        self.assertEqual([json.loads(client.read_frame()[1])["uuid"] for _ in frames],
                         ["t1", "t2"])
        client.close()

    def test_clients_that_vanish_while_replies_go_out_leave_the_server_serving(self):
        # Each asks for more replies than the socket buffers hold and closes at once: the
        # server's next writes go to a peer that has gone.
        import ssl
        context = ssl.create_default_context(cafile=self.cert)
        big = json.dumps({"type": "echo", "uuid": "big", "data": "x" * 200000}).encode()
        for _ in range(20):
            client = RawClient(self.server.port)
            client.sock = context.wrap_socket(client.sock, server_hostname="127.0.0.1")
            client.sock.settimeout(5)
            client.sock.sendall(client.handshake_request() + client.frame(big) * 6)
            client.sock.close()
        time.sleep(0.5)
        survivor = RawClient(self.server.port)
        survivor.sock = context.wrap_socket(survivor.sock, server_hostname="127.0.0.1")
        survivor.sock.sendall(survivor.handshake_request() +
                              survivor.frame(json.dumps({"type": "echo", "uuid": "s",
                                                         "data": 1}).encode()))
        self.assertIn("101 Switching Protocols", survivor.read_response_head())
        self.assertEqual(json.loads(survivor.read_frame()[1])["uuid"], "s")
        survivor.close()

    def test_a_client_that_is_not_tls_is_dropped(self):
        client = RawClient(self.server.port)
        client.sock.sendall(client.handshake_request())
        with self.assertRaises((ConnectionError, OSError)):
            client.read_response_head()
        client.close()


class Concurrency(ServerTestCase):
    CONNECTIONS = 50
    MESSAGES = 40

    def test_replies_never_cross_connections(self):
        async def client(index):
            async with websockets.connect(self.server.url) as ws:
                sent = [f"c{index}-m{m}" for m in range(self.MESSAGES)]
                # Everything in flight at once, then the answers.
                for uuid in sent:
                    await ws.send(json.dumps({"type": "echo", "uuid": uuid, "data": index}))
                got = [json.loads(await ws.recv()) for _ in sent]
                return sent, got

        async def all_clients():
            return await asyncio.gather(*(client(i) for i in range(self.CONNECTIONS)))

        for index, (sent, got) in enumerate(run(all_clients())):
            self.assertEqual([reply["uuid"] for reply in got], sent)
            self.assertTrue(all(reply["data"] == index for reply in got))


class Closes(ServerTestCase):
    LIMIT = 1024
    server_args = ("--max-message-bytes", str(LIMIT))

    async def closed_with(self, send):
        async with websockets.connect(self.server.url, max_size=None) as ws:
            await send(ws)
            with self.assertRaises(websockets.ConnectionClosed) as closed:
                await ws.recv()
            return closed.exception.code

    def test_binary_and_oversized_messages_close_only_their_connection(self):
        async def scenario():
            async with websockets.connect(self.server.url) as bystander:
                binary = await self.closed_with(lambda ws: ws.send(b"\x00\x01binary"))
                oversized = await self.closed_with(
                    lambda ws: ws.send(json.dumps({"type": "echo", "uuid": "big",
                                                   "data": "x" * self.LIMIT})))
                # A message just under the limit is still served.
                text = json.dumps({"type": "echo", "uuid": "fits", "data": ""})
                text = text.replace('""', json.dumps("y" * (self.LIMIT - len(text))))
                self.assertEqual(len(text.encode()), self.LIMIT)
                await bystander.send(text)
                reply = json.loads(await bystander.recv())
                return binary, oversized, reply

        binary, oversized, reply = run(scenario())
        self.assertEqual(binary, 1003)
        self.assertEqual(oversized, 1009)
        self.assertEqual(reply["uuid"], "fits")


class EarlyFrames(ServerTestCase):
    def test_frames_sent_with_the_handshake_are_answered_in_order(self):
        client = RawClient(self.server.port)
        uuids = ["with-handshake-1", "with-handshake-2", "right-after", "later"]
        frames = [client.frame(json.dumps({"type": "echo", "uuid": u, "data": u}).encode())
                  for u in uuids]
        client.sock.sendall(client.handshake_request() + frames[0] + frames[1])
        client.sock.sendall(frames[2])
        self.assertIn("101 Switching Protocols", client.read_response_head())
        client.sock.sendall(frames[3])
        got = [json.loads(client.read_frame()[1])["uuid"] for _ in uuids]
        client.close()
        self.assertEqual(got, uuids)

    def test_a_handshake_in_pieces_is_still_served(self):
        client = RawClient(self.server.port)
        request = client.handshake_request()
        for piece in (request[:10], request[10:-3], request[-3:]):
            client.sock.sendall(piece)
            time.sleep(0.05)
        self.assertIn("101 Switching Protocols", client.read_response_head())
        client.sock.sendall(client.frame(b'{"type":"echo","uuid":"p","data":0}'))
        self.assertEqual(json.loads(client.read_frame()[1])["uuid"], "p")
        client.close()


class StalledClient(ServerTestCase):
    LIMIT = 256 * 1024
    server_args = ("--max-unsent-bytes", str(LIMIT), "--stall-timeout-ms", "1000")

    def flood_until_reset(self, client, frame):
        """Sends `frame` until the server gives up on the client; returns how many went out."""
        sent = 0
        deadline = time.monotonic() + 30
        try:
            while time.monotonic() < deadline:
                client.sock.sendall(frame)
                sent += 1
        except socket.timeout:
            self.fail(f"the server neither read nor closed ({sent} frames sent)")
        except OSError:
            return sent
        self.fail(f"the server still took frames after 30 s ({sent} frames sent)")

    def assert_bounded_and_still_serving(self, before, peak, what):
        print(f"{what}: server resident {before} KiB before, {peak} KiB at the end")
        if SANITIZED:
            print("memory bound not checked: a sanitizer build holds freed memory back")
        else:
            self.assertLess(peak - before, 64 * 1024)
        replies = run(exchange(self.server.url, ['{"type":"echo","uuid":"after","data":1}']))
        self.assertEqual(replies[0]["uuid"], "after")
        self.assertEqual(self.server.stop(), 0)
        self.assertIn("Closing a connection whose client does not read its replies",
                      self.server.stderr)

    def test_a_client_that_never_reads_is_closed_and_memory_stays_bounded(self):
        pid = self.server.process.pid
        client = RawClient(self.server.port, receive_buffer=4096)
        client.sock.sendall(client.handshake_request())
        client.read_response_head()
        before = resident_kib(pid)
        sent = self.flood_until_reset(client, client.frame(json.dumps(
            {"type": "echo", "uuid": "stall", "data": "z" * 16384}).encode()))
        peak = resident_kib(pid)
        client.close()
        self.assertGreater(sent * 16384, self.LIMIT)
        self.assert_bounded_and_still_serving(before, peak, f"{sent} echoes of 16 KiB unread")

    def test_pings_from_a_client_that_never_reads_are_bounded_too(self):
        # Qt answers pings itself: their pongs pile up like replies.
        pid = self.server.process.pid
        client = RawClient(self.server.port, receive_buffer=4096)
        client.sock.sendall(client.handshake_request())
        client.read_response_head()
        before = resident_kib(pid)
        sent = self.flood_until_reset(client, client.frame(b"p" * 125, opcode=0x9))
        peak = resident_kib(pid)
        client.close()
        self.assert_bounded_and_still_serving(before, peak, f"{sent} pings unread")

    def test_a_client_that_reads_gets_every_reply_of_a_burst(self):
        count, size = 40, 64 * 1024

        async def scenario():
            async with websockets.connect(self.server.url, max_size=None) as ws:
                async def send_all():
                    for i in range(count):
                        await ws.send(json.dumps({"type": "echo", "uuid": f"b{i}",
                                                  "data": "y" * size}))
                sender = asyncio.create_task(send_all())
                got = [json.loads(await ws.recv())["uuid"] for _ in range(count)]
                await sender
                return got

        self.assertEqual(run(scenario()), [f"b{i}" for i in range(count)])
        self.assertEqual(self.server.stop(), 0)
        self.assertNotIn("does not read its replies", self.server.stderr)


class WireRecorder:
    """A client's permessage-deflate as websockets negotiated it, noting for every data frame
    whether it went compressed (RSV1) and how many payload bytes it had on the wire."""

    def __init__(self, deflate):
        self.deflate = deflate
        self.name = deflate.name
        self.received = []  # (compressed, payload bytes) of each frame from the server
        self.sent = []      # the same of each frame to the server

    def decode(self, frame, *, max_size=None):
        if frame.opcode in (websockets.frames.Opcode.TEXT, websockets.frames.Opcode.BINARY):
            self.received.append((frame.rsv1, len(frame.data)))
        return self.deflate.decode(frame, max_size=max_size)

    def encode(self, frame):
        frame = self.deflate.encode(frame)
        if frame.opcode in (websockets.frames.Opcode.TEXT, websockets.frames.Opcode.BINARY):
            self.sent.append((frame.rsv1, len(frame.data)))
        return frame


class RecordingDeflateFactory(ClientPerMessageDeflateFactory):
    """The offer websockets makes by default (or with the given parameters), answered by a
    WireRecorder around the extension it agrees on."""

    def __init__(self, **parameters):
        super().__init__(**{"compress_settings": {"memLevel": 5}, **parameters})

    def process_response_params(self, params, accepted_extensions):
        return WireRecorder(super().process_response_params(params, accepted_extensions))


COMPRESSION_COUNTERS = (
    ("received", 'kem_compressed_messages_total{direction="received"}'),
    ("sent", 'kem_compressed_messages_total{direction="sent"}'),
    ("text bytes", 'kem_compressed_sent_bytes_total{form="text"}'),
    ("frame bytes", 'kem_compressed_sent_bytes_total{form="frame"}'),
)


def compression_counters(port):
    """The server's permessage-deflate counters from its /metrics, by the names above."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as reply:
        text = reply.read().decode()
    counters = {}
    for name, sample in COMPRESSION_COUNTERS:
        match = re.search("^" + re.escape(sample) + r" (\d+)$", text, re.MULTILINE)
        if not match:
            raise AssertionError(f"no sample {sample} in\n{text}")
        counters[name] = int(match.group(1))
    return counters


def members(count):
    """Data of a few KiB that compresses as JSON does: the same keys again and again."""
    return [{"id": i, "name": f"member {i}", "email": f"member{i}@example.org",
             "roles": ["reader", "writer"] if i % 2 else ["reader"], "active": i % 3 == 0}
            for i in range(count)]


def frame_header_bytes(payload_bytes):
    return 2 if payload_bytes < 126 else 4 if payload_bytes < 65536 else 10


class CompressionCases:
    """What a real permessage-deflate client sees of the server, in the context a subclass
    starts the server with. A subclass sets:
      server_args   the server's options
      ANSWERS       rows (name, offer parameters, the server's Sec-WebSocket-Extensions answer,
                    (server resets its context, client resets its context) as the client
                    understands the answer)
      KEEPS_CONTEXT whether later messages of one connection use the earlier ones"""

    def connect(self, **offer):
        return websockets.connect(self.server.url, max_size=None,
                                  extensions=[RecordingDeflateFactory(**offer)])

    def recorder(self, ws):
        """The WireRecorder of a connection made by connect()."""
        self.assertEqual([e.name for e in ws.extensions], ["permessage-deflate"],
                         "the server took the offer")
        return ws.extensions[0]

    def counters_since(self, before):
        after = compression_counters(self.server.port)
        return {name: after[name] - before[name] for name in after}

    def test_the_client_sees_the_answer_to_its_offer(self):
        async def answer(offer):
            async with self.connect(**offer) as ws:
                await ws.send('{"type":"echo","uuid":"hello","data":0}')
                reply = json.loads(await ws.recv())
                recorder = self.recorder(ws)
                return (ws.response_headers.get("Sec-WebSocket-Extensions"),
                        (recorder.deflate.remote_no_context_takeover,
                         recorder.deflate.local_no_context_takeover), reply["uuid"])

        for name, offer, header, resets in self.ANSWERS:
            with self.subTest(name):
                self.assertEqual(run(answer(offer)), (header, resets, "hello"))

    def test_websockets_default_offer_is_taken(self):
        async def scenario():
            async with websockets.connect(self.server.url) as ws:
                await ws.send('{"type":"echo","uuid":"default","data":0}')
                return ws.extensions, json.loads(await ws.recv())["uuid"]

        extensions, uuid = run(scenario())
        self.assertEqual([type(e) for e in extensions], [PerMessageDeflate])
        self.assertEqual(uuid, "default")

    def test_a_large_echo_comes_back_intact_and_compressed(self):
        data = members(40)
        text = json.dumps({"type": "echo", "uuid": "large", "data": data})
        self.assertGreater(len(text), 3000)

        async def scenario():
            async with self.connect() as ws:
                await ws.send(text)
                reply = await ws.recv()
                return reply, self.recorder(ws)

        before = compression_counters(self.server.port)
        reply, recorder = run(scenario())
        counted = self.counters_since(before)
        self.assertEqual(json.loads(reply), {"type": "echo", "typeId": 1, "uuid": "large",
                                             "data": data})
        [(compressed, wire_bytes)] = recorder.received
        self.assertTrue(compressed, "the reply came as a compressed frame")
        self.assertEqual(recorder.sent[0][0], True, "websockets compresses what it sends")
        self.assertEqual(counted["received"], 1)
        self.assertEqual(counted["sent"], 1)
        self.assertEqual(counted["text bytes"], len(reply.encode()))
        self.assertEqual(counted["frame bytes"], wire_bytes + frame_header_bytes(wire_bytes))
        self.assertLess(counted["frame bytes"] * 3, counted["text bytes"])

    def test_replies_shorter_than_the_minimum_go_plain(self):
        # Replies of 127 and 128 bytes, the default --deflate-min-bytes being 128.
        async def scenario():
            async with self.connect() as ws:
                await ws.send('{"type":"echo","uuid":"m","data":""}')
                overhead = len((await ws.recv()).encode())
                lengths = []
                for length in (127, 128):
                    await ws.send(json.dumps({"type": "echo", "uuid": "m",
                                              "data": "a" * (length - overhead)}))
                    lengths.append(len((await ws.recv()).encode()))
                return lengths, self.recorder(ws)

        before = compression_counters(self.server.port)
        lengths, recorder = run(scenario())
        counted = self.counters_since(before)
        self.assertEqual(lengths, [127, 128])
        self.assertEqual([compressed for compressed, _ in recorder.received], [False, False, True])
        self.assertEqual(counted["received"], 3)
        self.assertEqual(counted["sent"], 1)
        self.assertEqual(counted["text bytes"], 128)

    def test_a_client_without_compression_is_served_plain(self):
        data = members(40)

        async def scenario():
            async with websockets.connect(self.server.url, compression=None,
                                          max_size=None) as ws:
                await ws.send(json.dumps({"type": "echo", "uuid": "plain", "data": data}))
                return (ws.response_headers.get("Sec-WebSocket-Extensions"), ws.extensions,
                        json.loads(await ws.recv()))

        before = compression_counters(self.server.port)
        header, extensions, reply = run(scenario())
        self.assertIsNone(header)
        self.assertEqual(extensions, [])
        self.assertEqual(reply["data"], data)
        self.assertEqual(self.counters_since(before),
                         {"received": 0, "sent": 0, "text bytes": 0, "frame bytes": 0})

    def test_many_messages_in_a_row_on_one_connection(self):
        # Large and short ones mixed: only the large replies go compressed, and with a kept
        # context each one builds on the compressed ones before it, whatever went plain between.
        texts = []
        for i in range(60):
            data = {"round": i, "members": members(40)} if i % 4 != 3 else i
            texts.append(json.dumps({"type": "echo", "uuid": f"row-{i}", "data": data}))

        async def scenario():
            async with self.connect() as ws:
                replies = []
                for text in texts:
                    await ws.send(text)
                    replies.append(json.loads(await ws.recv()))
                return replies, self.recorder(ws)

        before = compression_counters(self.server.port)
        replies, recorder = run(scenario())
        counted = self.counters_since(before)
        self.assertEqual(replies, [{"typeId": 1, **json.loads(text)} for text in texts])
        large = [i for i in range(len(texts)) if i % 4 != 3]
        self.assertEqual([i for i, (compressed, _) in enumerate(recorder.received) if compressed],
                         large)
        self.assertEqual(counted["received"], len(texts))
        self.assertEqual(counted["sent"], len(large))
        self.assertLess(counted["frame bytes"] * 3, counted["text bytes"])
        # A kept context makes the repeats a few bytes each; without one each costs what the
        # first did. Both sides are looked at: what the server sent, and what the client did
        # (whose compressed messages the server read right, as the replies show).
        for side, frames in (("server", recorder.received), ("client", recorder.sent)):
            with self.subTest(side):
                first, rest = frames[large[0]][1], [frames[i][1] for i in large[1:]]
                if self.KEEPS_CONTEXT:
                    self.assertLess(max(rest) * 3, first, frames)
                else:
                    self.assertGreater(min(rest) * 2, first, frames)


class CompressionShared(CompressionCases, ServerTestCase):
    server_args = ("--permessage-deflate",)
    ANSWER = "permessage-deflate; server_no_context_takeover; client_no_context_takeover"
    ANSWERS = [
        ("websockets' default offer", {}, ANSWER, (True, True)),
        ("an offer to reset the client's context", {"client_no_context_takeover": True},
         ANSWER, (True, True)),
        ("an offer to reset the server's context", {"server_no_context_takeover": True},
         ANSWER, (True, True)),
        ("an offer naming window sizes",
         {"server_max_window_bits": 12, "client_max_window_bits": 10},
         ANSWER + "; server_max_window_bits=12", (True, True)),
    ]
    KEEPS_CONTEXT = False


class CompressionPerConnection(CompressionCases, ServerTestCase):
    server_args = ("--permessage-deflate", "--deflate-context", "per-connection")
    ANSWERS = [
        ("websockets' default offer", {}, "permessage-deflate", (False, False)),
        ("an offer to reset the client's context", {"client_no_context_takeover": True},
         "permessage-deflate; client_no_context_takeover", (False, True)),
        ("an offer to reset the server's context", {"server_no_context_takeover": True},
         "permessage-deflate; server_no_context_takeover", (True, False)),
        ("an offer naming window sizes",
         {"server_max_window_bits": 12, "client_max_window_bits": 10},
         "permessage-deflate; server_max_window_bits=12", (False, False)),
    ]
    KEEPS_CONTEXT = True


class Shutdown(unittest.TestCase):
    def test_sigterm_closes_open_connections_with_1001_and_exits_0(self):
        server = RunningServer()

        async def scenario():
            sockets = [await websockets.connect(server.url) for _ in range(3)]
            await sockets[0].send('{"type":"echo","uuid":"s","data":1}')
            await sockets[0].recv()
            server.process.send_signal(signal.SIGTERM)
            codes = []
            for ws in sockets:
                with self.assertRaises(websockets.ConnectionClosed) as closed:
                    await ws.recv()
                codes.append(closed.exception.code)
            return codes

        self.assertEqual(run(scenario()), [1001, 1001, 1001])
        self.assertEqual(server.process.wait(timeout=10), 0)
        server.stop()

    def test_sigint_without_connections_exits_0(self):
        server = RunningServer()
        server.process.send_signal(signal.SIGINT)
        self.assertEqual(server.process.wait(timeout=10), 0)
        server.stop()


class CommandLine(unittest.TestCase):
    def test_a_port_in_use_is_a_clear_error(self):
        server = RunningServer()
        try:
            second = subprocess.run([SERVER, "--port", str(server.port)], capture_output=True,
                                    text=True, timeout=10)
            self.assertNotEqual(second.returncode, 0)
            self.assertEqual(second.stdout, "")
            self.assertIn(f"cannot listen on 127.0.0.1:{server.port}", second.stderr)
        finally:
            self.assertEqual(server.stop(), 0)

    def test_help_lists_the_options(self):
        result = subprocess.run([SERVER, "--help"], capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 0)
        for option in ("--host", "--port", "--max-message-bytes", "--max-unsent-bytes",
                       "--stall-timeout-ms", "--threads", "--permessage-deflate",
                       "--deflate-context", "--help"):
            self.assertIn(option, result.stdout)

    def test_bad_values_are_refused(self):
        for args in (["--port", "70000"], ["--port", "x"], ["--max-message-bytes", "0"],
                     ["--threads", "-1"], ["--host", "not-an-address"], ["--bogus"],
                     ["--deflate-context", "shared"],
                     ["--permessage-deflate", "--deflate-context", "always"],
                     ["--permessage-deflate", "--deflate-level", "0"],
                     ["--permessage-deflate", "--deflate-min-bytes", "-1"]):
            with self.subTest(args):
                result = subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=10)
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stderr.startswith("kem-websocket-server: "), result.stderr)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

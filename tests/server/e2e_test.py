#!/usr/bin/python3
"""End-to-end tests of kem-websocket-server through a real WebSocket client.

Usage: e2e_test.py SERVER_EXECUTABLE [unittest arguments, e.g. a test class name]
"""
import asyncio
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

import websockets

SERVER = None
BRACED_UUID = re.compile(r"^\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\}$")


class RunningServer:
    """Starts the server on a free port and reads its address from the first output line."""

    def __init__(self, *extra_args):
        # Standard error goes to a file: a chatty server must never block on a full pipe.
        self.stderr_file = tempfile.TemporaryFile(mode="w+")
        self.stderr = None
        self.process = subprocess.Popen(
            [SERVER, "--port", "0", *extra_args],
            stdout=subprocess.PIPE, stderr=self.stderr_file, text=True)
        line = self.process.stdout.readline()
        match = re.fullmatch(r"listening on (ws://127\.0\.0\.1:(\d+))\n", line)
        if not match:
            self.stop()
            raise RuntimeError(f"unexpected first line {line!r}: {self.stderr}")
        self.url = match.group(1)
        self.port = int(match.group(2))

    def stop(self):
        """Ends the server with SIGTERM unless it has ended already; returns its exit code."""
        if self.stderr is None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process.stdout.close()
            self.stderr_file.seek(0)
            self.stderr = self.stderr_file.read()
            self.stderr_file.close()
        return self.process.returncode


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


def error_reply(uuid, error_class, message):
    return {"type": "error", "typeId": -1,
            "data": {"uuid": uuid, "errorClass": error_class, "errorMessage": message}}


class ServerTestCase(unittest.TestCase):
    server_args = ()

    def setUp(self):
        self.server = RunningServer(*self.server_args)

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
        for option in ("--host", "--port", "--max-message-bytes", "--help"):
            self.assertIn(option, result.stdout)

    def test_bad_values_are_refused(self):
        for args in (["--port", "70000"], ["--port", "x"], ["--max-message-bytes", "0"],
                     ["--host", "not-an-address"], ["--bogus"]):
            with self.subTest(args):
                result = subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=10)
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stderr.startswith("kem-websocket-server: "), result.stderr)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

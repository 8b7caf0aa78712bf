#!/usr/bin/python3
"""Tests of the chat server through real clients: admission by token, invalid requests, a member
too slow to take its pushes, and shutdown. Rooms, their pushes and history, leaving and going are
tested through the TypeScript client in chat_rooms.test.mjs.

Usage: chat_test.py SERVER_EXECUTABLE [unittest arguments, e.g. a test class name]
       chat_test.py --server-cmd "COMMAND ..." [unittest arguments]
The first form runs the C++ chat server, which also takes the host's options (--threads,
--max-unsent-bytes). The second runs any command that takes --tokens FILE --port N and prints
"listening on ws://127.0.0.1:PORT" first, such as the node peer:
    NODE_PATH=DEST/node_modules chat_test.py \
        --server-cmd "node benchmarks/peers/ws_peer.js chat"
and skips the cases that need the host's options (SlowMember).

Every test starts its own server on a free port with a temporary tokens file, bounds each wait,
and ends the server with SIGTERM, which it must answer by exiting 0.
"""
import asyncio
import itertools
import json
import os
import re
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
from e2e_test import BRACED_UUID, RawClient  # noqa: E402
import processes  # noqa: E402
from processes import resident_kib  # noqa: E402

COMMAND = None  # the server command, without --tokens and --port
HOST_OPTIONS = False  # whether the server takes the host's options
SANITIZED = os.environ.get("KEMWS_SANITIZED") == "1"

# The tokens file of every test: comments, a blank line, whitespace around tokens, a CRLF line
# ending and a last line without any.
TOKENS_FILE = ("# tokens of the chat tests\n"
               "alpha\n"
               "\n"
               "  spaced  \n"
               "#retired\n"
               "crlf\r\n"
               "\tbeta\t\n"
               "last")
TOKEN = "alpha"
TYPE_IDS = {"join": 1, "say": 2, "history": 3, "leave": 4}
PUSH_IDS = {"joined": 101, "said": 102, "left": 103}
HISTORY = 20
WAIT = 10  # seconds an expected reply or push may take
QUIET = 0.3  # seconds of silence after which no further push is expected
MISSING = object()  # a request without a data member
UUIDS = itertools.count()


def now_ms():
    return time.time_ns() // 1_000_000


class ChatServer(processes.Server):
    """The server on a free port with its own tokens file."""

    def __init__(self, *host_args, tokens=TOKENS_FILE):
        self.dir = tempfile.TemporaryDirectory()
        tokens_path = os.path.join(self.dir.name, "tokens")
        with open(tokens_path, "w", newline="") as file:
            file.write(tokens)
        try:
            super().__init__([*COMMAND, "--tokens", tokens_path, "--port", "0", *host_args],
                             timeout=WAIT)
        except processes.ProcessFailed:
            self.dir.cleanup()
            raise

    def url(self, token=TOKEN):
        return f"ws://127.0.0.1:{self.port}/chat?token={token}"

    def stop(self, signal_number=signal.SIGTERM, timeout=WAIT):
        """Ends the server with SIGTERM unless it has ended already; returns its exit code, or
        None when it had to be killed."""
        self.dir.cleanup()
        return super().stop(signal_number, timeout)


def reply_to(message):
    """The uuid of the request a message answers: an error reply names it in its data."""
    if not isinstance(message, dict):
        return None
    if message.get("type") == "error" and isinstance(message.get("data"), dict):
        return message["data"].get("uuid")
    return message.get("uuid")


class Member:
    """One chat connection on websockets. A reader task files every message: a reply goes to the
    request waiting for its uuid, a push (no uuid) to `pushes`, or to `on_push` when given."""

    def __init__(self, ws, name, on_push=None):
        self.ws = ws
        self.name = name
        self.pushes = []
        self.on_push = on_push or self.pushes.append
        self.waiting = {}
        self.strays = []  # replies to no request of ours
        self.failure = None
        self.arrived = asyncio.Event()
        self.reader = asyncio.create_task(self._read())

    async def _read(self):
        try:
            async for text in self.ws:
                message = json.loads(text)
                if isinstance(message, dict) and "uuid" not in message:
                    self.on_push(message)
                    self.arrived.set()
                    continue
                future = self.waiting.pop(reply_to(message), None)
                if future is None:
                    self.strays.append(message)
                else:
                    future.set_result(message)
        except websockets.ConnectionClosed:
            pass
        except Exception as error:  # a message that is not JSON: the waiting requests fail with it
            self.failure = error
        finally:
            gone = self.failure or ConnectionError(
                f"{self.name}: connection closed with code {self.ws.close_code}")
            for future in self.waiting.values():
                if not future.done():
                    future.set_exception(gone)
            self.arrived.set()

    async def send(self, type, data=MISSING, uuid=None):
        """Sends a request; returns the future of its reply."""
        uuid = uuid or f"{type}-{next(UUIDS)}"
        message = {"type": type, "typeId": TYPE_IDS.get(type, 0), "uuid": uuid}
        if data is not MISSING:
            message["data"] = data
        future = asyncio.get_running_loop().create_future()
        self.waiting[uuid] = future
        await self.ws.send(json.dumps(message))
        return future

    async def request(self, type, data=MISSING, uuid=None):
        return await self.reply(await self.send(type, data, uuid), type)

    async def reply(self, future, what="request"):
        try:
            return await asyncio.wait_for(future, WAIT)
        except asyncio.TimeoutError:
            raise AssertionError(f"{self.name}: no reply to a {what} within {WAIT} s; "
                                 f"unmatched replies: {self.strays[-3:]}") from None

    async def join(self, room, name=None):
        return await self.request("join", {"room": room, "name": name or self.name})

    async def say(self, room, text):
        return await self.request("say", {"room": room, "text": text})

    async def history(self, room):
        return await self.request("history", {"room": room})

    async def leave(self, room):
        return await self.request("leave", {"room": room})

    async def wait_for_pushes(self, count, timeout=WAIT):
        """Waits until `count` pushes are in `pushes` or `timeout` seconds have gone."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while len(self.pushes) < count and not self.reader.done():
            self.arrived.clear()
            try:
                await asyncio.wait_for(self.arrived.wait(), max(deadline - loop.time(), 0))
            except asyncio.TimeoutError:
                return

    async def close(self):
        await self.ws.close()
        await self.reader


class RawMember(RawClient):
    """A chat connection on a bare socket (e2e_test.RawClient), for what websockets will not do:
    requests sent with the handshake, reading slowly."""

    def __init__(self, port, path=f"/chat?token={TOKEN}", receive_buffer=None):
        super().__init__(port, receive_buffer)
        self.path = path

    def handshake_request(self):
        return super().handshake_request().replace(b"GET / ", f"GET {self.path} ".encode(), 1)

    @staticmethod
    def request_frame(type, data, uuid):
        return RawClient.frame(json.dumps({"type": type, "typeId": TYPE_IDS[type], "uuid": uuid,
                                           "data": data}).encode())


def split_frame(buffer):
    """(opcode, payload, rest of the buffer) of the first whole server frame, or None."""
    if len(buffer) < 2:
        return None
    length, offset = buffer[1] & 0x7F, 2
    if length == 126:
        length, offset = (struct.unpack(">H", buffer[2:4])[0], 4) if len(buffer) >= 4 else (0, 0)
    elif length == 127:
        length, offset = (struct.unpack(">Q", buffer[2:10])[0], 10) if len(buffer) >= 10 else (0, 0)
    if offset == 0 or len(buffer) < offset + length:
        return None
    return buffer[0] & 0x0F, bytes(buffer[offset:offset + length]), buffer[offset + length:]


def refused_status(url):
    """The HTTP status with which the server answers a handshake for `url` (101 if accepted)."""
    async def attempt():
        try:
            async with websockets.connect(url, open_timeout=WAIT):
                return 101
        except websockets.InvalidHandshake as refused:
            # websockets 10 names the status in the exception, later versions in its response.
            return (getattr(refused, "status_code", None)
                    or getattr(getattr(refused, "response", None), "status_code", None))
    return asyncio.run(attempt())


def push(type, **data):
    return {"data": data, "type": type, "typeId": PUSH_IDS[type]}


def by_room(pushes):
    """Pushes grouped by their room, in arrival order within each: only the order within a room
    is the same for every member."""
    rooms = {}
    for message in pushes:
        data = message.get("data")
        rooms.setdefault(data.get("room") if isinstance(data, dict) else None, []).append(message)
    return rooms


def percentiles(values):
    ordered = sorted(values)
    if not ordered:
        return "no samples"
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]  # noqa: E731
    return f"p50 {pick(0.5) * 1000:.1f} ms, p99 {pick(0.99) * 1000:.1f} ms ({len(ordered)} pushes)"


class ChatCase(unittest.TestCase):
    server_args = ()  # the host's options; a case with some needs the C++ server

    def setUp(self):
        if self.server_args and not HOST_OPTIONS:
            self.skipTest(f"needs the host's options {' '.join(self.server_args)}")
        self.server = ChatServer(*self.server_args)
        self.members = []

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0, self.server.stderr[-4000:])

    def chat(self, scenario):
        """Runs the coroutine `scenario` in a fresh event loop; the members it connected through
        member() are closed when it ends."""
        async def main():
            try:
                return await scenario
            finally:
                await asyncio.gather(*(m.close() for m in self.members), return_exceptions=True)
                self.members = []
        return asyncio.run(asyncio.wait_for(main(), 120))

    async def member(self, name, token=TOKEN, on_push=None):
        ws = await websockets.connect(self.server.url(token), max_size=None, open_timeout=WAIT)
        self.members.append(Member(ws, name, on_push))
        return self.members[-1]

    def assertReply(self, message, type, data):
        """A reply of `type` with `data`; its uuid matched the request's already."""
        self.assertEqual(sorted(message), ["data", "type", "typeId", "uuid"], message)
        if type == "join" and isinstance(message["data"].get("members"), list):
            message = {**message, "data": {**message["data"],
                                           "members": sorted(message["data"]["members"])}}
            data = {**data, "members": sorted(data["members"])}
        self.assertEqual({k: v for k, v in message.items() if k != "uuid"},
                         {"data": data, "type": type, "typeId": TYPE_IDS[type]})

    def assertErrorReply(self, message, uuid, reason):
        self.assertRegex(message.get("uuid", ""), BRACED_UUID)
        self.assertEqual({k: v for k, v in message.items() if k != "uuid"},
                         {"data": {"errorClass": 1, "errorMessage": reason, "uuid": uuid},
                          "type": "error", "typeId": -1})

    def assertTime(self, value, earliest, latest):
        """A time in milliseconds since the epoch between two readings of this machine's clock,
        with a second's slack either way."""
        self.assertIsInstance(value, (int, float))
        self.assertEqual(value, int(value), "a time in whole milliseconds")
        self.assertGreaterEqual(value, earliest - 1000)
        self.assertLessEqual(value, latest + 1000)

    async def said(self, member, room, text, name=None):
        """Says `text` and checks the reply; returns the said push the members should get, with
        `name` or else the member's name."""
        before = now_ms()
        reply = await member.say(room, text)
        time_ms = reply.get("data", {}).get("time")
        self.assertReply(reply, "say", {"room": room, "time": time_ms})
        self.assertTime(time_ms, before, now_ms())
        return push("said", name=name or member.name, room=room, text=text, time=time_ms)

    async def assertPushes(self, expected):
        """Each member of the dict gets exactly the pushes listed for it, in that order within
        each room, and none more within QUIET seconds; the pushes checked are then dropped."""
        for member, pushes in expected.items():
            await member.wait_for_pushes(len(pushes))
        await asyncio.sleep(QUIET)
        for member, pushes in expected.items():
            self.assertEqual(by_room(member.pushes), by_room(pushes), f"pushes to {member.name}")
            member.pushes.clear()


class Admission(ChatCase):
    # (name, path and query) of handshakes refused with 401; another path may be refused with 403.
    REFUSED = [
        ("no token", "/chat"),
        ("an empty token", "/chat?token="),
        ("an unknown token", "/chat?token=gamma"),
        ("a token's prefix", "/chat?token=alph"),
        ("a token with something after it", "/chat?token=alphax"),
        ("a token in another case", "/chat?token=ALPHA"),
        ("a token with the spaces of its line", "/chat?token=%20%20spaced%20%20"),
        ("a commented-out token", "/chat?token=retired"),
        ("a comment line as a token", "/chat?token=%23retired"),
        ("the token under another name", "/chat?key=alpha"),
    ]
    OTHER_PATHS = [
        ("the root path", "/?token=alpha"),
        ("a path below /chat", "/chat/room?token=alpha"),
        ("a longer path", "/chatter?token=alpha"),
        ("another path", "/admin?token=alpha"),
    ]
    # (name, token) of handshakes accepted: how the tokens file is read.
    ACCEPTED = [
        ("a plain line", "alpha"),
        ("a line with spaces around it", "spaced"),
        ("a line with tabs around it", "beta"),
        ("a CRLF line", "crlf"),
        ("the last line, without a newline", "last"),
    ]

    def test_handshakes_without_a_token_of_the_file_are_refused_with_401(self):
        for name, path in self.REFUSED:
            with self.subTest(name):
                self.assertEqual(refused_status(f"ws://127.0.0.1:{self.server.port}{path}"), 401)

    def test_other_paths_are_refused_with_401_or_403(self):
        for name, path in self.OTHER_PATHS:
            with self.subTest(name):
                self.assertIn(refused_status(f"ws://127.0.0.1:{self.server.port}{path}"),
                              (401, 403))

    def test_the_tokens_of_the_file_are_admitted(self):
        async def scenario():
            for name, token in self.ACCEPTED:
                with self.subTest(name):
                    member = await self.member(name, token)
                    self.assertReply(await member.join(f"room-{token}"), "join",
                                     {"room": f"room-{token}", "members": [name]})
            # A token serves any number of connections at once.
            twins = [await self.member(f"twin {i}") for i in range(2)]
            await twins[0].join("twins")
            self.assertReply(await twins[1].join("twins"), "join",
                             {"room": "twins", "members": ["twin 0", "twin 1"]})
        self.chat(scenario())

    def test_a_request_sent_with_a_refused_handshake_is_never_served(self):
        client = RawMember(self.server.port, "/chat?token=gamma")
        client.sock.sendall(client.handshake_request() + client.request_frame(
            "join", {"room": "r", "name": "early"}, "early-join"))
        received, ended = b"", False
        deadline = time.monotonic() + WAIT
        while not ended and time.monotonic() < deadline:
            try:
                chunk = client.sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                chunk = b""
            ended = not chunk
            received += chunk
        client.close()
        head, _, body = received.partition(b"\r\n\r\n")
        self.assertRegex(head.split(b"\r\n", 1)[0].decode(errors="replace"), r"^HTTP/1\.1 401 ")
        self.assertNotIn(b"early-join", received, "the refused request was answered")
        length = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
        if length:
            self.assertEqual(len(body), int(length.group(1)), "more than the response came")
        self.assertTrue(ended, "the refused connection was left open")


class Invalid(ChatCase):
    LONGEST = "n" * 64
    # (name, type, data or MISSING, the reason of the error reply), all sent by a member of "r".
    ROWS = [
        ("join without data", "join", MISSING, "Has invalid data part"),
        ("join with null data", "join", None, "Has invalid data part"),
        ("join with an array", "join", ["r", "ann"], "Has invalid data part"),
        ("join with a string", "join", "r", "Has invalid data part"),
        ("join without a room", "join", {"name": "ann"}, "Has invalid data part"),
        ("join without a name", "join", {"room": "r"}, "Has invalid data part"),
        ("join to an empty room name", "join", {"room": "", "name": "ann"},
         "Has invalid data part"),
        ("join with an empty name", "join", {"room": "x", "name": ""}, "Has invalid data part"),
        ("join to a room name of 65", "join", {"room": "r" * 65, "name": "ann"},
         "Has invalid data part"),
        ("join with a name of 65", "join", {"room": "x", "name": "n" * 65},
         "Has invalid data part"),
        ("join with a name of 65 non-ASCII characters", "join", {"room": "x", "name": "é" * 65},
         "Has invalid data part"),
        ("join to a room that is a number", "join", {"room": 7, "name": "ann"},
         "Has invalid data part"),
        ("join with a name that is null", "join", {"room": "x", "name": None},
         "Has invalid data part"),
        ("join with a name that is an object", "join", {"room": "x", "name": {"n": "ann"}},
         "Has invalid data part"),
        ("say without text", "say", {"room": "r"}, "Has invalid data part"),
        ("say of a number", "say", {"room": "r", "text": 42}, "Has invalid data part"),
        ("say of null", "say", {"room": "r", "text": None}, "Has invalid data part"),
        ("say of an array", "say", {"room": "r", "text": ["hi"]}, "Has invalid data part"),
        ("say of 4097 characters", "say", {"room": "r", "text": "t" * 4097},
         "Has invalid data part"),
        ("say of 4097 non-ASCII characters", "say", {"room": "r", "text": "é" * 4097},
         "Has invalid data part"),
        ("say without a room", "say", {"text": "hi"}, "Has invalid data part"),
        ("say to a room that is a number", "say", {"room": 1, "text": "hi"},
         "Has invalid data part"),
        ("history without a room", "history", {}, "Has invalid data part"),
        ("history of an empty room name", "history", {"room": ""}, "Has invalid data part"),
        ("history without data", "history", MISSING, "Has invalid data part"),
        ("leave of a room that is true", "leave", {"room": True}, "Has invalid data part"),
        ("leave of a room name of 65", "leave", {"room": "r" * 65}, "Has invalid data part"),
        ("say to a room not joined", "say", {"room": "elsewhere", "text": "hi"}, "Not in room"),
        ("say to the room in another case", "say", {"room": "R", "text": "hi"}, "Not in room"),
        ("history of a room not joined", "history", {"room": "elsewhere"}, "Not in room"),
        ("leave of a room not joined", "leave", {"room": "elsewhere"}, "Not in room"),
        ("say to a room that was refused", "say", {"room": "x", "text": "hi"}, "Not in room"),
        ("an unknown type", "shout", {"room": "r", "text": "hi"}, "Invalid type"),
        ("a type in another case", "Join", {"room": "r", "name": "ann"}, "Invalid type"),
        ("a push's type", "said", {"room": "r", "text": "hi"}, "Invalid type"),
        ("no type", "", {"room": "r"}, "Message has no type"),
    ]
    # (name, type, data) at the bounds, all accepted.
    BOUNDS = [
        ("a room name of 64", "join", {"room": "r" * 64, "name": "ann"}),
        ("a name of 64", "join", {"room": "b", "name": LONGEST}),
        ("a name of 64 non-ASCII characters", "join", {"room": "c", "name": "é" * 64}),
        ("a room name of one character", "join", {"room": "d", "name": "a"}),
        ("a say of 4096 characters", "say", {"room": "r", "text": "t" * 4096}),
        ("a say of 4096 non-ASCII characters", "say", {"room": "r", "text": "é" * 4096}),
        ("an empty say", "say", {"room": "r", "text": ""}),
    ]

    def test_invalid_requests_get_an_error_reply_and_change_nothing(self):
        async def scenario():
            ann, listener = await self.member("ann"), await self.member("listener")
            await ann.join("r")
            await listener.join("r")
            await listener.join("x")
            await self.assertPushes({
                ann: [push("joined", room="r", name="ann"),
                      push("joined", room="r", name="listener")],
                listener: [push("joined", room="r", name="listener"),
                           push("joined", room="x", name="listener")]})
            for name, type, data, reason in self.ROWS:
                with self.subTest(name):
                    self.assertErrorReply(await ann.request(type, data, name), name, reason)
            await self.assertPushes({ann: [], listener: []})
            self.assertReply(await listener.join("x"), "join",
                             {"room": "x", "members": ["listener"]})
            self.assertReply(await ann.history("r"), "history", {"room": "r", "said": []})
        self.chat(scenario())

    def test_a_request_without_uuid_gets_an_error_reply_without_one(self):
        async def scenario():
            ann = await self.member("ann")
            future = asyncio.get_running_loop().create_future()
            ann.waiting[""] = future
            await ann.ws.send(json.dumps({"type": "join", "data": {"room": "r", "name": "ann"}}))
            self.assertErrorReply(await ann.reply(future), "", "Got message without uuid")
            await self.assertPushes({ann: []})
        self.chat(scenario())

    def test_requests_at_the_bounds_are_served(self):
        async def scenario():
            ann = await self.member("ann")
            await ann.join("r")
            for name, type, data in self.BOUNDS:
                with self.subTest(name):
                    reply = await ann.request(type, data)
                    if type == "join":
                        self.assertReply(reply, "join", {"room": data["room"],
                                                         "members": [data["name"]]})
                    else:
                        self.assertReply(reply, "say", {"room": "r",
                                                        "time": reply["data"].get("time")})
            history = await ann.history("r")
            self.assertEqual([s["text"] for s in history["data"]["said"]],
                             [d["text"] for _, type, d in self.BOUNDS if type == "say"])
        self.chat(scenario())


class SlowMember(ChatCase):
    # The bound each member's unsent pushes may reach: the slow member must pass it, the fast
    # ones must not. At 4 MB/s of pushes to each, 1 MiB lets a fast member fall 250 ms behind
    # (all of them share one Python process, which a sanitizer build's server or a busy machine
    # can keep from reading for that long); 256 KiB, 64 ms, closed fast members now and then.
    UNSENT = 1048576
    server_args = ("--max-unsent-bytes", str(UNSENT))
    FAST = 5
    RATE = 200  # says a second from each fast member
    TEXT = 4000  # characters of each say
    BEFORE = 3.0  # seconds of fast members alone; the baseline is the resident size's peak in the
    BASELINE_FROM = 1.0  # part of them after this warm-up
    AFTER = 8.0  # seconds of saying once the slow member is in
    # Seconds from the slow member's join to its left push. Its pushes first fill the server's
    # kernel send buffer (up to net.ipv4.tcp_wmem's maximum, 4 MiB by default) at about 4 MB/s,
    # then its unsent bound: about 2 s on a development machine.
    CLOSED_WITHIN = 6.0
    # What the server may grow by beyond the slow member's two unsent bounds (the host's queue
    # and what Qt holds being written): the allocator keeps freed blocks of the 4 kB messages in
    # its per-thread arenas, and the fast members' own queues breathe with the load. Measured on
    # a development machine: 200 to 300 KiB in all; the allowance is far above that, and far
    # below the 30 MB and more that an unbounded queue takes in AFTER seconds.
    ALLOWANCE_KIB = 8 * 1024

    def test_a_member_that_reads_slowly_is_closed_and_the_others_get_every_push(self):
        pid = self.server.process.pid
        state = {"phase": "before", "slow joined": None, "slow left": None}
        latency = {"before it joined": [], "while it was in": [], "after it left": []}
        got = {}  # fast member name -> [(sender, sequence number)] of its said pushes
        others = {}  # fast member name -> its joined and left pushes of the slow member

        def recorder(name):
            got[name], others[name] = [], []

            def on_push(message):
                data = message.get("data", {})
                if message.get("type") == "said":
                    sender, number, sent_ns, _ = data["text"].split(" ", 3)
                    got[name].append((sender, int(number)))
                    sent_ns = int(sent_ns)
                    phase = ("before it joined" if sent_ns < (state["slow joined"] or 1 << 63)
                             else "while it was in" if sent_ns < (state["slow left"] or 1 << 63)
                             else "after it left")
                    latency[phase].append((time.monotonic_ns() - sent_ns) / 1e9)
                elif data.get("name") == "slow":
                    others[name].append((message.get("type"), time.monotonic()))
                    kind = message.get("type")
                    if kind in ("joined", "left") and state[f"slow {kind}"] is None:
                        state[f"slow {kind}"] = time.monotonic_ns()
            return on_push

        async def scenario():
            fast = [await self.member(f"fast{i}", on_push=recorder(f"fast{i}"))
                    for i in range(self.FAST)]
            for member in fast:
                await member.join("flood")
            idle = resident_kib(pid)
            stop = asyncio.Event()

            async def speak(member):
                futures, number = [], 0
                next_at = time.monotonic()
                while not stop.is_set():
                    head = f"{member.name} {number} {time.monotonic_ns()} "
                    futures.append(await member.send("say", {"room": "flood", "text": head.ljust(
                        self.TEXT, "x")}))
                    number += 1
                    next_at += 1 / self.RATE
                    await asyncio.sleep(max(next_at - time.monotonic(), 0))
                return [await member.reply(f, "say") for f in futures]

            samples = []  # (seconds since the start, phase, resident KiB)

            async def sample():
                start = time.monotonic()
                while not stop.is_set():
                    samples.append((time.monotonic() - start, state["phase"], resident_kib(pid)))
                    await asyncio.sleep(0.1)

            speakers = [asyncio.create_task(speak(m)) for m in fast]
            sampler = asyncio.create_task(sample())
            await asyncio.sleep(self.BEFORE)
            state["phase"] = "after"
            slow = SlowReader(self.server.port)
            slow.start()
            await asyncio.sleep(self.AFTER)
            stop.set()
            replies = [r for rs in await asyncio.gather(*speakers) for r in rs]
            await sampler
            self.assertEqual([r for r in replies if r.get("type") != "say"], [],
                             "says refused")
            # Every fast member gets every say, and in one order.
            deadline = time.monotonic() + 2 * WAIT
            while (any(len(g) < len(replies) for g in got.values())
                   and time.monotonic() < deadline):
                await asyncio.sleep(0.1)
            slow.fast.set()  # the rest of what it has, at full speed
            await asyncio.to_thread(slow.join, 2 * WAIT)
            return idle, samples, replies, slow

        idle, samples, replies, slow = self.chat(scenario())
        baseline = max(kib for t, phase, kib in samples
                       if phase == "before" and t >= self.BASELINE_FROM)
        peak = max(kib for _, phase, kib in samples if phase == "after")
        print(f"{len(replies)} says of {self.TEXT} characters from {self.FAST} fast members at "
              f"{self.RATE} a second each; latency of the said pushes to them, by when they were "
              f"said, as to the slow member:")
        for phase, values in latency.items():
            print(f"  {phase}: {percentiles(values)}")
        print(f"server resident: {idle} KiB idle, baseline {baseline} KiB, peak {peak} KiB with "
              f"the slow member (+{peak - baseline} KiB)")
        slow_seen = {n: dict(p) for n, p in others.items()}
        for name in got:
            with self.subTest(name):
                self.assertEqual(len(got[name]), len(replies), f"{name} missed said pushes")
                self.assertEqual(got[name], got["fast0"], f"{name} and fast0: other orders")
                self.assertEqual(sorted(t for t, _ in others[name]), ["joined", "left"],
                                 f"{name}'s pushes of the slow member")
        self.assertEqual(slow.join_reply, "flood", "the slow member's join was not answered")
        print(f"the slow member read {slow.slow_bytes} bytes slowly, {slow.bytes_read} in all; "
              f"its connection: {slow.ending}")
        if slow_seen["fast0"].get("left"):
            closed_after = slow_seen["fast0"]["left"] - slow_seen["fast0"]["joined"]
            print(f"the slow member left {closed_after:.2f} s after it joined")
            self.assertLess(closed_after, self.CLOSED_WITHIN)
        self.assertIn(slow.ending.split(" ")[0], ("close", "end"), slow.ending)
        if slow.ending.startswith("close"):
            self.assertEqual(slow.ending, "close 1008")
        if SANITIZED:
            print("memory bound not checked: a sanitizer build holds freed memory back")
        else:
            self.assertLess(peak, baseline + 2 * self.UNSENT // 1024 + self.ALLOWANCE_KIB)


class SlowReader(threading.Thread):
    """A member on a bare socket with a small receive buffer that joins "flood" and then reads 1
    KiB every 10 ms; once `fast` is set it reads the rest at full speed. `ending` tells how its
    connection ended: "close CODE", "end" (a FIN or reset without a close frame), or "open"."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.client = RawMember(port, receive_buffer=4096)
        self.fast = threading.Event()
        self.join_reply = None
        self.bytes_read = 0
        self.slow_bytes = None  # what it had read when `fast` was set
        self.ending = "open"

    def run(self):
        client = self.client.open()
        client.sock.sendall(client.request_frame("join", {"room": "flood", "name": "slow"},
                                                 "slow-join"))
        buffer = bytearray(client.buffer)
        deadline = None
        try:
            while self.ending == "open":
                if self.fast.is_set():
                    if deadline is None:
                        deadline, self.slow_bytes = time.monotonic() + WAIT, self.bytes_read
                    if time.monotonic() > deadline:
                        break
                else:
                    time.sleep(0.01)
                try:
                    chunk = client.sock.recv(65536 if self.fast.is_set() else 1024)
                except socket.timeout:
                    continue
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    self.ending = "end"
                    break
                self.bytes_read += len(chunk)
                buffer += chunk
                while (frame := split_frame(buffer)) is not None:
                    opcode, payload, buffer = frame[0], frame[1], bytearray(frame[2])
                    if opcode == 0x8:
                        code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                        self.ending = f"close {code}"
                    elif opcode == 0x1 and reply_to(json.loads(payload)) == "slow-join":
                        self.join_reply = json.loads(payload).get("data", {}).get("room")
        finally:
            client.close()


class Shutdown(ChatCase):
    def test_sigterm_closes_the_members_with_1001_and_the_server_exits_0(self):
        async def scenario():
            members = [await self.member(n) for n in ("ann", "bob", "cat")]
            for member in members:
                await member.join("r")
            self.server.process.send_signal(signal.SIGTERM)
            for member in members:
                await asyncio.wait_for(member.reader, WAIT)
            return [m.ws.close_code for m in members]

        self.assertEqual(self.chat(scenario()), [1001, 1001, 1001])
        self.assertEqual(self.server.process.wait(timeout=WAIT), 0)


class CommandLine(unittest.TestCase):
    """The program's own option beside the host's: listed by --help, required, and an unknown
    option still refused."""

    def setUp(self):
        if not HOST_OPTIONS:
            self.skipTest("the host's command line belongs to the C++ server")

    def run_server(self, *args):
        return subprocess.run([*COMMAND, *args], capture_output=True, text=True, timeout=WAIT)

    def test_help_lists_the_programs_option_and_the_hosts(self):
        done = self.run_server("--help")
        self.assertEqual(done.returncode, 0)
        for option in ("--tokens <FILE>", "--threads <N>", "--max-unsent-bytes <N>",
                       "--slow-clients <POLICY>"):
            self.assertIn(option, done.stdout)

    def test_a_bad_command_line_is_refused_with_a_clear_message(self):
        with tempfile.NamedTemporaryFile("w", suffix=".tokens") as tokens:
            tokens.write("alpha\n")
            tokens.flush()
            rows = [
                ("an unknown option", ["--tokens", tokens.name, "--rooms", "3"],
                 "Unknown option 'rooms'"),
                ("no tokens file", [], "--tokens FILE is needed"),
                ("a tokens file that is not there", ["--tokens", tokens.name + ".missing"],
                 "--tokens FILE is needed"),
                ("a bad value of the host's", ["--tokens", tokens.name, "--threads", "x"],
                 "--threads needs"),
            ]
            for name, args, message in rows:
                with self.subTest(name):
                    done = self.run_server("--port", "0", *args)
                    self.assertEqual(done.returncode, 2)
                    self.assertIn(message, done.stderr)
                    self.assertEqual(done.stdout, "", "nothing listened")


def main():
    global COMMAND, HOST_OPTIONS
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == "--server-cmd":
        COMMAND, rest = shlex.split(args[1]), args[2:]
    elif args and not args[0].startswith("-"):
        COMMAND, HOST_OPTIONS, rest = [os.path.abspath(args[0])], True, args[1:]
    else:
        sys.exit(__doc__)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

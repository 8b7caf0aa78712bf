#!/usr/bin/python3
"""The chat server as a deployment runs it: three processes that share their rooms through Redis,
with nginx in front. The members of a room are on different processes, some connected to a
process's own port and some through nginx; Redis is stopped and started again under them, and
one process is killed.

Usage: scale_out_test.py SERVER_EXECUTABLE [unittest arguments, e.g. a test class name]

Every test starts its own redis-server (a free port, a temporary folder, nothing saved), three
chat processes with a Redis prefix of their own, and nginx configured as docs/deployment.md shows
(operations_test.Nginx). Every wait is bounded, and every process is ended when the test ends,
however it ends. The tests skip when redis-server or nginx is not installed.
"""
import asyncio
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "server"))
import chat_test  # noqa: E402
from chat_test import (HISTORY, QUIET, TOKEN, WAIT, ChatCase, ChatServer, Member,  # noqa: E402
                       now_ms, push)
from operations_test import Nginx, http, metric, nginx_executable  # noqa: E402
import processes  # noqa: E402
from processes import free_port  # noqa: E402

REDIS_SERVER = shutil.which("redis-server")
NGINX = None  # where a member connects through nginx rather than to one process
LEAVES_WITHIN = 15  # seconds in which a killed process's members leave their rooms
REDIS_BACK_WITHIN = 15  # seconds in which the processes reconnect (their back-off stops at 5 s)


def read_reply(stream):
    """One Redis reply from `stream`: text, a number, a list or None; an error raises."""
    line = stream.readline().decode()
    kind, rest = line[:1], line[1:].rstrip("\r\n")
    if kind == "+":
        return rest
    if kind == "-":
        raise RuntimeError(f"Redis: {rest}")
    if kind == ":":
        return int(rest)
    if kind == "$":
        return None if rest == "-1" else stream.read(int(rest) + 2)[:-2].decode()
    if kind == "*":
        return None if rest == "-1" else [read_reply(stream) for _ in range(int(rest))]
    raise ConnectionError(f"not a Redis reply: {line!r}")


class RedisServer:
    """redis-server on a free port of 127.0.0.1 in a temporary folder, saving nothing. stop() and
    start() again keep its port, as a restarted Redis would."""

    def __init__(self):
        self.dir = tempfile.mkdtemp()
        self.port = free_port()
        self.log_path = os.path.join(self.dir, "redis.log")
        self.process = None
        self.start()

    def start(self):
        self.process = processes.start(
            [REDIS_SERVER, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.dir, "--daemonize", "no"],
            log=self.log_path, stdout=subprocess.STDOUT)
        try:
            processes.wait_for_port(self.port, self.process, WAIT)
            if self.command("PING") != "PONG":
                raise RuntimeError("redis-server does not answer PING")
        except (RuntimeError, OSError):
            self.stop()
            raise

    def command(self, *args):
        """Runs one command on a connection of its own and returns its reply."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=WAIT) as sock:
            request = [f"*{len(args)}\r\n".encode()]
            for arg in args:
                request.append(f"${len(arg.encode())}\r\n{arg}\r\n".encode())
            sock.sendall(b"".join(request))
            with sock.makefile("rb") as stream:
                return read_reply(stream)

    def stop(self):
        if self.process is not None:
            self.process.stop(timeout=WAIT)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def by_sender(pushes):
    """Pushes grouped by their room and the member they are about, in arrival order within each:
    what one member does in a room reaches everyone in one order, while the pushes of members on
    different processes may interleave differently for different members."""
    groups = {}
    for message in pushes:
        data = message.get("data") if isinstance(message, dict) else None
        key = (data.get("room"), data.get("name")) if isinstance(data, dict) else (None, None)
        groups.setdefault(key, []).append(message)
    return groups


class Deployment(ChatCase):
    """Redis, three chat processes with a fresh prefix, and nginx in front of them."""
    PROCESSES = 3
    maxDiff = None

    def setUp(self):
        missing = [name for name, path in (("redis-server", REDIS_SERVER),
                                           ("nginx", nginx_executable())) if not path]
        if missing:
            self.skipTest(f"needs {' and '.join(missing)} installed (Debian's package)")
        self.members = []
        self.killed = set()
        self.redis = RedisServer()
        self.addCleanup(self.redis.cleanup)
        self.prefix = f"chat-test-{uuid.uuid4().hex[:12]}:"
        self.servers = []
        for _ in range(self.PROCESSES):
            self.servers.append(ChatServer("--redis", f"redis://127.0.0.1:{self.redis.port}/0",
                                           "--redis-prefix", self.prefix))
            self.addCleanup(self.servers[-1].stop)
        self.nginx = Nginx([server.port for server in self.servers])
        self.addCleanup(self.nginx.stop)
        asyncio.run(self.until_redis_up(1, WAIT))

    def tearDown(self):
        codes = [server.stop() for server in self.servers]
        for index, server in enumerate(self.servers):
            if index not in self.killed:
                self.assertEqual(codes[index], 0, f"process {index}: {server.stderr[-4000:]}")

    def live(self):
        return [i for i in range(len(self.servers)) if i not in self.killed]

    def metrics(self, index):
        status, _, text = http(self.servers[index].port, "GET /metrics HTTP/1.1")
        self.assertEqual(status, 200, f"/metrics of process {index}")
        return text

    def accepted(self):
        return {i: metric(self.metrics(i), "kem_connections_accepted_total") for i in self.live()}

    async def member(self, name, where):
        """A member connected to process `where`, or through nginx for NGINX; its `process` is
        the index of the process that serves it, which for nginx is the one whose count of
        accepted connections went up."""
        before = self.accepted() if where is NGINX else None
        port = self.nginx.port if where is NGINX else self.servers[where].port
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/chat?token={TOKEN}",
                                      max_size=None, open_timeout=WAIT)
        member = Member(ws, name)
        self.members.append(member)
        if where is NGINX:
            after = self.accepted()
            grew = [i for i in after if after[i] != before[i]]
            self.assertEqual(len(grew), 1, f"connections accepted before {before}, after {after}")
            self.assertEqual(after[grew[0]], before[grew[0]] + 1)
            where = grew[0]
        member.process = where
        return member

    async def until(self, what, probe, timeout):
        """Waits until `probe()` (a coroutine function) returns (True, value), at most `timeout`
        seconds; fails naming `what` and the last value otherwise."""
        deadline = time.monotonic() + timeout
        while True:
            done, value = await probe()
            if done:
                return value
            if time.monotonic() > deadline:
                self.fail(f"{what} not within {timeout} s; last seen: {value}")
            await asyncio.sleep(0.1)

    async def until_redis_up(self, up, timeout):
        async def probe():
            values = {i: metric(self.metrics(i), "kem_redis_up") for i in self.live()}
            return all(v == up for v in values.values()), values
        await self.until(f"kem_redis_up {up} on every process", probe, timeout)

    def assertHealthy(self):
        for index in self.live():
            status, _, body = http(self.servers[index].port, "GET /healthz HTTP/1.1")
            self.assertEqual((status, body), (200, "ok\n"), f"/healthz of process {index}")

    async def assertPushes(self, expected, timeout=WAIT, maybe=None):
        """Each member of `expected` gets exactly the pushes listed for it, once each and in
        order for each room and member they are about, within `timeout` seconds and none more
        within QUIET seconds after; but for any of `maybe`'s pushes for it, which it may also get
        once, ahead of the others about that member. The pushes checked are then dropped."""
        deadline = time.monotonic() + timeout
        for member, pushes in expected.items():
            while (any(p not in member.pushes for p in pushes) and not member.reader.done()
                   and time.monotonic() < deadline):
                await member.wait_for_pushes(len(member.pushes) + 1, deadline - time.monotonic())
        await asyncio.sleep(QUIET)
        for member, pushes in expected.items():
            got, want = by_sender(member.pushes), by_sender(pushes)
            for extra in (maybe or {}).get(member, []):
                key = (extra["data"]["room"], extra["data"]["name"])
                if got.get(key, [None])[0] == extra and extra not in want.get(key, []):
                    got[key].pop(0)
                    if not got[key]:
                        del got[key]
            self.assertEqual(got, want, f"pushes to {member.name} on process {member.process}")
            member.pushes.clear()

    async def reached(self, members, message):
        """Waits until each of `members` has got `message`. A process may pass a push on to
        Redis after its reply to the request that made it, so a member on another process who
        leaves the room just then may miss it; once members on other processes have it, nobody
        can."""
        deadline = time.monotonic() + WAIT
        for member in members:
            while (message not in member.pushes and not member.reader.done()
                   and time.monotonic() < deadline):
                await member.wait_for_pushes(len(member.pushes) + 1, deadline - time.monotonic())

    async def join(self, member, room, rooms, expected, maybe):
        """Joins `member` to `room`; `rooms` has the members of each room so far. The join is
        answered with everyone in the room, whichever process they are on, and pushes joined to
        all of them, the joiner too: `expected` gets that. A process may pass a push on to Redis
        after its reply to the request that made it, so the joiner may also get the joined of a
        member on another process whom its answer lists: `maybe` gets those."""
        in_room = rooms.setdefault(room, [])
        self.assertReply(await member.join(room), "join",
                         {"room": room, "members": [m.name for m in in_room + [member]]})
        maybe.setdefault(member, []).extend(push("joined", room=room, name=m.name)
                                            for m in in_room if m.process != member.process)
        in_room.append(member)
        for other in in_room:
            expected.setdefault(other, []).append(push("joined", room=room, name=member.name))

    async def populate(self, table):
        """Connects the members of `table` ({name: (process or NGINX, [rooms])}) and joins them
        to their rooms one after another. Returns the members by name and those of each room."""
        members = {name: await self.member(name, where) for name, (where, _) in table.items()}
        rooms, expected, maybe = {}, {member: [] for member in members.values()}, {}
        for name, (_, joins) in table.items():
            for room in joins:
                await self.join(members[name], room, rooms, expected, maybe)
        await self.assertPushes(expected, maybe=maybe)
        print("members by process: " + ", ".join(f"{m.name} {m.process}"
                                                 for m in members.values()))
        return members, rooms

    async def said_to_all(self, speakers, rooms, text):
        """Each of `speakers` says `text` into each of its rooms; every member of the room gets
        it, wherever it is."""
        expected = {member: [] for room in rooms.values() for member in room}
        for speaker in speakers:
            for room, in_room in rooms.items():
                if speaker in in_room:
                    said = await self.said(speaker, room, f"{text} from {speaker.name}")
                    for member in in_room:
                        expected[member].append(said)
        await self.assertPushes(expected)


class Rooms(Deployment):
    # Who is on which process (NGINX: wherever nginx sends it) and in which rooms: each room has
    # members on all three processes and one through nginx.
    MEMBERS = {"ann": (0, ["r1", "r2"]), "bob": (1, ["r1", "r2"]), "cat": (2, ["r1"]),
               "dan": (2, ["r2"]), "eve": (NGINX, ["r1"]), "fay": (NGINX, ["r2"])}
    SAYS = 10  # says of each member into each of its rooms, all at once

    def test_rooms_pushes_and_history_span_the_processes(self):
        async def scenario():
            members, rooms = await self.populate(self.MEMBERS)
            ann, bob, cat, dan, eve, fay = members.values()

            # Everyone says things at once: every member of a room gets each say once, and each
            # sender's in the order said.
            async def speak(member):
                futures = []
                for k in range(self.SAYS):
                    for room in self.MEMBERS[member.name][1]:
                        text = f"{member.name} {room} {k}"
                        futures.append((room, text, await member.send(
                            "say", {"room": room, "text": text})))
                return [(member, room, text, await member.reply(future, "say"))
                        for room, text, future in futures]

            before = now_ms()
            replies = [r for rs in await asyncio.gather(*map(speak, members.values())) for r in rs]
            after = now_ms()
            expected, sent = {member: [] for member in members.values()}, {}
            for member, room, text, reply in replies:
                time_ms = reply.get("data", {}).get("time")
                self.assertReply(reply, "say", {"room": room, "time": time_ms})
                self.assertTime(time_ms, before, after)
                said = push("said", room=room, name=member.name, text=text, time=time_ms)
                sent.setdefault(room, []).append(said["data"])
                for other in rooms[room]:
                    expected[other].append(said)
            await self.assertPushes(expected)

            # The history is the room's, the same from every process: its last 20 said, each
            # sender's in order.
            histories = {m.name: (await m.history("r1"))["data"] for m in rooms["r1"]}
            first = histories["ann"]
            for name, history in histories.items():
                self.assertEqual(history, first, f"r1's history as {name} reads it, and ann")
            self.assertEqual(len(first["said"]), HISTORY)
            for sender in rooms["r1"]:
                own = [said for said in sent["r1"] if said["name"] == sender.name]
                mine = [said for said in first["said"] if said["name"] == sender.name]
                self.assertEqual(own[len(own) - len(mine):], mine, f"{sender.name} in r1's history")
            # Said one after another from all processes, the history is exactly the last 20.
            in_turn = []
            for k in range(HISTORY + 5):
                in_turn.append(await self.said(rooms["r2"][k % len(rooms["r2"])], "r2",
                                               f"in turn {k}"))
            await self.assertPushes({member: in_turn for member in rooms["r2"]})
            for member in rooms["r2"]:
                self.assertReply(await member.history("r2"), "history",
                                 {"room": "r2", "said": [s["data"] for s in in_turn[-HISTORY:]]})

            # bob leaves r1 and eve, who came through nginx, goes: the others hear of both, bob
            # not of his own leaving; r2 keeps bob.
            self.assertReply(await bob.leave("r1"), "leave", {"room": "r1"})
            await eve.close()
            gone = [push("left", room="r1", name="bob"), push("left", room="r1", name="eve")]
            await self.assertPushes({ann: gone, bob: [], cat: gone, dan: [], fay: []})
            self.assertReply(await cat.join("r1"), "join", {"room": "r1",
                                                            "members": ["ann", "cat"]})
            self.assertReply(await dan.join("r2"), "join",
                             {"room": "r2", "members": ["ann", "bob", "dan", "fay"]})
            await self.said_to_all([ann, bob, fay], {"r1": [ann, cat], "r2": rooms["r2"]},
                                   "still")

            # A room whose last members, on two processes, leave goes with its history.
            expected, maybe = {ann: [], cat: [], fay: []}, {}
            for member in (bob, dan):
                await self.join(member, "gone", rooms, expected, maybe)
            said = await self.said(bob, "gone", "soon forgotten")
            self.assertReply(await bob.leave("gone"), "leave", {"room": "gone"})
            await self.reached([dan], push("left", room="gone", name="bob"))
            self.assertReply(await dan.leave("gone"), "leave", {"room": "gone"})
            expected[bob].append(said)
            expected[dan] += [said, push("left", room="gone", name="bob")]
            await self.assertPushes(expected, maybe=maybe)
            self.assertReply(await ann.join("gone"), "join", {"room": "gone",
                                                              "members": ["ann"]})
            self.assertReply(await ann.history("gone"), "history", {"room": "gone", "said": []})
            await self.assertPushes({ann: [push("joined", room="gone", name="ann")]})

            # Everything the deployment keeps in Redis is under its prefix.
            keys = self.redis.command("KEYS", "*")
            self.assertTrue(keys, "nothing in Redis")
            self.assertEqual([k for k in keys if not k.startswith(self.prefix)], [])
        self.chat(scenario())


class RedisRestart(Deployment):
    def test_service_resumes_and_only_what_was_said_while_redis_was_away_is_lost(self):
        async def scenario():
            members, rooms = await self.populate({f"on{i}": (i, ["r"]) for i in range(3)}
                                                 | {"nginx": (NGINX, ["r"])})
            everyone = rooms["r"]
            before = {i: self.metrics(i) for i in self.live()}

            self.redis.stop()
            await self.until_redis_up(0, WAIT)
            self.assertHealthy()
            # Said while Redis is away: the members on the sender's process get it, the others
            # never do.
            away = [members["on0"], members["on0"], members["on1"]]
            said = [(sender, await self.said(sender, "r", f"while away {k}"))
                    for k, sender in enumerate(away)]
            await self.assertPushes({member: [s for sender, s in said
                                              if sender.process == member.process]
                                     for member in everyone})
            self.assertHealthy()
            await self.until_redis_up(0, 0)

            self.redis.start()
            await self.until_redis_up(1, REDIS_BACK_WITHIN)
            self.assertHealthy()
            for index, text in before.items():
                now = self.metrics(index)
                for name in ("kem_redis_connects_total", "kem_redis_disconnects_total"):
                    with self.subTest(process=index, metric=name):
                        self.assertGreaterEqual(metric(now, name), metric(text, name) + 1)
                with self.subTest(process=index, metric="dropped while away"):
                    self.assertGreaterEqual(
                        metric(now, "kem_redis_dropped_total", 'reason="away"')
                        - metric(text, "kem_redis_dropped_total", 'reason="away"'),
                        sum(1 for sender in away if sender.process == index))

            # Redis lost the rooms' members with everything else: each process gives its own
            # back, and a join (a second one, which pushes nothing) lists them all again.
            names = sorted(m.name for m in everyone)

            async def listed():
                lists = []
                for member in everyone:
                    reply = await member.join("r")
                    found = reply.get("data", {}).get("members")
                    lists.append(sorted(found) if isinstance(found, list) else reply)
                return all(found == names for found in lists), lists
            await self.until("every member in every join list", listed, WAIT)
            await self.assertPushes({member: [] for member in everyone})

            # A new member on a process of its own and new says reach every process again.
            late = await self.member("late", 2)
            self.assertReply(await late.join("r"), "join",
                             {"room": "r", "members": [*names, "late"]})
            everyone.append(late)
            await self.assertPushes({member: [push("joined", room="r", name="late")]
                                     for member in everyone})
            await self.said_to_all(everyone, rooms, "after the restart")
        self.chat(scenario())


class KilledProcess(Deployment):
    VICTIM = 2
    MEMBERS = {"ann": (0, ["r", "s"]), "bob": (1, ["r"]), "cat": (2, ["r", "s"]),
               "dan": (2, ["s"]), "eve": (NGINX, ["r"]), "fay": (NGINX, ["s"]),
               "gus": (NGINX, ["r"])}

    def test_the_members_of_a_killed_process_leave_its_rooms_and_the_others_go_on(self):
        async def scenario():
            members, rooms = await self.populate(self.MEMBERS)
            victims = [m for m in members.values() if m.process == self.VICTIM]
            self.servers[self.VICTIM].process.send_signal(signal.SIGKILL)
            killed_at = time.monotonic()
            self.killed.add(self.VICTIM)
            for victim in victims:
                await asyncio.wait_for(asyncio.shield(victim.reader), WAIT)
            survivors = {room: [m for m in in_room if m not in victims]
                         for room, in_room in rooms.items()}
            await self.assertPushes(self.left_pushes(rooms, victims),
                                    timeout=max(killed_at + LEAVES_WITHIN - time.monotonic(), 0))
            print(f"{', '.join(v.name for v in victims)} left within "
                  f"{time.monotonic() - killed_at - QUIET:.1f} s of the kill")

            # The others go on: the rooms list only them, their says reach each other, and a
            # client coming through nginx is served by a process still up.
            self.assertHealthy()
            for room, in_room in survivors.items():
                self.assertReply(await in_room[0].join(room), "join",
                                 {"room": room, "members": [m.name for m in in_room]})
            await self.said_to_all([m for m in members.values() if m not in victims], survivors,
                                   "after the kill")
            newcomer = await self.member("newcomer", NGINX)
            self.assertNotEqual(newcomer.process, self.VICTIM)
            self.assertReply(await newcomer.join("r"), "join",
                             {"room": "r", "members": [*(m.name for m in survivors["r"]),
                                                       "newcomer"]})
            survivors["r"].append(newcomer)
            await self.assertPushes({member: [push("joined", room="r", name="newcomer")]
                                     for member in survivors["r"]})
        self.chat(scenario())

    @staticmethod
    def left_pushes(rooms, victims):
        """What each member not on the killed process should get: the left push of every victim
        in each room they share."""
        expected = {}
        for room, in_room in rooms.items():
            for member in in_room:
                if member not in victims:
                    expected.setdefault(member, []).extend(
                        push("left", room=room, name=victim.name)
                        for victim in victims if victim in in_room)
        return expected


def main():
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    chat_test.COMMAND = [os.path.abspath(sys.argv[1])]
    chat_test.HOST_OPTIONS = True
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)


if __name__ == "__main__":
    main()

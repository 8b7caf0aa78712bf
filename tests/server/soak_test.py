#!/usr/bin/python3
"""Soak of kem-websocket-server: many connections, a fifth of the messages bad, clients that
vanish mid-message; every text under the limit is answered once, on its own connection, and
the server's memory comes back to its level after warm-up.

Usage: soak_test.py SERVER_EXECUTABLE [--connections N] [--messages N]
"""
import argparse
import asyncio
import collections
import json
import sys
import time

import websockets

import e2e_test
from e2e_test import RawClient, RunningServer, resident_kib

LIMIT = 64 * 1024
WINDOW = 25  # messages in flight per connection
BAD_KINDS = ["not json", "no uuid", "no type", "unknown type", "invalid data"]


def message(connection, index):
    """(text, check) for message `index` of `connection`; check(reply) says if it is right."""
    uuid = f"c{connection}-m{index}"
    if index % 5 == 4:
        kind = BAD_KINDS[(index // 5) % len(BAD_KINDS)]
        if kind == "not json":
            return '{"uuid":"%s",' % uuid, expect_error(2, "", None)
        if kind == "no uuid":
            return '{"type":"echo","data":1}', expect_error(1, "", "Got message without uuid")
        if kind == "no type":
            return json.dumps({"uuid": uuid}), expect_error(1, uuid, "Message has no type")
        if kind == "unknown type":
            return json.dumps({"type": "nope", "uuid": uuid}), expect_error(1, uuid, "Invalid type")
        return (json.dumps({"type": "add", "uuid": uuid, "data": {"a": "1", "b": 2}}),
                expect_error(1, uuid, "Has invalid data part"))
    if index % 2:
        return (json.dumps({"type": "add", "uuid": uuid, "data": {"a": connection, "b": index}}),
                lambda r: r == {"type": "add", "typeId": 2, "uuid": uuid,
                                "data": {"sum": connection + index}})
    data = {"n": index, "text": "grüße " * (index % 7)}
    return (json.dumps({"type": "echo", "uuid": uuid, "data": data}),
            lambda r: r == {"type": "echo", "typeId": 1, "uuid": uuid, "data": data})


def expect_error(error_class, uuid, reason):
    def check(reply):
        data = reply.get("data", {})
        return (reply.get("type") == "error" and data.get("errorClass") == error_class
                and data.get("uuid") == uuid
                and (reason is None or data.get("errorMessage") == reason))
    return check


class Tally:
    def __init__(self):
        self.sent = 0
        self.answers = 0
        self.wrong = []
        self.closes = collections.Counter()


async def client(url, connection, messages, tally, ending):
    async with websockets.connect(url, max_size=None) as ws:
        for start in range(0, messages, WINDOW):
            batch = [message(connection, i) for i in range(start, min(start + WINDOW, messages))]
            for text, _ in batch:
                await ws.send(text)
                tally.sent += 1
            for text, check in batch:
                reply = json.loads(await ws.recv())
                tally.answers += 1
                if not check(reply):
                    tally.wrong.append((text, reply))
        if ending is None:
            return
        # Oversized text or binary: the connection is closed and the message is not answered.
        await ws.send("x" * (LIMIT + 1) if ending == 1009 else b"\x00binary")
        try:
            extra = await ws.recv()
            tally.wrong.append(("after " + str(ending), extra))
        except websockets.ConnectionClosed as closed:
            tally.closes[closed.code] += 1


async def vanishing_client(port, index, tally):
    """Sends a few messages, reads their answers, then leaves in the middle of a frame."""
    loop = asyncio.get_running_loop()

    def work():
        raw = RawClient(port)
        raw.sock.sendall(raw.handshake_request())
        raw.read_response_head()
        for i in range(3):
            text, check = message(10_000 + index, i)
            raw.sock.sendall(raw.frame(text.encode()))
            tally.sent += 1
            reply = json.loads(raw.read_frame()[1])
            tally.answers += 1
            if not check(reply):
                tally.wrong.append((text, reply))
        half = raw.frame(b'{"type":"echo","uuid":"gone","data":"' + b"v" * 500 + b'"}')
        raw.sock.sendall(half[: len(half) // 2])
        raw.close()
        tally.closes["vanished"] += 1

    await loop.run_in_executor(None, work)


async def round_of(server, connections, messages):
    tally = Tally()
    endings = [1009 if c % 10 == 3 else 1003 if c % 10 == 7 else None
               for c in range(connections)]
    await asyncio.gather(
        *(client(server.url, c, messages, tally, endings[c]) for c in range(connections)),
        *(vanishing_client(server.port, v, tally) for v in range(connections // 10)))
    return tally


def settle(pid):
    """Resident memory once the server has released closed connections: each serving thread
    hands freed memory back a second after its last close, so wait until it stops falling."""
    time.sleep(1.5)
    last = resident_kib(pid)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = resident_kib(pid)
        if now >= last:
            return min(now, last)
        last = now
    return last


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--messages", type=int, default=500)
    parser.add_argument("--skip-memory-check", action="store_true",
                        help="report memory without checking it (for sanitizer builds)")
    args = parser.parse_args()
    e2e_test.SERVER = args.server

    server = RunningServer("--max-message-bytes", str(LIMIT))
    failures = []
    try:
        pid = server.process.pid
        started = time.monotonic()
        warm = asyncio.run(round_of(server, args.connections, max(args.messages // 5, WINDOW)))
        warm_kib = settle(pid)
        soak = asyncio.run(round_of(server, args.connections, args.messages))
        after_kib = settle(pid)
        elapsed = time.monotonic() - started
        for name, tally in (("warm-up", warm), ("soak", soak)):
            print(f"{name}: {tally.sent} texts under the limit sent, {tally.answers} answered, "
                  f"{len(tally.wrong)} wrong; closes: {dict(tally.closes)}")
            if tally.answers != tally.sent:
                failures.append(f"{name}: {tally.sent} sent but {tally.answers} answered")
            if tally.wrong:
                failures.append(f"{name}: wrong answers, first {tally.wrong[0]}")
            expected_closes = {1009: args.connections // 10, 1003: args.connections // 10,
                               "vanished": args.connections // 10}
            if dict(tally.closes) != expected_closes:
                failures.append(f"{name}: closes {dict(tally.closes)}, not {expected_closes}")
        print(f"server resident memory: {warm_kib} KiB after warm-up, {after_kib} KiB after the "
              f"soak ({after_kib / warm_kib:.3f}); {elapsed:.1f} s in all")
        if args.skip_memory_check:
            print("memory check skipped: a sanitizer build holds freed memory back")
        elif after_kib > warm_kib * 1.10:
            failures.append("resident memory grew by more than 10% over the soak")
        if server.process.poll() is not None:
            failures.append(f"the server ended during the soak with {server.process.returncode}")
    finally:
        code = server.stop()
    if code != 0:
        failures.append(f"the server exited with {code}: {server.stderr[-2000:]}")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Starts the README's server (built against the installed package), talks to it as a client
would and stops it with SIGTERM. Exits 0 when every answer is right.

Usage: talk_to_server.py SERVER_EXECUTABLE
"""
import asyncio
import json
import re
import signal
import subprocess
import sys

import websockets


async def talk(url):
    async with websockets.connect(url + "/lobby") as ws:
        await ws.send('{"type":"greet","uuid":"g1","data":{"name":"Ada"}}')
        greet = json.loads(await ws.recv())
        await ws.send('{"type":"greet","uuid":"g2","data":{"name":7}}')
        rejected = json.loads(await ws.recv())
        await ws.send('{"type":"whoami","uuid":"w1"}')
        whoami = json.loads(await ws.recv())
        tick = json.loads(await asyncio.wait_for(ws.recv(), timeout=5))
    return greet, rejected, whoami, tick


def main():
    server = subprocess.Popen([sys.argv[1], "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        match = re.fullmatch(r"listening on (ws://127\.0\.0\.1:\d+)\n", line)
        if not match:
            sys.exit(f"unexpected first line {line!r}")
        greet, rejected, whoami, tick = asyncio.run(asyncio.wait_for(talk(match.group(1)), 30))
        expected = [
            (greet, {"type": "greet", "typeId": 1, "uuid": "g1",
                     "data": {"greeting": "Hello, Ada"}}),
            (rejected["data"], {"errorClass": 1, "errorMessage": "Has invalid data part",
                                "uuid": "g2"}),
            (whoami, {"type": "whoami", "typeId": 2, "uuid": "w1",
                      "data": {"address": "127.0.0.1", "path": "/lobby"}}),
            (tick, {"type": "tick", "typeId": 3, "uuid": "w1", "data": 1}),
        ]
        for got, want in expected:
            if got != want:
                sys.exit(f"got {got}, expected {want}")
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
        code = server.wait(timeout=10)
    if code != 0:
        sys.exit(f"the server exited with {code}")
    print("the README's server answers as it should")


if __name__ == "__main__":
    main()

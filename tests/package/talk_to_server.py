#!/usr/bin/python3
"""Starts the README's server (built against the installed package), talks to it as a client
would and stops it with SIGTERM. Exits 0 when every answer is right.

Usage: talk_to_server.py SERVER_EXECUTABLE
"""
import asyncio
import json
import os
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import processes  # noqa: E402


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
    server = processes.Server([sys.argv[1], "--port", "0"])
    try:
        greet, rejected, whoami, tick = asyncio.run(asyncio.wait_for(talk(server.url), 30))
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
        code = server.stop()
    if code != 0:
        sys.exit(f"the server exited with {code}: {server.stderr[-2000:]}")
    print("the README's server answers as it should")


if __name__ == "__main__":
    main()

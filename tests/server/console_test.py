#!/usr/bin/python3
"""The console page in a real browser: headless Chromium loads it from a running example server,
sends an echo and a rejected message through the page's own editor and button, and the test
reads the page's log over the DevTools protocol.

Usage: console_test.py SERVER_EXECUTABLE [--screenshot FILE] [unittest arguments]
"""
import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import RunningServer, compression_counters  # noqa: E402
import processes  # noqa: E402

SCREENSHOT = None


class DevTools:
    """One page of a headless Chromium, driven over its DevTools WebSocket."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.events = []  # the events of the enabled domains, as they came

    async def call(self, method, **params):
        self.next_id += 1
        await self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(await self.ws.recv())
            if "method" in message:
                self.events.append(message)
            elif message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message["result"]

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                                 awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    async def wait_for(self, expression, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = await self.evaluate(expression)
            if value:
                return value
            await asyncio.sleep(0.1)
        raise AssertionError(f"timed out waiting for {expression}")

    async def events_of(self, method, count, timeout=15):
        """The first `count` events `method`, once that many have come."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            events = [e["params"] for e in self.events if e["method"] == method]
            if len(events) >= count:
                return events[:count]
            await self.evaluate("0")  # events come in between the answers
            await asyncio.sleep(0.05)
        raise AssertionError(f"timed out waiting for {count} of {method}")


class ConsolePage(unittest.TestCase):
    """The example server with its console, and a headless Chromium to open it in."""
    server_args = ("--console",)

    def setUp(self):
        self.chromium = shutil.which("chromium")
        self.assertIsNotNone(self.chromium, "chromium (Debian's package) is needed")
        self.server = RunningServer(*self.server_args)
        line = self.server.process.read_line(10) or ""
        match = re.fullmatch(r"console on (http://127\.0\.0\.1:\d+/)\n", line)
        self.assertTrue(match, line)
        self.console_url = match.group(1)
        self.profile = tempfile.mkdtemp()
        self.browser = processes.start(
            [self.chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--remote-debugging-port=0", f"--user-data-dir={self.profile}",
             "--window-size=1280,860", "about:blank"],
            stdout=subprocess.DEVNULL)

    def tearDown(self):
        self.browser.stop()
        shutil.rmtree(self.profile, ignore_errors=True)
        self.assertEqual(self.server.stop(), 0, self.server.stderr)

    def page_socket(self):
        """The DevTools WebSocket of the browser's first page."""
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(port_file):
                with open(port_file) as file:
                    lines = file.read().split()
                if lines:
                    try:
                        with urllib.request.urlopen(
                                f"http://127.0.0.1:{lines[0]}/json/list", timeout=5) as reply:
                            pages = [t for t in json.load(reply) if t["type"] == "page"]
                        if pages:
                            return pages[0]["webSocketDebuggerUrl"]
                    except OSError:
                        pass
            time.sleep(0.1)
        raise AssertionError("Chromium did not open its DevTools port")

    async def open_console(self, ws):
        """The DevTools of the browser's page once it shows the console, connected."""
        page = DevTools(ws)
        await page.call("Page.enable")
        await page.call("Network.enable")
        await page.call("Page.navigate", url=self.console_url)
        await page.wait_for("document.getElementById('state')?.dataset.state === 'open'")
        return page

    @staticmethod
    async def send_through_the_page(page, echo_data):
        """An echo of `echo_data` as a person sends it, then a text of a type the server does
        not know; resolves once both replies are in the page's log."""
        await page.evaluate("""
            ((data) => {
              const kind = document.getElementById('kind');
              kind.value = 'echo';
              kind.dispatchEvent(new Event('change'));
              const editor = document.getElementById('editor');
              const message = JSON.parse(editor.value);
              message.data = data;
              editor.value = JSON.stringify(message, null, 2);
              document.getElementById('send').click();
              editor.value = '{"type": "sing", "uuid": ""}';
              document.getElementById('send').click();
            })(%s)""" % json.dumps(echo_data))
        await page.wait_for("document.querySelectorAll('#log li.received').length >= 2")


class Console(ConsolePage):
    def test_an_echo_and_a_rejected_message_sent_through_the_page(self):
        async def scenario():
            async with websockets.connect(self.page_socket(), max_size=None) as ws:
                page = await self.open_console(ws)
                kinds = await page.wait_for(
                    "Array.from(document.querySelectorAll('#kind option')).map(o => o.value)")
                # Pick a kind as a person would, write its data and press Send; then a text of
                # a type the server does not know.
                await self.send_through_the_page(page, {"text": "grüße from the console"})
                log = await page.evaluate("""
                    Array.from(document.querySelectorAll('#log li')).reverse().map(li => ({
                      kind: li.className,
                      text: li.querySelector('pre').textContent,
                      border: getComputedStyle(li).borderLeftColor}))""")
                shot = await page.call("Page.captureScreenshot", format="png")
                return kinds, log, shot["data"]

        kinds, log, screenshot = asyncio.run(asyncio.wait_for(scenario(), timeout=90))
        if SCREENSHOT:
            import base64
            with open(SCREENSHOT, "wb") as file:
                file.write(base64.b64decode(screenshot))
        self.assertEqual(kinds, ["add", "echo", "later"])
        kinds_in_log = [entry["kind"] for entry in log]
        self.assertEqual(kinds_in_log, ["note", "sent", "sent", "received", "received error"])
        sent = [json.loads(entry["text"]) for entry in log if entry["kind"] == "sent"]
        self.assertEqual([m["uuid"] for m in sent], ["console-1", "console-2"])
        echo = json.loads(log[3]["text"])
        self.assertEqual(echo, {"type": "echo", "typeId": 1, "uuid": "console-1",
                                "data": {"text": "grüße from the console"}})
        self.assertIn("\n  ", log[3]["text"], "replies are pretty-printed")
        error = json.loads(log[4]["text"])
        self.assertEqual(error["type"], "error")
        self.assertEqual(error["data"], {"errorClass": 1, "errorMessage": "Invalid type",
                                         "uuid": "console-2"})
        self.assertNotEqual(log[4]["border"], log[3]["border"], "errors in their own colour")


class CompressedConsole(ConsolePage):
    """The page's traffic with --permessage-deflate: Chromium offers the extension and
    compresses what it sends, and the server its replies, both of 128 bytes or more (the error
    carries a uuid of its own and its message)."""
    server_args = ("--console", "--permessage-deflate")

    def test_the_page_talks_compressed_both_ways(self):
        echo_data = {"text": "grüße from the console, compressed. " * 20}

        async def scenario():
            async with websockets.connect(self.page_socket(), max_size=None) as ws:
                page = await self.open_console(ws)
                await self.send_through_the_page(page, echo_data)
                log = await page.evaluate("""
                    Array.from(document.querySelectorAll('#log li')).reverse().map(li => ({
                      kind: li.className, text: li.querySelector('pre').textContent}))""")
                [handshake] = await page.events_of("Network.webSocketHandshakeResponseReceived", 1)
                frames = await page.events_of("Network.webSocketFrameReceived", 2)
                return log, handshake["response"], [f["response"]["payloadData"] for f in frames]

        log, handshake, replies = asyncio.run(asyncio.wait_for(scenario(), timeout=90))
        self.assertEqual([entry["kind"] for entry in log],
                         ["note", "sent", "sent", "received", "received error"])
        self.assertEqual(json.loads(log[3]["text"]),
                         {"type": "echo", "typeId": 1, "uuid": "console-1", "data": echo_data})
        self.assertEqual(json.loads(log[4]["text"])["data"]["errorMessage"], "Invalid type")

        headers = {name.lower(): value for name, value in handshake["headers"].items()}
        self.assertEqual(headers.get("sec-websocket-extensions"),
                         "permessage-deflate; server_no_context_takeover; "
                         "client_no_context_takeover")
        replies = [reply.encode() for reply in replies]
        self.assertTrue(all(len(reply) >= 128 for reply in replies), replies)

        counted = compression_counters(self.server.port)
        self.assertEqual(counted["received"], 2, "Chromium compresses what it sends")
        self.assertEqual(counted["sent"], 2, "both replies are long enough to go compressed")
        self.assertEqual(counted["text bytes"], sum(len(reply) for reply in replies))
        self.assertLess(counted["frame bytes"] * 2, counted["text bytes"])


class WithoutConsole(unittest.TestCase):
    def test_the_console_is_off_by_default(self):
        server = RunningServer()
        try:
            for path in ("/", "/kinds"):
                with self.subTest(path):
                    with self.assertRaises(urllib.error.HTTPError) as refused:
                        urllib.request.urlopen(f"http://127.0.0.1:{server.port}{path}", timeout=5)
                    self.assertEqual(refused.exception.code, 404)
        finally:
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    e2e_test.SERVER = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 2 and sys.argv[1] == "--screenshot":
        SCREENSHOT = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main(verbosity=2)

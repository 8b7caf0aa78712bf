#!/usr/bin/python3
"""What operators use: /healthz and /metrics on the server's port, draining, and several server
processes behind nginx.

Usage: operations_test.py SERVER_EXECUTABLE [unittest arguments, e.g. a test class name]
"""
import asyncio
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import RawClient, RunningServer, exchange, run  # noqa: E402
import processes  # noqa: E402
from processes import free_port  # noqa: E402


def http(port, request_line, headers=""):
    """Sends one plain request and returns (status, headers text, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(f"{request_line}\r\nHost: 127.0.0.1:{port}\r\n{headers}\r\n".encode())
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
    return status, head.decode(), body.decode()


def metric(text, name, labels=""):
    """The value of one sample of the Prometheus text `text`."""
    pattern = re.escape(name) + (r"\{" + re.escape(labels) + r"\}" if labels else "") + r" (\S+)"
    match = re.search("^" + pattern + "$", text, re.MULTILINE)
    if not match:
        raise AssertionError(f"no sample {name}{{{labels}}} in\n{text}")
    return float(match.group(1))


class Endpoints(unittest.TestCase):
    def setUp(self):
        self.server = RunningServer()

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0, self.server.stderr)

    def test_plain_requests_get_the_endpoints_or_an_error(self):
        rows = [
            ("health", "GET /healthz HTTP/1.1", 200, "ok\n"),
            ("health, HTTP/1.0", "GET /healthz HTTP/1.0", 200, "ok\n"),
            ("health with a query", "GET /healthz?probe=1 HTTP/1.1", 200, "ok\n"),
            ("HEAD of health: headers alone", "HEAD /healthz HTTP/1.1", 200, ""),
            ("another path", "GET /index.html HTTP/1.1", 404, None),
            ("another method", "POST /healthz HTTP/1.1", 404, None),
            ("not HTTP at all", "HELLO THERE", 400, None),
        ]
        for name, line, status, body in rows:
            with self.subTest(name):
                got_status, _, got_body = http(self.server.port, line)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)

    def test_metrics_count_the_traffic_and_pass_promtool(self):
        texts = ['{"type":"echo","uuid":"1","data":1}', '{"type":"add","uuid":"2","data":{}}',
                 '{"uuid":"3"}', "not json"]
        run(exchange(self.server.url, texts))

        async def binary():
            async with websockets.connect(self.server.url) as ws:
                await ws.send(b"\x00")
                with self.assertRaises(websockets.ConnectionClosed):
                    await ws.recv()
        run(binary())
        time.sleep(0.2)
        status, head, text = http(self.server.port, "GET /metrics HTTP/1.1")
        self.assertEqual(status, 200)
        self.assertIn("Content-Type: text/plain; version=0.0.4", head)
        self.assertEqual(metric(text, "kem_connections_accepted_total"), 2)
        self.assertEqual(metric(text, "kem_connections_open"), 0)
        self.assertEqual(metric(text, "kem_messages_received_total", 'type="echo"'), 1)
        self.assertEqual(metric(text, "kem_messages_received_total", 'type="invalid"'), 3)
        self.assertEqual(metric(text, "kem_replies_total", 'error_class="none"'), 1)
        self.assertEqual(metric(text, "kem_replies_total", 'error_class="1"'), 2)
        self.assertEqual(metric(text, "kem_replies_total", 'error_class="2"'), 1)
        self.assertEqual(metric(text, "kem_closes_total", 'code="1003"'), 1)
        self.assertEqual(metric(text, "kem_received_bytes_total"),
                         sum(len(t.encode()) for t in texts))
        self.assertGreater(metric(text, "kem_sent_bytes_total"), 0)
        self.assertIn('kem_build_info{version="', text)
        self.assertRegex(text, r'kem_event_loop_lag_seconds\{thread="0"\} ')
        promtool = shutil.which("promtool")
        self.assertIsNotNone(promtool, "promtool (Debian's prometheus) is needed")
        check = subprocess.run([promtool, "check", "metrics"], input=text, text=True,
                               capture_output=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_refusals_are_counted_by_reason(self):
        client = RawClient(self.server.port)
        client.sock.sendall(client.handshake_request().replace(
            b"\r\n\r\n", b"\r\nOrigin: http://evil.example\r\n\r\n"))
        self.assertIn("403", client.read_response_head())
        client.close()
        self.assertEqual(http(self.server.port, "GET / HTTP/1.1", "Upgrade: websocket\r\n"
                              "Connection: Upgrade\r\n")[0], 400)
        text = http(self.server.port, "GET /metrics HTTP/1.1")[2]
        self.assertEqual(metric(text, "kem_connections_refused_total", 'reason="origin"'), 1)
        self.assertEqual(metric(text, "kem_connections_refused_total", 'reason="bad_request"'), 1)


class EndpointOptions(unittest.TestCase):
    def test_endpoints_can_be_turned_off(self):
        server = RunningServer("--no-http-endpoints")
        try:
            self.assertEqual(http(server.port, "GET /healthz HTTP/1.1")[0], 404)
            self.assertEqual(http(server.port, "GET /metrics HTTP/1.1")[0], 404)
        finally:
            self.assertEqual(server.stop(), 0)

    def test_metrics_can_move_to_a_listener_of_their_own(self):
        server = RunningServer("--metrics-address", "127.0.0.1:0")
        try:
            line = server.process.read_line(10) or ""
            match = re.fullmatch(r"metrics on http://127\.0\.0\.1:(\d+)/metrics\n", line)
            self.assertTrue(match, line)
            metrics_port = int(match.group(1))
            self.assertEqual(http(server.port, "GET /metrics HTTP/1.1")[0], 404)
            self.assertEqual(http(server.port, "GET /healthz HTTP/1.1")[0], 200)
            status, _, text = http(metrics_port, "GET /metrics HTTP/1.1")
            self.assertEqual(status, 200)
            self.assertIn("kem_connections_open 0", text)
        finally:
            self.assertEqual(server.stop(), 0)

    def test_each_listener_has_its_own_routes(self):
        # The operators' listener serves /metrics and /healthz whatever the main port does, and
        # never the console.
        server = RunningServer("--metrics-address", "127.0.0.1:0", "--no-http-endpoints",
                               "--console")
        try:
            line = server.process.read_line(10) or ""
            metrics_port = int(re.fullmatch(r"metrics on http://127\.0\.0\.1:(\d+)/metrics\n",
                                            line).group(1))
            rows = [(metrics_port, "/metrics", 200), (metrics_port, "/healthz", 200),
                    (metrics_port, "/", 404), (metrics_port, "/kinds", 404),
                    (server.port, "/metrics", 404), (server.port, "/healthz", 404),
                    (server.port, "/kinds", 200)]
            for port, path, status in rows:
                with self.subTest(port=port, path=path):
                    self.assertEqual(http(port, f"GET {path} HTTP/1.1")[0], status)
        finally:
            self.assertEqual(server.stop(), 0)


class Drain(unittest.TestCase):
    def test_sigusr1_drains_while_open_connections_are_served(self):
        server = RunningServer()
        try:
            async def scenario():
                async with websockets.connect(server.url) as ws:
                    server.process.send_signal(signal.SIGUSR1)
                    time.sleep(0.3)
                    health = http(server.port, "GET /healthz HTTP/1.1")[0]
                    with self.assertRaises(websockets.InvalidStatusCode) as refused:
                        await websockets.connect(server.url)
                    await ws.send('{"type":"echo","uuid":"still","data":1}')
                    reply = json.loads(await ws.recv())
                    return health, refused.exception.status_code, reply

            health, refused, reply = run(scenario())
            self.assertEqual(health, 503)
            self.assertEqual(refused, 503)
            self.assertEqual(reply["uuid"], "still")
        finally:
            self.assertEqual(server.stop(), 0)

    def test_sigterm_lets_late_replies_finish_then_closes_with_1001(self):
        server = RunningServer("--drain-ms", "800")

        async def scenario():
            async with websockets.connect(server.url) as ws:
                await ws.send('{"type":"later","uuid":"late","data":{"ms":300}}')
                await asyncio.sleep(0.05)
                server.process.send_signal(signal.SIGTERM)
                reply = json.loads(await ws.recv())
                with self.assertRaises(websockets.ConnectionClosed) as closed:
                    await ws.recv()
                return reply, closed.exception.code

        reply, code = run(scenario())
        self.assertEqual(reply["uuid"], "late")
        self.assertEqual(code, 1001)
        self.assertEqual(server.process.wait(timeout=10), 0)
        server.stop()


NGINX_CONF = """
worker_processes 1;
daemon off;
user {user};
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
{body}
    server {{
        listen 127.0.0.1:{port};
        include {dir}/kem_location.conf;
    }}
}}
"""


def deployment_snippets():
    """The upstream/map block and the location block that docs/deployment.md shows."""
    path = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "deployment.md")
    with open(path) as doc:
        text = doc.read()
    blocks = re.findall(r"```nginx\n(.*?)```", text, re.DOTALL)
    if len(blocks) < 2:
        raise AssertionError("docs/deployment.md has no nginx configuration")
    return blocks[0], blocks[1]


def nginx_executable():
    """Debian's nginx, or None when it is not installed."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    return nginx if os.path.exists(nginx) else None


class Nginx:
    """nginx in front of the processes on `ports`, configured as docs/deployment.md shows, on a
    free port of its own, in a temporary folder."""

    def __init__(self, ports):
        self.dir = tempfile.mkdtemp()
        os.chmod(self.dir, 0o755)
        upstream, location = deployment_snippets()
        # The documented upstream lists the deployment's ports; this one's are free ones.
        servers = "".join(f"        server 127.0.0.1:{port};\n" for port in ports)
        upstream = re.sub(r"(\s*server 127\.0\.0\.1:\d+[^;]*;\n)+", "\n" + servers, upstream)
        with open(os.path.join(self.dir, "kem_location.conf"), "w") as conf:
            conf.write(location)
        self.port = free_port()
        config = os.path.join(self.dir, "nginx.conf")
        with open(config, "w") as conf:
            conf.write(NGINX_CONF.format(dir=self.dir, port=self.port, body=upstream,
                                         user="root" if os.geteuid() == 0 else "nobody"))
        self.process = processes.start([nginx_executable(), "-c", config, "-p", self.dir],
                                       stdout=subprocess.DEVNULL)
        try:
            processes.wait_for_port(self.port, self.process)
        except processes.ProcessFailed:
            self.stop()
            raise

    def stop(self):
        """Ends nginx and removes its folder; may be called again."""
        self.process.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class ScaleOut(unittest.TestCase):
    """Three server processes behind nginx, configured as docs/deployment.md shows."""
    CLIENTS = 300
    MESSAGES = 5

    def setUp(self):
        self.assertIsNotNone(nginx_executable(), "nginx (Debian's package) is needed")
        self.servers = [RunningServer("--drain-ms", "1000") for _ in range(3)]
        self.nginx = Nginx([s.port for s in self.servers])
        self.port = self.nginx.port

    def tearDown(self):
        self.nginx.stop()
        for server in self.servers:
            server.stop()

    def accepted(self):
        return [metric(http(s.port, "GET /metrics HTTP/1.1")[2],
                       "kem_connections_accepted_total") for s in self.servers]

    def test_clients_spread_over_the_processes_and_move_when_one_drains(self):
        url = f"ws://127.0.0.1:{self.port}/"
        drained = self.servers[0]

        async def client(index, connected, go_on):
            lost = []
            moved = False
            ws = await websockets.connect(url)
            connected.set_result(None)
            for m in range(self.MESSAGES):
                uuid = f"c{index}-m{m}"
                await ws.send(json.dumps({"type": "echo", "uuid": uuid, "data": index}))
                reply = json.loads(await ws.recv())
                if reply != {"type": "echo", "typeId": 1, "uuid": uuid, "data": index}:
                    lost.append((uuid, reply))
            await go_on.wait()
            # The drained process closes its clients with 1001; the others keep theirs.
            try:
                await asyncio.wait_for(ws.recv(), timeout=4)
            except asyncio.TimeoutError:
                pass
            except websockets.ConnectionClosed as closed:
                if closed.code != 1001:
                    lost.append(("close", closed.code))
                moved = True
                ws = None
                for _ in range(50):  # reconnect through nginx to a process still serving
                    try:
                        ws = await websockets.connect(url)
                        break
                    except (OSError, websockets.InvalidStatusCode, websockets.InvalidMessage):
                        await asyncio.sleep(0.1)
                if ws is None:
                    return lost + [("reconnect", index)], moved
            for m in range(self.MESSAGES):
                uuid = f"c{index}-after-{m}"
                await ws.send(json.dumps({"type": "echo", "uuid": uuid, "data": index}))
                reply = json.loads(await ws.recv())
                if reply.get("uuid") != uuid or reply.get("data") != index:
                    lost.append((uuid, reply))
            await ws.close()
            return lost, moved

        async def scenario():
            go_on = asyncio.Event()
            loop = asyncio.get_running_loop()
            connected = [loop.create_future() for _ in range(self.CLIENTS)]
            tasks = [asyncio.create_task(client(i, connected[i], go_on))
                     for i in range(self.CLIENTS)]
            await asyncio.gather(*connected)
            await asyncio.sleep(0.5)
            spread = self.accepted()
            drained.process.send_signal(signal.SIGTERM)
            await asyncio.sleep(0.3)
            go_on.set()
            results = await asyncio.gather(*tasks)
            return spread, results

        spread, results = asyncio.run(asyncio.wait_for(scenario(), timeout=120))
        print(f"connections accepted per process before the drain: {spread}")
        self.assertEqual(sum(spread), self.CLIENTS)
        for count in spread:
            self.assertGreater(count, self.CLIENTS / 10, spread)
        lost = [item for items, _ in results for item in items]
        moved = sum(1 for _, m in results if m)
        print(f"{moved} clients moved to another process after the drain")
        self.assertEqual(lost, [])
        self.assertEqual(moved, spread[0])
        self.assertEqual(drained.process.wait(timeout=10), 0)


if __name__ == "__main__":
    e2e_test.SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

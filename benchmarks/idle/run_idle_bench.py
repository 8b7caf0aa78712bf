#!/usr/bin/python3
"""Idle-connections benchmark: the example server and its peers, each with N idle connections.

The peers, each left out unless asked for: node's ws (--node-prefix), uWebSockets.js on one thread
(--peers DEST, installed there by benchmarks/peers/install.sh when missing) and Boost.Beast
on one thread (--beast).

For every N (default 0, 1000 and 10000) and every server, in rounds that alternate the servers:
the server starts on a free port of 127.0.0.1 with RLIMIT_NOFILE raised for it; kem-load-client idle
opens N idle connections, then sends echo messages one at a time over one more connection and
checks every reply; while the client holds every connection open, this script reads the server's
resident memory from /proc/PID/status and its CPU time over a short idle pause. Then the client
closes its connections and the server is stopped with SIGTERM and must exit 0.

Reported per server and N, as medians over the rounds: the time to open the N connections, the
echo round trip (p50, p99, max), the server's resident memory and its memory per idle connection,
(RSS with N - RSS with 0) / N, both taken at the same point of the same echo load, and the CPU the
server used while nothing happened. Server and client are pinned to separate CPUs when there are
at least two. Every step has a timeout, and every process this script starts is stopped when it
ends, whichever way it ends. Loopback only.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import node_peers  # noqa: E402
from processes import (ProcessFailed, Server, fail, median, raise_open_files, resident_kib,  # noqa: E402
                       run_main, split_cpus, start, write_json, proc_status_kib)

SCHEMA = "kem-idle-bench/1"
NODE_PEER_DIR = os.path.normpath(os.path.join(HERE, "..", "peers"))
UWS_PEER = os.path.normpath(os.path.join(HERE, "..", "peers", "uws_peer.js"))


def run_step(name, command, env, connections, args, log_dir, cpus):
    server_cpus, client_cpus = cpus
    server = Server(command + ["--host", "127.0.0.1", "--port", "0"], name=name, env=env,
                    log=os.path.join(log_dir, f"{name}.log"), cpus=server_cpus,
                    nofile=args.nofile, timeout=15)
    pid = server.process.pid
    rss_start = resident_kib(pid)
    client = start(
        [args.client, "idle", "--url", server.url, "--connections", str(connections),
         "--handshakes", str(args.handshakes), "--messages", str(args.messages),
         "--warmup", str(args.warmup), "--data-bytes", str(args.data_bytes),
         "--timeout", str(args.step_timeout), "--hold-seconds", str(args.step_timeout)],
        stdin=subprocess.PIPE, log=os.path.join(log_dir, f"client-{name}-{connections}.log"),
        cpus=client_cpus, nofile=args.nofile, name="kem-load-client")

    def client_failed(what):
        client.stop(signal.SIGKILL)
        fail(f"kem-load-client idle {what} against {name} with {connections} connections:\n"
             f"{client.log_text()}\n{name} log:\n{server.log_text()}")

    line = client.read_line(args.step_timeout + 15)
    if not line:
        client_failed(f"gave no figures within {args.step_timeout + 15} s" if client.poll() is None
                      else f"exited {client.wait()} before its figures")
    figures = json.loads(line)
    # Every connection is open and idle now: the client waits for its stdin to close.
    if not server.running():
        client_failed(f"saw {name} exit {server.process.returncode} while holding")
    rss = resident_kib(pid)
    hwm = proc_status_kib(pid, "VmHWM")
    cpu_before = server.process.cpu_seconds()
    time.sleep(args.idle_seconds)
    idle_cpu = (server.process.cpu_seconds() - cpu_before) / args.idle_seconds * 100
    client.stdin.close()
    try:
        code = client.wait(timeout=30)
    except subprocess.TimeoutExpired:
        client_failed("did not exit within 30 s of its stdin closing")
    if code != 0:
        client_failed(f"exited {code}")
    client.stop()
    server.stop_checked(timeout=15)
    echo = figures["echoUs"]
    return {
        "openSeconds": figures["openSeconds"],
        "opensPerSecond": figures["opensPerSecond"],
        "handshakeMsMax": figures["handshakeMs"]["max"],
        "echoP50Us": echo["p50"],
        "echoP99Us": echo["p99"],
        "echoMaxUs": echo["max"],
        "rssStartKiB": rss_start,
        "rssKiB": rss,
        "hwmKiB": hwm,
        "idleCpuPercent": idle_cpu,
    }


def node_subject(args):
    """The node peer's command and environment; installs ws into --node-prefix when missing."""
    node = shutil.which(args.node)
    if not node:
        fail(f"{args.node} not found: install node and npm (Debian: apt-get install -y nodejs "
             f"npm) or leave the node peer out with --no-node")
    with open(os.path.join(NODE_PEER_DIR, "package.json")) as package:
        pinned = json.load(package)["dependencies"]["ws"]
    prefix = os.path.abspath(args.node_prefix)
    installed_package = os.path.join(prefix, "node_modules", "ws", "package.json")
    installed = None
    if os.path.exists(installed_package):
        with open(installed_package) as package:
            installed = json.load(package).get("version")
    if installed != pinned:
        print(f"installing ws {pinned} into {prefix}", flush=True)
        try:
            result = subprocess.run([os.path.join(NODE_PEER_DIR, "install.sh"), prefix],
                                    timeout=300)
        except subprocess.TimeoutExpired:
            fail("install.sh took longer than 300 s")
        if result.returncode != 0:
            fail(f"install.sh {prefix} failed (exit {result.returncode})")
    env = dict(os.environ, NODE_PATH=os.path.join(prefix, "node_modules"))
    return [node, os.path.join(NODE_PEER_DIR, "ws_peer.js")], env


def summary(rounds):
    medians = {key: (median(r[key] for r in rounds)
                     if all(r[key] is not None for r in rounds) else None) for key in rounds[0]}
    medians["rounds"] = rounds
    return medians


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True, help="kem-websocket-server")
    parser.add_argument("--server-arg", action="append", default=[],
                        help="an argument for kem-websocket-server (repeatable), e.g. "
                             "--server-arg=--event-dispatcher=qt")
    parser.add_argument("--client", required=True, help="kem-load-client")
    parser.add_argument("--peers",
                        help="build folder uWebSockets.js is in, or is installed into with "
                             "benchmarks/peers/install.sh; without it uWebSockets.js is "
                             "left out")
    parser.add_argument("--beast", help="beast-echo-server; without it Boost.Beast is left out")
    parser.add_argument("--node-prefix",
                        help="folder the node peer's ws package is in, or is installed into "
                             "with install.sh when it is missing or not the pinned version")
    parser.add_argument("--no-node", action="store_true", help="leave the node peer out")
    parser.add_argument("--node", default="node", help="node executable (default node)")
    parser.add_argument("--connections", default="0,1000,10000",
                        help="comma-separated idle connection counts (default 0,1000,10000); "
                             "0 is added when missing, the memory per connection needs it")
    parser.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    parser.add_argument("--messages", type=int, default=1000,
                        help="echo messages measured per step (default 1000)")
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--handshakes", type=int, default=32,
                        help="opening handshakes in flight (default 32)")
    parser.add_argument("--data-bytes", type=int, default=100)
    parser.add_argument("--idle-seconds", type=float, default=1.0,
                        help="pause over which the idle server's CPU use is measured (default 1)")
    parser.add_argument("--step-timeout", type=int, default=120,
                        help="seconds the client may take to open and measure (default 120)")
    parser.add_argument("--no-pin", action="store_true",
                        help="do not pin the server and the client to separate CPUs")
    parser.add_argument("--smoke", action="store_true",
                        help="one short round with 0 and 100 connections, to check that "
                             "everything works")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    if args.smoke:
        args.connections = "0,100"
        args.rounds, args.messages, args.warmup = 1, 200, 10
        args.idle_seconds = min(args.idle_seconds, 0.2)
        args.step_timeout = min(args.step_timeout, 30)
    try:
        counts = sorted({int(n) for n in args.connections.split(",") if n.strip()} | {0})
    except ValueError:
        parser.error(f"--connections needs comma-separated numbers, not {args.connections!r}")
    if counts[0] < 0 or args.rounds < 1 or args.messages < 1 or args.idle_seconds <= 0:
        parser.error("counts must be at least 0, --rounds and --messages at least 1, "
                     "--idle-seconds above 0")
    args.counts = counts
    if not args.no_node and not args.node_prefix:
        parser.error("give --node-prefix DIR (ws is installed there when missing) or --no-node")
    # Every child gets the hard limit on open files, raised first when the largest step needs
    # more.
    try:
        args.nofile = raise_open_files(counts[-1] + 256, f"{counts[-1]} connections")
    except ProcessFailed as error:
        parser.error(str(error))
    return args


def main():
    args = parse_args()
    subjects = [("server", [args.server] + args.server_arg, None)]
    if not args.no_node:
        command, env = node_subject(args)
        subjects.append(("node-ws", command, env))
    if args.peers:
        node = shutil.which(args.node)
        if not node:
            fail(f"{args.node} not found: uWebSockets.js needs node (or leave out --peers)")
        manifest, reason = node_peers.manifest(args.peers)
        if manifest is None:
            fail(f"no uWebSockets.js: {reason}")
        subjects.append(("uws", [node, UWS_PEER, "--threads", "1"],
                         node_peers.environments(manifest)[1]))
    if args.beast:
        subjects.append(("beast", [args.beast, "--threads", "1"], None))
    # Server and client on the last two CPUs the script may use, unless --no-pin.
    cpus = (None, None) if args.no_pin else split_cpus(1, 1)
    names = [name for name, _, _ in subjects]
    rounds = {name: {n: [] for n in args.counts} for name in names}
    with tempfile.TemporaryDirectory(prefix="kem-idle-bench-") as log_dir:
        for number in range(1, args.rounds + 1):
            for connections in args.counts:
                for name, command, env in subjects:
                    figures = run_step(name, command, env, connections, args, log_dir, cpus)
                    rounds[name][connections].append(figures)
                    print(f"round {number} {name:8} {connections:6} idle: "
                          f"open {figures['openSeconds']:7.3f} s  "
                          f"echo p50 {figures['echoP50Us']:8.1f} us  "
                          f"p99 {figures['echoP99Us']:8.1f} us  "
                          f"RSS {figures['rssKiB'] / 1024:7.1f} MiB  "
                          f"idle CPU {figures['idleCpuPercent']:5.1f} %", flush=True)

    results = {}
    for name in names:
        results[name] = {}
        for connections in args.counts:
            step = summary(rounds[name][connections])
            if connections > 0:
                # Per round, against the same round's run with no idle connection.
                per_round = [(r["rssKiB"] - base["rssKiB"]) * 1024 / connections
                             for r, base in zip(rounds[name][connections], rounds[name][0])]
                step["rssBytesPerConnection"] = median(per_round)
            else:
                step["rssBytesPerConnection"] = None
            results[name][str(connections)] = step

    server_cpus, client_cpus = cpus
    report = {
        "schema": SCHEMA,
        "smoke": args.smoke,
        "machine": {"cpus": os.cpu_count(),
                    "serverCpus": sorted(server_cpus) if server_cpus else None,
                    "clientCpus": sorted(client_cpus) if client_cpus else None},
        "load": {"connections": args.counts, "messages": args.messages, "warmup": args.warmup,
                 "dataBytes": args.data_bytes, "handshakesInFlight": args.handshakes,
                 "rounds": args.rounds, "idleSeconds": args.idle_seconds},
        "results": results,
    }

    pinned = (f"server on CPU {sorted(server_cpus)[0]}, client on CPU {sorted(client_cpus)[0]}"
              if server_cpus else "not pinned")
    print(f"\nmedians over {args.rounds} round(s), {args.messages} echo messages one at a time, "
          f"{args.data_bytes}-byte data, {args.handshakes} handshakes in flight, {pinned}:")
    print(f"  {'server':8} {'idle':>6} {'open s':>8} {'opens/s':>9} {'p50 us':>9} {'p99 us':>9} "
          f"{'max us':>9} {'RSS MiB':>8} {'KiB/conn':>9} {'idle CPU':>8}")
    for name in names:
        for connections in args.counts:
            r = results[name][str(connections)]
            opens = f"{r['opensPerSecond']:9.0f}" if r["opensPerSecond"] else f"{'-':>9}"
            per_connection = (f"{r['rssBytesPerConnection'] / 1024:9.1f}"
                              if r["rssBytesPerConnection"] is not None else f"{'-':>9}")
            print(f"  {name:8} {connections:6} {r['openSeconds']:8.3f} {opens} "
                  f"{r['echoP50Us']:9.1f} {r['echoP99Us']:9.1f} {r['echoMaxUs']:9.1f} "
                  f"{r['rssKiB'] / 1024:8.1f} {per_connection} {r['idleCpuPercent']:7.1f}%")
    if args.json:
        write_json(args.json, report)


if __name__ == "__main__":
    run_main(main)

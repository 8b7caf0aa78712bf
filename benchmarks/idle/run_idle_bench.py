#!/usr/bin/python3
"""Idle-connections benchmark: the example server and its peers, each with N idle connections.

Resident memory, idle CPU and echo latency while kem-load-client idle holds N connections open.
benchmarks/README.md ("Idle connections") says what each figure means.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from drivers import (Subject, Table, add_options, left_out, medians, node_peers, numbers,  # noqa: E402
                     parse, peer_script, run_rounds, serve)
from processes import (ProcessFailed, fail, median, proc_status_kib, raise_open_files,  # noqa: E402
                       resident_kib, run_main, split_cpus, start, write_json)

SCHEMA = "kem-idle-bench/1"


def run_step(subject, connections, args, log_dir, cpus):
    server_cpus, client_cpus = cpus
    server = serve(subject, 1, args, server_cpus, log_dir, f"{subject.name}.log")
    pid = server.process.pid
    rss_start = resident_kib(pid)
    client = start(
        [args.client, "idle", "--url", server.url, "--connections", str(connections),
         "--handshakes", str(args.handshakes), "--messages", str(args.messages),
         "--warmup", str(args.warmup), "--data-bytes", str(args.data_bytes),
         "--timeout", str(args.step_timeout), "--hold-seconds", str(args.step_timeout)],
        stdin=subprocess.PIPE, cpus=client_cpus, nofile=args.nofile, name="kem-load-client",
        log=os.path.join(log_dir, f"client-{subject.name}-{connections}.log"))

    def client_failed(what):
        fail(f"kem-load-client idle {what} against {subject.name} with {connections} connections:\n"
             f"{client.log_text()}\n{subject.name} log:\n{server.log_text()}")

    line = client.read_line(args.step_timeout + 15)
    if not line:
        client_failed(f"gave no figures within {args.step_timeout + 15} s" if client.poll() is None
                      else f"exited {client.wait()} before its figures")
    figures = json.loads(line)
    # Every connection is open and idle now: the client waits for its stdin to close.
    if not server.running():
        client_failed(f"saw {subject.name} exit {server.process.returncode} while holding")
    rss, hwm = resident_kib(pid), proc_status_kib(pid, "VmHWM")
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
    return {"openSeconds": figures["openSeconds"], "opensPerSecond": figures["opensPerSecond"],
            "handshakeMsMax": figures["handshakeMs"]["max"], "echoP50Us": echo["p50"],
            "echoP99Us": echo["p99"], "echoMaxUs": echo["max"], "rssStartKiB": rss_start,
            "rssKiB": rss, "hwmKiB": hwm, "idleCpuPercent": idle_cpu}


def subjects_of(args):
    """The servers to measure; ends the benchmark when a peer asked for cannot be had."""
    port = ["--host", "127.0.0.1", "--port", "0"]
    subjects = [Subject("server", "kem-websocket-server",
                        lambda t: [args.server] + args.server_arg + port)]
    if not args.no_node:
        peers, reason = node_peers(args)
        if not peers:
            fail(f"no node peers: {reason} (or leave them out with --no-node)")
        node, ws_env, uws_env = peers
        subjects += [Subject("node-ws", "node ws", lambda t: [node, peer_script("ws")] + port,
                             ws_env),
                     Subject("uws", "uWebSockets.js", lambda t: [
                         node, peer_script("uws"), "--threads", "1"] + port, uws_env)]
    if args.beast:
        subjects.append(Subject("beast", "Boost.Beast",
                                lambda t: [args.beast, "--threads", "1"] + port))
    return subjects


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_options(parser, server={"required": True})
    parser.add_argument("--server-arg", action="append", default=[],
                        help="an argument for kem-websocket-server (repeatable), e.g. "
                             "--server-arg=--event-dispatcher=qt")
    add_options(parser, client={"required": True, "help": "kem-load-client"}, peers=True,
                beast=True, node=True)
    parser.add_argument("--no-node", action="store_true",
                        help="leave node's ws and uWebSockets.js out")
    parser.add_argument("--connections", default="0,1000,10000",
                        help="comma-separated idle connection counts (default 0,1000,10000); "
                             "0 is added when missing, the memory per connection needs it")
    add_options(parser, rounds=3, messages=1000, warmup=20, data_bytes=True)
    parser.add_argument("--handshakes", type=int, default=32,
                        help="opening handshakes in flight (default 32)")
    parser.add_argument("--idle-seconds", type=float, default=1.0,
                        help="pause over which the idle server's CPU use is measured (default 1)")
    add_options(parser, step_timeout=120, start_timeout=15, no_pin=True, smoke=True, json=True)
    args = parse(parser, {"connections": "0,100", "rounds": 1, "messages": 200, "warmup": 10,
                          "idle_seconds": 0.2, "step_timeout": 30})
    args.counts = sorted(set(numbers(args.connections, parser, "--connections")) | {0})
    if args.counts[0] < 0 or args.rounds < 1 or args.messages < 1 or args.idle_seconds <= 0:
        parser.error("counts must be at least 0, --rounds and --messages at least 1, "
                     "--idle-seconds above 0")
    # Every child gets the hard limit on open files, raised first when the largest step needs
    # more.
    try:
        args.nofile = raise_open_files(args.counts[-1] + 256, f"{args.counts[-1]} connections")
    except ProcessFailed as error:
        parser.error(str(error))
    return args


TABLE = Table(("round", 6, "s"), ("server", 8, "s"), ("idle", 6, "d"), ("open s", 8, ".3f"),
              ("opens/s", 9, ".0f"), ("p50 us", 9, ".1f"), ("p99 us", 9, ".1f"),
              ("max us", 9, ".1f"), ("RSS MiB", 8, ".1f"), ("KiB/conn", 9, ".1f"),
              ("idle CPU %", 10, ".1f"))


def show(number, name, connections, r):
    per_connection = r.get("rssBytesPerConnection")
    TABLE.row(str(number), name, connections, r["openSeconds"], r["opensPerSecond"] or None,
              r["echoP50Us"], r["echoP99Us"], r["echoMaxUs"], r["rssKiB"] / 1024,
              per_connection / 1024 if per_connection is not None else None,
              r["idleCpuPercent"])


def main():
    args = parse_args()
    subjects = {s.name: s for s in subjects_of(args)}
    left_out({"node-ws and uws": "--no-node given"} if args.no_node else {})
    # Server and client on the last two CPUs the script may use, unless --no-pin.
    cpus = (None, None) if args.no_pin else split_cpus(1, 1)
    TABLE.header()
    with tempfile.TemporaryDirectory(prefix="kem-idle-bench-") as log_dir:
        runs, _ = run_rounds(args.rounds, list(subjects), args.counts,
                             lambda name, n: run_step(subjects[name], n, args, log_dir, cpus),
                             show, rotate=False)
    results = {}
    for name in subjects:
        results[name] = {}
        for connections in args.counts:
            step = medians(runs[name][connections], list(runs[name][connections][0]))
            rounds = step.pop("rounds")
            # Per round, against the same round's run with no idle connection.
            step["rssBytesPerConnection"] = median(
                (r["rssKiB"] - base["rssKiB"]) * 1024 / connections
                for r, base in zip(rounds, runs[name][0])) if connections else None
            results[name][str(connections)] = {**step, "rounds": rounds}

    server_cpus, client_cpus = cpus
    pinned = (f"server on CPU {sorted(server_cpus)[0]}, client on CPU {sorted(client_cpus)[0]}"
              if server_cpus else "not pinned")
    print(f"\nmedians over {args.rounds} round(s), {args.messages} echo messages one at a time, "
          f"{args.data_bytes}-byte data, {args.handshakes} handshakes in flight, {pinned}:")
    TABLE.header()
    for name in subjects:
        for connections in args.counts:
            show("median", name, connections, results[name][str(connections)])
    if args.json:
        write_json(args.json, {
            "schema": SCHEMA, "smoke": args.smoke,
            "machine": {"cpus": os.cpu_count(),
                        "serverCpus": sorted(server_cpus) if server_cpus else None,
                        "clientCpus": sorted(client_cpus) if client_cpus else None},
            "load": {"connections": args.counts, "messages": args.messages,
                     "warmup": args.warmup, "dataBytes": args.data_bytes,
                     "handshakesInFlight": args.handshakes, "rounds": args.rounds,
                     "idleSeconds": args.idle_seconds},
            "results": results})


if __name__ == "__main__":
    run_main(main)

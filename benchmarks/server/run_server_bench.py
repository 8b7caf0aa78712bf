#!/usr/bin/python3
"""Server benchmark: the example server against the bare Qt WebSockets floor, in one run.

Rounds alternate the servers (example server, floor, example server, floor, ...); in each, the
server starts on a free port, kem-load-client loads it, and the server is stopped with SIGTERM
and must exit 0. Prints each server's median rate and latency over the rounds and the ratio of
the example server's rate to the floor's, and writes the figures as JSON (--json).

The floor is kem-bare-echo-server: the same echo service written directly on Qt WebSockets and
Qt's JSON classes. With --transport it also runs kem-bare-echo-server --raw, which sends each text
back unparsed: a ceiling of what Qt WebSockets and the load client allow, shown for reference.

The load client, the servers and this script share the machine's cores; the server serves on one
thread, the client spreads its connections over --threads threads.
"""

import argparse
import os
import sys
import tempfile

from run_scaling_bench import load, start_server
from processes import fail, median, run_main, split_cpus, write_json

SCHEMA = "kem-server-bench/1"


def run_round(name, command, args, log_dir):
    # With --pin the server gets the last CPU and the client the others.
    server_cpus, client_cpus = split_cpus(1) if args.pin else (None, None)
    if args.pin and not server_cpus:
        fail("--pin needs at least two CPUs")
    server = start_server(name, command, log_dir, server_cpus)
    options = {"connections": args.connections, "in-flight": args.in_flight,
               "messages": args.messages, "warmup": args.warmup, "data-bytes": args.data_bytes,
               "threads": args.threads}
    figures = load(args.client, server, options, args.timeout, client_cpus,
                   os.path.join(log_dir, f"{name}.json"))
    server.stop_checked()
    return {
        "messagesPerSecond": figures["messagesPerSecond"],
        "p50Us": figures["latencyUs"]["p50"],
        "p99Us": figures["latencyUs"]["p99"],
        # Over the whole client run, handshakes and warm-up included; 10 ms resolution.
        "serverCpuUsPerMessage": figures["serverCpu"] * 1e6 / (args.messages + args.warmup),
    }


def summary(rounds):
    keys = ("messagesPerSecond", "p50Us", "p99Us", "serverCpuUsPerMessage")
    return {**{key: median(r[key] for r in rounds) for key in keys}, "rounds": rounds}


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True, help="kem-websocket-server")
    parser.add_argument("--bare-server", required=True, help="kem-bare-echo-server")
    parser.add_argument("--client", required=True, help="kem-load-client")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per server (default 5)")
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--in-flight", type=int, default=32)
    parser.add_argument("--messages", type=int, default=200000,
                        help="measured messages per round (default 200000)")
    parser.add_argument("--warmup", type=int, default=20000)
    parser.add_argument("--data-bytes", type=int, default=100)
    parser.add_argument("--threads", type=int, default=4, help="load client threads (default 4)")
    parser.add_argument("--timeout", type=int, default=120,
                        help="seconds after which the client counts replies as lost (default 120)")
    parser.add_argument("--pin", action="store_true",
                        help="run the server on the last CPU and the client on the others")
    parser.add_argument("--transport", action="store_true",
                        help="also run the floor with --raw (text sent back unparsed)")
    parser.add_argument("--smoke", action="store_true",
                        help="one short round (3000 messages) to check that everything works")
    parser.add_argument("--target", type=float, default=0.90,
                        help="ratio the example server should reach (default 0.90)")
    parser.add_argument("--fail-below-target", action="store_true",
                        help="exit 3 when the ratio misses --target")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    if args.smoke:
        args.rounds, args.messages, args.warmup = 1, 3000, 500
        args.timeout = min(args.timeout, 30)
    return args


def main():
    args = parse_args()
    subjects = [("server", [args.server]), ("floor", [args.bare_server])]
    if args.transport:
        subjects.append(("transport", [args.bare_server, "--raw"]))
    rounds = {name: [] for name, _ in subjects}
    with tempfile.TemporaryDirectory(prefix="kem-server-bench-") as log_dir:
        for number in range(1, args.rounds + 1):
            for name, command in subjects:
                figures = run_round(name, command, args, log_dir)
                rounds[name].append(figures)
                print(f"round {number} {name:9} {figures['messagesPerSecond']:9.0f} msg/s  "
                      f"p50 {figures['p50Us']:8.1f} us  p99 {figures['p99Us']:8.1f} us  "
                      f"server CPU {figures['serverCpuUsPerMessage']:5.2f} us/msg", flush=True)

    results = {name: summary(rounds[name]) for name, _ in subjects}
    ratio = results["server"]["messagesPerSecond"] / results["floor"]["messagesPerSecond"]
    # Server CPU time per message, floor over server: steadier than the rates on a busy machine,
    # as it does not depend on how much CPU the server got.
    cpu_ratio = (results["floor"]["serverCpuUsPerMessage"] /
                 results["server"]["serverCpuUsPerMessage"])
    round_ratios = [s["messagesPerSecond"] / f["messagesPerSecond"]
                    for s, f in zip(rounds["server"], rounds["floor"])]
    report = {
        "schema": SCHEMA,
        "smoke": args.smoke,
        "machine": {"cpus": os.cpu_count(), "sharedCores": True},
        "load": {"connections": args.connections, "inFlight": args.in_flight,
                 "messages": args.messages, "warmup": args.warmup,
                 "dataBytes": args.data_bytes, "clientThreads": args.threads,
                 "rounds": args.rounds, "pinned": args.pin},
        "results": results,
        "ratio": ratio,
        "roundRatios": round_ratios,
        "cpuRatio": cpu_ratio,
        "target": args.target,
        "meetsTarget": ratio >= args.target,
    }

    print(f"\nmedians over {args.rounds} round(s), {args.messages} messages each, "
          f"{args.connections} connections x {args.in_flight} in flight, "
          f"{args.data_bytes}-byte data, {os.cpu_count()} CPUs shared by client and server:")
    for name, _ in subjects:
        r = results[name]
        print(f"  {name:9} {r['messagesPerSecond']:9.0f} msg/s  p50 {r['p50Us']:8.1f} us  "
              f"p99 {r['p99Us']:8.1f} us  server CPU {r['serverCpuUsPerMessage']:5.2f} us/msg")
    verdict = "meets" if report["meetsTarget"] else "misses"
    print(f"  ratio server/floor {ratio:.3f} ({verdict} the target {args.target:.2f}); "
          f"per round: {', '.join(f'{x:.3f}' for x in round_ratios)}")
    print(f"  server CPU per message, floor/server: {cpu_ratio:.3f}")
    if args.json:
        write_json(args.json, report)
    if args.fail_below_target and not report["meetsTarget"]:
        sys.exit(3)


if __name__ == "__main__":
    run_main(main)

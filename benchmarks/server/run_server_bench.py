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
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SCHEMA = "kem-server-bench/1"
LISTEN_PREFIX = "listening on "


def fail(message):
    print(f"run_server_bench: {message}", file=sys.stderr)
    sys.exit(1)


def cpu_seconds(pid):
    """User plus system CPU time of a running process, from /proc."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


class Server:
    """One server process on a free port of 127.0.0.1."""

    def __init__(self, command, log_dir, name, cpus=None):
        self.command = command
        self.log_path = os.path.join(log_dir, f"{name}.log")
        self.log = open(self.log_path, "w+")
        self.process = subprocess.Popen(
            command + ["--host", "127.0.0.1", "--port", "0"],
            stdout=subprocess.PIPE, stderr=self.log, text=True,
            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        self.url = self._read_url(timeout=10)

    def _read_url(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                line = self.process.stdout.readline()
                if line.startswith(LISTEN_PREFIX):
                    return line[len(LISTEN_PREFIX):].strip()
                if not line and self.process.poll() is not None:
                    break
        self.process.kill()
        self.process.wait()
        fail(f"{' '.join(self.command)} did not print '{LISTEN_PREFIX}ws://HOST:PORT' "
             f"(exit {self.process.returncode}); its log:\n{self.log_text()}")

    def log_text(self):
        self.log.flush()
        with open(self.log_path) as log:
            return log.read()[-4000:]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            fail(f"{' '.join(self.command)} did not exit within 10 s of SIGTERM")
        if code != 0:
            fail(f"{' '.join(self.command)} exited {code} on SIGTERM; its log:\n{self.log_text()}")
        self.log.close()


def pinning(args):
    """CPUs for the server and for the client with --pin: the server gets the last one."""
    if not args.pin:
        return None, None
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        fail("--pin needs at least two CPUs")
    return {cpus[-1]}, set(cpus[:-1])


def run_round(name, command, args, log_dir):
    server_cpus, client_cpus = pinning(args)
    server = Server(command, log_dir, name, server_cpus)
    figures_path = os.path.join(log_dir, f"{name}.json")
    client = [args.client, "--url", server.url,
              "--connections", str(args.connections), "--in-flight", str(args.in_flight),
              "--messages", str(args.messages), "--warmup", str(args.warmup),
              "--data-bytes", str(args.data_bytes), "--threads", str(args.threads),
              "--timeout", str(args.timeout), "--json", figures_path]
    cpu_before = cpu_seconds(server.process.pid)
    result = subprocess.run(
        client, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=(lambda: os.sched_setaffinity(0, client_cpus)) if client_cpus else None)
    cpu_after = cpu_seconds(server.process.pid)
    if result.returncode != 0:
        server.process.kill()
        server.process.wait()
        fail(f"load client failed against {name} (exit {result.returncode}):\n"
             f"{result.stdout}{result.stderr}server log:\n{server.log_text()}")
    server.stop()
    with open(figures_path) as figures_file:
        figures = json.load(figures_file)
    total = args.messages + args.warmup
    return {
        "messagesPerSecond": figures["messagesPerSecond"],
        "p50Us": figures["latencyUs"]["p50"],
        "p99Us": figures["latencyUs"]["p99"],
        # Over the whole client run, handshakes and warm-up included; 10 ms resolution.
        "serverCpuUsPerMessage": (cpu_after - cpu_before) * 1e6 / total,
    }


def summary(rounds):
    return {
        "messagesPerSecond": statistics.median(r["messagesPerSecond"] for r in rounds),
        "p50Us": statistics.median(r["p50Us"] for r in rounds),
        "p99Us": statistics.median(r["p99Us"] for r in rounds),
        "serverCpuUsPerMessage": statistics.median(r["serverCpuUsPerMessage"] for r in rounds),
        "rounds": rounds,
    }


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
        with open(args.json, "w") as out:
            json.dump(report, out, indent=2)
            out.write("\n")
        print(f"  figures written to {args.json}")
    if args.fail_below_target and not report["meetsTarget"]:
        sys.exit(3)


if __name__ == "__main__":
    main()

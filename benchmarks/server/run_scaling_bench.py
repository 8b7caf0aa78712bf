#!/usr/bin/python3
"""Thread-scaling benchmark: the example server on 1 and 4 threads against the Beast peer.

Four subjects: kem-websocket-server --threads 1 and --threads 4, beast-echo-server --threads 1 and
--threads 4. Each always runs on the same 4 CPUs (sched_setaffinity), whatever its thread count;
kem-load-client and this script run on the other CPUs, so the client never takes CPU time from the
server. The machine needs at least 8 CPUs; with fewer the benchmark is skipped and reports no
figure.

In every round each subject runs once, in the order kem 1, beast 1, kem 4, beast 4, so that the two
servers of equal thread count run next to each other in time. Each run starts the server on a free
port of 127.0.0.1, loads it with 256 connections x 4 messages in flight of 100-byte data (the
client checks every reply), and stops it with SIGTERM, after which it must exit 0 within 10 s; one
that does not is killed, the benchmark goes on (its figures were measured in full), and the script
exits 1 at the end, after the report. Prints each subject's median rate and latency over the
rounds, the scaling kem(4)/kem(1) and the comparison kem(4)/beast(4), and writes the figures as
JSON (--json).

Besides the rates, each run records the server's CPU time per message and how many CPUs' worth of
time the client used: a client that used nearly all of its threads was the limit, not the server.

Every step has a timeout, and every process this script starts is stopped when it ends, whichever
way it ends. Loopback only.
"""

import argparse
import json
import os
import resource
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_processes import reaped, start, stop_all  # noqa: E402

SCHEMA = "kem-scaling-bench/1"
LISTEN_PREFIX = "listening on "
SERVER_CPUS = 4
MIN_CPUS = 8
# The scaling the example server aims at, and the ratio to the Beast peer it aims to exceed.
SCALING_TARGET = 3.0
PEER_TARGET = 1.0


def fail(message):
    stop_all()
    print(f"run_scaling_bench: {message}", file=sys.stderr)
    sys.exit(1)


def cpu_seconds(pid):
    """User plus system CPU time of a running process and its threads, from /proc."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime


def children_cpu_seconds():
    """User plus system CPU time of every child reaped so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def pinned(cpus):
    return lambda: os.sched_setaffinity(0, cpus)


class Server:
    """One server under test on a free port of 127.0.0.1, on the server CPUs."""

    def __init__(self, name, command, log_dir, cpus):
        self.name = name
        self.command = command
        self.log_path = os.path.join(log_dir, f"{name}.log")
        self.log = open(self.log_path, "a+")
        self.log.write(f"--- {' '.join(command)}\n")
        self.log.flush()
        self.process = start(command + ["--host", "127.0.0.1", "--port", "0"],
                             stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL,
                             text=True, preexec_fn=pinned(cpus))
        self.url = self._read_url(timeout=10)

    def _read_url(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                line = self.process.stdout.readline()
                if line.startswith(LISTEN_PREFIX):
                    return line[len(LISTEN_PREFIX):].strip()
                if not line:
                    break
        fail(f"{self.name} did not print '{LISTEN_PREFIX}ws://HOST:PORT' within {timeout} s; "
             f"its log:\n{self.log_text()}")

    def log_text(self):
        self.log.flush()
        with open(self.log_path) as log:
            return log.read()[-4000:]

    def stop(self):
        """Stops the server with SIGTERM; what went wrong, or None when it exited 0 in time.
        A server still running 10 s after SIGTERM is killed."""
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=10)
            problem = None if code == 0 else f"exited {code} on SIGTERM"
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            problem = "did not exit within 10 s of SIGTERM and was killed"
        reaped(self.process)
        if problem:
            problem += f"; its log ends:\n{self.log_text()[-1000:]}"
        self.log.close()
        return problem


def run_one(name, command, args, log_dir, server_cpus, client_cpus):
    server = Server(name, command, log_dir, server_cpus)
    figures_path = os.path.join(log_dir, f"{name}.json")
    client_command = [
        args.client, "--url", server.url,
        "--connections", str(args.connections), "--in-flight", str(args.in_flight),
        "--messages", str(args.messages), "--warmup", str(args.warmup),
        "--data-bytes", str(args.data_bytes), "--threads", str(args.client_threads),
        "--timeout", str(args.timeout), "--json", figures_path]
    server_cpu_before = cpu_seconds(server.process.pid)
    client_cpu_before = children_cpu_seconds()
    began = time.monotonic()
    client = start(client_command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                   stdin=subprocess.DEVNULL, text=True, preexec_fn=pinned(client_cpus))
    try:
        # The client ends itself after --timeout seconds; the margin covers its start and exit.
        output, _ = client.communicate(timeout=args.timeout + 15)
    except subprocess.TimeoutExpired:
        fail(f"kem-load-client did not end within {args.timeout + 15} s against {name}")
    wall = time.monotonic() - began
    reaped(client)
    server_cpu = cpu_seconds(server.process.pid) - server_cpu_before
    client_cpu = children_cpu_seconds() - client_cpu_before
    if client.returncode != 0:
        fail(f"load client failed against {name} (exit {client.returncode}):\n{output}"
             f"server log:\n{server.log_text()}")
    stop_problem = server.stop()
    with open(figures_path) as figures_file:
        figures = json.load(figures_file)
    total = args.messages + args.warmup
    return {
        "messagesPerSecond": figures["messagesPerSecond"],
        "p50Us": figures["latencyUs"]["p50"],
        "p99Us": figures["latencyUs"]["p99"],
        # Over the client's whole run, handshakes and warm-up included; 10 ms resolution.
        "serverCpuUsPerMessage": server_cpu * 1e6 / total,
        "serverCpusBusy": server_cpu / wall,
        "clientCpusBusy": client_cpu / wall,
        # The load was measured in full, so the figures stand; the failure is reported apart.
        "stopProblem": stop_problem,
    }


def summary(rounds):
    keys = ["messagesPerSecond", "p50Us", "p99Us", "serverCpuUsPerMessage", "serverCpusBusy",
            "clientCpusBusy"]
    result = {key: statistics.median(r[key] for r in rounds) for key in keys}
    result["rounds"] = rounds
    return result


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True, help="kem-websocket-server")
    parser.add_argument("--beast", required=True, help="beast-echo-server")
    parser.add_argument("--client", required=True, help="kem-load-client")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per subject (default 3)")
    parser.add_argument("--connections", type=int, default=256)
    parser.add_argument("--in-flight", type=int, default=4)
    parser.add_argument("--messages", type=int, default=500000,
                        help="measured messages per run (default 500000)")
    parser.add_argument("--warmup", type=int, default=50000)
    parser.add_argument("--data-bytes", type=int, default=100)
    parser.add_argument("--client-threads", type=int, default=8,
                        help="load client threads (default 8, at most one per client CPU)")
    parser.add_argument("--timeout", type=int, default=60,
                        help="seconds a client run may take before it fails (default 60)")
    parser.add_argument("--smoke", action="store_true",
                        help="one short round (5000 messages) to check that everything works")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    if args.smoke:
        args.rounds, args.messages, args.warmup = 1, 5000, 1000
        args.timeout = min(args.timeout, 30)
    if args.rounds < 1 or args.messages < 1 or args.warmup < 0 or args.client_threads < 1:
        parser.error("--rounds, --messages and --client-threads need at least 1, --warmup 0")
    return args


def write_json(path, report):
    with open(path, "w") as out:
        json.dump(report, out, indent=2)
        out.write("\n")
    print(f"  figures written to {path}")


def main():
    args = parse_args()
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda number, frame: fail(f"stopped by signal {number}"))

    cpus = sorted(os.sched_getaffinity(0))
    # Other work on the machine shows in the load average; the figures mean little when it is high.
    machine = {"cpus": len(cpus), "loadAverageBefore": list(os.getloadavg())}
    if len(cpus) < MIN_CPUS:
        print(f"run_scaling_bench: needs at least {MIN_CPUS} cores, skipped "
              f"(this process may use {len(cpus)})")
        if args.json:
            write_json(args.json, {"schema": SCHEMA, "smoke": args.smoke, "machine": machine,
                                   "skipped": f"needs at least {MIN_CPUS} cores"})
        return
    server_cpus, client_cpus = set(cpus[-SERVER_CPUS:]), set(cpus[:-SERVER_CPUS])
    args.client_threads = min(args.client_threads, len(client_cpus))
    # This script waits most of the time, but not on the server's CPUs either.
    os.sched_setaffinity(0, client_cpus)
    machine.update({"serverCpus": sorted(server_cpus), "clientCpus": sorted(client_cpus)})

    subjects = [
        ("kem-1", [args.server, "--threads", "1"]),
        ("beast-1", [args.beast, "--threads", "1"]),
        ("kem-4", [args.server, "--threads", "4"]),
        ("beast-4", [args.beast, "--threads", "4"]),
    ]
    rounds = {name: [] for name, _ in subjects}
    problems = []
    print(f"{args.connections} connections x {args.in_flight} in flight, {args.data_bytes}-byte "
          f"data, {args.messages} messages per run; servers on CPUs {sorted(server_cpus)}, "
          f"client ({args.client_threads} threads) on {sorted(client_cpus)}", flush=True)
    with tempfile.TemporaryDirectory(prefix="kem-scaling-bench-") as log_dir:
        for number in range(1, args.rounds + 1):
            for name, command in subjects:
                figures = run_one(name, command, args, log_dir, server_cpus, client_cpus)
                rounds[name].append(figures)
                print(f"round {number} {name:8} {figures['messagesPerSecond']:9.0f} msg/s  "
                      f"p50 {figures['p50Us']:8.1f} us  p99 {figures['p99Us']:8.1f} us  "
                      f"server {figures['serverCpuUsPerMessage']:5.2f} us/msg on "
                      f"{figures['serverCpusBusy']:4.2f} CPUs, client on "
                      f"{figures['clientCpusBusy']:4.2f} CPUs", flush=True)
                if figures["stopProblem"]:
                    problems.append(f"round {number} {name}: {figures['stopProblem']}")
                    print(f"round {number} {name:8} {figures['stopProblem']}", flush=True)

    machine["loadAverageAfter"] = list(os.getloadavg())
    results = {name: summary(rounds[name]) for name, _ in subjects}
    rate = {name: results[name]["messagesPerSecond"] for name, _ in subjects}
    ratios = {
        "kem4OverKem1": rate["kem-4"] / rate["kem-1"],
        "kem4OverBeast4": rate["kem-4"] / rate["beast-4"],
        "beast4OverBeast1": rate["beast-4"] / rate["beast-1"],
        "kem1OverBeast1": rate["kem-1"] / rate["beast-1"],
    }
    round_ratios = {
        "kem4OverKem1": [b["messagesPerSecond"] / a["messagesPerSecond"]
                         for a, b in zip(rounds["kem-1"], rounds["kem-4"])],
        "kem4OverBeast4": [a["messagesPerSecond"] / b["messagesPerSecond"]
                           for a, b in zip(rounds["kem-4"], rounds["beast-4"])],
    }
    report = {
        "schema": SCHEMA,
        "smoke": args.smoke,
        "machine": machine,
        "load": {"connections": args.connections, "inFlight": args.in_flight,
                 "messages": args.messages, "warmup": args.warmup, "dataBytes": args.data_bytes,
                 "clientThreads": args.client_threads, "rounds": args.rounds,
                 "serverCpus": SERVER_CPUS},
        "results": results,
        "ratios": ratios,
        "roundRatios": round_ratios,
        "targets": {"kem4OverKem1": SCALING_TARGET, "kem4OverBeast4": PEER_TARGET},
        "stopProblems": problems,
        "meetsTargets": {"kem4OverKem1": ratios["kem4OverKem1"] >= SCALING_TARGET,
                         "kem4OverBeast4": ratios["kem4OverBeast4"] > PEER_TARGET},
    }

    print(f"\nmedians over {args.rounds} round(s), all on the same {SERVER_CPUS} server CPUs "
          f"(load average {machine['loadAverageBefore'][0]:.1f} before, "
          f"{machine['loadAverageAfter'][0]:.1f} after):")
    for name, _ in subjects:
        r = results[name]
        print(f"  {name:8} {r['messagesPerSecond']:9.0f} msg/s  p50 {r['p50Us']:8.1f} us  "
              f"p99 {r['p99Us']:8.1f} us  server {r['serverCpuUsPerMessage']:5.2f} us/msg")
    verdict = {True: "meets", False: "misses"}
    per_round = {key: ", ".join(f"{x:.2f}" for x in values) for key, values in round_ratios.items()}
    print(f"  kem(4)/kem(1)     {ratios['kem4OverKem1']:.2f} "
          f"({verdict[report['meetsTargets']['kem4OverKem1']]} the target {SCALING_TARGET:.1f}); "
          f"per round: {per_round['kem4OverKem1']}")
    print(f"  kem(4)/beast(4)   {ratios['kem4OverBeast4']:.2f} "
          f"({verdict[report['meetsTargets']['kem4OverBeast4']]} the target: above "
          f"{PEER_TARGET:.1f}); per round: {per_round['kem4OverBeast4']}")
    print(f"  beast(4)/beast(1) {ratios['beast4OverBeast1']:.2f}, "
          f"kem(1)/beast(1) {ratios['kem1OverBeast1']:.2f}")
    if args.smoke:
        print("  (smoke run: too short for its figures to mean anything)")
    if args.json:
        write_json(args.json, report)
    if problems:
        print(f"run_scaling_bench: {len(problems)} server(s) did not stop cleanly on SIGTERM:",
              file=sys.stderr)
        for problem in problems:
            print(f"  {problem.splitlines()[0]}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Throughput benchmark: the example server against uWebSockets.js, node's ws and Boost.Beast.

Rows, each a load of kem-load-client on servers with a given number of serving threads:
  1t/16x32/100B   1 thread, 16 connections x 32 messages in flight, 100-byte data
  1t/256x4/100B   1 thread, 256 x 4, 100-byte data
  1t/16x4/64KiB   1 thread, 16 x 4, 64 KiB data (a 25th of --messages and --warmup)
  4t/256x4/100B   4 threads, 256 x 4, 100-byte data
  4t/16x32/100B   4 threads, 16 x 32, 100-byte data
Subjects, each answering "echo" messages alike:
  kem    kem-websocket-server --threads T (--server)
  uws    benchmarks/peers/uws_peer.js --threads T: uWebSockets.js, on T > 1 one App per
         worker thread on one port (SO_REUSEPORT)
  ws     benchmarks/peers/ws_peer.js: node's ws, 1-thread rows only
  beast  beast-echo-server --threads T (--beast), one io_context per thread
The node peers come from --peers DEST, installed there by benchmarks/peers/install.sh when
missing; a subject that is not there is left out and the report says why.

Every server runs on the same up to 4 CPUs (sched_setaffinity), whatever its thread count;
kem-load-client and this script run on the other CPUs, so the client never takes CPU time from the
server. A row with T threads needs T server CPUs and 4 client CPUs; on a machine with fewer the
row is skipped, says so, and reports no figure. In every round each row runs every subject once,
one after the other, so that the subjects of a row run next to each other in time. Each run starts
the server on a free port of 127.0.0.1, loads it (the client checks every reply), and stops it
with SIGTERM, after which it must exit 0 within 10 s; one that does not is killed, the benchmark
goes on (its figures were measured in full), and the script exits 1 at the end, after the report.
Prints each subject's median rate and latency per row and the ratios of kem's rate to each peer's,
and writes the figures as JSON (--json).

Besides the rates, each run records the server's CPU time per message and how many CPUs' worth of
time the client used: a client that used nearly all of its threads was the limit, not the server.
For uWebSockets.js on several threads it records how many connections each thread got.

System calls per message: after the rounds, kem and uWebSockets.js run the 4t/256x4/100B load
once more with `strace -c -f` attached to the server from before the client connects until it has
closed again; the calls counted, over all the server's threads, divided by the messages answered
(--syscall-messages plus the warm-up). The connections' handshakes and closes are counted too,
a few calls each against hundreds of thousands of messages. strace stops the server at every call,
so the server runs slower and may read more at a time than unobserved: compare the two subjects,
not the figure with an unobserved run.

Every step has a timeout, and every process this script starts is stopped when it ends, whichever
way it ends. Loopback only.
"""

import argparse
import json
import os
import re
import resource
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
from processes import Server, fail, median, run_main, say, start, write_json  # noqa: E402

SCHEMA = "kem-scaling-bench/2"
PEERS_DIR = os.path.normpath(os.path.join(HERE, "..", "peers"))
SERVER_CPUS = 4
MIN_CLIENT_CPUS = 4
# The scaling the example server aims at, and the ratio to the Beast peer it aims to exceed.
SCALING_TARGET = 3.0
PEER_TARGET = 1.0
SYSCALL_ROW = "4t/256x4/100B"
SYSCALL_SUBJECTS = ("kem", "uws")
# What the uWebSockets.js peer says at exit for every serving thread.
SERVED_LINE = re.compile(r"^thread (\d+): (\d+) connections, (\d+) messages$", re.M)
STRACE_ATTACHED = re.compile(r"Process \d+ attached(?: with (\d+) threads)?")


class Row:
    def __init__(self, threads, connections, in_flight, data_bytes, messages_divisor=1):
        self.threads = threads
        self.connections = connections
        self.in_flight = in_flight
        self.data_bytes = data_bytes
        self.messages_divisor = messages_divisor
        size = f"{data_bytes // 1024}KiB" if data_bytes >= 1024 else f"{data_bytes}B"
        self.name = f"{threads}t/{connections}x{in_flight}/{size}"


ROWS = [Row(1, 16, 32, 100), Row(1, 256, 4, 100), Row(1, 16, 4, 64 * 1024, 25),
        Row(4, 256, 4, 100), Row(4, 16, 32, 100)]


class Subject:
    def __init__(self, name, label, command, env=None, threads=None):
        self.name = name
        self.label = label
        self.command = command  # a function of the thread count
        self.env = env
        self.threads = threads  # the thread counts it serves on; None: any


def children_cpu_seconds():
    """User plus system CPU time of every child reaped so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def start_server(name, command, log_dir, cpus, env=None):
    """A server under test on a free port of 127.0.0.1, its log in log_dir."""
    return Server(command + ["--host", "127.0.0.1", "--port", "0"], name=name, env=env,
                  log=os.path.join(log_dir, f"{name.replace('/', '-')}.log"), cpus=cpus)


def load(client, server, load_options, timeout, cpus, figures_path):
    """Runs kem-load-client against server with load_options (connections, in flight,
    messages, warm-up, data bytes and threads, by option name) to its end; the benchmark ends
    when it fails. Its figures, with the server's and the client's CPU time over the run."""
    command = [client, "echo", "--url", server.url, "--timeout", str(timeout),
               "--json", figures_path]
    for option, value in load_options.items():
        command += [f"--{option}", str(value)]
    server_cpu, client_cpu = server.process.cpu_seconds(), children_cpu_seconds()
    began = time.monotonic()
    process = start(command, cpus=cpus, name="kem-load-client")
    # The client ends itself after --timeout seconds; the margin covers its start and exit.
    output = process.finish(timeout + 15)
    if process.returncode != 0:
        fail(f"load client failed against {server.name} (exit {process.returncode}):\n{output}"
             f"{process.log_text()}server log:\n{server.log_text()}")
    wall = time.monotonic() - began
    with open(figures_path) as figures_file:
        figures = json.load(figures_file)
    figures.update(serverCpu=server.process.cpu_seconds() - server_cpu, wall=wall,
                   clientCpu=children_cpu_seconds() - client_cpu)
    return figures


def row_options(row, args, messages, warmup):
    return {"connections": row.connections, "in-flight": row.in_flight, "messages": messages,
            "warmup": warmup, "data-bytes": row.data_bytes, "threads": args.client_threads}


def row_load(row, args):
    """The measured messages and the warm-up of one run of a row."""
    return (max(1, args.messages // row.messages_divisor),
            args.warmup // row.messages_divisor)


def run_one(subject, row, args, log_dir, server_cpus, client_cpus):
    name = f"{subject.name}/{row.name}"
    server = start_server(name, subject.command(row.threads), log_dir, server_cpus, subject.env)
    messages, warmup = row_load(row, args)
    figures = load(args.client, server, row_options(row, args, messages, warmup), args.timeout,
                   client_cpus, os.path.join(log_dir, f"{name.replace('/', '-')}.json"))
    problem = server.process.stop_problem()
    served = [(int(c), int(m)) for _, c, m in SERVED_LINE.findall(server.process.log_text(None))]
    result = {
        "messagesPerSecond": figures["messagesPerSecond"],
        "p50Us": figures["latencyUs"]["p50"],
        "p99Us": figures["latencyUs"]["p99"],
        # Over the client's whole run, handshakes and warm-up included; 10 ms resolution.
        "serverCpuUsPerMessage": figures["serverCpu"] * 1e6 / (messages + warmup),
        "serverCpusBusy": figures["serverCpu"] / figures["wall"],
        "clientCpusBusy": figures["clientCpu"] / figures["wall"],
        # The load was measured in full, so the figures stand; the failure is reported apart.
        "stopProblem": problem,
    }
    if len(served) > 1:
        result["threadConnections"] = [connections for connections, _ in served]
    return result


def strace_summary(path):
    """{syscall: calls} and the total from the table strace -c wrote to path."""
    calls, total = {}, None
    with open(path) as summary:
        for line in summary:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(fields) < 5 or not fields[3].isdigit():
                continue
            if fields[-1] == "total":
                total = int(fields[3])
            else:
                calls[fields[-1]] = int(fields[3])
    return calls, total if total is not None else sum(calls.values())


def count_syscalls(subject, row, args, log_dir, server_cpus, client_cpus):
    """One run of row on subject with strace -c -f attached to the server; the calls per
    message."""
    name = f"{subject.name}/{row.name}/strace"
    server = start_server(name, subject.command(row.threads), log_dir, server_cpus, subject.env)
    pid = server.process.pid
    base = os.path.join(log_dir, name.replace("/", "-"))
    tracer = start([args.strace, "-c", "-f", "-o", f"{base}.strace", "-p", str(pid)],
                   stdout=subprocess.DEVNULL, log=f"{base}.strace-log", cpus=client_cpus)
    # strace says "Process N attached with T threads" once it traces them all, or "Process N
    # attached" for a process of one thread; the load starts once every thread is traced.
    threads = len(os.listdir(f"/proc/{pid}/task"))
    deadline = time.monotonic() + 10
    while True:
        said = STRACE_ATTACHED.search(tracer.log_text(None))
        attached = int(said.group(1) or 1) if said else 0
        if attached >= threads:
            break
        if tracer.poll() is not None or time.monotonic() > deadline:
            fail(f"strace attached to {attached} of the {threads} threads of {name}:\n"
                 f"{tracer.log_text()}")
        time.sleep(0.05)
    messages, warmup = args.syscall_messages, args.warmup // row.messages_divisor
    rate = load(args.client, server, row_options(row, args, messages, warmup), args.timeout,
                client_cpus, f"{base}.json")["messagesPerSecond"]
    # The client has closed every connection: strace detaches on SIGINT and writes its table.
    if tracer.stop(signal.SIGINT, timeout=30) is None:
        fail(f"strace did not detach from {name} within 30 s of SIGINT")
    stop_problem = server.process.stop_problem()
    calls, total = strace_summary(f"{base}.strace")
    answered = messages + warmup
    top = sorted(calls.items(), key=lambda item: -item[1])[:6]
    return {
        "syscalls": total,
        "messages": answered,
        "connections": row.connections,
        "syscallsPerMessage": total / answered,
        "perMessage": {call: count / answered for call, count in top},
        "messagesPerSecondTraced": rate,
        "stopProblem": stop_problem,
    }


def summary(rounds):
    keys = ["messagesPerSecond", "p50Us", "p99Us", "serverCpuUsPerMessage", "serverCpusBusy",
            "clientCpusBusy"]
    result = {key: median(r[key] for r in rounds) for key in keys}
    result["rounds"] = rounds
    return result


def subjects_of(args):
    """The subjects that can run, and the reasons the others cannot."""
    subjects = [Subject("kem", "kem-websocket-server",
                        lambda threads: [args.server, "--threads", str(threads)])]
    left_out = {}
    node = shutil.which(args.node)
    manifest, reason = node_peers.manifest(args.peers) if node else (None, f"{args.node} not found")
    if manifest:
        ws_env, uws_env = node_peers.environments(manifest)
        subjects.append(Subject(
            "uws", "uWebSockets.js",
            lambda threads: [node, os.path.join(PEERS_DIR, "uws_peer.js"),
                             "--threads", str(threads)], uws_env))
        subjects.append(Subject(
            "ws", "node ws",
            lambda threads: [node, os.path.join(PEERS_DIR, "ws_peer.js")],
            ws_env, (1,)))
    else:
        left_out.update({"uws": reason, "ws": reason})
    if args.beast:
        subjects.append(Subject("beast", "Boost.Beast",
                                lambda threads: [args.beast, "--threads", str(threads)]))
    else:
        left_out["beast"] = "no --beast given"
    return subjects, left_out


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True, help="kem-websocket-server")
    parser.add_argument("--beast", help="beast-echo-server (left out when not given)")
    parser.add_argument("--peers", help="build folder the node peers are in, or are installed "
                                        "into with benchmarks/peers/install.sh")
    parser.add_argument("--node", default="node", help="node executable (default node)")
    parser.add_argument("--client", required=True, help="kem-load-client")
    parser.add_argument("--rows", default=",".join(row.name for row in ROWS),
                        help="comma-separated rows to run (default all)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per subject (default 3)")
    parser.add_argument("--messages", type=int, default=500000,
                        help="measured messages per run of a 100-byte row (default 500000)")
    parser.add_argument("--warmup", type=int, default=50000)
    parser.add_argument("--client-threads", type=int, default=8,
                        help="load client threads (default 8, at most one per client CPU)")
    parser.add_argument("--timeout", type=int, default=60,
                        help="seconds a client run may take before it fails (default 60)")
    parser.add_argument("--syscall-messages", type=int, default=200000,
                        help=f"measured messages of the {SYSCALL_ROW} runs under strace "
                             f"(default 200000)")
    parser.add_argument("--no-syscalls", action="store_true",
                        help="do not count system calls")
    parser.add_argument("--strace", default="strace", help="strace executable (default strace)")
    parser.add_argument("--smoke", action="store_true",
                        help="one short round (5000 messages) to check that everything works")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    if args.smoke:
        args.rounds, args.messages, args.warmup = 1, 5000, 1000
        args.syscall_messages = 5000
        args.timeout = min(args.timeout, 30)
    if (args.rounds < 1 or args.messages < 1 or args.warmup < 0 or args.client_threads < 1
            or args.syscall_messages < 1):
        parser.error("--rounds, --messages, --syscall-messages and --client-threads need at "
                     "least 1, --warmup 0")
    known = {row.name: row for row in ROWS}
    wanted = [name.strip() for name in args.rows.split(",") if name.strip()]
    unknown = [name for name in wanted if name not in known]
    if unknown or not wanted:
        parser.error(f"--rows takes some of {', '.join(known)}, not {args.rows!r}")
    args.rows = [known[name] for name in wanted]
    return args


def rate_ratio(results, a, b):
    if a in results and b in results:
        return results[a]["messagesPerSecond"] / results[b]["messagesPerSecond"]
    return None


def main():
    args = parse_args()

    cpus = sorted(os.sched_getaffinity(0))
    # Other work on the machine shows in the load average; the figures mean little when it is high.
    machine = {"cpus": len(cpus), "loadAverageBefore": list(os.getloadavg())}
    server_count = max(0, min(SERVER_CPUS, len(cpus) - MIN_CLIENT_CPUS))
    rows, skipped = [], {}
    for row in args.rows:
        if row.threads > server_count:
            skipped[row.name] = (f"{row.threads} serving thread(s) need "
                                 f"{row.threads + MIN_CLIENT_CPUS} cores ({row.threads} for the "
                                 f"server, {MIN_CLIENT_CPUS} for the client); this process may "
                                 f"use {len(cpus)}")
            say(f"{row.name} skipped: {skipped[row.name]}")
        else:
            rows.append(row)
    subjects, left_out = subjects_of(args)
    for name, reason in left_out.items():
        say(f"{name} left out: {reason}")
    syscalls = {}
    if args.no_syscalls:
        syscalls["skipped"] = "--no-syscalls given"
    elif not shutil.which(args.strace):
        syscalls["skipped"] = f"{args.strace} not found (Debian: apt-get install -y strace)"
    elif SYSCALL_ROW not in [row.name for row in rows]:
        syscalls["skipped"] = skipped.get(SYSCALL_ROW, f"{SYSCALL_ROW} not among --rows")

    server_cpus = set(cpus[len(cpus) - server_count:])
    client_cpus = set(cpus[:len(cpus) - server_count])
    args.client_threads = min(args.client_threads, len(client_cpus))
    machine.update({"serverCpus": sorted(server_cpus), "clientCpus": sorted(client_cpus)})
    rounds = {row.name: {s.name: [] for s in subjects} for row in rows}
    problems = []
    if rows:
        # This script waits most of the time, but not on the server's CPUs either.
        os.sched_setaffinity(0, client_cpus)
        print(f"{args.messages} messages per run of a 100-byte row; servers on CPUs "
              f"{sorted(server_cpus)}, client ({args.client_threads} threads) on "
              f"{sorted(client_cpus)}", flush=True)
    with tempfile.TemporaryDirectory(prefix="kem-scaling-bench-") as log_dir:
        for number in range(1, args.rounds + 1):
            for row in rows:
                for subject in subjects:
                    if subject.threads and row.threads not in subject.threads:
                        continue
                    figures = run_one(subject, row, args, log_dir, server_cpus, client_cpus)
                    rounds[row.name][subject.name].append(figures)
                    spread = (f", connections per thread {figures['threadConnections']}"
                              if "threadConnections" in figures else "")
                    print(f"round {number} {row.name:14} {subject.name:6} "
                          f"{figures['messagesPerSecond']:9.0f} msg/s  "
                          f"p50 {figures['p50Us']:8.1f} us  p99 {figures['p99Us']:8.1f} us  "
                          f"server {figures['serverCpuUsPerMessage']:5.2f} us/msg on "
                          f"{figures['serverCpusBusy']:4.2f} CPUs, client on "
                          f"{figures['clientCpusBusy']:4.2f} CPUs{spread}", flush=True)
                    if figures["stopProblem"]:
                        problems.append(f"round {number} {subject.name} {row.name}: "
                                        f"{figures['stopProblem']}")
                        print(f"round {number} {subject.name} {row.name}: "
                              f"{figures['stopProblem']}", flush=True)
        if "skipped" not in syscalls:
            row = next(row for row in rows if row.name == SYSCALL_ROW)
            for subject in subjects:
                if subject.name not in SYSCALL_SUBJECTS:
                    continue
                counted = count_syscalls(subject, row, args, log_dir, server_cpus, client_cpus)
                syscalls[subject.name] = counted
                calls = ", ".join(f"{call} {per:.2f}" for call, per in
                                  counted["perMessage"].items())
                print(f"strace {row.name} {subject.name:6} "
                      f"{counted['syscallsPerMessage']:6.2f} system calls per message ({calls}); "
                      f"{counted['messagesPerSecondTraced']:.0f} msg/s while traced", flush=True)
                if counted["stopProblem"]:
                    problems.append(f"strace {subject.name}: {counted['stopProblem']}")
            if "kem" in syscalls and "uws" in syscalls:
                syscalls["kemOverUws"] = (syscalls["kem"]["syscallsPerMessage"] /
                                          syscalls["uws"]["syscallsPerMessage"])
            syscalls["row"] = SYSCALL_ROW

    machine["loadAverageAfter"] = list(os.getloadavg())
    row_reports = []
    for row in args.rows:
        messages, warmup = row_load(row, args)
        entry = {"name": row.name, "threads": row.threads, "connections": row.connections,
                 "inFlight": row.in_flight, "dataBytes": row.data_bytes, "messages": messages,
                 "warmup": warmup}
        if row.name in skipped:
            entry["skipped"] = skipped[row.name]
        else:
            results = {name: summary(runs) for name, runs in rounds[row.name].items() if runs}
            entry["results"] = results
            entry["ratios"] = {f"kemOver{peer.capitalize()}": rate_ratio(results, "kem", peer)
                               for peer in results if peer != "kem"}
            if "kem" in results and "uws" in results:
                entry["roundRatios"] = {"kemOverUws": [
                    a["messagesPerSecond"] / b["messagesPerSecond"]
                    for a, b in zip(rounds[row.name]["kem"], rounds[row.name]["uws"])]}
        row_reports.append(entry)

    # The host's own targets, from the 256 x 4 rows.
    by_name = {entry["name"]: entry.get("results", {}) for entry in row_reports}
    one, four = by_name.get("1t/256x4/100B", {}), by_name.get("4t/256x4/100B", {})
    ratios = {
        "kem4OverKem1": (four["kem"]["messagesPerSecond"] / one["kem"]["messagesPerSecond"]
                         if "kem" in one and "kem" in four else None),
        "kem4OverBeast4": rate_ratio(four, "kem", "beast"),
        "beast4OverBeast1": (four["beast"]["messagesPerSecond"] /
                             one["beast"]["messagesPerSecond"]
                             if "beast" in one and "beast" in four else None),
        "kem1OverBeast1": rate_ratio(one, "kem", "beast"),
    }
    report = {
        "schema": SCHEMA,
        "smoke": args.smoke,
        "machine": machine,
        "load": {"messages": args.messages, "warmup": args.warmup,
                 "clientThreads": args.client_threads, "rounds": args.rounds,
                 "serverCpus": server_count},
        "subjects": {s.name: s.label for s in subjects},
        "leftOut": left_out,
        "rows": row_reports,
        "ratios": ratios,
        "targets": {"kem4OverKem1": SCALING_TARGET, "kem4OverBeast4": PEER_TARGET},
        "meetsTargets": {
            "kem4OverKem1": (ratios["kem4OverKem1"] >= SCALING_TARGET
                             if ratios["kem4OverKem1"] is not None else None),
            "kem4OverBeast4": (ratios["kem4OverBeast4"] > PEER_TARGET
                               if ratios["kem4OverBeast4"] is not None else None)},
        "syscalls": syscalls,
        "stopProblems": problems,
    }

    print(f"\nmedians over {args.rounds} round(s), the servers on the same {server_count} CPUs "
          f"(load average {machine['loadAverageBefore'][0]:.1f} before, "
          f"{machine['loadAverageAfter'][0]:.1f} after):")
    for entry in row_reports:
        if "skipped" in entry:
            print(f"  {entry['name']:14} skipped: {entry['skipped']}")
            continue
        for name, r in entry["results"].items():
            print(f"  {entry['name']:14} {name:6} {r['messagesPerSecond']:9.0f} msg/s  "
                  f"p50 {r['p50Us']:8.1f} us  p99 {r['p99Us']:8.1f} us  "
                  f"server {r['serverCpuUsPerMessage']:5.2f} us/msg")
        if entry["ratios"]:
            shown = ", ".join(f"{key} {value:.2f}" for key, value in entry["ratios"].items())
            print(f"  {entry['name']:14} {shown}")
    for key, value in ratios.items():
        if value is not None:
            print(f"  {key} {value:.2f}")
    if "kemOverUws" in syscalls:
        print(f"  system calls per message on {SYSCALL_ROW}: kem "
              f"{syscalls['kem']['syscallsPerMessage']:.2f}, uWebSockets.js "
              f"{syscalls['uws']['syscallsPerMessage']:.2f}, kem/uws "
              f"{syscalls['kemOverUws']:.2f}")
    elif "skipped" in syscalls:
        print(f"  system calls not counted: {syscalls['skipped']}")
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
    run_main(main)

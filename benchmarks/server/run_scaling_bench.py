#!/usr/bin/python3
"""Echo throughput benchmark: kem-load-client against the example server and its peers.

The scaling run (the default): rows of loads on 1 and 4 serving threads, on kem, uws, ws (--peers)
and beast (--beast), then system calls per message under strace -c -f. The floor run
(--bare-server): the example server against kem-bare-echo-server in alternating rounds. Exits 1
when a server does not exit 0 on SIGTERM. benchmarks/README.md ("Echo throughput") says more.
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from drivers import (Subject, Table, add_options, left_out, node_peers, parse, peer_script,  # noqa: E402
                     ratio, serve)
from processes import fail, run_main, say, split_cpus, start, write_json  # noqa: E402
import drivers  # noqa: E402

SCALING_SCHEMA, FLOOR_SCHEMA = "kem-scaling-bench/2", "kem-server-bench/1"
SERVER_CPUS = MIN_CLIENT_CPUS = 4
# The scaling the example server aims at, and the ratio to the Beast peer it aims to exceed.
SCALING_TARGET, PEER_TARGET = 3.0, 1.0
SYSCALL_ROW, SYSCALL_SUBJECTS = "4t/256x4/100B", ("kem", "uws")
FLOOR_KEYS = ("messagesPerSecond", "p50Us", "p99Us", "serverCpuUsPerMessage")
# What the uWebSockets.js peer says at exit for every serving thread.
SERVED_LINE = re.compile(r"^thread (\d+): (\d+) connections, (\d+) messages$", re.M)
STRACE_ATTACHED = re.compile(r"Process \d+ attached(?: with (\d+) threads)?")
# Defaults of the scaling run and of the floor run, then their --smoke sizes.
DEFAULTS = {False: {"rounds": 3, "messages": 500000, "warmup": 50000, "client_threads": 8,
                    "timeout": 60},
            True: {"rounds": 5, "messages": 200000, "warmup": 20000, "client_threads": 4,
                   "timeout": 120}}
SMOKE = {False: {"rounds": 1, "messages": 5000, "warmup": 1000, "syscall_messages": 5000,
                 "timeout": 30},
         True: {"rounds": 1, "messages": 3000, "warmup": 500, "timeout": 30}}


class Row:
    def __init__(self, threads, connections, in_flight, data_bytes, messages_divisor=1):
        self.threads, self.connections, self.in_flight = threads, connections, in_flight
        self.data_bytes, self.messages_divisor = data_bytes, messages_divisor
        size = f"{data_bytes // 1024}KiB" if data_bytes >= 1024 else f"{data_bytes}B"
        self.name = f"{threads}t/{connections}x{in_flight}/{size}"

    def load(self, args):
        """The measured messages and the warm-up of one run."""
        return max(1, args.messages // self.messages_divisor), args.warmup // self.messages_divisor


ROWS = [Row(1, 16, 32, 100), Row(1, 256, 4, 100), Row(1, 16, 4, 64 * 1024, 25),
        Row(4, 256, 4, 100), Row(4, 16, 32, 100)]


def children_cpu_seconds():
    """User plus system CPU time of every child reaped so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def load(args, server, row, messages, cpus, figures_path):
    """Runs kem-load-client against server with row's load to its end; the benchmark ends when
    it fails. Its figures, with the server's and the client's CPU time over the run."""
    command = [args.client, "echo", "--url", server.url, "--timeout", str(args.timeout), "--json",
               figures_path, "--connections", str(row.connections), "--in-flight",
               str(row.in_flight), "--messages", str(messages[0]), "--warmup", str(messages[1]),
               "--data-bytes", str(row.data_bytes), "--threads", str(args.client_threads)]
    server_cpu, client_cpu = server.process.cpu_seconds(), children_cpu_seconds()
    began = time.monotonic()
    process = start(command, cpus=cpus, name="kem-load-client")
    # The client ends itself after --timeout seconds; the margin covers its start and exit.
    output = process.finish(args.timeout + 15)
    if process.returncode != 0:
        fail(f"load client failed against {server.name} (exit {process.returncode}):\n{output}"
             f"{process.log_text()}server log:\n{server.log_text()}")
    with open(figures_path) as figures_file:
        figures = json.load(figures_file)
    figures.update(serverCpu=server.process.cpu_seconds() - server_cpu,
                   wall=time.monotonic() - began, clientCpu=children_cpu_seconds() - client_cpu)
    return figures


def run_one(subject, row, args, log_dir, cpus):
    name = f"{subject.name}-{row.name}".replace("/", "-")
    server = serve(subject, row.threads, args, cpus[0], log_dir, f"{name}.log")
    messages = row.load(args)
    figures = load(args, server, row, messages, cpus[1], os.path.join(log_dir, f"{name}.json"))
    problem = server.process.stop_problem()
    served = [int(c) for _, c, _ in SERVED_LINE.findall(server.process.log_text(None))]
    result = {
        "messagesPerSecond": figures["messagesPerSecond"],
        "p50Us": figures["latencyUs"]["p50"],
        "p99Us": figures["latencyUs"]["p99"],
        # Over the client's whole run, handshakes and warm-up included; 10 ms resolution.
        "serverCpuUsPerMessage": figures["serverCpu"] * 1e6 / sum(messages),
        "serverCpusBusy": figures["serverCpu"] / figures["wall"],
        "clientCpusBusy": figures["clientCpu"] / figures["wall"],
        # The load was measured in full, so the figures stand; the failure is reported apart.
        "stopProblem": problem,
    }
    if len(served) > 1:
        result["threadConnections"] = served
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


def count_syscalls(subject, row, args, log_dir, cpus):
    """One run of row on subject with strace -c -f attached to the server; the calls per
    message."""
    base = os.path.join(log_dir, f"{subject.name}-{row.name}-strace".replace("/", "-"))
    server = serve(subject, row.threads, args, cpus[0], log_dir, f"{base}.log")
    pid = server.process.pid
    tracer = start([args.strace, "-c", "-f", "-o", f"{base}.strace", "-p", str(pid)],
                   stdout=subprocess.DEVNULL, log=f"{base}.strace-log", cpus=cpus[1])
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
            fail(f"strace attached to {attached} of the {threads} threads of {subject.name}:\n"
                 f"{tracer.log_text()}")
        time.sleep(0.05)
    messages = args.syscall_messages, args.warmup // row.messages_divisor
    rate = load(args, server, row, messages, cpus[1], f"{base}.json")["messagesPerSecond"]
    # The client has closed every connection: strace detaches on SIGINT and writes its table.
    if tracer.stop(signal.SIGINT, timeout=30) is None:
        fail(f"strace did not detach from {subject.name} within 30 s of SIGINT")
    stop_problem = server.process.stop_problem()
    calls, total = strace_summary(f"{base}.strace")
    answered = sum(messages)
    top = sorted(calls.items(), key=lambda item: -item[1])[:6]
    return {"syscalls": total, "messages": answered, "connections": row.connections,
            "syscallsPerMessage": total / answered,
            "perMessage": {call: count / answered for call, count in top},
            "messagesPerSecondTraced": rate, "stopProblem": stop_problem}


def subjects_of(args):
    """The subjects that can run, and the reasons the others cannot."""
    port = ["--host", "127.0.0.1", "--port", "0"]
    if args.bare_server:
        subjects = [Subject("server", "kem-websocket-server", lambda t: [args.server] + port),
                    Subject("floor", "kem-bare-echo-server", lambda t: [args.bare_server] + port)]
        if args.transport:
            subjects.append(Subject("transport", "kem-bare-echo-server --raw",
                                    lambda t: [args.bare_server, "--raw"] + port))
        return subjects, {}
    subjects = [Subject("kem", "kem-websocket-server",
                        lambda t: [args.server, "--threads", str(t)] + port)]
    missing = {}
    peers, reason = node_peers(args)
    if peers:
        node, ws_env, uws_env = peers
        subjects.append(Subject("uws", "uWebSockets.js", lambda t: [
            node, peer_script("uws"), "--threads", str(t)] + port, uws_env))
        subjects.append(Subject("ws", "node ws", lambda t: [node, peer_script("ws")] + port,
                                ws_env, (1,)))
    else:
        missing.update({"uws": reason, "ws": reason})
    if args.beast:
        subjects.append(Subject("beast", "Boost.Beast",
                                lambda t: [args.beast, "--threads", str(t)] + port))
    else:
        missing["beast"] = "no --beast given"
    return subjects, missing


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_options(parser, server={"required": True}, client={"required": True, "help":
                                                           "kem-load-client"},
                beast=True, peers=True, node=True, rounds={}, messages={}, warmup={})
    parser.add_argument("--client-threads", "--threads", type=int,
                        help="load client threads (default 8, the floor run 4; at most one per "
                             "client CPU)")
    parser.add_argument("--timeout", type=int,
                        help="seconds a client run may take before it fails (default 60, the "
                             "floor run 120)")
    parser.add_argument("--rows", default=",".join(row.name for row in ROWS),
                        help="comma-separated rows to run (default all)")
    parser.add_argument("--syscall-messages", type=int, default=200000,
                        help=f"measured messages of the {SYSCALL_ROW} runs under strace "
                             f"(default 200000)")
    parser.add_argument("--no-syscalls", action="store_true", help="do not count system calls")
    parser.add_argument("--strace", default="strace", help="strace executable (default strace)")
    floor = parser.add_argument_group("the floor run")
    floor.add_argument("--bare-server", help="kem-bare-echo-server: run the floor run")
    floor.add_argument("--connections", type=int, default=16)
    floor.add_argument("--in-flight", type=int, default=32)
    add_options(floor, data_bytes=True)
    floor.add_argument("--pin", action="store_true",
                       help="run the server on the last CPU and the client on the others")
    floor.add_argument("--transport", action="store_true",
                       help="also run the floor with --raw (text sent back unparsed)")
    floor.add_argument("--target", type=float, default=0.90,
                       help="ratio the example server should reach (default 0.90)")
    floor.add_argument("--fail-below-target", action="store_true",
                       help="exit 3 when the ratio misses --target")
    add_options(parser, smoke=True, json=True)
    floor_run = any(arg.split("=")[0] == "--bare-server" for arg in sys.argv[1:])
    parser.set_defaults(**DEFAULTS[floor_run])
    args = parse(parser, SMOKE[floor_run])
    if (args.rounds < 1 or args.messages < 1 or args.warmup < 0 or args.client_threads < 1
            or args.syscall_messages < 1):
        parser.error("--rounds, --messages, --syscall-messages and --client-threads need at "
                     "least 1, --warmup 0")
    known = {row.name: row for row in ROWS}
    wanted = [name.strip() for name in args.rows.split(",") if name.strip()]
    if not wanted or any(name not in known for name in wanted):
        parser.error(f"--rows takes some of {', '.join(known)}, not {args.rows!r}")
    args.rows = [known[name] for name in wanted]
    return args


TABLE = Table(("round", 6, "s"), ("row", 14, "s"), ("subject", 9, "s"), ("msg/s", 9, ".0f"),
              ("p50 us", 8, ".1f"), ("p99 us", 8, ".1f"), ("srv us/msg", 10, ".2f"),
              ("srv CPUs", 8, ".2f"), ("client CPUs", 11, ".2f"))


def show(number, row, name, r):
    spread = (f"  connections per thread {r['threadConnections']}"
              if "threadConnections" in r else "")
    TABLE.row(str(number), row, name, r["messagesPerSecond"], r["p50Us"], r["p99Us"],
              r["serverCpuUsPerMessage"], r.get("serverCpusBusy"), r.get("clientCpusBusy"),
              note=spread)


def floor_main(args, subjects):
    """The example server against the floor, in alternating rounds."""
    server_cpus, client_cpus = split_cpus(1) if args.pin else (None, None)
    if args.pin and not server_cpus:
        fail("--pin needs at least two CPUs")
    row = Row(1, args.connections, args.in_flight, args.data_bytes)
    row.name = "echo"
    names = [s.name for s in subjects]
    by_name = {s.name: s for s in subjects}
    TABLE.header()
    with tempfile.TemporaryDirectory(prefix="kem-server-bench-") as log_dir:
        def run(name, _):
            figures = run_one(by_name[name], row, args, log_dir, (server_cpus, client_cpus))
            if figures["stopProblem"]:
                fail(f"{name} {figures['stopProblem']}")
            return figures
        runs, _ = drivers.run_rounds(args.rounds, names, ["echo"], run,
                                     lambda n, name, case, r: show(n, row.name, name, r), False)
    rounds = {name: [{k: r[k] for k in FLOOR_KEYS} for r in runs[name]["echo"]] for name in names}
    results = {name: drivers.medians(rounds[name]) for name in names}
    rate = rate_ratio(results["server"], results["floor"])
    # Server CPU time per message, floor over server: steadier than the rates on a busy machine,
    # as it does not depend on how much CPU the server got.
    cpu_ratio = ratio(results["floor"]["serverCpuUsPerMessage"],
                      results["server"]["serverCpuUsPerMessage"])
    round_ratios = [s["messagesPerSecond"] / f["messagesPerSecond"]
                    for s, f in zip(rounds["server"], rounds["floor"])]
    print(f"\nmedians over {args.rounds} round(s), {args.messages} messages each, "
          f"{args.connections} connections x {args.in_flight} in flight, {args.data_bytes}-byte "
          f"data, {os.cpu_count()} CPUs shared by client and server:")
    for name in names:
        show("median", row.name, name, results[name])
    verdict = "meets" if rate >= args.target else "misses"
    print(f"  ratio server/floor {rate:.3f} ({verdict} the target {args.target:.2f}); per round: "
          f"{', '.join(f'{x:.3f}' for x in round_ratios)}\n"
          f"  server CPU per message, floor/server: {cpu_ratio:.3f}")
    if args.json:
        write_json(args.json, {
            "schema": FLOOR_SCHEMA, "smoke": args.smoke,
            "machine": {"cpus": os.cpu_count(), "sharedCores": True},
            "load": {"connections": args.connections, "inFlight": args.in_flight,
                     "messages": args.messages, "warmup": args.warmup,
                     "dataBytes": args.data_bytes, "clientThreads": args.client_threads,
                     "rounds": args.rounds, "pinned": args.pin},
            "results": results, "ratio": rate, "roundRatios": round_ratios,
            "cpuRatio": cpu_ratio, "target": args.target, "meetsTarget": rate >= args.target})
    if args.fail_below_target and rate < args.target:
        sys.exit(3)


def main():
    args = parse_args()
    subjects, missing = subjects_of(args)
    if args.bare_server:
        floor_main(args, subjects)
        return
    cpus = sorted(os.sched_getaffinity(0))
    # Other work on the machine shows in the load average; the figures mean little when it is high.
    machine = {"cpus": len(cpus), "loadAverageBefore": list(os.getloadavg())}
    server_count = max(0, min(SERVER_CPUS, len(cpus) - MIN_CLIENT_CPUS))
    skipped = {row.name: (f"{row.threads} serving thread(s) need {row.threads + MIN_CLIENT_CPUS} "
                          f"cores ({row.threads} for the server, {MIN_CLIENT_CPUS} for the "
                          f"client); this process may use {len(cpus)}")
               for row in args.rows if row.threads > server_count}
    rows = [row for row in args.rows if row.name not in skipped]
    for name, reason in skipped.items():
        say(f"{name} skipped: {reason}")
    left_out(missing)
    syscalls = {}
    if args.no_syscalls:
        syscalls["skipped"] = "--no-syscalls given"
    elif not shutil.which(args.strace):
        syscalls["skipped"] = f"{args.strace} not found (Debian: apt-get install -y strace)"
    elif SYSCALL_ROW not in [row.name for row in rows]:
        syscalls["skipped"] = skipped.get(SYSCALL_ROW, f"{SYSCALL_ROW} not among --rows")

    server_cpus, client_cpus = set(cpus[len(cpus) - server_count:]), set(cpus[:len(cpus) -
                                                                                server_count])
    args.client_threads = min(args.client_threads, len(client_cpus))
    machine.update({"serverCpus": sorted(server_cpus), "clientCpus": sorted(client_cpus)})
    problems = []
    by_name = {s.name: s for s in subjects}
    if rows:
        # This script waits most of the time, but not on the server's CPUs either.
        os.sched_setaffinity(0, client_cpus)
        print(f"{args.messages} messages per run of a 100-byte row; servers on CPUs "
              f"{sorted(server_cpus)}, client ({args.client_threads} threads) on "
              f"{sorted(client_cpus)}", flush=True)
        TABLE.header()

    def shown(number, name, row, figures):
        show(number, row.name, name, figures)
        if figures["stopProblem"]:
            problems.append(f"round {number} {name} {row.name}: {figures['stopProblem']}")
            print(problems[-1], flush=True)

    with tempfile.TemporaryDirectory(prefix="kem-scaling-bench-") as log_dir:
        runs, _ = drivers.run_rounds(
            args.rounds, list(by_name), rows, lambda name, row: (
                run_one(by_name[name], row, args, log_dir, (server_cpus, client_cpus))
                if by_name[name].serves(row.threads) else None), shown, rotate=False)
        if "skipped" not in syscalls:
            row = next(row for row in rows if row.name == SYSCALL_ROW)
            for subject in (by_name[n] for n in SYSCALL_SUBJECTS if n in by_name):
                counted = count_syscalls(subject, row, args, log_dir, (server_cpus, client_cpus))
                syscalls[subject.name] = counted
                calls = ", ".join(f"{c} {per:.2f}" for c, per in counted["perMessage"].items())
                print(f"strace {row.name} {subject.name:6} {counted['syscallsPerMessage']:6.2f} "
                      f"system calls per message ({calls}); "
                      f"{counted['messagesPerSecondTraced']:.0f} msg/s while traced", flush=True)
                if counted["stopProblem"]:
                    problems.append(f"strace {subject.name}: {counted['stopProblem']}")
            if "kem" in syscalls and "uws" in syscalls:
                syscalls["kemOverUws"] = ratio(syscalls["kem"]["syscallsPerMessage"],
                                               syscalls["uws"]["syscallsPerMessage"])
            syscalls["row"] = SYSCALL_ROW

    machine["loadAverageAfter"] = list(os.getloadavg())
    row_reports = []
    for row in args.rows:
        messages, warmup = row.load(args)
        entry = {"name": row.name, "threads": row.threads, "connections": row.connections,
                 "inFlight": row.in_flight, "dataBytes": row.data_bytes, "messages": messages,
                 "warmup": warmup}
        if row.name in skipped:
            entry["skipped"] = skipped[row.name]
        else:
            results = {name: drivers.medians(runs[name][row])
                       for name in by_name if runs[name].get(row)}
            entry["results"] = results
            entry["ratios"] = {f"kemOver{peer.capitalize()}": rate_ratio(results.get("kem"), r)
                               for peer, r in results.items() if peer != "kem"}
            if "kem" in results and "uws" in results:
                entry["roundRatios"] = {"kemOverUws": [
                    a["messagesPerSecond"] / b["messagesPerSecond"]
                    for a, b in zip(runs["kem"][row], runs["uws"][row])]}
        row_reports.append(entry)

    # The host's own targets, from the 256 x 4 rows.
    by_row = {entry["name"]: entry.get("results", {}) for entry in row_reports}
    one, four = by_row.get("1t/256x4/100B", {}), by_row.get("4t/256x4/100B", {})
    ratios = {"kem4OverKem1": rate_ratio(four.get("kem"), one.get("kem")),
              "kem4OverBeast4": rate_ratio(four.get("kem"), four.get("beast")),
              "beast4OverBeast1": rate_ratio(four.get("beast"), one.get("beast")),
              "kem1OverBeast1": rate_ratio(one.get("kem"), one.get("beast"))}
    scaling, peer = ratios["kem4OverKem1"], ratios["kem4OverBeast4"]
    report = {
        "schema": SCALING_SCHEMA, "smoke": args.smoke, "machine": machine,
        "load": {"messages": args.messages, "warmup": args.warmup,
                 "clientThreads": args.client_threads, "rounds": args.rounds,
                 "serverCpus": server_count},
        "subjects": {s.name: s.label for s in subjects},
        "leftOut": missing, "rows": row_reports, "ratios": ratios,
        "targets": {"kem4OverKem1": SCALING_TARGET, "kem4OverBeast4": PEER_TARGET},
        "meetsTargets": {
            "kem4OverKem1": scaling >= SCALING_TARGET if scaling is not None else None,
            "kem4OverBeast4": peer > PEER_TARGET if peer is not None else None},
        "syscalls": syscalls, "stopProblems": problems,
    }

    print(f"\nmedians over {args.rounds} round(s), the servers on the same {server_count} CPUs "
          f"(load average {machine['loadAverageBefore'][0]:.1f} before, "
          f"{machine['loadAverageAfter'][0]:.1f} after):")
    TABLE.header()
    for entry in row_reports:
        if "skipped" in entry:
            print(f"  {entry['name']:14} skipped: {entry['skipped']}")
            continue
        for name, r in entry["results"].items():
            show("median", entry["name"], name, r)
        if entry["ratios"]:
            print(f"  {entry['name']:14} " + ", ".join(
                f"{key} {value:.2f}" for key, value in entry["ratios"].items()))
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
        fail(f"{len(problems)} server(s) did not stop cleanly on SIGTERM:\n" +
             "\n".join(f"  {problem.splitlines()[0]}" for problem in problems))


def rate_ratio(a, b):
    """The rate of one subject's results over another's; None unless both ran."""
    return ratio(a["messagesPerSecond"], b["messagesPerSecond"]) if a and b else None


if __name__ == "__main__":
    run_main(main)

#!/usr/bin/python3
"""Client benchmark: what each client library costs over the bare socket it is built on.

Request/reply round trips of "echo" requests to the example server
(kem-websocket-server --port 0 --threads 1, --server), over one connection with 1 and with 64
requests in flight (--in-flight), in two groups, each measured within the same run:
  js  node_client_bench.mjs: the TypeScript client (clients/js/dist/index.js) over npm's ws,
      against npm's ws with the envelope built and the uuid matched by hand (raw)
  qt  kem-client-bench (--qt-client): KemWebSocket::Client's QFuture form (future) and its
      callback form (callback), against a bare QWebSocket doing the same by hand (raw)
Every reply is checked by the measuring program (the uuid of a request in flight, the data that
request sent); a failed check, a crash or a timeout fails the run (exit 1), the other subjects
still run and are reported. npm's ws comes from --node-modules DIR, or from --js-build DIR,
where clients/js/build.sh installs it when missing.

The server runs pinned to the highest --server-cpus CPUs (default 2: its main and its serving
thread), every client to the --client-cpus below them (default 2). Each round starts a fresh
server and runs every subject of every case once, the subjects' order alternating from round to
round; the figures are the medians over the rounds (default 9; --smoke: 1 short round). Reported
as client/raw ratios, each the median over the rounds of that round's ratio: requests per second
(below 1: the client answers fewer) and the p50 and p99 round trip (above 1: the client takes
longer). The target, reported and never asserted, is
every ratio within 5 % of 1 on the side that matters.
"""

import argparse
import os
import platform
import resource
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fanout"))
from run_fanout_bench import Subject, serve  # noqa: E402
from processes import (PROGRAM, ProcessFailed, fail, fmt, json_result, median, run_main, say,  # noqa: E402
                       split_cpus, write_json)

SCHEMA = "kem-client-bench/1"
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
NODE_SCRIPT = os.path.join(HERE, "node_client_bench.mjs")
JS_CLIENT = os.path.join(REPO, "clients", "js", "dist", "index.js")
JS_BUILD = os.path.join(REPO, "clients", "js", "build.sh")
GROUPS = {"js": ("client", "raw"), "qt": ("future", "callback", "raw")}
TARGET = 0.05


def node_modules(args):
    """The node_modules folder with npm's ws, or None and the reason there is none."""
    if args.node_modules:
        folder = os.path.abspath(args.node_modules)
    else:
        folder = os.path.join(os.path.abspath(args.js_build), "node_modules")
        if not os.path.exists(os.path.join(folder, "ws", "package.json")):
            say(f"installing ws into {args.js_build} (clients/js/build.sh)")
            # build.sh also checks the committed dist/; only its ws matters here.
            subprocess.run([JS_BUILD, args.js_build], timeout=600)
    if not os.path.exists(os.path.join(folder, "ws", "package.json")):
        return None, f"no npm ws in {folder}"
    return folder, None


def add_run_options(parser, client_cpus):
    """The options this benchmark and the compression one share: pinning, timeouts, output."""
    parser.add_argument("--server-cpus", type=int, default=2)
    parser.add_argument("--client-cpus", type=int, default=client_cpus)
    parser.add_argument("--no-pin", action="store_true", help="run everything unpinned")
    parser.add_argument("--start-timeout", type=int, default=20)
    parser.add_argument("--smoke", action="store_true", help="one short round, a few seconds")
    parser.add_argument("--log-dir", help="where the logs go (default: next to --json or /tmp)")
    parser.add_argument("--json", help="write the figures here")


def logs_folder(args, name):
    """The folder name in --log-dir, or next to --json, or in /tmp; made when missing."""
    folder = os.path.join(os.path.abspath(args.log_dir or (
        os.path.dirname(os.path.abspath(args.json)) if args.json else "/tmp")), name)
    os.makedirs(folder, exist_ok=True)
    return folder


def plan_cpus(args):
    """The server's CPUs, the highest --server-cpus, and the clients', the --client-cpus below."""
    if args.no_pin:
        return None, None
    server, client = split_cpus(args.server_cpus, args.client_cpus)
    if not server:
        fail(f"{args.server_cpus} + {args.client_cpus} CPUs needed, this process may use "
             f"{len(os.sched_getaffinity(0))} (--no-pin runs unpinned)")
    return server, client


def commands(args, modules):
    """{group: {subject: (command builder of (url, in_flight), env)}} and the groups left out."""
    timing = ["--seconds", str(args.seconds), "--warmup-seconds", str(args.warmup_seconds)]
    built, missing = {}, {}
    if "js" in args.groups:
        node = shutil.which(args.node)
        if not node:
            missing["js"] = f"{args.node} not found"
        elif modules is None:
            missing["js"] = "no npm ws"
        else:
            env = dict(os.environ, NODE_PATH=modules)
            built["js"] = {s: ((lambda url, k, s=s: [node, NODE_SCRIPT, "--url", url,
                                                     "--subject", s, "--in-flight", str(k),
                                                     "--client", args.js_client] + timing), env)
                           for s in GROUPS["js"]}
    if "qt" in args.groups:
        if not args.qt_client or not os.access(args.qt_client, os.X_OK):
            missing["qt"] = f"no --qt-client program ({args.qt_client})"
        else:
            program = os.path.abspath(args.qt_client)
            built["qt"] = {s: ((lambda url, k, s=s: [program, "--url", url, "--subject", s,
                                                     "--in-flight", str(k)] + timing), None)
                           for s in GROUPS["qt"]}
    return built, missing


def summarise(results):
    """Medians per subject and the client/raw ratios."""
    summary = {}
    for group, per_case in results.items():
        for key, per_subject in per_case.items():
            case = summary.setdefault(group, {}).setdefault(key, {})
            for subject, rounds in per_subject.items():
                ok = [r for r in rounds if "failed" not in r]
                failed = [r["failed"] for r in rounds if "failed" in r]
                case[subject] = {f: median([r[f] for r in ok])
                                 for f in ("requestsPerSecond", "p50Us", "p99Us")}
                case[subject].update(rounds=rounds, failed=failed)
            raw = case.get("raw")
            for subject, figures in list(case.items()):
                if subject == "raw" or subject == "ratios":
                    continue
                # Each round's ratio of two runs made one after the other, then the median of
                # those: load that drifts over the run moves both sides of a ratio alike.
                pairs = list(zip(figures["rounds"], raw["rounds"])) if raw else []
                ratios = {f: median([mine[f] / theirs[f] for mine, theirs in pairs
                                     if "failed" not in mine and "failed" not in theirs
                                     and theirs[f]])
                          for f in ("requestsPerSecond", "p50Us", "p99Us")}
                ratios["withinTarget"] = (
                    None if None in ratios.values() else
                    ratios["requestsPerSecond"] >= 1 - TARGET and ratios["p50Us"] <= 1 + TARGET
                    and ratios["p99Us"] <= 1 + TARGET)
                case.setdefault("ratios", {})[subject] = ratios
    return summary


def print_report(summary, rounds):
    print(f"\nmedians over {rounds} round(s):")
    print(f"  {'group':5} {'in flight':>9} {'subject':9} {'requests/s':>11} {'p50 us':>8} "
          f"{'p99 us':>8}")
    for group, per_case in summary.items():
        for key, case in per_case.items():
            for subject in GROUPS[group]:
                r = case.get(subject)
                if r is None:
                    continue
                note = f"  FAILED {len(r['failed'])}x: {r['failed'][0][:80]}" if r["failed"] else ""
                print(f"  {group:5} {key:>9} {subject:9} {fmt(r['requestsPerSecond'], '.0f', 11)} "
                      f"{fmt(r['p50Us'], '.1f', 8)} {fmt(r['p99Us'], '.1f', 8)}{note}")
    print(f"\nclient/raw (requests/s below 1, p50 and p99 above 1: the client costs more; "
          f"target within {TARGET:.0%}, not asserted):")
    for group, per_case in summary.items():
        for key, case in per_case.items():
            for subject, r in case.get("ratios", {}).items():
                verdict = {True: "within target", False: "outside target", None: "-"}[
                    r["withinTarget"]]
                print(f"  {group:5} {key:>9} {subject:9} requests/s {fmt(r['requestsPerSecond'], '.3f', 6)}"
                      f"  p50 {fmt(r['p50Us'], '.3f', 6)}  p99 {fmt(r['p99Us'], '.3f', 6)}  {verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="the example server, kem-websocket-server")
    parser.add_argument("--qt-client", help="kem-client-bench")
    parser.add_argument("--js-build", default=os.path.join(REPO, "build", "clientbench", "js"),
                        help="where clients/js/build.sh installs npm's ws when missing")
    parser.add_argument("--node-modules", help="a node_modules folder with npm's ws, instead")
    parser.add_argument("--js-client", default=JS_CLIENT, help="the TypeScript client's module")
    parser.add_argument("--node", default="node")
    parser.add_argument("--groups", default="js,qt", help="js, qt or both (default js,qt)")
    parser.add_argument("--in-flight", default="1,64", help="requests in flight (default 1,64)")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--seconds", type=float, default=2.0, help="measured window per run")
    parser.add_argument("--warmup-seconds", type=float, default=1.0)
    add_run_options(parser, client_cpus=2)
    args = parser.parse_args()
    if args.smoke:
        args.rounds, args.seconds, args.warmup_seconds = 1, 0.3, 0.1
    args.groups = [g for g in args.groups.split(",") if g]
    if any(g not in GROUPS for g in args.groups):
        fail(f"--groups takes js and qt, not {args.groups}")
    depths = [int(k) for k in args.in_flight.split(",")]
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    args.nofile = min(hard, 4096) if hard != resource.RLIM_INFINITY else 4096
    server_path = os.path.abspath(args.server)
    if not os.access(server_path, os.X_OK):
        fail(f"--server {server_path} is not an executable")
    log_dir = logs_folder(args, "client_bench_logs")

    modules, reason = node_modules(args) if "js" in args.groups else (None, None)
    if reason:
        say(f"js group left out: {reason}")
    built, missing = commands(args, modules)
    for group, why in missing.items():
        say(f"{group} group left out: {why}")
    if not built:
        fail("nothing to measure")
    server_cpus, client_cpus = plan_cpus(args)
    say(f"server on CPUs {sorted(server_cpus) if server_cpus else 'any'}, clients on "
        f"{sorted(client_cpus) if client_cpus else 'any'}; {args.rounds} round(s) of "
        f"{args.seconds} s after {args.warmup_seconds} s")

    subject = Subject("kem", "kem-websocket-server",
                      lambda threads: [server_path, "--port", "0", "--threads", str(threads)],
                      None, (1,))
    results = {}
    any_failed = False
    timeout = args.warmup_seconds + args.seconds + 60
    for round_index in range(args.rounds):
        try:
            server = serve(subject, 1, args, server_cpus, log_dir, "server.log")
        except ProcessFailed as error:
            fail(f"the server did not start: {error}")
        for group, programs in built.items():
            for depth in depths:
                order = list(GROUPS[group])
                if round_index % 2:
                    order.reverse()
                for name in order:
                    build, env = programs[name]
                    log_path = os.path.join(log_dir, f"{group}-{name}-{depth}.log")
                    try:
                        figures = json_result(build(server.url, depth), timeout, env=env,
                                              cpus=client_cpus, nofile=args.nofile, log=log_path)
                    except ProcessFailed as error:
                        any_failed = True
                        figures = {"failed": str(error)}
                        say(f"{group} {name} {depth} in flight FAILED: {error}")
                    results.setdefault(group, {}).setdefault(str(depth), {}).setdefault(
                        name, []).append(figures)
        try:
            server.stop_checked()
        except ProcessFailed as error:
            any_failed = True
            say(f"the server, round {round_index + 1}: {error}")
        say(f"round {round_index + 1} of {args.rounds} done")

    summary = summarise(results)
    print_report(summary, args.rounds)
    for group, why in missing.items():
        print(f"  left out: {group}: {why}")
    if args.json:
        document = {
            "schema": SCHEMA,
            "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "host": {"machine": platform.machine(), "cpus": os.cpu_count(),
                     "serverCpus": sorted(server_cpus) if server_cpus else None,
                     "clientCpus": sorted(client_cpus) if client_cpus else None},
            "settings": {"rounds": args.rounds, "seconds": args.seconds,
                         "warmupSeconds": args.warmup_seconds, "inFlight": depths,
                         "smoke": args.smoke, "target": TARGET,
                         "server": f"{os.path.basename(server_path)} --port 0 --threads 1"},
            "left out": missing,
            "results": summary,
        }
        write_json(args.json, document, indent=1, prefix=f"{PROGRAM}: ")
    if any_failed:
        fail("a subject failed a check (above)")


if __name__ == "__main__":
    run_main(main)

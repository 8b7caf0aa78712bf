#!/usr/bin/python3
"""Client benchmark: what each client library costs over the bare socket it is built on.

Groups js (the TypeScript client against npm's ws by hand) and qt (KemWebSocket::Client against
a bare QWebSocket), request/reply over one connection to kem-websocket-server. A failed check
fails the run (exit 1). benchmarks/README.md ("The clients' own cost") says more.
"""

import argparse
import os
import resource
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from drivers import (REPO, Subject, Table, add_options, logs_folder, parse, pinned_cpus,  # noqa: E402
                     serve, write_report)
from processes import ProcessFailed, fail, json_result, median, run_main, say  # noqa: E402

SCHEMA = "kem-client-bench/1"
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


FIGURES = Table(("group", 5, "s"), ("in flight", 9, "s"), ("subject", 9, "s"),
                ("requests/s", 11, ".0f"), ("p50 us", 8, ".1f"), ("p99 us", 8, ".1f"))
RATIOS = Table(("group", 5, "s"), ("in flight", 9, "s"), ("subject", 9, "s"),
               ("requests/s", 11, ".3f"), ("p50", 8, ".3f"), ("p99", 8, ".3f"), ("", 0, "s"))


def print_report(summary, rounds):
    FIGURES.header(f"medians over {rounds} round(s):")
    for group, per_case in summary.items():
        for key, case in per_case.items():
            for subject in (s for s in GROUPS[group] if s in case):
                r = case[subject]
                FIGURES.row(group, key, subject, r["requestsPerSecond"], r["p50Us"], r["p99Us"],
                            note=f"  FAILED {len(r['failed'])}x: {r['failed'][0][:80]}"
                            if r["failed"] else "")
    RATIOS.header(f"client/raw (requests/s below 1, p50 and p99 above 1: the client costs more; "
                  f"target within {TARGET:.0%}, not asserted):")
    for group, per_case in summary.items():
        for key, case in per_case.items():
            for subject, r in case.get("ratios", {}).items():
                RATIOS.row(group, key, subject, r["requestsPerSecond"], r["p50Us"], r["p99Us"],
                           {True: "within target", False: "outside target", None: "-"}[
                               r["withinTarget"]])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_options(parser, server={"required": True})
    parser.add_argument("--qt-client", help="kem-client-bench")
    parser.add_argument("--js-build", default=os.path.join(REPO, "build", "clientbench", "js"),
                        help="where clients/js/build.sh installs npm's ws when missing")
    parser.add_argument("--node-modules", help="a node_modules folder with npm's ws, instead")
    parser.add_argument("--js-client", default=JS_CLIENT, help="the TypeScript client's module")
    add_options(parser, node=True)
    parser.add_argument("--groups", default="js,qt", help="js, qt or both (default js,qt)")
    parser.add_argument("--in-flight", default="1,64", help="requests in flight (default 1,64)")
    add_options(parser, rounds=9, seconds=2.0, warmup_seconds=1.0, server_cpus=2, client_cpus=2,
                no_pin=True, start_timeout=20, smoke=True, log_dir=True, json=True)
    args = parse(parser, {"rounds": 1, "seconds": 0.3, "warmup_seconds": 0.1})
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
    server_cpus, client_cpus = pinned_cpus(args)
    say(f"server on CPUs {sorted(server_cpus) if server_cpus else 'any'}, clients on "
        f"{sorted(client_cpus) if client_cpus else 'any'}; {args.rounds} round(s) of "
        f"{args.seconds} s after {args.warmup_seconds} s")

    subject = Subject("kem", "kem-websocket-server",
                      lambda threads: [server_path, "--port", "0", "--threads", str(threads)])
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
    write_report(args, SCHEMA, (server_cpus, client_cpus), {
        "settings": {"rounds": args.rounds, "seconds": args.seconds,
                     "warmupSeconds": args.warmup_seconds, "inFlight": depths,
                     "smoke": args.smoke, "target": TARGET,
                     "server": f"{os.path.basename(server_path)} --port 0 --threads 1"},
        "left out": missing, "results": summary}, any_failed)

if __name__ == "__main__":
    run_main(main)

#!/usr/bin/python3
"""Compression benchmark: what permessage-deflate costs and saves, kem-websocket-server against
node's ws and uWebSockets.js.

Every subject is an echo server on one thread with or without compression; the client,
compression_client.mjs, always offers permessage-deflate and checks the answer. A failed check
fails the run (exit 1); the targets are reported, never asserted. benchmarks/README.md
("Compression") says more.
"""

import argparse
import json
import os
import resource
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from drivers import (REPO, Subject, Table, add_options, logs_folder, node_peers, parse,  # noqa: E402
                     peer_script, pinned_cpus, serve, write_report)
from processes import (ProcessFailed, fail, fmt, json_result, median, resident_kib,  # noqa: E402
                       run_main, say, start)

SCHEMA = "kem-compression-bench/1"
CLIENT = os.path.join(HERE, "compression_client.mjs")
KINDS = ("small", "doc")
NO_TAKEOVER = ("server_no_context_takeover", "client_no_context_takeover")
# name: (server, its options, compresses, what its answer to the offer must name)
SUBJECTS = {
    "kem-shared": ("kem", ["--permessage-deflate", "--deflate-context", "shared"], True,
                   NO_TAKEOVER),
    "kem-per-connection": ("kem", ["--permessage-deflate", "--deflate-context",
                                   "per-connection"], True, ()),
    "kem-off": ("kem", [], False, ()),
    "ws-takeover": ("ws", ["--compression", "takeover"], True, ()),
    "ws-no-takeover": ("ws", ["--compression", "no-takeover"], True, NO_TAKEOVER),
    "ws-off": ("ws", [], False, ()),
    "uws-shared": ("uws", ["--compression", "shared"], True, NO_TAKEOVER),
    "uws-dedicated": ("uws", ["--compression", "dedicated"], True, ()),
    "uws-off": ("uws", [], False, ()),
}
MEMORY_TARGET_BYTES = 1024
CPU_TARGET = 1.0


# --- subjects ---------------------------------------------------------------------------------

def subjects(args):
    """{name: Subject} of the subjects asked for that can run, and {name: reason} of the rest."""
    wanted = []
    for item in args.subjects.split(","):
        # A server's name stands for all its subjects: "kem" is kem-shared, kem-per-connection
        # and kem-off.
        matches = [n for n in SUBJECTS if n == item or SUBJECTS[n][0] == item]
        if not matches:
            fail(f"--subjects: no subject {item!r} (there are {', '.join(SUBJECTS)})")
        wanted += [n for n in matches if n not in wanted]
    peers, reason = node_peers(args)
    if peers is None:
        # The client runs on node's ws: nothing can be measured without it.
        return {}, {name: reason for name in wanted}, None
    node, ws_env, uws_env = peers
    server = os.path.abspath(args.server) if args.server else None
    built, missing = {}, {}
    for name in wanted:
        kind, options, _, _ = SUBJECTS[name]
        if kind == "kem":
            if not server or not os.access(server, os.X_OK):
                missing[name] = f"--server {server} is not an executable"
                continue
            built[name] = Subject(name, f"kem-websocket-server {' '.join(options)}".strip(),
                                  lambda threads, o=options: [server, "--port", "0", "--threads",
                                                              str(threads)] + o, None, (1,))
        else:
            script, env = peer_script(kind), ws_env if kind == "ws" else uws_env
            extra = ["--threads", "1"] if kind == "uws" else []
            built[name] = Subject(name, f"peers/{kind}_peer.js {' '.join(options)}".strip(),
                                  lambda threads, s=script, o=options, e=extra:
                                  [node, s, "--port", "0"] + e + o, env, (1,))
    client_env = dict(ws_env)
    client_env.pop("LD_PRELOAD", None)
    return built, missing, (node, client_env)


def probe(subject, args, cpus, log_dir):
    """None when the subject's server starts; otherwise (skip, reason): skip is True when it is
    a kem server that rejects the compression options, which this build does not have yet."""
    try:
        server = serve(subject, 1, args, cpus, log_dir, f"{subject.name}-probe.log")
    except ProcessFailed as error:
        log = str(error)
        if (SUBJECTS[subject.name][0] == "kem" and SUBJECTS[subject.name][2]
                and "deflate" in log and ("Unknown option" in log or "unknown" in log.lower())):
            lines = [line for line in log.splitlines() if "deflate" in line]
            return True, (f"kem-websocket-server rejects {' '.join(SUBJECTS[subject.name][1])}"
                          f" (this build has no permessage-deflate): {lines[-1].strip()}")
        return False, f"its server did not start: {error}"
    try:
        server.stop_checked()
    except ProcessFailed as error:
        return False, f"its server, stopped after starting: {error}"
    return None


# --- one measurement --------------------------------------------------------------------------

def client_command(tools, url, args, *extra):
    node, _ = tools
    return [node, CLIENT, "--url", url, "--deflate", "on", "--min-bytes",
            str(args.client_min_bytes)] + list(extra)


def check_extensions(name, extensions):
    """The client's record of the server's answer to the offer, checked against the subject."""
    _, _, compresses, required = SUBJECTS[name]
    agreed = "permessage-deflate" in (extensions or "")
    if compresses and not agreed:
        raise ProcessFailed(f"declined permessage-deflate (answered {extensions!r})")
    if not compresses and agreed:
        raise ProcessFailed(f"accepted permessage-deflate without compression: {extensions!r}")
    missing = [p for p in required if p not in extensions]
    if missing:
        raise ProcessFailed(f"answered {extensions!r}, without {', '.join(missing)}")


def run_client(command, env, args, cpus, log_path, timeout):
    """One run of the client to its end: its JSON line, or ProcessFailed."""
    return json_result(command, timeout, env=env, cpus=cpus, nofile=args.nofile, log=log_path,
                       name="the client")


def measure_traffic(subject, tools, args, cpus, log_dir):
    """wire and cpu figures of one server: {"wire": {...}, "cpu": {kind: {connections: ...}}}."""
    server = serve(subject, 1, args, cpus["server"], log_dir, f"{subject.name}-server.log")
    log_path = os.path.join(log_dir, f"{subject.name}-client.log")
    ticks = os.sysconf("SC_CLK_TCK")
    try:
        wire = run_client(client_command(tools, server.url, args, "--mode", "wire",
                                         "--messages", str(args.messages)),
                          tools[1], args, cpus["client"], log_path, 120)
        check_extensions(subject.name, wire["extensions"])
        cpu = {}
        for kind in KINDS:
            for connections in args.connections:
                measured = run_client(
                    client_command(tools, server.url, args, "--mode", "cpu", "--kind", kind,
                                   "--connections", str(connections), "--seconds",
                                   str(args.seconds), "--warmup-seconds",
                                   str(args.warmup_seconds), "--server-pid",
                                   str(server.process.pid)),
                    tools[1], args, cpus["client"], log_path,
                    args.seconds + args.warmup_seconds + 60)
                check_extensions(subject.name, measured["extensions"])
                cpu.setdefault(kind, {})[str(connections)] = {
                    "answered": measured["answered"],
                    "messagesPerSecond": measured["answered"] / measured["seconds"],
                    "cpuUsPerMessage": measured["serverTicks"] / ticks * 1e6
                    / measured["answered"],
                    "serverCpuShare": measured["serverTicks"] / ticks / measured["seconds"],
                }
        server.stop_checked()
    finally:
        server.stop(signal.SIGKILL)
    return {"wire": wire["kinds"], "extensions": wire["extensions"], "cpu": cpu}


def measure_idle(subject, tools, args, cpus, log_dir):
    """Bytes of RSS per idle connection that has exchanged one document."""
    server = serve(subject, 1, args, cpus["server"], log_dir, f"{subject.name}-idle-server.log")
    client = start(client_command(tools, server.url, args, "--mode", "idle", "--connections",
                                  str(args.idle_connections)),
                   stdin=subprocess.PIPE, env=tools[1], cpus=cpus["client"], nofile=args.nofile,
                   log=os.path.join(log_dir, f"{subject.name}-idle-client.log"))

    def phase(name, timeout):
        line = client.read_line(timeout)
        try:
            got = json.loads(line) if line else None
        except ValueError:
            got = None
        if not got or got.get("phase") != name:
            raise ProcessFailed(f"the idle client did not reach {name!r} within {timeout} s "
                                f"but said {line!r}: {client.log_text(600).strip()}")
        return got

    def tell(word):
        client.stdin.write(word + "\n")
        client.stdin.flush()

    try:
        phase("warm", 60)
        time.sleep(args.settle_seconds)
        before = resident_kib(server.process.pid)
        tell("go")
        idle = phase("idle", 300)
        check_extensions(subject.name, idle["extensions"])
        time.sleep(args.settle_seconds)
        during = resident_kib(server.process.pid)
        tell("close")
        phase("done", 60)
        client.wait(timeout=30)
        if client.stop() != 0:
            raise ProcessFailed(f"the idle client exited {client.returncode}")
        server.stop_checked()
    finally:
        client.stop(signal.SIGKILL)
        server.stop(signal.SIGKILL)
    return {"connections": idle["connections"], "rssBeforeKib": before, "rssIdleKib": during,
            "bytesPerConnection": (during - before) * 1024 / idle["connections"]}


# --- summary ----------------------------------------------------------------------------------

def figures(round_result):
    """{figure name: value} of one round of one subject, flat."""
    flat = {}
    for kind, wire in round_result.get("wire", {}).items():
        flat[f"wire.{kind}.clientToServerBytes"] = wire["clientToServerBytes"]
        flat[f"wire.{kind}.serverToClientBytes"] = wire["serverToClientBytes"]
    for kind, per in round_result.get("cpu", {}).items():
        for connections, cpu in per.items():
            flat[f"cpu.{kind}.{connections}.cpuUsPerMessage"] = cpu["cpuUsPerMessage"]
            flat[f"cpu.{kind}.{connections}.messagesPerSecond"] = cpu["messagesPerSecond"]
    if "idle" in round_result:
        flat["idle.bytesPerConnection"] = round_result["idle"]["bytesPerConnection"]
    return flat


def summarise(results, args):
    summary = {}
    for name, rounds in results.items():
        ok = [figures(r) for r in rounds]
        keys = sorted({k for f in ok for k in f})
        summary[name] = {"medians": {k: median([f.get(k) for f in ok]) for k in keys},
                         "extensions": next((r["extensions"] for r in rounds
                                             if r.get("extensions") is not None), None),
                         "failed": [r["failed"] for r in rounds if "failed" in r],
                         "rounds": rounds}
    targets = {}

    def paired(a, b, key, combine):
        pairs = zip(results.get(a, []), results.get(b, []))
        return median([combine(figures(x).get(key), figures(y).get(key)) for x, y in pairs
                       if figures(x).get(key) is not None and figures(y).get(key) is not None
                       and "failed" not in x and "failed" not in y])

    memory = paired("kem-shared", "kem-off", "idle.bytesPerConnection", lambda x, y: x - y)
    targets["memoryPerIdleConnection kem-shared - kem-off"] = {
        "bytes": memory, "target": f"at most {MEMORY_TARGET_BYTES}",
        "withinTarget": None if memory is None else memory <= MEMORY_TARGET_BYTES}
    for kind in KINDS:
        for connections in args.connections:
            key = f"cpu.{kind}.{connections}.cpuUsPerMessage"
            r = paired("kem-shared", "uws-shared", key, lambda x, y: x / y if y else None)
            targets[f"cpuPerMessage kem-shared / uws-shared {kind} {connections}"] = {
                "ratio": r, "target": f"at most {CPU_TARGET}",
                "withinTarget": None if r is None else r <= CPU_TARGET}
    return summary, targets


def print_report(summary, targets, skipped, args):
    names = [n for n in SUBJECTS if n in summary]
    wire = Table(("subject", 19, "s"), *((f"{k} {d}", 9 - (k == "doc"), ".1f") for k in KINDS
                                         for d in ("c>s", "s>c")), (" agreed", 0, "s"))
    wire.header(f"medians over {args.rounds} round(s); bytes on the TCP socket per message "
                f"(c>s: request, s>c: reply)")
    for name in names:
        m = summary[name]["medians"]
        wire.row(name, *(m.get(f"wire.{k}.{way}Bytes") for k in KINDS
                         for way in ("clientToServer", "serverToClient")),
                 f" {summary[name]['extensions'] or '(none)'}")
    cases = [(k, c) for k in KINDS for c in args.connections]
    cpu = Table(("subject", 19, "s"), *((f"{k} x{c}", 19, "") for k, c in cases),
                ("idle B/conn", 12, ".0f"))
    cpu.header("server CPU per message, us (messages/s); one request in flight per connection")
    for name in names:
        m = summary[name]["medians"]
        cpu.row(name, *(f"{fmt(m.get(f'cpu.{k}.{c}.cpuUsPerMessage'), '.2f', 8)} "
                        f"({fmt(m.get(f'cpu.{k}.{c}.messagesPerSecond'), '.0f', 8)})"
                        for k, c in cases), m.get("idle.bytesPerConnection"))
        for failure in summary[name]["failed"]:
            print(f"    FAILED: {failure[:300]}")
    for name, reason in skipped.items():
        print(f"  {name:19} skipped: {reason}")
    print("\ntargets (reported, not asserted):")
    for label, t in targets.items():
        value = t.get("bytes", t.get("ratio"))
        verdict = {True: "within target", False: "outside target",
                   None: "not measured"}[t["withinTarget"]]
        print(f"  {label:48} {fmt(value, '.0f' if 'bytes' in t else '.3f', 8)}  ({t['target']})"
              f"  {verdict}")


# --- main -------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_options(parser, server=True, peers=os.path.join(REPO, "build", "compression", "peers"),
                node=True)
    parser.add_argument("--subjects", default=",".join(SUBJECTS),
                        help="subjects, or kem, ws and uws for all of a server's "
                             "(default: every one)")
    add_options(parser, rounds=3)
    parser.add_argument("--messages", type=int, default=256,
                        help="exchanges per message kind for the bytes on the wire")
    parser.add_argument("--connections", default="1,64", help="connections for the CPU figures")
    add_options(parser, seconds=2.0, warmup_seconds=0.5)
    parser.add_argument("--idle-connections", type=int, default=2000)
    parser.add_argument("--settle-seconds", type=float, default=1.0,
                        help="wait before reading the server's RSS")
    parser.add_argument("--client-min-bytes", type=int, default=128,
                        help="the client sends shorter requests uncompressed")
    add_options(parser, server_cpus=2, client_cpus=3, no_pin=True, start_timeout=20, smoke=True,
                log_dir=True, json=True)
    args = parse(parser, {"rounds": 1, "messages": 16, "seconds": 0.3, "warmup_seconds": 0.1,
                          "settle_seconds": 0.2})
    if args.smoke:
        args.idle_connections = min(args.idle_connections, 50)
    args.connections = [int(c) for c in args.connections.split(",") if c]
    # Client and server each hold every idle connection; well under 20,000 files a process.
    if args.idle_connections > 16000:
        fail("--idle-connections: at most 16000")
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = max(4096, args.idle_connections + 1024)
    args.nofile = min(hard, wanted) if hard != resource.RLIM_INFINITY else wanted
    log_dir = logs_folder(args, "compression_bench_logs")

    built, missing, tools = subjects(args)
    cpus = dict(zip(("server", "client"), pinned_cpus(args)))
    skipped, any_failed = {}, False
    for name, reason in missing.items():
        say(f"{name} left out: {reason}")
    for name, subject in list(built.items()):
        found = probe(subject, args, cpus["server"], log_dir)
        if found is None:
            continue
        skip, reason = found
        del built[name]
        if skip:
            skipped[name] = reason
            say(f"{name} skipped: {reason}")
        else:
            any_failed = True
            missing[name] = reason
            say(f"{name} FAILED: {reason}")
    if not built:
        fail("nothing to measure")
    say(f"server on CPUs {sorted(cpus['server']) if cpus['server'] else 'any'}, client on "
        f"{sorted(cpus['client']) if cpus['client'] else 'any'}; {args.rounds} round(s); "
        f"{', '.join(built)}")

    results = {name: [] for name in built}
    for round_index in range(args.rounds):
        order = list(built)
        if round_index % 2:
            order.reverse()
        for name in order:
            subject = built[name]
            result = {}
            try:
                result.update(measure_traffic(subject, tools, args, cpus, log_dir))
                result["idle"] = measure_idle(subject, tools, args, cpus, log_dir)
            except ProcessFailed as error:
                any_failed = True
                result["failed"] = str(error)
                say(f"{name} FAILED: {error}")
            results[name].append(result)
        say(f"round {round_index + 1} of {args.rounds} done")

    summary, targets = summarise(results, args)
    print_report(summary, targets, skipped, args)
    for name, reason in missing.items():
        print(f"  left out: {name}: {reason}")
    write_report(args, SCHEMA, (cpus["server"], cpus["client"]), {
        "settings": {"rounds": args.rounds, "messages": args.messages,
                     "connections": args.connections, "seconds": args.seconds,
                     "warmupSeconds": args.warmup_seconds,
                     "idleConnections": args.idle_connections,
                     "clientMinBytes": args.client_min_bytes, "smoke": args.smoke,
                     "subjects": {n: s.label for n, s in built.items()}},
        "skipped": skipped, "left out": missing, "results": summary, "targets": targets},
        any_failed)

if __name__ == "__main__":
    run_main(main)

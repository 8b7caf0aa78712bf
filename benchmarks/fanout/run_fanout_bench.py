#!/usr/bin/python3
"""Fan-out benchmark: one topic, N subscribers, one publisher, 100-byte pushes.

Subjects, each a server that speaks the benchmark's subscribe/publish messages (see README.md):
  kem  kem-fanout-server --port 0 --threads T --max-connections 0   (--server; T = 1 and 4)
  ws   peers/ws_peer.js topics, node's ws looping over its subscribers    (T = 1 only: node is one thread)
  uws  peers/uws_peer.js topics, uWebSockets.js's own subscribe/publish         (T = 1 and 4)
The node peers come from --peers DEST, installed there by peers/install.sh when missing. A subject
that is not there is left out with a message saying why.

Cases: every subscriber count (default 1,000 and 10,000) on every thread count (default 1 and 4)
with every publish window (default 16 and 32), measuring throughput, plus the push latency at
--latency-subscribers (default 1,000) on every thread count. Every run starts the server on a free port of 127.0.0.1, pinned to its own CPUs, and
kem-load-client fanout pinned to others; the client subscribes every subscriber, checks that each gets
every push once and in publish order, and measures:
  throughput  publishing as fast as the server fans out (at most W publishes in flight: sent and
              not both replied to and received by every subscriber; one of --windows),
              over --seconds after --warmup-seconds: pushes delivered per second, and the server's
              CPU time (utime + stime of all its threads, from /proc) per delivered push;
  latency     at --latency-rate publishes per second: from just before a publish is written to
              the socket to the push's arrival on each subscriber's socket, p50 and p99.
The client also reads its own threads' CPU time over the window: when its busiest thread, or all
of them together, used 90 % or more of their CPUs, the figure is the client's limit, not the
server's, and the table says so. It also reads /proc/stat over the window, so the table shows
how much of the server's CPUs the hypervisor stole, where there is one.

A case with T serving threads needs T + 2 CPUs (T for the server, at least 2 for the client);
with fewer the case is left out and says so, and no figure is reported for it. Rounds (default 3)
alternate the subjects' order; the figures are medians over the rounds. The server must exit 0 on
SIGTERM. Exits 1 when any subject failed a check (a push lost, duplicated or out of order, a wrong
reply, a crash, a timeout); the other subjects still run and are reported. Every step has a
timeout, and every process this script starts is stopped when it ends. Loopback only.

--cross-process runs the fan-out across processes instead (see "the cross-process run" below and
README.md): one topic's subscribers spread over several server processes that carry publishes to
each other through a redis-server of the run's own, kem-fanout-server --redis against the same
subscribers on one process and against socket.io with its Redis adapter (peers/socketio_peer.js).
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
PEERS = os.path.join(HERE, "..", "peers")
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import node_peers  # noqa: E402
from processes import (ProcessFailed, Server, fail, fmt, free_port, median,  # noqa: E402
                       proc_status_kib, raise_open_files, run_main, say, split_cpus, start,
                       write_json)

SCHEMA = "kem-fanout-bench/1"
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
MIN_CLIENT_CPUS = 2
# A client thread, or the whole client, this busy over the window was the limit.
SATURATED = 0.9


def run_with_timeout(command, timeout, what, **kwargs):
    try:
        return subprocess.run(command, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired:
        fail(f"{what} took longer than {timeout} s")


# --- subjects ---------------------------------------------------------------------------------

class Subject:
    def __init__(self, name, label, command, env, threads, path="/"):
        self.name = name
        self.label = label
        self.command = command  # a function of the thread count
        self.env = env
        self.threads = threads  # the thread counts it can serve on; None: any
        self.path = path  # what the client asks for on the server's ws://HOST:PORT


def kem_subject(args):
    if not args.server:
        return None, "no --server given"
    path = os.path.abspath(args.server)
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        return None, (f"{path} does not exist (build it: cmake --preset bench && cmake --build "
                      f"--preset bench --target kem-fanout-server)")
    return Subject("kem", "kem-fanout-server",
                   lambda threads: [path, "--port", "0", "--threads", str(threads),
                                    "--max-connections", "0"],
                   None, None), None


def node_subjects(args):
    """The ws and uws subjects, or the reason each is missing."""
    node = shutil.which(args.node)
    if not node:
        reason = f"{args.node} not found (Debian: apt-get install -y nodejs npm)"
        return {"ws": (None, reason), "uws": (None, reason)}
    manifest, reason = node_peers.manifest(args.peers)
    if manifest is None:
        return {"ws": (None, reason), "uws": (None, reason)}
    env, uws_env = node_peers.environments(manifest)
    ws = Subject("ws", "node ws", lambda threads: [node, os.path.join(PEERS, "ws_peer.js"), "topics",
                                                   "--port", "0"],
                 env, (1,))
    uws = Subject("uws", "uWebSockets.js",
                  lambda threads: [node, os.path.join(PEERS, "uws_peer.js"), "topics", "--port", "0",
                                   "--threads", str(threads)],
                  uws_env, None)
    return {"ws": (ws, None), "uws": (uws, None)}


def pick_subjects(args, candidates, names):
    """{name: Subject} of the names whose candidate can run and {name: reason} of the others;
    sets args.client to the client program. Ends the benchmark when no subject can run."""
    available, missing = {}, {}
    for name in names:
        subject, reason = candidates[name]
        if subject:
            available[name] = subject
        else:
            missing[name] = reason
            say(f"leaving out {name}: {reason}")
    if not available:
        fail("no subject is available")
    args.client = client_program(args)
    return available, missing


def client_program(args):
    path = os.path.abspath(args.client)
    if not os.access(path, os.X_OK):
        fail(f"--client {path} is not an executable")
    return path


# --- one run ----------------------------------------------------------------------------------

def serve(subject, threads, args, cpus, log_dir, log_name=None):
    """subject's server on threads threads, its log in log_dir; ProcessFailed when it does not
    listen within --start-timeout."""
    return Server(subject.command(threads), name=subject.name, env=subject.env, cpus=cpus,
                  log=os.path.join(log_dir, log_name or f"{subject.name}-{threads}.log"),
                  nofile=args.nofile, timeout=args.start_timeout)


def client_figures(client, timeout, servers):
    """The figures line of a kem-load-client fanout that has been told to start, once it has ended;
    the servers' peak RSS, read just after that line; ProcessFailed when the client failed."""
    line = client.read_line(timeout)
    hwm = [proc_status_kib(s.process.pid, "VmHWM") for s in servers]
    try:
        client.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pass
    if client.stop(signal.SIGKILL) != 0 or not line:
        raise ProcessFailed(f"kem-load-client fanout exited {client.returncode}: "
                            f"{client.log_text(3000).strip()}\nserver logs:\n" +
                            "\n".join(s.log_text(3000 // len(servers)) for s in servers))
    return json.loads(line), hwm


def client_shares(measured, client_cpus):
    """The client's busiest thread's share of a CPU and its whole share of its CPUs over the
    window, and whether either was the limit."""
    busiest = max([measured["publisherThreadCpuSeconds"]] +
                  measured["receiverThreadCpuSeconds"]) / measured["seconds"]
    share = measured["clientCpuSeconds"] / measured["seconds"] / client_cpus
    return {"clientCpuShare": share, "clientBusiestThreadShare": busiest,
            "clientSaturated": busiest >= SATURATED or share >= SATURATED}


def latency_figures(figures):
    latency, read = figures["latencyUs"], figures["readLatencyUs"]
    return {"latencyP50Us": latency.get("p50"), "latencyP99Us": latency.get("p99"),
            "latencyMaxUs": latency.get("max"), "readLatencyP50Us": read.get("p50"),
            "readLatencyP99Us": read.get("p99"), "latencySamples": latency.get("samples"),
            "latePublishes": figures["latePublishes"]}


def per_delivered(cpu_seconds, measured):
    return (cpu_seconds / measured["delivered"] * 1e9
            if cpu_seconds is not None and measured["delivered"] else None)


def steal_share(measured, cpus):
    """The mean share of the window stolen from cpus (all CPUs when None)."""
    shares = measured.get("cpuStealShare", {})
    wanted = [shares[str(c)] for c in sorted(cpus)] if cpus else list(shares.values())
    wanted = [w for w in wanted if w is not None]
    return sum(wanted) / len(wanted) if wanted else None


def run_step(subject, threads, mode, subscribers, window, args, cpus, log_dir):
    """One server, one client run; the figures, or ProcessFailed."""
    server_cpus, client_cpus = cpus
    server = serve(subject, threads, args, server_cpus, log_dir)
    command = [args.client, "fanout", "--url", server.url + subject.path, "--mode", mode,
               "--subscribers", str(subscribers), "--window", str(window),
               "--server-pid", str(server.process.pid), "--timeout", str(args.step_timeout)]
    if mode == "throughput":
        command += ["--seconds", str(args.seconds), "--warmup-seconds", str(args.warmup_seconds)]
    else:
        command += ["--rate", str(args.latency_rate), "--publishes", str(args.latency_publishes),
                    "--warmup-publishes", str(args.latency_warmup)]
    client = start(command, cpus=client_cpus, nofile=args.nofile, name="kem-load-client",
                   log=os.path.join(log_dir, f"client-{subject.name}-{threads}-{mode}-"
                                             f"{subscribers}.log"))
    try:
        figures, (hwm,) = client_figures(client, args.step_timeout + 30, [server])
    except ProcessFailed:
        server.stop(signal.SIGKILL)
        raise
    server.stop_checked()
    measured = figures["measured"]
    seconds = measured["seconds"]
    server_cpu = measured["serverCpuSeconds"]
    result = {
        "deliveredPerSecond": measured["deliveredPerSecond"],
        "delivered": measured["delivered"],
        "seconds": seconds,
        "serverCpuSeconds": server_cpu,
        "serverCpuNsPerDelivered": per_delivered(server_cpu, measured),
        "serverCpuShare": (server_cpu / seconds / len(server_cpus)
                           if server_cpu is not None and server_cpus else None),
        **client_shares(measured, figures["clientCpus"]),
        "serverCpuStealShare": steal_share(measured, server_cpus),
        "clientCpuStealShare": steal_share(measured, client_cpus),
        "serverPeakRssKiB": hwm,
        "pushBytes": figures["pushBytesSeen"],
        "otherFormPushes": figures["otherFormPushes"],
        "subscribeSeconds": figures["subscribeSeconds"],
        "published": figures["published"],
    }
    if mode == "latency":
        result.update(latency_figures(figures))
    return result


# --- planning and report ----------------------------------------------------------------------

def plan_cpus(args, thread_counts):
    """(server CPUs per thread count, client CPUs, skipped thread counts with reasons)."""
    cpus = sorted(os.sched_getaffinity(0))
    if args.no_pin:
        return {t: None for t in thread_counts}, None, {}
    skipped = {}
    fitting = []
    for threads in thread_counts:
        if len(cpus) >= threads + MIN_CLIENT_CPUS:
            fitting.append(threads)
        else:
            skipped[threads] = (f"{threads} serving thread(s) need {threads + MIN_CLIENT_CPUS} "
                                f"CPUs ({threads} for the server, {MIN_CLIENT_CPUS} for the "
                                f"client); this process may use {len(cpus)}: no {threads}-thread "
                                f"figure")
    if not fitting:
        return {}, None, skipped
    widest = max(fitting)
    client_count = max(MIN_CLIENT_CPUS, min(args.client_cpus, len(cpus) - widest))
    # The server takes the highest CPUs, the client the ones below the widest server's.
    server = {t: split_cpus(t, 1)[0] for t in fitting}
    return server, split_cpus(widest, client_count)[1], skipped


def summarise(runs):
    keys = [k for k in runs[0] if isinstance(runs[0][k], (int, float)) and
            not isinstance(runs[0][k], bool)]
    summary = {k: median([r[k] for r in runs]) for k in keys}
    summary["clientSaturatedRounds"] = sum(1 for r in runs if r["clientSaturated"])
    summary["rounds"] = runs
    return summary


def case_key(mode, threads, subscribers, window):
    if mode == "latency":
        return f"latency/{threads}t/{subscribers}"
    return f"throughput/{threads}t/{subscribers}/w{window}"


def ratio(a, b):
    return a / b if a is not None and b else None


def write_report(args, report, failures):
    """Writes the report (--json); exits 1 when a subject failed a step."""
    if args.json:
        write_json(args.json, report)
    if failures:
        fail("failed: " + ", ".join(f"{name} {step}" for name, steps in failures.items()
                                    for step in steps))


def print_report(cases, results, subjects, skipped_cases, rounds):
    print(f"\nmedians over {rounds} round(s); 'client!' marks a figure the client limited in at "
          f"least one round:")
    print(f"  {'case':26} {'subject':15} {'delivered/s':>12} {'srv ns/push':>12} "
          f"{'srv CPU':>8} {'steal':>6} {'client':>7} {'p50 us':>9} {'p99 us':>9} "
          f"{'peak RSS':>9}")
    for mode, threads, subscribers, window in cases:
        key = case_key(mode, threads, subscribers, window)
        for name in subjects:
            if key not in results.get(name, {}):
                continue
            r = results[name][key]
            if "failed" in r:
                print(f"  {key:26} {name:15} FAILED: {r['failed'].splitlines()[0][:80]}")
                continue
            flag = " client!" if r["clientSaturatedRounds"] else ""
            share = r.get("serverCpuShare")
            steal = r.get("serverCpuStealShare")
            rss = r["serverPeakRssKiB"]
            print(f"  {key:26} {name:15} {fmt(r['deliveredPerSecond'], '.0f', 12)} "
                  f"{fmt(r['serverCpuNsPerDelivered'], '.0f', 12)} "
                  f"{fmt(share * 100 if share is not None else None, '.0f', 7)}% "
                  f"{fmt(steal * 100 if steal is not None else None, '.0f', 5)}% "
                  f"{r['clientBusiestThreadShare'] * 100:6.0f}% "
                  f"{fmt(r.get('latencyP50Us'), '.0f', 9)} {fmt(r.get('latencyP99Us'), '.0f', 9)} "
                  f"{fmt(rss / 1024 if rss else None, '.0f', 6)} MiB{flag}")
    print("  (srv CPU: server CPU time over the window per CPU it was pinned to; steal: the share "
          "of those CPUs' time the hypervisor took; client: its busiest thread)")
    ratios = compute_ratios(cases, results)
    if ratios:
        print("\nratios (delivered/s: above 1 means kem delivers more; ns/push and latency: below "
              "1 means kem needs less):")
        for key, per_peer in ratios.items():
            for peer, r in per_peer.items():
                parts = [f"{label} {value:.2f}" for label, value in
                         (("delivered/s", r.get("deliveredPerSecond")),
                          ("ns/push", r.get("serverCpuNsPerDelivered")),
                          ("p50", r.get("latencyP50Us")), ("p99", r.get("latencyP99Us")))
                         if value is not None]
                print(f"  {key:26} kem/{peer:4} {'  '.join(parts)}")
    for threads, reason in skipped_cases.items():
        print(f"  skipped: {reason}")


def compute_ratios(cases, results):
    ratios = {}
    kem = results.get("kem", {})
    for mode, threads, subscribers, window in cases:
        key = case_key(mode, threads, subscribers, window)
        mine = kem.get(key)
        if not mine or "failed" in mine:
            continue
        for peer in ("ws", "uws"):
            theirs = results.get(peer, {}).get(key)
            if not theirs or "failed" in theirs:
                continue
            fields = (("deliveredPerSecond", "serverCpuNsPerDelivered") if mode == "throughput"
                      else ("latencyP50Us", "latencyP99Us"))
            ratios.setdefault(key, {})[peer] = {f: ratio(mine.get(f), theirs.get(f))
                                                for f in fields}
    return ratios


# --- the cross-process run (--cross-process) --------------------------------------------------
#
# One topic whose subscribers are spread evenly over --xp-processes server processes that carry
# each publish to one another through Redis, one publisher on the first process:
#   kem       kem-fanout-server --redis redis://127.0.0.1:PORT/0 --threads 1, once per process
#   kem-1p    the same subscribers on one kem-fanout-server without Redis, on --xp-single-threads
#             threads (by default as many as there are processes, on the same CPUs): the baseline
#   socketio  peers/socketio_peer.js --redis redis://127.0.0.1:PORT/0 once per process: socket.io
#             rooms across processes by @socket.io/redis-adapter; the client speaks socket.io
# Every run starts its own redis-server (a free port, a temporary folder, no persistence), pinned
# to a CPU of its own, and waits until every process has its Redis subscription before the first
# publish, so that no push is lost while the processes link up.

XP_SUBJECTS = ("kem", "kem-1p", "socketio")
XP_TOPIC = "bench"
SOCKETIO_PATH = "/socket.io/?EIO=4&transport=websocket"
# kem's channel for topic "bench" under the default prefix "kem:".
KEM_CHANNEL = "kem:topic:" + XP_TOPIC
# Targets the report states, judged against the figures of one run (never asserted).
XP_TARGET_DELIVERED_RATIO = 5.0
XP_TARGET_P99_GAP_US = 2000.0


class RedisServer:
    """A redis-server of this run alone: a free port of 127.0.0.1, a temporary folder, nothing
    saved, pinned to cpus."""

    def __init__(self, args, cpus, log_dir):
        self.cli = args.redis_cli
        self.folder = tempfile.mkdtemp(prefix="redis-", dir=log_dir)
        for _ in range(5):
            self.port = free_port()
            self.process = start([args.redis_server, "--port", str(self.port), "--bind",
                                  "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
                                  self.folder, "--daemonize", "no"],
                                 stdout=subprocess.STDOUT, cpus=cpus, nofile=args.nofile,
                                 log=os.path.join(self.folder, "redis.log"))
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.process.poll() is None:
                if self.ask("PING") == ["PONG"]:
                    self.url = f"redis://127.0.0.1:{self.port}/0"
                    return
                time.sleep(0.05)
            self.stop()  # the port was taken in between, say: another one
        raise ProcessFailed(f"redis-server did not answer PING; its log:\n"
                            f"{self.process.log_text(3000)}")

    def ask(self, *command):
        """The reply's lines (redis-cli --raw), or None when it failed."""
        try:
            result = subprocess.run([self.cli, "-h", "127.0.0.1", "-p", str(self.port), "--raw"]
                                    + list(command), capture_output=True, text=True, timeout=5)
        except subprocess.TimeoutExpired:
            return None
        return result.stdout.split() if result.returncode == 0 else None

    def subscribed_processes(self, subject):
        """How many processes have the Redis subscription subject's publishes come by."""
        if subject == "kem":
            reply = self.ask("PUBSUB", "NUMSUB", KEM_CHANNEL)
            return int(reply[1]) if reply and len(reply) == 2 else 0
        # @socket.io/redis-adapter: one pattern subscription per process, made at its start.
        reply = self.ask("CLIENT", "LIST")
        return sum(1 for field in (reply or []) if field.startswith("psub=") and field != "psub=0")

    def stop(self):
        self.process.stop()


def xp_subjects(args):
    """{name: (Subject, None) or (None, reason)} of the cross-process run; a Subject's command is
    a function of (threads, redis URL or None)."""
    found = {}
    if args.server and os.access(os.path.abspath(args.server), os.X_OK):
        path = os.path.abspath(args.server)

        def kem_command(threads, redis):
            return ([path, "--port", "0", "--threads", str(threads), "--max-connections", "0"]
                    + (["--redis", redis] if redis else []))
        kem = Subject("kem", "kem-fanout-server --redis", kem_command, None, None)
        single = Subject("kem-1p", "kem-fanout-server, one process", kem_command, None, None)
        found["kem"] = (kem, None)
        found["kem-1p"] = (single, None)
    else:
        reason = (f"{args.server} is not an executable" if args.server else "no --server given")
        found["kem"] = found["kem-1p"] = (None, reason)
    node = shutil.which(args.node)
    manifest, reason = (node_peers.manifest(args.peers) if node
                        else (None, f"{args.node} not found (Debian: apt-get install -y nodejs "
                                    f"npm)"))
    if manifest is None:
        found["socketio"] = (None, reason)
    else:
        env, _ = node_peers.environments(manifest)
        script = os.path.join(PEERS, "socketio_peer.js")
        found["socketio"] = (Subject(
            "socketio", "socket.io + redis-adapter",
            lambda threads, redis: [node, script, "--port", "0"] + (["--redis", redis]
                                                                    if redis else []),
            env, (1,), SOCKETIO_PATH), None)
    return found


def plan_xp_cpus(args):
    """(CPUs of each server process, of Redis, of the client), or None and the reason they do
    not fit: every process and Redis on a CPU of its own, the client on up to --client-cpus of
    the rest (at least MIN_CLIENT_CPUS)."""
    cpus = sorted(os.sched_getaffinity(0))
    processes = args.xp_processes
    needed = processes + 1 + MIN_CLIENT_CPUS
    if args.no_pin:
        return ([None] * processes, None, None), None
    if len(cpus) < needed:
        return None, (f"{processes} server processes, Redis and the client need {needed} CPUs "
                      f"({processes} + 1 + {MIN_CLIENT_CPUS}); this process may use {len(cpus)}: "
                      f"no cross-process figure")
    servers = [{cpu} for cpu in cpus[len(cpus) - processes:]]
    redis = {cpus[len(cpus) - processes - 1]}
    rest = cpus[:len(cpus) - processes - 1]
    client = set(rest[len(rest) - min(args.client_cpus, len(rest)):])
    return (servers, redis, client), None


def run_xp_step(subject, mode, args, cpus, log_dir):
    """One cross-process run of subject; its figures, or ProcessFailed."""
    server_cpus, redis_cpus, client_cpus = cpus
    single = subject.name == "kem-1p"
    subject_command = subject.command
    redis = None if single else RedisServer(args, redis_cpus, log_dir)
    servers, client = [], None
    redis_url = redis.url if redis else None
    # serve() wants a command of the thread count alone.
    subject = Subject(subject.name, subject.label,
                      lambda threads: subject_command(threads, redis_url), subject.env,
                      subject.threads, subject.path)
    # kem-1p: on as many of the processes' CPUs as it has threads, all of them at most.
    if single and server_cpus[0]:
        server_cpus = server_cpus[:max(1, min(args.xp_single_threads, len(server_cpus)))]
    try:
        if single:
            together = set().union(*server_cpus) if server_cpus[0] else None
            servers.append(serve(subject, args.xp_single_threads, args, together, log_dir,
                                 f"xp-{subject.name}-{mode}.log"))
        else:
            for number, cpus_of_one in enumerate(server_cpus):
                servers.append(serve(subject, 1, args, cpus_of_one, log_dir,
                                     f"xp-{subject.name}-{mode}-{number}.log"))
        command = [args.client, "fanout", "--mode", mode, "--subscribers", str(args.xp_subscribers),
                   "--window", str(args.xp_window), "--topic", XP_TOPIC,
                   "--threads", str(args.xp_client_threads),
                   "--server-pid", ",".join(str(s.process.pid) for s in servers),
                   "--timeout", str(args.step_timeout), "--start-on-stdin"]
        for server in servers:
            command += ["--url", server.url + subject.path]
        if subject.name == "socketio":
            command += ["--protocol", "socketio"]
        if redis:
            command += ["--redis-pid", str(redis.process.pid)]
        if mode == "throughput":
            command += ["--seconds", str(args.seconds),
                        "--warmup-seconds", str(args.warmup_seconds)]
        else:
            command += ["--rate", str(args.xp_latency_rate),
                        "--publishes", str(args.xp_latency_publishes),
                        "--warmup-publishes", str(args.xp_latency_warmup)]
        client = start(command, stdin=subprocess.PIPE, cpus=client_cpus, nofile=args.nofile,
                       log=os.path.join(log_dir, f"client-xp-{subject.name}-{mode}.log"),
                       name="kem-load-client")
        line = client.read_line(args.step_timeout)
        if not line or not line.startswith('{"subscribed"'):
            raise ProcessFailed(f"the client did not subscribe everyone: "
                                f"{client.log_text(3000).strip()}")
        if redis:
            deadline = time.monotonic() + 10
            while redis.subscribed_processes(subject.name) < len(servers):
                if time.monotonic() > deadline:
                    raise ProcessFailed(
                        f"only {redis.subscribed_processes(subject.name)} of "
                        f"{len(servers)} processes subscribed in Redis within 10 s")
                time.sleep(0.02)
        client.stdin.write("go\n")
        client.stdin.flush()
        figures, hwm = client_figures(client, args.step_timeout + 30, servers)
        for server in servers:
            server.stop_checked()
    finally:
        for process in [s.process for s in servers] + ([client] if client else []):
            process.stop(signal.SIGKILL)
        if redis:
            redis.stop()
    measured = figures["measured"]
    seconds = measured["seconds"]
    server_cpu = measured["serverCpuSeconds"]
    server_cpu_count = sum(len(c) for c in server_cpus) if server_cpus[0] else None
    redis_cpu = measured.get("redisCpuSeconds")
    result = {
        "deliveredPerSecond": measured["deliveredPerSecond"],
        # Latency runs publish at a set rate; their window also holds the wait for the last pushes.
        "publishedPerSecond": measured["publishes"] / seconds if mode == "throughput" else None,
        "delivered": measured["delivered"],
        "seconds": seconds,
        "serverCpuSeconds": server_cpu,
        "serverCpuNsPerDelivered": per_delivered(server_cpu, measured),
        "serverCpuShare": (server_cpu / seconds / server_cpu_count
                           if server_cpu is not None and server_cpu_count else None),
        "redisCpuShare": redis_cpu / seconds if redis_cpu is not None else None,
        # The busiest server process's share of its CPUs (the publisher's, as a rule).
        "serverBusiestProcessShare": max(
            [each / seconds / (server_cpu_count if single else 1)
             for each in measured.get("serverCpuSecondsEach", []) if each is not None]
            or [None]) if server_cpus[0] else None,
        **client_shares(measured, figures["clientCpus"]),
        "serverCpuStealShare": steal_share(measured,
                                           set().union(*server_cpus) if server_cpus[0] else None),
        "serverPeakRssKiB": sum(h for h in hwm if h) or None,
        "otherFormPushes": figures["otherFormPushes"],
        "subscribeSeconds": figures["subscribeSeconds"],
        "published": figures["published"],
        "processes": len(hwm),
        "replySubscribers": figures["replySubscribers"],
    }
    if mode == "latency":
        result.update(latency_figures(figures))
    return result


def xp_targets(results):
    """The two targets, judged on these figures: kem's delivered/s over socket.io's, and kem's
    p99 above kem-1p's."""
    def figure(name, key, field):
        r = results.get(name, {}).get(key)
        return r.get(field) if r and "failed" not in r else None
    kem = figure("kem", "throughput", "deliveredPerSecond")
    sio = figure("socketio", "throughput", "deliveredPerSecond")
    p99 = figure("kem", "latency", "latencyP99Us")
    p99_single = figure("kem-1p", "latency", "latencyP99Us")
    delivered = ratio(kem, sio)
    gap = p99 - p99_single if p99 is not None and p99_single is not None else None
    return {
        "deliveredKemOverSocketio": delivered,
        "deliveredTarget": XP_TARGET_DELIVERED_RATIO,
        "deliveredMet": delivered >= XP_TARGET_DELIVERED_RATIO if delivered else None,
        "p99KemMinusSingleProcessUs": gap,
        "p99GapTargetUs": XP_TARGET_P99_GAP_US,
        "p99GapMet": gap <= XP_TARGET_P99_GAP_US if gap is not None else None,
    }


def print_xp_report(results, names, rounds, args):
    print(f"\ncross-process fan-out, {args.xp_subscribers} subscribers over "
          f"{args.xp_processes} processes (kem-1p: one process, {args.xp_single_threads} "
          f"thread(s)); medians over {rounds} round(s); 'client!' marks a figure the client "
          f"limited in at least one round:")
    print(f"  {'case':11} {'subject':9} {'delivered/s':>12} {'publish/s':>10} "
          f"{'srv ns/push':>12} {'srv CPU':>8} {'busiest':>8} {'redis':>6} {'client':>7} "
          f"{'p50 us':>9} "
          f"{'p99 us':>9} {'peak RSS':>9}")
    for mode in ("throughput", "latency"):
        for name in names:
            r = results.get(name, {}).get(mode)
            if not r:
                continue
            if "failed" in r:
                print(f"  {mode:11} {name:9} FAILED: {r['failed'].splitlines()[0][:90]}")
                continue
            share = r.get("serverCpuShare")
            busiest = r.get("serverBusiestProcessShare")
            redis = r.get("redisCpuShare")
            rss = r.get("serverPeakRssKiB")
            print(f"  {mode:11} {name:9} {fmt(r['deliveredPerSecond'], '.0f', 12)} "
                  f"{fmt(r.get('publishedPerSecond'), '.0f', 10)} "
                  f"{fmt(r['serverCpuNsPerDelivered'], '.0f', 12)} "
                  f"{fmt(share * 100 if share is not None else None, '.0f', 7)}% "
                  f"{fmt(busiest * 100 if busiest is not None else None, '.0f', 7)}% "
                  f"{fmt(redis * 100 if redis is not None else None, '.0f', 5)}% "
                  f"{r['clientBusiestThreadShare'] * 100:6.0f}% "
                  f"{fmt(r.get('latencyP50Us'), '.0f', 9)} {fmt(r.get('latencyP99Us'), '.0f', 9)} "
                  f"{fmt(rss / 1024 if rss else None, '.0f', 6)} MiB"
                  f"{' client!' if r['clientSaturatedRounds'] else ''}")
    print("  (srv CPU: all server processes' CPU time per CPU they were pinned to; busiest: the "
          "busiest process's; redis: redis-server's share of one CPU; client: its busiest "
          "thread)")
    targets = xp_targets(results)
    delivered, gap = targets["deliveredKemOverSocketio"], targets["p99KemMinusSingleProcessUs"]
    print(f"  kem / socketio delivered/s: {fmt(delivered, '.2f', 1)} (target >= "
          f"{XP_TARGET_DELIVERED_RATIO:.0f}: "
          f"{'-' if delivered is None else 'met' if targets['deliveredMet'] else 'MISSED'})")
    print(f"  kem p99 - kem-1p p99: {fmt(gap, '.0f', 1)} us (target <= "
          f"{XP_TARGET_P99_GAP_US:.0f} us: "
          f"{'-' if gap is None else 'met' if targets['p99GapMet'] else 'MISSED'})")
    return targets


def xp_main(args):
    for tool in ("redis_server", "redis_cli"):
        if not shutil.which(getattr(args, tool)):
            fail(f"{getattr(args, tool)} not found (Debian: apt-get install -y redis-server)")
    available, missing = pick_subjects(args, xp_subjects(args), args.xp_subject_names)
    cpus, skipped = plan_xp_cpus(args)
    if skipped:
        say(skipped)
    if skipped and args.smoke:
        say("the smoke run is unpinned")
        cpus, skipped = ([None] * args.xp_processes, None, None), None
    names = list(available)
    runs = {name: {} for name in names}
    failures = {}
    if cpus:
        say(f"publishing at {args.xp_latency_rate:g}/s in the latency runs: "
            f"{args.xp_latency_rate * args.xp_subscribers:,.0f} pushes per second")
        with tempfile.TemporaryDirectory(prefix="kem-fanout-xp-") as log_dir:
            for number in range(args.rounds):
                order = names[number % len(names):] + names[:number % len(names)]
                for mode in ("throughput", "latency"):
                    for name in order:
                        if mode in failures.get(name, {}):
                            continue
                        try:
                            figures = run_xp_step(available[name], mode, args, cpus, log_dir)
                        except ProcessFailed as error:
                            failures.setdefault(name, {})[mode] = str(error)
                            print(f"round {number + 1} xp {mode:10} {name:8} FAILED: {error}",
                                  flush=True)
                            continue
                        runs[name].setdefault(mode, []).append(figures)
                        extra = (f"  p50 {figures['latencyP50Us']:8.0f} us  p99 "
                                 f"{figures['latencyP99Us']:8.0f} us" if mode == "latency"
                                 else "")
                        print(f"round {number + 1} xp {mode:10} {name:8} "
                              f"{figures['deliveredPerSecond']:11.0f} pushes/s  client "
                              f"busiest thread {figures['clientBusiestThreadShare'] * 100:3.0f}%"
                              f"{' (saturated)' if figures['clientSaturated'] else ''}{extra}",
                              flush=True)
    results = {}
    for name in names:
        results[name] = {}
        for mode in ("throughput", "latency"):
            if mode in failures.get(name, {}):
                results[name][mode] = {"failed": failures[name][mode],
                                       "rounds": runs[name].get(mode, [])}
            elif runs[name].get(mode):
                results[name][mode] = summarise(runs[name][mode])
    targets = print_xp_report(results, names, args.rounds, args)
    for name, reason in missing.items():
        print(f"  left out: {name}: {reason}")
    server_cpus, redis_cpus, client_cpus = cpus or (None, None, None)
    report = {
        "schema": SCHEMA,
        "smoke": args.smoke,
        "crossProcess": {
            "machine": {"cpus": os.cpu_count(),
                        "usableCpus": len(os.sched_getaffinity(0)),
                        "serverCpus": ([sorted(c) for c in server_cpus]
                                       if server_cpus and server_cpus[0] else None),
                        "redisCpus": sorted(redis_cpus) if redis_cpus else None,
                        "clientCpus": sorted(client_cpus) if client_cpus else None},
            "load": {"subscribers": args.xp_subscribers, "processes": args.xp_processes,
                     "singleProcessThreads": args.xp_single_threads,
                     "rounds": args.rounds, "seconds": args.seconds,
                     "warmupSeconds": args.warmup_seconds, "window": args.xp_window,
                     "pushBytes": 100, "clientThreads": args.xp_client_threads,
                     "latencyRate": args.xp_latency_rate,
                     "latencyPushesPerSecond": args.xp_latency_rate * args.xp_subscribers,
                     "latencyPublishes": args.xp_latency_publishes},
            "subjects": {name: available[name].label for name in names},
            "versions": node_peers.pinned_packages(),
            "leftOut": missing,
            "skipped": skipped,
            "results": results,
            "targets": targets,
            "failures": failures,
        },
    }
    write_report(args, report, failures)


# --- main -------------------------------------------------------------------------------------

def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", help="kem-fanout-server (left out when missing)")
    parser.add_argument("--peers", help="build folder the node peers are in, or are installed "
                                        "into with benchmarks/peers/install.sh")
    parser.add_argument("--subjects", default="kem,ws,uws",
                        help="comma-separated subjects to run (default kem,ws,uws)")
    parser.add_argument("--client", required=True, help="kem-load-client")
    parser.add_argument("--node", default="node", help="node executable (default node)")
    parser.add_argument("--subscribers", default="1000,10000",
                        help="comma-separated subscriber counts (default 1000,10000)")
    parser.add_argument("--threads", default="1,4",
                        help="comma-separated serving thread counts (default 1,4)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    parser.add_argument("--seconds", type=float, default=5.0,
                        help="throughput: seconds measured per run (default 5)")
    parser.add_argument("--warmup-seconds", type=float, default=1.0,
                        help="throughput: seconds of publishing before measuring (default 1)")
    parser.add_argument("--windows", default="16,32",
                        help="comma-separated publish windows, publishes in flight at most, for "
                             "the throughput runs (default 16,32); the latency runs take the "
                             "first")
    parser.add_argument("--latency-subscribers", type=int, default=1000,
                        help="subscribers of the latency runs (default 1000; 0: no latency runs)")
    parser.add_argument("--latency-rate", type=float, default=20.0,
                        help="latency: publishes per second (default 20)")
    parser.add_argument("--latency-publishes", type=int, default=200,
                        help="latency: publishes measured per run (default 200)")
    parser.add_argument("--latency-warmup", type=int, default=20,
                        help="latency: publishes before measuring (default 20)")
    parser.add_argument("--client-cpus", type=int, default=6,
                        help="CPUs for the client, at most (default 6; at least 2 are needed)")
    parser.add_argument("--no-pin", action="store_true",
                        help="do not pin the server and the client to separate CPUs")
    parser.add_argument("--start-timeout", type=int, default=20,
                        help="seconds a server may take to listen (default 20)")
    parser.add_argument("--step-timeout", type=int, default=180,
                        help="seconds one client run may take (default 180)")
    parser.add_argument("--smoke", action="store_true",
                        help="one tiny run of every available subject on 1 thread, for CI")
    parser.add_argument("--json", help="write the figures to this file")
    cross = parser.add_argument_group(
        "the cross-process run",
        "One topic whose subscribers are spread over several server processes that carry "
        "publishes to each other through Redis: kem-fanout-server --redis (kem), the same "
        "subscribers on one process (kem-1p), and socket.io with its Redis adapter (socketio). "
        "--rounds, --seconds, --warmup-seconds, --client-cpus and --smoke apply to it too.")
    cross.add_argument("--cross-process", action="store_true",
                       help="run this instead of the cases above")
    cross.add_argument("--xp-subjects", default=",".join(XP_SUBJECTS),
                       help=f"comma-separated subjects (default {','.join(XP_SUBJECTS)})")
    cross.add_argument("--xp-subscribers", type=int, default=3000,
                       help="subscribers, spread evenly over the processes (default 3000)")
    cross.add_argument("--xp-processes", type=int, default=3,
                       help="server processes, each on one thread and one CPU (default 3)")
    cross.add_argument("--xp-single-threads", type=int,
                       help="threads of kem-1p's one process, on that many of the CPUs the "
                            "processes had, all of them at most (default: --xp-processes)")
    cross.add_argument("--xp-window", type=int, default=16,
                       help="publishes in flight at most (default 16)")
    cross.add_argument("--xp-client-threads", type=int,
                       help="client threads the subscribers are spread over, a multiple of "
                            "--xp-processes (default: twice --xp-processes)")
    cross.add_argument("--xp-latency-pushes", type=float, default=10000.0,
                       help="latency: pushes delivered per second, all subscribers together; "
                            "the publish rate is this over --xp-subscribers (default 10000)")
    cross.add_argument("--xp-latency-rate", type=float,
                       help="latency: publishes per second, instead of --xp-latency-pushes")
    cross.add_argument("--xp-latency-publishes", type=int, default=100,
                       help="latency: publishes measured per run (default 100)")
    cross.add_argument("--xp-latency-warmup", type=int, default=5,
                       help="latency: publishes before measuring (default 5)")
    cross.add_argument("--redis-server", default="redis-server",
                       help="redis-server executable (default redis-server)")
    cross.add_argument("--redis-cli", default="redis-cli",
                       help="redis-cli executable (default redis-cli)")
    args = parser.parse_args()
    if args.smoke:
        args.subscribers, args.threads, args.rounds, args.windows = "50", "1", 1, "16"
        args.seconds, args.warmup_seconds = 0.5, 0.2
        args.latency_subscribers, args.latency_rate = 50, 50.0
        args.latency_publishes, args.latency_warmup = 20, 5
        args.step_timeout = min(args.step_timeout, 60)
        args.xp_subscribers = 60
        args.xp_latency_publishes, args.xp_latency_warmup = 100, 5
    try:
        args.subscriber_counts = sorted({int(n) for n in args.subscribers.split(",") if n.strip()})
        args.thread_counts = sorted({int(n) for n in args.threads.split(",") if n.strip()})
        args.window_counts = [int(n) for n in args.windows.split(",") if n.strip()]
    except ValueError:
        parser.error("--subscribers and --threads need comma-separated numbers")
    if (not args.subscriber_counts or min(args.subscriber_counts) < 1 or
            not args.thread_counts or min(args.thread_counts) < 1 or args.rounds < 1 or
            not args.window_counts or min(args.window_counts) < 1 or
            args.latency_subscribers < 0 or args.client_cpus < MIN_CLIENT_CPUS):
        parser.error(f"counts must be at least 1, --client-cpus at least {MIN_CLIENT_CPUS}")
    if args.xp_single_threads is None:
        args.xp_single_threads = args.xp_processes
    if args.xp_client_threads is None:
        args.xp_client_threads = 2 * args.xp_processes
    if args.xp_latency_rate is None:
        args.xp_latency_rate = args.xp_latency_pushes / max(1, args.xp_subscribers)
    if (args.xp_processes < 1 or args.xp_subscribers < args.xp_processes
            or args.xp_single_threads < 1 or args.xp_window < 1 or args.xp_client_threads < 1
            or args.xp_latency_rate <= 0 or args.xp_latency_publishes < 1
            or args.xp_latency_warmup < 0):
        parser.error("the --xp- counts must be at least 1 (--xp-subscribers at least "
                     "--xp-processes), the latency rate above 0")
    args.xp_subject_names = [s for s in args.xp_subjects.split(",") if s]
    unknown = set(args.xp_subject_names) - set(XP_SUBJECTS)
    if unknown:
        parser.error(f"unknown --xp-subjects: {', '.join(sorted(unknown))}")
    args.subject_names = [s for s in args.subjects.split(",") if s]
    unknown = set(args.subject_names) - {"kem", "ws", "uws"}
    if unknown:
        parser.error(f"unknown subjects: {', '.join(sorted(unknown))}")
    largest = max(args.subscriber_counts + [args.latency_subscribers, args.xp_subscribers])
    needed = largest + 512
    try:
        args.nofile = raise_open_files(needed, f"{largest} subscribers")
    except ProcessFailed as error:
        parser.error(str(error))
    return args


def main():
    args = parse_args()
    if args.cross_process:
        xp_main(args)
        return
    candidates = {"kem": kem_subject(args)}
    if "ws" in args.subject_names or "uws" in args.subject_names:
        candidates.update(node_subjects(args))
    available, missing = pick_subjects(args, candidates, args.subject_names)

    server_cpus, client_cpus, skipped = plan_cpus(args, args.thread_counts)
    if args.smoke and not server_cpus:
        # Too few CPUs to pin: the smoke run checks that everything works, unpinned.
        say("too few CPUs to pin the server and the client apart: the smoke run is unpinned")
        server_cpus, client_cpus = {t: None for t in args.thread_counts}, None
        skipped = {}
    for reason in skipped.values():
        say(reason)
    cases = []
    for threads in args.thread_counts:
        if threads not in server_cpus:
            continue
        for subscribers in args.subscriber_counts:
            for window in args.window_counts:
                cases.append(("throughput", threads, subscribers, window))
        if args.latency_subscribers:
            cases.append(("latency", threads, args.latency_subscribers, args.window_counts[0]))
    if not cases:
        say("no case fits this machine: no figure is reported")
    names = list(available)
    runs = {name: {} for name in names}
    failures = {}
    with tempfile.TemporaryDirectory(prefix="kem-fanout-bench-") as log_dir:
        for number in range(args.rounds):
            # Each round starts with the next subject, so that none always runs first.
            order = names[number % len(names):] + names[:number % len(names)]
            for mode, threads, subscribers, window in cases:
                key = case_key(mode, threads, subscribers, window)
                for name in order:
                    subject = available[name]
                    if ((subject.threads and threads not in subject.threads)
                            or key in failures.get(name, {})):
                        continue
                    try:
                        figures = run_step(subject, threads, mode, subscribers, window, args,
                                           (server_cpus[threads], client_cpus), log_dir)
                    except ProcessFailed as error:
                        failures.setdefault(name, {})[key] = str(error)
                        print(f"round {number + 1} {key:26} {name:4} FAILED: {error}",
                              flush=True)
                        continue
                    runs[name].setdefault(key, []).append(figures)
                    extra = (f"p50 {figures['latencyP50Us']:8.0f} us  p99 "
                             f"{figures['latencyP99Us']:8.0f} us" if mode == "latency" else "")
                    ns = figures["serverCpuNsPerDelivered"]
                    share = figures["serverCpuShare"]
                    steal = figures["serverCpuStealShare"]
                    print(f"round {number + 1} {key:26} {name:4} "
                          f"{figures['deliveredPerSecond']:11.0f} pushes/s  "
                          f"server {fmt(ns, '.0f', 6)} ns/push "
                          f"{fmt(share * 100 if share is not None else None, '.0f', 4)}% CPU "
                          f"{fmt(steal * 100 if steal is not None else None, '.0f', 3)}% stolen  "
                          f"client busiest thread {figures['clientBusiestThreadShare'] * 100:3.0f}%"
                          f"{' (saturated)' if figures['clientSaturated'] else ''}  {extra}",
                          flush=True)

    results = {}
    for name in names:
        results[name] = {}
        for mode, threads, subscribers, window in cases:
            key = case_key(mode, threads, subscribers, window)
            if key in failures.get(name, {}):
                results[name][key] = {"failed": failures[name][key],
                                      "rounds": runs[name].get(key, [])}
            elif runs[name].get(key):
                results[name][key] = summarise(runs[name][key])
    print_report(cases, results, names, skipped, args.rounds)
    for name, reason in missing.items():
        print(f"  left out: {name}: {reason}")

    report = {
        "schema": SCHEMA,
        "smoke": args.smoke,
        "machine": {"cpus": os.cpu_count(),
                    "usableCpus": len(os.sched_getaffinity(0)),
                    "serverCpus": {str(t): sorted(c) if c else None
                                   for t, c in server_cpus.items()},
                    "clientCpus": sorted(client_cpus) if client_cpus else None},
        "load": {"subscribers": args.subscriber_counts, "threads": args.thread_counts,
                 "rounds": args.rounds, "seconds": args.seconds,
                 "warmupSeconds": args.warmup_seconds, "windows": args.window_counts,
                 "pushBytes": 100, "latencySubscribers": args.latency_subscribers,
                 "latencyRate": args.latency_rate, "latencyPublishes": args.latency_publishes},
        "subjects": {name: available[name].label for name in names},
        "leftOut": missing,
        "skipped": {str(t): reason for t, reason in skipped.items()},
        "results": results,
        "ratios": compute_ratios(cases, results),
        "failures": failures,
    }
    write_report(args, report, failures)


if __name__ == "__main__":
    run_main(main)

#!/usr/bin/python3
"""Fan-out benchmark: one topic, N subscribers, one publisher, 100-byte pushes.

Subjects kem (kem-fanout-server), ws and uws (the node peers, --peers); --cross-process spreads
the subscribers over several processes joined by a redis-server of the run's own: kem, kem-1p
(one process) and socketio. Exits 1 when a subject failed a check. benchmarks/README.md
("Fan-out") says what is run and what each figure means.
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
sys.path.insert(0, os.path.join(HERE, ".."))
from drivers import (Subject, Table, add_options, cpu_list, left_out, medians,  # noqa: E402
                     node_peers, numbers, parse, peer_script, percent, pinned_packages, ratio,
                     run_rounds, serve)
from processes import (ProcessFailed, fail, free_port, proc_status_kib,  # noqa: E402
                       raise_open_files, run_main, say, split_cpus, start, write_json)

SCHEMA = "kem-fanout-bench/1"
MIN_CLIENT_CPUS = 2
# A client thread, or the whole client, this busy over the window was the limit.
SATURATED = 0.9
XP_SUBJECTS = ("kem", "kem-1p", "socketio")
XP_TOPIC = "bench"
SOCKETIO_PATH = "/socket.io/?EIO=4&transport=websocket"
# kem's channel for topic "bench" under the default prefix "kem:".
KEM_CHANNEL = "kem:topic:" + XP_TOPIC
# Targets the cross-process report states, judged against the figures of one run.
XP_TARGET_DELIVERED_RATIO = 5.0
XP_TARGET_P99_GAP_US = 2000.0


# --- subjects ---------------------------------------------------------------------------------

def subjects_of(args, names):
    """{name: (Subject, None) or (None, reason)} of names and more; a command takes the thread
    count and the Redis URL of the cross-process run (None: no Redis)."""
    found = {}
    path = os.path.abspath(args.server) if args.server else None
    if path and os.path.isfile(path) and os.access(path, os.X_OK):
        def kem(threads, redis=None):
            return ([path, "--port", "0", "--threads", str(threads), "--max-connections", "0"]
                    + (["--redis", redis] if redis else []))
        found["kem"] = Subject("kem", "kem-fanout-server --redis" if args.cross_process
                               else "kem-fanout-server", kem), None
        found["kem-1p"] = Subject("kem-1p", "kem-fanout-server, one process", kem), None
    else:
        reason = (f"{path} does not exist (build it: cmake --preset bench && cmake --build "
                  f"--preset bench --target kem-fanout-server)" if path else "no --server given")
        found["kem"] = found["kem-1p"] = None, reason
    peers, reason = (node_peers(args) if set(names) & {"ws", "uws", "socketio"}
                     else (None, "not asked for"))
    if not peers:
        return {**found, **{name: (None, reason) for name in ("ws", "uws", "socketio")}}
    node, ws_env, uws_env = peers
    found["ws"] = Subject("ws", "node ws", lambda t, redis=None: [
        node, peer_script("ws"), "topics", "--port", "0"], ws_env, (1,)), None
    found["uws"] = Subject("uws", "uWebSockets.js", lambda t, redis=None: [
        node, peer_script("uws"), "topics", "--port", "0", "--threads", str(t)], uws_env), None
    found["socketio"] = Subject("socketio", "socket.io + redis-adapter", lambda t, redis=None: [
        node, peer_script("socketio"), "--port", "0"] + (["--redis", redis] if redis else []),
        ws_env, (1,), SOCKETIO_PATH), None
    return found


def pick_subjects(args, names):
    """{name: Subject} of the names that can run and {name: reason} of the others; sets
    args.client to the client program. Ends the benchmark when no subject can run."""
    candidates = subjects_of(args, names)
    available = {n: candidates[n][0] for n in names if candidates[n][0]}
    missing = {n: candidates[n][1] for n in names if not candidates[n][0]}
    left_out(missing)
    if not available:
        fail("no subject is available")
    args.client = os.path.abspath(args.client)
    if not os.access(args.client, os.X_OK):
        fail(f"--client {args.client} is not an executable")
    return available, missing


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
            self.process.stop()  # the port was taken in between, say: another one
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


# --- one run ----------------------------------------------------------------------------------

class Case:
    """One measurement: mode "throughput" or "latency"; processes(subject) the (threads, CPUs)
    of each server process; redis_cpus not None for the cross-process run."""

    def __init__(self, key, mode, subscribers, window, latency, processes, client_cpus,
                 redis_cpus=None):
        self.key, self.mode, self.subscribers, self.window = key, mode, subscribers, window
        self.latency, self.processes, self.client_cpus = latency, processes, client_cpus
        self.redis_cpus = redis_cpus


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


def steal_share(measured, cpus):
    """The mean share of the window stolen from cpus (all CPUs when None)."""
    shares = measured.get("cpuStealShare", {})
    wanted = [shares[str(c)] for c in sorted(cpus)] if cpus else list(shares.values())
    wanted = [w for w in wanted if w is not None]
    return sum(wanted) / len(wanted) if wanted else None


def run_step(subject, case, args, log_dir):
    """One run of case on subject: its server processes (and Redis), one client; the figures,
    or ProcessFailed."""
    xp = args.cross_process
    processes = case.processes(subject)
    redis = RedisServer(args, case.redis_cpus, log_dir) if xp and subject.name != "kem-1p" else None
    servers, client = [], None
    try:
        for number, (threads, cpus) in enumerate(processes):
            servers.append(serve(subject, threads, args, cpus, log_dir,
                                 f"{subject.name}-{case.key}-{number}.log",
                                 subject.command(threads, redis.url if redis else None)))
        command = [args.client, "fanout", "--mode", case.mode, "--subscribers", str(case.subscribers),
                   "--window", str(case.window),
                   "--server-pid", ",".join(str(s.process.pid) for s in servers),
                   "--timeout", str(args.step_timeout)]
        for server in servers:
            command += ["--url", server.url + subject.path]
        if xp:
            command += ["--topic", XP_TOPIC, "--threads", str(args.xp_client_threads),
                        "--start-on-stdin"]
        if subject.name == "socketio":
            command += ["--protocol", "socketio"]
        if redis:
            command += ["--redis-pid", str(redis.process.pid)]
        if case.mode == "throughput":
            command += ["--seconds", str(args.seconds),
                        "--warmup-seconds", str(args.warmup_seconds)]
        else:
            rate, publishes, warmup = case.latency
            command += ["--rate", str(rate), "--publishes", str(publishes),
                        "--warmup-publishes", str(warmup)]
        client = start(command, stdin=subprocess.PIPE if xp else subprocess.DEVNULL,
                       cpus=case.client_cpus, nofile=args.nofile, name="kem-load-client",
                       log=os.path.join(log_dir, f"client-{subject.name}-{case.key}.log"
                                        .replace("/", "-")))
        if xp:
            line = client.read_line(args.step_timeout)
            if not line or not line.startswith('{"subscribed"'):
                raise ProcessFailed(f"the client did not subscribe everyone: "
                                    f"{client.log_text(3000).strip()}")
            deadline = time.monotonic() + 10
            while redis and redis.subscribed_processes(subject.name) < len(servers):
                if time.monotonic() > deadline:
                    raise ProcessFailed(f"only {redis.subscribed_processes(subject.name)} of "
                                        f"{len(servers)} processes subscribed in Redis in 10 s")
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
            redis.process.stop()
    measured = figures["measured"]
    seconds, server_cpu = measured["seconds"], measured["serverCpuSeconds"]
    pinned = [cpus for _, cpus in processes if cpus]
    every_cpu = set().union(*pinned) if pinned else None
    busiest = measured["publisherThreadCpuSeconds"], *measured["receiverThreadCpuSeconds"]
    result = {
        "deliveredPerSecond": measured["deliveredPerSecond"],
        "delivered": measured["delivered"],
        "seconds": seconds,
        "serverCpuSeconds": server_cpu,
        "serverCpuNsPerDelivered": (server_cpu / measured["delivered"] * 1e9
                                    if server_cpu is not None and measured["delivered"] else None),
        "serverCpuShare": (server_cpu / seconds / len(every_cpu)
                           if server_cpu is not None and every_cpu else None),
        # The client's busiest thread's share of a CPU and its whole share of its CPUs.
        "clientCpuShare": measured["clientCpuSeconds"] / seconds / figures["clientCpus"],
        "clientBusiestThreadShare": max(busiest) / seconds,
        "serverCpuStealShare": steal_share(measured, every_cpu),
        "serverPeakRssKiB": sum(h for h in hwm if h) or None,
        "otherFormPushes": figures["otherFormPushes"],
        "subscribeSeconds": figures["subscribeSeconds"],
        "published": figures["published"],
    }
    result["clientSaturated"] = (result["clientBusiestThreadShare"] >= SATURATED
                                 or result["clientCpuShare"] >= SATURATED)
    if xp:
        redis_cpu = measured.get("redisCpuSeconds")
        each = [(c / seconds / len(cpus)) for c, (_, cpus) in
                zip(measured.get("serverCpuSecondsEach", []), processes) if c is not None and cpus]
        result.update({
            # Latency runs publish at a set rate; their window also holds the last pushes' wait.
            "publishedPerSecond": (measured["publishes"] / seconds
                                   if case.mode == "throughput" else None),
            "redisCpuShare": redis_cpu / seconds if redis_cpu is not None else None,
            # The busiest server process's share of its CPUs (the publisher's, as a rule).
            "serverBusiestProcessShare": max(each or [None]) if pinned else None,
            "processes": len(hwm), "replySubscribers": figures["replySubscribers"]})
    else:
        result.update(clientCpuStealShare=steal_share(measured, case.client_cpus),
                      pushBytes=figures["pushBytesSeen"])
    if case.mode == "latency":
        latency, read = figures["latencyUs"], figures["readLatencyUs"]
        result.update({"latencyP50Us": latency.get("p50"), "latencyP99Us": latency.get("p99"),
                       "latencyMaxUs": latency.get("max"), "readLatencyP50Us": read.get("p50"),
                       "readLatencyP99Us": read.get("p99"),
                       "latencySamples": latency.get("samples"),
                       "latePublishes": figures["latePublishes"]})
    return result


# --- the cases --------------------------------------------------------------------------------

def unpinned(args, why):
    say(f"{why}: the smoke run is unpinned")
    args.no_pin = True


def fanout_cases(args):
    """The cases of every thread count that fits, the CPUs and the thread counts left out."""
    cpus = sorted(os.sched_getaffinity(0))
    skipped = {t: (f"{t} serving thread(s) need {t + MIN_CLIENT_CPUS} CPUs ({t} for the server, "
                   f"{MIN_CLIENT_CPUS} for the client); this process may use {len(cpus)}: no "
                   f"{t}-thread figure")
               for t in args.thread_counts if len(cpus) < t + MIN_CLIENT_CPUS}
    if args.smoke and len(skipped) == len(args.thread_counts) and not args.no_pin:
        unpinned(args, "too few CPUs to pin the server and the client apart")
    if args.no_pin:
        server_cpus, client_cpus, skipped = {t: None for t in args.thread_counts}, None, {}
    else:
        fitting = [t for t in args.thread_counts if t not in skipped]
        widest = max(fitting, default=0)
        client_count = max(MIN_CLIENT_CPUS, min(args.client_cpus, len(cpus) - widest))
        # The server takes the highest CPUs, the client the ones below the widest server's.
        server_cpus = {t: split_cpus(t, 1)[0] for t in fitting}
        client_cpus = split_cpus(widest, client_count)[1] if fitting else None
    for reason in skipped.values():
        say(reason)
    latency = args.latency_rate, args.latency_publishes, args.latency_warmup
    cases = []
    for threads, cpus in server_cpus.items():
        def processes(subject, threads=threads, cpus=cpus):
            return [(threads, cpus)] if subject.serves(threads) else None
        for subscribers in args.subscriber_counts:
            for window in args.window_counts:
                cases.append(Case(f"throughput/{threads}t/{subscribers}/w{window}", "throughput",
                                  subscribers, window, latency, processes, client_cpus))
        if args.latency_subscribers:
            cases.append(Case(f"latency/{threads}t/{args.latency_subscribers}", "latency",
                              args.latency_subscribers, args.window_counts[0], latency,
                              processes, client_cpus))
    machine = {"serverCpus": {str(t): cpu_list(c) for t, c in server_cpus.items()},
               "clientCpus": cpu_list(client_cpus)}
    return cases, machine, {str(t): reason for t, reason in skipped.items()}


def xp_cases(args):
    """The two cases of the cross-process run: every process and Redis on a CPU of its own, the
    client on up to --client-cpus of the rest."""
    cpus = sorted(os.sched_getaffinity(0))
    count = args.xp_processes
    needed = count + 1 + MIN_CLIENT_CPUS
    skipped = None
    if len(cpus) < needed and not args.no_pin:
        skipped = (f"{count} server processes, Redis and the client need {needed} CPUs "
                   f"({count} + 1 + {MIN_CLIENT_CPUS}); this process may use {len(cpus)}: "
                   f"no cross-process figure")
        say(skipped)
        if not args.smoke:
            return [], {"serverCpus": None, "redisCpus": None, "clientCpus": None}, skipped
        unpinned(args, "too few CPUs")
        skipped = None
    if args.no_pin:
        servers, redis, client = [None] * count, None, None
    else:
        servers = [{cpu} for cpu in cpus[len(cpus) - count:]]
        redis = {cpus[len(cpus) - count - 1]}
        rest = cpus[:len(cpus) - count - 1]
        client = set(rest[len(rest) - min(args.client_cpus, len(rest)):])
    # kem-1p: on as many of the processes' CPUs as it has threads, all of them at most.
    single = servers[:max(1, min(args.xp_single_threads, count))]

    def processes(subject):
        if subject.name == "kem-1p":
            return [(args.xp_single_threads, set().union(*single) if single[0] else None)]
        return [(1, c) for c in servers]
    latency = args.xp_latency_rate, args.xp_latency_publishes, args.xp_latency_warmup
    cases = [Case(mode, mode, args.xp_subscribers, args.xp_window, latency, processes, client,
                  redis) for mode in ("throughput", "latency")]
    machine = {"serverCpus": [sorted(c) for c in servers] if servers[0] else None,
               "redisCpus": cpu_list(redis), "clientCpus": cpu_list(client)}
    return cases, machine, skipped


# --- the report -------------------------------------------------------------------------------

TABLE = Table(("round", 6, "s"), ("case", 26, "s"), ("subject", 8, "s"),
              ("delivered/s", 12, ".0f"), ("publish/s", 10, ".0f"), ("srv ns/push", 12, ".0f"),
              ("srv CPU%", 8, ".0f"), ("busiest%", 8, ".0f"), ("redis%", 6, ".0f"),
              ("steal%", 6, ".0f"), ("client%", 7, ".0f"), ("p50 us", 9, ".0f"),
              ("p99 us", 9, ".0f"), ("RSS MiB", 8, ".0f"))


def show(number, name, case, r):
    if isinstance(r, Exception) or "failed" in r:
        error = str(r) if isinstance(r, Exception) else r["failed"].splitlines()[0][:90]
        print(f"  {number:<6} {case.key:26} {name:8} FAILED: {error}", flush=True)
        return
    rss = r.get("serverPeakRssKiB")
    saturated = r["clientSaturatedRounds"] if number == "median" else r["clientSaturated"]
    TABLE.row(str(number), case.key, name, r["deliveredPerSecond"], r.get("publishedPerSecond"),
              r["serverCpuNsPerDelivered"], percent(r.get("serverCpuShare")),
              percent(r.get("serverBusiestProcessShare")), percent(r.get("redisCpuShare")),
              percent(r.get("serverCpuStealShare")), percent(r["clientBusiestThreadShare"]),
              r.get("latencyP50Us"), r.get("latencyP99Us"), rss / 1024 if rss else None,
              note=" client!" if saturated else "")


def compute_ratios(cases, results):
    """kem's figures over each peer's, per case."""
    ratios = {}
    for case in cases:
        mine = results.get("kem", {}).get(case.key)
        fields = (("deliveredPerSecond", "serverCpuNsPerDelivered") if case.mode == "throughput"
                  else ("latencyP50Us", "latencyP99Us"))
        for peer in ("ws", "uws"):
            theirs = results.get(peer, {}).get(case.key)
            if mine and theirs and "failed" not in mine and "failed" not in theirs:
                ratios.setdefault(case.key, {})[peer] = {f: ratio(mine.get(f), theirs.get(f))
                                                         for f in fields}
    return ratios


def xp_targets(results):
    """kem's delivered/s over socket.io's, and kem's p99 above kem-1p's."""
    def figure(name, key, field):
        r = results.get(name, {}).get(key)
        return r.get(field) if r and "failed" not in r else None
    delivered = ratio(figure("kem", "throughput", "deliveredPerSecond"),
                      figure("socketio", "throughput", "deliveredPerSecond"))
    p99, p99_single = (figure(n, "latency", "latencyP99Us") for n in ("kem", "kem-1p"))
    gap = p99 - p99_single if p99 is not None and p99_single is not None else None
    return {"deliveredKemOverSocketio": delivered, "deliveredTarget": XP_TARGET_DELIVERED_RATIO,
            "deliveredMet": delivered >= XP_TARGET_DELIVERED_RATIO if delivered else None,
            "p99KemMinusSingleProcessUs": gap, "p99GapTargetUs": XP_TARGET_P99_GAP_US,
            "p99GapMet": gap <= XP_TARGET_P99_GAP_US if gap is not None else None}


def print_summary(args, cases, names, results):
    """The medians, then the ratios or the targets; returns the latter for the report."""
    TABLE.header(f"medians over {args.rounds} round(s); 'client!' marks a figure the client "
                 f"limited in at least one round:")
    for case in cases:
        for name in names:
            if case.key in results[name]:
                show("median", name, case, results[name][case.key])
    print("  (srv CPU: the servers' CPU time over the window per CPU they were pinned to; "
          "busiest: the busiest server process's; redis: redis-server's share of one CPU; steal: "
          "the share of the servers' CPU time the hypervisor took; client: its busiest thread)")
    if not args.cross_process:
        ratios = compute_ratios(cases, results)
        if ratios:
            print("\nratios (delivered/s: above 1 means kem delivers more; ns/push and latency: "
                  "below 1 means kem needs less):")
        for key, per_peer in ratios.items():
            for peer, r in per_peer.items():
                print(f"  {key:26} kem/{peer:4} " + "  ".join(
                    f"{label} {r[f]:.2f}" for label, f in (
                        ("delivered/s", "deliveredPerSecond"),
                        ("ns/push", "serverCpuNsPerDelivered"), ("p50", "latencyP50Us"),
                        ("p99", "latencyP99Us")) if r.get(f) is not None))
        return ratios
    targets = xp_targets(results)
    for label, value, met, goal in (
            ("kem / socketio delivered/s", targets["deliveredKemOverSocketio"],
             targets["deliveredMet"], f">= {XP_TARGET_DELIVERED_RATIO:.0f}"),
            ("kem p99 - kem-1p p99 us", targets["p99KemMinusSingleProcessUs"],
             targets["p99GapMet"], f"<= {XP_TARGET_P99_GAP_US:.0f} us")):
        shown = "-" if value is None else f"{value:.2f}"
        print(f"  {label}: {shown} (target {goal}: "
              f"{'-' if value is None else 'met' if met else 'MISSED'})")
    return targets


# --- main -------------------------------------------------------------------------------------

def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_options(
        parser, server={"help": "kem-fanout-server (left out when missing)"}, peers=True,
        subjects=("kem,ws,uws", "comma-separated subjects to run"),
        client={"required": True, "help": "kem-load-client"}, node=True,
        subscribers=("1000,10000", "comma-separated subscriber counts"),
        threads=("1,4", "comma-separated serving thread counts"),
        rounds=3, seconds=5.0, warmup_seconds=1.0,
        windows=("16,32", "comma-separated publish windows, publishes in flight at most, for "
                          "the throughput runs; the latency runs take the first"),
        latency_subscribers=(1000, "subscribers of the latency runs (0: no latency runs)"),
        latency_rate=(20.0, "latency: publishes per second"),
        latency_publishes=(200, "latency: publishes measured per run"),
        latency_warmup=(20, "latency: publishes before measuring"),
        client_cpus=6, no_pin=True, start_timeout=20, step_timeout=180, smoke=True, json=True)
    cross = parser.add_argument_group(
        "the cross-process run", "--rounds, --seconds, --warmup-seconds, --client-cpus and "
        "--smoke apply to it too.")
    add_options(
        cross, cross_process={"action": "store_true", "help": "run this instead of the above"},
        xp_subjects=(",".join(XP_SUBJECTS), "comma-separated subjects"),
        xp_subscribers=(3000, "subscribers, spread evenly over the processes"),
        xp_processes=(3, "server processes, each on one thread and one CPU"),
        xp_single_threads=(int, "threads of kem-1p's one process, on that many of the "
                                "processes' CPUs (default: --xp-processes)"),
        xp_window=(16, "publishes in flight at most"),
        xp_client_threads=(int, "client threads the subscribers are spread over, a multiple of "
                                "--xp-processes (default: twice that)"),
        xp_latency_pushes=(10000.0, "latency: pushes delivered per second, all subscribers "
                                    "together"),
        xp_latency_rate=(float, "latency: publishes per second, instead of --xp-latency-pushes"),
        xp_latency_publishes=(100, "latency: publishes measured per run"),
        xp_latency_warmup=(5, "latency: publishes before measuring"),
        redis_server=("redis-server", "redis-server executable"),
        redis_cli=("redis-cli", "redis-cli executable"))
    args = parse(parser, {
        "subscribers": "50", "threads": "1", "rounds": 1, "windows": "16", "seconds": 0.5,
        "warmup_seconds": 0.2, "latency_subscribers": 50, "latency_rate": 50.0,
        "latency_publishes": 20, "latency_warmup": 5, "step_timeout": 60, "xp_subscribers": 60,
        "xp_latency_publishes": 100, "xp_latency_warmup": 5})
    args.subscriber_counts = sorted(set(numbers(args.subscribers, parser, "--subscribers")))
    args.thread_counts = sorted(set(numbers(args.threads, parser, "--threads")))
    args.window_counts = numbers(args.windows, parser, "--windows")
    if (min(args.subscriber_counts + args.thread_counts + args.window_counts, default=0) < 1
            or not (args.subscriber_counts and args.thread_counts and args.window_counts)
            or args.rounds < 1 or args.latency_subscribers < 0
            or args.client_cpus < MIN_CLIENT_CPUS):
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
    known = XP_SUBJECTS if args.cross_process else ("kem", "ws", "uws")
    args.names = [s for s in (args.xp_subjects if args.cross_process
                              else args.subjects).split(",") if s]
    if set(args.names) - set(known):
        parser.error(f"unknown subjects: {', '.join(sorted(set(args.names) - set(known)))}")
    largest = max(args.subscriber_counts + [args.latency_subscribers, args.xp_subscribers])
    try:
        args.nofile = raise_open_files(largest + 512, f"{largest} subscribers")
    except ProcessFailed as error:
        parser.error(str(error))
    return args


def main():
    args = parse_args()
    if args.cross_process:
        for tool in (args.redis_server, args.redis_cli):
            if not shutil.which(tool):
                fail(f"{tool} not found (Debian: apt-get install -y redis-server)")
    available, missing = pick_subjects(args, args.names)
    cases, machine, skipped = (xp_cases if args.cross_process else fanout_cases)(args)
    if not cases and not args.cross_process:
        say("no case fits this machine: no figure is reported")
    if cases and args.cross_process:
        say(f"publishing at {args.xp_latency_rate:g}/s in the latency runs: "
            f"{args.xp_latency_rate * args.xp_subscribers:,.0f} pushes per second")
    names = list(available)
    if cases:
        TABLE.header()
    with tempfile.TemporaryDirectory(prefix="kem-fanout-bench-") as log_dir:
        def run(name, case):
            if case.processes(available[name]) is None:
                return None
            return run_step(available[name], case, args, log_dir)
        runs, failures = run_rounds(args.rounds, names, cases, run, show)
    results = {name: {} for name in names}
    for case in cases:
        for name in names:
            if case in failures.get(name, {}):
                results[name][case.key] = {"failed": failures[name][case],
                                           "rounds": runs[name].get(case, [])}
            elif runs[name].get(case):
                results[name][case.key] = medians(runs[name][case])
                results[name][case.key]["clientSaturatedRounds"] = sum(
                    1 for r in runs[name][case] if r["clientSaturated"])
    failures = {name: {case.key: error for case, error in per.items()}
                for name, per in failures.items()}
    judged = print_summary(args, cases, names, results)
    for reason in [skipped] if isinstance(skipped, str) else (skipped or {}).values():
        print(f"  skipped: {reason}")
    for name, reason in missing.items():
        print(f"  left out: {name}: {reason}")
    machine = {"cpus": os.cpu_count(), "usableCpus": len(os.sched_getaffinity(0)), **machine}
    load = {"rounds": args.rounds, "seconds": args.seconds, "warmupSeconds": args.warmup_seconds,
            "pushBytes": 100}
    found = {"subjects": {name: available[name].label for name in names}, "leftOut": missing,
             "skipped": skipped, "results": results}
    if args.cross_process:
        load.update(subscribers=args.xp_subscribers, processes=args.xp_processes,
                    singleProcessThreads=args.xp_single_threads, window=args.xp_window,
                    clientThreads=args.xp_client_threads, latencyRate=args.xp_latency_rate,
                    latencyPushesPerSecond=args.xp_latency_rate * args.xp_subscribers,
                    latencyPublishes=args.xp_latency_publishes)
        report = {"schema": SCHEMA, "smoke": args.smoke, "crossProcess": {
            "machine": machine, "load": load, **found, "versions": pinned_packages(),
            "targets": judged, "failures": failures}}
    else:
        load.update(subscribers=args.subscriber_counts, threads=args.thread_counts,
                    windows=args.window_counts, latencySubscribers=args.latency_subscribers,
                    latencyRate=args.latency_rate, latencyPublishes=args.latency_publishes)
        report = {"schema": SCHEMA, "smoke": args.smoke, "machine": machine, "load": load,
                  **found, "ratios": judged, "failures": failures}
    if args.json:
        write_json(args.json, report)
    if failures:
        fail("failed: " + ", ".join(f"{name} {step}" for name, steps in failures.items()
                                    for step in steps))


if __name__ == "__main__":
    run_main(main)

#!/usr/bin/python3
"""Writes docs/performance.md (the library) and docs/performance-host.md (the server host).

The library: builds and runs kemws_bench, where each case runs twice, "<case>/road" through the
library and "<case>/floor" directly on Qt's JSON classes. Google Benchmark's compare.py (Debian:
libbenchmark-tools, with python3-scipy) sets each floor against its road: medians, spread and the
U test over the repetitions. Instructions per call come from callgrind, allocations from
kemws_bench_counts. --smoke runs every case once and writes no docs; --keep DIR keeps a run's
figures, --saved DIR writes the document from them again. Timing targets are never asserted.

The host: written when --idle is given, from the JSON files of the host's benchmarks:
  --idle FILE      run_idle_bench.py --json with the host on its epoll dispatcher and its peers
  --idle-qt FILE   run_idle_bench.py --json with the host on Qt's dispatcher (--no-node)
  --scaling FILE   run_scaling_bench.py --json      --attacks FILE   adversarial_test.py --record
  --fanout FILE    run_fanout_bench.py --json       --fanout-xp FILE the same, --cross-process
  --clients FILE   run_client_bench.py --json       --compression FILE run_compression_bench.py
Each host target is judged from one run on this machine, as ratios where a peer ran in it.
"""
import argparse
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
from collections import defaultdict
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
COMPARE = Path("/usr/share/benchmark/compare.py")
SIZE_PNG, IDLE_PNG = "performance-size.png", "performance-idle.png"
RATIO_TARGET = 1.05  # road/floor at most this, on medians, for the cases that carry a target


# ------------------------------------------ shared helpers -------------------------------------
def say(text):
    print(f"report: {text}", file=sys.stderr, flush=True)


def fmt(value, unit="", digits=1):
    return "–" if value is None else f"{value:,.{digits}f}{unit}"


def fmt_ns(ns):
    for scale, unit in ((1e6, "ms"), (1e3, "µs")):
        if ns is not None and ns >= scale:
            return f"{ns / scale:.2f} {unit}"
    return fmt(ns, " ns")


def verdict(ok):
    return "met" if ok else "MISSED"


def ratio_text(a, b):
    return f"{a / b:.2f} ×" if a and b else "–"


def row(cells):
    return "| " + " | ".join(str(c) for c in cells) + " |"


def table(header, align, rows):
    """A markdown table and a blank line after it; align has an l or r per column."""
    return [row(header), "|" + "".join("---|" if a == "l" else "---:|" for a in align)] + [
        row(r) for r in rows] + [""]


def target(text, value, ok):
    return f"- {text}: {value}: {verdict(ok)}"


def prose(text, **values):
    """Text written over several source lines, as one line, with values filled in."""
    return " ".join(text.split()).format(**values)


def load(path):
    return json.loads(Path(path).read_text()) if path else None


def plot(path, draw, legend_size=None, **layout):
    """Draws with draw(axes) on a figure of plt.subplots(**layout) and writes it to path."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        say("matplotlib is missing (Debian: python3-matplotlib); no plot written")
        return False
    fig, axes = plt.subplots(**layout)
    draw(axes)
    for ax in getattr(axes, "flat", [axes]):
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=legend_size)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def machine():
    """What the documents say about the machine, apart from what a benchmark's context says."""
    model = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text()
                  .splitlines() if line.startswith("model name")), platform.processor())
    system = Path("/etc/debian_version")
    return {"cpu": model or "unknown", "cores": os.cpu_count(), "arch": platform.machine(),
            "linux": platform.release(), "system": "Debian " + system.read_text().strip()
            if system.exists() else platform.platform()}


# ------------------------------------------- the library ---------------------------------------
def has_target(case):
    """Valid messages, rejections with warnings off and the disabled warning carry the 1.05
    target; the rest (warnings on, the error reply, getLogger) are reported only."""
    return case.startswith("valid/") or case.endswith("/warnings_off") or case == "disabled_warning"


CASE_NOTES = {
    "get_logger": "floor: the same one-allocation name building, then the root's lookup",
    "get_logger_vs_lookup_only": "floor: the root's lookup of a name built once; "
                                 "shows what building the name costs",
    "disabled_warning": "floor: one virtual call (the level test alone). The statement also "
                        "saves and restores the two registers holding the logger and the text, "
                        "which must outlive the test, and calls where the floor jumps: 16 "
                        "instructions against 5 (objdump, callgrind). The record is built out "
                        "of line, so no stream is set up before the test",
    "error_reply": "floor: QUuid + QJsonObject + compact serialisation",
}

# The function each side of a case spends its iterations in; the instruction counts are those
# of the calls to it. Keyed by the case's first name part, warnings_on floors apart.
ROAD_FLOOR_FUNCTIONS = {
    "valid": ("KemBench::Road::handle(", "KemBench::floorHandle("),
    "reject_off": ("KemBench::Road::handle(", "KemBench::floorHandle("),
    "reject_on": ("KemBench::Road::handle(", "KemBench::floorHandleLogged("),
    "error_reply": ("KemBench::roadErrorReply(", "KemBench::floorErrorReply("),
    "get_logger": ("KemBench::roadGetLogger(", "KemBench::floorGetLogger("),
    "get_logger_vs_lookup_only": ("KemBench::roadGetLogger(", "KemBench::bareLookup("),
    "disabled_warning": ("KemBench::roadWarningStatement(", "KemBench::floorLevelTest("),
}


@dataclass
class Row:
    case: str
    road: float = None  # medians (or the single run) of real time per iteration, in ns
    floor: float = None
    ratio: float = None  # road / floor of those
    cv_road: float = None  # coefficients of variation over the repetitions
    cv_floor: float = None
    p: float = None  # the U test's p-value of the road's times against the floor's
    size: float = None  # message bytes of a valid/ case
    instructions: tuple = (None, None)  # per call, road and floor

    @property
    def instruction_ratio(self):
        road, floor = self.instructions
        return road / floor if road and floor else None

    @property
    def verdict(self):
        return verdict(self.ratio <= RATIO_TARGET) if has_target(self.case) else "no target"


def run(command):
    say(" ".join(str(c) for c in command))
    if subprocess.run(command, check=False, cwd=ROOT).returncode:
        sys.exit(f"report: {Path(command[0]).name} failed")


def measure(args, work):
    """Builds the programs if asked, then runs the counts and the benchmark into work."""
    build_dir = args.build_dir.resolve()
    if not (args.no_build or (build_dir / "CMakeCache.txt").exists()):
        run(["cmake", "--preset", "bench", "-B", str(build_dir)])
    if not args.no_build:  # only the benchmark programs: the rest of the tree is not needed here
        run(["cmake", "--build", str(build_dir), "--target", "kemws_bench", "kemws_bench_counts"])
    run([f"{args.binary}_counts", "--json", str(work / "counts.json")])
    command = [str(args.binary), f"--benchmark_out={work / 'bench.json'}",
               "--benchmark_out_format=json", f"--benchmark_min_time={args.min_time}",
               f"--benchmark_repetitions={args.repetitions}"]
    if args.repetitions > 1:
        # Repetitions of all cases in random order, so that a road and its floor see the same
        # drift of a shared machine; the file keeps every repetition for the U test.
        command += ["--benchmark_enable_random_interleaving=true",
                    "--benchmark_display_aggregates_only=true"]
    command += [f"--benchmark_filter={args.filter}"] if args.filter else []
    run((["taskset", "-c", str(args.cpu)] if args.cpu is not None else []) + command)
    settings = {"repetitions": args.repetitions, "min_time": args.min_time, "cpu": args.cpu}
    (work / "settings.json").write_text(json.dumps(settings))


def compare(work):
    """Road against floor of every case, from compare.py's comparison of the two filters."""
    if not COMPARE.exists():
        sys.exit(f"report: {COMPARE} is missing (Debian: libbenchmark-tools)")
    shown = subprocess.run([sys.executable, str(COMPARE), "--no-color", "-a", "-d",
                            str(work / "compare.json"), "filters", str(work / "bench.json"),
                            "/floor", "/road"], capture_output=True, text=True)
    if shown.returncode:
        sys.exit(f"report: compare.py failed: {shown.stderr.strip()}")
    say("compare.py, the floor as baseline:\n" + shown.stdout)
    rows = {}
    for entry in load(work / "compare.json"):
        if "[" not in entry["name"]:
            continue  # the geometric mean over all cases
        case, kind = entry["name"].split("[")[0], entry["aggregate_name"]
        m = entry["measurements"][0]
        r = rows.setdefault(case, Row(case))
        if kind == "cv":
            r.cv_floor, r.cv_road = m["real_time"], m["real_time_other"]
        elif kind == "median" or (not kind and r.ratio is None):
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[entry["time_unit"]]
            r.floor, r.road = m["real_time"] * scale, m["real_time_other"] * scale
            r.ratio = 1 + m["time"]
        if not kind:  # the repetitions themselves
            r.p = entry["utest"].get("time_pvalue")
    runs = load(work / "bench.json")["benchmarks"]
    unpaired = {b["name"].rsplit("/", 1)[0] for b in runs
                if b["name"].endswith(("/road", "/floor"))} - rows.keys()
    if unpaired:
        sys.exit("report: cases without both a road and a floor: " + ", ".join(unpaired))
    for b in runs:
        if b["name"].endswith("/road") and b.get("message_bytes"):
            rows[b["name"][:-5]].size = b["message_bytes"]
    return list(rows.values())


def instructions_per_call(out_file, function):
    """Inclusive instructions per call of function in a callgrind output file."""
    names, calls, cost, callee = {}, 0, 0, ""
    lines = out_file.read_text(errors="replace").splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"c?fn=\((\d+)\)(?: (.*))?$", line)
        if m:
            names[m.group(1)] = m.group(2) or names.get(m.group(1), "")
            callee = names[m.group(1)] if line.startswith("cfn=") else callee
        elif line.startswith("calls=") and callee.startswith(function) and i + 1 < len(lines):
            calls += int(line.split("=", 1)[1].split()[0])
            cost += int(lines[i + 1].split()[1])
    return cost / calls if calls else None


def count_instructions(binary, work, cases):
    """Instructions per call of each side under callgrind: a measure the other load of a shared
    machine cannot move, beside the timings that it can. {case: [road, floor]}."""
    counts = {}
    for case in cases:
        first = case.split("/", 1)[0]
        if first.startswith("reject_"):
            first = "reject_on" if case.endswith("/warnings_on") else "reject_off"
        for variant, function in zip(("road", "floor"), ROAD_FLOOR_FUNCTIONS.get(first, ())):
            out = work / f"callgrind.{case.replace('/', '.')}.{variant}.out"
            # Symbols bound at start, so that the first calls do not count the lazy binding of
            # the library's and Qt's functions.
            subprocess.run(["valgrind", "--tool=callgrind", f"--toggle-collect={function}*",
                            f"--callgrind-out-file={out}", str(binary),
                            f"--benchmark_filter=^{re.escape(case)}/{variant}$",
                            "--benchmark_min_time=0.05"], capture_output=True,
                           env=dict(os.environ, LD_BIND_NOW="1"))
            counts.setdefault(case, [None, None])[variant == "floor"] = (
                instructions_per_call(out, function) if out.exists() else None)
            out.unlink(missing_ok=True)
        say(f"instructions of {case}: {counts.get(case)}")
    return counts


def road_floor_table(rows):
    with_instructions = any(r.instruction_ratio for r in rows)
    with_p = any(r.p is not None for r in rows)
    header = ["case", "road", "floor", "ratio", "cv road", "cv floor"] + (["p"] if with_p else [])
    if with_instructions:
        header += ["instr. road", "instr. floor", "instr. ratio"]
    return table(header + ["target ≤ 1.05"], "l" + "r" * len(header[1:]) + "l", [
        [r.case, fmt_ns(r.road), fmt_ns(r.floor), fmt(r.ratio, digits=3),
         fmt(r.cv_road and 100 * r.cv_road, "%"), fmt(r.cv_floor and 100 * r.cv_floor, "%")]
        + (["–" if r.p is None else f"{r.p:.2g}"] if with_p else [])
        + ([fmt(r.instructions[0], digits=0), fmt(r.instructions[1], digits=0),
            fmt(r.instruction_ratio, digits=3)] if with_instructions else []) + [r.verdict]
        for r in rows])


def plot_sizes(rows, path):
    sized = sorted((r for r in rows if r.case.startswith("valid/") and r.size),
                   key=lambda r: r.size)
    if not sized:
        return False
    sizes = [r.size for r in sized]

    def draw(axes):
        times, ratios = axes
        times.loglog(sizes, [r.road for r in sized], "o-", label="road (library)")
        times.loglog(sizes, [r.floor for r in sized], "s--", label="floor (Qt JSON directly)")
        times.set_ylabel("ns per message (median)")
        times.set_title("A valid message: createMessage, process, reply text")
        ratios.semilogx(sizes, [r.ratio for r in sized], "o-", color="tab:green")
        ratios.axhline(RATIO_TARGET, color="tab:red", linestyle=":", label=f"target {RATIO_TARGET}")
        ratios.axhline(1.0, color="grey", linewidth=0.8)
        ratios.set_ylabel("road / floor")
        ratios.set_xlabel("message size (bytes of UTF-8 text)")
    return plot(path, draw, nrows=2, figsize=(7, 6.5), sharex=True,
                gridspec_kw={"height_ratios": [3, 1.3]})


SERVER_TEXT = """\
`kem-load-client` keeps 32 "echo" messages of about 100 B in flight on each of 16
connections and checks every reply's uuid; rates and latencies are medians over
alternating rounds (`benchmarks/server/run_scaling_bench.py --bare-server`). *server* is
`kem-websocket-server`; *floor* is `kem-bare-echo-server`, the same echo service
written directly on Qt WebSockets and Qt's JSON classes without the library (it parses
each message, checks it and builds the reply object); *transport* is that server
sending each text straight back unparsed, for reference: what Qt WebSockets alone
costs. Latencies are under full pipelining, so they are mostly queueing.
"""


def server_section(path):
    """The example server against its floor, from run_scaling_bench.py --bare-server --json."""
    data = load(path)
    if not data:
        return ["## The example server", "", "Not measured: no --server-results file.", ""]
    results = data.get("results", {})
    connections = data.get("load", {}).get("connections", "–")
    lines = ["## The example server", "", *SERVER_TEXT.splitlines(), ""] + table(
        ["case", "connections", "messages/s", "p50", "p99", "server CPU per message"], "lrrrrr",
        [[name, connections, fmt(r["messagesPerSecond"], digits=0), f"{r['p50Us']:.1f} µs",
          f"{r['p99Us']:.1f} µs", fmt(r.get("serverCpuUsPerMessage"), " µs", 2)]
         for name, r in results.items()])
    rates = {name: r["messagesPerSecond"] for name, r in results.items()}
    if rates.get("server") and rates.get("floor"):
        ratio = rates["server"] / rates["floor"]
        lines.append(f"- server / floor: {ratio:.3f} (target at least 0.90: "
                     f"{verdict(ratio >= 0.90)})")
    if rates.get("server") and rates.get("transport"):
        lines.append(f"- server / transport: {rates['server'] / rates['transport']:.3f}; the "
                     "rest of the time goes to reading and writing JSON with Qt's classes, "
                     "which the floor does as well")
    return lines + [""]


LIBRARY_TEXT = """\
# Performance

<!-- Written by benchmarks/report.py; edit the script, not this file. -->

Every case is measured twice in the same run of one binary: the **road** goes through
the library, the **floor** does the same work written directly on `QJsonDocument`,
`QJsonObject` and `QUuid`. The figures are medians over {repetitions} repetitions of at least
{min_time} s each, run in random order so that a road and its floor see the same machine;
*cv* is the coefficient of variation over the repetitions, *p* the p-value of the two-sided
Mann-Whitney U test of the road's times against the floor's (Google Benchmark's compare.py):
below 0.05 the two differ by more than the noise. What matters is the ratio road / floor,
not the absolute times, which belong to this machine.

The *instr.* columns count the instructions per call of each side under callgrind (symbols
bound at start). The load of a shared machine does not move them, so they tell whether a
timing ratio away from 1 is work or noise; the targets are judged on the timings, as medians.

- **valid/SIZE**: `createMessage` (parse, checks, construction, `checkResult`) of a
  small factory with an echo kind, `process()`, and the reply's `toJsonString()`, with
  a "data" object of about SIZE bytes. The floor parses, reads the four members, makes
  the same checks, builds the reply object and serialises it.
- **reject_REASON/warnings_off|on**: a message the factory rejects, answered with the
  error reply. With warnings on, both hand the same record to a logger that throws it
  away; with warnings off the floor does no logging at all.
- **error_reply**: an `ErrorMessage` built and turned into text.
- **get_logger**: `getLogger` for a name already registered. The floor builds the full
  name the same way (one allocation; any direct caller must build it, since the lookup
  takes the full name) and asks the root logger; *get_logger_vs_lookup_only* sets it
  against the lookup of a name built once, to show what the name costs.
- **disabled_warning**: a warning statement on a logger with warnings off, streaming a
  4 KiB text, against one virtual call alone.

## Targets
"""

ALLOCATION_TEXT = """\
## Allocation counts

`kemws_bench_counts` counts every allocation of the process (malloc and its relatives are
replaced, so Qt's containers are seen as well as `operator new`). The counts that are
claims, and that every floor answers as its road does, are checked by
tests/counted_costs_test.cpp (`build/dev/tests/counted_costs_test` after `./dev test`).

Allocations per message (informative; the floor's own allocations are those of Qt):
"""

REPRODUCING_TEXT = """\
## Reproducing

```sh
./dev bench        # everything: installs what is missing, the benchmarks, both reports
apt-get install libbenchmark-dev libbenchmark-tools python3-scipy python3-matplotlib valgrind
/usr/bin/python3 benchmarks/report.py                 # build, count, measure, write this
/usr/bin/python3 benchmarks/report.py --smoke         # once, briefly (CI: ./dev bench --smoke)
/usr/bin/python3 benchmarks/report.py --saved DIR     # this again from a --keep DIR run
```

By hand: `cmake --preset bench && cmake --build build/bench --target kemws_bench \
kemws_bench_counts`, then `build/bench/benchmarks/kemws_bench_counts` and \
`build/bench/benchmarks/kemws_bench --benchmark_repetitions=20 \
--benchmark_enable_random_interleaving=true --benchmark_out=bench.json`, and \
`/usr/share/benchmark/compare.py filters bench.json /floor /road`. Where the time of a case goes:

```sh
valgrind --tool=callgrind --callgrind-out-file=road.out build/bench/benchmarks/kemws_bench \\
    --benchmark_filter='^valid/4KiB/road$' --benchmark_min_time=0.01
callgrind_annotate --inclusive=yes road.out | head -40
```

Google Benchmark's "Library was built as DEBUG" warning is about Debian's build of the
benchmark library itself; the code measured here is built as Release (see Machine).
"""


def library_document(rows, allocations, context, plotted, args):
    missed = [r for r in rows if r.verdict == "MISSED"]
    m = machine()
    caches = ", ".join(f"L{c['level']} {c['type'].lower()} {c['size'] // 1024} KiB"
                       for c in context.get("caches", []))
    mhz = f" ({context['mhz_per_cpu']} MHz as reported)" if context.get("mhz_per_cpu") else ""
    lines = LIBRARY_TEXT.format(repetitions=args.repetitions, min_time=args.min_time).split("\n")
    lines += [
        f"- road / floor ≤ {RATIO_TARGET} for every valid message, every rejection with warnings",
        "  off and the disabled warning: " + ("missed by " + ", ".join(
            f"{r.case} ({r.ratio:.3f}" + (f", instructions {r.instruction_ratio:.3f}"
                                          if r.instruction_ratio else "")
            + (f", p {r.p:.2g}" if r.p is not None else "") + ")" for r in missed) + "."
            if missed else "met by all."),
        "- A disabled warning makes one level test, streams nothing and allocates nothing; "
        "getLogger builds its name in one allocation: checked by tests/counted_costs_test.cpp.",
        "", "## Road against floor", ""]
    lines += road_floor_table(rows) + [f"- {c}: {n}" for c, n in CASE_NOTES.items()] + [""]
    lines += [f"![ns per message against message size]({SIZE_PNG})", ""] if plotted else []
    lines += ALLOCATION_TEXT.split("\n") + table(
        ["case", "road", "floor", "road bytes", "floor bytes"], "lrrrr",
        [[a["case"], a["road_allocations"], a["floor_allocations"], a["road_bytes"],
          a["floor_bytes"]] for a in allocations])
    return "\n".join(lines + server_section(args.server_results) + [
        "## Machine", "", f"- CPU: {m['cpu']}, {m['cores']} logical cores{mhz}",
        f"- Caches: {caches or 'not reported'}", f"- System: {m['system']}, Linux {m['linux']}",
        f"- Compiler: {context.get('compiler', 'unknown')}, build type "
        f"{context.get('kemws_build_type', 'unknown')}",
        f"- Qt: {context.get('qt_version', 'unknown')}", "- Load average when the run started: "
        + ", ".join(f"{x:.2f}" for x in context.get("load_avg", [])),
        f"- Pinned to CPU: {args.cpu if args.cpu is not None else 'no'}",
        f"- Run: {context.get('date', 'unknown')}", "", *REPRODUCING_TEXT.split("\n")])


def library(args):
    args.binary = args.build_dir.resolve() / "benchmarks" / "kemws_bench"
    with tempfile.TemporaryDirectory(prefix="kemws-bench-") as tmp:
        work = Path(args.saved or args.keep or tmp)
        work.mkdir(parents=True, exist_ok=True)
        if not args.saved:
            measure(args, work)
        vars(args).update(load(work / "settings.json"))  # what the document says of the run
        rows = compare(work)
        counted = work / "instructions.json"
        if not (args.saved or args.smoke or args.no_instructions or shutil.which("valgrind")):
            say("valgrind is missing; no instruction counts")
        elif not (args.saved or args.smoke or args.no_instructions):
            counts = count_instructions(args.binary, work, [r.case for r in rows])
            counted.write_text(json.dumps(counts, indent=1))
        for r in rows:
            r.instructions = tuple(load(counted).get(r.case, r.instructions)) \
                if counted.exists() else r.instructions
        allocations = load(work / "counts.json")["allocations"]
        context = load(work / "bench.json").get("context", {})
    print("\n".join(road_floor_table(rows)[:-1]))
    if args.smoke:
        print(f"smoke: {2 * len(rows)} benchmarks ran, allocations counted for "
              f"{len(allocations)} cases")
    else:
        plotted = plot_sizes(rows, args.docs / SIZE_PNG)
        (args.docs / "performance.md").write_text(
            library_document(rows, allocations, context, plotted, args))
        say(f"wrote {args.docs / 'performance.md'}")


# -------------------------------------------- the host -----------------------------------------
def idle_series(results, name):
    """{connections: figures} of one server in an idle-bench result."""
    return {int(n): f for n, f in (results or {}).get("results", {}).get(name, {}).items()}


def plot_idle(servers, path):
    """Echo latencies against idle connections: kem on both dispatchers, node, the other peers."""
    curves = [("kem, epoll", "o-", servers["kem, epoll dispatcher"])] + [
        (label, style, servers[label]) for label, style in (
            ("kem, Qt's dispatcher", "s-"), ("node with ws", "^-"), ("uWebSockets.js", "d-"),
            ("Boost.Beast", "d-")) if servers[label] or label == "node with ws"]

    def draw(ax):
        for (label, style, series), colour in zip(curves, ["tab:blue", "tab:red", "tab:green",
                                                             "tab:purple", "tab:orange"]):
            points = sorted((max(n, 1), f["echoP50Us"] / 1000, f["echoP99Us"] / 1000)
                            for n, f in series.items() if f.get("echoP50Us") is not None)
            if points:
                xs, p50, p99 = zip(*points)
                ax.plot(xs, p50, style, color=colour, label=f"{label}, p50")
                ax.plot(xs, p99, style.replace("-", ":"), color=colour, alpha=0.6,
                        label=f"{label}, p99")
        ax.set(xscale="log", yscale="log", xlabel="idle connections open (0 shown at 1)",
               ylabel="one client's echo round trip (ms)",
               title="Echo latency against idle connections")
    return plot(path, draw, 8, figsize=(7.5, 4.4))


def idle_section(idle, servers, plotted):
    kem, qt, uws, node, beast = servers.values()
    machine_, kib = idle.get("machine", {}), lambda size: fmt(size and size / 1024)
    lines = ["## Idle connections", "", prose(
        """benchmarks/idle/run_idle_bench.py: N idle WebSocket connections opened by kem-load-client
        idle, then {load[messages]} echo messages of {load[dataBytes]} bytes sent one at a time on
        one more connection; the server pinned to CPU {server}, the client to {client}; medians
        over {load[rounds]} round(s). Memory per connection is (RSS with N − RSS with 0) / N.""",
        load=idle["load"], server=machine_.get("serverCpus"), client=machine_.get("clientCpus")),
        ""] + table(
        ["server", "idle", "open s", "echo p50", "echo p99", "RSS", "KiB per connection"],
        "lrrrrrr", [[label, f"{n:,}", fmt(f.get("openSeconds"), digits=3),
                     fmt(f.get("echoP50Us"), " µs"), fmt(f.get("echoP99Us"), " µs"),
                     fmt(f.get("rssKiB", 0) / 1024, " MiB"), kib(f.get("rssBytesPerConnection"))]
                    for label, series in servers.items() for n, f in sorted(series.items())])
    memory = {n: [s.get(n, {}).get("rssBytesPerConnection") for s in (kem, uws, node, beast)]
              for n in sorted(n for n in kem if n > 0)}
    if memory:
        lines += ["Memory per idle connection (KiB), side by side; the peers serve on one thread:",
                  ""] + table(
            ["idle", "kem", "uWebSockets.js", "node with ws", "Boost.Beast", "kem / uWS"],
            "rrrrrr", [[f"{n:,}", *map(kib, p), ratio_text(*p[:2])] for n, p in memory.items()])
    top = max(kem) if kem else None
    if top and top in node:
        k, n = kem[top], node[top]
        p50, opening = k["echoP50Us"] / n["echoP50Us"], k["openSeconds"] / n["openSeconds"]
        per = (k.get("rssBytesPerConnection") or 0) / 1024
        lines += [
            f"Targets at {top:,} idle connections (kem on its epoll dispatcher, node in the same "
            "run):", "", target("echo p50 ≤ 2 × node", f"{p50:.2f} × ({fmt(k['echoP50Us'], ' µs')}"
                                f" against {fmt(n['echoP50Us'], ' µs')})", p50 <= 2),
            target("echo p99 ≤ 1 ms", fmt(k['echoP99Us'], ' µs'), k['echoP99Us'] <= 1000),
            target("opening ≤ 2 × node's time", f"{opening:.2f} × ({fmt(k['openSeconds'], ' s', 2)}"
                   f" against {fmt(n['openSeconds'], ' s', 2)})", opening <= 2),
            target("≤ 4 KiB per idle connection", f"{per:.1f} KiB", per <= 4)]
        if top in qt:
            lines.append(f"- for reference, kem on Qt's dispatcher: echo p50 "
                         f"{fmt(qt[top]['echoP50Us'], ' µs')}, opening "
                         f"{fmt(qt[top]['openSeconds'], ' s', 2)}")
        lines.append("")
    return lines + [f"![Echo latency against idle connections]({IDLE_PNG if plotted else ''})", ""]


SUBJECT_ORDER = [("kem", "kem"), ("uws", "uWebSockets.js"), ("ws", "node with ws"),
                 ("beast", "Boost.Beast")]
# Rows where kem's messages per second must reach a share of uWebSockets.js's.
UWS_TARGETS = [("4t/256x4/100B", 0.9), ("4t/16x32/100B", 0.9), ("1t/16x4/64KiB", 1.0)]


def throughput_table(rows, key, title, digits, unit=""):
    """One figure of every subject side by side, a line per row, with kem / uWS."""
    def cells(r):
        results = r.get("results", {})
        return [r["name"]] + [fmt(results[name][key], unit, digits) if name in results and
                              "skipped" not in r else "–" for name, _ in SUBJECT_ORDER] + [
            ratio_text(results.get("kem", {}).get(key), results.get("uws", {}).get(key))]
    return [title, ""] + table(["row"] + [label for _, label in SUBJECT_ORDER] + ["kem / uWS"],
                               "l" + "r" * (len(SUBJECT_ORDER) + 1), map(cells, rows))


def scaling_section(scaling):
    load_, rows = scaling["load"], scaling["rows"]
    lines = ["## Throughput", "", prose(
        """benchmarks/server/run_scaling_bench.py: kem-load-client keeps C connections × K messages
        in flight (the row's CxK) of the row's data size and checks every reply;
        kem-websocket-server, uWebSockets.js (benchmarks/peers/uws_peer.js, on 4 threads an App per
        worker thread on one port), node's ws (1 thread only) and Boost.Beast (one io_context per thread),
        all on the same {serverCpus} CPUs, the load client on others with {clientThreads} threads;
        medians over {rounds} rounds.""", **load_), ""]
    lines += [f"- {name} left out: {why}." for name, why in scaling.get("leftOut", {}).items()]
    lines += [f"- {r['name']} not measured: {r['skipped']}." for r in rows if "skipped" in r]
    lines += [""] if lines[-1] != "" else []
    lines += throughput_table(rows, "messagesPerSecond",
                              "Messages per second (kem / uWS above 1 favours kem):", 0)
    lines += throughput_table(rows, "serverCpuUsPerMessage",
                              "Server CPU time per message, over the whole client run (kem / uWS "
                              "below 1 favours kem):", 2, " µs")
    spread = [f"{r['name']} {run_['threadConnections']}" for r in rows
              for run_ in r.get("results", {}).get("uws", {}).get("rounds", [])
              if "threadConnections" in run_]
    if spread:
        lines += ["uWebSockets.js's connections per thread, as SO_REUSEPORT spread them, run by "
                  "run: " + "; ".join(spread) + ".", ""]
    ratios = scaling["ratios"]
    for key, text, ok in (("kem4OverKem1", "4 threads ≥ 3.0 × 1 thread", lambda r: r >= 3.0),
                          ("kem4OverBeast4", "ahead of Boost.Beast on 4 threads", lambda r: r > 1)):
        if ratios.get(key) is not None:
            lines.append(target(f"{text} (256×4)", f"{ratios[key]:.2f} ×", ok(ratios[key])))
    # Messages per second against uWebSockets.js in the same run.
    for row_name, floor in UWS_TARGETS:
        results = next((r for r in rows if r["name"] == row_name), {}).get("results", {})
        kem = results.get("kem", {}).get("messagesPerSecond")
        uws = results.get("uws", {}).get("messagesPerSecond")
        if kem and uws:
            lines.append(target(f"{row_name}: kem ≥ {floor:.1f} × uWebSockets.js",
                                f"{kem / uws:.2f} ×", kem / uws >= floor))
    calls = scaling.get("syscalls", {})
    lines += ["", "### System calls per message", ""]
    if "skipped" in calls:
        return lines + [f"Not measured: {calls['skipped']}.", ""]
    lines += [prose("""The {row} load once more with `strace -c -f` attached to the server from
        before the client connects until it has closed: every call of every server thread, divided
        by the messages answered (warm-up included; the handshakes and closes are counted too).
        strace slows the server, so compare the two, not the figure with an unobserved run.""",
                    row=calls.get("row")), ""] + table(
        ["server", "calls per message", "the most frequent, per message", "msg/s traced"], "lrlr",
        [[label, f"{c['syscallsPerMessage']:.2f}", ", ".join(f"{call} {per:.2f}" for call, per in
                                                            c["perMessage"].items()),
          fmt(c["messagesPerSecondTraced"], digits=0)]
         for name, label in SUBJECT_ORDER for c in [calls.get(name)] if c])[:-1]
    if calls.get("kemOverUws") is not None:
        lines += ["", f"- kem / uWS system calls per message: {calls['kemOverUws']:.2f} ×"]
    if calls.get("kem"):
        per = calls["kem"]["syscallsPerMessage"]
        lines += [target("kem ≤ 0.6 system calls per message", f"{per:.2f}", per <= 0.6)]
    return lines + [""]


def share(value):
    return fmt(value * 100 if value is not None else None, " %", 0)


def fanout_cells(r, *extra):
    """A fan-out row's figures: delivered/s, CPU per push, extra shares, latencies, peak RSS."""
    ms = lambda us: fmt((us or 0) / 1000 or None, " ms", 2)
    limited = " (client-limited)" if r.get("clientSaturatedRounds") else ""
    return [fmt(r.get("deliveredPerSecond"), digits=0) + limited,
            fmt(r.get("serverCpuNsPerDelivered"), " ns", 0), *extra, ms(r.get("latencyP50Us")),
            ms(r.get("latencyP99Us")), fmt(r.get("serverPeakRssKiB", 0) / 1024 or None, " MiB", 0)]


def left_out(report, names, key="leftOut"):
    return [f"- {names.get(s, s)} left out: {why}." for s, why in report.get(key, {}).items()]


def fanout_section(fanout):
    load_, names = fanout["load"], fanout["subjects"]
    windows = " or ".join(str(w) for w in load_.get("windows", [load_.get("window")]))
    lines = ["## Fan-out", "", prose(
        """benchmarks/fanout/run_fanout_bench.py: one topic, one publisher, {pushBytes}-byte pushes,
        at most {windows} publishes in flight (the case's /wN); the server on CPUs of its own,
        kem-load-client fanout (which checks that every subscriber gets every push once and in
        order) on others; medians over {rounds} rounds. The peers: node's ws looping over its
        clients, and uWebSockets.js's own publish (on 4 threads: 4 worker threads on one port, each
        publish forwarded to the others).""", **{**load_, "windows": windows}), ""]
    notes = [f"- Not measured: {why}." for why in fanout.get("skipped", {}).values()]
    notes += left_out(fanout, names)
    cases = dict.fromkeys(case for subject in fanout["results"].values() for case in subject)
    lines += notes + ([""] if notes else []) + table(
        ["case", "server", "delivered/s", "server CPU per push", "p50", "p99", "peak RSS"],
        "llrrrrr", [[case, names.get(s, s)] + fanout_cells(results[case]) for case in cases
                    for s, results in fanout["results"].items() if results.get(case)])
    for case, peers in fanout.get("ratios", {}).items():
        for peer, ratio in peers.items():
            rate = ratio.get("deliveredPerSecond")
            if rate is None:
                continue
            floor = 2.0 if peer == "ws" else 0.5
            goal = (f" (target ≥ {floor}: {verdict(rate >= floor)})"
                    if case.startswith("throughput/1t/") else "")
            lines.append(f"- {case}: kem / {names.get(peer, peer)} delivered per second "
                         f"{rate:.2f} ×{goal}")
    return lines + [""]


def fanout_xp_section(report):
    xp = report["crossProcess"]
    load_, names, targets, versions = xp["load"], xp["subjects"], xp["targets"], xp.get(
        "versions", {})
    lines = ["## Fan-out across processes", "", prose(
        """benchmarks/fanout/run_fanout_bench.py --cross-process: one topic with {subscribers:,}
        subscribers spread evenly over {processes} server processes, each on one thread and a CPU
        of its own, one publisher on the first; {pushBytes}-byte pushes, at most {window} publishes
        in flight; redis-server on a CPU of its own; kem-load-client fanout (which checks that
        every subscriber gets every push once and in order) on {clientThreads} threads on others.
        kem-1p is the same run on one kem-fanout-server process with {singleProcessThreads}
        threads on the servers' CPUs and no Redis. socketio is socket.io {v[socket.io]} with
        @socket.io/redis-adapter {v[@socket.io/redis-adapter]} (redis {v[redis]}), a room per
        topic, the messages as the data of "message" events, spoken by the same client. Latency:
        {latencyRate:.3g} publishes per second ({latencyPushesPerSecond:,.0f} pushes per second);
        from just before a publish is written to the push's arrival on a subscriber's socket.
        Medians over {rounds} rounds.""", **load_, v=defaultdict(str, versions)), ""]
    notes = ([f"- Not measured: {xp['skipped']}."] if xp.get("skipped") else [])
    notes += left_out(xp, names)
    lines += notes + ([""] if notes else []) + table(
        ["case", "server", "delivered/s", "server CPU per push", "busiest process", "Redis CPU",
         "p50", "p99", "peak RSS, all processes"], "llrrrrrrr",
        [[mode, names.get(subject, subject)] + (["failed"] + [""] * 6 if "failed" in r else
                                                fanout_cells(r, share(r.get(
                                                    "serverBusiestProcessShare")),
                                                    share(r.get("redisCpuShare"))))
         for mode in ("throughput", "latency") for subject, results in xp["results"].items()
         for r in [results.get(mode)] if r])
    delivered = targets.get("deliveredKemOverSocketio")
    gap = targets.get("p99KemMinusSingleProcessUs")
    if delivered is not None:
        lines.append(f"- kem / socket.io delivered per second across processes: "
                     f"{delivered:.2f} × (target ≥ {targets['deliveredTarget']:g}: "
                     f"{verdict(targets['deliveredMet'])})")
    if gap is not None:
        lines.append(f"- kem p99 across processes minus kem p99 in one process: "
                     f"{gap / 1000:.2f} ms (target ≤ {targets['p99GapTargetUs'] / 1000:g} ms: "
                     f"{verdict(targets['p99GapMet'])})")
    return lines + [""]


def attacks_section(attacks):
    s = attacks["scenarios"]
    lines = ["## Hostile clients", "",
             "The attacks of tests/server/adversarial_test.py (--record) against the example "
             "server with its default limits, the server pinned to one CPU.", ""]
    checks = {  # scenario: what the row shows, its figure and its target, from its record
        "flood": lambda f: ("16 clients flooding `{}`", f"a well-behaved client's echo p99 "
                            f"{fmt(f['flooded']['echo']['p99Ms'], ' ms')}, new handshake max "
                            f"{fmt(f['flooded']['handshake']['maxMs'], ' ms')}",
                            f"p99 ≤ 100 ms: {verdict(f['flooded']['echo']['p99Ms'] <= 100)}; "
                            "handshake ≤ 500 ms: "
                            f"{verdict(f['flooded']['handshake']['maxMs'] <= 500)}"),
        "unread": lambda u: ("100 clients that send and never read",
                             f"peak RSS {fmt(u['rssPeakKiB'] / 1024, ' MiB', 0)}",
                             f"≤ 400 MiB: {verdict(u['rssPeakKiB'] <= 400 * 1024)}"),
        "fragments": lambda g: ("100 unfinished 1 MiB messages", "freed (RSS rise down to a "
                                f"quarter) after {fmt(g.get('secondsUntilQuarterLeft'), ' s')}",
                                "≤ 40 s: " + verdict(g.get("secondsUntilQuarterLeft") is not None
                                                     and g["secondsUntilQuarterLeft"] <= 40)),
        "nofile": lambda n: ("at the open-files limit", f"server CPU "
                             f"{fmt(n['cpuPercentAtLimit'], ' %')}, open connection answered: "
                             f"{n['openConnectionAnswered']}",
                             f"≤ 20 %: {verdict(n['cpuPercentAtLimit'] <= 20)}"),
        "log": lambda g: ("20,000 `{}` from one client", f"{g['logBytes']:,} bytes of log, "
                          f"{g['suppressedCounted']:,} records counted as suppressed",
                          f"≤ 256 KiB: {verdict(g['logBytes'] <= 256 * 1024)}"),
        "sigterm": lambda t: ("SIGTERM under 40 flooding clients", f"exit {t['exitCode']} after "
                              f"{fmt(t['secondsToExit'], ' s', 2)}", "≤ 5 s: "
                              f"{verdict(t['exitCode'] == 0 and t['secondsToExit'] <= 5)}")}
    return lines + table(["scenario", "figure", "target"], "lll",
                         [check(s[name]) for name, check in checks.items() if name in s])


def clients_section(report):
    """The client libraries against the bare sockets they are built on, as client/raw ratios."""
    settings = report["settings"]
    lines = ["## The clients' own cost", "", prose(
        """benchmarks/clients/run_client_bench.py: echo requests over one connection to `{server}`,
        with {depths} in flight; every reply checked (its uuid, its data). The TypeScript client in
        node against npm's ws with the envelope and the uuid matching written by hand,
        KemWebSocket::Client (its QFuture and its callback form) against a bare QWebSocket doing
        the same; server and client each pinned to CPUs of their own, medians over {rounds} rounds
        of {seconds} s. Target, not asserted: within {target:.0%} of the raw figures.""",
        **settings, depths=" and ".join(map(str, settings["inFlight"]))), ""]

    def cells(name, depth, f, ratio):
        within = ratio.get("withinTarget")
        return [name, depth, fmt(f.get("requestsPerSecond"), digits=0),
                fmt(f.get("p50Us"), " µs", 0), fmt(f.get("p99Us"), " µs", 0)] + [
            fmt(ratio.get(k), digits=2) for k in ("requestsPerSecond", "p50Us", "p99Us")] + [
            "" if within is None else verdict(within)]
    return lines + left_out(report, {}, "left out") + table(
        ["client", "in flight", "requests/s", "p50", "p99", "client/raw requests/s",
         "client/raw p50", "client/raw p99", "target"], "lrrrrrrrl",
        [cells(f"{group} {subject}", depth, f, case.get("ratios", {}).get(subject, {}))
         for group, cases in report["results"].items() for depth, case in cases.items()
         for subject, f in case.items() if subject != "ratios"])


def compression_section(report):
    """permessage-deflate: bytes on the wire, server CPU and idle memory, kem against its peers."""
    settings = report["settings"]
    lines = ["## Compression", "", prose(
        """benchmarks/compression/run_compression_bench.py: each server on one thread, its
        permessage-deflate contexts as the subject's name says (kem's `--deflate-context shared`
        and `per-connection`, ws with and without context takeover, uWebSockets.js' shared and
        dedicated compressors), every reply checked. The client is npm's ws, offering
        permessage-deflate and compressing its requests of {clientMinBytes} bytes or more. Two
        messages: the small echo request of the other benchmarks and a JSON document of about 4 KiB
        (64 of them, sent in turn). Bytes: on the TCP socket per message, headers and masks
        included. CPU: the server's user and system time per answered message, over {seconds} s,
        with 1 and 64 connections each keeping one request in flight (the client sets the pace, so
        CPU per message is compared, not rates). Idle: RSS per connection with
        {idleConnections:,} connections that have each exchanged one document. Medians over
        {rounds} rounds.""", **settings), ""]
    lines += left_out({"leftOut": {**report.get("skipped", {}), **report.get("left out", {})}}, {})

    def cells(m):
        wire = [f"{fmt(m.get(f'wire.{kind}.clientToServerBytes'), ' B', 0)} / "
                f"{fmt(m.get(f'wire.{kind}.serverToClientBytes'), ' B', 0)}"
                for kind in ("small", "doc")]
        idle = m.get("idle.bytesPerConnection")
        return wire + [fmt(m.get(f"cpu.{kind}.{n}.cpuUsPerMessage"), " µs", 1) for kind in
                       ("small", "doc") for n in (1, 64)] + [fmt(idle and idle / 1024, " KiB", 1)]
    lines += table(["server", "small request / reply", "document request / reply", "CPU small ×1",
                    "×64", "CPU document ×1", "×64", "idle per connection"], "lrrrrrrr",
                   [[subject] + (cells(r["medians"]) if r.get("medians") else ["failed"] + [""] * 6)
                    for subject, r in report["results"].items()])
    for name, goal in report.get("targets", {}).items():
        value = (f"{goal['bytes']:,.0f} bytes" if "bytes" in goal
                 else fmt(goal["ratio"], " ×", 2))
        within = goal["withinTarget"]
        lines.append(f"- {name}: {value} (target {goal['target']}: "
                     f"{'not measured' if within is None else verdict(within)})")
    return lines + [""]


def host(args):
    idle, idle_qt = load(args.idle), load(args.idle_qt)
    servers = {"kem, epoll dispatcher": idle_series(idle, "server"),
               "kem, Qt's dispatcher": idle_series(idle_qt, "server"),
               "uWebSockets.js": idle_series(idle, "uws"),
               "node with ws": idle_series(idle, "node-ws"), "Boost.Beast": idle_series(idle, "beast")}
    plotted = plot_idle(servers, args.docs / IDLE_PNG)
    m = machine()
    lines = ["# Performance of the server host", "",
             "<!-- Written by benchmarks/report.py from ./dev bench; edit the script. -->", "",
             f"Machine: {m['cores']} CPUs, {m['arch']}, Linux {m['linux']}. Absolute figures "
             "belong to this machine; the targets are ratios to peers measured in the same run, "
             "or bounds.", ""]
    lines += idle_section(idle, servers, plotted)
    for option, section in ((args.scaling, scaling_section), (args.fanout, fanout_section),
                            (args.fanout_xp, fanout_xp_section), (args.attacks, attacks_section),
                            (args.clients, clients_section),
                            (args.compression, compression_section)):
        lines += section(load(option)) if option else []
    (args.docs / "performance-host.md").write_text("\n".join(lines))
    say(f"wrote {args.docs / 'performance-host.md'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option, help_ in (("--smoke", "every case once, briefly; writes no docs"),
                          ("--no-build", "use the programs as built"),
                          ("--no-instructions", "skip the instruction counts under callgrind"),
                          ("--no-library", "write only the host's document")):
        parser.add_argument(option, action="store_true", help=help_)
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "bench")
    parser.add_argument("--repetitions", type=int, default=20)
    parser.add_argument("--min-time", type=float, default=0.1, help="seconds per repetition")
    parser.add_argument("--cpu", type=int, help="pin the benchmark to this CPU with taskset")
    parser.add_argument("--filter", help="a --benchmark_filter regex")
    parser.add_argument("--keep", type=Path, help="run into this folder and keep its figures")
    parser.add_argument("--saved", type=Path, help="the library's figures from a --keep folder")
    parser.add_argument("--server-results", help="benchmarks/server/run_scaling_bench.py --bare-server --json")
    parser.add_argument("--docs", type=Path, default=ROOT / "docs", help="where the docs go")
    for option in ("--idle", "--idle-qt", "--scaling", "--attacks", "--fanout", "--fanout-xp",
                   "--clients", "--compression"):
        parser.add_argument(option, help="the host's figures: see the top of this script")
    args = parser.parse_args()
    if args.smoke:
        args.repetitions, args.min_time = 1, 0.01
    args.docs.mkdir(parents=True, exist_ok=True)
    if not args.no_library:
        library(args)
    if args.idle and not args.smoke:
        host(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())

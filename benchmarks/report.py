#!/usr/bin/python3
"""Builds and runs the benchmarks, prints road against floor, and writes docs/performance.md.

Full run (the figures in docs/performance.md):
    /usr/bin/python3 benchmarks/report.py
Smoke run for CI (every benchmark once, briefly, plus the allocation counts; writes no docs):
    /usr/bin/python3 benchmarks/report.py --smoke

Each benchmark case exists twice in one binary: "<case>/road" goes through the library and
"<case>/floor" does the same work directly on Qt's JSON classes. The ratio road/floor of the
medians over the repetitions is what the targets are about. The allocations per message of each
side (kemws_bench_counts) are figures too; the counts that are claims are checked by the test
tests/counted_costs_test.cpp. The timing targets are reported, never asserted, since a shared
machine's timings are not fit to fail a build on.

Uses only the standard library, except matplotlib (Debian: python3-matplotlib) for the plot,
which the smoke run does not need.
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
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_BUILD_DIR = ROOT / "build" / "bench"
BENCH_TARGETS = ["kemws_bench", "kemws_bench_counts"]

# road/floor at most this, on medians, for the cases that carry a target.
RATIO_TARGET = 1.05


def has_target(case: str) -> bool:
    """Valid messages, rejections with warnings off and the disabled warning carry the 1.05
    target; the rest (warnings on, the error reply, getLogger) are reported only."""
    return (case.startswith("valid/") or case.endswith("/warnings_off")
            or case == "disabled_warning")


CASE_NOTES = {
    "get_logger": "floor: the same one-allocation name building, then the root's lookup",
    "get_logger_vs_lookup_only": "floor: the root's lookup of a name built once; "
                                 "shows what building the name costs",
    "disabled_warning": "floor: one virtual call (the level test alone), in a function that "
                        "keeps nothing live across it; the statement must keep its logger and "
                        "items for after the test; the profile (objdump, callgrind) shows the "
                        "statement as the virtual call plus saving and restoring the two "
                        "registers that hold the logger and the text, and a call and return "
                        "where the floor jumps straight into the callee: 16 instructions against "
                        "5. The record itself is built in a cold function out of line, so no "
                        "stream is set up before the test; what remains cannot go while the "
                        "items have to outlive the test",
    "error_reply": "floor: QUuid + QJsonObject + compact serialisation",
}


@dataclass
class Measurement:
    ns: float  # median (or the single run) of real time per iteration, in ns
    cv: Optional[float]  # coefficient of variation over the repetitions, None for one run
    message_bytes: Optional[float]


@dataclass
class Row:
    case: str
    road: Optional[Measurement] = None
    floor: Optional[Measurement] = None
    road_instructions: Optional[float] = None
    floor_instructions: Optional[float] = None

    @property
    def instruction_ratio(self) -> Optional[float]:
        if self.road_instructions and self.floor_instructions:
            return self.road_instructions / self.floor_instructions
        return None

    @property
    def ratio(self) -> Optional[float]:
        if self.road and self.floor and self.floor.ns > 0:
            return self.road.ns / self.floor.ns
        return None

    @property
    def verdict(self) -> str:
        if not has_target(self.case):
            return "no target"
        if self.ratio is None:
            return "not measured"
        return "met" if self.ratio <= RATIO_TARGET else "MISSED"


@dataclass
class Counts:
    allocations: List[dict] = field(default_factory=list)


def say(text: str) -> None:
    print(f"report: {text}", file=sys.stderr, flush=True)


def run(command: List[str], **kwargs) -> subprocess.CompletedProcess:
    say(" ".join(str(c) for c in command))
    return subprocess.run(command, check=False, **kwargs)


def build(build_dir: Path) -> None:
    if not (build_dir / "CMakeCache.txt").exists():
        if build_dir == DEFAULT_BUILD_DIR:
            configure = ["cmake", "--preset", "bench"]
        else:
            configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                         "-DCMAKE_BUILD_TYPE=Release", "-DKEMWS_BUILD_BENCHMARKS=ON",
                         "-DKEMWS_BUILD_TESTS=OFF"]
        if run(configure, cwd=ROOT).returncode != 0:
            sys.exit("report: configuring failed")
    # Only the benchmark programs: the rest of the tree is not needed here.
    if run(["cmake", "--build", str(build_dir), "--target", *BENCH_TARGETS], cwd=ROOT).returncode:
        sys.exit("report: building failed")


def run_counts(build_dir: Path, work: Path) -> Counts:
    out = work / "counts.json"
    result = run([str(build_dir / "benchmarks" / "kemws_bench_counts"), "--json", str(out)])
    if result.returncode != 0 or not out.exists():
        sys.exit(f"report: the allocation counts failed (exit {result.returncode})")
    return Counts(allocations=json.loads(out.read_text())["allocations"])


def run_benchmarks(build_dir: Path, work: Path, repetitions: int, min_time: float,
                   cpu: Optional[int], bench_filter: Optional[str]) -> dict:
    out = work / "bench.json"
    command = [str(build_dir / "benchmarks" / "kemws_bench"),
               f"--benchmark_out={out}", "--benchmark_out_format=json",
               f"--benchmark_min_time={min_time}",
               f"--benchmark_repetitions={repetitions}"]
    if repetitions > 1:
        # Repetitions of all cases in random order, so that a road and its floor see the
        # same drift of a shared machine.
        command += ["--benchmark_enable_random_interleaving=true",
                    "--benchmark_report_aggregates_only=true"]
    if bench_filter:
        command.append(f"--benchmark_filter={bench_filter}")
    if cpu is not None:
        command = ["taskset", "-c", str(cpu)] + command
    if run(command).returncode != 0:
        sys.exit("report: the benchmark run failed")
    return json.loads(out.read_text())


def registration_order(build_dir: Path) -> List[str]:
    """The benchmark names in the binary's own order, which the tables keep."""
    listed = subprocess.run([str(build_dir / "benchmarks" / "kemws_bench"),
                             "--benchmark_list_tests=true"], check=True, capture_output=True,
                            text=True)
    return [line.strip() for line in listed.stdout.splitlines() if line.strip()]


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


def functions_of(case: str) -> Optional[tuple]:
    head = case.split("/", 1)[0]
    if head.startswith("reject_"):
        head = "reject_on" if case.endswith("/warnings_on") else "reject_off"
    return ROAD_FLOOR_FUNCTIONS.get(head)


def instructions_per_call(out_file: Path, function: str) -> Optional[float]:
    """Inclusive instructions per call of \a function in a callgrind output file."""
    names: Dict[str, str] = {}
    calls = 0
    cost = 0
    callee = ""
    lines = out_file.read_text(errors="replace").splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"c?fn=\((\d+)\)(?: (.*))?$", line)
        if m:
            if m.group(2):
                names[m.group(1)] = m.group(2)
            if line.startswith("cfn="):
                callee = names.get(m.group(1), "")
            continue
        if line.startswith("calls=") and callee.startswith(function) and i + 1 < len(lines):
            calls += int(line.split("=", 1)[1].split()[0])
            cost += int(lines[i + 1].split()[1])
    return cost / calls if calls else None


def count_instructions(build_dir: Path, work: Path, rows: List["Row"]) -> None:
    """Instructions per call of each side under callgrind: a measure the other load of a
    shared machine cannot move, beside the timings that it can."""
    binary = build_dir / "benchmarks" / "kemws_bench"
    for row in rows:
        functions = functions_of(row.case)
        if not functions:
            continue
        for variant, function in zip(("road", "floor"), functions):
            out = work / f"callgrind.{len(list(work.iterdir()))}.out"
            # Symbols bound at start, so that the first calls do not count the lazy binding
            # of the library's and Qt's functions.
            result = subprocess.run(
                ["valgrind", "--tool=callgrind", f"--toggle-collect={function}*",
                 f"--callgrind-out-file={out}", str(binary),
                 f"--benchmark_filter=^{re.escape(row.case)}/{variant}$",
                 "--benchmark_min_time=0.05"],
                check=False, capture_output=True, text=True,
                env=dict(os.environ, LD_BIND_NOW="1"))
            if result.returncode != 0 or not out.exists():
                say(f"callgrind failed for {row.case}/{variant}")
                continue
            setattr(row, f"{variant}_instructions", instructions_per_call(out, function))
        say(f"instructions of {row.case}: road {row.road_instructions}, "
            f"floor {row.floor_instructions}")


def to_ns(value: float, unit: str) -> float:
    return value * {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]


def collect_rows(results: dict, order: List[str]) -> List[Row]:
    """Pairs "<case>/road" with "<case>/floor": the medians when there were repetitions,
    the single run otherwise."""
    medians: Dict[str, dict] = {}
    cvs: Dict[str, float] = {}
    singles: Dict[str, dict] = {}
    for b in results["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b
            elif b.get("aggregate_name") == "cv":
                cvs[name] = b["real_time"]  # a fraction, whatever the time unit
        else:
            singles.setdefault(name, b)
    chosen = medians if medians else singles

    rows: Dict[str, Row] = {}
    cases: List[str] = []
    for name in order:
        if name not in chosen or "/" not in name:
            continue
        case, variant = name.rsplit("/", 1)
        if variant not in ("road", "floor"):
            continue
        if case not in rows:
            rows[case] = Row(case)
            cases.append(case)
        b = chosen[name]
        m = Measurement(to_ns(b["real_time"], b["time_unit"]), cvs.get(name),
                        b.get("message_bytes"))
        setattr(rows[case], variant, m)
    return [rows[c] for c in cases]


def format_ns(ns: Optional[float]) -> str:
    if ns is None:
        return "-"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.1f} ns"


def format_count(value: Optional[float]) -> str:
    return "-" if value is None else f"{value:,.0f}"


def format_cv(m: Optional[Measurement]) -> str:
    return "-" if m is None or m.cv is None else f"{100 * m.cv:.1f}%"


def table_lines(rows: List[Row], markdown: bool) -> List[str]:
    with_instructions = any(r.instruction_ratio for r in rows)
    header = ["case", "road", "floor", "ratio", "cv road", "cv floor"]
    if with_instructions:
        header += ["instr. road", "instr. floor", "instr. ratio"]
    header.append("target ≤ 1.05")
    body = []
    for r in rows:
        ratio = "-" if r.ratio is None else f"{r.ratio:.3f}"
        cells = [r.case, format_ns(r.road.ns if r.road else None),
                 format_ns(r.floor.ns if r.floor else None), ratio,
                 format_cv(r.road), format_cv(r.floor)]
        if with_instructions:
            cells += [format_count(r.road_instructions), format_count(r.floor_instructions),
                      "-" if r.instruction_ratio is None else f"{r.instruction_ratio:.3f}"]
        cells.append(r.verdict)
        body.append(cells)
    if markdown:
        lines = ["| " + " | ".join(header) + " |",
                 "|" + "|".join(["---"] + ["---:"] * (len(header) - 2) + ["---"]) + "|"]
        lines += ["| " + " | ".join(cells) + " |" for cells in body]
        return lines
    widths = [max(len(row[i]) for row in [header] + body) for i in range(len(header))]
    fmt = lambda cells: "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                  for i, (c, w) in enumerate(zip(cells, widths)))
    return [fmt(header), fmt(["-" * w for w in widths])] + [fmt(cells) for cells in body]


def write_plot(rows: List[Row], path: Path) -> bool:
    sized = [r for r in rows if r.case.startswith("valid/") and r.road and r.floor
             and r.road.message_bytes]
    if not sized:
        return False
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        say("matplotlib is missing (Debian: python3-matplotlib); no plot written")
        return False
    sized.sort(key=lambda r: r.road.message_bytes)
    sizes = [r.road.message_bytes for r in sized]
    fig, (times, ratios) = plt.subplots(2, 1, figsize=(7, 6.5), sharex=True,
                                        gridspec_kw={"height_ratios": [3, 1.3]})
    times.loglog(sizes, [r.road.ns for r in sized], "o-", label="road (library)")
    times.loglog(sizes, [r.floor.ns for r in sized], "s--", label="floor (Qt JSON directly)")
    times.set_ylabel("ns per message (median)")
    times.set_title("A valid message: createMessage, process, reply text")
    times.grid(True, which="both", alpha=0.3)
    times.legend()
    ratios.semilogx(sizes, [r.ratio for r in sized], "o-", color="tab:green")
    ratios.axhline(RATIO_TARGET, color="tab:red", linestyle=":", label=f"target {RATIO_TARGET}")
    ratios.axhline(1.0, color="grey", linewidth=0.8)
    ratios.set_ylabel("road / floor")
    ratios.set_xlabel("message size (bytes of UTF-8 text)")
    ratios.grid(True, which="both", alpha=0.3)
    ratios.legend()
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


# ---------------------------------------------------------------------------------------------
# SERVER ROWS: filled in by the server load benchmark (benchmarks/server/, written apart).
#
# server_rows() is the one place to change. It returns one ServerRow per measured server
# subject; render_server_section() turns them into the table of docs/performance.md. For now
# --server-results FILE reads either the JSON that benchmarks/server/run_server_bench.py --json
# writes ({"results": {"server": {...}, "floor": {...}}, "load": {...}, "ratio": ...}) or a plain
# JSON list of objects with the fields of ServerRow. Running the server benchmark from here, so
# that one command measures both halves, is what is left to add.
# ---------------------------------------------------------------------------------------------
@dataclass
class ServerRow:
    case: str
    messages_per_second: float
    p50_us: float
    p99_us: float
    connections: Optional[int] = None
    cpu_us_per_message: Optional[float] = None


def server_rows(args: argparse.Namespace) -> List[ServerRow]:
    if not args.server_results:
        return []  # the server load benchmark goes here
    data = json.loads(Path(args.server_results).read_text())
    if isinstance(data, list):
        return [ServerRow(**entry) for entry in data]
    connections = data.get("load", {}).get("connections")
    return [ServerRow(case=name, messages_per_second=r["messagesPerSecond"], p50_us=r["p50Us"],
                      p99_us=r["p99Us"], connections=connections,
                      cpu_us_per_message=r.get("serverCpuUsPerMessage"))
            for name, r in data.get("results", {}).items()]


def render_server_section(rows: List[ServerRow]) -> List[str]:
    lines = ["## The example server", ""]
    if not rows:
        return lines + ["Not measured yet: the server load benchmark is still to come.", ""]
    lines += [
        "`kem-load-client` keeps 32 \"echo\" messages of about 100 B in flight on each of 16",
        "connections and checks every reply's uuid; rates and latencies are medians over",
        "alternating rounds (`benchmarks/server/run_server_bench.py`). *server* is",
        "`kem-websocket-server`; *floor* is `kem-bare-echo-server`, the same echo service",
        "written directly on Qt WebSockets and Qt's JSON classes without the library (it parses",
        "each message, checks it and builds the reply object); *transport* is that server",
        "sending each text straight back unparsed, for reference: what Qt WebSockets alone",
        "costs. Latencies are under full pipelining, so they are mostly queueing.",
        "",
        "| case | connections | messages/s | p50 | p99 | server CPU per message |",
        "|---|---:|---:|---:|---:|---:|"]
    for r in rows:
        cpu = "-" if r.cpu_us_per_message is None else f"{r.cpu_us_per_message:.2f} µs"
        lines.append(f"| {r.case} | {r.connections if r.connections is not None else '-'} | "
                     f"{r.messages_per_second:,.0f} | {r.p50_us:.1f} µs | {r.p99_us:.1f} µs | "
                     f"{cpu} |")
    rates = {r.case: r.messages_per_second for r in rows}
    lines.append("")
    if rates.get("server") and rates.get("floor"):
        ratio = rates["server"] / rates["floor"]
        verdict = "met" if ratio >= 0.90 else "missed"
        lines.append(f"- server / floor: {ratio:.3f} (target at least 0.90: {verdict})")
    if rates.get("server") and rates.get("transport"):
        lines.append(f"- server / transport: {rates['server'] / rates['transport']:.3f}; the "
                     "rest of the time goes to reading and writing JSON with Qt's classes, "
                     "which the floor does as well")
    return lines + [""]
# --------------------------------- end of the server rows ------------------------------------


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def debian_version() -> str:
    try:
        return "Debian " + Path("/etc/debian_version").read_text().strip()
    except OSError:
        return platform.platform()


def machine_lines(context: dict, cpu: Optional[int]) -> List[str]:
    caches = ", ".join(f"L{c['level']} {c['type'].lower()} {c['size'] // 1024} KiB"
                       for c in context.get("caches", []))
    lines = [
        f"- CPU: {cpu_model()}, {os.cpu_count()} logical cores"
        + (f" ({context['mhz_per_cpu']} MHz as reported)" if context.get("mhz_per_cpu") else ""),
        f"- Caches: {caches or 'not reported'}",
        f"- System: {debian_version()}, Linux {platform.release()}",
        f"- Compiler: {context.get('compiler', 'unknown')}, build type "
        f"{context.get('kemws_build_type', 'unknown')}",
        f"- Qt: {context.get('qt_version', 'unknown')}",
        f"- Load average when the run started: "
        + ", ".join(f"{x:.2f}" for x in context.get("load_avg", [])),
        f"- Pinned to CPU: {cpu if cpu is not None else 'no'}",
        f"- Run: {context.get('date', 'unknown')}",
    ]
    return lines


def render_markdown(rows: List[Row], counts: Counts, context: dict, plot: Optional[Path],
                    args: argparse.Namespace, server: List[ServerRow]) -> str:
    targeted = [r for r in rows if has_target(r.case)]
    missed = [r for r in targeted if r.verdict != "met"]
    lines = [
        "# Performance",
        "",
        "<!-- Written by benchmarks/report.py; edit the script, not this file. -->",
        "",
        "Every case is measured twice in the same run of one binary: the **road** goes through",
        "the library, the **floor** does the same work written directly on `QJsonDocument`,",
        "`QJsonObject` and `QUuid`. The figures are medians over "
        f"{args.repetitions} repetitions of at least {args.min_time} s each, run in random",
        "order so that a road and its floor see the same machine; *cv* is the coefficient of",
        "variation over the repetitions. What matters is the ratio road / floor, not the",
        "absolute times, which belong to this machine.",
        "",
        "The *instr.* columns count the instructions per call of each side under callgrind",
        "(symbols bound at start). They do not move with the load of a shared machine, so they",
        "tell whether a timing ratio away from 1 is work or noise; the targets are judged on",
        "the timings, as medians.",
        "",
        "- **valid/SIZE**: `createMessage` (parse, checks, construction, `checkResult`) of a",
        "  small factory with an echo kind, `process()`, and the reply's `toJsonString()`, with",
        "  a \"data\" object of about SIZE bytes. The floor parses, reads the four members, makes",
        "  the same checks, builds the reply object and serialises it.",
        "- **reject_REASON/warnings_off|on**: a message the factory rejects, answered with the",
        "  error reply. With warnings on, both hand the same record to a logger that throws it",
        "  away; with warnings off the floor does no logging at all.",
        "- **error_reply**: an `ErrorMessage` built and turned into text.",
        "- **get_logger**: `getLogger` for a name already registered. The floor builds the full",
        "  name the same way (one allocation; any direct caller must build it, since the lookup",
        "  takes the full name) and asks the root logger; *get_logger_vs_lookup_only* sets it",
        "  against the lookup of a name built once, to show what the name costs.",
        "- **disabled_warning**: a warning statement on a logger with warnings off, streaming a",
        "  4 KiB text, against one virtual call alone.",
        "",
        "## Targets",
        "",
        f"- road / floor ≤ {RATIO_TARGET} for every valid message, every rejection with warnings",
        "  off and the disabled warning: "
        + ("met by all." if not missed else
           "missed by " + ", ".join(
               f"{r.case} ({r.ratio:.3f}" + (f", instructions {r.instruction_ratio:.3f}"
                                             if r.instruction_ratio else "") + ")"
               if r.ratio else r.case for r in missed) + "."),
        "- A disabled warning makes one level test, streams nothing and allocates nothing; "
        "getLogger builds its name in one allocation: checked by tests/counted_costs_test.cpp.",
        "",
        "## Road against floor",
        "",
    ]
    lines += table_lines(rows, markdown=True)
    lines += [""]
    for case, note in CASE_NOTES.items():
        lines.append(f"- {case}: {note}")
    lines += [""]
    if plot:
        rel = os.path.relpath(plot, args.out_md.parent)
        lines += [f"![ns per message against message size]({rel})", ""]
    lines += ["## Allocation counts", "",
              "`kemws_bench_counts` counts every allocation of the process (malloc and its",
              "relatives are replaced, so Qt's containers are seen as well as `operator new`).",
              "The counts that are claims, and that every floor answers as its road does, are",
              "checked by the test tests/counted_costs_test.cpp (`build/dev/tests/counted_costs_test`",
              "after `./dev test`).", "",
              "Allocations per message (informative; the floor's own allocations are "
              "those of Qt):", "",
              "| case | road | floor | road bytes | floor bytes |", "|---|---:|---:|---:|---:|"]
    lines += [f"| {a['case']} | {a['road_allocations']} | {a['floor_allocations']} | "
              f"{a['road_bytes']} | {a['floor_bytes']} |" for a in counts.allocations]
    lines += [""]
    lines += render_server_section(server)
    lines += ["## Machine", ""] + machine_lines(context, args.cpu) + [""]
    lines += [
        "## Reproducing",
        "",
        "```sh",
        "./dev bench        # everything: installs what is missing, server rounds, then this report",
        "apt-get install libbenchmark-dev python3-matplotlib valgrind  # besides ./dev's packages",
        "/usr/bin/python3 benchmarks/report.py                 # build, count, measure, write this",
        "/usr/bin/python3 benchmarks/report.py --smoke         # once, briefly (CI runs ./dev bench --smoke)",
        "```",
        "",
        "By hand: `cmake --preset bench && cmake --build build/bench --target kemws_bench "
        "kemws_bench_counts`, then `build/bench/benchmarks/kemws_bench_counts` and "
        "`build/bench/benchmarks/kemws_bench --benchmark_repetitions=20 "
        "--benchmark_enable_random_interleaving=true`.",
        "",
        "To see where the time of a case goes:",
        "",
        "```sh",
        "valgrind --tool=callgrind --callgrind-out-file=road.out "
        "build/bench/benchmarks/kemws_bench \\",
        "    --benchmark_filter='^valid/4KiB/road$' --benchmark_min_time=0.01",
        "callgrind_annotate --inclusive=yes road.out | head -40",
        "```",
        "",
        "Google Benchmark's \"Library was built as DEBUG\" warning is about Debian's build of",
        "the benchmark library itself; the code measured here is built as Release (see Machine).",
        "",
    ]
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true",
                        help="every benchmark once with a short minimum time; writes no docs")
    parser.add_argument("--build-dir", type=Path, default=DEFAULT_BUILD_DIR)
    parser.add_argument("--no-build", action="store_true", help="use the programs as built")
    parser.add_argument("--repetitions", type=int, default=20)
    parser.add_argument("--min-time", type=float, default=0.1,
                        help="minimum seconds per repetition (Google Benchmark 1.7 form)")
    parser.add_argument("--cpu", type=int, default=None,
                        help="pin the benchmark to this CPU with taskset")
    parser.add_argument("--filter", default=None, help="a --benchmark_filter regex")
    parser.add_argument("--out-md", type=Path, default=ROOT / "docs" / "performance.md")
    parser.add_argument("--out-png", type=Path, default=ROOT / "docs" / "performance-size.png")
    parser.add_argument("--keep-json", type=Path, default=None,
                        help="also copy the benchmark's JSON output here")
    parser.add_argument("--no-instructions", action="store_true",
                        help="skip the instruction counts under callgrind (valgrind)")
    parser.add_argument("--server-results", default=None,
                        help="JSON list of server rows (see SERVER ROWS in this script)")
    args = parser.parse_args()
    if args.smoke:
        args.repetitions, args.min_time = 1, 0.01

    build_dir = args.build_dir.resolve()
    if not args.no_build:
        build(build_dir)
    with tempfile.TemporaryDirectory(prefix="kemws-bench-") as tmp:
        work = Path(tmp)
        counts = run_counts(build_dir, work)
        results = run_benchmarks(build_dir, work, args.repetitions, args.min_time, args.cpu,
                                 args.filter)
        if args.keep_json:
            shutil.copyfile(work / "bench.json", args.keep_json)
        rows = collect_rows(results, registration_order(build_dir))
        if not rows:
            sys.exit("report: the benchmark produced no road/floor pair")
        if not (args.smoke or args.no_instructions):
            if shutil.which("valgrind"):
                count_instructions(build_dir, work, rows)
            else:
                say("valgrind is missing; no instruction counts")

    print()
    print("\n".join(table_lines(rows, markdown=False)))
    print()
    unpaired = [r.case for r in rows if not (r.road and r.floor)]
    if unpaired:
        sys.exit("report: cases without both a road and a floor: " + ", ".join(unpaired))
    if args.smoke:
        print(f"smoke: {2 * len(rows)} benchmarks ran, allocations counted for "
              f"{len(counts.allocations)} cases")
        return 0

    context = dict(results.get("context", {}))
    plot = args.out_png if write_plot(rows, args.out_png) else None
    server = server_rows(args)
    for line in render_server_section(server)[1:]:
        if line.startswith("|") or line.startswith("- "):
            print(line)
    args.out_md.parent.mkdir(parents=True, exist_ok=True)
    args.out_md.write_text(render_markdown(rows, counts, context, plot, args, server))
    say(f"wrote {args.out_md}" + (f" and {plot}" if plot else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())

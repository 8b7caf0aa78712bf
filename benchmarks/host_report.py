#!/usr/bin/python3
"""Writes docs/performance-host.md and its plot from the server host's benchmark runs:

  --idle FILE      run_idle_bench.py --json with the host on its epoll dispatcher and its peers
                   (node's ws, and uWebSockets.js and Boost.Beast where they ran)
  --idle-qt FILE   run_idle_bench.py --json with the host on Qt's dispatcher (--no-node)
  --scaling FILE   run_scaling_bench.py --json: throughput rows and system calls (optional)
  --attacks FILE   tests/server/adversarial_test.py SERVER --record FILE (optional)
  --fanout FILE    fanout/run_fanout_bench.py --json (optional)
  --fanout-xp FILE fanout/run_fanout_bench.py --cross-process --json (optional)
  --clients FILE   clients/run_client_bench.py --json (optional)
  --compression FILE compression/run_compression_bench.py --json (optional)

Each target is judged from figures of one run on this machine, as ratios where a peer ran in
the same run.
"""
import argparse
import json
import os
import platform
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def load(path):
    if not path:
        return None
    with open(path) as file:
        return json.load(file)


def fmt(value, unit="", digits=1):
    if value is None:
        return "–"
    return f"{value:,.{digits}f}{unit}"


def verdict(ok):
    return "met" if ok else "MISSED"


def idle_series(results, name):
    """{connections: figures} of one server in an idle-bench result."""
    series = results.get("results", {}).get(name, {})
    return {int(n): figures for n, figures in series.items()}


def write_plot(curves, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("host_report: no matplotlib, no plot", file=sys.stderr)
        return False
    fig, ax = plt.subplots(figsize=(7.5, 4.4))
    colours = ["tab:blue", "tab:red", "tab:green", "tab:purple", "tab:orange"]
    for (label, style, series), colour in zip(curves, colours):
        points = sorted((n, f["echoP50Us"], f["echoP99Us"]) for n, f in series.items()
                        if f.get("echoP50Us") is not None)
        if not points:
            continue
        xs = [max(n, 1) for n, _, _ in points]
        ax.plot(xs, [p / 1000 for _, p, _ in points], style, color=colour, label=f"{label}, p50")
        ax.plot(xs, [p / 1000 for _, _, p in points], style.replace("-", ":"), color=colour,
                alpha=0.6, label=f"{label}, p99")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("idle connections open (0 shown at 1)")
    ax.set_ylabel("one client's echo round trip (ms)")
    ax.set_title("Echo latency against idle connections")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return True


def ratio_text(a, b):
    return f"{a / b:.2f} ×" if a and b else "–"


def idle_memory_table(kem, uws, node, beast):
    """Memory per idle connection of every server side by side, one line per N > 0."""
    counts = sorted(n for n in kem if n > 0)
    if not counts:
        return []
    lines = ["Memory per idle connection (KiB), side by side; the peers serve on one thread:", "",
             "| idle | kem | uWebSockets.js | node with ws | Boost.Beast | kem / uWS |",
             "|---:|---:|---:|---:|---:|---:|"]
    for n in counts:
        per = [series.get(n, {}).get("rssBytesPerConnection") for series in (kem, uws, node, beast)]
        lines.append(f"| {n:,} | " + " | ".join(fmt(p / 1024 if p else None) for p in per) +
                     f" | {ratio_text(per[0], per[1])} |")
    return lines + [""]


def idle_section(idle, idle_qt, plot_name):
    lines = ["## Idle connections", ""]
    kem = idle_series(idle, "server")
    node = idle_series(idle, "node-ws")
    qt = idle_series(idle_qt, "server") if idle_qt else {}
    machine = idle.get("machine", {})
    lines += [
        f"benchmarks/idle/run_idle_bench.py: N idle WebSocket connections opened by "
        f"kem-idle-client, then {idle['load']['messages']} echo messages of "
        f"{idle['load']['dataBytes']} bytes sent one at a time on one more connection; the "
        f"server pinned to CPU {machine.get('serverCpus')}, the client to "
        f"{machine.get('clientCpus')}; medians over {idle['load']['rounds']} round(s). Memory "
        "per connection is (RSS with N − RSS with 0) / N.",
        "",
        "| server | idle | open s | echo p50 | echo p99 | RSS | KiB per connection |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    uws = idle_series(idle, "uws")
    beast = idle_series(idle, "beast")
    for label, series in (("kem, epoll dispatcher", kem), ("kem, Qt's dispatcher", qt),
                          ("uWebSockets.js", uws), ("node with ws", node), ("Boost.Beast", beast)):
        for n in sorted(series):
            f = series[n]
            per = f.get("rssBytesPerConnection")
            lines.append(
                f"| {label} | {n:,} | {fmt(f.get('openSeconds'), digits=3)} | "
                f"{fmt(f.get('echoP50Us'), ' µs')} | {fmt(f.get('echoP99Us'), ' µs')} | "
                f"{fmt(f.get('rssKiB', 0) / 1024, ' MiB')} | "
                f"{fmt(per / 1024 if per else None)} |")
    lines.append("")
    lines += idle_memory_table(kem, uws, node, beast)
    top = max(kem) if kem else None
    if top and top in node:
        k, n = kem[top], node[top]
        p50 = k["echoP50Us"] / n["echoP50Us"]
        opening = k["openSeconds"] / n["openSeconds"]
        per = (k.get("rssBytesPerConnection") or 0) / 1024
        lines += [
            f"Targets at {top:,} idle connections (kem on its epoll dispatcher, node in the same "
            "run):",
            "",
            f"- echo p50 ≤ 2 × node: {p50:.2f} × ({fmt(k['echoP50Us'], ' µs')} against "
            f"{fmt(n['echoP50Us'], ' µs')}): {verdict(p50 <= 2)}",
            f"- echo p99 ≤ 1 ms: {fmt(k['echoP99Us'], ' µs')}: {verdict(k['echoP99Us'] <= 1000)}",
            f"- opening ≤ 2 × node's time: {opening:.2f} × ({fmt(k['openSeconds'], ' s', 2)} "
            f"against {fmt(n['openSeconds'], ' s', 2)}): {verdict(opening <= 2)}",
            f"- ≤ 4 KiB per idle connection: {per:.1f} KiB: {verdict(per <= 4)}",
        ]
        if top in qt:
            lines.append(f"- for reference, kem on Qt's dispatcher: echo p50 "
                         f"{fmt(qt[top]['echoP50Us'], ' µs')}, opening "
                         f"{fmt(qt[top]['openSeconds'], ' s', 2)}")
        lines.append("")
    lines += [f"![Echo latency against idle connections]({plot_name})", ""]
    return lines


SUBJECT_ORDER = [("kem", "kem"), ("uws", "uWebSockets.js"), ("ws", "node with ws"),
                 ("beast", "Boost.Beast")]


# Rows where kem's messages per second must reach a share of uWebSockets.js's.
UWS_TARGETS = [("4t/256x4/100B", 0.9), ("4t/16x32/100B", 0.9), ("1t/16x4/64KiB", 1.0)]


def throughput_table(rows, key, title, digits, unit=""):
    """One figure of every subject side by side, a line per row, with kem / uWS."""
    lines = [title, "", "| row | " + " | ".join(label for _, label in SUBJECT_ORDER) +
             " | kem / uWS |", "|---|" + "---:|" * (len(SUBJECT_ORDER) + 1)]
    for row in rows:
        results = row.get("results", {})
        if "skipped" in row:
            cells = ["–"] * len(SUBJECT_ORDER)
        else:
            cells = [fmt(results[name][key], unit, digits) if name in results else "–"
                     for name, _ in SUBJECT_ORDER]
        kem, uws = results.get("kem", {}).get(key), results.get("uws", {}).get(key)
        lines.append(f"| {row['name']} | " + " | ".join(cells) + f" | {ratio_text(kem, uws)} |")
    return lines + [""]


def scaling_section(scaling):
    lines = ["## Throughput", ""]
    load = scaling["load"]
    lines += [
        "benchmarks/server/run_scaling_bench.py: kem-load-client keeps C connections × K "
        "messages in flight (the row's CxK) of the row's data size and checks every reply; "
        "kem-websocket-server, uWebSockets.js (benchmarks/peers/uws/, on 4 threads an App "
        "per worker thread on one port), node's ws (1 thread only) and Boost.Beast (one "
        f"io_context per thread), all on the same {load['serverCpus']} CPUs, the load client on "
        f"others with {load['clientThreads']} threads; medians over {load['rounds']} rounds.", ""]
    lines += [f"- {name} left out: {why}." for name, why in scaling.get("leftOut", {}).items()]
    lines += [f"- {row['name']} not measured: {row['skipped']}." for row in scaling["rows"]
              if "skipped" in row]
    if lines[-1] != "":
        lines.append("")
    lines += throughput_table(scaling["rows"], "messagesPerSecond",
                              "Messages per second (kem / uWS above 1 favours kem):", 0)
    lines += throughput_table(scaling["rows"], "serverCpuUsPerMessage",
                              "Server CPU time per message, over the whole client run (kem / uWS "
                              "below 1 favours kem):", 2, " µs")
    spread = [f"{row['name']} {r['threadConnections']}" for row in scaling["rows"]
              for r in row.get("results", {}).get("uws", {}).get("rounds", [])
              if "threadConnections" in r]
    if spread:
        lines += ["uWebSockets.js's connections per thread, as SO_REUSEPORT spread them, run by "
                  "run: " + "; ".join(spread) + ".", ""]
    ratios = scaling["ratios"]
    if ratios.get("kem4OverKem1") is not None:
        lines.append(f"- 4 threads ≥ 3.0 × 1 thread (256×4): {ratios['kem4OverKem1']:.2f} ×: "
                     f"{verdict(ratios['kem4OverKem1'] >= 3.0)}")
    if ratios.get("kem4OverBeast4") is not None:
        ahead = ratios["kem4OverBeast4"]
        lines.append(f"- ahead of Boost.Beast on 4 threads (256×4): {ahead:.2f} ×: "
                     f"{verdict(ahead > 1.0)}")
    # Messages per second against uWebSockets.js in the same run.
    for row_name, floor in UWS_TARGETS:
        row = next((r for r in scaling["rows"] if r["name"] == row_name), None)
        results = (row or {}).get("results", {})
        kem = results.get("kem", {}).get("messagesPerSecond")
        uws = results.get("uws", {}).get("messagesPerSecond")
        if kem and uws:
            lines.append(f"- {row_name}: kem ≥ {floor:.1f} × uWebSockets.js: {kem / uws:.2f} ×: "
                         f"{verdict(kem / uws >= floor)}")
    lines.append("")
    calls = scaling.get("syscalls", {})
    lines += ["### System calls per message", ""]
    if "skipped" in calls:
        return lines + [f"Not measured: {calls['skipped']}.", ""]
    lines += [f"The {calls.get('row')} load once more with `strace -c -f` attached to the server "
              "from before the client connects until it has closed: every call of every server "
              "thread, divided by the messages answered (warm-up included; the handshakes and "
              "closes are counted too). strace slows the server, so compare the two, not the "
              "figure with an unobserved run.", "",
              "| server | calls per message | the most frequent, per message | msg/s traced |",
              "|---|---:|---|---:|"]
    for name, label in SUBJECT_ORDER:
        c = calls.get(name)
        if c:
            top = ", ".join(f"{call} {per:.2f}" for call, per in c["perMessage"].items())
            lines.append(f"| {label} | {c['syscallsPerMessage']:.2f} | {top} | "
                         f"{fmt(c['messagesPerSecondTraced'], digits=0)} |")
    if calls.get("kemOverUws") is not None:
        lines += ["", f"- kem / uWS system calls per message: {calls['kemOverUws']:.2f} ×"]
    if calls.get("kem"):
        per = calls["kem"]["syscallsPerMessage"]
        lines += [f"- kem ≤ 0.6 system calls per message: {per:.2f}: {verdict(per <= 0.6)}"]
    return lines + [""]


def fanout_section(fanout):
    lines = ["## Fan-out", ""]
    load = fanout["load"]
    names = fanout["subjects"]
    lines += [
        f"benchmarks/fanout/run_fanout_bench.py: one topic, one publisher, "
        f"{load['pushBytes']}-byte pushes, at most "
        f"{' or '.join(str(w) for w in load.get('windows', [load.get('window')]))} publishes in "
        "flight (the case's /wN); the "
        "server on CPUs of its own, kem-fanout-client (which checks that every subscriber gets "
        "every push once and in order) on others; medians over "
        f"{load['rounds']} rounds. The peers: node's ws looping over its clients, and "
        "uWebSockets.js's own publish (on 4 threads: 4 worker threads on one port, each "
        "publish forwarded to the others).", ""]
    notes = [f"- Not measured: {why}." for why in fanout.get("skipped", {}).values()]
    notes += [f"- {names.get(subject, subject)} left out: {why}."
              for subject, why in fanout.get("leftOut", {}).items()]
    lines += notes + ([""] if notes else [])
    lines += ["| case | server | delivered/s | server CPU per push | p50 | p99 | peak RSS |",
              "|---|---|---:|---:|---:|---:|---:|"]
    cases = []
    for subject in fanout["results"].values():
        cases += [case for case in subject if case not in cases]
    for case in cases:
        for subject, results in fanout["results"].items():
            r = results.get(case)
            if not r:
                continue
            limited = " (client-limited)" if r.get("clientSaturatedRounds") else ""
            lines.append(
                f"| {case} | {names.get(subject, subject)} | "
                f"{fmt(r.get('deliveredPerSecond'), digits=0)}{limited} | "
                f"{fmt(r.get('serverCpuNsPerDelivered'), ' ns', 0)} | "
                f"{fmt((r.get('latencyP50Us') or 0) / 1000 or None, ' ms', 2)} | "
                f"{fmt((r.get('latencyP99Us') or 0) / 1000 or None, ' ms', 2)} | "
                f"{fmt(r.get('serverPeakRssKiB', 0) / 1024 or None, ' MiB', 0)} |")
    lines.append("")
    for case, peers in fanout.get("ratios", {}).items():
        for peer, ratio in peers.items():
            rate = ratio.get("deliveredPerSecond")
            if rate is None:
                continue
            target = ""
            if case.startswith("throughput/1t/"):
                floor = 2.0 if peer == "ws" else 0.5
                target = f" (target ≥ {floor}: {verdict(rate >= floor)})"
            lines.append(f"- {case}: kem / {names.get(peer, peer)} delivered per second "
                         f"{rate:.2f} ×{target}")
    return lines + [""]


def fanout_xp_section(report):
    xp = report["crossProcess"]
    load, names, targets = xp["load"], xp["subjects"], xp["targets"]
    versions = xp.get("versions", {})
    lines = ["## Fan-out across processes", "",
             f"benchmarks/fanout/run_fanout_bench.py --cross-process: one topic with "
             f"{load['subscribers']:,} subscribers spread evenly over {load['processes']} server "
             f"processes, each on one thread and a CPU of its own, one publisher on the first; "
             f"{load['pushBytes']}-byte pushes, at most {load['window']} publishes in flight; "
             f"redis-server on a CPU of its own; kem-fanout-client (which checks that every "
             f"subscriber gets every push once and in order) on {load['clientThreads']} threads "
             f"on others. kem-1p is the same run on one kem-fanout-server process with "
             f"{load['singleProcessThreads']} threads on the servers' CPUs and no Redis. socketio "
             f"is socket.io {versions.get('socket.io', '')} with @socket.io/redis-adapter "
             f"{versions.get('@socket.io/redis-adapter', '')} (redis "
             f"{versions.get('redis', '')}), a room per topic, the messages as the data of "
             f"\"message\" events, spoken by the same client. Latency: "
             f"{load['latencyRate']:.3g} publishes per second "
             f"({load['latencyPushesPerSecond']:,.0f} pushes per second); from just before a "
             f"publish is written to the push's arrival on a subscriber's socket. Medians over "
             f"{load['rounds']} rounds.", ""]
    notes = [f"- Not measured: {xp['skipped']}."] if xp.get("skipped") else []
    notes += [f"- {names.get(subject, subject)} left out: {why}."
              for subject, why in xp.get("leftOut", {}).items()]
    lines += notes + ([""] if notes else [])
    lines += ["| case | server | delivered/s | server CPU per push | busiest process | "
              "Redis CPU | p50 | p99 | peak RSS, all processes |",
              "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    for mode in ("throughput", "latency"):
        for subject, results in xp["results"].items():
            r = results.get(mode)
            if not r or "failed" in r:
                if r:
                    lines.append(f"| {mode} | {names.get(subject, subject)} | failed | | | | | "
                                 f"| |")
                continue
            limited = " (client-limited)" if r.get("clientSaturatedRounds") else ""
            busiest = r.get("serverBusiestProcessShare")
            redis = r.get("redisCpuShare")
            lines.append(
                f"| {mode} | {names.get(subject, subject)} | "
                f"{fmt(r.get('deliveredPerSecond'), digits=0)}{limited} | "
                f"{fmt(r.get('serverCpuNsPerDelivered'), ' ns', 0)} | "
                f"{fmt(busiest * 100 if busiest is not None else None, ' %', 0)} | "
                f"{fmt(redis * 100 if redis is not None else None, ' %', 0)} | "
                f"{fmt((r.get('latencyP50Us') or 0) / 1000 or None, ' ms', 2)} | "
                f"{fmt((r.get('latencyP99Us') or 0) / 1000 or None, ' ms', 2)} | "
                f"{fmt(r.get('serverPeakRssKiB', 0) / 1024 or None, ' MiB', 0)} |")
    lines.append("")
    delivered, gap = targets.get("deliveredKemOverSocketio"), targets.get(
        "p99KemMinusSingleProcessUs")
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
             "server with its default "
             "limits, the server pinned to one CPU.", "",
             "| scenario | figure | target |", "|---|---|---|"]
    if "flood" in s:
        f = s["flood"]["flooded"]
        lines.append(f"| 16 clients flooding `{{}}` | a well-behaved client's echo p99 "
                     f"{fmt(f['echo']['p99Ms'], ' ms')}, new handshake max "
                     f"{fmt(f['handshake']['maxMs'], ' ms')} | p99 ≤ 100 ms: "
                     f"{verdict(f['echo']['p99Ms'] <= 100)}; handshake ≤ 500 ms: "
                     f"{verdict(f['handshake']['maxMs'] <= 500)} |")
    if "unread" in s:
        u = s["unread"]
        lines.append(f"| 100 clients that send and never read | peak RSS "
                     f"{fmt(u['rssPeakKiB'] / 1024, ' MiB', 0)} | ≤ 400 MiB: "
                     f"{verdict(u['rssPeakKiB'] <= 400 * 1024)} |")
    if "fragments" in s:
        g = s["fragments"]
        freed = g.get("secondsUntilQuarterLeft")
        lines.append(f"| 100 unfinished 1 MiB messages | freed (RSS rise down to a quarter) "
                     f"after {fmt(freed, ' s')} | ≤ 40 s: "
                     f"{verdict(freed is not None and freed <= 40)} |")
    if "nofile" in s:
        n = s["nofile"]
        lines.append(f"| at the open-files limit | server CPU {fmt(n['cpuPercentAtLimit'], ' %')}, "
                     f"open connection answered: {n['openConnectionAnswered']} | ≤ 20 %: "
                     f"{verdict(n['cpuPercentAtLimit'] <= 20)} |")
    if "log" in s:
        g = s["log"]
        lines.append(f"| 20,000 `{{}}` from one client | {g['logBytes']:,} bytes of log, "
                     f"{g['suppressedCounted']:,} records counted as suppressed | ≤ 256 KiB: "
                     f"{verdict(g['logBytes'] <= 256 * 1024)} |")
    if "sigterm" in s:
        t = s["sigterm"]
        lines.append(f"| SIGTERM under 40 flooding clients | exit {t['exitCode']} after "
                     f"{fmt(t['secondsToExit'], ' s', 2)} | ≤ 5 s: "
                     f"{verdict(t['exitCode'] == 0 and t['secondsToExit'] <= 5)} |")
    return lines + [""]


def clients_section(report):
    """The client libraries against the bare sockets they are built on, as client/raw ratios."""
    settings = report["settings"]
    lines = ["## The clients' own cost", "",
             "benchmarks/clients/run_client_bench.py: echo requests over one connection to "
             f"`{settings['server']}`, with {' and '.join(map(str, settings['inFlight']))} in "
             "flight; every reply checked (its uuid, its data). The TypeScript client in node "
             "against npm's ws with the envelope and the uuid matching written by hand, "
             "KemWebSocket::Client (its QFuture and its callback form) against a bare QWebSocket "
             "doing the same; server and client each pinned to CPUs of their own, medians over "
             f"{settings['rounds']} rounds of {settings['seconds']} s. Target, not asserted: "
             f"within {settings['target']:.0%} of the raw figures.", ""]
    lines += [f"- {group} left out: {why}." for group, why in report.get("left out", {}).items()]
    lines += ["| client | in flight | requests/s | p50 | p99 | client/raw requests/s | "
              "client/raw p50 | client/raw p99 | target |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    for group, cases in report["results"].items():
        for depth, case in cases.items():
            for subject, figures in case.items():
                if subject == "ratios":
                    continue
                ratio = case.get("ratios", {}).get(subject, {})
                within = ratio.get("withinTarget")
                lines.append(
                    f"| {group} {subject} | {depth} | "
                    f"{fmt(figures.get('requestsPerSecond'), digits=0)} | "
                    f"{fmt(figures.get('p50Us'), ' µs', 0)} | {fmt(figures.get('p99Us'), ' µs', 0)} | "
                    f"{fmt(ratio.get('requestsPerSecond'), digits=2)} | "
                    f"{fmt(ratio.get('p50Us'), digits=2)} | {fmt(ratio.get('p99Us'), digits=2)} | "
                    f"{'' if within is None else verdict(within)} |")
    return lines + [""]


def compression_section(report):
    """permessage-deflate: bytes on the wire, server CPU and idle memory, kem against its peers."""
    settings, results = report["settings"], report["results"]
    lines = ["## Compression", "",
             "benchmarks/compression/run_compression_bench.py: each server on one thread, its "
             "permessage-deflate contexts as the subject's name says (kem's `--deflate-context "
             "shared` and `per-connection`, ws with and without context takeover, uWebSockets.js' "
             "shared and dedicated compressors), every reply checked. The client is npm's ws, "
             "offering permessage-deflate and compressing its requests of "
             f"{settings['clientMinBytes']} bytes or more. Two messages: the small echo request "
             "of the other benchmarks and a JSON document of about 4 KiB (64 of them, sent in "
             "turn). Bytes: on the TCP socket per message, headers and masks included. CPU: the "
             "server's user and system time per answered message, over "
             f"{settings['seconds']} s, with 1 and 64 connections each keeping one request in "
             "flight (the client sets the pace, so CPU per message is compared, not rates). "
             f"Idle: RSS per connection with {settings['idleConnections']:,} connections that "
             f"have each exchanged one document. Medians over {settings['rounds']} rounds.", ""]
    lines += [f"- {subject} left out: {why}." for subject, why in
              {**report.get("skipped", {}), **report.get("left out", {})}.items()]
    lines += ["| server | small request / reply | document request / reply | CPU small ×1 | "
              "×64 | CPU document ×1 | ×64 | idle per connection |",
              "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for subject, result in results.items():
        m = result.get("medians", {})
        if not m:
            lines.append(f"| {subject} | failed | | | | | | |")
            continue
        wire = [f"{fmt(m.get(f'wire.{kind}.clientToServerBytes'), ' B', 0)} / "
                f"{fmt(m.get(f'wire.{kind}.serverToClientBytes'), ' B', 0)}"
                for kind in ("small", "doc")]
        cpu = [fmt(m.get(f"cpu.{kind}.{n}.cpuUsPerMessage"), " µs", 1)
               for kind in ("small", "doc") for n in (1, 64)]
        idle = m.get("idle.bytesPerConnection")
        lines.append(f"| {subject} | {wire[0]} | {wire[1]} | {' | '.join(cpu)} | "
                     f"{fmt(idle / 1024 if idle is not None else None, ' KiB', 1)} |")
    lines.append("")
    for name, target in report.get("targets", {}).items():
        value = (f"{target['bytes']:,.0f} bytes" if "bytes" in target
                 else f"{target['ratio']:.2f} ×")
        lines.append(f"- {name}: {value} (target {target['target']}: "
                     f"{verdict(target['withinTarget'])})")
    return lines + [""]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--idle", required=True)
    parser.add_argument("--idle-qt")
    parser.add_argument("--scaling")
    parser.add_argument("--attacks")
    parser.add_argument("--fanout")
    parser.add_argument("--fanout-xp")
    parser.add_argument("--clients")
    parser.add_argument("--compression")
    parser.add_argument("--out-md", type=Path, default=ROOT / "docs" / "performance-host.md")
    parser.add_argument("--out-png", type=Path, default=ROOT / "docs" / "performance-idle.png")
    args = parser.parse_args()
    idle, idle_qt = load(args.idle), load(args.idle_qt)
    scaling, attacks = load(args.scaling), load(args.attacks)
    fanout, fanout_xp = load(args.fanout), load(args.fanout_xp)
    clients, compression = load(args.clients), load(args.compression)

    curves = [("kem, epoll", "o-", idle_series(idle, "server"))]
    if idle_qt:
        curves.append(("kem, Qt's dispatcher", "s-", idle_series(idle_qt, "server")))
    curves.append(("node with ws", "^-", idle_series(idle, "node-ws")))
    for label, name in (("uWebSockets.js", "uws"), ("Boost.Beast", "beast")):
        if idle_series(idle, name):
            curves.append((label, "d-", idle_series(idle, name)))
    has_plot = write_plot(curves, args.out_png)

    lines = ["# Performance of the server host", "",
             "<!-- Written by benchmarks/host_report.py from ./dev bench; edit the script. -->", "",
             f"Machine: {os.cpu_count()} CPUs, {platform.machine()}, Linux "
             f"{platform.release()}. Absolute figures belong to this machine; the targets are "
             "ratios to peers measured in the same run, or bounds.", ""]
    lines += idle_section(idle, idle_qt, args.out_png.name if has_plot else "")
    if scaling:
        lines += scaling_section(scaling)
    if fanout:
        lines += fanout_section(fanout)
    if fanout_xp:
        lines += fanout_xp_section(fanout_xp)
    if attacks:
        lines += attacks_section(attacks)
    if clients:
        lines += clients_section(clients)
    if compression:
        lines += compression_section(compression)
    args.out_md.write_text("\n".join(lines))
    print(f"host_report: wrote {args.out_md}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

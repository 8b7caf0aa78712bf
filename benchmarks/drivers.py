"""What the benchmark drivers share: the servers they measure, the node peers, the options they
have in common, the loop over rounds and one table printer. Import it after putting benchmarks/
on sys.path; it puts tests/support there for processes.py.
"""
import json
import os
import platform
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from processes import (PROGRAM, ProcessFailed, Server, fail, fmt, median, say,  # noqa: E402
                       split_cpus, write_json)

PEERS = os.path.join(HERE, "peers")


class Subject:
    """A server under test. command(threads) is its command line on that many serving threads,
    asking for port 0; threads the counts it can serve on (None: any); path what a client asks
    for on its ws://HOST:PORT."""

    def __init__(self, name, label, command, env=None, threads=None, path="/"):
        self.name, self.label, self.command = name, label, command
        self.env, self.threads, self.path = env, threads, path

    def serves(self, threads):
        return not self.threads or threads in self.threads


def serve(subject, threads, args, cpus, log_dir, log_name=None, command=None):
    """subject's server (or command instead of its own) on a free port, its log in log_dir;
    ProcessFailed when it does not listen within --start-timeout seconds."""
    return Server(command or subject.command(threads), name=subject.name, env=subject.env,
                  cpus=cpus, nofile=getattr(args, "nofile", None),
                  log=os.path.join(log_dir, (log_name or f"{subject.name}-{threads}.log")
                                   .replace("/", "-")),
                  timeout=getattr(args, "start_timeout", 10))


# --- the node peers ---------------------------------------------------------------------------

def peer_script(name):
    """benchmarks/peers/NAME_peer.js."""
    return os.path.join(PEERS, f"{name}_peer.js")


def pinned_packages():
    """{package: version} of every package peers/package.json pins."""
    with open(os.path.join(PEERS, "package.json")) as package:
        return json.load(package)["dependencies"]


def _manifest(dest):
    """DEST/peers.json, after peers/install.sh DEST when it is missing or stale: the manifest
    and None, or None and the reason the peers cannot be had."""
    if not dest:
        return None, "no --peers DEST given"
    path = os.path.join(os.path.abspath(dest), "peers.json")
    pins = pinned_packages()

    def current():
        try:
            with open(path) as manifest_file:
                found = json.load(manifest_file)
            files = [found["uwsModule"], found["preload"] or found["uwsModule"]]
            files += [os.path.join(found["nodeModules"], name, "package.json") for name in pins]
        except (OSError, ValueError, KeyError, TypeError):
            return None
        return found if found["pins"] == pins and all(map(os.path.exists, files)) else None

    if current() is None:
        print(f"installing {', '.join(f'{n} {v}' for n, v in pins.items())} into {dest}",
              flush=True)
        try:
            code = subprocess.run([os.path.join(PEERS, "install.sh"), dest], timeout=600)
        except subprocess.TimeoutExpired:
            return None, "peers/install.sh took longer than 600 s"
        if code.returncode != 0:
            return None, f"peers/install.sh {dest} failed (exit {code.returncode})"
        if current() is None:
            return None, f"peers/install.sh left no usable {path}"
    return current(), None


def node_peers(args):
    """(node, the environment of ws and socket.io, that of uWebSockets.js) from --node and
    --peers, the peers installed there when missing; or None and the reason there are none."""
    node = shutil.which(args.node)
    if not node:
        return None, f"{args.node} not found (Debian: apt-get install -y nodejs npm)"
    found, reason = _manifest(args.peers)
    if found is None:
        return None, reason
    ws = dict(os.environ, NODE_PATH=found["nodeModules"])
    uws = dict(ws, KEM_UWS_MODULE=found["uwsModule"])
    if found["preload"]:
        uws["LD_PRELOAD"] = found["preload"]
    return (node, ws, uws), None


# --- options ----------------------------------------------------------------------------------

OPTIONS = {
    "server": {"help": "kem-websocket-server"},
    "client": {"help": "the load client"},
    "peers": {"help": "build folder the node peers are in, or are installed into with "
                      "benchmarks/peers/install.sh"},
    "beast": {"help": "beast-echo-server (left out when not given)"},
    "node": {"default": "node", "help": "node executable"},
    "rounds": {"type": int, "help": "rounds"},
    "messages": {"type": int, "help": "measured messages per run"},
    "warmup": {"type": int, "help": "messages before measuring"},
    "data_bytes": {"type": int, "default": 100, "help": "bytes of data per message"},
    "seconds": {"type": float, "help": "seconds measured per run"},
    "warmup_seconds": {"type": float, "help": "seconds of load before measuring"},
    "server_cpus": {"type": int, "help": "CPUs for the server"},
    "client_cpus": {"type": int, "help": "CPUs for the client, at most"},
    "no_pin": {"action": "store_true",
               "help": "do not pin the server and the client to separate CPUs"},
    "start_timeout": {"type": int, "default": 20, "help": "seconds a server may take to listen"},
    "step_timeout": {"type": int, "help": "seconds one client run may take"},
    "log_dir": {"help": "where the logs go (default: next to --json, or /tmp)"},
    "smoke": {"action": "store_true", "help": "one short round, to check that everything works"},
    "json": {"help": "write the figures to this file"},
}


def add_options(parser, **options):
    """Adds the options named, in that order: each keyword's value is the default of the option
    in OPTIONS, True for OPTIONS' own settings, a dict of settings over OPTIONS' (or of an
    option of the driver's own), or (default, help) of the driver's own option, its type that
    of the default; (type, help) for one without a default."""
    for key, value in options.items():
        spec = dict(OPTIONS.get(key, {}))
        if isinstance(value, tuple):
            first, text = value
            value = ({"type": first, "help": text} if isinstance(first, type)
                     else {"type": type(first), "default": first, "help": text})
        spec.update(value if isinstance(value, dict) else {} if value is True
                    else {"default": value})
        if spec.get("default") is not None and "action" not in spec:
            spec["help"] = f"{spec['help']} (default {spec['default']})"
        parser.add_argument("--" + key.replace("_", "-"), **spec)


def parse(parser, smoke):
    """The arguments, with the settings of smoke in place under --smoke."""
    args = parser.parse_args()
    if args.smoke:
        vars(args).update(smoke)
    return args


def numbers(text, parser, option):
    """The comma-separated numbers of an option, or a usage error."""
    try:
        return [int(n) for n in text.split(",") if n.strip()]
    except ValueError:
        parser.error(f"{option} needs comma-separated numbers, not {text!r}")


def logs_folder(args, name):
    """The folder name in --log-dir, or next to --json, or in /tmp; made when missing."""
    folder = os.path.join(os.path.abspath(args.log_dir or (
        os.path.dirname(os.path.abspath(args.json)) if args.json else "/tmp")), name)
    os.makedirs(folder, exist_ok=True)
    return folder


def pinned_cpus(args):
    """The server's CPUs, the highest --server-cpus, and the client's, the --client-cpus below;
    (None, None) with --no-pin."""
    if args.no_pin:
        return None, None
    server, client = split_cpus(args.server_cpus, args.client_cpus)
    if not server:
        fail(f"{args.server_cpus} + {args.client_cpus} CPUs needed, this process may use "
             f"{len(os.sched_getaffinity(0))} (--no-pin runs unpinned)")
    return server, client


def cpu_list(cpus):
    return sorted(cpus) if cpus else None


def write_report(args, schema, cpus, document, failed):
    """Writes document to --json after its schema, the date and the host with the server's and
    the client's CPUs; then exits 1 when a subject failed."""
    if args.json:
        write_json(args.json, {
            "schema": schema, "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "host": {"machine": platform.machine(), "cpus": os.cpu_count(),
                     "serverCpus": cpu_list(cpus[0]), "clientCpus": cpu_list(cpus[1])},
            **document}, indent=1, prefix=f"{PROGRAM}: ")
    if failed:
        fail("a subject failed a check (above)")


# --- rounds and figures -----------------------------------------------------------------------

def run_rounds(count, names, cases, run, show, rotate=True):
    """Calls run(name, case) for every case and every name in each of count rounds, the names'
    order rotating from round to round unless rotate is False, and show(number, name, case,
    figures or the error) after each. A name that raised ProcessFailed in a case is not run in
    it again. Returns {name: {case: [figures]}} and {name: {case: error}}."""
    runs = {name: {} for name in names}
    failures = {}
    for number in range(1, count + 1):
        turn = (number - 1) % len(names) if rotate and names else 0
        for case in cases:
            for name in names[turn:] + names[:turn]:
                if case in failures.get(name, {}):
                    continue
                try:
                    figures = run(name, case)
                except ProcessFailed as error:
                    failures.setdefault(name, {})[case] = str(error)
                    show(number, name, case, error)
                    continue
                if figures is not None:
                    runs[name].setdefault(case, []).append(figures)
                    show(number, name, case, figures)
    return runs, failures


def medians(rounds, keys=None):
    """The median of each figure over the rounds (keys: the numbers of the first round), and
    the rounds themselves under "rounds"."""
    if keys is None:
        keys = [k for k, v in rounds[0].items()
                if isinstance(v, (int, float)) and not isinstance(v, bool)]
    return {**{key: median(r.get(key) for r in rounds) for key in keys}, "rounds": rounds}


def ratio(a, b):
    return a / b if a is not None and b else None


def percent(share):
    return None if share is None else share * 100


class Table:
    """Rows of figures under a header: columns are (title, width, style), style a format spec
    for numbers; a text cell is left aligned, None shows as "-"."""

    def __init__(self, *columns):
        self.columns = columns

    def header(self, title=None):
        if title:
            print(f"\n{title}")
        print("  " + " ".join(f"{t:{'<' if s == 's' else '>'}{w}}" for t, w, s in self.columns),
              flush=True)

    def row(self, *cells, note=""):
        print("  " + " ".join(f"{c:<{w}}" if isinstance(c, str) else fmt(c, s, w)
                              for c, (_, w, s) in zip(cells, self.columns)) + note, flush=True)


def left_out(missing):
    for name, reason in missing.items():
        say(f"{name} left out: {reason}")

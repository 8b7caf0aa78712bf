"""The programs a test or a benchmark driver starts: servers, clients, peers, Redis, nginx.

Every process started here is stopped however the program ends: at exit, and on SIGTERM, SIGINT
or SIGHUP. Each writes its standard error (and, if asked, its standard output) to a log file, so a
chatty program never blocks on a full pipe and a failure can show the log's tail. Import it after
putting tests/support on sys.path.
"""
import atexit
import json
import os
import re
import resource
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAM = os.path.splitext(os.path.basename(sys.argv[0]))[0]
# The first line every server under test prints: "listening on ws://127.0.0.1:PORT".
LISTENING = re.compile(r"listening on (wss?)://(\S+?):(\d+)/?")
_OWNER = os.getpid()  # a forked child must not stop its parent's processes
_running = []


class ProcessFailed(RuntimeError):
    """A program did not start, listen, answer or stop as it should."""


def say(message):
    """Prints a line of progress, prefixed with the program's name."""
    print(f"{PROGRAM}: {message}", flush=True)


def fail(message):
    """Prints message to standard error and exits 1; the processes still running are stopped."""
    print(f"{PROGRAM}: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


def run_main(main):
    """Runs main(); a ProcessFailed that reaches here ends the program through fail()."""
    try:
        main()
    except ProcessFailed as error:
        fail(str(error))
    finally:
        stop_all()


def _preexec(cpus, nofile):
    """What a child does before it runs: its own limit on open files, and its CPUs."""
    if not cpus and not nofile:
        return None

    def setup():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        if cpus:
            os.sched_setaffinity(0, cpus)
    return setup


class Process(subprocess.Popen):
    """A started program, remembered until it is stopped. Its standard error goes to the log
    file `log` (appended to, after a line naming the command) or to a temporary one of its own;
    stdout=subprocess.STDOUT sends its standard output there too. Text mode."""

    def __init__(self, command, *, log=None, cpus=None, nofile=None, env=None,
                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, name=None):
        self.name = name or os.path.basename(command[0])
        self.own_log = log is None
        if self.own_log:
            handle, log = tempfile.mkstemp(prefix=f"{self.name}-", suffix=".log")
            os.close(handle)
        self.log_path = log
        self.killed = False  # by stop(), after its signal was not enough or was SIGKILL
        self._lines = b""
        self._saved_log = None
        with open(log, "ab") as log_file:
            if not self.own_log:
                log_file.write(f"--- {' '.join(command)}\n".encode())
                log_file.flush()
            self.log_start = log_file.tell()
            super().__init__(command, stdin=stdin, stderr=log_file, text=True, env=env,
                             stdout=log_file if stdout == subprocess.STDOUT else stdout,
                             preexec_fn=_preexec(cpus, nofile))
        _running.append(self)

    def read_line(self, timeout):
        """The next line of its standard output within timeout seconds, or None when it ended
        or the time ran out first."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._lines:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.stdout.fileno(), 65536)
            if not chunk:
                break
            self._lines += chunk
        line, newline, self._lines = self._lines.partition(b"\n")
        return (line + newline).decode(errors="replace") if line or newline else None

    def finish(self, timeout):
        """Waits for it to end and returns the rest of its standard output; kills it and raises
        ProcessFailed when it takes longer than timeout seconds."""
        deadline = time.monotonic() + timeout
        lines = []
        while self.stdout:
            line = self.read_line(max(0, deadline - time.monotonic()))
            if line is None:
                break
            lines.append(line)
        try:
            self.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.stop(signal.SIGKILL)
            raise ProcessFailed(f"{self.name} took longer than {timeout} s")
        self.stop()
        return "".join(lines)

    def stop(self, signal_number=signal.SIGTERM, timeout=10):
        """Sends the signal unless it has ended, waits up to timeout seconds, kills it after
        that, and reaps it. Returns its exit code, or None when it had to be killed. Stopping
        it again returns the same."""
        if self.poll() is None:
            self.send_signal(signal_number)
            try:
                self.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                self.wait()
                self.killed = True
            self.killed = self.killed or signal_number == signal.SIGKILL
        if self in _running:
            _running.remove(self)
            for pipe in (self.stdin, self.stdout):
                if pipe:
                    try:
                        pipe.close()
                    except (OSError, ValueError, RuntimeError):
                        pass  # a client gone before it read its stdin, or a pipe in use
            if self.own_log:
                self._saved_log = self.log_bytes()
                os.unlink(self.log_path)
        return None if self.killed else self.returncode

    def stop_problem(self, timeout=10):
        """stop(); what went wrong, with the log's tail, or None when it was running and exited 0
        on SIGTERM within timeout seconds."""
        ended = self.poll()
        code = self.stop(timeout=timeout)
        if ended is not None:
            problem = f"exited {ended} before it was stopped"
        elif code is None:
            problem = f"did not exit within {timeout} s of SIGTERM and was killed"
        elif code != 0:
            problem = f"exited {code} on SIGTERM"
        else:
            return None
        return f"{problem}; its log ends:\n{self.log_text(1000)}"

    def stop_checked(self, timeout=10):
        """stop(); raises ProcessFailed, naming it and what went wrong, unless it was running and
        exited 0 on SIGTERM within timeout seconds."""
        problem = self.stop_problem(timeout)
        if problem:
            raise ProcessFailed(f"{self.name} {problem}")

    def log_bytes(self):
        """What it has written to its log so far."""
        if self._saved_log is not None:
            return self._saved_log
        with open(self.log_path, "rb") as log:
            log.seek(self.log_start)
            return log.read()

    def log_text(self, limit=4000):
        """The last `limit` characters of its log (all of it when limit is None)."""
        text = self.log_bytes().decode(errors="replace")
        return text if limit is None else text[-limit:]

    def cpu_seconds(self):
        """User plus system CPU time of it and its threads so far."""
        return cpu_seconds(self.pid)


def start(command, **options):
    """Starts command as a Process (see there for the options)."""
    return Process(command, **options)


def json_result(command, timeout, **options):
    """Runs command (a Process with options) to its end within timeout seconds and returns its
    last line of output, parsed as JSON; raises ProcessFailed with its log's tail when it fails,
    prints nothing or takes longer."""
    process = Process(command, **options)
    out = process.finish(timeout).strip()
    if process.returncode != 0 or not out:
        raise ProcessFailed(f"{process.name} exited {process.returncode}: "
                            f"{process.log_text(600).strip()}")
    return json.loads(out.splitlines()[-1])


class Server:
    """A server on a free port: `command` asks for port 0, and the server's first line of
    output, "listening on ws://HOST:PORT", says which port it got. Raises ProcessFailed when no
    such line comes within timeout seconds. The options are those of Process."""

    def __init__(self, command, timeout=10, **options):
        self.process = Process(command, **options)
        self.name = self.process.name
        self.stderr = None  # its whole log, once it is stopped
        self.exit_code = None
        line = self.process.read_line(timeout)
        match = LISTENING.fullmatch((line or "").strip())
        if not match:
            self.stop(signal.SIGKILL)
            raise ProcessFailed(f"{self.name} did not print 'listening on ws://HOST:PORT' within "
                                f"{timeout} s but {line!r}; its log:\n{self.log_text()}")
        self.scheme, self.host, self.port = match.group(1), match.group(2), int(match.group(3))

    @property
    def url(self):
        return f"{self.scheme}://{self.host}:{self.port}"

    def stop(self, signal_number=signal.SIGTERM, timeout=10):
        """Process.stop(); keeps the exit code in exit_code and the log in stderr."""
        self.exit_code = self.process.stop(signal_number, timeout)
        self.stderr = self.process.log_text(None)
        return self.exit_code

    def stop_checked(self, timeout=10):
        """Process.stop_checked(); keeps the log in stderr."""
        try:
            self.process.stop_checked(timeout)
        finally:
            self.stop()

    def running(self):
        return self.process.poll() is None

    def log_text(self, limit=4000):
        return self.process.log_text(limit)


def stop_all():
    """Stops every process started here that still runs: SIGTERM, then SIGKILL for those that
    have not exited within 5 s, and reaps them."""
    if os.getpid() != _OWNER:
        return
    for process in list(_running):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + 5
    for process in list(_running):
        process.stop(timeout=max(0, deadline - time.monotonic()))


def _on_signal(number, frame):
    """Stops every process, then dies of the signal as if there were no handler: whatever the
    program was doing when the signal came must not go on (a test runner would run the next
    test)."""
    try:
        stop_all()
    finally:
        signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)


atexit.register(stop_all)
for _number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_number, _on_signal)


def wait_for_port(port, process, timeout=10, host="127.0.0.1"):
    """Waits until a TCP connection to host:port succeeds; raises ProcessFailed with the log's
    tail when process ends or timeout seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            pass
        if process.poll() is not None or time.monotonic() > deadline:
            state = ("did not" if process.poll() is None else f"exited {process.returncode} and "
                     f"did not")
            raise ProcessFailed(f"{process.name} {state} listen on {host}:{port} within {timeout} "
                                f"s; its log:\n{process.log_text()}")
        time.sleep(0.05)


def free_port():
    """A port of 127.0.0.1 that nothing listens on now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cpu_seconds(pid):
    """User plus system CPU time of a running process and its threads, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime


def proc_status_kib(pid, field):
    """A "kB" field of /proc/PID/status, such as VmRSS or VmHWM; None when the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def resident_kib(pid):
    """The resident memory of a running process (VmRSS); raises ProcessFailed when it is gone."""
    kib = proc_status_kib(pid, "VmRSS")
    if kib is None:
        raise ProcessFailed(f"process {pid} has no VmRSS: it has ended")
    return kib


def split_cpus(server_count, client_count=None):
    """The highest server_count CPUs this process may use, for a server, and the client_count
    below them (None: all the rest), for its clients; (None, None) when there are too few."""
    cpus = sorted(os.sched_getaffinity(0))
    below = len(cpus) - server_count
    client_count = below if client_count is None else client_count
    if server_count < 1 or client_count < 1 or below < client_count:
        return None, None
    return set(cpus[below:]), set(cpus[below - client_count:below])


def raise_open_files(needed, what):
    """The hard limit on open files, raised to `needed` first when it is lower (which takes
    root, or CAP_SYS_RESOURCE); raises ProcessFailed when it cannot be."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY:
        return needed
    if hard < needed:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
        except (ValueError, OSError) as error:
            raise ProcessFailed(f"RLIMIT_NOFILE hard limit {hard} is below the {needed} open "
                                f"files {what} need, and cannot be raised here ({error})")
        return needed
    return hard


def median(values):
    """The median of the values that are not None; None when there are none."""
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, style, width):
    """value formatted as f"{value:{width}{style}}", or a right-aligned "-" when it is None."""
    return f"{'-':>{width}}" if value is None else f"{value:{width}{style}}"


def write_json(path, document, indent=2, prefix="  "):
    """Writes document to path as JSON with a final newline, and prints that it did."""
    with open(path, "w") as out:
        json.dump(document, out, indent=indent)
        out.write("\n")
    print(f"{prefix}figures written to {path}", flush=True)

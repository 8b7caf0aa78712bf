"""The processes a benchmark driver starts, so that every way out stops them all.

Shared by benchmarks/idle/run_idle_bench.py, benchmarks/server/run_scaling_bench.py,
benchmarks/fanout/run_fanout_bench.py and benchmarks/clients/run_client_bench.py: import it after
putting benchmarks/ on sys.path.
"""
import atexit
import select
import subprocess
import time

_running = []


def stop_all():
    """Kills every process started here that is still running, and reaps it."""
    for process in list(_running):
        if process.poll() is None:
            process.kill()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        _running.remove(process)


atexit.register(stop_all)


def start(command, **kwargs):
    """subprocess.Popen, remembered until reaped() or stop_all()."""
    process = subprocess.Popen(command, **kwargs)
    _running.append(process)
    return process


def reaped(process):
    """Forgets a process the caller has waited for."""
    if process in _running:
        _running.remove(process)


def read_line(process, timeout):
    """The next line of a child's stdout within timeout seconds; None when it ended or the time
    ran out first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 0.1)
        if ready:
            line = process.stdout.readline()
            if line or process.poll() is not None:
                return line or None
        elif process.poll() is not None:
            return None
    return None

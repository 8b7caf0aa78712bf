"""The processes a benchmark driver starts, so that every way out stops them all.

Shared by benchmarks/idle/run_idle_bench.py, benchmarks/server/run_scaling_bench.py and
benchmarks/adversarial/run_attacks.py: import it after putting benchmarks/ on sys.path.
"""
import atexit
import subprocess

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

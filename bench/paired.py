"""Whole-process timing in paired runs, for the benchmark scripts.

    import paired
    medians, ratios, peaks = paired.paired(["cmd A", "cmd B", "cmd C"], runs=5)

Each command runs once to warm up (page cache, libraries; warm=False leaves
that out), then the commands
run in turn, A B C A B C ..., `runs` rounds, so that the machine's drift hits
them alike. Returns each command's median wall time in seconds, the median
over the rounds of the first command's time over each other's (one ratio per
other command), and each command's largest peak resident memory in MiB (the
child's own, from wait4). A command that fails ends the benchmark. A command
given as a list of arguments runs without a shell (start-up times, where the
shell's own would weigh); a string runs through sh.

    walls, peaks = paired.rounds(cmds, runs)   # every round's wall times
    with paired.Load(4): ...                   # 4 busy processes meanwhile
"""
import multiprocessing
import os
import statistics
import subprocess
import sys
import time


def run(cmd):
    """Wall seconds and peak resident MiB of one whole process (a shell
    command, or a list of arguments run without a shell)."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, shell=isinstance(cmd, str), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        sys.exit(f"failed ({status}): {cmd}")
    return wall, max(usage.ru_maxrss, 0) / 1024


def rounds(cmds, runs, warm=True):
    """Each command's wall times, one per round, and its largest peak MiB."""
    # The warm-up (page cache, libraries) may be left out where the caller
    # knows both are warm already.
    for c in cmds if warm else []:
        run(c)
    walls = [[] for _ in cmds]
    peaks = [0.0 for _ in cmds]
    for _ in range(runs):
        for i, c in enumerate(cmds):
            w, m = run(c)
            walls[i].append(w)
            peaks[i] = max(peaks[i], m)
    return walls, peaks


def paired(cmds, runs, warm=True):
    walls, peaks = rounds(cmds, runs, warm)
    ratios = [statistics.median(a / b for a, b in zip(walls[0], walls[i]))
              for i in range(1, len(cmds))]
    return [statistics.median(w) for w in walls], ratios, peaks


def _busy(stop):
    x = 0
    while not stop.is_set():
        for _ in range(100000):
            x += 1


class Load:
    """N busy processes for the life of a with block (none for 0)."""

    def __init__(self, n):
        self.n = n

    def __enter__(self):
        self.stop = multiprocessing.Event()
        self.workers = [multiprocessing.Process(target=_busy, args=(self.stop,), daemon=True)
                        for _ in range(self.n)]
        for w in self.workers:
            w.start()
        if self.n:
            time.sleep(1)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for w in self.workers:
            w.join()

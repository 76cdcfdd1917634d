#!/usr/bin/env python3
"""tintpick from Python against NumPy's own copy of the same array.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_bench.py [--rounds N]

Every figure is a ratio to a baseline timed in the same run, round by round:
each round times the baseline, then the render, each the median of a few
calls, and the ratio of that round is render / baseline. The tables give the
median of the rounds' ratios, with the medians of the times beside them.

- Render paths on a 3840 x 2160 RGBA uint8 array, into a given `out` and into
  a new array, against np.copyto of the same array into another; the blend
  at 1920 x 1080 too. With --load N, N processes keep N CPUs busy (each a
  loop over 64 MB of memory, as a render or a build on the same machine
  does) while the paths are timed again.
- What the ratio depends on: the blend at 4K and at 1080p in a process
  allowed 1, 2, 4, ... CPUs (the render's passes run on all it may use;
  np.copyto runs on one).
- The call's overhead: a 1 x 1 array rendered into `out`, against np.copyto of
  the same 1 x 1 array, and in microseconds (the goal is an absolute one).
- Peak resident memory of a process that renders the 4K array, against one
  that only holds the arrays and copies them (each in a child process).
- Frames from a thread pool: 24 frames of 1920 x 1080, as arrays through
  tintpick.render and as PNG files through tintpick.render_file, on 1 to N
  threads, against `tintpick render --threads N` on the same files.
"""

import argparse
import concurrent.futures
import multiprocessing
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import tintpick

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def paired(baseline, candidate, rounds, repeat):
    """Median ratio of paired rounds, median baseline time, median candidate time."""
    ratios, base, cand = [], [], []
    for _ in range(rounds):
        b = timed(baseline, repeat)
        c = timed(candidate, repeat)
        ratios.append(c / b)
        base.append(b)
        cand.append(c)
    return statistics.median(ratios), statistics.median(base), statistics.median(cand)


def picture(height, width, seed=1):
    rng = np.random.default_rng(seed)
    pixels = rng.integers(0, 256, (height, width, 4), dtype=np.uint8)
    pixels[:, : width // 4, 3] = 0  # a transparent band, as plates have
    return pixels


def _busy(stop):
    """A process that keeps one CPU and some memory bandwidth busy."""
    block = np.ones(8 << 20)  # 64 MB
    while not stop.is_set():
        block += 1.0


class Load:
    """N busy processes for the life of a with block."""

    def __init__(self, n):
        self.n = n

    def __enter__(self):
        self.stop = multiprocessing.Event()
        self.workers = [multiprocessing.Process(target=_busy, args=(self.stop,), daemon=True)
                        for _ in range(self.n)]
        for w in self.workers:
            w.start()
        time.sleep(1)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for w in self.workers:
            w.join()


def render_paths(rounds, load):
    centre = (1920, 1080)
    paths = [
        ("blend 0.5", (2160, 3840), dict(point=centre, blend=0.5), "at most 1.5"),
        ("fill", (2160, 3840), dict(point=centre), ""),
        ("maintained alpha, mode 1", (2160, 3840), dict(point=centre, maintain_alpha=True), ""),
        ("maintained alpha, blend 0.5", (2160, 3840),
         dict(point=centre, maintain_alpha=True, blend=0.5), ""),
        ("copy at blend 1.0", (2160, 3840), dict(point=centre, blend=1.0), ""),
        ("blend 0.5, 1920 x 1080", (1080, 1920), dict(point=(960, 540), blend=0.5), "at most 3"),
    ]
    what = f"with {load} CPUs kept busy by other processes" if load else "no load of its own"
    print(f"## RGBA uint8, against np.copyto of the same array: {what}\n")
    print(f"median of {rounds} paired rounds, each the median of 5 calls; load average "
          f"{os.getloadavg()[0]:.1f} when the part began\n")
    print("| Path | into out= | new array | np.copyto | x copyto (out=) | x copyto (new) | Goal |")
    print("|---|---|---|---|---|---|---|")
    for name, size, controls, goal in paths:
        pixels = picture(*size)
        out = np.empty_like(pixels)
        copy = lambda: np.copyto(out, pixels)
        ratio_out, base, into = paired(copy, lambda: tintpick.render(pixels, out=out, **controls),
                                       rounds, 5)
        ratio_new, _, new = paired(copy, lambda: tintpick.render(pixels, **controls), rounds, 5)
        print(f"| {name} | {into * 1e3:.2f} ms | {new * 1e3:.2f} ms | {base * 1e3:.2f} ms "
              f"| **{ratio_out:.2f}** | {ratio_new:.2f} | {goal} |")
    print()


CPUS_CHILD = r"""
import sys, statistics, time, numpy as np, tintpick
rounds = int(sys.argv[1])
def timed(call, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter(); call(); times.append(time.perf_counter() - start)
    return statistics.median(times)
for height, width in ((2160, 3840), (1080, 1920)):
    pixels = np.random.default_rng(1).integers(0, 256, (height, width, 4), dtype=np.uint8)
    out = np.empty_like(pixels)
    ratios = []
    for _ in range(rounds):
        base = timed(lambda: np.copyto(out, pixels))
        ratios.append(timed(lambda: tintpick.render(pixels, out=out, point=(width // 2, height // 2),
                                                    blend=0.5)) / base)
    print(statistics.median(ratios))
"""


def by_cpus(rounds):
    allowed = sorted(os.sched_getaffinity(0))
    counts = [k for k in (1, 2, 4, 8, 16, 32, 64) if k < len(allowed)] + [len(allowed)]
    print("## The blend 0.5 into out=, by the CPUs the process may use\n")
    print(f"median of {rounds} paired rounds; load average {os.getloadavg()[0]:.1f} when the "
          f"part began\n")
    print("| CPUs | 3840 x 2160, x np.copyto | 1920 x 1080, x np.copyto |")
    print("|---|---|---|")
    for k in counts:
        cpus = allowed[:k]
        run = subprocess.run([sys.executable, "-c", CPUS_CHILD, str(rounds)], check=True,
                             capture_output=True, text=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        four_k, hd = (float(v) for v in run.stdout.split())
        print(f"| {k} | {four_k:.2f} | {hd:.2f} |")
    print()


def call_overhead(rounds):
    one = np.zeros((1, 1, 4), np.uint8)
    one[..., 3] = 255
    out = np.empty_like(one)
    copy = lambda: np.copyto(out, one)
    render = lambda: tintpick.render(one, point=(0.5, 0.5), radius=1, out=out)
    ratio, base, cand = paired(copy, render, rounds, 2000)
    print("## The call's overhead: a 1 x 1 RGBA uint8 array\n")
    print("| Call | Time | x np.copyto | Goal |")
    print("|---|---|---|---|")
    print(f"| np.copyto | {base * 1e6:.2f} us | 1 | |")
    print(f"| tintpick.render(out=) | {cand * 1e6:.2f} us | {ratio:.1f} | under 20 us |")
    print()


MEMORY_CHILD = r"""
import sys, numpy as np, tintpick
what = sys.argv[1]
pixels = np.full((2160, 3840, 4), 7, np.uint8)
out = np.empty_like(pixels)
out.fill(0)
tintpick.default_module()
for _ in range(5):
    if what == "copy":
        np.copyto(out, pixels)
    else:
        tintpick.render(pixels, out=out, point=(1920, 1080), blend=0.5)
# VmHWM: this process's own peak since it began; getrusage's counts the
# pages of the process it was forked from.
print([l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM")][0])
"""


def peak_memory():
    def peak(what):
        result = subprocess.run([sys.executable, "-c", MEMORY_CHILD, what], check=True,
                                capture_output=True, text=True)
        return int(result.stdout.strip()) / 1024

    copy, render = peak("copy"), peak("render")
    print("## Peak resident memory, 3840 x 2160 RGBA uint8 (33 MB an array)\n")
    print("Each a process of its own: the two arrays made, then five calls.\n")
    print("| Process | Peak | vs copy only |")
    print("|---|---|---|")
    print(f"| pixels, out, np.copyto | {copy:.0f} MB | 1.00 |")
    print(f"| pixels, out, tintpick.render(out=), blend 0.5 | {render:.0f} MB | {render / copy:.2f} |")
    print()


def thread_pool(rounds, threads):
    frames = [picture(1080, 1920, seed) for seed in range(24)]
    folder = tempfile.mkdtemp(prefix="tintpick-bench-")
    try:
        import OpenImageIO as oiio
    except ImportError:
        oiio = None
    try:
        tool = os.environ.get("TINTPICK", os.path.join(HERE, "..", "build", "release", "tintpick"))
        have_files = oiio is not None and os.path.exists(tool)
        if have_files:
            for i, f in enumerate(frames):
                frame_layout = oiio.ImageSpec(1920, 1080, 4, "uint8")
                frame_layout.attribute("oiio:UnassociatedAlpha", 1)
                o = oiio.ImageOutput.create("png")
                o.open(os.path.join(folder, f"in.{i + 1:04d}.png"), frame_layout)
                o.write_image(f)
                o.close()
        controls = dict(point=(960, 540), radius=40, blend=0.5)

        def arrays(k):
            with concurrent.futures.ThreadPoolExecutor(k) as pool:
                list(pool.map(lambda f: tintpick.render(f, **controls), frames))

        def files(k):
            def one(i):
                tintpick.render_file(os.path.join(folder, f"in.{i + 1:04d}.png"),
                                     os.path.join(folder, f"py.{i + 1:04d}.png"), threads=1,
                                     **controls)
            with concurrent.futures.ThreadPoolExecutor(k) as pool:
                list(pool.map(one, range(len(frames))))

        def command(k):
            subprocess.run([tool, "render", os.path.join(folder, "in.%04d.png"),
                            os.path.join(folder, "cmd.%04d.png"), "--frames", "1-24", "--quiet",
                            "--threads", str(k), "--point", "960,540", "--radius", "40",
                            "--blend", "0.5"], check=True, stdout=subprocess.DEVNULL)

        print("## 24 frames of 1920 x 1080 from a thread pool\n")
        print(f"median of {rounds} rounds; speed-up against the same work on one thread\n")
        print("| Threads | arrays: render | speed-up | files: render_file | speed-up "
              "| tintpick render --threads | speed-up |")
        print("|---|---|---|---|---|---|---|")
        one = {}
        for k in threads:
            row = [f"| {k}"]
            for name, work in (("arrays", arrays), ("files", files), ("command", command)):
                if name != "arrays" and not have_files:
                    row.append("| - | -")
                    continue
                t = statistics.median(timed(lambda: work(k), 1) for _ in range(rounds))
                one.setdefault(name, t)
                row.append(f"| {t * 1e3:.0f} ms | {one[name] / t:.2f}")
            print(" ".join(row) + " |")
        print()
    finally:
        shutil.rmtree(folder)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15, help="paired rounds (default: 15)")
    parser.add_argument("--threads", default="1,2,4,8",
                        help="thread-pool sizes, comma-separated (default: 1,2,4,8)")
    parser.add_argument("--only", choices=["paths", "cpus", "overhead", "memory", "pool"],
                        help="run one part (default: all)")
    parser.add_argument("--load", type=int, default=0,
                        help="also time the render paths with this many CPUs kept busy "
                             "(default: 0, not)")
    args = parser.parse_args()
    print(f"tintpick {tintpick.default_module().path}; NumPy {np.__version__}; "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}\n")
    if args.only in (None, "paths"):
        render_paths(args.rounds, 0)
        if args.load:
            with Load(args.load):
                render_paths(args.rounds, args.load)
    if args.only in (None, "cpus"):
        by_cpus(max(3, args.rounds // 2))
    if args.only in (None, "overhead"):
        call_overhead(args.rounds)
    if args.only in (None, "memory"):
        peak_memory()
    if args.only in (None, "pool"):
        thread_pool(max(3, args.rounds // 5), [int(k) for k in args.threads.split(",")])


if __name__ == "__main__":
    main()

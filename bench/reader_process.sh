#!/usr/bin/env bash
# What reading a file in a reader process costs (imagefiles/isolate/
# ChildReader.h), against reading it in tintpick's own process
# (TINTPICK_READERS_IN_PROCESS=1), in paired whole-process runs with
# --threads 1, wall time, CPU (tintpick's and its reader process's) and
# peak memory (the larger of the two processes):
#  - 50 BMP frames of 640 x 480 (the reader process's cost a file);
#  - 10 Targa frames of 3840 x 2160 (its cost a byte, the samples sent back);
#  - one 640 x 480 BMP alone (the reader process started, OpenImageIO
#    loaded there).
#
#   bash bench/reader_process.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/prepare.sh "$@"
root=$PWD
cd "$work"
convert -size 640x480 plasma:fractal -depth 8 small.bmp
convert -size 3840x2160 plasma:fractal -depth 8 big.tga
for i in $(seq -w 1 50); do ln small.bmp "s.00$i.bmp"; done
for i in $(seq -w 1 10); do ln big.tga "b.00$i.tga"; done

PYTHONPATH=$root/bench python3 - "$runs" "$tintpick" <<'PY'
import os, resource, subprocess, sys, time, statistics

runs, tintpick = int(sys.argv[1]), sys.argv[2]

def run(cmd, env):
    start = time.monotonic()
    p = subprocess.Popen(cmd, shell=True, env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit(f"failed ({status}): {cmd}")
    return time.monotonic() - start, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024

isolated = dict(os.environ)
isolated.pop("TINTPICK_READERS_IN_PROCESS", None)
inprocess = dict(isolated, TINTPICK_READERS_IN_PROCESS="1")
print(f"{runs} paired runs each, medians; ratios: reader process / in the process\n")
print("| files | wall: reader process, in process | wall ratio | CPU ratio | CPU a file more | peak MiB: reader process, in process |")
print("|---|---|---|---|---|---|")
for label, args, files in (("50 BMP, 640 x 480", "s.%04d.bmp o.%04d.png", 50),
                           ("10 Targa, 3840 x 2160", "b.%04d.tga o.%04d.png", 10),
                           ("1 BMP, 640 x 480", "small.bmp o.png", 1)):
    cmd = f"{tintpick} render {args} --threads 1 --point 10,10 --quiet"
    run(cmd, isolated), run(cmd, inprocess)
    a, b = [], []
    for _ in range(runs):
        a.append(run(cmd, isolated))
        b.append(run(cmd, inprocess))
    med = lambda xs, i: statistics.median(x[i] for x in xs)
    wall = statistics.median(x[0] / y[0] for x, y in zip(a, b))
    cpu = statistics.median(x[1] / y[1] for x, y in zip(a, b))
    more = (med(a, 1) - med(b, 1)) / files * 1000
    print(f"| {label} | {med(a, 0):.2f} s, {med(b, 0):.2f} s | **{wall:.2f}** | {cpu:.2f} | "
          f"{more:.1f} ms | {max(x[2] for x in a):.0f}, {max(x[2] for x in b):.0f} |", flush=True)
PY

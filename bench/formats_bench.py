"""formats_bench.py: `tintpick render` of every format it writes with a codec
of its own, against libvips and ImageMagick writing the same format, as a
new user would compare them; whole processes in paired rounds (paired.py).

    python3 bench/formats_bench.py TINTPICK [--rounds N] [--load N] [--only PARTS]

Parts (--only speed,cpus,threads,memory,startup; all by default):
  speed    3840 x 2160 pictures: `tintpick render IN OUT --blend 0.5` against
           `vips copy IN OUT` and ImageMagick's `convert IN OUT`, each told the
           input's compression or quality (PNG at each tool's default; JPEG
           at quality 98, as tintpick writes it; TIFF none, Deflate or LZW with
           the horizontal predictor; 10-bit DPX, which vips does not write).
           Each ratio is the median over the rounds of tintpick's time over the
           peer's, "x faster" over the faster peer of that round. Beside it the
           size of tintpick's copy of the same pixels (--blend 1) over each
           peer's, and, for the lossless formats, that the copy decodes to the
           input's pixels (ImageMagick's compare, AE 0).
  cpus     one picture on 1 CPU and on all (taskset), tintpick alone: the
           speed-up, for a 16-bit TIFF, a PNG and a JPEG.
  threads  `--threads N` (1, 4, 8): the most threads of the process alive and
           running at once (sampled in /proc) and its CPU time over wall time.
  memory   peak resident memory of one picture at 4K and 8K against vips copy.
  startup  a 1 x 1 PNG: tintpick render against ImageMagick, run without a
           shell, many rounds.

ImageMagick is the real one, /usr/bin/magick or else /usr/bin/convert (a
`convert` earlier on PATH may be something else); both peers' versions are
printed. --load N keeps N more CPUs busy (paired.Load) while it runs, so
that the figures under load sit beside those without.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import paired  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAGICK = ["/usr/bin/magick"] if os.path.exists("/usr/bin/magick") else ["/usr/bin/convert"]
COMPARE = (["/usr/bin/magick", "compare"] if os.path.exists("/usr/bin/magick")
           else ["/usr/bin/compare"])


def sh(*args):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL)


def first_line(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True).stdout
        return out.strip().splitlines()[0] if out.strip() else "?"
    except OSError:
        return "not found"


def q(path):
    return "'" + path + "'"


def make_pictures(work, size):
    """The pictures of one size, by name: the sample picture scaled (smooth),
    with grain (a photo's texture), noise; the formats made of the grainy one."""
    w, h = size
    p = lambda name: os.path.join(work, f"{w}-{name}")
    sh("oiiotool", os.path.join(ROOT, "samples/sunset.png"), "--resize", f"{w}x{h}", "-o",
       p("smooth.png"))
    sh(*MAGICK, p("smooth.png"), "-attenuate", "0.25", "+noise", "Gaussian", "-depth", "8",
       p("textured.png"))
    sh(*MAGICK, "-size", f"{w}x{h}", "xc:", "+noise", "Random", "-depth", "8",
       "-define", "png:color-type=2", p("noise.png"))
    # 16 bits that use them: the grain added at 16 bits.
    sh(*MAGICK, p("smooth.png"), "-depth", "16", "-attenuate", "0.25", "+noise", "Gaussian",
       "-compress", "none", p("16-none.tif"))
    sh(*MAGICK, p("textured.png"), "-compress", "none", p("8-none.tif"))
    for bits in ("8", "16"):
        src = p(f"{bits}-none.tif")
        for scheme, im in (("deflate", "zip"), ("lzw", "lzw")):
            sh(*MAGICK, src, "-compress", im, "-define", "tiff:predictor=2", p(f"{bits}-{scheme}.tif"))
    sh(*MAGICK, p("textured.png"), "-quality", "98", "-sampling-factor", "1x1", p("444.jpg"))
    sh(*MAGICK, p("textured.png"), "-quality", "98", "-sampling-factor", "2x2", p("420.jpg"))
    sh(*MAGICK, p("16-none.tif"), "-depth", "10", p("10.dpx"))
    return p


# name, input, extension, vips's output options (None: vips does not write
# it), ImageMagick's output options, goal, lossless, the input's bits a sample
SPEED_CASES = [
    ("PNG, smooth (the sample picture)", "smooth.png", "png", "", [], 0.8, True, 8),
    ("PNG, grain", "textured.png", "png", "", [], 0.8, True, 8),
    ("PNG, noise", "noise.png", "png", "", [], 0.8, True, 8),
    ("JPEG 4:4:4, quality 98", "444.jpg", "jpg", "[Q=98,subsample-mode=off]",
     ["-quality", "98", "-sampling-factor", "1x1"], 1.0, False, 8),
    ("JPEG 4:2:0, quality 98", "420.jpg", "jpg", "[Q=98,subsample-mode=on]",
     ["-quality", "98", "-sampling-factor", "2x2"], 1.0, False, 8),
    ("TIFF 8-bit, uncompressed", "8-none.tif", "tif", "[compression=none]",
     ["-compress", "none"], 0.8, True, 8),
    ("TIFF 16-bit, uncompressed", "16-none.tif", "tif", "[compression=none]",
     ["-compress", "none"], 0.8, True, 16),
    ("TIFF 8-bit, Deflate", "8-deflate.tif", "tif", "[compression=deflate,predictor=horizontal]",
     ["-compress", "zip", "-define", "tiff:predictor=2"], 0.8, True, 8),
    ("TIFF 16-bit, Deflate", "16-deflate.tif", "tif", "[compression=deflate,predictor=horizontal]",
     ["-compress", "zip", "-define", "tiff:predictor=2"], 0.8, True, 16),
    ("TIFF 8-bit, LZW", "8-lzw.tif", "tif", "[compression=lzw,predictor=horizontal]",
     ["-compress", "lzw", "-define", "tiff:predictor=2"], 0.8, True, 8),
    ("TIFF 16-bit, LZW", "16-lzw.tif", "tif", "[compression=lzw,predictor=horizontal]",
     ["-compress", "lzw", "-define", "tiff:predictor=2"], 0.8, True, 16),
    ("DPX 10-bit", "10.dpx", "dpx", None, [], 0.8, True, 10),
]


def copy_check(src, copy, bits, out):
    """Whether tintpick's copy holds the input's pixels: the same samples at
    8 bits; above 8 bits, each within half a step of 8 bits (the frame the
    effect works in is 8-bit), as the note tintpick prints says. The largest
    difference by libvips (the DPX through ImageMagick into a 16-bit TIFF,
    as libvips reads no DPX)."""
    if src.endswith(".dpx"):
        for f in (src, copy):
            sh(*MAGICK, f, "-depth", "16", "-compress", "none", out(os.path.basename(f) + ".tif"))
        src, copy = (out(os.path.basename(f) + ".tif") for f in (src, copy))
    sh("vips", "subtract", copy, src, out("diff.v"))
    sh("vips", "abs", out("diff.v"), out("absdiff.v"))
    largest = float(subprocess.run(["vips", "max", out("absdiff.v")], check=True,
                                   capture_output=True, text=True).stdout)
    if bits == 8:
        return "yes" if largest == 0 else f"NO (differs by up to {largest:g})"
    full = (1 << 16) - 1  # libvips reads them at 16 bits
    limit = full * (0.5 / 255 + 0.5 / ((1 << bits) - 1))
    return (f"within {largest:g}/{full} (8-bit frame)" if largest <= limit
            else f"NO (differs by up to {largest:g}/{full})")


def magick_cmd(src, opts, out):
    return " ".join([*MAGICK, q(src), *opts, q(out)])


def speed(tintpick, pic, out, runs):
    print("Whole processes, 3840 x 2160: `tintpick render IN OUT --blend 0.5` against `vips copy`"
          " and ImageMagick writing the same format and compression; medians of "
          f"{runs} paired rounds (per-round ratios); sizes of a copy of the same pixels "
          "(tintpick --blend 1) over each peer's.\n")
    print("| Picture | tintpick | vips | ImageMagick | × vips | × ImageMagick | **× the faster** "
          "| goal | size × vips | size × ImageMagick | copy = input |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, src, ext, vips_opts, im_opts, goal, lossless, bits in SPEED_CASES:
        src = pic(src)
        tp = f"{tintpick} render {q(src)} {q(out('tp.' + ext))} --blend 0.5 --quiet"
        im = magick_cmd(src, im_opts, out("im." + ext))
        cmds = [tp, im]
        if vips_opts is not None:
            cmds.append(f"vips copy {q(src)} {q(out('vips.' + ext) + vips_opts)}")
        walls, _ = paired.rounds(cmds, runs)
        med = [statistics.median(w) for w in walls]
        ratio = lambda i: statistics.median(a / b for a, b in zip(walls[0], walls[i]))
        faster = statistics.median(a / min(others) for a, *others in zip(*walls))
        x_im = ratio(1)
        x_vips = ratio(2) if vips_opts is not None else None
        # Sizes: the same pixels written by each.
        subprocess.run([tintpick, "render", src, out("copy." + ext), "--blend", "1", "--quiet"],
                       check=True, stderr=subprocess.DEVNULL)
        size = os.path.getsize(out("copy." + ext))
        s_im = size / os.path.getsize(out("im." + ext))
        s_vips = size / os.path.getsize(out("vips." + ext)) if vips_opts is not None else None
        same = copy_check(src, out("copy." + ext), bits, out) if lossless else ""
        fmt = lambda v: "-" if v is None else f"{v:.2f}"
        fmts = lambda v: "-" if v is None else f"{v:.3f}"
        vips_ms = f"{med[2] * 1000:.0f} ms" if vips_opts is not None else "-"
        print(f"| {name} | {med[0] * 1000:.0f} ms | {vips_ms} | {med[1] * 1000:.0f} ms | "
              f"{fmt(x_vips)} | {fmt(x_im)} | **{faster:.2f}** | {goal:.1f} | {fmts(s_vips)} | "
              f"{fmts(s_im)} | {same} |", flush=True)
    print()


CPU_CASES = [
    ("TIFF 16-bit, uncompressed", "16-none.tif", "tif"),
    ("TIFF 16-bit, Deflate", "16-deflate.tif", "tif"),
    ("PNG, grain", "textured.png", "png"),
    ("JPEG 4:2:0, quality 98", "420.jpg", "jpg"),
]


def cpus(tintpick, pic, out, runs):
    mine = sorted(os.sched_getaffinity(0))
    n = min(len(mine), 15)
    some = ",".join(str(c) for c in mine[:n])
    print(f"One 3840 x 2160 picture, `tintpick render --blend 0.5`, on 1 CPU and on {n} "
          f"(taskset -c {mine[0]} and -c {some}); medians of {runs} paired rounds:\n")
    print(f"| Picture | 1 CPU | {n} CPUs | speed-up |")
    print("|---|---|---|---|")
    for name, src, ext in CPU_CASES:
        base = f"{tintpick} render {q(pic(src))} {q(out('cpu.' + ext))} --blend 0.5 --quiet"
        med, ratios, _ = paired.paired([f"taskset -c {mine[0]} {base}", f"taskset -c {some} {base}"],
                                       runs)
        print(f"| {name} | {med[0] * 1000:.0f} ms | {med[1] * 1000:.0f} ms | **{ratios[0]:.2f}** |",
              flush=True)
    print()


def running_threads(cmd):
    """Run cmd (a list), sampling its threads every half millisecond: the
    most threads alive at once, the most running (state R) at once, and its
    wall time (the caller takes its CPU time from os.times)."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    alive = running = 0
    task = f"/proc/{p.pid}/task"
    while p.poll() is None:
        try:
            states = []
            for t in os.listdir(task):
                with open(f"{task}/{t}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
        except OSError:
            continue
        alive = max(alive, len(states))
        running = max(running, states.count("R"))
        time.sleep(0.0005)
    wall = time.monotonic() - start
    if p.returncode != 0:
        sys.exit(f"failed ({p.returncode}): {' '.join(cmd)}")
    return alive, running, wall


def threads(tintpick, pic, out, runs):
    mine = sorted(os.sched_getaffinity(0))
    print("`--threads N` on one 3840 x 2160 picture (`tintpick render --blend 0.5 --threads N`): "
          "the process's threads sampled every half millisecond (/proc), the most alive and the "
          f"most running at once over {runs} runs, and its CPU time over its wall time (from "
          "wait4, the median):\n")
    print("| Picture | N | most alive | most running | CPU time / wall | within N |")
    print("|---|---|---|---|---|---|")
    for name, src, ext in CPU_CASES:
        for n in (1, 4, min(8, len(mine))):
            alive = running = 0
            loads = []
            for _ in range(runs):
                cmd = [tintpick, "render", pic(src), out("thr." + ext), "--blend", "0.5",
                       "--threads", str(n), "--quiet"]
                before = os.times()
                a, r, wall = running_threads(cmd)
                after = os.times()
                cpu = (after.children_user - before.children_user
                       + after.children_system - before.children_system)
                alive, running = max(alive, a), max(running, r)
                loads.append(cpu / wall)
            load = statistics.median(loads)
            ok = "yes" if running <= n and load <= n * 1.05 else "NO"
            print(f"| {name} | {n} | {alive} | {running} | {load:.2f} | {ok} |", flush=True)
    print()


MEMORY_CASES = [
    ("PNG, grain", "textured.png", "png", ""),
    ("TIFF 8-bit, uncompressed", "8-none.tif", "tif", "[compression=none]"),
    ("TIFF 16-bit, Deflate", "16-deflate.tif", "tif", "[compression=deflate,predictor=horizontal]"),
    ("JPEG 4:2:0, quality 98", "420.jpg", "jpg", "[Q=98,subsample-mode=on]"),
]


def memory(tintpick, pics, out, runs):
    print("Peak resident memory of one picture (`tintpick render --blend 0.5` against `vips "
          f"copy`, the largest of {runs} runs each):\n")
    print("| Picture | size | tintpick | vips | × vips |")
    print("|---|---|---|---|---|")
    for (w, h), pic in pics:
        for name, src, ext, vips_opts in MEMORY_CASES:
            _, _, peaks = paired.paired(
                [f"{tintpick} render {q(pic(src))} {q(out('mem.' + ext))} --blend 0.5 --quiet",
                 f"vips copy {q(pic(src))} {q(out('memv.' + ext) + vips_opts)}"], runs)
            print(f"| {name} | {w} x {h} | {peaks[0]:.0f} MiB | {peaks[1]:.0f} MiB | "
                  f"**{peaks[0] / peaks[1]:.2f}** |", flush=True)
    print()


def startup(tintpick, work, runs):
    """tintpick syncs each file it writes, and its folder, before it says it
    is done; ImageMagick does not. Beside the plain pair, ImageMagick with
    the same two fsyncs after it, in the same timing."""
    one = os.path.join(work, "one.png")
    sh(*MAGICK, "-size", "1x1", "xc:red", one)
    tp = [tintpick, "render", one, os.path.join(work, "one-tp.png"), "--quiet"]
    im_out = os.path.join(work, "one-im.png")
    im = [*MAGICK, one, im_out]

    def im_synced():
        start = time.monotonic()
        subprocess.run(im, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for path, flags in ((im_out, os.O_RDONLY), (work, os.O_RDONLY | os.O_DIRECTORY)):
            fd = os.open(path, flags)
            os.fsync(fd)
            os.close(fd)
        return time.monotonic() - start

    walls = [[], [], []]
    for c in (tp, im):
        paired.run(c)
    for _ in range(runs):
        walls[0].append(paired.run(tp)[0])
        walls[1].append(paired.run(im)[0])
        walls[2].append(im_synced())
    med = [statistics.median(w) for w in walls]
    ratio = lambda i: statistics.median(a / b for a, b in zip(walls[0], walls[i]))
    print(f"Start-up: a 1 x 1 PNG, whole processes without a shell, medians of {runs} paired "
          "rounds (tintpick syncs the file and its folder to disk before it reports success; "
          "the last column is ImageMagick followed by the same two fsyncs):\n")
    print("| What | tintpick | ImageMagick | × ImageMagick | ImageMagick + fsyncs | × that |")
    print("|---|---|---|---|---|---|")
    print(f"| `render` of a 1 × 1 PNG | {med[0] * 1000:.1f} ms | {med[1] * 1000:.1f} ms | "
          f"**{ratio(1):.2f}** | {med[2] * 1000:.1f} ms | **{ratio(2):.2f}** |")
    print()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tintpick")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--load", type=int, default=0)
    parser.add_argument("--only", default="speed,cpus,threads,memory,startup")
    args = parser.parse_args()
    only = args.only.split(",")
    print(f"ImageMagick: {' '.join(MAGICK)}: {first_line([*MAGICK, '-version'])}")
    print(f"libvips: {first_line(['vips', '--version'])}")
    print(f"{os.cpu_count()} CPUs ({len(os.sched_getaffinity(0))} usable), load average "
          f"{os.getloadavg()[0]:.1f} at the start; "
          + (f"{args.load} CPUs kept busy besides" if args.load else "no load of its own") + "\n")
    work = tempfile.mkdtemp(prefix="tintpick-formats-")
    try:
        out = lambda name: os.path.join(work, "out-" + name)
        uhd = make_pictures(work, (3840, 2160))
        with paired.Load(args.load):
            if "speed" in only:
                speed(args.tintpick, uhd, out, args.rounds)
            if "cpus" in only:
                cpus(args.tintpick, uhd, out, args.rounds)
            if "threads" in only:
                threads(args.tintpick, uhd, out, max(2, args.rounds // 2))
            if "memory" in only:
                pics = [((3840, 2160), uhd)]
                pics.append(((7680, 4320), make_pictures(work, (7680, 4320))))
                memory(args.tintpick, pics, out, max(2, args.rounds // 2))
            if "startup" in only:
                startup(args.tintpick, work, max(11, args.rounds * 6))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

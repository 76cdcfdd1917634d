#!/usr/bin/env bash
# OpenEXR through the whole tintpick command against oiiotool and vips on
# the same files, in one run:
#  - one 3840 x 2160 RGBA plate (a smooth ramp with grain) for each sample
#    type (half, float), compression (none, rle, zips, zip, piz, pxr24, b44,
#    b44a, dwaa, dwab) and layout (scan lines; tiles of 64 x 64), written by
#    oiiotool: `tintpick render plate.exr out.exr --blend 0.5` against
#    `oiiotool plate.exr -o out.exr` (both write the plate's compression at
#    OpenEXR's default level) and `vips copy plate.exr out.v` (libvips
#    writes no OpenEXR: its own uncompressed format, so this is its reading
#    alone);
#  - a sequence of FRAMES such plates (half, zip) through one `tintpick
#    render` against `xargs -P<cpus> oiiotool`, one per frame;
#  - the file sizes of a copy (--blend 1) against oiiotool's;
#  - every file tintpick writes (each plate's render and copy, every frame
#    of the sequence) complete by OpenEXR's own check, exrheader's, which
#    marks a part whose chunks are missing "(incomplete)": the part fails
#    when one is not.
# Each command runs in turn with the others (A B C A B C ...), after a
# warm-up (for the first plate and the sequence); the figures are medians of the runs and the median of the
# per-round ratios, and the peak resident memory of each.
#
#   bash bench/exr_bench.sh [runs] [frames] [layouts] [compressions]
#
# Defaults: 5 runs, 100 frames, layouts "scanlines tiles" (either alone to
# time half the plates), every compression (or a list: "zip piz dwaa").
#
# Needs a release build; installs oiiotool, vips and the OpenEXR tools if
# missing. Writes the table to standard output (bench/README.md's).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/prepare.sh "${1:-5}"
frames=${2:-100}
layouts=${3:-scanlines tiles}
compressions=${4:-none rle zips zip piz pxr24 b44 b44a dwaa dwab}
bash scripts/setup.sh openimageio-tools libvips-tools openexr >&2
root=$PWD
cd "$work"

PYTHONPATH=$root/bench python3 - "$runs" "$frames" "$cores" "$tintpick" "$layouts" "$compressions" <<'PY'
import os, subprocess, sys
import paired as paired_runs

runs, frames, cores, tintpick = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
layouts = sys.argv[5].split()
compressions = sys.argv[6].split()

def paired(cmds, warm=True):
    # A plate oiiotool has just written is in the page cache already, and
    # the libraries are once the first plate has run: only it is warmed up.
    return paired_runs.paired(cmds, runs, warm)

def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

checked, incomplete = 0, []
def check_complete(path):
    global checked
    r = subprocess.run(["exrheader", path], capture_output=True, text=True)
    checked += 1
    if r.returncode != 0 or "(incomplete)" in r.stdout:
        incomplete.append(f"{path}: {(r.stdout + r.stderr).strip()[-200:]}")

print(f"{cores} CPUs, {runs} paired runs each, medians\n")
print("| plate | tintpick | oiiotool | vips (read only) | tintpick / oiiotool | tintpick / vips | peak MiB: tintpick, oiiotool | file: tintpick copy / oiiotool |")
print("|---|---|---|---|---|---|---|---|")
first = True
for layout in layouts:
    for ptype in ("half", "float"):
        for comp in compressions:
            plate = f"plate-{ptype}-{comp}-{layout}.exr"
            tile = "--tile 64 64" if layout == "tiles" else ""
            base = f"base-{ptype}.exr"
            if not os.path.exists(base):
                sh("oiiotool --pattern fill:topleft=0.1,0.2,0.9,1:topright=0.9,0.5,0.1,1:bottomleft=0.2,0.8,0.3,0.5:bottomright=1,1,1,1 "
                   f"3840x2160 4 --noise:type=gaussian:mean=0:stddev=0.02 -d {ptype} --compression none -o {base}")
            sh(f"oiiotool {base} --compression {comp} {tile} -o {plate}")
            medians, ratios, peaks = paired([
                f"{tintpick} render {plate} out-tp.exr --blend 0.5 --quiet",
                f"oiiotool {plate} -o out-oiio.exr",
                f"vips copy {plate} out.v",
            ], warm=first)
            first = False
            sh(f"{tintpick} render {plate} copy-tp.exr --blend 1 --quiet")
            for written in ("out-tp.exr", "copy-tp.exr"):
                check_complete(written)
            size = os.path.getsize("copy-tp.exr") / os.path.getsize("out-oiio.exr")
            print(f"| {ptype}, {comp}, {layout} | {medians[0]*1000:.0f} ms | {medians[1]*1000:.0f} ms | "
                  f"{medians[2]*1000:.0f} ms | **{ratios[0]:.2f}** | {ratios[1]:.2f} | "
                  f"{peaks[0]:.0f}, {peaks[1]:.0f} | {size:.2f} |", flush=True)
            for f in (plate, "out-tp.exr", "out-oiio.exr", "out.v", "copy-tp.exr"):
                os.remove(f)

# The sequence: hard links of one plate, so every frame reads from the page cache.
sh("oiiotool --pattern fill:topleft=0.1,0.2,0.9,1:topright=0.9,0.5,0.1,1:bottomleft=0.2,0.8,0.3,0.5:bottomright=1,1,1,1 "
   "3840x2160 4 --noise:type=gaussian:mean=0:stddev=0.02 -d half --compression zip -o seq-plate.exr")
os.makedirs("seq", exist_ok=True)
os.makedirs("out-tp", exist_ok=True)
os.makedirs("out-oiio", exist_ok=True)
for f in range(1, frames + 1):
    os.link("seq-plate.exr", f"seq/in.{f:04d}.exr")
medians, ratios, peaks = paired([
    f"{tintpick} render seq/in.%04d.exr out-tp/out.%04d.exr --frames 1-{frames} --blend 0.5 --quiet",
    f"ls seq | xargs -P {cores} -I{{}} oiiotool seq/{{}} -o out-oiio/{{}}",
])
print(f"\n| {frames} frames, half, zip | tintpick | xargs -P{cores} oiiotool | tintpick / oiiotool | peak MiB: tintpick |")
print("|---|---|---|---|---|")
print(f"| one render | {medians[0]:.2f} s | {medians[1]:.2f} s | **{ratios[0]:.2f}** | {peaks[0]:.0f} |")
for f in sorted(os.listdir("out-tp")):
    check_complete(os.path.join("out-tp", f))
print(f"\n{checked} files tintpick wrote, checked by exrheader: "
      + ("every one complete" if not incomplete else f"{len(incomplete)} incomplete"))
if incomplete:
    print("\n".join(incomplete))
    sys.exit(1)
PY

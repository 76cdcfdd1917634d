#!/usr/bin/env bash
# Whole-command benchmark of `tintpick render` on PNG, in one run against
# what a user would run instead, on the same files:
#  - ImageMagick averaging the square that holds the disc and filling the
#    picture with it (for the sequence, one convert per frame, as many at
#    once as there are cores: xargs -P);
#  - `vips copy` and `oiiotool IN -o OUT`: a copy of the same file by
#    libvips and by OpenImageIO, the least any tool does with it;
#  - tintpick_io_baseline: the same pictures only decoded and encoded by
#    tintpick's own image-file code on the same worker threads, so that the
#    ratio shows what the effect adds to file I/O.
# Paired runs in turn (bench/paired.py), medians; a 3840 x 2160 picture
# and 100 frames of 1920 x 1080, scaled from the sample picture.
#
#   bash bench/tool_bench.sh [runs]
#
# Needs a release build; installs hyperfine, ImageMagick and libvips if
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/prepare.sh "$@"
bash scripts/setup.sh libvips-tools openimageio-tools >&2
baseline=$PWD/build/release/bench/tintpick_io_baseline

oiiotool samples/sunset.png --resize 3840x2160 -o "$work/uhd.png"
oiiotool samples/sunset.png --resize 1920x1080 -o "$work/hd.png"
mkdir "$work/seq" "$work/out"
for f in $(seq 1 100); do cp "$work/hd.png" "$work/seq/in.$(printf %04d "$f").png"; done

PYTHONPATH=$PWD/bench python3 - "$runs" "$cores" "$tintpick" "$baseline" "$work" <<'PY'
import sys
import paired

runs, cores, tintpick, baseline, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
each = f"seq 1 100 | xargs -P {cores} -I{{}} sh -c"
# The disc: radius 40 around the centre; ImageMagick averages the square
# that holds it (81 x 81 pixels) and fills the frame with that colour.
cases = [
    ("one 3840 x 2160 PNG", [
        f"{tintpick} render {work}/uhd.png {work}/out/tp.png --point center --radius 40",
        f"convert {work}/uhd.png -crop 81x81+1880+1040 +repage -scale 1x1! -scale 3840x2160! {work}/out/im.png",
        f"vips copy {work}/uhd.png {work}/out/vips.png",
        f"oiiotool {work}/uhd.png -o {work}/out/oiio.png",
        f"{baseline} {work}/uhd.png {work}/out/io.png",
    ]),
    ("100 frames of 1920 x 1080 PNG", [
        f"{tintpick} render {work}/seq/in.%04d.png {work}/out/tp.%04d.png --frames 1-100 --quiet --point center --radius 40",
        f"{each} 'f=$(printf %04d {{}}); convert {work}/seq/in.$f.png -crop 81x81+920+500 +repage -scale 1x1! -scale 1920x1080! {work}/out/im.$f.png'",
        f"{each} 'f=$(printf %04d {{}}); vips copy {work}/seq/in.$f.png {work}/out/vips.$f.png'",
        f"{each} 'f=$(printf %04d {{}}); oiiotool {work}/seq/in.$f.png -o {work}/out/oiio.$f.png'",
        f"{baseline} {work}/seq/in.%04d.png {work}/out/io.%04d.png --frames 1-100",
    ]),
]
print(f"{cores} CPUs, {runs} paired runs each, medians\n")
print("| Input | tintpick | vs ImageMagick (mean and fill) | vs `vips copy` | vs `oiiotool` copy | vs decode + encode alone | peak MiB: tintpick, ImageMagick, vips |")
print("|---|---|---|---|---|---|---|")
for label, cmds in cases:
    medians, ratios, peaks = paired.paired(cmds, runs)
    print(f"| {label} | {medians[0]*1000:.0f} ms | **{ratios[0]:.2f}** | **{ratios[1]:.2f}** | "
          f"**{ratios[2]:.2f}** | {ratios[3]:.2f} | {peaks[0]:.0f}, {peaks[1]:.0f}, {peaks[2]:.0f} |",
          flush=True)
PY

#!/usr/bin/env bash
# Whole-process figures of tintpick's image files, each against ImageMagick
# in the same run:
#  - start-up: `tintpick --help` (time and peak memory, /usr/bin/time -v)
#    and `tintpick render` of a 1 x 1 PNG against `convert` of it;
#  - PNG at 3840 x 2160: `tintpick render` of a noise picture at blend 0.5
#    against `convert in.png out.png`, and the file sizes of the same picture
#    (blend 1, a copy) written by each, each copy's decoded pixels checked
#    against the input's (`compare -metric AE`: the part fails unless 0);
#  - TIFF: `tintpick render` of a 1 x 1 TIFF (libtiff) and of a 1 x 1
#    palette TIFF (a layout left to OpenImageIO, what every TIFF cost
#    before) against `convert one.tif out.tif`, and of a 3840 x 2160 noise
#    TIFF at blend 0.5 against `convert in.tif out.tif`;
#  - 100 PNG frames of 1920 x 1080 through one `tintpick render` against
#    `convert` once per frame on every core (xargs -P).
#
#   bash bench/image_files_bench.sh [runs]
#
# Needs a release build; installs hyperfine and imagemagick if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/prepare.sh "$@"
cd "$work"

convert -size 1x1 xc:red one.png
convert -size 3840x2160 xc: +noise Random -depth 8 -define png:color-type=2 noise.png
convert -size 1x1 xc:red -depth 8 one.tif
convert -size 1x1 xc:red -type palette one-palette.tif
convert noise.png noise.tif
convert -size 1920x1080 plasma:fractal -depth 8 hd.png
mkdir seq seq-out im-out
seq -w 1 100 | xargs -P "$cores" -I{} convert hd.png -roll +{}7+{}3 seq/in.{}.png

/usr/bin/time -v "$tintpick" --help 2>help.txt >/dev/null
echo "tintpick --help: $(grep -E 'Maximum resident' help.txt | awk '{print $NF}') KB peak"

hyperfine --runs "$runs" --warmup 2 --export-json one.json -N \
  -n tintpick "$tintpick render one.png out1.png --quiet" \
  -n convert "convert one.png out1-im.png" >/dev/null
hyperfine --runs "$runs" --warmup 2 --export-json one-tif.json -N \
  -n tintpick "$tintpick render one.tif out1.tif --quiet" \
  -n convert "convert one.tif out1-im.tif" \
  -n tintpick-oiio "$tintpick render one-palette.tif out1p.tif --quiet" >/dev/null
hyperfine --runs "$runs" --warmup 1 --export-json uhd-tif.json \
  -n tintpick "$tintpick render noise.tif out.tif --blend 0.5 --quiet" \
  -n convert "convert noise.tif out-im.tif" >/dev/null
hyperfine --runs "$runs" --warmup 1 --export-json uhd.json \
  -n tintpick "$tintpick render noise.png out.png --blend 0.5 --quiet" \
  -n convert "convert noise.png out-im.png" >/dev/null
hyperfine --runs "$runs" --warmup 1 --export-json seq.json \
  -n tintpick "$tintpick render seq/in.%03d.png seq-out/out.%03d.png --frames 1-100 --blend 0.5 --quiet" \
  -n convert "ls seq | xargs -P $cores -I{} convert seq/{} im-out/{}" >/dev/null

"$tintpick" render noise.png same.png --blend 1 --quiet
convert noise.png same-im.png
"$tintpick" render seq/in.001.png same-hd.png --blend 1 --quiet
convert seq/in.001.png same-hd-im.png

python3 - "$cores" <<'PY'
import json, os, sys
cores = sys.argv[1]
for name, label in (("one.json", "1 x 1 PNG"), ("uhd.json", "3840 x 2160 noise PNG, blend 0.5"),
                    ("one-tif.json", "1 x 1 TIFF"), ("uhd-tif.json", "3840 x 2160 noise TIFF, blend 0.5"),
                    ("seq.json", f"100 HD PNG frames ({cores} cores)")):
    r = {x["command"]: x for x in json.load(open(name))["results"]}
    t, c = r["tintpick"]["median"], r["convert"]["median"]
    print(f"{label}: tintpick {t*1000:.0f} ms, convert {c*1000:.0f} ms: {t / c:.2f} x (medians)")
    if "tintpick-oiio" in r:
        o = r["tintpick-oiio"]["median"]
        print(f"  1 x 1 palette TIFF through OpenImageIO: {o*1000:.0f} ms: {o / c:.2f} x convert")
import subprocess
differ = []
for ours, theirs, source, label in (("same.png", "same-im.png", "noise.png", "3840 x 2160 noise"),
                                    ("same-hd.png", "same-hd-im.png", "seq/in.001.png",
                                     "1920 x 1080 plasma")):
    a, b = os.path.getsize(ours), os.path.getsize(theirs)
    print(f"{label} PNG, same picture: tintpick {a} bytes, convert {b} bytes: {a / b:.4f} x")
    # A size compares only copies of the same pixels.
    for copy in (ours, theirs):
        r = subprocess.run(["compare", "-metric", "AE", source, copy, "null:"],
                           capture_output=True, text=True)
        if r.stderr.strip() != "0":
            differ.append(f"{copy}: {r.stderr.strip()[:200]} pixels differ from {source}")
print("decoded pixels of each copy equal the input's (compare -metric AE 0)" if not differ
      else "\n".join(differ))
sys.exit(1 if differ else 0)
PY

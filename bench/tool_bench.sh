#!/usr/bin/env bash
# Whole-command benchmark of `tintpick render`, in one run against
#  - tintpick_io_baseline: the same pictures only decoded and encoded, by
#    the same image-file code on the same worker threads (so the ratio shows
#    what the effect adds to file I/O), and
#  - ImageMagick averaging the square that holds the disc and filling the
#    picture with it (for the sequence, one convert per frame, as many at
#    once as there are cores).
#
#   bash bench/tool_bench.sh [runs]
#
# Needs a release build; installs hyperfine and imagemagick if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/prepare.sh "$@"
baseline=$PWD/build/release/bench/tintpick_io_baseline

# A UHD still and a 100-frame HD sequence, scaled from the sample picture.
oiiotool samples/sunset.png --resize 3840x2160 -o "$work/uhd.png"
oiiotool samples/sunset.png --resize 1920x1080 -o "$work/hd.png"
mkdir "$work/seq"
for f in $(seq 1 100); do cp "$work/hd.png" "$work/seq/in.$(printf %04d "$f").png"; done

# The disc: radius 40 around the centre; ImageMagick averages the square
# that holds it (81 x 81 pixels) and fills the frame with that colour.
cd "$work"
hyperfine --runs "$runs" --warmup 1 --export-json still.json \
  -n tintpick "$tintpick render uhd.png out.png --point center --radius 40" \
  -n oiio-decode-encode "$baseline uhd.png out-oiio.png" \
  -n imagemagick "convert uhd.png -crop 81x81+1880+1040 +repage -scale 1x1! -scale 3840x2160! out-im.png"

frames="seq 1 100 | xargs -P $cores -I{} sh -c"
hyperfine --runs "$runs" --warmup 1 --export-json sequence.json \
  -n tintpick "$tintpick render seq/in.%04d.png seq/out.%04d.png --frames 1-100 --quiet --point center --radius 40" \
  -n oiio-decode-encode "$baseline seq/in.%04d.png seq/oiio.%04d.png --frames 1-100" \
  -n imagemagick "$frames 'f=\$(printf %04d {}); convert seq/in.\$f.png -crop 81x81+920+500 +repage -scale 1x1! -scale 1920x1080! seq/im.\$f.png'"

python3 - "$cores" <<'PY'
import json, sys
cores = sys.argv[1]
for name, label in (("still.json", "3840x2160 PNG"), ("sequence.json", "100 frames, 1920x1080 PNG")):
    r = {x["command"]: x for x in json.load(open(name))["results"]}
    t = r["tintpick"]["median"]
    print(f"{label} ({cores} cores): tintpick {t*1000:.0f} ms median; "
          f"{t / r['oiio-decode-encode']['median']:.2f} x OpenImageIO decode+encode; "
          f"{t / r['imagemagick']['median']:.2f} x ImageMagick mean-and-fill")
PY

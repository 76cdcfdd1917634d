#!/usr/bin/env bash
# peak_memory.sh: the peak resident memory of `tintpick render` on a 4K
# sequence, by the number of threads rendering, against one 4K frame alone.
#
# Renders a 24-frame 3840x2160 PNG sequence (the sample picture, scaled)
# with --threads 1, 2, 4 and 8 and once with the default, and a single frame
# of it, each under /usr/bin/time -v, and prints each run's maximum resident
# set size and its ratio to the single frame's. Memory grows with the frames
# in flight (one per thread), not with the length of the sequence. Not part
# of the test suite.
#
#   bash bench/peak_memory.sh [BUILD_DIR] [FRAMES]
#
# BUILD_DIR defaults to build/release (which must be built), FRAMES to 24.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
frames=${2:-24}
tintpick=$PWD/$build/tintpick
[ -x "$tintpick" ] || { echo "no $tintpick: build $build first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package 'time')" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

oiiotool samples/sunset.png --resize 3840x2160 -o "$work/uhd.png"
mkdir "$work/in" "$work/out"
for f in $(seq 1 "$frames"); do cp "$work/uhd.png" "$work/in/$(printf %04d "$f").png"; done

# Maximum resident set size in kB of one command.
peak() {
    /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}

# Maintained alpha and a blend: the per-pixel path, the costlier one.
controls=(--point center --radius 40 --maintain-alpha --blend 0.25 --quiet)
single=$(peak "$tintpick" render "$work/uhd.png" "$work/one.png" "${controls[@]}")
printf '%-28s %10s %8s\n' run "peak MB" ratio
printf '%-28s %10.1f %8.2f\n' "one 4K frame" "$(echo "$single / 1024" | bc -l)" 1
for threads in 1 2 4 8 default; do
    rm -f "$work/out/"*
    flag=(--threads "$threads")
    [ "$threads" = default ] && flag=()
    kb=$(peak "$tintpick" render "$work/in/%04d.png" "$work/out/%04d.png" "${controls[@]}" "${flag[@]}")
    printf '%-28s %10.1f %8.2f\n' "$frames frames, threads $threads" \
        "$(echo "$kb / 1024" | bc -l)" "$(echo "$kb / $single" | bc -l)"
done
echo "(default threads here: $("$tintpick" render --help | sed -n 's/.*--threads.*(default: \([0-9]*\),.*/\1/p'))"

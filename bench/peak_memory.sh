#!/usr/bin/env bash
# peak_memory.sh: the peak resident memory of `tintpick render` on a 4K
# sequence, by the number of threads rendering and under a memory limit,
# against one 4K frame alone; and one 16K frame under a 2 GiB limit.
#
# Renders a 24-frame 3840x2160 PNG sequence (the sample picture, scaled)
# with --threads 1, 2, 4 and 8, once with the default, and once with the
# default threads under --memory-limit 600M, and a single frame of it, each
# under /usr/bin/time -v; prints a Markdown table of each run's maximum
# resident set size, its ratio to the single frame's, and the frames the
# run had in flight at once (from its JSON report). The outputs of the
# limited run must equal the default run's byte for byte. Then a 15360 x
# 8640 frame under --memory-limit 2G: it renders within the limit or is
# refused before it is read. Not part of the test suite.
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
command -v jq >/dev/null || { echo "needs jq (Debian package 'jq')" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

oiiotool samples/sunset.png --resize 3840x2160 -o "$work/uhd.png"
mkdir "$work/in" "$work/out" "$work/limited"
for f in $(seq 1 "$frames"); do cp "$work/uhd.png" "$work/in/$(printf %04d "$f").png"; done

# Runs a command under /usr/bin/time; its maximum resident set size in kB
# goes to $work/kb, its standard output to $work/json.
measure() {
    /usr/bin/time -v -o "$work/time" "$@" >"$work/json"
    awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time" >"$work/kb"
}

# Maintained alpha and a blend: the per-pixel path, the costlier one.
controls=(--point center --radius 40 --maintain-alpha --blend 0.25 --quiet --json)
measure "$tintpick" render "$work/uhd.png" "$work/one.png" "${controls[@]}"
single=$(cat "$work/kb")
mb() { echo "$1 / 1024" | bc -l | xargs printf '%.0f'; }
ratio() { echo "$1 / $single" | bc -l | xargs printf '%.2f'; }

echo "| Run | Peak memory | vs one frame | Frames at once |"
echo "|---|---|---|---|"
echo "| one 4K frame | $(mb "$single") MB | 1.00 × | 1 |"
for threads in 1 2 4 8 default limited; do
    flag=(--threads "$threads")
    into=$work/out
    label="$frames frames, \`--threads $threads\`"
    case $threads in
    default) flag=(); label="$frames frames, default ($("$tintpick" render --help \
        | sed -n 's/.*--threads.*(default: \([0-9]*\),.*/\1/p') threads here)" ;;
    limited) flag=(--memory-limit 600M); into=$work/limited
             label="$frames frames, default threads, \`--memory-limit 600M\`" ;;
    esac
    rm -f "$into/"*
    measure "$tintpick" render "$work/in/%04d.png" "$into/%04d.png" "${controls[@]}" "${flag[@]}"
    kb=$(cat "$work/kb")
    echo "| $label | $(mb "$kb") MB | $(ratio "$kb") × | $(jq .framesInFlight "$work/json") |"
done
for f in "$work/out/"*; do
    cmp -s "$f" "$work/limited/$(basename "$f")" \
        || { echo "the limited run's $(basename "$f") differs from the default run's" >&2; exit 1; }
done
echo
echo "(the $frames outputs of the limited run equal the default run's byte for byte)"

# One 16K frame, which alone needs over a GiB.
oiiotool samples/sunset.png --resize 15360x8640 -o "$work/16k.png"
if measure "$tintpick" render "$work/16k.png" "$work/16k-out.png" "${controls[@]}" \
    --memory-limit 2G; then
    echo "one 15360 × 8640 frame, \`--memory-limit 2G\`: rendered, peak $(mb "$(cat "$work/kb")") MB"
else
    echo "one 15360 × 8640 frame, \`--memory-limit 2G\`: refused before it was read," \
         "peak $(mb "$(cat "$work/kb")") MB: $(jq -r '.frames[0].error' "$work/json")"
fi

#!/usr/bin/env bash
# ffmpeg_bridge.sh: what the frei0r bridge costs ffmpeg on HD video.
#
# Makes a 1920x1080 H.264 clip once, then times ffmpeg decoding it, filtering
# and encoding it again (libx264, ultrafast, 4:2:0) with five filter chains,
# run after one another in rounds so that drift hits them all alike:
#
#   null      -vf null: the pipeline without any filter
#   rgba      -vf format=rgba: the conversion to RGBA and back that any
#             RGBA frei0r filter brings, without the bridge
#   fill      -vf frei0r=tintpick with the default controls: one fill
#   blend     -vf frei0r=tintpick with the default mode and blend 0.5: the
#             fill path and the blend
#   iterate   -vf frei0r=tintpick with maintained alpha and a blend: the
#             per-pixel path and the blend
#
# and prints each chain's median wall time, frames per second, and its
# ratio to the null chain (and to the rgba one). Not part of the test suite.
#
#   bench/ffmpeg_bridge.sh [BUILD_DIR] [ROUNDS] [SECONDS]
#
# BUILD_DIR defaults to build/release (which must be built), ROUNDS to 5,
# SECONDS (the clip's length at 25 frames a second) to 10.
#
# ffmpeg_stream.sh times its own chains with this script's clip, rounds and
# report: it defines `chains`, `chain NAME` (which runs one chain on
# "$clip") and `check_build` (run once BUILD_DIR is known), then sources
# this file.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=${1:-build/release}
rounds=${2:-5}
seconds=${3:-10}
bridge_dir=$(realpath "$build/frei0r")
[ -f "$bridge_dir/tintpick.so" ] || { echo "no $bridge_dir/tintpick.so: build $build first" >&2; exit 2; }
if declare -F check_build >/dev/null; then check_build; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip=$work/clip.mkv
frames=$((seconds * 25))

echo "Making a ${seconds} s 1920x1080 clip ($frames frames)..."
ffmpeg -nostdin -v error -filter_complex "testsrc2=s=1920x1080:r=25:d=$seconds" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$clip"

# This script's chains, unless the one that sourced it brought its own.
if ! declare -F chain >/dev/null; then
  chains=(null rgba fill blend iterate)
  declare -A filter=(
    [null]="null"
    [rgba]="format=rgba"
    [fill]="format=rgba,frei0r=tintpick"
    [blend]="format=rgba,frei0r=tintpick:0.5|0.5|0.05|skip-empty|n|0.5"
    [iterate]="format=rgba,frei0r=tintpick:0.5|0.5|0.05|including-alpha|y|0.3"
  )
  # Every chain encodes 4:2:0, as the clip is: without -pix_fmt, libx264
  # keeps the filter's RGBA as 4:4:4, which costs more to encode than the
  # -vf null chain's 4:2:0 and was counted against the bridge.
  chain() {
    FREI0R_PATH=$bridge_dir ffmpeg -nostdin -v error -i "$clip" -vf "${filter[$1]}" \
      -c:v libx264 -preset ultrafast -pix_fmt yuv420p -f null -
  }
fi
declare -A times

run() {
  local start end
  start=$(date +%s.%N)
  chain "$1"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

echo "Warming up..."
for c in "${chains[@]}"; do run "$c" >/dev/null; done
for ((r = 1; r <= rounds; r++)); do
  for c in "${chains[@]}"; do times[$c]+="$(run "$c") "; done
  echo "  round $r of $rounds done"
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

echo
echo "$(nproc) cores, $(ffmpeg -version | head -1 | cut -d' ' -f1-3), $frames frames of 1920x1080, median of $rounds, load average $(cut -d' ' -f1-3 /proc/loadavg)"
base=$(echo "${times[null]}" | median)
# Against the conversion alone too, where this run has that chain: what the
# bridge adds to what any RGBA filter costs (goals: 1.1 x on the fill path,
# 1.25 x with a blend).
rgba=""
[[ -n ${times[rgba]:-} ]] && rgba=$(echo "${times[rgba]}" | median)
printf '%-8s %10s %10s %10s %10s\n' chain seconds fps "x null" "${rgba:+x rgba}"
for c in "${chains[@]}"; do
  t=$(echo "${times[$c]}" | median)
  awk -v c="$c" -v t="$t" -v n="$frames" -v b="$base" -v r="$rgba" \
    'BEGIN { printf "%-8s %10.3f %10.1f %10.2f", c, t, n / t, t / b;
             if (r != "") printf " %10.2f", t / r; printf "\n" }'
done

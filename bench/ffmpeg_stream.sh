#!/usr/bin/env bash
# ffmpeg_stream.sh: tintpick stream between two ffmpeg processes against
# the frei0r bridge inside one, on the same HD clip.
#
# Makes a 1920x1080 H.264 clip once, then times decoding it, filtering and
# encoding it again (libx264, ultrafast) four ways, run after one another in
# rounds so that drift hits them all alike:
#
#   null     one ffmpeg, -vf null: the pipeline without any filter
#   bridge   one ffmpeg, -vf format=rgba,frei0r=tintpick (default controls)
#   pipe     ffmpeg -f rawvideo -pix_fmt rgba - | cat | ffmpeg -f rawvideo ...:
#            the two processes and the raw RGBA pipe, without the effect
#   stream   the same with tintpick stream (default controls) in place of cat
#
# and prints each chain's median wall time, frames per second, and its
# ratio to the null chain. Not part of the test suite.
#
#   bench/ffmpeg_stream.sh [BUILD_DIR] [ROUNDS] [SECONDS]
#
# BUILD_DIR defaults to build/release (which must be built), ROUNDS to 5,
# SECONDS (the clip's length at 25 frames a second) to 10.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
rounds=${2:-5}
seconds=${3:-10}
bridge_dir=$(realpath "$build/frei0r")
tintpick=$(realpath "$build/tintpick")
[ -f "$bridge_dir/tintpick.so" ] || { echo "no $bridge_dir/tintpick.so: build $build first" >&2; exit 2; }
[ -x "$tintpick" ] || { echo "no $tintpick: build $build first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip=$work/clip.mkv
frames=$((seconds * 25))

echo "Making a ${seconds} s 1920x1080 clip ($frames frames)..."
ffmpeg -nostdin -v error -filter_complex "testsrc2=s=1920x1080:r=25:d=$seconds" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$clip"

encode=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p -f null -)
raw_in=(-f rawvideo -pix_fmt rgba -s 1920x1080 -r 25 -i -)

chain() {
  case $1 in
  null) ffmpeg -nostdin -v error -i "$clip" -vf null "${encode[@]}" ;;
  bridge) FREI0R_PATH=$bridge_dir ffmpeg -nostdin -v error -i "$clip" \
            -vf format=rgba,frei0r=tintpick "${encode[@]}" ;;
  pipe) ffmpeg -nostdin -v error -i "$clip" -f rawvideo -pix_fmt rgba - | cat \
          | ffmpeg -v error "${raw_in[@]}" "${encode[@]}" ;;
  stream) ffmpeg -nostdin -v error -i "$clip" -f rawvideo -pix_fmt rgba - \
            | "$tintpick" stream --size 1920x1080 --quiet \
            | ffmpeg -v error "${raw_in[@]}" "${encode[@]}" ;;
  esac
}

chains=(null bridge pipe stream)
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
echo "$(nproc) cores, $(ffmpeg -version | head -1 | cut -d' ' -f1-3), $frames frames of 1920x1080, median of $rounds"
base=$(echo "${times[null]}" | median)
printf '%-8s %10s %10s %10s\n' chain seconds fps "x null"
for c in "${chains[@]}"; do
  t=$(echo "${times[$c]}" | median)
  awk -v c="$c" -v t="$t" -v n="$frames" -v b="$base" \
    'BEGIN { printf "%-8s %10.3f %10.1f %10.2f\n", c, t, n / t, t / b }'
done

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
# SECONDS (the clip's length at 25 frames a second) to 10. The clip, the
# rounds and the report are ffmpeg_bridge.sh's, which this script sources
# with its own chains.
set -euo pipefail

# Run by ffmpeg_bridge.sh once it knows the build folder.
check_build() {
  tintpick=$(realpath "$build/tintpick")
  [ -x "$tintpick" ] || { echo "no $tintpick: build $build first" >&2; exit 2; }
}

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

source "$(dirname "$0")/ffmpeg_bridge.sh"

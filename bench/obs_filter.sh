#!/usr/bin/env bash
# obs_filter.sh: what the Tintpick filter costs OBS Studio on 1080p60.
#
# Runs the OBS test host (tests/editors/ObsTestHost.cpp: libobs under Xvfb
# with Mesa's software renderer, the plug-in loaded once) feeding a
# 1920x1080 frame (ffmpeg's testsrc2) through an asynchronous source 60
# times a second for SECONDS, in turn without the filter and with it, twice
# each, for NV12, I420 and BGRA frames and two sets of controls:
#
#   fill     the defaults: one fill
#   blend    including-alpha, maintained alpha, a blend of 0.3: the
#            per-pixel path and the blend
#
# and prints, for each run, the frames that came through, the time a frame
# spends in the filter chain (the filter's own cost: the chain without it
# is two capture filters that copy nothing, about 0 ms) and the graphics
# thread's mean time per frame (the whole pipeline, which renders the
# source and converts the output), with the ratio of the filter's cost to
# the 16.7 ms a frame has at 60 frames a second. Not part of the test suite.
#
#   bench/obs_filter.sh [BUILD_DIR] [SECONDS] [FORMATS] [CONTROLS]
#
# BUILD_DIR defaults to build/release (built with its tests), SECONDS to 3,
# FORMATS to "NV12 I420 BGRA", CONTROLS to "fill blend". Mesa's software
# renderer gets LP_NUM_THREADS threads (default 4), so that it and the
# filter share the cores the same way in every run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=$(realpath "${1:-build/release}")
seconds=${2:-3}
formats=${3:-NV12 I420 BGRA}
controls=${4:-fill blend}
host=$build/tests/editors/obs_test_host
plugin=$build/obs/tintpick/bin/64bit/tintpick.so
for f in "$host" "$plugin"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "no $f: build $build with its tests first" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A settings=(
    [fill]='{}'
    [blend]='{"average_pixel_colors": 4, "maintain_original_alpha": true, "blend_with_original": 30, "sample_point_x": 960, "sample_point_y": 540, "sample_radius": 40}'
)
for format in $formats; do
    pix=$(echo "$format" | tr 'A-Z' 'a-z'); [ "$pix" = i420 ] && pix=yuv420p
    ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=1920x1080 -frames:v 1 -pix_fmt "$pix" \
        -f rawvideo "$work/$format.raw"
    for name in $controls; do
        cat > "$work/job.json" <<JOB
{"bench": {"format": "$format", "width": 1920, "height": 1080, "seconds": $seconds,
           "input": "$work/$format.raw", "settings": ${settings[$name]}}}
JOB
        echo "== $format, $name"
        LP_NUM_THREADS=${LP_NUM_THREADS:-4} xvfb-run -a -s "-screen 0 640x480x24" "$host" "$plugin" "$build/obs/tintpick/data" \
            "$work/job.json" 2>/dev/null | grep -E '^(none|filter) ' |
            awk '{ print } /^filter/ { for (i = 1; i <= NF; ++i) if ($i == "chain") ms = $(i + 1);
                   printf "   filter: %.3f ms a frame, %.2f of a 60 fps frame\n", ms, ms / 16.667 }'
    done
done

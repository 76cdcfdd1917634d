#!/usr/bin/env bash
# farm_render.sh: a sequence rendered through Slurm against one process.
#
# Starts a one-node Slurm cluster in a temporary folder (as the farm test
# does; root, slurm-wlm and munge needed), makes 40 noise frames of
# 960 x 720, then times with hyperfine, each run from an empty output folder:
#
#   farm 4x3   scripts/slurm-render.sh --tasks 4 --cpus-per-task 3: four
#              array tasks of three render threads each, waited for
#   local 12   one tintpick render --threads 12 of the same frames
#   farm 4x1   four tasks of one thread each
#   local 4    one tintpick render --threads 4
#
# The farm's time is the whole command: submission, scheduling, the tasks
# and the wait (polling as users run it, --poll 10 by default). Not part of
# the test suite.
#
#   bench/farm_render.sh [BUILD_DIR] [RUNS] [POLL_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=$(realpath "${1:-build/release}")
runs=${2:-5}
poll=${3:-10}
[ -x "$build/tintpick" ] || { echo "no $build/tintpick: build it first" >&2; exit 2; }
[ -x "$build/tests/farm/farm_make_frames" ] || { echo "no frame maker in $build" >&2; exit 2; }

. "$root/tests/farm/slurm-cluster.sh"
if reason=$(slurm_cluster_missing); then
    echo "cannot start a Slurm cluster: $reason" >&2
    exit 2
fi
work=$(mktemp -d)
chmod 711 "$work"
trap 'slurm_cluster_stop; rm -rf "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
slurm_cluster_start "$work/cluster"

mkdir -p "$work/in"
"$build/tests/farm/farm_make_frames" "$work/in/f." 1 40 960 720
cd "$work"
controls="--frames 1-40 --point 300,200 --radius 60 --mode all --blend 0.5"
farm="$root/scripts/slurm-render.sh --tintpick $build/tintpick --logs $work/logs --poll $poll"
fresh='rm -rf out && mkdir out'

hyperfine --runs "$runs" --warmup 1 \
    -p "$fresh" -n 'farm 4x3' "$farm --tasks 4 --cpus-per-task 3 -- in/f.%04d.png out/f.%04d.png $controls" \
    -p "$fresh" -n 'local 12' "$build/tintpick render in/f.%04d.png out/f.%04d.png --threads 12 --quiet $controls" \
    -p "$fresh" -n 'farm 4x1' "$farm --tasks 4 -- in/f.%04d.png out/f.%04d.png $controls" \
    -p "$fresh" -n 'local 4' "$build/tintpick render in/f.%04d.png out/f.%04d.png --threads 4 --quiet $controls"

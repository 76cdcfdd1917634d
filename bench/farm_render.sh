#!/usr/bin/env bash
# farm_render.sh: a sequence rendered through Slurm against one process.
#
# Starts a one-node Slurm cluster in a temporary folder (as the farm test
# does; root, slurm-wlm and munge needed), makes 40 noise frames of
# 960 x 720, then times in paired runs (bench/paired.py), each run from an
# empty output folder:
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
fresh='rm -rf out && mkdir out &&'
# Paired runs (bench/paired.py): each farm run beside the one process it
# stands for, in turn, round after round.
PYTHONPATH=$root/bench python3 - "$runs" "$fresh" "$farm" "$build/tintpick" "$controls" <<'PY'
import sys
import paired
runs, fresh, farm, tintpick, controls = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
files = "in/f.%04d.png out/f.%04d.png"
pairs = [
    ("4 tasks of 3 CPUs against --threads 12",
     f"{fresh} {farm} --tasks 4 --cpus-per-task 3 -- {files} {controls}",
     f"{fresh} {tintpick} render {files} --threads 12 --quiet {controls}"),
    ("4 tasks of 1 CPU against --threads 4",
     f"{fresh} {farm} --tasks 4 -- {files} {controls}",
     f"{fresh} {tintpick} render {files} --threads 4 --quiet {controls}"),
]
print(f"40 frames of 960 x 720, {runs} paired runs each, medians\n")
print("| Run | through Slurm | one process | Slurm / one process |")
print("|---|---|---|---|")
for name, a, b in pairs:
    medians, ratios, _ = paired.paired([a, b], runs)
    print(f"| {name} | {medians[0]:.2f} s | {medians[1]:.2f} s | **{ratios[0]:.2f}** |")
PY

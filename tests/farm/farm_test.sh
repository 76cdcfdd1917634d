#!/usr/bin/env bash
# farm_test.sh: a sequence rendered as a Slurm array job, one task lost and
# the same command run again, on a real one-node cluster.
#
#   farm_test.sh TINTPICK MAKE_FRAMES SLURM_RENDER
#
# 40 frames in 4 tasks; task 2 is cancelled once some of its frames exist.
# Then: the farm command fails and names the lost task, nothing partial or
# temporary is left, the same command renders exactly the missing frames and
# succeeds, every frame equals a local render byte for byte, and a frame
# that cannot render makes the farm command fail; usage errors are refused
# before anything is submitted. The output and log paths
# hold spaces, quotes, '$(...)', ';' and '%', which must reach tintpick and
# sbatch as they are. Exit 77 (skipped) where no cluster can run.
set -uo pipefail

tintpick=$1 make_frames=$2 farm=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=slurm-cluster.sh
. "$here/slurm-cluster.sh"

if reason=$(slurm_cluster_missing); then
    echo "SKIPPED: $reason"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tintpick-farm.XXXXXX")
chmod 711 "$work"  # munged wants the path to its socket open to all
trap 'slurm_cluster_stop; rm -rf "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM

checks=0
pass() { checks=$((checks + 1)); }
fail() {
    echo "FAILED: $*"
    for f in "$work"/run*.txt; do
        [ -f "$f" ] && { echo "--- $(basename "$f"):"; cat "$f"; }
    done
    exit 1
}

# Usage errors are refused before anything is submitted.
while IFS='|' read -r why args; do
    read -ra words <<<"$args"
    message=$("$farm" "${words[@]}" 2>&1)
    status=$?
    [ $status -eq 2 ] || fail "$why: exit $status, not 2"
    grep -q '^slurm-render: ' <<<"$message" || fail "$why: no message: $message"
done <<'EOF'
no tasks|--tasks 0 -- in.%04d.png out.%04d.png --frames 1-4
a chunk of its own|-- in.%04d.png out.%04d.png --frames 1-4 --chunk 0/2
its own json|-- in.%04d.png out.%04d.png --frames 1-4 --json
no render|--tasks 2
an unknown farm option|--nodes 3 -- in.%04d.png out.%04d.png --frames 1-4
EOF
pass

slurm_cluster_start "$work/cluster" || fail "the one-node Slurm cluster did not start"

in="$work/in"
out="$work/out dir; \$(touch pwned) it's \"q\""
logs="$work/logs 100%"
local_out="$work/local"
mkdir -p "$in" "$out" "$local_out"
"$make_frames" "$in/f." 1 40 960 720 || fail "could not make the input frames"

controls=(--point 300,200 --radius 60 --mode all --blend 0.5)
# One frame at a time per task (about 0.1 s each here), so a task takes about
# a second: task 2 is cancelled as soon as its first frame appears, with most
# of its frames still to come. Should it finish first all the same, the test
# fails saying so rather than passing without a lost task.
farm_command=("$farm" --tasks 4 --poll 1 --logs "$logs" --tintpick "$tintpick"
    -- "$in/f.%04d.png" "$out/f.%04d.png" --frames 1-40 --threads 1 "${controls[@]}")
frame() { printf '%s/f.%04d.png' "$1" "$2"; }

# --- The first run, task 2 (frames 21-30) cancelled part-way. -------------
cd "$work" || fail "no work folder"
"${farm_command[@]}" >"$work/run1.txt" 2>&1 &
farm_pid=$!
deadline=$((SECONDS + 60))
until [ -e "$(frame "$out" 21)" ]; do
    kill -0 "$farm_pid" 2>/dev/null || fail "the farm command ended before task 2 wrote a frame"
    [ $SECONDS -lt $deadline ] || fail "task 2 wrote no frame in 60 s"
    sleep 0.02
done
job=$(squeue -h -o %F | head -n 1)  # the array job
[ -n "$job" ] || fail "no job in the queue while task 2 renders"
scancel "${job}_2" || fail "scancel ${job}_2 failed"
wait "$farm_pid"
status=$?
[ $status -eq 1 ] || fail "the farm command exited $status after a lost task, not 1"
grep -q '^task 2: did not finish, no report (CANCELLED' "$work/run1.txt" ||
    fail "the farm command does not name task 2 as lost and cancelled"
grep -q "^task 0 (frames 1-10): 10 rendered, 0 failed, 0 skipped; log: $logs/.*/${job}_0.log" \
    "$work/run1.txt" || fail "task 0's line is not as expected"
pass

have=0
for f in $(seq 21 30); do
    [ -e "$(frame "$out" "$f")" ] && have=$((have + 1))
done
[ $have -ge 1 ] && [ $have -lt 10 ] ||
    fail "the cancel did not land while task 2 rendered ($have of its 10 frames exist)"
for f in $(seq 1 20) $(seq 31 40); do
    [ -e "$(frame "$out" "$f")" ] || fail "frame $f of a task that finished is missing"
done
pass

# Only finished frames, at their final names: no temporary file. (A partial
# file at a final name would be skipped by the re-run and then differ from
# the local render below.)
leftovers=$(find "$out" -mindepth 1 ! -regex '.*/f\.[0-9][0-9][0-9][0-9]\.png')
[ -z "$leftovers" ] || fail "files left beside the frames: $leftovers"
pass

# --- The same command again: only the missing frames render. --------------
missing=$((10 - have))
"${farm_command[@]}" >"$work/run2.txt" 2>&1 || fail "the re-run exited $?, not 0"
grep -q "^All 40 frames are there: $missing rendered now, $((30 + have)) were done\.\$" \
    "$work/run2.txt" || fail "the re-run did not render exactly the $missing missing frames"
grep -q "^task 2 (frames 21-30): $missing rendered, 0 failed, $have skipped; " "$work/run2.txt" ||
    fail "the re-run's line for task 2 is not as expected"
pass

# --- Every frame as one local process renders it. ------------------------
"$tintpick" render "$in/f.%04d.png" "$local_out/f.%04d.png" --frames 1-40 "${controls[@]}" \
    --quiet >"$work/run-local.txt" 2>&1 || fail "the local render failed"
for f in $(seq 1 40); do
    cmp -s "$(frame "$out" "$f")" "$(frame "$local_out" "$f")" ||
        fail "frame $f from the farm differs from the local render"
done
pass

# --- A frame that cannot render: the farm command fails and says which. ---
"$farm" --tasks 4 --poll 1 --logs "$logs" --tintpick "$tintpick" \
    -- "$in/f.%04d.png" "$out/f.%04d.png" --frames 1-41 --threads 1 "${controls[@]}" \
    >"$work/run3.txt" 2>&1
status=$?
[ $status -eq 1 ] || fail "the farm command exited $status with a frame that failed, not 1"
grep -q '^task 3 (frames [0-9]*-41): 0 rendered, 1 failed, 9 skipped; ' "$work/run3.txt" ||
    fail "task 3's failed frame is not counted"
grep -q "^  frame 41: .*f\.0041\.png" "$work/run3.txt" || fail "the failed frame is not named"
pass

[ ! -e "$work/pwned" ] || fail "a path ran as a shell command"
pass
echo "farm test: $checks checks passed (job $job, task 2 cancelled after $have of 10 frames)"

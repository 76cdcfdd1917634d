#!/usr/bin/env bash
# farm_test.sh: a sequence rendered as a Slurm array job, tasks lost in
# each way a farm loses them and the same command run again, on a real
# one-node cluster.
#
#   farm_test.sh TINTPICK MAKE_FRAMES SLURM_RENDER
#
# 40 frames in 4 tasks; once every task has written a frame, task 1 is
# requeued, task 2 cancelled and task 3's tintpick killed outright. Then:
# the farm command fails and says per task what became of it (the
# requeue, the cancelled task's own report, Slurm's state and the last
# words of the killed one), nothing partial is left at a frame's name, the
# same command renders exactly the missing frames, removes what the killed
# task left and succeeds, every frame equals a local render byte for byte,
# and a frame that cannot render makes the farm command fail; usage errors,
# the render's own among them, and a log folder another user could
# rearrange are refused before anything is submitted.
# The output and log paths hold spaces, quotes, '$(...)', ';' and '%',
# which must reach tintpick and sbatch as they are. Exit 77 (skipped) where
# no cluster can run.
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

# Usage errors are refused before anything is submitted (no cluster runs
# yet: had the script tried, sbatch would have failed, exit 1), the
# render's own by tintpick, checking them here as each task would.
while IFS='|' read -r why args message; do
    read -ra words <<<"$args"
    output=$("$farm" "${words[@]}" 2>&1)
    status=$?
    [ $status -eq 2 ] || fail "$why: exit $status, not 2: $output"
    grep -qF "slurm-render: $message" <<<"$output" || fail "$why: not '$message' in: $output"
done <<USAGE
no tasks|--tasks 0 -- in.%04d.png out.%04d.png --frames 1-4|--tasks must be
a chunk of its own|-- in.%04d.png out.%04d.png --frames 1-4 --chunk 0/2|--chunk is set by
its own json|-- in.%04d.png out.%04d.png --frames 1-4 --json|--json is set by
a dry run|-- in.%04d.png out.%04d.png --frames 1-4 --dry-run|--dry-run would have every task
no render|--tasks 2|give the render after
an unknown farm option|--nodes 3 -- in.%04d.png out.%04d.png --frames 1-4|unknown farm option
a bad control|--tintpick $tintpick -- in.%04d.png out.%04d.png --frames 1-4 --point 1,2,3|tintpick: --point '1,2,3': expected X,Y
an unknown render flag|--tintpick $tintpick -- in.%04d.png out.%04d.png --frames 1-4 --bogus|tintpick: The following argument was not expected: --bogus
no output folder|--tintpick $tintpick -- in.%04d.png /nowhere/out.%04d.png --frames 1-4|tintpick: /nowhere/out.0001.png: cannot write: the folder '/nowhere' does not exist
USAGE
pass

# A log folder another user could rearrange is refused before anything is
# submitted: one writable by all and not sticky, and (where the test runs
# as root and can make one) one of another user's.
mkdir -p "$work/open" "$work/theirs" "$work/out0"
chmod 777 "$work/open"
folders=("$work/open|can be written by every user and is not sticky")
if [ "$(id -u)" = 0 ] && chown nobody "$work/theirs" 2>/dev/null; then
    folders+=("$work/theirs|belongs to another user (nobody)")
fi
for entry in "${folders[@]}"; do
    folder=${entry%%|*} message=${entry#*|}
    output=$("$farm" --tintpick "$tintpick" --logs "$folder" -- "$work/in.%04d.png" \
        "$work/out0/o.%04d.png" --frames 1-4 2>&1)
    status=$?
    [ $status -eq 2 ] || fail "log folder $folder: exit $status, not 2: $output"
    grep -qF "slurm-render: the log folder '$folder' $message" <<<"$output" ||
        fail "log folder $folder: not '$message' in: $output"
    [ -z "$(ls -A "$folder")" ] || fail "log folder $folder: a run folder was made in it"
done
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
# a second. Once each task has written its first frame, task 1 is requeued,
# task 2 cancelled and task 3's tintpick killed outright (as the OOM killer
# does), each with most of its frames still to come. Should one finish
# first all the same, the test fails saying so rather than passing without
# the loss it is about.
farm_command=("$farm" --tasks 4 --poll 1 --logs "$logs" --tintpick "$tintpick"
    -- "$in/f.%04d.png" "$out/f.%04d.png" --frames 1-40 --threads 1 "${controls[@]}")
frame() { printf '%s/f.%04d.png' "$1" "$2"; }
count_frames() {  # how many of frames $2..$3 are in folder $1
    local n=0 f
    for f in $(seq "$2" "$3"); do [ -e "$(frame "$1" "$f")" ] && n=$((n + 1)); done
    echo $n
}
expect() {  # run $1 printed a line matching the grep pattern $2
    grep -q -- "$2" "$work/run$1.txt" || fail "run $1 printed no line '$2'"
}

# --- The first run: task 1 requeued, task 2 cancelled, task 3 killed. -----
cd "$work" || fail "no work folder"
"${farm_command[@]}" >"$work/run1.txt" 2>&1 &
farm_pid=$!
deadline=$((SECONDS + 60))
until [ -e "$(frame "$out" 11)" ] && [ -e "$(frame "$out" 21)" ] && [ -e "$(frame "$out" 31)" ]; do
    kill -0 "$farm_pid" 2>/dev/null || fail "the farm command ended before every task wrote a frame"
    [ $SECONDS -lt $deadline ] || fail "not every task wrote a frame in 60 s"
    sleep 0.02
done
job=$(squeue -h -o %F | head -n 1)  # the array job
[ -n "$job" ] || fail "no job in the queue while the tasks render"
scontrol requeue "${job}_1" || fail "scontrol requeue ${job}_1 failed"
scancel "${job}_2" || fail "scancel ${job}_2 failed"
# Task 3's tintpick, found by its number among the task's own processes.
killed=
for pid in $(scontrol listpids "$(squeue -h -j "${job}_3" -o %A)" 2>/dev/null | awk 'NR > 1 { print $1 }'); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tintpick ] && kill -KILL "$pid" && killed=$pid
done
[ -n "$killed" ] || fail "task 3's tintpick was not found to kill"
# A requeued task may start again only two minutes later: not here. But
# only once its first attempt is wholly over, on the node too (slurmd
# refuses to start a job it is still ending, and the task then fails).
task1=$(squeue -h -j "${job}_1" -o %A)
for _ in $(seq 1 200); do
    grep -qs '^slurm-render: tintpick stopped on signal' "$logs"/*/"${job}_1.log" &&
        [ "$(squeue -h -j "${job}_1" -o %t)" = PD ] &&
        ! scontrol listpids "$task1" 2>/dev/null | grep -q batch && break
    sleep 0.05
done
sleep 1
scontrol update JobId="${job}_1" StartTime=now || fail "task 1 could not be let start again"
wait "$farm_pid"
status=$?
[ $status -eq 1 ] || fail "the farm command exited $status after lost tasks, not 1"

have2=$(count_frames "$out" 21 30) have3=$(count_frames "$out" 31 40)
[ "$(count_frames "$out" 1 20)" -eq 20 ] || fail "frames of tasks 0 and 1, which finished, are missing"
[ "$have2" -ge 1 ] && [ "$have2" -lt 10 ] ||
    fail "the cancel did not land while task 2 rendered ($have2 of its 10 frames exist)"
[ "$have3" -ge 1 ] && [ "$have3" -lt 10 ] ||
    fail "the kill did not land while task 3 rendered ($have3 of its 10 frames exist)"
expect 1 "^task 0 (frames 1-10): 10 rendered, 0 failed, 0 skipped; log: $logs/.*/${job}_0.log\$"
# Requeued part-way: the second attempt skips what the first one wrote.
expect 1 "^task 1 (frames 11-20): [0-9]* rendered, 0 failed, [1-9][0-9]* skipped; requeued once; log: "
# Cancelled, it still reports: the frame in flight finished, no other began.
expect 1 "^task 2 (frames 21-30): $have2 rendered, 0 failed, 0 skipped, $((10 - have2)) not started (CANCELLED, exit [0-9:]*); log: "
# Killed outright: no report; Slurm's state, and the end of its log.
expect 1 "^task 3: did not finish, no report (FAILED, exit 137:0); log: $logs/.*/${job}_3.log\$"
expect 1 "^  | slurm-render: tintpick was killed outright (SIGKILL"
expect 1 "run the same command again to render what is missing\.\$"
! grep -q 'integer expression expected' "$work/run1.txt" || fail "run 1 tripped over a count"
pass

# Only finished frames at their final names; the killed tintpick may have
# left one hidden temporary file of a frame of its own, and nothing else
# may be there.
leftovers=$(find "$out" -mindepth 1 ! -regex '.*/f\.[0-9][0-9][0-9][0-9]\.png')
temporary=$(find "$out" -mindepth 1 -regex ".*/\.f\.00\(3[1-9]\|40\)\.png\.tmp$killed-[0-9a-z]*")
[ "$leftovers" = "$temporary" ] && [ "$(grep -c . <<<"$temporary")" -le 1 ] ||
    fail "files left beside the frames: $leftovers"
pass

# --- The same command again: only the missing frames render. --------------
# Let time pass for the temporary file: one written to a moment ago is left,
# as its writer might still be at work.
[ -z "$temporary" ] || touch -d '1 minute ago' "$temporary"
missing=$((20 - have2 - have3))
"${farm_command[@]}" >"$work/run2.txt" 2>&1 || fail "the re-run exited $?, not 0"
expect 2 "^All 40 frames are there: $missing rendered now, $((40 - missing)) were done\.\$"
expect 2 "^task 2 (frames 21-30): $((10 - have2)) rendered, 0 failed, $have2 skipped; "
leftovers=$(find "$out" -mindepth 1 ! -regex '.*/f\.[0-9][0-9][0-9][0-9]\.png')
[ -z "$leftovers" ] || fail "files left beside the frames after the re-run: $leftovers"
if [ -n "$temporary" ]; then
    job2=$(sed -n 's/^Submitted job \([0-9]*\):.*/\1/p' "$work/run2.txt")
    grep -qF "tintpick: note: removed $temporary, a temporary file left by a render that was killed" \
        "$logs"/*/"${job2}_3.log" || fail "the re-run did not say it removed $temporary"
fi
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
# Submitted held, the tasks are named as held until they are let go.
"$farm" --tasks 4 --poll 1 --logs "$logs" --tintpick "$tintpick" --sbatch=--hold \
    -- "$in/f.%04d.png" "$out/f.%04d.png" --frames 1-41 --threads 1 "${controls[@]}" \
    >"$work/run3.txt" 2>&1 &
farm_pid=$!
deadline=$((SECONDS + 30))
until grep -q "; held: task .* (scontrol release" "$work/run3.txt"; do
    kill -0 "$farm_pid" 2>/dev/null || fail "the farm command ended while its tasks were held"
    [ $SECONDS -lt $deadline ] || fail "the held tasks were not named in 30 s"
    sleep 0.1
done
scontrol release "$(sed -n 's/^Submitted job \([0-9]*\):.*/\1/p' "$work/run3.txt")" ||
    fail "the held job could not be released"
wait "$farm_pid"
status=$?
[ $status -eq 1 ] || fail "the farm command exited $status with a frame that failed, not 1"
expect 3 '^task 3 (frames [0-9]*-41): 0 rendered, 1 failed, 9 skipped; '
expect 3 "^  frame 41: .*f\.0041\.png"
expect 3 "the frames that failed are named above"
! grep -q 'run the same command again' "$work/run3.txt" ||
    fail "run 3 says to run again, which renders the same failure"
pass

[ ! -e "$work/pwned" ] || fail "a path ran as a shell command"
pass
echo "farm test: $checks checks passed (job $job: task 2 cancelled after $have2 of 10 frames," \
    "task 3 killed after $have3${temporary:+, leaving $(basename "$temporary")})"

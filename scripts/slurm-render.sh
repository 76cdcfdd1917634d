#!/usr/bin/env bash
# slurm-render.sh: one tintpick sequence render as a Slurm array job.
#
#   scripts/slurm-render.sh [FARM OPTIONS] -- INPUT OUTPUT --frames RANGE [RENDER FLAGS...]
#
# Submits an array job of N tasks; task I runs
#   tintpick render --chunk I/N --no-overwrite --json INPUT OUTPUT --frames RANGE [FLAGS...]
# so each renders one contiguous part of the frames and skips frames whose
# output exists. It waits for the job, then prints per task the frames
# rendered, failed and skipped and its log file. Re-running the same
# command after a lost task (a node down, scancel, a time limit) renders
# only what is missing. Exit status: 0 only when every frame of the sequence
# exists (each task's report accounts for all its frames, and every output
# is there); 1 frames failed or are missing; 2 a usage error.
#
# The render arguments reach tintpick as the same words they are here: they
# travel as the job script's arguments, never through a shell command line.
set -uo pipefail

self=${BASH_SOURCE[0]}

usage() {
    cat <<EOF
Usage: $self [FARM OPTIONS] -- INPUT OUTPUT --frames RANGE [RENDER FLAGS...]

Renders a frame sequence as a Slurm array job, one contiguous part of the
frames per task; running it again renders only the frames still missing.
INPUT, OUTPUT, the log folder and tintpick must be on a file system every
node sees, at the same paths.

Farm options:
  --tasks N           array tasks to split the frames over (default: 4)
  --cpus-per-task N   CPUs each task asks for and renders with (default: the
                      cluster's default, usually 1; --threads overrides)
  --tintpick PATH     the tintpick command the nodes run (default: tintpick
                      on PATH, else the build beside this script)
  --logs DIR          task logs and JSON reports go in a new folder inside DIR
                      for each run (default: ./tintpick-farm-logs)
  --job-name NAME     the Slurm job name (default: tintpick-render)
  --sbatch ARG        one more argument for sbatch, such as --sbatch=--partition=render
                      or --sbatch=--time=1:00:00; repeat for more
  --poll SECONDS      longest pause between looks at the job (default: 10)
  -h, --help          this help

Render flags are tintpick render's own (see 'tintpick render --help');
--chunk, --no-overwrite and --json are set by this script.
Exit status: 0 every frame exists, 1 frames failed or are missing, 2 usage.
EOF
}

die_usage() {
    echo "slurm-render: $*" >&2
    echo "Run '$self --help' for usage." >&2
    exit 2
}

# --- A task of the array job: runs on a node, started by sbatch. ----------
if [ "${1:-}" = --run-task ]; then
    [ $# -ge 4 ] || { echo "slurm-render: --run-task LOGS TINTPICK THREADS ARGS..." >&2; exit 2; }
    logs=$2 tintpick=$3 threads=$4
    shift 4
    if [ -z "${SLURM_ARRAY_TASK_ID:-}" ] || [ -z "${SLURM_ARRAY_TASK_COUNT:-}" ]; then
        echo "slurm-render: --run-task runs only as a task of a Slurm array job" >&2
        exit 2
    fi
    chunk="$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT"
    thread_args=()
    if [ "$threads" = auto ]; then
        # As many frames at once as CPUs were given to this task.
        thread_args=(--threads "${SLURM_CPUS_ON_NODE:-1}")
    fi
    report="$logs/${SLURM_ARRAY_JOB_ID}_${SLURM_ARRAY_TASK_ID}.json"
    echo "task $SLURM_ARRAY_TASK_ID of $SLURM_ARRAY_TASK_COUNT on $(hostname -s): chunk $chunk" >&2
    # The report is complete only once tintpick has finished; a task that is
    # stopped leaves the .part file, which the summary does not read.
    "$tintpick" render --chunk "$chunk" --no-overwrite --json "${thread_args[@]}" "$@" \
        >"$report.part"
    status=$?
    mv -f "$report.part" "$report"
    exit "$status"
fi

# --- The submitting side. -------------------------------------------------
tasks=4 cpus= tintpick= logs=./tintpick-farm-logs job_name=tintpick-render poll=10
sbatch_args=()
need_value() { [ $# -ge 2 ] || die_usage "$1 needs a value"; }
while [ $# -gt 0 ]; do
    case $1 in
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    --*=*) opt=${1%%=*} val=${1#*=}; shift; set -- "$opt" "$val" "$@"; continue ;;
    --tasks) need_value "$@"; tasks=$2; shift 2 ;;
    --cpus-per-task) need_value "$@"; cpus=$2; shift 2 ;;
    --tintpick) need_value "$@"; tintpick=$2; shift 2 ;;
    --logs) need_value "$@"; logs=$2; shift 2 ;;
    --job-name) need_value "$@"; job_name=$2; shift 2 ;;
    --sbatch) need_value "$@"; sbatch_args+=("$2"); shift 2 ;;
    --poll) need_value "$@"; poll=$2; shift 2 ;;
    *) die_usage "unknown farm option '$1' (the render's own arguments follow '--')" ;;
    esac
done
render=("$@")

[[ $tasks =~ ^[1-9][0-9]*$ ]] || die_usage "--tasks must be a whole number from 1, not '$tasks'"
[ -z "$cpus" ] || [[ $cpus =~ ^[1-9][0-9]*$ ]] ||
    die_usage "--cpus-per-task must be a whole number from 1, not '$cpus'"
[[ $poll =~ ^[0-9]+([.][0-9]+)?$ ]] && awk -v p="$poll" 'BEGIN { exit !(p > 0) }' ||
    die_usage "--poll must be a number of seconds above 0, not '$poll'"
[ ${#render[@]} -ge 2 ] || die_usage "give the render after '--': INPUT OUTPUT --frames RANGE [FLAGS...]"
threads=auto
for arg in "${render[@]}"; do
    case $arg in
    --chunk | --chunk=* | --no-overwrite | --json)
        die_usage "$arg is set by this script for each task; leave it out" ;;
    --threads | --threads=*) threads=given ;;
    esac
done

for tool in sbatch squeue scontrol jq; do
    command -v "$tool" >/dev/null 2>&1 || { echo "slurm-render: $tool is not installed" >&2; exit 1; }
done
if [ -z "$tintpick" ]; then
    if command -v tintpick >/dev/null 2>&1; then
        tintpick=$(command -v tintpick)
    else
        tintpick=$(dirname "$self")/../build/release/tintpick
    fi
fi
[ -x "$tintpick" ] || { echo "slurm-render: no tintpick at '$tintpick' (give --tintpick PATH)" >&2; exit 2; }
tintpick=$(realpath "$tintpick")
# A folder of this run's own inside the log folder, so that no report of an
# earlier run (job numbers start again on a new cluster) can stand in for a
# task of this one.
mkdir -p -- "$logs" && run_dir=$(mktemp -d -- "$logs/$(date +%Y%m%d-%H%M%S).XXXX") ||
    { echo "slurm-render: cannot make a folder in the log folder '$logs'" >&2; exit 1; }
logs=$(realpath "$run_dir")

# sbatch reads % in --output as a field; %% is a plain percent sign.
log_pattern="${logs//%/%%}/%A_%a.log"
submit=(sbatch --parsable --array="0-$((tasks - 1))" --job-name="$job_name"
    --chdir="$PWD" --output="$log_pattern")
[ -z "$cpus" ] || submit+=(--cpus-per-task="$cpus")
submit+=("${sbatch_args[@]}" "$self" --run-task "$logs" "$tintpick" "$threads" "${render[@]}")
if ! answer=$("${submit[@]}"); then
    echo "slurm-render: sbatch refused the job" >&2
    exit 1
fi
job=${answer%%;*}
echo "Submitted job $job: $tasks tasks; logs and reports in $logs"
trap 'echo; echo "slurm-render: stopped waiting; job $job goes on (scancel $job stops it)." \
    "Run the same command again to render what is missing."; exit 130' INT TERM

# --- Waiting: squeue lists the tasks still pending or running. -------------
# A look every tenth of the time waited so far (at least every 0.5 s, at
# most every --poll seconds): the end of a short job is seen soon, a long
# one does not load the controller.
started=$SECONDS errors=0 last=
while :; do
    if states=$(squeue -h -r -j "$job" -o %t 2>&1); then
        errors=0
        [ -n "$states" ] || break
        active=$(wc -l <<<"$states")
        pending=$(grep -cx 'PD' <<<"$states")
        written=$(cat "$logs/${job}"_*.log 2>/dev/null | grep -c '^frame [0-9]*: wrote ')
        line="job $job: $((active - pending)) running, $pending pending, $((tasks - active)) done; $written frames written"
        [ "$line" = "$last" ] || echo "$line"
        last=$line
    elif grep -q 'Invalid job id' <<<"$states"; then
        break  # the controller has forgotten the finished job
    else
        errors=$((errors + 1))
        echo "slurm-render: squeue: $states" >&2
        [ $errors -lt 10 ] || { echo "slurm-render: cannot follow job $job" >&2; exit 1; }
    fi
    sleep "$(awk -v e=$((SECONDS - started)) -v m="$poll" \
        'BEGIN { p = e / 10; if (p < 0.5) p = 0.5; if (p > m) p = m; print p }')"
done

# --- What each task did. ---------------------------------------------------
task_state() {
    local id="${job}_$1" out
    if out=$(sacct -n -P -X -j "$id" -o State,ExitCode 2>/dev/null) && [ -n "$out" ]; then
        echo "${out%%$'\n'*}" | tr '|' ' '
    elif out=$(scontrol -o show job "$id" 2>/dev/null); then
        sed -n 's/.*JobState=\([^ ]*\).* ExitCode=\([^ ]*\).*/\1 exit \2/p' <<<"$out"
    else
        echo "state unknown"
    fi
}

complete=0 sequence_frames= total_rendered=0 total_skipped=0 total_failed=0
for ((i = 0; i < tasks; i++)); do
    report="$logs/${job}_$i.json" log="$logs/${job}_$i.log"
    if summary=$(jq -er '[(.chunk.frames | length), (.chunk.frames | first // "-"),
            (.chunk.frames | last // "-"), .succeeded, .failed, .skipped, .notStarted,
            .chunk.sequenceFrames] | @tsv' "$report" 2>/dev/null); then
        read -r count first last_frame rendered failed skipped not_started seq <<<"$summary"
        sequence_frames=$seq
        total_rendered=$((total_rendered + rendered))
        total_skipped=$((total_skipped + skipped))
        total_failed=$((total_failed + failed))
        span="frames $first-$last_frame"
        [ "$count" -gt 0 ] || span="no frames"
        text="task $i ($span): $rendered rendered, $failed failed, $skipped skipped"
        [ "$not_started" -eq 0 ] || text+=", $not_started not started"
        # Every frame of the part is there: rendered now or found complete
        # (outputs only appear at their final names whole).
        missing=0
        while IFS= read -r -d '' output; do
            [ -s "$output" ] || { missing=$((missing + 1)); echo "  missing: $output"; }
        done < <(jq -j '.frames[] | select(.status == "rendered" or .status == "skipped")
                        | .output, "\u0000"' "$report")
        [ $missing -eq 0 ] || text+=", $missing outputs gone since"
        if [ $((rendered + skipped)) -eq "$count" ] && [ $missing -eq 0 ]; then
            complete=$((complete + 1))
        fi
        jq -r '.frames[] | select(.status == "failed") | "  frame \(.frame): \(.error)"' "$report"
    else
        text="task $i: did not finish, no report ($(task_state "$i"))"
        problem=$(grep '^tintpick: ' "$log" 2>/dev/null | tail -n 1) && [ -n "$problem" ] && text+="; $problem"
    fi
    echo "$text; log: $log"
done

if [ "$complete" -eq "$tasks" ]; then
    echo "All ${sequence_frames} frames are there: $total_rendered rendered now, $total_skipped were done."
    exit 0
fi
echo "slurm-render: $((tasks - complete)) of $tasks tasks did not finish their frames" \
    "($total_failed frames failed). Run the same command again to render what is missing." >&2
exit 1

#!/usr/bin/env bash
# slurm-render.sh: one tintpick sequence render as a Slurm array job.
#
#   scripts/slurm-render.sh [FARM OPTIONS] -- INPUT OUTPUT --frames RANGE [RENDER FLAGS...]
#
# Checks the render's arguments here first (tintpick render --dry-run), then
# submits an array job of N tasks; task I runs
#   tintpick render --chunk I/N --no-overwrite --json INPUT OUTPUT --frames RANGE [FLAGS...]
# so each renders one contiguous part of the frames and skips frames whose
# output exists. It waits for the job, then prints per task the frames
# rendered, failed and skipped, Slurm's state where it stopped the task,
# requeues, and its log file; for a task that left no report, the last
# lines of its log. Re-running the same command after a lost task (a node
# down, scancel, a time limit, the OOM killer) renders only what is
# missing. Exit status: 0 only when every frame of the sequence exists
# (each task's report accounts for all its frames, and every output is
# there); 1 frames failed or are missing; 2 a usage error, found before
# anything is submitted.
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

Render flags are tintpick render's own (see 'tintpick render --help'), and
are checked here with 'tintpick render --dry-run' before anything is
submitted; --chunk, --no-overwrite and --json are set by this script.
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
    # A requeued task starts again: only this attempt's report may count.
    rm -f -- "$report" "$report.part"
    restart=
    [ "${SLURM_RESTART_COUNT:-0}" = 0 ] || restart=" (requeued, attempt $((SLURM_RESTART_COUNT + 1)))"
    echo "task $SLURM_ARRAY_TASK_ID of $SLURM_ARRAY_TASK_COUNT on $(hostname -s): chunk $chunk$restart" >&2
    # Slurm stops a task by signalling all of its processes. tintpick then
    # finishes its frames in flight and writes its report; this shell
    # ignores the signals so that it is still here to put the report in
    # place, and tintpick gets back the default handling of them.
    trap '' TERM INT HUP
    reset=()
    env --default-signal=TERM true 2>/dev/null && reset=(env --default-signal=TERM,INT,HUP)
    "${reset[@]}" "$tintpick" render --chunk "$chunk" --no-overwrite --json "${thread_args[@]}" "$@" \
        >"$report.part" &
    # (bash's own "Killed" notice left out: the line below says it.)
    wait $! 2>/dev/null
    status=$?
    # tintpick writes its report whole, at the end; a task killed outright
    # (SIGKILL, the OOM killer) leaves nothing or a piece, never to be read.
    if [ -s "$report.part" ] && [ "$(tail -c 2 -- "$report.part")" = "}" ]; then
        mv -f -- "$report.part" "$report"
    else
        rm -f -- "$report.part"
    fi
    case $status in
    0) ;;
    137) echo "slurm-render: tintpick was killed outright (SIGKILL: the OOM killer, a memory" \
        "limit, or kill -9), exit 137" >&2 ;;
    1[3-9][0-9] | 2[0-5][0-9]) echo "slurm-render: tintpick stopped on signal $((status - 128))," \
        "exit $status" >&2 ;;
    *) echo "slurm-render: tintpick exited $status" >&2 ;;
    esac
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
    --dry-run)
        die_usage "--dry-run would have every task render nothing; this script checks the" \
            "render that way before it submits anything" ;;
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

# The render's arguments, the module and the output folder are checked here,
# as each task would check them, before anything is submitted: a mistake is
# said once, at once, rather than by every task.
check_out=$(mktemp) check_err=$(mktemp)
"$tintpick" render --dry-run --no-overwrite "${render[@]}" >"$check_out" 2>"$check_err"
check=$?
sed 's/^/slurm-render: /' "$check_err" >&2
rm -f -- "$check_out" "$check_err"
case $check in
0) ;;
2) echo "slurm-render: tintpick refuses the render's arguments (above); nothing was submitted." >&2
   echo "Run '$self --help' for usage." >&2
   exit 2 ;;
*) echo "slurm-render: tintpick cannot render here (exit $check, above); nothing was submitted." >&2
   exit 1 ;;
esac
# A folder of this run's own inside the log folder, so that no report of an
# earlier run (job numbers start again on a new cluster) can stand in for a
# task of this one.
# The log folder must be one no other user can rearrange: whoever may
# rename this run's folder in it (its owner, or anyone where it is writable
# by all and not sticky) could put reports of their own in its place, and
# the verdict below would be theirs.
mkdir -p -- "$logs" ||
    { echo "slurm-render: cannot make the log folder '$logs'" >&2; exit 1; }
read -r logs_owner logs_mode < <(stat -L -c '%u %a' -- "$logs")
if [ "$logs_owner" != "$(id -u)" ] && [ "$logs_owner" != 0 ]; then
    echo "slurm-render: the log folder '$logs' belongs to another user" \
        "($(stat -L -c %U -- "$logs")), who could replace this run's reports; give --logs a" \
        "folder of yours" >&2
    exit 2
fi
if (( (8#$logs_mode & 8#1002) == 8#0002 )); then
    echo "slurm-render: the log folder '$logs' can be written by every user and is not sticky," \
        "so any of them could replace this run's reports; give --logs a folder of yours (or" \
        "chmod +t it)" >&2
    exit 2
fi
run_dir=$(mktemp -d -- "$logs/$(date +%Y%m%d-%H%M%S).XXXX") ||
    { echo "slurm-render: cannot make a folder in the log folder '$logs'" >&2; exit 1; }
logs=$(realpath "$run_dir")

# sbatch reads % in --output as a field; %% is a plain percent sign.
log_pattern="${logs//%/%%}/%A_%a.log"
# Appended to, so that a task that is requeued keeps what its first attempt
# said.
submit=(sbatch --parsable --array="0-$((tasks - 1))" --job-name="$job_name"
    --chdir="$PWD" --output="$log_pattern" --open-mode=append)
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
# squeue can miss a task for a moment (one being requeued), so the end is
# taken from the controller's own record of every task.
unfinished() {
    local out
    out=$(scontrol -o show job "$job" 2>&1) || { [[ $out == *"Invalid job id"* ]] && echo 0; return; }
    sed -n 's/.*JobState=\([^ ]*\).*/\1/p' <<<"$out" |
        grep -cvxE 'COMPLETED|FAILED|CANCELLED|TIMEOUT|NODE_FAIL|OUT_OF_MEMORY|BOOT_FAIL|DEADLINE|PREEMPTED|REVOKED'
}
started=$SECONDS errors=0 last=
while :; do
    if states=$(squeue -h -r -j "$job" -o '%K %t %r' 2>&1); then
        errors=0
        if [ -z "$states" ]; then
            left=$(unfinished)
            [ "$left" != 0 ] || break
            states="? PD None"  # between two states: it counts as pending
        fi
        active=$(wc -l <<<"$states")
        pending=$(grep -c ' PD ' <<<"$states")
        written=$(cat "$logs/${job}"_*.log 2>/dev/null | grep -c '^frame [0-9]*: wrote ')
        line="job $job: $((active - pending)) running, $pending pending, $((tasks - active)) done; $written frames written"
        # A held task never runs by itself: this would wait for ever.
        held=$(awk '$2 == "PD" && $3 ~ /Held/ { printf "%s%s", (n++ ? ", " : ""), $1 }' <<<"$states")
        [ -z "$held" ] || line+="; held: task $held (scontrol release $job lets them run)"
        [ "$line" = "$last" ] || echo "$line"
        last=$line
    elif grep -q 'Invalid job id' <<<"$states" && [ "$(unfinished)" = 0 ]; then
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
# Slurm's view of a task: its state, exit code ("0:15" is signal 15) and
# how often it was requeued. The controller keeps a finished job for
# MinJobAge (300 s by default); accounting, where there is one, for good.
state= exit_code= restarts=
task_state() {
    local id="${job}_$1" out
    state="unknown" exit_code="?" restarts=0
    if out=$(scontrol -o show job "$id" 2>/dev/null) && [[ $out == *JobState=* ]]; then
        state=$(sed -n 's/.*JobState=\([^ ]*\).*/\1/p' <<<"$out")
        exit_code=$(sed -n 's/.* ExitCode=\([^ ]*\).*/\1/p' <<<"$out")
        restarts=$(sed -n 's/.* Restarts=\([0-9]*\).*/\1/p' <<<"$out")
    elif out=$(sacct -n -P -X -D -j "$id" -o State,ExitCode 2>/dev/null) && [ -n "$out" ]; then
        # Duplicates (-D) are the attempts: the last is the task's end.
        state=$(tail -n 1 <<<"$out" | cut -d'|' -f1)
        exit_code=$(tail -n 1 <<<"$out" | cut -d'|' -f2)
        restarts=$(($(wc -l <<<"$out") - 1))
    fi
    state=${state%% *}  # "CANCELLED by 0"
    [ -n "$restarts" ] || restarts=0
    # The log counts attempts too, where the controller no longer can.
    local attempts
    attempts=$(grep -c "^task $1 of .* (requeued, attempt" "$logs/${job}_$1.log" 2>/dev/null)
    [ "${attempts:-0}" -le "$restarts" ] || restarts=$attempts
}

# "; requeued once" for a task that Slurm started again.
requeue_text() {
    case $restarts in
    0) ;;
    1) echo "; requeued once" ;;
    *) echo "; requeued $restarts times" ;;
    esac
}

# The task's last words, for a task that left no report: the end of its
# log, where tintpick's errors, Slurm's notices and this script's word on
# how tintpick ended are.
last_lines() {
    grep -v '^frame [0-9]*: \(wrote\|skipped\)' "$1" 2>/dev/null | tail -n 4 | sed 's/^/  | /'
}

complete=0 sequence_frames= total_rendered=0 total_skipped=0 total_failed=0
lost=0 refused=0
# A report's fields as read below: three for its frames, five counts.
fields_re=$'^[0-9]+\t[^\t]+\t[^\t]+(\t[0-9]+){5}$'
for ((i = 0; i < tasks; i++)); do
    report="$logs/${job}_$i.json" log="$logs/${job}_$i.log"
    task_state "$i"
    summary=
    # jq 1.6 is content with an empty file: the report's fields are checked.
    [ -s "$report" ] && summary=$(jq -er '[(.chunk.frames | length), (.chunk.frames | first // "-"),
            (.chunk.frames | last // "-"), .succeeded, .failed, .skipped, .notStarted,
            .chunk.sequenceFrames] | @tsv' "$report" 2>/dev/null)
    if [[ $summary =~ $fields_re ]]; then
        IFS=$'\t' read -r count first last_frame rendered failed skipped not_started seq <<<"$summary"
        sequence_frames=$seq
        total_rendered=$((total_rendered + rendered))
        total_skipped=$((total_skipped + skipped))
        total_failed=$((total_failed + failed))
        span="frames $first-$last_frame"
        [ "$count" -gt 0 ] || span="no frames"
        text="task $i ($span): $rendered rendered, $failed failed, $skipped skipped"
        [ "$not_started" -eq 0 ] || text+=", $not_started not started"
        # A task stopped part-way (cancelled, a time limit) still reports.
        [ "$state" = COMPLETED ] || [ "$state" = FAILED ] || text+=" ($state, exit $exit_code)"
        text+=$(requeue_text)
        # Every frame of the part is there: rendered now or found complete
        # (outputs only appear at their final names whole).
        missing=0 missing_lines=
        while IFS= read -r -d '' output; do
            [ -s "$output" ] || { missing=$((missing + 1)); missing_lines+="  missing: $output"$'\n'; }
        done < <(jq -j '.frames[] | select(.status == "rendered" or .status == "skipped")
                        | .output, "\u0000"' "$report")
        [ $missing -eq 0 ] || text+=", $missing outputs gone since"
        if [ $((rendered + skipped)) -eq "$count" ] && [ $missing -eq 0 ]; then
            complete=$((complete + 1))
        elif [ "$not_started" -gt 0 ] || [ $missing -gt 0 ]; then
            lost=$((lost + 1))
        fi
        echo "$text; log: $log"
        printf '%s' "$missing_lines"
        jq -r '.frames[] | select(.status == "failed") | "  frame \(.frame): \(.error)"' "$report"
    else
        text="task $i: did not finish, no report ($state, exit $exit_code$(requeue_text))"
        # tintpick's own refusal (2: usage, 3: the module) does not go away
        # by running again; anything else (a signal, a node lost) may.
        case ${exit_code%%:*} in
        2 | 3) refused=$((refused + 1)) text+="; tintpick refused to render" ;;
        *) lost=$((lost + 1)) ;;
        esac
        echo "$text; log: $log"
        last_lines "$log"
    fi
done

if [ "$complete" -eq "$tasks" ]; then
    echo "All ${sequence_frames} frames are there: $total_rendered rendered now, $total_skipped were done."
    exit 0
fi
{
    echo "slurm-render: $((tasks - complete)) of $tasks tasks did not finish their frames" \
        "($total_failed frames failed)."
    [ "$refused" -eq 0 ] || echo "slurm-render: tintpick refused to render in $refused of them" \
        "(see its words above); running again will not help until that is put right."
    [ "$total_failed" -eq 0 ] || echo "slurm-render: the frames that failed are named above with" \
        "the reason; running again renders them once that is put right."
    [ "$lost" -eq 0 ] || echo "slurm-render: $lost stopped before all their frames were done;" \
        "run the same command again to render what is missing."
} >&2
exit 1

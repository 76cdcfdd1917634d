#!/usr/bin/env bash
# slurm-cluster.sh: a whole one-node Slurm cluster in a temporary folder.
#
# munged with a key of its own, and slurmctld and slurmd on free ports, all
# with their state, spool, sockets, pid and log files in one folder, so the
# cluster shares nothing with a system Slurm or with another copy of itself:
# the clients find it through SLURM_CONF alone. Needs root (slurmd starts
# jobs as their users) and Debian's slurm-wlm and munge.
#
# Sourced (the farm test does):
#   slurm_cluster_missing        prints why no cluster can start here, if so
#   slurm_cluster_start DIR      starts it in DIR and exports SLURM_CONF; the
#                                folders above DIR must be open to all (x),
#                                as munged requires of its socket's path
#   slurm_cluster_stop           cancels its jobs and stops what it started
# Run directly, it starts a cluster in a new temporary folder, runs a command
# against it and stops it whatever happens:
#   tests/farm/slurm-cluster.sh COMMAND [ARG...]

slurm_cluster_missing() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "not root: slurmd must run as root to start jobs"
        return 0
    fi
    local tool
    for tool in munged slurmctld slurmd sbatch squeue scancel scontrol sinfo ss; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "$tool is not installed (Debian packages slurm-wlm, munge, iproute2)"
            return 0
        fi
    done
    return 1
}

# A TCP port nothing listens on, from the dynamic range.
_slurm_cluster_free_port() {
    local port try
    for try in $(seq 1 200); do
        port=$((20000 + RANDOM % 40000))
        if [ -z "$(ss -Hltn "sport = :$port")" ]; then
            echo "$port"
            return 0
        fi
    done
    echo "no free TCP port found" >&2
    return 1
}

# Waits up to $1 seconds for the command after it to succeed; gives up at
# once when it returns 2.
_slurm_cluster_wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds)) status
    while :; do
        "$@" >/dev/null 2>&1
        status=$?
        [ $status -ne 0 ] || return 0
        [ $status -ne 2 ] && [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

# munged's socket is there; gives up at once when munged has ended.
_slurm_cluster_munged_up() {
    [ -S "$1/munge/socket" ] && return 0
    kill -0 "$2" 2>/dev/null || return 2
    return 1
}

_slurm_cluster_node_idle() {
    [ "$(sinfo -h -n "$SLURM_CLUSTER_NODE" -o %T 2>/dev/null)" = idle ]
}

_slurm_cluster_write_conf() {
    local dir=$1 ctld_port=$2 slurmd_port=$3
    # The node as slurmd itself sees it: CPUs, sockets, cores, memory.
    local node
    node=$(slurmd -C | head -n 1) || return 1
    cat >"$dir/slurm.conf" <<EOF
ClusterName=$SLURM_CLUSTER_NAME
SlurmctldHost=$SLURM_CLUSTER_NODE(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
AuthInfo=socket=$dir/munge/socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
PlugStackConfig=$dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SwitchType=switch/none
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
ReturnToService=2
KillWait=5
MinJobAge=300
$node NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=all Nodes=$SLURM_CLUSTER_NODE Default=YES MaxTime=INFINITE State=UP
EOF
    : >"$dir/plugstack.conf"
}

# The callers may run under `set -e`; these two test their commands' results
# themselves, so they run without it.

slurm_cluster_start() {
    case $- in *e*) set +e; slurm_cluster_start "$@"; local status=$?; set -e; return $status ;; esac
    local dir=$1
    SLURM_CLUSTER_DIR=$dir
    SLURM_CLUSTER_NODE=$(hostname -s)
    # Lower case and short, as Slurm wants cluster names; one per copy.
    SLURM_CLUSTER_NAME="tp$$"
    SLURM_CLUSTER_PIDS=()
    mkdir -p "$dir/munge" "$dir/state" "$dir/spool" || return 1
    # munged wants its socket folder reachable by all (its clients), and
    # keeps its key readable by root alone.
    chmod 711 "$dir" "$dir/munge"

    dd if=/dev/urandom of="$dir/munge/key" bs=1024 count=1 status=none || return 1
    chmod 400 "$dir/munge/key"
    munged -F --key-file="$dir/munge/key" --socket="$dir/munge/socket" \
        --pid-file="$dir/munge/pid" --log-file="$dir/munge/log" \
        --seed-file="$dir/munge/seed" >"$dir/munge/out" 2>&1 &
    SLURM_CLUSTER_PIDS+=($!)
    if ! _slurm_cluster_wait_for 10 _slurm_cluster_munged_up "$dir" $!; then
        echo "munged did not start; its log:" >&2
        cat "$dir/munge/out" "$dir/munge/log" >&2 2>/dev/null
        return 1
    fi

    # Ports are free when chosen; another program may take one before the
    # daemons bind it, so a start that fails is tried again on new ports.
    local attempt ctld_port slurmd_port
    for attempt in 1 2 3; do
        ctld_port=$(_slurm_cluster_free_port) || return 1
        slurmd_port=$(_slurm_cluster_free_port) || return 1
        [ "$ctld_port" != "$slurmd_port" ] || continue
        _slurm_cluster_write_conf "$dir" "$ctld_port" "$slurmd_port" || return 1
        export SLURM_CONF=$dir/slurm.conf
        rm -rf "$dir/state"/* "$dir/spool"/*

        slurmctld -D -i >>"$dir/slurmctld.out" 2>&1 &
        local ctld=$!
        SLURM_CLUSTER_PIDS+=($ctld)
        if _slurm_cluster_wait_for 15 scontrol ping; then
            slurmd -D -N "$SLURM_CLUSTER_NODE" >>"$dir/slurmd.out" 2>&1 &
            local d=$!
            SLURM_CLUSTER_PIDS+=($d)
            if _slurm_cluster_wait_for 20 _slurm_cluster_node_idle; then
                return 0
            fi
            _slurm_cluster_end_pid "$d"
        fi
        _slurm_cluster_end_pid "$ctld"
        echo "the cluster did not come up on ports $ctld_port and $slurmd_port" >&2
    done
    echo "Slurm did not start; the logs:" >&2
    tail -n 20 "$dir/slurmctld.log" "$dir/slurmd.log" "$dir/slurmctld.out" \
        "$dir/slurmd.out" >&2 2>/dev/null
    return 1
}

# Stops one process this harness started: TERM, then KILL after 10 s.
_slurm_cluster_end_pid() {
    local pid=$1
    kill -TERM "$pid" 2>/dev/null || return 0
    local i
    for i in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.2
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

slurm_cluster_stop() {
    case $- in *e*) set +e; slurm_cluster_stop "$@"; set -e; return 0 ;; esac
    [ -n "${SLURM_CLUSTER_DIR:-}" ] || return 0
    if [ -n "${SLURM_CONF:-}" ] && scontrol ping >/dev/null 2>&1; then
        # Every job of this cluster is ours: cancel them and give their
        # processes KillWait to go, then end any job process still left on
        # the node by its pid, as slurmd lists them.
        local jobs
        jobs=$(squeue -h -o %A 2>/dev/null | sort -u)
        if [ -n "$jobs" ]; then
            # shellcheck disable=SC2086
            scancel $jobs 2>/dev/null
            _slurm_cluster_wait_for 15 test -z "$(squeue -h -o %A 2>/dev/null)"
        fi
        local pid
        for pid in $(scontrol listpids 2>/dev/null | awk 'NR > 1 { print $1 }'); do
            kill -KILL "$pid" 2>/dev/null
        done
    fi
    local i
    for ((i = ${#SLURM_CLUSTER_PIDS[@]} - 1; i >= 0; i--)); do
        _slurm_cluster_end_pid "${SLURM_CLUSTER_PIDS[i]}"
    done
    SLURM_CLUSTER_PIDS=()
    SLURM_CLUSTER_DIR=
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -u
    if [ $# -eq 0 ]; then
        echo "usage: $0 COMMAND [ARG...]   (runs COMMAND with SLURM_CONF set)" >&2
        exit 2
    fi
    if reason=$(slurm_cluster_missing); then
        echo "cannot start a Slurm cluster: $reason" >&2
        exit 2
    fi
    cluster_dir=$(mktemp -d "${TMPDIR:-/tmp}/slurm-cluster.XXXXXX") || exit 1
    trap 'slurm_cluster_stop; rm -rf "$cluster_dir"' EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 141' PIPE
    trap 'exit 143' TERM
    slurm_cluster_start "$cluster_dir" || exit 1
    "$@"
    exit $?
fi

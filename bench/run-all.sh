#!/usr/bin/env bash
# run-all.sh: every benchmark whose figures the documents (the README, docs/
# and bench/README.md) quote, on this machine, in one command, printed in the
# form the documents show them, with the date, the commit, the core count
# and the load average.
#
#   bash bench/run-all.sh [--quick] [--only PART[,PART...]] [--out DIR]
#
# The parts, in the order they run (each table in the documents names the
# part that made it):
#
#   render      tintpick_bench: the render paths against parallel memset and
#               memcpy, and how the cost grows with frame size and threads
#               (with the picture docs/scaling.png, bench/plot_scaling.py)
#   sampler     sampler_bench: the disc samplers against their floor
#   command     bench/tool_bench.sh: `tintpick render` against decoding and
#               encoding alone and against ImageMagick and libvips
#   files       bench/image_files_bench.sh: start-up, PNG and TIFF at 4K,
#               100 HD frames, against ImageMagick and libvips
#   formats     bench/formats_bench.py: every format with a codec of its
#               own against the faster of libvips and ImageMagick at the
#               same compression, with file sizes; one picture on 1 CPU and
#               on all; what `--threads N` runs; peak memory at 4K and 8K
#               against vips; start-up against ImageMagick; without load
#               and with half the CPUs kept busy (about 17 minutes at a load
#               average of 45 to 90)
#   readers     bench/reader_process.sh: reading in a reader process against
#               reading in tintpick's own process
#   exr         bench/exr_bench.sh: OpenEXR against oiiotool and vips
#   memory      bench/peak_memory.sh: peak memory by the frames in flight
#   ffmpeg      bench/ffmpeg_bridge.sh and bench/ffmpeg_stream.sh: the
#               bridge and the stream against ffmpeg without them
#   farm        bench/farm_render.sh: a sequence through Slurm against one
#               process (needs root for the one-node cluster; said and
#               skipped otherwise)
#   python      bench/python_bench.py: tintpick.render against np.copyto
#   studio      bench/studio_latency.mjs: tintpick studio's page, from a
#               control change to its picture on a 4K frame, against the
#               page fetching and drawing that frame alone;
#               bench/studio_memory.mjs: its resident memory through a
#               user's steps on a 4K still, against tintpick render's peak;
#               bench/studio_connections.mjs: its answers while another
#               program holds idle connections, against none held (needs
#               chromium and tests/studio/node_modules; said and skipped
#               otherwise)
#   obs         obs_frames_bench, effect_process_bench and bench/obs_filter.sh:
#               a 1080p frame through the OBS filter's conversions and render
#               by format, against copying it; the render in the filter's
#               own process against the same render in OBS's (and copying
#               the frame); and the filter inside libobs at 60 frames a
#               second against the same pipeline without it (skipped where
#               the filter is not built)
#
# Every figure is a ratio to a baseline measured in the same run: paired
# runs in turn, medians (see each script). --quick runs each part briefly
# (fewer rounds, smaller sequences) to check that everything runs and to
# see the figures roughly: under 3 minutes on 15 cores, against about 15
# for the whole run. Each part's output is kept in DIR (default
# build/bench-results/DATE), with the raw JSON where a part makes it.
# Installs the peers (ImageMagick, libvips, oiiotool, ffmpeg, hyperfine)
# through scripts/setup.sh and builds the release preset.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0
only=""
out=""
while (($#)); do
    case $1 in
        --quick) quick=1 ;;
        --only) only=$2; shift ;;
        --only=*) only=${1#--only=} ;;
        --out) out=$2; shift ;;
        --out=*) out=${1#--out=} ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "run-all.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
    esac
    shift
done
parts=(render sampler command files formats readers exr memory ffmpeg farm python studio obs)
if [[ -n $only ]]; then
    IFS=, read -r -a wanted <<<"$only"
    for w in "${wanted[@]}"; do
        [[ " ${parts[*]} " == *" $w "* ]] || { echo "run-all.sh: no part '$w' (parts: ${parts[*]})" >&2; exit 2; }
    done
    parts=("${wanted[@]}")
fi
stamp=$(date -u +%Y%m%d-%H%M%S)
out=${out:-$root/build/bench-results/$stamp}
mkdir -p "$out"
out=$(realpath "$out")

echo "Setting up and building (release)..." >&2
bash scripts/setup.sh hyperfine imagemagick libvips-tools openimageio-tools ffmpeg time \
    python3-matplotlib >&2
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
build=$root/build/release

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD 2>/dev/null || commit="$commit (with uncommitted changes)"
header() {
    echo "# Benchmarks ($([[ $quick == 1 ]] && echo quick || echo full) run)"
    echo
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- commit: $commit"
    echo "- cores: $(nproc) ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))"
    echo "- load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "- results: $out"
    echo
}
header | tee "$out/README.md"

start=$(date +%s)
failed=()
run_part() {
    local name=$1
    local began=$(date +%s)
    echo "## $name" | tee -a "$out/README.md"
    echo | tee -a "$out/README.md"
    if (cd "$root" && part_"$name") >"$out/$name.txt" 2>"$out/$name.log"; then
        cat "$out/$name.txt" | tee -a "$out/README.md" >/dev/null
        cat "$out/$name.txt"
    else
        failed+=("$name")
        { echo "(failed: see $out/$name.log)"; tail -n 15 "$out/$name.log"; } | tee -a "$out/README.md"
    fi
    echo "_($name: $(( $(date +%s) - began )) s, load average $(cut -d' ' -f1-3 /proc/loadavg))_" \
        | tee -a "$out/README.md"
    echo | tee -a "$out/README.md"
}

part_render() {
    local reps=3 filter=.
    [[ $quick == 1 ]] && { reps=1; filter='BM_Path|BM_Growth/[01]/'; }
    "$build/bench/tintpick_bench" --benchmark_filter="$filter" --benchmark_repetitions=$reps \
        --benchmark_report_aggregates_only=true --benchmark_out="$out/tintpick.json" \
        --benchmark_out_format=json >&2
    python3 bench/tables.py "$out/tintpick.json"
    if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
        /usr/bin/python3 bench/plot_scaling.py "$out/tintpick.json" "$out/scaling.png"
        echo "The picture: $out/scaling.png (copy it to docs/scaling.png for bench/README.md)."
    fi
}
part_sampler() {
    local reps=3
    [[ $quick == 1 ]] && reps=1
    "$build/bench/sampler_bench" --benchmark_repetitions=$reps --benchmark_report_aggregates_only=true \
        --benchmark_out="$out/sampler.json" --benchmark_out_format=json >&2
    python3 bench/tables.py "$out/sampler.json"
}
part_command() { bash bench/tool_bench.sh "$([[ $quick == 1 ]] && echo 1 || echo 5)"; }
part_files() { bash bench/image_files_bench.sh "$([[ $quick == 1 ]] && echo 1 || echo 5)"; }
part_formats() {
    if [[ $quick == 1 ]]; then
        python3 bench/formats_bench.py "$build/tintpick" --rounds 1 --only speed,cpus,threads,startup
    else
        python3 bench/formats_bench.py "$build/tintpick" --rounds 5
        echo
        echo "### The same with $(( $(nproc) / 2 )) CPUs kept busy besides"
        echo
        python3 bench/formats_bench.py "$build/tintpick" --rounds 5 --load $(( $(nproc) / 2 )) \
            --only speed,cpus,startup
    fi
}
part_readers() { bash bench/reader_process.sh "$([[ $quick == 1 ]] && echo 1 || echo 7)"; }
part_exr() {
    if [[ $quick == 1 ]]; then bash bench/exr_bench.sh 1 8 scanlines "zip piz dwaa"; else bash bench/exr_bench.sh 2 60; fi
}
part_memory() { bash bench/peak_memory.sh build/release "$([[ $quick == 1 ]] && echo 4 || echo 24)"; }
part_ffmpeg() {
    local rounds=5 seconds=10
    [[ $quick == 1 ]] && { rounds=1; seconds=2; }
    bash bench/ffmpeg_bridge.sh build/release $rounds $seconds
    echo
    bash bench/ffmpeg_stream.sh build/release $rounds $seconds
}
part_farm() {
    if [[ $(id -u) != 0 ]]; then
        echo "(skipped: the one-node Slurm cluster needs root)"
        return 0
    fi
    if [[ $quick == 1 ]]; then bash bench/farm_render.sh build/release 1 2; else bash bench/farm_render.sh build/release 5 10; fi
}
part_python() {
    [[ -d $build/python ]] || { echo "(skipped: the Python bindings are not built)"; return 0; }
    if [[ $quick == 1 ]]; then
        PYTHONPATH=$build/python /usr/bin/python3 bench/python_bench.py --rounds 5 --only paths
        PYTHONPATH=$build/python /usr/bin/python3 bench/python_bench.py --rounds 5 --only overhead
    else
        PYTHONPATH=$build/python /usr/bin/python3 bench/python_bench.py --rounds 21 \
            --load $(( $(nproc) / 2 ))
    fi
}

part_studio() {
    TINTPICK=$build/tintpick node bench/studio_latency.mjs "$([[ $quick == 1 ]] && echo 5 || echo 21)"
    echo
    TINTPICK=$build/tintpick node bench/studio_memory.mjs
    echo
    TINTPICK=$build/tintpick node bench/studio_connections.mjs "$([[ $quick == 1 ]] && echo 10 || echo 40)"
}
part_obs() {
    [[ -x $build/bench/obs_frames_bench ]] || { echo "(skipped: the OBS Studio filter is not built)"; return 0; }
    "$build/bench/obs_frames_bench" "$([[ $quick == 1 ]] && echo 5 || echo 41)"
    echo
    "$build/bench/effect_process_bench" "$([[ $quick == 1 ]] && echo 5 || echo 41)"
    echo
    if [[ $quick == 1 ]]; then bash bench/obs_filter.sh build/release 1 NV12 fill; else bash bench/obs_filter.sh build/release 3; fi
}

for part in "${parts[@]}"; do
    run_part "$part"
done

{
    echo "Done in $(( $(date +%s) - start )) s; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
    if ((${#failed[@]})); then echo "Parts that failed: ${failed[*]}"; fi
} | tee -a "$out/README.md"
((${#failed[@]} == 0))

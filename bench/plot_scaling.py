#!/usr/bin/env python3
"""The picture in bench/README.md of how a render's cost grows with frame
size and threads, drawn from tintpick_bench's own output.

    tintpick_bench --benchmark_filter=BM_Growth --benchmark_repetitions=3 \\
        --benchmark_report_aggregates_only=true \\
        --benchmark_out=tintpick.json --benchmark_out_format=json
    /usr/bin/python3 bench/plot_scaling.py tintpick.json docs/scaling.png

Three panels, one per render path (the default fill, blend 0.5, maintained
alpha), each a line per thread count: the render's time per frame as a
ratio to parallel memcpy of the same frame on the same threads (the
BM_Growth counters, medians over the repetitions), against the frame's
size. Needs matplotlib (Debian's python3-matplotlib).
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SIZES = ["HD", "4K", "8K", "16K"]
MEGAPIXELS = [1920 * 1080 / 1e6, 3840 * 2160 / 1e6, 7680 * 4320 / 1e6, 15360 * 8640 / 1e6]
PATHS = [("x_par_memcpy", "Default render (sample, fill)"),
         ("blend_x_par_memcpy", "Blend 0.5 (fill, blend)"),
         ("keep_alpha_x_par_memcpy", "Maintained alpha (iterate)")]


def growth(path):
    with open(path) as f:
        data = json.load(f)
    cells = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        name = b["run_name"].split("/iterations")[0]
        if not name.startswith("BM_Growth/"):
            continue
        _, size, threads = name.split("/")
        cells[(int(size), int(threads))] = b
    if not cells:
        sys.exit(f"{path} holds no BM_Growth results")
    return data.get("context", {}), cells


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    context, cells = growth(sys.argv[1])
    threads = sorted({t for _, t in cells}, key=lambda t: (t == 0, t))
    most = max(int(b["threads"]) for b in cells.values())
    fig, axes = plt.subplots(1, len(PATHS), figsize=(13, 4.2), sharex=True)
    for ax, (counter, title) in zip(axes, PATHS):
        for t in threads:
            xs, ys = [], []
            for i, mp in enumerate(MEGAPIXELS):
                b = cells.get((i, t))
                if b is not None and counter in b:
                    xs.append(mp)
                    ys.append(b[counter])
            label = f"all {most} threads" if t == 0 else f"{t} thread" + ("s" if t > 1 else "")
            ax.plot(xs, ys, marker="o", label=label)
        ax.set_xscale("log")
        ax.set_xticks(MEGAPIXELS)
        ax.set_xticklabels(SIZES)
        ax.set_ylim(bottom=0)
        ax.axhline(1.0, color="grey", linewidth=0.8, linestyle=":")
        ax.set_title(title, fontsize=11)
        ax.set_xlabel("frame")
        ax.grid(True, axis="y", alpha=0.3)
    axes[0].set_ylabel("time / parallel memcpy, same threads")
    axes[-1].legend(fontsize=9)
    fig.suptitle(f"Render cost against frame size and threads "
                 f"({context.get('num_cpus', '?')} CPUs, {context.get('date', '')[:10]})",
                 fontsize=12)
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)


if __name__ == "__main__":
    main()

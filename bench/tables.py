#!/usr/bin/env python3
"""Markdown tables from the benchmarks' JSON output.

    tintpick_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
        --benchmark_out=tintpick.json --benchmark_out_format=json
    sampler_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
        --benchmark_out=sampler.json --benchmark_out_format=json
    python3 bench/tables.py tintpick.json sampler.json

Every figure is the median over the repetitions of a per-run median.
"""
import json
import sys

SIZES = ["HD", "4K", "8K", "16K"]
THREADS = ["1", "2", "4", "8", "0"]


def medians(path):
    with open(path) as f:
        data = json.load(f)
    result = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        name = b["run_name"].split("/iterations")[0]
        result[name] = b
    return data.get("context", {}), result


def path_table(runs):
    print("| Path | Render | Single-thread baseline | Parallel baseline | x single | x parallel |")
    print("|---|---|---|---|---|---|")
    for name, b in runs.items():
        if not name.startswith("BM_Path/"):
            continue
        base = "memset" if "memset_ms" in b else "memcpy"
        print(f"| {name.split('/')[1]} | {b['render_ms']:.2f} ms | {base} {b[base + '_ms']:.2f} ms "
              f"| {b['par_' + base + '_ms']:.2f} ms | {b['x_' + base]:.2f} | {b['x_par_' + base]:.2f} |")


def growth_table(runs, counter, title):
    print(f"| {title} | " + " | ".join(("all" if t == "0" else t) + " threads" for t in THREADS) + " |")
    print("|---|" + "---|" * len(THREADS))
    for i, size in enumerate(SIZES):
        cells = []
        for t in THREADS:
            b = runs.get(f"BM_Growth/{i}/{t}")
            cells.append("" if b is None else f"{b[counter]:.2f}")
        print(f"| {size} | " + " | ".join(cells) + " |")


def growth_absolute(runs):
    print("| Frame | threads | default render | blend 0.5 | keep alpha | parallel memcpy | single memcpy |")
    print("|---|---|---|---|---|---|---|")
    for i, size in enumerate(SIZES):
        for t in THREADS:
            b = runs.get(f"BM_Growth/{i}/{t}")
            if b is None:
                continue
            print(f"| {size} | {int(b['threads'])} | {b['render_ms']:.2f} ms | {b['blend_ms']:.2f} ms "
                  f"| {b['keep_alpha_ms']:.2f} ms "
                  f"| {b['par_memcpy_ms']:.2f} ms | {b['memcpy_ms']:.2f} ms |")


def sampler_table(runs):
    print("| Sampler, layer, point | Radius | squareRoot calls | Floor | Sampler | x floor | Reference x floor |")
    print("|---|---|---|---|---|---|---|")
    for name, b in runs.items():
        if not name.startswith("BM_"):
            continue
        case, radius = name[3:].split("/")[:2]
        print(f"| {case} | {int(radius) + 0.8} | {int(b['calls'])} | {b['floor_us']:.1f} us "
              f"| {b['sampler_us']:.1f} us | {b['x_floor']:.2f} | {b['ref_x_floor']:.2f} |")


for path in sys.argv[1:]:
    context, runs = medians(path)
    print(f"<!-- {path}: {context.get('date', '')}, {context.get('num_cpus', '?')} cpus, "
          f"load {context.get('load_avg', '')} -->")
    if any(n.startswith("BM_Path/") for n in runs):
        path_table(runs)
        print()
    if any(n.startswith("BM_Growth/") for n in runs):
        growth_table(runs, "x_par_memcpy", "Default render / parallel memcpy")
        print()
        growth_table(runs, "blend_x_par_memcpy", "Blend 0.5 / parallel memcpy")
        print()
        growth_table(runs, "keep_alpha_x_par_memcpy", "Keep alpha / parallel memcpy")
        print()
        growth_absolute(runs)
        print()
    if any("floor_us" in b for b in runs.values()):
        sampler_table(runs)
        print()

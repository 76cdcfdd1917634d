#!/usr/bin/env python3
"""Runs `tintpick render` on every file under the folders given, as a user
would, and sorts the outcomes.

    python3 tests/realfiles/try_files.py [--tintpick PATH] [--out-ext EXT] DIR...

Each file is rendered as a copy (`--blend 1`) to a file of the same
extension where tintpick writes it (else PNG, or `--out-ext` for all), with
`--json`, under a time limit, and counted as

  whole     exit 0 and no warning
  warned    exit 0 with warnings (what changed on the way, said at run time)
  refused   exit 1 or 2 with a message naming the file
  crashed   ended by a signal, or a failure whose message does not name the file
  hung      still running after the time limit

  invalid   exit 0, but pngcheck rejects the PNG written

with each run's peak resident memory (the larger of tintpick's and its
reader process's, from wait4). It prints a line per file that was not whole,
one summary line, and the largest peak among files under 1 MB. Exits 1 when
anything crashed, hung or wrote an invalid PNG. `--expect FILE` names
outcomes to hold instead: lines of `NAME KIND [TEXT]`, the file's kind and
a text its message holds; any other outcome of a named file fails too.

Not part of the test suite: the folders are whatever a person has on their
machine (the images Debian's packages ship, files written by other tools,
cut and lying ones).
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WRITES = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".exr", ".dpx"}


def run(command, limit, work):
    """(exit status or -signal or None when hung, stdout, stderr, peak kB, seconds)"""
    out_path, err_path = os.path.join(work, "stdout"), os.path.join(work, "stderr")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.monotonic()
        proc = subprocess.Popen(command, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        code = None
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                code = os.waitstatus_to_exitcode(status)
                break
            if time.monotonic() - start > limit:
                os.kill(proc.pid, signal.SIGKILL)
                _, _, usage = os.wait4(proc.pid, 0)
                break
            time.sleep(0.01)
        proc.returncode = 0  # reaped here; keep Popen from waiting again
        seconds = time.monotonic() - start
    return (code, pathlib.Path(out_path).read_text(errors="replace"),
            pathlib.Path(err_path).read_text(errors="replace"), usage.ru_maxrss, seconds)


def classify(src, code, out, err):
    if code is None:
        return "hung", ""
    if code < 0:
        return "crashed", f"signal {-code}: {err.strip()[-300:]}"
    if code == 0:
        try:
            report = json.loads(out)
        except ValueError:
            return "crashed", "exit 0 without a report"
        warnings = [w for f in report.get("frames", []) for w in f.get("warnings", [])]
        return ("warned", "; ".join(warnings)) if warnings else ("whole", "")
    lines = err.strip().splitlines()
    if any(str(src) in line for line in lines):
        return "refused", lines[-1] if lines else ""
    return "crashed", f"exit {code}: {err.strip()[-300:]}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tintpick", default=str(pathlib.Path(__file__).resolve().parents[2]
                                              / "build/release/tintpick"))
    ap.add_argument("--out-ext", help="write every output with this extension (png, exr, ...)")
    ap.add_argument("--limit", type=float, default=60, help="seconds a file may take (60)")
    ap.add_argument("--expect", help="a file of NAME KIND [TEXT] lines the outcomes must match")
    ap.add_argument("dirs", nargs="+")
    args = ap.parse_args()
    expected = {}
    if args.expect:
        for line in pathlib.Path(args.expect).read_text().splitlines():
            if line.strip() and not line.startswith("#"):
                name, kind, *text = line.split(None, 2)
                expected[name] = (kind, text[0] if text else "")
    pngcheck = shutil.which("pngcheck")
    failures = []

    files = sorted(p for d in args.dirs for p in pathlib.Path(d).rglob("*") if p.is_file())
    counts = dict.fromkeys(("whole", "warned", "refused", "crashed", "hung", "invalid"), 0)
    worst = (0, None)
    with tempfile.TemporaryDirectory() as work:
        for i, src in enumerate(files):
            ext = "." + args.out_ext if args.out_ext else src.suffix.lower()
            dst = os.path.join(work, f"out{i}{ext if ext in WRITES else '.png'}")
            code, out, err, peak, seconds = run(
                [args.tintpick, "render", str(src), dst, "--blend", "1", "--json"],
                args.limit, work)
            kind, said = classify(src, code, out, err)
            if kind in ("whole", "warned") and dst.endswith(".png") and pngcheck:
                check = subprocess.run([pngcheck, "-q", dst], capture_output=True, text=True,
                                       timeout=240)
                if check.returncode != 0:
                    kind, said = "invalid", (check.stdout + check.stderr).strip()[-240:]
            counts[kind] += 1
            if src.name in expected:
                want, text = expected[src.name]
                if kind != want or text not in said + err:
                    failures.append(f"{src.name}: {kind} ({said[:200]}), expected {want} {text}")
            if src.stat().st_size < 1 << 20 and peak > worst[0]:
                worst = (peak, src)
            if kind != "whole":
                print(f"{kind:8} {src}  {seconds:.1f} s  {peak // 1024} MB  {said[:240]}")
            if os.path.exists(dst):
                os.unlink(dst)
    print(f"{len(files)} files: " + ", ".join(f"{n} {k}" for k, n in counts.items()))
    if worst[1]:
        print(f"largest peak of a file under 1 MB: {worst[0] // 1024} MB ({worst[1]})")
    for f in failures:
        print("unexpected: " + f)
    return 1 if counts["crashed"] or counts["hung"] or counts["invalid"] or failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Render a frame range in a thread pool, the sample point moving between two keys.

    frame_range.py plate.%04d.exr tint.%04d.exr 1 48 --from 100,80 --to 300,200 [--threads 8]

Each frame goes through tintpick.render_file, the tintpick command's own
pipeline (its codecs; outputs renamed into place complete), on a pool of
threads: the render releases the GIL, so the frames render in parallel.
Keyframes are this loop's business: the point is interpolated linearly from
--from at the first frame to --to at the last, as `tintpick render --point
"1:100,80;48:300,200"` would. A frame that fails is reported and the others
still render; the exit status is 1 when any failed. Ctrl-C starts no new
frame: the frames in flight are finished (their outputs renamed into place
whole), the rest are not begun, and the exit status is 130.
"""

import argparse
import concurrent.futures
import os
import sys
import threading
import time

import tintpick


def point_at(frame, first, last, start, end):
    t = 0.0 if last == first else (frame - first) / (last - first)
    return tuple(a + (b - a) * t for a, b in zip(start, end))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input", help="input frame pattern, such as plate.%%04d.exr")
    parser.add_argument("output", help="output frame pattern, such as tint.%%04d.exr")
    parser.add_argument("first", type=int)
    parser.add_argument("last", type=int)
    parser.add_argument("--from", dest="start", default="0,0",
                        help="the point X,Y at the first frame (default: 0,0)")
    parser.add_argument("--to", dest="end", default=None,
                        help="the point X,Y at the last frame (default: as --from)")
    parser.add_argument("--radius", type=float, default=None,
                        help="sample radius in pixels (default: the module's)")
    parser.add_argument("--threads", type=int, default=os.cpu_count(),
                        help="frames rendered at once (default: %(default)s)")
    args = parser.parse_args()
    start = tuple(float(v) for v in args.start.split(","))
    end = tuple(float(v) for v in (args.end or args.start).split(","))

    # Ctrl-C reaches the main thread only; this event tells the renders in
    # the pool's threads to stop.
    stop = threading.Event()

    def render(frame):
        point = point_at(frame, args.first, args.last, start, end)
        # threads=1: the pool, not the pipeline, spreads the frames.
        tintpick.render_file(args.input % frame, args.output % frame, point=point,
                             radius=args.radius, threads=1, cancel=stop)
        return frame

    frames = range(args.first, args.last + 1)
    began, failed, rendered = time.monotonic(), [], 0
    pool = concurrent.futures.ThreadPoolExecutor(args.threads)
    jobs = {pool.submit(render, f): f for f in frames}
    try:
        for done, job in enumerate(concurrent.futures.as_completed(jobs), 1):
            try:
                job.result()
                rendered += 1
            except (tintpick.FileError, ValueError) as e:
                failed.append(jobs[job])
                print(f"frame {jobs[job]} failed: {e}", file=sys.stderr)
            print(f"\r{done} of {len(frames)} frames", end="", file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        stop.set()
        pool.shutdown(wait=True, cancel_futures=True)  # the frames in flight finish
        rendered = sum(1 for job in jobs if job.done() and not job.cancelled()
                       and job.exception() is None)
        print(f"\nstopped: {rendered} of {len(frames)} frames rendered, the others not begun",
              file=sys.stderr)
        sys.exit(130)
    pool.shutdown()
    print(f"\n{rendered} of {len(frames)} frames rendered in "
          f"{time.monotonic() - began:.1f} s on {args.threads} threads", file=sys.stderr)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

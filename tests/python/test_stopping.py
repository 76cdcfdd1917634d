"""What stops a render from outside, and what it leaves: Python exiting
while daemon threads render, a cancel event set from another thread,
Module.close() while threads keep rendering, SIGTERM and SIGHUP, Ctrl-C in
the thread-pool example; and what bounds a render of arrays: the memory
limit, threads=, the frames' storage given back. Batches of frames."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tintpick
from conftest import (SOURCE_DIR, WAITING_MODULE, needs_oiio, oiio, picture, wait_for,
                      write_image)

pytestmark = pytest.mark.build_tree


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


class WatchedEvent(threading.Event):
    """A threading.Event that notes when a caller of is_set() saw it set."""

    def __init__(self):
        super().__init__()
        self.seen = threading.Event()

    def is_set(self):
        value = super().is_set()
        if value:
            self.seen.set()
        return value


def cancel_once_waiting(folder):
    """An event set once the waiting module's first render has begun, whose
    gate opens once the package has seen it set; and the thread that does
    it."""
    stop = WatchedEvent()

    def setter():
        wait_for(folder / "gate.waiting")
        stop.set()
        stop.seen.wait(timeout=60)
        (folder / "gate").touch()

    helper = threading.Thread(target=setter)
    helper.start()
    return stop, helper


def sequence(folder, frames=4):
    for f in range(1, frames + 1):
        write_image(folder / f"in.{f:04d}.png", picture(12, 16, 4, np.uint8, seed=f))


EXIT = textwrap.dedent("""
    import sys, threading, numpy as np, tintpick
    waiting = tintpick.Module(sys.argv[1])
    folder = sys.argv[3]
    def work():
        if sys.argv[2] == "render":
            waiting.render(np.zeros((2, 2, 4), np.uint8))
        else:
            waiting.render_file(folder + "/in.%04d.png", folder + "/out.%04d.png", threads=1)
    threading.Thread(target=work, daemon=True).start()
    import time, os
    while not os.path.exists(folder + "/gate.waiting"):
        time.sleep(0.005)
    print("exiting", flush=True)
""")


@needs_oiio
@pytest.mark.parametrize("call", ["render", "render_file"])
def test_python_exits_cleanly_while_a_daemon_thread_renders(tmp_path, call, spawn):
    sequence(tmp_path)
    env = dict(os.environ, TINTPICK_TEST_GATE=str(tmp_path / "gate"))
    child = spawn([sys.executable, "-c", EXIT, WAITING_MODULE, call, str(tmp_path)],
                  env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "exiting"
    time.sleep(0.3)  # the main thread is in Python's exit by now, waiting
    (tmp_path / "gate").touch()
    stdout, stderr = child.communicate(timeout=30)
    assert child.returncode == 0, stderr
    assert "terminate" not in stderr
    assert leftovers(tmp_path) == [], "temporary files were left"
    outputs = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("out"))
    # The frame in flight was finished (and, should exit have begun late on
    # a busy machine, the next ones), each whole.
    if call == "render_file":
        assert outputs and outputs == [f"out.{f:04d}.png" for f in range(1, len(outputs) + 1)]
    else:
        assert outputs == []


@needs_oiio
def test_a_cancel_event_stops_a_render_between_frames(tmp_path, monkeypatch):
    sequence(tmp_path)
    monkeypatch.setenv("TINTPICK_TEST_GATE", str(tmp_path / "gate"))
    waiting = tintpick.Module(WAITING_MODULE)
    stop, helper = cancel_once_waiting(tmp_path)
    with pytest.raises(tintpick.Cancelled) as raised:
        waiting.render_file(tmp_path / "in.%04d.png", tmp_path / "out.%04d.png", threads=1,
                            cancel=stop)
    helper.join()
    assert "cancelled: 1 of 4 frames rendered; no other was started" in str(raised.value)
    assert [f["status"] for f in raised.value.report["frames"]] == \
        ["rendered", "not started", "not started", "not started"]
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("out")) == \
        ["out.0001.png"]
    with pytest.raises(tintpick.Cancelled, match="before it started"):
        tintpick.render(picture(4, 4), cancel=stop)
    # Set before the call: no frame starts, and the report says so of each.
    with pytest.raises(tintpick.Cancelled) as raised:
        tintpick.render_file(tmp_path / "in.%04d.png", tmp_path / "again.%04d.png", cancel=stop)
    assert "cancelled: 0 of 4 frames rendered" in str(raised.value)
    assert [f["status"] for f in raised.value.report["frames"]] == ["not started"] * 4
    assert not any(p.name.startswith("again") for p in tmp_path.iterdir())


@needs_oiio
def test_close_returns_while_threads_keep_rendering(tmp_path, monkeypatch):
    sequence(tmp_path, 6)
    (tmp_path / "gate").touch()
    monkeypatch.setenv("TINTPICK_TEST_GATE", str(tmp_path / "gate"))
    waiting = tintpick.Module(WAITING_MODULE)
    ended = []

    def keep_rendering(files):
        try:
            while True:
                if files:
                    waiting.render_file(tmp_path / "in.%04d.png", tmp_path / f"{files}.%04d.png",
                                        threads=1)
                else:
                    waiting.render(picture(64, 64))
        except tintpick.Error as e:
            ended.append(e)

    threads = [threading.Thread(target=keep_rendering, args=(files,))
               for files in ("", "", "a", "b")]
    for t in threads:
        t.start()
    time.sleep(0.3)
    began = time.monotonic()
    waiting.close()
    took = time.monotonic() - began
    for t in threads:
        t.join(10)
    assert took < 5, f"close() took {took:.1f} s"
    # Each stopped: refused as closed, or (a sequence in flight) cancelled.
    assert len(ended) == 4, ended
    for e in ended:
        assert "is closed" in str(e) or (isinstance(e, tintpick.Cancelled)
                                         and "its Module was closed" in str(e)), e
    assert leftovers(tmp_path) == []


@pytest.fixture(scope="module")
def noise(tmp_path_factory):
    """Ten frames of noise, whose PNG encoding takes a while (a fifth of a
    second a frame), so that a render of them has temporaries open most of
    the time."""
    folder = tmp_path_factory.mktemp("noise")
    frame = picture(1200, 1600)
    for f in range(1, 11):
        write_image(folder / f"in.{f:04d}.png", np.roll(frame, f, axis=1))
    return folder


STOPPED_BY_SIGNAL = textwrap.dedent("""
    import sys, tintpick
    tintpick.render_file(sys.argv[1] + "/in.%04d.png", sys.argv[2] + "/out.%04d.png", threads=2)
""")


@needs_oiio
@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_sigterm_and_sighup_leave_no_temporary_files(tmp_path, noise, stop, spawn):
    child = spawn([sys.executable, "-c", STOPPED_BY_SIGNAL, str(noise), str(tmp_path)],
                  stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not leftovers(tmp_path):  # a frame's output is being written
        assert time.monotonic() < deadline and child.poll() is None
        time.sleep(0.001)
    child.send_signal(stop)
    child.communicate(timeout=30)
    assert child.returncode == -stop, "the process did not end by the signal"
    assert leftovers(tmp_path) == []


# Small frames written by many threads at once: a temporary file is being
# created at almost any moment.
STOPPED_WHILE_CREATING = textwrap.dedent("""
    import concurrent.futures, sys, tintpick
    source, folder = sys.argv[1], sys.argv[2]
    if sys.argv[3] == "sequence":
        tintpick.render_file(source + "/in.%04d.png", folder + "/out.%04d.png", threads=16)
    else:
        def one(t):
            tintpick.render_file(f"{source}/in.{t % 2000 + 1:04d}.png", f"{folder}/out.{t:05d}.png",
                                 threads=1)
        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            list(pool.map(one, range(20000)))
""")


@needs_oiio
def test_a_signal_while_temporaries_are_created_leaves_none_in_tens_of_runs(tmp_path):
    # Once, 1 run in 10 left an empty temporary: a thread created its file
    # after the handler had removed those there were, before the process ended.
    source = tmp_path / "source"
    source.mkdir()
    write_image(source / "in.0001.png", picture(64, 64))
    for f in range(2, 2001):  # more than any run renders before its signal
        os.link(source / "in.0001.png", source / f"in.{f:04d}.png")
    rng = np.random.default_rng(5)
    runs = [(f"{kind}.{n}", kind, (signal.SIGTERM, signal.SIGHUP)[n % 2])
            for n in range(20) for kind in ("sequence", "pool")]
    for batch in range(0, len(runs), 4):
        children, waiting = {}, set()
        try:
            for name, kind, stop in runs[batch:batch + 4]:
                folder = tmp_path / name
                folder.mkdir()
                children[folder] = (stop, subprocess.Popen(
                    [sys.executable, "-c", STOPPED_WHILE_CREATING, str(source), str(folder),
                     kind], stderr=subprocess.PIPE, text=True))
                waiting.add(folder)
            deadline = time.monotonic() + 60
            while waiting:  # each signalled once its first temporary is there
                for folder in sorted(waiting):
                    stop, child = children[folder]
                    assert child.poll() is None, (folder.name, child.poll(), child.stderr.read())
                    if leftovers(folder):
                        time.sleep(rng.uniform(0, 0.03))
                        child.send_signal(stop)
                        waiting.discard(folder)
                assert time.monotonic() < deadline, f"no temporary in {sorted(waiting)}"
                time.sleep(0.001)
        finally:  # none left rendering into the test's folder
            for folder in waiting:
                children[folder][1].kill()
        for folder, (stop, child) in children.items():
            child.communicate(timeout=30)
            assert child.returncode == -stop, (folder.name, child.returncode)
            assert leftovers(folder) == [], folder.name


@needs_oiio
def test_ctrl_c_stops_the_thread_pool_example_after_the_frames_in_flight(tmp_path, noise, spawn):
    # Ctrl-C comes when the first frame is written, with others in flight
    # and most not begun.
    child = spawn([sys.executable, os.path.join(SOURCE_DIR, "examples", "python", "frame_range.py"),
                   str(noise / "in.%04d.png"), "out.%04d.png", "1", "10", "--threads", "2"],
                  cwd=tmp_path, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not any(p.name.startswith("out") for p in tmp_path.iterdir()):
        assert time.monotonic() < deadline and child.poll() is None
        time.sleep(0.002)
    child.send_signal(signal.SIGINT)
    _, stderr = child.communicate(timeout=60)
    assert child.returncode == 130, stderr
    outputs = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("out"))
    assert f"stopped: {len(outputs)} of 10 frames rendered, the others not begun" in stderr
    assert 1 <= len(outputs) <= 4, outputs   # the one written and those in flight
    assert leftovers(tmp_path) == []
    for name in outputs:   # each whole
        assert oiio.ImageInput.open(str(tmp_path / name)).read_image() is not None, name


# --- memory and threads -----------------------------------------------------------

HUGE = textwrap.dedent("""
    import resource, numpy as np, tintpick
    # Should the check fail, what the render maps fails here too, rather
    # than filling the machine.
    resource.setrlimit(resource.RLIMIT_AS, (48 << 30, 48 << 30))
    pixels = np.zeros((60000, 60000, 4), np.uint8)   # untouched: not resident
    try:
        tintpick.render(pixels)
    except MemoryError as e:
        print(e)
""")


def huge_array_is_refused():
    run = subprocess.run([sys.executable, "-c", HUGE], capture_output=True, text=True,
                         timeout=120, env={k: v for k, v in os.environ.items()
                                           if k != "TINTPICK_MEMORY_LIMIT"})
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("rendering needs 40 GiB (2 frames of 13 GiB at 8 bits a channel "
                                 "and the result array of 13 GiB), more than the default memory "
                                 "limit of "), run.stdout
    assert "this process holds; give memory_limit= (or set TINTPICK_MEMORY_LIMIT)" in run.stdout


def test_a_render_the_memory_limit_cannot_hold_is_a_memory_error_before_it_allocates(tmp_path):
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # its shadow memory needs room
        huge_array_is_refused()
    pixels = picture(1000, 1000)
    out = np.zeros_like(pixels)
    held = [int(l.split()[1]) * 1024 for l in open("/proc/self/status")
            if l.startswith("VmRSS")][0]
    for given in (dict(memory_limit=held + (4 << 20)), dict()):
        if not given:
            os.environ["TINTPICK_MEMORY_LIMIT"] = str(held + (4 << 20))
        try:
            with pytest.raises(MemoryError, match=r"needs 7.6 MiB \(2 frames of 3.8 MiB at 8 bits "
                                                  r"a channel\), more than "
                                                  + ("memory_limit" if given else
                                                     "TINTPICK_MEMORY_LIMIT")):
                tintpick.render(pixels, out=out, **given)
        finally:
            os.environ.pop("TINTPICK_MEMORY_LIMIT", None)
        assert not out.any(), "out was written"
    tintpick.render(pixels, out=out, memory_limit=held + (64 << 20))
    assert out.any()


def test_threads_bound_a_render_and_are_checked(capfd):
    pixels = picture(600, 800)
    batch = np.stack([pixels] * 3)
    controls = dict(point=(300, 200), radius=30, mode="all", blend=0.5)
    expected = tintpick.render(pixels, **controls)
    # Any number from 1: more than the CPUs are as many as those (2^24 once
    # crashed the render, 64 had its thread library warn on stderr, 2^32
    # was a TypeError printing the whole array).
    for threads in (1, 3, 64, 2**24, 2**31 - 1, 2**32, 2**64, np.int64(2)):
        np.testing.assert_array_equal(tintpick.render(pixels, threads=threads, **controls),
                                      expected, err_msg=str(threads))
        np.testing.assert_array_equal(tintpick.render(batch, threads=threads, **controls)[2],
                                      expected, err_msg=str(threads))
    assert capfd.readouterr().err == ""
    for wrong, error in [(0, ValueError), (-1, ValueError), (1.5, TypeError), (True, TypeError),
                         ("2", TypeError), ("x", TypeError)]:
        with pytest.raises(error, match="threads takes a whole number from 1") as raised:
            tintpick.render(pixels, threads=wrong)
        assert len(str(raised.value)) < 100, str(raised.value)
    with pytest.raises(TypeError, match=r"cancel takes a threading.Event \(anything with "
                                        r"is_set\(\)\); got bool True"):
        tintpick.render(pixels, cancel=True)
    with pytest.raises(TypeError, match="cancel takes a threading.Event"):
        tintpick.render_file("in.png", "out.png", cancel="soon")


FREED = textwrap.dedent("""
    import concurrent.futures, numpy as np, tintpick
    def resident():
        return int([l.split()[1] for l in open("/proc/self/status") if l.startswith("VmRSS")][0])
    frames = [np.full((1080, 1920, 4), i, np.uint8) for i in range(8)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda f: tintpick.render(f, point=(5, 5), blend=0.5), frames * 2))
    before = resident()
    tintpick.free_memory()
    print(before, resident())
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer's allocator keeps freed memory on purpose")
def test_free_memory_gives_back_the_frames_a_thread_pool_left():
    run = subprocess.run([sys.executable, "-W", "ignore", "-c", FREED], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    before, after = map(int, run.stdout.split())
    # Two 8 MB frames for each render that ran at once, at least two at once.
    assert before - after > 30 * 1024, (before, after)


# --- batches ----------------------------------------------------------------------

@pytest.mark.parametrize("channels", [4, 3, 2, 1])
def test_a_batch_renders_each_frame_as_alone_with_controls_fixed_or_per_frame(channels):
    frames = [picture(20, 30, channels, np.uint8, seed) for seed in range(5)]
    batch = np.stack([f if f.ndim == 3 else f[..., np.newaxis] for f in frames])
    points = [(2 + 5 * t, 3 + 2 * t) for t in range(5)]
    radii = np.array([3, 4, 5, 6, 7], np.float64)
    result = tintpick.render(batch, point=points, radius=radii, mode="all", blend=0.25)
    assert result.shape == batch.shape and result.dtype == batch.dtype
    for t, frame in enumerate(batch):
        np.testing.assert_array_equal(
            result[t], tintpick.render(frame, point=points[t], radius=radii[t], mode="all",
                                       blend=0.25), err_msg=f"frame {t}")

    out = np.zeros_like(batch)[:, ::-1]   # strided
    assert tintpick.render(batch, out=out, point=(4, 4), radius=[3] * 5) is out
    for t, frame in enumerate(batch):
        np.testing.assert_array_equal(out[t], tintpick.render(frame, point=(4, 4), radius=3))


def _frames_along(storage, start, count=6):
    """`count` frames of `storage`'s shape from `start` frames into it (a
    fraction starts within a frame)."""
    frame = storage[0].nbytes
    flat = storage.reshape(-1)
    begin = int(start * frame)
    return flat[begin:begin + count * frame].reshape((count,) + storage.shape[1:])


# (pixels, out) as views of one storage of 7 frames of 10 x 12 RGBA.
OVERLAPS = {
    "itself": lambda s: (s[:6], s[:6]),
    "reversed": lambda s: (s[:6], s[:6][::-1]),
    "one frame along": lambda s: (s[:6], s[1:]),
    "one frame back": lambda s: (s[1:], s[:6]),
    "half a frame along": lambda s: (_frames_along(s, 0), _frames_along(s, 0.5)),
    "a row along": lambda s: (s[:6, :9], s[:6, 1:]),
    "interleaved, itself": lambda s: (s.reshape(10, 7, 12, 4).transpose(1, 0, 2, 3),) * 2,
    "interleaved, reversed": lambda s: (s.reshape(10, 7, 12, 4).transpose(1, 0, 2, 3),
                                        s.reshape(10, 7, 12, 4).transpose(1, 0, 2, 3)[::-1]),
}


@pytest.mark.parametrize("threads", [1, None])
@pytest.mark.parametrize("overlap", OVERLAPS)
def test_a_batch_whose_out_overlaps_its_pixels_renders_as_into_a_new_array(overlap, threads):
    storage = np.stack([picture(10, 12, 4, np.uint8, seed) for seed in range(7)])
    pixels, out = OVERLAPS[overlap](storage)
    controls = dict(point=[(1 + t, 2 + t) for t in range(len(pixels))], radius=3, blend=0.3)
    expected = tintpick.render(pixels.copy(), **controls)
    assert tintpick.render(pixels, out=out, threads=threads, **controls) is out
    np.testing.assert_array_equal(out, expected)


def test_a_batch_names_the_frame_of_each_warning_and_error():
    batch = np.zeros((3, 8, 8, 4), np.uint8)
    with pytest.warns(tintpick.RenderWarning, match=r"^frame 2: the sample disc at 50.00,50.00"):
        tintpick.render(batch, point=[(2, 2), (3, 3), (50, 50)])
    with pytest.raises(ValueError, match=r"'Sample Radius' \(radius\) gives 2 values for 3 "
                                         r"frames; give one value, or one a frame"):
        tintpick.render(batch, radius=[4, 5])
    with pytest.raises(ValueError, match=r"^frame 1: 'Sample Radius' \(radius\) must be between"):
        tintpick.render(batch, radius=[4, 500, 5])
    with pytest.raises(ValueError, match=r"a batch holds 1 frame or more"):
        tintpick.render(np.zeros((0, 8, 8, 4), np.uint8))


def test_a_cancelled_batch_starts_no_new_frame(tmp_path, monkeypatch):
    monkeypatch.setenv("TINTPICK_TEST_GATE", str(tmp_path / "gate"))
    waiting = tintpick.Module(WAITING_MODULE)
    stop, helper = cancel_once_waiting(tmp_path)
    batch = np.stack([picture(6, 6, 4, np.uint8, seed) for seed in range(6)])
    out = np.zeros_like(batch)
    with pytest.raises(tintpick.Cancelled) as raised:
        waiting.render(batch, out=out, threads=1, cancel=stop)
    helper.join()
    assert raised.value.frames == 1
    np.testing.assert_array_equal(out[0], batch[0])
    assert not out[1:].any()

"""tintpick.render_file: the command's own pipeline, its files and report,
its failures and usage errors, and stopping between frames."""

import concurrent.futures
import errno
import os
import pickle
import re
import signal
import subprocess
import sys
import textwrap
import threading
import warnings

import numpy as np
import pytest

import tintpick
from conftest import (DEADLINE, WAITING_MODULE, needs_oiio, oiio, picture, run_tool, wait_for,
                      write_image)

pytestmark = [needs_oiio, pytest.mark.build_tree]


def comparable(report):
    """A report without what differs from run to run and process to process."""
    report = dict(report)
    # framesInFlight too: whether a second frame starts before the first is
    # written depends on how the threads are scheduled.
    for key in ("elapsedMs", "module", "memoryLimit", "memoryBeforeFrames", "memoryPeak",
                "framesInFlight"):
        report.pop(key)
    report["frames"] = [{k: v for k, v in f.items() if k != "timings"} for f in report["frames"]]
    return report


def write_exr_with_extras(path):
    """Colour, alpha, a float Z and attributes the effect does not touch."""
    pixels = picture(19, 26, 4, np.float32)
    pixels[..., :3] *= pixels[..., 3:]
    z = np.linspace(1, 100, 19 * 26, dtype=np.float32).reshape(19, 26, 1)
    spec = oiio.ImageSpec(26, 19, 5, "half")
    spec.channelnames = ("R", "G", "B", "A", "Z")
    spec.channelformats = (oiio.HALF,) * 4 + (oiio.FLOAT,)
    spec.alpha_channel, spec.z_channel = 3, 4
    spec.attribute("Artist", "the lighting department")
    spec.attribute("shot:take", 7)
    out = oiio.ImageOutput.create(str(path))
    assert out.open(str(path), spec), oiio.geterror()
    assert out.write_image(np.concatenate([pixels, z], axis=-1)), out.geterror()
    out.close()


@pytest.mark.parametrize("kind", ["png", "exr"])
def test_the_file_and_report_are_the_commands(tmp_path, kind):
    source = tmp_path / f"in.{kind}"
    if kind == "png":
        write_image(source, picture(21, 34, 4, np.uint16))
    else:
        write_exr_with_extras(source)
    controls = dict(point=(8, 6), radius=7, mode="all-premultiplied", maintain_alpha=True,
                    blend=0.25)
    expected = run_tool("render", source, tmp_path / f"cmd.{kind}", "--json", "--point", "8,6",
                        "--radius", "7", "--mode", "all-premultiplied", "--maintain-alpha",
                        "--blend", "0.25")
    report = tintpick.render_file(source, tmp_path / f"py.{kind}", **controls)
    assert (tmp_path / f"py.{kind}").read_bytes() == (tmp_path / f"cmd.{kind}").read_bytes()
    for r in (report, expected):
        r["frames"][0]["output"] = os.path.basename(r["frames"][0]["output"]).split(".", 1)[1]
    assert comparable(report) == comparable(expected)


def test_each_part_of_a_multi_part_file_renders_as_the_command_renders_it(tmp_path):
    source = tmp_path / "parts.exr"
    specs = []
    for name in ("beauty", "matte"):
        spec = oiio.ImageSpec(16, 12, 4, "half")
        spec.attribute("name", name)
        specs.append(spec)
    out = oiio.ImageOutput.create(str(source))
    assert out.open(str(source), tuple(specs)), oiio.geterror()
    for i, spec in enumerate(specs):
        if i:
            assert out.open(str(source), spec, "AppendSubimage"), out.geterror()
        pixels = picture(12, 16, 4, np.float32, seed=i)
        pixels[..., :3] *= pixels[..., 3:]
        assert out.write_image(pixels), out.geterror()
    out.close()

    def both(part):
        run_tool("render", source, tmp_path / f"cmd-{part}.exr", "--part", part, "--radius", "4",
                 "--point", "8,6")
        return tintpick.render_file(source, tmp_path / f"py-{part}.exr", part=part, radius=4,
                                    point=(8, 6))

    # From two threads at once, one for each part.
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        reports = dict(zip(("matte", "0"), pool.map(both, ("matte", "0"))))
    assert reports["matte"]["frames"][0]["part"] == {"index": 1, "name": "matte", "parts": 2}
    for part in ("matte", "0"):
        assert (tmp_path / f"py-{part}.exr").read_bytes() == \
            (tmp_path / f"cmd-{part}.exr").read_bytes(), part
    with pytest.raises(tintpick.FileError,
                       match=r"it has no part 'grade' \(part=\); its parts are"):
        tintpick.render_file(source, tmp_path / "py-grade.exr", part="grade")


def write_sequence(folder, frames):
    for f in frames:
        write_image(folder / f"in.{f:04d}.png", picture(12, 16, 4, np.uint8, seed=f))


def test_a_sequence_renders_as_the_command_renders_it(tmp_path):
    write_sequence(tmp_path, range(1, 6))
    expected = run_tool("render", tmp_path / "in.%04d.png", tmp_path / "cmd.####.png",
                        "--frames", "1-5x2", "--threads", "2", "--json", "--radius", "3",
                        "--point", "8,6")
    report = tintpick.render_file(tmp_path / "in.%04d.png", tmp_path / "py.####.png",
                                  frames="1-5x2", threads=2, radius=3, point=(8, 6))
    for f in (1, 3, 5):
        assert (tmp_path / f"py.{f:04d}.png").read_bytes() == \
            (tmp_path / f"cmd.{f:04d}.png").read_bytes()
    assert not (tmp_path / "py.0002.png").exists()
    for r in (report, expected):
        for frame in r["frames"]:
            frame["output"] = os.path.basename(frame["output"]).split(".", 1)[1]
    assert comparable(report) == comparable(expected)


def test_a_failed_frame_is_named_and_the_others_still_render(tmp_path):
    write_sequence(tmp_path, [1, 3])
    with pytest.raises(tintpick.FileError) as raised:
        tintpick.render_file(tmp_path / "in.%04d.png", tmp_path / "out.%04d.png",
                             frames="1-3", point=(8, 6))
    assert f"frame 2: {tmp_path}/in.0002.png: cannot read" in str(raised.value)
    report = raised.value.report
    assert [f["status"] for f in report["frames"]] == ["rendered", "failed", "rendered"]
    assert (report["succeeded"], report["failed"]) == (2, 1)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("out")) == \
        ["out.0001.png", "out.0003.png"]


def test_an_unreadable_file_is_a_file_error_naming_it_once(tmp_path):
    write_image(tmp_path / "in.png", picture(30, 30))
    whole = (tmp_path / "in.png").read_bytes()
    (tmp_path / "in.png").write_bytes(whole[: len(whole) // 2])
    with pytest.raises(tintpick.FileError) as raised:
        tintpick.render_file(tmp_path / "in.png", tmp_path / "out.png")
    message = str(raised.value)
    assert message.startswith(f"{tmp_path}/in.png: cannot read: the file ends early")
    assert message.count("in.png") == 1
    assert raised.value.report["frames"][0]["error"] == str(raised.value)
    assert not (tmp_path / "out.png").exists()


def test_file_errors_are_the_oserrors_python_raises_for_them(tmp_path):
    write_image(tmp_path / "in.0001.png", picture(8, 8))
    (tmp_path / "folder.png").mkdir()
    whole = (tmp_path / "in.0001.png").read_bytes()
    (tmp_path / "cut.png").write_bytes(whole[: len(whole) // 2])
    cases = [
        ("missing.png", FileNotFoundError, errno.ENOENT, "missing.png"),
        ("folder.png", IsADirectoryError, errno.EISDIR, "folder.png"),
        # Frames 1 and 3 of 1-3: the one missing frame gives the reason.
        ("in.%04d.png", FileNotFoundError, errno.ENOENT, "in.0002.png"),
        ("cut.png", None, None, "cut.png"),  # no reason of the system's
    ]
    for name, kind, number, named in cases:
        with pytest.raises(tintpick.FileError) as raised:
            tintpick.render_file(tmp_path / name, tmp_path / "out.%04d.png"
                                 if "%" in name else tmp_path / "out.png",
                                 frames="1-2" if "%" in name else None)
        error = raised.value
        assert isinstance(error, OSError), name
        if kind:
            assert isinstance(error, kind), (name, type(error).__mro__)
        else:
            assert type(error) is tintpick.FileError, name
        assert (error.errno, error.filename) == (number, str(tmp_path / named)), name
        assert str(error).startswith(("frame 2: " if "%" in name else "") + str(tmp_path / name
                                     .replace("%04d", "0002"))), str(error)
        # Handed back whole from a process pool's worker.
        copy = pickle.loads(pickle.dumps(error))
        assert (type(copy), str(copy), copy.errno, copy.filename, copy.report) == \
            (type(error), str(error), error.errno, error.filename, error.report)


def test_names_are_taken_as_pythons_file_functions_take_them(tmp_path):
    """A name from os.listdir that is not UTF-8 (a Latin-1 'é'), as str with
    its surrogate escape, as bytes and as a Path: each renders, its report
    names the files as os.fsdecode does, and errors name them the same way."""
    write_image(tmp_path / "in.png", picture(8, 8))
    os.rename(tmp_path / "in.png", os.path.join(os.fsencode(tmp_path), b"caf\xe9.png"))
    (listed,) = os.listdir(tmp_path)
    assert listed == "caf\udce9.png"
    source = tmp_path / listed
    for given, output in [(str(source), str(tmp_path / "a\udcff.png")),
                          (os.fsencode(source), os.fsencode(tmp_path) + b"/b\xff.png"),
                          (source, tmp_path / "c\udcff.png")]:
        report = tintpick.render_file(given, output)
        frame = report["frames"][0]
        assert (frame["input"], frame["output"]) == (str(source), os.fsdecode(output))
        assert os.path.isfile(os.fsencode(output))
    with pytest.raises(FileNotFoundError) as raised:
        tintpick.render_file(tmp_path / "gone\udce9.png", tmp_path / "out.png")
    assert raised.value.filename == str(tmp_path / "gone\udce9.png")
    with pytest.raises(ValueError, match="the folder '.*none\udce9' does not exist"):
        tintpick.render_file(source, tmp_path / "none\udce9" / "out.png")


def test_a_replaced_output_keeps_its_mode_and_owner(tmp_path):
    write_image(tmp_path / "in.png", picture(8, 8))
    kept = tmp_path / "kept.png"
    kept.write_bytes(b"old")
    kept.chmod(0o600)
    owner = (os.getuid(), os.getgid())
    if os.geteuid() == 0:  # a file of another user's, rendered over by root
        owner = (65534, 65534)
        os.chown(kept, *owner)
        kept.chmod(0o640)
    mode = kept.stat().st_mode
    tintpick.render_file(tmp_path / "in.png", kept)
    after = kept.stat()
    assert kept.read_bytes()[:4] == b"\x89PNG"
    assert (after.st_mode, after.st_uid, after.st_gid) == (mode, *owner)


def test_existing_outputs_are_skipped_when_asked(tmp_path):
    write_sequence(tmp_path, [1, 2])
    (tmp_path / "out.0001.png").write_bytes(b"kept")
    report = tintpick.render_file(tmp_path / "in.%04d.png", tmp_path / "out.%04d.png",
                                  no_overwrite=True, point=(8, 6))
    assert [f["status"] for f in report["frames"]] == ["skipped", "rendered"]
    assert (tmp_path / "out.0001.png").read_bytes() == b"kept"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer's allocator keeps freed memory on purpose")
def test_the_frames_in_flight_are_as_many_as_the_memory_limit_holds(tmp_path):
    frame = np.empty((2000, 2000, 4), np.uint8)
    frame[...] = (200, 100, 50, 128)
    write_image(tmp_path / "in.0001.png", frame)
    for f in range(2, 5):
        (tmp_path / f"in.{f:04d}.png").write_bytes((tmp_path / "in.0001.png").read_bytes())
    sequence = (tmp_path / "in.%04d.png", tmp_path / "out.%04d.png")
    free = tintpick.render_file(*sequence, threads=4, point=(10, 10))
    assert free["framesInFlight"] > 1
    need = max(f["memoryNeed"] for f in free["frames"])
    # Room for one frame, not two, beside what the process holds now (which
    # may move by some megabytes before the render measures it).
    held = [int(line.split()[1]) * 1024 for line in open("/proc/self/status")
            if line.startswith("VmRSS")][0]
    # The command's note of it is a warning here.
    with pytest.warns(tintpick.RenderWarning, match=r"^1 frame at once, not 4: a frame takes up "
                                                    r"to .* and memory_limit .* leaves .* for "
                                                    r"frames$"):
        limited = tintpick.render_file(*sequence, threads=4, point=(10, 10),
                                       memory_limit=held + need * 17 // 10)
    assert (limited["framesInFlight"], limited["succeeded"]) == (1, 4)


# A limit given while another call runs is said not to be kept; no limit
# given (the default, worked out anew from the memory free at each call) is
# nothing to say.
@pytest.mark.parametrize("first,second,said", [
    ("2G", "1G", r"^memory_limit 1.0 GiB is not the one kept: renders running at once share "
                 r"one budget, the first one's, memory_limit 2.0 GiB$"),
    (None, None, None),
    ("2G", None, None),
])
def test_a_second_memory_limit_while_another_render_runs_is_said_not_to_be_kept(
        tmp_path, monkeypatch, first, second, said):
    monkeypatch.setenv("TINTPICK_TEST_GATE", str(tmp_path / "gate"))
    monkeypatch.delenv("TINTPICK_MEMORY_LIMIT", raising=False)
    waiting = tintpick.Module(WAITING_MODULE)
    for name in ("a", "b"):
        write_image(tmp_path / f"{name}.png", picture(8, 8))
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        running = pool.submit(waiting.render_file, tmp_path / "a.png", tmp_path / "a.out.png",
                              memory_limit=first)
        wait_for(tmp_path / "gate.waiting")
        # The second render waits for the first's frame, so nothing of it
        # shows until the gate opens: time enough for it to begin, on a busy
        # machine too.
        threading.Timer(1.5, (tmp_path / "gate").touch).start()
        with warnings.catch_warnings(record=True) as given:
            warnings.simplefilter("always")
            waiting.render_file(tmp_path / "b.png", tmp_path / "b.out.png", memory_limit=second)
        assert running.result()["succeeded"] == 1
    told = [str(w.message) for w in given if "not the one kept" in str(w.message)]
    if said is None:
        assert told == []
    else:
        assert len(told) == 1 and re.match(said, told[0]), told


def test_the_frames_of_a_pattern_missing_on_disk_are_a_warning(tmp_path):
    write_sequence(tmp_path, [1, 2, 4])
    with pytest.warns(tintpick.RenderWarning,
                      match=r"^frames 1-2,4 of '.*in.%04d.png' are on disk; missing: 3$"):
        report = tintpick.render_file(tmp_path / "in.%04d.png", tmp_path / "out.%04d.png",
                                      point=(8, 6))
    assert report["succeeded"] == 3
    with pytest.raises(ValueError, match=r"^frames='3-1': the range 3-1 runs backwards"):
        tintpick.render_file(tmp_path / "in.%04d.png", tmp_path / "out.%04d.png", frames="3-1")


@pytest.mark.parametrize("where", ["command", "python"])
def test_a_part_asked_of_a_file_without_parts_is_said_to_be_left_aside(tmp_path, where):
    write_image(tmp_path / "in.png", picture(8, 8))
    said = "in.png: it is a png file, which has no parts: the part asked for ('1') is left " \
           "aside, the picture read whole"
    if where == "command":
        run = run_tool("render", tmp_path / "in.png", tmp_path / "out.png", "--part", 1,
                       "--point", "3,3")
        assert said in run.stderr
    else:
        with pytest.warns(tintpick.RenderWarning) as said_in_python:
            tintpick.render_file(tmp_path / "in.png", tmp_path / "out.png", part=1, point=(3, 3))
        assert [str(w.message).endswith(said) for w in said_in_python] == [True]
    assert (tmp_path / "out.png").exists()


@pytest.mark.parametrize("output,arguments,message", [
    ("in.png", {}, "is the input"),
    ("out.xyz", {}, "out.xyz: cannot write"),
    ("missing/out.png", {}, "missing/out.png: cannot write"),
    ("out.png", dict(radius=0.1), "'Sample Radius' (radius) must be between 0.5 and 200.0"),
    ("out.png", dict(depth="12"), "depth takes 'same', '8', '16', 'half' or 'float'"),
    ("out.png", dict(frames="1-3"), "frames= needs frame patterns"),
    ("out.%04d.png", {}, "write %# for a '#' and %% for a '%' in a name (frames= renders the "
                         "input as a frame pattern)"),
    ("out.jpg", dict(depth="float"), "jpeg files hold no float samples"),
    ("out.png", dict(memory_limit="lots"), "memory_limit 'lots': expected a size such as 600M"),
    ("out.png", dict(memory_limit=1000),
     "memory_limit 1000 bytes is no more than tintpick holds before reading a frame"),
])
def test_usage_errors_are_value_errors_and_write_nothing(tmp_path, output, arguments, message):
    write_image(tmp_path / "in.png", picture(8, 8))
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(ValueError) as raised:
        tintpick.render_file(tmp_path / "in.png", tmp_path / output, **arguments)
    assert message in str(raised.value)
    assert "--" not in str(raised.value)  # render_file's arguments, not the command's options
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_what_changed_on_the_way_is_a_warning(tmp_path):
    write_image(tmp_path / "in.png", picture(8, 8))
    with pytest.warns(tintpick.RenderWarning,
                      match="in.png: jpeg files hold no alpha: the result's alpha is left out"):
        report = tintpick.render_file(tmp_path / "in.png", tmp_path / "out.jpg",
                                      maintain_alpha=True)
    assert report["succeeded"] == 1


PEAK = textwrap.dedent("""
    import sys, tintpick
    tintpick.render_file(sys.argv[1] + "/in.%04d.png", sys.argv[1] + "/out.%04d.png",
                         frames=sys.argv[2], threads=1, point=(100, 100), blend=0.5)
    print([l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM")][0])
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer's allocator keeps freed memory on purpose")
def test_memory_is_bounded_by_the_frames_in_flight_not_the_sequence(tmp_path):
    frame = np.empty((2000, 2000, 4), np.uint8)
    frame[...] = (200, 100, 50, 128)
    write_image(tmp_path / "in.0001.png", frame)
    for f in range(2, 11):
        (tmp_path / f"in.{f:04d}.png").write_bytes((tmp_path / "in.0001.png").read_bytes())
    peak = {}
    for frames in ("1-2", "1-10"):
        run = subprocess.run([sys.executable, "-c", PEAK, str(tmp_path), frames],
                             capture_output=True, text=True, timeout=DEADLINE)
        assert run.returncode == 0, run.stderr
        peak[frames] = int(run.stdout)
    # A 2000 x 2000 frame is 16 MB a buffer; ten frames leaving even one
    # behind each would add 100 MB or more.
    assert peak["1-10"] < peak["1-2"] + 24 * 1024, peak


LIMITED = textwrap.dedent("""
    import sys, tintpick
    report = tintpick.render_file(sys.argv[1] + "/in.%04d.png", sys.argv[1] + "/py.%04d.png",
                                  threads=12, memory_limit=sys.argv[2], point=(100, 100),
                                  blend=0.5)
    peak = [l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM")][0]
    print(int(peak) * 1024, report["framesInFlight"])
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer's allocator keeps freed memory on purpose")
def test_the_process_stays_within_the_memory_limit_as_the_command_does(tmp_path):
    # Noise, so that the codec's buffers are as large as a real frame's.
    frame = np.random.default_rng(3).integers(0, 256, (1080, 1600, 4), np.uint8)
    write_image(tmp_path / "in.0001.png", frame)
    for f in range(2, 41):
        (tmp_path / f"in.{f:04d}.png").write_bytes((tmp_path / "in.0001.png").read_bytes())
    limit = 120 << 20
    run = subprocess.run([sys.executable, "-c", LIMITED, str(tmp_path), str(limit)],
                         capture_output=True, text=True, timeout=DEADLINE)
    assert run.returncode == 0, run.stderr
    peak, in_flight = map(int, run.stdout.split())
    command = run_tool("render", tmp_path / "in.%04d.png", tmp_path / "cmd.%04d.png",
                       "--threads", 12, "--memory-limit", limit, "--point", "100,100",
                       "--blend", 0.5, "--json")
    figures = (f"Python's peak {peak >> 20} MiB ({in_flight} frames at once), the command's "
               f"{command['memoryPeak'] >> 20} MiB ({command['framesInFlight']} at once), limit "
               f"{limit >> 20} MiB")
    # Once, the heap kept the frames' codec buffers: Python's peak was
    # 190 to 210 MiB, the command's under 100.
    assert in_flight > 1 and peak <= limit and command["memoryPeak"] <= limit, figures


# Python's own Ctrl-C handler, which also leaves a file once it has run: the
# package has seen the signal.
STOPPED = textwrap.dedent("""
    import pathlib, signal, sys, tintpick
    def interrupted(number, frame):
        pathlib.Path(sys.argv[2], "interrupt.seen").touch()
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, interrupted)
    waiting = tintpick.Module(sys.argv[1])
    try:
        waiting.render_file(sys.argv[2] + "/in.%04d.png", sys.argv[2] + "/out.%04d.png",
                            frames="1-4", threads=1)
    except KeyboardInterrupt:
        print("stopped")
""")


def test_ctrl_c_stops_a_sequence_after_the_frame_in_flight(tmp_path, spawn):
    write_sequence(tmp_path, range(1, 5))
    gate = tmp_path / "gate"
    env = dict(os.environ, TINTPICK_TEST_GATE=str(gate))
    child = spawn([sys.executable, "-c", STOPPED, WAITING_MODULE, str(tmp_path)],
                  env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for(tmp_path / "gate.waiting", child)
    child.send_signal(signal.SIGINT)
    # The frame in flight goes on until the package has seen the signal.
    wait_for(tmp_path / "interrupt.seen", child)
    gate.touch()
    stdout, stderr = child.communicate(timeout=30)
    assert stdout.strip() == "stopped", stderr
    # The frame in flight was finished and renamed into place; no other began.
    assert (tmp_path / "gate.waiting").read_text() == "render\n"
    assert sorted(p.name for p in tmp_path.iterdir() if "out" in p.name) == ["out.0001.png"]

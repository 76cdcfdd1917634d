"""The examples in examples/python/, run as a user runs them, against the
command on the same files."""

import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import (DEADLINE, SOURCE_DIR, needs_oiio, oiio, picture, read_image, run_tool,
                      write_image)

pytestmark = [needs_oiio, pytest.mark.build_tree]

EXAMPLES = os.path.join(SOURCE_DIR, "examples", "python")


def run_example(name, *args, cwd):
    run = subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *map(str, args)],
                         cwd=cwd, capture_output=True, text=True, timeout=DEADLINE)
    assert run.returncode == 0, run.stderr
    return run


def test_the_exr_plate_example_gives_the_commands_picture_and_keeps_the_depth(tmp_path):
    colour = picture(17, 29, 4, np.float32)
    colour[..., :3] *= colour[..., 3:]
    depth = np.linspace(1, 50, 17 * 29, dtype=np.float16).astype(np.float32).reshape(17, 29, 1)
    spec = oiio.ImageSpec(29, 17, 5, "half")
    spec.channelnames = ("R", "G", "B", "A", "Z")
    spec.alpha_channel = 3
    out = oiio.ImageOutput.create(str(tmp_path / "plate.exr"))
    out.open(str(tmp_path / "plate.exr"), spec)
    out.write_image(np.concatenate([colour, depth], axis=-1))
    out.close()

    run_example("exr_plate.py", "plate.exr", "tint.exr", "--point", "9,4", "--radius", "6",
                "--mode", "all", "--blend", "0.25", cwd=tmp_path)
    run_tool("render", tmp_path / "plate.exr", tmp_path / "cmd.exr", "--point", "9,4",
             "--radius", "6", "--mode", "all", "--blend", "0.25")
    tinted, expected = read_image(tmp_path / "tint.exr", np.float32), \
        read_image(tmp_path / "cmd.exr", np.float32)
    assert tinted.shape == expected.shape == (17, 29, 5)
    assert tinted.tobytes() == expected.tobytes()
    assert (tinted[..., 4:] == depth).all()


def test_the_exr_plate_example_overwrites_no_plate_and_says_why_it_cannot_write(tmp_path):
    write_image(tmp_path / "plate.exr", picture(6, 8, 4, np.float32))
    before = (tmp_path / "plate.exr").read_bytes()
    for output, said in [("plate.exr", "is the plate itself; refusing to overwrite it"),
                         ("missing/tint.exr", f"cannot write missing/tint.exr: the folder "
                                              f"{tmp_path}/missing does not exist")]:
        run = subprocess.run([sys.executable, os.path.join(EXAMPLES, "exr_plate.py"),
                              "plate.exr", output], cwd=tmp_path, capture_output=True, text=True)
        assert run.returncode == 1 and said in run.stderr, run.stderr
    assert (tmp_path / "plate.exr").read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["plate.exr"]


def test_the_frame_range_example_renders_the_commands_keyframed_frames(tmp_path):
    for f in range(1, 5):
        write_image(tmp_path / f"in.{f:04d}.png", picture(14, 20, 4, np.uint8, seed=f))
    run_example("frame_range.py", "in.%04d.png", "py.%04d.png", 1, 4, "--from", "0,0",
                "--to", "18,9", "--radius", "5", "--threads", "3", cwd=tmp_path)
    run_tool("render", tmp_path / "in.%04d.png", tmp_path / "cmd.%04d.png", "--frames", "1-4",
             "--point", "1:0,0;4:18,9", "--radius", "5")
    for f in range(1, 5):
        assert (tmp_path / f"py.{f:04d}.png").read_bytes() == \
            (tmp_path / f"cmd.{f:04d}.png").read_bytes(), f"frame {f}"

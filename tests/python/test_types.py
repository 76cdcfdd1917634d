"""The package's type information: the stub agrees with the package (mypy's
stubtest), and code that uses it is checked as a type checker checks it,
wrong calls caught (mypy, Debian's)."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import tintpick

try:
    import mypy  # noqa: F401
except ImportError:  # pragma: no cover - set up by scripts/setup.sh
    mypy = None

pytestmark = pytest.mark.skipif(mypy is None, reason="mypy (Debian's mypy) is not installed")

PACKAGE = os.path.dirname(tintpick.__file__)


def run_mypy(tmp_path, *args):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(PACKAGE), MYPY_CACHE_DIR=str(tmp_path / "cache"))
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)


def test_the_stub_agrees_with_the_package(tmp_path):
    assert os.path.isfile(os.path.join(PACKAGE, "py.typed"))
    assert os.path.isfile(os.path.join(PACKAGE, "__init__.pyi"))
    run = run_mypy(tmp_path, "mypy.stubtest", "tintpick")
    assert run.returncode == 0, run.stdout + run.stderr


USES = textwrap.dedent("""
    import numpy as np
    import numpy.typing as npt
    import tintpick

    pixels: npt.NDArray[np.uint8] = np.zeros((4, 4, 4), np.uint8)
    tinted: npt.NDArray[np.float64] = tintpick.render(pixels / 255, point="center", mode="all")
    into = np.empty_like(pixels)
    same: npt.NDArray[np.uint8] = tintpick.render(pixels, out=into, blend=0.5)
    view: memoryview = tintpick.render(pixels, out=memoryview(bytearray(64)).cast("B", (4, 4, 4)))
    report = tintpick.render_file("in.png", "out.png", radius=40.0, frames="1-10")
    failed: int = report["failed"]
    with tintpick.Module() as module:
        names = [c.keyword for c in module.controls]
        module.render(pixels, {"Sample Radius": 25, 3: "all"}, sample_point=(1, 2))
    try:
        tintpick.render_file("in.png", "out.png")
    except FileNotFoundError as e:
        print(e.filename)
    except tintpick.FileError as e:
        print(e.report)
    print(tintpick.__version__.split("."), names, tinted, same, view, failed)
""")

MISTAKES = textwrap.dedent("""
    import numpy as np
    import tintpick

    pixels = np.zeros((4, 4, 4), np.uint8)
    tintpick.render(pixels, radius="40")
    tintpick.render(pixels, maintain_alpha=1.5)
    tintpick.render(pixels, sample_radius=4)
    tintpick.render_file("in.png")
    text: str = tintpick.render(pixels)
    tintpick.render_file("in.png", "out.png", threads="4")
""")


def test_uses_check_and_mistakes_are_caught(tmp_path):
    (tmp_path / "uses.py").write_text(USES)
    (tmp_path / "mistakes.py").write_text(MISTAKES)
    run = run_mypy(tmp_path, "mypy", "--strict", "--no-error-summary", "uses.py")
    assert run.returncode == 0, run.stdout + run.stderr
    run = run_mypy(tmp_path, "mypy", "--no-error-summary", "mistakes.py")
    flagged = sorted({int(line.split(":")[1]) for line in run.stdout.splitlines()
                      if line.startswith("mistakes.py:") and ": error:" in line})
    assert flagged == list(range(6, 12)), run.stdout

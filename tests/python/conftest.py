"""What the Python tests share: which tintpick they test, where the build put
things, pictures made of arithmetic, image files read and written byte for
byte, the command run as a user runs it.

CTest sets the paths (tests/python/CMakeLists.txt). Run by hand, as plain
`pytest` (or `python3 -m pytest`) from the top of a clone, they test the
tintpick that Python imports (an installed one), else the release build's
(build/release/python), and take the command and the test modules from the
release build; tests that need those skip without it. The header pytest
prints says which tintpick is tested.
"""

import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

SOURCE_DIR = os.environ.get("TINTPICK_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("TINTPICK_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "release"))
TINTPICK_EXE = os.environ.get("TINTPICK_EXE", os.path.join(BUILD_DIR, "tintpick"))
# How long a program a test runs may take before it counts as hung (then it
# is killed and the test fails naming it): the C++ tests' deadline.
DEADLINE = 240


def _find_tintpick():
    """Imports the tintpick to test; returns a note on where it came from."""
    try:
        import tintpick  # noqa: F401
        return ""
    except ImportError as error:
        if "built for Python" in str(error) or "needs NumPy" in str(error):
            raise pytest.UsageError(f"tintpick cannot be tested with this Python: {error}")
    built = os.path.join(BUILD_DIR, "python")
    if not os.path.isdir(os.path.join(built, "tintpick")):
        venv = os.environ.get("VIRTUAL_ENV")
        hint = ""
        if venv and os.path.realpath(sys.prefix) != os.path.realpath(venv):
            hint = (f" This pytest runs {sys.executable}, not the active virtual environment's "
                    f"Python: run `python -m pytest` there.")
        raise pytest.UsageError(
            f"no tintpick to test: {sys.executable} imports none, and {built} holds no build of "
            f"it. Install it (pip install .) or build it (cmake --preset release && cmake "
            f"--build --preset release).{hint}")
    sys.path.insert(0, built)
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (built, os.environ.get("PYTHONPATH")) if p)
    return " (the build tree's: Python imports no installed one)"


_WHERE = _find_tintpick()

# Child processes (the examples, fresh interpreters) run in other folders.
if os.environ.get("PYTHONPATH"):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(p) for p in os.environ["PYTHONPATH"].split(os.pathsep))


def pytest_report_header(config):
    import tintpick
    return (f"tintpick {tintpick.__version__} from {os.path.dirname(tintpick.__file__)}{_WHERE}; "
            f"the command and test modules from {BUILD_DIR}")


def pytest_configure(config):
    config.addinivalue_line("markers", "build_tree: needs the release build's command or test "
                                       "modules")
    # Said of every deeper array, which most tests render on purpose; the
    # tests of the warning itself record it.
    config.addinivalue_line("filterwarnings", "ignore::tintpick.DepthWarning")


def pytest_runtest_setup(item):
    if item.get_closest_marker("build_tree") and not os.path.exists(TINTPICK_EXE):
        pytest.skip(f"needs the command and test modules of a build ({TINTPICK_EXE} is "
                    f"missing): cmake --preset release && cmake --build --preset release")


def built(variable, relative):
    return os.environ.get(variable, os.path.join(BUILD_DIR, relative))


OTHER_MODULE = built("OTHER_MODULE", "tests/tool/other_module.so")
BAD_INIT_MODULE = built("BAD_INIT_MODULE", "tests/tool/bad_module_init.so")
BAD_RENDER_MODULE = built("BAD_RENDER_MODULE", "tests/tool/bad_module_render.so")
WAITING_MODULE = built("WAITING_MODULE", "tests/python/waiting_module.so")
# The validator's broken modules, each with one fault.
BROKEN_MODULE_DIR = os.environ.get("BROKEN_MODULE_DIR", os.path.join(BUILD_DIR, "tests/validate"))

try:
    import OpenImageIO as oiio
except ImportError:  # pragma: no cover - set up by scripts/setup.sh
    oiio = None

needs_oiio = pytest.mark.skipif(oiio is None,
                                reason="OpenImageIO's Python bindings (python3-openimageio) "
                                       "are not installed")


def picture(height, width, channels=4, dtype=np.uint8, seed=7):
    """A picture with structure: gradients, noise and a band whose alpha rises
    from 0 on the left, so every averaging mode gives its own colour."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    unit = np.stack([x / max(width - 1, 1), y / max(height - 1, 1),
                     rng.random((height, width)), np.clip(x / max(width - 1, 1) * 1.5, 0, 1)],
                    axis=-1)
    unit[: height // 3, :, 3] = 1.0
    if channels == 1:
        unit = unit[..., 0]
    elif channels == 2:
        unit = np.ascontiguousarray(unit[..., [2, 3]])  # grey and alpha
    else:
        unit = unit[..., :channels]
    if dtype == np.uint8:
        return np.round(unit * 255).astype(np.uint8)
    if dtype == np.uint16:
        return np.round(unit * 65535).astype(np.uint16)
    return unit.astype(dtype)


_KINDS = {np.dtype(np.uint8): "uint8", np.dtype(np.uint16): "uint16",
          np.dtype(np.float16): "half", np.dtype(np.float32): "float"}


def _no_association():
    spec = oiio.ImageSpec()
    spec.attribute("oiio:UnassociatedAlpha", 1)
    return spec


def write_image(path, pixels):
    """Writes the samples exactly as given: alpha straight, except in OpenEXR,
    which holds colour premultiplied (the caller's samples are taken as that)."""
    height, width = pixels.shape[:2]
    channels = 1 if pixels.ndim == 2 else pixels.shape[2]
    kind = _KINDS[pixels.dtype]
    spec = oiio.ImageSpec(width, height, channels, kind)
    if channels in (2, 4):
        spec.alpha_channel = channels - 1
    spec.attribute("oiio:UnassociatedAlpha", 1)
    out = oiio.ImageOutput.create(str(path))
    assert out.open(str(path), spec), oiio.geterror()
    assert out.write_image(np.ascontiguousarray(pixels if channels > 1 else pixels[..., np.newaxis])), \
        out.geterror()
    out.close()
    np.testing.assert_array_equal(read_image(path, pixels.dtype), pixels,
                                  err_msg=f"{path} does not hold the samples written")


def read_image(path, dtype):
    """The samples as stored, with no conversion of alpha."""
    kind = _KINDS[np.dtype(dtype)]
    image = oiio.ImageInput.open(str(path), _no_association())
    assert image, oiio.geterror()
    pixels = image.read_image(kind)
    image.close()
    if pixels.ndim == 3 and pixels.shape[2] == 1:
        pixels = pixels[..., 0]
    return pixels


def run_tool(*args, check=True):
    """`tintpick ARGS`; the JSON report when --json is among them."""
    if not os.path.exists(TINTPICK_EXE):
        pytest.skip(f"needs the tintpick command ({TINTPICK_EXE} is missing): cmake --preset "
                    f"release && cmake --build --preset release")
    result = subprocess.run([TINTPICK_EXE, *map(str, args)], capture_output=True, text=True,
                            timeout=DEADLINE)
    if check and result.returncode != 0:
        raise AssertionError(f"tintpick {' '.join(map(str, args))} exited {result.returncode}:\n"
                             f"{result.stderr}")
    if "--json" in args and result.returncode in (0, 1):
        return json.loads(result.stdout)
    return result


@pytest.fixture
def spawn():
    """subprocess.Popen for a test whose program runs beside it: each child
    leads a process group of its own, and whatever of it is still running
    when the test ends, pass or fail, is killed with its group."""
    children = []

    def start(*args, **kwargs):
        child = subprocess.Popen(*args, start_new_session=True, **kwargs)
        children.append(child)
        return child
    yield start
    for child in children:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.wait(timeout=DEADLINE)


def wait_for(path, child=None, timeout=60):
    """Until `path` exists: fails after `timeout` seconds, or at once when
    `child` (a process that was to make it) has ended, with what it said."""
    deadline = time.monotonic() + timeout
    while not path.exists():
        if child is not None and child.poll() is not None:
            raise AssertionError(f"{path.name} never appeared: the process ended "
                                 f"({child.returncode}): {child.communicate(timeout=DEADLINE)}")
        assert time.monotonic() < deadline, f"{path} never appeared in {timeout} s"
        time.sleep(0.005)


# CTest runs each test function on its own (tests/python/CMakeLists.txt) and
# sets TINTPICK_SKIP_EXIT_CODE: a run in which any case was skipped (a tool
# missing, or a check this build cannot make) then exits with that code, so
# that CTest shows the test as skipped, with pytest's reasons in its output,
# instead of passed. Run by hand, pytest's own exit codes stand.
_skipped = []


def pytest_runtest_logreport(report):
    if report.skipped:
        _skipped.append(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    code = os.environ.get("TINTPICK_SKIP_EXIT_CODE")
    if code and _skipped and exitstatus == pytest.ExitCode.OK:
        session.exitstatus = int(code)

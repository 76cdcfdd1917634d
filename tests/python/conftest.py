"""What the Python tests share: where the build put things, pictures made of
arithmetic, image files read and written byte for byte, the command run as
a user runs it.

CTest sets the paths (tests/python/CMakeLists.txt); run by hand, they default
to the release build: PYTHONPATH=build/release/python pytest tests/python
"""

import json
import os
import subprocess

import numpy as np
import pytest

# Child processes (the examples, fresh interpreters) run in other folders.
if os.environ.get("PYTHONPATH"):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        os.path.abspath(p) for p in os.environ["PYTHONPATH"].split(os.pathsep))

SOURCE_DIR = os.environ.get("TINTPICK_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("TINTPICK_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "release"))
TINTPICK_EXE = os.environ.get("TINTPICK_EXE", os.path.join(BUILD_DIR, "tintpick"))


def built(variable, relative):
    return os.environ.get(variable, os.path.join(BUILD_DIR, relative))


OTHER_MODULE = built("OTHER_MODULE", "tests/tool/other_module.so")
BAD_INIT_MODULE = built("BAD_INIT_MODULE", "tests/tool/bad_module_init.so")
BAD_RENDER_MODULE = built("BAD_RENDER_MODULE", "tests/tool/bad_module_render.so")
WAITING_MODULE = built("WAITING_MODULE", "tests/python/waiting_module.so")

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
    else:
        unit = unit[..., :channels]
    if dtype == np.uint8:
        return np.round(unit * 255).astype(np.uint8)
    if dtype == np.uint16:
        return np.round(unit * 65535).astype(np.uint16)
    return unit.astype(np.float32)


def _no_association():
    spec = oiio.ImageSpec()
    spec.attribute("oiio:UnassociatedAlpha", 1)
    return spec


def write_image(path, pixels):
    """Writes the samples exactly as given: alpha straight, except in OpenEXR,
    which holds colour premultiplied (the caller's samples are taken as that)."""
    height, width = pixels.shape[:2]
    channels = 1 if pixels.ndim == 2 else pixels.shape[2]
    kind = {np.dtype(np.uint8): "uint8", np.dtype(np.uint16): "uint16",
            np.dtype(np.float32): "float"}[pixels.dtype]
    spec = oiio.ImageSpec(width, height, channels, kind)
    if channels == 4:
        spec.alpha_channel = 3
    spec.attribute("oiio:UnassociatedAlpha", 1)
    out = oiio.ImageOutput.create(str(path))
    assert out.open(str(path), spec), oiio.geterror()
    assert out.write_image(pixels if channels > 1 else pixels[..., np.newaxis]), out.geterror()
    out.close()
    np.testing.assert_array_equal(read_image(path, pixels.dtype), pixels,
                                  err_msg=f"{path} does not hold the samples written")


def read_image(path, dtype):
    """The samples as stored, with no conversion of alpha."""
    kind = {np.dtype(np.uint8): "uint8", np.dtype(np.uint16): "uint16",
            np.dtype(np.float32): "float"}[np.dtype(dtype)]
    image = oiio.ImageInput.open(str(path), _no_association())
    assert image, oiio.geterror()
    pixels = image.read_image(kind)
    image.close()
    if pixels.ndim == 3 and pixels.shape[2] == 1:
        pixels = pixels[..., 0]
    return pixels


def run_tool(*args, check=True):
    """`tintpick ARGS`; the JSON report when --json is among them."""
    result = subprocess.run([TINTPICK_EXE, *map(str, args)], capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"tintpick {' '.join(map(str, args))} exited {result.returncode}:\n"
                             f"{result.stderr}")
    if "--json" in args and result.returncode in (0, 1):
        return json.loads(result.stdout)
    return result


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

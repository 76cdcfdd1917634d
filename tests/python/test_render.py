"""tintpick.render on arrays: the command's pixels byte for byte, any strides,
out=, the errors, the warnings, the GIL, and what help() says."""

import concurrent.futures
import inspect
import os
import re
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import tintpick
from conftest import (DEADLINE, WAITING_MODULE, OTHER_MODULE, needs_oiio, picture, read_image,
                      run_tool, write_image)


def command_flags(controls):
    flags = []
    for key, value in controls.items():
        if key == "point":
            flags += ["--point", value if isinstance(value, str) else f"{value[0]},{value[1]}"]
        elif key == "maintain_alpha":
            flags += ["--maintain-alpha"] if value else []
        elif key == "downsample":
            flags += ["--downsample", f"{value[0]}/{value[1]}"]
        else:
            flags += [f"--{key}", str(value)]
    return flags


# name, dtype, channels, file type, premultiplied, controls
COMMAND_CASES = [
    ("rgba8 skip-empty", np.uint8, 4, "png", False, dict(point=(20, 11), radius=6)),
    ("rgba8 all, alpha kept, blend", np.uint8, 4, "png", False,
     dict(point=(9, 14), radius=8, mode="all", maintain_alpha=True, blend=0.5)),
    ("rgba8 all-premultiplied at half resolution", np.uint8, 4, "png", False,
     dict(point=(30, 5), radius=12.5, mode="all-premultiplied", blend=0.25, downsample=(1, 2))),
    ("rgba8 including-alpha, alpha scaled, centre", np.uint8, 4, "png", False,
     dict(point="center", radius=7, mode="including-alpha", maintain_alpha=True)),
    ("rgba8 copy at blend 1", np.uint8, 4, "png", False, dict(blend=1.0)),
    ("rgba8 disc outside the picture", np.uint8, 4, "png", False, dict(point=(500, 500))),
    ("rgb8 disc over the edge, including-alpha", np.uint8, 3, "png", False,
     dict(point=(0, 0), radius=9, mode="including-alpha")),
    ("grey8 all", np.uint8, 1, "png", False, dict(point=(17, 9), radius=5, mode="all")),
    ("rgba16 all, blend", np.uint16, 4, "png", False,
     dict(point=(25, 12), radius=10, mode="all", blend=0.3)),
    ("rgb16 skip-empty, alpha kept", np.uint16, 3, "png", False,
     dict(point=(5, 18), radius=4, maintain_alpha=True)),
    ("float rgba including-alpha, clipped values", np.float32, 4, "tif", False,
     dict(point=(14, 8), radius=9, mode="including-alpha", maintain_alpha=True)),
    ("float rgba premultiplied (OpenEXR), blend", np.float32, 4, "exr", True,
     dict(point=(22, 15), radius=11, mode="all", blend=0.5)),
    ("float grey all-premultiplied", np.float32, 1, "tif", False,
     dict(point=(3, 3), radius=3, mode="all-premultiplied")),
    ("half rgba premultiplied (OpenEXR), alpha kept", np.float16, 4, "exr", True,
     dict(point=(12, 7), radius=8, mode="all-premultiplied", maintain_alpha=True)),
    ("grey and alpha 8-bit, including-alpha, blend", np.uint8, 2, "png", False,
     dict(point=(18, 10), radius=7, mode="including-alpha", blend=0.25)),
    ("grey and alpha 16-bit, skip-empty, alpha kept", np.uint16, 2, "png", False,
     dict(point=(30, 4), radius=6, maintain_alpha=True)),
    ("float64 rgb all, as its float32 values", np.float64, 3, "tif", False,
     dict(point=(11, 13), radius=9, mode="all", blend=0.5)),
]


def pixel_warnings(texts):
    """The warnings about the input's samples and the disc, with the counts
    of odd float samples added up: the command counts NaN and infinities
    among the clipped values, the package names them apart."""
    odd, kept = 0, []
    for text in texts:
        counted = re.match(r"(\d+) pixels hold (values outside 0..1|NaN|infinities)", text)
        if counted:
            odd += int(counted.group(1))
        elif "sample disc" in text:
            kept.append(text)
    return kept, odd


@needs_oiio
@pytest.mark.build_tree
@pytest.mark.parametrize("name,dtype,channels,kind,premultiplied,controls", COMMAND_CASES,
                         ids=[c[0] for c in COMMAND_CASES])
def test_pixels_are_the_commands_byte_for_byte(tmp_path, name, dtype, channels, kind,
                                               premultiplied, controls):
    pixels = picture(23, 37, channels, dtype)
    if dtype in (np.float32, np.float64):
        pixels.flat[::17] = 1.25   # outside 0..1: clipped, and counted
        pixels.flat[5::29] = -0.5
        pixels.flat[11] = np.nan
        pixels.flat[13] = -np.inf
    if premultiplied:
        pixels[..., :3] *= np.clip(pixels[..., 3:], 0, 1)
    # A file holds no float64: the command renders its float32 values.
    stored = pixels.astype(np.float32) if dtype == np.float64 else pixels
    source, output = tmp_path / f"in.{kind}", tmp_path / f"out.{kind}"
    write_image(source, stored)
    report = run_tool("render", source, output, "--json", *command_flags(controls))
    expected = read_image(output, stored.dtype)

    settings = dict(controls)
    downsample = settings.pop("downsample", (1, 1))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = tintpick.render(pixels, downsample=downsample, premultiplied=premultiplied,
                                 **settings)

    assert result.shape == pixels.shape and result.dtype == pixels.dtype
    if dtype == np.float64:
        # k / 255 exactly, whose nearest float is the command's k / 255.
        assert (np.round(result * 255) == result * 255).all()
        result = result.astype(np.float32)
    if channels == 3 and expected.shape[-1] == 4:
        expected = expected[..., :3]  # the command added the alpha an array cannot
    assert result.tobytes() == expected.tobytes(), (
        f"{np.count_nonzero(result != expected)} samples differ from tintpick render's")
    # The warnings about the pixels are the command's.
    assert pixel_warnings(str(w.message) for w in caught) == \
        pixel_warnings(report["frames"][0].get("warnings", []))
    depth = [str(w.message) for w in caught if w.category is tintpick.DepthWarning]
    assert len(depth) == (dtype != np.uint8), depth


@pytest.mark.parametrize("view", [
    lambda a: a[::-1],
    lambda a: a[:, ::-3],
    lambda a: a.transpose(1, 0, 2),
    lambda a: np.asfortranarray(a),
    lambda a: a[..., ::-1],
    lambda a: a[2:19:2, 5:31:4],
], ids=["rows reversed", "every third column reversed", "transposed", "Fortran order",
        "channels reversed", "a strided crop"])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float16, np.float32, np.float64])
def test_any_strides_render_as_a_contiguous_copy(view, dtype):
    pixels = view(picture(21, 33, 4, dtype))
    assert not pixels.flags.c_contiguous
    controls = dict(point=(4, 3), radius=6, mode="all", maintain_alpha=True, blend=0.25)
    expected = tintpick.render(np.ascontiguousarray(pixels), **controls)
    np.testing.assert_array_equal(tintpick.render(pixels, **controls), expected)

    # Into a strided out: exactly its own samples are written.
    holder = np.full((pixels.shape[0] * 2, pixels.shape[1] * 3, 5), 77, dtype)
    out = holder[::-2, ::3, 3::-1][..., :4] if pixels.ndim == 3 else None
    returned = tintpick.render(pixels, out=out, **controls)
    assert returned is out
    np.testing.assert_array_equal(out, expected)
    untouched = np.ones(holder.shape, bool)
    untouched[::-2, ::3, :4] = False
    assert (holder[untouched] == 77).all()


@pytest.mark.parametrize("dtype", [np.uint16, np.float16, np.float32, np.float64])
def test_unaligned_samples_render_as_aligned_ones(dtype):
    def unaligned(a):
        raw = np.zeros(a.nbytes + 1, np.uint8)
        view = np.frombuffer(raw.data, a.dtype, a.size, offset=1).reshape(a.shape)
        view[...] = a
        assert not view.flags.aligned
        return view

    pixels = picture(9, 11, 4, dtype)
    controls = dict(point=(4, 4), radius=3, mode="all", maintain_alpha=True, blend=0.5)
    out = unaligned(np.zeros_like(pixels))
    tintpick.render(unaligned(pixels), out=out, **controls)
    np.testing.assert_array_equal(out, tintpick.render(pixels, **controls))


def test_out_may_be_the_input_itself():
    pixels = picture(40, 50)
    expected = tintpick.render(pixels, point=(10, 30), radius=9, mode="all", blend=0.5)
    assert tintpick.render(pixels, out=pixels, point=(10, 30), radius=9, mode="all",
                           blend=0.5) is pixels
    np.testing.assert_array_equal(pixels, expected)


def test_a_large_picture_converts_on_all_cores_as_a_small_one_does():
    # 4K is converted in parallel chunks; its top-left corner must render as
    # the same corner cut out alone (the disc lies within it).
    big = picture(2160, 3840, 4, np.uint16)
    corner = np.ascontiguousarray(big[:100, :100])
    controls = dict(point=(40, 40), radius=20, mode="all-premultiplied", maintain_alpha=True)
    np.testing.assert_array_equal(tintpick.render(big, **controls)[:100, :100],
                                  tintpick.render(corner, **controls))


REPEATED = """
import numpy as np, tintpick
pixels = np.full((2160, 3840, 4), 9, np.uint8)
out = np.empty_like(pixels)
def peak():
    return int([l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM")][0])
for calls in (2, 10):
    while calls:
        tintpick.render(pixels, out=out, point=(100, 100), blend=0.5)
        calls -= 1
    print(peak())
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitizer's allocator keeps freed memory on purpose")
def test_repeated_renders_hold_the_memory_of_one():
    run = subprocess.run([sys.executable, "-c", REPEATED], capture_output=True, text=True,
                         timeout=DEADLINE)
    assert run.returncode == 0, run.stderr
    after_two, after_twelve = map(int, run.stdout.split())
    # A 4K frame is 33 MB; the heap once kept one or two more at every call.
    assert after_twelve < after_two + 16 * 1024, (after_two, after_twelve)


BAD_INPUTS = [
    (lambda: [[1, 2], [3, 4]], {}, TypeError,
     "dtype int64; expected uint8, uint16, float16, float32 or float64"),
    (lambda: "a picture.png", {}, TypeError,
     "pixels must be an array (anything numpy.asarray takes); got str"),
    (lambda: [np.zeros(2), "x"], {}, TypeError, "got list"),
    (lambda: np.zeros((4, 4, 4), np.int32), {}, TypeError, "dtype int32"),
    (lambda: np.zeros((4, 4, 4), ">u2"), {}, TypeError, "byte order"),
    (lambda: np.zeros((4,), np.uint8), {}, ValueError, "shape (4,); expected (H, W, 4) RGBA"),
    (lambda: np.zeros((4, 4, 5), np.uint8), {}, ValueError,
     "shape (4, 4, 5); expected (H, W, 4) RGBA, (H, W, 3) RGB, (H, W, 2) grey and alpha, or "
     "(H, W) or (H, W, 1) grey"),
    (lambda: np.zeros((0, 4, 4), np.uint8), {}, ValueError, "1 to 65535 pixels on a side"),
    (lambda: np.zeros((4, 4, 4), np.uint8), {"out": np.zeros((4, 4, 3), np.uint8)}, ValueError,
     "out has shape (4, 4, 3), pixels (4, 4, 4); they must be the same"),
    (lambda: np.zeros((4, 4, 4), np.uint8), {"out": np.zeros((4, 4, 4), np.uint16)}, TypeError,
     "out has dtype uint16, pixels uint8"),
    (lambda: np.zeros((4, 4, 4), np.uint8), {"out": bytearray(64)}, ValueError,
     "out has shape (64,), pixels (4, 4, 4); they must be the same"),
    (lambda: np.zeros((4, 4, 4), np.uint8), {"out": bytes(64)}, TypeError,
     "out must be an array (anything numpy.asarray takes); got bytes"),
    (lambda: np.zeros((4, 4, 4), np.uint8), {"out": memoryview(bytes(64)).cast("B", (4, 4, 4))},
     ValueError, "out is read-only: numpy.asarray gives a read-only array for a memoryview"),
]


@pytest.mark.parametrize("make,extra,error,message", BAD_INPUTS)
def test_bad_arrays_are_refused_with_what_is_wrong(make, extra, error, message):
    with pytest.raises(error) as raised:
        tintpick.render(make(), **extra)
    assert message in str(raised.value)


def test_a_read_only_out_is_refused_and_left_alone():
    out = np.full((4, 4, 4), 9, np.uint8)
    out.setflags(write=False)
    with pytest.raises(ValueError, match="out is read-only"):
        tintpick.render(np.zeros((4, 4, 4), np.uint8), out=out)
    assert (out == 9).all()


CONTROL_ERRORS = [
    (dict(radius=300), ValueError,
     "'Sample Radius' (radius) must be between 0.5 and 200.0; got 300"),
    (dict(blend=-0.25), ValueError,
     "'Blend With Original' (blend) must be between 0.0 and 1.0; got -0.25"),
    (dict(radius=float("nan")), ValueError, "must be between 0.5 and 200.0; got nan"),
    (dict(mode="average"), ValueError,
     "'Average Pixel Colors' (mode) has no choice 'average'; choose one of skip-empty, all, "
     "all-premultiplied, including-alpha"),
    (dict(mode=5), ValueError, "'Average Pixel Colors' (mode) has choices 1 to 4; got 5"),
    (dict(mode=2.0), TypeError, "takes a choice's name or its number from 1; got float"),
    (dict(point=(1,)), TypeError, "'Sample Point' (point) takes (x, y), two numbers"),
    (dict(point="middle"), ValueError, "takes (x, y) in pixels or 'center'; got 'middle'"),
    (dict(point=(40000, 0)), ValueError, "must lie within -32768 to 32767 pixels"),
    (dict(radius="10"), TypeError, "'Sample Radius' (radius) takes a number; got str"),
    (dict(radius=True), TypeError, "takes a number; got bool"),
    (dict(maintain_alpha="yes"), TypeError,
     "'Maintain Original Alpha' (maintain_alpha) is a checkbox: it takes True or False"),
    (dict(downsample=(2, 1)), ValueError,
     "downsample takes (n, d), whole numbers with 1 <= n <= d"),
    (dict(downsample=(1, 0)), ValueError, "downsample takes (n, d)"),
    (dict(downsample="1/2"), ValueError, "downsample takes (n, d)"),
]


@pytest.mark.parametrize("controls,error,message", CONTROL_ERRORS,
                         ids=[repr(c[0]) for c in CONTROL_ERRORS])
def test_control_errors_name_the_control_and_its_range(controls, error, message):
    out = np.full((8, 8, 4), 3, np.uint8)
    with pytest.raises(error) as raised:
        tintpick.render(np.zeros((8, 8, 4), np.uint8), out=out, **controls)
    assert message in str(raised.value)
    assert (out == 3).all(), "nothing is rendered after a refused control"


def test_choices_and_values_in_every_spelling_render_alike():
    pixels = picture(30, 30)
    expected = tintpick.render(pixels, mode=3, maintain_alpha=True, point=(10, 12), radius=5)
    for mode in ("all-premultiplied", "All Premultiplied", "ALL_PREMULTIPLIED", np.int64(3)):
        np.testing.assert_array_equal(
            tintpick.render(pixels, mode=mode, maintain_alpha=np.bool_(True),
                            point=np.array([10.0, 12.0]), radius=np.float32(5)),
            expected, err_msg=repr(mode))


@pytest.mark.parametrize("pixels,controls,message", [
    (picture(10, 10), dict(point=(-40, 5)),
     "the sample disc at -40.00,5.00 with radius 10.00 lies wholly outside the 10 x 10 frame"),
    (picture(10, 10, 3), dict(point=(0, 0), mode="including-alpha"),
     "the result is not opaque everywhere, and an RGB array holds no alpha"),
    (np.full((6, 6), 1.5, np.float32), dict(point=(2, 2)),
     "36 pixels hold values outside 0..1, clipped to 0..1"),
])
def test_warnings_become_exceptions_under_error(pixels, controls, message):
    with warnings.catch_warnings():
        warnings.simplefilter("error", tintpick.RenderWarning)
        with pytest.raises(tintpick.RenderWarning) as raised:
            tintpick.render(pixels, **controls)
    assert message in str(raised.value)


@pytest.mark.build_tree
def test_a_grey_picture_keeps_its_shape_when_the_module_gives_colour():
    # The other module writes its controls' values as the colour, not grey.
    other = tintpick.Module(OTHER_MODULE)
    with pytest.warns(tintpick.RenderWarning, match="the result is not grey"):
        result = other.render(np.zeros((3, 4), np.uint8), Gain=2)
    assert result.shape == (3, 4)
    assert (result == 100).all()  # red: round(2 * 50)


def test_renders_from_a_thread_pool_equal_one_after_another():
    frames = [picture(300, 400, 4, np.uint8, seed) for seed in range(12)]
    controls = dict(point=(200, 150), radius=30, mode="all", maintain_alpha=True, blend=0.3)
    serial = [tintpick.render(f, **controls) for f in frames]
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        parallel = list(pool.map(lambda f: tintpick.render(f, **controls), frames))
    for a, b in zip(serial, parallel):
        np.testing.assert_array_equal(a, b)


@pytest.mark.build_tree
def test_a_render_lets_other_python_threads_run(tmp_path, monkeypatch):
    # The module waits inside its render until this thread opens the gate; if
    # the render kept the GIL, this thread could not, and the module would
    # give up after 10 seconds with a failed render.
    gate = tmp_path / "gate"
    monkeypatch.setenv("TINTPICK_TEST_GATE", str(gate))
    waiting = tintpick.Module(WAITING_MODULE)
    results, errors = [], []

    def work():
        try:
            results.append(waiting.render(picture(8, 8)))
        except Exception as e:  # handed to the test's thread
            errors.append(e)

    worker = threading.Thread(target=work)
    worker.start()
    deadline = time.monotonic() + 10
    while not (tmp_path / "gate.waiting").exists() and time.monotonic() < deadline:
        time.sleep(0.001)
    gate.touch()
    worker.join(20)
    assert not errors and len(results) == 1
    np.testing.assert_array_equal(results[0], picture(8, 8))


def test_help_documents_every_argument_with_its_default():
    doc = inspect.getdoc(tintpick.render)
    parameters = inspect.signature(tintpick.render).parameters
    paragraphs = {}
    for name in parameters:
        match = re.search(rf"^{name} +(.*?)(?=^\w|\Z)", doc, re.S | re.M)
        assert match, f"help(tintpick.render) does not document {name}"
        paragraphs[name] = " ".join(match.group(1).split())
        if name != "pixels":
            assert "Default:" in paragraphs[name], f"{name} has no default in help()"
    # The defaults it names are the module's own.
    module = tintpick.default_module()
    shown = {"point": "(50.0, 50.0)", "radius": "10.0", "mode": '"skip-empty"',
             "maintain_alpha": "False", "blend": "0.0"}
    actual = {"point": module.control(1).default, "radius": module.control(2).default,
              "mode": module.control(3).choices[module.control(3).default - 1],
              "maintain_alpha": module.control(4).default, "blend": module.control(5).default}
    assert actual == {"point": (50.0, 50.0), "radius": 10.0, "mode": "Skip Empty",
                      "maintain_alpha": False, "blend": 0.0}
    for name, text in shown.items():
        assert f"module's default, {text}" in paragraphs[name], name


class ArrayInterface:
    """An object that is no NumPy array but hands one over, as array
    libraries do."""

    def __init__(self, array):
        self.__array_interface__ = array.__array_interface__
        self.keep = array


def pillow_images():
    Image = pytest.importorskip("PIL.Image", reason="Pillow (python3-pil) is not installed")
    base = picture(13, 17)
    images = [Image.fromarray(base, "RGBA"), Image.fromarray(base[..., :3], "RGB"),
              Image.fromarray(base[..., 0], "L"), Image.fromarray(base[..., [0, 3]], "LA"),
              Image.fromarray(picture(13, 17, 1, np.float32), "F"),
              Image.fromarray(picture(13, 17, 1, np.uint16), "I;16")]
    return images


def test_what_numpy_asarray_takes_renders_as_its_array():
    controls = dict(point=(6, 5), radius=4, mode="all", blend=0.25)
    pixels = picture(13, 17)
    shapes = []
    for value in pillow_images() + [memoryview(pixels), ArrayInterface(pixels),
                                    pixels.tolist()[:0] or bytearray(pixels.tobytes())]:
        if isinstance(value, bytearray):
            value = memoryview(value).cast("B", pixels.shape)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", tintpick.DepthWarning)
            result = tintpick.render(value, **controls)
            expected = tintpick.render(np.asarray(value), **controls)
        assert isinstance(result, np.ndarray)
        np.testing.assert_array_equal(result, expected, err_msg=type(value).__name__)
        shapes.append(result.shape)
    assert (13, 17, 2) in shapes and (13, 17) in shapes

    # out= into memory that is not a NumPy array: written in place.
    holder = bytearray(pixels.nbytes)
    out = memoryview(holder).cast("B", pixels.shape)
    assert tintpick.render(pixels, out=out, **controls) is out
    np.testing.assert_array_equal(np.frombuffer(holder, np.uint8).reshape(pixels.shape),
                                  tintpick.render(pixels, **controls))


def test_a_pillow_image_whose_samples_are_not_colour_is_refused():
    image = pillow_images()[0].convert("P")
    with pytest.raises(TypeError, match=r"Pillow image of mode 'P'.*image.convert\('RGBA'\)"):
        tintpick.render(image)


def test_a_pillow_16_bit_grey_png_renders_as_its_16_bit_grey(tmp_path):
    Image = pytest.importorskip("PIL.Image", reason="Pillow (python3-pil) is not installed")
    grey = picture(13, 17, 1, np.uint16)
    write_image(tmp_path / "grey16.png", grey)
    image = Image.open(tmp_path / "grey16.png")
    image.load()
    controls = dict(point=(6, 5), radius=4, blend=0.25)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tintpick.DepthWarning)
        result = tintpick.render(image, **controls)
        np.testing.assert_array_equal(result, tintpick.render(grey, **controls))
    assert result.dtype == np.uint16
    wide = Image.fromarray(np.full((4, 4), 70000, np.int32), "I")
    with pytest.raises(TypeError, match=r"mode 'I' whose 32-bit samples lie outside 0..65535 "
                                        r"\(from 70000 to 70000\).*convert them first"):
        tintpick.render(wide)


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
def test_nan_and_infinities_are_named_apart_from_clipped_values(dtype):
    pixels = np.full((4, 5, 4), 0.5, dtype)
    pixels[0, 0, 0] = pixels[0, 1, 3] = np.nan
    pixels[0, 1, 1] = np.inf          # the same pixel: counted once, as NaN
    pixels[1, 0, 2] = -np.inf
    pixels[1, 1, 0] = np.inf
    pixels[2, 0, 1] = 1.5
    pixels[3, 3, :] = -0.25
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = tintpick.render(pixels, blend=1.0)
    assert sorted(str(w.message) for w in caught if w.category is tintpick.RenderWarning) == [
        "2 pixels hold NaN (not a number), taken as 0",
        "2 pixels hold infinities, taken as 1 (+inf) or 0 (-inf)",
        "2 pixels hold values outside 0..1, clipped to 0..1"]
    assert (result[0, 0, 0], result[1, 0, 2], result[1, 1, 0], result[2, 0, 1]) == (0, 0, 1, 1)


DEPTH_CALLS = """
import warnings, numpy as np, tintpick
warnings.simplefilter("default")
pixels = np.zeros((4, 4, 4), np.float32)
for _ in range(3):
    tintpick.render(pixels)                    # one line: one warning
tintpick.render(pixels.astype(np.uint16))      # another line: another
tintpick.render(np.zeros((4, 4, 4), np.uint8))  # 8-bit: none
"""


def test_deeper_arrays_are_said_to_be_rendered_at_8_bits_once_a_line():
    run = subprocess.run([sys.executable, "-W", "ignore::tintpick.RenderWarning",
                          "-W", "default::tintpick.DepthWarning", "-c", DEPTH_CALLS],
                         capture_output=True, text=True, timeout=DEADLINE)
    assert run.returncode == 0, run.stderr
    said = [line for line in run.stderr.splitlines() if "DepthWarning" in line]
    assert len(said) == 2, run.stderr
    assert "pixels are float32: processed at 8 bits per channel, so the result holds 256 " \
           "levels a channel (k / 255)" in said[0]
    assert "pixels are uint16" in said[1] and "(k * 257 in uint16)" in said[1]


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float16, np.float32, np.float64])
@pytest.mark.parametrize("channels", [1, 2, 3, 4])
def test_a_full_blend_gives_the_input_on_the_8_bit_grid(dtype, channels):
    pixels = picture(9, 12, channels, dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tintpick.DepthWarning)
        result = tintpick.render(pixels, blend=1.0, point=(3, 3))
    if dtype == np.uint8:
        np.testing.assert_array_equal(result, pixels)   # a copy
    elif dtype == np.uint16:
        np.testing.assert_array_equal(result, (pixels.astype(np.uint32) * 255 + 32767)
                                      // 65535 * 257)
    else:
        grid = np.round(pixels.astype(np.float32) * np.float32(255))
        np.testing.assert_array_equal(np.round(result.astype(np.float64) * 255), grid)


@pytest.mark.parametrize("offset", [0, 4, 1], ids=["aligned", "word-aligned", "unaligned"])
def test_a_frame_larger_than_the_caches_comes_back_whole_into_any_out(offset):
    # Past 16 MB, RGBA8 frames go to and from memory with streaming stores,
    # 16 bytes at a time after the unaligned head of each row.
    pixels = np.random.default_rng(5).integers(0, 256, (1500, 3001, 4), np.uint8)
    raw = np.zeros(pixels.nbytes + offset, np.uint8)
    out = np.frombuffer(raw.data, np.uint8, pixels.size, offset).reshape(pixels.shape)
    tintpick.render(pixels, out=out, blend=1.0)
    np.testing.assert_array_equal(out, pixels)
    tinted = tintpick.render(pixels, point=(1500, 700), radius=50, blend=0.5, out=out)
    np.testing.assert_array_equal(tinted[700:720, 1490:1510],
                                  tintpick.render(np.ascontiguousarray(pixels[600:800, 1400:1600]),
                                                  point=(100, 100), radius=50, blend=0.5)[100:120, 90:110])

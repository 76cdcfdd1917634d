"""Tintpick from Python: the effect on NumPy arrays and image files.

Tintpick fills a picture with one colour: the weighted mean of a disc
around a sample point on that same picture. This package runs the effect
module through the same reference host as the ``tintpick`` command, with
the same results byte for byte:

    import numpy as np
    import tintpick

    plate = np.zeros((1080, 1920, 4), np.uint8)
    tinted = tintpick.render(plate, point=(470, 120), radius=40, mode="all")
    report = tintpick.render_file("samples/sunset.png", "tint.png", point=(470, 120))

``render`` takes an (H, W, 4) RGBA, (H, W, 3) RGB, (H, W, 2) grey and alpha
or (H, W) grey array of uint8, uint16, float16, float32 or float64, with any
strides, or anything numpy.asarray takes (a Pillow image, a memoryview), and
returns a new array of the same shape and type (or fills ``out``). The
effect works at 8 bits per channel. ``render_file`` runs the command's
own pipeline on files: its codecs, its guarantees (outputs appear complete
or not at all, nothing the effect does not touch is lost) and its report.
``Module`` loads any module built to the host contract, with its controls
as Python objects.

Renders release the GIL and use the host's services on all cores, so a
thread pool renders frames in parallel. A module that crashes takes the
Python process with it, as it takes the command; check an untrusted module
with ``tintpick validate`` first.

Warnings (clipped values, NaN, a sample disc that averages nothing, alpha
an RGB array cannot hold, and as DepthWarning the 8-bit processing of a
deeper array) go through Python's ``warnings`` as RenderWarning, so ``python
-W error`` makes them exceptions.
"""

import atexit as _atexit
import errno as _errno
import json as _json
import operator as _operator
import os as _os
import sys as _sys
import sysconfig as _sysconfig
import threading as _threading
import warnings as _warnings

from . import _paths

__version__ = _paths.VERSION


def _this_python():
    return f"Python {_sys.version_info[0]}.{_sys.version_info[1]} ({_sys.executable})"


try:
    from . import _tintpick
except ImportError as _error:
    if _sysconfig.get_config_var("SOABI") != _paths.BUILT_SOABI:
        raise ImportError(
            f"this tintpick ({_os.path.dirname(__file__)}) was built for Python "
            f"{_paths.BUILT_FOR} ({_paths.BUILT_WITH}, extension tag {_paths.BUILT_SOABI}) and "
            f"cannot be imported by {_this_python()}. Build it for this Python: "
            f"{_sys.executable} -m pip install . in the tintpick source folder, or configure "
            f"the CMake build with -DPython3_EXECUTABLE={_sys.executable}") from None
    raise

try:
    import numpy as _numpy
except ImportError as _error:
    raise ImportError(
        f"tintpick needs NumPy, which {_this_python()} cannot import ({_error}). Install it "
        f"into this Python: {_sys.executable} -m pip install numpy (for Debian's own Python, "
        f"apt install python3-numpy; a virtual environment made with --system-site-packages "
        f"sees that one)") from None

__all__ = [
    "__version__",
    "Cancelled",
    "Control",
    "DepthWarning",
    "Error",
    "FileError",
    "Module",
    "ModuleLoadError",
    "Registration",
    "RenderError",
    "RenderWarning",
    "default_module",
    "free_memory",
    "render",
    "render_file",
]

#: The folder holding the installed effect module (Tintpick.so) and the codec
#: libraries the package loads.
LIBRARY_DIR = _paths.LIBRARY_DIR

_MODULE_FILE = "Tintpick.so"
_MODULE_VARIABLE = "TINTPICK_MODULE"


class Error(Exception):
    """Base class of the errors tintpick raises itself."""


class ModuleLoadError(Error):
    """The effect module cannot be found, loaded or started."""


class RenderError(Error):
    """The module failed a command.

    ``code`` is the module's error code, ``module_message`` the message it
    left, if any.
    """

    code = None
    module_message = ""


class FileError(Error, OSError):
    """A file of render_file failed: unreadable input, a module error, an
    unwritable output. ``report`` is the whole report, as on success; the
    other frames of a sequence still rendered.

    An OSError: where the system refused the file (every failed frame for
    the same reason), the error is also the OSError subclass Python raises
    for it, with its ``errno``, ``strerror`` and ``filename``, so that
    ``except FileNotFoundError`` catches a missing input and ``except
    PermissionError`` an unwritable output. Otherwise (a file that is no
    picture, a module that failed) ``errno`` is None. ``filename`` is the
    file of the first failed frame.
    """

    def __init__(self, message, report=None, errno=None, filename=None):
        if errno is None:
            super().__init__(message)
            self.filename = filename
        else:
            super().__init__(errno, _os.strerror(errno), filename)
        self.message = message
        self.report = report

    def __str__(self):
        return self.message

    def __reduce__(self):
        return (_file_error, (self.message, self.report, self.errno, self.filename))


def _file_error(message, report=None, errno=None, filename=None):
    """The FileError for `errno`: also the OSError subclass Python has for it."""
    kind = type(OSError(errno, "")) if errno is not None else OSError
    return _FILE_ERRORS.get(kind, FileError)(message, report, errno, filename)


# tintpick.FileNotFoundError and the like: FileErrors that are Python's own
# OSError subclasses too (pickled through _file_error, not by name).
_FILE_ERRORS = {base: type(base.__name__, (FileError, base), {
    "__module__": __name__, "__doc__": f"A FileError that is also {base.__name__}."})
    for base in (FileNotFoundError, PermissionError, IsADirectoryError, NotADirectoryError,
                 FileExistsError)}

# The system's reasons as render_file words them (the C library's own texts,
# and the few of its own), for the errno of a failure.
_REASONS = {_os.strerror(n): n for n in sorted(_errno.errorcode)}
_REASONS["it is a folder, not an image"] = _errno.EISDIR


def _failure_errno(text):
    """The errno a failure's text gives its reason with, or None."""
    for reason, number in _REASONS.items():
        if text.endswith(": " + reason) or (": " + reason + ":") in text:
            return number
    return None


class Cancelled(Error):
    """A render stopped before its last frame: its cancel event was set,
    or its Module was closed. The frames in flight were finished (their
    files renamed into place, their arrays filled) and no other was started.
    ``report`` is render_file's report (frames not started are "not started");
    ``frames`` the number of frames of a batch that were rendered."""

    def __init__(self, message, report=None, frames=None):
        super().__init__(message)
        self.report = report
        self.frames = frames


class RenderWarning(UserWarning):
    """Something about a render's result the caller should know."""


class DepthWarning(RenderWarning):
    """An array deeper than 8 bits (uint16, float16, float32, float64) was
    rendered: the effect works at 8 bits per channel, so the result holds
    256 levels a channel. Given once for each line of code that renders
    such an array, as Python gives warnings; silence it with
    ``warnings.filterwarnings("ignore", category=tintpick.DepthWarning)``."""


_tintpick._set_errors(Error, ModuleLoadError, RenderError, FileError)
_tintpick._set_library_folder(LIBRARY_DIR)
# Python's exit lets the renders in flight (in daemon threads) finish their
# frames first, and ends those threads without taking the GIL back.
_atexit.register(_tintpick._shutdown)


class Control:
    """One control of a module, as ``tintpick info`` lists it.

    index         its number from 1, which also names it in a dict
    id            the id the module gave it
    name          its name (a checkbox without one goes by its label)
    keyword       its name spelt as a keyword argument: "sample_radius" for
                  "Sample Radius" ("" for a name without letters or digits)
    kind          "point", "slider", "popup" or "checkbox"
    default       (x, y) in pixels, a number, a choice number from 1, or a bool
    range         a slider's allowed (minimum, maximum); a popup's (1, count)
    slider_range  the range a slider shows, within the allowed one
    choices       a popup's choices, in order
    label         a checkbox's label
    precision     a slider's decimal places
    percent       whether a slider is shown as a percentage
    flags         the definition's flag bits
    """

    __slots__ = ("index", "id", "name", "keyword", "kind", "default", "range", "slider_range",
                 "choices", "label", "precision", "percent", "flags")

    def __init__(self, info):
        raw = info["raw_name"].strip()
        self.index = info["index"]
        self.id = info["id"]
        self.kind = info["kind"]
        self.label = info.get("label")
        self.name = raw if raw or self.kind != "checkbox" else self.label.strip()
        self.keyword = info["keyword"]
        self.default = info.get("default")
        self.choices = info.get("choices")
        self.range = info.get("range") or ((1, len(self.choices)) if self.choices else None)
        self.slider_range = info.get("slider_range")
        self.precision = info.get("precision")
        self.percent = info.get("percent", False)
        self.flags = info["flags"]

    def __repr__(self):
        text = f"Control({self.index}, {self.name!r}, {self.kind}, default={self.default!r}"
        if self.range is not None:
            text += f", range={self.range!r}"
        if self.choices:
            text += f", choices={self.choices!r}"
        return text + ")"


class Registration:
    """One effect as the module registered it: ``name`` and ``category`` (the
    default texts of ``name_key`` and ``category_key``), ``identifier``, the
    ``entry_point`` export and the four ``codes``."""

    __slots__ = ("name", "name_key", "identifier", "category", "category_key", "entry_point",
                 "codes")

    def __init__(self, info):
        for key in self.__slots__:
            setattr(self, key, info[key])

    def __repr__(self):
        return f"Registration({self.name!r}, {self.identifier!r}, category={self.category!r})"


def _find_module(path):
    """The file a Module(path) loads, as the command's --module finds it."""
    if path is not None:
        path = _os.fsdecode(path)
        if "/" in path:
            return path
        looked = [_os.path.join(".", path), _os.path.join(LIBRARY_DIR, path)]
        for candidate in looked:
            if _os.path.isfile(candidate):
                return candidate
        raise ModuleLoadError(f"cannot find the module '{path}'; looked at:\n  "
                              + "\n  ".join(looked))
    named = _os.environ.get(_MODULE_VARIABLE)
    if named:
        candidate = named if "/" in named else _os.path.join(".", named)
        if not _os.path.isfile(candidate):
            raise ModuleLoadError(f"cannot find the module {_MODULE_VARIABLE} names; looked at:\n  "
                                  + candidate)
        return candidate
    candidate = _os.path.join(LIBRARY_DIR, _MODULE_FILE)
    if not _os.path.isfile(candidate):
        raise ModuleLoadError(f"cannot find {_MODULE_FILE} (name one with tintpick.Module(path) "
                              f"or {_MODULE_VARIABLE}); looked at:\n  {candidate}")
    return candidate


# Pillow's modes whose samples np.asarray gives as something other than
# grey, RGB or alpha.
_NOT_COLOUR_MODES = {"P", "PA", "CMYK", "YCbCr", "LAB", "HSV"}
_LEVELS = {"u": "k * 257 in uint16", "f": "k / 255"}


def _as_array(value, what, writable=False):
    """`value` as a NumPy array, a view of it wherever np.asarray gives one
    (a memoryview, anything with the array interface or the buffer
    protocol); a Pillow image is copied, as Pillow hands over its pixels."""
    if isinstance(value, _numpy.ndarray):
        return value
    mode = getattr(value, "mode", None)
    if type(value).__module__.startswith("PIL.") and mode in _NOT_COLOUR_MODES:
        raise TypeError(f"{what} is a Pillow image of mode {mode!r}, whose samples are not grey, "
                        f"RGB or alpha; convert it first: image.convert('RGBA')")
    if type(value).__module__.startswith("PIL.") and mode == "I":
        # Pillow's mode for a 16-bit grey PNG: 32-bit integers holding 0..65535.
        array = _numpy.asarray(value)
        if array.size and (array.min() < 0 or array.max() > 65535):
            raise TypeError(f"{what} is a Pillow image of mode 'I' whose 32-bit samples lie "
                            f"outside 0..65535 (from {array.min()} to {array.max()}), so they "
                            f"are not 16-bit grey; convert them first, as floats of 0..1: "
                            f"numpy.asarray(image) / its maximum")
        return array.astype(_numpy.uint16)
    try:
        array = _numpy.asarray(value)
    except Exception as error:
        raise TypeError(f"{what} must be an array (anything numpy.asarray takes); "
                        f"got {type(value).__name__}: {error}") from None
    if array.dtype == object or array.ndim == 0:
        raise TypeError(f"{what} must be an array (anything numpy.asarray takes); got "
                        f"{type(value).__name__}")
    if writable and not array.flags.writeable:
        raise ValueError(f"out is read-only: numpy.asarray gives a read-only array for a "
                         f"{type(value).__name__}; give a writable NumPy array, or none for a new "
                         f"one")
    return array


class _NoSuchControl(KeyError):
    """A KeyError whose message reads as written (KeyError quotes its key)."""

    def __str__(self):
        return str(self.args[0])


def _warn(messages, stacklevel):
    for message in messages:
        kind = DepthWarning if message.startswith("processed at 8 bits") else RenderWarning
        _warnings.warn(message, kind, stacklevel=stacklevel + 1)


class Module:
    """An effect module built to the host contract, loaded and started.

    Module(path=None, *, localization=None)

    path          the module: a path, or a file name looked for in the current
                  folder, then beside the installed Tintpick.so (the folder
                  tintpick.LIBRARY_DIR names). None (the default): the file
                  $TINTPICK_MODULE names, else the installed Tintpick.so.
    localization  a file of key=text lines that replace the module's texts
                  (default: None, the module's own).

    Raises ModuleLoadError when the module cannot be found, loaded or
    started. One Module serves any number of threads at once; close() (or a
    with block) releases it, as dropping the last reference does.

    Its attributes are what tintpick info shows: path, name (its first
    effect's), registrations (Registration each), about and about_raw,
    controls (Control each; control(name or index) finds one), and
    has_tintpick_controls (it takes point, radius, mode, maintain_alpha and
    blend); closed says whether close() was called.
    """

    def __init__(self, path=None, *, localization=None):
        found = _find_module(path)
        self._host = _tintpick.Host(_os.fsencode(found),
                                    b"" if localization is None else _os.fsencode(localization))
        info = self._host.info()
        self.path = info["path"]
        self.registrations = tuple(Registration(r) for r in info["registrations"])
        self.about = info["about"]
        self.about_raw = info["about_raw"]
        self.controls = tuple(Control(c) for c in info["controls"])
        self.has_tintpick_controls = info["tintpick"]
        self._closed = False

    @property
    def closed(self):
        """Whether close() has been called: the Module renders no more."""
        return self._closed

    @property
    def name(self):
        """The name of the module's first effect."""
        return self.registrations[0].name if self.registrations else ""

    def control(self, key):
        """The Control that ``key`` names: its name (case does not matter) or
        its index from 1."""
        for c in self.controls:
            if key == c.index or (isinstance(key, str) and key.strip().lower() == c.name.lower()):
                return c
        names = ", ".join(f"{c.index} {c.name!r}" for c in self.controls)
        raise _NoSuchControl(f"{self.name or self.path} has no control {key!r}; its controls "
                             f"are {names or 'none'}")

    def render(self, pixels, controls=None, /, *, out=None, downsample=(1, 1),
               premultiplied=False, threads=None, memory_limit=None, cancel=None, **named):
        """Render an array, or a batch of them, through the module and
        return the result.

        pixels         an array as tintpick.render takes
        controls       a dict of control settings, by name or index, for
                       names that are not Python identifiers
                       (default: None, no settings)
        out            an array of the same shape and dtype to render into
                       (default: None, a new array)
        downsample     (n, d): render as the host does at n/d resolution
                       (default: (1, 1), full resolution)
        premultiplied  whether colour is premultiplied by alpha, as in
                       OpenEXR (default: False, straight alpha)
        threads, memory_limit, cancel
                       as for tintpick.render
        **named        control settings by name, as tintpick info shows them
                       (case does not matter) or spelt as a keyword
                       (sample_radius for "Sample Radius": Control.keyword);
                       for a module with Tintpick's controls also point,
                       radius, mode, maintain_alpha and blend. Unset controls
                       keep the module's defaults.

        See tintpick.render for the values and the rules of depth, alpha
        and clipping.
        """
        return self._render(pixels, controls, named, out, downsample, premultiplied, threads,
                            memory_limit, cancel, 2)

    def _render(self, pixels, controls, named, out, downsample, premultiplied, threads,
                memory_limit, cancel, stacklevel):
        array = _as_array(pixels, "pixels")
        into = None if out is None else _as_array(out, "out", writable=True)
        threads = _threads(threads)
        if _cancel_event(cancel):
            raise Cancelled("the render was cancelled before it started", frames=0)
        result, warnings, stopped, rendered = self._host.render(
            array, controls, named, into, downsample, bool(premultiplied), threads,
            _optional(memory_limit, "memory_limit", "a size such as '600M'"), cancel)
        if warnings:
            _warn(warnings, stacklevel + 1)
        if stopped:
            raise Cancelled(f"the batch was {_STOPPED[stopped]}: {rendered} of "
                            f"{array.shape[0]} frames rendered (into out, when given); no other "
                            f"was started", frames=rendered)
        if array.dtype != _numpy.uint8:
            _warnings.warn(f"pixels are {array.dtype}: processed at 8 bits per channel, so the "
                           f"result holds 256 levels a channel ({_LEVELS[array.dtype.kind]})",
                           DepthWarning, stacklevel=stacklevel + 1)
        return result if out is None else out

    def render_file(self, input, output, controls=None, /, *, frames=None, threads=None,
                    no_overwrite=False, depth="same", part=None, memory_limit=None,
                    downsample=(1, 1), cancel=None, **named):
        """Render an image file, or a frame sequence, as tintpick render does.

        See tintpick.render_file; controls are given as for Module.render.
        """
        return self._render_file(input, output, controls, named, frames, threads, no_overwrite,
                                 depth, part, memory_limit, downsample, cancel, 2)

    def _render_file(self, input, output, controls, named, frames, threads, no_overwrite, depth,
                     part, memory_limit, downsample, cancel, stacklevel):
        threads = _threads(threads)
        _cancel_event(cancel)  # checked here; one set already starts no frame
        text, warnings, failures, stopped = self._host.render_file(
            _os.fsencode(input), _os.fsencode(output), controls, named,
            _optional(frames, "frames", "a range such as '1-240'"), threads, bool(no_overwrite),
            str(depth), downsample, _optional(part, "part", "a part's name or index"),
            _optional(memory_limit, "memory_limit", "a size such as '600M'"), cancel)
        report = _json.loads(text)
        if warnings:
            _warn(warnings, stacklevel + 1)
        if failures:
            raise _failures_error(failures, report)
        if stopped:
            done = sum(f["status"] == "rendered" for f in report["frames"])
            raise Cancelled(f"the render was {_STOPPED[stopped]}: {done} of "
                            f"{len(report['frames'])} frames rendered; no other was started",
                            report)
        return report

    def close(self):
        """Release the module (its global release command). New renders are
        refused at once; renders in flight start no new frame, finish those
        in flight and raise Cancelled, and close() returns when they have.
        Renders after it raise Error. Closing default_module() (a with block
        on it) closes only that Module: tintpick.render and render_file load
        a new one on their next call."""
        self._closed = True
        self._host.close()

    def free_memory(self):
        """Give the frames' storage kept for the next render back to the
        system (the module stays loaded; the next render maps it anew)."""
        self._host.free_memory()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"Module({self.path!r}, {self.name!r}, {len(self.controls)} controls)"


_STOPPED = {"cancelled": "cancelled", "closed": "stopped: its Module was closed"}


def _optional(value, name, takes):
    """An optional argument as text: "" for None (its default); an empty
    value is refused rather than taken for the default."""
    if value is None:
        return ""
    text = str(value)
    if not text:
        raise ValueError(f"{name} takes {takes}, not an empty value; leave it out (None) for its "
                         f"default")
    return text


# More threads than this are as many as the CPUs the process may use, for
# render as for render_file (whose frames at once are at most its frames).
_MOST_THREADS = 2**32 - 1


def _threads(threads):
    if threads is None:
        return 0
    if isinstance(threads, bool) or not hasattr(type(threads), "__index__"):
        raise TypeError(f"threads takes a whole number from 1; got {type(threads).__name__} "
                        f"{threads!r}")
    threads = _operator.index(threads)
    if threads < 1:
        raise ValueError(f"threads takes a whole number from 1; got {threads!r}")
    return min(threads, _MOST_THREADS)


def _cancel_event(cancel):
    """`cancel`, checked: None or anything with is_set(); whether it is set."""
    if cancel is None:
        return False
    if not callable(getattr(cancel, "is_set", None)):
        raise TypeError(f"cancel takes a threading.Event (anything with is_set()); got "
                        f"{type(cancel).__name__} {cancel!r}")
    return bool(cancel.is_set())


def free_memory():
    """Give back the frames' storage that tintpick.render keeps for its next
    render (each render holds two 8-bit frames; a thread pool keeps as many
    as ran at once), without closing the module."""
    with _default_lock:
        module = _default
    if module is not None and not module.closed:
        module.free_memory()


def _failures_error(failures, report):
    """One FileError for the failed frames: the OSError of their reason when
    they share one, naming the first one's file."""
    numbers = {_failure_errno(message) for message, _, _ in failures}
    message, input, output = failures[0]
    filename = output if output in message and input not in message else input
    return _file_error("; ".join(m for m, _, _ in failures), report,
                       numbers.pop() if len(numbers) == 1 else None, filename)


_default = None
_default_lock = _threading.Lock()


def default_module():
    """The Module that tintpick.render and tintpick.render_file use: the file
    $TINTPICK_MODULE names, else the installed Tintpick.so; loaded on first
    use and kept. Once it is closed (its close(), or a with block on it),
    the next call loads it anew, so that tintpick.render keeps working."""
    global _default
    with _default_lock:
        if _default is None or _default.closed:
            _default = Module()
        return _default


def _tintpick_settings(point, radius, mode, maintain_alpha, blend):
    named = {}
    if point is not None:
        named["point"] = point
    if radius is not None:
        named["radius"] = radius
    if mode is not None:
        named["mode"] = mode
    if maintain_alpha is not None:
        named["maintain_alpha"] = maintain_alpha
    if blend is not None:
        named["blend"] = blend
    return named


def render(pixels, *, point=None, radius=None, mode=None, maintain_alpha=None, blend=None,
           out=None, downsample=(1, 1), premultiplied=False, threads=None, memory_limit=None,
           cancel=None):
    """Fill a picture with the weighted mean colour of a disc on it.

    Returns a new array of the input's shape and dtype, or ``out`` filled.
    The pixels are byte for byte those ``tintpick render`` writes for a file
    holding the same samples with the same controls.

    pixels          an array: (H, W, 4) RGBA, (H, W, 3) RGB, (H, W, 2) grey
                    and alpha, or (H, W) or (H, W, 1) grey, of uint8,
                    uint16, float16, float32 or float64, with any strides
                    (negative, non-contiguous, Fortran order); 1 to 65535
                    pixels on a side. Anything numpy.asarray takes: a
                    Pillow image (modes L, LA, RGB, RGBA, I;16, F, and I
                    as the 16-bit grey of a PNG), a
                    memoryview or any object with the array interface or
                    the buffer protocol, used in place where numpy.asarray
                    gives a view (Pillow copies its pixels out). A batch,
                    (T, H, W, C) (a grey one (T, H, W, 1)), renders its T
                    frames in parallel; a control given one value a frame
                    (a list or array of T values; for point, of T pairs)
                    takes each frame's own, the others stay fixed.
    point           (x, y): the sample point in pixels from the top-left
                    pixel, row 0 at the top, or "center" (width / 2,
                    height / 2). Default: None, the module's default,
                    (50.0, 50.0) in Tintpick 1.0.
    radius          float: the sample radius in pixels at full resolution,
                    0.5 to 200; the disc's rim lies 0.8 pixel beyond.
                    Default: None, the module's default, 10.0.
    mode            str or int: how transparent pixels and alpha count:
                    "skip-empty" (1), "all" (2), "all-premultiplied" (3)
                    or "including-alpha" (4); the choice's own text
                    ("All Premultiplied") works too. Default: None, the
                    module's default, "skip-empty".
    maintain_alpha  bool: keep (in "including-alpha", scale) each source
                    pixel's alpha. Default: None, the module's default,
                    False.
    blend           float: mix the input back in, 0 to 1, the input's share;
                    the 16.16 ratio is round(blend * 65536), so 1 gives the
                    input as the effect sees it: a copy of uint8 pixels, and
                    deeper ones on the 8-bit grid (see below). Default:
                    None, the module's default, 0.0.
    out             an array of the same shape and dtype, writable, any
                    strides, to render into (anything numpy.asarray gives a
                    writable view of, such as a memoryview of a bytearray);
                    it may be ``pixels`` itself or share its memory in any
                    other way (a batch's frames that another frame's
                    result would overwrite before they are read are
                    copied first), and is what is returned.
                    Default: None, a new C-contiguous array.
    downsample      (n, d): render as the host does at n/d resolution (the
                    radius is scaled, the point is not); the picture keeps
                    its size. Default: (1, 1), full resolution.
    premultiplied   bool: colour is premultiplied by alpha, as OpenEXR
                    holds it: divided by alpha on the way in, multiplied on
                    the way out. Default: False, straight alpha.
    threads         int: the threads the render (the conversions, the
                    module's pixel work, a batch's frames) runs on, from
                    1; more than the CPUs this process may run on are as
                    many as those. Default: None, as many as the CPUs this
                    process may run on.
    memory_limit    str or int: what the whole process may hold, as for
                    render_file; a render that would need more (two 8-bit
                    frames for each frame rendered at once, and the result
                    when out is not given) raises MemoryError before
                    anything is allocated. Default: None,
                    $TINTPICK_MEMORY_LIMIT, else three quarters of what
                    the process may use.
    cancel          threading.Event (anything with is_set()), set from
                    another thread to stop a batch: no new frame starts,
                    those in flight finish, and Cancelled is raised (Ctrl-C
                    likewise raises KeyboardInterrupt). Default: None.

    Depth, alpha and clipping follow the command's rules for files: the
    effect works at 8 bits per channel. uint8 is taken as it is; uint16
    becomes round(v * 255 / 65535), float16 and float32 round(v * 255),
    float64 as its nearest float32; the result comes back on that 8-bit
    grid (k / 255, exactly so in float64, or k * 257 in uint16), and a
    DepthWarning (a RenderWarning) says so, once for each line of code
    that renders such an array. Float values outside 0..1 are clipped, NaN
    is taken as 0 and infinities as 0 or 1, each with a RenderWarning
    giving the number of pixels. Grey is rendered as R = G = B; without an
    alpha channel, alpha is 255. Where the result holds what the shape
    cannot (alpha below 255 for an array without alpha, colour for a grey
    one), a RenderWarning says what is left out. So does a sample disc that
    averages nothing.

    Raises TypeError for a wrong type (of pixels, out, threads, cancel or a
    value) or an unknown control, ValueError for a wrong shape, a read-only
    out, threads below 1 or a value outside its control's range (the message names the control and
    its range), MemoryError when the memory limit does not hold the render,
    RenderError when the module fails the render and ModuleLoadError when
    the module cannot be loaded. The GIL is released while the picture
    converts and renders. tintpick.free_memory() gives back the frames'
    storage kept for the next render.
    """
    return default_module()._render(
        pixels, None, _tintpick_settings(point, radius, mode, maintain_alpha, blend), out,
        downsample, premultiplied, threads, memory_limit, cancel, 2)


def render_file(input, output, *, point=None, radius=None, mode=None, maintain_alpha=None,
                blend=None, frames=None, threads=None, no_overwrite=False, depth="same",
                part=None, memory_limit=None, downsample=(1, 1), cancel=None):
    """Render an image file, or a frame sequence, through the command's own
    pipeline, and return its report.

    The same codecs, the same guarantees as ``tintpick render``: the output
    is written beside its final name and renamed into place, so it appears
    complete or not at all; attributes, other channels and depth are kept
    as the command keeps them. The report is the dict ``tintpick render
    --json`` prints.

    input, output   paths (str, bytes or os.PathLike, as Python's own file
                    functions take them: a name from os.listdir that is not
                    UTF-8 works either way); the output's extension picks
                    the format. Frame patterns (shot.%04d.exr, shot.####.exr)
                    render a sequence. The report's names are str, each byte
                    that is not UTF-8 a surrogate escape, as os.fsdecode
                    gives them (os.fsencode gives back the bytes).
    point, radius, mode, maintain_alpha, blend
                    as for tintpick.render; the point is in the picture's
                    pixels (an OpenEXR's display window). Default: None, the
                    module's defaults.
    frames          str: the frames of the patterns, "1-240", "1-240x2",
                    "1-10,20". Default: None, the input's frames on disk.
    threads         int: threads the call runs in all: frames rendered at
                    once, the threads left over going to each frame's
                    decoding, rendering and encoding. Calls running at once
                    (from a thread pool) share the CPUs between them.
                    Default: None, as many as the CPUs this process may run
                    on, divided by the calls running.
    no_overwrite    bool: skip frames whose output exists. Default: False.
    depth           "same", "8", "16", "half" or "float": the sample type
                    written. Default: "same", the input's where the format
                    holds it.
    part            str or int: the part of a multi-part OpenEXR to render,
                    by name or index from 0; the other parts are copied into
                    an OpenEXR output. Calls for another part wait for those
                    running. Default: None, the first.
    memory_limit    str or int: what the whole process may hold, "2G",
                    "600M" or bytes; frames wait for room within it, as the
                    command's --memory-limit. Calls running at once share
                    one budget, set by the first; a call giving another
                    limit meanwhile is told so by a RenderWarning. Default: None,
                    $TINTPICK_MEMORY_LIMIT, else three quarters of what the
                    process may use.
    downsample      (n, d), as for tintpick.render. Default: (1, 1).
    cancel          threading.Event (anything with is_set()), set from
                    another thread (a thread pool's owner, on Ctrl-C) to
                    stop the render: no new frame starts, those in flight
                    are written, and Cancelled is raised with the report.
                    Default: None.

    Raises ValueError for what the command calls a usage error (a value out
    of range, an unknown output format, a missing output folder, an output
    that is an input), FileError naming each frame that failed (its
    ``report`` holds the rest; an OSError, and FileNotFoundError,
    PermissionError or IsADirectoryError where the system gave that
    reason), KeyboardInterrupt after Ctrl-C once the
    frames in flight are written. The notes and warnings of each frame go
    to Python's warnings as RenderWarning too, and so do the command's notes
    of the whole run: fewer frames at once than threads= because of the
    memory limit, a memory_limit= not kept because calls running at once
    share the first one's, the part rendered of a multi-part file, and (as
    DepthWarning) an input deeper than 8 bits.
    """
    return default_module()._render_file(
        input, output, None, _tintpick_settings(point, radius, mode, maintain_alpha, blend),
        frames, threads, no_overwrite, depth, part, memory_limit, downsample, cancel, 2)

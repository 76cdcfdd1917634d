"""tintpick.Module: any module built to the contract, its registration, About
text and controls as the command shows them, its controls set by name, index
or dict, and the modules that fail."""

import os
import subprocess
import sys

import numpy as np
import pytest

import tintpick
from conftest import (BAD_INIT_MODULE, BAD_RENDER_MODULE, BROKEN_MODULE_DIR, BUILD_DIR,
                      DEADLINE, OTHER_MODULE, WAITING_MODULE, picture, run_tool)

TINTPICK_MODULE = os.path.join(BUILD_DIR, "Tintpick.so")

pytestmark = pytest.mark.build_tree


@pytest.mark.parametrize("path", [TINTPICK_MODULE, OTHER_MODULE, WAITING_MODULE],
                         ids=["Tintpick", "other", "waiting"])
def test_what_the_module_tells_is_what_tintpick_info_shows(path):
    module = tintpick.Module(path)
    info = run_tool("info", "--json", "--module", path)
    assert module.path == info["module"]
    assert module.about == info["about"] and module.about_raw == info["aboutRaw"]
    assert [(r.name_key, r.name, r.identifier, r.category_key, r.category, r.entry_point,
             list(r.codes)) for r in module.registrations] == \
        [(r["nameKey"], r["name"], r["identifierName"], r["categoryKey"], r["category"],
          r["entryPoint"], r["codes"]) for r in info["registrations"]]
    assert len(module.controls) == len(info["controls"])
    for control, shown in zip(module.controls, info["controls"]):
        default = shown["default"]
        assert (control.index, control.id, control.kind, control.flags) == \
            (shown["index"], shown["id"], shown["kind"], shown["flags"])
        assert control.name == (shown["name"].strip() or shown.get("label", "").strip())
        assert control.default == (tuple(default) if isinstance(default, list) else default)
        if control.kind == "slider":
            assert (list(control.range), list(control.slider_range), control.precision,
                    control.percent) == (shown["allowed"], shown["slider"], shown["precision"],
                                         shown["percent"])
        if control.kind == "popup":
            assert list(control.choices) == shown["choices"]
            assert control.range == (1, len(shown["choices"]))
        if control.kind == "checkbox":
            assert control.label == shown["label"]


def other_pixel(result):
    """The other module writes what it received into every pixel (its source
    says how); one pixel as RGBA."""
    assert (result == result[0, 0]).all()
    return tuple(int(v) for v in result[0, 0])


@pytest.mark.parametrize("controls,named", [
    (None, dict(Gain=2, Channel="blue", Invert=True, Centre=(7, 9))),
    (None, dict(gain=2.0, channel=3, invert=1, centre=np.array([7.4, 9.0]))),
    ({"Gain": 2, 1: "Blue", "  invert ": True}, dict(Centre=(7, 9))),
    ({2: 2, 1: 3, 3: True, 4: (7, 9)}, {}),
], ids=["keywords", "any case, numbers", "a dict and keywords", "indices"])
def test_any_modules_controls_by_name_index_or_dict(controls, named):
    other = tintpick.Module(OTHER_MODULE)
    # red: round(Gain * 50); green: Channel * 10 + Invert; blue, alpha: the point
    assert other_pixel(other.render(picture(3, 5), controls, **named)) == (100, 31, 7, 9)


def test_any_modules_controls_by_their_names_spelt_as_keywords(tmp_path, monkeypatch):
    module = tintpick.Module(TINTPICK_MODULE)
    pixels = picture(30, 40)
    np.testing.assert_array_equal(
        module.render(pixels, sample_point=(12, 20), sample_radius=25,
                      average_pixel_colors="all", maintain_original_alpha=True,
                      blend_with_original=0.5),
        tintpick.render(pixels, point=(12, 20), radius=25, mode="all", maintain_alpha=True,
                        blend=0.5))
    (tmp_path / "gate").touch()
    monkeypatch.setenv("TINTPICK_TEST_GATE", str(tmp_path / "gate"))
    waiting = tintpick.Module(WAITING_MODULE)
    np.testing.assert_array_equal(waiting.render(picture(4, 4), wait_seconds=0.5), picture(4, 4))
    assert [c.keyword for c in waiting.controls] == ["wait_seconds"]
    with pytest.raises(ValueError, match=r"'Wait \(seconds\)' \(wait_seconds\) must be between"):
        waiting.render(picture(4, 4), wait_seconds=61)
    with pytest.raises(TypeError, match=r"'Wait \(seconds\)' is set twice"):
        waiting.render(picture(4, 4), {"Wait (seconds)": 1}, wait_seconds=1)


def test_unset_controls_take_the_modules_defaults():
    other = tintpick.Module(OTHER_MODULE)
    assert other_pixel(other.render(picture(3, 5))) == (50, 20, 4, 3)


def test_tintpicks_controls_by_their_names_equal_its_keywords():
    module = tintpick.Module(TINTPICK_MODULE)
    pixels = picture(30, 40)
    expected = tintpick.render(pixels, point=(12, 20), radius=25, mode="all", blend=0.5)
    settings = {"Sample Point": (12, 20), "sample radius": 25, 3: "all",
                "Blend With Original": 0.5}
    np.testing.assert_array_equal(module.render(pixels, settings), expected)
    np.testing.assert_array_equal(
        module.render(pixels, point=(12, 20), radius=25, mode="all", blend=0.5), expected)


@pytest.mark.parametrize("controls,named,error,message", [
    (None, dict(Gian=2), TypeError,
     "the module has no control named 'Gian'; its controls are 'Channel', 'Gain', 'Invert', "
     "'Centre' (as keywords: channel, gain, invert, centre)"),
    ({9: 1}, {}, TypeError, "control 9: the module's controls are numbered 1 to 4"),
    ({2.5: 1}, {}, TypeError, "a control is named by its name (a str) or its index (an int)"),
    ({"Gain": 1}, dict(gain=2), TypeError,
     "'Gain' is set twice, as Gain and as gain; give it once"),
    ([("Gain", 1)], {}, TypeError, "controls are given as a dict"),
    (None, dict(Gain=4.5), ValueError, "'Gain' must be between 0.00 and 4.00; got 4.5"),
    (None, dict(point=(1, 2)), TypeError, "the module has no control named 'point'"),
], ids=["unknown name", "index out of range", "a float key", "set twice", "not a dict",
        "out of range", "Tintpick's names on another module"])
def test_control_mistakes_on_any_module(controls, named, error, message):
    with pytest.raises(error) as raised:
        tintpick.Module(OTHER_MODULE).render(picture(2, 2), controls, **named)
    assert message in str(raised.value)


def test_a_name_that_is_no_identifier_goes_through_a_dict(tmp_path, monkeypatch):
    gate = tmp_path / "gate"
    gate.touch()
    monkeypatch.setenv("TINTPICK_TEST_GATE", str(gate))
    waiting = tintpick.Module(WAITING_MODULE)
    np.testing.assert_array_equal(waiting.render(picture(4, 4), {"Wait (seconds)": 0.5}),
                                  picture(4, 4))
    with pytest.raises(ValueError, match=r"'Wait \(seconds\)' must be between 0.0 and 60.0"):
        waiting.render(picture(4, 4), {"Wait (seconds)": 61})


def test_a_localization_replaces_the_modules_texts(tmp_path):
    texts = tmp_path / "de.txt"
    texts.write_text("$$$/Vantor/Tintpick/LStr/0002=Radius der Probe\n"
                     "$$$/Vantor/Tintpick/LStr/0004="
                     "Leere auslassen|Alle|Alle vormultipliziert|Mit Alpha\n")
    module = tintpick.Module(TINTPICK_MODULE, localization=texts)
    assert module.control(2).name == "Radius der Probe"
    assert module.control(3).choices == ("Leere auslassen", "Alle", "Alle vormultipliziert",
                                         "Mit Alpha")
    pixels = picture(20, 20)
    np.testing.assert_array_equal(
        module.render(pixels, {"radius der probe": 5}, point=(9, 12),
                      mode="alle-vormultipliziert"),
        tintpick.render(pixels, point=(9, 12), radius=5, mode="all-premultiplied"))
    texts.write_text("no equals sign here\n")
    with pytest.raises(ValueError, match="has malformed lines"):
        tintpick.Module(TINTPICK_MODULE, localization=texts)


@pytest.mark.parametrize("path,message", [
    ("no-such-module.so", "cannot find the module 'no-such-module.so'; looked at:"),
    ("/no/such/module.so", "cannot find the module '/no/such/module.so'"),
    (BAD_INIT_MODULE,
     "failed to start: its global init failed with code 7: Bad module could not start."),
    (__file__, "invalid ELF header"),
    ("/dev/null", "cannot use the module '/dev/null': /dev/null is a character device, not a "
                  "module file"),
    ("/", "cannot use the module '/': / is a folder, not a module file"),
])
def test_a_module_that_cannot_be_used_is_a_module_load_error(path, message):
    with pytest.raises(tintpick.ModuleLoadError) as raised:
        tintpick.Module(path)
    assert message in str(raised.value)


def test_a_failed_render_is_a_render_error_with_the_modules_code():
    bad = tintpick.Module(BAD_RENDER_MODULE)
    with pytest.raises(tintpick.RenderError) as raised:
        bad.render(picture(4, 4))
    assert raised.value.code == -50
    assert "the module's render failed with code -50" in str(raised.value)


def test_a_closed_module_renders_no_more():
    module = tintpick.Module(OTHER_MODULE)
    with module:
        module.render(picture(2, 2))
    assert module.closed
    with pytest.raises(tintpick.Error, match="is closed"):
        module.render(picture(2, 2))


def test_closing_the_default_module_leaves_tintpick_render_working():
    pixels = picture(8, 8)
    expected = tintpick.render(pixels, point=(3, 3))
    with tintpick.default_module() as module:
        pass
    assert module.closed
    np.testing.assert_array_equal(tintpick.render(pixels, point=(3, 3)), expected)
    assert tintpick.default_module() is not module and not tintpick.default_module().closed
    tintpick.free_memory()


def test_an_unknown_control_is_a_key_error_naming_the_controls_there_are():
    module = tintpick.Module(OTHER_MODULE)
    assert module.control(1) is module.controls[0]
    with pytest.raises(KeyError) as raised:
        module.control("nope")
    names = ", ".join(f"{c.index} {c.name!r}" for c in module.controls)
    assert str(raised.value) == f"Other has no control 'nope'; its controls are {names}"


def test_the_default_module_is_the_one_tintpick_module_names(tmp_path):
    script = "import tintpick, numpy as np; print(tintpick.default_module().name)"
    env = dict(os.environ, TINTPICK_MODULE=OTHER_MODULE)
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         timeout=DEADLINE)
    assert run.stdout.strip() == "Other", run.stderr
    env["TINTPICK_MODULE"] = str(tmp_path / "missing.so")
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         timeout=DEADLINE)
    assert "ModuleLoadError: cannot find the module TINTPICK_MODULE names" in run.stderr


def broken(fault):
    return os.path.join(BROKEN_MODULE_DIR, f"broken_{fault}.so")


def python_running(code, *args, cwd=None):
    """What a Python program that uses tintpick does, in a process of its own."""
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, cwd=cwd, timeout=120)


def test_a_crash_in_render_file_is_told_and_leaves_no_temporary(tmp_path):
    if os.environ.get("TINTPICK_SANITIZED") == "1":
        pytest.skip("a sanitizer's build reports the module's fault itself, before the host can")
    frames = os.path.join(os.environ.get("TINTPICK_SOURCE_DIR", "."), "samples/shot/sunset.%04d.png")
    done = python_running("import sys, tintpick\n"
                          "tintpick.Module(sys.argv[1]).render_file(sys.argv[2], sys.argv[3], "
                          "frames='1-5', threads=1)",
                          broken("third_render_crashes"), frames, tmp_path / "out.%04d.png")
    assert done.returncode == -11, done.stderr
    assert (f"tintpick: the module {broken('third_render_crashes')} crashed with SIGSEGV during "
            "its render of frame 3 (") in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.0001.png", "out.0002.png"]


def test_an_exit_of_the_modules_own_ends_python_with_a_failure():
    done = python_running("import sys, tintpick\ntintpick.Module(sys.argv[1])",
                          broken("exit_at_load"))
    assert done.returncode == 3, done.stderr
    assert "ended the process (an exit() of its own) during its loading" in done.stderr


def test_a_module_that_moves_the_working_directory_moves_no_file(tmp_path):
    source = os.path.join(os.environ.get("TINTPICK_SOURCE_DIR", "."), "samples/sunset.png")
    done = python_running("import sys, tintpick\n"
                          "tintpick.Module(sys.argv[1]).render_file(sys.argv[2], 'out.png')",
                          broken("chdir_at_setup"), source, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out.png").exists()


def test_a_modules_own_memory_counts_against_render_files_limit(tmp_path):
    if os.environ.get("TINTPICK_SANITIZED") == "1":
        pytest.skip("a sanitizer's build holds more than the limit before it reads a frame")
    frames = os.path.join(os.environ.get("TINTPICK_SOURCE_DIR", "."), "samples/shot/sunset.%04d.png")
    # 256 MiB of the module's own for each render: within 200 MiB no frame
    # fits, and nothing is written.
    with pytest.raises(tintpick.FileError, match=r"cannot render: the module took 256 MiB of its own "
                                                 r"for one render of 640 x 360 pixels"):
        tintpick.Module(broken("scratch_256m")).render_file(frames, str(tmp_path / "out.%04d.png"),
                                                            frames="1-2", memory_limit="200M")
    assert not any(tmp_path.iterdir())


def test_an_exception_escaping_the_module_fails_render_file_with_its_text(tmp_path):
    frames = os.path.join(os.environ.get("TINTPICK_SOURCE_DIR", "."), "samples/shot/sunset.%04d.png")
    with pytest.raises(tintpick.FileError, match=r"code 1010 \(an exception escaped the module\): a C\+\+ "
                                                 r"exception escaped FilterMain: std::runtime_error"):
        tintpick.Module(broken("throws")).render_file(frames, str(tmp_path / "out.%04d.png"), frames="1")
    assert not any(tmp_path.iterdir())


"""The package installed by cmake --install: into a prefix's Python folder, and
into a virtual environment given as the prefix. Each is used from a fresh
interpreter that sees nothing of the build tree, and works after being moved."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR

# Imported from the install alone: renders an array and a PNG (which loads
# the PNG codec library), then says where the module and the codec came from.
USE = textwrap.dedent("""
    import numpy as np, tintpick
    pixels = np.zeros((6, 8, 4), np.uint8)
    pixels[..., 1] = 200
    pixels[..., 3] = 255
    assert (tintpick.render(pixels, point=(4, 3), radius=2)[..., 1] == 200).all()
    import OpenImageIO as oiio
    out = oiio.ImageOutput.create("in.png")
    out.open("in.png", oiio.ImageSpec(8, 6, 4, "uint8"))
    out.write_image(pixels)
    out.close()
    assert tintpick.render_file("in.png", "out.png", point=(4, 3))["succeeded"] == 1
    codec = [line.split()[-1] for line in open("/proc/self/maps") if "tintpick_png.so" in line]
    print(tintpick.__file__)
    print(tintpick.default_module().path)
    print(codec[0])
""")


def install(prefix):
    run = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


def use(python, folder, pythonpath=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "TINTPICK_MODULE", "LD_LIBRARY_PATH")}
    if pythonpath:
        env["PYTHONPATH"] = str(pythonpath)
    run = subprocess.run([str(python), "-c", USE], cwd=folder, env=env, capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr
    return run.stdout.split()


def python_folder(prefix):
    found = [p for p in prefix.glob("lib/python3*/*-packages") if (p / "tintpick").is_dir()]
    assert len(found) == 1, f"the package is not installed once under {prefix}: {found}"
    return found[0]


def test_an_installed_prefix_works_wherever_it_is_moved(tmp_path):
    prefix = tmp_path / "prefix"
    install(prefix)
    folder = python_folder(prefix)
    assert (folder / "tintpick" / "__init__.py").is_file()
    work = tmp_path / "work"
    work.mkdir()
    package, module, codec = use(sys.executable, work, folder)
    assert package == str(folder / "tintpick" / "__init__.py")
    assert module == str(prefix / "lib" / "tintpick" / "Tintpick.so")
    assert codec == str(prefix / "lib" / "tintpick" / "tintpick_png.so")

    moved = tmp_path / "moved"
    shutil.move(prefix, moved)
    package, module, codec = use(sys.executable, work, python_folder(moved))
    assert module.startswith(str(moved)) and codec.startswith(str(moved))


def test_a_virtual_environment_as_the_prefix_imports_it(tmp_path):
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--without-pip",
                           "--system-site-packages", str(venv)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no virtual environment can be made here: {made.stderr.strip()}")
    install(venv)
    folder = python_folder(venv)
    assert folder.name == "site-packages"
    work = tmp_path / "work"
    work.mkdir()
    package, module, codec = use(venv / "bin" / "python", work)
    assert package == str(folder / "tintpick" / "__init__.py")
    assert module == str(venv / "lib" / "tintpick" / "Tintpick.so")
    assert codec == str(venv / "lib" / "tintpick" / "tintpick_png.so")

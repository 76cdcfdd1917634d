"""The package installed as Python users install it: `pip install .` into a
virtual environment and `python3 -m build --wheel --no-isolation` for the
system's Python (offline, with Debian's build tools), the wheel's contents
and metadata; `cmake --install` into a prefix and into a virtual
environment; and what another Python, or one without NumPy, is told. Each
install is used from a fresh interpreter that sees nothing of the build
tree."""

import email.parser
import glob
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import zipfile

import pytest

import tintpick
from conftest import BUILD_DIR, DEADLINE, SOURCE_DIR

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
    # OpenImageIO's readers run in the installed reader process.
    out = oiio.ImageOutput.create("in.bmp")
    out.open("in.bmp", oiio.ImageSpec(8, 6, 3, "uint8"))
    out.write_image(pixels[..., :3].copy())
    out.close()
    assert tintpick.render_file("in.bmp", "out.png", point=(4, 3))["succeeded"] == 1
    codec = [line.split()[-1] for line in open("/proc/self/maps") if "tintpick_png.so" in line]
    print(tintpick.__file__)
    print(tintpick.default_module().path)
    print(codec[0])
""")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "TINTPICK_MODULE", "LD_LIBRARY_PATH", "VIRTUAL_ENV")}
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", **extra)
    return env


def use(python, folder, pythonpath=None):
    env = clean_env(**({"PYTHONPATH": str(pythonpath)} if pythonpath else {}))
    run = subprocess.run([str(python), "-c", USE], cwd=folder, env=env, capture_output=True,
                         text=True, timeout=DEADLINE)
    assert run.returncode == 0, run.stderr
    return run.stdout.split()


def make_venv(path, *options):
    made = subprocess.run([sys.executable, "-m", "venv", *options, str(path)],
                          capture_output=True, text=True, timeout=DEADLINE)
    if made.returncode != 0:
        pytest.skip(f"no virtual environment can be made here: {made.stderr.strip()}")
    return path / "bin" / "python"


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return f.read().split("project(Tintpick VERSION ", 1)[1].split()[0].rstrip(")")


# --- pip and build -------------------------------------------------------------

@pytest.fixture(scope="module")
def clone(tmp_path_factory):
    """The source tree as a clone has it, at a path kept between runs with
    the wheel's CMake build beside it, so that a later run builds only what
    changed; the tests build in it, never in the source tree."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the wheel is a release build: the release tests build and check it")
    if not os.path.isfile(os.path.join(SOURCE_DIR, "pyproject.toml")):
        pytest.skip(f"{SOURCE_DIR} is no source tree of tintpick")
    home = os.path.join(BUILD_DIR, "python-packaging") if os.path.isdir(BUILD_DIR) \
        else str(tmp_path_factory.mktemp("packaging"))
    source = os.path.join(home, "source")
    shutil.rmtree(source, ignore_errors=True)
    shutil.copytree(SOURCE_DIR, source, symlinks=True, ignore=shutil.ignore_patterns(
        "build", ".git", "dist", "*.egg-info", "__pycache__", ".pytest_cache"))
    env = clean_env(TINTPICK_WHEEL_BUILD_DIR=os.path.join(home, "cmake"),
                    CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4"))
    return source, env


def pip(python, clone, *args):
    source, env = clone
    run = subprocess.run([str(python), "-m", "pip", *args], cwd=source, env=env,
                         capture_output=True, text=True, timeout=1800)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    return run.stdout


WHEEL_FILES = ["tintpick/__init__.py", "tintpick/__init__.pyi", "tintpick/py.typed",
               "tintpick/_paths.py", "tintpick/lib/Tintpick.so"] + [
    f"tintpick/lib/tintpick_{codec}.so" for codec in ("png", "jpeg", "exr", "dpx", "tiff",
                                                       "webp", "oiio")] + [
    "tintpick/lib/tintpick_reader"]


# The package's own folder builds what the top does (the whole project's
# build), with the same CMake build folder.
@pytest.mark.parametrize("folder", [".", "src/bindings/python"])
def test_pip_install_in_a_clone_installs_into_a_virtual_environment(clone, tmp_path, folder):
    python = make_venv(tmp_path / "venv", "--system-site-packages")
    pip(python, clone, "install", folder)
    shown = pip(python, clone, "show", "--files", "tintpick")
    meta = dict(line.split(": ", 1) for line in shown.splitlines() if ": " in line)
    assert meta["Version"] == project_version() and meta["Requires"] == "numpy"
    assert meta["License"].startswith("Proprietary") and "mean colour" in meta["Summary"]
    files = [line.strip() for line in shown.split("Files:", 1)[1].splitlines()]
    extension = "tintpick/_tintpick." + sysconfig.get_config_var("SOABI") + ".so"
    assert set(WHEEL_FILES + [extension]) <= set(files), files

    work = tmp_path / "work"
    work.mkdir()
    package, module, codec = use(python, work)
    lib = tmp_path / "venv" / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / \
        "site-packages" / "tintpick"
    assert package == str(lib / "__init__.py")
    assert (module, codec) == (str(lib / "lib" / "Tintpick.so"),
                               str(lib / "lib" / "tintpick_png.so"))
    version = subprocess.run([str(python), "-c", "import tintpick, importlib.metadata as m; "
                              "print(tintpick.__version__, m.version('tintpick'))"],
                             cwd=work, env=clean_env(), capture_output=True, text=True,
                             timeout=DEADLINE)
    assert version.stdout.split() == [project_version()] * 2, version.stderr

    pip(python, clone, "uninstall", "--yes", "tintpick")
    assert not lib.exists(), "pip uninstall left files behind"


def test_a_wheel_built_offline_installs_into_the_system_python(clone, tmp_path):
    system = shutil.which("python3", path="/usr/bin")
    if not system or subprocess.run([system, "-c", "import build"],
                                    timeout=DEADLINE).returncode != 0:
        pytest.skip("Debian's python3-build is not installed")
    source, env = clone
    shutil.rmtree(os.path.join(source, "dist"), ignore_errors=True)
    run = subprocess.run([system, "-m", "build", "--wheel", "--no-isolation"], cwd=source,
                         env=env, capture_output=True, text=True, timeout=1800)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    wheels = glob.glob(os.path.join(source, "dist", "*.whl"))
    tag = sysconfig.get_config_var("SOABI").split("-")[1]  # "311"
    assert [os.path.basename(w) for w in wheels] == \
        [f"tintpick-{project_version()}-cp{tag}-cp{tag}-linux_x86_64.whl"]
    with zipfile.ZipFile(wheels[0]) as wheel:
        names = wheel.namelist()
        meta = email.parser.Parser().parsestr(
            wheel.read(f"tintpick-{project_version()}.dist-info/METADATA").decode())
    assert set(WHEEL_FILES) <= set(names), names
    assert meta["Requires-Dist"] == "numpy" and meta["Version"] == project_version()

    # As `pip install --break-system-packages` puts it into the system's
    # Python, but under a root of the test's own.
    root = tmp_path / "root"
    pip(system, clone, "install", "--break-system-packages", "--no-deps", "--root", str(root),
        wheels[0])
    found = glob.glob(str(root / "**" / "tintpick" / "__init__.py"), recursive=True)
    assert len(found) == 1, found
    work = tmp_path / "work"
    work.mkdir()
    package, module, _ = use(system, work, os.path.dirname(os.path.dirname(found[0])))
    assert package == found[0] and module.startswith(str(root))


# --- another Python ------------------------------------------------------------

def other_pythons():
    """Pythons 3.8 and later on this machine whose extensions another tag names."""
    mine = sysconfig.get_config_var("SOABI")
    candidates = [shutil.which(f"python3.{minor}") for minor in range(8, 20)]
    candidates += glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3"))
    found = {}
    for python in filter(None, candidates):
        run = subprocess.run([python, "-c", "import sys, sysconfig; assert sys.version_info >= "
                              "(3, 8); print(sysconfig.get_config_var('SOABI'))"],
                             capture_output=True, text=True, timeout=DEADLINE)
        if run.returncode == 0 and run.stdout.strip() != mine:
            found.setdefault(run.stdout.strip(), python)
    return list(found.values())


def test_another_python_is_told_which_one_the_package_is_for(tmp_path):
    others = other_pythons()
    if not others:
        pytest.skip("this machine has no other Python 3 to import the package with")
    package_parent = os.path.dirname(os.path.dirname(tintpick.__file__))
    for python in others:
        run = subprocess.run([python, "-c", "import tintpick"], cwd=tmp_path,
                             env=clean_env(PYTHONPATH=package_parent), capture_output=True,
                             text=True, timeout=DEADLINE)
        assert run.returncode == 1
        last = run.stderr.strip().splitlines()[-1]
        assert last.startswith("ImportError: this tintpick") and \
            f"was built for Python {sys.version_info[0]}.{sys.version_info[1]}" in last and \
            f"Build it for this Python: {python} -m pip install ." in last, run.stderr


@pytest.mark.parametrize("python,says", [
    ("/usr/bin/python3", "Install Debian's: apt install python3-wheel"),
    ("/opt/pyenv/versions/3.12.1/bin/python3",
     "/opt/pyenv/versions/3.12.1/bin/python3 -m pip install wheel (or pip install "
     "/path/to/wheel-*.whl), then run pip again with --no-build-isolation"),
])
def test_a_build_tool_that_cannot_be_fetched_is_named_with_what_to_do(monkeypatch, tmp_path,
                                                                      python, says):
    # Offline, pip's own attempt to fetch it ended in five retries and "No
    # matching distribution found for wheel".
    monkeypatch.syspath_prepend(os.path.join(SOURCE_DIR, "src", "bindings", "python",
                                             "packaging"))
    import tintpick_build
    monkeypatch.setattr(tintpick_build, "_missing", lambda: ["wheel"])
    monkeypatch.setattr(tintpick_build.sys, "executable", python)
    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.setenv("PIP_FIND_LINKS", str(tmp_path))
    assert tintpick_build.get_requires_for_build_wheel() == []
    with pytest.raises(RuntimeError) as raised:
        tintpick_build.prepare_metadata_for_build_wheel(str(tmp_path))
    assert str(raised.value).startswith(f"building tintpick needs wheel in the Python that "
                                        f"builds it, {python} ")
    assert "the package index cannot be reached to fetch it" in str(raised.value)
    assert says in str(raised.value)
    # A folder of wheels pip is told of that holds it: pip fetches it from there.
    (tmp_path / "wheel-0.38.4-py3-none-any.whl").touch()
    assert tintpick_build.get_requires_for_build_wheel() == ["wheel"]


def test_a_python_without_numpy_is_told_to_install_it(tmp_path):
    python = make_venv(tmp_path / "bare", "--without-pip")
    package_parent = os.path.dirname(os.path.dirname(tintpick.__file__))
    run = subprocess.run([str(python), "-c", "import tintpick"], cwd=tmp_path,
                         env=clean_env(PYTHONPATH=package_parent), capture_output=True, text=True,
                         timeout=DEADLINE)
    assert run.returncode == 1
    assert f"ImportError: tintpick needs NumPy, which Python {sys.version_info[0]}." \
           f"{sys.version_info[1]} ({python}) cannot import" in run.stderr, run.stderr
    assert f"{python} -m pip install numpy" in run.stderr


# --- cmake --install -------------------------------------------------------------

def install(prefix, check=True):
    run = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix)],
                         capture_output=True, text=True, timeout=DEADLINE)
    if check:
        assert run.returncode == 0, run.stdout + run.stderr
    return run


def python_folder(prefix):
    found = [p for p in prefix.glob("lib/python3*/*-packages") if (p / "tintpick").is_dir()]
    assert len(found) == 1, f"the package is not installed once under {prefix}: {found}"
    return found[0]


@pytest.mark.build_tree
def test_an_installed_prefix_works_wherever_it_is_moved(tmp_path):
    prefix = tmp_path / "prefix"
    install(prefix)
    folder = python_folder(prefix)
    assert (folder / "tintpick" / "__init__.py").is_file()
    assert (folder / "tintpick" / "py.typed").is_file()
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


@pytest.mark.build_tree
def test_a_virtual_environment_as_the_prefix_imports_it(tmp_path):
    venv = tmp_path / "venv"
    python = make_venv(venv, "--without-pip", "--system-site-packages")
    install(venv)
    folder = python_folder(venv)
    assert folder.name == "site-packages"
    work = tmp_path / "work"
    work.mkdir()
    package, module, codec = use(python, work)
    assert package == str(folder / "tintpick" / "__init__.py")
    assert module == str(venv / "lib" / "tintpick" / "Tintpick.so")
    assert codec == str(venv / "lib" / "tintpick" / "tintpick_png.so")


@pytest.mark.build_tree
def test_a_virtual_environment_of_another_python_is_refused_with_how_to_build_for_it(tmp_path):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "pyvenv.cfg").write_text("home = /usr/bin\ninclude-system-site-packages = false\n"
                                     "version = 3.99.1\n")
    run = install(venv, check=False)
    assert run.returncode != 0
    message = " ".join((run.stdout + run.stderr).split())
    assert f"{venv} is a virtual environment of Python 3.99; this build's tintpick package is " \
           f"for Python {sys.version_info[0]}.{sys.version_info[1]}" in message, message
    assert f"-DPython3_EXECUTABLE={venv}/bin/python3" in message
    # Refused before anything of the project was installed (once the
    # command, the module, the bridges and the headers came first).
    assert "Nothing was installed" in message
    assert sorted(str(p.relative_to(venv)) for p in venv.rglob("*")) == ["bin", "pyvenv.cfg"]

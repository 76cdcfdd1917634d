"""The tintpick wheel: the project's CMake build, for the Python running this.

Run by pip (`pip install .`) or `python3 -m build --wheel` through the backend
that pyproject.toml names; pyproject.toml holds the package's description.
The extension, the effect module and the codec libraries are built by CMake
in build/wheel-<Python's ABI tag>/ (kept, so a second install builds only
what changed) and laid out by its Wheel install component:

    tintpick/__init__.py, __init__.pyi, py.typed, _paths.py
    tintpick/_tintpick.<ABI tag>.so
    tintpick/lib/Tintpick.so and the codec libraries

Building needs what the project's build needs (scripts/setup.sh installs
Debian's packages for it) and Python's development files for this Python;
NumPy is needed to import the package, not to build it.

    TINTPICK_WHEEL_BUILD_DIR   the CMake build folder (default above)
    CMAKE_BUILD_PARALLEL_LEVEL jobs (default: the CPUs this process may use)
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    """The version CMakeLists.txt gives the project, which the package says too."""
    with open(os.path.join(HERE, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r"project\(\s*Tintpick\s+VERSION\s+([0-9][0-9.]*)", f.read())
    if not found:
        raise RuntimeError("CMakeLists.txt gives the project no version")
    return found.group(1)


class CMakeBuild(build_ext):
    """Builds the package's CMake targets and copies the Wheel component's
    files into the wheel."""

    def run(self):
        if self.inplace:
            raise RuntimeError(
                "tintpick has no editable install; for a build tree that Python imports, "
                "build with `cmake --preset release && cmake --build --preset release` and "
                "set PYTHONPATH=build/release/python")
        if not shutil.which("cmake"):
            raise RuntimeError(
                "building tintpick needs CMake 3.25 or later, a C++20 compiler and the project's "
                "libraries: bash scripts/setup.sh installs Debian's packages for them")
        tag = sysconfig.get_config_var("SOABI") or "python%d.%d" % sys.version_info[:2]
        build = os.environ.get("TINTPICK_WHEEL_BUILD_DIR") or os.path.join(HERE, "build",
                                                                          "wheel-" + tag)
        configure = ["cmake", "-S", HERE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DPython3_EXECUTABLE=" + sys.executable, "-DBUILD_TESTING=OFF",
                     "-DTINTPICK_BENCH=OFF", "-DTINTPICK_PYTHON=ON"]
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")) and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        self._run(configure)
        if not os.path.exists(os.path.join(build, "python", "tintpick", "_paths.py")):
            raise RuntimeError(
                "CMake left the Python package out of the build (its messages above say why): "
                "install python3-dev and pybind11-dev (Debian), or the development files of "
                + sys.executable)
        compile_ = ["cmake", "--build", build, "--target", "_tintpick"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            compile_ += ["--parallel", str(len(os.sched_getaffinity(0)))]
        self._run(compile_)
        staging = os.path.join(os.path.abspath(self.build_temp), "tintpick-wheel")
        shutil.rmtree(staging, ignore_errors=True)
        self._run(["cmake", "--install", build, "--component", "Wheel", "--prefix", staging])
        package = os.path.join(self.build_lib, "tintpick")
        shutil.rmtree(package, ignore_errors=True)
        shutil.copytree(os.path.join(staging, "tintpick"), package, symlinks=False)

    def _run(self, command):
        print("tintpick: " + " ".join(command), flush=True)
        subprocess.run(command, check=True)


setup(
    version=project_version(),
    packages=[],
    py_modules=[],
    ext_modules=[Extension("tintpick._tintpick", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)

"""The build backend of the tintpick package: setuptools's own, reachable offline.

pip builds a package in an environment of its own, into which it installs
what [build-system] requires from the package index; without the network
that fails before anything is built. So pyproject.toml requires nothing and
names this backend, which builds with the setuptools and wheel of the Python
that runs it: Debian's python3-setuptools and python3-wheel (or a virtual
environment's own copies), which pip's build environment hides from it. Where
they cannot be imported, the folders that hold them are put back at the end
of the path; where that Python has none, they are asked for as requirements,
as any backend asks, and pip fetches them.

The build itself is setup.py's: the project's CMake build, for this Python.
"""

import importlib
import importlib.util
import os
import site
import sys

_TOOLS = {"setuptools": "setuptools>=61", "wheel": "wheel"}


def _missing():
    return [name for name in _TOOLS if importlib.util.find_spec(name) is None]


def _reach_installed_tools():
    missing = _missing()
    if not missing:
        return
    folders = []
    for prefixes in (None, [sys.base_prefix]):
        try:
            folders += site.getsitepackages(prefixes) if prefixes else site.getsitepackages()
        except AttributeError:  # a Python whose site module lacks it
            pass
    for folder in folders:
        if folder not in sys.path and any(
                os.path.isdir(os.path.join(folder, name)) for name in missing):
            sys.path.append(folder)
    importlib.invalidate_caches()


_reach_installed_tools()


def _setuptools():
    missing = _missing()
    if missing:
        raise RuntimeError("building tintpick needs " + " and ".join(missing) + " for "
                           + sys.executable + ": install python3-setuptools and python3-wheel "
                           "(Debian), or let pip fetch them")
    from setuptools import build_meta
    return build_meta


# Requirements: only what this Python lacks (setuptools's own answer always
# names wheel, which pip would then fetch even when it is installed).
def get_requires_for_build_wheel(config_settings=None):
    return [_TOOLS[name] for name in _missing()]


get_requires_for_build_sdist = get_requires_for_build_wheel


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _setuptools().prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _setuptools().build_wheel(wheel_directory, config_settings, metadata_directory)


def build_sdist(sdist_directory, config_settings=None):
    return _setuptools().build_sdist(sdist_directory, config_settings)

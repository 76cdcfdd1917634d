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


def _what_to_do(missing):
    """What a user of this Python does to build without the network."""
    names = " and ".join(missing)
    debian = os.path.realpath(sys.executable).startswith("/usr/bin/python3")
    text = (f"building tintpick needs {names} in the Python that builds it, {sys.executable} "
            f"(Python {sys.version_info[0]}.{sys.version_info[1]}), which lacks "
            f"{'them' if len(missing) > 1 else 'it'}, and the package index cannot be reached "
            f"to fetch {'them' if len(missing) > 1 else 'it'}. ")
    if debian:
        text += ("Install Debian's: apt install "
                 + " ".join("python3-" + n for n in missing)
                 + " (a virtual environment made with --system-site-packages sees them), then "
                 "run pip again with --no-build-isolation.")
    else:
        text += (f"Install {'them' if len(missing) > 1 else 'it'} into this Python first, from "
                 f"a machine with the network or from wheel files you have: {sys.executable} -m "
                 f"pip install {' '.join(missing)} (or pip install /path/to/{missing[0]}-*.whl), "
                 "then run pip again with --no-build-isolation; or build with Debian's "
                 "/usr/bin/python3 and its python3-setuptools and python3-wheel.")
    return text


def _index_reachable():
    """Whether pip could fetch a build tool: the index answers, or a folder of
    wheels pip is told of holds them."""
    for folder in os.environ.get("PIP_FIND_LINKS", "").split():
        if os.path.isdir(folder) and all(
                any(f.startswith(name + "-") for f in os.listdir(folder)) for name in _missing()):
            return True
    if os.environ.get("PIP_NO_INDEX", "").lower() in ("1", "true", "yes", "on"):
        return False
    import socket
    import urllib.parse
    url = urllib.parse.urlsplit(os.environ.get("PIP_INDEX_URL") or "https://pypi.org/simple")
    try:
        socket.create_connection((url.hostname, url.port or (443 if url.scheme == "https"
                                                              else 80)), timeout=3).close()
        return True
    except (OSError, ValueError):
        return False


def _setuptools():
    missing = _missing()
    if missing:
        raise RuntimeError(_what_to_do(missing))
    from setuptools import build_meta
    return build_meta


# Requirements: only what this Python lacks (setuptools's own answer always
# names wheel, which pip would then fetch even when it is installed). Where
# pip could not fetch them, none: the build then stops at once saying what to
# do, where pip's own attempt ended in its retries alone.
def get_requires_for_build_wheel(config_settings=None):
    missing = _missing()
    if missing and not _index_reachable():
        return []
    return [_TOOLS[name] for name in missing]


get_requires_for_build_sdist = get_requires_for_build_wheel


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _setuptools().prepare_metadata_for_build_wheel(metadata_directory, config_settings)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _setuptools().build_wheel(wheel_directory, config_settings, metadata_directory)


def build_sdist(sdist_directory, config_settings=None):
    return _setuptools().build_sdist(sdist_directory, config_settings)

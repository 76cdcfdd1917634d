"""The backend of src/bindings/python/pyproject.toml: the top folder's.

The package is built by the project's CMake build, from the top of the clone
(setup.py and pyproject.toml there, through tintpick_build): this backend
runs those hooks from that folder, so that `pip install src/bindings/python`
builds what `pip install .` at the top builds.
"""

import os
import sys

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
if not os.path.isfile(os.path.join(TOP, "setup.py")):
    raise RuntimeError(f"src/bindings/python builds only inside a clone of the project: "
                       f"{TOP} holds no setup.py")
os.chdir(TOP)
sys.path.insert(0, os.path.dirname(__file__))

from tintpick_build import (build_sdist, build_wheel, get_requires_for_build_sdist,  # noqa: E402,F401
                            get_requires_for_build_wheel, prepare_metadata_for_build_wheel)

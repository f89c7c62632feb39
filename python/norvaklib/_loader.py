"""Finding and loading the shared libraries: NorvakLib and, for virtual instruments,
NorvakSim.

NorvakLib is looked for in this order:

1. the path in the environment variable ``NORVAKLIB_LIBRARY`` (when it is set, only
   that file is tried: a path given on purpose is never silently replaced);
2. a library shipped inside the package (``norvaklib/_lib/``);
3. the library an installation put beside the package (``cmake --install``), or, for
   the package in a source checkout (``python/norvaklib``), the checkout's native build
   (``build/native``);
4. the installed library as the platform finds it (``ctypes.util.find_library`` and the
   loader's own search: ``LD_LIBRARY_PATH``, the system's folders, ``PATH`` on Windows).

NorvakSim is looked for in ``NORVAKSIM_LIBRARY``, then beside the NorvakLib that was
loaded, then in the same places as NorvakLib.

Both libraries use the C calling convention, so they are loaded with ``ctypes.CDLL``
on every platform (also by a 32-bit Python on Windows).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import importlib
import os
import sys
from pathlib import Path
from typing import List, Optional, Tuple

_PACKAGE_DIR = Path(__file__).resolve().parent


def _file_name(stem: str) -> str:
    if sys.platform == "win32" or sys.platform == "cygwin":
        return stem + ".dll"
    if sys.platform == "darwin":
        return "lib" + stem + ".dylib"
    return "lib" + stem + ".so"


def _installed_dir() -> Optional[Path]:
    """The library folder an installation recorded beside the package, if any."""
    try:
        install = importlib.import_module("._install", __package__)
    except ImportError:  # _install.py is written by cmake --install
        return None
    return (_PACKAGE_DIR / str(install.LIBRARY_DIR)).resolve()


def _try(path: str, tried: List[str]) -> Optional[ctypes.CDLL]:
    try:
        return ctypes.CDLL(path)
    except OSError as error:
        tried.append(f"{path} ({error})")
        return None


def _checkout_build_dir() -> Optional[Path]:
    """The native build folder of the source checkout the package is in, if it is in one
    (and not installed)."""
    if _installed_dir() is None and (_PACKAGE_DIR.parent / "pyproject.toml").is_file():
        return _PACKAGE_DIR.parent.parent / "build" / "native"
    return None


def _candidates(stem: str) -> List[Tuple[str, bool]]:
    """(path or name, whether it must exist as a file) in the order they are tried."""
    name = _file_name(stem)
    found: List[Tuple[str, bool]] = [(str(_PACKAGE_DIR / "_lib" / name), True)]
    installed = _installed_dir()
    build = _checkout_build_dir()
    if installed is not None:
        found.append((str(installed / name), True))
    elif build is not None:
        found.append((str(build / name), True))
    system = ctypes.util.find_library(stem)
    if system:
        found.append((system, False))
    found.append((name, False))
    return found


def _load(stem: str, variable: str, first_dirs: List[Path]) -> Tuple[ctypes.CDLL, str]:
    tried: List[str] = []
    given = os.environ.get(variable)
    if given:
        library = _try(given, tried)
        if library is None:
            raise ImportError(
                f"norvaklib: {variable} names a library that does not load: {tried[0]}")
        return library, given
    tried.append(f"{variable} (not set)")
    name = _file_name(stem)
    candidates = [(str(d / name), True) for d in first_dirs] + _candidates(stem)
    seen = set()
    for path, must_exist in candidates:
        if path in seen:  # beside NorvakLib can be the checkout's build folder as well
            continue
        seen.add(path)
        if must_exist and not os.path.isfile(path):
            tried.append(f"{path} (not there)")
            continue
        library = _try(path, tried)
        if library is not None:
            return library, path
    message = (f"norvaklib: cannot load the {stem} library; tried: " + "; ".join(tried) +
               f". Set {variable} to the path of {name}.")
    build = _checkout_build_dir()
    if build is not None and not (build / name).is_file():
        # make demo builds NorvakLib and the tool only.
        if build.is_dir():
            message += f" In this source checkout: `cmake --build {build} --target {stem}`."
        else:
            message += (f" In this source checkout: `cd {build.parent.parent} && "
                        "cmake --preset native -G Ninja && cmake --build build/native`.")
    raise ImportError(message)


def load_norvaklib() -> Tuple[ctypes.CDLL, str]:
    """The NorvakLib library and the path or name it was loaded from."""
    return _load("NorvakLib", "NORVAKLIB_LIBRARY", [])


def load_norvaksim(norvaklib_path: str) -> Tuple[ctypes.CDLL, str]:
    """The NorvakSim library, preferably the one beside the loaded NorvakLib."""
    beside = []
    if os.path.isabs(norvaklib_path):
        beside.append(Path(norvaklib_path).parent)
    return _load("NorvakSim", "NORVAKSIM_LIBRARY", beside)

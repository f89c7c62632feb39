"""Where the package finds its libraries, in order: NORVAKLIB_LIBRARY, the package's
own _lib folder, the installation beside it, the system; NorvakSim beside the NorvakLib
that was loaded. And the message that names every place tried when none loads."""

import os
import shutil
import subprocess
from pathlib import Path

from conftest import PYTHON, SOURCE_DIR, child_env

LIBRARY = Path(os.environ.get("NORVAKLIB_LIBRARY", ""))
SIM = Path(os.environ.get("NORVAKSIM_LIBRARY", ""))
PROBE = ("import norvaklib as nl\n"
         "from norvaklib import raw\n"
         "print(raw.library_path)\n"
         "with nl.Library(virtual='A4D0') as lib:\n"
         "    print(raw.sim_path)\n"
         "    print(lib.connect()[0].name)\n")


def python(code, **env):
    return subprocess.run([PYTHON, "-c", code], capture_output=True, text=True, timeout=60,
                          env=child_env(**env))


def package_copy(tmp_path, with_libraries):
    target = tmp_path / "site" / "norvaklib"
    shutil.copytree(SOURCE_DIR / "python" / "norvaklib", target,
                    ignore=shutil.ignore_patterns("__pycache__", "_install.py"))
    if with_libraries:
        shutil.copy(LIBRARY, target / "_lib" / LIBRARY.name)
        shutil.copy(SIM, target / "_lib" / SIM.name)
    return target


def test_the_library_named_by_the_environment_wins():
    r = python(PROBE, NORVAKSIM_LIBRARY=None)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [str(LIBRARY), str(LIBRARY.parent / SIM.name),
                                     "NORVAK LAB A4D0"]


def test_a_library_named_by_the_environment_that_does_not_load_is_an_import_error(tmp_path):
    missing = tmp_path / "libNorvakLib.so"
    r = python("import norvaklib", NORVAKLIB_LIBRARY=missing)
    assert r.returncode != 0
    assert "ImportError: norvaklib: NORVAKLIB_LIBRARY names a library that does not load: " \
        f"{missing}" in r.stderr


def test_the_libraries_inside_the_package(tmp_path):
    package = package_copy(tmp_path, with_libraries=True)
    r = python(PROBE, NORVAKLIB_LIBRARY=None, NORVAKSIM_LIBRARY=None,
               PYTHONPATH=package.parent, LD_LIBRARY_PATH=None)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [str(package / "_lib" / LIBRARY.name),
                                     str(package / "_lib" / SIM.name), "NORVAK LAB A4D0"]


def test_a_source_checkout_finds_its_own_build(tmp_path):
    checkout = tmp_path / "checkout"
    package = package_copy(checkout / "python", with_libraries=False)
    (checkout / "python" / "site" / "pyproject.toml").write_text("")
    build = checkout / "python" / "build" / "native"
    build.mkdir(parents=True)
    shutil.copy(LIBRARY, build / LIBRARY.name)
    shutil.copy(SIM, build / SIM.name)
    r = python(PROBE, NORVAKLIB_LIBRARY=None, NORVAKSIM_LIBRARY=None,
               PYTHONPATH=package.parent, LD_LIBRARY_PATH=None)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [str(build / LIBRARY.name), str(build / SIM.name),
                                     "NORVAK LAB A4D0"]


def test_a_checkout_without_its_sim_library_names_each_place_once(tmp_path):
    # The checkout's build folder is both beside the loaded NorvakLib and the checkout's
    # own place: the message names it once, then the others.
    checkout = tmp_path / "checkout"
    package = package_copy(checkout / "python", with_libraries=False)
    (checkout / "python" / "site" / "pyproject.toml").write_text("")
    build = checkout / "python" / "build" / "native"
    build.mkdir(parents=True)
    shutil.copy(LIBRARY, build / LIBRARY.name)
    code = ("import norvaklib as nl\n"
            "try:\n"
            "    nl.Library(virtual='7140')\n"
            "except ImportError as e:\n"
            "    print(e)\n")
    r = python(code, NORVAKLIB_LIBRARY=None, NORVAKSIM_LIBRARY=None,
               PYTHONPATH=package.parent, LD_LIBRARY_PATH=None)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("norvaklib: cannot load the NorvakSim library; tried: "
                               "NORVAKSIM_LIBRARY (not set); "
                               f"{build / SIM.name} (not there); "
                               f"{package / '_lib' / SIM.name} (not there); "
                               f"{SIM.name} ("), r.stdout


def test_a_checkout_without_its_sim_library_says_how_to_build_it(tmp_path):
    # make demo builds NorvakLib and the tool only: the message names the target.
    checkout = tmp_path / "checkout"
    package = package_copy(checkout / "python", with_libraries=False)
    (checkout / "python" / "site" / "pyproject.toml").write_text("")
    build = checkout / "python" / "build" / "native"
    build.mkdir(parents=True)
    shutil.copy(LIBRARY, build / LIBRARY.name)
    r = python("import norvaklib as nl\nnl.Library(virtual='7140')",
               NORVAKLIB_LIBRARY=None, NORVAKSIM_LIBRARY=None, PYTHONPATH=package.parent,
               LD_LIBRARY_PATH=None)
    assert r.returncode != 0
    message = r.stderr.strip().splitlines()[-1]
    assert message.endswith(f"Set NORVAKSIM_LIBRARY to the path of {SIM.name}. In this source "
                            f"checkout: `cmake --build {build} --target NorvakSim`."), message


def test_a_checkout_without_a_build_says_how_to_make_one(tmp_path):
    package = package_copy(tmp_path / "checkout" / "python", with_libraries=False)
    (tmp_path / "checkout" / "python" / "site" / "pyproject.toml").write_text("")
    r = python("import norvaklib", NORVAKLIB_LIBRARY=None, PYTHONPATH=package.parent,
               LD_LIBRARY_PATH=None)
    assert r.returncode != 0
    message = r.stderr.strip().splitlines()[-1]
    assert message.endswith("Set NORVAKLIB_LIBRARY to the path of libNorvakLib.so. In this "
                            f"source checkout: `cd {tmp_path / 'checkout' / 'python'} && cmake "
                            "--preset native -G Ninja && cmake --build build/native`."), message


def test_nothing_found_names_every_place_tried(tmp_path):
    package = package_copy(tmp_path, with_libraries=False)
    r = python("import norvaklib", NORVAKLIB_LIBRARY=None, PYTHONPATH=package.parent,
               LD_LIBRARY_PATH=None)
    assert r.returncode != 0
    message = r.stderr.strip().splitlines()[-1]
    assert message.startswith("ImportError: norvaklib: cannot load the NorvakLib library; tried: "
                              "NORVAKLIB_LIBRARY (not set); "
                              f"{package / '_lib' / 'libNorvakLib.so'} (not there); "
                              "libNorvakLib.so (")
    assert message.endswith("Set NORVAKLIB_LIBRARY to the path of libNorvakLib.so.")


def test_a_missing_sim_library_fails_only_the_virtual_instruments(tmp_path):
    code = ("import norvaklib as nl\n"
            "try:\n"
            "    nl.Library(virtual='7140')\n"
            "except ImportError as e:\n"
            "    print(e)\n"
            "with nl.Library() as lib:\n"
            "    print(lib.version)\n")
    r = python(code, NORVAKSIM_LIBRARY=tmp_path / "libNorvakSim.so")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "norvaklib: NORVAKSIM_LIBRARY names a library that does not load: "
        f"{tmp_path / 'libNorvakSim.so'} ({tmp_path / 'libNorvakSim.so'}: cannot open shared "
        "object file: No such file or directory)",
        "NorvakLibrary Version 3.11  Build 042"]

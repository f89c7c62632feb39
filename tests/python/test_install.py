"""The package installed as users install it, and imported from there: with pip into a
scratch prefix (no network, the system's setuptools), and by cmake --install beside
the library, where it finds that library without being told. Beside it, the C examples
built against such an installation as the README builds them."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import PYTHON, SOURCE_DIR, child_env

LIST = ("import norvaklib as nl, sys\n"
        "from norvaklib import raw\n"
        "print(nl.__file__)\n"
        "print(raw.library_path)\n"
        "print(nl.__version__)\n")


def test_pip_installs_into_a_scratch_prefix(tmp_path):
    source = tmp_path / "src"
    shutil.copytree(SOURCE_DIR / "python", source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    prefix = tmp_path / "prefix"
    r = subprocess.run([PYTHON, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                        "--no-deps", "--disable-pip-version-check", "--prefix", str(prefix),
                        str(source)], capture_output=True, text=True, timeout=300,
                       env=child_env(PIP_NO_INPUT=1, PYTHONPATH=None))
    assert r.returncode == 0, r.stdout + r.stderr
    packages = [p for p in prefix.rglob("norvaklib") if (p / "__init__.py").exists()]
    assert len(packages) == 1
    site = packages[0].parent
    assert (packages[0] / "py.typed").exists() and (packages[0] / "raw.py").exists()
    r = subprocess.run([PYTHON, "-c", LIST], capture_output=True, text=True, timeout=60,
                       env=child_env(PYTHONPATH=site), cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    init, library, version = r.stdout.splitlines()
    assert Path(init) == packages[0] / "__init__.py"
    assert library == os.environ["NORVAKLIB_LIBRARY"]
    assert version == "3.11.42"
    r = subprocess.run([PYTHON, "-m", "norvaklib", "--sim=5E0C", "list"], capture_output=True,
                       text=True, timeout=60, env=child_env(PYTHONPATH=site), cwd=tmp_path)
    assert r.returncode == 0 and "NORVAK MU 5E0C" in r.stdout, r.stderr


def test_cmake_install_puts_the_package_beside_the_library(tmp_path):
    build = os.environ.get("NORVAK_BUILD_DIR")
    if build is None:
        pytest.skip("NORVAK_BUILD_DIR is not set (ctest sets it)")
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ.get("NORVAK_CMAKE", "cmake"), "--install", build, "--prefix",
                    str(prefix)], check=True, capture_output=True, timeout=300)
    packages = list(prefix.rglob("norvaklib/__init__.py"))
    assert len(packages) == 1
    site = packages[0].parent.parent
    env = child_env(PYTHONPATH=site, NORVAKLIB_LIBRARY=None, NORVAKSIM_LIBRARY=None,
                    LD_LIBRARY_PATH=None)
    r = subprocess.run([PYTHON, "-c", LIST], capture_output=True, text=True, timeout=60, env=env,
                       cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    library = Path(r.stdout.splitlines()[1])
    assert library.parent == site.parent and library.name == "libNorvakLib.so"
    r = subprocess.run([PYTHON, "-m", "norvaklib", "list"], capture_output=True, text=True,
                       timeout=60, env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert "NORVAK DL 7140" in r.stdout and "NORVAK CAN 93B0" in r.stdout


def test_c_examples_build_against_the_install_and_run_on_virtual_instruments(tmp_path):
    build = os.environ.get("NORVAK_BUILD_DIR")
    if build is None:
        pytest.skip("NORVAK_BUILD_DIR is not set (ctest sets it)")
    cmake = os.environ.get("NORVAK_CMAKE", "cmake")
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", build, "--prefix", str(prefix)], check=True,
                   capture_output=True, timeout=300)
    pc_dir = next(prefix.rglob("NorvakLib.pc")).parent
    # What the programs must print: the instruments as the library identifies them, and
    # the first online channels' names and units (UTF-8) of each.
    import norvaklib as nl
    with nl.Library(virtual="7140,A4D0") as lib:
        expected = [(f"slot {d.slot}: {d.name}, type 0x{d.type_code:04X}, firmware {d.firmware}",
                     [(c.name, c.unit) for c in d.online_channels()[:4]]) for d in lib.connect()]
    compiler = os.environ.get("NORVAK_C_COMPILER", "cc")
    run_env = child_env(LD_LIBRARY_PATH=None, NORVAKLIB_USB_IDS=None)
    for way, options, env in [
            ("config", [f"-DCMAKE_PREFIX_PATH={prefix}"], child_env()),
            ("pkgconfig", ["-DNORVAK_EXAMPLE_PKGCONFIG=ON"], child_env(PKG_CONFIG_PATH=pc_dir))]:
        out = tmp_path / way
        r = subprocess.run([cmake, "-S", str(SOURCE_DIR / "examples"), "-B", str(out),
                            f"-DCMAKE_C_COMPILER={compiler}", *options],
                           capture_output=True, text=True, timeout=300, env=env)
        assert r.returncode == 0, r.stdout + r.stderr
        r = subprocess.run([cmake, "--build", str(out)], capture_output=True, text=True,
                           timeout=300, env=env)
        assert r.returncode == 0, r.stdout + r.stderr
        # Both run as they are: the install's lib folder is in their run path.
        r = subprocess.run([str(out / "virtual_host"), "7140,A4D0"], capture_output=True,
                           text=True, timeout=60, env=run_env)
        assert (r.returncode, r.stderr) == (0, ""), way
        lines = r.stdout.splitlines()
        got = []
        for line in lines:
            if line.startswith("slot "):
                got.append((line, []))
            else:
                name, rest = line.strip().split(" = ")
                value, _, unit = rest.partition(" ")
                assert float(value) == float(value), line
                got[-1][1].append((name, unit))
        assert got == expected, way
        r = subprocess.run([str(out / "virtual_host"), "1234"], capture_output=True,
                           text=True, timeout=60, env=run_env)
        assert r.returncode == 1 and r.stderr.startswith("virtual instruments: "), way
        r = subprocess.run([str(out / "host")], capture_output=True, text=True, timeout=60,
                           env=run_env)
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines()[1] == "no instrument found", way

"""Plain `python3 -m pytest tests/python` from a checkout: the tests find the build
themselves (NORVAK_BUILD_DIR or build/native) with none of the variables ctest sets,
and without a build they are skipped with the reason instead of failing."""

import os
import subprocess

from conftest import PYTHON, SOURCE_DIR, child_env

CTEST_VARIABLES = ["NORVAKLIB_LIBRARY", "NORVAKSIM_LIBRARY", "PYTHONPATH", "NORVAK_SOURCE_DIR",
                   "NORVAK_INCLUDE_DIR", "NORVAK_C_COMPILER", "NORVAK_CMAKE",
                   "NORVAK_STREAM_REFERENCE", "NORVAK_FLOAT_TEXT_REFERENCE"]


def pytest_alone(build, *files):
    env = child_env(**{name: None for name in CTEST_VARIABLES}, NORVAK_BUILD_DIR=build)
    return subprocess.run([PYTHON, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider",
                           *[str(SOURCE_DIR / "tests" / "python" / f) for f in files]],
                          capture_output=True, text=True, timeout=300, env=env, cwd=SOURCE_DIR)


def test_the_tests_find_the_build_without_ctest():
    # The loader's tests read the library's path, the values' tests run the C reader.
    run = pytest_alone(os.environ["NORVAK_BUILD_DIR"], "test_loader.py", "test_values.py")
    assert run.returncode == 0, run.stdout + run.stderr
    assert " passed" in run.stdout and "skipped" not in run.stdout, run.stdout


def test_without_a_build_the_tests_are_skipped_with_the_reason(tmp_path):
    run = pytest_alone(tmp_path, "test_api.py")
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 skipped" in run.stdout
    assert f"no build with libNorvakLib.so and libNorvakSim.so in {tmp_path}" in run.stdout

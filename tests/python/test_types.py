"""Types and documentation: mypy --strict finds nothing in the package, the examples and
the benchmark script (the raw functions are declared one by one, so a type checker sees
each with its parameters), and every public member says what it does."""

import inspect
import subprocess
import sys

import pytest

import norvaklib as nl
from norvaklib import raw

from conftest import SOURCE_DIR


def test_mypy_strict_finds_nothing(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (Debian: python3-mypy)")
    checked = [SOURCE_DIR / "python" / "norvaklib", SOURCE_DIR / "examples" / "python",
               SOURCE_DIR / "bench" / "python"]
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir",
                          str(tmp_path / "cache"),
                          "--config-file", str(SOURCE_DIR / "python" / "pyproject.toml"),
                          *map(str, checked)],
                         capture_output=True, text=True, timeout=600, cwd=SOURCE_DIR / "python",
                         env={"MYPYPATH": str(SOURCE_DIR / "python"), "PATH": "/usr/bin:/bin"})
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.startswith("Success: no issues found")


def test_the_raw_functions_are_declared_with_their_parameters():
    signature = inspect.signature(raw.NorvakLib_GetOnlineValues)
    assert list(signature.parameters) == ["slot", "values", "bufferBytes", "count"]
    assert signature.parameters["slot"].annotation == "int"
    assert signature.return_annotation == "int"


def public_members():
    for name in nl.__all__:
        item = getattr(nl, name)
        if inspect.ismodule(item) or not (inspect.isclass(item) or callable(item)):
            continue
        yield name, item
        if inspect.isclass(item) and not issubclass(item, BaseException):
            for member, value in vars(item).items():
                if member.startswith("_") or member in getattr(item, "_fields", ()):
                    continue
                yield f"{name}.{member}", value


def test_every_public_member_has_a_docstring():
    missing = []
    for name, item in public_members():
        doc = item.fget.__doc__ if isinstance(item, property) else getattr(item, "__doc__", None)
        if isinstance(item, (staticmethod, classmethod)):
            doc = item.__func__.__doc__
        if not doc or not doc.strip():
            missing.append(name)
    assert missing == []

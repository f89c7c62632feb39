"""The ctypes records of norvaklib.raw against the compiled header: a C program
generated from the header's own struct definitions prints sizeof and every field's
offsetof and size; the Python definitions must agree field by field. A field that
moves, grows, is renamed, added or dropped on either side fails here. The same program
cross-built for 32-bit Windows and run under Wine checks the layouts the DLL sees."""

import ctypes
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from norvaklib import raw

from conftest import SOURCE_DIR
from header_records import header_records

INCLUDE = Path(os.environ.get("NORVAK_INCLUDE_DIR", SOURCE_DIR / "include"))
def probe_source(records):
    lines = ["#include <stddef.h>", "#include <stdio.h>", '#include "NorvakPlatform.h"',
             "int main(void) {"]
    for name, fields in records.items():
        lines.append(f'    printf("{name} - 0 %u\\n", (unsigned)sizeof({name}));')
        for f in fields:
            lines.append(f'    printf("{name} {f} %u %u\\n", (unsigned)offsetof({name}, {f}), '
                         f"(unsigned)sizeof((({name}*)0)->{f}));")
    lines += ["    return 0;", "}"]
    return "\n".join(lines) + "\n"


def parse_probe(output):
    """{(record, field or "-"): (offset, size)}"""
    layout = {}
    for line in output.split("\n"):
        line = line.strip()
        if line:
            record, field, offset, size = line.split()
            layout[(record, field)] = (int(offset), int(size))
    return layout


def python_layout(names):
    layout = {}
    for name in names:
        cls = raw.RECORDS[name]
        layout[(name, "-")] = (0, ctypes.sizeof(cls))
        for field, _ in cls._fields_:
            descriptor = getattr(cls, field)
            layout[(name, field)] = (descriptor.offset, descriptor.size)
    return layout


def compile_and_run(compiler, tmp_path, records, exe_name, runner=()):
    source = tmp_path / "layout_probe.c"
    source.write_text(probe_source(records))
    exe = tmp_path / exe_name
    subprocess.run([compiler, "-std=c99", "-Wall", "-Werror", f"-I{INCLUDE}", str(source), "-o",
                    str(exe)], check=True)
    run = subprocess.run([*runner, str(exe)], check=True, capture_output=True, text=True)
    return parse_probe(run.stdout)


def test_every_header_record_has_a_python_record_with_the_same_fields():
    records = header_records(INCLUDE)
    assert set(records) == set(raw.RECORDS)
    for name, fields in records.items():
        assert [f for f, _ in raw.RECORDS[name]._fields_] == fields, name


def test_layouts_equal_the_compiled_header(tmp_path):
    compiler = os.environ.get("NORVAK_C_COMPILER", "cc")
    records = header_records(INCLUDE)
    c_layout = compile_and_run(compiler, tmp_path, records, "layout_probe")
    py_layout = python_layout(records)
    assert set(c_layout) == set(py_layout)
    moved = {key: (c_layout[key], py_layout[key]) for key in c_layout
             if c_layout[key] != py_layout[key]}
    assert moved == {}, "C (offset, size) vs Python"


def test_layouts_equal_the_32_bit_windows_header(tmp_path):
    """Records without pointers have one layout everywhere; the DLL's compiler agrees.
    NorvakUsbDevice belongs to the Linux USB platform and is not declared on Windows."""
    compiler = shutil.which("i686-w64-mingw32-gcc-posix") or shutil.which("i686-w64-mingw32-gcc")
    wine = SOURCE_DIR / "tools" / "wine-run.sh"
    if compiler is None or shutil.which("wine") is None:
        pytest.skip("no mingw-w64 compiler or Wine")
    records = {k: v for k, v in header_records(INCLUDE).items()
               if k not in ("NorvakPlatform", "NorvakUsbDevice")}
    c_layout = compile_and_run(compiler, tmp_path, records, "layout_probe.exe",
                               runner=["bash", str(wine)])
    assert c_layout == python_layout(records)


def _layout_check_reader():
    """The header reader of the C# layout check (tests/dotnet/layout_check.py)."""
    import runpy
    check = runpy.run_path(str(SOURCE_DIR / "tests" / "dotnet" / "layout_check.py"))
    return check["header_records"]


@pytest.mark.parametrize("reader", [header_records, _layout_check_reader()],
                         ids=["python", "dotnet"])
def test_both_layout_checks_read_the_headers_alike(tmp_path, reader):
    """A field commented out with // is no field, and a typedef whose tag and name differ
    is refused, for the ctypes records and the C# declarations alike."""
    (tmp_path / "NorvakPlatform.h").write_text("/* none */\n")
    (tmp_path / "NorvakLib.h").write_text(
        "typedef struct Rec {\n"
        "    uint8_t Kept; // the first field; int NotAField;\n"
        "    // uint16_t Removed;\n"
        "    char Name[13]; /* uint32_t Gone; */\n"
        "    void (*Handler)(void *context);\n"
        "} Rec;\n")
    assert reader(tmp_path) == {"Rec": ["Kept", "Name", "Handler"]}
    (tmp_path / "NorvakLib.h").write_text("typedef struct RecTag {\n    uint8_t Kept;\n} Rec;\n")
    with pytest.raises(ValueError, match="RecTag .* Rec: the struct's tag and its typedef name"):
        reader(tmp_path)

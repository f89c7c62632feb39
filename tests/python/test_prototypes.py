"""The raw layer against the header: every exported function declared with the
header's argument and result types, every result code and trace bit with its value,
and the package version in step with the library's."""

import ctypes
import re

import pytest

import norvaklib as nl
from norvaklib import raw

from conftest import SOURCE_DIR

# C types of the header as the raw layer declares them.
SCALARS = {
    "void": None, "NorvakErrorCode": raw.NorvakErrorCode, "uint32_t": ctypes.c_uint32,
    "uint16_t": ctypes.c_uint16, "uint8_t": ctypes.c_uint8, "uint64_t": ctypes.c_uint64,
    "int32_t": ctypes.c_int32, "float": ctypes.c_float,
    "OnlineEventHandler": raw.OnlineEventHandler,
}


def c_type(text):
    text = " ".join(text.replace("const ", "").split())
    pointer = text.endswith("*")
    base = text.rstrip("*").strip()
    if pointer:
        if base == "char":
            return ctypes.c_char_p
        target = SCALARS.get(base) or raw.RECORDS[base]
        return ctypes.POINTER(target)
    return SCALARS[base]


def header_functions(header, prefix):
    text = (SOURCE_DIR / "include" / header).read_text(encoding="latin-1")
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    functions = {}
    for m in re.finditer(prefix + r"_API\s+([\w\s\*]+?)\s*" + prefix + r"_CALL\s*(\w+)\s*\((.*?)\);",
                         text, re.S):
        result, name, args = m.group(1), m.group(2), " ".join(m.group(3).split())
        types = []
        if args != "void":
            for arg in args.split(","):
                arg = re.sub(r"\w+\s*$", "", arg.strip())  # drop the argument's name
                types.append(c_type(arg))
        functions[name] = (c_type(result), types)
    return functions


def same(a, b):
    return a is b or (a is not None and b is not None and ctypes.sizeof(a) == ctypes.sizeof(b)
                      and a.__name__ == b.__name__)


@pytest.mark.parametrize("header,prefix,table", [
    ("NorvakLib.h", "NORVAKLIB", {**raw.PROTOTYPES, **raw.USB_PROTOTYPES}),
    ("NorvakSim.h", "NORVAKSIM", raw.SIM_PROTOTYPES),
])
def test_every_function_is_declared_with_the_header_types(header, prefix, table):
    functions = header_functions(header, prefix)
    if header == "NorvakLib.h":
        functions.update(header_functions("NorvakPlatform.h", prefix))
        # The 58 functions, and the platform, capture and USB platform extensions.
        extensions = {"NorvakLib_SetPlatform", "NorvakLib_SetCapture", *raw.USB_PROTOTYPES}
        assert len([n for n in functions if n not in extensions]) == 58
    assert sorted(functions) == sorted(table)
    for name, (result, args) in functions.items():
        declared_result, declared_args = table[name]
        assert same(declared_result, result), name
        assert len(declared_args) == len(args), name
        for i, (d, h) in enumerate(zip(declared_args, args)):
            assert same(d, h), f"{name} argument {i}: {d} vs {h}"


def header_parameters(header, prefix):
    """Each function's parameter names as the header gives them."""
    text = (SOURCE_DIR / "include" / header).read_text(encoding="latin-1")
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    names = {}
    for m in re.finditer(prefix + r"_CALL\s*(\w+)\s*\((.*?)\);", text, re.S):
        args = " ".join(m.group(2).split())
        names[m.group(1)] = [] if args == "void" else \
            [re.findall(r"(\w+)\s*$", a.strip())[0] for a in args.split(",")]
    return names


def test_every_function_of_the_library_is_reachable_raw():
    import inspect
    parameters = {}
    for header, prefix in (("NorvakLib.h", "NORVAKLIB"), ("NorvakPlatform.h", "NORVAKLIB"),
                           ("NorvakSim.h", "NORVAKSIM")):
        parameters.update(header_parameters(header, prefix))
    tables = [raw.PROTOTYPES, raw.SIM_PROTOTYPES,
              {n: p for n, p in raw.USB_PROTOTYPES.items() if hasattr(raw.library, n)}]
    for table in tables:
        for name, (restype, argtypes) in table.items():
            function = raw.c_function(name)
            assert function.restype is restype and function.argtypes == argtypes, name
            # The Python function takes the header's parameters by their names.
            assert list(inspect.signature(getattr(raw, name)).parameters) == parameters[name], \
                name
            assert raw.has_function(name), name
    # The USB platform's functions are there exactly where the library has them.
    for name in raw.USB_PROTOTYPES:
        assert hasattr(raw, name) == hasattr(raw.library, name) == raw.has_function(name), name


def test_every_constant_has_the_header_value():
    text = (SOURCE_DIR / "include" / "NorvakLib.h").read_text(encoding="latin-1")
    defines = dict(re.findall(r"#define\s+(NORVAKLIB_(?:OK|UPDATE_\w+|E_\w+|TRACE_\w+|CAN_\w+))"
                              r"\s+(0x[0-9A-Fa-f]+|\d+)u", text))
    assert len(defines) > 100
    for name, value in defines.items():
        assert getattr(raw, name) == int(value, 0), name


def test_package_version_is_the_library_version(make_library):
    cmake = (SOURCE_DIR / "CMakeLists.txt").read_text()
    project = re.search(r"project\(NorvakLib VERSION ([\d.]+)", cmake).group(1)
    assert nl.__version__ == project
    major, minor, build = project.split(".")
    lib = make_library()
    assert lib.version == f"NorvakLibrary Version {major}.{minor}  Build {int(build):03d}"

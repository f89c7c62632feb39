"""The records of the C headers as their struct definitions declare them: the one reader
of the layout checks (the Python package's ctypes records in test_layout.py, the C#
declarations in tests/dotnet/layout_check.py)."""

import re
from pathlib import Path
from typing import Dict, List

HEADERS = ["NorvakLib.h", "NorvakPlatform.h"]


def header_records(include: Path) -> Dict[str, List[str]]:
    """{record name: [field names in order]} of every `typedef struct NAME {...} NAME;` of
    the headers in `include`, comments left out. A typedef whose tag and name differ is
    refused: the checks name a record by one name in every language."""
    records: Dict[str, List[str]] = {}
    for header in HEADERS:
        text = (Path(include) / header).read_text(encoding="latin-1")
        text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
        text = re.sub(r"//[^\n]*", "", text)
        for m in re.finditer(r"typedef\s+struct\s+(\w+)\s*\{(.*?)\}\s*(\w+)\s*;", text, re.S):
            if m.group(1) != m.group(3):
                raise ValueError(f"{header}: typedef struct {m.group(1)} {{...}} {m.group(3)}: "
                                 "the struct's tag and its typedef name differ")
            fields = []
            for statement in m.group(2).split(";"):
                statement = " ".join(statement.split())
                if not statement:
                    continue
                pointer = re.search(r"\(\s*\*\s*(\w+)\s*\)", statement)
                name = pointer.group(1) if pointer else \
                    re.search(r"(\w+)\s*((?:\[\s*\d+\s*\])*)\s*$", statement).group(1)
                fields.append(name)
            records[m.group(1)] = fields
    return records

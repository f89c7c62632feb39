"""python -m norvaklib --usb: a connect that finds no instrument names the cause the system
tells of a listed device (no access, claimed by another program) in place of the id-list
hint. The devices are the library's scan records, put in by the test."""

import os

import pytest

from norvaklib import __main__ as cli
from norvaklib import raw

PATH = "/dev/bus/usb/001/002"


def scan_giving(records):
    def scan(devices, capacity, count):
        count._obj.value = len(records)
        for i, (vendor, product, listed, path) in enumerate(records[:capacity]):
            devices[i] = raw.NorvakUsbDevice(vendor, product, 1, 2 + i, listed, 0, path.encode())
        return 0
    return scan


@pytest.mark.parametrize("may_open, claimed, listed, expected", [
    (False, False, 1, f"norvaklib: no access to {PATH} (1d6b:4e56) for this user: install the "
                      "udev rule (`norvak usb-scan --udev`)\n"),
    (True, True, 1, f"norvaklib: {PATH} (1d6b:4e56) is in use: another program has claimed it\n"),
    (True, False, 1, ""),    # nothing the system tells: the id-list hint stays
    (False, True, 0, ""),    # not listed: the id-list hint stays
])
def test_the_cause_of_a_listed_device_is_named(monkeypatch, may_open, claimed, listed, expected):
    monkeypatch.setattr(raw, "NorvakLib_ScanUsbDevices",
                        scan_giving([(0x1d6b, 0x4e56, listed, PATH)]), raising=False)
    asked = []
    monkeypatch.setattr(os, "access", lambda p, mode: asked.append((p, mode)) or may_open)
    monkeypatch.setattr(cli, "_claimed_by_a_program", lambda p: claimed)
    assert cli._usb_causes() == expected
    assert asked == ([(PATH, os.R_OK | os.W_OK)] if listed else [])


def test_a_node_that_is_not_usbfs_is_claimed_by_no_program(tmp_path):
    node = tmp_path / "002"
    node.write_bytes(b"")
    assert cli._claimed_by_a_program(str(node)) is False
    assert cli._claimed_by_a_program(str(tmp_path / "absent")) is False

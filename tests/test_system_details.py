"""System details: the six display texts of the capture's machine."""

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import PmlLog

GiB = 2**30


@pytest.mark.parametrize(
    "windows, service_pack, expected",
    [
        ((10, 0, 19045, 3570), "", "Windows 10 (build 19045.3570)"),
        ((10, 0, 21999, 1), "", "Windows 10 (build 21999.1)"),
        ((10, 0, 22000, 0), "", "Windows 11 (build 22000.0)"),
        ((10, 1, 0, 0), "", "Windows 10.1 (build 0.0)"),
        ((6, 0, 6002, 0), "", "Windows Vista (build 6002.0)"),
        ((6, 1, 7601, 0), "Service Pack 1", "Windows 7, Service Pack 1 (build 7601.0)"),
        ((6, 2, 9200, 0), "", "Windows 8 (build 9200.0)"),
        ((6, 3, 9600, 0), "", "Windows 8.1 (build 9600.0)"),
        ((5, 1, 2600, 0), "", "Windows 5.1 (build 2600.0)"),
    ],
)
def test_operating_system_text(write_log, windows, service_pack, expected):
    r = QuarvexReaderCore(write_log(PmlLog(windows=windows, service_pack=service_pack)))
    assert r.system_details()["Operating System"] == expected


@pytest.mark.parametrize(
    "ram, expected",
    [
        (0, "0 GB"),
        (GiB // 2, "0.5 GB"),
        (GiB, "1 GB"),
        (int(7.9015 * GiB), "7.9 GB"),
        (16 * GiB, "16 GB"),
        (100 * GiB, "1e+02 GB"),
        (128 * GiB, "1.3e+02 GB"),
        (2**64 - 1, "1.7e+10 GB"),
    ],
)
def test_memory_text(write_log, ram, expected):
    r = QuarvexReaderCore(write_log(PmlLog(ram=ram)))
    assert r.system_details()["Memory (RAM)"] == expected


def test_all_six_texts(write_log):
    log = PmlLog(is_64bit=False, computer_name="ABCDEFGHIJKLMNOP", system_root="C:\\WINNT", processors=12)
    assert QuarvexReaderCore(write_log(log)).system_details() == {
        "Computer Name": "ABCDEFGHIJKLMNOP",  # 16 units, no terminator: read whole
        "Operating System": "Windows 10 (build 19045.3570)",
        "System Root": "C:\\WINNT",
        "Logical Processors": "12",
        "Memory (RAM)": "16 GB",
        "System Type": "32-bit",
    }


def test_odd_stored_texts_do_not_fail_the_call(write_log):
    built = PmlLog(computer_name="PC\udc80X").build()
    built.set_header_text("system_root", "C:\\W\u00e9")
    r = QuarvexReaderCore(write_log(built))
    details = r.system_details()
    assert details["Computer Name"] == "PC\udc80X"  # the lone surrogate arrives as itself
    assert details["System Root"] == "C:\\W\u00e9"

"""Process listings: one dictionary per process, one per loaded module."""

import struct

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import Module, PmlLog, Process, filetime

PROCESS_KEYS = [
    "process_index", "pid", "parent_pid", "parent_process_index", "authentication_id", "session",
    "start_time", "end_time", "virtualized", "is_64_bit", "integrity", "user", "process_name",
    "image_path", "command_line", "company", "version", "description",
]
MODULE_KEYS = ["base_address", "size", "path", "version", "company", "description", "timestamp"]


def process_record_offset(built, i):
    """File offset of process record i, read from the table's position array."""
    start, _ = built.region("process")
    n = struct.unpack_from("<I", built.data, start)[0]
    return start + struct.unpack_from("<I", built.data, start + 4 + 4 * n + 4 * i)[0]


def test_a_full_process_dictionary(write_log):
    log = PmlLog()
    log.add_process(
        process_index=3, pid=4321, parent_pid=100, parent_process_index=1,
        authentication_id=0x1_0000_03E7, session=2,
        start_time=filetime(1_700_000_000, 1_234_567), end_time=0, virtualized=0, is_64bit=False,
        integrity="High", user="NT AUTHORITY\\SYSTEM", process_name="app.exe",
        image_path="C:\\Apps\\app.exe", command_line="app.exe /run", company="Contoso",
        version="1.2.3.4", description="An app",
    )
    [p] = QuarvexReaderCore(write_log(log)).processes(0)
    assert list(p) == PROCESS_KEYS
    assert p == {
        "process_index": 3, "pid": 4321, "parent_pid": 100, "parent_process_index": 1,
        "authentication_id": 0x1_0000_03E7, "session": 2,
        "start_time": "2023-11-14T22:13:20.1234567", "end_time": "0",
        "virtualized": 0, "is_64_bit": False,
        "integrity": "High", "user": "NT AUTHORITY\\SYSTEM", "process_name": "app.exe",
        "image_path": "C:\\Apps\\app.exe", "command_line": "app.exe /run", "company": "Contoso",
        "version": "1.2.3.4", "description": "An app",
    }
    assert type(p["virtualized"]) is int and type(p["is_64_bit"]) is bool


def test_time_offset_moves_only_start_time(write_log):
    log = PmlLog()
    log.add_process(start_time=filetime(1_700_000_000), end_time=0)
    r = QuarvexReaderCore(write_log(log))
    utc, east, west = (r.processes(tz)[0] for tz in (0, 3600, -23 * 3600))
    assert (utc["start_time"], east["start_time"], west["start_time"]) == (
        "2023-11-14T22:13:20.0000000", "2023-11-14T23:13:20.0000000", "2023-11-13T23:13:20.0000000")
    for other in (east, west):
        assert {k: v for k, v in other.items() if k != "start_time"} == \
               {k: v for k, v in utc.items() if k != "start_time"}


@pytest.mark.parametrize("stored", [0, 1, 2, 0xFFFFFFFF])
def test_virtualized_keeps_the_stored_number(write_log, stored):
    log = PmlLog()
    log.add_process(virtualized=stored)
    assert QuarvexReaderCore(write_log(log)).processes(0)[0]["virtualized"] == stored


def test_sorted_by_index_and_a_repeated_index_keeps_the_later_record(write_log):
    log = PmlLog()
    for index, pid in ((7, 70), (2, 20), (5, 50), (2, 21)):
        log.add_process(process_index=index, pid=pid)
    procs = QuarvexReaderCore(write_log(log)).processes(0)
    assert [(p["process_index"], p["pid"]) for p in procs] == [(2, 21), (5, 50), (7, 70)]


def test_whitespace_is_stripped_from_process_texts_only(write_log):
    ws = " \t\r\n"
    log = PmlLog()
    log.add_process(
        process_name=ws + "app.exe" + ws, user="u" + ws, integrity="High ", image_path="C:\\a.exe\t",
        command_line=ws + "app.exe  -x" + ws, company="C" + ws, version="1.0\n", description="d\r",
        modules=[Module(path=" C:\\m.dll ", version="1 ", company="\tC", description="d\n")],
    )
    r = QuarvexReaderCore(write_log(log))
    p = r.processes(0)[0]
    assert [p[k] for k in ("process_name", "user", "integrity", "image_path", "command_line",
                           "company", "version", "description")] == [
        ws + "app.exe", "u", "High", "C:\\a.exe", "app.exe  -x", "C", "1.0", "d"]
    m = r.process_modules(0)[0]
    assert (m["path"], m["version"], m["company"], m["description"]) == (" C:\\m.dll ", "1 ", "\tC", "d\n")


@pytest.mark.parametrize("is_64bit, base", [(False, 0x7700_1000), (True, 0x7FF6_1234_0000)])
def test_module_layouts_of_both_pointer_sizes(write_log, is_64bit, base):
    log = PmlLog(is_64bit=is_64bit)
    mods = [
        Module(base_address=base, size=0x2000, path="C:\\Windows\\ntdll.dll", version="10.0",
               company="Microsoft", description="NT Layer DLL", timestamp=0xFFFFFFFF),
        Module(base_address=base + 0x10000, size=1, path="C:\\x.dll", timestamp=7),
    ]
    log.add_process(process_index=4, modules=mods)
    log.add_process(process_index=9)  # a later record: misplaced modules would shift into it
    r = QuarvexReaderCore(write_log(log))
    got = r.process_modules(4)
    assert [list(m) for m in got] == [MODULE_KEYS, MODULE_KEYS]
    assert got == [
        {"base_address": base, "size": 0x2000, "path": "C:\\Windows\\ntdll.dll", "version": "10.0",
         "company": "Microsoft", "description": "NT Layer DLL", "timestamp": 0xFFFFFFFF},
        {"base_address": base + 0x10000, "size": 1, "path": "C:\\x.dll", "version": "",
         "company": "", "description": "", "timestamp": 7},
    ]
    assert r.process_modules(9) == []
    assert [p["process_index"] for p in r.processes(0)] == [4, 9]


def test_a_module_count_past_the_region_end_keeps_only_the_records_inside(write_log):
    # A count is never trusted beyond the bytes that could hold its records:
    # a damaged count must not turn a small file into a huge allocation.
    log = PmlLog(first_string="first")
    log.add_process(process_index=1, modules=[Module(base_address=0x1000, size=5, path="C:\\a.dll")])
    built = log.build()
    count_at = process_record_offset(built, 0) + 96 + 8
    built.patch(count_at, struct.pack("<I", 3))  # two more than the region holds
    mods = QuarvexReaderCore(write_log(built)).process_modules(1)
    assert [m["path"] for m in mods] == ["C:\\a.dll"]


def test_a_record_cut_by_the_region_end_keeps_its_earlier_fields(write_log):
    log = PmlLog(first_string="zero \t")
    log.add_process(process_index=0)  # room for the cut record's position array
    texts = [log.intern(t) for t in ("High", "user", "cut.exe", "C:\\cut.exe", "cut", "Co", "9", "desc")]
    built = log.build()
    start, size = built.region("process")
    q = size - 86  # the record ends two bytes into its description index
    record = struct.pack("<IIIIQI4xQQII8I", 8, 800, 1, 0, 5, 1, 0, 0, 0, 1, *texts)[:86]
    built.replace_region("process", struct.pack("<III", 1, 8, q).ljust(q, b"\0") + record)
    [p] = QuarvexReaderCore(write_log(built)).processes(0)
    assert (p["process_index"], p["pid"], p["process_name"], p["version"]) == (8, 800, "cut.exe", "9")
    assert p["description"] == "zero"  # index read as 0: string 0, stripped


def test_a_damaged_strings_count_is_bounded_by_the_region(write_log):
    log = PmlLog()
    log.add_process(process_name="app.exe", user="me")
    built = log.build()
    built.patch(built.region("strings")[0], struct.pack("<I", 0xFFFFFFFF))
    [p] = QuarvexReaderCore(write_log(built)).processes(0)
    assert (p["process_name"], p["user"]) == ("app.exe", "me")


def test_unknown_index_and_closed_reader(write_log):
    log = PmlLog()
    log.add_process(process_index=0)
    r = QuarvexReaderCore(write_log(log))
    with pytest.raises(IndexError, match=r"^process_index 4294967295 not found$"):
        r.process_modules(4294967295)
    r.close()
    assert r.processes(0) == []
    with pytest.raises(IndexError, match=r"^process_index 0 not found$"):
        r.process_modules(0)


@pytest.mark.parametrize("call", [
    lambda r: r.process_modules(-1),
    lambda r: r.process_modules(2**32),
    lambda r: r.processes(1.5),
    lambda r: r.processes(2**31),
    lambda r: r.processes(),
])
def test_argument_types_are_refused(write_log, call):
    with pytest.raises(TypeError):
        call(QuarvexReaderCore(write_log(PmlLog())))


def test_keyword_arguments(write_log):
    log = PmlLog()
    log.add_process(process_index=6, modules=[Module(path="m")])
    r = QuarvexReaderCore(write_log(log))
    assert r.processes(tz_offset_seconds=0)[0]["process_index"] == 6
    assert r.process_modules(process_index=6)[0]["path"] == "m"


def test_lone_surrogates_arrive_as_that_code_point(write_log):
    log = PmlLog()
    log.add_process(process_name="a\ud800b", modules=[Module(path="C:\\\udfffx.dll")])
    r = QuarvexReaderCore(write_log(log))
    assert r.processes(0)[0]["process_name"] == "a\ud800b"
    assert r.process_modules(0)[0]["path"] == "C:\\\udfffx.dll"

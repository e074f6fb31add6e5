"""Process-class details as a batch read shows them: process and thread
lifetimes, image loads and the start parameters of a process."""

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import PmlLog, utf16
from quarvex_reader.testing.process import (
    OP_LOAD_IMAGE,
    OP_PROCESS_CREATE,
    OP_PROCESS_DEFINED,
    OP_PROCESS_EXIT,
    OP_PROCESS_START,
    OP_PROCESS_STATISTICS,
    OP_SYSTEM_STATISTICS,
    OP_THREAD_CREATE,
    OP_THREAD_EXIT,
    OP_THREAD_PROFILE,
    load_image,
    process_create,
    process_exit,
    process_start,
    thread_create,
    thread_exit,
)

EC_PROCESS = 1


def read_details(write_log, events, is_64bit=True):
    """Detail objects of process events given as (operation, details, tid)."""
    log = PmlLog(is_64bit=is_64bit)
    log.add_process(pid=100, process_name="app.exe")
    for operation, details, tid in events:
        log.add_event(process_index=0, tid=tid, event_class=EC_PROCESS, operation=operation, details=details)
    reader = QuarvexReaderCore(write_log(log))
    return [row["detail"] for row in reader.read_events_batch(list(range(len(events))), ["detail"], 0)]


def members(obj):
    """Members in order: the detail object's key order is part of its meaning."""
    return list(obj.items())


def exit_members(status, user, kernel, private, peak_private, working_set, peak_working_set):
    return {"Exit Status": status, "User Time": user, "Kernel Time": kernel, "Private Bytes": private,
            "Peak Private Bytes": peak_private, "Working Set": working_set,
            "Peak Working Set": peak_working_set}


FULL_EXIT = process_exit(3221225477, kernel_time=25_000_000, user_time=15_000_000, working_set=4096,
                         peak_working_set=8192, private_bytes=1000, peak_private_bytes=2000)
FULL_EXIT_MEMBERS = exit_members(3221225477, "1.5000000 seconds", "2.5000000 seconds", "1000", "2000",
                                 "4096", "8192")

CASES = [
    # id, 64-bit capture, operation, details, header tid, expected detail
    ("create: command line after the moved image path", True, OP_PROCESS_CREATE,
     process_create(4242, "w.exe /q", "C:\\w.exe", skip_a=3, skip_b=5), 1,
     {"PID": 4242, "Command line": "w.exe /q"}),
    ("defined: one-byte command line", False, OP_PROCESS_DEFINED,
     process_create(7, "cmd /c", "C:\\cmd.exe", ascii=True), 1, {"PID": 7, "Command line": "cmd /c"}),
    ("create: no command line, the image path is not a detail", True, OP_PROCESS_CREATE,
     process_create(9, "", "C:\\a.exe"), 1, {"PID": 9}),
    ("create: 8 bytes", True, OP_PROCESS_CREATE, process_create(9, "x")[:8], 1, {"PID": 9}),
    ("create: command line cut by the end", True, OP_PROCESS_CREATE, process_create(9, "abc")[:-1], 1,
     {"PID": 9}),
    ("exit", True, OP_PROCESS_EXIT, FULL_EXIT, 1, FULL_EXIT_MEMBERS),
    ("statistics", True, OP_PROCESS_STATISTICS, FULL_EXIT, 1, FULL_EXIT_MEMBERS),
    ("exit: 3 bytes", True, OP_PROCESS_EXIT, FULL_EXIT[:3], 1,
     exit_members(0, "0.0000000 seconds", "0.0000000 seconds", "0", "0", "0", "0")),
    ("thread create reads the detail's thread", True, OP_THREAD_CREATE, thread_create(5150), 99,
     {"Thread ID": 5150}),
    ("thread exit reports the header's thread, times without a unit", True, OP_THREAD_EXIT,
     thread_exit(kernel_time=30_000_000, user_time=12_500_000), 808,
     {"Thread ID": 808, "User Time": "1.2500000", "Kernel Time": "3.0000000"}),
    ("thread exit: 1 byte", True, OP_THREAD_EXIT, b"\x01", 808,
     {"Thread ID": 808, "User Time": "0.0000000", "Kernel Time": "0.0000000"}),
    ("load image, 32-bit capture", False, OP_LOAD_IMAGE,
     load_image(0x77A10000, 0x1F000, "C:\\x.dll", pvoid=4), 1,
     {"Image Base": "0x77a10000", "Image Size": "0x1f000"}),
    ("load image, 64-bit capture, size 0", True, OP_LOAD_IMAGE,
     load_image(0x7FFB12340000, 0, "C:\\x.dll", pvoid=8), 1,
     {"Image Base": "0x7ffb12340000", "Image Size": "0x0"}),
    ("load image, 64-bit block in a 32-bit capture", False, OP_LOAD_IMAGE,
     load_image(0x7FFB12340000, 0x2000, pvoid=8), 1, {"Image Base": "0x12340000", "Image Size": "0x7ffb"}),
    ("load image, pointer cut by the end", True, OP_LOAD_IMAGE,
     b"\xff" * 7, 1, {"Image Base": "0x0", "Image Size": "0x0"}),
    ("thread profile", True, OP_THREAD_PROFILE, FULL_EXIT, 1, {}),
    ("system statistics", True, OP_SYSTEM_STATISTICS, FULL_EXIT, 1, {}),
]


@pytest.mark.parametrize("is_64bit,operation,details,tid,expected", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_process_and_thread_details(write_log, is_64bit, operation, details, tid, expected):
    [detail] = read_details(write_log, [(operation, details, tid)], is_64bit)
    assert members(detail) == members(expected)


def test_process_start_with_every_text(write_log):
    [detail] = read_details(write_log, [
        (OP_PROCESS_START, process_start(612, "app.exe -v", "C:\\Work\\", ["A=1", "B=2"]), 1)])
    assert members(detail) == members({"Parent PID": 612, "Command line": "app.exe -v",
                                       "Current directory": "C:\\Work\\",
                                       "Environment": "\n\n\tA=1\n\n\tB=2"})


@pytest.mark.parametrize("environment,length,expected", [
    pytest.param(utf16("A=1\0B=22"), None, "\n\n\tA=1\n\n\tB=22", id="last variable without its NUL"),
    pytest.param(utf16("Z"), None, "\n\n\tZ", id="single unit without its NUL"),
    pytest.param(utf16("PATH=C:\\\u00e9\0\0X=9\0"), None, "\n\n\tPATH=C:\\\u00e9", id="empty variable ends it"),
    pytest.param(utf16("\0A=1\0"), None, None, id="empty first variable"),
    pytest.param(utf16("A=1\0\0"), 6, None, id="length past the block"),
    pytest.param(utf16("A=1\0\0"), 0, None, id="length 0"),
])
def test_process_start_environment_block(write_log, environment, length, expected):
    [detail] = read_details(write_log, [
        (OP_PROCESS_START, process_start(1, "", "", environment, environment_length=length), 1)])
    assert members(detail) == members({"Parent PID": 1} if expected is None
                                      else {"Parent PID": 1, "Environment": expected})


def test_process_start_cut_records(write_log):
    full = process_start(5, "cmd", "D:\\", ["A=1"])
    details = [full[:-1], full[:12 + 6 + 5], full[:11], full[:3]]
    got = read_details(write_log, [(OP_PROCESS_START, d, 1) for d in details])
    assert [members(d) for d in got] == [
        members({"Parent PID": 5, "Command line": "cmd", "Current directory": "D:\\"}),
        members({"Parent PID": 5, "Command line": "cmd"}),
        members({"Parent PID": 5}),
        members({"Parent PID": 0}),
    ]

"""Batch reads: records of chosen fields for any events, in request order."""

import struct

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import Event, PmlLog, filetime
from quarvex_reader.testing.details import fs_details, network_details

READ_FILE, CREATE_FILE = 23, 20
ALL_FIELDS = [
    "event_class", "operation", "duration", "timestamp", "result", "tid", "process_index",
    "process_name", "pid", "parent_pid", "image_path", "command_line", "user", "company",
    "version", "description", "integrity", "session", "authentication_id", "virtualized",
    "is_64_bit", "path", "category", "detail", "stacktrace",
]


def app_log(is_64bit=True):
    """One process; event 0 is its 64-bit ReadFile of C:\\data.bin, event 1 a bare event."""
    log = PmlLog(is_64bit=is_64bit)
    log.add_process(
        process_index=0, pid=4321, parent_pid=100, authentication_id=0x3E7, session=1,
        integrity="High", user="DOMAIN\\me", process_name="app.exe", image_path="C:\\app.exe",
        command_line="app.exe -v", company="Contoso", version="1.0", description="App",
        virtualized=0, is_64bit=True,
    )
    log.add_event(process_index=0, tid=77, event_class=3, operation=READ_FILE, duration=12345,
                  timestamp=filetime(1_700_000_000, 1_234_567), result=0, stacktrace=[0x1000, 0x2000],
                  details=fs_details("C:\\data.bin", pvoid=log.pvoid))
    log.add_event(process_index=0, tid=78, event_class=0, operation=0, timestamp=filetime(1_700_000_001))
    return log


@pytest.fixture
def reader(write_log):
    return QuarvexReaderCore(write_log(app_log()))


def test_a_full_record_in_request_order(reader):
    [row] = reader.read_events_batch([0], ALL_FIELDS, 0)
    assert list(row) == ["event_index"] + ALL_FIELDS
    assert row == {
        "event_index": 0, "event_class": "File System", "operation": "ReadFile",
        "duration": "0.0012345", "timestamp": "2023-11-14T22:13:20.1234567", "result": "SUCCESS",
        "tid": 77, "process_index": 0, "process_name": "app.exe", "pid": 4321, "parent_pid": 100,
        "image_path": "C:\\app.exe", "command_line": "app.exe -v", "user": "DOMAIN\\me",
        "company": "Contoso", "version": "1.0", "description": "App", "integrity": "High",
        "session": 1, "authentication_id": "00000000:000003e7", "virtualized": False,
        "is_64_bit": True, "path": "C:\\data.bin", "category": "Read", "detail": row["detail"],
        "stacktrace": [0x1000, 0x2000],
    }
    assert isinstance(row["detail"], dict)


def test_rows_follow_the_index_list_with_repeats(reader):
    rows = reader.read_events_batch([1, 0, 1], ["tid", "timestamp"], 3600)
    assert rows == [
        {"event_index": 1, "tid": 78, "timestamp": "2023-11-14T23:13:21.0000000"},
        {"event_index": 0, "tid": 77, "timestamp": "2023-11-14T23:13:20.1234567"},
        {"event_index": 1, "tid": 78, "timestamp": "2023-11-14T23:13:21.0000000"},
    ]


def test_aliases_repeats_and_explicit_event_index(reader):
    fields = [" Thread ID\t", "PROCESS_ID", "tid", "Date and Time", "details", "event_index",
              "Architecture", b"pid", "stack trace", "path", "path"]
    [row] = reader.read_events_batch([0], fields, 0)
    assert list(row) == ["event_index", "tid", "pid", "timestamp", "detail", "is_64_bit", "stacktrace", "path"]
    assert (row["tid"], row["pid"], row["path"]) == (77, 4321, "C:\\data.bin")


def test_no_fields_and_no_indices(reader):
    assert reader.read_events_batch([0], [], 0) == [{"event_index": 0}]
    assert reader.read_events_batch([], ["no such field"], 0) == []
    reader.close()
    assert reader.read_events_batch([0], ["pid"], 0) == []


@pytest.mark.parametrize("indices, fields, error, text", [
    ([0], ["pid", "process id"], ValueError, "Unknown field: 'process id'"),
    ([0], ["  "], ValueError, "Unknown field: '  '"),
    ([99], ["nope"], ValueError, "Unknown field: 'nope'"),  # names are checked before indices
    ([0, -1], ["pid"], IndexError, "event index -1 out of range [0, 2)"),
    ([2], ["pid"], IndexError, "event index 2 out of range [0, 2)"),
])
def test_failure_texts(reader, indices, fields, error, text):
    with pytest.raises(error) as e:
        reader.read_events_batch(indices, fields, 0)
    assert str(e.value) == text


@pytest.mark.parametrize("args", [
    ((0,), ["pid"], 0),
    ([0], ("pid",), 0),
    ([0], ["pid"], 0.5),
])
def test_arguments_must_be_lists_and_an_int(reader, args):
    with pytest.raises(TypeError):
        reader.read_events_batch(*args)


# A wrong element is the caller's error, named after its argument; never
# the binding library's internal cast message.
@pytest.mark.parametrize("indices, fields, error, named", [
    ([0.0], ["pid"], TypeError, "indices"),
    (["0"], ["pid"], TypeError, "indices"),
    ([0, None], ["pid"], TypeError, "indices"),
    ([True], ["pid"], TypeError, "indices"),
    ([2**63], ["pid"], ValueError, "indices"),
    ([-2**63 - 1], ["pid"], ValueError, "indices"),
    ([0], [7], TypeError, "select_fields"),
    ([0], [None], TypeError, "select_fields"),
    ([0], ["pid\udc80"], ValueError, "select_fields"),
])
def test_elements_that_do_not_convert(reader, indices, fields, error, named):
    with pytest.raises(error, match=named):
        reader.read_events_batch(indices, fields, 0)


def test_a_header_at_the_very_end_of_the_file_is_readable_one_byte_later_is_not(write_log):
    built = app_log().build()
    record = bytes(built.data[built.event_record_offset(1):][:52])
    end = len(built.data)
    built.append(record).set_offset_entry(1, end)
    r = QuarvexReaderCore(write_log(built))
    assert r.read_events_batch([1], ["tid"], 0) == [{"event_index": 1, "tid": 78}]
    built.truncate(len(built.data) - 1)
    r = QuarvexReaderCore(write_log(built))
    with pytest.raises(RuntimeError, match=r"^event 1 has invalid offset$"):
        r.read_events_batch([0, 1], ["tid"], 0)


def test_an_event_without_its_process_gets_defaults(write_log):
    log = app_log()
    log.add_event(process_index=99, tid=5, event_class=3, operation=READ_FILE)
    fields = ["process_index", "process_name", "pid", "parent_pid", "image_path", "command_line", "user",
              "company", "version", "description", "integrity", "session", "authentication_id",
              "virtualized", "is_64_bit"]
    [row] = QuarvexReaderCore(write_log(log)).read_events_batch([2], fields, 0)
    assert row == {
        "event_index": 2, "process_index": 99, "process_name": "", "pid": 0, "parent_pid": 0,
        "image_path": "", "command_line": "", "user": "", "company": "", "version": "",
        "description": "", "integrity": "", "session": 0, "authentication_id": "00000000:00000000",
        "virtualized": False, "is_64_bit": False,
    }


@pytest.mark.parametrize("stored, shown", [(0, False), (1, True), (2, "n/a"), (0xFFFFFFFF, "n/a")])
def test_virtualized(write_log, stored, shown):
    log = PmlLog()
    log.add_process(virtualized=stored)
    log.add_event(process_index=0)
    [row] = QuarvexReaderCore(write_log(log)).read_events_batch([0], ["virtualized"], 0)
    assert row["virtualized"] == shown and type(row["virtualized"]) is type(shown)


@pytest.mark.parametrize("is_64bit, frames", [
    (True, []),
    (True, [0xFFFFF800_00001234, 1, 2**64 - 1]),
    (False, [0x8000_1000, 0xFFFF_FFFF]),
])
def test_stack_traces(write_log, is_64bit, frames):
    log = PmlLog(is_64bit=is_64bit)
    log.add_event(stacktrace=frames, event_class=3, operation=READ_FILE,
                  details=fs_details("C:\\f", pvoid=log.pvoid))
    [row] = QuarvexReaderCore(write_log(log)).read_events_batch([0], ["stacktrace", "path"], 0)
    assert row["stacktrace"] == frames
    assert row["path"] == "C:\\f"  # the details start after the frames


def test_a_frame_cut_by_the_end_of_the_file_is_left_out(write_log):
    built = app_log().build()
    end = len(built.data)
    head = struct.pack("<IIIH6xQQIH2xII", 0, 9, 0, 0, 0, 0, 0, 3, 0, 0)  # depth 3, no details
    built.append(head + struct.pack("<QQ", 0xAAAA, 0xBBBB) + b"\xcc" * 7).set_offset_entry(1, end)
    [row] = QuarvexReaderCore(write_log(built)).read_events_batch([1], ["tid", "stacktrace"], 0)
    # The depth word says 3; only two whole frames lie inside the file.
    assert row == {"event_index": 1, "tid": 9, "stacktrace": [0xAAAA, 0xBBBB]}


@pytest.mark.parametrize("event_class, operation, details, shown_class, shown_op", [
    (3, 25, fs_details(sub_op=5), "File System", "QueryStandardInformationFile"),
    (3, 25, fs_details(sub_op=0), "File System", "QueryInformationFile"),
    (3, 25, fs_details(sub_op=200), "File System", "<Unknown>"),
    (3, 47, fs_details(sub_op=0), "File System", "StartDevice"),
    (3, 32, fs_details(sub_op=1), "File System", "QueryDirectory"),
    (3, 32, b"", "File System", "DirectoryControl"),
    (3, CREATE_FILE, fs_details(sub_op=5), "File System", "CreateFile"),
    (5, 2, network_details("10.0.0.1", 1, "10.0.0.2", 2, tcp=True), "Network", "TCP Send"),
    (5, 3, network_details("10.0.0.1", 1, "10.0.0.2", 2, tcp=False), "Network", "UDP Receive"),
    (5, 99, network_details("10.0.0.1", 1, "10.0.0.2", 2, tcp=True), "Network", "TCP <Unknown: 99>"),
    (5, 5, b"\x04", "Network", "Connect"),
    (2, 4, b"", "Registry", "RegSetValue"),
    (1, 5, b"", "Process", "Load Image"),
    (4, 2, b"", "Profiling", "Debug Output Profiling"),
    (0, 0, b"", "Unknown", "<Unknown: 0>"),
    (7, 3, b"", "7", "<Unknown: 3>"),
])
def test_class_and_operation_names(write_log, event_class, operation, details, shown_class, shown_op):
    log = PmlLog()
    log.add_event(event_class=event_class, operation=operation, details=details)
    [row] = QuarvexReaderCore(write_log(log)).read_events_batch([0], ["event_class", "operation"], 0)
    assert (row["event_class"], row["operation"]) == (shown_class, shown_op)


@pytest.mark.parametrize("result, duration, shown_result, shown_duration", [
    (0, 12345, "SUCCESS", "0.0012345"),
    (0xC0000022, 0, "ACCESS DENIED", "0.0000000"),
    (0x103, 10**7, "", ""),
    (0xDEADBEEF, 25_000_000, "0xDEADBEEF", "2.5000000"),
])
def test_result_and_duration(write_log, result, duration, shown_result, shown_duration):
    log = PmlLog()
    log.add_event(result=result, duration=duration)
    [row] = QuarvexReaderCore(write_log(log)).read_events_batch([0], ["result", "duration"], 0)
    assert (row["result"], row["duration"]) == (shown_result, shown_duration)


@pytest.mark.parametrize("event", [
    Event(event_class=3, operation=READ_FILE),                                      # no details
    Event(event_class=0, operation=0, details=b"\x01\x02\x03"),                     # no decoder
    Event(event_class=3, operation=READ_FILE, details=b"\0" * 8, details_size=10**6),  # past the end
    Event(event_class=5, operation=2, details=b"\0" * 44, details_size=10**6),
])
def test_unusable_details_give_empty_values(write_log, event):
    log = PmlLog()
    log.add_event(event)
    [row] = QuarvexReaderCore(write_log(log)).read_events_batch([0], ["detail", "path", "detail"], 0)
    assert row == {"event_index": 0, "detail": {}, "path": ""}


def test_odd_stored_texts_arrive_without_decode_errors(write_log):
    log = PmlLog()
    log.add_process(process_name="bad\udc80name", user="\ud83d")
    log.add_event(process_index=0, event_class=3, operation=READ_FILE,
                  details=fs_details("C:\\caf\xe9\xff", ascii=True))
    [row] = QuarvexReaderCore(write_log(log)).read_events_batch([0], ["process_name", "user", "path"], 0)
    assert row == {"event_index": 0, "process_name": "bad\udc80name", "user": "\ud83d",
                   "path": "C:\\caf\xe9\xff"}


def varied_log(n):
    """n events of one process, each with its own tid, time, path and detail."""
    log = PmlLog()
    log.add_process(process_index=0, pid=10, process_name="p.exe")
    for i in range(n):
        log.add_event(process_index=0, tid=i, event_class=3, operation=READ_FILE,
                      timestamp=filetime(1_700_000_000 + i), stacktrace=[i],
                      details=fs_details(f"C:\\f{i}.txt", pvoid=log.pvoid))
    return log


@pytest.mark.parametrize("indices", [
    [5, 3, 0, 7, 1],
    [7, 6, 5, 4, 3, 2, 1, 0],
    [4, 2, 4, 0, 2, 4],
    [3, 3, 3],
    [0, 0, 7, 7, 1],
])
def test_any_index_order_gives_the_rows_of_single_reads(write_log, indices):
    reader = QuarvexReaderCore(write_log(varied_log(8)))
    fields = ["tid", "timestamp", "path", "detail", "stacktrace"]
    rows = reader.read_events_batch(indices, fields, 0)
    assert rows == [reader.read_events_batch([i], fields, 0)[0] for i in indices]
    # A repeated index gets its own row objects: changing one changes no other.
    for row in rows:
        row["stacktrace"].append(-1)
    assert all(len(row["stacktrace"]) == 2 for row in rows)


def damaged_reader(write_log):
    """Four events, of which event 2's offset points past the end of the file."""
    built = varied_log(4).build()
    built.set_offset_entry(2, len(built.data) + 1000)
    return QuarvexReaderCore(write_log(built))


# Of several bad indices, the one met first in the order given decides the
# error, however the events are read.
@pytest.mark.parametrize("indices, error, text", [
    ([3, 2, 0], RuntimeError, "event 2 has invalid offset"),
    ([9, 2, 0], IndexError, "event index 9 out of range [0, 4)"),
    ([3, 2, -1], RuntimeError, "event 2 has invalid offset"),
    ([3, -1, 2], IndexError, "event index -1 out of range [0, 4)"),
    ([1, 4, 0, 2, 2], IndexError, "event index 4 out of range [0, 4)"),
])
def test_the_first_bad_index_in_request_order_decides_the_error(write_log, indices, error, text):
    reader = damaged_reader(write_log)
    with pytest.raises(error) as e:
        reader.read_events_batch(indices, ["tid"], 0)
    assert str(e.value) == text

"""Selected events saved as a smaller PML capture (`pml` export): read back
field for field, record for record; the process, strings, hosts and ports
tables they need; the original's header, region order and alignment;
damaged events, empty selections, destinations and the command line."""

from __future__ import annotations

import io
import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from column_values import ALL_FIELDS
from event_logs import MISSING_PROCESS, mixed_log
from quarvex_reader import export, open_log
from quarvex_reader.log import Cancelled, QuarvexDamagedEventsWarning
from quarvex_reader.testing import HEADER_FIELDS, Event, Module, PmlLog, Process

FIELDS = ALL_FIELDS + ["stack"]
REGION_FIELDS = ["events_offset", "events_offsets_array_offset", "process_table_offset",
                 "strings_table_offset", "icon_table_offset", "hosts_and_ports_tables_offset"]
# Header bytes a saved selection rewrites: the event count and the regions' offsets.
REWRITTEN = {HEADER_FIELDS[name][0] + k for name in ["number_of_events"] + REGION_FIELDS
             for k in range(struct.calcsize(HEADER_FIELDS[name][1]))}
SCRIPT = Path(sys.executable).with_name("quarvex")
COMMAND = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "quarvex_reader"]


def header(data: bytes, name: str) -> int:
    off, fmt = HEADER_FIELDS[name]
    return struct.unpack_from(fmt, data, off)[0]


def entries(data: bytes) -> list[tuple[int, int]]:
    """(record offset, the entry's fifth byte) of every event, from the header."""
    start, n = header(data, "events_offsets_array_offset"), header(data, "number_of_events")
    return [(low | (high & 1) << 32, high) for low, high in struct.iter_unpack("<IB", data[start:start + 5 * n])]


def capture(is_64bit: bool) -> PmlLog:
    """Every event class (mixed_log), plus: processes with modules (so
    stacks have names), a chain of ancestors no event names, a process no
    one uses, two processes each the other's parent, and events of a
    process missing from the table."""
    log = mixed_log(61 if is_64bit else 62, is_64bit, n_events=150)
    base = 0x7FF6_0000_0000 if is_64bit else 0x7700_0000
    for proc in log.processes:
        proc.modules = [Module(base_address=base + 0x100000 * k, size=0x80000, path=f"C:\\Windows\\m{k}.dll",
                               version="10.0", company="Microsoft", description=f"module {k}", timestamp=k)
                        for k in range(proc.process_index % 3 + 1)]
        proc.parent_process_index = 10
    log.add_process(Process(process_index=10, pid=8, parent_process_index=11, process_name="winlogon.exe",
                            command_line="  winlogon.exe  "))
    log.add_process(Process(process_index=11, pid=4, parent_process_index=11, process_name="System"))
    log.add_process(Process(process_index=12, pid=9999, process_name="unused.exe", user="NOBODY",
                            parent_process_index=40))
    log.add_process(Process(process_index=20, pid=20, parent_process_index=21, process_name="ping.exe"))
    log.add_process(Process(process_index=21, pid=21, parent_process_index=20, process_name="pong.exe"))
    for i in range(0, len(log.events), 7):
        ev = log.events[i]
        ev.stacktrace = [base + 0x100000 * (i % 3) + 0x1234, base + 0x10, 0x10]
    log.add_event(Event(process_index=20, event_class=4, operation=0, details=b"\0" * 8))
    log.add_host(b"\x20\x01\x0d\xb8" + b"\0" * 11 + b"\x01", "v6.example")
    log.add_port(53, False, "domain")
    return log


def built_capture(is_64bit: bool):
    built = capture(is_64bit).build()
    # A flag in an offsets entry's fifth byte (above the offset's bit 32)
    # travels with its record.
    start = built.region("offsets")[0] + 5 * 20 + 4
    built.patch(start, bytes([built.data[start] | 0x80]))
    # A user name whose strings-table index lies past the table: read as
    # empty, it must stay empty, not become another entry's text.
    table = built.region("process")[0]
    n = struct.unpack_from("<I", built.data, table)[0]
    record = table + struct.unpack_from("<I", built.data, table + 4 + 4 * n + 4 * 2)[0]
    built.patch(record + 60, struct.pack("<I", 0xFFFF))
    return built


@pytest.fixture(params=[True, False], ids=["64-bit", "32-bit"])
def original(request, write_log):
    built = built_capture(request.param)
    return built, write_log(built)


def ancestors(processes: dict[int, dict], used) -> set[int]:
    keep = set()
    for index in used:
        while index in processes and index not in keep:
            keep.add(index)
            index = processes[index]["parent_process_index"]
    return keep


def original_records(built) -> list[bytes]:
    """Each event's record in a file of our writer (records lie back to
    back, the last ending where the offsets array starts)."""
    ends = built.event_offsets[1:] + [built.region("offsets")[0]]
    return [bytes(built.data[a:b]) for a, b in zip(built.event_offsets, ends)]


def check_saved(built, path, out, selection):
    """Everything the saved capture at out must hold for the events of
    selection (indices into the original at path)."""
    with open_log(path, 3600) as log:
        rows = log.read(selection, FIELDS)
        processes = {p["process_index"]: p for p in log.processes()}
        modules = {index: log.process_modules(index) for index in processes}
        system = log.system_details()
    data = out.read_bytes()
    with open_log(out, 3600) as saved:
        assert saved.event_count == len(selection)
        got = saved.read(range(saved.event_count), FIELDS)
        assert got == [{**row, "event_index": k} for k, row in enumerate(rows)]
        keep = ancestors(processes, {row["process_index"] for row in rows})
        assert [p["process_index"] for p in saved.processes()] == sorted(keep)
        assert saved.processes() == [processes[index] for index in sorted(keep)]
        assert {index: saved.process_modules(index) for index in keep} == {index: modules[index] for index in keep}
        assert saved.system_details() == system

    # Records byte for byte, back to back from the events' start, each
    # entry's flags kept.
    records = original_records(built)
    flags = [high & 0xFE for _, high in entries(bytes(built.data))]
    new = entries(data)
    position = header(data, "events_offset")
    for (off, high), index in zip(new, selection):
        assert off == position
        assert data[off:off + len(records[index])] == records[index]
        assert high & 0xFE == flags[index]
        position += len(records[index])
    assert position <= header(data, "events_offsets_array_offset")
    # The original's header, but for the count and the offsets.
    assert [i for i in range(936) if data[i] != built.data[i]] == sorted(i for i in REWRITTEN
                                                                        if data[i] != built.data[i])
    return data


@pytest.mark.parametrize("selection", ["all", "pid", "indices"])
def test_saved_selection_reads_back_field_for_field(original, tmp_path, selection):
    built, path = original
    out = tmp_path / "saved.pml"
    with open_log(path) as log:
        rows = log.read(range(log.event_count), ["pid", "process_index"])
        pids = [row["pid"] for row in rows]
        if selection == "all":
            result = export.write_export(log, out, "pml")
            chosen = list(range(log.event_count))
        elif selection == "pid":
            result = export.write_export(log, out, "pml", where=["pid", "==", 404], chunk_size=7)
            chosen = [i for i, pid in enumerate(pids) if pid == 404]
        else:  # given order, repeats and events of a process missing from the table
            chosen = [40, 20, 20, 151, 2] + [i for i, row in enumerate(rows)
                                          if row["process_index"] == MISSING_PROCESS][:3]
            result = export.write_export(log, out, "pml", indices=chosen, chunk_size=2)
    assert result == (len(chosen), 0)
    check_saved(built, path, out, chosen)


@pytest.mark.parametrize("seed, is_64bit", [(51, True), (52, False)])
def test_all_events_of_our_writers_file_save_as_the_same_file(write_log, tmp_path, seed, is_64bit):
    """Our writer packs its regions without gaps, in the order the saved
    capture keeps; when every process is used, nothing is left to drop."""
    built = mixed_log(seed, is_64bit).build()
    out = tmp_path / "saved.pml"
    with open_log(write_log(built)) as log:
        export.write_export(log, out, "pml")
    assert out.read_bytes() == bytes(built.data)


def relaid(built, order, align):
    """The bytes of built with its regions moved into order, each starting on
    a multiple of align (zeros between), header and offsets array to match."""
    data = bytearray(built.data[:936])
    starts = {}
    for name in order:
        data += bytes(-len(data) % align)
        start, length = built.region(name)
        starts[name] = len(data)
        data += built.data[start:start + length]
    for name, field in zip(["events", "offsets", "process", "strings", "icons", "hosts"], REGION_FIELDS):
        off, fmt = HEADER_FIELDS[field]
        struct.pack_into(fmt, data, off, starts[name])
    shift = starts["events"] - built.region("events")[0]
    for k, off in enumerate(built.event_offsets):
        struct.pack_into("<IB", data, starts["offsets"] + 5 * k, off + shift, 0)
    return bytes(data)


@pytest.mark.parametrize("order, align", [
    (["events", "offsets", "process", "strings", "icons", "hosts"], 8),
    (["hosts", "offsets", "process", "strings", "icons", "events"], 4),
    (["process", "strings", "icons", "events", "hosts", "offsets"], 1),
])
def test_region_order_and_alignment_follow_the_original(tmp_path, order, align):
    built = mixed_log(51).build()
    source = tmp_path / "relaid.pml"
    source.write_bytes(relaid(built, order, align))
    out = tmp_path / "saved.pml"
    with open_log(source) as log:
        export.write_export(log, out, "pml")
        rows = log.read(range(log.event_count), FIELDS)
        n = log.event_count
    # Every event kept: laid out by the same rules, it is the same file.
    assert out.read_bytes() == source.read_bytes()
    with open_log(out) as saved:
        assert saved.read(range(n), FIELDS) == rows
    half = tmp_path / "half.pml"
    with open_log(source) as log:
        export.write_export(log, half, "pml", indices=range(0, n, 2))
    data = half.read_bytes()
    starts = [header(data, field) for field in REGION_FIELDS]
    by_start = [name for _, name in sorted(zip(starts, ["events", "offsets", "process", "strings", "icons",
                                                        "hosts"]))]
    assert by_start == order and all(s % align == 0 for s in starts)
    with open_log(half) as saved:
        assert saved.read(range(saved.event_count), FIELDS) == [
            {**row, "event_index": k} for k, row in enumerate(rows[::2])]


def test_an_empty_selection_is_a_valid_empty_capture(original, tmp_path):
    built, path = original
    out = tmp_path / "empty.pml"
    with open_log(path) as log:
        result = export.write_export(log, out, "pml", where=["pid", "==", 123456789])
        system = log.system_details()
    assert result == (0, 0)
    with open_log(out) as saved:
        assert (saved.event_count, saved.processes(), saved.system_details()) == (0, [], system)
    data = out.read_bytes()
    assert header(data, "events_offset") == header(data, "events_offsets_array_offset") == 936


def cut_record(built):
    """The last event's details said to run past the file's end."""
    last = len(built.event_offsets) - 1
    return built.patch(built.event_offsets[last] + 44, struct.pack("<I", 0x7FFF_0000)), last


def offset_outside(built):
    return built.set_offset_entry(4, offset=0xFFFF_FFF0), 4


def extra_outside(built):
    """An extra-details offset beyond the file's end."""
    return built.patch(built.event_offsets[9] + 48, struct.pack("<I", 0x7FFF_0000)), 9


@pytest.mark.parametrize("damage", [offset_outside, cut_record, extra_outside])
def test_damaged_events_are_left_out_and_counted(write_log, tmp_path, damage):
    built, bad = damage(built_capture(True))
    path = write_log(built)
    out = tmp_path / "saved.pml"
    with open_log(path) as log:
        n = log.event_count
        with pytest.warns(QuarvexDamagedEventsWarning, match="1 damaged"):
            result = export.write_export(log, out, "pml")
    assert result == (n - 1, 1)
    check_saved(built, path, out, [i for i in range(n) if i != bad])


class Terminal(io.BytesIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("dest, kwargs, error, message", [
    ("x.pml", {"fields": ["pid"]}, ValueError, "pml copies whole event records"),
    (Terminal, {}, ValueError, "not written to a terminal"),
    ("x.pml", {"indices": [0, 10**6]}, IndexError, "event index 1000000 out of range"),
    ("x.pml", {"chunk_size": 0}, ValueError, "chunk_size must be positive"),
])
def test_bad_arguments(write_log, tmp_path, dest, kwargs, error, message):
    path = write_log(mixed_log(63))
    sink = Terminal() if dest is Terminal else tmp_path / dest
    with open_log(path) as log:
        with pytest.raises(error, match=message):
            export.write_export(log, sink, "pml", **kwargs)
    assert os.listdir(tmp_path) == [os.path.basename(path)]
    if dest is Terminal:
        assert sink.getvalue() == b""


def test_a_recovered_log_is_refused(write_log, tmp_path):
    path = write_log(mixed_log(63))
    with open_log(path, recover=True) as log:
        with pytest.raises(ValueError, match="recover=True cannot be saved as pml"):
            export.write_export(log, tmp_path / "x.pml", "pml")


def test_cancel_stops_the_copy_and_leaves_no_file(write_log, tmp_path):
    path = write_log(mixed_log(64))
    out = tmp_path / "out" / "x.pml"
    out.parent.mkdir()
    calls = []
    with open_log(path) as log:
        def cancel(done, total):
            calls.append((done, total))
            log.cancel()
        with pytest.raises(Cancelled):
            export.write_export(log, out, "pml", progress=cancel, chunk_size=50)
        assert calls == [(50, log.event_count)]
        # The log stays usable and a later export runs.
        export.write_export(log, out, "pml", chunk_size=50)
    assert os.listdir(out.parent) == ["x.pml"]


def test_format_from_path():
    assert export.format_from_path("subset.PML") == "pml"


def test_command_line_round_trip(tmp_path):
    built = built_capture(True)
    path = tmp_path / "capture.pml"
    built.write(path)
    out = tmp_path / "subset.pml"
    done = subprocess.run([*COMMAND, "export", str(path), "-o", str(out), "--include", "pid", "is", "404",
                           "--exclude", "operation", "is", "RegSetValue"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    with open_log(path) as log:
        selection = log.filter({"AND": [["pid", "==", 404], {"NOT": ["operation", "regex", "^RegSetValue$"]}]})
    assert selection and done.stderr == f"wrote {len(selection)} events to {out}\n"
    check_saved(built, path, out, selection)
    info = subprocess.run([*COMMAND, "info", str(out)], capture_output=True, text=True, timeout=120)
    assert info.returncode == 0, info.stderr
    assert f"Events:             {len(selection)}\n" in info.stdout
    assert "Computer Name:      WORKSTATION\n" in info.stdout
    # To a pipe, -o - writes the same bytes.
    piped = subprocess.run([*COMMAND, "export", str(path), "-o", "-", "-f", "pml", "--include", "pid", "is",
                            "404", "--exclude", "operation", "is", "RegSetValue", "-q"],
                           capture_output=True, timeout=120)
    assert piped.returncode == 0 and piped.stdout == out.read_bytes()


def run_on_terminal(args):
    """The command with stdout on a pseudo-terminal."""
    import pty
    leader, follower = pty.openpty()
    try:
        done = subprocess.run([*COMMAND, *args], stdout=follower, stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        os.close(follower)
        os.close(leader)
    return done


@pytest.mark.parametrize("args, message", [
    (["-o", "{out}", "-f", "pml", "--fields", "pid"], "pml copies whole event records; --fields applies to"),
    (["-o", "{out}", "--recover"], "a capture opened with --recover cannot be saved as pml"),
    (["-o", "-", "-f", "pml"], "a pml capture is binary; redirect stdout"),
])
def test_command_line_refusals(write_log, tmp_path, args, message):
    path = write_log(mixed_log(65))
    out = tmp_path / "x.pml"
    done = run_on_terminal(["export", path, *[a.format(out=out) for a in args]])
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and message in done.stderr
    assert not out.exists()

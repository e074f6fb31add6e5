"""Planning many captures from their headers: the header check agrees with
the native reader, paths and patterns expand as a user expects, and event
ranges cover every event exactly once."""

import os

import pytest

from quarvex_reader import QuarvexReaderCore, open_log
from quarvex_reader.captures import (
    CaptureHeader,
    Piece,
    canonical_fields,
    expand_captures,
    plan_pieces,
    range_filter,
    read_header,
)
from quarvex_reader.testing import PmlLog, sample


def small_log(n_events: int) -> PmlLog:
    log = sample.build()
    log.events = (log.events * (n_events // len(log.events) + 1))[:n_events]
    return log


# Each damage and the native reader's refusal it must be predicted from.
DAMAGES = {
    "truncated header": lambda b: b.truncate(935),
    "signature": lambda b: b.patch(0, b"PMX_"),
    "version 8": lambda b: b.set_header("version", 8),
    "events offset 0": lambda b: b.set_header("events_offset", 0),
    "icon table offset 0 and hosts 0": lambda b: b.set_header("icon_table_offset", 0)
    .set_header("hosts_and_ports_tables_offset", 0),
    "hosts offset 0": lambda b: b.set_header("hosts_and_ports_tables_offset", 0),
    "header size 937": lambda b: b.set_header("header_size", 937),
    "offsets array past the end": lambda b: b.set_header("number_of_events", 10**6),
    "offsets array offset past the end": lambda b: b.set_header("events_offsets_array_offset", 2**40),
}


@pytest.mark.parametrize("damage", DAMAGES.values(), ids=DAMAGES.keys())
def test_header_check_refuses_what_the_native_reader_refuses(write_log, damage):
    path = write_log(damage(sample.build().build()))
    with pytest.raises(RuntimeError) as refused:
        QuarvexReaderCore(path)
    header = read_header(path)
    assert not header.sound
    assert header.problem == str(refused.value)
    assert header.event_count == 0


@pytest.mark.parametrize("n_events,is_64bit", [(0, True), (9, True), (25, False)])
def test_sound_header_gives_the_event_count_the_reader_sees(write_log, n_events, is_64bit):
    log = small_log(n_events)
    log.is_64bit = is_64bit
    if not is_64bit:  # pointer-sized values of a 32-bit capture
        for ev in log.events:
            ev.stacktrace = []
        for proc in log.processes:
            for m in proc.modules:
                m.base_address &= 0xFFFFFFFF
    path = write_log(log)
    header = read_header(path)
    assert header.sound and header.problem is None
    assert header.is_64bit is is_64bit
    assert header.size == os.path.getsize(path)
    with open_log(path) as opened:
        assert header.event_count == opened.event_count == n_events


def test_header_check_reads_only_the_header(write_log):
    # A process table the native reader refuses is not the plan's concern:
    # the header alone is sound, and its problem shows when a task opens it.
    built = sample.build().build()
    start, length = built.region("process")
    path = write_log(built.replace_region("process", b"\xff" * length))
    with pytest.raises(RuntimeError):
        QuarvexReaderCore(path)
    assert read_header(path).sound


@pytest.mark.parametrize("make,problem", [
    (lambda p: p.write_bytes(b""), "File is empty"),
    (lambda p: p.mkdir(), "Is a directory, not a log file"),
])
def test_header_of_an_empty_file_or_folder(tmp_path, make, problem):
    target = tmp_path / "odd.pml"
    make(target)
    assert read_header(target).problem == problem


def test_file_that_cannot_be_opened_is_a_problem_not_an_exception(tmp_path):
    link = tmp_path / "gone.pml"
    link.symlink_to(tmp_path / "moved-away.pml")
    assert read_header(link).problem.startswith("Cannot open file")


# -- expanding paths -----------------------------------------------------------

@pytest.fixture
def folder(tmp_path):
    for name in ("b.pml", "a.PML", "c.pml", "notes.txt"):
        (tmp_path / name).write_bytes(b"x")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "d.pml").write_bytes(b"x")
    (tmp_path / "dir.pml").mkdir()
    return tmp_path


@pytest.mark.parametrize("given,expected", [
    (lambda d: d, ["a.PML", "b.pml", "c.pml"]),                       # a folder: its captures, sorted
    (lambda d: str(d / "*.pml"), ["b.pml", "c.pml"]),                 # a pattern, case as the file system has it
    (lambda d: str(d / "**" / "*.pml"), ["b.pml", "c.pml", "sub/d.pml"]),
    (lambda d: [d / "c.pml", str(d / "?.pml")], ["c.pml", "b.pml"]),  # order given, each once
    (lambda d: [str(d / "notes.txt")], ["notes.txt"]),                # a named file is taken as it is
])
def test_expand_captures(folder, given, expected):
    got = expand_captures(given(folder))
    assert [os.path.relpath(p, folder) for p in got] == expected


@pytest.mark.parametrize("given,error,text", [
    (lambda d: str(d / "*.evtx"), ValueError, "no file matches"),
    (lambda d: d / "sub" / "none.pml", FileNotFoundError, "none.pml"),
    (lambda d: [], ValueError, "no captures given"),
    (lambda d: 42, TypeError, "paths_or_glob"),
    (lambda d: [d / "b.pml", 3], TypeError, "paths_or_glob"),
])
def test_expand_captures_refuses(folder, given, error, text):
    with pytest.raises(error, match=text):
        expand_captures(given(folder))


def test_folder_without_captures_is_refused(tmp_path):
    (tmp_path / "x.txt").write_bytes(b"")
    with pytest.raises(ValueError, match="no .pml files"):
        expand_captures(tmp_path)


# -- planning ------------------------------------------------------------------

def header(name: str, events: int, problem=None) -> CaptureHeader:
    return CaptureHeader(name, 0, 0, event_count=events, problem=problem)


def ranges(parts):
    return [[(p.path, p.start, p.stop) for p in part] for part in parts]


@pytest.mark.parametrize("headers,per_partition,expected", [
    # small captures share a partition while they fit
    ([header("a", 3), header("b", 4), header("c", 5)], 10,
     [[("a", 0, 3), ("b", 0, 4)], [("c", 0, 5)]]),
    # a capture of exactly the limit is one partition of its own
    ([header("a", 3), header("b", 10), header("c", 2)], 10,
     [[("a", 0, 3)], [("b", 0, 10)], [("c", 0, 2)]]),
    # a large capture is cut into equal ranges within the limit
    ([header("a", 25)], 10, [[("a", 0, 8)], [("a", 8, 16)], [("a", 16, 25)]]),
    # no events: nothing to read, yet one (empty) partition keeps the columns
    ([header("a", 0), header("b", 0)], 10, [[]]),
    # an unusable header stands alone between its neighbours
    ([header("a", 2), header("bad", 0, "PML is corrupt and cannot be opened."), header("c", 2)], 10,
     [[("a", 0, 2)], [("bad", 0, 0)], [("c", 0, 2)]]),
])
def test_plan_pieces(headers, per_partition, expected):
    assert ranges(plan_pieces(headers, per_partition)) == expected


@pytest.mark.parametrize("sizes,per_partition", [
    ([1, 999, 1000, 1001, 0, 7, 2500, 3], 1000),
    ([10**6 + 1, 5, 5], 333_333),
    ([17] * 50, 40),
])
def test_plan_covers_every_event_once_within_the_limit(sizes, per_partition):
    parts = plan_pieces([header(f"c{i}", n) for i, n in enumerate(sizes)], per_partition)
    covered = {f"c{i}": [] for i in range(len(sizes))}
    for part in parts:
        assert sum(p.stop - p.start for p in part) <= per_partition
        for p in part:
            assert p.total == sizes[int(p.path[1:])]
            covered[p.path].append((p.start, p.stop))
    for i, n in enumerate(sizes):
        got = covered[f"c{i}"]
        flat = [k for a, b in got for k in range(a, b)]
        assert flat == list(range(n))


def test_unusable_header_keeps_its_problem():
    [[piece]] = plan_pieces([header("bad", 0, "File is empty")], 10)
    assert piece.problem == "File is empty"
    assert piece.describe() == "bad: header"


@pytest.mark.parametrize("value,error", [(0, ValueError), (-5, ValueError), (2.5, TypeError), (True, TypeError)])
def test_plan_refuses_bad_partition_size(value, error):
    with pytest.raises(error, match="events_per_partition"):
        plan_pieces([header("a", 3)], value)


def test_piece_names_its_range():
    assert Piece("x.pml", 10, 20, 100).describe() == "x.pml: events 10-19 of 100"


def test_range_filter_selects_only_the_range(write_log):
    path = write_log(small_log(30))
    with open_log(path) as log:
        everything = log.filter(None)
        procs = log.filter(["process_name", "regex", "explorer"])
        assert log.filter(range_filter(None, 5, 17)) == everything[5:17]
        assert log.filter(range_filter(["process_name", "regex", "explorer"], 5, 17)) == \
            [i for i in procs if 5 <= i < 17]


@pytest.mark.parametrize("fields,expected", [
    ([], ["event_index"]),
    (["Process Name", "process_name", "event_index", " PATH "], ["event_index", "process_name", "path"]),
    (("details", "Date and Time", "detail_text"), ["event_index", "detail", "timestamp", "detail_text"]),
])
def test_canonical_fields(fields, expected):
    assert canonical_fields(fields) == expected


@pytest.mark.parametrize("fields,error", [("path", TypeError), (["nope"], ValueError), ([3], TypeError)])
def test_canonical_fields_refuses(fields, error):
    with pytest.raises(error, match="fields"):
        canonical_fields(fields)

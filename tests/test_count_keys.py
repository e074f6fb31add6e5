"""Counts and the file and registry summaries key on a path's raw
characters and make its text once per distinct key: one path text spelt in
different bytes (one byte per character or two, a trailing NUL) must still
be one row, and texts that differ must stay apart."""

from __future__ import annotations

from collections import Counter

import pytest

from quarvex_reader import open_log
from quarvex_reader.testing import Event, PmlLog
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing import registry as reg
from quarvex_reader.testing.fs_info import DirectoryOp, directory_listing, io_fields, search_filter


def events() -> list[Event]:
    def file_event(op, path, **kw):
        return fs.fs_detail(op, path, **kw).event()

    return [
        file_event(fs.FsOp.CLOSE_FILE, "C:\\data\\a.txt"),
        file_event(fs.FsOp.CLOSE_FILE, "C:\\data\\a.txt", ascii=True),
        file_event(fs.FsOp.CLOSE_FILE, "C:\\data\\a.txt\0"),
        file_event(fs.FsOp.CLOSE_FILE, "C:\\data\\A.txt"),  # another text: its own row
        file_event(fs.FsOp.CLOSE_FILE, "C:\\données\\é.txt"),
        file_event(fs.FsOp.CLOSE_FILE, b"C:\\data\\\xe9.txt", ascii=True),
        file_event(fs.FsOp.CLOSE_FILE, ""),
        fs.read_write(fs.FsOp.READ_FILE, "C:\\data\\a.txt", offset=0, length=10).event(),
        # A directory query's path is the directory joined with its pattern.
        file_event(fs.FsOp.DIRECTORY_CONTROL, "C:\\data", sub_op=DirectoryOp.QUERY_DIRECTORY,
                   io=io_fields(8, info_class=1), after_path=search_filter("a.txt"),
                   extra=directory_listing(1, ["a.txt"])),
        file_event(fs.FsOp.DIRECTORY_CONTROL, "C:\\data\\", sub_op=DirectoryOp.QUERY_DIRECTORY,
                   io=io_fields(8, info_class=1), after_path=search_filter("a.txt"),
                   extra=directory_listing(1, ["a.txt"])),
        Event(**reg.open_key(path="HKLM\\Software\\Vendor")),
        Event(**reg.open_key(path="HKLM\\Software\\Vendor", path_ascii=True)),
        Event(**reg.query_value(2, path="HKLM\\Software\\Vendor\0")),
        Event(**reg.query_value(2, path="HKLM\\Software\\vendor")),
    ]


@pytest.fixture(scope="module")
def captured(tmp_path_factory):
    log = PmlLog(is_64bit=True)
    log.add_process(process_index=0, pid=4, process_name="System")
    for i, ev in enumerate(events() * 3):
        ev.process_index = 0
        ev.timestamp = 133_000_000_000_000_000 + i
        ev.duration = i
        log.add_event(ev)
    path = str(log.write(tmp_path_factory.mktemp("count_keys") / "paths.pml"))
    with open_log(path) as opened:
        rows = opened.read(range(opened.event_count), ["path", "event_class", "detail"])
    return path, rows


def test_the_log_spells_one_text_in_several_ways(captured):
    _, rows = captured
    paths = Counter(r["path"] for r in rows)
    # Three closes, the read and both directory queries (joined with their pattern).
    assert paths["C:\\data\\a.txt"] == 3 * 6 and paths["C:\\data\\A.txt"] == 3
    assert paths["HKLM\\Software\\Vendor"] == 3 * 3


@pytest.mark.parametrize("fields", [["path"], ["path", "event_class"], ["detail_text", "path"], ["detail"]])
def test_count_by_path_joins_equal_texts(captured, fields):
    path, rows = captured
    with open_log(path) as log:
        texts = log.read(range(log.event_count), fields)
        expected = Counter(tuple(str(r[f]) for f in fields) for r in texts)
        got = {tuple(str(r[f]) for f in fields): r["count"] for r in log.count(fields)}
    assert got == dict(expected)


@pytest.mark.parametrize("kind, event_class", [("file", "File System"), ("registry", "Registry")])
def test_summaries_join_equal_path_texts(captured, kind, event_class):
    path, rows = captured
    expected = Counter(r["path"] for r in rows if r["event_class"] == event_class)
    with open_log(path) as log:
        summary = log.summary(kind)
    assert {r["path"]: r["total"] for r in summary} == dict(expected)
    assert len(summary) == len(expected)
    if kind == "file":
        reads = {r["path"]: r["read_bytes"] for r in summary if r["reads"]}
        assert reads == {"C:\\data\\a.txt": 3 * 10}

"""Summaries as Arrow streams: the same rows as Log.summary, column for
column, typed; read by pyarrow, Polars and DuckDB."""

from datetime import datetime, timedelta, timezone

import pytest

from analysis_logs import random_log
from event_logs import mixed_log
from quarvex_reader import open_log

pa = pytest.importorskip("pyarrow")

KINDS = ["file", "registry", "network", "process"]
CHILD = pa.struct([("process_index", pa.int64()), ("pid", pa.int64()), ("process_name", pa.string())])
TEXT_COLUMNS = {"path", "protocol", "process_name", "image_path"}
TIME_COLUMNS = {"first_event", "last_event"}


def expected_type(name):
    if name in TEXT_COLUMNS:
        return pa.string()
    if name in TIME_COLUMNS:
        return pa.timestamp("ns", tz="UTC")
    if name == "children":
        return pa.list_(CHILD)
    return pa.int64()


def row_time_text(ns, tz_offset_seconds):
    """The summary rows' time text ("2023-11-14T22:13:20.1234567", shifted
    into the log's zone) of an instant in nanoseconds since 1970 UTC."""
    ticks = ns // 100
    moment = datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(seconds=ticks // 10**7 + tz_offset_seconds)
    return moment.strftime("%Y-%m-%dT%H:%M:%S") + f".{ticks % 10**7:07d}"


def arrow_rows(table, tz_offset_seconds):
    """The table's rows with times in the rows' text form."""
    times = [name for name in table.column_names if name in TIME_COLUMNS]
    for name in times:
        # As nanosecond integers: Python's datetime stops at microseconds.
        table = table.set_column(table.column_names.index(name), name, table.column(name).cast(pa.int64()))
    rows = table.to_pylist()
    for row in rows:
        for name in times:
            if row[name] is not None:
                row[name] = row_time_text(row[name], tz_offset_seconds)
    return rows


def as_arrow_holds(rows):
    """The rows as an Arrow table can hold them: a lone UTF-16 surrogate
    (which no UTF-8 text holds) as U+FFFD, and a time the rows give as the
    bare FILETIME number (at or before 1970) as null."""
    def text(v):
        return "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in v) if isinstance(v, str) else v

    out = []
    for row in rows:
        row = {k: text(v) for k, v in row.items()}
        for name in TIME_COLUMNS & set(row):
            if row[name].isdigit():
                row[name] = None
        out.append(row)
    return out


@pytest.fixture(params=[(1, True, 0), (2, False, 0), (3, True, 5400)], ids=["64-bit", "32-bit", "64-bit-tz"])
def capture(request, write_log):
    seed, wide, tz = request.param
    with open_log(write_log(random_log(seed, wide)), tz_offset_seconds=tz) as log:
        yield log


@pytest.mark.parametrize("kind", KINDS)
def test_columns_are_the_rows_typed(capture, kind):
    rows = capture.summary(kind)
    stream = capture.summary_arrow(kind)
    table = pa.table(stream)
    assert rows, "the capture has events of every kind"
    assert table.column_names == list(rows[0]) == stream.columns
    assert [f.type for f in table.schema] == [expected_type(name) for name in table.column_names]
    assert len(stream) == table.num_rows == len(rows)
    assert arrow_rows(table, capture.tz_offset_seconds) == rows


@pytest.mark.parametrize("kind, where, indices", [
    ("file", ["process_name", "regex", "^svchost"], None),
    ("process", None, [5, 1, 5, 40, 3]),
    ("registry", ["operation", "regex", "Key$"], range(0, 200, 3)),
    ("network", None, []),
])
def test_selection_is_that_of_the_rows(capture, kind, where, indices):
    rows = capture.summary(kind, where=where, indices=indices)
    table = pa.table(capture.summary_arrow(kind, where=where, indices=indices))
    assert arrow_rows(table, capture.tz_offset_seconds) == rows
    # An empty summary keeps its columns and their types.
    assert [f.type for f in table.schema] == [expected_type(name) for name in table.schema.names]


@pytest.mark.parametrize("kind", ["file", "registry", "process"])
def test_texts_that_are_not_utf8_read_as_in_the_rows(write_log, kind):
    # Paths of single-byte characters above 0x7F, lone UTF-16 surrogates,
    # quotes and commas, and process names alike.
    with open_log(write_log(mixed_log(9, n_events=400))) as log:
        rows = log.summary(kind)
        table = pa.table(log.summary_arrow(kind))
    assert any(not r.get("path", r.get("process_name", "")).isascii() for r in rows)
    assert arrow_rows(table, 0) == as_arrow_holds(rows)


def test_stream_is_read_again_and_after_the_log_closes(write_log):
    with open_log(write_log(random_log(6, n_events=120))) as log:
        rows = log.summary("process")
        stream = log.summary_arrow("process")
        first = pa.table(stream)
    assert pa.table(stream).equals(first)
    assert arrow_rows(first, 0) == rows


def test_children_of_processes_the_table_does_not_hold_are_left_out(write_log):
    from quarvex_reader.testing import Event, PmlLog

    log = PmlLog()
    log.add_process(process_index=0, pid=10, process_name="parent.exe", parent_process_index=0)
    log.add_process(process_index=1, pid=11, process_name="child.exe", parent_process_index=0)
    log.add_process(process_index=2, pid=12, process_name="other.exe", parent_process_index=1)
    for pi in (0, 1, 1, 2, 0, 0):
        log.add_event(Event(process_index=pi, event_class=1, operation=3))
    with open_log(write_log(log)) as opened:
        table = pa.table(opened.summary_arrow("process"))
    got = {r["process_index"]: r["children"] for r in table.to_pylist()}
    assert got == {0: [{"process_index": 1, "pid": 11, "process_name": "child.exe"}],
                   1: [{"process_index": 2, "pid": 12, "process_name": "other.exe"}],
                   2: []}
    assert table.column("total").to_pylist() == [3, 2, 1]


@pytest.mark.parametrize("reader", ["polars", "duckdb"])
def test_other_arrow_consumers_read_it(capture, reader):
    rows = capture.summary("file")
    stream = capture.summary_arrow("file")
    if reader == "polars":
        pl = pytest.importorskip("polars")
        frame = pl.DataFrame(stream)
        assert frame.columns == list(rows[0])
        assert frame["total"].to_list() == [r["total"] for r in rows]
        assert frame["path"].to_list() == [r["path"] for r in rows]
    else:
        duckdb = pytest.importorskip("duckdb")
        got = duckdb.sql("SELECT path, sum(read_bytes) AS b FROM stream GROUP BY path").fetchall()
        assert dict(got) == {r["path"]: r["read_bytes"] for r in rows}


@pytest.mark.parametrize("kind, error, message", [
    ("files", ValueError, "kind must be one of file, registry, network, process"),
    (3, TypeError, "kind must be a str"),
])
def test_bad_kinds_are_refused_like_the_rows(capture, kind, error, message):
    with pytest.raises(error, match=message):
        capture.summary_arrow(kind)
    with pytest.raises(error, match=message):
        capture.summary(kind)

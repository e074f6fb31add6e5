"""The columnar read: typed columns equal to the batch read's values, in
chunks and on several threads, handed to pyarrow, Polars and DuckDB through
the Arrow stream protocol."""

from __future__ import annotations

import json
import subprocess
import sys
import warnings

import pytest

from column_values import ALL_FIELDS, BOOL_FIELDS, INT_FIELDS, detail_text, time_of_day, typed
from event_logs import MISSING_PROCESS, damage_offsets, mixed_log
from quarvex_reader import _zelkor, open_log

pa = pytest.importorskip("pyarrow")

TZ = 3600 + 1800  # a zone with a half hour shows offsets are applied whole

EXPECTED_TYPES = {
    "event_index": pa.int64(),
    "timestamp": pa.timestamp("ns", tz="UTC"),
    "duration": pa.duration("ns"),
    "virtualized": pa.bool_(),
    "is_64_bit": pa.bool_(),
    "stacktrace": pa.list_(pa.uint64()),
    **{name: pa.int64() for name in INT_FIELDS},
}


def column_values(table, name):
    column = table.column(name)
    if pa.types.is_timestamp(column.type) or pa.types.is_duration(column.type):
        column = column.cast(pa.int64())
    return column.to_pylist()


@pytest.fixture(params=[(11, True), (12, False), (13, True)], ids=["64-bit", "32-bit", "64-bit-b"])
def mixed(request, write_log):
    seed, is_64bit = request.param
    log = mixed_log(seed, is_64bit)
    return log, write_log(log)


def test_every_field_equals_the_batch_read(mixed):
    built, path = mixed
    with open_log(path, TZ) as log:
        table = log.to_arrow(ALL_FIELDS)
        rows = log.read(range(log.event_count), ALL_FIELDS)
    assert table.column_names == ["event_index"] + ALL_FIELDS
    for name in table.column_names:
        assert table.schema.field(name).type == EXPECTED_TYPES.get(name, pa.string()), name
    assert table.num_rows == len(rows)
    for name in ["event_index"] + ALL_FIELDS:
        got = column_values(table, name)
        if name == "detail":
            assert [json.loads(text) for text in got] == [
                json.loads(json.dumps(row["detail"]).encode("utf-8", "surrogatepass").decode("utf-8", "replace"))
                for row in rows]
        else:
            assert got == [typed(name, row[name], TZ) for row in rows], name
    # The log holds the cases the typing rules are about.
    assert None in column_values(table, "virtualized")
    assert None in column_values(table, "duration")
    assert column_values(table, "timestamp")[-2:] == [None, None]
    assert MISSING_PROCESS in column_values(table, "process_index")
    assert any(v > 2**63 for frames in column_values(table, "stacktrace") for v in frames) == built.is_64bit
    assert any("\ufffd" in p for p in column_values(table, "path"))


def test_detail_text_and_time_of_day(mixed):
    built, path = mixed
    with open_log(path, TZ) as log:
        table = log.to_arrow(["detail_text", "time_of_day", "detail"])
        rows = log.read(range(log.event_count), ["detail"])
    assert table.schema.field("detail_text").type == pa.string()
    assert column_values(table, "detail_text") == [detail_text(row["detail"]) for row in rows]
    assert column_values(table, "time_of_day") == [time_of_day(ev.timestamp, TZ) for ev in built.events]
    assert any(", " in text for text in column_values(table, "detail_text"))


def test_details_with_escapes_and_broken_text(write_log, tmp_path):
    """Details are written straight into the column and the JSON lines: keys
    and values that need escapes, non-ASCII text, and a lone surrogate (not
    UTF-8: it becomes U+FFFD) at every place in a member, in both forms."""
    from column_values import no_surrogates
    from quarvex_reader import export
    from quarvex_reader.testing import PmlLog, utf16
    from quarvex_reader.testing.network import NET_OP_SEND, network_event
    texts = ['q"k|v\\s|', "n\u00e9|\u00e9t\u00e9|", "a\ud800|x|", "b|\udc00|", "c|x\ud800y|", "t\tn\x01|\u20ac|"]
    built = PmlLog()
    built.add_process(pid=100, process_name="app.exe")
    for text in texts + ["".join(texts)]:
        built.add_event(process_index=0, event_class=5, operation=NET_OP_SEND,
                        details=network_event(length=5, tail=utf16(text.replace("|", "\0"))))
    path = write_log(built)
    with open_log(path) as log:
        table = log.to_arrow(["detail", "detail_text"])
        rows = log.read(range(log.event_count), ["detail"])
        export.write_export(log, tmp_path / "d.jsonl", "jsonl", fields=["detail"])
    clean = [{no_surrogates(k): no_surrogates(v) if isinstance(v, str) else v for k, v in row["detail"].items()}
             for row in rows]
    assert len(clean[-1]) == 1 + len(texts)  # every pair read back
    assert [json.loads(text) for text in column_values(table, "detail")] == clean
    assert column_values(table, "detail_text") == [detail_text(d) for d in clean]
    lines = (tmp_path / "d.jsonl").read_text(encoding="utf-8").splitlines()
    assert [json.loads(line)["detail"] for line in lines] == clean


def test_broken_process_texts_are_repaired_for_every_event(write_log, tmp_path):
    """Process texts are checked once per read and reused for the events
    after: every event of a process whose texts hold a lone surrogate gets
    the repaired text, in the columns and in the text exports, and a
    process with clean texts keeps them as they are."""
    import csv

    from column_values import no_surrogates
    from quarvex_reader import export
    from quarvex_reader.testing import PmlLog
    fields = ["process_name", "command_line", "user", "operation", "result"]
    built = PmlLog()
    built.add_process(process_index=0, pid=10, process_name="a\ud800b.exe", command_line="x \udc00", user="u")
    built.add_process(process_index=1, pid=11, process_name="ok.exe", command_line="\u00e9\ud800", user="u\ud800")
    built.add_process(process_index=2, pid=12, process_name="clean.exe", command_line="c\u00e9", user="HOST\\me")
    for i in range(30):
        built.add_event(process_index=i % 3, event_class=3, operation=i % 4)
    path = write_log(built)
    with open_log(path) as log:
        table = log.to_arrow(fields, chunk_size=7)
        rows = log.read(range(log.event_count), fields)
        export.write_export(log, tmp_path / "p.csv", "csv", fields=fields)
    expected = [{name: no_surrogates(row[name]) for name in fields} for row in rows]
    assert [{name: row[name] for name in fields} for row in table.to_pylist()] == expected
    with open(tmp_path / "p.csv", newline="", encoding="utf-8") as f:
        assert [{name: row[name] for name in fields} for row in csv.DictReader(f)] == expected
    assert expected[1]["process_name"] == "ok.exe" and expected[2]["command_line"] == "c\u00e9"
    assert expected[0]["process_name"] == "a\ufffdb.exe"


@pytest.mark.parametrize("chunk_size, num_threads", [(1, 1), (7, 3), (5000, 2), (5000, 4), (65536, 0)])
def test_chunks_and_threads_give_the_same_table(write_log, chunk_size, num_threads):
    # Enough events for several workers per chunk (each takes 4096 at least).
    path = write_log(mixed_log(5, n_events=9000 if chunk_size > 1 else 300))
    fields = ALL_FIELDS + ["detail_text"]
    with open_log(path) as log:
        whole = log.to_arrow(fields)
        stream = _zelkor.read_columns(log.core, fields, None, 0, chunk_size, num_threads)
        reader = pa.RecordBatchReader.from_stream(stream)
        batches = list(reader)
        assert max(b.num_rows for b in batches) <= chunk_size
        assert pa.Table.from_batches(batches, schema=reader.schema).equals(whole)
        assert column_values(whole, "event_index") == list(range(log.event_count))


@pytest.mark.parametrize("where, indices, expected", [
    (None, [5, 3, 5, 0], [5, 3, 5, 0]),
    (["pid", "==", 404], None, "pid404"),
    (["pid", "==", 404], range(0, 200, 2), "pid404-even"),
    (None, [], []),
    (["pid", "==", 999999], None, []),
], ids=["order-and-repeats", "filter", "filter-within-indices", "no-indices", "no-match"])
def test_selection(write_log, where, indices, expected):
    path = write_log(mixed_log(21))
    with open_log(path) as log:
        pids = [row["pid"] for row in log.read(range(log.event_count), ["pid"])]
        if expected == "pid404":
            expected = [i for i, pid in enumerate(pids) if pid == 404]
        elif expected == "pid404-even":
            expected = [i for i in range(0, 200, 2) if pids[i] == 404]
        table = log.to_arrow(["pid", "timestamp"], where=where, indices=indices)
    assert column_values(table, "event_index") == expected
    assert table.column_names == ["event_index", "pid", "timestamp"]
    if expected:
        assert len(set(column_values(table, "pid"))) == (1 if where else len(set(pids[i] for i in expected)))


def test_damaged_events_are_rows_of_nulls(write_log):
    built_log = mixed_log(31)
    path = write_log(damage_offsets(built_log, [3, 10]))
    fields = ["timestamp", "process_name", "pid", "is_64_bit", "stacktrace", "detail_text"]
    with open_log(path) as log:
        stream = log.arrow_stream(fields)
        table = pa.RecordBatchReader.from_stream(stream).read_all()
        assert stream.damaged == 2
        with pytest.warns(UserWarning, match="2 damaged"):
            log.to_arrow(fields)
        good = [i for i in range(log.event_count) if i not in (3, 10)]
        rows = log.read(good, fields[:-1] + ["detail"])
    assert table.num_rows == len(built_log.events)
    for name in fields:
        values = column_values(table, name)
        assert values[3] is None and values[10] is None, name
        if name == "detail_text":
            assert [values[i] for i in good] == [detail_text(row["detail"]) for row in rows]
        else:
            assert [values[i] for i in good] == [typed(name, row[name], 0) for row in rows], name
    assert column_values(table, "event_index")[3] == 3


def test_undamaged_logs_do_not_warn(write_log):
    path = write_log(mixed_log(32))
    with open_log(path) as log, warnings.catch_warnings():
        warnings.simplefilter("error")
        log.to_arrow()


def test_stream_reads_from_the_start_each_time(write_log):
    path = write_log(mixed_log(33))
    with open_log(path) as log:
        stream = log.arrow_stream(chunk_size=50)
        first = pa.RecordBatchReader.from_stream(stream).read_all()
        second = pa.RecordBatchReader.from_stream(stream).read_all()
    assert first.num_rows == 202 and first.equals(second)


def test_polars_and_duckdb_read_the_same_values(write_log):
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    path = write_log(mixed_log(41))
    fields = ["timestamp", "pid", "path", "duration", "stacktrace", "is_64_bit"]
    with open_log(path) as log:
        table = log.to_arrow(fields)
        frame = pl.DataFrame(log.arrow_stream(fields))
        events = log.arrow_stream(fields)  # noqa: F841 - DuckDB finds it by name
        con = duckdb.connect()
        counts = con.execute("SELECT pid, count(*) AS n FROM events GROUP BY pid ORDER BY pid").fetchall()
        latest = con.execute("SELECT epoch_ns(max(timestamp)) FROM events").fetchone()[0]
    assert frame.columns == table.column_names
    assert frame["pid"].to_list() == column_values(table, "pid")
    assert frame["path"].to_list() == column_values(table, "path")
    assert frame["stacktrace"].to_list() == column_values(table, "stacktrace")
    assert frame["timestamp"].cast(pl.Int64).to_list() == column_values(table, "timestamp")
    assert frame["duration"].cast(pl.Int64).to_list() == column_values(table, "duration")
    pids = column_values(table, "pid")
    assert counts == sorted((pid, pids.count(pid)) for pid in set(pids))
    assert latest == max(t for t in column_values(table, "timestamp") if t is not None)


def test_to_pandas_keeps_types(write_log):
    pytest.importorskip("pandas")
    path = write_log(mixed_log(42))
    with open_log(path) as log:
        frame = log.to_pandas(["timestamp", "pid", "duration", "detail"])
        table = log.to_arrow(["timestamp", "pid", "duration", "detail"])
    assert str(frame["timestamp"].dtype) == "datetime64[ns, UTC]"
    assert str(frame["duration"].dtype) == "timedelta64[ns]"
    assert str(frame["pid"].dtype) == "int64"
    assert frame["pid"].tolist() == column_values(table, "pid")


def test_the_stream_needs_no_pyarrow(write_log):
    path = write_log(mixed_log(43))
    code = (
        "import sys\n"
        "sys.modules['pyarrow'] = None; sys.modules['pandas'] = None\n"
        "from quarvex_reader import open_log\n"
        f"log = open_log({path!r})\n"
        "capsule = log.arrow_stream().__arrow_c_stream__()\n"
        "assert type(capsule).__name__ == 'PyCapsule'\n"
        "try:\n"
        "    log.to_arrow()\n"
        "except ImportError as err:\n"
        "    print(err)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "pip install quarvex_reader[arrow]" in out


@pytest.mark.parametrize("kwargs, error, message", [
    ({"fields": ["timestamp", "nope"]}, ValueError, "Unknown field: 'nope'"),
    ({"fields": "timestamp"}, TypeError, "fields must be a list"),
    ({"indices": [0, 202]}, IndexError, "event index 202 out of range"),
    ({"indices": [-1]}, IndexError, "event index -1 out of range"),
    ({"indices": "12"}, TypeError, "indices"),
    ({"indices": [1.5]}, TypeError, "indices"),
    ({"indices": 5}, TypeError, "indices"),
    ({"chunk_size": 0}, ValueError, "chunk_size"),
    ({"chunk_size": "10"}, TypeError, "chunk_size"),
    ({"where": ["pid", "regex", "x"]}, ValueError, "pid"),
])
def test_bad_arguments(write_log, kwargs, error, message):
    path = write_log(mixed_log(44))
    with open_log(path) as log:
        with pytest.raises(error, match=message):
            log.arrow_stream(**kwargs)


def test_closed_log(write_log):
    path = write_log(mixed_log(45))
    log = open_log(path)
    stream = log.arrow_stream()
    log.close()
    with pytest.raises(ValueError, match="closed log"):
        log.arrow_stream()
    with pytest.raises(OSError, match="closed log"):
        pa.RecordBatchReader.from_stream(stream).read_all()


def test_cancel_stops_a_stream_between_batches(write_log):
    from quarvex_reader.arrow import read_batches
    from quarvex_reader.log import Cancelled
    path = write_log(mixed_log(46))
    with open_log(path) as log:
        reader = read_batches(log.arrow_stream(chunk_size=50))
        assert reader.read_next_batch().num_rows == 50
        log.cancel()
        with pytest.raises(Cancelled):
            reader.read_all()
        assert log.to_arrow().num_rows == log.event_count  # later reads are not affected

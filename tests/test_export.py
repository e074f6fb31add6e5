"""Exports: CSV, the capturing tool's CSV layout, JSON lines and Parquet,
read back with the csv and json modules and pyarrow and compared with the
batch read's values; destinations, progress and failure midway."""

from __future__ import annotations

import csv
import datetime as dt
import errno
import io
import json
import os
from collections import Counter
from decimal import Decimal

import pytest

from column_values import ALL_FIELDS, detail_text, iso_offset, no_surrogates, time_of_day
from event_logs import damage_offsets, mixed_log
from quarvex_reader import _zelkor, export, open_log

TZ = -(4 * 3600 + 1800)  # west of UTC, with a half hour
FIELDS = ALL_FIELDS + ["detail_text"]
PROCMON_HEADER = ["Time of Day", "Process Name", "PID", "Operation", "Path", "Result", "Detail"]


def plain_detail(detail: dict) -> dict:
    """The detail as it reads back from UTF-8 output (lone surrogates replaced)."""
    return {key: no_surrogates(value) if isinstance(value, str) else value for key, value in detail.items()}


def csv_text(field: str, value) -> str:
    """The CSV cell the batch read's value becomes."""
    if field == "timestamp":
        return "" if value.isdigit() else value + iso_offset(TZ)
    if field == "virtualized" and value == "n/a":
        return ""
    if isinstance(value, bool):
        return str(value)
    if isinstance(value, int):
        return str(value)
    return no_surrogates(value)


@pytest.fixture(params=[(51, True), (52, False)], ids=["64-bit", "32-bit"])
def mixed(request, write_log):
    seed, is_64bit = request.param
    log = mixed_log(seed, is_64bit)
    return log, write_log(log)


def read_rows(path, fields):
    with open_log(path, TZ) as log:
        return log.read(range(log.event_count), fields)


def test_csv_reads_back_with_the_csv_module(mixed, tmp_path):
    built, path = mixed
    out = tmp_path / "events.csv"
    with open_log(path, TZ) as log:
        result = export.write_export(log, out, "csv", fields=FIELDS)
    rows = read_rows(path, ALL_FIELDS)
    with open(out, newline="", encoding="utf-8") as f:
        table = list(csv.reader(f))
    assert table[0] == ["event_index"] + FIELDS
    assert len(table) - 1 == len(rows) == result.rows and result.damaged == 0
    for cells, row in zip(table[1:], rows):
        got = dict(zip(table[0], cells))
        assert json.loads(got.pop("detail")) == plain_detail(row["detail"])
        assert json.loads(got.pop("stacktrace")) == row["stacktrace"]
        assert got.pop("detail_text") == detail_text(row["detail"])
        assert got == {name: csv_text(name, row[name]) for name in got}


def test_procmon_csv_layout(mixed, tmp_path):
    built, path = mixed
    out = tmp_path / "Logfile.CSV"
    with open_log(path, TZ) as log:
        export.write_export(log, out, "procmon-csv")
    rows = read_rows(path, ["process_name", "pid", "operation", "path", "result", "detail"])
    raw = out.read_bytes()
    assert raw.startswith(b"\xef\xbb\xbf\"Time of Day\",")
    lines = raw[3:].split(b"\r\n")
    assert lines[-1] == b""
    with open(out, newline="", encoding="utf-8-sig") as f:
        table = list(csv.reader(f))
    assert table[0] == PROCMON_HEADER
    assert len(table) - 1 == len(rows)
    for cells, row, ev in zip(table[1:], rows, built.events):
        assert cells == [time_of_day(ev.timestamp, TZ), no_surrogates(row["process_name"]), str(row["pid"]),
                         row["operation"], no_surrogates(row["path"]), row["result"], detail_text(row["detail"])]
    # Every value is quoted, as the capturing tool writes them.
    simple = [line for line in lines[1:] if line and b"\n" not in line and b'""' not in line]
    assert simple and all(line.startswith(b'"') and line.endswith(b'"') and line.count(b'","') == 6
                          for line in simple)


def clock_text(ft: int, tz: int, hour24: bool, mark: str, with_date: bool) -> str:
    """The capturing tool's time of day (and date) in a 12- or 24-hour locale."""
    moment = dt.datetime(1601, 1, 1) + dt.timedelta(seconds=(ft // 10**7) + tz)
    hour = f"{moment.hour:02d}" if hour24 else str(moment.hour % 12 or 12)
    text = f"{hour}:{moment.minute:02d}:{moment.second:02d}{mark}{ft % 10**7:07d}"
    if not hour24:
        text += " AM" if moment.hour < 12 else " PM"
    return f"{moment.month}/{moment.day}/{moment.year} {text}" if with_date else text


# Every column the reader supplies, in an order of the user's (names as typed).
CHOSEN = ["Detail", "Sequence", "date & time", "Time of Day", "Process Name", "PID", "Operation", "Path", "Result",
          "Company", "Description", "Command Line", "User", "Image Path", "Session", "TID", "Duration", "Version",
          "Event Class", "Authentication ID", "Virtualized", "Integrity", "Category", "Parent PID", " Architecture "]


@pytest.mark.parametrize("time_format, mark", [("12h", "."), ("24h", ","), ("24h", "."), ("12h", ",")])
def test_procmon_csv_with_chosen_columns(mixed, tmp_path, time_format, mark):
    built, path = mixed
    out = tmp_path / "Logfile.CSV"
    with open_log(path, TZ) as log:
        export.write_export(log, out, "procmon-csv", columns=CHOSEN, time_format=time_format,
                            decimal_separator=mark)
    rows = read_rows(path, ALL_FIELDS)
    with open(out, newline="", encoding="utf-8-sig") as f:
        table = list(csv.reader(f))
    # The header names each column as the tool does, however it was typed.
    assert table[0][:3] == ["Detail", "Sequence", "Date & Time"] and table[0][-1] == "Architecture"
    assert table[0][3:-1] == CHOSEN[3:-1]
    assert len(table) - 1 == len(rows)
    hour24 = time_format == "24h"
    for cells, row, ev in zip(table[1:], rows, built.events):
        got = dict(zip(table[0], cells))
        in_range = not row["timestamp"].isdigit()
        assert got.pop("Date & Time") == (clock_text(ev.timestamp, TZ, hour24, mark, True) if in_range else "")
        assert got.pop("Time of Day") == clock_text(ev.timestamp, TZ, hour24, mark, False)
        assert got.pop("Duration") == row["duration"].replace(".", mark)
        assert got.pop("Detail") == detail_text(row["detail"])
        assert got.pop("Sequence") == str(row["event_index"])
        assert got.pop("Architecture") == ("64-bit" if row["is_64_bit"] else "32-bit")
        assert got.pop("Virtualized") == {True: "True", False: "False", "n/a": ""}[row["virtualized"]]
        names = {"Process Name": "process_name", "PID": "pid", "Operation": "operation", "Path": "path",
                 "Result": "result", "Company": "company", "Description": "description",
                 "Command Line": "command_line", "User": "user", "Image Path": "image_path", "Session": "session",
                 "TID": "tid", "Version": "version", "Event Class": "event_class",
                 "Authentication ID": "authentication_id", "Integrity": "integrity", "Category": "category",
                 "Parent PID": "parent_pid"}
        assert got == {title: csv_text(names[title], row[names[title]]) for title in got}
    # Every value quoted, the empty ones too.
    lines = out.read_bytes()[3:].split(b"\r\n")
    assert all(line.startswith(b'"') and line.endswith(b'"') for line in lines[1:] if line and b"\n" not in line)
    assert any(b',"",' in line for line in lines)


@pytest.mark.parametrize("fmt", ["csv", "procmon-csv", "jsonl"])
def test_names_are_each_events_own(write_log, tmp_path, fmt):
    """Operation, result and process names are written from texts made once
    per read; events whose class is beyond the usual range name their
    operation one at a time, and consecutive ones with other operations must
    not repeat the one before."""
    from quarvex_reader.testing import PmlLog
    built = PmlLog()
    built.add_process(process_index=0, pid=10, process_name='a "q", b.exe')
    built.add_process(process_index=1, pid=11, process_name="plain.exe")
    for i in range(40):
        odd = i % 3 == 0
        built.add_event(process_index=i % 2, event_class=0x10000 + i if odd else 3, operation=i % 7,
                        result=[0, 0xC0000034, 0x12345][i % 3])
    path = write_log(built)
    fields = ["process_name", "operation", "result"]
    out = tmp_path / ("e.jsonl" if fmt == "jsonl" else "e.csv")
    with open_log(path) as log:
        rows = log.read(range(log.event_count), fields)
        export.write_export(log, out, fmt, **({} if fmt == "procmon-csv" else {"fields": fields}))
    if fmt == "jsonl":
        got = [{name: json.loads(line)[name] for name in fields} for line in out.read_text("utf-8").splitlines()]
    else:
        with open(out, newline="", encoding="utf-8-sig") as f:
            table = list(csv.DictReader(f))
        keys = {"process_name": "Process Name", "operation": "Operation", "result": "Result"}
        if fmt == "csv":
            keys = {name: name for name in fields}
        got = [{name: cells[keys[name]] for name in fields} for cells in table]
    assert got == [{name: row[name] for name in fields} for row in rows]
    assert len({row["operation"] for row in rows[::3]}) > 5  # the one-at-a-time names differ


@pytest.mark.parametrize("tz", [0, 3600, -5 * 3600 - 1800])
def test_time_texts_follow_every_change_of_second(write_log, tmp_path, tz):
    """Times within one second, then the next second, back again, across
    noon and midnight: each text is the event's own, whatever came before."""
    from datetime import datetime, timedelta, timezone
    from quarvex_reader.testing import PmlLog, filetime
    base = filetime(1_700_006_399)  # 23:59:59 UTC
    noon = filetime(1_699_963_199)  # 11:59:59 UTC
    second = 10**7
    times = [base, base + 1, base + second - 1, base + second, base + 5, base + second + 9_999_999,
             base + 2 * second, noon + second - 1, noon + second, noon + second, base]
    built = PmlLog()
    built.add_process(pid=4)
    for t in times:
        built.add_event(process_index=0, event_class=3, operation=20, timestamp=t)
    path = write_log(built)
    with open_log(path, tz) as log:
        export.write_export(log, tmp_path / "t.csv", "procmon-csv")
        export.write_export(log, tmp_path / "t.jsonl", "jsonl", fields=["timestamp"])
    with open(tmp_path / "t.csv", newline="", encoding="utf-8-sig") as f:
        assert [row[0] for row in list(csv.reader(f))[1:]] == [time_of_day(t, tz) for t in times]
    zone = timezone(timedelta(seconds=tz))
    expected = []
    for t in times:
        seconds, fraction = divmod(t - filetime(0), second)
        moment = datetime.fromtimestamp(seconds, zone)
        expected.append(moment.strftime("%Y-%m-%dT%H:%M:%S") + f".{fraction:07d}" + iso_offset(tz))
    lines = (tmp_path / "t.jsonl").read_text().splitlines()
    assert [json.loads(line)["timestamp"] for line in lines] == expected


def test_jsonl_has_typed_values(mixed, tmp_path):
    built, path = mixed
    out = tmp_path / "events.jsonl"
    with open_log(path, TZ) as log:
        export.write_export(log, out, "jsonl", fields=ALL_FIELDS)
    rows = read_rows(path, ALL_FIELDS)
    lines = out.read_text(encoding="utf-8").split("\n")
    assert lines[-1] == ""
    objects = [json.loads(line, parse_float=Decimal) for line in lines[:-1]]
    assert len(objects) == len(rows)
    for obj, row in zip(objects, rows):
        assert list(obj) == ["event_index"] + ALL_FIELDS
        expected = dict(row)
        expected["timestamp"] = None if row["timestamp"].isdigit() else row["timestamp"] + iso_offset(TZ)
        expected["duration"] = Decimal(row["duration"]) if row["duration"] else None
        expected["virtualized"] = None if row["virtualized"] == "n/a" else row["virtualized"]
        expected["detail"] = plain_detail(row["detail"])
        for name in ("process_name", "path", "command_line"):
            expected[name] = no_surrogates(row[name])
        assert obj == expected


def test_parquet_reads_back_and_queries(mixed, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    duckdb = pytest.importorskip("duckdb")
    built, path = mixed
    out = tmp_path / "events.parquet"
    with open_log(path, TZ) as log:
        result = export.write_export(log, out, "parquet", fields=FIELDS, chunk_size=64)
        table = log.to_arrow(FIELDS)
    assert result.rows == table.num_rows
    assert pq.read_table(out).equals(table)
    counts = duckdb.connect().execute(
        f"SELECT operation, count(*) FROM read_parquet('{out}') GROUP BY 1").fetchall()
    assert dict(counts) == Counter(row["operation"] for row in read_rows(path, ["operation"]))


@pytest.mark.filterwarnings("ignore::quarvex_reader.timeline.UntimedEventsWarning")
@pytest.mark.parametrize("fmt", export.FORMATS)
def test_streams_take_the_same_bytes_as_files(write_log, tmp_path, fmt):
    if fmt == "parquet":
        pytest.importorskip("pyarrow")
    path = write_log(mixed_log(53))
    out = tmp_path / "events.out"
    binary = io.BytesIO()
    text_buffer = io.BytesIO()
    text = io.TextIOWrapper(text_buffer, encoding="utf-8", newline="")
    with open_log(path) as log:
        export.write_export(log, out, fmt)
        export.write_export(log, binary, fmt)
        text.write("before\n")
        export.write_export(log, text, fmt)
    text.flush()
    if fmt == "parquet":
        import pyarrow.parquet as pq
        assert pq.read_table(io.BytesIO(binary.getvalue())).equals(pq.read_table(out))
    else:
        assert binary.getvalue() == out.read_bytes()
        assert text_buffer.getvalue() == b"before\n" + out.read_bytes()


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_pipes_and_links_are_written_through_not_replaced(write_log, tmp_path, fmt):
    """A named pipe (like /dev/null or /dev/stdout, not a regular file) gets
    the export's bytes and stays a pipe; a symbolic link stays a link and its
    target gets the file."""
    import stat
    import threading
    path = write_log(mixed_log(53))
    reference = tmp_path / "reference.out"
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    received = []
    reader = threading.Thread(target=lambda: received.append(pipe.read_bytes()))
    reader.start()
    target = tmp_path / "sub" / "target.out"
    target.parent.mkdir()
    target.write_bytes(b"old")
    link = tmp_path / "link.out"
    link.symlink_to(target)
    with open_log(path) as log:
        export.write_export(log, reference, fmt)
        export.write_export(log, pipe, fmt)
        reader.join(timeout=30)
        export.write_export(log, link, fmt)
    assert received == [reference.read_bytes()]
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    assert link.is_symlink() and target.read_bytes() == reference.read_bytes()
    assert [p for p in os.listdir(tmp_path) + os.listdir(target.parent) if p.endswith(".part")] == []


def test_selection_and_progress(write_log, tmp_path):
    path = write_log(mixed_log(54))
    calls = []
    out = tmp_path / "sel.jsonl"
    with open_log(path) as log:
        pids = [row["pid"] for row in log.read(range(log.event_count), ["pid"])]
        result = export.write_export(log, out, "jsonl", fields=["pid"], where=["pid", "==", 404],
                                     indices=range(150, 0, -1), progress=lambda d, t: calls.append((d, t)),
                                     chunk_size=10)
    expected = [i for i in range(150, 0, -1) if pids[i] == 404]
    got = [json.loads(line) for line in out.read_text().splitlines()]
    assert got == [{"event_index": i, "pid": 404} for i in expected]
    n = len(expected)
    assert result.rows == n and calls == [(min(k + 10, n), n) for k in range(0, n, 10)]


@pytest.mark.parametrize("fmt", export.FORMATS)
def test_failure_midway_leaves_no_file(write_log, tmp_path, fmt):
    if fmt == "parquet":
        pytest.importorskip("pyarrow")
    path = write_log(mixed_log(55))
    folder = tmp_path / "out"
    folder.mkdir()
    out = folder / "events.x"
    out.write_bytes(b"earlier export")

    def stop(done, total):
        raise KeyboardInterrupt

    with open_log(path) as log:
        with pytest.raises(KeyboardInterrupt):
            export.write_export(log, out, fmt, progress=stop, chunk_size=20)
    assert os.listdir(folder) == ["events.x"]
    assert out.read_bytes() == b"earlier export"


def test_exported_file_has_the_usual_mode(write_log, tmp_path):
    path = write_log(mixed_log(56))
    out = tmp_path / "e.csv"
    with open_log(path) as log:
        export.write_export(log, out, "csv")
    umask = os.umask(0)
    os.umask(umask)
    assert out.stat().st_mode & 0o777 == 0o666 & ~umask


@pytest.mark.parametrize("fmt", ["csv", "procmon-csv", "jsonl"])
def test_damaged_events_export_as_empty_rows(write_log, tmp_path, fmt):
    path = write_log(damage_offsets(mixed_log(57), [4]))
    out = tmp_path / "d.out"
    with open_log(path) as log:
        with pytest.warns(UserWarning, match="1 damaged"):
            result = export.write_export(log, out, fmt, fields=None if fmt == "procmon-csv" else ["pid", "path"])
    assert result.damaged == 1
    if fmt == "jsonl":
        assert json.loads(out.read_text().splitlines()[4]) == {"event_index": 4, "pid": None, "path": None}
    else:
        with open(out, newline="", encoding="utf-8-sig") as f:
            row = list(csv.reader(f))[5]
        assert row == ([""] * 7 if fmt == "procmon-csv" else ["4", "", ""])


@pytest.mark.parametrize("name, fmt", [
    ("a.csv", "csv"), ("A.CSV", "csv"), ("x/y.jsonl", "jsonl"), ("e.ndjson", "jsonl"), ("e.json", "jsonl"),
    ("e.parquet", "parquet"), ("e.pq", "parquet"), ("e.txt", None), ("noext", None), ("csv", None),
])
def test_format_from_path(name, fmt):
    assert export.format_from_path(name) == fmt


@pytest.mark.parametrize("kwargs, error, message", [
    ({"fmt": "xml"}, ValueError, "fmt must be one of procmon-csv, csv, jsonl, parquet"),
    ({"fmt": "procmon-csv", "fields": ["pid"]}, ValueError, "choose them with columns="),
    ({"fmt": "csv", "fields": ["bogus"]}, ValueError, "Unknown field: 'bogus'"),
    ({"fmt": "csv", "dest": 42}, TypeError, "dest must be a path or a writable stream"),
    ({"fmt": "procmon-csv", "columns": ["Time of Day", "Colour"]}, ValueError,
     "unknown column 'Colour'; the capturing tool's columns are: Date & Time, Time of Day, Process Name, PID, "
     "Operation, Result, Detail, Sequence, Company, Description, Command Line, User, Image Path, Session, Path, "
     "TID, Relative Time, Duration, Version, Event Class, Authentication ID, Virtualized, Integrity, Category, "
     "Parent PID, Architecture$"),
    ({"fmt": "procmon-csv", "columns": ["Relative Time"]}, ValueError, "'Relative Time' cannot be written"),
    ({"fmt": "procmon-csv", "columns": ["PID", "Pid"]}, ValueError, "'PID' is given twice"),
    ({"fmt": "procmon-csv", "columns": []}, ValueError, "at least one column"),
    ({"fmt": "procmon-csv", "columns": "PID"}, TypeError, "not a single string"),
    ({"fmt": "procmon-csv", "columns": ["PID", 7]}, TypeError, "found int: 7"),
    ({"fmt": "csv", "columns": ["PID"]}, ValueError, "apply to procmon-csv only"),
    ({"fmt": "procmon-csv", "time_format": "24"}, ValueError, "time_format must be one of 12h, 24h"),
    ({"fmt": "procmon-csv", "decimal_separator": ";"}, ValueError, "decimal_separator must be '.' or ','"),
    ({"fmt": "jsonl", "time_format": "24h"}, ValueError, "apply to procmon-csv only"),
])
def test_bad_arguments(write_log, tmp_path, kwargs, error, message):
    path = write_log(mixed_log(58))
    kwargs = {"dest": tmp_path / "x.out", **kwargs}
    with open_log(path) as log:
        with pytest.raises(error, match=message):
            export.write_export(log, **kwargs)
    assert not (tmp_path / "x.out").exists()
    assert [p for p in os.listdir(tmp_path) if p.endswith(".part")] == []


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_rows_of_huge_stacks_split_chunks_instead_of_growing_them(write_log, tmp_path, monkeypatch, fmt):
    """A crafted log points every event at one record of many frames: a
    chunk's text parts stop growing at their limit, the export goes on from
    the first row not rendered, and the file is the same as one rendered
    without the limit."""
    from quarvex_reader import arrow
    from quarvex_reader.testing import Event, PmlLog
    built = PmlLog()
    built.add_process(pid=4)
    frames = [0x7FF0_0000_0000 + 16 * k for k in range(3000)]
    built.add_event(Event(process_index=0, event_class=3, operation=20, stacktrace=frames))
    for _ in range(299):
        built.add_event(Event(process_index=0, event_class=3, operation=20))
    log_bytes = built.build()
    for index in range(1, 300):
        log_bytes.set_offset_entry(index, offset=log_bytes.event_offsets[0])
    path = write_log(log_bytes)
    fields = ["pid", "stacktrace"]
    with open_log(path) as log:
        export.write_export(log, tmp_path / "whole.out", fmt, fields=fields, chunk_size=100)
        whole = (tmp_path / "whole.out").read_bytes()
        row_bytes = len(whole) // 300
        seen = []

        def small_parts(*args, **kwargs):
            stream = _zelkor.read_columns(log.core, ["pid", "stacktrace"], None, log.tz_offset_seconds, 100, 2,
                                          None, max_part_bytes=3 * row_bytes)
            render = stream.render_text
            class Recording:
                def __len__(self):
                    return len(stream)
                def text_header(self, f):
                    return stream.text_header(f)
                def render_text(self, f, begin, end):
                    chunk = render(f, begin, end)
                    seen.append((begin, chunk.end, len(chunk)))
                    return chunk
                damaged = property(lambda self: stream.damaged)
            return Recording()

        monkeypatch.setattr(export, "column_stream", small_parts)
        progress = []
        export.write_export(log, tmp_path / "split.out", fmt, fields=fields, chunk_size=100,
                            progress=lambda done, total: progress.append(done))
        assert stream_bytes(log, fmt, fields, 3 * row_bytes) == whole
    assert (tmp_path / "split.out").read_bytes() == whole
    assert seen[0][0] == 0 and seen[-1][1] == 300
    assert all(prev[1] == nxt[0] for prev, nxt in zip(seen, seen[1:]))  # no row lost or repeated
    assert len(seen) >= 300 // 8  # each chunk stopped after a few rows of each part
    assert max(size for _, _, size in seen) <= 8 * row_bytes
    assert progress == [end for _, end, _ in seen]


def stream_bytes(log, fmt, fields, max_part_bytes):
    """All rows through the bytes form of a chunk, which goes on by itself."""
    stream = _zelkor.read_columns(log.core, fields, None, log.tz_offset_seconds, 100, 2, None,
                                  max_part_bytes=max_part_bytes)
    return (stream.text_header(fmt) if fmt == "csv" else b"") + stream.read_text(fmt, 0, len(stream))


def whole_rows(log, fmt: str) -> int:
    """The rows an export of every event of a mixed_log writes."""
    if fmt == "sysmon-jsonl":
        return log.sysmon().num_rows
    if fmt == "timeline-jsonl":
        return log.event_count - 2  # the two events at times a timeline cannot hold
    return log.event_count


@pytest.mark.filterwarnings("ignore::quarvex_reader.timeline.UntimedEventsWarning")
@pytest.mark.parametrize("fmt", export.FORMATS)
def test_cancel_between_chunks_stops_the_export(write_log, tmp_path, fmt):
    if fmt == "parquet":
        pytest.importorskip("pyarrow")
    from quarvex_reader.log import Cancelled
    path = write_log(mixed_log(59))
    out = tmp_path / "c.out"
    calls = []
    with open_log(path) as log:
        log.cancel()  # a request made before the export started is not for it
        with pytest.raises(Cancelled):
            export.write_export(log, out, fmt, chunk_size=20,
                                progress=lambda done, total: (calls.append(done), log.cancel()))
        assert export.write_export(log, tmp_path / "again.out", fmt).rows == whole_rows(log, fmt)
    assert calls == [20]
    assert not out.exists()
    assert sorted(os.listdir(tmp_path)) == ["again.out", os.path.basename(path)]


def test_the_readme_columns_example_runs(tmp_path, monkeypatch, capsys):
    pytest.importorskip("pandas")
    pytest.importorskip("polars")
    pytest.importorskip("duckdb")
    from pathlib import Path
    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    section = readme.split("## Typed columns and exports", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {})
    assert "updater.exe" in capsys.readouterr().out
    assert sorted(os.listdir(tmp_path)) == ["Logfile.CSV", "capture.parquet"]
    with open(tmp_path / "Logfile.CSV", newline="", encoding="utf-8-sig") as f:
        assert next(csv.reader(f)) == PROCMON_HEADER


class FullAfterHeader(io.BytesIO):
    """A stream that takes the header and then has no space left."""

    def write(self, data):
        if self.tell() > 0 or len(data) > 200:
            raise OSError(errno.ENOSPC, "No space left on device")
        return super().write(data)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("how", ["stream", "fd"])
def test_a_failing_write_is_raised(write_log, how):
    """A chunk's write that fails ends the export with its error, whether the
    chunk goes through a stream or straight to a file descriptor."""
    from quarvex_reader.arrow import column_stream
    path = write_log(mixed_log(60))
    with open_log(path) as log, open("/dev/full", "wb", buffering=0) as full:
        with pytest.raises(OSError) as caught:
            if how == "stream":
                export.write_export(log, FullAfterHeader(), "csv", chunk_size=20)
            else:
                stream = column_stream(log, None, None, None, 20)
                stream.render_text("jsonl", 0, 20).write_to(full.fileno())
    assert caught.value.errno == errno.ENOSPC


# Texts are scanned eight bytes at a time: a character that must be escaped
# or re-encoded sits at every offset around two word boundaries, and in texts
# shorter than a word.
SPECIALS = ['"', "\\", "\n", "\r", ",", "\x01", "\x1f", "\x7f", "\u00e9", "\U0001F600"]
OFFSET_TEXTS = ([f"{'a' * k}{ch}{'b' * (17 - k)}" for ch in SPECIALS for k in range(18)]
                + [ch * 2 for ch in SPECIALS] + [f"ab{ch}" for ch in SPECIALS] + ["short", "exactly8", "ok"])


@pytest.mark.parametrize("fmt", ["jsonl", "csv", "procmon-csv"])
def test_texts_with_special_characters_at_every_offset(write_log, tmp_path, fmt):
    from quarvex_reader.testing import Event, PmlLog
    from quarvex_reader.testing.details import fs_details
    built = PmlLog()
    for text in OFFSET_TEXTS:
        built.add_event(Event(event_class=3, operation=23, details=fs_details(text)))
    path = write_log(built)
    out = tmp_path / f"t.{fmt}"
    with open_log(path) as log:
        export.write_export(log, out, fmt, fields=None if fmt == "procmon-csv" else ["path"])
        expected = [row["path"] for row in log.read(range(log.event_count), ["path"])]
    assert expected == OFFSET_TEXTS  # the log holds the texts as written
    if fmt == "jsonl":
        got = [json.loads(line)["path"] for line in out.read_text(encoding="utf-8").splitlines()]
    else:
        with open(out, newline="", encoding="utf-8-sig") as f:
            got = [row[1 if fmt == "csv" else 4] for row in list(csv.reader(f))[1:]]
    assert got == OFFSET_TEXTS

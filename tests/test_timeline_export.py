"""The timeline-jsonl export: each line parsed back and compared with the
batch read (time, microseconds, message) and with the jsonl export of the
same events (the fields after the timeline keys); events without a time;
the console script."""

from __future__ import annotations

import io
import json
import re
import warnings

import pytest

from column_values import iso_offset, no_surrogates, timestamp_ns
from event_logs import damage_offsets, mixed_log
from quarvex_reader import export, open_log
from quarvex_reader.log import QuarvexDamagedEventsWarning
from quarvex_reader.testing import EPOCH_AS_FILETIME, Event, PmlLog
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.timeline import UntimedEventsWarning
from test_cli import quarvex

pytest.importorskip("pyarrow")

TZ = 5 * 3600 + 1800
READ_FIELDS = ["timestamp", "process_name", "pid", "operation", "path", "result", "detail_text"]
# mixed_log ends with two events at times a timeline cannot hold (FILETIME 0 and the Unix epoch).
UNTIMED = 2


def expected_message(row: dict) -> str:
    who = " ".join(part for part in (row["process_name"], f"({row['pid']})") if part)
    parts = [f"{who}:", row["operation"], row["path"], f"[{row['result']}]" if row["result"] else "",
             row["detail_text"]]
    return no_surrogates(re.sub(r"[\x00-\x1f]+", " ", " ".join(p for p in parts if p)))


def export_lines(path, fmt, tz=TZ, **kw) -> tuple[list[dict], export.ExportResult]:
    out = io.BytesIO()
    with open_log(path, tz) as log:
        result = export.write_export(log, out, fmt, **kw)
    text = out.getvalue().decode("utf-8")
    assert text == "" or text.endswith("\n")
    return [json.loads(line) for line in text.splitlines()], result


@pytest.fixture(params=[(61, True), (62, False)], ids=["64-bit", "32-bit"])
def mixed(request, write_log):
    seed, is_64bit = request.param
    return write_log(mixed_log(seed, is_64bit))


@pytest.mark.parametrize("tz", [0, TZ, -(4 * 3600 + 1800)])
@pytest.mark.parametrize("chunk_size", [7, 65536])
def test_timeline_lines_match_the_batch_read(mixed, tz, chunk_size):
    with pytest.warns(UntimedEventsWarning, match=f"{UNTIMED} events without a time"):
        lines, result = export_lines(mixed, "timeline-jsonl", tz, chunk_size=chunk_size)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UntimedEventsWarning)
        plain, _ = export_lines(mixed, "jsonl", tz)
    with open_log(mixed, tz) as log:
        rows = log.read(range(log.event_count), READ_FIELDS)
    timed = [row for row in rows if not row["timestamp"].isdigit()]
    assert len(timed) == len(rows) - UNTIMED == len(lines) == result.rows and result.damaged == 0
    by_index = {line["event_index"]: line for line in plain}
    for line, row, index in zip(lines, timed, [i for i, r in enumerate(rows) if not r["timestamp"].isdigit()]):
        assert list(line)[:5] == ["datetime", "timestamp", "timestamp_desc", "message", "event_index"]
        assert line["datetime"] == row["timestamp"] + iso_offset(tz)
        assert line["timestamp"] == timestamp_ns(row["timestamp"], tz) // 1000
        assert line["timestamp_desc"] == "Event Time"
        assert line["message"] == expected_message(row)
        assert "\n" not in line["message"]
        fields = {k: v for k, v in line.items() if k not in ("datetime", "timestamp", "timestamp_desc", "message")}
        expected = dict(by_index[index])
        expected.pop("timestamp")
        assert fields == expected


def test_chosen_fields_and_selection(mixed):
    where = ["operation", "regex", "^(TCP|UDP) "]
    lines, result = export_lines(mixed, "timeline-jsonl", fields=["timestamp", "path", "detail"], where=where)
    with open_log(mixed, TZ) as log:
        chosen = log.filter(where)
        rows = log.read(chosen, ["timestamp", "path", "detail"])
    assert 0 < len(lines) == len(chosen) == result.rows
    for line, index, row in zip(lines, chosen, rows):
        # The event's own time is `datetime`: "timestamp" stays the microseconds.
        assert list(line)[4:] == ["event_index", "path", "detail"]
        assert (line["event_index"], line["path"]) == (index, no_surrogates(row["path"]))
        assert line["datetime"] == row["timestamp"] + iso_offset(TZ)
        assert isinstance(line["timestamp"], int)


def test_times_before_1970_in_the_zone(write_log):
    """The first hours after 1970 UTC are 1969 west of UTC."""
    log = PmlLog()
    log.add_process(pid=4, process_name="System")
    for ticks in (3600 * 10**7 + 1234567, 10**7 * 86400 * 365 + 7):
        log.add_event(Event(process_index=0, event_class=3, operation=20, timestamp=EPOCH_AS_FILETIME + ticks,
                            details=fs.create_file().details))
    path = write_log(log)
    tz = -(5 * 3600 + 1800)
    lines, _ = export_lines(path, "timeline-jsonl", tz)
    with open_log(path, tz) as opened:
        rows = opened.read(range(2), ["timestamp"])
    assert [line["datetime"] for line in lines] == [row["timestamp"] + "-05:30" for row in rows]
    assert lines[0]["datetime"].startswith("1969-12-31T19:30:00.123456")
    assert [line["timestamp"] for line in lines] == [3_600_123_456, 365 * 86400 * 10**6]


def test_damaged_events_are_left_out_and_counted(write_log):
    path = write_log(damage_offsets(mixed_log(63, n_events=40), [3, 17]))
    with pytest.warns(QuarvexDamagedEventsWarning, match="2 damaged events.*left out of the timeline"), \
            pytest.warns(UntimedEventsWarning):
        lines, result = export_lines(path, "timeline-jsonl", chunk_size=8)
    indices = [line["event_index"] for line in lines]
    assert result.damaged == 2 and result.rows == len(lines) == 40 - 2
    assert 3 not in indices and 17 not in indices and indices == sorted(indices)


def test_console_script_writes_a_timeline(mixed, tmp_path):
    out = tmp_path / "x.jsonl"
    done = quarvex("export", mixed, "-o", out, "-f", "timeline-jsonl", "--tz", "+05:30",
                   "--include", "operation", "is", "CreateFile")
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()]
    with open_log(mixed, TZ) as log:
        chosen = log.filter(["operation", "regex", "^CreateFile$"])
        rows = log.read(chosen, READ_FIELDS)
    timed = [(index, row) for index, row in zip(chosen, rows) if not row["timestamp"].isdigit()]
    assert len(timed) == len(chosen) - UNTIMED
    assert [line["event_index"] for line in lines] == [index for index, _ in timed]
    assert [line["message"] for line in lines] == [expected_message(row) for _, row in timed]
    assert f"wrote {len(timed)} events" in done.stderr
    assert f"quarvex: warning: {UNTIMED} events without a time" in done.stderr


@pytest.mark.parametrize("fmt", ["timeline", "sysmon-xml"])
def test_an_unknown_format_is_one_line(mixed, tmp_path, fmt):
    done = quarvex("export", mixed, "-o", tmp_path / "x.jsonl", "-f", fmt)
    assert done.returncode == 2
    assert len(done.stderr.strip().splitlines()) == 1 and "Traceback" not in done.stderr
    assert not (tmp_path / "x.jsonl").exists()

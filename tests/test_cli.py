"""The `quarvex` command as a user runs it: the installed console script in a
child process, on captures from the project's writer. Output is parsed back
(csv, json) and compared with what the reader's own batch read returns."""

import csv
import io
import json
import os
import signal
import subprocess
import sys
import time
from decimal import Decimal
from pathlib import Path

import pytest

import varied_log
from quarvex_reader import open_log
from quarvex_reader.rules import build_filter
from quarvex_reader.testing import EPOCH_AS_FILETIME, Event, PmlLog, filetime
from quarvex_reader.testing.details import fs_details
from quarvex_reader.times import format_offset, format_time

N_EVENTS = 60
try:
    from quarvex_reader import export as _export  # noqa: F401
    HAVE_EXPORT = True
except ImportError:
    HAVE_EXPORT = False
needs_export = pytest.mark.skipif(not HAVE_EXPORT, reason="the exporters are not in this build yet")
SCRIPT = Path(sys.executable).with_name("quarvex")
COMMAND = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "quarvex_reader"]


def quarvex(*args, env=None, **kw):
    full_env = {**os.environ, **(env or {})}
    full_env.pop("QUARVEX_TZ", None) if "QUARVEX_TZ" not in (env or {}) else None
    return subprocess.run([*COMMAND, *map(str, args)], capture_output=True, text=True, timeout=120,
                          env=full_env, **kw)


def ok(*args, **kw):
    done = quarvex(*args, **kw)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def log_path(tmp_path_factory):
    return str(varied_log.build(N_EVENTS).write(tmp_path_factory.mktemp("cli") / "varied.pml"))


def batch(path, indices=None, fields=("timestamp", "process_name", "pid", "operation", "path", "result",
                                      "detail"), tz=0):
    with open_log(path, tz) as log:
        return log.read(range(log.event_count) if indices is None else indices, list(fields))


def jsonl(text):
    return [json.loads(line) for line in text.splitlines()]


# -- info, ps, tree ---------------------------------------------------------------

@pytest.mark.parametrize("tz, offset", [("UTC", 0), ("+05:30", 19800), ("Europe/Berlin", 3600)])
def test_info_json(log_path, tz, offset):
    facts = json.loads(ok("info", "--json", "--tz", tz, log_path))
    last = varied_log.T0 + (N_EVENTS - 1) * varied_log.STEP
    assert facts["events"] == N_EVENTS and facts["processes"] == 5
    assert facts["first_event"] == format_time(varied_log.T0, offset)
    assert facts["last_event"] == format_time(last, offset)
    assert facts["span_seconds"] == pytest.approx((last - varied_log.T0) / 1e7)
    assert facts["time_ordered"] is True
    assert facts["system"]["Computer Name"] == "CASE-42"
    assert facts["time_zone"] == format_offset(offset)


def test_info_of_events_out_of_time_order(write_log):
    log = PmlLog()
    log.add_process(pid=4, process_name="System")
    stamps = [filetime(1_700_000_100), filetime(1_700_000_050), filetime(1_700_000_300), filetime(1_700_000_200)]
    for t in stamps:
        log.add_event(Event(event_class=1, operation=0, timestamp=t))
    facts = json.loads(ok("info", "--json", write_log(log)))
    assert facts["time_ordered"] is False
    assert (facts["first_event"], facts["last_event"]) == (format_time(min(stamps)), format_time(max(stamps)))
    text = ok("info", write_log(log))
    assert "In time order:      no" in text and "Events:             4" in text


def test_info_of_an_empty_log(write_log):
    facts = json.loads(ok("info", "--json", write_log(PmlLog())))
    assert facts["events"] == 0 and facts["first_event"] is None and facts["time_ordered"] is True


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_ps_lists_every_process(log_path, fmt):
    out = ok("ps", "--format", fmt, log_path)
    rows = list(csv.DictReader(io.StringIO(out))) if fmt == "csv" else jsonl(out)
    with open_log(log_path) as log:
        listed = log.processes()
    assert sorted(int(r["process_index"]) for r in rows) == [p["process_index"] for p in listed]
    by_index = {int(r["process_index"]): r for r in rows}
    for p in listed:
        row = by_index[p["process_index"]]
        assert (row["process_name"], str(row["pid"]), row["command_line"]) == \
            (p["process_name"], str(p["pid"]), p["command_line"])
        assert row["start_time"] == p["start_time"] + "+00:00"
    # In order of start time: System first, svchost (started last) last.
    assert [r["process_name"] for r in rows][0] == "System"
    assert [r["process_name"] for r in rows][-1] == "svchost.exe"


def test_tree_as_indented_text(log_path):
    lines = ok("tree", log_path).splitlines()
    shape = [(len(line) - len(line.lstrip(" ")), line.split(" (")[0].strip()) for line in lines]
    assert shape == [(0, "System"), (2, "Explorer.EXE"), (4, "cmd.exe"), (6, "a+b (x).exe".split(" (")[0]),
                     (2, "svchost.exe")]
    assert any(line.strip().endswith('"a+b (x).exe" --run') for line in lines)
    assert all("--run" not in line for line in ok("tree", "--no-command-line", log_path).splitlines())


# -- events -------------------------------------------------------------------------

def expected_rows(path, indices=None, fields=None, tz=0):
    rows = batch(path, indices, fields or ("timestamp", "process_name", "pid", "operation", "path", "result",
                                           "detail"), tz)
    for row in rows:
        if "timestamp" in row:
            row["timestamp"] += format_offset(tz)
    return rows


def shown_details(log, holds):
    """The indices of the events whose shown detail text `holds`."""
    return [r["event_index"] for r in log.read(range(log.event_count), ["detail_text"]) if holds(r["detail_text"])]


def test_events_are_json_lines_when_piped(log_path):
    assert jsonl(ok("events", log_path)) == expected_rows(log_path)


@pytest.mark.parametrize("args, indices_of", [
    (["--limit", "5"], lambda log: range(5)),
    (["--include", "process name", "is", "cmd.exe"],
     lambda log: log.filter(build_filter([("process_name", "is", "cmd.exe")]))),
    (["--include", "Path", "ends with", ".TXT", "--include", "path", "begins with", "HKCU",
      "--exclude", "result", "is", "success", "-n", "7"],
     lambda log: log.filter(build_filter([("path", "ends with", ".txt"), ("path", "begins with", "HKCU")],
                                         [("result", "is", "SUCCESS")]))[:7]),
    (["--filter", '{"OR": [["pid", "==", 4], ["operation", "regex", "^Reg"]]}', "--exclude", "tid", "more than", "104"],
     lambda log: log.filter({"AND": [{"OR": [["pid", "==", 4], ["operation", "regex", "^Reg"]]},
                                     {"NOT": ["tid", ">=", 105]}]})),
    (["--include", "timestamp", "more than", "2024-01-01T01:00:10+01:00"],
     lambda log: [i for i in range(N_EVENTS) if varied_log.T0 + i * varied_log.STEP > varied_log.T0 + 10 * 10**7]),
    # Detail rules read the text the Detail column shows, as copied from it.
    (["--include", "Detail", "contains", "offset: 512"],
     lambda log: shown_details(log, lambda t: "offset: 512" in t.lower())),
    (["--include", "Detail", "begins with", "Desired Access", "--exclude", "details", "contains", "Disposition: Open"],
     lambda log: shown_details(log, lambda t: t.startswith("Desired Access") and "Disposition: Open" not in t)),
])
def test_events_selection(log_path, args, indices_of):
    with open_log(log_path) as log:
        indices = list(indices_of(log))
    assert 0 < len(indices) < N_EVENTS
    assert jsonl(ok("events", log_path, "--format", "jsonl", *args)) == expected_rows(log_path, indices)


@pytest.mark.parametrize("tz, offset", [("+02:00", 7200), ("-0530", -19800), ("America/New_York", -18000)])
def test_events_times_in_the_chosen_zone(log_path, tz, offset):
    rows = jsonl(ok("events", log_path, "--tz", tz, "--fields", "timestamp", "-n", "3"))
    assert [r["timestamp"] for r in rows] == [format_time(varied_log.T0 + i * varied_log.STEP, offset)
                                              for i in range(3)]


def test_events_time_zone_from_the_environment(log_path):
    rows = jsonl(ok("events", log_path, "--fields", "timestamp", "-n", "1", env={"QUARVEX_TZ": "+01:00"}))
    assert rows[0]["timestamp"] == format_time(varied_log.T0, 3600)


def test_events_as_csv(log_path):
    fields = ["timestamp", "pid", "process_name", "path", "duration", "is_64_bit", "detail", "tid"]
    out = ok("events", log_path, "--format", "csv", "--fields", ",".join(fields[:4]), "--fields",
             ",".join(fields[4:]))
    parsed = list(csv.DictReader(io.StringIO(out)))
    expected = expected_rows(log_path, fields=fields)
    assert len(parsed) == len(expected)
    for got, want in zip(parsed, expected):
        assert set(got) == {"event_index", *fields}
        for name in fields:
            value = want[name]
            if isinstance(value, dict):
                assert json.loads(got[name]) == value
            else:
                assert got[name] == str(value)


def test_events_table(log_path):
    out = ok("events", log_path, "--format", "table", "--fields", "pid,operation", "-n", "3")
    body = out.splitlines()
    assert any("RegOpenKey" in line and "7001" in line for line in body)
    assert not any("4412" in line for line in body[body.index(next(l for l in body if "7001" in l)) + 1:])


def test_events_table_without_limit_shows_a_screenful(write_log):
    log = PmlLog()
    log.add_process(pid=4, process_name="System")
    for i in range(150):
        log.add_event(Event(event_class=1, operation=0, tid=i, timestamp=filetime(1_700_000_000 + i)))
    done = quarvex("events", write_log(log), "--format", "table", "--fields", "tid")
    assert done.returncode == 0
    assert "100 of 150 events shown" in done.stderr
    assert "│ 99 " in done.stdout and "│ 100 " not in done.stdout


@pytest.mark.parametrize("columns, one_line", [(None, True), ("60", False)])
def test_piped_table_keeps_rows_whole_unless_columns_is_set(write_log, columns, one_line):
    path = "C:\\Data\\" + "\\".join(f"folder{i:02d}" for i in range(20)) + "\\end.txt"
    log = PmlLog()
    log.add_process(pid=4, process_name="System")
    log.add_event(Event(event_class=3, operation=20, details=fs_details(path), timestamp=filetime(1_700_000_000)))
    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    if columns is not None:
        env["COLUMNS"] = columns
    done = subprocess.run([*COMMAND, "events", write_log(log), "--format", "table", "--fields", "pid,path"],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    rows = [line for line in done.stdout.splitlines() if line.startswith("│")]  # the event's lines
    if one_line:
        assert len(rows) == 1 and path in rows[0]
    else:
        assert len(rows) > 1 and path not in done.stdout
        assert max(len(line) for line in done.stdout.splitlines()) <= 60


# -- bad input: one line, exit 2, nothing on stdout ------------------------------

@pytest.fixture(scope="module")
def bad_files(tmp_path_factory):
    base = tmp_path_factory.mktemp("bad")
    (base / "notes.txt").write_text("not a capture at all\n" * 100)
    (base / "empty.pml").write_bytes(b"")
    return base


BAD_INPUTS = [
    (["info", "{dir}/missing.pml"], "missing.pml: no such file"),
    (["events", "{dir}"], "is a directory"),
    (["info", "{dir}/notes.txt"], "not a readable PML log"),
    (["ps", "{dir}/empty.pml"], "not a readable PML log"),
    (["events", "{log}", "--filter", "[\"pid\", \"==\""], "--filter is not valid JSON"),
    (["events", "{log}", "--filter", "42"], "filter tree"),
    (["events", "{log}", "--filter", "[\"colour\", \"regex\", \"red\"]"], "Unknown field: 'colour'"),
    (["events", "{log}", "--filter", "[\"pid\", \"regex\", \"4\"]"], "'pid'"),
    (["events", "{log}", "--filter", "{\"OR\": [[\"pid\", \"==\", 4], [\"path\", \"regex\", \"a(b\"]]}"],
     "invalid pattern 'a(b' for field 'path'"),
    (["events", "{log}", "--include", "path", "sounds like", "x"], "unknown relation 'sounds like'"),
    (["events", "{log}", "--include", "colour", "is", "red"], "unknown field 'colour'"),
    (["events", "{log}", "--exclude", "pid", "is", "many"], "'pid' must be a number"),
    (["events", "{log}", "--include", "timestamp", "more than", "yesterday"], "invalid time 'yesterday'"),
    (["events", "{log}", "--fields", "pid,colour"], "bad field 'colour'"),
    (["events", "{log}", "--fields", ","], "--fields"),
    (["events", "{log}", "--tz", "Mars/Olympus"], "unknown time zone 'Mars/Olympus'"),
    (["info", "{log}", "--tz", "+25:00"], "out of range"),
    (["events", "{log}", "--format", "xml"], "'xml' is not one of"),
    (["events", "{log}", "--limit", "-1"], "--limit"),
    (["events"], "Missing argument 'LOG'"),
    (["frobnicate", "{log}"], "No such command 'frobnicate'"),
    (["export", "{log}"], "'--output'"),
    pytest.param(["export", "{log}", "-o", "{dir}/out.txt"], "cannot tell the format", marks=needs_export),
    (["sql", "{log}"], "Missing argument 'SQL'"),
]


@pytest.mark.parametrize("args, words", BAD_INPUTS)
def test_user_errors_are_one_line_with_status_2(log_path, bad_files, args, words):
    done = quarvex(*(a.replace("{dir}", str(bad_files)).replace("{log}", log_path) for a in args))
    assert done.returncode == 2, done.stderr
    assert done.stdout == ""
    assert "Traceback" not in done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("quarvex: error: ")
    assert words in lines[0]


# -- pipes and Ctrl-C ---------------------------------------------------------------

BIG = 300_000


@pytest.fixture(scope="module")
def big_log(tmp_path_factory):
    # Long enough to take a few seconds to export: a few distinct events,
    # repeated (the writer packs each record on its own).
    log = varied_log.build(64)
    distinct = log.events
    log.events = [distinct[i % len(distinct)] for i in range(BIG)]
    return str(log.write(tmp_path_factory.mktemp("big") / "big.pml"))


def test_closed_pipe_ends_quietly(big_log):
    child = subprocess.Popen([*COMMAND, "events", big_log], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = child.stdout.readline()
    child.stdout.close()  # as `| head -1` does
    status = child.wait(timeout=60)
    err = child.stderr.read().decode()
    child.stderr.close()
    assert json.loads(first)["event_index"] == 0
    assert status == 0 and err == ""


def wait_for(condition, child, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        assert child.poll() is None, "the command finished before it could be interrupted"
        time.sleep(0.001)
    raise AssertionError("the command did not start writing in time")


def interrupt(child, signals=(signal.SIGINT,)):
    """Ctrl-C (or the given signals, in turn), sent while the command is
    held still: on a fast or a busy machine the work could otherwise end
    between seeing it start and the signal's arrival, and the test would
    prove nothing."""
    child.send_signal(signal.SIGSTOP)
    assert child.poll() is None, "the command finished before it could be interrupted"
    for k, signum in enumerate(signals):
        child.send_signal(signum)
        if k == 0:
            child.send_signal(signal.SIGCONT)
        else:
            time.sleep(0.01)  # the later ones during the first one's cleanup


def test_ctrl_c_while_writing_to_stdout_ends_with_130_and_no_message(big_log, tmp_path):
    out = tmp_path / "events.jsonl"
    with open(out, "wb") as sink:
        child = subprocess.Popen([*COMMAND, "events", big_log], stdout=sink, stderr=subprocess.PIPE)
        wait_for(lambda: out.stat().st_size > 0, child)
        interrupt(child)
        status = child.wait(timeout=30)
    err = child.stderr.read().decode()
    child.stderr.close()
    assert status == 130
    assert err == ""
    assert 0 < len(out.read_bytes().splitlines()) < BIG  # stopped part way


@pytest.mark.parametrize("name, signals, status", [
    ("events.jsonl", (signal.SIGINT,), 130),
    ("events.csv", (signal.SIGINT,), 130),
    ("events.parquet", (signal.SIGINT,), 130),
    # SIGTERM (a service manager, `timeout`) stops it as Ctrl-C does
    ("events.jsonl", (signal.SIGTERM,), 143),
    ("events.parquet", (signal.SIGTERM,), 143),
    # a second Ctrl-C during the first one's cleanup: quiet, and no file kept
    ("events.parquet", (signal.SIGINT, signal.SIGINT), 130),
    ("events.csv", (signal.SIGINT, signal.SIGINT), 130),
])
def test_ctrl_c_during_an_export_leaves_no_file(big_log, tmp_path, name, signals, status):
    folder = tmp_path / "out"
    folder.mkdir()
    final = folder / name
    child = subprocess.Popen([*COMMAND, "export", big_log, "-o", str(final)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    wait_for(lambda: any(folder.iterdir()), child)  # the export has begun writing
    interrupt(child, signals)
    ended = child.wait(timeout=30)
    out, err = child.stdout.read(), child.stderr.read()
    child.stdout.close()
    child.stderr.close()
    assert ended == status, err
    assert (out, err) == (b"", b"")
    assert list(folder.iterdir()) == []  # neither the final name nor a temporary one


def test_a_ctrl_c_lost_inside_a_library_still_stops_the_export(big_log, tmp_path, monkeypatch):
    # Where an exception cannot propagate (a weakref callback inside a
    # library) Python reports it as ignored and goes on: a Ctrl-C whose
    # handler runs there must still stop the export, keep no file and end
    # with 130.
    pytest.importorskip("pyarrow.parquet")
    import weakref

    from quarvex_reader import export
    from quarvex_reader.cli import common, main

    swallowed = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: swallowed.append(u.exc_type))
    read_batches = export.read_batches

    class Batches:
        def __init__(self, stream):
            self._reader = read_batches(stream)
            self.schema = self._reader.schema

        def __iter__(self):
            for n, batch in enumerate(self._reader):
                if n == 1:
                    target = Batches.__new__(Batches)
                    ref = weakref.ref(target, lambda _: signal.getsignal(signal.SIGINT)(signal.SIGINT, None))
                    del target
                    assert ref() is None
                yield batch

    monkeypatch.setattr(export, "read_batches", Batches)
    folder = tmp_path / "out"
    folder.mkdir()
    assert common.run(main.cli, ["export", big_log, "-o", str(folder / "events.parquet"), "-q"]) == 130
    assert swallowed == [KeyboardInterrupt]  # the Ctrl-C was lost where it was raised
    assert list(folder.iterdir()) == []


def run_with_terminal_stderr(*args):
    """Run with stderr on a pseudo-terminal (stdout still a pipe); returns
    (status, stdout, what the terminal received)."""
    import pty

    master, slave = pty.openpty()
    try:
        child = subprocess.Popen([*COMMAND, *map(str, args)], stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        out = child.stdout.read()
        child.stdout.close()
        status = child.wait(timeout=60)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal is gone once the child has exited
                break
            if not chunk:
                break
            seen += chunk
    finally:
        os.close(master)
    return status, out.decode(), seen.decode(errors="replace")


def test_progress_only_on_a_terminal_and_never_on_stdout(log_path):
    args = ["events", log_path, "--include", "pid", "is", "4", "--format", "csv"]
    status, out, terminal = run_with_terminal_stderr(*args)
    assert status == 0
    assert "Filtering" in terminal or "Writing" in terminal
    # The same rows, nothing of the bar (the helper reads text with universal newlines).
    assert out.replace("\r\n", "\n") == quarvex(*args).stdout
    status, _, terminal = run_with_terminal_stderr(*args, "--quiet")
    assert status == 0 and terminal == ""
    piped = quarvex(*args)
    assert piped.stderr == ""


# -- export and sql ------------------------------------------------------------------

EXPORT_FIELDS = ["timestamp", "process_name", "pid", "operation", "path", "result", "detail", "duration", "tid"]


def known_time(index):
    return varied_log.T0 + index * varied_log.STEP


def time_of_day(ft, tz):
    """The capturing tool's 12-hour time of day, worked out from the FILETIME."""
    seconds, ticks = divmod(ft - varied_log.T0 + tz * 10**7, 10**7)  # T0 is a midnight
    h, m, s = seconds // 3600 % 24, seconds // 60 % 60, seconds % 60
    return f"{h % 12 or 12}:{m:02d}:{s:02d}.{ticks:07d} {'AM' if h < 12 else 'PM'}"


def read_back(path, fmt):
    """Rows of an exported file as dicts of comparable Python values."""
    if fmt == "parquet":
        import pyarrow as pa
        import pyarrow.parquet as pq

        table = pq.read_table(path)
        if "timestamp" in table.column_names:  # compare at the file's full resolution
            ns = table["timestamp"].cast(pa.int64())
            table = table.set_column(table.column_names.index("timestamp"), "timestamp", ns)
        if "duration" in table.column_names:
            ns = table["duration"].cast(pa.int64())
            table = table.set_column(table.column_names.index("duration"), "duration", ns)
        rows = table.to_pylist()
        for row in rows:
            row["timestamp"] = format_time(EPOCH_AS_FILETIME + row["timestamp"] // 100)
            row["duration"] = row["duration"] // 100
            row["detail"] = json.loads(row["detail"])
        return rows
    text = Path(path).read_text(encoding="utf-8")
    if fmt == "jsonl":
        rows = jsonl(text)
        for row in rows:
            row["duration"] = int(Decimal(str(row["duration"])) * 10**7)
        return rows
    rows = list(csv.DictReader(io.StringIO(text)))
    for row in rows:
        for key in ("event_index", "pid", "tid"):
            row[key] = int(row[key])
        row["duration"] = int(Decimal(row["duration"]) * 10**7)
        row["detail"] = json.loads(row["detail"])
    return rows


def export_expected(path, indices):
    rows = batch(path, indices, EXPORT_FIELDS)
    for row in rows:
        assert row["timestamp"]  # a usable time
        row["timestamp"] = format_time(known_time(row["event_index"]))
        row["duration"] = int(Decimal(row["duration"]) * 10**7)
    return rows


SELECTIONS = [
    ([], lambda log: range(N_EVENTS)),
    (["--include", "process_name", "is", "CMD.exe", "--include", "path", "ends with", ".txt"],
     lambda log: log.filter(build_filter([("process_name", "is", "cmd.exe"), ("path", "ends with", ".txt")]))),
    (["--exclude", "result", "is", "SUCCESS", "--limit", "4"],
     lambda log: log.filter(build_filter([], [("result", "is", "SUCCESS")]))[:4]),
]


@needs_export
@pytest.mark.parametrize("name, fmt_args, fmt", [
    ("out.csv", [], "csv"), ("out.jsonl", [], "jsonl"), ("out.parquet", [], "parquet"),
    ("out.data", ["--format", "jsonl"], "jsonl"), ("out.csv", ["--format", "parquet"], "parquet"),
])
@pytest.mark.parametrize("selection", range(len(SELECTIONS)))
def test_export_formats_hold_the_read_values(log_path, tmp_path, name, fmt_args, fmt, selection):
    args, indices_of = SELECTIONS[selection]
    with open_log(log_path) as log:
        indices = list(indices_of(log))
    out = tmp_path / name
    done = quarvex("export", log_path, "-o", out, "--fields", ",".join(EXPORT_FIELDS), *fmt_args, *args)
    assert done.returncode == 0, done.stderr
    assert done.stderr == f"wrote {len(indices)} events to {out}\n"
    assert read_back(out, fmt) == export_expected(log_path, indices)
    assert [p.name for p in tmp_path.iterdir()] == [name]  # no temporary file left beside it


@needs_export
@pytest.mark.parametrize("tz, offset", [("UTC", 0), ("-05:30", -19800), ("Europe/Berlin", 3600)])
def test_export_procmon_csv(log_path, tmp_path, tz, offset):
    out = tmp_path / "timeline.csv"
    ok("export", log_path, "-o", out, "--format", "procmon-csv", "--tz", tz, "--include", "pid", "is", "7000")
    raw = out.read_bytes()
    assert raw.startswith(b"\xef\xbb\xbf") and b"\r\n" in raw
    rows = list(csv.reader(io.StringIO(raw[3:].decode("utf-8"), newline="")))
    assert rows[0] == ["Time of Day", "Process Name", "PID", "Operation", "Path", "Result", "Detail"]
    with open_log(log_path) as log:
        indices = log.filter(["pid", "==", 7000])
    expected = [[time_of_day(known_time(r["event_index"]), offset), r["process_name"], str(r["pid"]),
                 r["operation"], r["path"], r["result"], ", ".join(f"{k}: {v}" for k, v in r["detail"].items())]
                for r in batch(log_path, indices)]
    assert rows[1:] == expected


@needs_export
def test_export_procmon_csv_with_chosen_columns_and_a_24_hour_comma_locale(log_path, tmp_path):
    out = tmp_path / "Logfile.CSV"
    ok("export", log_path, "-o", out, "-f", "procmon-csv", "--tz", "+02:00", "--time-format", "24h",
       "--decimal-separator", ",", "--columns", "Sequence,Date & Time,Time of Day", "--columns",
       "PID,Detail,Duration,Architecture", "--include", "Detail", "contains", "Length: 4096")
    raw = out.read_bytes()
    assert raw.startswith(b'\xef\xbb\xbf"Sequence","Date & Time","Time of Day","PID","Detail","Duration",'
                          b'"Architecture"\r\n')
    rows = list(csv.reader(io.StringIO(raw[3:].decode("utf-8"), newline="")))[1:]
    fields = ("pid", "detail_text", "duration", "is_64_bit")
    with open_log(log_path) as log:
        expected = []
        for r in log.read(log.filter(["detail_text", "regex", "Length: 4096"]), list(fields)):
            seconds, ticks = divmod(known_time(r["event_index"]) - varied_log.T0 + 7200 * 10**7, 10**7)
            clock = f"{seconds // 3600 % 24:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d},{ticks:07d}"
            day = 1 + seconds // 86400  # T0 is the midnight starting 2024-01-01
            expected.append([str(r["event_index"]), f"1/{day}/2024 {clock}", clock, str(r["pid"]), r["detail_text"],
                             r["duration"].replace(".", ","), "64-bit" if r["is_64_bit"] else "32-bit"])
    assert rows == expected and len(rows) > 3
    assert any(r[4].startswith("Offset: ") for r in rows) and any("," in r[5] for r in rows)


@needs_export
def test_parquet_to_stdout(log_path):
    pq = pytest.importorskip("pyarrow.parquet")
    raw = subprocess.run([*COMMAND, "export", log_path, "-o", "-", "--format", "parquet", "--fields", "pid"],
                         capture_output=True, timeout=120, check=True).stdout
    table = pq.read_table(io.BytesIO(raw))
    assert table.column("pid").to_pylist() == [r["pid"] for r in batch(log_path, fields=("pid",))]


@needs_export
def test_export_to_stdout_and_events_in_file_formats_agree(log_path, tmp_path):
    out = tmp_path / "a.jsonl"
    ok("export", log_path, "-o", out, "--include", "operation", "is", "ReadFile")
    assert ok("export", log_path, "-o", "-", "--format", "jsonl", "--include", "operation", "is", "ReadFile") == \
        out.read_text(encoding="utf-8")
    assert ok("events", log_path, "--include", "operation", "is", "ReadFile") == out.read_text(encoding="utf-8")


@needs_export
def test_parquet_export_answers_duckdb(log_path, tmp_path):
    duckdb = pytest.importorskip("duckdb")
    out = tmp_path / "events.parquet"
    ok("export", log_path, "-o", out)
    rows = batch(log_path, fields=("process_name", "result"))
    counted = duckdb.sql(f"SELECT process_name, count(*) AS n FROM '{out}' WHERE result <> 'SUCCESS' "
                         f"GROUP BY 1 ORDER BY 1").fetchall()
    by_name = {}
    for r in rows:
        if r["result"] != "SUCCESS":
            by_name[r["process_name"]] = by_name.get(r["process_name"], 0) + 1
    assert counted == sorted(by_name.items())


@needs_export
@pytest.mark.parametrize("args, words", [
    (["-o", "{dir}/x.csv", "--format", "procmon-csv", "--fields", "pid"], "choose them with --columns"),
    (["-o", "{dir}/no/such/folder/x.csv"], "no such directory"),
    (["-o", "{dir}/x.csv", "--fields", "pid,colour"], "bad field 'colour'"),
    (["-o", "{dir}", "--format", "csv"], "is a directory"),
    (["-o", "{dir}/x.csv", "--format", "procmon-csv", "--columns", "Time of Day,Colour"],
     "--columns: unknown column 'Colour'; the capturing tool's columns are: Date & Time, Time of Day,"),
    (["-o", "{dir}/x.csv", "--format", "procmon-csv", "--columns", "PID,Relative Time"],
     "'Relative Time' cannot be written"),
    (["-o", "{dir}/x.csv", "--format", "procmon-csv", "--columns", "PID,pid"], "'PID' is given twice"),
    (["-o", "{dir}/x.csv", "--time-format", "24h", "--decimal-separator", ","],
     "--time-format, --decimal-separator applies to procmon-csv only, not csv"),
    (["-o", "{dir}/x.jsonl", "--columns", "PID"], "--columns applies to procmon-csv only, not jsonl"),
    (["-o", "{dir}/x.csv", "--format", "procmon-csv", "--time-format", "13h"], "'13h' is not one of"),
])
def test_export_refusals(log_path, tmp_path, args, words):
    done = quarvex("export", log_path, *(a.replace("{dir}", str(tmp_path)) for a in args))
    assert done.returncode == 2 and "Traceback" not in done.stderr
    assert len(done.stderr.splitlines()) == 1 and words in done.stderr
    assert list(tmp_path.iterdir()) == []


@needs_export
def test_sql_over_events_and_processes(log_path):
    pytest.importorskip("duckdb")
    query = ("SELECT p.command_line, count(*) AS n, min(e.timestamp) AS first, max(e.duration) AS longest "
             "FROM events e JOIN processes p USING (process_index) GROUP BY 1 ORDER BY 1")
    got = jsonl(ok("sql", log_path, query, "--tz", "+01:00", "--format", "jsonl"))
    rows = batch(log_path, fields=("command_line", "duration"))
    expected = {}
    for r in rows:
        e = expected.setdefault(r["command_line"], {"command_line": r["command_line"], "n": 0,
                                                    "first": format_time(known_time(r["event_index"]), 3600),
                                                    "longest": 0.0})
        e["n"] += 1
        e["longest"] = max(e["longest"], float(r["duration"]))
    assert got == [expected[k] for k in sorted(expected)]


@needs_export
def test_sql_sees_only_the_selected_events(log_path):
    pytest.importorskip("duckdb")
    out = ok("sql", log_path, "SELECT event_index FROM events ORDER BY 1", "--include", "tid", "less than", "102",
             "--format", "csv")
    with open_log(log_path) as log:
        expected = log.filter(build_filter([("tid", "less than", 102)]))
    assert [int(r["event_index"]) for r in csv.DictReader(io.StringIO(out))] == expected


@needs_export
def test_sql_errors_are_one_line(log_path):
    pytest.importorskip("duckdb")
    done = quarvex("sql", log_path, "SELECT nonsense FROM events")
    assert done.returncode == 2 and done.stdout == "" and "Traceback" not in done.stderr
    assert len(done.stderr.splitlines()) == 1 and "nonsense" in done.stderr


@pytest.mark.parametrize("stamps, first, last, ordered", [
    ([10, 20, 20, 30], 10, 30, True),
    ([10, 30, 20], 10, 30, False),
    # "no time" (at or before 1970) counts as before every time: fine first, not later
    ([None, None, 10, 20], 10, 20, True),
    ([10, None, 20], 10, 20, False),
    ([None], None, None, True),
    ([], None, None, True),
])
@pytest.mark.parametrize("columnar", [False, True])
def test_info_time_facts_by_either_read(write_log, stamps, first, last, ordered, columnar):
    from quarvex_reader.cli import common, info

    if columnar:
        pytest.importorskip("pyarrow")
    base = filetime(1_700_000_000)
    log = PmlLog()
    log.add_process(pid=4, process_name="System")
    for s in stamps:
        log.add_event(Event(event_class=1, operation=0, timestamp=EPOCH_AS_FILETIME if s is None else base + s))
    # Several reads in one call, so that order across the seams is checked too.
    info._BATCH, saved = 2, info._BATCH
    try:
        with open_log(write_log(log)) as opened:
            facts = info.time_facts(common.Session(opened, None, True), columnar=columnar)
    finally:
        info._BATCH = saved
    assert facts == {"first": None if first is None else base + first,
                     "last": None if last is None else base + last, "time_ordered": ordered}


@needs_export
def test_damaged_events_are_a_one_line_warning(tmp_path):
    built = varied_log.build(10).build()
    built.set_offset_entry(3, offset=10**9)  # event 3's record lies beyond the file
    path = built.write(tmp_path / "damaged.pml")
    out = tmp_path / "out.jsonl"
    done = quarvex("export", path, "-o", out)
    assert done.returncode == 0, done.stderr
    warning, wrote = done.stderr.splitlines()
    assert warning.startswith("quarvex: warning: ") and "damaged" in warning
    assert wrote == f"wrote 10 events (1 damaged) to {out}"
    rows = jsonl(out.read_text())
    assert [r["event_index"] for r in rows] == list(range(10))
    assert rows[3]["pid"] is None and rows[4]["pid"] == 4


@pytest.mark.parametrize("command, started", [
    # A pattern slow to try on every detail text, matching none: the bar is
    # up while the filter runs.
    (["events", "{log}", "--filter", '["detail", "regex", "(a|b|c|d)*x+y$"]'], (b"Filtering", b"Writing")),
    # As soon as the bar is drawn, DuckDB is pulling the events through our
    # reader (on a quiet machine the whole load can end before a second chunk
    # is counted, so the first drawing of the bar is the signal). The query
    # uses the costly column, so that it is read at all.
    pytest.param(["sql", "{log}", "SELECT count(*) FROM events WHERE detail_text LIKE '%no such text%'",
                  "--fields", "detail,detail_text"],
                 (b"/300000", b"65536/"), marks=needs_export),
])
def test_ctrl_c_while_the_bar_is_up(big_log, command, started):
    # stderr on a terminal, so that the progress line says when work has begun.
    import pty

    if command[0] == "sql":
        pytest.importorskip("duckdb")
    master, slave = pty.openpty()
    child = subprocess.Popen([*COMMAND, *(a.replace("{log}", big_log) for a in command)],
                             stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    try:
        seen = b""
        while not any(word in seen for word in started):
            seen += os.read(master, 4096)  # EIO if the command has ended already
        interrupt(child)
        status = child.wait(timeout=60)
        rest = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            rest += chunk
    finally:
        os.close(master)
    out = child.stdout.read()
    child.stdout.close()
    assert status == 130
    assert out == b""
    assert b"Traceback" not in rest and b"rror" not in rest


@pytest.mark.parametrize("args", [[], ["--help"], ["-h"]])
def test_bare_command_and_help_show_every_subcommand(args):
    out = ok(*args)
    assert out.startswith("Usage: quarvex")
    for name in ("info", "ps", "tree", "events", "export", "sql"):
        assert f"\n  {name} " in out


@pytest.mark.parametrize("name", ["info", "ps", "tree", "events", "export", "sql"])
def test_subcommand_help(name):
    out = ok(name, "--help")
    assert out.startswith(f"Usage: quarvex {name}")
    if name in ("events", "export", "sql"):
        assert "--include FIELD RELATION VALUE" in out and "--tz ZONE" in out


@pytest.mark.parametrize("tz", ["UTC", "+03:00"])
def test_filter_tree_times_with_a_zone_are_exact(log_path, tz):
    # 02:00:10 at +02:00 is 00:00:10 UTC, ten seconds after the first event,
    # whatever zone the reader shows times in.
    tree = '{"AND": [["timestamp", ">=", "2024-01-01T02:00:10+02:00"], ["Date", "<=", "2024-01-01T00:00:20Z"]]}'
    rows = jsonl(ok("events", log_path, "--filter", tree, "--tz", tz, "--fields", "pid"))
    expected = [i for i in range(N_EVENTS) if 10 * 10**7 <= i * varied_log.STEP <= 20 * 10**7]
    assert [r["event_index"] for r in rows] == expected


def test_recover_reads_what_a_cut_capture_holds(tmp_path):
    built = varied_log.build(20).build()
    start, length = built.region("events")
    path = built.truncate(start + length // 2).write(tmp_path / "cut.pml")  # cut inside the events

    refused = quarvex("info", path)
    assert refused.returncode == 2 and len(refused.stderr.splitlines()) == 1
    assert "not a readable PML log" in refused.stderr and "--recover" in refused.stderr

    done = quarvex("info", "--json", "--recover", path)
    assert done.returncode == 0
    facts = json.loads(done.stdout)
    # Whole records up to the cut: the events that end before it.
    whole = sum(1 for off in built.event_offsets[1:] if off <= start + length // 2)
    assert facts["events"] == facts["recovery"]["events_found"] == whole
    assert facts["first_event"] == format_time(varied_log.T0)
    (warning,) = done.stderr.splitlines()
    assert warning.startswith("quarvex: warning: recovered ") and "of 20 events" in warning
    rows = jsonl(ok("events", path, "--recover", "--fields", "operation"))
    assert [r["operation"] for r in rows] == [r["operation"] for r in batch(
        str(varied_log.build(20).write(tmp_path / "whole.pml")), range(whole), ("operation",))]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("args", [["events"], ["ps", "--format", "csv"], ["export", "-o", "-", "--format", "csv"]])
def test_a_full_disk_is_one_line_with_status_1(log_path, args):
    with open("/dev/full", "w") as full:
        done = subprocess.run([*COMMAND, args[0], log_path, *args[1:]], stdout=full, stderr=subprocess.PIPE,
                              text=True, timeout=120)
    assert done.returncode == 1
    assert done.stderr.splitlines() == ["quarvex: error: [Errno 28] No space left on device"]


@pytest.mark.parametrize("missing", ["duckdb", "pyarrow"])
def test_sql_without_its_extra_says_what_to_install(log_path, tmp_path, missing):
    # A package of that name that fails to import stands for one not installed.
    blocker = tmp_path / missing
    blocker.mkdir()
    (blocker / "__init__.py").write_text(f"raise ImportError('No module named {missing}')\n")
    env = {"PYTHONPATH": os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")])}
    done = quarvex("sql", log_path, "SELECT 1", env=env)
    assert done.returncode == 2 and done.stdout == ""
    name = "DuckDB" if missing == "duckdb" else "pyarrow"
    assert done.stderr.splitlines() == [f"quarvex: error: the sql command needs {name}: "
                                        "pip install 'quarvex_reader[sql]'"]


@needs_export
def test_parquet_without_pyarrow_says_what_to_install(log_path, tmp_path):
    blocker = tmp_path / "lib" / "pyarrow"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('No module named pyarrow')\n")
    out = tmp_path / "out" / "x.parquet"
    out.parent.mkdir()
    done = quarvex("export", log_path, "-o", out, env={"PYTHONPATH": str(tmp_path / "lib")})
    assert done.returncode == 2 and "Traceback" not in done.stderr
    (line,) = done.stderr.splitlines()
    assert line.startswith("quarvex: error: ") and "pip install" in line and "arrow" in line
    assert list(out.parent.iterdir()) == []

"""The bulk paths where they used to fail a user: an export over its own
capture, sql on a capture without processes, damaged events that vanished
from counts and summaries without a word, tracebacks for bad arguments,
named pipes among captures, and durations of pending operations."""

import json
import os
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

import varied_log
from quarvex_reader import open_log
from quarvex_reader.export import OutputIsInputError, write_export
from quarvex_reader.log import QuarvexDamagedEventsWarning
from quarvex_reader.testing import Event, PmlLog

SCRIPT = Path(sys.executable).with_name("quarvex")
COMMAND = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "quarvex_reader"]


def quarvex(*args, timeout=120):
    return subprocess.run([*COMMAND, *map(str, args)], capture_output=True, text=True, timeout=timeout)


def refused(done, *words):
    """One line on stderr, exit 2, no traceback."""
    assert done.returncode == 2, done.stderr
    assert "Traceback" not in done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("quarvex: error: "), done.stderr
    for word in words:
        assert word in lines[0], lines[0]
    return lines[0]


@pytest.fixture
def capture(tmp_path):
    return varied_log.build(40).write(tmp_path / "x.pml")


@pytest.fixture
def damaged(tmp_path):
    """Nine events, the fifth with its record outside the file."""
    built = varied_log.build(9).build()
    built.set_offset_entry(4, offset=len(built.data) + 100)
    return built.write(tmp_path / "damaged.pml")


# -- an export over its own capture --------------------------------------------

@pytest.mark.parametrize("fmt", ["csv", "jsonl", "procmon-csv", "pml", "timeline-jsonl", "sysmon-jsonl"])
@pytest.mark.parametrize("name", ["same", "link", "hard link", "dotted"])
def test_an_export_onto_its_own_capture_is_refused_and_the_capture_kept(capture, tmp_path, fmt, name):
    original = capture.read_bytes()
    dest = {"same": capture, "dotted": tmp_path / "." / "x.pml", "link": tmp_path / "link.pml",
            "hard link": tmp_path / "hard.pml"}[name]
    if name == "link":
        dest.symlink_to(capture)
    elif name == "hard link":
        os.link(capture, dest)
    refused(quarvex("export", capture, "-o", dest, "-f", fmt), str(dest), "capture being read")
    with open_log(capture) as log:
        with pytest.raises(OutputIsInputError, match="dest"):
            write_export(log, dest, fmt)
        with open(capture, "r+b") as stream, pytest.raises(OutputIsInputError):
            write_export(log, stream, fmt)
        assert isinstance(OutputIsInputError("x"), ValueError)
    assert capture.read_bytes() == original


def test_stdout_redirected_onto_the_capture_is_refused(capture):
    original = capture.read_bytes()
    with open(capture, "ab") as out:
        done = subprocess.run([*COMMAND, "export", str(capture), "-o", "-", "-f", "csv"], stdout=out,
                              stderr=subprocess.PIPE, text=True, timeout=60)
    refused(done, "capture being read")
    assert capture.read_bytes() == original


# -- sql -------------------------------------------------------------------------

def test_sql_on_a_capture_without_processes(tmp_path):
    pytest.importorskip("duckdb")
    log = PmlLog()
    log.add_event(Event(event_class=3, operation=20, details=b"\0" * 8))
    path = log.write(tmp_path / "bare.pml")
    done = quarvex("sql", path, "SELECT count(*) AS n, (SELECT count(*) FROM processes) AS p, "
                                "(SELECT count(*) FROM information_schema.columns WHERE table_name = 'processes') "
                                "AS c FROM events", "-f", "jsonl")
    assert done.returncode == 0, done.stderr
    row = json.loads(done.stdout)
    assert (row["n"], row["p"]) == (1, 0) and row["c"] > 10


@pytest.mark.parametrize("query", ["", "   "])
def test_sql_refuses_an_empty_query(capture, query):
    refused(quarvex("sql", capture, query), "empty")


def test_sql_takes_recover(tmp_path):
    pytest.importorskip("duckdb")
    built = varied_log.build(20).build()
    built.set_header("events_offsets_array_offset", len(built.data) + 10)  # an ordinary open refuses this
    path = built.write(tmp_path / "cut.pml")
    assert quarvex("sql", path, "SELECT count(*) AS n FROM events").returncode == 2
    done = quarvex("sql", path, "SELECT count(*) AS n FROM events", "--recover", "-f", "jsonl")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {"n": 20}


# -- damaged events are counted, never silently dropped --------------------------

def _warned(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [w.message for w in caught if isinstance(w.message, QuarvexDamagedEventsWarning)]


@pytest.mark.parametrize("call", [
    lambda log: log.count(["operation"]),
    lambda log: log.count(["pid"], indices=[3, 4, 5]),
    lambda log: log.summary("file"),
    lambda log: log.summary("process"),
    lambda log: log.summary_arrow("registry"),
])
def test_counts_and_summaries_say_how_many_damaged_events_they_left_out(damaged, call):
    with open_log(damaged) as log:
        _, found = _warned(lambda: call(log))
        assert [w.damaged for w in found] == [1]
        assert "left out" in str(found[0])
        # A selection without the damaged event is not warned about.
        _, none = _warned(lambda: log.count(["pid"], indices=[0, 1, 2]))
        assert none == []


def test_count_totals_and_the_warning_add_up_to_the_selection(damaged):
    with open_log(damaged) as log:
        rows, found = _warned(lambda: log.count(["operation"]))
        assert sum(r["count"] for r in rows) + found[0].damaged == log.event_count


@pytest.mark.parametrize("args", [
    ["count", "{log}", "operation"],
    ["summary", "file", "{log}"],
    ["sql", "{log}", "SELECT count(*) FROM events"],
])
def test_the_command_line_warns_about_damaged_events(damaged, args):
    if args[0] == "sql":
        pytest.importorskip("duckdb")
    done = quarvex(*[a.replace("{log}", str(damaged)) for a in args])
    assert done.returncode == 0, done.stderr
    assert "quarvex: warning: 1 damaged event could not be read" in done.stderr


def test_rows_of_many_captures_name_their_damaged_events(damaged):
    pytest.importorskip("pyarrow")
    from quarvex_reader.captures import DAMAGED_EVENT, read_captures

    counted = []
    table = read_captures([str(damaged)], ["event_index", "pid"], on_damaged=counted.append).read_all()
    assert counted == [1] and table.num_rows == 9
    from quarvex_reader.captures import Piece, read_piece

    piece = read_piece(Piece(str(damaged), 0, 9, 9), ["event_index", "pid"])
    errors = dict(zip(piece.column("event_index").to_pylist(), piece.column("error").to_pylist()))
    assert errors == {i: (DAMAGED_EVENT if i == 4 else None) for i in range(9)}


def test_dask_reads_stacks_and_marks_damaged_rows(damaged):
    pytest.importorskip("dask.dataframe")
    from quarvex_reader.captures import DAMAGED_EVENT
    from quarvex_reader.dask import read_pml

    frame = read_pml(str(damaged), fields=["pid", "stack"]).compute()
    assert list(frame["error"].fillna("")) == ["" if i != 4 else DAMAGED_EVENT for i in range(9)]
    with open_log(damaged) as log:
        expected = [row["stack"] for row in _warned(lambda: log.read(range(9), ["stack"]))[0]]
    assert [None if i == 4 else tuple(s) for i, s in enumerate(frame["stack"])] == \
        [None if s is None else tuple(s) for s in expected]


# -- tracebacks for bad arguments --------------------------------------------------

def _nested_not(depth):
    text = '["pid", "==", 4]'
    for _ in range(depth):
        text = '{"NOT": ' + text + "}"
    return text


@pytest.mark.parametrize("args, words", [
    (["events", "{log}", "--filter", "[1,2,3]"], ["bad filter"]),
    (["events", "{log}", "--filter", '["pid","==",null]'], ["bad filter"]),
    (["events", "{log}", "--filter", _nested_not(1000)], ["nested deeper"]),
    (["events", "{log}", "--filter", _nested_not(5000)], ["nested deeper"]),
    (["stack", "{log}", "1180591620717411303424"], ["1180591620717411303424"]),
    (["stack", "{log}", "-1"], []),
])
def test_bad_arguments_are_one_line_with_status_2(capture, args, words):
    done = quarvex(*[a.replace("{log}", str(capture)) for a in args])
    refused(done, *words)


@pytest.mark.parametrize("depth", [990, 991])
def test_a_deep_tree_within_the_limit_still_runs(capture, depth):
    # The command line's own walks of the tree used to overflow Python's
    # stack here, short of the reader's 1,000 levels.
    done = quarvex("events", capture, "--filter", _nested_not(depth), "-f", "jsonl")
    assert done.returncode == 0, done.stderr
    with open_log(capture) as log:
        pid_is_4 = len(log.filter(["pid", "==", 4]))
        assert 0 < pid_is_4 < log.event_count
        expected = log.event_count - pid_is_4 if depth % 2 else pid_is_4
    assert len(done.stdout.splitlines()) == expected


# -- named pipes among captures ------------------------------------------------------

def test_a_named_pipe_among_captures_is_left_out_not_waited_on(capture, tmp_path):
    folder = tmp_path / "cases"
    folder.mkdir()
    os.link(capture, folder / "a.pml")
    os.mkfifo(folder / "b.pml")
    from quarvex_reader.captures import read_header

    header = read_header(folder / "b.pml")
    assert "a FIFO, not a regular file" in header.problem
    if pytest.importorskip("duckdb"):
        done = quarvex("sql", folder, "SELECT count(*) AS n FROM events", "-f", "jsonl", timeout=60)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == {"n": 40}
        assert "b.pml" in done.stderr and "FIFO" in done.stderr


# -- durations of pending operations ----------------------------------------------------

def test_the_file_summary_counts_only_the_durations_the_events_show(tmp_path):
    log = PmlLog()
    log.add_process(process_index=1, pid=10, process_name="a.exe")
    for result, ticks in [(0, 1000), (0x103, 5000), (0xC0000022, 200)]:  # 0x103: still pending
        log.add_event(Event(process_index=1, event_class=3, operation=20, result=result, duration=ticks))
    with open_log(log.write(tmp_path / "p.pml")) as opened:
        shown = [r["duration"] for r in opened.read(range(3), ["duration"])]
        rows = opened.summary("file")
    assert shown == ["0.0001000", "", "0.0000200"]
    assert [r["duration_ticks"] for r in rows] == [1200]


@pytest.mark.parametrize("command", [["report", "{x}", "-o", "{x}"], ["diff", "{a}", "{x}", "-o", "{x}"]])
def test_report_and_diff_refuse_to_write_over_a_capture(capture, tmp_path, command):
    other = varied_log.build(10).write(tmp_path / "a.pml")
    original = capture.read_bytes()
    args = [a.replace("{x}", str(capture)).replace("{a}", str(other)) for a in command]
    refused(quarvex(*args), "destroy it")
    assert capture.read_bytes() == original

"""quarvex count, summary and stack through the console script, against
answers worked out from batch reads; --recover on cut captures."""

import csv
import io
import json
import os
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

from analysis_logs import random_log
from quarvex_reader import open_log
from test_counts_and_summaries import (expected_file_summary, expected_network_summary,
                                       expected_registry_summary, without_zeros)

QUARVEX = str(Path(sys.executable).with_name("quarvex"))


def quarvex(*args):
    env = dict(os.environ, COLUMNS="200")
    return subprocess.run([QUARVEX, *map(str, args)], capture_output=True, text=True, env=env, timeout=120)


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "capture.pml"
    random_log(21, n_events=300).write(path)
    with open_log(path) as log:
        rows = log.read(range(log.event_count), ["operation", "process_name", "result", "event_class", "path",
                                                 "duration", "detail"])
    return path, rows


def jsonl(text):
    return [json.loads(line) for line in text.splitlines()]


@pytest.mark.parametrize("fields", [["operation"], ["process_name", "result"]])
def test_count_as_json_lines_and_csv(capture, fields):
    path, rows = capture
    expected = Counter(tuple(r[f] for f in fields) for r in rows)
    done = quarvex("count", path, *fields, "-f", "jsonl")
    assert done.returncode == 0, done.stderr
    got = jsonl(done.stdout)
    assert {tuple(r[f] for f in fields): r["count"] for r in got} == dict(expected)
    assert [r["count"] for r in got] == sorted((r["count"] for r in got), reverse=True)
    as_csv = list(csv.DictReader(io.StringIO(quarvex("count", path, *fields, "-f", "csv").stdout)))
    assert [{**r, "count": str(r["count"])} for r in got] == as_csv


def test_count_table_names_its_columns(capture):
    path, rows = capture
    done = quarvex("count", path, "operation", "-f", "table")
    assert done.returncode == 0
    assert "operation" in done.stdout and f"{len(rows)} events" in done.stdout


def test_count_with_include_rules_sees_only_the_selection(capture):
    path, rows = capture
    expected = Counter(r["operation"] for r in rows if r["process_name"] == "svchost.exe")
    done = quarvex("count", path, "operation", "--include", "process_name", "is", "svchost.exe", "-f", "jsonl")
    assert {r["operation"]: r["count"] for r in jsonl(done.stdout)} == dict(expected)


@pytest.mark.parametrize("kind, expect, key", [
    ("file", expected_file_summary, lambda r: r["path"]),
    ("registry", expected_registry_summary, lambda r: r["path"]),
    ("network", expected_network_summary, lambda r: (r["path"], r["protocol"])),
])
def test_summaries_as_json_lines(capture, kind, expect, key):
    path, rows = capture
    done = quarvex("summary", kind, path, "-f", "jsonl")
    assert done.returncode == 0, done.stderr
    got = jsonl(done.stdout)
    assert {key(r): without_zeros({k: v for k, v in r.items() if k not in ("path", "protocol")}) for r in got} == \
        {k: without_zeros(v) for k, v in expect(rows).items()}
    assert [r["total"] for r in got] == sorted((r["total"] for r in got), reverse=True)


def test_process_summary_names_children_in_csv(capture):
    path, _ = capture
    done = quarvex("summary", "process", path, "-f", "csv")
    rows = {r["process_index"]: r for r in csv.DictReader(io.StringIO(done.stdout))}
    # svchost.exe (index 10) is the parent of 11, which is svchost.exe too.
    assert "svchost.exe (104)" in rows["10"]["children"]
    assert rows["10"]["first_event"].endswith("+00:00")


def test_stack_lists_frames_with_module_paths(capture):
    path, _ = capture
    with open_log(path) as log:
        index = next(i for i in range(log.event_count) if log.stack(i))
        frames = log.stack(index)
    done = quarvex("stack", path, index, "-f", "jsonl")
    assert done.returncode == 0, done.stderr
    assert [(r["frame"], r["text"], r["module_path"]) for r in jsonl(done.stdout)] == \
        [(n, f["text"], f["module_path"]) for n, f in enumerate(frames)]


@pytest.mark.parametrize("fmt, stdout, stderr", [
    ("table", "event 0 has no stack frames\n", ""),
    # Piped formats keep their own shape; the note goes beside them.
    ("csv", "frame,address,text,module_path\n", "event 0 has no stack frames\n"),
    ("jsonl", "", "event 0 has no stack frames\n"),
])
def test_stack_of_an_event_without_frames_says_so(tmp_path, fmt, stdout, stderr):
    from quarvex_reader.testing import Event, PmlLog

    log = PmlLog()
    log.add_process(process_index=0, pid=4, process_name="System")
    log.add_event(Event(process_index=0, event_class=1, operation=3, stacktrace=[]))
    log.add_event(Event(process_index=0, event_class=1, operation=3, stacktrace=[0x1234]))
    path = tmp_path / "frames.pml"
    log.build().write(path)
    done = quarvex("stack", path, 0, "-f", fmt)
    assert (done.returncode, done.stdout, done.stderr) == (0, stdout, stderr)
    # An event with frames gets no such note.
    framed = quarvex("stack", path, 1, "-f", fmt)
    assert framed.returncode == 0 and "0x1234" in framed.stdout and "no stack frames" not in framed.stderr


@pytest.mark.parametrize("args, message", [
    (["count", "{log}", "nonsense"], "bad field: Unknown field: 'nonsense'"),
    (["count", "{log}"], "Missing argument"),
    (["summary", "files", "{log}"], "Invalid value"),
    (["stack", "{log}", "100000"], "event index 100000 out of range"),
    (["count", "{log}", "operation", "--filter", "[\"pid\", \"==\"]"], "bad filter"),
])
def test_user_errors_are_one_line_with_status_2(capture, args, message):
    path, _ = capture
    done = quarvex(*[a.format(log=path) for a in args])
    assert done.returncode == 2
    assert done.stdout == ""
    assert len(done.stderr.strip().splitlines()) == 1 and message in done.stderr


@pytest.mark.parametrize("command", [["count", "{log}", "operation"], ["summary", "process", "{log}"],
                                     ["stack", "{log}", "0"]])
def test_a_cut_capture_is_refused_with_a_hint_and_read_with_recover(tmp_path, command):
    built = random_log(22, n_events=80).build()
    cut = built.region("events")[0] + built.region("events")[1] // 2
    path = tmp_path / "cut.pml"
    path.write_bytes(bytes(built.data[:cut]))
    args = [a.format(log=path) for a in command]
    refused = quarvex(*args)
    assert refused.returncode == 2
    assert "Event offsets array extends beyond file." in refused.stderr and "--recover" in refused.stderr
    done = quarvex(*args, "--recover", "-f", "jsonl")
    assert done.returncode == 0, done.stderr
    whole = sum(1 for end in built.event_offsets[1:] + [sum(built.region("events"))] if end <= cut)
    (warning,) = done.stderr.splitlines()
    assert f"recovered {whole} of 80 events; the walk stopped at byte " in warning
    assert warning.endswith("tables missing: strings table, process table, host and port tables")
    if command[0] == "count":
        assert sum(r["count"] for r in jsonl(done.stdout)) == whole

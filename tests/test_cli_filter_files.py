"""--filter-file and `quarvex rules show` as a user runs them: the installed
console script in a child process. A saved filter selects what the same
rules typed as --include/--exclude select, in every command that takes
rules; a bad file is one line and exit status 2."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import varied_log
from quarvex_reader import filterfiles as ff
from quarvex_reader import open_log
from quarvex_reader.rules import build_filter

SCRIPT = Path(sys.executable).with_name("quarvex")
COMMAND = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "quarvex_reader"]
N_EVENTS = 60

INCLUDE = [("process_name", "is", "cmd.exe"), ("process_name", "is", "svchost.exe"),
           ("path", "contains", "Temp")]
EXCLUDE = [("result", "is", "ACCESS DENIED")]


def quarvex(*args):
    env = {k: v for k, v in os.environ.items() if k != "QUARVEX_TZ"}
    return subprocess.run([*COMMAND, *map(str, args)], capture_output=True, text=True, timeout=120, env=env)


def ok(*args):
    done = quarvex(*args)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    return done.stdout


def jsonl(text):
    return [json.loads(line) for line in text.splitlines()]


def typed(rules, flag):
    return [arg for rule in rules for arg in (flag, *rule)]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cli-ff")
    log = str(varied_log.build(N_EVENTS).write(folder / "varied.pml"))
    saved = folder / "hunt.PMF"
    ff.write_pmf(saved, [(*r, True) for r in INCLUDE] + [(*r, False) for r in EXCLUDE])
    return log, saved, folder


def expected_indices(log_path, include=INCLUDE, exclude=EXCLUDE):
    with open_log(log_path) as log:
        return log.filter(build_filter(include, exclude))


def test_events_with_a_saved_filter_equal_the_typed_rules(files):
    log, saved, _ = files
    by_file = ok("events", log, "--filter-file", saved, "--fields", "process_name,path,result")
    by_rules = ok("events", log, *typed(INCLUDE, "--include"), *typed(EXCLUDE, "--exclude"),
                  "--fields", "process_name,path,result")
    assert by_file == by_rules
    assert [r["event_index"] for r in jsonl(by_file)] == expected_indices(log) != []


def test_files_and_typed_rules_combine(files):
    log, saved, folder = files
    other = folder / "more.pmc"
    ff.write_pmc(other, [("operation", "is", "RegOpenKey", False)], highlight_rules=[("pid", "is", "4")])
    out = ok("events", log, "--filter-file", saved, "--filter-file", other, "--exclude", "pid", "is", "7001",
             "--include", "process_name", "is", "System")
    include = INCLUDE + [("process_name", "is", "System")]
    exclude = EXCLUDE + [("operation", "is", "RegOpenKey"), ("pid", "is", "7001")]
    assert [r["event_index"] for r in jsonl(out)] == expected_indices(log, include, exclude) != []


@pytest.mark.parametrize("command", [
    ["count", "{log}", "process_name"],
    ["summary", "file", "{log}"],
    ["export", "{log}", "-o", "-", "--format", "jsonl", "--fields", "pid"],
    ["sql", "{log}", "SELECT event_index FROM events ORDER BY 1", "--format", "jsonl"],
])
def test_every_command_over_events_takes_filter_files(files, command):
    log, saved, _ = files
    args = [a.replace("{log}", log) for a in command]
    assert ok(*args, "--filter-file", saved) == ok(*args, *typed(INCLUDE, "--include"),
                                                   *typed(EXCLUDE, "--exclude"))
    assert ok(*args, "--filter-file", saved) != ok(*args)


def test_the_default_preset_is_applied_only_when_named(files):
    log, _, _ = files
    everything = jsonl(ok("events", log, "--fields", "process_name"))
    quiet = jsonl(ok("events", log, "--fields", "process_name", "--filter-file", "default"))
    assert len(everything) == N_EVENTS
    assert [r for r in everything if r["process_name"] != "System"] == quiet


def bad_pmf(folder):
    path = folder / "cut.pmf"
    path.write_bytes(ff.pmf_bytes([("path", "contains", "x")])[:-5])
    return path


BAD_FILES = [
    (bad_pmf, ["cut.pmf", "at byte"]),
    (lambda folder: folder / "missing.pmf", ["missing.pmf", "no such filter file"]),
    (lambda folder: folder, ["is a directory"]),
]
# Files that read well but whose rules cannot be applied.
BAD_RULES = [
    (lambda folder: (folder / "rel.pmf").write_bytes(ff.pmf_bytes([("Relative Time", "more than", "1")]))
     and folder / "rel.pmf", ["bad rule", "Relative Time"]),
    (lambda folder: (folder / "tod.pmf").write_bytes(ff.pmf_bytes([("Time of Day", "contains", "12:")]))
     and folder / "tod.pmf", ["bad rule", "time_of_day"]),
]
COMMANDS = [["events", "{log}"], ["count", "{log}", "pid"], ["fleet", "{log}"]]


@pytest.mark.parametrize("command, make, words",
                         [(c, m, w) for c in COMMANDS for m, w in BAD_FILES + BAD_RULES]
                         + [(["rules", "show"], m, w) for m, w in BAD_FILES])
def test_a_bad_filter_file_is_one_line_and_status_2(files, tmp_path, make, words, command):
    log, _, _ = files
    bad = make(tmp_path)
    args = [a.replace("{log}", log) for a in command]
    done = quarvex(*args, bad) if command[0] == "rules" else quarvex(*args, "--filter-file", bad)
    assert done.returncode == 2 and done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("quarvex: error: ")
    for word in words:
        assert word in lines[0]


def test_rules_show_lists_a_configurations_rules_and_columns(tmp_path):
    path = tmp_path / "wrapper.PMC"
    ff.write_pmc(path, [("process_name", "is", "sandbox.exe", False), ("Time of Day", "less than", "12:00:00")],
                 highlight_rules=[("path", "ends with", ".dll")], columns=["Time of Day", "Process Name", "PID"])
    rows = jsonl(ok("rules", "show", path, "--format", "jsonl"))
    assert rows == [
        {"list": "filter", "action": "Exclude", "column": "Process Name", "relation": "is", "value": "sandbox.exe",
         "field": "process_name"},
        {"list": "filter", "action": "Include", "column": "Time of Day", "relation": "less than",
         "value": "12:00:00", "field": "time_of_day"},
        {"list": "highlight", "action": "Include", "column": "Path", "relation": "ends with", "value": ".dll",
         "field": "path"}]
    table = ok("rules", "show", path, "--format", "table")
    assert "2 filter rules, 1 highlight rules" in table
    assert table.rstrip().endswith("Columns: Time of Day, Process Name, PID")


def test_rules_show_default_lists_the_preset(files):
    rows = jsonl(ok("rules", "show", "default", "--format", "jsonl"))
    assert {r["action"] for r in rows} == {"Exclude"}
    assert {"column": "Process Name", "value": "Procmon64.exe"}.items() <= rows[3].items()
    assert [r["value"] for r in rows if r["relation"] == "ends with"][:2] == ["pagefile.sys", "$Mft"]
    assert rows[-1]["column"] == "Event Class" and rows[-1]["value"] == "Profiling"


def test_filter_file_is_in_the_help_of_every_command_with_rules():
    for name in ("events", "export", "count", "summary", "sql", "fleet"):
        assert "--filter-file FILE" in ok(name, "--help"), name
    assert "\n  rules " in ok("--help")


def test_fleet_reads_filter_files(files):
    pytest.importorskip("dask.dataframe")
    from quarvex_reader.dask import read_pml

    log, saved, _ = files
    frame = read_pml([log], fields=["pid"], filter_files=[saved], events_per_partition=25)
    assert list(frame.compute(scheduler="synchronous")["event_index"]) == expected_indices(log)
    with pytest.raises(ValueError, match="days of one capture"):
        read_pml([log], filter_files=[ff.FilterFile((ff.Rule.for_column("Time of Day", "is", "00:00:01"),))])
    pytest.importorskip("distributed")
    rows = jsonl(ok("fleet", log, "--filter-file", saved, "--workers", "1", "--quiet"))
    assert [(r["capture"], r["matching"]) for r in rows] == [(log, len(expected_indices(log)))]


def test_a_saved_configuration_chooses_the_procmon_csv_columns(files):
    import csv
    import io

    log, saved, folder = files
    config = folder / "layout.PMC"
    columns = ["Sequence", "Process Name", "Operation", "Detail"]
    ff.write_pmc(config, columns=columns)
    text = ok("export", log, "-o", "-", "-f", "procmon-csv", "--config", config, "--time-format", "24h")
    rows = list(csv.reader(io.StringIO(text.lstrip("\ufeff"))))
    assert rows[0] == columns
    with open_log(log) as opened:
        expected = opened.read(range(opened.event_count), ["process_name", "operation", "detail_text"])
    assert rows[1:] == [[str(e["event_index"]), e["process_name"], e["operation"], e["detail_text"]]
                        for e in expected]


@pytest.mark.parametrize("extra, words", [
    (["--config", "{saved}"], "no column layout"),
    (["--config", "{folder}/layout.PMC", "--columns", "PID"], "give one of them"),
    (["--config", "{folder}/missing.PMC"], "missing.PMC"),
])
def test_a_configuration_that_cannot_choose_columns_is_one_line(files, extra, words):
    log, saved, folder = files
    ff.write_pmc(folder / "layout.PMC", columns=["PID"])
    args = [a.replace("{saved}", str(saved)).replace("{folder}", str(folder)) for a in extra]
    done = quarvex("export", log, "-o", "-", "-f", "procmon-csv", *args)
    assert done.returncode == 2 and "Traceback" not in done.stderr
    assert len(done.stderr.splitlines()) == 1 and words in done.stderr

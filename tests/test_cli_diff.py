"""quarvex diff, rules show default-noise, events --context and summary
network --by through the console script."""

import json
import os
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

import pytest

from analysis_logs import random_log
from diff_logs import EXPECTED_ONLY_IN_SECOND, run_log
from quarvex_reader import diff, open_log
from quarvex_reader.noise import data_text

QUARVEX = str(Path(sys.executable).with_name("quarvex"))


def quarvex(*args):
    env = dict(os.environ, COLUMNS="200")
    return subprocess.run([QUARVEX, *map(str, args)], capture_output=True, text=True, env=env, timeout=120)


def user_error(done, *words):
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("quarvex: error: "), done.stderr
    assert "Traceback" not in done.stderr
    for word in words:
        assert word in done.stderr


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("runs")
    return [str(run_log(name).write(folder / f"{name}.pml")) for name in ("baseline", "suspect")]


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    path = tmp_path_factory.mktemp("cli") / "capture.pml"
    random_log(5, n_events=200).write(path)
    return str(path)


def test_diff_json_is_the_api_answer(runs):
    done = quarvex("diff", *runs, "-f", "json")
    assert done.returncode == 0, done.stderr
    with open_log(runs[0]) as a, open_log(runs[1]) as b:
        assert json.loads(done.stdout) == a.diff(b)
    # More than one capture: each against the baseline, as a list.
    done = quarvex("diff", runs[0], runs[1], runs[0], "-f", "json", "--noise", "none")
    results = json.loads(done.stdout)
    assert [r["second"] for r in results] == [runs[1], runs[0]]
    assert diff.difference_count(results[1]) == 0


def test_diff_text_marks_each_side(runs):
    done = quarvex("diff", *runs)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:2] == [f"--- {runs[0]}", f"+++ {runs[1]}"]
    assert "- HKLM\\Software\\Vendor\\Old" in lines
    assert "+ TCP 203.0.113.7:8443" in lines


@pytest.mark.parametrize("fmt", ["md", "html"])
def test_diff_pages_are_escaped_and_self_contained(runs, tmp_path, fmt):
    out = tmp_path / f"page.{fmt}"
    done = quarvex("diff", *runs, "-f", fmt, "-o", out)
    assert done.returncode == 0 and done.stdout == ""
    page = out.read_text()
    item = EXPECTED_ONLY_IN_SECOND["files_created"][1]
    if fmt == "html":
        assert page.startswith("<!DOCTYPE html>")
        assert "<user>" not in page and item.replace("<user>", "&lt;user&gt;") in page
        assert "http" not in page and "src=" not in page and "<link" not in page
    else:
        assert f"`{item}`" in page


@pytest.mark.parametrize("args, words", [
    (["diff", "{0}"], ["OTHER"]),
    (["diff", "{0}", "missing.pml"], ["missing.pml", "no such file"]),
    (["diff", "{0}", "{1}", "--noise", "{bad}"], ["line 1", "unknown kind"]),
    (["diff", "{0}", "{1}", "--noise", "no-such-list"], ["no-such-list"]),
    (["events", "{0}", "--context", "2"], ["--context needs a selection"]),
    (["events", "{0}", "--context", "2", "--include", "pid", "is", "4", "-f", "procmon-csv"], ["--context"]),
    (["summary", "file", "{0}", "--by", "host"], ["--by"]),
    (["rules", "show"], ["--noise"]),
])
def test_user_errors_are_one_line(runs, tmp_path, args, words):
    bad = tmp_path / "bad.txt"
    bad.write_text("url example.org\n")
    done = quarvex(*(a.format(*runs, bad=bad) for a in args))
    user_error(done, *words)


def test_rules_show_default_noise(tmp_path):
    done = quarvex("rules", "show", "default-noise")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(data_text("noise-default.txt"))
    assert data_text("noise-protected.txt").strip() in done.stdout
    rows = [json.loads(line) for line in quarvex("rules", "show", "--noise", "default", "-f", "jsonl").stdout.splitlines()]
    assert {"list": "noise", "kind": "process", "pattern": "re:(^|\\\\)procmon(64a?)?\\.exe$"} in rows
    assert any(r["list"] == "protected" and r["kind"] == "registry" for r in rows)


@pytest.mark.parametrize("matches, context", [
    ([0], 2),                 # at the start of the log
    ([199], 3),               # at the end
    ([50, 53, 100], 2),       # two windows that overlap, one apart
    ([10, 11], 0),
])
def test_events_context_marks_and_bounds(capture, matches, context):
    tree = {"OR": [["event_index", "==", i] for i in matches]} if len(matches) > 1 else ["event_index", "==", matches[0]]
    done = quarvex("events", capture, "--filter", json.dumps(tree), "-C", context, "--fields", "operation",
                   "-f", "jsonl")
    assert done.returncode == 0, done.stderr
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    expected = sorted({i for m in matches for i in range(max(0, m - context), min(200, m + context + 1))})
    assert [r["event_index"] for r in rows] == expected
    assert [r["event_index"] for r in rows if r["match"]] == matches
    with open_log(capture) as log:
        assert [r["operation"] for r in rows] == [e["operation"] for e in log.read(expected, ["operation"])]


def test_events_context_table_marks_matches(capture):
    done = quarvex("events", capture, "--include", "event_index", "is", "7", "-C", "1", "--fields", "operation",
                   "-f", "table")
    assert done.returncode == 0, done.stderr
    marked = [line for line in done.stdout.splitlines() if "│ >" in line]
    assert len(marked) == 1 and " 7 " in marked[0]


def test_summary_network_by_host_and_process(capture):
    with open_log(capture) as log:
        rows = log.read(range(log.event_count), ["event_class", "operation", "path", "detail", "process_index",
                                                  "process_name"])
    hosts = defaultdict(lambda: {"sent": 0, "received": 0, "pairs": set(), "processes": set()})
    procs = defaultdict(lambda: {"sent": 0, "received": 0, "hosts": set()})
    for r in rows:
        if r["event_class"] != "Network":
            continue
        host = r["path"].split(" -> ")[1].rsplit(":", 1)[0]
        length = int(r["detail"].get("Length", 0))
        sent, received = r["operation"].endswith("Send"), r["operation"].endswith("Receive")
        for d in (hosts[host], procs[r["process_index"]]):
            d["sent"] += length if sent else 0
            d["received"] += length if received else 0
        hosts[host]["pairs"].add((r["operation"].split()[0], r["path"]))
        hosts[host]["processes"].add(r["process_name"] or "")
        procs[r["process_index"]]["hosts"].add(host)
    by_host = [json.loads(line) for line in quarvex("summary", "network", capture, "--by", "host", "-f",
                                                   "jsonl").stdout.splitlines()]
    assert {r["host"]: (r["bytes_sent"], r["bytes_received"], r["connections"], sorted(r["processes"]))
            for r in by_host} == {h: (d["sent"], d["received"], len(d["pairs"]), sorted(d["processes"]))
                                  for h, d in hosts.items()}
    by_process = [json.loads(line) for line in quarvex("summary", "network", capture, "--by", "process", "-f",
                                                      "jsonl").stdout.splitlines()]
    assert {r["process_index"]: (r["bytes_sent"], r["bytes_received"], sorted(r["hosts"])) for r in by_process} == \
        {i: (d["sent"], d["received"], sorted(d["hosts"])) for i, d in procs.items()}
    totals = [r["bytes_sent"] + r["bytes_received"] for r in by_host]
    assert totals == sorted(totals, reverse=True)


def test_strict_comparisons_and_the_everything_warning(capture):
    done = quarvex("count", capture, "operation", "--filter", '{"AND": [["event_index", ">", 10], '
                   '["event_index", "<", 20]]}', "-f", "jsonl")
    assert done.returncode == 0, done.stderr
    assert sum(json.loads(line)["count"] for line in done.stdout.splitlines()) == 9
    with open_log(capture) as log:
        first, last = (log.read([i], ["timestamp"])[0]["timestamp"] for i in (0, log.event_count - 1))
    # A range meant as two includes: they are alternatives, so every event.
    done = quarvex("count", capture, "operation", "--include", "Time", "more than", first,
                   "--include", "Time", "less than", last, "-f", "jsonl")
    assert done.returncode == 0
    assert sum(json.loads(line)["count"] for line in done.stdout.splitlines()) == 200
    warnings = [line for line in done.stderr.splitlines() if line.startswith("quarvex: warning: ")]
    assert len(warnings) == 1 and "'timestamp'" in warnings[0] and "select every event" in warnings[0]
    done = quarvex("count", capture, "operation", "--include", "Time", "more than", first,
                   "--exclude", "Time", "more than", last, "-f", "jsonl")
    assert done.returncode == 0 and "warning" not in done.stderr

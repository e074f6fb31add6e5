"""Strict '<' and '>' in filter trees against answers from Log.read, and
the warning for include rules on one field that select every event."""

import datetime as dt
import warnings

import pytest

from analysis_logs import random_log
from quarvex_reader import open_log
from quarvex_reader.rules import SelectsEverythingWarning, build_filter, strict_comparisons


@pytest.fixture(scope="module")
def log(tmp_path_factory):
    path = tmp_path_factory.mktemp("strict") / "x.pml"
    random_log(9, n_events=300).write(path)
    with open_log(path) as opened:
        rows = opened.read(range(opened.event_count), ["event_index", "pid", "duration", "timestamp",
                                                       "process_index"])
        for r in rows:
            # The event whose process is not in the table reads pid 0, but
            # the filter gives it no pid at all: left out of the pid answers.
            if r["process_index"] == 99:
                r["pid"] = None
        yield opened, rows


def pick(rows, field, at):
    values = sorted({r[field] for r in rows if r[field] is not None})
    return values[int(len(values) * at)]


@pytest.mark.parametrize("field", ["event_index", "pid", "duration", "timestamp"])
@pytest.mark.parametrize("op", ["<", ">", "lt", "gt"])
def test_strict_leaf_matches_read(log, field, op):
    opened, rows = log
    value = pick(rows, field, 0.4)
    less = op in ("<", "lt")
    expected = [r["event_index"] for r in rows if r[field] is not None and
                (r[field] < value if less else r[field] > value)]
    assert opened.filter([field, op, value]) == expected
    # The value itself is never selected, unlike with <= and >=.
    assert not any(r[field] == value for r in rows if r["event_index"] in set(expected))


def test_strict_leaves_nested_and_negated(log):
    opened, rows = log
    lo, hi = pick(rows, "event_index", 0.2), pick(rows, "event_index", 0.6)
    tree = {"OR": [{"AND": [["event_index", ">", lo], {"NOT": ["event_index", "<", hi]}]}, ["pid", "<", 0]]}
    assert opened.filter(tree) == [r["event_index"] for r in rows if r["event_index"] > lo and r["event_index"] >= hi]
    # The caller's tree is left as it was.
    assert tree["OR"][0]["AND"][0] == ["event_index", ">", lo]


def test_tree_without_strict_leaves_is_passed_as_it_is():
    tree = {"AND": [["pid", "<=", 4], ["path", "regex", "<"]]}
    assert strict_comparisons(tree) is tree


def test_deep_tree_is_rewritten_without_recursion():
    tree = ["pid", ">", 1]
    for _ in range(5000):
        tree = {"NOT": tree}
    out = strict_comparisons(tree)
    for _ in range(5000):
        out = out["NOT"]
    assert out == {"AND": [["pid", ">=", 1], {"NOT": ["pid", "==", 1]}]}


NOON = "2023-11-14T12:00:00"
EVENING = "2023-11-14T20:00:00"


@pytest.mark.parametrize("include, everything", [
    ([("Time", "more than", NOON), ("Time", "less than", EVENING)], True),
    ([("Time", "more than", EVENING), ("Time", "less than", NOON)], False),
    ([("pid", "more than", 10), ("PID", "less than", 20)], True),
    ([("pid", "is", 4), ("pid", "is not", 4)], True),
    ([("pid", "is not", 4), ("pid", "is not", 8)], True),
    ([("pid", "is", 4), ("pid", "is", 8)], False),
    ([("Process Name", "contains", "svc"), ("process_name", "excludes", "SVC")], True),
    ([("Time of Day", "more than", "08:45:20"), ("Time of Day", "less than", "17:00")], True),
    ([("Time of Day", "more than", "08:45:20"), ("pid", "less than", 17)], False),
])
def test_warning_for_includes_that_select_everything(include, everything):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if everything:
            with pytest.warns(SelectsEverythingWarning, match="select every event"):
                build_filter(include, dates=[dt.date(2023, 11, 14)])
        else:
            build_filter(include, dates=[dt.date(2023, 11, 14)])


def test_time_of_day_include(log):
    opened, rows = log
    cut = pick(rows, "timestamp", 0.5)[11:]  # the time of day of a middle event, to the tick
    got = opened.filter(include=[("Time of Day", "more than", cut)])
    assert got == [r["event_index"] for r in rows if r["timestamp"][11:] > cut]
    assert 0 < len(got) < len(rows)

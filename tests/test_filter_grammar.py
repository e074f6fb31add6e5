"""Filter trees from Python: the grammar, its messages, value typing, and the
leaf checks as a caller meets them through filter_events."""

import datetime
import math

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import Event, PmlLog, filetime

PID4 = ["pid", "==", 4]
PID7 = ["pid", "==", 7]
T0 = filetime(1_704_067_200)  # 2024-01-01T00:00:00 UTC


def ten_events():
    """Ten registry events of two processes (pid 4: even indices, pid 7: odd),
    one second apart from 2024-01-01T00:00:00 UTC, with durations i * 0.1 s."""
    log = PmlLog()
    log.add_process(process_index=0, pid=4, process_name="System", virtualized=1)
    log.add_process(process_index=1, pid=7, process_name="app.exe")
    for i in range(10):
        log.add_event(Event(process_index=i % 2, tid=100 + i, event_class=2, operation=0,
                            duration=i * 1_000_000, timestamp=T0 + i * 10_000_000))
    return log


@pytest.fixture
def reader(write_log):
    return QuarvexReaderCore(write_log(ten_events()))


@pytest.fixture
def empty_reader(write_log):
    return QuarvexReaderCore(write_log(PmlLog()))


def test_no_tree_selects_every_event(reader, empty_reader):
    assert reader.filter_events(None, 0) == list(range(10))
    assert empty_reader.filter_events(None, 0) == []
    reader.close()
    assert reader.filter_events(None, 0) == []


@pytest.mark.parametrize("tree, message", [
    ({"NOT": None}, "Unexpected None in filter tree node"),
    ({"AND": [PID4, None]}, "Unexpected None in filter tree node"),
    ({}, "Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'"),
    ({"AND": [PID4, PID7], "OR": [PID4, PID7]}, "Filter dict must have exactly one key: 'AND', 'OR', or 'NOT'"),
    ({" and": [PID4, PID7]}, "Unknown filter key: ' AND'. Expected 'AND', 'OR', or 'NOT'"),
    ({1: [PID4, PID7]}, "Unknown filter key: '1'. Expected 'AND', 'OR', or 'NOT'"),
    ({"xor": [PID4, PID7]}, "Unknown filter key: 'XOR'. Expected 'AND', 'OR', or 'NOT'"),
    ({"and": 5}, "'AND' value must be a list"),
    ({"OR": (PID4, PID7)}, "'OR' value must be a list"),
    ({"OR": [PID4]}, "'OR' requires at least 2 children"),
    ({"And": []}, "'AND' requires at least 2 children"),
    ({"NOT": [PID4]}, r"Leaf rule must be [field, op, value] (3 elements), got 1"),
    (["pid", "=="], "Leaf rule must be [field, op, value] (3 elements), got 2"),
    (("pid", "==", 4, 5), "Leaf rule must be [field, op, value] (3 elements), got 4"),
    (5, "Filter element must be a dict, list, or tuple"),
    ("pid == 4", "Filter element must be a dict, list, or tuple"),
    ({"NOT": {4}}, "Filter element must be a dict, list, or tuple"),
])
def test_malformed_trees_are_refused_with_their_message(reader, tree, message):
    with pytest.raises(ValueError) as err:
        reader.filter_events(tree, 0)
    assert str(err.value) == message


def test_the_shape_is_checked_before_any_leaf(reader):
    tree = {"OR": [PID4, {"AND": [["colour", "==", 1], None]}, 5]}
    with pytest.raises(ValueError, match="^Unexpected None in filter tree node$"):
        reader.filter_events(tree, 0)


def nested_not(depth):
    tree = PID4
    for _ in range(depth - 1):
        tree = {"NOT": tree}
    return tree


def test_nesting_is_bounded(reader):
    # A leaf under 999 NOTs (1000 levels) is evaluated; one level more is
    # refused before anything is built.
    assert reader.filter_events(nested_not(1000), 0) == [1, 3, 5, 7, 9]
    assert reader.filter_events(nested_not(999), 0) == [0, 2, 4, 6, 8]
    with pytest.raises(ValueError, match="^Filter tree is nested deeper than 1000 levels$"):
        reader.filter_events(nested_not(1001), 0)


# Items of the wrong kind are the caller's error, told as such with what was
# expected; never the binding library's internal cast message.
@pytest.mark.parametrize("leaf, error, message", [
    (["pid", "==", None], TypeError, "value must be a str, int, float or bool"),
    ([None, "==", 4], TypeError, "field must be a str"),
    (["pid", 3, 4], TypeError, "operator must be a str"),
    (["pid", "==", 2**63], ValueError, "outside the 64-bit integer range"),
    (["pid", "==", -(2**63) - 1], ValueError, "outside the 64-bit integer range"),
    (["process_name", "regex", object()], TypeError, "value must be a str"),
    (["timestamp", ">=", datetime.datetime(2024, 1, 1)], TypeError, "times as text"),
    (["pid\ud800", "==", 4], ValueError, "field is not valid text"),
    (["path", "contains", "a\udc80"], ValueError, "value is not valid text"),
])
def test_items_of_the_wrong_kind_are_refused_naming_the_item(reader, leaf, error, message):
    with pytest.raises(error, match=message):
        reader.filter_events(leaf, 0)


class Boom(Exception):
    pass


class BadKey:
    def __str__(self):
        raise Boom("no text")


class BadLength(list):
    def __len__(self):
        raise Boom("no length")


@pytest.mark.parametrize("tree", [{BadKey(): [PID4, PID7]}, BadLength(["pid", "==", 4])])
def test_errors_python_raises_while_reading_propagate_unchanged(reader, tree):
    with pytest.raises(Boom):
        reader.filter_events(tree, 0)


class Group(dict):
    pass


class Items(list):
    pass


class Triple(tuple):
    pass


@pytest.mark.parametrize("tree", [
    {"or": [PID4, ("pid", "==", 4)]},
    Group({"Or": Items([Items(PID4), Triple(PID4)])}),
    {"NOT": {"NOT": PID4}},
    {"not": PID7},
    {"AND": [PID4, ["pid", "==", 4], ["pid", "<=", 4]]},
])
def test_keys_ignore_case_and_subclasses_count_as_their_base(reader, tree):
    assert reader.filter_events(tree, 0) == [0, 2, 4, 6, 8]


def test_arguments_by_keyword_and_the_default_thread_count(reader):
    assert reader.filter_events(filter_tree=PID7, tz_offset_seconds=0) == [1, 3, 5, 7, 9]
    assert reader.filter_events(PID7, 0, num_threads=4) == [1, 3, 5, 7, 9]
    with pytest.raises(TypeError):
        reader.filter_events(PID7, 0, 1.5)
    with pytest.raises(TypeError):
        reader.filter_events(PID7)


# -- value typing: the Python type decides the value the compiler reads --------

@pytest.mark.parametrize("value", [True, 1, "true", " TRUE ", 1.0, 7])
def test_booleans_numbers_and_texts_compile_to_the_same_flag(reader, value):
    assert reader.filter_events(["virtualized", "==", value], 0) == [0, 2, 4, 6, 8]


@pytest.mark.parametrize("value, expected", [
    (0.25, [3, 4, 5, 6, 7, 8, 9]),       # 2,500,000 ticks: event 2 lasts 2,000,000
    ("0.25", [3, 4, 5, 6, 7, 8, 9]),
    (0.2, [2, 3, 4, 5, 6, 7, 8, 9]),
    (1, []),
    ("0.3s", [3, 4, 5, 6, 7, 8, 9]),     # a partial read: the digits before the s
])
def test_durations_are_seconds_as_numbers_or_texts(reader, value, expected):
    assert reader.filter_events(["duration", ">=", value], 0) == expected


@pytest.mark.parametrize("leaf, message", [
    # The value text of each Python type shows in the message.
    (["timestamp", ">=", 5], "Invalid timestamp: '5'"),
    (["timestamp", ">=", 0.5], "Invalid timestamp: '0.500000'"),
    (["event_class", "==", True], "Unknown event_class: 'True'"),
    (["event_class", "==", -1], "Unknown event_class: '-1'"),
    (["duration", ">=", -1], "Invalid duration: '-1'"),
    (["duration", ">=", math.nan], "Invalid duration: 'nan'"),
    (["duration", ">=", math.inf], "Invalid duration: 'inf'"),
    (["duration", ">=", 1e12], "Invalid duration: '1000000000000.000000'"),
    (["duration", ">=", "nan"], "Invalid duration: 'nan'"),
    (["duration", ">=", "-inf"], "Invalid duration: '-inf'"),
    (["duration", ">=", "1e300"], "Invalid duration: '1e300'"),
    (["duration", "<=", "soon"], "Invalid duration: 'soon'"),
    # Fields and operators, named as the caller wrote them.
    (["colour", "==", 1], "Unknown field: 'colour'"),
    (["process  name", "regex", "x"], "Unknown field: 'process  name'"),
    (["Stack Trace", "regex", "x"], "Field 'Stack Trace' is not filterable"),
    (["process_index", "==", 0], "Field 'process_index' is not filterable"),
    (["pid", "<", 4], "Unknown operator: '<'"),
    (["path", "contains", "x"], "Unknown operator: 'contains'"),
    (["pid", "regex", 4], "Operator 'regex' not supported for 'pid'"),
    (["Process Name", "==", "x"], "Operator '==' not supported for 'Process Name'"),
    # Values.
    (["pid", "==", "four"], "Invalid integer for 'pid': 'four'"),
    (["Thread ID", ">=", ""], "Invalid integer for 'tid': ''"),
    (["pid", "==", " -1 "], "Invalid integer for 'pid': ' -1 '"),
    (["pid", "==", "0xFFFFFFFFFFFFFFFF"], "Invalid integer for 'pid': '0xFFFFFFFFFFFFFFFF'"),
    (["virtualized", "==", "yes"], "Invalid bool for 'virtualized': 'yes'"),
    (["event_class", "==", "Kernel"], "Unknown event_class: 'Kernel'"),
    (["timestamp", ">=", "2024-01-01"], "Invalid timestamp: '2024-01-01'"),
])
def test_bad_leaves_are_refused_with_their_message(reader, leaf, message):
    with pytest.raises(ValueError) as err:
        reader.filter_events({"OR": [PID4, leaf]}, 0)
    assert str(err.value) == message


@pytest.mark.parametrize("pattern", ["[", "a{2,1}", "(?<=a)b", r"(a)\1", ".*" + "x" * 4095])
def test_patterns_the_engine_refuses_raise_runtime_error(reader, pattern):
    with pytest.raises(RuntimeError):
        reader.filter_events(["path", "regex", pattern], 0)


def test_long_plain_patterns_are_substrings_and_never_compiled(reader):
    # Without metacharacters the pattern is a substring test, whatever its length.
    assert reader.filter_events(["process_name", "regex", "y" * 100_000], 0) == []
    assert reader.filter_events({"NOT": ["path", "regex", "y" * 100_000]}, 0) == list(range(10))


@pytest.mark.parametrize("tree", [
    ["colour", "==", 1],
    {"NOT": ["pid", "==", "x"]},
    ["path", "regex", "("],
    {"AND": [["event_index", ">=", 100], ["virtualized", "==", "maybe"]]},
])
def test_bad_trees_are_refused_even_with_nothing_to_scan(reader, empty_reader, tree):
    reader.close()
    for r in (reader, empty_reader):
        with pytest.raises((ValueError, RuntimeError)):
            r.filter_events(tree, 0)

"""Include/exclude rules with the capturing tool's relations select exactly
what a plain loop over the read events selects: every relation on every kind
of field (texts, integers, durations, times in several zones, flags, event
classes, logon ids), the rule semantics (alternatives on one field, all
fields, any exclude drops), and the refusals."""

import contextlib
import datetime as dt
from decimal import Decimal

import pytest

import varied_log
from quarvex_reader import open_log
from quarvex_reader.rules import RELATIONS, Rule, SelectsEverythingWarning, build_filter, canonical_field, rule_tree
from quarvex_reader.testing import EPOCH_AS_FILETIME

N_EVENTS = 60
FIELDS = ["process_name", "path", "operation", "result", "user", "integrity", "command_line", "image_path",
          "pid", "tid", "session", "parent_pid", "duration", "event_class", "is_64_bit", "virtualized",
          "authentication_id"]
CLASS_NUMBERS = {"process": 1, "registry": 2, "file system": 3, "profiling": 4, "network": 5}


@pytest.fixture(scope="module")
def log_path(tmp_path_factory):
    return str(varied_log.build(N_EVENTS).write(tmp_path_factory.mktemp("rules") / "varied.pml"))


@pytest.fixture(scope="module")
def rows(log_path):
    with open_log(log_path) as log:
        return log.read(range(log.event_count), FIELDS)


# -- the oracle: what each rule accepts, from the read values --------------------

def _number(field, value):
    if isinstance(value, str) and field == "event_class":
        return CLASS_NUMBERS[value.strip().lower()] if not value.strip().isdigit() else int(value)
    if isinstance(value, str) and ":" in value:  # a logon id as the reader shows it
        high, low = value.split(":")
        return int(high, 16) << 32 | int(low, 16)
    if isinstance(value, str) and value.strip().lower() in ("true", "false"):
        return value.strip().lower() == "true"
    return int(value, 0) if isinstance(value, str) else value


def _duration_ticks(value):
    seconds = value.total_seconds() if isinstance(value, dt.timedelta) else float(value)
    # The decimal digits of the seconds, exactly: 0.0003 s is 3000 ticks
    # (through binary floating point it would be 2999.99...).
    return int(Decimal(repr(seconds)) * 10_000_000)


def event_value(row, field):
    """(kind, value) of an event's field, for comparing with a rule value."""
    if field == "timestamp":
        return "number", varied_log.T0 + row["event_index"] * varied_log.STEP
    if field == "event_index":
        return "number", row["event_index"]
    value = row[field]
    if field == "duration":
        return "number", int(Decimal(value) * 10_000_000)
    if field in ("event_class", "authentication_id"):
        return "number", _number(field, value)
    if isinstance(value, (bool, int)):
        return "number", value
    return "text", value.lower()


def accepts(row, field, relation, value, threshold=None):
    kind, have = event_value(row, canonical_field(field))
    if kind == "text":
        want = str(value).lower()
        return {"is": have == want, "is not": have != want, "begins with": have.startswith(want),
                "ends with": have.endswith(want), "contains": want in have,
                "excludes": want not in have}[relation]
    if threshold is None:
        name = canonical_field(field)
        threshold = _duration_ticks(value) if name == "duration" else _number(name, value)
    return {"is": have == threshold, "is not": have != threshold, "less than": have < threshold,
            "more than": have > threshold}[relation]


def selected(log_path, tree, tz=0):
    with open_log(log_path, tz) as log:
        return log.filter(tree)


def brute(rows, *rule, threshold=None):
    return [r["event_index"] for r in rows if accepts(r, *rule, threshold=threshold)]


# -- one rule ---------------------------------------------------------------------

TEXT_RULES = [
    ("process_name", "is", "explorer.exe"), ("process_name", "is", "A+B (X).EXE"),
    ("process_name", "is not", "CMD.EXE"), ("process_name", "begins with", "svc"),
    ("process_name", "ends with", ".EXE"), ("process_name", "contains", "+b ("),
    ("process_name", "excludes", "e"), ("Process Name", "is", "cmd.exe"), ("processname", "contains", "x"),
    ("path", "is", "c:\\temp\\[1].txt"), ("path", "begins with", "C:\\Temp\\"), ("path", "ends with", ".txt"),
    ("path", "contains", "\\system32\\"), ("path", "excludes", "temp"), ("path", "contains", "a+b (copy)"),
    ("path", "is", "C:\\Temp\\a.b"), ("path", "contains", "vendor.app"), ("path", "contains", "vendor?app"),
    ("operation", "is", "createfile"), ("operation", "is", "RegOpenKey"), ("operation", "is not", "ReadFile"),
    ("operation", "begins with", "Reg"), ("operation", "contains", "file"),
    ("result", "is", "access denied"), ("result", "is not", "SUCCESS"), ("result", "ends with", "FOUND"),
    ("user", "is", "case-42\\ALICE"), ("integrity", "is", "high"), ("command_line", "contains", "--run"),
    ("command_line", "is", ""), ("image_path", "ends with", "\\svchost.exe"),
]
NUMBER_RULES = [
    ("pid", "is", 7000), ("pid", "is not", "4412"), ("pid", "less than", 7000), ("pid", "more than", "0x1B58"),
    ("process_id", "is", 4), ("tid", "more than", 104), ("thread id", "less than", "101"),
    ("session", "is", 2), ("parent_pid", "less than", 4413), ("event_index", "less than", 10),
    ("event_index", "more than", 55), ("event_index", "is", 0),
    ("duration", "is", "0.0003"), ("duration", "less than", 0.0002),
    ("duration", "more than", dt.timedelta(microseconds=400)), ("duration", "is not", 0),
    ("is_64_bit", "is", "false"), ("virtualized", "is", True), ("architecture", "is not", True),
    ("event_class", "is", "registry"), ("event_class", "less than", "File System"),
    ("event class", "is not", 3), ("event_class", "more than", 2),
    ("authentication_id", "is", "00000000:000003e7"), ("authentication_id", "more than", 0x3E7),
    ("authentication_id", "less than", "1"),
]


@pytest.mark.parametrize("field, relation, value", TEXT_RULES + NUMBER_RULES)
def test_one_include_rule_selects_what_the_loop_selects(log_path, rows, field, relation, value):
    expected = brute(rows, field, relation, value)
    assert selected(log_path, build_filter([(field, relation, value)])) == expected


def test_the_rule_table_sees_every_relation_and_both_outcomes(rows):
    # Guards the table itself: each relation is used, and rules both pick and
    # leave events, so that a filter selecting all or nothing would be caught.
    used = {rel for _, rel, _ in TEXT_RULES + NUMBER_RULES}
    assert used == set(RELATIONS)
    sizes = [len(brute(rows, *rule)) for rule in TEXT_RULES + NUMBER_RULES]
    assert sum(0 < s < N_EVENTS for s in sizes) >= len(sizes) - 3


UTC = dt.timezone.utc
E3 = varied_log.T0 + 3 * varied_log.STEP  # 2024-01-01T00:00:01.5370371 UTC


def _instant(ticks_after_t0):
    return varied_log.T0 + ticks_after_t0


def _aware(ft, tz_hours):
    zone = dt.timezone(dt.timedelta(hours=tz_hours))
    micro = (ft - EPOCH_AS_FILETIME) // 10
    return (dt.datetime(1970, 1, 1, tzinfo=UTC) + dt.timedelta(microseconds=micro)).astimezone(zone)


# (relation, value for a reader at tz seconds, threshold FILETIME)
def time_rules(tz):
    wall = lambda ft: (_aware(ft, 0) + dt.timedelta(seconds=tz)).replace(tzinfo=None)  # noqa: E731
    return [
        ("is", dt.datetime(2024, 1, 1, tzinfo=UTC), varied_log.T0),
        ("is", "2024-01-01T00:00:01.5370371Z", E3),
        ("is", "2024-01-01T01:00:01.5370371+01:00", E3),
        ("is not", "2024-01-01T00:00:01.5370371Z", E3),
        ("less than", "2024-01-01T00:00:05+00:00", _instant(5 * 10**7)),
        ("more than", _aware(_instant(20 * 10**7), -5), _instant(20 * 10**7)),
        ("more than", wall(_instant(12 * 10**7 + 3)), _instant(12 * 10**7)),  # naive: reader's wall clock
        ("less than", wall(E3).strftime("%Y-%m-%dT%H:%M:%S") + ".5370371", E3),
        ("more than", dt.date(2023, 12, 31), None),  # a date: midnight, reader's zone; every event is later
    ]


@pytest.mark.parametrize("tz", [0, 3600, -19800])
@pytest.mark.parametrize("case", range(9))
def test_time_rules_in_any_reader_zone(log_path, rows, tz, case):
    relation, value, threshold = time_rules(tz)[case]
    if threshold is None:
        threshold = EPOCH_AS_FILETIME + (int(dt.datetime(2023, 12, 31, tzinfo=UTC).timestamp()) - tz) * 10**7
    tree = build_filter([("timestamp", relation, value)], tz_offset_seconds=tz)
    assert selected(log_path, tree, tz) == brute(rows, "timestamp", relation, value, threshold=threshold)


def test_time_rule_alias_and_relation_spellings(log_path, rows):
    expected = brute(rows, "timestamp", "more than", None, threshold=E3)
    for relation in ("more than", ">", "gt", "MORE_THAN", "greater than"):
        tree = build_filter([("Date and Time", relation, "2024-01-01T00:00:01.5370371Z")])
        assert selected(log_path, tree) == expected


# -- rules together -----------------------------------------------------------------

COMBINATIONS = [
    # same field: alternatives, whatever the spelling of the field
    ([("process_name", "is", "cmd.exe"), ("Process Name", "is", "svchost.exe")], []),
    # different fields: all must hold
    ([("process_name", "ends with", ".exe"), ("result", "is", "SUCCESS")], []),
    ([("pid", "is", 7000), ("pid", "is", 4), ("operation", "begins with", "Reg")], []),
    # any exclude drops
    ([], [("path", "contains", "temp"), ("result", "is", "NAME NOT FOUND")]),
    ([("event_class", "is", "File System")], [("process_name", "is", "System"), ("duration", "less than", 0.0003)]),
    ([("tid", "more than", 101), ("tid", "less than", 103)], [("tid", "is", 105)]),
]


def expected_combined(rows, include, exclude):
    out = []
    for row in rows:
        by_field = {}
        for field, rel, value in include:
            by_field.setdefault(canonical_field(field), []).append(accepts(row, field, rel, value))
        if all(any(hits) for hits in by_field.values()) and not any(accepts(row, *r) for r in exclude):
            out.append(row["event_index"])
    return out


def warns_if_everything(include):
    # Two crossing bounds on tid as includes are alternatives that accept
    # every tid: the exclude narrows them here, and the reader warns.
    crossing = len([r for r in include if r[0] == "tid"]) == 2
    return pytest.warns(SelectsEverythingWarning) if crossing else contextlib.nullcontext()


@pytest.mark.parametrize("include, exclude", COMBINATIONS)
def test_rules_combine_as_in_the_capturing_tool(log_path, rows, include, exclude):
    expected = expected_combined(rows, include, exclude)
    assert 0 < len(expected) < N_EVENTS
    with warns_if_everything(include):
        assert selected(log_path, build_filter(include, exclude)) == expected
    as_rules = [Rule(*r) for r in include] + [Rule(*r, include=False) for r in exclude]
    with warns_if_everything(include):
        assert selected(log_path, build_filter([r for r in as_rules if r.include],
                                               [r for r in as_rules if not r.include])) == expected


def test_rules_and_a_tree_must_both_hold(log_path, rows):
    include = [("operation", "is", "CreateFile")]
    tree = build_filter(include, [("pid", "is", 4)], where=["session", "<=", 1])
    expected = [i for i in expected_combined(rows, include, [("pid", "is", 4)]) if rows[i]["session"] <= 1]
    assert selected(log_path, tree) == expected


def test_no_rule_no_tree_selects_everything():
    assert build_filter() is None
    assert build_filter([], [], None) is None


def test_text_values_are_patterns_of_themselves():
    # A dot is a dot, brackets are brackets: only "[1].txt" itself, never "a1btxt".
    assert rule_tree("path", "ends with", "[1].txt") == ["path", "regex", "\\[1\\]\\.txt$"]


# -- refusals ----------------------------------------------------------------------

@pytest.mark.parametrize("rule, error, words", [
    (("pid", "begins with", "7"), ValueError, "text field"),
    (("timestamp", "contains", "2024"), ValueError, "text field"),
    (("colour", "is", "red"), ValueError, "unknown field 'colour'"),
    (("pid", "is", "seven"), ValueError, "'pid' must be a number"),
    (("duration", "less than", "long"), ValueError, "seconds"),
    (("timestamp", "less than", "soon"), ValueError, "invalid time 'soon'"),
    (("timestamp", "is", 1_700_000_000), TypeError, "timestamp"),
    (("path", "sounds like", "x"), ValueError, "unknown relation 'sounds like'"),
    (("path", "less than", "x"), ValueError, "numeric or time field"),
    (("path", "is", ["x"]), TypeError, "'path' must be text"),
])
def test_bad_rules_are_refused_naming_what_is_wrong(rule, error, words):
    with pytest.raises(error, match=words.replace("(", "\\(")):
        build_filter([rule])
    with pytest.raises(error):
        build_filter([], [rule])


@pytest.mark.parametrize("rule", ["pid is 4", ("pid", "is"), 42])
def test_a_rule_is_a_triple(rule):
    with pytest.raises(ValueError, match="include rule must be"):
        build_filter([rule])

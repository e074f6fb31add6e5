"""The capturing tool's filter files: .PMF and .PMC written and read back,
told apart by content, every kind of damage refused whole with the file and
the byte named, and the rules of a file selecting exactly what the same
rules typed as include/exclude select (the default preset, Time of Day and
Detail rules included)."""

from __future__ import annotations

import datetime as dt
import io
import struct

import pytest

import varied_log
from quarvex_reader import filterfiles as ff
from quarvex_reader import open_log
from quarvex_reader.rules import RELATIONS, build_filter, capture_dates
from quarvex_reader.testing import Event, PmlLog, filetime
from quarvex_reader.testing import filesystem as fs

# -- an encoder of our own, written from the layout, not from the writer -------

PROCESS_NAME, PID, OPERATION, RESULT, DETAIL, PATH, TIME_OF_DAY, RELATIVE_TIME = (
    0x9C75, 0x9C76, 0x9C77, 0x9C78, 0x9C79, 0x9C87, 0x9C8E, 0x9C8C)


def rule_bytes(column, relation, action, value, reserved=0):
    text = (value + "\0").encode("utf-16-le", "surrogatepass")
    return struct.pack("<IIBI", column, relation, action, len(text)) + text + struct.pack("<Q", reserved)


def block(*rules, version=1, count=None):
    return struct.pack("<BI", version, len(rules) if count is None else count) + b"".join(rules)


def pmf(*rules):
    body = block(*rules)
    return struct.pack("<I", len(body)) + body


def record(name, data, name_at=16):
    encoded = (name + "\0").encode("utf-16-le")
    data_at = name_at + len(encoded)
    return struct.pack("<4I", data_at + len(data), name_at, data_at, len(data)) + b"\0" * (name_at - 16) \
        + encoded + data


TWO_RULES = (rule_bytes(PROCESS_NAME, 0, 1, "cmd.exe"), rule_bytes(PATH, 5, 0, "$Mft", reserved=0x1122))


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return path


# -- round trips ------------------------------------------------------------------

EVERY_RULE = tuple(
    ff.Rule.for_column(column, relation, value, include=i % 3 != 0, reserved=(i * 0x0101_0101_0101) % 2**64)
    for i, (column, relation, value) in enumerate(
        [(c, RELATIONS[i % len(RELATIONS)], f"v{i}") for i, c in enumerate(ff.COLUMN_IDS.values())]
        + [("Path", "contains", ""), ("Path", "is", "C:\\Ünïcödé\\😀\\$Extend"), ("Detail", "contains", "Length: 4"),
           ("Path", "begins with", "x" * 5000)]))


def test_every_column_and_relation_survives_a_pmf_round_trip(tmp_path):
    path = tmp_path / "all.PMF"
    ff.write_pmf(path, EVERY_RULE)
    back = ff.read_filter_file(path)
    assert back.rules == EVERY_RULE and back.kind == "pmf" and back.columns is None
    assert back.highlight_rules == () and back.path == str(path)
    # A stream gets the same bytes, and they are what the layout says.
    stream = io.BytesIO()
    ff.write_pmf(stream, EVERY_RULE[:2])
    first, second = EVERY_RULE[:2]
    expected = pmf(*(rule_bytes(ff.COLUMN_NAMES[r.column], RELATIONS.index(r.relation), int(r.include),
                                r.value, r.reserved) for r in (first, second)))
    assert stream.getvalue() == expected


def test_rules_by_field_name_are_saved_under_the_tools_columns(tmp_path):
    # What the viewer and --include hold: the reader's field names.
    saved = [("process_name", "is", "cmd.exe"), ("pid", "more than", 4, False), ("detail", "contains", "Length"),
             ("Architecture", "is", "64-bit"), ("duration", "less than", dt.timedelta(milliseconds=1))]
    data = ff.pmf_bytes(saved)
    back = ff.parse_filter_file(data, "x.pmf").rules
    assert [(r.column, r.field, r.relation, r.value, r.include) for r in back] == [
        ("Process Name", "process_name", "is", "cmd.exe", True), ("PID", "pid", "more than", "4", False),
        ("Detail", "detail_text", "contains", "Length", True), ("Architecture", "is_64_bit", "is", "64-bit", True),
        ("Duration", "duration", "less than", "0.0010000", True)]
    with pytest.raises(ValueError, match="stacktrace"):
        ff.pmf_bytes([("stacktrace", "is", "1")])


def test_a_pmc_holds_filter_highlight_rules_and_the_column_layout(tmp_path):
    columns = ("Time of Day", "Process Name", "PID", "Operation", "Path", "Result", "Detail", "Architecture")
    path = tmp_path / "sandbox.PMC"
    ff.write_pmc(path, EVERY_RULE[:5], EVERY_RULE[5:7], columns=columns)
    back = ff.read_filter_file(path)
    assert (back.rules, back.highlight_rules, back.columns, back.kind) == (EVERY_RULE[:5], EVERY_RULE[5:7],
                                                                         columns, "pmc")


def test_a_pmc_in_the_tools_own_shape_is_read(tmp_path):
    # Records the reader has no use for, in any order, names at other
    # offsets, a column map padded with zeros beyond its count.
    data = b"".join([
        record("Columns", struct.pack("<40H", *range(40))),
        record("HighlightRules", block(rule_bytes(PROCESS_NAME, 0, 1, "evil.exe")), name_at=20),
        record("ColumnCount", struct.pack("<I", 3)),
        record("ColumnMap", struct.pack("<8I", TIME_OF_DAY, PROCESS_NAME, PID, 0, 0, 0, 0, 0)),
        record("DbgHelpPath", "C:\\Windows\\dbghelp.dll\0".encode("utf-16-le")),
        record("FilterRules", block(*TWO_RULES)),
        record("Logfile", b""),
        record("RingBufferSize", struct.pack("<I", 0)),
    ])
    back = ff.read_filter_file(write(tmp_path, "wrapper.pmc", data))
    assert back.columns == ("Time of Day", "Process Name", "PID")
    assert [(r.column, r.relation, r.value, r.include, r.reserved) for r in back.rules] == [
        ("Process Name", "is", "cmd.exe", True, 0), ("Path", "ends with", "$Mft", False, 0x1122)]
    assert [(r.field, r.value) for r in back.highlight_rules] == [("process_name", "evil.exe")]


@pytest.mark.parametrize("data_of, name, kind", [
    (lambda: pmf(*TWO_RULES), "saved.pmc", "pmf"),
    (lambda: record("FilterRules", block(*TWO_RULES)), "saved.pmf", "pmc"),
    (lambda: pmf(*TWO_RULES), "saved-filter", "pmf"),
    (lambda: record("FilterRules", block(*TWO_RULES)), "config.bin", "pmc"),
])
def test_the_kind_of_file_comes_from_its_content(tmp_path, data_of, name, kind):
    back = ff.read_filter_file(write(tmp_path, name, data_of()))
    assert back.kind == kind and [r.value for r in back.rules] == ["cmd.exe", "$Mft"]


def test_a_file_without_rules(tmp_path):
    assert ff.read_filter_file(write(tmp_path, "empty.pmf", pmf())).rules == ()
    assert build_filter(filter_files=[tmp_path / "empty.pmf"]) is None


# -- damage -------------------------------------------------------------------------

GOOD = pmf(*TWO_RULES)
# Where each field of GOOD starts: size, version, count, then per rule
# column, relation, action, value size, value, reserved.


def field_starts(rules=TWO_RULES):
    starts = [0, 4, 5]
    pos = 9
    for raw in rules:
        size = struct.unpack_from("<I", raw, 9)[0]
        for width in (4, 4, 1, 4, size, 8):
            starts.append(pos)
            pos += width
    return starts


def with_size(data):
    return struct.pack("<I", len(data) - 4) + data[4:]


def patch(data, offset, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


STARTS = field_starts()
VALUE_SIZE_1, VALUE_1 = STARTS[3 + 3], STARTS[3 + 4]
RELATION_2, COLUMN_2 = STARTS[9 + 1], STARTS[9]
PMF_DAMAGE = [
    pytest.param(patch(GOOD, 4, "<B", 2), 4, "version 2", id="bad version"),
    pytest.param(patch(GOOD, 5, "<I", 1000), len(GOOD), "rule 3 of 1000", id="count beyond the data"),
    pytest.param(patch(GOOD, VALUE_SIZE_1, "<I", 15), VALUE_SIZE_1, "odd", id="value size odd"),
    pytest.param(patch(GOOD, VALUE_SIZE_1, "<I", 4000), VALUE_SIZE_1, "past the end", id="value past the end"),
    pytest.param(patch(GOOD, VALUE_1 + 14, "<H", ord("!")), VALUE_1, "NUL", id="value without its NUL"),
    pytest.param(patch(GOOD, VALUE_SIZE_1, "<I", 0), VALUE_1, "NUL", id="empty value without its NUL"),
    pytest.param(patch(GOOD, RELATION_2, "<I", 8), RELATION_2, "unknown relation 8", id="unknown relation"),
    pytest.param(patch(GOOD, COLUMN_2, "<I", 0x9C99), COLUMN_2, "unknown column id 0x9C99", id="unknown column"),
    pytest.param(patch(GOOD, COLUMN_2 + 8, "<B", 2), COLUMN_2 + 8, "action 2", id="unknown action"),
    pytest.param(with_size(GOOD + b"\0\0\0"), len(GOOD), "3 bytes follow", id="bytes after the rules"),
    pytest.param(patch(GOOD, 0, "<I", 7), 0, "size field", id="size field disagrees"),
    pytest.param(b"", 0, "size field", id="empty file"),
]
PMC_GOOD_RECORD = record("FilterRules", block(*TWO_RULES))
FIRST = len(record("Logfile", b""))
PMC_DAMAGE = [
    pytest.param(record("Logfile", b"") + patch(PMC_GOOD_RECORD, 0, "<I", 0), FIRST, "0 bytes", id="record size 0"),
    pytest.param(record("Logfile", b"") + patch(PMC_GOOD_RECORD, 0, "<I", 10**6), FIRST, "past the end",
                 id="record past the end"),
    pytest.param(record("Logfile", b"") + PMC_GOOD_RECORD[:10], FIRST, "10 bytes left",
                 id="record header cut"),
    pytest.param(record("Logfile", b"") + patch(PMC_GOOD_RECORD, 4, "<I", 9999), FIRST + 4, "name offset",
                 id="name outside the record"),
    pytest.param(record("Logfile", b"") + patch(PMC_GOOD_RECORD, 8, "<I", 9999), FIRST + 8, "outside",
                 id="data outside the record"),
    pytest.param(record("Logfile", b"") + patch(PMC_GOOD_RECORD, 12, "<I", 9999), FIRST + 8, "outside",
                 id="data size past the record"),
    pytest.param(patch(PMC_GOOD_RECORD, 16 + 2 * 11, "<H", ord("!")), 16, "name", id="name without its NUL"),
    pytest.param(patch(PMC_GOOD_RECORD, 16 + 24 + 5 + 4, "<I", 8), 16 + 24 + 5 + 4, "relation 8",
                 id="damaged rule inside a record"),
    pytest.param(record("ColumnMap", struct.pack("<2I", PID, 0x1234)), 16 + 20 + 4, "0x1234",
                 id="unknown column id in the map"),
    pytest.param(record("ColumnMap", b"\x75\x9c\0"), 16 + 20, "whole number", id="column map cut"),
    pytest.param(record("ColumnCount", struct.pack("<I", 5)) + record("ColumnMap", struct.pack("<2I", PID, PATH)),
                 len(record("ColumnCount", b"1234")) + 16 + 20, "exceeds", id="column count beyond the map"),
    pytest.param(PMC_GOOD_RECORD + b"\x10\0\0", len(PMC_GOOD_RECORD), "record size", id="cut after a record"),
    pytest.param(record("FilterRules", block(*TWO_RULES) + b"junk"), 16 + 24 + len(block(*TWO_RULES)),
                 "not rules", id="junk after the rules"),
]


def refused(tmp_path, name, data):
    path = write(tmp_path, name, data)
    with pytest.raises(ff.FilterFileError) as caught:
        ff.read_filter_file(path)
    err = caught.value
    assert isinstance(err, ValueError)
    assert str(err).startswith(f"{path}: ") and str(err).endswith(f"(at byte {err.offset})")
    return err


@pytest.mark.parametrize("data, offset, words", PMF_DAMAGE)
def test_a_damaged_pmf_is_one_error_naming_file_and_byte(tmp_path, data, offset, words):
    err = refused(tmp_path, "damaged.pmf", data)
    assert err.offset == offset and words in str(err)


@pytest.mark.parametrize("data, offset, words", PMC_DAMAGE)
def test_a_damaged_pmc_is_one_error_naming_file_and_byte(tmp_path, data, offset, words):
    err = refused(tmp_path, "damaged.pmc", data)
    assert err.offset == offset and words in str(err)


@pytest.mark.parametrize("fix_size", [False, True], ids=["as cut", "size field fixed"])
@pytest.mark.parametrize("cut", STARTS[1:] + [len(GOOD) - 1])
def test_a_pmf_cut_at_any_field_is_refused_where_the_data_ends(tmp_path, cut, fix_size):
    data = GOOD[:cut]
    if fix_size:
        data = with_size(data)
    err = refused(tmp_path, "cut.pmf", data)
    # A cut value is told at its size field, which promises more than follows.
    expected = {VALUE_1: VALUE_SIZE_1, STARTS[9 + 4]: STARTS[9 + 3]}.get(cut, cut)
    if cut == len(GOOD) - 1:
        expected = STARTS[-1]  # inside the last 8 bytes
    assert err.offset == expected


def test_something_that_is_no_filter_file(tmp_path):
    err = refused(tmp_path, "notes.txt", b"these are not rules at all")
    assert err.offset == 0 and "neither" in str(err)


def test_an_oversized_file_is_not_read(tmp_path, monkeypatch):
    monkeypatch.setattr(ff, "MAX_FILE_SIZE", 64)
    err = refused(tmp_path, "big.pmf", pmf(*TWO_RULES * 3))
    assert err.offset == 0 and "larger" in str(err)


# -- the rules select what the same rules typed select ----------------------------------

N_EVENTS = 60


@pytest.fixture(scope="module")
def varied(tmp_path_factory):
    return str(varied_log.build(N_EVENTS).write(tmp_path_factory.mktemp("ff") / "varied.pml"))


RULE_SETS = [
    ([("process_name", "is", "cmd.exe"), ("process_name", "is", "Explorer.EXE"), ("result", "is not", "SUCCESS")],
     [("path", "ends with", ".txt")]),
    ([("path", "begins with", "C:\\Temp\\"), ("operation", "contains", "File")], [("pid", "is", "7001")]),
    ([("pid", "more than", "4"), ("tid", "less than", "104")], [("integrity", "is", "Low"),
                                                                  ("path", "contains", "[1]")]),
    ([("event_class", "is", "Registry")], [("user", "excludes", "alice")]),
    ([], [("duration", "more than", "0.0003"), ("Architecture", "is", "32-bit"), ("session", "is", "2")]),
]


@pytest.mark.parametrize("include, exclude", RULE_SETS)
def test_a_pmf_selects_what_the_same_rules_select(varied, tmp_path, include, exclude):
    path = tmp_path / "saved.PMF"
    ff.write_pmf(path, [(*r, True) for r in include] + [(*r, False) for r in exclude])
    with open_log(varied) as log:
        typed = log.filter(build_filter(include, exclude))
        assert 0 < len(typed) < N_EVENTS
        assert log.filter(include=(), filter_files=[path]) == typed
        assert log.filter(build_filter(filter_files=[str(path)])) == typed
        # Split over a file and typed rules, or over two files: the same.
        half = tmp_path / "exclude-only.pmf"
        ff.write_pmf(half, [(*r, False) for r in exclude])
        assert log.filter(include=include, filter_files=[half]) == typed
        rest = tmp_path / "include-only.pmc"
        ff.write_pmc(rest, [(*r, True) for r in include], highlight_rules=[("pid", "is", "4")])
        assert log.filter(filter_files=[rest, half]) == typed


def test_filter_files_are_named_in_a_list(varied):
    with open_log(varied) as log:
        with pytest.raises(TypeError, match="list"):
            log.filter(filter_files="default")


def test_a_rule_on_a_column_without_a_field_is_refused_when_applied(varied, tmp_path):
    path = write(tmp_path, "relative.pmf", pmf(rule_bytes(RELATIVE_TIME, 3, 1, "0.5")))
    rule, = ff.read_filter_file(path).rules
    assert rule.column == "Relative Time" and rule.field == ""
    with open_log(varied) as log, pytest.raises(ValueError, match="'Relative Time' has no field"):
        log.filter(filter_files=[path])
    with pytest.raises(ValueError, match="no field"):
        ff.field_for_column("Relative Time")


# -- the default preset ----------------------------------------------------------------

def noisy_log():
    """Events by the capturing tool and System, on NTFS metadata, fast I/O
    and profiling, among ordinary ones; returns (log, kept event indices)."""
    log = PmlLog()
    log.add_process(process_index=0, pid=4, process_name="System")
    log.add_process(process_index=1, pid=800, process_name="Procmon64.exe")
    log.add_process(process_index=2, pid=900, process_name="procexp.exe")  # names compare ignoring case
    log.add_process(process_index=3, pid=1000, process_name="app.exe")
    log.add_process(process_index=4, pid=1001, process_name="MySystem")
    kept = []
    cases = [
        (3, fs.create_file("C:\\data\\a.txt").event(), True),
        (0, fs.create_file("C:\\data\\a.txt").event(), False),
        (1, fs.create_file("C:\\data\\a.txt").event(), False),
        (2, fs.create_file("C:\\data\\a.txt").event(), False),
        (4, fs.create_file("C:\\data\\a.txt").event(), True),
        (3, fs.create_file("C:\\pagefile.sys").event(), False),
        (3, fs.create_file("C:\\$Mft").event(), False),
        (3, fs.create_file("C:\\$MftMirror").event(), True),   # ends with neither name
        (3, fs.create_file("C:\\$Extend\\$UsnJrnl:$J").event(), False),
        (3, fs.create_file("C:\\$Boot").event(), False),
        (3, fs.check_if_possible("C:\\data\\b.txt").event(), False),  # FASTIO_CHECK_IF_POSSIBLE
        (3, fs.create_file("C:\\data\\c.txt").event(result=0xC01C0004), False),  # FAST IO DISALLOWED
        (3, Event(event_class=4, operation=0), False),  # profiling
        (3, fs.create_file("C:\\data\\$Mft.txt").event(), True),
    ]
    for i, (proc, ev, keep) in enumerate(cases):
        ev.process_index = proc
        ev.timestamp = filetime(1_700_000_000, i)
        log.add_event(ev)
        if keep:
            kept.append(i)
    return log, kept


def test_the_default_preset_drops_the_tools_noise(write_log):
    log, kept = noisy_log()
    with open_log(write_log(log)) as opened:
        assert opened.filter(filter_files=["default"]) == kept
        assert opened.filter(filter_files=[ff.preset("DEFAULT")]) == kept


def test_the_default_preset_is_used_only_when_no_file_has_its_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert ff.load("default").kind == "preset"
    write(tmp_path, "default", pmf(*TWO_RULES))
    assert ff.load("default").kind == "pmf"
    with pytest.raises(FileNotFoundError, match="no such filter file"):
        ff.load("defaults")


# -- Time of Day ------------------------------------------------------------------------

def seconds_of_day(ticks, offset):
    return (ticks - filetime(0) + offset * 10**7) % (86_400 * 10**7)


def tod(text):
    """Ticks after midnight of a test's own time texts (24-hour)."""
    h, m, s = (text + ":00").split(":")[:3] if text.count(":") == 1 else text.split(":")
    whole, _, frac = s.partition(".")
    return ((int(h) * 60 + int(m)) * 60 + int(whole)) * 10**7 + int(frac.ljust(7, "0") or 0)


MIDNIGHT = filetime(1_704_153_600)  # 2024-01-02T00:00:00 UTC
# Around two midnights and a noon, a day apart.
STAMPS = [MIDNIGHT - 15_000_000, MIDNIGHT - 1, MIDNIGHT, MIDNIGHT + 5_000_000, MIDNIGHT + 12_500_001,
          MIDNIGHT + 43_200 * 10**7, MIDNIGHT + 86_400 * 10**7 - 20_000_000, MIDNIGHT + 86_400 * 10**7 + 7]


@pytest.fixture(scope="module")
def midnight_log(tmp_path_factory):
    log = PmlLog()
    log.add_process(process_index=0, pid=4, process_name="System")
    for stamp in STAMPS:
        ev = fs.create_file("C:\\x").event(process_index=0)
        ev.timestamp = stamp
        log.add_event(ev)
    return str(log.write(tmp_path_factory.mktemp("tod") / "midnight.pml"))


@pytest.mark.parametrize("offset", [0, 3600, -5 * 3600])
@pytest.mark.parametrize("relation, value, accepts", [
    ("less than", "00:00:01", lambda t, v, u: t < v),
    ("less than", "23:59:59.9999999", lambda t, v, u: t < v),
    ("more than", "23:59:58.5", lambda t, v, u: t > v),
    ("more than", "12:00:00", lambda t, v, u: t > v),
    ("is", "00:00:01", lambda t, v, u: v <= t < v + u),          # that whole second
    ("is", "00:00:01.2500001", lambda t, v, u: t == v),
    ("is not", "00:00", lambda t, v, u: not v <= t < v + u),     # that whole minute
])
def test_time_of_day_rules_compare_the_time_within_each_day(midnight_log, tmp_path, offset, relation, value,
                                                            accepts):
    unit = 10 ** (7 - len(value.partition(".")[2])) if "." in value else 10**7 if value.count(":") == 2 else 6 * 10**8
    expected = [i for i, stamp in enumerate(STAMPS) if accepts(seconds_of_day(stamp, offset), tod(value), unit)]
    path = tmp_path / "tod.pmf"
    ff.write_pmf(path, [("Time of Day", relation, value)])
    with open_log(midnight_log, offset) as log:
        assert log.filter(filter_files=[path]) == expected
        assert log.filter(include=[("time of day", relation, value)]) == expected


@pytest.mark.parametrize("value, ticks", [("1:05:09 PM", tod("13:05:09")), ("12:00:00 AM", 0),
                                          ("12:30:00.5 pm", tod("12:30:00.5")), ("07:08", tod("07:08:00"))])
def test_time_of_day_values_as_the_column_shows_them(value, ticks):
    from quarvex_reader.rules import parse_time_of_day
    assert parse_time_of_day(value)[0] == ticks


@pytest.mark.parametrize("relation, value, words", [
    ("is", "25:00:00", "not a time of day"), ("is", "noon", "13:05:09"), ("contains", "12:", "does not apply"),
    ("is", "13:00:00 PM", "AM/PM"),
])
def test_time_of_day_refusals(relation, value, words):
    with pytest.raises(ValueError, match=words):
        build_filter([("time_of_day", relation, value)], dates=[dt.date(2024, 1, 1)])


def test_time_of_day_needs_the_captures_days():
    with pytest.raises(ValueError, match="days of one capture"):
        build_filter([("Time of Day", "less than", "12:00:00")])


def test_the_days_cover_the_capture_in_its_zone(midnight_log):
    with open_log(midnight_log, -5 * 3600) as log:
        assert capture_dates(log) == [dt.date(2023, 12, 31) + dt.timedelta(days=i) for i in range(4)]


# -- Detail ---------------------------------------------------------------------------

def has_detail_text(path):
    with open_log(path) as log:
        try:
            log.filter(["detail_text", "regex", "x"])
        except ValueError:
            return False
    return True


def test_detail_rules_filter_on_the_shown_detail_text(varied, tmp_path):
    if not has_detail_text(varied):
        pytest.skip("the native filter has no detail_text field yet")
    path = write(tmp_path, "detail.pmf", pmf(rule_bytes(DETAIL, 6, 1, "Length: 4096")))
    with open_log(varied) as log:
        rows = log.read(range(log.event_count), ["detail"])
        expected = [i for i, r in enumerate(rows)
                    if "length: 4096" in ", ".join(f"{k}: {v}" for k, v in r["detail"].items()).lower()]
        assert expected and log.filter(filter_files=[path]) == expected

"""Captures cut short or with damaged offsets, opened with recover=True: the
events are found by walking the records, as many as are whole, and what they
hold is what the intact capture holds."""

import random

import pytest

from analysis_logs import random_log
from quarvex_reader import QuarvexReaderCore, open_log

# Fields whose values come from the event record alone (the network path
# also needs the host and port tables, the process texts the process and
# strings tables).
RECORD_FIELDS = ["event_class", "operation", "result", "timestamp", "duration", "tid", "process_index",
                 "category", "detail", "stacktrace"]
ALL_FIELDS = RECORD_FIELDS + ["path", "process_name", "pid", "image_path", "user", "stack"]
ORDINARY_REFUSALS = ("Event offsets array extends beyond file.", "Invalid strings table region.",
                     "Invalid process table region.")
REGIONS = ("events", "offsets", "process", "strings", "icons", "hosts")


@pytest.fixture(scope="module", params=[True, False], ids=["64-bit", "32-bit"])
def intact(request, tmp_path_factory):
    built = random_log(11, request.param, n_events=120).build()
    path = tmp_path_factory.mktemp("intact") / "intact.pml"
    built.write(path)
    with open_log(path) as log:
        rows = log.read(range(log.event_count), ALL_FIELDS)
    return built, rows


def whole_records(built, size):
    """How many records end inside the first `size` bytes (and inside the events)."""
    start, length = built.region("events")
    ends = built.event_offsets[1:] + [start + length]
    limit = min(size, start + length)
    return sum(1 for end in ends if end <= limit), max([start] + [e for e in ends if e <= limit])


def check_recovered(path, built, rows, size):
    expected_count, stop = whole_records(built, size)
    with open_log(path, recover=True) as log:
        assert log.event_count == expected_count
        assert log.recovery["events_found"] == expected_count
        assert log.recovery["stop_offset"] == stop
        assert log.recovery["header_event_count"] == len(rows)
        got = log.read(range(log.event_count), ALL_FIELDS)
        for new, old in zip(got, rows):
            assert {f: new[f] for f in RECORD_FIELDS} == {f: old[f] for f in RECORD_FIELDS}
            assert new["process_name"] in (old["process_name"], "")
        if size >= sum(built.region("strings")):
            assert [r["process_name"] for r in got] == [r["process_name"] for r in rows[:expected_count]]
            assert [r["stack"] for r in got] == [r["stack"] for r in rows[:expected_count]]
        # Everything else works on what was found.
        log.count(["operation", "process_name"])
        for kind in ("file", "registry", "network", "process"):
            log.summary(kind)
        log.filter(["path", "regex", "e"])
        return log.recovery


def cut_points(built):
    points = []
    for name in REGIONS:
        start, length = built.region(name)
        points += [start, start + 1, start + length // 2]
    return points


@pytest.mark.parametrize("where", range(len(REGIONS) * 3))
def test_capture_cut_at_a_region_boundary(tmp_path, intact, where):
    built, rows = intact
    size = cut_points(built)[where]
    path = tmp_path / "cut.pml"
    path.write_bytes(bytes(built.data[:size]))
    try:
        with open_log(path) as log:
            # An ordinary open accepts only cuts that leave every table it checks.
            assert log.event_count == len(rows)
    except RuntimeError as e:
        assert str(e) in ORDINARY_REFUSALS
    report = check_recovered(path, built, rows, size)
    if size <= sum(built.region("events")):
        assert {"process table", "strings table", "host and port tables"} <= set(report["missing_tables"])


@pytest.mark.parametrize("seed", range(20))
def test_capture_cut_at_a_random_point(tmp_path, intact, seed):
    built, rows = intact
    size = random.Random(seed).randrange(936, len(built.data))
    path = tmp_path / "cut.pml"
    path.write_bytes(bytes(built.data[:size]))
    check_recovered(path, built, rows, size)


@pytest.mark.parametrize("damage", ["garbage", "zeros", "shifted"])
def test_damaged_offsets_are_replaced_by_the_walk(tmp_path, intact, damage):
    built, rows = intact
    rng = random.Random(damage)
    copy = type(built)(bytearray(built.data[:936]), built.regions, built.event_offsets)
    copy.data = bytearray(built.data)
    for i in range(len(rows)):
        if damage == "garbage":
            copy.set_offset_entry(i, raw=bytes(rng.randrange(256) for _ in range(5)))
        elif damage == "zeros":
            copy.set_offset_entry(i, offset=0)
        else:
            copy.set_offset_entry(i, offset=built.event_offsets[i] + 3)
    path = copy.write(tmp_path / "damaged.pml")
    with open_log(path, recover=True) as log:
        assert log.recovery["stop_reason"] == "end of the events"
        assert log.read(range(log.event_count), ALL_FIELDS) == rows


def test_capture_never_closed_is_walked_from_after_the_header(tmp_path, intact):
    built, rows = intact
    start, length = built.region("events")
    copy = type(built)(bytearray(built.data[:start + length]), built.regions, built.event_offsets)
    for name in ("events_offset", "events_offsets_array_offset", "process_table_offset", "strings_table_offset",
                 "icon_table_offset", "hosts_and_ports_tables_offset", "number_of_events"):
        copy.set_header(name, 0)
    path = copy.write(tmp_path / "never-closed.pml")
    with pytest.raises(RuntimeError, match="not closed cleanly"):
        QuarvexReaderCore(str(path))
    with open_log(path, recover=True) as log:
        assert log.recovery["ordinary_refusal"] == "PML was not closed cleanly during capture and is corrupt."
        assert log.event_count == len(rows)
        got = log.read(range(log.event_count), RECORD_FIELDS)
        assert got == [{f: r[f] for f in ["event_index"] + RECORD_FIELDS} for r in rows]


def header_patch(at, raw):
    return lambda built, off, events_end: built.patch(off + at, raw)


def details_reaching(past):
    """Details that end `past` bytes after the events (no extra details)."""
    def patch(built, off, events_end):
        depth = int.from_bytes(built.data[off + 40:off + 42], "little")
        pvoid = 8 if int.from_bytes(built.data[8:12], "little") else 4
        size = events_end + past - (off + 52 + depth * pvoid)
        built.patch(off + 44, size.to_bytes(4, "little") + b"\0" * 4)
    return patch


@pytest.mark.parametrize("patch, reason", [
    (header_patch(8, b"\0\0\0\0"), "implausible record (event class 0)"),
    (header_patch(8, b"\x09\0\0\0"), "implausible record (event class 9)"),
    (header_patch(48, b"\x10\0\0\0"), "implausible record (extra details inside the details)"),
    (header_patch(44, b"\xff\xff\xff\x7f" + b"\0" * 4), "record runs past the end of the file"),
    (details_reaching(1), "record runs past the end of the events"),
])
def test_walk_stops_at_the_first_implausible_record(tmp_path, intact, patch, reason):
    built, rows = intact
    copy = type(built)(bytearray(), built.regions, built.event_offsets)
    copy.data = bytearray(built.data)
    patch(copy, built.event_offsets[40], sum(built.region("events")))
    path = copy.write(tmp_path / "bad-record.pml")
    with open_log(path, recover=True) as log:
        assert log.event_count == 40
        assert log.recovery["stop_reason"] == reason
        assert log.recovery["stop_offset"] == built.event_offsets[40]


@pytest.mark.parametrize("data, message", [
    (b"PML_" + b"\0" * 100, "File too small to contain a valid PML header."),
    (b"XML_" + b"\0" * 1000, "Not a Process Monitor backing file (signature missing)."),
])
def test_what_is_no_capture_at_all_is_refused_as_before(tmp_path, data, message):
    path = tmp_path / "bad.pml"
    path.write_bytes(data)
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        open_log(path, recover=True)


def test_an_intact_capture_reads_the_same_with_recover(tmp_path, intact):
    built, rows = intact
    path = built.write(tmp_path / "intact.pml")
    with open_log(path, recover=True) as log:
        assert log.read(range(log.event_count), ALL_FIELDS) == rows
        assert log.recovery["missing_tables"] == [] and log.recovery["ordinary_refusal"] is None
    with open_log(path) as log:
        assert log.recovery is None


@pytest.mark.parametrize("seed", range(60))
def test_randomly_damaged_captures_recover_inside_the_file(tmp_path, intact, seed):
    built, _ = intact
    rng = random.Random(seed)
    data = bytearray(built.data)
    for _ in range(rng.randint(1, 10)):
        data[rng.randrange(len(data))] = rng.randrange(256)
    if rng.random() < 0.5:
        del data[rng.randrange(936, len(data)):]
    path = tmp_path / "damaged.pml"
    path.write_bytes(bytes(data))
    try:
        log = open_log(path, recover=True)
    except RuntimeError as e:
        assert str(e).startswith(("Not a Process Monitor", "PML version", "File too small"))
        return
    with log:
        for i in range(log.event_count):
            log.read([i], ALL_FIELDS)
        log.count(["operation", "path", "detail"])
        for kind in ("file", "registry", "network", "process"):
            log.summary(kind)

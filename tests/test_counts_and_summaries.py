"""Counts and summaries against answers worked out here from the batch
reader's rows of the same seeded random captures."""

import json
from collections import Counter, defaultdict
from decimal import Decimal

import pytest

from analysis_logs import random_log
from quarvex_reader import open_log
from quarvex_reader.log import QuarvexDamagedEventsWarning
from quarvex_reader.testing import filetime

ROW_FIELDS = ["event_class", "operation", "path", "duration", "detail", "process_index", "process_name", "pid",
              "timestamp", "result", "category", "stacktrace", "tid"]


def hashable(value):
    if isinstance(value, dict):
        return json.dumps(value, sort_keys=True)
    if isinstance(value, list):
        return tuple(value)
    return value


@pytest.fixture(params=[(1, True), (2, False), (3, True)], ids=["64-bit", "32-bit", "64-bit-b"])
def capture(request, write_log):
    seed, wide = request.param
    path = write_log(random_log(seed, wide))
    with open_log(path) as log:
        rows = log.read(range(log.event_count), ROW_FIELDS)
        yield log, rows


def expected_counts(rows, fields):
    counts, first = Counter(), {}
    for row in rows:
        key = tuple(hashable(row[f]) for f in fields)
        counts[key] += 1
        first.setdefault(key, row["event_index"])
    return counts, first


def check_order(result_keys, counts, first):
    """Most frequent first, ties in the order they first occur."""
    order = [(-counts[k], first[k]) for k in result_keys]
    assert order == sorted(order)


@pytest.mark.parametrize("fields", [
    ["operation"], ["process_name"], ["result"], ["operation", "process_name", "result"],
    ["pid", "event_class"], ["path"], ["category", "operation"], ["detail"], ["stacktrace"],
    ["timestamp"], ["duration"], ["tid", "process_index"],
])
def test_count_matches_the_rows_of_a_batch_read(capture, fields):
    log, rows = capture
    counts, first = expected_counts(rows, fields)
    result = log.count(fields)
    got = {tuple(hashable(r[f]) for f in fields): r["count"] for r in result}
    assert got == dict(counts)
    assert len(got) == len(result)  # no combination appears twice
    check_order([tuple(hashable(r[f]) for f in fields) for r in result], counts, first)
    assert all(list(r) == fields + ["count"] for r in result)


def test_counts_of_thousands_of_distinct_values_match_the_rows(write_log):
    # More keys than a count's table starts with: it grows while scanning.
    with open_log(write_log(random_log(9, n_events=3000))) as log:
        rows = log.read(range(log.event_count), ["timestamp", "tid", "operation"])
        for fields in (["timestamp"], ["tid", "timestamp", "operation"]):
            counts, first = expected_counts(rows, fields)
            result = log.count(fields)
            keys = [tuple(r[f] for f in fields) for r in result]
            assert len(counts) > 2000
            assert dict(zip(keys, (r["count"] for r in result))) == dict(counts)
            assert len(set(keys)) == len(result)  # no combination appears twice
            check_order(keys, counts, first)


def test_count_of_one_field_may_be_a_plain_name_and_aliases_read_canonically(capture):
    log, rows = capture
    assert log.count("operation") == log.count(["operation"])
    assert [list(r) for r in log.count(["Process Name"])][0] == ["process_name", "count"]


@pytest.mark.parametrize("where", [
    ["operation", "regex", "^(ReadFile|WriteFile)$"],
    {"NOT": ["process_name", "regex", "svchost"]},
    ["event_class", "==", "Network"],
])
def test_count_and_summary_see_only_the_selected_events(capture, where):
    log, rows = capture
    hits = set(log.filter(where))
    assert hits and len(hits) < len(rows)
    selected = [r for r in rows if r["event_index"] in hits]
    counts, _ = expected_counts(selected, ["process_name", "result"])
    got = {(r["process_name"], r["result"]): r["count"] for r in log.count(["process_name", "result"], where)}
    assert got == dict(counts)
    total = sum(r["total"] for r in log.summary("process", where))
    assert total == len(hits)


def test_count_within_given_indices_counts_repeats_again(capture):
    log, rows = capture
    chosen = [5, 5, 7, 9, 9, 9]
    counts, _ = expected_counts([rows[i] for i in chosen], ["operation"])
    got = {(r["operation"],): r["count"] for r in log.count(["operation"], indices=chosen)}
    assert got == dict(counts)


def ticks(duration_text):
    return int(Decimal(duration_text) * 10_000_000)


def expected_file_summary(rows):
    roles = {"CreateFile": "opens", "CloseFile": "closes", "ReadFile": "reads", "ReadFile2": "reads",
             "WriteFile": "writes", "WriteFile2": "writes"}
    out = defaultdict(Counter)
    for r in rows:
        if r["event_class"] != "File System":
            continue
        s = out[r["path"]]
        role = roles.get(r["operation"], "other")
        s["total"] += 1
        s[role] += 1
        if role in ("reads", "writes"):
            s["read_bytes" if role == "reads" else "write_bytes"] += int(r["detail"]["Length"])
        s["duration_ticks"] += ticks(r["duration"])
    return out


def expected_registry_summary(rows):
    roles = {"RegOpenKey": "opens", "RegCreateKey": "opens", "RegCloseKey": "closes", "RegQueryKey": "reads",
             "RegQueryValue": "reads", "RegSetValue": "writes", "RegDeleteKey": "writes"}
    out = defaultdict(Counter)
    for r in rows:
        if r["event_class"] != "Registry":
            continue
        s = out[r["path"]]
        s["total"] += 1
        s[roles.get(r["operation"], "other")] += 1
        s["duration_ticks"] += ticks(r["duration"])
    return out


def expected_network_summary(rows):
    out = defaultdict(Counter)
    for r in rows:
        if r["event_class"] != "Network":
            continue
        protocol, _, op = r["operation"].partition(" ")
        s = out[(r["path"], protocol)]
        s["total"] += 1
        role = {"Send": "sends", "Receive": "receives"}.get(op, "other")
        s[role] += 1
        if role != "other":
            s["bytes_sent" if role == "sends" else "bytes_received"] += r["detail"]["Length"]
    return out


def without_zeros(counter):
    return {k: v for k, v in counter.items() if v}


@pytest.mark.parametrize("kind, key, expect", [
    ("file", lambda r: r["path"], expected_file_summary),
    ("registry", lambda r: r["path"], expected_registry_summary),
    ("network", lambda r: (r["path"], r["protocol"]), expected_network_summary),
])
def test_path_and_endpoint_summaries_match_the_rows(capture, kind, key, expect):
    log, rows = capture
    expected = expect(rows)
    result = log.summary(kind)
    got = {key(r): without_zeros({k: v for k, v in r.items() if k not in ("path", "protocol")}) for r in result}
    assert got == {k: without_zeros(v) for k, v in expected.items()}
    totals = [r["total"] for r in result]
    assert totals == sorted(totals, reverse=True)


def test_network_summary_names_hosts_and_services_like_the_path_field(capture):
    log, rows = capture
    paths = {r["path"] for r in log.summary("network")}
    assert "10.0.0.1:50000 -> 10.0.0.2:https" in paths
    assert "10.0.0.1:50001 -> example.com:80" in paths


def test_process_summary_matches_the_rows_and_the_process_table(capture):
    log, rows = capture
    classes = {"Process": "process", "Registry": "registry", "File System": "file_system",
               "Profiling": "profiling", "Network": "network"}
    expected = defaultdict(Counter)
    times = defaultdict(list)
    for r in rows:
        expected[r["process_index"]]["total"] += 1
        expected[r["process_index"]][classes[r["event_class"]]] += 1
        times[r["process_index"]].append(r["timestamp"])
    procs = {p["process_index"]: p for p in log.processes()}
    result = log.summary("process")
    assert {r["process_index"] for r in result} == set(expected)
    for r in result:
        pi = r["process_index"]
        assert without_zeros({k: r[k] for k in ["total", *classes.values()]}) == dict(expected[pi])
        assert (r["first_event"], r["last_event"]) == (min(times[pi]), max(times[pi]))
        p = procs.get(pi)
        assert (r["pid"], r["process_name"]) == ((p["pid"], p["process_name"]) if p else (0, ""))
        kids = sorted(c["process_index"] for c in procs.values()
                      if c["parent_process_index"] == pi and c["process_index"] != pi)
        assert [c["process_index"] for c in r["children"]] == kids
        assert all(c["process_name"] == procs[c["process_index"]]["process_name"] for c in r["children"])


def test_times_in_the_process_summary_follow_the_log_time_zone(write_log):
    path = write_log(random_log(4, n_events=20))
    with open_log(path) as utc, open_log(path, tz_offset_seconds=3600) as plus_one:
        a = {r["process_index"]: r["first_event"] for r in utc.summary("process")}
        b = {r["process_index"]: r["first_event"] for r in plus_one.summary("process")}
    hours = {pi: (int(a[pi][11:13]), int(b[pi][11:13])) for pi in a}
    assert all((h + 1) % 24 == h2 for h, h2 in hours.values())


def test_events_outside_the_file_are_left_out_of_counts(write_log):
    built = random_log(5, n_events=50).build()
    built.set_offset_entry(3, offset=len(built.data) + 10)
    built.set_offset_entry(4, offset=len(built.data) - 51)
    with open_log(write_log(built)) as log:
        readable = [i for i in range(log.event_count) if i not in (3, 4)]
        rows = log.read(readable, ["operation"])
        with pytest.warns(QuarvexDamagedEventsWarning) as caught:
            assert sum(r["count"] for r in log.count(["operation"])) == len(readable)
        assert [w.message.damaged for w in caught] == [2]
        counts, _ = expected_counts(rows, ["operation"])
        with pytest.warns(QuarvexDamagedEventsWarning):
            assert {(r["operation"],): r["count"] for r in log.count("operation")} == dict(counts)


@pytest.mark.parametrize("call, error, message", [
    (lambda log: log.count([]), ValueError, "at least one field"),
    (lambda log: log.count(["nonsense"]), ValueError, "Unknown field: 'nonsense'"),
    (lambda log: log.count(["stack"]), ValueError, "stacktrace"),
    (lambda log: log.count([3]), TypeError, "field names"),
    (lambda log: log.count(None), TypeError, "fields"),
    (lambda log: log.count(["operation"], indices=[0, 10**6]), IndexError, "out of range"),
    (lambda log: log.count(["operation"], indices=["1"]), TypeError, "indices"),
    (lambda log: log.summary("files"), ValueError, "file, registry, network, process"),
    (lambda log: log.summary(1), TypeError, "kind"),
    (lambda log: log.count(["operation"], where=["nonsense", "==", 1]), ValueError, "nonsense"),
])
def test_bad_arguments_name_what_is_wrong(write_log, call, error, message):
    with open_log(write_log(random_log(6, n_events=10))) as log:
        with pytest.raises(error, match=message):
            call(log)


def test_counts_and_summaries_of_an_empty_selection_are_empty(write_log):
    with open_log(write_log(random_log(7, n_events=10))) as log:
        assert log.count(["operation"], where=["pid", "==", 999999]) == []
        assert log.summary("file", indices=[]) == []


def test_thread_counts_do_not_change_the_answer(write_log):
    from quarvex_reader import _zelkor

    with open_log(write_log(random_log(8, n_events=3000))) as log:
        one = _zelkor.count_events(log.core, ["operation", "process_name"], None, 0, 1)
        assert one == _zelkor.count_events(log.core, ["operation", "process_name"], None, 0, 4)
        for kind in ("file", "registry", "network", "process"):
            assert _zelkor.summarize(log.core, kind, None, 0, 1) == _zelkor.summarize(log.core, kind, None, 0, 3)


@pytest.mark.parametrize("call", [
    lambda log: log.count(["operation"]),
    lambda log: log.summary("file"),
    lambda log: log.stack(0),
    lambda log: log.read([0], ["stack"]),
])
def test_a_closed_log_answers_nothing(write_log, call):
    log = open_log(write_log(random_log(9, n_events=5)))
    log.close()
    with pytest.raises(ValueError, match="I/O operation on a closed log"):
        call(log)


def test_the_native_functions_refuse_a_closed_reader(write_log):
    from quarvex_reader import QuarvexReaderCore, _zelkor

    core = QuarvexReaderCore(write_log(random_log(9, n_events=5)))
    core.close()
    for call in (lambda: _zelkor.count_events(core, ["operation"], None, 0),
                 lambda: _zelkor.summarize(core, "process", None, 0),
                 lambda: _zelkor.stack_texts(core, []), lambda: _zelkor.symbolize(core, [])):
        with pytest.raises(ValueError, match="closed log"):
            call()

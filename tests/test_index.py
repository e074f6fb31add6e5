"""The capture index: filters and counts answered from it equal the scan's on
seeded random logs (every field and relation the index answers, trees of
AND/OR/NOT, damaged event records), rules it cannot answer fall back to the
scan, and a stale or damaged index file is never trusted."""

from __future__ import annotations

import os
import random
import re
import subprocess
import sys
import warnings

import pytest

from quarvex_reader import _zelkor, index, open_log
from quarvex_reader.testing import Event, PmlLog, filetime
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing.details import (load_image_details, network_details, pml_string,
                                            registry_details)

T0 = filetime(1_704_067_200)
SECOND = 10_000_000

PATHS = ["C:\\Users\\alice\\notes.txt", "C:\\Windows\\System32\\kernel32.dll", "D:\\data\\report.TXT",
         "C:\\Temp\\é-ü\\日本.txt", "C:\\Program Files\\App (x86)\\a+b.exe", ""]
KEYS = ["HKLM\\Software\\Vendor", "HKCU\\Environment", "HKLM\\System\\CurrentControlSet\\Services\\Tcpip"]
RESULTS = [0, 0, 0xC0000034, 0xC00000BE, 0xC0000022, 0x12345678, 0x80000006, 0x104]
DAMAGED = 7  # every DAMAGED-th event's offset points past the file


def random_event(rng):
    kind = rng.randrange(9)
    path = rng.choice(PATHS)
    if kind == 0:
        return fs.read_write(rng.choice([23, 24]), path, offset=rng.randrange(10**6),
                             length=rng.randrange(5000)).event()
    if kind == 1:  # the same texts as one byte per character
        text = path.encode("latin-1", "replace")
        return fs.fs_detail(25, text, sub_op=rng.choice([0, 4, 5]), ascii=True).event()
    if kind == 2:  # directory queries: the directory joined with the search pattern
        return fs.fs_detail(32, rng.choice(PATHS[:3]), sub_op=rng.choice([1, 2]),
                            after_path=pml_string(rng.choice(["*.dll", "*", ""]))).event()
    if kind == 3:
        op = rng.choice([0, 4, 5])
        return Event(event_class=2, operation=op, details=registry_details(rng.choice(KEYS), operation=op))
    if kind == 4:
        return Event(event_class=5, operation=rng.choice([2, 3]),
                     details=network_details("10.0.0.%d" % rng.randrange(1, 4), rng.randrange(1000, 1003),
                                             "192.168.1.1", rng.choice([80, 443]), tcp=rng.random() < 0.5))
    if kind == 5:
        return Event(event_class=1, operation=5, details=load_image_details(rng.choice(PATHS[:3])))
    if kind == 6:
        return Event(event_class=4, operation=0)
    if kind == 7:
        return Event(event_class=3, operation=20, details=fs.create_file(path).details)
    return Event(event_class=rng.choice([0, 9]), operation=rng.randrange(3))  # classes without names


def random_log(seed, n=1200, damaged=True):
    rng = random.Random(seed)
    log = PmlLog()
    for i, pid in enumerate([4, 100, 200, 0xFFFFFFF0]):
        log.add_process(process_index=i, pid=pid, process_name=rng.choice(["svchost.exe", "cmd.exe", "App.EXE"]),
                        image_path=rng.choice(["C:\\Windows\\System32\\svchost.exe", "C:\\Tools\\app.exe"]),
                        command_line=rng.choice(["svchost -k netsvcs", "app.exe --run", ""]),
                        user=rng.choice(["", "HOST\\bob"]), is_64bit=rng.random() < 0.5, session=rng.randrange(3))
    for i in range(n):
        ev = random_event(rng)
        ev.process_index = rng.choice([0, 1, 2, 3, 3, 7])  # 7: no such process
        ev.tid = rng.randrange(0, 50)
        ev.duration = rng.randrange(0, 3 * SECOND)
        ev.timestamp = T0 + i * SECOND // 4 + rng.randrange(3)
        ev.result = rng.choice(RESULTS)
        log.add_event(ev)
    built = log.build()
    for i in range(3, n, DAMAGED * 40) if damaged else ():
        built.set_offset_entry(i, offset=len(bytes(built)) + 1000)
    return built


@pytest.fixture
def cache(tmp_path, monkeypatch):
    folder = tmp_path / "cache"
    monkeypatch.setenv("QUARVEX_INDEX_DIR", str(folder))
    monkeypatch.delenv("QUARVEX_NO_INDEX", raising=False)
    return folder


@pytest.fixture(params=[(11, True), (12, False)], ids=["damaged", "whole"])
def indexed(request, tmp_path, cache):
    """(open Log, its CaptureIndex) of a seeded random log with a fresh index,
    with some event records outside the file or none."""
    seed, damaged = request.param
    path = random_log(seed, damaged=damaged).write(tmp_path / f"r{seed}.pml")
    index.build_index(str(path))
    log = open_log(path)
    ix = index.open_index(log)
    assert ix is not None
    yield log, ix
    ix.close()
    log.close()


def scan(log, tree, threads=0):
    return _zelkor.filter_events(log.core, tree, log.tz_offset_seconds, threads, None)


def by_index(log, ix, tree, threads=0):
    return _zelkor.index_filter(log.core, ix, tree, log.tz_offset_seconds, threads, None)


STAMP = "2024-01-01T00:01:40"
# Every field the index answers, with each relation it takes, alone and in
# groups; a pattern of each kind (plain substring, regex, anchored name).
TREES = [
    ["path", "regex", "system32"],
    ["path", "regex", r"\.TXT$"],
    ["path", "regex", "日本"],
    ["path", "regex", r"temp\\é"],
    ["path", "regex", "^$"],
    ["path", "regex", r"windows\\system32\\\*\.dll$"],
    ["path", "regex", "10.0.0.2:1001"],
    ["path", "regex", "443"],
    ["operation", "regex", "^ReadFile$"],
    ["operation", "regex", "^TCP Send$"],
    ["operation", "regex", "Directory"],
    ["operation", "regex", "^QueryStandardInformationFile$"],
    ["operation", "regex", "Unknown"],
    ["result", "regex", "^NAME NOT FOUND$"],
    ["result", "regex", "0x1234"],
    ["result", "regex", "^SUCCESS$"],
    ["category", "regex", "Write"],
    ["category", "regex", "^Read$"],
    ["event_class", "==", "Registry"],
    ["event_class", "!=", "File System"],
    ["event_class", "<=", "Registry"],
    ["event_class", ">=", "Profiling"],
    ["process_name", "regex", "^cmd"],
    ["image_path", "regex", "tools"],
    ["command_line", "regex", "netsvcs"],
    ["user", "regex", "bob"],
    ["pid", "==", 100],
    ["pid", ">=", 200],
    ["parent_pid", "<=", 1],
    ["session", "!=", 0],
    ["is_64_bit", "==", 1],
    ["tid", "<=", 10],
    ["tid", "==", 7],
    ["duration", ">=", "1.5"],
    ["duration", "<=", 0.25],
    ["timestamp", ">=", STAMP],
    ["timestamp", "<=", STAMP],
    ["timestamp", "!=", STAMP],
    ["event_index", ">=", 600],
    ["event_index", "<=", 10],
    {"NOT": ["path", "regex", "txt"]},
    {"AND": [["event_class", "==", "File System"], {"NOT": ["result", "regex", "SUCCESS"]},
             ["path", "regex", "alice|data"]]},
    {"OR": [["pid", "==", 4], ["operation", "regex", "Reg"], ["tid", ">=", 45]]},
    {"AND": [{"OR": [["process_name", "regex", "app"], {"NOT": ["user", "regex", "."]}]},
             ["timestamp", ">=", STAMP], ["event_index", "<=", 1000]]},
    {"NOT": {"OR": [["category", "regex", "Read"], ["path", "regex", "HK"]]}},
]


@pytest.mark.parametrize("tree", TREES, ids=[str(t)[:60] for t in TREES])
def test_index_filter_equals_the_scan(indexed, tree):
    log, ix = indexed
    expected = scan(log, tree)
    assert by_index(log, ix, tree) == expected
    assert by_index(log, ix, tree, threads=3) == expected
    assert _zelkor.index_filter(log.core, ix, tree, 0, 0, None, True) == len(expected)
    assert log.filter(tree) == expected


def test_random_trees_equal_the_scan(indexed):
    """Random nestings of the leaves above, with damaged events on the way."""
    log, ix = indexed
    rng = random.Random(5)
    leaves = [t for t in TREES if isinstance(t, list)]

    def tree(depth):
        if depth == 0 or rng.random() < 0.3:
            return rng.choice(leaves)
        kind = rng.choice(["AND", "OR", "NOT"])
        if kind == "NOT":
            return {"NOT": tree(depth - 1)}
        return {kind: [tree(depth - 1) for _ in range(rng.randrange(2, 4))]}

    selected = 0
    for _ in range(60):
        t = tree(4)
        expected = scan(log, t)
        selected += len(expected)
        assert by_index(log, ix, t) == expected, t
    assert selected > 0


def test_damaged_events_are_never_selected(tmp_path, cache):
    path = random_log(13).write(tmp_path / "dmg.pml")
    index.build_index(str(path))
    with open_log(path) as log:
        ix = index.open_index(log)
        damaged = set(_zelkor.damaged_indices(log.core, None))
        assert damaged
        tree = {"NOT": ["path", "regex", "nothing-like-this"]}
        hits = by_index(log, ix, tree)
        assert hits == scan(log, tree) and len(hits) == log.event_count - len(damaged)
        ix.close()


@pytest.mark.parametrize("tree", [["detail", "regex", "Offset"], ["detail_text", "regex", "Length"],
                                  {"AND": [["pid", "==", 4], ["detail", "regex", "x"]]}])
def test_rules_the_index_cannot_answer_fall_back_to_the_scan(indexed, tree):
    log, ix = indexed
    assert by_index(log, ix, tree) is None
    assert log.filter(tree) == scan(log, tree)


@pytest.mark.parametrize("tree", [["nope", "regex", "x"], ["path", "regex", "("], ["timestamp", ">=", "yesterday"],
                                  {"AND": [["pid", "==", 4]]}])
def test_bad_trees_are_refused_as_by_the_scan(indexed, tree):
    log, ix = indexed
    with pytest.raises(Exception) as scanned:
        scan(log, tree)
    with pytest.raises(type(scanned.value), match=re.escape(str(scanned.value))):
        by_index(log, ix, tree)


COUNTS = [["path"], ["operation"], ["event_class"], ["result"], ["process_name"], ["pid", "user"],
          ["process_name", "operation", "result"], ["path", "operation"], ["Process Name", "Path"]]


@pytest.mark.parametrize("fields", COUNTS, ids=[",".join(f) for f in COUNTS])
@pytest.mark.parametrize("where", [None, ["event_class", "==", "Network"], ["tid", "<=", 20]])
def test_index_count_equals_the_scan(indexed, fields, where):
    log, ix = indexed
    selected = None if where is None else scan(log, where)
    expected = _zelkor.count_events(log.core, fields, selected, 0, 0, None)
    assert _zelkor.index_count(log.core, ix, fields, selected, 0, 0, None) == expected
    assert _zelkor.index_count(log.core, ix, fields, selected, 0, 3, None) == expected


def test_count_of_given_indices_with_repeats_and_damaged_events(indexed):
    log, ix = indexed
    picks = [5, 5, 3, 0, 1100, 3, 42] + list(range(200, 260))
    expected = _zelkor.count_events(log.core, ["path"], picks, 0, 0, None)
    assert _zelkor.index_count(log.core, ix, ["path"], picks, 0, 0, None) == expected
    if _zelkor.damaged_events(log.core, picks):
        with pytest.warns(UserWarning, match="damaged"):
            assert log.count(["path"], indices=picks) == expected
    else:
        assert log.count(["path"], indices=picks) == expected


@pytest.mark.parametrize("fields", [["detail"], ["tid"], ["timestamp"], ["stacktrace"], ["nope"]])
def test_counts_the_index_cannot_key_fall_back(indexed, fields):
    log, ix = indexed
    assert _zelkor.index_count(log.core, ix, fields, None, 0, 0, None) is None


def test_resolved_endpoint_names_count_apart(tmp_path, cache):
    """A count by path shows endpoints by host and service name, which can
    tell apart events whose numeric endpoints read alike (the service name
    depends on the protocol)."""
    log = PmlLog()
    log.add_process(process_index=0, pid=1, process_name="a.exe")
    log.add_port(443, True, "https")
    for tcp in (True, False, True):
        log.add_event(Event(event_class=5, operation=2, details=network_details("10.0.0.1", 5, "10.0.0.2", 443,
                                                                                tcp=tcp)))
    path = log.write(tmp_path / "net.pml")
    index.build_index(str(path))
    with open_log(path) as opened:
        rows = opened.count(["path"])
        assert rows == _zelkor.count_events(opened.core, ["path"], None, 0, 0, None)
        assert len(rows) == 2


# -- freshness and damage --------------------------------------------------------------

def test_a_changed_capture_is_not_answered_by_its_old_index(tmp_path, cache):
    path = tmp_path / "c.pml"
    random_log(1).write(path)
    index.build_index(str(path))
    random_log(2).write(path)  # rewritten in place: other events, maybe the same size
    os.utime(path, ns=(1, 1))
    with open_log(path) as log:
        assert index.open_index(log) is None
        tree = ["path", "regex", "txt"]
        assert log.filter(tree) == scan(log, tree)
        built = index.build_index(log)
        ix = index.open_index(log)
        assert ix is not None and built.exists()
        assert by_index(log, ix, tree) == scan(log, tree)
        ix.close()


def test_an_index_made_for_another_capture_is_refused_natively(tmp_path, cache):
    """Even handed over directly, an index of another event count is an error,
    never an answer."""
    a, b = random_log(1, n=300).write(tmp_path / "a.pml"), random_log(1, n=301).write(tmp_path / "b.pml")
    index.build_index(str(a))
    with open_log(a) as la, open_log(b) as lb:
        ix = index.open_index(la)
        with pytest.raises(ValueError, match="not built from this capture"):
            by_index(lb, ix, ["pid", "==", 4])
        ix.close()


def _flip(file, at):
    raw = bytearray(file.read_bytes())
    raw[at] ^= 0x40
    file.write_bytes(bytes(raw))


@pytest.mark.parametrize("damage", ["magic", "header", "column", "dictionary", "tail", "truncate", "empty"])
def test_a_damaged_index_is_refused_removed_and_rebuilt(tmp_path, cache, damage):
    path = random_log(3, n=400).write(tmp_path / "d.pml")
    file = index.build_index(str(path))
    size = file.stat().st_size
    if damage == "magic":
        _flip(file, 0)
    elif damage == "header":
        _flip(file, 40)  # the capture's hash, covered by the header's checksum
    elif damage == "column":
        _flip(file, 600)  # inside the first column
    elif damage == "dictionary":
        _flip(file, size - 20)  # the path texts are last
    elif damage == "tail":
        _flip(file, size // 2)
    elif damage == "truncate":
        file.write_bytes(file.read_bytes()[: size - 8])
    else:
        file.write_bytes(b"")
    with pytest.raises(_zelkor.IndexDamaged):
        _zelkor.open_index(str(file))
    with open_log(path) as log:
        assert index.open_index(log) is None
        assert not file.exists()
        tree = {"OR": [["path", "regex", "txt"], ["pid", "==", 100]]}
        assert log.filter(tree) == scan(log, tree)
        assert index.build_index(log) == file
        ix = index.open_index(log)
        assert by_index(log, ix, tree) == scan(log, tree)
        ix.close()


def test_opting_out_scans(tmp_path, cache, monkeypatch):
    path = random_log(4, n=200).write(tmp_path / "o.pml")
    index.build_index(str(path))
    with open_log(path) as log:
        assert index.current(log) is not None
        log.use_index = False
        assert index.current(log) is None
        log.use_index = True
        monkeypatch.setenv("QUARVEX_NO_INDEX", "1")
        assert index.current(log) is None


def test_an_index_built_elsewhere_is_used_by_an_open_log(tmp_path, cache):
    path = random_log(10, n=200).write(tmp_path / "e.pml")
    with open_log(path) as log:
        assert index.current(log) is None
        index.build_index(str(path))  # another Log, as `quarvex index` in another process
        assert index.current(log) is not None


def test_build_reports_progress_and_reuses_a_fresh_index(tmp_path, cache):
    path = random_log(6, n=500).write(tmp_path / "p.pml")
    seen = []
    file = index.build_index(str(path), progress=lambda done, total: seen.append((done, total)))
    stamp = file.stat().st_mtime_ns
    assert all(total == 500 and 0 <= done <= 500 for done, total in seen)
    assert index.build_index(str(path), progress=lambda d, t: None) == file
    assert file.stat().st_mtime_ns >= stamp
    with pytest.raises(TypeError, match="progress"):
        index.build_index(str(path), progress=5)
    with pytest.raises(ValueError, match="max_cache_bytes"):
        index.build_index(str(path), max_cache_bytes=-1)


def test_the_cache_keeps_to_its_size_limit(tmp_path, cache):
    paths = [random_log(s, n=300).write(tmp_path / f"s{s}.pml") for s in range(3)]
    files = [index.build_index(str(p), max_cache_bytes=1) for p in paths]
    assert [f.exists() for f in files] == [False, False, True]


def test_a_closed_log_is_refused(tmp_path, cache):
    path = random_log(7, n=100).write(tmp_path / "x.pml")
    index.build_index(str(path))
    log = open_log(path)
    ix = index.open_index(log)
    log.close()
    with pytest.raises(ValueError, match="closed log"):
        by_index(log, ix, ["pid", "==", 4])
    with pytest.raises(ValueError, match="closed log"):
        log.filter(["pid", "==", 4])
    ix.close()
    with pytest.raises(ValueError, match="closed index"):
        ix.event_count


# -- the command line --------------------------------------------------------------------

def quarvex(*args, env=None):
    return subprocess.run([sys.executable, "-m", "quarvex_reader", *args], capture_output=True, text=True, env=env)


def test_cli_index_then_count_and_events_agree_with_no_index(tmp_path, cache):
    path = str(random_log(8, n=400).write(tmp_path / "cli.pml"))
    env = dict(os.environ)
    built = quarvex("index", path, env=env)
    assert built.returncode == 0, built.stderr
    assert list(cache.iterdir())
    for args in (["count", path, "path", "-f", "csv"],
                 ["count", path, "process_name", "operation", "-f", "jsonl", "--include", "Path", "contains", "txt"],
                 ["events", path, "-f", "csv", "--include", "Operation", "is", "RegOpenKey"],
                 ["summary", "network", path, "-f", "csv"]):
        with_index = quarvex(*args, env=env)
        without = quarvex(*args, "--no-index", env=env)
        assert with_index.returncode == 0, with_index.stderr
        assert with_index.stdout == without.stdout and with_index.stdout


@pytest.mark.parametrize("problem", ["missing capture", "cache folder is a file"])
def test_cli_index_errors_are_one_line(tmp_path, cache, problem):
    path = tmp_path / "missing.pml"
    if problem == "cache folder is a file":
        random_log(1, n=20).write(path)
        cache.write_text("not a folder")
    done = quarvex("index", str(path))
    assert done.returncode == 2
    assert len(done.stderr.strip().splitlines()) == 1 and "Traceback" not in done.stderr


# -- the index's columns as Arrow ----------------------------------------------------------

def test_arrow_columns_equal_the_columnar_read(indexed):
    pa = pytest.importorskip("pyarrow")
    log, _ = indexed
    table = pa.RecordBatchReader.from_stream(index.columns(log, chunk_size=500)).read_all()
    table.validate(full=True)  # texts made valid UTF-8, codes inside their dictionaries
    damaged = set(_zelkor.damaged_indices(log.core, None))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the damaged events' warning, counted below
        read = log.to_arrow(["event_index", "tid", "process_index", "event_class", "operation", "result", "path"])
    assert table.column("path").null_count == len(damaged)
    assert table.column("event_index").to_pylist() == list(range(log.event_count))
    for name in ("tid", "process_index", "event_class", "operation", "result", "path"):
        got, expected = table.column(name).to_pylist(), read.column(name).to_pylist()
        for i in range(log.event_count):
            if i in damaged:
                assert got[i] is None
            elif name != "path" or read.column("event_class")[i].as_py() != "Network":
                # endpoints: the index keeps the filter's numeric form
                assert got[i] == expected[i], (name, i)


def test_arrow_columns_only_with_a_fresh_index(tmp_path, cache):
    path = random_log(9, n=50).write(tmp_path / "n.pml")
    with open_log(path) as log:
        assert index.columns(log) is None
        index.build_index(log)
        assert index.columns(log) is not None
        with pytest.raises(ValueError, match="chunk_size"):
            index.columns(log, chunk_size=0)


# -- summaries ----------------------------------------------------------------------------

def rare_network_log():
    """Mostly file events, one in 25 a network event (TCP and UDP, sends with
    lengths, endpoints with a host name), some records outside the file."""
    import struct

    rng = random.Random(5)
    log = PmlLog()
    log.add_process(process_index=0, pid=4, process_name="System")
    log.add_process(process_index=1, pid=200, process_name="chrome.exe")
    log.add_host(bytes([93, 184, 216, 34]), "example.com")
    log.add_port(443, True, "https")
    for i in range(500):
        if i % 25 == 7:
            ev = Event(event_class=5, operation=rng.choice([1, 2, 2, 3, 4]),
                       details=network_details("10.0.0.%d" % rng.randrange(1, 3), 50000 + rng.randrange(2),
                                               rng.choice(["93.184.216.34", "192.168.1.1"]), 443,
                                               tcp=rng.random() < 0.6,
                                               mid=b"\0\0" + struct.pack("<I", rng.randrange(1, 9000))))
        else:
            ev = fs.read_write(rng.choice([23, 24]), rng.choice(PATHS), offset=0, length=rng.randrange(5000)).event()
        ev.process_index = rng.choice([0, 1])
        ev.timestamp = T0 + i * SECOND
        ev.duration = rng.randrange(SECOND)
        log.add_event(ev)
    built = log.build()
    for i in (32, 57, 300):  # two of them network events
        built.set_offset_entry(i, offset=len(bytes(built)) + 1000)
    return built


@pytest.mark.parametrize("where, picks", [
    (None, None),
    (["tid", "<=", 20], None),
    (None, [7, 7, 482, 32, 0, 57, 132, 132] + list(range(200, 260))),  # repeats, damaged, out of order
    (None, [7, *range(100, 140), 10**6]),  # an index beyond the capture: refused as by the scan
])
@pytest.mark.parametrize("kind", ["network", "file", "process"])
def test_summaries_with_the_index_equal_the_scan(tmp_path, cache, monkeypatch, kind, where, picks):
    pa = pytest.importorskip("pyarrow")
    path = rare_network_log().write(tmp_path / "net.pml")
    index.build_index(str(path))
    asked = []
    summarize = _zelkor.summarize
    monkeypatch.setattr(_zelkor, "summarize", lambda core, k, selection, *rest: asked.append(selection) or
                        summarize(core, k, selection, *rest))

    def answers(log):
        with warnings.catch_warnings(record=True) as told:
            warnings.simplefilter("always")
            try:
                rows = log.summary(kind, where=where, indices=picks)
                table = pa.table(log.summary_arrow(kind, where=where, indices=picks))
            except (ValueError, IndexError) as err:
                return type(err), str(err)
        return rows, table, [str(w.message) for w in told]

    with open_log(path) as log:
        indexed = answers(log)
        log.use_index = False
        assert answers(log) == indexed
    if kind == "network" and 10**6 not in (picks or ()):
        # With the index the summary was handed only its own class's events.
        assert asked[0] is not None and len(asked[0]) < len(asked[1] if asked[1] is not None else range(500))

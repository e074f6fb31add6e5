"""SQL over several captures at once, in one process: one `events` and one
`processes` table with a `capture` column, holding what single-capture reads
give; unreadable captures are left out with a warning, or stop the command
with --strict."""

import json
import os
import warnings

import pytest

pytest.importorskip("duckdb")
pytest.importorskip("pyarrow")

from fleet_logs import SIZES, write_fleet  # noqa: E402

from quarvex_reader import open_log  # noqa: E402
from quarvex_reader.captures import CaptureReadError, read_captures  # noqa: E402


@pytest.fixture(scope="module", autouse=True)
def index_folder(tmp_path_factory):
    """The index cache of this module's commands (one capture's `sql` builds
    its capture's index on first use)."""
    folder = tmp_path_factory.mktemp("index")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("QUARVEX_INDEX_DIR", str(folder))
        patch.delenv("QUARVEX_NO_INDEX", raising=False)
        patch.delenv("QUARVEX_INDEX_MAX_BYTES", raising=False)
        yield folder


@pytest.fixture(scope="module")
def fleet(tmp_path_factory):
    return write_fleet(tmp_path_factory.mktemp("fleet"))


@pytest.fixture
def quarvex(capsys):
    from quarvex_reader.cli import common
    from quarvex_reader.cli.main import cli

    def run(*args):
        status = common.run(cli, [str(a) for a in args])
        out, err = capsys.readouterr()
        return status, out, err

    return run


def jsonl(text):
    return [json.loads(line) for line in text.splitlines()]


def sound(fleet):
    return [str(fleet / name) for name in SIZES]


def test_events_of_all_captures_are_one_table(fleet, quarvex):
    status, out, err = quarvex("sql", "SELECT capture, event_index, process_name, path, pid FROM events "
                                      "ORDER BY capture, event_index", fleet, "-f", "jsonl")
    assert status == 0
    expected = []
    for path in sorted(sound(fleet)):
        with open_log(path) as log:
            expected += [{"capture": path, **r} for r in log.read(range(log.event_count),
                                                                  ["process_name", "path", "pid"])]
    assert jsonl(out) == expected
    # The two captures that cannot be read are named, once each, and left out.
    warnings = err.splitlines()
    assert len(warnings) == 2
    assert any("cut.pml: header: File too small" in w for w in warnings)
    assert any("damaged.pml: events 0-29 of 30" in w for w in warnings)


@pytest.mark.parametrize("order", ["query first", "query last"])
def test_filtered_counts_per_capture(fleet, quarvex, order):
    query = "SELECT capture, count(*) AS n FROM events GROUP BY capture ORDER BY capture"
    captures = sound(fleet)
    args = [query, *captures] if order == "query first" else [*captures, query]
    status, out, err = quarvex("sql", *args, "--include", "operation", "is", "CreateFile", "-f", "jsonl")
    assert status == 0 and err == ""
    got = {r["capture"]: r["n"] for r in jsonl(out)}
    expected = {}
    for path in captures:
        with open_log(path) as log:
            n = len(log.filter(["operation", "regex", "^CreateFile$"]))
        if n:
            expected[path] = n
    assert got == expected


def test_processes_of_all_captures(fleet, quarvex):
    status, out, _ = quarvex("sql", "SELECT capture, pid, process_name FROM processes ORDER BY capture, pid",
                             str(fleet / "m*.pml"), "-f", "jsonl")
    assert status == 0
    expected = []
    for path in sorted(sound(fleet)):
        with open_log(path) as log:
            expected += [{"capture": path, "pid": p["pid"], "process_name": p["process_name"]}
                         for p in sorted(log.processes(), key=lambda p: p["pid"])]
    assert jsonl(out) == expected


def test_one_capture_keeps_its_own_tables(fleet, quarvex):
    path = fleet / "m1.pml"
    status, out, _ = quarvex("sql", path, "SELECT * FROM events ORDER BY event_index LIMIT 1", "-f", "jsonl")
    assert status == 0
    [row] = jsonl(out)
    assert "capture" not in row and row["event_index"] == 0


@pytest.mark.parametrize("args,message", [
    (["SELECT 1", "{d}", "--strict"], "cut.pml: header: File too small"),
    (["SELECT count(*) FROM events", "{d}/m0.pml", "{d}/damaged.pml", "--strict"], "damaged.pml: events 0-29 of 30"),
    (["SELECT 1", "{d}/absent.pml", "{d}/m0.pml"], "absent.pml: no such file"),
    (["SELECT nonsense FROM", "{d}"], "SQL: "),
    (["SELECT 1", "{d}", "--filter", '["nope", "regex", "x"]'], "bad filter"),
    (["SELECT 1", "{d}", "--fields", "nope"], "--fields"),
    (["SELECT 1"], "Missing argument 'SQL'"),
])
def test_user_errors_over_many_captures(fleet, quarvex, args, message):
    status, out, err = quarvex("sql", *[a.format(d=fleet) for a in args])
    assert status == 2 and out == ""
    line = err.splitlines()[-1]
    assert line.startswith("quarvex: error: ") and message in line


@pytest.mark.parametrize("query, read", [
    ("SELECT capture, count(*) FROM events GROUP BY 1", [["event_index"]]),
    ("SELECT capture, count(*) FROM events WHERE path LIKE '%a%' GROUP BY 1", [["event_index", "path"]]),
    ("SELECT a.capture FROM events a JOIN events b USING (capture, event_index) WHERE b.pid = 4",
     [["event_index"], ["event_index", "pid"]]),
])
def test_many_captures_read_only_the_columns_a_query_uses(fleet, quarvex, monkeypatch, query, read):
    from quarvex_reader import captures

    asked = []
    reading = captures.read_captures

    def recording(paths, fields, *args, **kwargs):
        asked.append(list(fields))
        return reading(paths, fields, *args, **kwargs)

    monkeypatch.setattr(captures, "read_captures", recording)
    status, _, err = quarvex("sql", query, *sound(fleet), "-f", "jsonl")
    assert status == 0, err
    assert sorted(asked) == sorted(read)


def test_read_captures_streams_pieces_in_order(fleet):
    seen = []
    reader = read_captures(sound(fleet) + [str(fleet / "damaged.pml")], ["event_index", "path"],
                           events_per_piece=10, on_error=seen.append)
    table = reader.read_all()
    assert table.schema.names == ["capture", "event_index", "path"]
    rows = list(zip(table.column("capture").to_pylist(), table.column("event_index").to_pylist()))
    assert rows == [(path, i) for path in sound(fleet) for i in range(SIZES[os.path.basename(path)])]
    # 30 events in pieces of at most 10: three pieces, each reported.
    assert [m.split(": RuntimeError")[0] for m in seen] == [
        f"{fleet / 'damaged.pml'}: events {a}-{a + 9} of 30" for a in (0, 10, 20)]
    with pytest.raises(CaptureReadError, match="damaged.pml: events 0-14"):
        read_captures([str(fleet / "damaged.pml")], ["event_index"], events_per_piece=15, strict=True).read_all()


# -- one capture: only the columns a query uses are read ---------------------------

@pytest.fixture(scope="module")
def varied(tmp_path_factory):
    import varied_log

    built = varied_log.build(80).build()
    built.set_offset_entry(5, offset=10**9)  # a damaged event: a row of nulls but its index
    return str(built.write(tmp_path_factory.mktemp("varied") / "varied.pml"))


def reference_rows(path, query, filter_args):
    """The query's rows as DuckDB gives them over every column of `events`
    converted first: what the command answered before it read columns on
    demand."""
    import duckdb
    import pyarrow as pa

    from quarvex_reader.cli import common, sql

    with open_log(path) as log:
        where = common.build_where(None, [filter_args] if filter_args else [], [], 0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the command's own warning is checked on its stderr
            table = log.to_arrow(fields=sql.query_fields(query), where=where)
        processes = sql.processes_table(log.processes())
    table = table.cast(pa.schema([pa.field(f.name, pa.timestamp("ns")) if pa.types.is_timestamp(f.type) else f
                                  for f in table.schema]))
    con = duckdb.connect()
    con.register("events", table)
    con.register("processes", processes)
    relation = con.sql(query)
    names = list(relation.columns)
    return json.loads(json.dumps(list(sql._rows(relation.to_arrow_reader(1000), names, 0)),
                                 default=common._json_default))


SAME_ANSWER_QUERIES = [
    "SELECT process_name, count(*) AS n FROM events GROUP BY 1 ORDER BY 1",
    "SELECT * FROM events ORDER BY event_index",
    "SELECT * EXCLUDE (detail) FROM events ORDER BY event_index DESC",
    "SELECT COLUMNS('^p') FROM events ORDER BY event_index",
    "SELECT e FROM events e ORDER BY e.event_index LIMIT 3",
    # columns in WHERE only, some of which DuckDB hands to the scan as filters
    "SELECT event_index FROM events WHERE path LIKE '%temp%' AND pid > 4 ORDER BY 1",
    "SELECT event_index, duration FROM events WHERE category IS NULL OR tid IN (101, 103) ORDER BY 1",
    "SELECT event_index FROM events WHERE result <> 'SUCCESS' AND operation >= 'Reg' ORDER BY 1",
    "SELECT p.process_name, e.operation, count(*) AS n FROM events e JOIN processes p USING (process_index) "
    "GROUP BY ALL ORDER BY ALL",
    "SELECT event_index FROM events WHERE pid IN (SELECT pid FROM events WHERE operation = 'RegOpenKey') "
    "ORDER BY 1",
    "WITH odd AS (SELECT event_index, tid FROM events WHERE result <> 'SUCCESS') "
    "SELECT x.event_index, y.tid FROM odd x JOIN odd y USING (event_index) ORDER BY 1",
    "SELECT a.event_index, b.path FROM events a, events b WHERE a.event_index + 1 = b.event_index "
    "AND a.process_name = b.process_name ORDER BY 1",
    # a column's name in a string is no column
    "SELECT 'detail' AS word, count(*) AS n FROM events WHERE operation <> 'detail'",
    'SELECT "Process_Name", count(*) AS "n" FROM "events" GROUP BY 1 ORDER BY 1',
    "SELECT max(timestamp) - min(timestamp) AS span, min(timestamp) AS first FROM events "
    "WHERE timestamp > (SELECT min(timestamp) FROM events)",
    "SELECT command_line, count(*) AS n FROM events GROUP BY 1 ORDER BY 1",
    "SELECT event_index, path FROM events ORDER BY event_index LIMIT 5",
    "SELECT 1 AS one",
    # times of every kind, shown by DuckDB's text of them as by Python's
    "SELECT timestamp, TIMESTAMP '1960-01-01 00:00:00' AS early, TIMESTAMP_NS '1970-01-01 00:00:00.000000050' "
    "AS tiny, timestamp::TIMESTAMPTZ AS zoned, NULL::TIMESTAMP AS nothing FROM events ORDER BY event_index LIMIT 3",
]


@pytest.mark.parametrize("way", ["index", "--no-index"])
@pytest.mark.parametrize("filter_args", [None, ("operation", "begins with", "Reg")])
@pytest.mark.parametrize("query", SAME_ANSWER_QUERIES)
def test_reading_columns_on_demand_keeps_the_answer(varied, quarvex, query, filter_args, way):
    from quarvex_reader import index

    extra = ["--include", *filter_args] if filter_args else []
    if way == "--no-index":
        extra.append(way)
    status, out, err = quarvex("sql", varied, query, "-f", "jsonl", *extra)
    assert status == 0, err
    assert jsonl(out) == reference_rows(varied, query, filter_args)
    if way == "index" and "events" in query.lower():
        with open_log(varied) as log:
            assert index.index_path(log).exists()  # built by the first such query, then used
    # The damaged event (which no rule selects) is told once, whether or not
    # the query read events, and however often it did.
    told = [] if filter_args else ["quarvex: warning: 1 damaged event could not be read; their rows hold only "
                                   "event_index"]
    assert err.splitlines() == told


# (query, the capture's columns each scan reads without the index, with it)
READ_COLUMNS = [
    ("SELECT process_name, count(*) FROM events GROUP BY 1", [["process_name"]], []),
    ("SELECT count(*) FROM events WHERE detail LIKE '%Offset%'", [["detail"]], [["detail"]]),
    ("SELECT 'detail', count(*) FROM events", [["event_index"]], []),
    ("SELECT p.user, count(*) FROM events e JOIN processes p USING (process_index) GROUP BY 1",
     [["process_index"]], []),
    ("SELECT a.pid FROM events a JOIN events b ON a.event_index = b.event_index WHERE b.result = 'SUCCESS'",
     [["event_index", "pid"], ["event_index", "result"]], []),
    ("SELECT path, category, timestamp FROM events WHERE detail LIKE '%Offset%'",
     [["timestamp", "path", "detail", "category"]], [["detail", "category"]]),
    ("SELECT 1", [], []),
]


@pytest.mark.parametrize("way", ["index", "--no-index", "pyarrow Dataset"])
@pytest.mark.parametrize("query, scanned, indexed", READ_COLUMNS)
def test_a_scan_reads_only_the_columns_its_query_uses(varied, quarvex, monkeypatch, query, scanned, indexed, way):
    from quarvex_reader.cli import sql
    from quarvex_reader.log import Log

    if way == "pyarrow Dataset":  # a DuckDB without its own scan sources
        monkeypatch.setattr(sql._ScannedEvents, "source", lambda self: None)
        way = "--no-index"

    asked = []
    stream = Log.arrow_stream

    def recording(self, fields=None, where=None, indices=None, chunk_size=65536):
        if indices != []:  # the empty read that only gives the schema
            asked.append(list(fields))
        return stream(self, fields, where, indices, chunk_size)

    monkeypatch.setattr(Log, "arrow_stream", recording)
    status, out, err = quarvex("sql", varied, query, "-f", "jsonl", *([way] if way == "--no-index" else []))
    assert status == 0, err
    read = scanned if way == "--no-index" else indexed
    assert sorted(map(sorted, asked)) == sorted(map(sorted, read))


# -- one capture: -o FILE ----------------------------------------------------------

FILE_QUERY = ("SELECT event_index, timestamp, duration, process_name, path, pid FROM events "
              "WHERE event_index < 40 ORDER BY event_index")


@pytest.mark.parametrize("name, fmt", [("out.csv", "csv"), ("out.jsonl", "jsonl"), ("out.data", "csv")])
def test_a_text_file_holds_what_stdout_shows(varied, quarvex, tmp_path, name, fmt):
    target = tmp_path / name
    extra = ["-f", fmt] if name.endswith(".data") else []
    status, out, err = quarvex("sql", varied, FILE_QUERY, "-o", target, "--tz", "+05:30", *extra)
    assert status == 0 and out == "", err
    status, shown, _ = quarvex("sql", varied, FILE_QUERY, "-f", fmt, "--tz", "+05:30")
    assert status == 0
    if fmt == "jsonl":
        assert jsonl(target.read_text()) == jsonl(shown)
    else:
        import csv
        import io
        assert list(csv.reader(io.StringIO(target.read_text()))) == list(csv.reader(io.StringIO(shown)))
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]  # no temporary file left


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_columns_of_one_name_stay_apart(varied, quarvex, tmp_path, fmt):
    import duckdb

    target = tmp_path / f"out.{fmt}"
    query = ("SELECT a.event_index, b.event_index, a.timestamp, b.timestamp FROM events a "
             "JOIN events b ON b.event_index = a.event_index + 1 ORDER BY 1")
    status, _, err = quarvex("sql", varied, query, "-o", target)
    assert status == 0, err
    rows = duckdb.sql(f"SELECT * FROM '{target}'").fetchall()
    with open_log(varied) as log:
        assert len(rows) == log.event_count - 1  # every event and the next
    assert all(b == a + 1 and later != earlier for a, b, earlier, later in rows)


def test_a_parquet_file_holds_the_typed_result(varied, quarvex, tmp_path):
    import duckdb

    target = tmp_path / "out.parquet"
    status, out, err = quarvex("sql", varied, FILE_QUERY, "-o", target)
    assert status == 0 and out == "", err
    written = duckdb.sql(f"SELECT * FROM '{target}'")
    # Times keep their type; durations are seconds, as on stdout.
    assert [str(t) for t in written.types][:3] == ["BIGINT", "TIMESTAMP_NS", "DOUBLE"]
    names = list(written.columns)
    from quarvex_reader.cli import common, sql
    got = json.loads(json.dumps(list(sql._rows(written.to_arrow_reader(1000), names, 0)),
                                default=common._json_default))
    assert got == reference_rows(varied, FILE_QUERY, None)


@pytest.mark.parametrize("args, message", [
    (["-o", "{log}"], "is the capture being read"),
    (["-o", "{dir}/link.pml"], "is the capture being read"),
    (["-o", "{dir}/no/such/x.csv"], "no such directory"),
    (["-o", "{dir}"], "is a directory"),
    (["-o", "{dir}/x.txt"], "choose the format with -f"),
    (["-o", "{dir}/x.csv", "-f", "table"], "not a table"),
    (["-f", "parquet"], "give it with -o FILE.parquet"),
    (["-o", "{dir}/x.csv", "--query", "SELECT nonsense FROM events"], "SQL: "),
])
def test_output_refusals(varied, quarvex, tmp_path, args, message):
    os.symlink(varied, tmp_path / "link.pml")
    query = "SELECT event_index FROM events"
    if "--query" in args:
        query = args[args.index("--query") + 1]
        args = args[:args.index("--query")]
    status, out, err = quarvex("sql", varied, query, *[a.format(log=varied, dir=tmp_path) for a in args])
    assert status == 2 and out == ""
    line = err.splitlines()[-1]
    assert line.startswith("quarvex: error: ") and message in line
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.pml"]
    with open_log(varied) as log:
        assert log.event_count == 80  # the capture is whole


# -- one capture: the index's columns --------------------------------------------

def odd_times_log():
    """Times and durations at the ends of their range, where nanoseconds
    no longer fit (the index must leave them to the capture's read), and an
    event of an unknown process with the largest of numbers."""
    from quarvex_reader.testing import Event, PmlLog, filetime

    log = PmlLog()
    log.add_process(process_index=0, pid=4, process_name="System")
    for timestamp, duration in [(filetime(1_704_067_200), 5), (0, 0), (2**64 - 1, 2**64 - 1), (1, 2**63)]:
        log.add_event(Event(event_class=4, timestamp=timestamp, duration=duration))
    # A process number no table holds, as large as a damaged header gives.
    log.add_event(Event(event_class=4, process_index=2**32 - 2, timestamp=filetime(1_704_067_201)))
    return log.build()


@pytest.fixture(scope="module")
def index_logs(tmp_path_factory):
    """Captures whose read and index differ in how they store a value: host
    names of network endpoints (the index holds the numbers), events of a
    process the capture lacks, classes and results without names, damaged
    event records, times beyond nanoseconds."""
    from test_index import random_log

    from quarvex_reader.testing import sample

    folder = tmp_path_factory.mktemp("index_logs")
    return {"hosts": str(sample.build().write(folder / "hosts.pml")),
            "random": str(random_log(11).write(folder / "random.pml")),
            "odd times": str(odd_times_log().write(folder / "odd.pml"))}


INDEX_QUERIES = [
    "SELECT * EXCLUDE (detail) FROM events ORDER BY event_index",
    "SELECT path, event_class, count(*) AS n FROM events GROUP BY ALL ORDER BY ALL",
    "SELECT process_name, pid, parent_pid, user, command_line, image_path, integrity, session, is_64_bit, "
    "authentication_id, count(*) AS n FROM events GROUP BY ALL ORDER BY ALL",
    "SELECT event_index, timestamp, duration, detail FROM events WHERE tid < 20 ORDER BY 1",
    "SELECT operation, result, min(timestamp) AS first, max(duration) AS longest FROM events "
    "WHERE result <> 'SUCCESS' GROUP BY ALL ORDER BY ALL",
]


@pytest.mark.parametrize("query", INDEX_QUERIES)
@pytest.mark.parametrize("name", ["hosts", "random", "odd times"])
def test_the_index_answers_as_the_capture(index_logs, quarvex, name, query):
    path = index_logs[name]
    with warnings.catch_warnings():
        warnings.simplefilter("always")  # the damaged events are told both times
        scanned = quarvex("sql", path, query, "-f", "jsonl", "--no-index")
        indexed = quarvex("sql", path, query, "-f", "jsonl")
    assert scanned[0] == 0, scanned[2]
    assert indexed == scanned
    if name == "hosts" and query.startswith("SELECT path"):
        assert "example.com" in indexed[1]  # the read's names of endpoints, not the index's numbers


GROUPED = "SELECT process_name, count(*) AS n FROM events GROUP BY 1 ORDER BY 1"


@pytest.mark.parametrize("args, env, query, built", [
    ([], {}, GROUPED, True),
    (["--include", "pid", "is", "4"], {}, GROUPED, True),
    (["--no-index"], {}, GROUPED, False),
    ([], {"QUARVEX_NO_INDEX": "1"}, GROUPED, False),
    ([], {"QUARVEX_INDEX_MAX_BYTES": "1000"}, GROUPED, False),  # the capture is larger than the cache may hold
    ([], {}, "SELECT user, count(*) AS n FROM processes GROUP BY 1 ORDER BY 1", False),  # reads no event
])
def test_the_first_query_builds_the_index(varied, quarvex, monkeypatch, tmp_path, args, env, query, built):
    from quarvex_reader import index

    monkeypatch.setenv("QUARVEX_INDEX_DIR", str(tmp_path / "cache"))
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    status, out, err = quarvex("sql", varied, query, "-f", "jsonl", *args)
    assert status == 0, err
    assert jsonl(out) == reference_rows(varied, query, args[1:] if args[:1] == ["--include"] else None)
    with open_log(varied) as log:
        assert index.index_path(log).exists() == built


def test_an_unwritable_cache_falls_back_to_the_capture(varied, quarvex, monkeypatch, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a folder")
    monkeypatch.setenv("QUARVEX_INDEX_DIR", str(blocker / "index"))
    query = "SELECT operation, count(*) AS n FROM events GROUP BY 1 ORDER BY 1"
    status, out, err = quarvex("sql", varied, query, "-f", "jsonl")
    assert status == 0, err
    assert jsonl(out) == reference_rows(varied, query, None)

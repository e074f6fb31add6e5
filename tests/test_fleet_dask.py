"""Many captures on a real Dask cluster (two worker processes): the frame
holds what single-process reads of the same files give, filters run inside
the tasks, and a damaged capture fails only its own pieces."""

import json
import os

import pytest

distributed = pytest.importorskip("distributed")
dd = pytest.importorskip("dask.dataframe")
pd = pytest.importorskip("pandas")

from quarvex_reader import open_log  # noqa: E402
from quarvex_reader.captures import CaptureReadError, Piece  # noqa: E402
from quarvex_reader.dask import ReadEventRanges, read_pml, read_processes  # noqa: E402
from fleet_logs import SIZES, write_fleet  # noqa: E402

# Long enough for a loaded machine, short enough that a hung cluster fails
# the run instead of stalling it.
TIMEOUT = 120

FIELDS = ["timestamp", "process_name", "pid", "operation", "path", "result", "detail", "duration",
          "stacktrace", "is_64_bit"]


@pytest.fixture(scope="module")
def fleet(tmp_path_factory):
    return write_fleet(tmp_path_factory.mktemp("fleet"))


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=50) as cluster:
        with distributed.Client(cluster, timeout=TIMEOUT) as c:
            yield c


def compute(client, collection):
    return client.compute(collection).result(timeout=TIMEOUT)


def single_process_rows(path, fields, where=None):
    """The rows one process reads from one capture, through Log."""
    with open_log(path) as log:
        indices = log.filter(where) if where is not None else range(log.event_count)
        return log.read(indices, fields)


def by_capture(frame):
    return {name: part.sort_values("event_index") for name, part in frame.groupby("capture", sort=False)}


def utc_text(ts) -> str:
    """A UTC timestamp in the reader's own text form (seven decimals)."""
    return ts.strftime("%Y-%m-%dT%H:%M:%S") + f".{(ts.microsecond * 1000 + ts.nanosecond) // 100:07d}"


@pytest.mark.parametrize("per_partition", [7, 1000])
def test_frame_matches_single_process_reads(client, fleet, per_partition):
    frame = compute(client, read_pml(fleet, fields=FIELDS, events_per_partition=per_partition))
    good = frame[frame.error.isna()]
    parts = by_capture(good)
    assert sorted(parts) == sorted(str(fleet / name) for name in SIZES)  # nothing from empty or failed ones
    for name in SIZES:
        path = str(fleet / name)
        expected = single_process_rows(path, FIELDS)
        got = parts[path]
        assert list(got.event_index) == [r["event_index"] for r in expected]
        for column in ("process_name", "pid", "operation", "path", "result", "is_64_bit"):
            assert list(got[column]) == [r[column] for r in expected], column
        assert [json.loads(d) for d in got.detail] == [r["detail"] for r in expected]
        assert [list(s) for s in got.stacktrace] == [r["stacktrace"] for r in expected]
        assert [utc_text(t) for t in got.timestamp] == [r["timestamp"] for r in expected]
        assert [f"{d.value / 1e9:.7f}" for d in got.duration] == [r["duration"] for r in expected]


def test_column_types_are_those_of_the_columnar_read(client, fleet):
    frame = read_pml(fleet, fields=FIELDS)
    computed = compute(client, frame)
    assert list(frame.columns) == ["capture", "event_index"] + FIELDS + ["error"]
    assert dict(computed.dtypes) == dict(frame.dtypes)  # the meta promises what the tasks return
    kinds = {name: str(t) for name, t in frame.dtypes.items()}
    assert kinds["timestamp"] == "timestamp[ns, tz=UTC][pyarrow]"
    assert kinds["duration"] == "duration[ns][pyarrow]"
    assert kinds["pid"] == kinds["event_index"] == "int64[pyarrow]"
    assert kinds["stacktrace"] == "list<item: uint64>[pyarrow]"
    assert kinds["is_64_bit"] == "bool[pyarrow]"
    assert kinds["capture"] == kinds["path"] == "string[pyarrow]"


FILTERS = [
    ["operation", "regex", "^Process Create$"],
    {"AND": [["process_name", "regex", "^tool"], ["path", "regex", "file"]]},
    {"NOT": ["result", "regex", "^SUCCESS$"]},
    ["path", "regex", "^nothing matches this$"],
]


@pytest.mark.parametrize("where", FILTERS)
def test_filter_runs_in_the_tasks_and_matches_single_process_filters(client, fleet, where):
    frame = compute(client, read_pml(fleet, fields=["operation", "path"], where=where, events_per_partition=6))
    good = frame[frame.error.isna()]
    for name in SIZES:
        path = str(fleet / name)
        expected = single_process_rows(path, ["operation", "path"], where)
        got = good[good.capture == path].sort_values("event_index")
        assert list(got.event_index) == [r["event_index"] for r in expected]
        assert list(got.path) == [r["path"] for r in expected]


def test_counts_per_capture_match_single_process_counts(client, fleet):
    where = ["operation", "regex", "^(CreateFile|ReadFile)$"]
    frame = read_pml(fleet, fields=["operation"], where=where, events_per_partition=8)
    counts = compute(client, frame[frame.error.isna()].groupby("capture").size())
    expected = {}
    for name in SIZES:
        with open_log(fleet / name) as log:
            expected[str(fleet / name)] = len(log.filter(where))
    assert counts.to_dict() == expected


def test_damaged_captures_fail_only_their_own_pieces(client, fleet):
    frame = compute(client, read_pml(fleet, fields=["operation"], events_per_partition=16))
    failed = frame[frame.error.notna()]
    damaged, cut = str(fleet / "damaged.pml"), str(fleet / "cut.pml")
    # 30 events in pieces of at most 16: two pieces, each named with its range.
    assert sorted(failed.error) == sorted([
        f"{cut}: header: File too small to contain a valid PML header.",
        f"{damaged}: events 0-14 of 30: RuntimeError: Corrupt PML: process count too large",
        f"{damaged}: events 15-29 of 30: RuntimeError: Corrupt PML: process count too large",
    ])
    assert sorted(failed.capture) == sorted([cut, damaged, damaged])
    assert failed.drop(columns=["capture", "error"]).isna().all().all()
    assert frame.error.isna().sum() == sum(SIZES.values())


def test_strict_mode_raises_the_first_failure(client, fleet):
    with pytest.raises(CaptureReadError, match="cut.pml: header: File too small"):
        read_pml(fleet, strict=True)  # an unusable header is known before any task runs
    sound_and_damaged = [fleet / "m0.pml", fleet / "damaged.pml"]
    with pytest.raises(CaptureReadError, match=r"damaged\.pml: events 0-29 of 30: RuntimeError: Corrupt PML"):
        compute(client, read_pml(sound_and_damaged, strict=True))


def test_only_empty_captures_give_an_empty_frame_with_its_columns(client, fleet):
    frame = read_pml(fleet / "empty.pml", fields=["path"])
    got = compute(client, frame)
    assert len(got) == 0
    assert list(got.columns) == ["capture", "event_index", "path", "error"]


def test_projection_reads_only_the_columns_asked_for(fleet):
    task = ReadEventRanges(["event_index", "path", "detail"], None, 0, False, 1)
    piece = Piece(str(fleet / "m1.pml"), 1, 4, 5)
    full = task((piece,))
    assert list(full.columns) == ["capture", "event_index", "path", "detail", "error"]
    narrow = task((piece,), columns=["capture", "path"])
    assert list(narrow.columns) == ["capture", "path"]
    assert list(narrow.path) == list(full.path)
    assert task._fields_for(["capture"]) == ["event_index"]
    counted = task((piece,), columns=["capture"])
    assert len(counted) == 3


def test_planning_opens_no_capture(fleet, monkeypatch):
    # Building the graph reads headers only: a reader constructed while
    # planning would show up here.
    import quarvex_reader.log as log_module

    def refuse(*args, **kwargs):
        raise AssertionError("a capture was opened while planning")

    monkeypatch.setattr(log_module, "QuarvexReaderCore", refuse)
    frame = read_pml([fleet / name for name in SIZES], events_per_partition=10)
    # 23 events in 3 ranges, 5 alone, 41 in 5 ranges, 3 alone.
    assert frame.npartitions == 3 + 1 + 5 + 1
    frame.__dask_graph__()


def test_processes_match_single_process_listings(client, fleet):
    frame = compute(client, read_processes(fleet))
    failed = frame[frame.error.notna()]
    assert sorted(failed.capture) == sorted([str(fleet / "cut.pml"), str(fleet / "damaged.pml")])
    assert all(": processes: RuntimeError: " in e for e in failed.error)
    good = frame[frame.error.isna()]
    for name in list(SIZES) + ["empty.pml"]:
        path = str(fleet / name)
        with open_log(path) as log:
            expected = log.processes()
        got = good[good.capture == path]
        assert list(got.pid) == [p["pid"] for p in expected]
        assert list(got.process_name) == [p["process_name"] for p in expected]
        assert list(got.is_64_bit) == [p["is_64_bit"] for p in expected]
        assert [utc_text(t) for t in got.start_time] == [p["start_time"] for p in expected]
        assert got.end_time.isna().all()  # still running: no end time


@pytest.mark.parametrize("kwargs,error,text", [
    (dict(fields=["nope"]), ValueError, "fields"),
    (dict(where=["nope", "regex", "x"]), ValueError, "where: Unknown field"),
    (dict(where="operation is x"), TypeError, "where"),
    (dict(events_per_partition=0), ValueError, "events_per_partition"),
    (dict(strict="yes"), TypeError, "strict"),
    (dict(num_threads=-1), ValueError, "num_threads"),
    (dict(tz="Mars/Olympus"), ValueError, "tz"),
    (dict(tz=1.5), TypeError, "tz"),
])
def test_bad_arguments_are_refused_before_any_task(fleet, kwargs, error, text):
    with pytest.raises(error, match=text):
        read_pml(fleet, **kwargs)


def test_no_matching_captures_is_refused(tmp_path):
    with pytest.raises(ValueError, match="no file matches"):
        read_pml(str(tmp_path / "*.pml"))


# -- the fleet command ----------------------------------------------------------

class Ran:
    def __init__(self, status, out, err):
        self.exit_code, self.stdout, self.stderr = status, out, err
        self.output = out + err


@pytest.fixture
def run_fleet(capsys):
    """run_fleet(*args): the command as `quarvex fleet ...` runs it (exit
    status, stdout, stderr)."""
    from quarvex_reader.cli import common
    from quarvex_reader.cli.main import cli

    def run(*args):
        status = common.run(cli, ["fleet", *map(str, args)])
        out, err = capsys.readouterr()
        return Ran(status, out, err)

    return run


def jsonl(text):
    return [json.loads(line) for line in text.splitlines()]


def test_fleet_tells_which_captures_match(client, fleet, run_fleet):
    result = run_fleet(fleet, "--include", "operation", "is", "Process Create", "--include", "pid", "is", 2002,
                       "--scheduler", client.scheduler.address, "-f", "jsonl", "--events-per-partition", 10)
    assert result.exit_code == 0, result.output
    rows = {os.path.basename(r["capture"]): r for r in jsonl(result.stdout)}
    where = {"AND": [["operation", "regex", "^Process Create$"], ["pid", "==", 2002]]}
    for name, n in SIZES.items():
        with open_log(fleet / name) as log:
            assert rows[name]["matching"] == len(log.filter(where)), name
        assert rows[name]["events"] == n and rows[name]["error"] is None
    assert rows["m2.pml"]["matching"] > 0 and rows["m0.pml"]["matching"] == 0  # pid 2002 is m2's tool
    assert rows["empty.pml"] == {"capture": str(fleet / "empty.pml"), "matching": 0, "events": 0, "error": None}
    assert rows["cut.pml"]["matching"] is None and "File too small" in rows["cut.pml"]["error"]
    assert rows["damaged.pml"]["matching"] is None and "events 0-9 of 30" in rows["damaged.pml"]["error"]


def test_fleet_counts_per_capture_and_field(client, fleet, run_fleet):
    captures = [fleet / name for name in SIZES]
    result = run_fleet(*captures, "--exclude", "result", "is", "SUCCESS", "--count", "process_name",
                       "--count", "operation", "--scheduler", client.scheduler.address, "-f", "jsonl")
    assert result.exit_code == 0, result.output
    got = jsonl(result.stdout)
    expected = []
    for path in captures:
        counts = {}
        for row in single_process_rows(path, ["process_name", "operation"], {"NOT": ["result", "regex", "^SUCCESS$"]}):
            key = (row["process_name"], row["operation"])
            counts[key] = counts.get(key, 0) + 1
        expected += [{"capture": str(path), "process_name": p, "operation": o, "count": c}
                     for (p, o), c in counts.items()]
    assert sorted(got, key=json.dumps) == sorted(expected, key=json.dumps)
    # Most frequent first within a capture, captures in the order given.
    order = [str(p) for p in captures]
    keys = [(order.index(r["capture"]), -r["count"]) for r in got]
    assert keys == sorted(keys)


@pytest.mark.parametrize("args,message", [
    (["{d}/nothing-*.pml"], "no file matches"),
    (["{d}/absent.pml"], "absent.pml: no such file"),
    (["{d}", "--count", "nope"], "--count: unknown field 'nope'"),
    (["{d}", "--count", "pid,stack trace"], "--count: stack traces"),
    (["{d}", "--include", "path", "bigger than", "x"], "bad rule"),
    (["{d}", "--count", "path", "--workers", "0"], "--workers"),
    (["{d}", "--filter", "[oops"], "--filter is not valid JSON"),
    (["{d}", "--filter", '["nope", "regex", "x"]'], "where: Unknown field"),
    (["{d}", "--strict"], "cut.pml: header: File too small"),
    (["{d}", "--tz", "Mars/Olympus"], "--tz"),
])
def test_fleet_user_errors_are_one_line_and_start_no_cluster(fleet, run_fleet, args, message):
    result = run_fleet(*[a.format(d=fleet) for a in args])
    assert result.exit_code == 2
    assert result.stdout == ""
    [line] = result.stderr.splitlines()
    assert line.startswith("quarvex: error: ") and message in line


def test_damaged_event_is_a_row_of_nulls_not_a_failed_piece(client, tmp_path):
    from fleet_logs import machine_log

    built = machine_log(4, 12).build()
    built.set_offset_entry(5, offset=len(built.data) + 100)  # record beyond the end of the file
    path = str(built.write(tmp_path / "holes.pml"))
    frame = compute(client, read_pml(path, fields=["process_name", "path"], events_per_partition=4))
    frame = frame.sort_values("event_index")
    assert list(frame.event_index) == list(range(12))
    from quarvex_reader.captures import DAMAGED_EVENT
    assert list(frame.error.fillna("")) == [DAMAGED_EVENT if i == 5 else "" for i in range(12)]
    broken = frame[frame.event_index == 5]
    assert broken.process_name.isna().all() and broken.path.isna().all()
    from quarvex_reader.log import QuarvexDamagedEventsWarning
    with pytest.warns(QuarvexDamagedEventsWarning):
        expected = single_process_rows(path, ["process_name", "path"])
    intact = frame[frame.event_index != 5]
    assert list(intact.path) == [r["path"] for r in expected if r["event_index"] != 5]

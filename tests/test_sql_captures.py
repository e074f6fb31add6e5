"""SQL over several captures at once, in one process: one `events` and one
`processes` table with a `capture` column, holding what single-capture reads
give; unreadable captures are left out with a warning, or stop the command
with --strict."""

import json
import os

import pytest

pytest.importorskip("duckdb")
pytest.importorskip("pyarrow")

from fleet_logs import SIZES, write_fleet  # noqa: E402

from quarvex_reader import open_log  # noqa: E402
from quarvex_reader.captures import CaptureReadError, read_captures  # noqa: E402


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
    (["SELECT 1", "{d}/m0.pml", "{d}/damaged.pml", "--strict"], "damaged.pml: events 0-29 of 30"),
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

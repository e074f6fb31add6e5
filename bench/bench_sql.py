"""`quarvex sql` against DuckDB on a Parquet export of the same events, all
in one run:

    python bench/bench_sql.py [--events N] [--rounds R]

On the cached mixed log of N events (bench/common.py; 1,000,000 by default)
it times a GROUP BY, a JOIN with the processes and the writing of a large
result (`-o FILE.parquet`), each of these ways:

  * the command as a user runs it (a new process: start-up, imports, the
    columns the query uses, the query) against a new process that imports
    DuckDB and runs the same query on the Parquet file; the command three
    times: reading the capture (--no-index), its first run (which builds
    the capture's index) and with a fresh index;
  * the command's work alone (in this process, after a first run has paid
    for the imports), reading the capture and with the index, against
    DuckDB's query alone on the Parquet file.

Then `quarvex count LOG path` and `quarvex summary network LOG` (with the
index and without) against the same questions to DuckDB on the Parquet file
(the count's top 20 paths; the network summary's events, sends, receives
and bytes per endpoint pair and protocol). Index files go to a temporary
folder (QUARVEX_INDEX_DIR), removed at the end.

Every figure is the best of R interleaved rounds; the ratio is ours over
DuckDB's (1.0: as fast). The answers of both are compared (a disagreement
ends the run with status 1). The Parquet export is made once and cached;
its cost is not counted. Needs the `sql` extra.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

from common import CACHE, mixed_log

from quarvex_reader import open_log

FIELDS = ["process_index", "process_name", "pid", "operation", "path", "result", "duration", "detail"]
QUERIES = {
    "GROUP BY": "SELECT process_name, operation, count(*) AS n FROM events GROUP BY ALL "
                "ORDER BY n DESC, process_name, operation",
    "JOIN processes": "SELECT p.process_name, p.command_line, count(*) AS n, "
                      "count(*) FILTER (WHERE e.result <> 'SUCCESS') AS failed "
                      "FROM events e JOIN processes p USING (process_index) GROUP BY ALL ORDER BY n DESC, 2",
}
WRITE_QUERY = "SELECT event_index, process_name, operation, path, result FROM events"
TOP_PATHS = "SELECT path, count(*) AS n FROM events GROUP BY path ORDER BY n DESC, path LIMIT 20"
NETWORK = ("SELECT path, split_part(operation, ' ', 1) AS protocol, count(*) AS total, "
           "count(*) FILTER (WHERE operation LIKE '% Send') AS sends, "
           "count(*) FILTER (WHERE operation LIKE '% Receive') AS receives, "
           "sum(TRY_CAST(json_extract_string(detail, '$.Length') AS BIGINT)) FILTER (WHERE operation LIKE '% Send') "
           "AS bytes_sent, "
           "sum(TRY_CAST(json_extract_string(detail, '$.Length') AS BIGINT)) FILTER (WHERE operation LIKE "
           "'% Receive') AS bytes_received "
           "FROM events WHERE operation LIKE 'TCP %' OR operation LIKE 'UDP %' GROUP BY ALL ORDER BY total DESC")


def export(log: str) -> tuple[Path, Path]:
    """The events (FIELDS) and the processes as Parquet, once per log."""
    import pyarrow.parquet as pq

    from quarvex_reader.cli.sql import processes_table

    events = CACHE / (Path(log).stem + ".sql.parquet")
    processes = CACHE / (Path(log).stem + ".processes.parquet")
    if not (events.exists() and events.stat().st_mtime >= Path(log).stat().st_mtime and processes.exists()):
        with open_log(log) as opened:
            opened.to_parquet(str(events) + ".tmp", fields=FIELDS)
            pq.write_table(processes_table(opened.processes()), str(processes) + ".tmp")
        os.replace(str(events) + ".tmp", events)
        os.replace(str(processes) + ".tmp", processes)
    return events, processes


def duckdb_sql(events: Path, processes: Path, query: str) -> str:
    """The query over the Parquet files: `events` and `processes` as views."""
    return (f"CREATE OR REPLACE VIEW events AS SELECT * FROM read_parquet('{events}'); "
            f"CREATE OR REPLACE VIEW processes AS SELECT * FROM read_parquet('{processes}'); {query}")


def timed(fn: Callable[[], Any]) -> tuple[float, Any]:
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def run(args: list[str]) -> str:
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"bench_sql: {' '.join(args[:4])}...: {done.stderr.strip()}")
    return done.stdout


def in_process(args: list[str]) -> str:
    from quarvex_reader.cli import common
    from quarvex_reader.cli.main import cli

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        status = common.run(cli, args)
    if status != 0:
        sys.exit(f"bench_sql: quarvex {' '.join(args[:3])}...: exit {status}")
    return out.getvalue()


def as_rows(csv_text: str) -> list[tuple[str, ...]]:
    return [tuple(r) for r in csv.reader(io.StringIO(csv_text))][1:]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=1_000_000, help="events in the generated log")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds; the best counts")
    args = parser.parse_args()
    try:
        import duckdb
    except ImportError:
        sys.exit("bench_sql: DuckDB is missing: pip install quarvex_reader[sql]")

    load_before = os.getloadavg()
    log = mixed_log(args.events)
    events, processes = export(log)
    print(f"log: {log} ({args.events:,} events); Parquet: {events} ({os.path.getsize(events) / 1e6:.0f} MB)")
    quarvex = [sys.executable, "-m", "quarvex_reader", "sql"]
    con = duckdb.connect()
    out_dir = Path(tempfile.mkdtemp(prefix="bench_sql_"))
    ours_parquet, theirs_parquet = out_dir / "ours.parquet", out_dir / "theirs.parquet"
    folder = out_dir / "index"
    os.environ["QUARVEX_INDEX_DIR"] = str(folder)
    os.environ.pop("QUARVEX_NO_INDEX", None)

    def unindexed(fn: Callable[[], Any]) -> Callable[[], Any]:
        """fn after removing the index, so that the command builds it."""
        def first_run() -> Any:
            shutil.rmtree(folder, ignore_errors=True)
            return fn()
        return first_run

    cases: dict[str, dict[str, Callable[[], Any]]] = {}
    for name, query in QUERIES.items():
        full = duckdb_sql(events, processes, query)
        script = f"import duckdb, sys; sys.stdout.write(duckdb.sql({full!r}).fetchall().__repr__())"
        command = [*quarvex, log, query, "-f", "csv", "-q"]
        cases[name] = {
            "scan": lambda c=command: run([*c, "--no-index"]),
            "first run": unindexed(lambda c=command: run(c)),
            "index": lambda c=command: run(c),
            "duckdb process": lambda s=script: run([sys.executable, "-c", s]),
            "work scan": lambda q=query: in_process(["sql", log, q, "-f", "csv", "-q", "--no-index"]),
            "work index": lambda q=query: in_process(["sql", log, q, "-f", "csv", "-q"]),
            "duckdb query": lambda f=full: con.sql(f).fetchall(),
        }
    copy = duckdb_sql(events, processes, f"COPY ({WRITE_QUERY}) TO '{theirs_parquet}' (FORMAT parquet)")
    copy_script = f"import duckdb; duckdb.sql({copy!r})"
    write = [*quarvex, log, WRITE_QUERY, "-o", str(ours_parquet), "-q"]
    cases["-o FILE.parquet"] = {
        "scan": lambda: run([*write, "--no-index"]),
        "first run": unindexed(lambda: run(write)),
        "index": lambda: run(write),
        "duckdb process": lambda: run([sys.executable, "-c", copy_script]),
        "work scan": lambda: in_process(["sql", log, WRITE_QUERY, "-o", str(ours_parquet), "-q", "--no-index"]),
        "work index": lambda: in_process(["sql", log, WRITE_QUERY, "-o", str(ours_parquet), "-q"]),
        "duckdb query": lambda: con.execute(copy).fetchall(),
    }
    questions = {"count path": (["count", log, "path", "-f", "csv", "-q"], TOP_PATHS),
                 "summary network": (["summary", "network", log, "-f", "csv", "-q"], NETWORK)}
    for name, (args_, query) in questions.items():
        full = duckdb_sql(events, processes, query)
        script = f"import duckdb, sys; sys.stdout.write(duckdb.sql({full!r}).fetchall().__repr__())"
        command = [sys.executable, "-m", "quarvex_reader", *args_]
        cases[name] = {
            "scan": lambda c=command: run([*c, "--no-index"]),
            "index": lambda c=command: run(c),
            "duckdb process": lambda s=script: run([sys.executable, "-c", s]),
            "duckdb query": lambda f=full: con.sql(f).fetchall(),
        }

    in_process(["sql", log, "SELECT 1", "-q"])  # the imports, paid once before the work is timed
    best: dict[tuple[str, str], float] = {}
    answers: dict[tuple[str, str], Any] = {}
    for _ in range(args.rounds):
        for name, ways in cases.items():
            for way, fn in ways.items():
                t, value = timed(fn)
                best[(name, way)] = min(t, best.get((name, way), t))
                answers[(name, way)] = value

    failed = False
    for name, query in QUERIES.items():
        theirs = [tuple("" if v is None else str(v) for v in row)
                  for row in con.sql(duckdb_sql(events, processes, query)).fetchall()]
        for way in ("scan", "first run", "index", "work scan", "work index"):
            if as_rows(answers[(name, way)]) != theirs:
                print(f"MISMATCH: {name} ({way}): quarvex and DuckDB answer differently")
                failed = True
    differ = con.execute(f"SELECT count(*) FROM (SELECT * FROM '{ours_parquet}' EXCEPT ALL "
                         f"SELECT * FROM '{theirs_parquet}')").fetchall()[0][0]
    rows = con.execute(f"SELECT count(*) FROM '{ours_parquet}'").fetchall()[0][0]
    if differ or rows != args.events:
        print(f"MISMATCH: -o FILE.parquet: {rows:,} rows, {differ:,} not in DuckDB's file")
        failed = True
    top = [(p, str(n)) for p, n in con.sql(duckdb_sql(events, processes, TOP_PATHS)).fetchall()]
    network = {(p, proto, str(total)) for p, proto, total, *_ in con.sql(duckdb_sql(events, processes, NETWORK))
               .fetchall()}
    for way in ("scan", "index"):
        counted = sorted(as_rows(answers[("count path", way)]), key=lambda r: (-int(r[1]), r[0]))[:20]
        if counted != top:
            print(f"MISMATCH: count path ({way}): quarvex and DuckDB count differently")
            failed = True
        summed = {tuple(r[:3]) for r in as_rows(answers[("summary network", way)])}
        if summed != network:
            print(f"MISMATCH: summary network ({way}): quarvex and DuckDB total differently")
            failed = True

    print(f"{'':<18} {'--no-index':>10} {'first run':>10} {'index':>8} {'DuckDB process':>15} {'ratio':>6}   "
          f"{'work scan':>10} {'work index':>11} {'DuckDB query':>13} {'ratio':>6}")
    for name in cases:
        b = {way: best.get((name, way)) for way in ("scan", "first run", "index", "duckdb process", "work scan",
                                                     "work index", "duckdb query")}
        cell = lambda v, w: f"{v:>{w - 2}.2f} s" if v is not None else " " * (w - 1) + "-"  # noqa: E731
        print(f"{name:<18} {cell(b['scan'], 10)} {cell(b['first run'], 10)} {cell(b['index'], 8)} "
              f"{cell(b['duckdb process'], 15)} {b['index'] / b['duckdb process']:>5.2f}x   "
              f"{cell(b['work scan'], 10)} {cell(b['work index'], 11)} {cell(b['duckdb query'], 13)} "
              + (f"{b['work index'] / b['duckdb query']:>5.2f}x" if b['work index'] is not None else ""))
    print("ratio: with the index over DuckDB on Parquet (1.0: as fast)")
    load_after = os.getloadavg()
    print(f"best of {args.rounds} rounds; load average {load_before[0]:.1f} before, {load_after[0]:.1f} after")
    for path in (ours_parquet, theirs_parquet):
        with contextlib.suppress(FileNotFoundError):
            path.unlink()
    shutil.rmtree(out_dir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

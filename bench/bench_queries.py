"""The reader's queries against their physical limit and against two column
engines, all in one run:

    python bench/bench_queries.py [--events N] [--rounds R]

On the cached mixed log of N events (bench/common.py; 5,000,000 by default,
about 1.2 GB) it prints, for each query, the reader's time on 1 and 2 threads
and its ratio against

  * raw: a minimal C++ loop over the mapped file that answers the same query
    (bench/raw_loop.cpp, compiled here with the module's optimisation level);
  * DuckDB and Polars on a Parquet export of the same events (2 threads each,
    the export made once and cached; its cost is not counted);

with the match counts of all four, which must agree (a disagreement ends the
run with status 1). Then the same queries answered through the capture's
index (quarvex_reader.index, built once into a temporary folder: its build is
timed against one columnar read of the same fields, its size against the
capture's), against the faster of DuckDB and Polars; a query on the Detail,
which the index does not hold, shows "scan". And a count by path with and
without the index against DuckDB's GROUP BY. Then a batch read of seven fields against building the
same dicts from constants in Python (in file order, and again with the
indices shuffled), and opening the log against mapping it
and decoding its offsets array in C.

Every measurement is the best of R interleaved rounds (each engine's runs are
spread over the rounds, so a burst of load from elsewhere hits all of them
alike); the spread (worst / best - 1) and the load average are printed, so a
noisy machine shows. Needs the `bench` extra (pip install quarvex_reader[bench])
and g++.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

THREADS = 2
# The column engines size their pools at import: fix them before importing.
os.environ.setdefault("POLARS_MAX_THREADS", str(THREADS))

from common import CACHE, mixed_log  # noqa: E402

from quarvex_reader import QuarvexReaderCore, _zelkor  # noqa: E402

HERE = Path(__file__).resolve().parent
NAME_NOT_FOUND = 0xC0000034
BATCH_FIELDS = ["timestamp", "process_name", "pid", "operation", "path", "result", "detail"]
EXPORT_FIELDS = BATCH_FIELDS + ["event_class"]
PROCESS_PATTERN = r"^(chrome|msedge)\.exe$"


@dataclass
class Query:
    name: str
    tree: Any
    raw: tuple[str, str]  # raw_loop query and argument
    sql: str  # DuckDB WHERE clause over the export
    polars: Callable[[Any], Any]  # polars module -> filter expression


def queries(process_indices: list[int]) -> list[Query]:
    return [
        Query("result is NAME NOT FOUND", ["result", "regex", "^NAME NOT FOUND$"],
              ("result", hex(NAME_NOT_FOUND)), "result = 'NAME NOT FOUND'",
              lambda pl: pl.col("result") == "NAME NOT FOUND"),
        Query("process name regex", ["process_name", "regex", PROCESS_PATTERN],
              ("procs", ",".join(map(str, process_indices))),
              f"regexp_matches(process_name, '(?i){PROCESS_PATTERN}')",
              lambda pl: pl.col("process_name").str.contains(f"(?i){PROCESS_PATTERN}")),
        Query('path contains "chrome"', ["path", "regex", "chrome"], ("path", "chrome"),
              "path ILIKE '%chrome%'", lambda pl: pl.col("path").str.contains("(?i)chrome")),
        Query("same, file-system events only",
              {"AND": [["event_class", "==", "File System"], ["path", "regex", "chrome"]]}, ("fspath", "chrome"),
              "event_class = 'File System' AND path ILIKE '%chrome%'",
              lambda pl: (pl.col("event_class") == "File System") & pl.col("path").str.contains("(?i)chrome")),
        Query('detail contains "Offset": "0"', ["detail", "regex", '"Offset": "0"'], ("offset0", ""),
              "detail ILIKE '%\"Offset\": \"0\"%'",
              lambda pl: pl.col("detail").str.contains('(?i)"Offset": "0"')),
        Query("ReadFile with a Length regex on the detail",
              {"AND": [["operation", "regex", "^ReadFile$"], ["detail", "regex", r'"Length": "\d{6,}"']]},
              ("readlen", "100000"),
              "operation = 'ReadFile' AND regexp_matches(detail, '(?i)\"Length\": \"[0-9]{6,}\"')",
              lambda pl: (pl.col("operation") == "ReadFile") & pl.col("detail").str.contains(
                  r'(?i)"Length": "[0-9]{6,}"')),
    ]


@dataclass
class Timing:
    """Every run of one measurement; the best is the figure, the rest the noise."""

    runs: list[float] = field(default_factory=list)

    def add(self, seconds: float) -> None:
        self.runs.append(seconds)

    @property
    def best(self) -> float:
        return min(self.runs)

    @property
    def spread(self) -> float:
        return max(self.runs) / min(self.runs) - 1


def timed(fn: Callable[[], Any]) -> tuple[float, Any]:
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


class Mismatch(Exception):
    pass


def agree(what: str, counts: dict[str, int]) -> None:
    if len(set(counts.values())) != 1:
        raise Mismatch(f"{what}: match counts differ: {counts}")


# -- baselines ---------------------------------------------------------------


def build_raw_loop() -> Path:
    """Compiles raw_loop.cpp with the module's release flags (no -march)."""
    if shutil.which("g++") is None:
        sys.exit("bench_queries: g++ is needed to build the raw loop")
    out = Path(tempfile.gettempdir()) / "quarvex_raw_loop"
    source = HERE / "raw_loop.cpp"
    if not out.exists() or out.stat().st_mtime < source.stat().st_mtime:
        subprocess.run(["g++", "-std=c++20", "-O3", "-DNDEBUG", "-pthread", "-o", str(out), str(source)],
                       check=True)
    return out


def raw_run(exe: Path, log: str, query: str, threads: int, arg: str) -> tuple[float, int]:
    """Best of two passes inside one process: the first maps the pages."""
    out = subprocess.run([str(exe), log, query, str(threads), "2", arg], check=True, capture_output=True,
                         text=True).stdout.split()
    return float(out[1]), int(out[0])


def export_parquet(reader: QuarvexReaderCore, n: int, log: str) -> Path:
    """The events' batch-read fields as Parquet (detail as its JSON text), once per log."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    path = CACHE / (Path(log).stem + ".parquet")
    if path.exists() and path.stat().st_mtime >= Path(log).stat().st_mtime:
        return path
    tmp = path.with_suffix(".tmp")
    chunk = 250_000
    writer = None
    for lo in range(0, n, chunk):
        rows = reader.read_events_batch(list(range(lo, min(n, lo + chunk))), EXPORT_FIELDS, 0)
        columns = {name: [row[name] for row in rows] for name in ["event_index"] + EXPORT_FIELDS}
        # The same text the reader's detail rules search (json.dumps writes
        # the native separators; the log's details hold no control bytes).
        columns["detail"] = [json.dumps(d, ensure_ascii=False) if isinstance(d, dict) else d
                             for d in columns["detail"]]
        table = pa.table(columns)
        if writer is None:
            writer = pq.ParquetWriter(tmp, table.schema)
        writer.write_table(table)
    if writer is not None:
        writer.close()
    tmp.replace(path)
    return path


class ColumnEngines:
    def __init__(self, parquet: Path) -> None:
        try:
            import duckdb
            import polars as pl
        except ImportError as e:
            sys.exit(f"bench_queries: {e.name} is missing: pip install quarvex_reader[bench]")
        self.pl = pl
        self.parquet = str(parquet)
        self.db = duckdb.connect()
        self.db.execute(f"SET threads = {THREADS}")
        self.db.execute(f"CREATE VIEW ev AS SELECT * FROM read_parquet('{self.parquet}')")

    def duckdb(self, q: Query) -> tuple[float, int]:
        return timed(lambda: self.db.execute(f"SELECT count(*) FROM ev WHERE {q.sql}").fetchone()[0])

    def top_paths(self) -> tuple[float, list[tuple[str, int]]]:
        return timed(lambda: self.db.execute(
            "SELECT path, count(*) AS n FROM ev GROUP BY path ORDER BY n DESC, path LIMIT 20").fetchall())

    def polars(self, q: Query) -> tuple[float, int]:
        pl = self.pl
        return timed(lambda: pl.scan_parquet(self.parquet).filter(q.polars(pl)).select(pl.len()).collect().item())


# -- the capture index ---------------------------------------------------------

# The fields the index holds, for the columnar read its build is measured against.
INDEX_FIELDS = ["timestamp", "duration", "tid", "process_index", "event_class", "operation", "result", "path"]


def columnar_read(log: str) -> float:
    """Seconds for one columnar read of INDEX_FIELDS over every event."""
    import pyarrow as pa

    from quarvex_reader import open_log

    with open_log(log) as opened:
        return timed(lambda: pa.RecordBatchReader.from_stream(opened.arrow_stream(INDEX_FIELDS)).read_all())[0]


def build_index(reader: QuarvexReaderCore, log: str, folder: Path) -> tuple[float, Path]:
    st = os.stat(log)
    out = folder / "bench.qvx"
    identity = (st.st_size, st.st_mtime_ns, _zelkor.capture_hash(reader))
    return timed(lambda: _zelkor.build_index(reader, str(out), *identity, THREADS))[0], out


# -- batch reads and opening -------------------------------------------------


def constant_rows_builder(row: dict) -> Callable[[list[int]], list[dict]]:
    """A function building, for each index, a dict with row's keys and
    values spelled as constants (the detail a nested dict display)."""
    items = ", ".join(f"{k!r}: {v!r}" for k, v in row.items() if k != "event_index")
    source = f"def build(indices):\n    return [{{'event_index': i, {items}}} for i in indices]\n"
    namespace: dict[str, Any] = {}
    exec(source, namespace)  # noqa: S102 - the text is made above from plain values
    return namespace["build"]


def long_text_pattern() -> float:
    """Seconds for "a.*c" over one 100,000-character text (a command line,
    the longest text a log holds), where no "c" ever comes: a backtracking or
    quadratic engine retries from every "a"."""
    from quarvex_reader.testing import PmlLog

    log = PmlLog()
    log.add_process(process_index=0, pid=4, command_line="a" * 100_000)
    log.add_event(process_index=0)
    path = CACHE / "quarvex_bench_long_text.pml"
    log.build().write(path)
    reader = QuarvexReaderCore(str(path))
    try:
        t, hits = timed(lambda: reader.filter_events(["command_line", "regex", "a.*c"], 0))
    finally:
        reader.close()
    if hits:
        raise Mismatch("a.*c matched a text without a c")
    return t


# -- report ------------------------------------------------------------------


def machine() -> str:
    model = ""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{model or platform.processor()}, {os.cpu_count()} logical CPUs, {platform.system()} {platform.release()}"


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:,.1f} ms"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=5_000_000, help="events in the generated log")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds; the best counts")
    args = parser.parse_args()

    load_before = os.getloadavg()
    t, log = timed(lambda: mixed_log(args.events))
    print(f"log: {log} ({args.events:,} events, {os.path.getsize(log) / 1e9:.2f} GB; ready in {t:.1f} s)")
    exe = build_raw_loop()
    reader = QuarvexReaderCore(log)
    n = reader.event_count
    t, parquet = timed(lambda: export_parquet(reader, n, log))
    print(f"parquet export: {parquet} ({os.path.getsize(parquet) / 1e9:.2f} GB; ready in {t:.1f} s)")
    engines = ColumnEngines(parquet)

    pattern = re.compile(PROCESS_PATTERN, re.IGNORECASE)
    procs = [p["process_index"] for p in reader.processes(0) if pattern.search(p["process_name"])]
    qs = queries(procs)

    reader_t = {(q.name, th): Timing() for q in qs for th in (1, THREADS)}
    raw_t = {(q.name, th): Timing() for q in qs for th in (1, THREADS)}
    duck_t = {q.name: Timing() for q in qs}
    polars_t = {q.name: Timing() for q in qs}
    counts: dict[str, dict[str, int]] = {q.name: {} for q in qs}

    sample = list(range(0, n, max(1, n // 200_000)))
    shuffled = sample[:]
    random.Random(12).shuffle(shuffled)
    batch_t, const_t, open_t, open_raw_t = Timing(), Timing(), Timing(), Timing()
    shuffled_t, shuffled_const_t = Timing(), Timing()
    build_constant = constant_rows_builder(reader.read_events_batch([sample[0]], BATCH_FIELDS, 0)[0])

    index_folder = Path(tempfile.mkdtemp(prefix="quarvex_bench_index_"))
    build_t, column_t, index_open_t = Timing(), Timing(), Timing()
    for _ in range(min(args.rounds, 3)):
        t, index_file = build_index(reader, log, index_folder)
        build_t.add(t)
        column_t.add(columnar_read(log))
    index_size = index_file.stat().st_size
    for _ in range(3):
        t, ix = timed(lambda: _zelkor.open_index(str(index_file)))
        index_open_t.add(t)
    index_t = {q.name: Timing() for q in qs}
    index_count_t = {q.name: Timing() for q in qs}  # the match count alone, as the engines answer
    count_index_t, count_scan_t, count_duck_t = Timing(), Timing(), Timing()

    for _ in range(args.rounds):
        for q in qs:
            for th in (1, THREADS):
                t, hits = timed(lambda: reader.filter_events(q.tree, 0, th))
                reader_t[(q.name, th)].add(t)
                counts[q.name][f"reader/{th}"] = len(hits)
                del hits
                t, c = raw_run(exe, log, q.raw[0], th, q.raw[1])
                raw_t[(q.name, th)].add(t)
                counts[q.name][f"raw/{th}"] = c
            t, c = engines.duckdb(q)
            duck_t[q.name].add(t)
            counts[q.name]["duckdb"] = c
            t, c = engines.polars(q)
            polars_t[q.name].add(t)
            counts[q.name]["polars"] = c
            t, hits = timed(lambda: _zelkor.index_filter(reader, ix, q.tree, 0, THREADS))
            if hits is not None:
                index_t[q.name].add(t)
                counts[q.name]["index"] = len(hits)
                t, c = timed(lambda: _zelkor.index_filter(reader, ix, q.tree, 0, THREADS, None, True))
                index_count_t[q.name].add(t)
                counts[q.name]["index count"] = c
            del hits
        t, by_index = timed(lambda: _zelkor.index_count(reader, ix, ["path"], None, 0, THREADS))
        count_index_t.add(t)
        t, by_scan = timed(lambda: _zelkor.count_events(reader, ["path"], None, 0, THREADS))
        count_scan_t.add(t)
        t, by_duck = engines.top_paths()
        count_duck_t.add(t)
        if by_index != by_scan or [r["count"] for r in by_index[:20]] != [c for _, c in by_duck]:
            raise Mismatch("count by path: the index, the scan and DuckDB disagree on the top 20")
        del by_index, by_scan
        t, rows = timed(lambda: reader.read_events_batch(sample, BATCH_FIELDS, 0))
        batch_t.add(t)
        t, built = timed(lambda: build_constant(sample))
        const_t.add(t)
        if len(rows) != len(built) or rows[0].keys() != built[0].keys():
            raise Mismatch("batch rows and constant rows differ in shape")
        del rows, built
        t, rows = timed(lambda: reader.read_events_batch(shuffled, BATCH_FIELDS, 0))
        shuffled_t.add(t)
        t, built = timed(lambda: build_constant(shuffled))
        shuffled_const_t.add(t)
        if [r["event_index"] for r in rows] != shuffled:
            raise Mismatch("shuffled batch rows are not in the order asked for")
        del rows, built
        open_t.add(timed(lambda: QuarvexReaderCore(log).close())[0])
        t, c = raw_run(exe, log, "open", 1, "")
        open_raw_t.add(t)
        if c != n:
            raise Mismatch(f"open: {c} offsets decoded by the raw loop, {n} events in the reader")
    ix.close()
    reader.close()
    shutil.rmtree(index_folder, ignore_errors=True)
    for q in qs:
        agree(q.name, counts[q.name])

    load_after = os.getloadavg()
    print(f"machine: {machine()}")
    print(f"load average (1, 5, 15 min): before {load_before[0]:.1f} {load_before[1]:.1f} {load_before[2]:.1f}, "
          f"after {load_after[0]:.1f} {load_after[1]:.1f} {load_after[2]:.1f}; best of {args.rounds} interleaved "
          f"rounds; spread = worst/best - 1 of the reader's runs\n")

    print(f"| query | matches | reader, 1 thread | reader, {THREADS} threads | 1/{THREADS} threads | "
          f"reader / raw loop (1 thread) | reader / raw loop ({THREADS}) | reader / DuckDB ({THREADS}) | "
          f"reader / Polars ({THREADS}) | spread |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for q in qs:
        r1, r2 = reader_t[(q.name, 1)], reader_t[(q.name, THREADS)]
        w1, w2 = raw_t[(q.name, 1)], raw_t[(q.name, THREADS)]
        print(f"| {q.name} | {counts[q.name]['reader/1']:,} | {ms(r1.best)} | {ms(r2.best)} | "
              f"{r1.best / r2.best:.2f}x | {r1.best / w1.best:.2f}x | {r2.best / w2.best:.2f}x | "
              f"{r2.best / duck_t[q.name].best:.2f}x | {r2.best / polars_t[q.name].best:.2f}x | "
              f"{max(r1.spread, r2.spread) * 100:.0f}% |")
    print()
    print(f"raw loop, 1 / {THREADS} threads: " + ", ".join(
        f"{q.name}: {ms(raw_t[(q.name, 1)].best)} / {ms(raw_t[(q.name, THREADS)].best)}" for q in qs))
    print("DuckDB / Polars: " + ", ".join(
        f"{q.name}: {ms(duck_t[q.name].best)} / {ms(polars_t[q.name].best)}" for q in qs))
    print()
    capture_size = os.path.getsize(log)
    print(f"index: built in {ms(build_t.best)}, one columnar read of {', '.join(INDEX_FIELDS)} "
          f"{ms(column_t.best)}: {build_t.best / column_t.best:.2f}x; {index_size / 1e6:,.1f} MB, "
          f"{index_size / capture_size:.1%} of the capture; opened and checked in {ms(index_open_t.best)}")
    print(f"| query | index ({THREADS} threads), list of indices | index / faster of DuckDB and Polars | "
          f"index, count only | count only / faster engine | index / reader scan | spread |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for q in qs:
        if not index_t[q.name].runs:
            print(f"| {q.name} | scan | | | | | |")
            continue
        i2, ic = index_t[q.name], index_count_t[q.name]
        engine = min(duck_t[q.name].best, polars_t[q.name].best)
        print(f"| {q.name} | {ms(i2.best)} | {i2.best / engine:.2f}x | {ms(ic.best)} | {ic.best / engine:.2f}x | "
              f"{i2.best / reader_t[(q.name, THREADS)].best:.3f}x | {max(i2.spread, ic.spread) * 100:.0f}% |")
    print(f"count by path (every path, top 20 compared): index {ms(count_index_t.best)}, scan "
          f"{ms(count_scan_t.best)}, DuckDB top 20 {ms(count_duck_t.best)}; index / DuckDB "
          f"{count_index_t.best / count_duck_t.best:.2f}x, index / scan {count_index_t.best / count_scan_t.best:.3f}x")
    print()
    print(f"batch read of {len(sample):,} events, {', '.join(BATCH_FIELDS)}: {ms(batch_t.best)} "
          f"({batch_t.best / len(sample) * 1e9:,.0f} ns/event); the same dicts from constants in Python: "
          f"{ms(const_t.best)}; ratio {batch_t.best / const_t.best:.2f}x (spread {batch_t.spread * 100:.0f}%)")
    print(f"the same batch with its indices shuffled: {ms(shuffled_t.best)}; the same dicts from constants: "
          f"{ms(shuffled_const_t.best)}; ratio {shuffled_t.best / shuffled_const_t.best:.2f}x "
          f"(spread {shuffled_t.spread * 100:.0f}%)")
    print(f"pattern a.*c over a 100,000-character command line without a c: {ms(long_text_pattern())}")
    print(f"open: {ms(open_t.best)}; mapping and decoding the offsets array in C: {ms(open_raw_t.best)}; "
          f"ratio {open_t.best / open_raw_t.best:.2f}x (spread {open_t.spread * 100:.0f}%)")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Mismatch as e:
        print(f"bench_queries: {e}", file=sys.stderr)
        sys.exit(1)

"""`quarvex sql LOG "SELECT ..."`: SQL over a capture with DuckDB. The
selected events are the table `events` (one column per field, typed), the
capture's processes the table `processes`, and, when the query names it,
the Sysmon-style view of the selected events the table `sysmon`
(`quarvex_reader.sysmon`).

Over several captures (`quarvex sql "SELECT ..." CAPTURE...`, files, folders
or glob patterns, the query first or last) both tables gain a `capture`
column naming the file, so a question across machines is one query.

The events are read while DuckDB runs the query, and only the columns it
uses; a large result goes to a file (-o) through DuckDB's own writers. Over
one capture, the columns its index holds (`quarvex index`) come from the
index, its texts as dictionaries DuckDB groups on without converting them;
the index is built on first use (unless --no-index), since building it costs
less than converting those columns once.
"""

from __future__ import annotations

import contextlib
import datetime
import glob
import os
import re
from typing import Any, Callable, Iterator, Optional, Sequence

import click

from .. import rules, times
from ..log import DEFAULT_FIELDS
from ..rules import FIELD_ALIASES
from . import common

# The columns `events` always has; other fields join in when the query
# names them. A column is read from the capture only when a scan of the
# query asks for it (_ScannedEvents).
BASE_FIELDS = ("event_index", *DEFAULT_FIELDS, "tid", "duration", "category", "event_class")
# Columns the Arrow read offers beyond the reader's own field names.
EXTRA_COLUMNS = common.WRITER_FIELDS
# The formats of rows on stdout, and of a file written with -o.
FORMATS = (*common.ROW_FORMATS, "parquet")
FILE_FORMATS = {".parquet": "parquet", ".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl"}


def query_fields(sql: str, extra: tuple[str, ...] = ()) -> list[str]:
    """BASE_FIELDS plus every other known column the query text names."""
    names = set(FIELD_ALIASES.values()) | set(EXTRA_COLUMNS) | set(extra)
    named = [n for n in sorted(names) if re.search(rf"(?<![\w.]){re.escape(n)}(?!\w)", sql, re.IGNORECASE)
             or re.search(rf"\.{re.escape(n)}(?!\w)", sql, re.IGNORECASE)]
    return list(dict.fromkeys([*BASE_FIELDS, *named]))


def _duckdb() -> Any:
    try:
        import duckdb
    except ImportError:
        common.fail("the sql command needs DuckDB: pip install 'quarvex_reader[sql]'")
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        common.fail("the sql command needs pyarrow: pip install 'quarvex_reader[sql]'")
    return duckdb


@click.command("sql")
@click.argument("args", metavar="LOG SQL | SQL CAPTURE...", nargs=-1, required=True)
@common.filter_options
@common.tz_option
@click.option("--fields", "fields", multiple=True, metavar="A,B,...",
              help="columns of `events` (comma-separated); default: the usual columns plus any field "
                   "the query names.")
@click.option("--strict", is_flag=True, help="over several captures: fail on the first one that cannot be "
                                             "read instead of leaving it out with a warning.")
@common.format_option(FORMATS, help="table (default on a terminal), csv, or jsonl (default when piped); "
                                       "with -o also parquet (by default the file's extension chooses).")
@click.option("-o", "--output", "output", metavar="FILE", default="-", show_default=True,
              help="write the result to FILE (.parquet, .csv or .jsonl) with DuckDB's own writers, "
                   "which suits results of millions of rows.")
@click.option("--user-sid", "user_sids", multiple=True, metavar="USER=SID",
              help="table sysmon: the SID of a user as the capture names it ('HOST\\alice=S-1-5-21-...-1001'), "
                   "so that its HKCU keys read HKU\\<SID> as Sysmon writes them; repeatable.")
@click.option("--no-index", "no_index", is_flag=True,
              help="read every column from the capture, neither using nor building its index "
                   "(`quarvex index`).")
@common.recover_option
@common.quiet_option
def sql(args: tuple[str, ...], filter_json: Optional[str], include: tuple, exclude: tuple, filter_files: tuple,
        tz: str, fields: tuple[str, ...], strict: bool, fmt: Optional[str], output: str, user_sids: tuple[str, ...],
        no_index: bool, recover: bool, quiet: bool) -> None:
    """Run SQL over the events (table `events`) and processes (`processes`).

    One capture: LOG SQL. Several: SQL CAPTURE... (or CAPTURE... SQL), where
    a capture may be a file, a folder (its .pml files) or a glob pattern;
    both tables then have a `capture` column.
    """
    query, logs = split_query(args)
    if not query.strip():
        common.fail("SQL: the query is empty; give one, as in quarvex sql LOG \"SELECT count(*) FROM events\"")
    sids = _user_sids(user_sids)
    check_output(output, [path for path in logs if os.path.isfile(path)])
    fmt = output_format(fmt, output)
    if len(logs) == 1 and os.path.isfile(logs[0]):
        log = common.open_log(logs[0], tz, recover)
        log.use_index = not no_index
        try:
            where = common.build_where(filter_json, include, exclude, log.tz_offset_seconds, filter_files,
                                       dates=lambda: rules.capture_dates(log))
            common.check_filter(log, where)
            _one_capture(common.Session(log, where, quiet), query, fields, fmt, sids, output)
        finally:
            log.close()
        return
    if recover:
        common.fail("--recover reads one capture at a time; give a single capture file")
    _many_captures(logs, query, filter_json, include, exclude, filter_files, tz, fields, strict, fmt, quiet, sids,
                   output)


def output_format(fmt: Optional[str], output: str) -> str:
    """The format of the result: -f, else for a file its extension, else
    a table on a terminal and JSON lines for a program."""
    if output == "-":
        if fmt is not None and fmt.lower() == "parquet":
            common.fail("-f parquet writes a file: give it with -o FILE.parquet")
        return (fmt or common.default_row_format()).lower()
    if fmt is None:
        ext = os.path.splitext(output)[1].lower()
        if ext not in FILE_FORMATS:
            common.fail(f"-o {output}: choose the format with -f parquet, csv or jsonl "
                        f"(or name the file .parquet, .csv or .jsonl)")
        return FILE_FORMATS[ext]
    if fmt.lower() == "table":
        common.fail("-o writes parquet, csv or jsonl, not a table")
    return fmt.lower()


def check_output(output: str, captures: Sequence[Any]) -> None:
    """UserError for a file -o cannot write: a folder, one in a folder that
    does not exist, or a capture being read (by any name or link)."""
    if output == "-":
        return
    if os.path.isdir(output):
        common.fail(f"{output}: is a directory")
    if not os.path.isdir(os.path.dirname(os.path.abspath(output))):
        common.fail(f"{output}: no such directory")
    for capture in captures:
        capture = os.fsdecode(capture)
        same = os.path.realpath(output) == os.path.realpath(capture)
        try:
            same = same or os.path.samefile(output, capture)
        except OSError:
            pass  # the output does not exist yet
        if same:
            common.fail(f"{output}: is the capture being read; writing there would destroy it")


def _exists(arg: str) -> bool:
    return os.path.exists(arg) or (glob.has_magic(arg) and bool(glob.glob(arg, recursive=True)))


def split_query(args: Sequence[str]) -> tuple[str, list[str]]:
    """(query, captures) from the arguments, the query first or last: the
    end that names no file is the query; when neither does, the one with a
    blank in it (a file that does not exist is then reported as missing)."""
    if len(args) < 2:
        raise click.UsageError("Missing argument 'SQL': give a capture and a query, "
                               "as in quarvex sql LOG \"SELECT ...\"")
    first, last = args[0], args[-1]
    if _exists(first):
        return last, list(args[:-1])
    if _exists(last):
        return first, list(args[1:])
    if any(ch.isspace() for ch in first) and not any(ch.isspace() for ch in last):
        return first, list(args[1:])
    return last, list(args[:-1])


def _user_sids(pairs: tuple[str, ...]) -> Optional[dict[str, str]]:
    if not pairs:
        return None
    from ..sysmon import parse_user_sids
    try:
        return parse_user_sids(pairs)
    except ValueError as err:
        common.fail(common.one_line(str(err)))


def _one_capture(session: common.Session, query: str, fields: tuple[str, ...], fmt: str,
                 user_sids: Optional[dict[str, str]] = None, output: str = "-") -> None:
    duckdb = _duckdb()
    log = session.log
    columns = common.parse_fields(fields) or query_fields(query)
    columns = common.check_fields(log, columns, extra=EXTRA_COLUMNS)

    con = duckdb.connect(":memory:")
    interrupted = getattr(duckdb, "InterruptException", ())
    try:
        _run(session, con, duckdb, query, columns, fmt, user_sids, output)
    except interrupted:
        # Ctrl-C inside DuckDB comes back as its own error; end as for any Ctrl-C.
        raise KeyboardInterrupt() from None
    finally:
        con.close()


# The columns of `processes`, so that a capture without processes still has
# the table (DuckDB refuses a table without columns).
PROCESS_COLUMNS: tuple[tuple[str, str], ...] = (
    ("process_index", "int64"), ("pid", "int64"), ("parent_pid", "int64"), ("parent_process_index", "int64"),
    ("authentication_id", "int64"), ("session", "int64"), ("start_time", "string"), ("end_time", "string"),
    ("virtualized", "int64"), ("is_64_bit", "bool"), ("integrity", "string"), ("user", "string"),
    ("process_name", "string"), ("image_path", "string"), ("command_line", "string"), ("company", "string"),
    ("version", "string"), ("description", "string"),
)


def processes_table(rows: list[dict[str, Any]], first: tuple[tuple[str, str], ...] = ()) -> Any:
    """The rows as an Arrow table; with no rows, an empty table of the
    process columns (and `first` before them)."""
    import pyarrow as pa

    schema = pa.schema([pa.field(name, pa.type_for_alias(kind)) for name, kind in (*first, *PROCESS_COLUMNS)])
    if not rows:
        return schema.empty_table()
    if all(list(row) == schema.names for row in rows):
        # Through Arrow's JSON reader: converting Python values with
        # pyarrow imports pandas, which costs a command a third of a second.
        import io
        import json

        import pyarrow.json as pj

        text = "\n".join(json.dumps(row) for row in rows).encode()
        try:
            return pj.read_json(io.BytesIO(text), parse_options=pj.ParseOptions(explicit_schema=schema))
        except (pa.ArrowInvalid, ValueError):
            pass  # a text JSON cannot carry (a lone surrogate): as below
    return pa.Table.from_pylist(rows)


def _run(session: common.Session, con: Any, duckdb: Any, query: str, columns: list[str], fmt: str,
         user_sids: Optional[dict[str, str]] = None, output: str = "-") -> None:
    import pyarrow as pa

    from .. import _zelkor
    from ..arrow import select_indices, warn_damaged

    log = session.log
    with _RunProgress(session.quiet, con) as bar:
        if session.where is not None:
            bar.phase("Filtering")
        # Once for every scan of `events` the query makes.
        selection = select_indices(log, session.where)
        _register_table(con, "processes", processes_table(log.processes()))
        if names_sysmon(query):
            bar.phase("Building sysmon")
            _register_table(con, "sysmon", _load_sysmon(log, session.where, user_sids=user_sids))
        schema = _events_schema(pa.RecordBatchReader.from_stream(log.arrow_stream(fields=columns, indices=[])).schema)
        total = log.event_count if selection is None else len(selection)
        indexed = _IndexedColumns.of(log, query, columns, bar)
        if indexed is not None:
            schema = indexed.schema(schema)

        def read(names: list[str]) -> Any:
            return pa.RecordBatchReader.from_stream(log.arrow_stream(fields=names, indices=selection))

        def produce(names: list[str]) -> Any:
            if indexed is None:
                return read(names)
            return indexed.batches(names, selection, read)

        events = _ScannedEvents(schema, produce, bar, total, total_known=True)
        events.register(con, "events")
        # Counted without reading a column: a query may read no event at all.
        warn_damaged(_zelkor.damaged_events(log._core(), selection))
        bar.phase("Querying")
        events.answer(lambda: _answer(con, duckdb, query, fmt, session.tz_offset_seconds, output))


def _register_table(con: Any, name: str, table: Any) -> None:
    """An Arrow table as the connection's table `name` (a view of it: DuckDB
    registers a pyarrow table through a check that imports pandas)."""
    con.from_arrow(table).create_view(name)


def _events_schema(schema: Any) -> Any:
    """The schema as DuckDB's table `events` has it."""
    import pyarrow as pa

    # DuckDB keeps nanoseconds only in a timestamp without zone: the
    # column holds UTC, and results are shown in the --tz zone.
    return pa.schema([pa.field(f.name, pa.timestamp("ns")) if pa.types.is_timestamp(f.type) else f
                      for f in schema])


# Columns of `events` that hold one value per process: the index gives an
# event's process, and one event of each process read from the capture
# gives the values.
PROCESS_FIELDS = frozenset({"process_name", "pid", "parent_pid", "process_index", "authentication_id", "session",
                            "virtualized", "is_64_bit", "integrity", "user", "image_path", "command_line",
                            "company", "version", "description"})
# Columns the index holds as they are (or as dictionaries of the same texts).
INDEX_TEXTS = ("event_class", "operation", "result", "path")
INDEX_FIELDS = frozenset({"event_index", "timestamp", "tid", "duration", *INDEX_TEXTS, *PROCESS_FIELDS})
# FILETIME ticks of 1970-01-01, and the widest span of ticks whose
# nanoseconds fit the 64 bits of an Arrow time.
_EPOCH_TICKS = 116444736000000000
_SAFE_TICKS = (2**63 - 1) // 100


def _int_array(values: Sequence[int], typecode: str = "q") -> Any:
    """Ints as an Arrow array (int64; int32 for "i", uint32 for "I") without converting
    Python objects one by one in pyarrow, which imports pandas."""
    import array

    import pyarrow as pa

    data = array.array(typecode, values)
    kind = {"q": pa.int64(), "i": pa.int32(), "I": pa.uint32()}[typecode]
    return pa.Array.from_buffers(kind, len(data), [None, pa.py_buffer(memoryview(data).cast("B"))])


def _names_events(query: str) -> bool:
    return re.search(r"(?<![\w.])events(?!\w)", query, re.IGNORECASE) is not None


class _IndexedColumns:
    """The columns of `events` that the capture's fresh index can give with
    the very values the capture's own read gives: a scan asking only for
    those reads no event record; one asking for others too reads just
    those others from the capture and takes the rest from the index."""

    @classmethod
    def of(cls, log: Any, query: str, columns: list[str], bar: "_RunProgress") -> Optional["_IndexedColumns"]:
        """The index's columns for this query, built first when the capture
        has no fresh index and the query reads `events`; None when the
        index is not to be used (--no-index, QUARVEX_NO_INDEX, a recovered
        capture, a capture larger than the index cache may hold, a cache
        folder that cannot be written)."""
        from .. import index as capture_index

        if not INDEX_FIELDS.intersection(columns) or not _names_events(query):
            return None
        opened = capture_index.current(log)
        if opened is None:
            if not log.use_index or capture_index._disabled() or log.recovery is not None:
                return None
            try:
                if os.path.getsize(log.path) > capture_index._max_cache_bytes(None):
                    return None
                bar.phase("Indexing")
                capture_index.build_index(log)
            except (OSError, RuntimeError):  # a folder that cannot be written, a full disk
                return None  # the scan answers the same, only slower
            opened = capture_index.current(log)
            if opened is None:
                return None
        return cls(log, opened)

    def __init__(self, log: Any, opened: Any) -> None:
        import pyarrow as pa

        from .. import index as capture_index

        self.log = log
        self.table = pa.RecordBatchReader.from_stream(capture_index.IndexColumns(log, opened)).read_all()
        self.served = set(INDEX_FIELDS)
        self._times_checked = False
        self._processes: Optional[Any] = None
        self._paths: Optional[Any] = None

    def schema(self, schema: Any) -> Any:
        """`events`' schema with the index's texts as dictionaries (DuckDB
        reads them as VARCHAR, so the table's types stay the same)."""
        import pyarrow as pa

        fields = []
        for field in schema:
            if field.name in self.served and field.name in (*INDEX_TEXTS, *PROCESS_FIELDS) \
                    and pa.types.is_string(field.type):
                value = pa.large_string() if field.name in INDEX_TEXTS else field.type
                field = field.with_type(pa.dictionary(pa.int32(), value))
            fields.append(field)
        return pa.schema(fields)

    def batches(self, names: list[str], selection: Optional[list[int]], read: Callable[[list[str]], Any]) \
            -> Iterator[Any]:
        """The scan's batches of `names`: those the index serves from it,
        the others read from the capture (`read(names)`), side by side."""
        import pyarrow as pa
        import pyarrow.compute as pc

        if not self._times_checked and {"timestamp", "duration"}.intersection(names):
            # Times beyond what nanoseconds hold are left to the capture's read.
            self._times_checked = True
            for name, column, low in (("timestamp", "filetime", _EPOCH_TICKS - _SAFE_TICKS),
                                      ("duration", "duration_ticks", 0)):
                bounds = pc.min_max(self.table.column(column)).as_py()
                if bounds["min"] is not None and (bounds["min"] < low or bounds["max"] > low + 2 * _SAFE_TICKS):
                    self.served.discard(name)
        served = [n for n in names if n in self.served]
        rest = [n for n in names if n not in self.served]
        if not served:
            yield from read(names)
            return
        raw = self.table
        if selection is not None:
            raw = raw.take(_int_array(selection))
        if not rest:
            for batch in raw.to_batches(max_chunksize=65536):
                yield self._convert(batch, served)
            return
        start = 0
        for batch in read(rest):
            part = raw.slice(start, batch.num_rows)
            start += batch.num_rows
            pieces = part.to_batches()
            piece = pieces[0] if len(pieces) == 1 else part.combine_chunks().to_batches()[0]
            mine = self._convert(piece, served)
            columns = {n: mine.column(n) for n in served}
            columns.update((n, batch.column(n)) for n in rest)
            yield pa.RecordBatch.from_arrays([columns[n] for n in names], names=names)

    def _convert(self, raw: Any, names: list[str]) -> Any:
        """The index's batch as the columns `names` of `events`."""
        import pyarrow as pa
        import pyarrow.compute as pc

        arrays = []
        for name in names:
            if name == "event_index":
                arrays.append(raw.column("event_index"))
            elif name in ("tid", "process_index"):
                arrays.append(raw.column(name).cast(pa.int64()))
            elif name == "timestamp":
                ticks = pc.subtract(raw.column("filetime").cast(pa.int64()), _EPOCH_TICKS)
                arrays.append(pc.multiply(ticks, 100).cast(pa.timestamp("ns")))
            elif name == "duration":
                arrays.append(pc.multiply(raw.column("duration_ticks").cast(pa.int64()), 100)
                              .cast(pa.duration("ns")))
            elif name == "path":
                column = raw.column("path")
                arrays.append(pa.DictionaryArray.from_arrays(column.indices, self._path_texts(column.dictionary)))
            elif name in INDEX_TEXTS:
                arrays.append(raw.column(name))
            else:
                values, numbers = self._process_values()
                where = pc.index_in(raw.column("process_index"), value_set=numbers)
                column = values.column(name).combine_chunks()
                if pa.types.is_string(column.type):
                    arrays.append(pa.DictionaryArray.from_arrays(where, column))
                else:
                    arrays.append(column.take(where))
        return pa.RecordBatch.from_arrays(arrays, names=names)

    def _process_values(self) -> tuple[Any, Any]:
        """(the process columns of one event of each process, the process
        index of each of their rows)."""
        import pyarrow as pa

        if self._processes is None:
            first = _first_events(self.table.column("process_index").chunks, self.table.column("event_index").chunks)
            pairs = sorted((e, p) for p, e in first.items())
            fields = sorted(PROCESS_FIELDS)
            values = _read_columns(self.log, fields, [e for e, _ in pairs]).read_all()
            # The row of each event's process, found by hashing its number:
            # a damaged header may give any 32-bit number.
            self._processes = (values, _int_array([p for _, p in pairs], "I"))
        return self._processes

    def _path_texts(self, dictionary: Any) -> Any:
        """The path dictionary with the texts the capture's read shows: the
        index keys a network path on its endpoints' bytes and writes them
        by number, where the read names hosts and ports it knows."""
        import pyarrow as pa
        import pyarrow.compute as pc

        if self._paths is not None and len(self._paths) == len(dictionary):
            return self._paths
        classes = self.table.column("event_class")
        codes, events = [], []
        for chunk, paths, numbers in zip(classes.chunks, self.table.column("path").chunks,
                                         self.table.column("event_index").chunks):
            network = [k for k, name in enumerate(chunk.dictionary.to_pylist()) if name == "Network"]
            if network:
                rows = pc.is_in(chunk.indices, value_set=_int_array(network, "i"))
                codes.append(paths.indices.filter(rows))
                events.append(numbers.filter(rows))
        first = _first_events(codes, events)
        if not first:
            self._paths = dictionary
            return dictionary
        pairs = sorted((e, c) for c, e in first.items())
        texts = _read_columns(self.log, ["path"], [e for e, _ in pairs]).read_all().column("path")
        # Each network entry points past the index's texts, at its read text.
        at = list(range(len(dictionary)))
        for k, (_, code) in enumerate(pairs):
            at[code] = len(dictionary) + k
        both = pa.concat_arrays([dictionary, texts.combine_chunks().cast(dictionary.type)])
        self._paths = both.take(_int_array(at))
        return self._paths


def _first_events(codes: Sequence[Any], events: Sequence[Any]) -> dict[int, int]:
    """{code: the event of its first row} of Arrow arrays of codes (nulls
    left out) and the events of their rows, by a hash of each piece and a
    look for each code not seen before (a group-by would import pandas)."""
    import pyarrow.compute as pc

    first: dict[int, int] = {}
    for piece, numbers in zip(codes, events):
        distinct = pc.unique(piece)
        for k in range(len(distinct)):
            code = distinct[k]
            if code.is_valid and code.as_py() not in first:
                first[code.as_py()] = numbers[pc.index(piece, code).as_py()].as_py()
    return first


def _read_columns(log: Any, fields: list[str], indices: list[int]) -> Any:
    """A few events' columns as the capture's read gives them."""
    import pyarrow as pa

    from ..arrow import column_stream

    return pa.RecordBatchReader.from_stream(column_stream(log, fields, indices=indices))


class _ScannedEvents:
    """The table `events` read from the capture while DuckDB runs the query,
    and only the columns each scan of it asks for: DuckDB hands a dataset's
    scanner the columns it projects and the filters it pushes down, so
    `SELECT count(*) ... GROUP BY process_name` never converts a detail."""

    def __init__(self, schema: Any, produce: Callable[[list[str]], Any], bar: "_RunProgress", total: int,
                 total_known: bool = False) -> None:
        self.schema = schema
        self.produce = produce
        self.bar = bar
        self.total = total
        self.total_known = total_known  # else `total` is only the progress bar's guess
        self.failure: Optional[BaseException] = None

    def register(self, con: Any, name: str) -> None:
        """The table `name` of the connection, read on demand. DuckDB asks a
        source of its own protocol for the columns of each scan; older
        versions ask a pyarrow Dataset's scanner (whose module costs a
        third of a second to import, as it brings pandas in)."""
        source = self.source()
        if source is not None:
            try:
                con.from_arrow(source).create_view(name)
                return
            except (TypeError, ValueError, AttributeError):
                pass  # this DuckDB takes its sources otherwise
        con.register(name, self.dataset())

    def source(self) -> Any:
        """A DuckDB scan source reading the columns each scan asks for, or
        None when this DuckDB has no such protocol."""
        try:
            from duckdb._sources import ArrowScanSource
        except ImportError:
            return None
        events = self

        class EventsSource(ArrowScanSource):  # type: ignore[misc, valid-type]
            schema_is_stable = True

            def __init__(self) -> None:
                super().__init__(events)

            def rows(self) -> Optional[int]:
                # Known before reading: DuckDB plans a join with it (the
                # processes, not millions of events, become its hash table).
                return events.total if events.total_known else None

            def __arrow_c_schema__(self) -> Any:
                return events.schema.__arrow_c_schema__()

            def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
                return self.stream(None, ())[0]

            def stream(self, columns: Optional[Sequence[int]], filters: Sequence[Any]) -> tuple[Any, bool]:
                names = list(events.schema.names)
                if not columns:  # every column, in order (also when none is asked for, which DuckDB does not)
                    return events.reader(names).__arrow_c_stream__(), False
                return events.reader([names[i] for i in columns]).__arrow_c_stream__(), True

        return EventsSource()

    def reader(self, names: list[str]) -> Any:
        """The columns `names` of the selected events, read as they are consumed."""
        import pyarrow as pa

        target = pa.schema([self.schema.field(n) for n in names])
        return pa.RecordBatchReader.from_batches(target, self._batches(self.produce(names), target))

    def dataset(self) -> Any:
        import pyarrow.dataset as ds

        events = self

        class EventsDataset(ds.InMemoryDataset):
            def scanner(self, columns: Optional[list[str]] = None, filter: Any = None, **options: Any) -> Any:
                return events.scanner(columns, filter, **options)

        return EventsDataset(self.schema.empty_table())

    def columns_for(self, columns: Optional[list[str]], filter: Any) -> list[str]:
        """The columns to read for a scan: those projected and those its
        filter compares (named in the filter's text: a name that is only a
        word in a string read too costs time, not correctness)."""
        names = list(self.schema.names)
        asked = set(names if columns is None else columns)
        wanted = [c for c in names if c in asked]
        if filter is not None:
            words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", str(filter)))
            wanted = [c for c in names if c in wanted or c in words]
        return wanted or names[:1]  # rows still counted when no column is asked for

    def scanner(self, columns: Optional[list[str]], filter: Any, **options: Any) -> Any:
        import pyarrow as pa
        import pyarrow.dataset as ds

        names = self.columns_for(columns, filter)
        target = pa.schema([self.schema.field(n) for n in names])
        stream = self.produce(names)
        reader = pa.RecordBatchReader.from_batches(target, self._batches(stream, target))
        return ds.Scanner.from_batches(reader, columns=list(columns) if columns is not None else None,
                                       filter=filter, **options)

    def _batches(self, stream: Any, target: Any) -> Iterator[Any]:
        import pyarrow as pa

        scan = self.bar.scan(self.total)
        try:
            for batch in stream:
                scan(batch.num_rows)
                batch = pa.RecordBatch.from_arrays([batch.column(n) for n in target.names], names=target.names)
                if batch.schema != target:
                    yield from pa.Table.from_batches([batch]).cast(target).to_batches()
                else:
                    yield batch
        except GeneratorExit:  # DuckDB has what it needs (a LIMIT, say)
            raise
        except BaseException as err:
            # Raised inside DuckDB's scan, it would come back as a DuckDB
            # error; kept to be raised as itself once the query stops.
            if self.failure is None:
                self.failure = err
            raise

    def answer(self, run: Callable[[], None]) -> None:
        try:
            run()
        except BaseException:
            if self.failure is not None:
                raise self.failure from None
            raise


class _RunProgress:
    """One line on stderr over the whole command, drawn only on a terminal
    and without --quiet: the events each scan of `events` reads (a query
    that reads them twice counts them twice), then, once no scan is
    reading, the share of the query DuckDB reports done."""

    def __init__(self, quiet: bool, con: Any) -> None:
        self.enabled = not quiet and common.stderr_is_terminal()
        self.con = con
        self.description = "Preparing"
        self.read = 0
        self.expected = 0
        self.last_read = 0.0
        self.bar: Any = None
        self.task: Any = None
        self.stop: Any = None
        self.poller: Any = None

    def __enter__(self) -> "_RunProgress":
        if not self.enabled:
            return self
        import threading

        from rich.console import Console
        from rich.progress import BarColumn, MofNCompleteColumn, Progress, SpinnerColumn, TextColumn, \
            TimeElapsedColumn

        self.bar = Progress(SpinnerColumn(), TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(),
                            TimeElapsedColumn(), console=Console(stderr=True), transient=True,
                            redirect_stdout=False, redirect_stderr=False)
        self.bar.start()
        self.task = self.bar.add_task(self.description, total=None)
        # DuckDB tracks its progress only when asked to; it must not draw
        # its own bar (on stdout, among the rows).
        self.con.execute("SET enable_progress_bar = true")
        self.con.execute("SET enable_progress_bar_print = false")
        self.stop = threading.Event()
        self.poller = threading.Thread(target=self._poll, name="quarvex-sql-progress", daemon=True)
        self.poller.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        if self.bar is None:
            return
        self.stop.set()
        self.poller.join()
        self.bar.stop()

    def phase(self, description: str) -> None:
        self.description = description
        if self.bar is not None:
            self.bar.update(self.task, description=description, total=None, completed=0)

    def scan(self, total: int) -> Callable[[int], None]:
        """A scan of `events` begins: `tick(rows)` for each batch it reads."""
        import time

        self.expected += total

        def tick(rows: int) -> None:
            common.raise_if_interrupted()
            self.read += rows
            self.last_read = time.monotonic()
            if self.bar is not None:
                self.bar.update(self.task, description="Reading events", completed=self.read,
                                total=self.expected or None)

        return tick

    def _poll(self) -> None:
        import time

        while not self.stop.wait(0.2):
            if self.description != "Querying" or time.monotonic() - self.last_read < 0.5:
                continue
            try:
                done = self.con.query_progress()
            except Exception:  # the connection closing under us: nothing to show
                return
            # DuckDB cannot tell how far it is in a scan of our stream (0):
            # then the line stays a spinner rather than an empty bar.
            if done > 0:
                self.bar.update(self.task, description="Querying (%)", completed=int(done), total=100)
            else:
                self.bar.update(self.task, description="Querying", completed=0, total=None)


def names_sysmon(query: str) -> bool:
    """Whether the query names the table `sysmon` (built only then: it
    takes a scan of its own)."""
    return re.search(r"(?<![\w.])sysmon(?!\w)", query, re.IGNORECASE) is not None


def _load_sysmon(log: Any, where: Any, capture: Optional[str] = None,
                 user_sids: Optional[dict[str, str]] = None) -> Any:
    """The Sysmon-style view for DuckDB's table `sysmon` (with `capture`
    first when given); its UTC timestamps without zone, as in `events`."""
    import pyarrow as pa

    table = log.sysmon(where=where, user_sids=user_sids)
    table = table.set_column(table.schema.get_field_index("timestamp"), "timestamp",
                             table.column("timestamp").cast(pa.timestamp("ns")))
    if capture is not None:
        table = table.add_column(0, "capture", pa.array([capture] * table.num_rows, pa.string()))
    return table


def _many_captures(logs: list[str], query: str, filter_json: Optional[str], include: tuple, exclude: tuple,
                   filter_files: tuple, tz: str, fields: tuple[str, ...], strict: bool, fmt: str, quiet: bool,
                   user_sids: Optional[dict[str, str]] = None, output: str = "-") -> None:
    from .. import captures

    duckdb = _duckdb()
    paths = common.capture_paths(logs, argument="CAPTURE")
    try:
        # Times in rules and in results need one offset; each capture still
        # reads the times of its own filter in a zone name at its own start.
        offset = times.parse_tz(tz)
    except ValueError as err:
        common.fail(f"--tz: {common.one_line(str(err))}")
    where = common.build_where(filter_json, include, exclude, offset, filter_files)
    try:
        columns = captures.canonical_fields(
            [c for c in (common.parse_fields(fields) or query_fields(query)) if c != "event_index"],
            argument="--fields")
    except (ValueError, TypeError) as err:
        common.fail(str(err))
    check_output(output, paths)
    headers = captures.read_headers(paths)
    for h in headers:
        if strict and not h.sound:
            common.fail(f"{h.path}: header: {h.problem}")
    try:
        captures.check_where(where, headers, tz)
    except ValueError as err:
        common.fail(f"bad filter: {common.one_line(str(err))}")

    told: set[str] = set()

    def warn(message: str) -> None:
        if message not in told:  # once, however often the query reads the events
            told.add(message)
            click.echo(f"quarvex: warning: {common.one_line(message)} (left out)", err=True)

    con = duckdb.connect(":memory:")
    interrupted = getattr(duckdb, "InterruptException", ())
    damaged: list[list[int]] = []  # per scan of `events`
    try:
        with _RunProgress(quiet, con) as bar:
            sound = [h.path for h in headers if h.sound]
            _register_table(con, "processes", _processes_of(sound, tz))
            if names_sysmon(query):
                bar.phase("Building sysmon")
                _register_table(con, "sysmon", _sysmon_of(sound, tz, where, user_sids))
            full = captures.events_schema(columns)
            schema = _events_schema(full.remove(full.get_field_index(captures.ERROR_COLUMN)))

            def produce(names: list[str]) -> Any:
                counted = [0]
                damaged.append(counted)
                fields = ["event_index", *(n for n in names if n not in (captures.CAPTURE_COLUMN, "event_index"))]
                return captures.read_captures(paths, fields, where, tz, strict=strict, on_error=warn,
                                              on_damaged=lambda n: counted.__setitem__(0, counted[0] + n))

            total = sum(h.event_count for h in headers) if where is None else 0
            events = _ScannedEvents(schema, produce, bar, total)
            events.register(con, "events")
            bar.phase("Querying")
            events.answer(lambda: _answer(con, duckdb, query, fmt, offset, output))
    except captures.CaptureReadError as err:  # --strict: a capture that cannot be read stops the command
        common.fail(str(err))
    except interrupted:
        raise KeyboardInterrupt() from None
    finally:
        con.close()
    from ..arrow import warn_damaged
    warn_damaged(max((n for n, in damaged), default=0))


def _processes_of(paths: list[str], tz: str) -> Any:
    """The processes of every capture that opens, with its `capture`."""
    import pyarrow as pa

    from ..log import Log

    rows: list[dict[str, Any]] = []
    for path in paths:
        try:
            with Log(path) as log:
                log.tz_offset_seconds = times.parse_tz(tz, log)
                rows += [{"capture": path, **p} for p in log.processes()]
        except (OSError, RuntimeError):
            continue  # already reported with its events
    return processes_table(rows, first=(("capture", "string"),))


def _sysmon_of(paths: list[str], tz: str, where: Any, user_sids: Optional[dict[str, str]]) -> Any:
    """The Sysmon-style views of every capture that opens, with its `capture`."""
    import pyarrow as pa

    from ..log import Log
    from ..sysmon import schema

    tables = []
    for path in paths:
        try:
            with Log(path) as log:
                log.tz_offset_seconds = times.parse_tz(tz, log)
                tables.append(_load_sysmon(log, where, capture=path, user_sids=user_sids))
        except (OSError, RuntimeError):
            continue  # already reported with its events
    if tables:
        return pa.concat_tables(tables)
    empty = schema(pa)
    return pa.schema([pa.field("capture", pa.string())] +
                     [pa.field(f.name, pa.timestamp("ns")) if f.name == "timestamp" else f for f in empty]) \
        .empty_table()


def _answer(con: Any, duckdb: Any, query: str, fmt: str, tz_offset_seconds: int, output: str = "-") -> None:
    try:
        relation = con.sql(query)
    except duckdb.Error as err:
        _refuse(duckdb, err)
    if relation is None:  # a statement without rows
        if output != "-":
            common.fail("SQL: the query gives no rows to write to -o; end with a SELECT")
        return
    if output != "-":
        _write_file(con, duckdb, relation, output, fmt, tz_offset_seconds)
        return
    try:
        if any(str(kind).startswith("TIMESTAMP") for kind in relation.types):
            # DuckDB writes the times' texts a column at a time, far quicker
            # than a Python call per value.
            relation = con.sql(_result_select(con, relation, {"TIMESTAMP"}, tz_offset_seconds))
        names = list(relation.columns)
        batches = (relation.to_arrow_reader(10_000) if hasattr(relation, "to_arrow_reader")
                   else relation.fetch_record_batch(10_000))
        common.emit_rows(_rows(batches, names, tz_offset_seconds), names, fmt)
    except duckdb.Error as err:  # errors found only while the rows are made
        _refuse(duckdb, err)


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _time_text(column: str, tz_offset_seconds: int) -> str:
    """SQL of a time's text as `times.format_time` writes it: seven
    decimals in the zone, a time at or before 1970 as its FILETIME digits."""
    ns = f"epoch_ns({column})"
    floor_ticks = f"(({ns}) - ((({ns}) % 100) + 100) % 100) // 100"
    wall = (f"strftime(make_timestamp(((({ns}) // 1000000000) + {tz_offset_seconds}) * 1000000), "
            f"'%Y-%m-%dT%H:%M:%S')")
    ticks = f"lpad(CAST((({ns}) % 1000000000) // 100 AS VARCHAR), 7, '0')"
    return (f"CASE WHEN {column} IS NULL THEN NULL "
            f"WHEN ({ns}) < 100 THEN CAST({times.EPOCH_AS_FILETIME} + {floor_ticks} AS VARCHAR) "
            f"ELSE {wall} || '.' || {ticks} || '{times.format_offset(tz_offset_seconds)}' END")


def _result_select(con: Any, relation: Any, convert: set[str], tz_offset_seconds: int) -> str:
    """A SELECT over the result (registered as `quarvex_result`) with the
    kinds of column in `convert` made what stdout shows: "TIMESTAMP" times
    as text, "INTERVAL" intervals as seconds. Columns are taken by position,
    as a result may name two alike."""
    con.register("quarvex_result", relation)
    names, kinds = list(relation.columns), [str(kind) for kind in relation.types]
    inner = ", ".join(f"#{i + 1} AS c{i}" for i in range(len(names)))
    outer = []
    for i, (name, kind) in enumerate(zip(names, kinds)):
        column = f"c{i}"
        if "TIMESTAMP" in convert and kind.startswith("TIMESTAMP"):
            column = _time_text(column, tz_offset_seconds)
        elif "INTERVAL" in convert and kind == "INTERVAL":
            column = f"epoch({column})"
        outer.append(f"{column} AS {_quote(name)}")
    return f"SELECT {', '.join(outer)} FROM (SELECT {inner} FROM quarvex_result)"


def _write_file(con: Any, duckdb: Any, relation: Any, output: str, fmt: str, tz_offset_seconds: int) -> None:
    """The result to `output` with DuckDB's own writer, under a temporary
    name in the same folder renamed once whole: an interrupted write leaves
    nothing under the file's name. In csv and jsonl, times and intervals
    read as on stdout; Parquet keeps times typed (UTC) and has intervals in
    seconds too (its own interval type keeps only milliseconds)."""
    import secrets

    folder, base = os.path.split(os.path.abspath(output))
    partial = os.path.join(folder, f".{base}.{secrets.token_hex(8)}.part")
    options = {"parquet": "FORMAT parquet", "csv": "FORMAT csv, HEADER true", "jsonl": "FORMAT json"}[fmt]
    convert = {"INTERVAL"} if fmt == "parquet" else {"TIMESTAMP", "INTERVAL"}
    try:
        select = _result_select(con, relation, convert, tz_offset_seconds)
        con.execute(f"COPY ({select}) TO '{partial.replace(chr(39), chr(39) * 2)}' ({options})")
        os.replace(partial, output)
    except duckdb.Error as err:
        _refuse(duckdb, err)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(partial)


def _refuse(duckdb: Any, err: Exception) -> None:
    interrupted = getattr(duckdb, "InterruptException", None)
    if interrupted is not None and isinstance(err, interrupted):
        raise err
    common.fail(f"SQL: {common.one_line(str(err))}")


def _column_values(column: Any, tz: int) -> list[Any]:
    """A result column as Python values: times in the chosen zone with all
    their digits, durations and intervals in seconds."""
    import pyarrow as pa

    kind = column.type
    if pa.types.is_timestamp(kind):
        ns = column.cast(pa.timestamp("ns", kind.tz)).cast(pa.int64()).to_pylist()
        return [None if v is None else times.format_time(times.EPOCH_AS_FILETIME + v // 100, tz) for v in ns]
    if pa.types.is_duration(kind):
        ns = column.cast(pa.duration("ns")).cast(pa.int64()).to_pylist()
        return [None if v is None else v / 1e9 for v in ns]
    if kind == pa.month_day_nano_interval():
        return [None if v is None else
                (v.days * 86400 + v.nanoseconds / 1e9 if not v.months else f"{v.months} months {v.days} days "
                 f"{v.nanoseconds / 1e9} s") for v in column.to_pylist()]
    return [_value(v, tz) for v in column.to_pylist()]


def _value(value: Any, tz: int) -> Any:
    if isinstance(value, datetime.datetime):
        return times.format_time(value if value.tzinfo else value.replace(tzinfo=datetime.timezone.utc), tz)
    if isinstance(value, datetime.timedelta):
        return value.total_seconds()
    return value


def _rows(batches: Any, names: list[str], tz: int) -> Iterator[dict[str, Any]]:
    for batch in batches:
        columns = [_column_values(batch.column(i), tz) for i in range(batch.num_columns)]
        for values in zip(*columns):
            yield dict(zip(names, values))

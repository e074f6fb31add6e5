"""Many captures as one Dask DataFrame.

    from quarvex_reader.dask import read_pml

    events = read_pml("cases/4711/*.pml", fields=["process_name", "operation", "path"],
                      where=["operation", "regex", "^Process Create$"])
    events.groupby("capture").size().compute()

The plan comes from the captures' headers only (event counts), so building
the graph for a thousand captures does not open any of them. Each partition
is a few event ranges (a large capture is cut into several partitions,
small ones share one); its task opens each file where it runs, lets the
native filter scan just that range, and reads the matching rows through the
columnar read. Only matching rows leave the worker.

Columns: `capture` (the file's path as planned), `event_index` and the
chosen fields with the types of the columnar read, held as pandas Arrow
dtypes so that a missing value never changes a column's type, and `error`.

A failed piece (damaged capture, unreadable file) becomes one row with its
`capture`, every event column missing and `error` holding the message, which
names the file and the event range; every other row has no `error`. So a
job over a thousand captures finishes when a few are damaged, and
`frame[frame.error.notna()]` lists what was skipped. With `strict=True` the
first such failure raises `CaptureReadError` instead (at planning time for a
header that is already unusable).

Dask and pandas are the `dask` extra: pip install quarvex_reader[dask].
"""

from __future__ import annotations

from typing import Any, Optional

from .captures import (
    CAPTURE_COLUMN,
    ERROR_COLUMN,
    CaptureReadError,
    Piece,
    canonical_fields,
    check_where,
    error_table,
    events_schema,
    expand_captures,
    plan_pieces,
    read_headers,
    read_piece,
)
from .log import DEFAULT_FIELDS

__all__ = ["read_pml", "read_processes", "CaptureReadError", "DEFAULT_EVENTS_PER_PARTITION"]

# Large enough that a task's fixed costs (opening the file and parsing its
# process table) are small beside its scan, small enough that a few large
# captures still spread over every worker.
DEFAULT_EVENTS_PER_PARTITION = 1_000_000
# Process tables are small: many captures share one partition.
CAPTURES_PER_PROCESS_PARTITION = 32


def _require_dask():
    try:
        import dask.dataframe as dd
        import pandas as pd
    except ImportError:
        raise ImportError("the fleet reader needs Dask: pip install quarvex_reader[dask]") from None
    return dd, pd


def _check_strict(strict: Any) -> bool:
    if not isinstance(strict, bool):
        raise TypeError(f"strict must be True or False, not {type(strict).__name__}")
    return strict


def _check_tz(tz: Any) -> None:
    """A zone the tasks could not read would fail each of them alike."""
    if isinstance(tz, str):
        from .times import parse_tz
        try:
            parse_tz(tz)
        except ValueError as err:
            raise ValueError(f"tz: {err}") from None
    elif isinstance(tz, bool) or not isinstance(tz, int):
        raise TypeError(f"tz must be seconds east of UTC (int) or a zone text, not {type(tz).__name__}")


def _check_threads(num_threads: Any) -> int:
    if isinstance(num_threads, bool) or not isinstance(num_threads, int):
        raise TypeError(f"num_threads must be an int, not {type(num_threads).__name__}")
    if num_threads < 0:
        raise ValueError(f"num_threads must be 0 (all cores) or positive, got {num_threads}")
    return num_threads


class ReadEventRanges:
    """The task of one partition: read its pieces. Small and picklable (the
    fields, the filter tree, the zone and a flag), so the scheduler ships it
    once per worker rather than once per capture."""

    def __init__(self, fields: list[str], where: Any, tz: Any, strict: bool, num_threads: int) -> None:
        self.fields = fields
        self.where = where
        self.tz = tz
        self.strict = strict
        self.num_threads = num_threads

    def __call__(self, pieces: tuple[Piece, ...], columns: Optional[list[str]] = None) -> Any:
        import pyarrow as pa
        _, pd = _require_dask()
        fields = self._fields_for(columns)
        tables = []
        for piece in pieces:
            try:
                tables.append(read_piece(piece, fields, self.where, self.tz, self.num_threads))
            except CaptureReadError as err:
                if self.strict:
                    raise
                tables.append(error_table(piece, str(err), fields))
        table = pa.concat_tables(tables) if tables else events_schema(fields).empty_table()
        frame = table.to_pandas(types_mapper=pd.ArrowDtype)
        return frame if columns is None else frame[list(columns)]

    def _fields_for(self, columns: Optional[list[str]]) -> list[str]:
        """Only the fields a projection needs (never fewer than the event
        index, which also counts the rows)."""
        if columns is None:
            return self.fields
        wanted = set(columns)
        return [f for f in self.fields if f == "event_index" or f in wanted]


def read_pml(
    paths_or_glob: Any,
    fields: Any = DEFAULT_FIELDS,
    where: Any = None,
    tz: Any = 0,
    events_per_partition: int = DEFAULT_EVENTS_PER_PARTITION,
    strict: bool = False,
    num_threads: int = 1,
    filter_files: Any = (),
) -> Any:
    """The events of many captures as one Dask DataFrame (see the module
    text for the columns and for failed pieces).

    paths_or_glob: a path, a glob pattern, a folder (its .pml files) or a
    list of those; each file must be readable at the same path where the
    tasks run. where: a filter tree, applied by each task to its own range.
    tz: seconds east of UTC (or a zone text) for the times in `where` and in
    detail texts; timestamps themselves are UTC. num_threads: native threads
    per task (Dask already runs one task per worker thread; 0 uses every
    core in each task). filter_files: the capturing tool's filter files
    (.PMF, .PMC) or preset names ("default") whose rules must hold as well
    as `where` (see rules.build_filter; rules on Time of Day are refused,
    since the captures' days are not known when the graph is planned)."""
    dd, pd = _require_dask()
    names = canonical_fields(fields)
    _check_tz(tz)
    if filter_files:
        from .rules import build_filter
        from .times import parse_tz
        where = build_filter(where=where, tz_offset_seconds=parse_tz(tz) if isinstance(tz, str) else tz,
                             filter_files=filter_files)
    strict = _check_strict(strict)
    num_threads = _check_threads(num_threads)
    if where is not None and not isinstance(where, (dict, list, tuple)):
        raise TypeError(f"where must be a filter tree (dict or list) or None, not {type(where).__name__}")
    headers = read_headers(expand_captures(paths_or_glob))
    if strict:
        for h in headers:
            if not h.sound:
                raise CaptureReadError(Piece(h.path, 0, 0, 0, h.problem), h.problem or "")
    check_where(where, headers, tz)
    parts = plan_pieces(headers, events_per_partition)
    meta = events_schema(names).empty_table().to_pandas(types_mapper=pd.ArrowDtype)
    task = ReadEventRanges(names, where, tz, strict, num_threads)
    return dd.from_map(task, parts, meta=meta, label="read-pml", enforce_metadata=False)


# -- processes ---------------------------------------------------------------

_PROCESS_COLUMNS: tuple[tuple[str, str], ...] = (
    ("process_index", "int64"), ("pid", "int64"), ("parent_pid", "int64"),
    ("parent_process_index", "int64"), ("authentication_id", "uint64"), ("session", "int64"),
    ("start_time", "timestamp"), ("end_time", "timestamp"), ("virtualized", "int64"),
    ("is_64_bit", "bool"), ("integrity", "string"), ("user", "string"), ("process_name", "string"),
    ("image_path", "string"), ("command_line", "string"), ("company", "string"),
    ("version", "string"), ("description", "string"),
)


def processes_schema():
    import pyarrow as pa
    types = {"int64": pa.int64(), "uint64": pa.uint64(), "bool": pa.bool_(), "string": pa.string(),
             "timestamp": pa.timestamp("ns", tz="UTC")}
    return pa.schema([pa.field(CAPTURE_COLUMN, pa.string())]
                     + [pa.field(name, types[kind]) for name, kind in _PROCESS_COLUMNS]
                     + [pa.field(ERROR_COLUMN, pa.string())])


class ReadProcesses:
    """The task of one partition of the process frame: the process tables
    of a few captures."""

    def __init__(self, strict: bool) -> None:
        self.strict = strict

    def __call__(self, paths: tuple[str, ...], columns: Optional[list[str]] = None) -> Any:
        import pyarrow as pa
        _, pd = _require_dask()
        schema = processes_schema()
        tables = [self._one(pa, schema, path) for path in paths]
        table = pa.concat_tables(tables) if tables else schema.empty_table()
        frame = table.to_pandas(types_mapper=pd.ArrowDtype)
        return frame if columns is None else frame[list(columns)]

    def _one(self, pa, schema, path: str):
        from .log import Log
        try:
            # Times as UTC text, so that they parse to exact UTC instants.
            with Log(path, 0) as log:
                rows = log.processes()
        except (OSError, RuntimeError) as err:
            failure = CaptureReadError(Piece(path, 0, 0, 0), f"{type(err).__name__}: {err}",
                                       place=f"{path}: processes")
            if self.strict:
                raise failure from err
            row = {name: [None] for name in schema.names}
            row[CAPTURE_COLUMN] = [path]
            row[ERROR_COLUMN] = [str(failure)]
            return pa.table(row, schema=schema)
        import pyarrow.compute as pc
        data: dict[str, Any] = {CAPTURE_COLUMN: pa.array([path] * len(rows), pa.string())}
        for name, kind in _PROCESS_COLUMNS:
            values = [r[name] for r in rows]
            if kind == "timestamp":
                text = pa.array(values, pa.string())
                # Times not after 1970 (a process still running) are shown as
                # their raw digits: no instant.
                data[name] = pc.if_else(pc.match_substring(text, "T"), text, None) \
                    .cast(pa.timestamp("ns")).cast(pa.timestamp("ns", tz="UTC"))
            else:
                data[name] = pa.array(values, schema.field(name).type)
        data[ERROR_COLUMN] = pa.nulls(len(rows), pa.string())
        return pa.table(data, schema=schema)


def read_processes(paths_or_glob: Any, strict: bool = False) -> Any:
    """The processes of many captures as one Dask DataFrame: `capture`, the
    keys of `Log.processes()` (start and end times as UTC timestamps,
    missing for a process still running) and `error` (one row per capture
    that could not be opened, as in read_pml)."""
    dd, pd = _require_dask()
    strict = _check_strict(strict)
    paths = expand_captures(paths_or_glob)
    headers = read_headers(paths)
    if strict:
        for h in headers:
            if not h.sound:
                raise CaptureReadError(Piece(h.path, 0, 0, 0, h.problem), h.problem or "")
    step = CAPTURES_PER_PROCESS_PARTITION
    groups = [tuple(paths[i:i + step]) for i in range(0, len(paths), step)]
    meta = processes_schema().empty_table().to_pandas(types_mapper=pd.ArrowDtype)
    return dd.from_map(ReadProcesses(strict), groups, meta=meta, label="read-processes",
                       enforce_metadata=False)


# -- Sigma rules over many captures (quarvex fleet hunt) ---------------------------------------------


class HuntCapture:
    """The task of one capture in a fleet hunt: its Sysmon-style view (only
    the categories the rules need), the rules run over it. Holds the
    converted rules in their plain form, so workers need no pySigma.
    Returns (path, matches, error): a capture that cannot be read gives its
    reason instead of failing the job."""

    def __init__(self, rules: list[dict]) -> None:
        self.rules = rules

    def __call__(self, path: str) -> tuple[str, list[dict], Optional[str]]:
        from .hunt import Rule, hunt_view, needed_categories
        from .log import Log
        from .sysmon import to_arrow

        rules = [Rule.from_json(r, "") for r in self.rules]
        try:
            with Log(path) as log:
                view = to_arrow(log, categories=needed_categories(rules))
        except (OSError, RuntimeError) as err:
            return path, [], f"{path}: {type(err).__name__}: {err}"
        matches = hunt_view(view, rules)
        for match in matches:
            match["capture"] = path
        return path, matches, None


def hunt_captures(paths_or_glob: Any, rules: Any, client: Any, on_done: Any = None) -> tuple[list[dict], list[str]]:
    """Run converted rules (hunt.Rule objects) over many captures on a Dask
    client, one task per capture; the matches of all of them (each with its
    `capture`, ordered as one hunt orders them) and the reasons of the
    captures that could not be read. on_done(done, total) ticks progress."""
    from distributed import as_completed

    from .hunt import order_matches

    paths = expand_captures(paths_or_glob)
    if not rules:
        return [], []
    task = HuntCapture([r.to_json() for r in rules])
    futures = client.map(task, paths, pure=False)
    matches: list[dict] = []
    errors: dict[str, str] = {}
    for done, future in enumerate(as_completed(futures), start=1):
        path, found, error = future.result()
        matches.extend(found)
        if error is not None:
            errors[path] = error
        if on_done is not None:
            on_done(done, len(paths))
    return order_matches(matches), [errors[p] for p in paths if p in errors]

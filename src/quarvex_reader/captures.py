"""Many captures at once: finding them, reading their headers, cutting them
into event ranges.

Planning a job over hundreds of captures must not open them: opening parses
the process and string tables, which can take longer than the whole plan is
allowed to. The 936-byte header alone gives the event count and where the
offsets array lies, which is all a plan needs, so this module reads just
that, with the same checks the native reader makes before it trusts a
header. Only the standard library is used here: the SQL and fleet commands
plan with it without importing Dask.
"""

from __future__ import annotations

import glob
import os
import struct
from dataclasses import dataclass
from os import PathLike
from typing import Any, Iterable, NamedTuple, Optional, Union

from ._files import open_regular

HEADER_SIZE = 936
SIGNATURE = b"PML_"
SUPPORTED_VERSION = 9

# Captures are recognised by name when a folder is given instead of files.
CAPTURE_SUFFIX = ".pml"

# Offsets of the header values a plan needs (little-endian).
_VERSION = struct.Struct("<I")              # at 4
_IS_64BIT = struct.Struct("<I")             # at 8
_EVENT_COUNT = struct.Struct("<I")          # at 564
_TABLE_OFFSETS = struct.Struct("<5Q")       # at 576: events, offsets array, processes, strings, icons
_HEADER_SIZE_AND_HOSTS = struct.Struct("<QQ")  # at 920: header size, host and port tables


@dataclass(frozen=True)
class CaptureHeader:
    """What a plan knows about one capture without opening it.

    `problem` is None for a header the native reader would accept, else the
    reason it would refuse the file (then `event_count` is 0)."""

    path: str
    size: int
    mtime_ns: int
    event_count: int = 0
    is_64bit: bool = False
    offsets_position: int = 0
    problem: Optional[str] = None

    @property
    def sound(self) -> bool:
        return self.problem is None


class Piece(NamedTuple):
    """Events [start, stop) of one capture: the unit a task reads.

    A piece with a `problem` stands for a capture whose header is unusable;
    reading it only reports the problem."""

    path: str
    start: int
    stop: int
    total: int
    problem: Optional[str] = None

    def describe(self) -> str:
        """The file and range, as failure messages name them."""
        if self.problem is not None:
            return f"{self.path}: header"
        if self.stop - self.start == 0:
            return f"{self.path}: no events"
        return f"{self.path}: events {self.start}-{self.stop - 1} of {self.total}"


def read_header(path: Union[str, "PathLike[str]"]) -> CaptureHeader:
    """The header facts of one capture; never raises for a damaged or
    unreadable file (the problem is recorded instead) and never reads more
    than the header."""
    path = os.fspath(path)
    if os.path.isdir(path):
        return CaptureHeader(path, 0, 0, problem="Is a directory, not a log file")
    try:
        with os.fdopen(open_regular(path), "rb") as f:
            st = os.fstat(f.fileno())
            head = f.read(HEADER_SIZE)
    except OSError as err:
        return CaptureHeader(path, 0, 0, problem=f"Cannot open file: {err.strerror or err}")
    except ValueError as err:  # a pipe, device or socket: never waited on
        return CaptureHeader(path, 0, 0, problem=str(err))
    size, mtime = st.st_size, st.st_mtime_ns
    problem = _header_problem(head, size)
    if problem is not None:
        return CaptureHeader(path, size, mtime, problem=problem)
    return CaptureHeader(
        path, size, mtime,
        event_count=_EVENT_COUNT.unpack_from(head, 564)[0],
        is_64bit=_IS_64BIT.unpack_from(head, 8)[0] != 0,
        offsets_position=_TABLE_OFFSETS.unpack_from(head, 576)[1],
    )


def _header_problem(head: bytes, size: int) -> Optional[str]:
    """Why the native reader would refuse this header, in its own words and
    its own order of checks; None when it would accept it."""
    if size == 0:
        return "File is empty"
    if size < HEADER_SIZE or len(head) < HEADER_SIZE:
        return "File too small to contain a valid PML header."
    if head[:4] != SIGNATURE:
        return "Not a Process Monitor backing file (signature missing)."
    version = _VERSION.unpack_from(head, 4)[0]
    if version != SUPPORTED_VERSION:
        return f"PML version {version} is not supported (only v9)."
    if 0 in _TABLE_OFFSETS.unpack_from(head, 576):
        return "PML was not closed cleanly during capture and is corrupt."
    header_size, hosts = _HEADER_SIZE_AND_HOSTS.unpack_from(head, 920)
    if hosts == 0 or header_size != HEADER_SIZE:
        return "PML is corrupt and cannot be opened."
    count = _EVENT_COUNT.unpack_from(head, 564)[0]
    array_at = _TABLE_OFFSETS.unpack_from(head, 576)[1]
    if array_at + 5 * count > size:
        return "Event offsets array extends beyond file."
    return None


def _is_capture_name(name: str) -> bool:
    return name.lower().endswith(CAPTURE_SUFFIX)


def expand_captures(paths_or_glob: Any, argument: str = "paths_or_glob") -> list[str]:
    """Capture paths from a path, a glob pattern, a folder (its *.pml files)
    or an iterable of those, in the order given, each path once.

    A pattern or folder that yields nothing and a named file that does not
    exist are caller errors: a fleet question silently answered over fewer
    captures than meant would be worse than no answer."""
    if isinstance(paths_or_glob, (str, bytes, PathLike)):
        items: list[Any] = [paths_or_glob]
    else:
        try:
            items = list(paths_or_glob)
        except TypeError:
            raise TypeError(f"{argument} must be a path, a glob pattern or a list of them, "
                            f"not {type(paths_or_glob).__name__}") from None
    found: list[str] = []
    for item in items:
        if not isinstance(item, (str, bytes, PathLike)):
            raise TypeError(f"{argument} must hold paths or glob patterns, found {type(item).__name__}: {item!r}")
        text = os.fsdecode(os.fspath(item))
        found.extend(_expand_one(text, argument))
    if not found:
        raise ValueError(f"{argument}: no captures given")
    seen: set[str] = set()
    return [p for p in found if not (p in seen or seen.add(p))]


def _expand_one(text: str, argument: str) -> list[str]:
    if os.path.isdir(text):
        names = sorted(n for n in os.listdir(text) if _is_capture_name(n))
        paths = [os.path.join(text, n) for n in names]
        paths = [p for p in paths if not os.path.isdir(p)]
        if not paths:
            raise ValueError(f"{argument}: no {CAPTURE_SUFFIX} files in folder {text!r}")
        return paths
    if glob.has_magic(text):
        paths = sorted(p for p in glob.glob(text, recursive=True) if not os.path.isdir(p))
        if not paths:
            raise ValueError(f"{argument}: no file matches {text!r}")
        return paths
    if not os.path.lexists(text):
        raise FileNotFoundError(2, "No such file", text)
    return [text]


def read_headers(paths: Iterable[str]) -> list[CaptureHeader]:
    return [read_header(p) for p in paths]


def plan_pieces(headers: Iterable[CaptureHeader], events_per_partition: int) -> list[tuple[Piece, ...]]:
    """Partitions as tuples of pieces: a capture larger than
    `events_per_partition` is cut into equal ranges of at most that many
    events; smaller ones are grouped, in order, while the group stays within
    it. Captures without events add nothing; a capture with an unusable
    header gets a partition of its own, so its failure touches nothing else.
    There is always at least one partition (maybe with no pieces), so the
    frame keeps its columns even when nothing is to be read."""
    if isinstance(events_per_partition, bool) or not isinstance(events_per_partition, int):
        raise TypeError(f"events_per_partition must be an int, not {type(events_per_partition).__name__}")
    if events_per_partition <= 0:
        raise ValueError(f"events_per_partition must be positive, got {events_per_partition}")
    parts: list[tuple[Piece, ...]] = []
    group: list[Piece] = []
    group_events = 0

    def flush() -> None:
        nonlocal group, group_events
        if group:
            parts.append(tuple(group))
        group, group_events = [], 0

    for h in headers:
        if not h.sound:
            flush()
            parts.append((Piece(h.path, 0, 0, 0, h.problem),))
            continue
        n = h.event_count
        if n == 0:
            continue
        if n >= events_per_partition:
            flush()
            k = -(-n // events_per_partition)
            bounds = [n * i // k for i in range(k + 1)]
            parts.extend((Piece(h.path, a, b, n),) for a, b in zip(bounds, bounds[1:]))
            continue
        if group_events + n > events_per_partition:
            flush()
        group.append(Piece(h.path, 0, n, n))
        group_events += n
    flush()
    return parts or [()]


# ---------------------------------------------------------------------------
# Reading pieces as Arrow tables (pyarrow needed from here on)
# ---------------------------------------------------------------------------

# Column types of the columnar read, by canonical field name; every field
# not listed is text. "event_index" always comes first.
_INT_FIELDS = ("event_index", "tid", "process_index", "pid", "parent_pid", "session")
_BOOL_FIELDS = ("virtualized", "is_64_bit")
# Columns of the columnar read that are not filter fields.
# (`stack`: the frames named by module, made beside the reader's fields.)
OUTPUT_ONLY_FIELDS: tuple[str, ...] = ("time_of_day", "stack")

# Columns every frame of many captures adds to the event columns.
CAPTURE_COLUMN = "capture"
ERROR_COLUMN = "error"


def _require_pyarrow():
    try:
        import pyarrow
    except ImportError:
        raise ImportError("reading many captures needs pyarrow: pip install quarvex_reader[arrow]") from None
    return pyarrow


def canonical_fields(fields: Any, argument: str = "fields") -> list[str]:
    """"event_index" followed by each named field once, canonical names, in
    the order given (the columns of the columnar read)."""
    from .log import _check_fields

    names = _check_fields(fields, argument)
    from .rules import canonical_field

    out = ["event_index"]
    for name in names:
        key = name.strip().lower()
        try:
            canonical = key if key in OUTPUT_ONLY_FIELDS else canonical_field(name)
        except ValueError:
            raise ValueError(f"{argument}: unknown field {name!r}") from None
        if canonical not in out:
            out.append(canonical)
    return out


def _arrow_type(pa, name: str):
    if name in _INT_FIELDS:
        return pa.int64()
    if name in _BOOL_FIELDS:
        return pa.bool_()
    if name == "timestamp":
        return pa.timestamp("ns", tz="UTC")
    if name == "duration":
        return pa.duration("ns")
    if name == "stacktrace":
        return pa.list_(pa.uint64())
    if name == "stack":
        return pa.list_(pa.string())
    return pa.string()


def events_schema(fields: list[str]):
    """The Arrow schema of a read of many captures: the capture, the columns
    of the columnar read for `fields` (canonical, "event_index" first), and
    the error of a piece that could not be read."""
    pa = _require_pyarrow()
    return pa.schema(
        [pa.field(CAPTURE_COLUMN, pa.string())]
        + [pa.field(name, _arrow_type(pa, name)) for name in fields]
        + [pa.field(ERROR_COLUMN, pa.string())]
    )


class CaptureReadError(RuntimeError):
    """A piece of a capture could not be read; the message names the file
    and the event range."""

    def __init__(self, piece: Piece, reason: str, place: Optional[str] = None) -> None:
        super().__init__(f"{place or piece.describe()}: {reason}")
        self.piece = piece
        self.reason = reason
        self.place = place

    def __reduce__(self):
        # Rebuilt from its parts when a worker sends it back to the client.
        return (type(self), (self.piece, self.reason, self.place))


def range_filter(where: Any, start: int, stop: int) -> Any:
    """`where` restricted to events [start, stop): the native scan narrows
    its range with these bounds before it looks at any event."""
    bounds: list[Any] = [["event_index", ">=", start], ["event_index", "<=", stop - 1]]
    return {"AND": ([where] if where is not None else []) + bounds}


def read_piece(piece: Piece, fields: list[str], where: Any = None, tz: Any = 0,
               num_threads: int = 1):
    """The rows of one piece that match `where` as an Arrow table of
    `events_schema(fields)`; raises CaptureReadError when the piece cannot
    be read at all."""
    pa = _require_pyarrow()
    schema = events_schema(fields)
    if piece.problem is not None:
        raise CaptureReadError(piece, piece.problem)
    if piece.stop <= piece.start:
        return schema.empty_table()
    from .log import Cancelled, Log
    try:
        with Log(piece.path) as log:
            log.tz_offset_seconds = _tz_for(tz, log)
            if log.event_count < piece.stop:
                # The file changed since the plan was made.
                raise RuntimeError(f"the capture now holds {log.event_count} events")
            table = _read_columns(pa, log, fields, where, piece, num_threads)
            damaged = _damaged_in(log, table) if where is None else []
    except (CaptureReadError, Cancelled, MemoryError):
        raise
    except ValueError as err:
        # A filter or field the native reader refuses is the caller's
        # mistake, the same for every piece: not a damaged capture.
        raise ValueError(f"{piece.describe()}: {err}") from None
    except Exception as err:  # the reader's own failures on a damaged file
        raise CaptureReadError(piece, f"{type(err).__name__}: {err}") from err
    n = table.num_rows
    columns = [pa.repeat(pa.scalar(piece.path, pa.string()), n)]
    columns += [table.column(name).cast(_arrow_type(pa, name)) for name in fields]
    if damaged:
        # Rows of events whose record lies outside the file hold only their
        # index: say so in the row instead of passing them off as events.
        import pyarrow.compute as pc
        marked = pc.is_in(table.column("event_index"), value_set=pa.array(damaged, pa.int64()))
        columns.append(pc.if_else(marked, pa.scalar(DAMAGED_EVENT, pa.string()), pa.scalar(None, pa.string())))
    else:
        columns.append(pa.nulls(n, pa.string()))
    return pa.Table.from_arrays(columns, schema=schema)


# The error of a row that stands for a damaged event.
DAMAGED_EVENT = "damaged event: its record lies outside the file"


def _damaged_in(log: Any, table: Any) -> list[int]:
    """The event indices of the table's rows whose record is damaged. Only
    an unfiltered read can hold them: a filter never selects such events."""
    from . import _zelkor

    if "event_index" not in table.column_names or table.num_rows == 0:
        return []
    first = table.column("event_index")[0].as_py()
    last = table.column("event_index")[table.num_rows - 1].as_py()
    return _zelkor.damaged_indices(log._core(), list(range(first, last + 1)))


def error_table(piece: Piece, message: str, fields: list[str]):
    """One row that stands for a piece that failed: its capture and the
    message, every event column null."""
    pa = _require_pyarrow()
    schema = events_schema(fields)
    columns = [pa.array([piece.path], pa.string())]
    columns += [pa.nulls(1, _arrow_type(pa, name)) for name in fields]
    columns.append(pa.array([message], pa.string()))
    return pa.Table.from_arrays(columns, schema=schema)


def _tz_for(tz: Any, log: Any) -> int:
    if isinstance(tz, bool):
        raise TypeError("tz must be seconds east of UTC (int) or a zone text, not bool")
    if isinstance(tz, int):
        return tz
    if isinstance(tz, str):
        try:
            from .times import parse_tz
        except ImportError:  # the zone parser is not in this build
            raise ValueError(f"tz: zone texts are not supported here, give seconds east of UTC: {tz!r}") from None
        return parse_tz(tz, log)
    raise TypeError(f"tz must be seconds east of UTC (int) or a zone text, not {type(tz).__name__}")


def _read_columns(pa, log: Any, fields: list[str], where: Any, piece: Piece, num_threads: int):
    from .arrow import column_stream

    if where is None:
        # A whole capture needs no list of its indices.
        whole = piece.start == 0 and piece.stop == log.event_count
        indices: Any = None if whole else range(piece.start, piece.stop)
    else:
        indices = log.filter(range_filter(where, piece.start, piece.stop), num_threads=num_threads)
    if fields == ["event_index"]:
        # Counting needs only the indices the filter already has.
        import numpy as np
        if indices is None:
            chosen = np.arange(piece.start, piece.stop, dtype=np.int64)
        elif isinstance(indices, range):
            chosen = np.arange(indices.start, indices.stop, dtype=np.int64)
        else:
            chosen = np.asarray(indices, dtype=np.int64)
        return pa.table({"event_index": pa.array(chosen)})
    stream = column_stream(log, fields[1:], indices=indices, num_threads=num_threads)
    return pa.RecordBatchReader.from_stream(stream).read_all()


def check_where(where: Any, headers: list, tz: Any = 0) -> None:
    """ValueError (prefixed "where: ") when the native reader refuses the
    filter tree: it would fail every piece alike, so it is found before any
    is read, over an empty range of the smallest capture that opens (the
    cheapest to open: opening decodes the offsets and process tables)."""
    if where is None:
        return
    from .log import Log
    for h in sorted((h for h in headers if h.sound), key=lambda h: h.size):
        try:
            log = Log(h.path)
        except (OSError, RuntimeError):
            continue
        with log:
            log.tz_offset_seconds = _tz_for(tz, log)
            try:
                log.filter({"AND": [where, ["event_index", ">=", 1], ["event_index", "<=", 0]]})
            except (ValueError, TypeError, RuntimeError) as err:
                raise ValueError(f"where: {err}") from None
        return


def read_captures(
    paths: list[str],
    fields: list[str],
    where: Any = None,
    tz: Any = 0,
    events_per_piece: int = 250_000,
    strict: bool = False,
    on_error: Optional[Any] = None,
    num_threads: int = 0,
    on_damaged: Optional[Any] = None,
) -> Any:
    """The matching events of many captures, in one process, as one
    pyarrow.RecordBatchReader: `capture` and the columns of `fields`
    (canonical, "event_index" first), a piece at a time so that memory holds
    one piece. A piece that cannot be read raises CaptureReadError when
    `strict`, else is left out and `on_error(message)` is called. Rows of
    damaged events (their record outside the file; they hold only their
    index) are counted by `on_damaged(count)` per piece."""
    pa = _require_pyarrow()
    headers = read_headers(paths)
    full = events_schema(fields)
    schema = full.remove(full.get_field_index(ERROR_COLUMN))

    def batches():
        for part in plan_pieces(headers, events_per_piece):
            for piece in part:
                try:
                    table = read_piece(piece, fields, where, tz, num_threads)
                except CaptureReadError as err:
                    if strict:
                        raise
                    if on_error is not None:
                        on_error(str(err))
                    continue
                damaged = table.num_rows - table.column(ERROR_COLUMN).null_count
                if damaged and on_damaged is not None:
                    on_damaged(damaged)
                yield from table.drop_columns([ERROR_COLUMN]).to_batches()

    return pa.RecordBatchReader.from_batches(schema, batches())

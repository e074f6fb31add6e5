"""Exports of a log's events to files analysts' tools read, a chunk at a time.

Formats:

- ``procmon-csv``: the capturing tool's own CSV layout: by default the
  columns "Time of Day", "Process Name", "PID", "Operation", "Path",
  "Result", "Detail" (``columns`` chooses others by the tool's own names, see
  `PROCMON_COLUMNS`), every value quoted, the time of day as its 12-hour
  text ("1:05:09.1234567 PM") in the log's time zone (``time_format="24h"``
  and ``decimal_separator=","`` write it as a 24-hour locale does,
  "16:28:26,4129246"; the same goes for Date & Time and Duration) and the
  detail as "Key: value, Key: value"; UTF-8 with a byte-order mark and CRLF
  line ends, as the tool writes it (spreadsheet programs need the mark to
  read UTF-8).
- ``csv``: ``event_index`` and the chosen fields, a header row of field
  names; timestamps in ISO 8601 with the log's offset, durations in seconds
  with seven decimals, flags True/False, the detail as its JSON text, stack
  traces as a JSON array, the named ``stack`` as its frames joined by " | "
  ("ntdll.dll+0x1234 | kernel32.dll+0x56"); an empty cell where a value is
  missing.
- ``jsonl``: one JSON object per event with typed values: numbers, booleans,
  ISO 8601 timestamps with the offset, durations as seconds, the detail as an
  object, stack traces (addresses and named frames) as arrays, null where a
  value is missing.
- ``parquet``: the typed columns of `quarvex_reader.arrow` (needs the
  `arrow` extra).
- ``pml``: a smaller capture of the selected events, their records copied
  byte for byte with the tables they need (`quarvex_reader.pml_writer`);
  fields cannot be chosen, and damaged events are left out.
- ``timeline-jsonl``: JSON lines for forensic timeline tools, each with
  ``datetime``, ``timestamp`` (microseconds), ``timestamp_desc`` and a
  one-line ``message`` before the chosen fields (`quarvex_reader.timeline`;
  the `arrow` extra); events without a time are left out.
- ``sysmon-jsonl``: the rows of the Sysmon-style view (`quarvex_reader.sysmon`),
  one JSON object each with Sysmon's field names and without the fields a
  row has no value for (the `arrow` extra); fields cannot be chosen.

Rendering runs natively on the reader's threads while the chunk before is
being written; memory stays bounded by a few chunks. A file destination is
written under a temporary name in the same folder and renamed when complete,
so no partial file is ever left under the final name (a symbolic link's
target is the file replaced). A destination that exists and is not a regular
file (``/dev/null``, ``/dev/stdout``, a named pipe) is written to in place:
replacing it would destroy the device or pipe, not fill it.
"""

from __future__ import annotations

import io
import os
import secrets
import stat
import threading
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, Callable, Iterable, NamedTuple, Optional, Sequence, Union

from . import _zelkor
from .arrow import (DEFAULT_CHUNK_SIZE, _check_chunk_size, column_stream, read_batches, require, select_indices,
                    warn_damaged)
from .tool_columns import TOOL_COLUMNS

if TYPE_CHECKING:  # pragma: no cover
    from .log import Log

FORMATS: tuple[str, ...] = ("procmon-csv", "csv", "jsonl", "parquet", "pml", "timeline-jsonl", "sysmon-jsonl")

# The capturing tool's CSV columns, as fields of this reader.
PROCMON_FIELDS: tuple[str, ...] = (
    "time_of_day", "process_name", "pid", "operation", "path", "result", "detail_text",
)

# Every column of the capturing tool by its own name, and the reader's column
# that writes it as the tool does (None: one the reader cannot supply). The
# event index is written by a column of its own ("sequence"): event_index
# leads every row of the other formats.
PROCMON_COLUMNS: dict[str, Optional[str]] = {**TOOL_COLUMNS, "Sequence": "sequence"}
PROCMON_DEFAULT_COLUMNS: tuple[str, ...] = (
    "Time of Day", "Process Name", "PID", "Operation", "Path", "Result", "Detail",
)
TIME_FORMATS: tuple[str, ...] = ("12h", "24h")
DECIMAL_SEPARATORS: tuple[str, ...] = (".", ",")

_PROCMON_BY_KEY = {" ".join(name.lower().split()): name for name in PROCMON_COLUMNS}

_EXTENSIONS = {
    ".csv": "csv",
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
    ".json": "jsonl",
    ".parquet": "parquet",
    ".pq": "parquet",
    ".pml": "pml",
}

_BOM = b"\xef\xbb\xbf"

Progress = Callable[[int, int], Any]


class OutputIsInputError(ValueError):
    """The destination of a write is the capture being read: writing would
    destroy the capture as it is read."""


def refuse_own_input(log: "Log", dest: Any) -> None:
    """OutputIsInputError when dest (a path, or a stream with a file
    descriptor) is the file of `log`: the same file (device and inode,
    through any link or name), or the same resolved path."""
    source = os.fsdecode(log.path)
    try:
        source_stat: Optional[os.stat_result] = os.stat(source)
    except OSError:
        source_stat = None
    if isinstance(dest, (str, bytes, os.PathLike)):
        name = os.fsdecode(os.fspath(dest))
        same = os.path.realpath(name) == os.path.realpath(source)
        try:
            dest_stat: Optional[os.stat_result] = os.stat(name)
        except OSError:
            dest_stat = None
    else:
        name = getattr(dest, "name", None) or "the stream"
        same = False
        try:
            dest_stat = os.fstat(dest.fileno())
        except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
            dest_stat = None
    if source_stat is not None and dest_stat is not None:
        same = same or (source_stat.st_dev, source_stat.st_ino) == (dest_stat.st_dev, dest_stat.st_ino)
    if same:
        raise OutputIsInputError(f"dest {name} is the capture being read; writing there would destroy it")


class ExportResult(NamedTuple):
    rows: int
    damaged: int


def format_from_path(path: Union[str, "os.PathLike[str]"]) -> Optional[str]:
    """The export format a file name's extension names, or None."""
    return _EXTENSIONS.get(Path(os.fspath(path)).suffix.lower())


def _check_format(fmt: Any) -> str:
    if fmt not in FORMATS:
        raise ValueError(f"fmt must be one of {', '.join(FORMATS)}; got {fmt!r}")
    return fmt


def procmon_fields(columns: Any) -> list[str]:
    """The reader's columns for a list of the capturing tool's column names
    ("Time of Day", "PID", ...; letter case and extra blanks do not
    matter), in the order given. ValueError naming an unknown, repeated or
    unavailable column; TypeError for anything but a list of str."""
    if isinstance(columns, (str, bytes)):
        raise TypeError(f"columns must be a list of the capturing tool's column names, not a single string "
                        f"({columns!r}); write [{columns!r}]")
    try:
        names = list(columns)
    except TypeError:
        raise TypeError(f"columns must be a list of column names, not {type(columns).__name__}") from None
    if not names:
        raise ValueError("columns must name at least one column")
    fields: list[str] = []
    seen: set[str] = set()
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"columns must hold column names (str), found {type(name).__name__}: {name!r}")
        tool_name = _PROCMON_BY_KEY.get(" ".join(name.lower().split()))
        if tool_name is None:
            raise ValueError(f"columns: unknown column {name!r}; the capturing tool's columns are: "
                             f"{', '.join(PROCMON_COLUMNS)}")
        if tool_name in seen:
            raise ValueError(f"columns: {tool_name!r} is given twice")
        seen.add(tool_name)
        field = PROCMON_COLUMNS[tool_name]
        if field is None:
            raise ValueError(f"columns: {tool_name!r} cannot be written by this reader; the others can: "
                             f"{', '.join(n for n, f in PROCMON_COLUMNS.items() if f is not None)}")
        fields.append(field)
    return fields


def _clock_style(fmt: str, time_format: Any, decimal_separator: Any) -> tuple[bool, str]:
    if time_format not in TIME_FORMATS:
        raise ValueError(f"time_format must be one of {', '.join(TIME_FORMATS)}; got {time_format!r}")
    if decimal_separator not in DECIMAL_SEPARATORS:
        raise ValueError(f"decimal_separator must be '.' or ','; got {decimal_separator!r}")
    if fmt != "procmon-csv" and (time_format, decimal_separator) != ("12h", "."):
        raise ValueError("time_format and decimal_separator apply to procmon-csv only")
    return time_format == "24h", decimal_separator


def _binary_sink(dest: Any) -> IO[bytes]:
    """A binary stream to write to: the stream itself, or the bytes beneath a
    text stream (flushed first so earlier text stays in order)."""
    if isinstance(dest, io.TextIOBase) or (hasattr(dest, "encoding") and hasattr(dest, "buffer")):
        buffer = getattr(dest, "buffer", None)
        if buffer is None:
            raise TypeError("a text stream without an underlying binary buffer cannot take an export")
        dest.flush()
        return buffer
    if not hasattr(dest, "write"):
        raise TypeError(f"dest must be a path or a writable stream, not {type(dest).__name__}")
    return dest


class _ChunkWriter:
    """Writes one chunk at a time on a thread of its own, so that the next
    chunk's rendering (native, without the interpreter lock) overlaps the
    write instead of waiting for it. At most one write is in flight; its
    failure is raised by the next call of `wait`. With fd (a file this
    module opened, its buffer flushed) the chunk goes straight from the
    native buffers to the file; else through sink.write as bytes."""

    def __init__(self, sink: IO[bytes], fd: Optional[int]) -> None:
        self._sink = sink
        self._fd = fd
        self._thread: Optional[threading.Thread] = None
        self._error: Optional[BaseException] = None

    def _run(self, chunk: "_zelkor.ColumnStream.TextChunk") -> None:
        try:
            if self._fd is not None:
                chunk.write_to(self._fd)
            else:
                self._sink.write(bytes(chunk))
        except BaseException as err:  # handed to the caller's thread
            self._error = err

    def write(self, chunk: "_zelkor.ColumnStream.TextChunk") -> None:
        self.wait()
        self._thread = threading.Thread(target=self._run, args=(chunk,), name="quarvex-export-writer", daemon=True)
        self._thread.start()

    def wait(self) -> None:
        """Until the write in flight is done; raises its failure."""
        if self._thread is not None:
            self._thread.join()
            self._thread = None
        if self._error is not None:
            error, self._error = self._error, None
            raise error

    def finish_quietly(self) -> None:
        """Until the write in flight is done, whatever became of it: the sink
        must not be closed or removed under it, and an error on the way out
        already says what went wrong."""
        while self._thread is not None:
            try:
                self._thread.join()
                self._thread = None
            except KeyboardInterrupt:  # a second Ctrl-C: the write still ends within a chunk
                continue
        self._error = None


def _write_text_format(log: "Log", sink: IO[bytes], fmt: str, fields: Optional[Sequence[str]], where: Any,
                       indices: Optional[Iterable[int]], progress: Optional[Progress],
                       chunk_size: int, fd: Optional[int], clock: tuple[bool, str]) -> ExportResult:
    hour24, decimal_separator = clock
    stream = column_stream(log, fields, where, indices, chunk_size, hour24=hour24,
                           decimal_separator=decimal_separator)
    total = len(stream)
    if fmt == "procmon-csv":
        sink.write(_BOM)
    sink.write(stream.text_header(fmt))
    if fd is not None:
        sink.flush()  # what went through the file object comes first
    writer = _ChunkWriter(sink, fd)
    written = None  # the end of the chunk being written
    try:
        begin = 0
        while begin < total:
            # A chunk whose rows' text is very large (huge stacks) comes back
            # ending early; the next one starts where it ended.
            text = stream.render_text(fmt, begin, min(begin + chunk_size, total))
            writer.wait()
            if written is not None and progress is not None:
                progress(written, total)
            writer.write(text)
            written = begin = text.end
        writer.wait()
        if written is not None and progress is not None:
            progress(written, total)
    finally:
        writer.finish_quietly()
    return ExportResult(total, stream.damaged)


def _write_parquet(log: "Log", sink: Any, fields: Optional[Sequence[str]], where: Any,
                   indices: Optional[Iterable[int]], progress: Optional[Progress], chunk_size: int) -> ExportResult:
    pq = require("pyarrow.parquet")
    stream = column_stream(log, fields, where, indices, chunk_size)
    total = len(stream)
    reader = read_batches(stream)
    done = 0
    with pq.ParquetWriter(sink, reader.schema) as writer:
        for batch in reader:
            writer.write_batch(batch)
            done += batch.num_rows
            if progress is not None:
                progress(done, total)
    return ExportResult(total, stream.damaged)


def write_export(log: "Log", dest: Any, fmt: str, fields: Optional[Sequence[str]] = None, where: Any = None,
                 indices: Optional[Iterable[int]] = None, progress: Optional[Progress] = None,
                 chunk_size: int = DEFAULT_CHUNK_SIZE, *, columns: Optional[Sequence[str]] = None,
                 time_format: str = "12h", decimal_separator: str = ".",
                 user_sids: Optional[dict[str, str]] = None) -> ExportResult:
    """Export the chosen events (all by default; `where` a filter tree,
    `indices` event indices, both: the given indices the filter accepts) to
    dest, a path or a writable stream. progress(done, total) is called after
    each chunk.

    procmon-csv only: `columns`, the capturing tool's column names in the
    order to write them (default `PROCMON_DEFAULT_COLUMNS`; see
    `PROCMON_COLUMNS`); `time_format` "12h" or "24h" and
    `decimal_separator` "." or "," for its clock times and durations. Times
    are in the log's zone (`tz_offset_seconds`, UTC unless it was given).

    sysmon-jsonl only: `user_sids`, user names to SIDs, for the current
    user's keys as HKU\\<SID> (see quarvex_reader.sysmon)."""
    fmt = _check_format(fmt)
    refuse_own_input(log, dest)
    clock = _clock_style(fmt, time_format, decimal_separator)
    if fmt == "procmon-csv":
        if fields is not None:
            raise ValueError("procmon-csv writes the capturing tool's columns: choose them with columns=[...] "
                             "(its own names, such as 'Time of Day'), not fields")
        fields = procmon_fields(PROCMON_DEFAULT_COLUMNS if columns is None else columns)
    elif columns is not None:
        raise ValueError("columns (the capturing tool's column names) apply to procmon-csv only; "
                         "use fields for other formats")
    if fmt == "pml":
        _check_pml_export(log, fields)
    if fmt == "sysmon-jsonl" and fields is not None:
        raise ValueError("sysmon-jsonl writes Sysmon's fields; fields cannot be chosen for it")
    if user_sids is not None and fmt != "sysmon-jsonl":
        raise ValueError("user_sids applies to sysmon-jsonl only")
    if isinstance(dest, (str, bytes, os.PathLike)):
        return _export_to_path(log, os.fspath(dest), fmt, fields, where, indices, progress, chunk_size, clock,
                               user_sids=user_sids)
    sink = _binary_sink(dest)
    result = _export(log, sink, fmt, fields, where, indices, progress, chunk_size, clock, user_sids=user_sids)
    sink.flush()
    return result


def _check_pml_export(log: "Log", fields: Optional[Sequence[str]]) -> None:
    if fields is not None:
        raise ValueError("pml copies whole event records; fields cannot be chosen for it")
    log._core()  # a closed log says so first
    if log.recovery is not None:
        # The events a recovering open found by walking the records are not
        # in the file's offsets array, which is what the copy reads.
        raise ValueError("a log opened with recover=True cannot be saved as pml")


def _write_pml(log: "Log", sink: Any, where: Any, indices: Optional[Iterable[int]],
               progress: Optional[Progress], chunk_size: int) -> ExportResult:
    from . import pml_writer
    from .log import Cancelled

    isatty = getattr(sink, "isatty", None)
    if isatty is not None and isatty():
        raise ValueError("a pml capture is binary; it is not written to a terminal")
    _check_chunk_size(chunk_size)
    selection = select_indices(log, where, indices)
    cancels_at_start = log._cancels

    def check_cancelled() -> None:
        if log._cancels != cancels_at_start:
            raise Cancelled("Operation cancelled")

    result = pml_writer.write_selection(log, sink, selection, progress, chunk_size, check_cancelled)
    return ExportResult(result.rows, result.damaged)


def _export(log: "Log", sink: Any, fmt: str, fields: Optional[Sequence[str]], where: Any,
            indices: Optional[Iterable[int]], progress: Optional[Progress], chunk_size: int,
            clock: tuple[bool, str], fd: Optional[int] = None, *,
            user_sids: Optional[dict[str, str]] = None) -> ExportResult:
    if fmt == "parquet":
        result = _write_parquet(log, sink, fields, where, indices, progress, chunk_size)
    elif fmt == "pml":
        result = _write_pml(log, sink, where, indices, progress, chunk_size)
    elif fmt == "timeline-jsonl":
        from .timeline import write_timeline
        result = write_timeline(log, sink, fields, where, indices, progress, chunk_size)
        warn_damaged(result.damaged, stacklevel=4, consequence="left out of the timeline")
        return result
    elif fmt == "sysmon-jsonl":
        from .sysmon import write_sysmon
        result = write_sysmon(log, sink, fields, where, indices, progress, chunk_size, user_sids)
    else:
        result = _write_text_format(log, sink, fmt, fields, where, indices, progress, chunk_size, fd, clock)
    warn_damaged(result.damaged, stacklevel=4)
    return result


def _export_to_path(log: "Log", path: Union[str, bytes], fmt: str, fields: Optional[Sequence[str]], where: Any,
                    indices: Optional[Iterable[int]], progress: Optional[Progress],
                    chunk_size: int, clock: tuple[bool, str], *,
                    user_sids: Optional[dict[str, str]] = None) -> ExportResult:
    final = os.path.realpath(os.fsdecode(path))
    try:
        in_place = not stat.S_ISREG(os.stat(final).st_mode)
    except FileNotFoundError:
        in_place = False
    if in_place:
        with open(final, "wb", buffering=1 << 20) as sink:
            return _export(log, sink, fmt, fields, where, indices, progress, chunk_size, clock, sink.fileno(),
                           user_sids=user_sids)
    folder = os.path.dirname(final)
    temp = None
    try:
        try:
            fd, temp = _create_part_file(folder, os.path.basename(final))
        except OSError as err:
            # The file beside it is ours; what the caller must fix is the
            # destination (a read-only folder or file system, a full disk).
            raise type(err)(err.errno, err.strerror, path) from None
        with os.fdopen(fd, "wb", buffering=1 << 20) as sink:
            result = _export(log, sink, fmt, fields, where, indices, progress, chunk_size, clock, fd,
                             user_sids=user_sids)
        # mkstemp makes the file private; an export gets the usual mode.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temp, 0o666 & ~umask)
        os.replace(temp, final)
    except BaseException:
        if temp is not None:
            _remove_part_file(temp)
        raise
    return result


def _remove_part_file(path: str) -> None:
    """Removes an unfinished export; a second Ctrl-C while it is removed
    does not keep it."""
    while True:
        try:
            os.unlink(path)
            return
        except FileNotFoundError:
            return
        except KeyboardInterrupt:
            continue


def _create_part_file(folder: str, base: str) -> tuple[int, str]:
    """A new private file beside the final one. A Ctrl-C can come between
    the file's creation and this function's return (as it can inside
    mkstemp), so the file is removed here when that happens."""
    while True:
        candidate = os.path.join(folder, f".{base}.{secrets.token_hex(8)}.part")
        try:
            fd = os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o600)
        except FileExistsError:
            continue  # someone else's file: not ours to remove
        except BaseException:
            # Interrupted with the file made or not: the random name is ours.
            try:
                os.unlink(candidate)
            except FileNotFoundError:
                pass
            raise
        return fd, candidate

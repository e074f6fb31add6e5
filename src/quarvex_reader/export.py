"""Exports of a log's events to files analysts' tools read, a chunk at a time.

Formats:

- ``procmon-csv``: the capturing tool's own CSV layout: the columns "Time of
  Day", "Process Name", "PID", "Operation", "Path", "Result", "Detail", every
  value quoted, the time of day as its 12-hour text ("1:05:09.1234567 PM") in
  the log's time zone and the detail as "Key: value, Key: value"; UTF-8 with
  a byte-order mark and CRLF line ends, as the tool writes it (spreadsheet
  programs need the mark to read UTF-8).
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

Rendering runs natively on the reader's threads; memory stays bounded by one
chunk. A file destination is written under a temporary name in the same
folder and renamed when complete, so no partial file is ever left under the
final name.
"""

from __future__ import annotations

import io
import os
import secrets
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, Callable, Iterable, NamedTuple, Optional, Sequence, Union

from .arrow import DEFAULT_CHUNK_SIZE, column_stream, read_batches, require, warn_damaged

if TYPE_CHECKING:  # pragma: no cover
    from .log import Log

FORMATS: tuple[str, ...] = ("procmon-csv", "csv", "jsonl", "parquet")

# The capturing tool's CSV columns, as fields of this reader.
PROCMON_FIELDS: tuple[str, ...] = (
    "time_of_day", "process_name", "pid", "operation", "path", "result", "detail_text",
)

_EXTENSIONS = {
    ".csv": "csv",
    ".jsonl": "jsonl",
    ".ndjson": "jsonl",
    ".json": "jsonl",
    ".parquet": "parquet",
    ".pq": "parquet",
}

_BOM = b"\xef\xbb\xbf"

Progress = Callable[[int, int], Any]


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


def _write_text_format(log: "Log", sink: IO[bytes], fmt: str, fields: Optional[Sequence[str]], where: Any,
                       indices: Optional[Iterable[int]], progress: Optional[Progress],
                       chunk_size: int) -> ExportResult:
    if fmt == "procmon-csv":
        if fields is not None:
            raise ValueError("procmon-csv has the capturing tool's fixed columns; fields cannot be chosen for it")
        fields = PROCMON_FIELDS
    stream = column_stream(log, fields, where, indices, chunk_size)
    total = len(stream)
    if fmt == "procmon-csv":
        sink.write(_BOM)
    sink.write(stream.text_header(fmt))
    for begin in range(0, total, chunk_size):
        end = min(begin + chunk_size, total)
        sink.write(stream.read_text(fmt, begin, end))
        if progress is not None:
            progress(end, total)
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
                 chunk_size: int = DEFAULT_CHUNK_SIZE) -> ExportResult:
    """Export the chosen events (all by default; `where` a filter tree,
    `indices` event indices, both: the given indices the filter accepts) to
    dest, a path or a writable stream. progress(done, total) is called after
    each chunk."""
    fmt = _check_format(fmt)
    if isinstance(dest, (str, bytes, os.PathLike)):
        return _export_to_path(log, os.fspath(dest), fmt, fields, where, indices, progress, chunk_size)
    sink = _binary_sink(dest)
    result = _export(log, sink, fmt, fields, where, indices, progress, chunk_size)
    sink.flush()
    return result


def _export(log: "Log", sink: Any, fmt: str, fields: Optional[Sequence[str]], where: Any,
            indices: Optional[Iterable[int]], progress: Optional[Progress], chunk_size: int) -> ExportResult:
    if fmt == "parquet":
        result = _write_parquet(log, sink, fields, where, indices, progress, chunk_size)
    else:
        result = _write_text_format(log, sink, fmt, fields, where, indices, progress, chunk_size)
    warn_damaged(result.damaged, stacklevel=4)
    return result


def _export_to_path(log: "Log", path: Union[str, bytes], fmt: str, fields: Optional[Sequence[str]], where: Any,
                    indices: Optional[Iterable[int]], progress: Optional[Progress],
                    chunk_size: int) -> ExportResult:
    final = os.fsdecode(path)
    folder = os.path.dirname(os.path.abspath(final))
    temp = None
    try:
        fd, temp = _create_part_file(folder, os.path.basename(final))
        with os.fdopen(fd, "wb", buffering=1 << 20) as sink:
            result = _export(log, sink, fmt, fields, where, indices, progress, chunk_size)
        # mkstemp makes the file private; an export gets the usual mode.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temp, 0o666 & ~umask)
        os.replace(temp, final)
    except BaseException:
        if temp is not None:
            try:
                os.unlink(temp)
            except FileNotFoundError:
                pass
        raise
    return result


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

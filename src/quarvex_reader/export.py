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
- ``pml``: a smaller capture of the selected events, their records copied
  byte for byte with the tables they need (`quarvex_reader.pml_writer`);
  fields cannot be chosen, and damaged events are left out.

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

if TYPE_CHECKING:  # pragma: no cover
    from .log import Log

FORMATS: tuple[str, ...] = ("procmon-csv", "csv", "jsonl", "parquet", "pml")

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
    ".pml": "pml",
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
                       chunk_size: int, fd: Optional[int]) -> ExportResult:
    if fmt == "procmon-csv":
        if fields is not None:
            raise ValueError("procmon-csv has the capturing tool's fixed columns; fields cannot be chosen for it")
        fields = PROCMON_FIELDS
    stream = column_stream(log, fields, where, indices, chunk_size)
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
                 chunk_size: int = DEFAULT_CHUNK_SIZE) -> ExportResult:
    """Export the chosen events (all by default; `where` a filter tree,
    `indices` event indices, both: the given indices the filter accepts) to
    dest, a path or a writable stream. progress(done, total) is called after
    each chunk."""
    fmt = _check_format(fmt)
    if fmt == "pml":
        _check_pml_export(log, fields)
    if isinstance(dest, (str, bytes, os.PathLike)):
        return _export_to_path(log, os.fspath(dest), fmt, fields, where, indices, progress, chunk_size)
    sink = _binary_sink(dest)
    result = _export(log, sink, fmt, fields, where, indices, progress, chunk_size)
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
            fd: Optional[int] = None) -> ExportResult:
    if fmt == "parquet":
        result = _write_parquet(log, sink, fields, where, indices, progress, chunk_size)
    elif fmt == "pml":
        result = _write_pml(log, sink, where, indices, progress, chunk_size)
    else:
        result = _write_text_format(log, sink, fmt, fields, where, indices, progress, chunk_size, fd)
    warn_damaged(result.damaged, stacklevel=4)
    return result


def _export_to_path(log: "Log", path: Union[str, bytes], fmt: str, fields: Optional[Sequence[str]], where: Any,
                    indices: Optional[Iterable[int]], progress: Optional[Progress],
                    chunk_size: int) -> ExportResult:
    final = os.path.realpath(os.fsdecode(path))
    try:
        in_place = not stat.S_ISREG(os.stat(final).st_mode)
    except FileNotFoundError:
        in_place = False
    if in_place:
        with open(final, "wb", buffering=1 << 20) as sink:
            return _export(log, sink, fmt, fields, where, indices, progress, chunk_size, sink.fileno())
    folder = os.path.dirname(final)
    temp = None
    try:
        fd, temp = _create_part_file(folder, os.path.basename(final))
        with os.fdopen(fd, "wb", buffering=1 << 20) as sink:
            result = _export(log, sink, fmt, fields, where, indices, progress, chunk_size, fd)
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

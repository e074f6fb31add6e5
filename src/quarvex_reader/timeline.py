"""The ``timeline-jsonl`` export: one JSON object per event in the layout
forensic timeline tools import (Timesketch and the tools that read its JSONL):

- ``datetime``: the event's time in ISO 8601 with the log's offset and all
  seven decimals (``2023-11-14T23:13:20.1234567+01:00``);
- ``timestamp``: microseconds since 1970-01-01 UTC, an integer;
- ``timestamp_desc``: ``"Event Time"``;
- ``message``: one readable line, ``process (pid): operation path [result]
  detail``;
- then ``event_index`` and the chosen fields, as the ``jsonl`` export writes
  them (the event's own ``timestamp`` is ``datetime`` here, so it is not
  repeated under that name).

The event fields are rendered natively, as the ``jsonl`` export renders
them; the four timeline keys are made a chunk at a time with pyarrow compute
and put in front of each line. An event without a time cannot stand on a
timeline: a damaged record (counted as damaged) or a time the typed columns
cannot hold (before 1970 or after 2262, which only damaged captures have) is
left out, with a warning that counts it.
"""

from __future__ import annotations

import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import IO, TYPE_CHECKING, Any, Iterable, Optional, Sequence

from .arrow import column_stream, read_batches, require, select_indices

if TYPE_CHECKING:  # pragma: no cover
    from .export import ExportResult, Progress
    from .log import Log

TIMESTAMP_DESC = "Event Time"


class UntimedEventsWarning(UserWarning):
    """Events whose time the typed columns cannot hold were left out."""

# What the message is made of.
MESSAGE_FIELDS: tuple[str, ...] = ("timestamp", "process_name", "pid", "operation", "path", "result", "detail_text")


def event_fields(fields: Optional[Sequence[str]]) -> list[str]:
    """The fields written after the timeline keys: the chosen ones (the
    reader's defaults) without `timestamp`, whose name the timeline's
    microseconds take."""
    from .log import DEFAULT_FIELDS, _check_fields

    names = list(DEFAULT_FIELDS) if fields is None else _check_fields(fields)
    return [name for name in names if name not in ("timestamp", "event_index")]


def _present(pc: Any, pa: Any, column: Any) -> Any:
    """The column as text with empty values as nulls (left out of a join)."""
    column = column.cast(pa.string())
    return pc.if_else(pc.equal(column, ""), pa.scalar(None, pa.string()), column)


def message(pa: Any, pc: Any, batch: Any) -> Any:
    """The message of each row: `process (pid): operation path [result]
    detail`, empty parts left out, control characters as blanks so that it
    stays one line."""
    name = _present(pc, pa, batch.column("process_name"))
    pid = batch.column("pid").cast(pa.string())
    who = pc.binary_join_element_wise(name, pc.binary_join_element_wise("(", pid, ")", ""), " ",
                                      null_handling="skip")
    who = pc.binary_join_element_wise(_present(pc, pa, who), ":", "")
    result = _present(pc, pa, batch.column("result"))
    text = pc.binary_join_element_wise(
        who, _present(pc, pa, batch.column("operation")), _present(pc, pa, batch.column("path")),
        pc.binary_join_element_wise("[", result, "]", ""), _present(pc, pa, batch.column("detail_text")),
        " ", null_handling="skip")
    return pc.replace_substring_regex(text, r"[\x00-\x1f]+", " ")


def _json_text(pa: Any, pc: Any, column: Any) -> Any:
    """A text column as the inside of JSON strings (no control characters
    left in it)."""
    escaped = pc.replace_substring(pc.replace_substring(column, "\\", "\\\\"), '"', '\\"')
    return escaped.cast(pa.large_binary())


def iso_times(pa: Any, pc: Any, timestamps: Any, tz_offset_seconds: int) -> Any:
    """ISO 8601 texts with seven decimals and the offset, in the log's zone.
    A capture holds thousands of events per second: each distinct second is
    formatted once, and the fraction added to it."""
    from .times import format_offset

    ns = pc.add(timestamps.cast(pa.int64()), tz_offset_seconds * 1_000_000_000)
    offset = format_offset(tz_offset_seconds)
    if len(ns) and pc.min(ns).as_py() < 0:
        # Before 1970 in the zone (a capture's first hours, west of UTC):
        # integer division would round the wrong way; format every time.
        texts = pc.utf8_slice_codeunits(pc.strftime(ns.cast(pa.timestamp("ns")), "%Y-%m-%dT%H:%M:%S"), 0, 27)
        return pc.binary_join_element_wise(texts, offset, "").cast(pa.large_binary())
    seconds = pc.divide(ns, 1_000_000_000)
    distinct = pc.unique(seconds)
    texts = pc.strftime(pc.multiply(distinct, 1_000_000_000).cast(pa.timestamp("ns")), "%Y-%m-%dT%H:%M:%S")
    # "%S" of a nanosecond timestamp carries nine decimals; the whole second's are zeros.
    texts = pc.utf8_slice_codeunits(texts, 0, 19).take(pc.index_in(seconds, value_set=distinct))
    ticks = pc.divide(pc.subtract(ns, pc.multiply(seconds, 1_000_000_000)), 100)
    fraction = pc.utf8_lpad(ticks.cast(pa.string()), 7, "0")
    joined = pc.binary_join_element_wise(texts, ".", fraction, offset, "")
    return joined.cast(pa.large_binary())


def _raw(pa: Any, text: str) -> Any:
    return pa.scalar(text.encode("utf-8"), pa.large_binary())


def _lines(pa: Any, pc: Any, text: bytes, rows: int) -> Any:
    """The JSON lines of a rendered chunk, without their opening brace and
    line end. JSON escapes line ends inside values, so a line end followed
    by a brace always starts the next row."""
    if not (text.startswith(b"{") and text.endswith(b"\n")):
        raise RuntimeError("a rendered chunk is not JSON lines")
    parts = pc.split_pattern(pa.array([text[1:-1]], pa.large_binary()), "\n{").flatten()
    if len(parts) != rows:
        raise RuntimeError(f"a chunk of {rows} events was rendered as {len(parts)} lines")
    return parts


def _write_chunk(pa: Any, pc: Any, sink: IO[bytes], batch: Any, rest: Any, tz: int) -> int:
    """The lines of one chunk's timed events; how many."""
    timed = pc.is_valid(batch.column("timestamp"))
    if not pc.all(timed).as_py():
        batch, rest = batch.filter(timed), rest.filter(timed)
    if not batch.num_rows:
        return 0
    timestamps = batch.column("timestamp")
    micros = pc.divide(timestamps.cast(pa.int64()), 1000).cast(pa.string()).cast(pa.large_binary())
    line = pc.binary_join_element_wise(
        _raw(pa, '{"datetime": "'), iso_times(pa, pc, timestamps, tz),
        _raw(pa, '", "timestamp": '), micros,
        _raw(pa, f', "timestamp_desc": "{TIMESTAMP_DESC}", "message": "'),
        _json_text(pa, pc, message(pa, pc, batch)), _raw(pa, '", '), rest, _raw(pa, ""))
    joined = pc.binary_join(pa.LargeListArray.from_arrays([0, len(line)], line), _raw(pa, "\n"))
    sink.write(joined[0].as_py() + b"\n")
    return batch.num_rows


def write_timeline(log: "Log", sink: IO[bytes], fields: Optional[Sequence[str]], where: Any,
                   indices: Optional[Iterable[int]], progress: Optional["Progress"],
                   chunk_size: int) -> "ExportResult":
    """Write the timeline lines of the selection to sink; the rows written
    and the damaged events left out."""
    pa = require("pyarrow")
    pc = require("pyarrow.compute")
    from .export import ExportResult
    from .log import Cancelled

    selection = select_indices(log, where, indices)
    shown = column_stream(log, event_fields(fields), indices=selection, chunk_size=chunk_size)
    parts = column_stream(log, list(MESSAGE_FIELDS), indices=selection, chunk_size=chunk_size)
    total = len(parts)
    tz = log.tz_offset_seconds
    batches = iter(read_batches(parts))

    def fetch(begin: int) -> Optional[tuple[Any, bytes]]:
        batch = next(batches, None)
        if batch is None:
            return None
        return batch, shown.read_text("jsonl", begin, begin + batch.num_rows) if batch.num_rows else b""

    begin = written = 0
    cancels_at_start = log._cancels
    # The next chunk is read (natively, on the reader's threads) while this
    # one's timeline keys are made.
    with ThreadPoolExecutor(1, thread_name_prefix="quarvex-timeline") as pool:
        pending = pool.submit(fetch, 0)
        while True:
            got = pending.result()
            if log._cancels != cancels_at_start:
                # The chunk may have been read before the request came.
                raise Cancelled("Operation cancelled")
            if got is None:
                break
            batch, text = got
            rows = batch.num_rows
            pending = pool.submit(fetch, begin + rows)
            if not rows:
                continue
            rest = _lines(pa, pc, text, rows)
            begin += rows
            written += _write_chunk(pa, pc, sink, batch, rest, tz)
            if progress is not None:
                progress(begin, total)
    untimed = total - written - parts.damaged
    if untimed:
        warnings.warn(f"{untimed} event{'s' if untimed != 1 else ''} without a time a timeline can hold "
                      f"(before 1970 or after 2262) left out of the timeline", UntimedEventsWarning, stacklevel=4)
    return ExportResult(written, parts.damaged)

"""What an analyst asks of a whole capture rather than of single events:
how often each value occurs, the per-file, per-key, per-endpoint and
per-process summaries, and stacks named by module.

The counting and aggregation run natively in one pass on the scan's threads;
this module only chooses the events and shapes the rows. `Log.count`,
`Log.summary` and `Log.stack` delegate here.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterable, Optional, Sequence

from . import _zelkor
from .arrow import select_indices, warn_damaged

if TYPE_CHECKING:  # pragma: no cover
    from .log import Log

SUMMARY_KINDS: tuple[str, ...] = ("file", "registry", "network", "process")

# The field name that asks a read for the stack with module names.
STACK_FIELD = "stack"


def _field_names(fields: Any) -> list[str]:
    if isinstance(fields, str):
        return [fields]
    if isinstance(fields, bytes):
        raise TypeError("fields must be a field name or a list of field names, not bytes")
    try:
        names = list(fields)
    except TypeError:
        raise TypeError(f"fields must be a field name or a list of field names, not {type(fields).__name__}") from None
    if not names:
        raise ValueError("fields must name at least one field")
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"fields must hold field names (str), found {type(name).__name__}: {name!r}")
    return names


def count(log: "Log", fields: Any, where: Any = None, indices: Optional[Iterable[int]] = None) -> list[dict[str, Any]]:
    """How many selected events carry each value (or combination of values)
    of the fields: one dict per distinct combination with the field values
    and "count", most frequent first (ties in the order they first occur)."""
    names = _field_names(fields)
    for name in names:
        if name.strip().lower() == STACK_FIELD:
            raise ValueError("cannot count by stack; count by 'stacktrace' instead")
    selected = select_indices(log, where, indices)
    rows = _zelkor.count_events(log._core(), names, selected, log.tz_offset_seconds, 0, log._cancel)
    _warn_left_out(log, selected, "left out of the count")
    return rows


def _warn_left_out(log: "Log", selected: Optional[list[int]], consequence: str) -> None:
    """A QuarvexDamagedEventsWarning when some selected events were left out
    of a count or summary because their record lies outside the file: a
    total that silently falls short reads as the whole capture. (A filter
    never selects such events; only a selection of all or of given indices
    can hold them.)"""
    warn_damaged(_zelkor.damaged_events(log._core(), selected), stacklevel=4, consequence=consequence)


def _check_kind(kind: Any) -> None:
    if not isinstance(kind, str):
        raise TypeError(f"kind must be a str, not {type(kind).__name__}")
    if kind not in SUMMARY_KINDS:
        raise ValueError(f"kind must be one of {', '.join(SUMMARY_KINDS)}, not {kind!r}")


# The event class a summary counts (the others it passes over), for the
# summaries whose class is usually a small share of a capture.
_SUMMARY_CLASSES = {"network": "Network"}


def _of_summary_class(log: "Log", kind: str, selected: Optional[list[int]]) -> Optional[list[int]]:
    """The selection narrowed to the events of the summary's class when the
    capture has a fresh index, which finds them without reading a record:
    the summary then reads only the records it counts. As it was otherwise:
    without an index, when the selection holds an index the summary must
    refuse, or when the class is more than an eighth of it (a pass over
    every record is then as quick as one over a list of events)."""
    from . import index

    name = _SUMMARY_CLASSES.get(kind)
    if name is None or index.current(log) is None:
        return selected
    if selected is not None and not all(0 <= i < log.event_count for i in selected):
        return selected
    of_class = log.filter(["event_class", "is", name])
    if selected is not None:
        keep = set(of_class)
        of_class = [i for i in selected if i in keep]
    if len(of_class) * 8 > (log.event_count if selected is None else len(selected)):
        return selected
    return of_class


def summary(log: "Log", kind: str, where: Any = None, indices: Optional[Iterable[int]] = None) -> list[dict[str, Any]]:
    """Rows of one summary of the selected events, largest "total" first.

    file: per path, events, opens, closes, reads, writes, other operations,
        bytes read and written and the summed duration (100 ns ticks);
    registry: per key path, opens, closes, reads, writes, other and total;
    network: per endpoint pair and protocol, sends, receives, other, bytes
        sent and received;
    process: per process, its events by class, the first and last event
        time, and its children (each a dict of process_index, pid and
        process_name).
    """
    _check_kind(kind)
    selected = select_indices(log, where, indices)
    rows = _zelkor.summarize(log._core(), kind, _of_summary_class(log, kind, selected), log.tz_offset_seconds, 0,
                             log._cancel)
    _warn_left_out(log, selected, "left out of the summary")
    if kind == "process":
        by_index = {p["process_index"]: p for p in log.processes()}
        for row in rows:
            row["children"] = [
                {"process_index": c, "pid": by_index[c]["pid"], "process_name": by_index[c]["process_name"]}
                for c in row["children"] if c in by_index
            ]
    return rows


def summary_arrow(log: "Log", kind: str, where: Any = None,
                  indices: Optional[Iterable[int]] = None) -> "_zelkor.SummaryStream":
    """The same summary as typed columns for Arrow consumers: an object with
    `__arrow_c_stream__` (``pyarrow.table(s)``, ``polars.DataFrame(s)``,
    DuckDB's ``FROM s``), needing nothing beyond the package.

    Columns are the rows' keys in the same order, with the same values,
    typed: counts, byte totals, indices and pids int64 (duration_ticks stays
    a count of 100 ns ticks, as in the rows); texts utf8 (a lone UTF-16
    surrogate as U+FFFD, as in every Arrow column of the package);
    first_event and last_event timestamp[ns, UTC] (the rows show the same
    instants as texts in the log's time zone; null where the rows give the
    bare FILETIME number of a time at or before 1970); children a list of
    structs of process_index, pid and process_name. The summary is computed once, when this is
    called; the object can be read any number of times, also after the log
    is closed."""
    _check_kind(kind)
    selected = select_indices(log, where, indices)
    stream = _zelkor.summary_stream(log._core(), kind, _of_summary_class(log, kind, selected),
                                    log.tz_offset_seconds, 0, log._cancel)
    _warn_left_out(log, selected, "left out of the summary")
    return stream


def stack(log: "Log", event_index: int) -> list[dict[str, Any]]:
    """The stack of one event, innermost frame first: each frame's address,
    module (file name, or None), module_path, offset into the module, and
    text ("ntdll.dll+0x1234", or the bare address when no module holds it)."""
    if isinstance(event_index, bool) or not isinstance(event_index, int):
        raise TypeError(f"event_index must be an int, not {type(event_index).__name__}")
    return _zelkor.symbolize(log._core(), [event_index])[0]


def open_recovered(path: Any) -> Any:
    """A native reader for a capture whose end is missing or whose offsets or
    tables are damaged (see Log's recover option)."""
    return _zelkor.open_recovered(path)


def recovery_report(core: Any) -> Optional[dict[str, Any]]:
    return _zelkor.recovery_report(core)

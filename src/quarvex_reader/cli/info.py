"""`quarvex info LOG`: what a capture is before reading any of it closely:
the system it was taken on, how many events over which span of time, how
many processes, and whether the events are in time order (filters on time
are fastest when they are)."""

from __future__ import annotations

import json
from typing import Any, Optional

import click

from .. import times
from . import common

_BATCH = 65_536
# From this many events on, the typed column is read: below, reading the
# texts takes less than importing pyarrow (a second on a busy machine), and
# `quarvex info` on a small capture answers at once.
COLUMNAR_FROM = 50_000
_SYSTEM_ORDER = ["Computer Name", "Operating System", "System Root", "Logical Processors", "Memory (RAM)",
                 "System Type"]


def time_facts(session: common.Session, columnar: Optional[bool] = None) -> dict[str, Any]:
    """First and last time (FILETIMEs) and whether every event's time is at
    or after the previous one's, in one pass over the events' times. An
    event without a usable time (damaged, or at or before 1970, which the
    capture uses for "no time") counts as before every other.

    Reads the typed column when pyarrow is there and the capture is big
    enough to repay importing it (`columnar` None), else the reader's texts."""
    if columnar is None:
        columnar = session.log.event_count >= COLUMNAR_FROM and _have_pyarrow()
    with session.progress("Reading times", session.log.event_count) as tick:
        return _facts_from_columns(session, tick) if columnar else _facts_from_texts(session, tick)


def _have_pyarrow() -> bool:
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return False
    return True


def _facts_from_texts(session: common.Session, tick: common.ProgressCallback) -> dict[str, Any]:
    log = session.log
    total = log.event_count
    first: Optional[str] = None
    last: Optional[str] = None
    ordered = True
    previous = ""
    for start in range(0, total, _BATCH):
        rows = log.core.read_events_batch(list(range(start, min(start + _BATCH, total))), ["timestamp"], 0)
        # Texts of one zone and one width sort as the times do; the reader
        # shows a time at or before 1970 as plain digits, without a "T".
        keys = [s if "T" in s else "" for s in (r.get("timestamp") or "" for r in rows)]
        usable = [k for k in keys if k]
        if usable:
            low, high = min(usable), max(usable)
            first = low if first is None or low < first else first
            last = high if last is None or high > last else last
        if ordered:
            ordered = previous <= keys[0] and all(a <= b for a, b in zip(keys, keys[1:]))
            previous = keys[-1]
        tick(min(start + _BATCH, total), total)
    return {"first": times.filetime_from_text(first) if first else None,
            "last": times.filetime_from_text(last) if last else None, "time_ordered": ordered}


def _facts_from_columns(session: common.Session, tick: common.ProgressCallback) -> dict[str, Any]:
    import pyarrow as pa
    import pyarrow.compute as pc

    total = session.log.event_count
    first = last = None
    ordered = True
    previous = None
    done = 0
    none = pa.scalar(-(2**63), pa.int64())
    reader = pa.RecordBatchReader.from_stream(session.log.arrow_stream(fields=["timestamp"], chunk_size=_BATCH))
    for batch in reader:
        done += batch.num_rows
        if batch.num_rows == 0:
            continue
        ns = batch.column(batch.schema.get_field_index("timestamp")).cast(pa.int64())
        usable = pc.fill_null(pc.greater(ns, 0), False)
        keys = pc.if_else(usable, ns, none)
        bounds = pc.min_max(pc.filter(ns, usable)).as_py()
        if bounds["min"] is not None:
            first = bounds["min"] if first is None else min(first, bounds["min"])
            last = bounds["max"] if last is None else max(last, bounds["max"])
        if ordered:
            head = keys[0].as_py()
            ordered = (previous is None or previous <= head) and (
                len(keys) < 2 or pc.all(pc.greater_equal(keys[1:], keys[:-1])).as_py())
            previous = keys[-1].as_py()
        tick(done, total)

    def filetime(value: Optional[int]) -> Optional[int]:
        return None if value is None else times.EPOCH_AS_FILETIME + value // 100

    return {"first": filetime(first), "last": filetime(last), "time_ordered": ordered}


@click.command("info")
@common.log_command(filters=False)
@click.option("--json", "as_json", is_flag=True, help="one JSON object instead of text.")
def info(session: common.Session, as_json: bool) -> None:
    """System details, event count, time span, process count and whether
    the events are in time order."""
    log = session.log
    facts = time_facts(session)
    tz = session.tz_offset_seconds
    first = times.format_time(facts["first"], tz) if facts["first"] else None
    last = times.format_time(facts["last"], tz) if facts["last"] else None
    span = None
    if facts["first"] and facts["last"]:
        span = (facts["last"] - facts["first"]) / times.TICKS_PER_SECOND
    result = {
        "path": log.path if isinstance(log.path, str) else log.path.decode(errors="replace"),
        "system": log.system_details(),
        "events": log.event_count,
        "processes": len(log.processes()),
        "first_event": first,
        "last_event": last,
        "span_seconds": span,
        "time_ordered": facts["time_ordered"],
        "time_zone": times.format_offset(tz),
    }
    if getattr(log, "recovery", None):  # opened with --recover: what the walk found
        result["recovery"] = log.recovery
    if as_json:
        click.echo(json.dumps(result, ensure_ascii=False, indent=2))
        return
    system = result["system"]
    pairs = [("Log", result["path"])]
    pairs += [(key, system[key]) for key in
              sorted(system, key=lambda k: (_SYSTEM_ORDER.index(k) if k in _SYSTEM_ORDER else 99, k))]
    pairs += [
        ("Events", f"{result['events']:,}"),
        ("Processes", f"{result['processes']:,}"),
        ("First event", first or "-"),
        ("Last event", last or "-"),
        ("Span", _span_text(span)),
        ("In time order", "yes" if result["time_ordered"] else "no"),
    ]
    width = max(len(key) for key, _ in pairs) + 2
    lines = [f"{key + ':':<{width}}{value}" for key, value in pairs]
    click.echo("\n".join(lines))


def _span_text(seconds: Optional[float]) -> str:
    if seconds is None:
        return "-"
    whole = int(seconds)
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    fraction = f"{seconds - whole:.7f}"[1:]
    return f"{hours}:{minutes:02d}:{secs:02d}{fraction} ({seconds:.3f} s)"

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
_SYSTEM_ORDER = ["Computer Name", "Operating System", "System Root", "Logical Processors", "Memory (RAM)",
                 "System Type"]


def time_facts(session: common.Session) -> dict[str, Any]:
    """First and last time (reader texts), and whether every event's time is
    at or after the previous one's. One pass over the events' times."""
    log = session.log
    total = log.event_count
    first: Optional[str] = None
    last: Optional[str] = None
    ordered = True
    previous = ""
    with session.progress("Reading times", total) as tick:
        for start in range(0, total, _BATCH):
            rows = log.core.read_events_batch(list(range(start, min(start + _BATCH, total))), ["timestamp"],
                                              session.tz_offset_seconds)
            # Texts of one zone and one width sort as the times do; an event
            # without a usable time (empty, or the digits the reader shows
            # for a time at or before 1970) counts as before every other.
            stamps = [r.get("timestamp") or "" for r in rows]
            usable = [s for s in stamps if "T" in s]
            if usable:
                low, high = min(usable), max(usable)
                first = low if first is None or low < first else first
                last = high if last is None or high > last else last
            if ordered:
                keys = [s if "T" in s else "" for s in stamps]
                ordered = previous <= keys[0] and all(a <= b for a, b in zip(keys, keys[1:]))
                previous = keys[-1]
            tick(min(start + _BATCH, total), total)
    return {"first": first, "last": last, "time_ordered": ordered}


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
        ticks = times.filetime_from_text(facts["last"], tz) - times.filetime_from_text(facts["first"], tz)
        span = ticks / times.TICKS_PER_SECOND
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

"""`quarvex events LOG`: chosen fields of the selected events, as a table
on a terminal or as csv, procmon-csv or JSON lines for programs."""

from __future__ import annotations

import sys
from typing import Any, Iterable, Iterator, Optional

import click

from .. import times
from ..log import DEFAULT_FIELDS
from . import common

FORMATS = ("table", "csv", "procmon-csv", "jsonl")
# A table is read by a person: without --limit it shows this many events.
TABLE_LIMIT = 100


def _have_export() -> bool:
    try:
        from .. import export  # noqa: F401
    except ImportError:
        return False
    return True


def selected(session: common.Session, limit: Optional[int]) -> tuple[Optional[Iterable[int]], int]:
    """(indices or None for every event, number selected before the limit)."""
    indices = session.indices()
    total = session.selected_count(indices)
    if limit is not None and limit < total:
        indices = range(limit) if indices is None else indices[:limit]
    return indices, total


def typed_rows(session: common.Session, indices: Optional[Iterable[int]], fields: list[str],
               tick: common.ProgressCallback, total: int) -> Iterator[dict[str, Any]]:
    """Rows of Log.events with times carrying their offset, for files."""
    tz = session.tz_offset_seconds
    for n, row in enumerate(session.log.events(indices, fields), 1):
        for key in ("timestamp",):
            if key in row:
                row[key] = times.format_time(row[key], tz)
        if n % 65_536 == 0:
            tick(n, total)
        yield row


@click.command("events")
@common.log_command()
@common.fields_option(DEFAULT_FIELDS)
@common.limit_option
@common.format_option(FORMATS, help="table (default on a terminal), csv, procmon-csv (the capturing "
                                    "tool's columns), or jsonl (default when piped).")
def events(session: common.Session, fields: list[str], limit: Optional[int], fmt: Optional[str]) -> None:
    """Chosen fields of the selected events, in log order."""
    fmt = (fmt or common.default_row_format()).lower()
    log = session.log
    if fmt == "table" and limit is None:
        limit = TABLE_LIMIT
    use_export = fmt != "table" and _have_export()
    fields = common.check_fields(log, fields, extra=("detail_text",) if use_export else ())

    if use_export and limit is None:
        # The exporter filters and reads in chunks itself: no list of indices.
        from .. import export

        total = log.event_count if session.where is None else None
        with session.progress("Writing", total) as tick:
            export.write_export(log, sys.stdout.buffer, fmt, fields=fields, where=session.where, progress=tick)
        return

    indices, total = selected(session, limit)
    shown = total if indices is None else len(indices)
    if fmt == "table":
        columns = list(dict.fromkeys(["event_index", *(_output_name(f) for f in fields)]))
        title = f"Events (times at UTC{times.format_offset(session.tz_offset_seconds)})"
        common.emit_rows(log.events(indices, fields), columns, "table", title=title)
        if shown < total:
            click.echo(f"{shown} of {total:,} events shown; --limit N for more, --format for a file format.",
                       err=True)
        return
    if use_export:
        from .. import export

        with session.progress("Writing", shown) as tick:
            export.write_export(log, sys.stdout.buffer, fmt, fields=fields,
                                indices=range(log.event_count) if indices is None else indices, progress=tick)
        return
    if fmt == "procmon-csv":
        common.fail("--format procmon-csv needs the exporters of this package (quarvex_reader.export)")
    columns = list(dict.fromkeys(["event_index", *(_output_name(f) for f in fields)]))
    with session.progress("Writing", shown) as tick:
        common.emit_rows(typed_rows(session, indices, fields, tick, shown), columns, fmt)


def _output_name(field: str) -> str:
    """The key the reader gives a field in its rows (its canonical name)."""
    from ..rules import FIELD_ALIASES

    key = " ".join(field.strip().lower().split())
    return FIELD_ALIASES.get(key) or FIELD_ALIASES.get(key.replace(" ", "_")) or field

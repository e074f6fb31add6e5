"""`quarvex events LOG`: chosen fields of the selected events, as a table
on a terminal or as csv, procmon-csv or JSON lines for programs (the same
writers as `quarvex export`, to stdout)."""

from __future__ import annotations

import sys
from typing import Iterable, Optional

import click

from .. import export, times
from ..log import DEFAULT_FIELDS
from ..rules import FIELD_ALIASES
from . import common

FORMATS = ("table", "csv", "procmon-csv", "jsonl")
# A table is read by a person: without --limit it shows this many events.
TABLE_LIMIT = 100


def selected(session: common.Session, limit: Optional[int]) -> tuple[Optional[Iterable[int]], int]:
    """(indices, or None for every event; how many are selected before the limit)."""
    indices = session.indices()
    total = session.selected_count(indices)
    if limit is not None and limit < total:
        indices = range(limit) if indices is None else indices[:limit]
    return indices, total


def _output_name(field: str) -> str:
    """The key the reader gives a field in its rows (its canonical name)."""
    key = " ".join(field.strip().lower().split())
    return FIELD_ALIASES.get(key) or FIELD_ALIASES.get(key.replace(" ", "_")) or field


@click.command("events")
@common.log_command()
@common.fields_option(DEFAULT_FIELDS)
@common.limit_option
@common.format_option(FORMATS, help="table (default on a terminal), csv, procmon-csv (the capturing "
                                    "tool's own columns; --fields does not apply), or jsonl (default when "
                                    "piped).")
def events(session: common.Session, fields: list[str], limit: Optional[int], fmt: Optional[str]) -> None:
    """Chosen fields of the selected events, in log order."""
    fmt = (fmt or common.default_row_format()).lower()
    log = session.log
    if fmt == "table":
        fields = common.check_fields(log, fields)
        indices, total = selected(session, TABLE_LIMIT if limit is None else limit)
        shown = total if indices is None else len(indices)
        columns = list(dict.fromkeys(["event_index", *(_output_name(f) for f in fields)]))
        title = f"Events (times at UTC{times.format_offset(session.tz_offset_seconds)})"
        common.emit_rows(log.events(indices, fields), columns, "table", title=title)
        if shown < total:
            click.echo(f"{shown} of {total:,} events shown; --limit N for more, --format for a file format.",
                       err=True)
        return

    fields = common.check_fields(log, fields, extra=common.WRITER_FIELDS)
    # The capturing tool's CSV has its own fixed columns.
    export_fields = None if fmt == "procmon-csv" else fields
    if limit is None:
        # The exporter filters and reads in chunks itself: no list of indices.
        total = log.event_count if session.where is None else None
        with session.progress("Writing", total) as tick:
            export.write_export(log, sys.stdout.buffer, fmt, fields=export_fields, where=session.where,
                                progress=tick)
        return
    indices, _ = selected(session, limit)
    chosen = range(min(limit, log.event_count)) if indices is None else indices
    with session.progress("Writing", len(chosen)) as tick:
        export.write_export(log, sys.stdout.buffer, fmt, fields=export_fields, indices=chosen, progress=tick)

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


def context_windows(matches: Iterable[int], before: int, after: int, event_count: int) -> list[range]:
    """The runs of events within `before`/`after` events of a match, merged
    where they touch or overlap, clipped to the log; `matches` ascending."""
    runs: list[range] = []
    start = end = -1
    for index in matches:
        lo, hi = max(0, index - before), min(event_count, index + after + 1)
        if lo <= end:
            end = max(end, hi)
            continue
        if end > start:
            runs.append(range(start, end))
        start, end = lo, hi
    if end > start:
        runs.append(range(start, end))
    return runs


def _with_context(session: common.Session, fields: list[str], context: int, limit: Optional[int],
                  fmt: str) -> None:
    """The selected events (the first `limit` of them) with `context` events
    either side, each row marked: "match" true for a selected event."""
    log = session.log
    if session.where is None:
        common.fail("--context needs a selection (--filter, --include, --exclude or --filter-file)")
    with session.progress("Filtering"):
        matches = log.filter(session.where)
    total = len(matches)
    if limit is not None:
        matches = matches[:limit]
    runs = context_windows(matches, context, context, log.event_count)
    chosen = set(matches)
    columns = list(dict.fromkeys(["match", "event_index", *(_output_name(f) for f in fields)]))

    def rows():
        for run in runs:
            for row in log.events(run, fields):
                matched = row["event_index"] in chosen
                row["match"] = (">" if matched else "") if fmt == "table" else matched
                yield row

    title = (f"{len(matches):,} match{'es' if len(matches) != 1 else ''}, {context} events either side "
             f"(> marks a match; UTC{times.format_offset(session.tz_offset_seconds)})")
    common.emit_rows(rows(), columns, fmt, title=title if fmt == "table" else None)
    if len(matches) < total:
        click.echo(f"{len(matches)} of {total:,} matches shown; --limit N for more.", err=True)


def _output_name(field: str) -> str:
    """The key the reader gives a field in its rows (its canonical name)."""
    key = " ".join(field.strip().lower().split())
    return FIELD_ALIASES.get(key) or FIELD_ALIASES.get(key.replace(" ", "_")) or field


@click.command("events")
@common.log_command()
@common.fields_option(DEFAULT_FIELDS)
@common.limit_option
@click.option("-C", "--context", "context", type=click.IntRange(min=0), default=None, metavar="N",
              help="also show the N events before and after each selected event (their runs merged where "
                   "they overlap); a column 'match' marks the selected ones ('>' in a table, true/false "
                   "in csv and jsonl). --limit then counts selected events.")
@common.format_option(FORMATS, help="table (default on a terminal), csv, procmon-csv (the capturing "
                                    "tool's own columns; --fields does not apply), or jsonl (default when "
                                    "piped).")
def events(session: common.Session, fields: list[str], limit: Optional[int], context: Optional[int],
           fmt: Optional[str]) -> None:
    """Chosen fields of the selected events, in log order."""
    fmt = (fmt or common.default_row_format()).lower()
    log = session.log
    if context is not None:
        if fmt == "procmon-csv":
            common.fail("--context needs --format table, csv or jsonl (procmon-csv has fixed columns)")
        fields = common.check_fields(log, fields)
        _with_context(session, fields, context, TABLE_LIMIT if limit is None and fmt == "table" else limit, fmt)
        return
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

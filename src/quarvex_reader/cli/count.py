"""`quarvex count LOG FIELD [FIELD...]`: how many selected events carry each
value (or combination of values) of the fields, most frequent first."""

from __future__ import annotations

import click

from . import common


@click.command("count")
@common.log_command()
@click.argument("fields", metavar="FIELD [FIELD...]", nargs=-1, required=True)
@common.format_option(common.ROW_FORMATS, help="table (default on a terminal), csv, or jsonl (default when piped).")
def count(session: common.Session, fields: tuple[str, ...], fmt: str | None) -> None:
    """Occurrences of each value of one or more fields, most frequent first
    (for example: quarvex count capture.pml process_name operation)."""
    fmt = (fmt or common.default_row_format()).lower()
    names = common.parse_fields(fields)
    with session.progress("Counting"):
        try:
            rows = session.log.count(names, where=session.where)
        except ValueError as err:
            common.fail(f"bad field: {common.one_line(str(err))}")
    columns = (list(rows[0]) if rows else [*names, "count"])
    total = sum(r["count"] for r in rows)
    common.emit_rows(rows, columns, fmt,
                     title=f"{total} events, {len(rows)} distinct values" if fmt == "table" else None)

"""`quarvex rules show FILE|PRESET`: the rules of a filter saved by the
capturing tool (.PMF, .PMC) or of a preset, as a table to review before
using it with --filter-file."""

from __future__ import annotations

from typing import Optional

import click

from . import common


@click.group("rules", cls=click.Group)
def rules_group() -> None:
    """The capturing tool's filter files (.PMF, .PMC) and the presets."""


@rules_group.command("show")
@click.argument("source", metavar="FILE|PRESET")
@common.format_option(common.ROW_FORMATS, help="table (default on a terminal), csv, or jsonl (default "
                                              "when piped).")
def show(source: str, fmt: Optional[str]) -> None:
    """Print the rules of a .PMF or .PMC file, or of a preset ('default':
    the capturing tool's default exclusions), one row per rule: which list
    (filter, or a .PMC's highlight), action, column, relation, value and
    the reader's field the rule filters on. A preset is only applied when
    named with --filter-file."""
    from .. import filterfiles

    loaded = common.load_filter_files([source])[0]
    fmt = (fmt or common.default_row_format()).lower()
    rows = []
    for kind, rules in (("filter", loaded.rules), ("highlight", loaded.highlight_rules)):
        for r in rules:
            rows.append({"list": kind, "action": "Include" if r.include else "Exclude",
                         "column": r.column or filterfiles.column_for_field(r.field), "relation": r.relation,
                         "value": str(r.value), "field": r.field or "(none in this reader)"})
    columns = ["list", "action", "column", "relation", "value", "field"]
    if fmt == "table":
        what = {"pmf": "filter file", "pmc": "configuration", "preset": "preset"}[loaded.kind]
        title = f"{source} ({what}): {len(loaded.rules)} filter rules" + (
            f", {len(loaded.highlight_rules)} highlight rules" if loaded.kind == "pmc" else "")
        common.emit_rows(rows, columns, "table", title=title)
        if loaded.columns is not None:
            click.echo("Columns: " + ", ".join(loaded.columns))
        return
    common.emit_rows(rows, columns, fmt)

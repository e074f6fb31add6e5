"""`quarvex rules show FILE|PRESET`: the rules of a filter saved by the
capturing tool (.PMF, .PMC) or of a preset, as a table to review before
using it with --filter-file."""

from __future__ import annotations

import os
from typing import Optional

import click

from . import common


@click.group("rules", cls=click.Group)
def rules_group() -> None:
    """The capturing tool's filter files (.PMF, .PMC) and the presets."""


NOISE_SOURCES = ("default-noise", "noise-default")


def show_noise(spec: str, fmt: Optional[str]) -> None:
    """A noise list and the protected locations: as written (the files'
    own text, comments included) or, with --format, one row per rule."""
    from .. import noise
    from .diff import load_noise_option

    loaded = load_noise_option(spec)
    if fmt is None:
        if loaded.name == noise.DEFAULT_NAME:
            text = noise.data_text("noise-default.txt")
        elif loaded.name == "none":
            text = "# no noise rules\n"
        else:
            with open(loaded.name, encoding="utf-8") as f:
                text = f.read()
        click.echo(text.rstrip("\n") + "\n")
        click.echo(noise.data_text("noise-protected.txt").rstrip("\n"))
        return
    rows = [{"list": "noise", "kind": r.kind, "pattern": r.pattern} for r in loaded.rules]
    rows += [{"list": "protected", "kind": r.kind, "pattern": r.pattern} for r in noise.protected_rules()]
    title = f"{spec}: {len(loaded.rules)} noise rules; protected locations win over them"
    common.emit_rows(rows, ["list", "kind", "pattern"], fmt.lower(), title=title if fmt.lower() == "table" else None)


@rules_group.command("show")
@click.argument("source", metavar="FILE|PRESET", required=False)
@click.option("--noise", "noise_spec", metavar="default|none|FILE",
              help="show a noise list of `quarvex diff` (and the protected locations no rule hides) "
                   "rather than a filter.")
@common.format_option(common.ROW_FORMATS, help="table (default on a terminal), csv, or jsonl (default "
                                              "when piped). A noise list without --format is printed as "
                                              "written.")
def show(source: Optional[str], noise_spec: Optional[str], fmt: Optional[str]) -> None:
    """Print the rules of a .PMF or .PMC file, or of a preset ('default':
    the capturing tool's default exclusions), one row per rule: which list
    (filter, or a .PMC's highlight), action, column, relation, value and
    the reader's field the rule filters on. A preset is only applied when
    named with --filter-file. 'default-noise' (or --noise default|FILE)
    prints the noise list `quarvex diff` uses and the protected locations."""
    from .. import filterfiles

    if noise_spec is not None:
        if source is not None:
            common.fail("give either FILE|PRESET or --noise, not both")
        show_noise(noise_spec, fmt)
        return
    if source is None:
        common.fail("name a filter file, a preset, or --noise default|FILE")
    if source.strip().lower() in NOISE_SOURCES and not os.path.exists(source):
        show_noise("default", fmt)
        return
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

"""`quarvex hunt LOG... --rules PATH...`: Sigma rules over captures.

Every rule whose logsource is one of the Sysmon-style view's categories runs
over each capture's view; each match is one row: the rule (`rule_id`,
`title`, `level`, `tags`), the event (`event_index`, `time` in UTC as Sysmon
writes it, `category`, `process`, `pid`) and the values of the fields the
rule tested (`fields`). A table (on a terminal) has one block per rule, most
severe first.
"""

from __future__ import annotations

from typing import Any, Optional

import click

from . import common

LEVEL_CHOICES = ("informational", "low", "medium", "high", "critical")


def load(rule_paths: tuple[str, ...]) -> Any:
    """The rules of the --rules paths; a missing path or a missing pySigma
    is a user error, an unreadable rule a warning line that names it."""
    from ..hunt import load_rules

    try:
        rules = load_rules(list(rule_paths))
    except FileNotFoundError as err:
        common.fail(f"--rules: {err.filename}: no such file or folder")
    except ImportError as err:
        common.fail(str(err))
    for name, reason in rules.unreadable:
        click.echo(f"{common.PROG}: warning: {name}: skipped: {common.one_line(reason)}", err=True)
    return rules


def emit_matches(matches: list[dict], fmt: str, with_capture: bool) -> None:
    from ..hunt import MATCH_COLUMNS

    columns = (["capture"] if with_capture else []) + list(MATCH_COLUMNS)
    if fmt != "table":
        common.emit_rows(matches, columns, fmt)
        return
    rule_columns = {"rule_id", "title", "level", "tags"}
    shown = [c for c in columns if c not in rule_columns]
    groups: dict[tuple, list[dict]] = {}
    for match in matches:  # already most severe first
        groups.setdefault((match["level"], match["title"], match["rule_id"]), []).append(match)
    if not groups:
        click.echo("no matches")
    for (level, title, rule_id), rows in groups.items():
        tags = ", ".join(rows[0]["tags"])
        heading = f"{level.upper()}  {title}  ({rule_id}{'; ' + tags if tags else ''}): " \
                  f"{len(rows):,} match{'es' if len(rows) != 1 else ''}"
        common.emit_rows(rows, shown, "table", title=heading)


def summary_line(rules: Any, matches: int, captures: int) -> str:
    return (f"hunt: {rules.summary()}; {matches:,} match{'es' if matches != 1 else ''} in "
            f"{captures:,} capture{'s' if captures != 1 else ''}")


def rules_option(f: Any) -> Any:
    return click.option("--rules", "rule_paths", multiple=True, required=True, metavar="PATH",
                        help="a Sigma rule file or a folder of them (searched recursively for .yml/.yaml); "
                             "repeatable.")(f)


def level_option(f: Any) -> Any:
    return click.option("--level", type=click.Choice(LEVEL_CHOICES, case_sensitive=False), default=None,
                        help="only rules of this level or above.")(f)


def fail_on_match_option(f: Any) -> Any:
    return click.option("--fail-on-match", is_flag=True,
                        help="exit with status 1 when anything matched (else 0 either way).")(f)


@click.command("hunt")
@click.argument("logs", metavar="LOG...", nargs=-1, required=True)
@rules_option
@level_option
@fail_on_match_option
@common.format_option(common.ROW_FORMATS, help="table (default on a terminal: one block per rule, most severe "
                                              "first), csv, or jsonl (default when piped).")
@common.recover_option
@common.quiet_option
def hunt_command(logs: tuple[str, ...], rule_paths: tuple[str, ...], level: Optional[str], fail_on_match: bool,
                 fmt: Optional[str], recover: bool, quiet: bool) -> int:
    """Run Sigma rules over the Sysmon-style view of captures.

    Rules of the categories process_creation, network_connection,
    image_load, file_event, file_access, file_delete, file_rename and
    registry_* run; rules of other log sources are counted and skipped, and
    a rule that cannot be read is named on stderr and skipped. LOG may be a
    file, a folder (its .pml files) or a glob pattern; with more than one
    capture, each row names its `capture`. The exit status is 0 whether or
    not anything matched, unless --fail-on-match. Converted rules are kept
    in a cache ($QUARVEX_SIGMA_CACHE, else ~/.cache/quarvex_reader/sigma).
    """
    from ..hunt import hunt_view, needed_categories, order_matches, select_rules

    paths = common.capture_paths(logs, argument="LOG")
    rules = load(rule_paths)
    chosen = select_rules(rules.rules, level.lower() if level else None)
    fmt = (fmt or common.default_row_format()).lower()
    from ..sysmon import to_arrow

    found: list[dict] = []
    with common.progress("Hunting", len(paths), quiet) as tick:
        for done, path in enumerate(paths, start=1):
            log = common.open_log(path, "UTC", recover)
            try:
                view = to_arrow(log, categories=needed_categories(chosen)) if chosen else None
            finally:
                log.close()
            matches = hunt_view(view, chosen) if chosen else []
            if len(paths) > 1:
                for match in matches:
                    match["capture"] = path
            found.extend(matches)
            tick(done, len(paths))
    found = order_matches(found)
    emit_matches(found, fmt, len(paths) > 1)
    if not quiet:
        click.echo(summary_line(rules, len(found), len(paths)), err=True)
    return 1 if fail_on_match and found else 0

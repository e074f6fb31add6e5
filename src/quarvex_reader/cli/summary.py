"""`quarvex summary file|registry|network|process LOG`: activity per path,
key, endpoint pair or process, largest total first. `quarvex summary xref
LOG`: the cross references of the behaviour report (files one process wrote
that another then read, loaded or started)."""

from __future__ import annotations

from typing import Any

import click

from ..analysis import SUMMARY_KINDS
from . import common

TITLES = {
    "file": "File activity per path",
    "registry": "Registry activity per key",
    "network": "Network activity per endpoint pair and protocol",
    "process": "Events per process",
    "xref": "Files written by one process and used by another",
}
XREF = "xref"


def _rollup(session: common.Session, by: str, fmt: str) -> None:
    from ..network_rollup import rollup

    with session.progress("Summarising"):
        rows = rollup(session.log, by, where=session.where)
    listed = "processes" if by == "host" else "hosts"
    if fmt != "jsonl":
        for row in rows:
            row[listed] = ", ".join(row[listed])
    columns = (["host", "bytes_sent", "bytes_received", "connections", "events", "processes"] if by == "host" else
               ["process_name", "pid", "process_index", "bytes_sent", "bytes_received", "connections", "events",
                "hosts"])
    title = "Network activity per remote host" if by == "host" else "Network activity per process"
    common.emit_rows(rows, columns, fmt, title=title if fmt == "table" else None)


def _children_text(children: list[dict[str, Any]]) -> str:
    return ", ".join(f"{c['process_name']} ({c['pid']})" for c in children)


@click.command("summary")
@click.argument("kind", metavar="file|registry|network|process|xref", type=click.Choice((*SUMMARY_KINDS, XREF)))
@common.log_command()
@click.option("--by", "by", type=click.Choice(["host", "process"], case_sensitive=False), default=None,
              help="network only: roll up per remote host (bytes each way, connections, processes) or per "
                   "process (hosts, connections, bytes).")
@common.format_option(common.ROW_FORMATS, help="table (default on a terminal), csv, or jsonl (default when piped).")
def summary(session: common.Session, kind: str, by: str | None, fmt: str | None) -> None:
    """The file, registry, network or process summary of the selected
    events, largest total first. Durations are in 100-nanosecond ticks.
    `summary network --by host|process` rolls the endpoint pairs up per
    remote host or per process. xref: each file written, created or renamed
    into place by one process and afterwards read, loaded or started by
    another, with both sides' integrity levels (elevation: the user ran
    higher than the writer)."""
    fmt = (fmt or common.default_row_format()).lower()
    if by is not None:
        if kind != "network":
            common.fail(f"--by applies to 'summary network', not 'summary {kind}'")
        _rollup(session, by.lower(), fmt)
        return
    if kind == XREF:
        from ..report import CROSS_REFERENCE_KEYS
        with session.progress("Reporting"):
            rows = session.log.report(where=session.where)["cross_references"]
        common.emit_rows(rows, CROSS_REFERENCE_KEYS, fmt, title=TITLES[kind] if fmt == "table" else None)
        return
    with session.progress("Summarising"):
        rows = session.log.summary(kind, where=session.where)
    if kind == "process":
        for row in rows:
            if fmt != "jsonl":
                row["children"] = _children_text(row["children"])
            for key in ("first_event", "last_event"):
                row[key] = session.format_time(row[key]) if fmt != "table" else row[key]
    columns = list(rows[0]) if rows else []
    common.emit_rows(rows, columns, fmt, title=TITLES[kind] if fmt == "table" else None)

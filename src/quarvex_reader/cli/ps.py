"""`quarvex ps LOG`: the processes of a capture, one row each."""

from __future__ import annotations

import click

from .. import times
from . import common

COLUMNS = ("process_index", "pid", "parent_pid", "process_name", "start_time", "end_time", "user",
           "integrity", "session", "is_64_bit", "image_path", "command_line")
TABLE_COLUMNS = ("pid", "parent_pid", "process_name", "start_time", "user", "integrity", "command_line")


@click.command("ps")
@common.log_command(filters=False)
@common.format_option(common.ROW_FORMATS, help="table (default on a terminal), csv, or jsonl (default "
                                              "when piped).")
def ps(session: common.Session, fmt: str | None) -> None:
    """The processes of the capture, in order of start time."""
    fmt = (fmt or common.default_row_format()).lower()
    tz = session.tz_offset_seconds
    procs = sorted(session.log.processes(),
                   key=lambda p: (_start(p["start_time"], tz), p["process_index"]))
    if fmt != "table":
        # Files get times a program can read back exactly, with their offset.
        for p in procs:
            for key in ("start_time", "end_time"):
                p[key] = times.format_time(p[key], tz)
    common.emit_rows(procs, TABLE_COLUMNS if fmt == "table" else COLUMNS, fmt,
                     title=f"Processes (times at UTC{times.format_offset(tz)})" if fmt == "table" else None)


def _start(text: str, tz: int) -> int:
    try:
        return times.filetime_from_text(text, tz)
    except ValueError:
        return 0

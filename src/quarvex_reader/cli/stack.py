"""`quarvex stack LOG INDEX`: one event's stack, each frame with the module
that holds it."""

from __future__ import annotations

import click

from ..log import CaptureChanged
from . import common

COLUMNS = ("frame", "address", "text", "module_path")


@click.command("stack")
@common.log_command(filters=False)
@click.argument("index", metavar="INDEX", type=int)
@common.format_option(common.ROW_FORMATS, help="table (default on a terminal), csv, or jsonl (default when piped).")
def stack(session: common.Session, index: int, fmt: str | None) -> None:
    """The stack of event INDEX, innermost frame first: module+offset where a
    module of the process (or, for kernel addresses, of System) holds the
    address, else the bare address."""
    fmt = (fmt or common.default_row_format()).lower()
    try:
        frames = session.log.stack(index)
    except (IndexError, ValueError) as err:  # no such event (or no such index at all)
        common.fail(common.one_line(str(err)))
    except CaptureChanged:
        raise  # the capture's fault, not the event's: said as such by the command group
    except RuntimeError as err:
        common.fail(f"event {index} cannot be read: {common.one_line(str(err))}")
    if not frames:
        # Said once, where a reader looks: in place of an empty table on a
        # terminal, on stderr beside csv's header line or jsonl's no lines,
        # so that piped output stays what its format says.
        message = f"event {index} has no stack frames"
        if fmt == "table":
            click.echo(message)
            return
        click.echo(message, err=True)
    rows = [{"frame": n, "address": f"0x{f['address']:x}", "text": f["text"], "module_path": f["module_path"]}
            for n, f in enumerate(frames)]
    common.emit_rows(rows, COLUMNS, fmt, title=f"Stack of event {index}" if fmt == "table" else None)

"""`quarvex export LOG -o FILE`: the selected events to a file in the
capturing tool's CSV layout, CSV of chosen fields, JSON lines, Parquet, or
a smaller PML capture of the selected events' records."""

from __future__ import annotations

import os
import sys
from typing import Optional

import click

from . import common

FORMATS = ("procmon-csv", "csv", "jsonl", "parquet", "pml", "timeline-jsonl", "sysmon-jsonl")


def _fields(ctx: click.Context, param: click.Parameter, value: tuple[str, ...]) -> Optional[list[str]]:
    return common.parse_fields(value) or None


def _procmon_columns(columns: list[str]) -> list[str]:
    """The names of --columns, checked now: a mistake is one line before the
    export starts."""
    from ..export import procmon_fields

    try:
        procmon_fields(columns)
    except ValueError as err:
        common.fail(f"--{common.one_line(str(err))}")
    return columns


@click.command("export")
@common.log_command()
@click.option("-o", "--output", required=True, metavar="FILE",
              help="file to write ('-' for stdout); written under a temporary name and renamed when "
                   "complete, so an interrupted export leaves nothing under this name.")
@common.format_option(FORMATS, help="procmon-csv (the capturing tool's own CSV: by default Time of Day, "
                                    "Process Name, PID, Operation, Path, Result, Detail), csv, jsonl, "
                                    "parquet, pml (the events' records as a smaller capture), "
                                    "timeline-jsonl (datetime, timestamp, timestamp_desc and message for "
                                    "timeline tools, then the fields) or sysmon-jsonl (Sysmon's fields, "
                                    "for Sigma rules); by default from the file's extension.")
@click.option("--fields", "fields", multiple=True, metavar="A,B,...", callback=_fields,
              help="fields to write (csv, jsonl, parquet, timeline-jsonl), comma-separated; default: the usual "
                   "columns.")
@click.option("--columns", "columns", multiple=True, metavar="A,B,...", callback=_fields,
              help="procmon-csv: the capturing tool's columns by its own names, comma-separated, in the order "
                   "to write them, e.g. \"Time of Day,Process Name,PID,Operation,Path,Result,Detail\" (the "
                   "default). Also: Date & Time, Sequence, TID, Event Class, Category, Duration, Image Path, "
                   "Command Line, User, Company, Description, Version, Session, Authentication ID, "
                   "Virtualized, Integrity, Parent PID, Architecture.")
@click.option("--config", "config", metavar="FILE.PMC",
              help="procmon-csv: the columns of a configuration saved by the capturing tool, in its order (its "
                   "column layout), instead of --columns. Its filter applies only with --filter-file.")
@click.option("--time-format", "time_format", type=click.Choice(["12h", "24h"]), default=None,
              help="procmon-csv: the clock of Time of Day and Date & Time, 12h (\"4:28:26.4129246 PM\", the "
                   "default) or 24h (\"16:28:26.4129246\"). Times are UTC unless --tz is given.")
@click.option("--decimal-separator", "decimal_separator", type=click.Choice([".", ","]), default=None,
              help="procmon-csv: the mark before fractions of a second in times and durations, as the "
                   "Windows locale writes it: '.' (default) or ','.")
@click.option("--user-sid", "user_sids", multiple=True, metavar="USER=SID",
              help="sysmon-jsonl: the SID of a user (as the capture names it, e.g. 'HOST\\alice=S-1-5-21-...-1001'), "
                   "so that its HKCU keys are written as HKU\\<SID> as Sysmon writes them; repeatable.")
@common.limit_option
def export_command(session: common.Session, output: str, fmt: Optional[str], fields: Optional[list[str]],
                   columns: Optional[list[str]], config: Optional[str], time_format: Optional[str],
                   decimal_separator: Optional[str], user_sids: tuple[str, ...], limit: Optional[int]) -> None:
    """Write the selected events to FILE."""
    try:
        from .. import export
    except ImportError as err:  # the exporters are part of the package; a broken install
        common.fail(f"the exporters cannot be loaded: {err}")
    log = session.log
    if fmt is None:
        fmt = export.format_from_path(output) if output != "-" else None
        if fmt is None:
            common.fail(f"cannot tell the format of {output!r} from its extension; give --format "
                        f"({', '.join(FORMATS)})")
    fmt = fmt.lower()
    if fmt == "pml":
        if fields is not None:
            common.fail("pml copies whole event records; --fields applies to csv, jsonl and parquet")
        if log.recovery is not None:
            common.fail("a capture opened with --recover cannot be saved as pml")
        if output == "-" and sys.stdout.isatty():
            common.fail("a pml capture is binary; redirect stdout to a file or pipe, or give -o FILE")
    if fields is not None:
        if fmt == "sysmon-jsonl":
            common.fail("sysmon-jsonl writes Sysmon's fields; --fields applies to csv, jsonl, parquet and "
                        "timeline-jsonl")
        if fmt == "procmon-csv":
            common.fail("procmon-csv writes the capturing tool's columns: choose them with --columns; --fields "
                        "applies to csv, jsonl and parquet")
        fields = common.check_fields(log, fields, extra=common.WRITER_FIELDS)
    procmon_options = {"columns": columns, "config": config, "time_format": time_format,
                       "decimal_separator": decimal_separator}
    given = [f"--{name.replace('_', '-')}" for name, value in procmon_options.items() if value is not None]
    if given and fmt != "procmon-csv":
        common.fail(f"{', '.join(given)} applies to procmon-csv only, not {fmt}")
    procmon: dict = {"time_format": time_format or "12h", "decimal_separator": decimal_separator or "."}
    if user_sids:
        if fmt != "sysmon-jsonl":
            common.fail(f"--user-sid applies to sysmon-jsonl only, not {fmt}")
        from ..sysmon import parse_user_sids
        try:
            procmon["user_sids"] = parse_user_sids(user_sids)
        except ValueError as err:
            common.fail(common.one_line(str(err)))
    if config is not None:
        if columns is not None:
            common.fail("--config and --columns both choose the columns; give one of them")
        [saved] = common.load_filter_files([config])
        if not saved.columns:
            common.fail(f"--config {config}: holds no column layout (a .PMF file holds only rules)")
        columns = list(saved.columns)
    if columns is not None:
        procmon["columns"] = _procmon_columns(columns)

    where, indices = session.where, None
    total: Optional[int] = log.event_count if where is None else None
    if limit is not None:
        selected = session.indices()
        total = min(limit, session.selected_count(selected))
        indices = range(total) if selected is None else selected[:limit]
        where = None
    dest = sys.stdout.buffer if output == "-" else output
    try:
        with session.progress(f"Exporting {fmt}", total) as tick:
            result = export.write_export(log, dest, fmt, fields=fields, where=where, indices=indices,
                                         progress=tick, **procmon)
    except ImportError as err:  # parquet or a timeline without pyarrow
        common.fail(common.one_line(str(err)))
    except export.OutputIsInputError:
        common.fail(f"{output}: is the capture being read; writing there would destroy it")
    except IsADirectoryError:
        common.fail(f"{output}: is a directory")
    except PermissionError:
        common.fail(f"{output}: permission denied")
    except FileNotFoundError:
        common.fail(f"{output}: no such directory")
    except OSError as err:
        if err.filename is None or os.fsdecode(err.filename) != output:
            raise  # not the destination's fault: the system's (run reports it)
        common.fail(f"{output}: cannot write: {err.strerror or err}")
    if not session.quiet and output != "-":
        damaged = f" ({result.damaged:,} damaged)" if getattr(result, "damaged", 0) else ""
        click.echo(f"wrote {result.rows:,} events{damaged} to {output}", err=True)

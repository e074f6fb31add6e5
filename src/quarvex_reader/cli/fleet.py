"""`quarvex fleet LOG... --include FIELD RELATION VALUE --count FIELD`: the
common questions over many captures, answered on a Dask cluster.

Without --count: one row per capture with the number of matching events
(0 for a capture without any), its event count from the header and, for a
capture that could not be read, the reason. With --count FIELD (repeatable):
matching events counted per capture and value of those fields, most frequent
first within each capture.

The work runs on a local cluster of worker processes started for the
command (--workers), or on a running cluster (--scheduler ADDRESS), where
every worker must see the captures at the same paths.
"""

from __future__ import annotations

import csv
import json
import sys
from typing import Any, Iterable, Optional, Sequence

import click

from .. import rules
from ..captures import CAPTURE_COLUMN, ERROR_COLUMN, canonical_fields, expand_captures, read_headers

FORMATS = ("table", "csv", "jsonl")
EXIT_USER_ERROR = 2


class UserError(click.ClickException):
    """A mistake at the keyboard: one line on stderr, exit 2."""

    exit_code = EXIT_USER_ERROR

    def show(self, file: Any = None) -> None:
        click.echo(f"quarvex: error: {' '.join(self.format_message().split())}", err=True)


def count_partition(frame: Any, fields: list[str]) -> Any:
    """One partition's share of the answer: matching events per capture (and
    per value of `fields`), and the failed pieces with their messages.
    Small, so only this leaves the worker."""
    import pandas as pd

    failed = frame[frame[ERROR_COLUMN].notna()]
    good = frame[frame[ERROR_COLUMN].isna()]
    keys = [CAPTURE_COLUMN] + fields
    counts = good.groupby(keys, dropna=False, sort=False, observed=True).size().rename("count").reset_index()
    counts[ERROR_COLUMN] = pd.Series([None] * len(counts), dtype=frame[ERROR_COLUMN].dtype, index=counts.index)
    errors = failed[[CAPTURE_COLUMN, ERROR_COLUMN]].copy()
    for name in fields:
        errors[name] = pd.Series([None] * len(errors), dtype=frame[name].dtype, index=errors.index)
    errors["count"] = 0
    return pd.concat([counts, errors[counts.columns]], ignore_index=True)


def _connect(scheduler: Optional[str], workers: int) -> tuple[Any, Any]:
    try:
        import distributed
    except ImportError:
        raise UserError("the fleet command needs Dask: pip install 'quarvex_reader[dask]'") from None
    if scheduler:
        try:
            return distributed.Client(scheduler, timeout=30), None
        except (OSError, TimeoutError) as err:
            raise UserError(f"--scheduler: cannot reach {scheduler}: {err}") from None
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=50)
    return distributed.Client(cluster), cluster


def _progress(futures: list, quiet: bool) -> None:
    """Wait for every future, with a bar on a terminal's stderr."""
    from distributed import wait

    if quiet or not sys.stderr.isatty():
        wait(futures)
        return
    from distributed import as_completed
    from rich.console import Console
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn

    with Progress(TextColumn("Reading captures"), BarColumn(), MofNCompleteColumn(), TimeElapsedColumn(),
                  console=Console(stderr=True), transient=True) as bar:
        task = bar.add_task("partitions", total=len(futures))
        for _ in as_completed(futures):
            bar.advance(task)


def _emit(rows: Iterable[dict], columns: Sequence[str], fmt: str) -> None:
    out = sys.stdout
    rows = list(rows)
    if fmt == "jsonl":
        for row in rows:
            out.write(json.dumps({c: row.get(c) for c in columns}, ensure_ascii=False) + "\n")
    elif fmt == "csv":
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(columns)
        for row in rows:
            writer.writerow(["" if row.get(c) is None else row.get(c) for c in columns])
    else:
        texts = [[("" if row.get(c) is None else str(row.get(c))) for c in columns] for row in rows]
        widths = [max([len(c)] + [len(t[i]) for t in texts]) for i, c in enumerate(columns)]
        out.write("  ".join(c.ljust(w) for c, w in zip(columns, widths)).rstrip() + "\n")
        for t in texts:
            out.write("  ".join(v.ljust(w) for v, w in zip(t, widths)).rstrip() + "\n")


def _plain(value: Any) -> Any:
    """A value fit for CSV and JSON (pandas missing values become None)."""
    try:
        import pandas as pd
        if value is pd.NA or (not isinstance(value, (list, tuple, str)) and pd.isna(value)):
            return None
    except (TypeError, ValueError):
        pass
    if hasattr(value, "isoformat"):
        return value.isoformat()
    if hasattr(value, "item"):
        return value.item()
    return value


def fleet_rows(paths: list[str], where: Any, count_fields: list[str], tz: Any, per_partition: int,
               strict: bool, client: Any, quiet: bool = True) -> tuple[list[str], list[dict]]:
    """The answer's columns and rows (see the module text)."""
    import pandas as pd

    from ..dask import read_pml

    headers = read_headers(paths)
    frame = read_pml(paths, fields=count_fields, where=where, tz=tz, events_per_partition=per_partition,
                     strict=strict)
    meta = count_partition(frame._meta, count_fields)
    parts = frame.map_partitions(count_partition, count_fields, meta=meta).to_delayed()
    futures = client.compute(parts)
    _progress(futures, quiet)
    pieces = client.gather(futures)
    combined = pd.concat(pieces, ignore_index=True) if pieces else meta
    failed = combined[combined[ERROR_COLUMN].notna()]
    errors: dict[str, list[str]] = {}
    for capture, message in zip(failed[CAPTURE_COLUMN], failed[ERROR_COLUMN]):
        errors.setdefault(capture, []).append(message)
    good = combined[combined[ERROR_COLUMN].isna()]
    order = {h.path: i for i, h in enumerate(headers)}

    if not count_fields:
        matched = good.groupby(CAPTURE_COLUMN, sort=False)["count"].sum().to_dict()
        columns = ["capture", "matching", "events", "error"]
        # A capture that failed entirely has no count to show, not 0.
        rows = [{"capture": h.path,
                 "matching": None if h.path in errors and h.path not in matched else int(matched.get(h.path, 0)),
                 "events": h.event_count,
                 "error": "; ".join(errors[h.path]) if h.path in errors else None} for h in headers]
        return columns, rows

    keys = [CAPTURE_COLUMN] + count_fields
    totals = good.groupby(keys, dropna=False, sort=False, observed=True)["count"].sum().reset_index()
    totals["_order"] = totals[CAPTURE_COLUMN].map(order)
    totals = totals.sort_values(["_order", "count"], ascending=[True, False], kind="stable")
    columns = ["capture"] + count_fields + ["count"]
    rows = [{c: _plain(v) for c, v in zip(columns, values)}
            for values in totals[columns].itertuples(index=False, name=None)]
    for h in headers:
        for message in errors.get(h.path, []):
            row = {c: None for c in columns}
            row.update(capture=h.path, count=None, error=message)
            rows.append(row)
    if errors:
        columns.append("error")
    return columns, rows


@click.command("fleet")
@click.argument("logs", metavar="LOG...", nargs=-1, required=True)
@click.option("--filter", "filter_json", metavar="JSON", help="a filter tree in JSON.")
@click.option("--include", "include", nargs=3, multiple=True, metavar="FIELD RELATION VALUE",
              help="keep events that match this rule (repeatable; rules on one field are alternatives, "
                   "on different fields must all hold).")
@click.option("--exclude", "exclude", nargs=3, multiple=True, metavar="FIELD RELATION VALUE",
              help="drop events that match this rule (repeatable).")
@click.option("--count", "count_fields", multiple=True, metavar="FIELD",
              help="count matching events per capture and value of FIELD (repeatable, or A,B).")
@click.option("--tz", "tz", default="0", show_default=True, metavar="SECONDS",
              help="time zone for times in filters, as seconds east of UTC.")
@click.option("--workers", type=click.IntRange(min=1), default=2, show_default=True,
              help="worker processes of the local cluster.")
@click.option("--scheduler", metavar="ADDRESS", help="use a running Dask cluster (tcp://host:8786) instead.")
@click.option("--events-per-partition", "per_partition", type=click.IntRange(min=1), default=1_000_000,
              show_default=True, help="events of one task: larger captures are split, smaller ones grouped.")
@click.option("--strict", is_flag=True, help="fail on the first capture that cannot be read.")
@click.option("-f", "--format", "fmt", type=click.Choice(FORMATS, case_sensitive=False), default=None,
              help="table (default on a terminal), csv, or jsonl (default when piped).")
@click.option("-q", "--quiet", is_flag=True, help="no progress bar on stderr.")
def fleet(logs: tuple[str, ...], filter_json: Optional[str], include: tuple, exclude: tuple,
          count_fields: tuple[str, ...], tz: str, workers: int, scheduler: Optional[str], per_partition: int,
          strict: bool, fmt: Optional[str], quiet: bool) -> None:
    """Which captures hold matching events, and counts per capture.

    LOG may be a file, a folder (its .pml files) or a glob pattern.
    """
    try:
        paths = expand_captures(list(logs), argument="LOG")
        fields = canonical_fields([n.strip() for v in count_fields for n in v.split(",") if n.strip()],
                                  argument="--count")[1:]
    except FileNotFoundError as err:
        raise UserError(f"{err.filename}: no such file") from None
    except (OSError, ValueError, TypeError) as err:
        raise UserError(str(err)) from None
    try:
        tz_seconds = int(tz)
    except ValueError:
        raise UserError(f"--tz: expected seconds east of UTC, got {tz!r}") from None
    where = None
    if filter_json is not None:
        try:
            where = json.loads(filter_json)
        except json.JSONDecodeError as err:
            raise UserError(f"--filter is not valid JSON: {err}") from None
    try:
        where = rules.build_filter(include, exclude, where)
    except (ValueError, TypeError) as err:
        raise UserError(f"bad rule: {err}") from None
    fmt = (fmt or ("table" if sys.stdout.isatty() else "jsonl")).lower()

    from ..captures import CaptureReadError

    client = cluster = None
    try:
        try:
            # Plan (and check the filter) before a cluster is started for nothing.
            from ..dask import read_pml
            read_pml(paths, fields=fields, where=where, tz=tz_seconds, events_per_partition=per_partition,
                     strict=strict)
        except (ValueError, TypeError) as err:
            raise UserError(str(err)) from None
        except CaptureReadError as err:
            raise UserError(str(err)) from None
        except ImportError as err:
            raise UserError(str(err)) from None
        client, cluster = _connect(scheduler, workers)
        try:
            columns, rows = fleet_rows(paths, where, fields, tz_seconds, per_partition, strict, client, quiet)
        except CaptureReadError as err:
            raise UserError(str(err)) from None
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    _emit(rows, columns, fmt)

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

from typing import Any, Optional

import click

from .. import times
from ..captures import CAPTURE_COLUMN, ERROR_COLUMN, canonical_fields, read_headers
from . import common
from . import hunt as hunt_cli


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
        common.fail("the fleet command needs Dask: pip install 'quarvex_reader[dask]'")
    if scheduler:
        try:
            return distributed.Client(scheduler, timeout=30), None
        except (OSError, TimeoutError) as err:
            common.fail(f"--scheduler: cannot reach {scheduler}: {err}")
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=50)
    return distributed.Client(cluster), cluster


def _wait(futures: list, quiet: bool) -> None:
    """Wait for every partition, ticking the shared progress bar."""
    from distributed import as_completed

    with common.progress("Reading captures", len(futures), quiet) as tick:
        for done, _ in enumerate(as_completed(futures), start=1):
            tick(done, len(futures))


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
    _wait(futures, quiet)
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


class _FleetCommand(click.Command):
    """`quarvex fleet LOG...`; with `hunt` as its first word, `quarvex fleet
    hunt LOG... --rules PATH` (a capture named hunt is written ./hunt)."""

    def make_context(self, info_name: Optional[str], args: list[str], parent: Optional[click.Context] = None,
                     **extra: Any) -> click.Context:
        if args and args[0] == "hunt":
            return fleet_hunt.make_context(f"{info_name} hunt", list(args[1:]), parent=parent, **extra)
        return super().make_context(info_name, args, parent=parent, **extra)


@click.command("fleet", cls=_FleetCommand)
@click.argument("logs", metavar="LOG...", nargs=-1, required=True)
@common.filter_options
@click.option("--count", "count_fields", multiple=True, metavar="FIELD",
              help="count matching events per capture and value of FIELD (repeatable, or A,B).")
@common.tz_option
@click.option("--workers", type=click.IntRange(min=1), default=2, show_default=True,
              help="worker processes of the local cluster.")
@click.option("--scheduler", metavar="ADDRESS", help="use a running Dask cluster (tcp://host:8786) instead; "
                                                      "its workers must see the captures at the same paths.")
@click.option("--events-per-partition", "per_partition", type=click.IntRange(min=1), default=1_000_000,
              show_default=True, help="events of one task: larger captures are split, smaller ones grouped.")
@click.option("--strict", is_flag=True, help="fail on the first capture that cannot be read, instead of "
                                             "reporting it in its row.")
@common.format_option(common.ROW_FORMATS, help="table (default on a terminal), csv, or jsonl (default "
                                              "when piped).")
@common.quiet_option
def fleet(logs: tuple[str, ...], filter_json: Optional[str], include: tuple, exclude: tuple, filter_files: tuple,
          count_fields: tuple[str, ...], tz: str, workers: int, scheduler: Optional[str], per_partition: int,
          strict: bool, fmt: Optional[str], quiet: bool) -> None:
    """Which captures hold matching events, and counts per capture.

    LOG may be a file, a folder (its .pml files) or a glob pattern. A
    zone name in --tz becomes, for each capture, the offset it had at that
    capture's start.

    Sigma rules over many captures: quarvex fleet hunt LOG... --rules PATH
    (see 'quarvex fleet hunt --help').
    """
    paths = common.capture_paths(logs, argument="LOG")
    try:
        fields = canonical_fields(common.parse_fields(count_fields), argument="--count")[1:]
    except (ValueError, TypeError) as err:
        common.fail(str(err))
    if "stacktrace" in fields:
        common.fail("--count: stack traces are lists of addresses, not values to count")
    try:
        # Rules with times need one offset; a zone name takes the one it has now.
        offset = times.parse_tz(tz)
    except ValueError as err:
        common.fail(f"--tz: {common.one_line(str(err))}")
    where = common.build_where(filter_json, include, exclude, offset, filter_files)
    fmt = (fmt or common.default_row_format()).lower()

    from ..captures import CaptureReadError
    from ..dask import read_pml

    try:
        # Plan (and check the filter) before a cluster is started for nothing.
        read_pml(paths, fields=fields, where=where, tz=tz, events_per_partition=per_partition, strict=strict)
    except (ValueError, TypeError, ImportError, CaptureReadError) as err:
        common.fail(str(err))
    client, cluster = _connect(scheduler, workers)
    try:
        columns, rows = fleet_rows(paths, where, fields, tz, per_partition, strict, client, quiet)
    except CaptureReadError as err:
        common.fail(str(err))
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    common.emit_rows(rows, columns, fmt)


@click.command("hunt")
@click.argument("logs", metavar="LOG...", nargs=-1, required=True)
@hunt_cli.rules_option
@hunt_cli.level_option
@hunt_cli.fail_on_match_option
@click.option("--workers", type=click.IntRange(min=1), default=2, show_default=True,
              help="worker processes of the local cluster.")
@click.option("--scheduler", metavar="ADDRESS", help="use a running Dask cluster (tcp://host:8786) instead; "
                                                      "its workers must see the captures at the same paths.")
@common.format_option(common.ROW_FORMATS, help="table (default on a terminal: one block per rule, most severe "
                                              "first), csv, or jsonl (default when piped).")
@common.quiet_option
def fleet_hunt(logs: tuple[str, ...], rule_paths: tuple[str, ...], level: Optional[str], fail_on_match: bool,
               workers: int, scheduler: Optional[str], fmt: Optional[str], quiet: bool) -> int:
    """Run Sigma rules over many captures on a Dask cluster.

    As `quarvex hunt`, one task per capture; every row names its
    `capture`. The rules are converted once, here; the workers get them
    converted (they need no pySigma). A capture that cannot be read is
    named on stderr and the others go on.
    """
    from ..hunt import select_rules

    paths = common.capture_paths(logs, argument="LOG")
    rules = hunt_cli.load(rule_paths)
    chosen = select_rules(rules.rules, level.lower() if level else None)
    fmt = (fmt or common.default_row_format()).lower()

    from ..dask import hunt_captures

    client, cluster = _connect(scheduler, workers)
    try:
        with common.progress("Hunting", len(paths), quiet) as tick:
            matches, errors = hunt_captures(paths, chosen, client, on_done=tick)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    for message in errors:
        click.echo(f"{common.PROG}: warning: {common.one_line(message)}", err=True)
    hunt_cli.emit_matches(matches, fmt, True)
    if not quiet:
        click.echo(hunt_cli.summary_line(rules, len(matches), len(paths)), err=True)
    return 1 if fail_on_match and matches else 0

"""`quarvex sql LOG "SELECT ..."`: SQL over a capture with DuckDB. The
selected events are the table `events` (one column per field, typed), the
capture's processes the table `processes`."""

from __future__ import annotations

import datetime
import re
from typing import Any, Iterator, Optional

import click

from .. import times
from ..log import DEFAULT_FIELDS
from ..rules import FIELD_ALIASES
from . import common

# Read for every query; other fields join in when the query names them
# (decoding only what a query can use keeps big captures quick).
BASE_FIELDS = ("event_index", *DEFAULT_FIELDS, "tid", "duration", "category", "event_class")
# Columns the Arrow read offers beyond the reader's own field names.
EXTRA_COLUMNS = common.WRITER_FIELDS


def query_fields(sql: str, extra: tuple[str, ...] = ()) -> list[str]:
    """BASE_FIELDS plus every other known column the query text names."""
    names = set(FIELD_ALIASES.values()) | set(EXTRA_COLUMNS) | set(extra)
    named = [n for n in sorted(names) if re.search(rf"(?<![\w.]){re.escape(n)}(?!\w)", sql, re.IGNORECASE)
             or re.search(rf"\.{re.escape(n)}(?!\w)", sql, re.IGNORECASE)]
    return list(dict.fromkeys([*BASE_FIELDS, *named]))


def _duckdb() -> Any:
    try:
        import duckdb
    except ImportError:
        common.fail("the sql command needs DuckDB: pip install 'quarvex_reader[sql]'")
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        common.fail("the sql command needs pyarrow: pip install 'quarvex_reader[sql]'")
    return duckdb


@click.command("sql")
@common.log_command()
@click.argument("query", metavar="SQL")
@click.option("--fields", "fields", multiple=True, metavar="A,B,...",
              help="columns of `events` (comma-separated); default: the usual columns plus any field "
                   "the query names.")
@common.format_option(common.ROW_FORMATS, help="table (default on a terminal), csv, or jsonl (default "
                                              "when piped).")
def sql(session: common.Session, query: str, fields: tuple[str, ...], fmt: Optional[str]) -> None:
    """Run SQL over the events (table `events`) and processes (`processes`)."""
    duckdb = _duckdb()
    fmt = (fmt or common.default_row_format()).lower()
    log = session.log
    columns = common.parse_fields(fields) or query_fields(query)
    columns = common.check_fields(log, columns, extra=EXTRA_COLUMNS)

    con = duckdb.connect(":memory:")
    interrupted = getattr(duckdb, "InterruptException", ())
    try:
        _run(session, con, duckdb, query, columns, fmt)
    except interrupted:
        # Ctrl-C inside DuckDB comes back as its own error; end as for any Ctrl-C.
        raise KeyboardInterrupt() from None
    finally:
        con.close()


def _run(session: common.Session, con: Any, duckdb: Any, query: str, columns: list[str], fmt: str) -> None:
    import pyarrow as pa

    log = session.log
    con.register("processes", pa.Table.from_pylist(log.processes()))
    total = log.event_count if session.where is None else None
    with session.progress("Loading events", total) as tick:
        stream = pa.RecordBatchReader.from_stream(log.arrow_stream(fields=columns, where=session.where))
        # DuckDB keeps nanoseconds only in a timestamp without zone: the
        # column holds UTC, and results are shown in the --tz zone.
        schema = pa.schema([pa.field(f.name, pa.timestamp("ns")) if pa.types.is_timestamp(f.type) else f
                            for f in stream.schema])
        loaded = pa.RecordBatchReader.from_batches(schema, _counted(stream, schema, tick, total))
        # A table DuckDB holds, so a query may read `events` more than once.
        con.register("events_stream", loaded)
        con.execute("CREATE TEMP TABLE events AS SELECT * FROM events_stream")
        con.unregister("events_stream")
    try:
        relation = con.sql(query)
    except duckdb.Error as err:
        _refuse(duckdb, err)
    if relation is None:  # a statement without rows
        return
    names = list(relation.columns)
    try:
        batches = (relation.to_arrow_reader(10_000) if hasattr(relation, "to_arrow_reader")
                   else relation.fetch_record_batch(10_000))
        common.emit_rows(_rows(batches, names, session.tz_offset_seconds), names, fmt)
    except duckdb.Error as err:  # errors found only while the rows are made
        _refuse(duckdb, err)


def _refuse(duckdb: Any, err: Exception) -> None:
    interrupted = getattr(duckdb, "InterruptException", None)
    if interrupted is not None and isinstance(err, interrupted):
        raise err
    common.fail(f"SQL: {common.one_line(str(err))}")


def _counted(stream: Any, schema: Any, tick: common.ProgressCallback, total: Optional[int]) -> Iterator[Any]:
    import pyarrow as pa

    done = 0
    for batch in stream:
        done += batch.num_rows
        tick(done, total or 0)
        yield pa.Table.from_batches([batch]).cast(schema).to_batches()[0] if batch.num_rows else \
            pa.RecordBatch.from_pylist([], schema=schema)


def _column_values(column: Any, tz: int) -> list[Any]:
    """A result column as Python values: times in the chosen zone with all
    their digits, durations and intervals in seconds."""
    import pyarrow as pa

    kind = column.type
    if pa.types.is_timestamp(kind):
        ns = column.cast(pa.timestamp("ns", kind.tz)).cast(pa.int64()).to_pylist()
        return [None if v is None else times.format_time(times.EPOCH_AS_FILETIME + v // 100, tz) for v in ns]
    if pa.types.is_duration(kind):
        ns = column.cast(pa.duration("ns")).cast(pa.int64()).to_pylist()
        return [None if v is None else v / 1e9 for v in ns]
    if kind == pa.month_day_nano_interval():
        return [None if v is None else
                (v.days * 86400 + v.nanoseconds / 1e9 if not v.months else f"{v.months} months {v.days} days "
                 f"{v.nanoseconds / 1e9} s") for v in column.to_pylist()]
    return [_value(v, tz) for v in column.to_pylist()]


def _value(value: Any, tz: int) -> Any:
    if isinstance(value, datetime.datetime):
        return times.format_time(value if value.tzinfo else value.replace(tzinfo=datetime.timezone.utc), tz)
    if isinstance(value, datetime.timedelta):
        return value.total_seconds()
    return value


def _rows(batches: Any, names: list[str], tz: int) -> Iterator[dict[str, Any]]:
    for batch in batches:
        columns = [_column_values(batch.column(i), tz) for i in range(batch.num_columns)]
        for values in zip(*columns):
            yield dict(zip(names, values))

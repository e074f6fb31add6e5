"""`quarvex sql LOG "SELECT ..."`: SQL over a capture with DuckDB. The
selected events are the table `events` (one column per field, typed), the
capture's processes the table `processes`."""

from __future__ import annotations

import re
from typing import Any, Iterator, Optional

import click

from ..log import DEFAULT_FIELDS
from ..rules import FIELD_ALIASES
from . import common

# Read for every query; other fields join in when the query names them
# (decoding only what a query can use keeps big captures quick).
BASE_FIELDS = ("event_index", *DEFAULT_FIELDS, "tid", "duration", "category", "event_class")
# Columns the Arrow read offers beyond the reader's own field names.
EXTRA_COLUMNS = ("detail_text",)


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
    import pyarrow as pa

    fmt = (fmt or common.default_row_format()).lower()
    log = session.log
    columns = common.parse_fields(fields) or query_fields(query)
    columns = common.check_fields(log, columns, extra=EXTRA_COLUMNS)

    con = duckdb.connect(":memory:")
    try:
        con.register("processes", pa.Table.from_pylist(log.processes()))
        total = log.event_count if session.where is None else None
        with session.progress("Loading events", total) as tick:
            stream = pa.RecordBatchReader.from_stream(
                log.arrow_stream(fields=columns, where=session.where))
            loaded = pa.RecordBatchReader.from_batches(stream.schema, _counted(stream, tick, total))
            # A table DuckDB holds, so a query may read `events` more than once.
            con.register("events_stream", loaded)
            con.execute("CREATE TEMP TABLE events AS SELECT * FROM events_stream")
            con.unregister("events_stream")
        try:
            result = con.execute(query)
        except duckdb.Error as err:
            common.fail(f"SQL: {common.one_line(str(err))}")
        if result.description is None:
            return
        names = [d[0] for d in result.description]
        common.emit_rows(_rows(result, names), names, fmt)
    finally:
        con.close()


def _counted(stream: Any, tick: common.ProgressCallback, total: Optional[int]) -> Iterator[Any]:
    done = 0
    for batch in stream:
        done += batch.num_rows
        tick(done, total or 0)
        yield batch


def _rows(result: Any, names: list[str]) -> Iterator[dict[str, Any]]:
    while True:
        chunk = result.fetchmany(10_000)
        if not chunk:
            return
        for values in chunk:
            yield dict(zip(names, values))

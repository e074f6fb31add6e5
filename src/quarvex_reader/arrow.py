"""Typed columns of a log for Arrow consumers: pyarrow, pandas, Polars, DuckDB.

`column_stream()` needs nothing beyond the package: it returns an object with
`__arrow_c_stream__`, which any Arrow-aware library reads without a copy
(``pyarrow.table(stream)``, ``polars.from_arrow(stream)``, DuckDB's
``FROM stream``). `to_arrow`, `to_pandas` and `to_parquet` need the `arrow`
extra (``pip install quarvex_reader[arrow]``).

Columns are named like the fields of `Log.read` and always start with
``event_index``. Types: ``timestamp`` timestamp[ns, UTC]; ``duration``
duration[ns] (null where the capturing tool shows none: pending results);
integers int64; ``virtualized``/``is_64_bit`` bool (``virtualized`` is null
for a stored value that is neither 0 nor 1); texts utf8; ``detail`` the
detail object's JSON text; ``stacktrace`` list<uint64>; ``stack``
list<utf8>, each frame as "module+0xoffset" (a bare "0x..." where no module
holds the address), as `Log.stack` names them. Two extra columns can be chosen: ``detail_text`` (the capturing tool's "Key: value, Key: value"
rendering of the detail) and ``time_of_day`` (its 12-hour "h:mm:ss.fffffff
AM" text in the log's time zone). An event whose record is unusable is a row
with its ``event_index`` and nulls elsewhere; a `QuarvexDamagedEventsWarning`
gives their count once a whole table has been read.
"""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any, Iterable, Optional, Sequence

from . import _zelkor

if TYPE_CHECKING:  # pragma: no cover
    from .log import Log

DEFAULT_CHUNK_SIZE = 65536


def warn_damaged(count: int, stacklevel: int = 3, consequence: Optional[str] = None) -> None:
    """One warning for the rows of unusable events an operation produced (or,
    with `consequence`, for what else became of them)."""
    if count:
        from .log import QuarvexDamagedEventsWarning
        warning = QuarvexDamagedEventsWarning(count) if consequence is None else \
            QuarvexDamagedEventsWarning(count, consequence)
        warnings.warn(warning, stacklevel=stacklevel)


def require(module: str) -> Any:
    """Import an optional library, or say which extra brings it."""
    import importlib
    try:
        return importlib.import_module(module)
    except ImportError as err:
        top = module.split(".")[0]
        raise ImportError(f"{top} is needed for this; install it with: pip install quarvex_reader[arrow]") from err


def _check_chunk_size(chunk_size: Any) -> int:
    if isinstance(chunk_size, bool) or not isinstance(chunk_size, int):
        raise TypeError(f"chunk_size must be an int, not {type(chunk_size).__name__}")
    if chunk_size <= 0:
        raise ValueError(f"chunk_size must be positive, not {chunk_size}")
    return chunk_size


def select_indices(log: "Log", where: Any = None, indices: Optional[Iterable[int]] = None) -> Optional[list[int]]:
    """The events a selection names: None for every event, else a list in
    the order given (a filter keeps, of the given indices, those it accepts)."""
    if indices is not None:
        if isinstance(indices, (str, bytes)):
            raise TypeError("indices must be an iterable of event indices, not a string")
        try:
            chosen = list(indices)
        except TypeError:
            raise TypeError(f"indices must be an iterable of event indices, not {type(indices).__name__}") from None
        for index in chosen:
            if isinstance(index, bool) or not isinstance(index, int):
                raise TypeError(f"indices must hold ints, found {type(index).__name__}: {index!r}")
    else:
        chosen = None
    if where is None:
        return chosen
    matches = log.filter(where)
    if chosen is None:
        return matches
    accepted = set(matches)
    return [index for index in chosen if index in accepted]


def column_stream(log: "Log", fields: Optional[Sequence[str]] = None, where: Any = None,
                  indices: Optional[Iterable[int]] = None, chunk_size: int = DEFAULT_CHUNK_SIZE,
                  num_threads: int = 0, hour24: bool = False,
                  decimal_separator: str = ".") -> "_zelkor.ColumnStream":
    from .log import DEFAULT_FIELDS, _check_fields
    names = list(DEFAULT_FIELDS) if fields is None else _check_fields(fields)
    selection = select_indices(log, where, indices)
    return _zelkor.read_columns(log._core(), names, selection, log.tz_offset_seconds,
                                _check_chunk_size(chunk_size), num_threads, log._cancel,
                                hour24=hour24, decimal_separator=decimal_separator)


def read_batches(stream: "_zelkor.ColumnStream") -> Any:
    """The stream as a pyarrow.RecordBatchReader whose batches come one at a
    time into Python code, so Ctrl-C is seen between them, and whose
    cancellation by Log.cancel() raises Cancelled."""
    pa = require("pyarrow")
    from .log import Cancelled
    reader = pa.RecordBatchReader.from_stream(stream)

    def batches():
        while True:
            try:
                batch = reader.read_next_batch()
            except StopIteration:
                return
            except OSError:
                if stream.cancelled:
                    raise Cancelled("Operation cancelled") from None
                raise
            yield batch

    return pa.RecordBatchReader.from_batches(reader.schema, batches())


def to_arrow(log: "Log", fields: Optional[Sequence[str]] = None, where: Any = None,
             indices: Optional[Iterable[int]] = None, chunk_size: int = DEFAULT_CHUNK_SIZE) -> Any:
    pa = require("pyarrow")
    stream = column_stream(log, fields, where, indices, chunk_size)
    reader = read_batches(stream)
    table = pa.Table.from_batches(list(reader), schema=reader.schema)
    warn_damaged(stream.damaged)
    return table


def to_pandas(log: "Log", fields: Optional[Sequence[str]] = None, where: Any = None,
              indices: Optional[Iterable[int]] = None, chunk_size: int = DEFAULT_CHUNK_SIZE) -> Any:
    require("pandas")
    return to_arrow(log, fields, where, indices, chunk_size).to_pandas()


def to_parquet(log: "Log", path: Any, fields: Optional[Sequence[str]] = None, where: Any = None,
               indices: Optional[Iterable[int]] = None, chunk_size: int = DEFAULT_CHUNK_SIZE) -> int:
    """Write the selection to a Parquet file (a chunk at a time); the number of rows."""
    from .export import write_export
    result = write_export(log, path, "parquet", fields=fields, where=where, indices=indices,
                          chunk_size=chunk_size)
    return result.rows

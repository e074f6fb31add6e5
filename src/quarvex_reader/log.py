"""The friendly layer over the native reader: one open log.

`Log` adds what a Python caller expects on top of `QuarvexReaderCore` (which
keeps exactly its own members): OS errors that name the file, the time zone
set once, arguments checked where they are given, batched iteration.
"""

from __future__ import annotations

import errno
import os
import stat
import warnings
from os import PathLike
from typing import Any, Iterable, Iterator, NoReturn, Optional, Sequence, Union

from . import _zelkor, analysis
from ._zelkor import QuarvexReaderCore

#: Raised by a call that `Log.cancel()` stopped while it ran.
Cancelled = _zelkor.Cancelled
Cancelled.__module__ = __name__

#: Raised by a call on a capture that lost bytes since it was opened (cut
#: while it was read, by a copy, rotation or sync): what the call read of
#: the lost part was zeros, not events. A `RuntimeError`; the log stays
#: unusable until it is opened again.
CaptureChanged = _zelkor.CaptureChanged
CaptureChanged.__module__ = __name__


class QuarvexDamagedEventsWarning(UserWarning):
    """Some events could not be read (their record lies outside the file):
    their rows hold only the event index. `damaged` is how many."""

    def __init__(self, damaged: int, consequence: str = "their rows hold only event_index") -> None:
        super().__init__(f"{damaged} damaged event{'s' if damaged != 1 else ''} could not be read; "
                         f"{consequence}")
        self.damaged = damaged

# The columns a user of the capturing tool sees first.
DEFAULT_FIELDS: tuple[str, ...] = (
    "timestamp", "process_name", "pid", "operation", "path", "result", "detail",
)

PathArg = Union[str, bytes, "PathLike[str]", "PathLike[bytes]"]


def _fspath(path: PathArg) -> Union[str, bytes]:
    if isinstance(path, (str, bytes, PathLike)):
        return os.fspath(path)
    raise TypeError(f"path must be a str, bytes or os.PathLike object, not {type(path).__name__}")


def _check_openable(path: Union[str, bytes]) -> None:
    """Raise the OSError a person can act on (with the path) before the
    native reader is built: missing file, directory, no read permission."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, "No such file", path) from None
    except OSError as err:
        raise type(err)(err.errno, err.strerror, path) from None
    if stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, "Is a directory, not a log file", path)
    if not os.access(path, os.R_OK):
        raise PermissionError(errno.EACCES, "Permission denied", path)


_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


def _check_tz(tz_offset_seconds: Any) -> int:
    if isinstance(tz_offset_seconds, bool) or not isinstance(tz_offset_seconds, int):
        raise TypeError(
            f"tz_offset_seconds must be an int (seconds east of UTC), not {type(tz_offset_seconds).__name__}")
    # The native reader takes a 32-bit number; beyond it the binding's own
    # conversion error would reach the caller on the first read.
    if not _INT32_MIN <= tz_offset_seconds <= _INT32_MAX:
        raise ValueError(f"tz_offset_seconds must be within a 32-bit integer's range, not {tz_offset_seconds}")
    return tz_offset_seconds


def _check_threads(num_threads: Any) -> int:
    if isinstance(num_threads, bool) or not isinstance(num_threads, int):
        raise TypeError(f"num_threads must be an int (0: one per core), not {type(num_threads).__name__}")
    if not _INT32_MIN <= num_threads <= _INT32_MAX:
        raise ValueError(f"num_threads must be within a 32-bit integer's range, not {num_threads}")
    return num_threads


def _warn_damaged(damaged: int, stacklevel: int) -> None:
    if damaged:
        warnings.warn(QuarvexDamagedEventsWarning(damaged), stacklevel=stacklevel + 1)


def _closed() -> NoReturn:
    raise ValueError("I/O operation on a closed log")


def _check_fields(fields: Any, argument: str = "fields") -> list[str]:
    if isinstance(fields, (str, bytes)):
        raise TypeError(f"{argument} must be a list of field names, not a single string ({fields!r}); "
                        f"write [{fields!r}]")
    try:
        names = list(fields)
    except TypeError:
        raise TypeError(f"{argument} must be a list of field names, not {type(fields).__name__}") from None
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"{argument} must hold field names (str), found {type(name).__name__}: {name!r}")
    return names


class Log:
    """One open PML log.

    tz_offset_seconds: seconds east of UTC used for every time text this
    object produces and for the times in filters (0 shows UTC).
    recover: also open a capture that was cut short or whose offsets or
    tables are damaged, finding its events by walking the records; what the
    walk found is in `recovery`.
    """

    def __init__(self, path: PathArg, tz_offset_seconds: int = 0, recover: bool = False) -> None:
        self.path = _fspath(path)
        self.tz_offset_seconds = _check_tz(tz_offset_seconds)
        self._closed = True  # until the native reader exists
        self._cancel = _zelkor.CancelToken()
        self._cancels = 0  # requests so far, for iterations that span many calls
        _check_openable(self.path)
        self.core = analysis.open_recovered(self.path) if recover else QuarvexReaderCore(self.path)
        self._closed = False
        # False: filters and counts always scan the capture, never its index (quarvex_reader.index)
        self.use_index = True
        # events_found, stop_offset, stop_reason, missing_tables, ... (None
        # unless opened with recover=True)
        self.recovery: Optional[dict[str, Any]] = analysis.recovery_report(self.core)

    # -- lifetime --------------------------------------------------------
    def close(self) -> None:
        """Close the log; waits for calls still running on other threads
        (use cancel() first to stop them)."""
        self._closed = True
        self.core.close()

    @property
    def closed(self) -> bool:
        return self._closed

    def cancel(self) -> None:
        """Stop the filters and reads running on this log in other threads:
        each raises `Cancelled` within a fraction of a second. Calls started
        afterwards run normally. Safe from any thread."""
        self._cancels += 1
        self._cancel.cancel()

    def _core(self) -> QuarvexReaderCore:
        if self._closed:
            _closed()
        return self.core

    def _read(self, indices: list[int], fields: list[str]) -> tuple[list[dict[str, Any]], int]:
        """Rows of indices and how many of them are damaged: a damaged event
        (its record lies outside the file) is a row of its event_index and
        None values, so that one bad offset never costs the other events.
        The "stack" field (frames named by module) is made in the same
        native call."""
        return _zelkor.read_events_lenient(self._core(), indices, fields, self.tz_offset_seconds, self._cancel)

    def __enter__(self) -> "Log":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __len__(self) -> int:
        return self._core().event_count

    def __repr__(self) -> str:
        if self._closed:
            return f"<quarvex_reader.Log {self.path!r} closed>"
        return f"<quarvex_reader.Log {self.path!r} events={self.core.event_count}>"

    # -- whole-log facts --------------------------------------------------
    @property
    def event_count(self) -> int:
        return self._core().event_count

    def system_details(self) -> dict[str, str]:
        return self._core().system_details()

    def processes(self) -> list[dict[str, Any]]:
        """Every process of the capture, by ascending process index."""
        return self._core().processes(self.tz_offset_seconds)

    def process_modules(self, process_index: int) -> list[dict[str, Any]]:
        return self._core().process_modules(process_index)

    # -- events -----------------------------------------------------------
    def filter(self, tree: Any = None, num_threads: int = 0, *, include: Iterable[Any] = (),
               exclude: Iterable[Any] = (), filter_files: Iterable[Any] = (), as_array: bool = False) -> Any:
        """Ascending indices of the events that match a filter tree (None: all)
        and the capturing tool's rules: `include`/`exclude` (field, relation,
        value) and the rules of `filter_files` (.PMF/.PMC paths, or "default"),
        combined as rules.build_filter combines them. Leaves may also
        compare strictly, [field, "<", value] and [field, ">", value].
        A list of ints, or with as_array=True an array.array of 4-byte
        unsigned items ('I'), without a Python object per index.
        Ctrl-C and cancel() stop a long scan."""
        if not isinstance(as_array, bool):
            raise TypeError(f"as_array must be a bool, not {type(as_array).__name__}")
        if include or exclude or filter_files:
            from .rules import build_filter, capture_dates
            tree = build_filter(include, exclude, tree, self.tz_offset_seconds, filter_files=filter_files,
                                dates=lambda: capture_dates(self))
        if tree is not None:
            from .rules import strict_comparisons  # "<" and ">" leaves, in the native operators
            tree = strict_comparisons(tree)
        threads = _check_threads(num_threads)
        from . import index  # the capture's index answers when it is there and fresh
        hits = index.filter(self, tree, threads, as_array=as_array)
        if hits is not None:
            return hits
        scan = _zelkor.filter_events_array if as_array else _zelkor.filter_events
        return scan(self._core(), tree, self.tz_offset_seconds, threads, self._cancel)

    def read(self, indices: Iterable[int], fields: Sequence[str] = DEFAULT_FIELDS) -> list[dict[str, Any]]:
        """One dict per index, in the order given. Damaged events give rows
        of their event_index and None values, with a
        QuarvexDamagedEventsWarning."""
        self._core()  # closed is told before the indices are consumed
        rows, damaged = self._read(list(indices), _check_fields(fields))
        _warn_damaged(damaged, stacklevel=2)
        return rows
    # -- analysis (analysis.py) --------------------------------------------
    def count(self, fields: Any, where: Any = None, indices: Optional[Iterable[int]] = None) -> list[dict[str, Any]]:
        """Each distinct value (or combination) of the fields among the
        selected events with its "count", most frequent first."""
        from . import index  # by the capture's index when it is there and fresh
        return index.count(self, fields, where, indices)

    def summary(self, kind: str, where: Any = None, indices: Optional[Iterable[int]] = None) -> list[dict[str, Any]]:
        """The file, registry, network or process summary, largest total first."""
        return analysis.summary(self, kind, where, indices)

    def summary_arrow(self, kind: str, where: Any = None, indices: Optional[Iterable[int]] = None) -> Any:
        """The summary as an Arrow stream source (__arrow_c_stream__) whose
        columns are the rows' keys, typed. See analysis.summary_arrow."""
        return analysis.summary_arrow(self, kind, where, indices)

    def stack(self, event_index: int) -> list[dict[str, Any]]:
        """One event's stack frames with the modules that hold them."""
        return analysis.stack(self, event_index)

    def diff(self, other: "Log", noise: Any = "default") -> dict[str, Any]:
        """What this capture and `other` did that the other did not, by
        category, normalised and without noise ("default", "none", a noise
        list's path or a NoiseList). See quarvex_reader.diff."""
        from . import diff
        return diff.diff(self, other, noise)

    def report(self, where: Any = None, noise: Any = None) -> dict[str, Any]:
        """What each process did (started, files, registry, network, images)
        and the cross references between processes, as the JSON schema of
        quarvex_reader.report; `noise` (a noise.NoiseList) drops the items it
        hides. A QuarvexDamagedEventsWarning counts unreadable events."""
        from .report import build
        result, damaged = build(self, where, noise=noise)
        if damaged:
            warnings.warn(QuarvexDamagedEventsWarning(damaged, "left out of the report"), stacklevel=2)
        return result

    def process_tree(self) -> list[Any]:
        """The roots of the process tree (process_tree.ProcessNode), each
        process under the one that started it."""
        from .process_tree import build_process_tree
        return build_process_tree(self.processes(), self.tz_offset_seconds)

    def events(
        self,
        indices: Optional[Iterable[int]] = None,
        fields: Sequence[str] = DEFAULT_FIELDS,
        batch_size: int = 10_000,
    ) -> Iterator[dict[str, Any]]:
        """Iterate over events (all of them by default) in batches, so that a
        huge selection never has to be held in memory at once."""
        if batch_size <= 0:
            raise ValueError("batch_size must be positive")
        fields = _check_fields(fields)
        source = range(self._core().event_count) if indices is None else indices
        # One warning for the whole iteration (also when it is left early),
        # not one per batch.
        damaged = 0
        # A cancel() between two batches stops the iteration as well as one
        # that comes during a batch's native read.
        cancels_at_start = self._cancels
        try:
            batch: list[int] = []
            for index in source:
                batch.append(index)
                if len(batch) == batch_size:
                    if self._cancels != cancels_at_start:
                        raise Cancelled("Operation cancelled")
                    rows, bad = self._read(batch, fields)
                    damaged += bad
                    yield from rows
                    batch = []
            if batch:
                rows, bad = self._read(batch, fields)
                damaged += bad
                yield from rows
        finally:
            _warn_damaged(damaged, stacklevel=3)


    # -- columns and exports (quarvex_reader.arrow) -------------------------
    def arrow_stream(self, fields: Optional[Sequence[str]] = None, where: Any = None,
                     indices: Optional[Iterable[int]] = None, chunk_size: int = 65536) -> Any:
        """Typed columns of the selection as an Arrow stream source
        (__arrow_c_stream__), without pyarrow. See quarvex_reader.arrow."""
        from .arrow import column_stream
        return column_stream(self, fields, where, indices, chunk_size)

    def to_arrow(self, fields: Optional[Sequence[str]] = None, where: Any = None,
                 indices: Optional[Iterable[int]] = None, chunk_size: int = 65536) -> Any:
        """A pyarrow.Table of the selection (the `arrow` extra)."""
        from .arrow import to_arrow
        return to_arrow(self, fields, where, indices, chunk_size)

    def to_pandas(self, fields: Optional[Sequence[str]] = None, where: Any = None,
                  indices: Optional[Iterable[int]] = None, chunk_size: int = 65536) -> Any:
        """A pandas.DataFrame of the selection (the `arrow` extra)."""
        from .arrow import to_pandas
        return to_pandas(self, fields, where, indices, chunk_size)

    def sysmon(self, where: Any = None, indices: Optional[Iterable[int]] = None, *,
               user_sids: Optional[dict[str, str]] = None, chunk_size: int = 65536) -> Any:
        """The Sysmon-style view of the selection as a pyarrow.Table: one row
        per process creation, registry change, file event, image load and
        network connection, with Sysmon's field names (the `arrow` extra).
        `user_sids` maps user names to SIDs for HKU\\<SID> key paths. See
        quarvex_reader.sysmon."""
        from .sysmon import to_arrow
        return to_arrow(self, where, indices, user_sids=user_sids, chunk_size=chunk_size)

    def hunt(self, rules: Any, level: Optional[str] = None) -> list[dict[str, Any]]:
        """The matches of Sigma rules (paths or a hunt.RuleSet) over the Sysmon-style view (the `hunt` extra)."""
        from .hunt import hunt
        return hunt(self, rules, level)

    def to_parquet(self, path: Any, fields: Optional[Sequence[str]] = None, where: Any = None,
                   indices: Optional[Iterable[int]] = None, chunk_size: int = 65536) -> int:
        """Write the selection to a Parquet file; the number of rows (the `arrow` extra)."""
        from .arrow import to_parquet
        return to_parquet(self, path, fields, where, indices, chunk_size)


def open_log(path: PathArg, tz_offset_seconds: int = 0, recover: bool = False) -> Log:
    """Open a PML log; use it as a context manager to close it. With
    recover=True a capture cut short or with damaged offsets or tables is
    read as far as its records are whole."""
    return Log(path, tz_offset_seconds, recover=recover)

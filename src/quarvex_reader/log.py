"""The friendly layer over the native reader: one open log.

`Log` adds what a Python caller expects on top of `QuarvexReaderCore` (which
keeps exactly its own members): OS errors that name the file, the time zone
set once, arguments checked where they are given, batched iteration.
"""

from __future__ import annotations

import errno
import os
import stat
from os import PathLike
from typing import Any, Iterable, Iterator, Optional, Sequence, Union

from . import analysis
from ._zelkor import QuarvexReaderCore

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


def _check_tz(tz_offset_seconds: Any) -> int:
    if isinstance(tz_offset_seconds, bool) or not isinstance(tz_offset_seconds, int):
        raise TypeError(
            f"tz_offset_seconds must be an int (seconds east of UTC), not {type(tz_offset_seconds).__name__}")
    return tz_offset_seconds


def _check_fields(fields: Any) -> list[str]:
    if isinstance(fields, (str, bytes)):
        raise TypeError(f"fields must be a list of field names, not a single string ({fields!r}); "
                        f"write [{fields!r}]")
    try:
        names = list(fields)
    except TypeError:
        raise TypeError(f"fields must be a list of field names, not {type(fields).__name__}") from None
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"fields must hold field names (str), found {type(name).__name__}: {name!r}")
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
        _check_openable(self.path)
        self.core = analysis.open_recovered(self.path) if recover else QuarvexReaderCore(self.path)
        # events_found, stop_offset, stop_reason, missing_tables, ... (None
        # unless opened with recover=True)
        self.recovery: Optional[dict[str, Any]] = analysis.recovery_report(self.core)

    # -- lifetime --------------------------------------------------------
    def close(self) -> None:
        self.core.close()

    def __enter__(self) -> "Log":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __len__(self) -> int:
        return self.core.event_count

    def __repr__(self) -> str:
        return f"<quarvex_reader.Log {self.path!r} events={self.core.event_count}>"

    # -- whole-log facts --------------------------------------------------
    @property
    def event_count(self) -> int:
        return self.core.event_count

    def system_details(self) -> dict[str, str]:
        return self.core.system_details()

    def processes(self) -> list[dict[str, Any]]:
        """Every process of the capture, by ascending process index."""
        return self.core.processes(self.tz_offset_seconds)

    def process_modules(self, process_index: int) -> list[dict[str, Any]]:
        return self.core.process_modules(process_index)

    # -- events -----------------------------------------------------------
    def filter(self, tree: Any = None, num_threads: int = 0) -> list[int]:
        """Ascending indices of the events that match a filter tree (None: all)."""
        return self.core.filter_events(tree, self.tz_offset_seconds, num_threads)

    def read(self, indices: Iterable[int], fields: Sequence[str] = DEFAULT_FIELDS) -> list[dict[str, Any]]:
        """One dict per index, in the order given. The field "stack" gives
        the stack frames as texts such as "ntdll.dll+0x1234"."""
        return self._read_batch(list(indices), _check_fields(fields))

    def _read_batch(self, indices: list[int], fields: list[str]) -> list[dict[str, Any]]:
        if analysis.wants_stack(fields):
            return analysis.read_with_stack(self, indices, fields)
        return self.core.read_events_batch(indices, fields, self.tz_offset_seconds)

    # -- analysis (analysis.py) --------------------------------------------
    def count(self, fields: Any, where: Any = None, indices: Optional[Iterable[int]] = None) -> list[dict[str, Any]]:
        """Each distinct value (or combination) of the fields among the
        selected events with its "count", most frequent first."""
        return analysis.count(self, fields, where, indices)

    def summary(self, kind: str, where: Any = None, indices: Optional[Iterable[int]] = None) -> list[dict[str, Any]]:
        """The file, registry, network or process summary, largest total first."""
        return analysis.summary(self, kind, where, indices)

    def stack(self, event_index: int) -> list[dict[str, Any]]:
        """One event's stack frames with the modules that hold them."""
        return analysis.stack(self, event_index)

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
        source = range(self.core.event_count) if indices is None else indices
        batch: list[int] = []
        for index in source:
            batch.append(index)
            if len(batch) == batch_size:
                yield from self._read_batch(batch, fields)
                batch = []
        if batch:
            yield from self._read_batch(batch, fields)


def open_log(path: PathArg, tz_offset_seconds: int = 0, recover: bool = False) -> Log:
    """Open a PML log; use it as a context manager to close it. With
    recover=True a capture cut short or with damaged offsets or tables is
    read as far as its records are whole."""
    return Log(path, tz_offset_seconds, recover=recover)

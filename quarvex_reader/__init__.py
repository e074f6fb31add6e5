"""Read Process Monitor PML logs without Windows.

    import quarvex_reader

    with quarvex_reader.open_log("capture.pml") as log:
        print(log.event_count, log.system_details())
        hits = log.filter({"AND": [["process_name", "regex", "^cmd\\.exe$"],
                                   ["operation", "regex", "^CreateFile$"]]})
        for event in log.events(hits, ["timestamp", "operation", "path", "result"]):
            print(event)

`Log` is a thin, documented layer over the native `QuarvexReaderCore` (which
stays available, unchanged, for callers that want the raw interface).
"""

from __future__ import annotations

from os import PathLike
from typing import Any, Iterable, Iterator, Optional, Sequence, Union

from ._zelkor import QuarvexReaderCore

__all__ = ["QuarvexReaderCore", "Log", "open_log", "DEFAULT_FIELDS"]

# The columns a user of the capturing tool sees first.
DEFAULT_FIELDS: tuple[str, ...] = (
    "timestamp", "process_name", "pid", "operation", "path", "result", "detail",
)

PathArg = Union[str, bytes, "PathLike[str]", "PathLike[bytes]"]


def _fspath(path: PathArg) -> Union[str, bytes]:
    return path.__fspath__() if isinstance(path, PathLike) else path


class Log:
    """One open PML log.

    tz_offset_seconds: seconds east of UTC used for every time text this
    object produces and for the times in filters (0 shows UTC).
    """

    def __init__(self, path: PathArg, tz_offset_seconds: int = 0) -> None:
        self.path = _fspath(path)
        self.tz_offset_seconds = tz_offset_seconds
        self.core = QuarvexReaderCore(self.path)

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
        """One dict per index, in the order given."""
        return self.core.read_events_batch(list(indices), list(fields), self.tz_offset_seconds)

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
        fields = list(fields)
        source = range(self.core.event_count) if indices is None else indices
        batch: list[int] = []
        for index in source:
            batch.append(index)
            if len(batch) == batch_size:
                yield from self.core.read_events_batch(batch, fields, self.tz_offset_seconds)
                batch = []
        if batch:
            yield from self.core.read_events_batch(batch, fields, self.tz_offset_seconds)


def open_log(path: PathArg, tz_offset_seconds: int = 0) -> Log:
    """Open a PML log; use it as a context manager to close it."""
    return Log(path, tz_offset_seconds)

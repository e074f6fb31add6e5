"""Read Process Monitor PML logs without Windows.

    import quarvex_reader
    with quarvex_reader.open_log("capture.pml") as log:
        print(log.event_count)
"""

from __future__ import annotations

from os import PathLike
from typing import Union

from ._zelkor import QuarvexReaderCore

__all__ = ["QuarvexReaderCore", "open_log"]


def open_log(path: Union[str, bytes, PathLike]) -> QuarvexReaderCore:
    """Open a PML log; the reader is also a context manager that closes it."""
    if isinstance(path, PathLike):
        path = path.__fspath__()
    return QuarvexReaderCore(path)


def _enter(self: QuarvexReaderCore) -> QuarvexReaderCore:
    return self


def _exit(self: QuarvexReaderCore, *exc_info) -> None:
    self.close()


# The native class stays thin; the context-manager protocol is plain Python.
QuarvexReaderCore.__enter__ = _enter  # type: ignore[attr-defined]
QuarvexReaderCore.__exit__ = _exit  # type: ignore[attr-defined]

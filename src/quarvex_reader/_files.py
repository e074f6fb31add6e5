"""Opening a capture's file the one safe way, for every reader of it.

A name ending in .pml may be a named pipe, a device or a socket: an
ordinary open of a pipe waits for a writer forever. The file is opened
without blocking and refused unless it is a regular file, in the words the
native reader uses for the same refusal.
"""

from __future__ import annotations

import os
import stat
from typing import Union

_KINDS = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
)


def not_regular_reason(mode: int) -> str:
    for test, what in _KINDS:
        if test(mode):
            return what
    return "an unknown kind of file"


def open_regular(path: Union[str, bytes]) -> int:
    """A read-only descriptor of the regular file at path. OSError when it
    cannot be opened; IsADirectoryError for a directory; ValueError with
    the native reader's message for any other kind of file."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            if stat.S_ISDIR(mode):
                raise IsADirectoryError(21, "Is a directory", path)
            raise ValueError(f"Cannot open file: {os.fsdecode(path)} ({not_regular_reason(mode)}, "
                             f"not a regular file)")
        os.set_blocking(fd, True)
        return fd
    except BaseException:
        os.close(fd)
        raise

"""Builders of file-system detail blocks: the create, mapping, open, read and
write, lock and fast-I/O operations.

Each builder takes the request and result values by name, places them where
the capture's pointer size puts them (the I/O parameter block, the bytes after
the path, the extra data) and returns an `FsDetail`; `.event(...)` turns it
into an `Event` for `PmlLog.add_event`:

    d = create_file(pvoid=8, disposition=Disposition.OPEN,
                    share_access=Share.READ | Share.WRITE)
    log.add_event(d.event(process_index=p.process_index))

`fs_detail` and `io_block` are the generic pieces for builders of other
operations.
"""

from __future__ import annotations

import enum
import struct
from dataclasses import dataclass, replace
from typing import Iterable, Optional, Union

from . import EC_FILE_SYSTEM, Event
from .details import fs_details, fs_io_block_size

__all__ = [
    "FsOp",
    "Disposition",
    "OpenResult",
    "Share",
    "CreateOption",
    "Attribute",
    "Access",
    "SyncType",
    "PageProtection",
    "IoFlag",
    "Priority",
    "LockSubOp",
    "FsDetail",
    "io_block",
    "fs_detail",
    "sid",
    "create_file",
    "create_file_mapping",
    "network_open_info",
    "query_open",
    "read_write",
    "lock_unlock",
    "mdl_complete",
    "check_if_possible",
    "acquire_mod_write",
]

DEFAULT_PATH = "C:\\Users\\alice\\report.txt"


class FsOp(enum.IntEnum):
    """File-system operation codes."""

    FASTIO_MDL_WRITE_COMPLETE = 2
    WRITE_FILE2 = 3
    FASTIO_MDL_READ_COMPLETE = 4
    READ_FILE2 = 5
    QUERY_OPEN = 6
    FASTIO_CHECK_IF_POSSIBLE = 7
    FASTIO_ACQUIRE_FOR_MOD_WRITE = 17
    CREATE_FILE_MAPPING = 19
    CREATE_FILE = 20
    READ_FILE = 23
    WRITE_FILE = 24
    QUERY_INFORMATION_FILE = 25
    SET_INFORMATION_FILE = 26
    FLUSH_BUFFERS_FILE = 29
    QUERY_VOLUME_INFORMATION = 30
    DIRECTORY_CONTROL = 32
    FILE_SYSTEM_CONTROL = 33
    DEVICE_IO_CONTROL = 34
    LOCK_UNLOCK_FILE = 37
    CLOSE_FILE = 38
    QUERY_SECURITY_FILE = 40
    SET_SECURITY_FILE = 41


class Disposition(enum.IntEnum):
    SUPERSEDE = 0
    OPEN = 1
    CREATE = 2
    OPEN_IF = 3
    OVERWRITE = 4
    OVERWRITE_IF = 5


class OpenResult(enum.IntEnum):
    SUPERSEDED = 0
    OPENED = 1
    CREATED = 2
    OVERWRITTEN = 3
    EXISTS = 4
    DOES_NOT_EXIST = 5


class Share(enum.IntFlag):
    READ = 0x1
    WRITE = 0x2
    DELETE = 0x4


class CreateOption(enum.IntFlag):
    DIRECTORY_FILE = 0x1
    WRITE_THROUGH = 0x2
    SEQUENTIAL_ONLY = 0x4
    NO_INTERMEDIATE_BUFFERING = 0x8
    SYNCHRONOUS_IO_ALERT = 0x10
    SYNCHRONOUS_IO_NONALERT = 0x20
    NON_DIRECTORY_FILE = 0x40
    RANDOM_ACCESS = 0x800
    DELETE_ON_CLOSE = 0x1000
    OPEN_BY_FILE_ID = 0x2000
    OPEN_FOR_BACKUP_INTENT = 0x4000
    OPEN_REQUIRING_OPLOCK = 0x10000
    DISALLOW_EXCLUSIVE = 0x20000
    OPEN_REPARSE_POINT = 0x200000


class Attribute(enum.IntFlag):
    READONLY = 0x1
    HIDDEN = 0x2
    SYSTEM = 0x4
    DIRECTORY = 0x10
    ARCHIVE = 0x20
    DEVICE = 0x40
    NORMAL = 0x80
    TEMPORARY = 0x100
    SPARSE_FILE = 0x200
    REPARSE_POINT = 0x400
    COMPRESSED = 0x800
    OFFLINE = 0x1000
    NOT_CONTENT_INDEXED = 0x2000
    ENCRYPTED = 0x4000


class Access(enum.IntFlag):
    """File access rights and the usual composite masks."""

    READ_DATA = 0x1
    WRITE_DATA = 0x2
    APPEND_DATA = 0x4
    READ_ATTRIBUTES = 0x80
    WRITE_ATTRIBUTES = 0x100
    DELETE = 0x10000
    SYNCHRONIZE = 0x100000
    ACCESS_SYSTEM_SECURITY = 0x1000000
    GENERIC_ALL = 0x10000000
    GENERIC_WRITE = 0x40000000
    GENERIC_READ = 0x80000000
    FILE_ALL_ACCESS = 0x1F01FF
    FILE_GENERIC_READ = 0x120089
    FILE_GENERIC_WRITE = 0x120116


class SyncType(enum.IntEnum):
    OTHER = 0
    CREATE_SECTION = 1
    CLOSE_SECTION = 2


class PageProtection(enum.IntFlag):
    NOACCESS = 0x1
    READONLY = 0x2
    READWRITE = 0x4
    WRITECOPY = 0x8
    EXECUTE = 0x10
    EXECUTE_READ = 0x20
    EXECUTE_READWRITE = 0x40
    EXECUTE_WRITECOPY = 0x80
    GUARD = 0x100
    NOCACHE = 0x200


class IoFlag(enum.IntFlag):
    """IRP flags carried in the flags word of a read or write."""

    NOCACHE = 0x1
    PAGING_IO = 0x2
    SYNCHRONOUS_PAGING_IO = 0x40
    WRITE_THROUGH = 0x400000


class Priority(enum.IntEnum):
    NONE = 0
    VERY_LOW = 1
    LOW = 2
    NORMAL = 3
    HIGH = 4
    CRITICAL = 5


class LockSubOp(enum.IntEnum):
    LOCK_FILE = 1
    UNLOCK_FILE_SINGLE = 2
    UNLOCK_FILE_ALL = 3
    UNLOCK_FILE_BY_KEY = 4


@dataclass(frozen=True)
class FsDetail:
    """The detail bytes (and extra data, or None) of one file-system event."""

    operation: int
    details: bytes
    extra: Optional[bytes] = None

    def event(self, **fields) -> Event:
        return Event(event_class=EC_FILE_SYSTEM, operation=int(self.operation), details=self.details,
                     extra_details=self.extra, **fields)

    def cut(self, size: int) -> "FsDetail":
        """The same event with its detail block cut to `size` bytes."""
        return replace(self, details=self.details[:size])

    def with_extra(self, extra: Optional[bytes]) -> "FsDetail":
        return replace(self, extra=extra)


# (offset in the I/O block, struct format, value)
IoField = tuple[int, str, int]


def io_block(pvoid: int, fields: Iterable[IoField] = ()) -> bytes:
    """An I/O parameter block of 5*pvoid+20 zero bytes with `fields` placed in it."""
    block = bytearray(fs_io_block_size(pvoid))
    for offset, fmt, value in fields:
        struct.pack_into(fmt, block, offset, value)
    return bytes(block)


def fs_detail(
    operation: int,
    path: Union[str, bytes] = DEFAULT_PATH,
    *,
    pvoid: int = 8,
    sub_op: int = 0,
    io: Iterable[IoField] = (),
    after_path: bytes = b"",
    extra: Optional[bytes] = None,
    ascii: bool = False,
) -> FsDetail:
    details = fs_details(path, pvoid=pvoid, sub_op=sub_op, io=io_block(pvoid, io), after_path=after_path,
                         ascii=ascii)
    return FsDetail(operation, details, extra)


def _ptr(pvoid: int) -> str:
    return "<Q" if pvoid == 8 else "<I"


def sid(authority: int, *sub_authorities: int, revision: int = 1) -> bytes:
    """A SID in its packed layout: revision, count, 48-bit big-endian
    authority, little-endian 32-bit sub-authorities."""
    return (bytes([revision, len(sub_authorities)]) + authority.to_bytes(6, "big")
            + b"".join(struct.pack("<I", s) for s in sub_authorities))


# Places of the create parameters in the I/O block, by pointer size.
CREATE_FILE_IO = {
    4: {"create_word": 16, "attributes": 20, "share_access": 22, "allocation_size": 36},
    8: {"create_word": 20, "attributes": 28, "share_access": 30, "allocation_size": 52},
}


def create_file(
    path: Union[str, bytes] = DEFAULT_PATH,
    *,
    pvoid: int = 8,
    desired_access: int = 0,
    disposition: int = Disposition.OPEN,
    options: int = 0,
    attributes: int = 0,
    share_access: int = 0,
    allocation_size: int = 0,
    impersonating: bytes = b"",
    sid_length: Optional[int] = None,
    open_result: Optional[int] = None,
) -> FsDetail:
    """CreateFile: the create word (disposition in the top byte, options in
    the low 24 bits), attributes, share access and allocation size in the I/O
    block; desired access and the impersonation SID after the path; the open
    result as extra data."""
    at = CREATE_FILE_IO[pvoid]
    io = [
        (at["create_word"], "<I", (int(disposition) << 24) | (int(options) & 0xFFFFFF)),
        (at["attributes"], "<H", attributes),
        (at["share_access"], "<H", share_access),
        (at["allocation_size"], "<I", allocation_size),
    ]
    n = len(impersonating) if sid_length is None else sid_length
    after = struct.pack("<IB3x", desired_access, n) + impersonating
    extra = None if open_result is None else struct.pack("<I", open_result)
    return fs_detail(FsOp.CREATE_FILE, path, pvoid=pvoid, io=io, after_path=after, extra=extra)


def create_file_mapping(
    path: Union[str, bytes] = DEFAULT_PATH, *, pvoid: int = 8, sync_type: int = 0, page_protection: int = 0
) -> FsDetail:
    io = [(12, "<I", sync_type), (20, "<I", page_protection)]
    return fs_detail(FsOp.CREATE_FILE_MAPPING, path, pvoid=pvoid, io=io)


def network_open_info(
    *,
    creation_time: int = 0,
    last_access_time: int = 0,
    last_write_time: int = 0,
    change_time: int = 0,
    allocation_size: int = 0,
    end_of_file: int = 0,
    attributes: int = 0,
) -> bytes:
    """The 52-byte network-open information record (four FILETIMEs, two sizes, attributes)."""
    return struct.pack("<6QI", creation_time, last_access_time, last_write_time, change_time,
                       allocation_size, end_of_file, attributes)


def query_open(path: Union[str, bytes] = DEFAULT_PATH, *, pvoid: int = 8, info: Optional[bytes] = None,
               **fields) -> FsDetail:
    """QueryOpen with a network-open record built from `fields`, or `info` as it is."""
    extra = network_open_info(**fields) if info is None else info
    return fs_detail(FsOp.QUERY_OPEN, path, pvoid=pvoid, extra=extra)


def read_write(
    operation: int = FsOp.READ_FILE,
    path: Union[str, bytes] = DEFAULT_PATH,
    *,
    pvoid: int = 8,
    offset: int = 0,
    length: int = 0,
    io_flags: int = 0,
    priority: int = 0,
    flags_word: Optional[int] = None,
    transferred: Optional[int] = None,
) -> FsDetail:
    """A read or write: the flags word (I/O flags, priority in bits 17-19),
    the requested length and the byte offset; the transferred length as extra data."""
    word = (int(io_flags) | (int(priority) << 17)) if flags_word is None else flags_word
    io = [(4, "<I", word), (12, "<I", length), (28 if pvoid == 8 else 20, "<q", offset)]
    extra = None if transferred is None else struct.pack("<I", transferred)
    return fs_detail(operation, path, pvoid=pvoid, io=io, extra=extra)


def lock_unlock(
    path: Union[str, bytes] = DEFAULT_PATH,
    *,
    pvoid: int = 8,
    sub_op: int = LockSubOp.LOCK_FILE,
    offset: int = 0,
    length: int = 0,
    exclusive: bool = False,
    fail_immediately: bool = False,
) -> FsDetail:
    """LockUnlockFile: byte offset at 3P+4, the two flags at 4P+12 and 4P+13
    of the I/O block; the length after the path."""
    io = [(3 * pvoid + 4, "<q", offset), (4 * pvoid + 12, "<B", int(fail_immediately)),
          (4 * pvoid + 13, "<B", int(exclusive))]
    return fs_detail(FsOp.LOCK_UNLOCK_FILE, path, pvoid=pvoid, sub_op=sub_op, io=io,
                     after_path=struct.pack("<q", length))


def mdl_complete(operation: int = FsOp.FASTIO_MDL_READ_COMPLETE, path: Union[str, bytes] = DEFAULT_PATH, *,
                 pvoid: int = 8, mdl: int = 0) -> FsDetail:
    return fs_detail(operation, path, pvoid=pvoid, io=[(12, _ptr(pvoid), mdl)])


def check_if_possible(path: Union[str, bytes] = DEFAULT_PATH, *, pvoid: int = 8, offset: int = 0,
                      length: int = 0, read: bool = True, read_flag: Optional[int] = None) -> FsDetail:
    flag = int(read) if read_flag is None else read_flag
    io = [(12, "<q", offset), (20, "<q", length), (36, "<I", flag)]
    return fs_detail(FsOp.FASTIO_CHECK_IF_POSSIBLE, path, pvoid=pvoid, io=io)


def acquire_mod_write(path: Union[str, bytes] = DEFAULT_PATH, *, pvoid: int = 8,
                      ending_offset: int = 0) -> FsDetail:
    return fs_detail(FsOp.FASTIO_ACQUIRE_FOR_MOD_WRITE, path, pvoid=pvoid,
                     after_path=struct.pack("<I", ending_offset))

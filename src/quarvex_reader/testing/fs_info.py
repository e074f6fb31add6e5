"""Builders of the file-system records of the information queries and sets,
the security operations, the volume queries, the directory operations and the
control codes, on top of `filesystem.fs_detail`.

Three places carry them:

- request fields in the I/O parameter block, placed by name for either
  pointer size with `io_fields`;
- records the caller passed (set operations, the search filter of a directory
  query), written after the path;
- records the file system returned (queries), kept as the event's extra data.

    d = fs_detail(FsOp.SET_INFORMATION_FILE, "C:\\dir\\old.txt", pvoid=4, sub_op=SetInfo.RENAME,
                  after_path=rename_info("new.txt", pvoid=4))
    log.add_event(d.event(process_index=0))
"""

from __future__ import annotations

import enum
import struct
from typing import Callable, Optional, Sequence, Union

from . import utf16
from .details import pml_string_chars, pml_string_info
from .filesystem import IoField, network_open_info

__all__ = [
    "QueryInfo", "SetInfo", "VolumeQuery", "DirectoryOp", "IO_FIELDS", "io_fields", "basic_info", "all_info",
    "standard_info", "internal_info", "network_open_info", "name_info", "attribute_tag_info", "i64",
    "rename_info", "disposition_info", "disposition_ex_info", "search_filter", "volume_info", "size_info",
    "full_size_info", "device_info", "attribute_info", "LISTING_LAYOUTS", "directory_entry",
    "directory_listing",
]


class QueryInfo(enum.IntEnum):
    """Sub-operations of QueryInformationFile."""

    BASIC = 4
    STANDARD = 5
    INTERNAL = 6
    NAME = 9
    POSITION = 14
    ALL = 18
    NETWORK_OPEN = 34
    ATTRIBUTE_TAG = 35


class SetInfo(enum.IntEnum):
    """Sub-operations of SetInformationFile."""

    BASIC = 4
    RENAME = 10
    LINK = 11
    DISPOSITION = 13
    ALLOCATION = 19
    END_OF_FILE = 20
    DISPOSITION_EX = 64
    RENAME_EX = 65
    RENAME_EX_BYPASS_ACCESS_CHECK = 66


class VolumeQuery(enum.IntEnum):
    """Sub-operations of QueryVolumeInformation."""

    INFORMATION = 1
    LABEL = 2
    SIZE = 3
    DEVICE = 4
    ATTRIBUTE = 5
    FULL_SIZE = 7


class DirectoryOp(enum.IntEnum):
    """Sub-operations of DirectoryControl."""

    QUERY_DIRECTORY = 1
    NOTIFY_CHANGE_DIRECTORY = 2


# ---------------------------------------------------------------- I/O block

# name -> offset of the unsigned 32-bit request field, by pointer size.
IO_FIELDS: dict[str, Callable[[int], int]] = {
    "info_class": lambda p: 2 * p + 12,  # QueryDirectory
    "completion_filter": lambda p: p + 12,  # NotifyChangeDirectory
    "write_length": lambda p: 8,  # FileSystemControl, DeviceIoControl
    "read_length": lambda p: 12,
    "control_code": lambda p: 2 * p + 12,
    "security_information": lambda p: 12,  # QuerySecurityFile, SetSecurityFile
}


def io_fields(pvoid: int = 8, **fields: int) -> list[IoField]:
    """The named 32-bit request fields placed for the pointer size, for `fs_detail(io=...)`."""
    return [(IO_FIELDS[name](pvoid), "<I", value) for name, value in fields.items()]


# ------------------------------------------------ information records


def basic_info(creation: int = 0, last_access: int = 0, last_write: int = 0, change: int = 0,
               attributes: int = 0) -> bytes:
    """Four FILETIMEs and the attributes, padded to 40 bytes as Windows lays it out."""
    return struct.pack("<QQQQI4x", creation, last_access, last_write, change, attributes)


def all_info(allocation_size: int = 0, end_of_file: int = 0, **basic: int) -> bytes:
    return basic_info(**basic) + struct.pack("<QQ", allocation_size, end_of_file)


def standard_info(allocation_size: int = 0, end_of_file: int = 0, links: int = 0,
                  delete_pending: bool = False, directory: bool = False) -> bytes:
    return struct.pack("<QQIBB2x", allocation_size, end_of_file, links, delete_pending, directory)


def internal_info(index: int) -> bytes:
    return struct.pack("<Q", index)


def name_info(name: str, length: Optional[int] = None) -> bytes:
    """Byte length (the real one unless given) and the UTF-16LE name."""
    raw = utf16(name)
    return struct.pack("<I", len(raw) if length is None else length) + raw


def attribute_tag_info(attributes: int, reparse_tag: int) -> bytes:
    return struct.pack("<II", attributes, reparse_tag)


def i64(value: int) -> bytes:
    """A signed 64-bit value (allocation size, end of file)."""
    return struct.pack("<q", value)


def rename_info(name: Union[str, bytes], replace: bool = False, *, pvoid: int = 8, root: int = 0,
                length: Optional[int] = None) -> bytes:
    """Rename and link record: flag, alignment to the pointer size, root handle,
    byte length (the real one unless given), UTF-16LE name (or raw bytes)."""
    raw = name if isinstance(name, bytes) else utf16(name)
    head = bytes([int(replace)]).ljust(pvoid, b"\0") + root.to_bytes(pvoid, "little")
    return head + struct.pack("<I", len(raw) if length is None else length) + raw


def disposition_info(delete: bool) -> bytes:
    return bytes([int(delete)])


def disposition_ex_info(flags: int) -> bytes:
    return struct.pack("<I", flags)


def search_filter(text: Union[str, bytes], ascii: bool = False, count: Optional[int] = None) -> bytes:
    """Info word directly followed by the characters."""
    return struct.pack("<H", pml_string_info(text, ascii, count)) + pml_string_chars(text, ascii)


# ------------------------------------------------------------ volume records


def volume_info(creation: int = 0, serial: int = 0, label: Union[str, bytes] = "",
                supports_objects: bool = False, label_length: Optional[int] = None) -> bytes:
    raw = label if isinstance(label, bytes) else utf16(label)
    length = len(raw) if label_length is None else label_length
    return struct.pack("<QIIBx", creation, serial, length, supports_objects) + raw


def size_info(total: int = 0, available: int = 0, sectors_per_unit: int = 0, bytes_per_sector: int = 0) -> bytes:
    return struct.pack("<QQII", total, available, sectors_per_unit, bytes_per_sector)


def full_size_info(total: int = 0, caller_available: int = 0, actual_available: int = 0,
                   sectors_per_unit: int = 0, bytes_per_sector: int = 0) -> bytes:
    return struct.pack("<QQQII", total, caller_available, actual_available, sectors_per_unit, bytes_per_sector)


def device_info(device_type: int, characteristics: int = 0) -> bytes:
    return struct.pack("<II", device_type, characteristics)


def attribute_info(attributes: int = 0, max_component: int = 255, name: str = "",
                   name_length: Optional[int] = None) -> bytes:
    raw = utf16(name)
    return struct.pack("<IiI", attributes, max_component, len(raw) if name_length is None else name_length) + raw


# --------------------------------------------------------- directory listing

# information class -> (offset of the 32-bit name length, offset of the name)
LISTING_LAYOUTS: dict[int, tuple[int, int]] = {
    12: (8, 12),  # FileNamesInformation
    1: (60, 64),  # FileDirectoryInformation
    2: (60, 68),  # FileFullDirectoryInformation
    38: (60, 80),  # FileIdFullDirectoryInformation
    3: (60, 94),  # FileBothDirectoryInformation
    37: (60, 104),  # FileIdBothDirectoryInformation
}


def directory_entry(info_class: int, name: Union[str, bytes], next_offset: int = 0,
                    name_length: Optional[int] = None) -> bytes:
    """One listing entry of the class; its unshown fields are zero."""
    length_at, name_at = LISTING_LAYOUTS[info_class]
    raw = name if isinstance(name, bytes) else utf16(name)
    entry = bytearray(name_at)
    struct.pack_into("<I", entry, 0, next_offset)
    struct.pack_into("<I", entry, length_at, len(raw) if name_length is None else name_length)
    return bytes(entry) + raw


def directory_listing(info_class: int, names: Sequence[Union[str, bytes]]) -> bytes:
    """A chain of entries, each 8-byte aligned, the last with next offset 0."""
    out = b""
    for i, name in enumerate(names):
        bare = directory_entry(info_class, name)
        size = (len(bare) + 7) & ~7
        last = i == len(names) - 1
        out += directory_entry(info_class, name, 0 if last else size).ljust(size if not last else len(bare), b"\0")
    return out

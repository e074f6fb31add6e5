"""Builders of the file-system records of the information queries and sets,
the security operations, the volume queries, the directory operations and the
control codes.

Three places carry them (see `details.fs_details` for the frame):

- request fields in the I/O parameter block, placed by name for either
  pointer size with `io_block`;
- records the caller passed (set operations, the search filter of a directory
  query), written after the path;
- records the file system returned (queries), kept as the event's extra data.

    details = fs_details("C:\\\\dir\\\\old.txt", pvoid=4, sub_op=SET_RENAME,
                         after_path=rename_info("new.txt", pvoid=4))
    Event(event_class=3, operation=SET_INFORMATION_FILE, details=details)
"""

from __future__ import annotations

import struct
from typing import Callable, Optional, Sequence, Union

from . import utf16
from .details import fs_io_block_size, pml_string_chars, pml_string_info

__all__ = [
    "QUERY_INFORMATION_FILE", "SET_INFORMATION_FILE", "QUERY_VOLUME_INFORMATION", "DIRECTORY_CONTROL",
    "FILE_SYSTEM_CONTROL", "DEVICE_IO_CONTROL", "QUERY_SECURITY_FILE", "SET_SECURITY_FILE",
    "QUERY_BASIC", "QUERY_STANDARD", "QUERY_INTERNAL", "QUERY_NAME", "QUERY_ALL", "QUERY_NETWORK_OPEN",
    "QUERY_ATTRIBUTE_TAG", "SET_BASIC", "SET_RENAME", "SET_LINK", "SET_DISPOSITION", "SET_ALLOCATION",
    "SET_END_OF_FILE", "SET_DISPOSITION_EX", "SET_RENAME_EX", "SET_RENAME_EX_BYPASS", "VOLUME_INFORMATION",
    "VOLUME_SIZE", "VOLUME_DEVICE", "VOLUME_ATTRIBUTE", "VOLUME_FULL_SIZE", "QUERY_DIRECTORY",
    "NOTIFY_CHANGE_DIRECTORY", "IO_FIELDS", "io_block", "basic_info", "all_info", "standard_info",
    "internal_info", "network_open_info", "name_info", "attribute_tag_info", "i64", "rename_info",
    "disposition_info", "disposition_ex_info", "search_filter", "volume_info", "size_info",
    "full_size_info", "device_info", "attribute_info", "LISTING_LAYOUTS", "directory_entry",
    "directory_listing",
]

# Operations
QUERY_INFORMATION_FILE = 25
SET_INFORMATION_FILE = 26
QUERY_VOLUME_INFORMATION = 30
DIRECTORY_CONTROL = 32
FILE_SYSTEM_CONTROL = 33
DEVICE_IO_CONTROL = 34
QUERY_SECURITY_FILE = 40
SET_SECURITY_FILE = 41

# Sub-operations of QueryInformationFile
QUERY_BASIC, QUERY_STANDARD, QUERY_INTERNAL, QUERY_NAME = 4, 5, 6, 9
QUERY_ALL, QUERY_NETWORK_OPEN, QUERY_ATTRIBUTE_TAG = 18, 34, 35
# Sub-operations of SetInformationFile
SET_BASIC, SET_RENAME, SET_LINK, SET_DISPOSITION = 4, 10, 11, 13
SET_ALLOCATION, SET_END_OF_FILE = 19, 20
SET_DISPOSITION_EX, SET_RENAME_EX, SET_RENAME_EX_BYPASS = 64, 65, 66
# Sub-operations of QueryVolumeInformation
VOLUME_INFORMATION, VOLUME_SIZE, VOLUME_DEVICE, VOLUME_ATTRIBUTE, VOLUME_FULL_SIZE = 1, 3, 4, 5, 7
# Sub-operations of DirectoryControl
QUERY_DIRECTORY, NOTIFY_CHANGE_DIRECTORY = 1, 2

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


def io_block(pvoid: int = 8, **fields: int) -> bytes:
    """An I/O parameter block of the pointer size with the named 32-bit fields set."""
    block = bytearray(fs_io_block_size(pvoid))
    for name, value in fields.items():
        struct.pack_into("<I", block, IO_FIELDS[name](pvoid), value)
    return bytes(block)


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


def network_open_info(creation: int = 0, last_access: int = 0, last_write: int = 0, change: int = 0,
                      allocation_size: int = 0, end_of_file: int = 0, attributes: int = 0) -> bytes:
    return struct.pack("<QQQQQQI4x", creation, last_access, last_write, change, allocation_size,
                       end_of_file, attributes)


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

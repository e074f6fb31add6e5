"""Builders of registry events: the detail block of each operation and the
information record the registry handed back in the extra details.

Each operation builder returns the keyword arguments of one registry event,
ready for ``PmlLog.add_event(process_index=..., **fields)``:

    log.add_event(process_index=0, **open_key(desired_access=MAXIMUM_ALLOWED,
                                              granted=KEY_READ, disposition=2))
    log.add_event(process_index=0, **enum_value(3, VALUE_FULL, extra=value_full_info(
        REG_SZ, "Path", value_data(REG_SZ, "C:\\Windows"))))

`extra` is the raw extra-detail block (None: the event has none); the record
builders below (key_*_info, value_*_info) make the usual ones.
"""

from __future__ import annotations

import struct
from typing import Iterable, Optional, Union

from . import EC_REGISTRY, utf16
from .details import pml_string_chars, pml_string_info, registry_details

__all__ = [
    "REG_NONE", "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD", "REG_DWORD_BIG_ENDIAN",
    "REG_LINK", "REG_MULTI_SZ", "REG_RESOURCE_LIST", "REG_FULL_RESOURCE_DESCRIPTOR",
    "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD",
    "KEY_BASIC", "KEY_NODE", "KEY_FULL", "KEY_NAME", "KEY_CACHED", "KEY_FLAGS",
    "KEY_VIRTUALIZATION", "KEY_HANDLE_TAGS", "KEY_TRUST", "KEY_LAYER",
    "VALUE_BASIC", "VALUE_FULL", "VALUE_PARTIAL",
    "KEY_WRITE_TIME", "KEY_WOW64_FLAGS", "KEY_SET_HANDLE_TAGS",
    "MAXIMUM_ALLOWED", "KEY_READ", "KEY_ALL_ACCESS",
    "OPERATIONS",
    "value_data",
    "open_key", "create_key", "query_key", "enum_key", "set_value", "query_value", "enum_value",
    "set_info_key", "load_key", "rename_key", "registry_event",
    "key_basic_info", "key_node_info", "key_name_info", "key_full_info", "key_cached_info",
    "key_word_info", "value_partial_info", "value_full_info", "move_extra_to_file_end",
]

# Value types.
(REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_LINK,
 REG_MULTI_SZ, REG_RESOURCE_LIST, REG_FULL_RESOURCE_DESCRIPTOR, REG_RESOURCE_REQUIREMENTS_LIST,
 REG_QWORD) = range(12)

# Key information classes (RegQueryKey, RegEnumKey).
(KEY_BASIC, KEY_NODE, KEY_FULL, KEY_NAME, KEY_CACHED, KEY_FLAGS, KEY_VIRTUALIZATION,
 KEY_HANDLE_TAGS, KEY_TRUST, KEY_LAYER) = range(10)

# Value information classes (RegQueryValue, RegEnumValue).
VALUE_BASIC, VALUE_FULL, VALUE_PARTIAL = 0, 1, 2

# Key set-information classes (RegSetInfoKey).
KEY_WRITE_TIME, KEY_WOW64_FLAGS, KEY_SET_HANDLE_TAGS = 0, 1, 5

# Access masks.
MAXIMUM_ALLOWED = 0x2000000
KEY_READ = 0x20019
KEY_ALL_ACCESS = 0xF003F

# Registry operation codes by name.
OPERATIONS = {
    "RegOpenKey": 0, "RegCreateKey": 1, "RegCloseKey": 2, "RegQueryKey": 3, "RegSetValue": 4,
    "RegQueryValue": 5, "RegEnumValue": 6, "RegEnumKey": 7, "RegSetInfoKey": 8,
    "RegDeleteKey": 9, "RegDeleteValue": 10, "RegFlushKey": 11, "RegLoadKey": 12,
    "RegUnloadKey": 13, "RegRenameKey": 14,
}

DEFAULT_KEY = "HKLM\\Software\\Vendor"

Data = Union[str, bytes, int, Iterable[str], None]


def value_data(rtype: int, value: Data) -> bytes:
    """The bytes a value of type rtype holds: text (REG_SZ, REG_EXPAND_SZ) with
    its NUL, a list of texts (REG_MULTI_SZ) each with its NUL plus the closing
    one, a number (REG_DWORD, REG_QWORD). Bytes are taken as they are."""
    if value is None:
        return b""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if rtype in (REG_SZ, REG_EXPAND_SZ) and isinstance(value, str):
        return utf16(value + "\0")
    if rtype == REG_MULTI_SZ and not isinstance(value, (str, int)):
        return b"".join(utf16(s + "\0") for s in value) + utf16("\0")
    if rtype == REG_DWORD and isinstance(value, int):
        return struct.pack("<I", value)
    if rtype == REG_QWORD and isinstance(value, int):
        return struct.pack("<Q", value)
    raise TypeError(f"no encoding of {value!r} for value type {rtype}")


def registry_event(operation: int, fields: bytes = b"", *, path: Union[str, bytes] = DEFAULT_KEY,
                   path_ascii: bool = False, after_path: bytes = b"", extra: Optional[bytes] = None) -> dict:
    """Event fields of one registry event. `fields` are the operation's fixed
    bytes from detail offset 2 (zero-filled to the operation's width); the key
    path is one byte per character with path_ascii=True. The operation
    builders below pass `path` and `path_ascii` through as **key."""
    details = registry_details(path, operation=operation, between=fields, after_path=after_path,
                               ascii=path_ascii)
    return {"event_class": EC_REGISTRY, "operation": operation, "details": details, "extra_details": extra}


# -- operations ----------------------------------------------------------------


def open_key(desired_access: int = KEY_READ, *, granted: Optional[int] = None,
             disposition: Optional[int] = None, create: bool = False, extra: Optional[bytes] = None,
             **key) -> dict:
    """RegOpenKey (RegCreateKey with create=True). With `granted` the extra data
    is the granted access and the disposition; with only `disposition` it is
    the disposition alone."""
    if extra is None and granted is not None:
        extra = struct.pack("<II", granted, disposition or 0)
    elif extra is None and disposition is not None:
        extra = struct.pack("<I", disposition)
    op = OPERATIONS["RegCreateKey" if create else "RegOpenKey"]
    return registry_event(op, struct.pack("<2xI", desired_access), **key, extra=extra)


def create_key(desired_access: int = KEY_ALL_ACCESS, **kw) -> dict:
    return open_key(desired_access, create=True, **kw)


def query_key(info_class: int, *, length: int = 0x100, extra: Optional[bytes] = None,
              **key) -> dict:
    return registry_event(OPERATIONS["RegQueryKey"], struct.pack("<2xII", length, info_class),
                          **key, extra=extra)


def enum_key(index: int, info_class: int, *, length: int = 0x100, extra: Optional[bytes] = None,
             **key) -> dict:
    return registry_event(OPERATIONS["RegEnumKey"], struct.pack("<2xIII", length, index, info_class),
                          **key, extra=extra)


def set_value(rtype: int, value: Data = None, *, length: Optional[int] = None,
              captured: Optional[int] = None, in_extra: bool = False, extra: Optional[bytes] = None,
              **key) -> dict:
    """RegSetValue of `value` (encoded by value_data). The data follows the key
    path, or fills the extra data with in_extra=True. `length` is the value's
    length, `captured` how many of its bytes the event kept (both default to
    the data's length)."""
    data = value_data(rtype, value)
    length = len(data) if length is None else length
    captured = len(data) if captured is None else captured
    fields = struct.pack("<2xIIH2x", rtype, length, captured)
    if in_extra:
        return registry_event(OPERATIONS["RegSetValue"], fields, **key, extra=data)
    return registry_event(OPERATIONS["RegSetValue"], fields, **key, after_path=data, extra=extra)


def query_value(info_class: int, *, length: int = 0x200, extra: Optional[bytes] = None,
                **key) -> dict:
    return registry_event(OPERATIONS["RegQueryValue"], struct.pack("<2xII", length, info_class),
                          **key, extra=extra)


def enum_value(index: int, info_class: int, *, length: int = 0x200, extra: Optional[bytes] = None,
               **key) -> dict:
    return registry_event(OPERATIONS["RegEnumValue"], struct.pack("<2xIII", length, index, info_class),
                          **key, extra=extra)


def set_info_key(info_class: int, data: bytes = b"", *, length: Optional[int] = None,
                 in_extra: bool = False, **key) -> dict:
    """RegSetInfoKey with its set-information data after the key path, or in
    the extra data with in_extra=True; `length` defaults to the data's."""
    length = len(data) if length is None else length
    fields = struct.pack("<2xI4xH2x", info_class, length)
    if in_extra:
        return registry_event(OPERATIONS["RegSetInfoKey"], fields, **key, extra=data)
    return registry_event(OPERATIONS["RegSetInfoKey"], fields, **key, after_path=data)


def _second_string(operation: str, text: Union[str, bytes], ascii: bool, count: Optional[int],
                   key: dict) -> dict:
    fields = struct.pack("<H", pml_string_info(text, ascii, count))
    return registry_event(OPERATIONS[operation], fields, **key, after_path=pml_string_chars(text, ascii))


def load_key(hive_path: Union[str, bytes], *, ascii: bool = False, count: Optional[int] = None,
             **key) -> dict:
    """RegLoadKey of the hive file hive_path (one byte per character with
    ascii=True); `count` overrides its character count."""
    return _second_string("RegLoadKey", hive_path, ascii, count, key)


def rename_key(new_name: Union[str, bytes], *, ascii: bool = False, count: Optional[int] = None,
               **key) -> dict:
    """RegRenameKey to new_name (one byte per character with ascii=True);
    `count` overrides its character count."""
    return _second_string("RegRenameKey", new_name, ascii, count, key)


# -- information records (extra data) -------------------------------------------


def _named_record(head: bytes, name: str, name_length: Optional[int]) -> bytes:
    raw = utf16(name)
    return head + struct.pack("<I", len(raw) if name_length is None else name_length) + raw


def key_basic_info(name: str, *, name_length: Optional[int] = None) -> bytes:
    """Key basic information: write time, title index, name length at 12, name at 16."""
    return _named_record(b"\0" * 12, name, name_length)


def key_node_info(name: str, *, name_length: Optional[int] = None) -> bytes:
    """Key node information: name length at 20, name at 24."""
    return _named_record(b"\0" * 20, name, name_length)


def key_name_info(name: str, *, name_length: Optional[int] = None) -> bytes:
    """Key name information: name length at 0, name at 4."""
    return _named_record(b"", name, name_length)


def key_full_info(sub_keys: int, values: int, *, size: int = 44) -> bytes:
    """Key full information (sub-keys at 20, values at 32), cut or padded to size bytes."""
    rec = bytearray(max(size, 36))
    struct.pack_into("<I", rec, 20, sub_keys)
    struct.pack_into("<I", rec, 32, values)
    return bytes(rec[:size])


def key_cached_info(sub_keys: int, values: int, *, size: int = 40) -> bytes:
    """Key cached information (sub-keys at 12, values at 20), cut or padded to size bytes."""
    rec = bytearray(max(size, 24))
    struct.pack_into("<I", rec, 12, sub_keys)
    struct.pack_into("<I", rec, 20, values)
    return bytes(rec[:size])


def key_word_info(word: int) -> bytes:
    """Key flags or handle-tags information: one 32-bit word."""
    return struct.pack("<I", word)


def value_partial_info(rtype: int, value: Data = None, *, data_length: Optional[int] = None,
                       tail: bytes = b"") -> bytes:
    """Value partial information: title index, type, data length, data, then tail."""
    data = value_data(rtype, value)
    n = len(data) if data_length is None else data_length
    return struct.pack("<III", 0, rtype, n) + data + tail


def value_full_info(rtype: int, name: str = "", value: Data = None, *, data_offset: Optional[int] = None,
                    data_length: Optional[int] = None, name_length: Optional[int] = None,
                    gap: bytes = b"", tail: bytes = b"") -> bytes:
    """Value full information: title index, type, data offset, data length,
    name length, the name, `gap`, the data, then `tail` (bytes after the data
    that belong to the record)."""
    raw_name = utf16(name)
    data = value_data(rtype, value)
    offset = 20 + len(raw_name) + len(gap) if data_offset is None else data_offset
    head = struct.pack("<IIIII", 0, rtype, offset,
                       len(data) if data_length is None else data_length,
                       len(raw_name) if name_length is None else name_length)
    return head + raw_name + gap + data + tail


def move_extra_to_file_end(built, event_index: int, record: bytes, declared_size: int) -> None:
    """Give event `event_index` of a built log an extra-detail block at the very
    end of the file: a size word of declared_size followed by `record`, so the
    file ends len(record) bytes after the size word."""
    at = len(built.data)
    start = built.event_record_offset(event_index)
    built.append(struct.pack("<H", declared_size) + record)
    built.patch(start + 48, struct.pack("<I", at - start))

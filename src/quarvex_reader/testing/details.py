"""Builders of the head of each event kind's detail block: the parts that carry
paths and endpoints. The per-operation data that follows is built by the
kind-specific modules beside this one (filesystem, registry, process, network).
"""

from __future__ import annotations

import socket
import struct
from typing import Union

from . import utf16

__all__ = [
    "pml_string_info",
    "pml_string_chars",
    "pml_string",
    "fs_details",
    "fs_io_block_size",
    "registry_details",
    "REGISTRY_PATH_SKIP",
    "process_create_details",
    "load_image_details",
    "network_details",
    "ipv4",
    "ipv6",
]


def pml_string_info(text: Union[str, bytes], ascii: bool = False, count: int | None = None) -> int:
    """The 16-bit info word of a PML string: bit 15 one-byte data, bits 0-14 count."""
    n = len(text) if count is None else count
    if not ascii and isinstance(text, str) and count is None:
        n = len(utf16(text)) // 2
    return (0x8000 if ascii else 0) | (n & 0x7FFF)


def pml_string_chars(text: Union[str, bytes], ascii: bool = False) -> bytes:
    """Character data of a PML string (bytes are taken as already encoded)."""
    if isinstance(text, bytes):
        return text
    return text.encode("latin-1") if ascii else utf16(text)


def pml_string(text: Union[str, bytes], ascii: bool = False, count: int | None = None) -> bytes:
    """A whole PML string: its info word directly followed by its characters
    (as a directory query's search pattern follows the directory path)."""
    return struct.pack("<H", pml_string_info(text, ascii, count)) + pml_string_chars(text, ascii)


def fs_io_block_size(pvoid: int) -> int:
    return 5 * pvoid + 20


def fs_details(
    path: Union[str, bytes] = "",
    *,
    pvoid: int = 8,
    sub_op: int = 0,
    io: bytes = b"",
    after_path: bytes = b"",
    ascii: bool = False,
    path_count: int | None = None,
) -> bytes:
    """A file-system detail block: sub-operation byte, 3 bytes, the I/O
    parameter block (io, zero-padded to 5*pvoid+20 bytes), the path info word,
    2 bytes, the path characters, then after_path."""
    size = fs_io_block_size(pvoid)
    if len(io) > size:
        raise ValueError(f"I/O block holds {size} bytes, got {len(io)}")
    chars = pml_string_chars(path, ascii)
    info = pml_string_info(path, ascii, path_count)
    return (bytes([sub_op]) + b"\0" * 3 + io.ljust(size, b"\0") + struct.pack("<HH", info, 0)
            + chars + after_path)


# Bytes between the key path's info word and its characters, by registry operation.
REGISTRY_PATH_SKIP = {0: 6, 1: 6, 3: 10, 4: 14, 5: 10, 6: 14, 7: 14, 8: 14, 12: 2, 14: 2,
                      18: 6, 19: 6, 20: 6}


def registry_details(
    path: Union[str, bytes] = "",
    *,
    operation: int = 0,
    between: bytes | None = None,
    after_path: bytes = b"",
    ascii: bool = False,
    path_count: int | None = None,
) -> bytes:
    """A registry detail block: info word, the operation's fixed bytes
    (`between`, zero-filled to the operation's skip width), the key path, then
    after_path."""
    skip = REGISTRY_PATH_SKIP.get(operation, 0)
    between = (between or b"").ljust(skip, b"\0")
    return (struct.pack("<H", pml_string_info(path, ascii, path_count)) + between
            + pml_string_chars(path, ascii) + after_path)


def process_create_details(
    image_path: Union[str, bytes] = "",
    *,
    head: bytes = b"",
    skip_a: int = 0,
    skip_b: int = 0,
    gap: bytes = b"",
    after_path: bytes = b"",
    ascii: bool = False,
) -> bytes:
    """Process Defined / Process Create details: `head` fills bytes 0-43, bytes
    44 and 45 are the two lengths that move the path, the info word sits at 46,
    and the characters start at 52 + skip_a + skip_b (`gap` fills that space)."""
    head = head[:44].ljust(44, b"\0")
    gap = gap.ljust(skip_a + skip_b, b"\0")
    return (head + bytes([skip_a, skip_b]) + struct.pack("<H", pml_string_info(image_path, ascii))
            + b"\0" * 4 + gap + pml_string_chars(image_path, ascii) + after_path)


def load_image_details(
    image_path: Union[str, bytes] = "",
    *,
    pvoid: int = 8,
    head: bytes = b"",
    after_path: bytes = b"",
    ascii: bool = False,
) -> bytes:
    """Load Image details: `head` fills the first pvoid+4 bytes, the info word
    follows, then 2 bytes, then the characters at pvoid+8."""
    head = head[: pvoid + 4].ljust(pvoid + 4, b"\0")
    return (head + struct.pack("<HH", pml_string_info(image_path, ascii), 0)
            + pml_string_chars(image_path, ascii) + after_path)


def ipv4(text: str) -> bytes:
    return socket.inet_aton(text)


def ipv6(text: str) -> bytes:
    return socket.inet_pton(socket.AF_INET6, text)


def network_details(
    src: Union[str, bytes],
    sport: int,
    dst: Union[str, bytes],
    dport: int,
    *,
    tcp: bool = True,
    flags: int | None = None,
    mid: bytes = b"",
    tail: bytes = b"",
) -> bytes:
    """The 44-byte head of a network detail block (flags, 6 bytes, two 16-byte
    addresses, two ports) followed by `tail` (the parameter text of the
    operation). Addresses are dotted IPv4 or IPv6 texts, or raw bytes."""

    def addr(a: Union[str, bytes]) -> tuple[bytes, bool]:
        if isinstance(a, bytes):
            return a.ljust(16, b"\0"), len(a) == 4
        if ":" in a:
            return ipv6(a), False
        return ipv4(a).ljust(16, b"\0"), True

    s, s4 = addr(src)
    d, d4 = addr(dst)
    if flags is None:
        flags = (1 if s4 else 0) | (2 if d4 else 0) | (4 if tcp else 0)
    return struct.pack("<H", flags) + mid[:6].ljust(6, b"\0") + s + d + struct.pack("<HH", sport, dport) + tail

"""Builders of process-class detail blocks (event class 1): process and thread
lifetimes, image loads and the start parameters of a process.

    log.add_event(event_class=EC_PROCESS, operation=OP_PROCESS_START,
                  details=process_start(612, "app.exe -v", "C:\\Work\\", ["A=1", "B=2"]))

Texts are str (UTF-16LE, or one byte per character with ascii=True) or bytes
taken as already-encoded characters.
"""

from __future__ import annotations

import struct
from typing import Sequence, Union

from . import utf16
from .details import load_image_details, pml_string_chars, pml_string_info, process_create_details

__all__ = [
    "OP_PROCESS_DEFINED",
    "OP_PROCESS_CREATE",
    "OP_PROCESS_EXIT",
    "OP_THREAD_CREATE",
    "OP_THREAD_EXIT",
    "OP_LOAD_IMAGE",
    "OP_THREAD_PROFILE",
    "OP_PROCESS_START",
    "OP_PROCESS_STATISTICS",
    "OP_SYSTEM_STATISTICS",
    "process_create",
    "process_exit",
    "thread_create",
    "thread_exit",
    "load_image",
    "environment_block",
    "process_start",
]

Text = Union[str, bytes]

(OP_PROCESS_DEFINED, OP_PROCESS_CREATE, OP_PROCESS_EXIT, OP_THREAD_CREATE, OP_THREAD_EXIT,
 OP_LOAD_IMAGE, OP_THREAD_PROFILE, OP_PROCESS_START, OP_PROCESS_STATISTICS,
 OP_SYSTEM_STATISTICS) = range(10)

_COMMAND_INFO = 48  # info word of the command line in a Process Create block


def process_create(
    pid: int,
    command_line: Text = "",
    image_path: Text = "",
    *,
    skip_a: int = 0,
    skip_b: int = 0,
    ascii: bool = False,
    command_count: int | None = None,
) -> bytes:
    """Process Defined / Process Create details: the pid at 4, the image path
    moved by skip_a + skip_b bytes, and the command line right after it.
    command_count overrides the command line's stored character count."""
    block = bytearray(process_create_details(
        image_path, head=b"\0" * 4 + struct.pack("<I", pid), skip_a=skip_a, skip_b=skip_b,
        after_path=pml_string_chars(command_line, ascii), ascii=ascii))
    block[_COMMAND_INFO:_COMMAND_INFO + 2] = struct.pack(
        "<H", pml_string_info(command_line, ascii, command_count))
    return bytes(block)


def process_exit(
    exit_status: int = 0,
    *,
    kernel_time: int = 0,
    user_time: int = 0,
    working_set: int = 0,
    peak_working_set: int = 0,
    private_bytes: int = 0,
    peak_private_bytes: int = 0,
) -> bytes:
    """Process Exit / Process Statistics details; times in 100 ns ticks."""
    return struct.pack("<I6Q", exit_status, kernel_time, user_time, working_set, peak_working_set,
                       private_bytes, peak_private_bytes)


def thread_create(thread_id: int) -> bytes:
    return struct.pack("<I", thread_id)


def thread_exit(*, kernel_time: int = 0, user_time: int = 0) -> bytes:
    """Thread Exit details: 4 unused bytes, then the times (the thread id is
    the event header's)."""
    return struct.pack("<4xQQ", kernel_time, user_time)


def load_image(base: int, size: int, image_path: Text = "", *, pvoid: int = 8, ascii: bool = False) -> bytes:
    """Load Image details: a pointer-sized base, the 32-bit size, then the path."""
    head = struct.pack("<Q" if pvoid == 8 else "<I", base) + struct.pack("<I", size)
    return load_image_details(image_path, pvoid=pvoid, head=head, ascii=ascii)


def environment_block(variables: Sequence[str]) -> bytes:
    """A well-formed environment block: each variable NUL-terminated, then an
    empty string."""
    return b"".join(utf16(v) + b"\0\0" for v in variables) + b"\0\0"


def process_start(
    parent_pid: int,
    command_line: Text = "",
    current_directory: Text = "",
    environment: Union[Sequence[str], bytes] = (),
    *,
    environment_length: int | None = None,
    ascii: bool = False,
) -> bytes:
    """Process Start details. `environment` is a list of variables (written as
    a well-formed block) or raw block bytes; its stored length in code units
    defaults to the block's and may be overridden."""
    env = environment if isinstance(environment, bytes) else (
        environment_block(environment) if environment else b"")
    units = len(env) // 2 if environment_length is None else environment_length
    head = struct.pack("<IHHI", parent_pid, pml_string_info(command_line, ascii),
                       pml_string_info(current_directory, ascii), units)
    return (head + pml_string_chars(command_line, ascii) + pml_string_chars(current_directory, ascii)
            + env)

"""A small writer of PML logs, for tests, benchmarks, demos and users' own test suites.

It builds valid format-9 logs (32- or 64-bit captures) from plain Python values and
can damage them afterwards: override any header field or event-offsets entry,
replace a whole region, patch bytes, or cut the file.

    log = PmlLog(is_64bit=True)
    p = log.add_process(pid=1234, process_name="cmd.exe")
    log.add_event(process_index=p.process_index, event_class=3, operation=20,
                  details=b"...")
    built = log.build()           # a BuiltLog: bytes plus where everything lies
    built.set_header("version", 8)
    built.write(tmp_path / "x.pml")

The detail blocks of each event kind are built by the helpers in the sibling
modules; this module turns plain values into event and process records, and
lays out the file frame (header, offsets array, tables) with
`quarvex_reader.pml_writer`, the writer the ``pml`` export uses too.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Optional, Union

from .. import pml_writer
from ..pml_writer import HEADER_FIELDS, HEADER_SIZE, HEADER_TEXTS, utf16

__all__ = [
    "EPOCH_AS_FILETIME",
    "TICKS_PER_SECOND",
    "HEADER_FIELDS",
    "Module",
    "Process",
    "Event",
    "PmlLog",
    "BuiltLog",
    "utf16",
    "filetime",
]

EPOCH_AS_FILETIME = 116444736000000000
TICKS_PER_SECOND = 10_000_000

# Event classes
EC_PROCESS, EC_REGISTRY, EC_FILE_SYSTEM, EC_PROFILING, EC_NETWORK = 1, 2, 3, 4, 5


def filetime(unix_seconds: float = 0, ticks: int = 0) -> int:
    """FILETIME of a Unix time in seconds plus extra 100 ns ticks."""
    return EPOCH_AS_FILETIME + int(unix_seconds) * TICKS_PER_SECOND + ticks


@dataclass
class Module:
    base_address: int = 0
    size: int = 0
    path: str = ""
    version: str = ""
    company: str = ""
    description: str = ""
    timestamp: int = 0


@dataclass
class Process:
    process_index: int = 0
    pid: int = 0
    parent_pid: int = 0
    parent_process_index: int = 0
    authentication_id: int = 0
    session: int = 0
    start_time: int = 0
    end_time: int = 0
    virtualized: int = 0
    is_64bit: bool = True
    integrity: str = ""
    user: str = ""
    process_name: str = ""
    image_path: str = ""
    command_line: str = ""
    company: str = ""
    version: str = ""
    description: str = ""
    modules: list[Module] = field(default_factory=list)


@dataclass
class Event:
    process_index: int = 0
    tid: int = 0
    event_class: int = 0
    operation: int = 0
    duration: int = 0
    timestamp: int = 0
    result: int = 0
    stacktrace: list[int] = field(default_factory=list)
    details: bytes = b""
    extra_details: Optional[bytes] = None
    # Raw overrides of header values, for damaged records.
    stacktrace_depth: Optional[int] = None
    details_size: Optional[int] = None
    extra_details_offset: Optional[int] = None
    trailer: bytes = b""  # raw bytes after the record


def _event_record(ev: Event, pvoid: int) -> bytes:
    ptr = "<Q" if pvoid == 8 else "<I"
    stack = b"".join(struct.pack(ptr, a) for a in ev.stacktrace)
    depth = len(ev.stacktrace) if ev.stacktrace_depth is None else ev.stacktrace_depth
    details_size = len(ev.details) if ev.details_size is None else ev.details_size
    extra = b""
    extra_off = 0
    if ev.extra_details is not None:
        extra = struct.pack("<H", len(ev.extra_details)) + ev.extra_details
        extra_off = 52 + len(stack) + len(ev.details)
    if ev.extra_details_offset is not None:
        extra_off = ev.extra_details_offset
    head = pml_writer.EVENT_HEADER.pack(
        ev.process_index, ev.tid, ev.event_class, ev.operation,
        ev.duration, ev.timestamp, ev.result, depth, details_size, extra_off,
    )
    return head + stack + ev.details + extra + ev.trailer


class PmlLog:
    """Plain description of a log; build() lays it out as bytes."""

    def __init__(
        self,
        is_64bit: bool = True,
        computer_name: str = "WORKSTATION",
        system_root: str = "C:\\Windows",
        windows: tuple[int, int, int, int] = (10, 0, 19045, 3570),
        service_pack: str = "",
        processors: int = 8,
        ram: int = 16 * 2**30,
        first_string: str = "",
    ) -> None:
        self.is_64bit = is_64bit
        self.computer_name = computer_name
        self.system_root = system_root
        self.windows = windows
        self.service_pack = service_pack
        self.processors = processors
        self.ram = ram
        self.processes: list[Process] = []
        self.events: list[Event] = []
        self.hosts: dict[bytes, str] = {}
        self.ports: list[tuple[int, int, str]] = []  # (port, protocol flag, name)
        self.strings: list[str] = [first_string]
        self._string_index: dict[str, int] = {first_string: 0}

    @property
    def pvoid(self) -> int:
        return 8 if self.is_64bit else 4

    def intern(self, text: str) -> int:
        if text not in self._string_index:
            self._string_index[text] = len(self.strings)
            self.strings.append(text)
        return self._string_index[text]

    def add_process(self, process: Optional[Process] = None, **fields) -> Process:
        proc = process or Process(**fields)
        if process is None and "process_index" not in fields:
            proc.process_index = len(self.processes)
        self.processes.append(proc)
        return proc

    def add_event(self, event: Optional[Event] = None, **fields) -> int:
        self.events.append(event or Event(**fields))
        return len(self.events) - 1

    def add_host(self, address: bytes, name: str) -> None:
        """address: 4 (IPv4, zero-padded) or 16 raw bytes."""
        self.hosts[address.ljust(16, b"\0")] = name

    def add_port(self, port: int, tcp: Union[bool, int], name: str) -> None:
        self.ports.append((port, int(tcp), name))

    # -- layout ---------------------------------------------------------------

    def _process_table(self) -> bytes:
        p = self.pvoid
        records = []
        for proc in self.processes:
            s = self.intern
            # Interned in this order, so that the strings table is the same
            # from one build to the next.
            texts = [s(proc.integrity), s(proc.user), s(proc.process_name), s(proc.image_path),
                     s(proc.command_line), s(proc.company), s(proc.version), s(proc.description)]
            modules = [
                pml_writer.module_record(m.base_address, m.size, s(m.path), s(m.version), s(m.company),
                                         s(m.description), m.timestamp, p)
                for m in proc.modules
            ]
            records.append((proc.process_index, pml_writer.process_record(
                proc.process_index, proc.pid, proc.parent_pid, proc.parent_process_index,
                proc.authentication_id, proc.session, proc.start_time, proc.end_time,
                proc.virtualized, int(proc.is_64bit), texts, modules, p,
            )))
        return pml_writer.process_table(records)

    def _strings_table(self) -> bytes:
        return pml_writer.strings_table([utf16(text) + b"\0\0" for text in self.strings])

    def _hosts_and_ports(self) -> bytes:
        return pml_writer.hosts_and_ports_table(
            ((addr, utf16(name)) for addr, name in self.hosts.items()),
            ((port, flag, utf16(name)) for port, flag, name in self.ports),
        )

    def build(self) -> "BuiltLog":
        records = [_event_record(ev, self.pvoid) for ev in self.events]
        event_offsets, pos = [], HEADER_SIZE
        for rec in records:
            event_offsets.append(pos)
            pos += len(rec)
        blobs = {
            "events": b"".join(records),
            "offsets": pml_writer.offsets_array(event_offsets),
            "process": self._process_table(),  # interns its texts first
        }
        blobs["strings"] = self._strings_table()
        blobs["icons"] = b"\0" * 4
        blobs["hosts"] = self._hosts_and_ports()
        regions = pml_writer.lay_out([(name, len(blobs[name])) for name in pml_writer.REGIONS])

        header = pml_writer.new_header()
        pml_writer.set_regions(header, regions, len(self.events))
        built = BuiltLog(header, regions, event_offsets)
        values = {
            "is_64bit": int(self.is_64bit),
            "windows_major_number": self.windows[0], "windows_minor_number": self.windows[1],
            "windows_build_number": self.windows[2],
            "windows_build_number_after_decimal": self.windows[3],
            "number_of_logical_processors": self.processors,
            "ram_memory_size": self.ram,
        }
        for name, value in values.items():
            built.set_header(name, value)
        built.set_header_text("computer_name", self.computer_name)
        built.set_header_text("system_root", self.system_root)
        built.set_header_text("service_pack_name", self.service_pack)
        built.data[HEADER_SIZE:] = b"".join(blobs[name] for name in pml_writer.REGIONS)
        return built

    def write(self, path: Union[str, Path]) -> Path:
        return self.build().write(path)


class BuiltLog:
    """The bytes of a log and where its parts lie, with ways to damage them."""

    def __init__(self, header: bytearray, regions: dict[str, tuple[int, int]], event_offsets: list[int]):
        self.data = bytearray(header)
        self.regions = regions  # name -> (file offset, length)
        self.event_offsets = event_offsets

    def region(self, name: str) -> tuple[int, int]:
        return self.regions[name]

    def patch(self, offset: int, raw: bytes) -> "BuiltLog":
        end = offset + len(raw)
        if end > len(self.data):
            self.data.extend(b"\0" * (end - len(self.data)))
        self.data[offset:end] = raw
        return self

    def set_header(self, name: str, value: int) -> "BuiltLog":
        off, fmt = HEADER_FIELDS[name]
        return self.patch(off, struct.pack(fmt, value))

    def set_header_text(self, name: str, text: Union[str, bytes]) -> "BuiltLog":
        return self.patch(*pml_writer.header_text_bytes(name, text))

    def set_offset_entry(self, index: int, offset: Optional[int] = None, raw: Optional[bytes] = None) -> "BuiltLog":
        """Overwrite entry `index` of the event offsets array (5 raw bytes, or an offset)."""
        if raw is None:
            raw = struct.pack("<IB", offset & 0xFFFFFFFF, (offset >> 32) & 0xFF)
        start = self.regions["offsets"][0] + 5 * index
        return self.patch(start, raw)

    def replace_region(self, name: str, raw: bytes) -> "BuiltLog":
        """Overwrite a region in place with raw (padded with zeros or extending the file)."""
        start, length = self.regions[name]
        return self.patch(start, raw.ljust(length, b"\0"))

    def event_record_offset(self, index: int) -> int:
        return self.event_offsets[index]

    def truncate(self, size: int) -> "BuiltLog":
        del self.data[size:]
        return self

    def append(self, raw: bytes) -> "BuiltLog":
        self.data.extend(raw)
        return self

    def write(self, path: Union[str, Path]) -> Path:
        path = Path(path)
        path.write_bytes(bytes(self.data))
        return path

    def __bytes__(self) -> bytes:
        return bytes(self.data)

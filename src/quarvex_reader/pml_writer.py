"""Writing PML files: the file frame, and a capture's selected events saved
as a smaller capture.

The frame is what every PML file shares whatever its events: the 936-byte
header, the event records, the event offsets array (5 bytes per event), the
process table, the strings table, the icon table and the hosts and ports
tables. `quarvex_reader.testing` builds its logs from plain values with the
functions here; `write_selection` (the ``pml`` export) copies a capture's
records byte for byte and rebuilds the tables they need.

Layout of a saved selection, and why:

- Records follow one another without gaps from the start of their region,
  each whole: its 52-byte header, the stack (depth x pointer size), the
  details and, when it has one, the extra-details block (a u16 size at the
  extra-details offset, then that many bytes). A record refers to its parts
  by offsets relative to its own start, so a copied record reads the same at
  its new position. Records back to back are what a walk over the records
  (``--recover``) relies on and what our own writer makes.
- The regions come in the order the original capture has them (by their
  offsets in its header). This package's reader needs the process table to
  end where the strings table starts and the strings table where the icon
  table starts; any order the original was read in keeps that true.
- The tables start on the largest boundary (up to 8 bytes) that all regions
  of the original start on, padded with zeros: a file of our writer packs
  its regions without gaps (boundary 1), and a capture that aligns its
  tables keeps that alignment. The padding lies at the end of the region
  before, where the readers of each table never look.
- The header is the original's, byte for byte, with the event count and
  the regions' offsets rewritten.
"""

from __future__ import annotations

import mmap
import os
import struct
import sys
from array import array
from functools import partial
from itertools import accumulate
from operator import add, itemgetter
from typing import TYPE_CHECKING, Any, Callable, Iterable, Iterator, NamedTuple, Optional, Sequence

if TYPE_CHECKING:  # pragma: no cover
    from .log import Log

HEADER_SIZE = 936
SIGNATURE = 0x5F4C4D50
FORMAT_VERSION = 9

# name -> (offset, struct format) of every header field the reader decodes.
HEADER_FIELDS: dict[str, tuple[int, str]] = {
    "signature": (0, "<I"),
    "version": (4, "<I"),
    "is_64bit": (8, "<I"),
    "number_of_events": (564, "<I"),
    "events_offset": (576, "<Q"),
    "events_offsets_array_offset": (584, "<Q"),
    "process_table_offset": (592, "<Q"),
    "strings_table_offset": (600, "<Q"),
    "icon_table_offset": (608, "<Q"),
    "windows_major_number": (628, "<I"),
    "windows_minor_number": (632, "<I"),
    "windows_build_number": (636, "<I"),
    "windows_build_number_after_decimal": (640, "<I"),
    "number_of_logical_processors": (908, "<I"),
    "ram_memory_size": (912, "<Q"),
    "header_size": (920, "<Q"),
    "hosts_and_ports_tables_offset": (928, "<Q"),
}
HEADER_TEXTS: dict[str, tuple[int, int]] = {  # name -> (offset, byte size)
    "computer_name": (12, 32),
    "system_root": (44, 520),
    "service_pack_name": (644, 50),
}

# The regions of a file, in the order our writer lays them out, with the
# header field that holds each one's offset.
REGIONS: tuple[str, ...] = ("events", "offsets", "process", "strings", "icons", "hosts")
REGION_FIELDS: dict[str, str] = {
    "events": "events_offset",
    "offsets": "events_offsets_array_offset",
    "process": "process_table_offset",
    "strings": "strings_table_offset",
    "icons": "icon_table_offset",
    "hosts": "hosts_and_ports_tables_offset",
}

# An event record's fixed header: process index, thread id, event class,
# operation, duration, timestamp, result, stack depth, details size and the
# extra details' offset (from the record's start; 0 for none).
EVENT_HEADER = struct.Struct("<IIIH6xQQIH2xII")
EVENT_HEADER_SIZE = EVENT_HEADER.size  # 52
# The parts of that header that say where the record ends, and whose process it is.
_EVENT_EXTENT = struct.Struct("<I36xH2xII")

OFFSETS_ENTRY_SIZE = 5
_OFFSETS_ENTRY = struct.Struct("<IB")

# A process record: index, pid, parent pid, parent index, logon id, session,
# start and end time, virtualized, 64-bit flag and eight strings-table
# indices (integrity, user, name, image path, command line, company,
# version, description); then a pointer-sized gap and the module count.
PROCESS_RECORD = struct.Struct("<IIIIQI4xQQII8I8x")
PROCESS_STRINGS_AT = 56  # the eight string indices
PARENT_INDEX_AT = 12
# A module record after its two pointer-sized fields (the first unused, the
# second the base address): size, strings-table indices of path, version,
# company and description, link timestamp.
MODULE_TAIL = struct.Struct("<IIIIII24x")
MODULE_STRINGS_AT = 4  # after the pointers: four string indices

# Limits past which this package's reader ignores a table's entries.
_MAX_MODULES = 100_000
_MAX_HOST_OR_PORT_ENTRIES = 1_000_000
_MAX_PROCESSES = 1_000_000


def utf16(text: str) -> bytes:
    """UTF-16LE bytes of text; lone surrogates are written as they are."""
    return text.encode("utf-16-le", "surrogatepass")


# -- header ---------------------------------------------------------------

def new_header() -> bytearray:
    """A zeroed header with the signature, format version and header size set."""
    header = bytearray(HEADER_SIZE)
    set_header_field(header, "signature", SIGNATURE)
    set_header_field(header, "version", FORMAT_VERSION)
    set_header_field(header, "header_size", HEADER_SIZE)
    return header


def set_header_field(header: bytearray, name: str, value: int) -> None:
    off, fmt = HEADER_FIELDS[name]
    struct.pack_into(fmt, header, off, value)


def header_field(header: Any, name: str) -> int:
    off, fmt = HEADER_FIELDS[name]
    return struct.unpack_from(fmt, header, off)[0]


def header_text_bytes(name: str, text: "str | bytes") -> tuple[int, bytes]:
    """(offset, the field's bytes) of a fixed-size text field: UTF-16LE, cut
    or padded with zeros to the field's size."""
    off, size = HEADER_TEXTS[name]
    raw = text if isinstance(text, bytes) else utf16(text)
    return off, raw[:size].ljust(size, b"\0")


def set_regions(header: bytearray, regions: dict[str, tuple[int, int]], number_of_events: int) -> None:
    """Write the event count and every region's offset into header."""
    set_header_field(header, "number_of_events", number_of_events)
    for name, field in REGION_FIELDS.items():
        set_header_field(header, field, regions[name][0])


def lay_out(sizes: Sequence[tuple[str, int]], align: int = 1,
            start: int = HEADER_SIZE) -> dict[str, tuple[int, int]]:
    """name -> (offset, length) of regions placed one after another in the
    order given, each starting on a multiple of align."""
    regions: dict[str, tuple[int, int]] = {}
    cursor = start
    for name, size in sizes:
        cursor += -cursor % align
        regions[name] = (cursor, size)
        cursor += size
    return regions


# -- tables ----------------------------------------------------------------

def offsets_entry(offset: int, flags: int = 0) -> bytes:
    """One entry of the event offsets array: the low 32 bits of the record's
    offset, then a byte whose lowest bit is bit 32 of the offset (`flags`
    are further bits of that byte)."""
    return _OFFSETS_ENTRY.pack(offset & 0xFFFFFFFF, (offset >> 32) | flags)


def offsets_array(offsets: Iterable[int]) -> bytes:
    return b"".join(offsets_entry(o) for o in offsets)


def strings_table(entries: Sequence[bytes]) -> bytes:
    """The strings table of entries, each the stored bytes of one string
    (UTF-16LE with its terminator, as the table keeps them): the count, each
    entry's position from the table's start, then the entries, each after
    its u32 size."""
    n = len(entries)
    pos = 4 + 4 * n
    positions = []
    for data in entries:
        positions.append(pos)
        pos += 4 + len(data)
    return (struct.pack("<I", n) + b"".join(struct.pack("<I", q) for q in positions)
            + b"".join(struct.pack("<I", len(data)) + data for data in entries))


def process_record(process_index: int, pid: int, parent_pid: int, parent_process_index: int,
                   authentication_id: int, session: int, start_time: int, end_time: int, virtualized: int,
                   is_64bit: int, strings: Sequence[int], modules: Sequence[bytes], pvoid: int) -> bytes:
    """One process record; strings: its eight strings-table indices;
    modules: records made by module_record."""
    return (PROCESS_RECORD.pack(process_index, pid, parent_pid, parent_process_index, authentication_id,
                                session, start_time, end_time, virtualized, is_64bit, *strings)
            + b"\0" * pvoid + struct.pack("<I", len(modules)) + b"".join(modules))


def module_record(base_address: int, size: int, path: int, version: int, company: int, description: int,
                  timestamp: int, pvoid: int) -> bytes:
    """One module record (path ... description are strings-table indices)."""
    ptr = "<Q" if pvoid == 8 else "<I"
    return (b"\0" * pvoid + struct.pack(ptr, base_address)
            + MODULE_TAIL.pack(size, path, version, company, description, timestamp))


def module_record_size(pvoid: int) -> int:
    return 2 * pvoid + MODULE_TAIL.size


def process_table(records: Sequence[tuple[int, bytes]]) -> bytes:
    """The process table of (process index, record) pairs: the count, the
    indices, each record's position from the table's start, the records."""
    n = len(records)
    pos = 4 + 8 * n
    positions = []
    for _, rec in records:
        positions.append(pos)
        pos += len(rec)
    head = struct.pack("<I", n)
    head += b"".join(struct.pack("<I", index) for index, _ in records)
    head += b"".join(struct.pack("<I", q) for q in positions)
    # The reader refuses a region of 4 bytes or less, so an empty table is padded.
    return (head + b"".join(rec for _, rec in records)).ljust(8, b"\0")


def hosts_and_ports_table(hosts: Iterable[tuple[bytes, bytes]], ports: Iterable[tuple[int, int, bytes]]) -> bytes:
    """hosts: (16-byte address, UTF-16LE name); ports: (port, protocol flag
    (non-zero for TCP), UTF-16LE name). Each table is its count, then its
    entries with their names' sizes."""
    hosts, ports = list(hosts), list(ports)
    out = [struct.pack("<I", len(hosts))]
    for addr, name in hosts:
        out.append(addr + struct.pack("<I", len(name)) + name)
    out.append(struct.pack("<I", len(ports)))
    for port, flag, name in ports:
        out.append(struct.pack("<HHI", port, flag, len(name)) + name)
    return b"".join(out)


# -- a capture's selected events as a smaller capture ------------------------

class SelectionResult(NamedTuple):
    rows: int      # events written
    damaged: int   # selected events left out: their record does not lie inside the file


_Progress = Callable[[int, int], Any]


class _Capture:
    """The original file's bytes, mapped read-only; every read is checked
    against the file's size. The mapping is guarded as the reader's own is:
    a file cut while it is copied reads as zeros past its new end, and
    `check` then raises CaptureChanged, where the process would have died."""

    def __init__(self, path: "str | bytes", expected_events: int) -> None:
        from ._zelkor import BufferGuard, CaptureChanged

        self._changed_error = CaptureChanged
        from ._files import open_regular

        with os.fdopen(open_regular(path), "rb") as f:
            self.size = os.fstat(f.fileno()).st_size
            if self.size < HEADER_SIZE:
                raise CaptureChanged("the capture changed on disk since it was opened: it is too small for a header")
            self.map = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
            self.file = os.dup(f.fileno())
        self.guard = BufferGuard(self.map)
        self.view = memoryview(self.map)
        self.header = bytes(self.view[:HEADER_SIZE])
        h = {name: header_field(self.header, name) for name in HEADER_FIELDS}
        if h["signature"] != SIGNATURE or h["version"] != FORMAT_VERSION or h["number_of_events"] != expected_events:
            self.close()
            raise CaptureChanged("the capture changed on disk since it was opened")
        self.pvoid = 8 if h["is_64bit"] else 4
        self.count = h["number_of_events"]
        self.offsets_at = h["events_offsets_array_offset"]
        if self.offsets_at > self.size or OFFSETS_ENTRY_SIZE * self.count > self.size - self.offsets_at:
            self.close()
            raise CaptureChanged("the capture changed on disk since it was opened: its offsets array is cut")
        self.starts = {name: h[field] for name, field in REGION_FIELDS.items()}

    def check(self) -> None:
        """CaptureChanged when the file has lost bytes since it was mapped
        (what was read of them was zeros)."""
        now = os.fstat(self.file).st_size
        if self.guard.changed or now < self.size:
            raise self._changed_error(f"the capture changed while it was read: {now} bytes now, "
                                      f"{self.size} when opened")

    def close(self) -> None:
        self.guard.close()
        os.close(self.file)
        try:
            self.view.release()
            self.map.close()
        except BufferError:  # a sink kept a slice: the mapping goes with the last one
            pass

    def region_end(self, name: str) -> int:
        """Where a region ends: at the next region's start, or the file's end."""
        start = self.starts[name]
        later = [s for s in self.starts.values() if start < s <= self.size]
        return min(later, default=self.size)

    def region(self, name: str, end: Optional[int] = None) -> memoryview:
        start = min(self.starts[name], self.size)
        end = self.region_end(name) if end is None else end
        return self.view[start:max(start, min(end, self.size))]

    def entries(self, indices: Sequence[int]) -> tuple["array[int]", bytes]:
        """The record offsets of the events of indices, and the other bits
        of each entry's fifth byte (flags that travel with the record)."""
        base = self.offsets_at
        if isinstance(indices, range) and indices.step == 1:
            raw = self.map[base + 5 * indices.start:base + 5 * indices.stop]
        else:
            m = self.map
            raw = b"".join([m[base + 5 * i:base + 5 * i + 5] for i in indices])
        return _decode_entries(raw)


_LOW_BIT = bytes(b & 1 for b in range(256))
_FLAG_BITS = bytes(b & 0xFE for b in range(256))
_LITTLE = sys.byteorder == "little"


def _decode_entries(raw: bytes) -> tuple["array[int]", bytes]:
    """Offsets and flags of a run of offsets-array entries, a byte column at
    a time (the entries are 5 bytes; the offsets become 8-byte integers)."""
    n = len(raw) // OFFSETS_ENTRY_SIZE
    wide = bytearray(8 * n)
    for k in range(4):
        wide[k::8] = raw[k::5]
    fifth = raw[4::5]
    wide[4::8] = fifth.translate(_LOW_BIT)
    offsets = array("Q")
    offsets.frombytes(wide)
    if not _LITTLE:
        offsets.byteswap()
    return offsets, fifth.translate(_FLAG_BITS)


def _encode_entries(offsets: "array[int]", flags: bytes) -> bytes:
    """The offsets-array entries of offsets (each below 2**33) with flags
    (one byte each, bit 0 clear) in their fifth bytes."""
    if not _LITTLE:
        offsets = array("Q", offsets)
        offsets.byteswap()
    wide = offsets.tobytes()
    out = bytearray(OFFSETS_ENTRY_SIZE * len(offsets))
    for k in range(4):
        out[k::5] = wide[k::8]
    fifth = wide[4::8]
    if flags.count(0) != len(flags):
        fifth = bytes(a | b for a, b in zip(fifth, flags))
    out[4::5] = fifth
    return bytes(out)


def _u32(view: memoryview, pos: int) -> int:
    """The u32 at pos, 0 past the view's end (as the reader reads a table)."""
    if pos < 0 or pos + 4 > len(view):
        return 0
    return struct.unpack_from("<I", view, pos)[0]


class _Strings:
    """The original strings table, read entry by entry, and the new one
    made of the entries the kept processes and modules name."""

    def __init__(self, region: memoryview) -> None:
        self.region = region
        self.count = min(_u32(region, 0), max(len(region) - 4, 0) // 4)
        self.readable = self._readable()
        self.entries: list[bytes] = []
        self.new_index: dict[int, int] = {}
        # The table's first entry stays first: a capture's own convention,
        # and a table of one entry or more is one the reader accepts.
        self.map(0)

    def _readable(self) -> dict[int, tuple[int, int]]:
        """(start, size) of every entry the reader reads as a text, as it
        decides: inside the table, not empty, and within its budget of
        twice the table's bytes spent in entry order (damaged positions
        that all name one long entry must not copy it once per position)."""
        region, size = self.region, len(self.region)
        budget = 2 * size
        out: dict[int, tuple[int, int]] = {}
        for index in range(self.count):
            q = _u32(region, 4 + 4 * index)
            if q > size - 4:
                continue
            n = _u32(region, q)
            if n == 0 or n > size - q - 4 or n > budget:
                continue
            budget -= n
            out[index] = (q + 4, n)
        return out

    def _stored(self, index: int) -> bytes:
        """The stored bytes of entry index; an entry the reader reads as
        empty (outside the table, cut, of size 0, past the budget) becomes
        an empty text."""
        found = self.readable.get(index)
        if found is not None:
            start, size = found
            return bytes(self.region[start:start + size])
        return b"\0\0"

    def map(self, index: int) -> int:
        new = self.new_index.get(index)
        if new is None:
            new = self.new_index[index] = len(self.entries)
            self.entries.append(self._stored(index))
        return new


def _read_processes(region: memoryview, pvoid: int) -> dict[int, bytes]:
    """Every process record of the original table, whole (with its module
    records), by its process index; a later record of the same index
    replaces an earlier one, and fields past the table's end read as zeros,
    as the reader has them."""
    fixed = PROCESS_RECORD.size + pvoid + 4
    stride = module_record_size(pvoid)
    count = _u32(region, 0)
    records: dict[int, bytes] = {}
    if count > _MAX_PROCESSES:
        return records
    for i in range(count):
        slot = 4 + 4 * count + 4 * i
        if slot + 4 > len(region):
            break
        q = _u32(region, slot)
        if q >= len(region):
            continue
        head = bytes(region[q:q + fixed]).ljust(fixed, b"\0")
        modules = struct.unpack_from("<I", head, fixed - 4)[0]
        if modules > _MAX_MODULES:
            modules = 0
        first = q + fixed
        starting_inside = max(0, (len(region) - first + stride - 1) // stride)
        modules = min(modules, starting_inside)
        body = bytes(region[first:first + modules * stride]).ljust(modules * stride, b"\0")
        record = bytearray(head + body)
        struct.pack_into("<I", record, fixed - 4, modules)
        index = struct.unpack_from("<I", record, 0)[0]
        records.pop(index, None)  # keeps the table's order of the records that count
        records[index] = bytes(record)
    return records


def _kept_processes(records: dict[int, bytes], used: set[int]) -> list[int]:
    """The indices of the processes the events use and of their parents,
    grandparents and so on, in the original table's order."""
    keep: set[int] = set()
    for index in used:
        while index in records and index not in keep:
            keep.add(index)
            index = struct.unpack_from("<I", records[index], PARENT_INDEX_AT)[0]
    return [index for index in records if index in keep]


def _renamed_record(record: bytes, strings: _Strings, pvoid: int) -> bytes:
    """The record with its and its modules' string indices moved to the new table."""
    out = bytearray(record)
    for k in range(8):
        at = PROCESS_STRINGS_AT + 4 * k
        struct.pack_into("<I", out, at, strings.map(struct.unpack_from("<I", out, at)[0]))
    fixed = PROCESS_RECORD.size + pvoid + 4
    stride = module_record_size(pvoid)
    for m in range(struct.unpack_from("<I", out, fixed - 4)[0]):
        base = fixed + m * stride + 2 * pvoid + MODULE_STRINGS_AT
        for k in range(4):
            struct.pack_into("<I", out, base + 4 * k, strings.map(struct.unpack_from("<I", out, base + 4 * k)[0]))
    return bytes(out)


def _hosts_and_ports(view: memoryview) -> bytes:
    """The hosts and ports tables: every whole entry, as the reader reads them."""
    return hosts_and_ports_table(*read_hosts_and_ports(view))


def read_hosts_and_ports(view: memoryview) -> tuple[list[tuple[bytes, bytes]], list[tuple[int, int, bytes]]]:
    """The whole entries of the hosts and ports tables: (16-byte address,
    UTF-16LE name) and (port, protocol flag, UTF-16LE name)."""
    size = len(view)
    hosts: list[tuple[bytes, bytes]] = []
    ports: list[tuple[int, int, bytes]] = []
    if size > 4:
        count = _u32(view, 0)
        pos = 4
        cut = count > _MAX_HOST_OR_PORT_ENTRIES
        for _ in range(0 if cut else count):
            if pos + 20 > size:
                cut = True
                break
            n = _u32(view, pos + 16)
            if pos + 20 + n > size:
                cut = True
                break
            hosts.append((bytes(view[pos:pos + 16]), bytes(view[pos + 20:pos + 20 + n])))
            pos += 20 + n
        if not cut and pos + 4 <= size:
            count = _u32(view, pos)
            pos += 4
            for _ in range(count if count <= _MAX_HOST_OR_PORT_ENTRIES else 0):
                if pos + 8 > size:
                    break
                port, flag, n = struct.unpack_from("<HHI", view, pos)
                if pos + 8 + n > size:
                    break
                ports.append((port, flag, bytes(view[pos + 8:pos + 8 + n])))
                pos += 8 + n
    return hosts, ports


def _alignment(starts: Iterable[int]) -> int:
    """The largest of 8, 4, 2, 1 that divides every offset."""
    for align in (8, 4, 2):
        if all(s % align == 0 for s in starts):
            return align
    return 1


def _chunks(selection: Sequence[int], size: int) -> Iterator[tuple[int, Sequence[int]]]:
    """(position of the chunk's first event in the selection, the chunk)."""
    for begin in range(0, len(selection), size):
        yield begin, selection[begin:begin + size]


def _check_indices(selection: Sequence[int], count: int) -> None:
    if not selection:
        return
    for index in (min(selection), max(selection)):
        if not 0 <= index < count:
            raise IndexError(f"event index {index} out of range [0, {count})")


def write_selection(log: "Log", sink: Any, selection: Optional[Sequence[int]],
                    progress: Optional[_Progress] = None, chunk_size: int = 65536,
                    check_cancelled: Optional[Callable[[], None]] = None) -> SelectionResult:
    """Write the events of selection (event indices, in the order given;
    None: all) of log as a PML capture to sink, a binary stream written
    front to back (a pipe will do). Each record is copied byte for byte;
    the process table keeps the processes the records name (with their
    parents and modules) under their original indices; the strings table
    holds what those name; the hosts and ports tables and the icon table
    are copied. A selected event whose record does not lie inside the file
    is left out and counted in `damaged`."""
    from ._zelkor import check_unchanged

    check_unchanged(log._core())  # the capture the log has open, before the one opened here
    capture = _Capture(log.path, log.event_count)
    try:
        return _write(capture, sink, selection, progress, chunk_size, check_cancelled)
    finally:
        capture.close()


def _write(capture: _Capture, sink: Any, selection: Optional[Sequence[int]], progress: Optional[_Progress],
           chunk_size: int, check_cancelled: Optional[Callable[[], None]]) -> SelectionResult:
    chosen: Sequence[int] = range(capture.count) if selection is None else selection
    _check_indices(chosen, capture.count)

    order = sorted(REGIONS, key=lambda name: (capture.starts[name], REGIONS.index(name)))
    align = _alignment(capture.starts.values())
    # Events that follow the header directly start at a known place; after
    # some table, only once the tables are made: until then the new
    # offsets count from the events' start.
    events_first = order[0] == "events"
    base = lay_out([("events", 0)], align)["events"][0] if events_first else 0

    # First pass over the records' headers: which are whole, how long each
    # is (the new offsets array follows from that) and whose they are.
    offsets: list[bytes] = []  # the entries of each chunk's whole records
    chunk_bytes: list[int] = []  # and how many bytes those records take
    used: set[int] = set()
    damaged: list[int] = []  # positions in the selection
    events_size = 0
    for begin, part in _chunks(chosen, chunk_size):
        if check_cancelled is not None:
            check_cancelled()
        capture.check()
        sources, flags = capture.entries(part)
        lengths, kept_flags = _measure(capture, sources, flags, begin, used, damaged)
        starts = array("Q", accumulate(lengths, initial=base + events_size))
        chunk_bytes.append(starts.pop() - base - events_size)
        events_size += chunk_bytes[-1]
        if base + events_size > 1 << 33:
            raise ValueError("the selected records need more than the 8 GiB that a PML file's offsets can address")
        offsets.append(_encode_entries(starts, kept_flags))
    written = len(chosen) - len(damaged)

    records = _read_processes(capture.region("process"), capture.pvoid)
    # The reader's strings table ends where the icon table begins.
    strings = _Strings(capture.region("strings", end=capture.starts["icons"]))
    tables: dict[str, Any] = {
        "process": process_table([(index, _renamed_record(records[index], strings, capture.pvoid))
                                  for index in _kept_processes(records, used)]),
    }
    tables["strings"] = strings_table(strings.entries)
    tables["icons"] = bytes(capture.region("icons"))
    tables["hosts"] = _hosts_and_ports(capture.region("hosts", end=capture.size))
    sizes = {"events": events_size, "offsets": OFFSETS_ENTRY_SIZE * written,
             **{name: len(blob) for name, blob in tables.items()}}

    regions = lay_out([(name, sizes[name]) for name in order], align)
    events_start = regions["events"][0]
    if not events_first:
        if events_start + events_size > 1 << 33:
            raise ValueError("the selected records need more than the 8 GiB that a PML file's offsets can address")
        offsets = [_shifted(entries, events_start) for entries in offsets]

    header = bytearray(capture.header)
    set_regions(header, regions, written)
    sink.write(header)
    at = HEADER_SIZE
    for name in order:
        start, length = regions[name]
        if start > at:
            sink.write(bytes(start - at))
        if name == "events":
            _copy_records(capture, sink, chosen, offsets, chunk_bytes, damaged, progress, chunk_size,
                          check_cancelled)
        elif name == "offsets":
            for entries in offsets:
                sink.write(entries)
        else:
            sink.write(tables[name])
        at = start + length
    capture.check()
    if progress is not None and not chosen:
        progress(0, 0)
    return SelectionResult(written, len(damaged))


def _measure(capture: _Capture, sources: "array[int]", flags: bytes, begin: int, used: set[int],
             damaged: list[int]) -> tuple["array[int]", bytes]:
    """The lengths of the whole records among sources, and their flags; the
    positions (from begin) of the others go to damaged, the process
    indices of the whole ones to used. A record is its header, its stack,
    its details and, when it has one, its extra-details block, all inside
    the file.

    A chunk is measured a column at a time by maps over built-in functions
    (most records have no extra details and every record is whole); one
    where that does not hold is measured record by record."""
    size, pvoid = capture.size, capture.pvoid
    if not sources or max(sources) > size - EVENT_HEADER_SIZE:
        return _measure_each(capture, sources, flags, begin, used, damaged)
    heads = list(map(partial(_EVENT_EXTENT.unpack_from, capture.map), sources))
    lengths = array("Q", map(EVENT_HEADER_SIZE.__add__, map(add, map(pvoid.__mul__, map(_SECOND, heads)),
                                                             map(_THIRD, heads))))
    extras = array("Q", map(_FOURTH, heads))
    if extras.count(0) != len(extras):
        view = capture.map
        for k in [k for k, extra in enumerate(extras) if extra]:
            off, extra = sources[k], extras[k]
            if extra > size - off - 2:
                return _measure_each(capture, sources, flags, begin, used, damaged)
            x = off + extra
            lengths[k] = max(lengths[k], extra + 2 + (view[x] | view[x + 1] << 8))
    if max(map(add, sources, lengths)) > size:
        return _measure_each(capture, sources, flags, begin, used, damaged)
    used.update(map(_FIRST, heads))
    return lengths, flags


_FIRST, _SECOND, _THIRD, _FOURTH = (itemgetter(k) for k in range(4))


def _measure_each(capture: _Capture, sources: "array[int]", flags: bytes, begin: int, used: set[int],
                  damaged: list[int]) -> tuple["array[int]", bytes]:
    """_measure, record by record."""
    lengths = array("Q")
    keep = lengths.append
    unpack = _EVENT_EXTENT.unpack_from
    view, size, pvoid = capture.map, capture.size, capture.pvoid
    last_header = size - EVENT_HEADER_SIZE
    seen = used.add
    bad_before = len(damaged)
    for position, off in enumerate(sources, begin):
        if off > last_header:
            damaged.append(position)
            continue
        process_index, depth, details, extra = unpack(view, off)
        end = EVENT_HEADER_SIZE + depth * pvoid + details
        if extra:
            if extra > size - off - 2:
                damaged.append(position)
                continue
            x = off + extra
            end = max(end, extra + 2 + (view[x] | view[x + 1] << 8))
        if end > size - off:
            damaged.append(position)
            continue
        keep(end)
        seen(process_index)
    if len(damaged) != bad_before:
        out = set(damaged[bad_before:])
        flags = bytes(f for position, f in enumerate(flags, begin) if position not in out)
    return lengths, flags


def _shifted(entries: bytes, by: int) -> bytes:
    """Offsets-array entries with by added to every offset."""
    offsets, flags = _decode_entries(entries)
    return _encode_entries(array("Q", map(by.__add__, offsets)), flags)


def _copy_records(capture: _Capture, sink: Any, chosen: Sequence[int], offsets: list[bytes],
                  chunk_bytes: list[int], damaged: list[int], progress: Optional[_Progress], chunk_size: int,
                  check_cancelled: Optional[Callable[[], None]]) -> None:
    """Second pass: copy the whole records, a chunk of events at a time,
    each run of records that lie back to back in the original in one slice.
    The lengths and the damaged events are the first pass's (a record's
    length is the distance to the next one in the new offsets array), so
    nothing is decided twice."""
    view = capture.view
    skip = set(damaged)
    total = len(chosen)
    for (begin, part), entries, size in zip(_chunks(chosen, chunk_size), offsets, chunk_bytes):
        if check_cancelled is not None:
            check_cancelled()
        capture.check()
        sources = capture.entries(part)[0]
        if skip:
            sources = array("Q", (off for position, off in enumerate(sources, begin) if position not in skip))
        new = _decode_entries(entries)[0]
        if new:
            new.append(new[0] + size)
        run_start = run_end = -1
        for off, start, stop in zip(sources, new, new[1:]):
            if off == run_end:
                run_end += stop - start
                continue
            if run_end >= 0:
                sink.write(view[run_start:run_end])
            run_start, run_end = off, off + stop - start
        if run_end >= 0:
            sink.write(view[run_start:run_end])
        if progress is not None:
            progress(begin + len(part), total)

"""Opening a log and reading events, each against a pure-Python baseline doing
the same decoding in the same run.

    python bench/bench_open_and_read.py [n_events]
"""

from __future__ import annotations

import mmap
import struct
import sys

from common import best_of, big_log, report

from quarvex_reader import QuarvexReaderCore


def python_open(path: str) -> list[int]:
    """Baseline: map the file and decode the header and the event offsets."""
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        n = struct.unpack_from("<I", m, 564)[0]
        start = struct.unpack_from("<Q", m, 584)[0]
        return [lo | ((hi & 1) << 32) for lo, hi in struct.iter_unpack("<IB", m[start:start + 5 * n])]


def python_read_headers(path: str, offsets: list[int]) -> list[tuple]:
    """Baseline: unpack the fixed header of every event."""
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        return [struct.unpack_from("<IIIH6xQQIH2xII", m, off) for off in offsets]


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    path = big_log(n)
    print(f"log: {path} ({n} events)")

    report("open (header + offsets + tables)", best_of(lambda: QuarvexReaderCore(path).close()),
           best_of(lambda: python_open(path)), "python mmap+struct")

    r = QuarvexReaderCore(path)
    offsets = python_open(path)
    sample = list(range(0, n, max(1, n // 100_000)))
    header_fields = ["tid", "event_class", "duration", "result", "process_index"]
    report(f"read {len(sample)} events, 5 header fields",
           best_of(lambda: r.read_events_batch(sample, header_fields, 0), 3),
           best_of(lambda: python_read_headers(path, [offsets[i] for i in sample]), 3), "python struct")
    display = ["timestamp", "operation", "result", "path", "category", "process_name"]
    report(f"read {len(sample)} events, display texts",
           best_of(lambda: r.read_events_batch(sample, display, 0), 3),
           best_of(lambda: python_read_headers(path, [offsets[i] for i in sample]), 3), "python struct (headers only)")


if __name__ == "__main__":
    main()

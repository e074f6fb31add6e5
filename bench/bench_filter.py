"""Filtering a large log: representative filters on every core, each against
the same filter on one thread, and against reading the event headers through
read_events_batch (per event), all measured in the same run.

    python bench/bench_filter.py [n_events]
"""

from __future__ import annotations

import sys

from common import best_of, big_log, report

from quarvex_reader import QuarvexReaderCore

# bench/common.py's log: event i at 2023-11-14T22:13:20 UTC plus i * 100 us,
# from 50 processes (proc0.exe to proc9.exe), file, registry and network events.
FILTERS = {
    "header: tid >= 4000": ["tid", ">=", 4000],
    "exact operation ^ReadFile$": ["operation", "regex", "^ReadFile$"],
    "process name (mask)": ["process_name", "regex", "^proc[37]\\.exe$"],
    "operation pattern": ["operation", "regex", "^Reg(Open|Query)"],
    "path substring": ["path", "regex", "file1"],
    "path regex": ["path", "regex", r"\\file\d*5\.txt$"],
    "detail substring": ["detail", "regex", '"Length"'],
    "last 10% by timestamp (bisection)": None,  # filled in main(): depends on n
    "header AND path regex": {"AND": [["tid", "<=", 900], ["path", "regex", r"\\file\d*5\.txt$"]]},
    "NOT of an OR": {"NOT": {"OR": [["result", "regex", "^SUCCESS$"], ["operation", "regex", "TCP"]]}},
}


def stamp_of(reader: QuarvexReaderCore, index: int) -> str:
    return reader.read_events_batch([index], ["timestamp"], 0)[0]["timestamp"]


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    path = big_log(n)
    r = QuarvexReaderCore(path)
    print(f"log: {path} ({n} events)")
    FILTERS["last 10% by timestamp (bisection)"] = ["timestamp", ">=", stamp_of(r, n - n // 10)]

    sample = list(range(0, n, max(1, n // 100_000)))
    header_fields = ["tid", "event_class", "result", "timestamp"]
    batch = best_of(lambda: r.read_events_batch(sample, header_fields, 0), 3) / len(sample)
    print(f"baseline: read_events_batch of {len(sample)} events, {len(header_fields)} header fields: "
          f"{batch * 1e9:.0f} ns/event\n")

    for name, tree in FILTERS.items():
        hits = len(r.filter_events(tree, 0))
        all_cores = best_of(lambda: r.filter_events(tree, 0), 3)
        one = best_of(lambda: r.filter_events(tree, 0, 1), 3)
        report(f"{name} ({hits} hits)", all_cores, one, "1 thread")
        print(f"{'':<40} {all_cores / n * 1e9:9.1f} ns/event   batch header read: "
              f"{batch * 1e9:.0f} ns/event   x{batch * n / all_cores:6.1f}")
    r.close()


if __name__ == "__main__":
    main()

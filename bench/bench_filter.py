"""Filtering a large log: representative filters on every core, each against
the same filter on one thread, and against reading the event headers through
read_events_batch (per event), all measured in the same run.

    python bench/bench_filter.py [n_events]
    python bench/bench_filter.py detail [n_events] [rounds]

The second form times rules on the Detail as the capturing tool shows it
("Offset: 0") against the same rules on the detail's JSON text ('"Offset":
"0"') over bench_queries.py's mixed log (default 5,000,000 events), both
on every core, interleaved, best of `rounds` (default 5).
"""

from __future__ import annotations

import os
import sys
import time

from common import best_of, big_log, mixed_log, report

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.rules import build_filter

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


# (what, the rule on the shown text as a user writes it, the same on the JSON text).
DETAIL_RULES = [
    ('contains "Disposition: Create"', ("Detail", "contains", "Disposition: Create"),
     ["detail", "regex", '"Disposition": "Create"']),
    ('contains "Offset: 0"', ("Detail", "contains", "Offset: 0"), ["detail", "regex", '"Offset": "0"']),
    ('contains "Disposition: Open"', ("Detail", "contains", "Disposition: Open"),
     ["detail", "regex", '"Disposition": "Open"']),
    ('begins with "Offset: 0, Length: 4096"', ("Detail", "begins with", "Offset: 0, Length: 4096"),
     ["detail", "regex", r'^\{"Offset": "0", "Length": "4096"']),
]


def detail_rules(n: int, rounds: int) -> None:
    started = time.perf_counter()
    path = mixed_log(n)
    print(f"log: {path} ({n} events, {os.path.getsize(path) / 2**30:.2f} GiB, "
          f"ready in {time.perf_counter() - started:.0f} s)")
    r = QuarvexReaderCore(path)
    trees = [(name, build_filter([rule]), json_tree) for name, rule, json_tree in DETAIL_RULES]
    best = {}
    for name, text_tree, json_tree in trees:
        text_hits, json_hits = len(r.filter_events(text_tree, 0)), len(r.filter_events(json_tree, 0))
        if text_hits != json_hits:
            raise SystemExit(f"{name}: {text_hits} events on the shown text, {json_hits} on the JSON text")
        print(f"  {name}: {text_hits} hits on both texts")
    # The two kinds alternate within every round, so a burst of load from
    # elsewhere hits both.
    for _ in range(rounds):
        for name, text_tree, json_tree in trees:
            for kind, tree in (("text", text_tree), ("json", json_tree)):
                start = time.perf_counter()
                r.filter_events(tree, 0)
                elapsed = time.perf_counter() - start
                best[name, kind] = min(best.get((name, kind), elapsed), elapsed)
    load = os.getloadavg()
    print(f"\nbest of {rounds} interleaved rounds, all cores; load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    print(f"{'Detail rule':<42} {'shown text':>11} {'JSON text':>11} {'text / JSON':>12}")
    for name, _, _ in trees:
        text, json_ = best[name, "text"], best[name, "json"]
        print(f"{name:<42} {text * 1e3:8.0f} ms {json_ * 1e3:8.0f} ms {text / json_:11.2f}x")
    r.close()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "detail":
        detail_rules(int(sys.argv[2]) if len(sys.argv) > 2 else 5_000_000,
                     int(sys.argv[3]) if len(sys.argv) > 3 else 5)
    else:
        main()

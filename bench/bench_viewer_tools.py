"""The viewer's analyst tools on a large log, each against what it cannot do
without, timed in the same run (interleaved, best of several runs):

- sort: ordering every event (or a filter's events) by a column, cold, against
  reading that one column into Arrow (the least any sort must read);
- sorted page: a page of 200 rows of a cached sorted view, against the same
  page in event order (Capture.page);
- timeline: 400 buckets by event class, against reading the time and class
  columns into Arrow;
- export: the view as procmon-csv, against write_export of the same events.

    python bench/bench_viewer_tools.py [n_events]
"""

from __future__ import annotations

import os
import sys
import tempfile
import time

from common import big_log

from quarvex_reader import open_log
from quarvex_reader.arrow import column_stream, read_batches
from quarvex_reader.export import write_export
from quarvex_reader.viewer import api

RUNS = 3


def best(fn, runs=RUNS):
    out = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t)
    return min(out)


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    path = big_log(n)
    with open_log(path) as log:
        capture = api.Capture(log)
        sel_all = api.Selection()
        sel_one = api.filter_arg('{"include": [["process_name", "is", "proc3.exe"]]}')
        capture.selected(sel_one)  # the scan is the filter's cost, measured elsewhere
        rows = []

        for label, sel in (("every event", sel_all), ("process is proc3.exe", sel_one)):
            indices, total = capture.selected(sel)
            for column, field in (("path", "path"), ("pid", "pid"), ("time_of_day", "timestamp")):
                def sort():
                    api.Tools(capture).order(sel, column, True)  # a new cache each time: cold

                def read():
                    read_batches(column_stream(log, [field], indices=indices)).read_all()
                # interleaved: one of each per round
                a = b = float("inf")
                for _ in range(RUNS):
                    a = min(a, best(sort, 1))
                    b = min(b, best(read, 1))
                rows.append((f"sort {label} ({total:,}) by {column}", a, f"read the column to Arrow: {b * 1000:.0f} ms", a / b))

        tools = api.Tools(capture)
        tools.order(sel_all, "path", False)
        start = n // 2
        a = b = float("inf")
        for _ in range(RUNS * 3):
            a = min(a, best(lambda: tools.sorted_page(sel_all, "path", False, start, 200, api.DEFAULT_COLUMNS), 1))
            b = min(b, best(lambda: capture.page(sel_all, start, 200, api.DEFAULT_COLUMNS), 1))
        rows.append(("page of 200 in a cached sorted view", a, f"the page in event order: {b * 1000:.1f} ms", a / b))

        for label, sel in (("every event", sel_all), ("process is proc3.exe", sel_one)):
            indices, total = capture.selected(sel)
            a = b = float("inf")
            for _ in range(RUNS):
                a = min(a, best(lambda: tools.timeline(sel, 400, "class"), 1))
                b = min(b, best(lambda: read_batches(column_stream(log, ["event_index", "timestamp", "event_class"],
                                                                   indices=indices)).read_all(), 1))
            rows.append((f"timeline of {label} ({total:,}), 400 buckets", a,
                         f"read its three columns to Arrow: {b * 1000:.0f} ms", a / b))

        indices, total = capture.selected(sel_one)
        with tempfile.TemporaryDirectory() as tmp:
            dest = os.path.join(tmp, "out.csv")
            a = b = float("inf")
            for _ in range(RUNS):
                a = min(a, best(lambda: tools.export(sel_one, "procmon-csv", api.DEFAULT_COLUMNS, dest), 1))
                b = min(b, best(lambda: write_export(log, dest, "procmon-csv", indices=indices), 1))
            rows.append((f"export of process is proc3.exe ({total:,}) as procmon-csv", a,
                         f"write_export of the same: {b * 1000:.0f} ms", a / b))

    print(f"{n:,} events; best of {RUNS}, interleaved")
    print("| What | Tool | Baseline in the same run | Ratio |")
    print("|---|---|---|---|")
    for what, t, base, ratio in rows:
        print(f"| {what} | {t * 1000:.0f} ms | {base} | {ratio:.2f} |")


if __name__ == "__main__":
    main()

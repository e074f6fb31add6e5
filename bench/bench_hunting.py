"""The timeline-jsonl export against the jsonl export of the same events
and fields, and the Sysmon-style view against one columnar read of the
default fields, timed in the same run (interleaved, best of `repeat`).

    python bench/bench_hunting.py [n_events] [repeat]

n_events defaults to 1,000,000 (the log is built once and cached, see
common.py). Exports go to /dev/shm when it exists (the program's own speed,
not the disk's).
"""

from __future__ import annotations

import os
import sys
import tempfile
import time

from common import big_log

from quarvex_reader import export, open_log

OUT = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main() -> None:
    n_events = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    path = big_log(n_events)
    out = os.path.join(OUT, "bench_hunting.jsonl")
    with open_log(path) as log:
        runs = {
            "jsonl export": lambda: export.write_export(log, out, "jsonl"),
            "timeline-jsonl export": lambda: export.write_export(log, out, "timeline-jsonl"),
            "to_arrow (default fields)": lambda: log.to_arrow(),
            "sysmon()": lambda: log.sysmon(),
        }
        best = {name: float("inf") for name in runs}
        for _ in range(repeat):
            for name, fn in runs.items():
                best[name] = min(best[name], timed(fn))
        rows = log.sysmon().num_rows
    os.unlink(out)
    print(f"{n_events:,} events, {rows:,} Sysmon-style rows; best of {repeat}, interleaved")
    for name, seconds in best.items():
        print(f"{name:<28} {seconds:8.2f} s")
    print(f"timeline-jsonl / jsonl      x{best['timeline-jsonl export'] / best['jsonl export']:.2f}")
    print(f"sysmon() / to_arrow()       x{best['sysmon()'] / best['to_arrow (default fields)']:.2f}")


if __name__ == "__main__":
    main()

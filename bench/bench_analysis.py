"""Counts, summaries and stack symbolization on a large log, each against
baselines timed in the same run, interleaved, best of several runs:

- the same answer computed by hand over read_events_batch (what a user
  writes without Log.count / Log.summary);
- a plain filter scan on every core that resolves the same fields;
- for stacks: a read of stacktrace alone against the same read with "stack".

    python bench/bench_analysis.py [n_events] [repeats]
"""

from __future__ import annotations

import random
import sys
import time
from collections import Counter, defaultdict

from common import CACHE, big_log

from quarvex_reader import _zelkor, open_log
from quarvex_reader.testing import Event, Module, PmlLog, filetime
from quarvex_reader.testing.details import fs_details

CHUNK = 100_000


def by_hand_count(log, fields):
    counts = Counter()
    n = log.event_count
    for start in range(0, n, CHUNK):
        for row in log.core.read_events_batch(list(range(start, min(n, start + CHUNK))), fields, 0):
            counts[tuple(row[f] for f in fields)] += 1
    return counts


def by_hand_summary(log, kind):
    """The summary rows a user would write over batch reads (same numbers)."""
    out = defaultdict(Counter)
    n = log.event_count
    wanted = {"file": "File System", "registry": "Registry", "network": "Network"}.get(kind)
    fields = ["event_class", "operation", "path", "duration", "detail"] if kind != "process" else \
        ["process_index", "event_class", "timestamp"]
    for start in range(0, n, CHUNK):
        for row in log.core.read_events_batch(list(range(start, min(n, start + CHUNK))), fields, 0):
            if kind == "process":
                s = out[row["process_index"]]
                s[row["event_class"]] += 1
                s["first"] = min(s.get("first", row["timestamp"]), row["timestamp"])
                continue
            if row["event_class"] != wanted:
                continue
            s = out[row["path"]]
            s["total"] += 1
            s[row["operation"]] += 1
            s["length"] += int(row["detail"].get("Length", 0))
            s["duration"] += float(row["duration"] or 0)
    return out


# A filter that resolves the same fields as each answer and matches nothing,
# so its cost is the scan and the resolution alone.
SAME_FIELDS_FILTER = {
    "count": {"AND": [["operation", "regex", "zz-none"], ["process_name", "regex", "zz-none"],
                      ["result", "regex", "zz-none"]]},
    "file": {"AND": [["event_class", "==", "File System"], ["path", "regex", "zz-none"]]},
    "registry": {"AND": [["event_class", "==", "Registry"], ["path", "regex", "zz-none"]]},
    "network": {"AND": [["event_class", "==", "Network"], ["path", "regex", "zz-none"]]},
    "process": ["tid", ">=", 4_000_000_000],
}


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compare(name, candidates, repeats):
    """Runs every candidate once per round, interleaved; prints best times
    and the spread (slowest / fastest run) as the machine's noise."""
    times = {label: [] for label in candidates}
    for _ in range(repeats):
        for label, fn in candidates.items():
            times[label].append(timed(fn))
    best = {label: min(ts) for label, ts in times.items()}
    first = next(iter(candidates))
    print(f"{name}")
    for label, ts in times.items():
        ratio = best[label] / best[first]
        print(f"  {label:<34} best {best[label] * 1e3:10.1f} ms  spread x{max(ts) / min(ts):4.2f}  "
              f"= x{ratio:6.2f} of {first}")
    return best


def stack_log(n_events, seed=3):
    """Events with 8-24 frames from processes with 40 modules each."""
    path = CACHE / f"quarvex_bench_stacks_{n_events}_{seed}.pml"
    if path.exists():
        return str(path)
    rng = random.Random(seed)
    log = PmlLog()
    log.add_process(process_index=0, pid=4, process_name="System",
                    modules=[Module(0xFFFFF800_0000_0000 + k * 0x100000, 0x80000, f"\\SystemRoot\\drv{k}.sys")
                             for k in range(60)])
    bases = [0x7FF0_0000_0000 + k * 0x1000000 for k in range(40)]
    for p in range(1, 30):
        log.add_process(process_index=p, pid=1000 + p, process_name=f"p{p}.exe",
                        modules=[Module(b, 0x800000, f"C:\\Windows\\System32\\m{k}.dll") for k, b in enumerate(bases)])
    addresses = [rng.choice(bases) + rng.randrange(0x800000) for _ in range(3000)] + \
        [0xFFFFF800_0000_0000 + rng.randrange(60 * 0x100000) for _ in range(1000)]
    details = fs_details("C:\\x.txt")
    t0 = filetime(1_700_000_000)
    for i in range(n_events):
        log.add_event(Event(process_index=rng.randrange(1, 30), event_class=3, operation=23, timestamp=t0 + i,
                            stacktrace=rng.sample(addresses, rng.randrange(8, 25)), details=details))
    log.build().write(path)
    return str(path)


def main() -> None:
    # Arguments: events, rounds, and "stack" for the stack read alone.
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    only_stacks = len(sys.argv) > 3 and sys.argv[3] == "stack"
    path = None if only_stacks else big_log(n)
    print(f"log: {path} ({n} events), {repeats} interleaved rounds\n")
    if not only_stacks:
        with open_log(path) as log:
            fields = ["operation", "process_name", "result"]
            assert {tuple(r[f] for f in fields): r["count"] for r in log.count(fields)} == by_hand_count(log, fields)
            compare("count of operation, process_name, result", {
                "Log.count": lambda: log.count(fields),
                "filter scan of the same fields": lambda: log.filter(SAME_FIELDS_FILTER["count"]),
                "by hand over read_events_batch": lambda: by_hand_count(log, fields),
            }, repeats)
            for kind in ("file", "registry", "network", "process"):
                compare(f"summary {kind}", {
                    "Log.summary": lambda: log.summary(kind),
                    "filter scan of the same fields": lambda: log.filter(SAME_FIELDS_FILTER[kind]),
                    "by hand over read_events_batch": lambda: by_hand_summary(log, kind),
                }, repeats)

    n_stack = min(n, 500_000)
    with open_log(stack_log(n_stack)) as log:
        chosen = list(range(0, n_stack, 2))
        compare(f"read of {len(chosen)} events with 8-24 frames", {
            "stacktrace": lambda: log.read(chosen, ["stacktrace"]),
            "stacktrace + stack": lambda: log.read(chosen, ["stacktrace", "stack"]),
            "stacktrace + stack in a second pass": lambda: second_pass_stacks(log, chosen),
        }, repeats)
        try:
            import pyarrow as pa
        except ImportError:
            print("(pyarrow absent: no columnar stack figures)")
            return
        compare(f"columnar read (pyarrow.table) of {len(chosen)} events", {
            "stacktrace": lambda: pa.table(log.arrow_stream(["stacktrace"], indices=chosen)),
            "stacktrace + stack": lambda: pa.table(log.arrow_stream(["stacktrace", "stack"], indices=chosen)),
        }, repeats)


def second_pass_stacks(log, chosen):
    """The stack added the way reads once did it, as the baseline of the
    single native call: the other fields read first, then the frames named
    in a second walk and put into the rows in Python."""
    rows = log.read(chosen, ["stacktrace"])
    for row, frames in zip(rows, _zelkor.stack_texts(log.core, chosen)):
        row["stack"] = frames
    return rows


if __name__ == "__main__":
    main()

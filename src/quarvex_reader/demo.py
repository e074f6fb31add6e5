"""Demo: open a PML log (the bundled sample by default) and show what it holds.

    python -m quarvex_reader.demo [path/to/log.pml] [--events N]

On a capture of millions of events it prints a summary and the first events
only, then says how to see more.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections import Counter
from importlib import resources
from pathlib import Path
from typing import Optional

from .log import Log, open_log

EVENT_FIELDS = ["timestamp", "process_name", "pid", "operation", "path", "result", "category", "detail"]

# Per-process module listings and the whole-log counts stay readable up to
# this many processes / events; past it the demo summarises.
MAX_PROCESSES_SHOWN = 30
COUNT_SAMPLE = 200_000


def sample_path() -> Path:
    return Path(str(resources.files("quarvex_reader") / "data" / "sample.pml"))


def show(log: Log, max_events: int) -> None:
    n = log.event_count
    print(f"Log: {log.path!r}")
    print(f"Events: {n}")
    print("\nSystem details:")
    for key, value in sorted(log.system_details().items()):
        print(f"  {key}: {value}")

    processes = log.processes()
    print(f"\nProcesses: {len(processes)}")
    for p in processes[:MAX_PROCESSES_SHOWN]:
        print(f"  [{p['process_index']}] pid {p['pid']:<6} {p['process_name']:<16} "
              f"{p['user']:<28} started {p['start_time']}")
        if len(processes) <= MAX_PROCESSES_SHOWN:
            for m in log.process_modules(p["process_index"]):
                print(f"        module {m['base_address']:#x} {m['path']}")
    if len(processes) > MAX_PROCESSES_SHOWN:
        print(f"  ... and {len(processes) - MAX_PROCESSES_SHOWN} more")

    if n > max_events:
        # Which classes of events the capture holds, from its first events.
        sample = min(n, COUNT_SAMPLE)
        classes = Counter(e["event_class"] for e in log.events(range(sample), ["event_class"]))
        scope = "all events" if sample == n else f"the first {sample} events"
        print(f"\nEvent classes ({scope}): "
              + ", ".join(f"{name or '?'} {count}" for name, count in classes.most_common()))

    shown = min(max_events, n)
    print(f"\nFirst {shown} events:")
    for e in log.events(range(shown), EVENT_FIELDS):
        print(f"  #{e['event_index']:<4} {e['timestamp']}  {e['process_name']} ({e['pid']})  "
              f"{e['operation']}  {e['path']}  {e['result']}"
              + (f"  [{e['category']}]" if e["category"] else ""))
        if e["detail"]:
            print(f"          {json.dumps(e['detail'], ensure_ascii=False)}")
    if n > shown:
        print(f"\n... {n - shown} more events. To see more: --events N, or the command line: "
              f"quarvex events LOG --limit N (quarvex --help).")

    tree = {"AND": [["process_name", "regex", "^explorer\\.exe$"], ["event_class", "is", "File System"]]}
    hits = log.filter(tree)
    print(f"\nFilter {json.dumps(tree)}:")
    print(f"  {len(hits)} matching events" + (f": {hits}" if len(hits) <= 20 else f", the first: {hits[:20]}"))


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="quarvex-demo", description=(__doc__ or "").splitlines()[0])
    parser.add_argument("log", nargs="?", default=None, help="PML log (default: the bundled sample)")
    parser.add_argument("--events", type=int, default=20, help="how many events to show (default 20)")
    parser.add_argument("--tz", type=int, default=0, help="seconds east of UTC for time texts")
    args = parser.parse_args(argv)
    if args.events < 0:
        parser.error("--events must not be negative")
    path = args.log or str(sample_path())
    try:
        with open_log(path, args.tz) as log:
            show(log, args.events)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader of our output went away (`| head`): stop quietly. Point
        # stdout at /dev/null so the interpreter's final flush cannot fail.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except KeyboardInterrupt:
        return 130
    except (OSError, RuntimeError, ValueError) as err:
        print(f"quarvex-demo: error: {_one_line(err)}", file=sys.stderr)
        return 2
    return 0


def _one_line(err: BaseException) -> str:
    if isinstance(err, OSError) and err.filename is not None:
        name = os.fsdecode(err.filename)
        return f"{err.strerror or err}: {name}"
    return " ".join(str(err).split()) or type(err).__name__


if __name__ == "__main__":
    sys.exit(main())

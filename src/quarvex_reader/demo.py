"""Demo: open a PML log (the bundled sample by default) and show what it holds.

    python -m quarvex_reader.demo [path/to/log.pml] [--events N]
"""

from __future__ import annotations

import argparse
import json
import sys
from importlib import resources
from pathlib import Path

from . import open_log

EVENT_FIELDS = ["timestamp", "process_name", "pid", "operation", "path", "result", "category", "detail"]


def sample_path() -> Path:
    return Path(str(resources.files("quarvex_reader") / "data" / "sample.pml"))


def show(log, max_events: int) -> None:
    print(f"Log: {log.path!r}")
    print(f"Events: {log.event_count}")
    print("\nSystem details:")
    for key, value in sorted(log.system_details().items()):
        print(f"  {key}: {value}")

    print("\nProcesses:")
    for p in log.processes():
        print(f"  [{p['process_index']}] pid {p['pid']:<6} {p['process_name']:<16} "
              f"{p['user']:<28} started {p['start_time']}")
        for m in log.process_modules(p["process_index"]):
            print(f"        module {m['base_address']:#x} {m['path']}")

    print(f"\nFirst {min(max_events, log.event_count)} events:")
    for e in log.events(range(min(max_events, log.event_count)), EVENT_FIELDS):
        print(f"  #{e['event_index']:<4} {e['timestamp']}  {e['process_name']} ({e['pid']})  "
              f"{e['operation']}  {e['path']}  {e['result']}"
              + (f"  [{e['category']}]" if e["category"] else ""))
        if e["detail"]:
            print(f"          {json.dumps(e['detail'], ensure_ascii=False)}")

    if hasattr(log.core, "filter_events"):
        tree = {"AND": [["process_name", "regex", "^explorer\\.exe$"], ["event_class", "is", "File System"]]}
        hits = log.filter(tree)
        print(f"\nFilter {json.dumps(tree)}:")
        print(f"  {len(hits)} matching events: {hits}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log", nargs="?", default=None, help="PML log (default: the bundled sample)")
    parser.add_argument("--events", type=int, default=20, help="how many events to show")
    parser.add_argument("--tz", type=int, default=0, help="seconds east of UTC for time texts")
    args = parser.parse_args(argv)
    path = args.log or str(sample_path())
    with open_log(path, args.tz) as log:
        show(log, args.events)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""`Log.diff` of two large captures against baselines timed in the same run,
interleaved, best of several runs:

- a plain filter scan of each capture (`log.filter(["path", "regex", "zzz"])`):
  the diff should cost at most three of them;
- the former way to take a capture's items (several filter scans, counts and
  the network summary: tests/diff_scan_items.py), which must find the same
  items;
- the same comparison by hand over Log.read (every event read into Python,
  the categories picked and normalised there).

    python bench/bench_diff.py [n_events] [repeats] [mixed]

With "mixed" the captures are bench/common.py's mixed desktop log (seeds
12 and 13) rather than the uniform one (seeds 7 and 8).
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

from common import big_log, mixed_log

from quarvex_reader import diff, open_log
from quarvex_reader.noise import load_noise

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from diff_scan_items import capture_items_by_scans  # noqa: E402

CHUNK = 100_000
FIELDS = ["event_class", "operation", "path", "detail_text", "result", "image_path", "process_name"]
WANTED = {"WriteFile", "RegDeleteKey", "RegDeleteValue", "Load Image", "CreateFile", "RegSetValue", "RegCreateKey"}


def by_hand_items(log, noise):
    """What a user writes without Log.diff: every event read, the categories
    chosen in Python, items normalised per event."""
    items = {c: set() for c in diff.CATEGORIES}
    n = log.event_count
    for start in range(0, n, CHUNK):
        for row in log.read(range(start, min(n, start + CHUNK)), FIELDS):
            if row["result"] != "SUCCESS":
                continue
            op, path = row["operation"], row["path"] or ""
            if noise.hides("process", row["image_path"] or "") or noise.hides("process", row["process_name"] or ""):
                continue
            if row["event_class"] == "Network":
                if not noise.hides("network", path):
                    items["network"].add(diff.normalize(op.split()[0] + " " + path.split(" -> ")[-1]).casefold())
            elif op in WANTED or op.startswith(("SetRename", "SetDisposition")):
                kind = "registry" if op.startswith("Reg") else "image" if op == "Load Image" else "file"
                if not noise.hides(kind, path):
                    items["files_written" if op == "WriteFile" else "registry_set"].add(
                        diff.normalize(path + " " + (row["detail_text"] or "")).casefold())
    return items


def best(fn, repeat):
    out = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        out.append(time.perf_counter() - start)
    return min(out)


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    mixed = len(sys.argv) > 3 and sys.argv[3] == "mixed"
    paths = [mixed_log(n, 12), mixed_log(n, 13)] if mixed else [big_log(n, 7), big_log(n, 8)]
    noise = load_noise("default")
    with open_log(paths[0]) as a, open_log(paths[1]) as b:
        scan = lambda: (a.filter(["path", "regex", "zzz"]), b.filter(["path", "regex", "zzz"]))  # noqa: E731
        ours = lambda: a.diff(b)  # noqa: E731
        def former():
            return diff.compare_items(capture_items_by_scans(a, noise), capture_items_by_scans(b, noise))

        hand = lambda: (by_hand_items(a, noise), by_hand_items(b, noise))  # noqa: E731
        t_scan, t_ours, t_former, t_hand = [], [], [], []
        for _ in range(repeat):  # interleaved: the machine is shared
            t_scan.append(best(scan, 1))
            t_ours.append(best(ours, 1))
            t_former.append(best(former, 1))
        t_hand.append(best(hand, 1))  # once: it takes tens of seconds
        s, o, f, h = min(t_scan), min(t_ours), min(t_former), min(t_hand)
        same = all({c: {i.casefold() for i in v} for c, v in diff.capture_items(log, noise).items()} ==
                   {c: {i.casefold() for i in v} for c, v in capture_items_by_scans(log, noise).items()}
                   for log in (a, b))
        print(f"{n:,} events per capture ({'mixed' if mixed else 'uniform'}), best of {repeat}")
        print(f"plain filter scan of both   {s * 1e3:9.1f} ms")
        print(f"Log.diff                    {o * 1e3:9.1f} ms   x{o / s:5.2f} of the scans (target <= 3)")
        print(f"former items (filter scans) {f * 1e3:9.1f} ms   x{f / s:5.2f} of the scans; same items: {same}")
        print(f"by hand over Log.read       {h * 1e3:9.1f} ms   Log.diff is x{h / o:6.1f} faster (target >= 20)")


if __name__ == "__main__":
    main()

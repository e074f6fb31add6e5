"""The behaviour report (Log.report) on a large log, against baselines timed
in the same run:

- a plain filter scan of the same capture (`log.filter(["path", "regex",
  "zzz"])`), interleaved with the report, best of several rounds;
- the same answer by hand over Log.read (the items with their counts and
  first times, no cross references), timed once: it takes minutes;
- peak memory of the report in a fresh process: the largest anonymous
  resident memory seen while it runs (sampled every 5 ms) above what the
  open log held before, and the growth of the peak resident set (which
  also counts the pages of the mapped file that the scan touched).

    python bench/bench_report.py [n_events] [rounds] [big|mix]

`big` is bench_analysis's log (bench/common.py big_log: 50 processes, 100
file paths, file, registry and network events); `mix` the desktop-like log
of bench_queries (33 processes sharing 5,600 file paths: every process
writes and reads the same files: one cross reference per pair of processes would run to millions).
"""

from __future__ import annotations

import json
import subprocess
import sys
import time
from collections import defaultdict

from common import big_log, mixed_log

from quarvex_reader import open_log

CHUNK = 200_000
FIELDS = ["process_index", "event_class", "operation", "result", "path", "detail", "timestamp"]


def by_hand(log):
    """What a user writes over Log.read: the same items, counts and first times."""
    items = defaultdict(lambda: [None, 0])
    n = log.event_count
    for start in range(0, n, CHUNK):
        for row in log.read(range(start, min(n, start + CHUNK)), FIELDS):
            if row["result"] != "SUCCESS":
                continue
            op, d, cls = row["operation"], row["detail"], row["event_class"]
            keys = []
            if cls == "File System":
                if op == "CreateFile":
                    result, disposition = d.get("OpenResult"), d.get("Disposition")
                    if result == "Created" or (result is None and disposition == "Create"):
                        keys.append("files.created")
                    elif result in ("Superseded", "Overwritten") or (
                            result is None and disposition in ("Supersede", "Overwrite", "OverwriteIf")):
                        keys.append("files.written")
                    if "Delete On Close" in d.get("Options", ""):
                        keys.append("files.deleted")
                elif op in ("ReadFile", "ReadFile2"):
                    keys.append("files.read")
                elif op in ("WriteFile", "WriteFile2"):
                    keys.append("files.written")
                elif op.startswith("SetDisposition") and d.get("Delete") == "True":
                    keys.append("files.deleted")
                elif op.startswith("SetRenameInformation"):
                    keys.append("files.renamed")
            elif cls == "Registry":
                if op == "RegCreateKey" and d.get("Disposition") == "REG_CREATED_NEW_KEY":
                    keys.append("registry.created")
                elif op == "RegSetValue":
                    keys.append("registry.set")
                elif op in ("RegDeleteKey", "RegDeleteValue"):
                    keys.append("registry.deleted")
                elif op in ("RegQueryValue", "RegEnumValue", "RegQueryMultipleValueKey"):
                    keys.append("registry.read")
            elif cls == "Process":
                if op == "Process Create":
                    keys.append("started")
                elif op == "Load Image":
                    keys.append("images")
            elif cls == "Network":
                keys.append("network")
            for category in keys:
                item = items[(row["process_index"], category, row["path"], op if category == "network" else "")]
                if item[0] is None or row["timestamp"] < item[0]:
                    item[0] = row["timestamp"]
                item[1] += 1
    return items


def report_items(report):
    """The report's items in by_hand's shape (network per endpoint and operation)."""
    out = {}
    for e in report["processes"]:
        lists = {"started": e["started"], "network": e["network"], "images": e["images"],
                 **{f"files.{k}": v for k, v in e["files"].items()},
                 **{f"registry.{k}": v for k, v in e["registry"].items()}}
        for category, items in lists.items():
            for i in items:
                path = i.get("path", i.get("image_path", i.get("endpoint", i.get("from"))))
                out[(e["process_index"], category, path, i.get("operation", ""))] = [i["first_time"], i["count"]]
    return out


MEMORY_PROBE = r"""
import json, sys, threading, time, resource
from quarvex_reader import open_log

def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(key))

log = open_log(sys.argv[1])
log.processes()
base_anon, base_hwm = status("RssAnon:"), status("VmHWM:")
peak = [base_anon]
done = threading.Event()

def sample():
    while not done.is_set():
        peak[0] = max(peak[0], status("RssAnon:"))
        time.sleep(0.005)

t = threading.Thread(target=sample)
t.start()
report = log.report()
done.set()
t.join()
peak[0] = max(peak[0], status("RssAnon:"))
print(json.dumps({"anon_peak_mb": (peak[0] - base_anon) / 1024, "hwm_growth_mb": (status("VmHWM:") - base_hwm) / 1024,
                  "items": sum(len(v) for e in report["processes"] for v in
                               [e["started"], e["network"], e["images"], *e["files"].values(), *e["registry"].values()]),
                  "cross_references": len(report["cross_references"])}))
"""


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    which = sys.argv[3] if len(sys.argv) > 3 else "big"
    path = big_log(n) if which == "big" else mixed_log(n)
    size_mb = __import__("os").path.getsize(path) / 2**20
    print(f"log: {path} ({n} events, {size_mb:.0f} MB), {rounds} interleaved rounds")
    with open_log(path) as log:
        times = {"report": [], "filter": []}
        for _ in range(rounds):
            start = time.perf_counter()
            report = log.report()
            times["report"].append(time.perf_counter() - start)
            start = time.perf_counter()
            log.filter(["path", "regex", "zzz"])
            times["filter"].append(time.perf_counter() - start)
        best = {k: min(v) for k, v in times.items()}
        for k, v in times.items():
            print(f"  {k:<8} best {best[k] * 1e3:9.1f} ms  spread x{max(v) / min(v):4.2f}")
        print(f"  report / filter scan: x{best['report'] / best['filter']:.2f}")
        if "--no-by-hand" not in sys.argv:
            start = time.perf_counter()
            expected = by_hand(log)
            hand = time.perf_counter() - start
            got = report_items(report)
            same = {k: v for k, v in expected.items()} == got
            print(f"  by hand over Log.read: {hand * 1e3:.0f} ms, x{hand / best['report']:.1f} of the report "
                  f"(same items, counts and first times: {same})")
    probe = subprocess.run([sys.executable, "-c", MEMORY_PROBE, path], capture_output=True, text=True, check=True)
    mem = json.loads(probe.stdout)
    print(f"  memory: anonymous peak +{mem['anon_peak_mb']:.0f} MB, peak resident set +{mem['hwm_growth_mb']:.0f} MB "
          f"(the mapped file is {size_mb:.0f} MB); {mem['items']} items, {mem['cross_references']} cross references")


if __name__ == "__main__":
    main()

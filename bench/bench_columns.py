"""Columnar read and exports against hand-written baselines over
read_events_batch, timed in the same run (interleaved, best of `repeat`).

    python bench/bench_columns.py [n_events] [repeat]

n_events defaults to 5,000,000 (the log is built once and cached, see
common.py); pass a smaller number, e.g. 200000, for a quick run. Needs the
`bench` extra (pyarrow, pandas). The peak memory of each full export is
measured in a fresh process: the largest growth of its anonymous resident
memory (the mapped log's pages are file-backed and not counted).

Each text export is timed twice: into a file beside the log (on disk) and
into a file on /dev/shm (tmpfs, memory). On a virtual machine whose disk
takes its writes at tens of MB/s, a few hundred MB of fresh text soon
meets the kernel's dirty-page throttling, and then the disk, not the
program, sets the export's time (any exporter's); the tmpfs figure is the
program's own speed.
"""

from __future__ import annotations

import csv
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from common import big_log

from quarvex_reader import DEFAULT_FIELDS, export, open_log

BATCH = 65536
PROCMON_HEADER = ["Time of Day", "Process Name", "PID", "Operation", "Path", "Result", "Detail"]


def batches(log, fields):
    core = log.core
    n = core.event_count
    for start in range(0, n, BATCH):
        yield core.read_events_batch(list(range(start, min(start + BATCH, n))), fields, log.tz_offset_seconds)


# -- baselines: what a user writes over read_events_batch ---------------------

def baseline_read(log) -> int:
    rows = 0
    for chunk in batches(log, list(DEFAULT_FIELDS)):
        rows += len(chunk)
    return rows


def twelve_hour(timestamp: str) -> str:
    if "T" not in timestamp:
        return ""
    clock = timestamp.split("T")[1]
    hour = int(clock[:2])
    return f"{hour % 12 or 12}{clock[2:]} {'AM' if hour < 12 else 'PM'}"


def baseline_procmon_csv(log, path) -> None:
    with open(path, "w", newline="", encoding="utf-8-sig") as f:
        w = csv.writer(f, quoting=csv.QUOTE_ALL)
        w.writerow(PROCMON_HEADER)
        for chunk in batches(log, ["timestamp", "process_name", "pid", "operation", "path", "result", "detail"]):
            for e in chunk:
                detail = ", ".join(f"{k}: {v}" for k, v in e["detail"].items())
                w.writerow([twelve_hour(e["timestamp"]), e["process_name"], e["pid"], e["operation"], e["path"],
                            e["result"], detail])


def baseline_jsonl(log, path) -> None:
    with open(path, "w", encoding="utf-8") as f:
        for chunk in batches(log, list(DEFAULT_FIELDS)):
            for e in chunk:
                f.write(json.dumps(e) + "\n")


def baseline_parquet(log, path) -> None:
    import pandas as pd
    rows = []
    for chunk in batches(log, list(DEFAULT_FIELDS)):
        for e in chunk:
            # One detail key can hold a number in one event and a text in the
            # next, which Parquet refuses in one column: keep the JSON text.
            e["detail"] = json.dumps(e["detail"])
        rows.extend(chunk)
    pd.DataFrame(rows).to_parquet(path)


# -- ours -------------------------------------------------------------------

def columnar_read(log) -> int:
    import pyarrow as pa
    return pa.RecordBatchReader.from_stream(log.arrow_stream(list(DEFAULT_FIELDS))).read_all().num_rows


def export_with(fmt):
    def run(log, path):
        export.write_export(log, path, fmt)
    return run


def timed(fn, *args) -> tuple[float, float]:
    """Wall time and CPU time (all threads of this process) of one call."""
    start, cpu = time.perf_counter(), time.process_time()
    fn(*args)
    return time.perf_counter() - start, time.process_time() - cpu


def compare(name, ours, baseline, log, repeat, out_dir):
    """Interleaved runs; best of each. On a machine shared with other work the
    CPU-time ratio (all threads counted) is the steadier figure; the
    wall-time ratio is what a user waits for."""
    ours_times, base_times = [], []
    for _ in range(repeat):
        args = (log,) if out_dir is None else (log, os.path.join(out_dir, "ours"))
        ours_times.append(timed(ours, *args))
        args = (log,) if out_dir is None else (log, os.path.join(out_dir, "base"))
        base_times.append(timed(baseline, *args))
    best = min(t[0] for t in ours_times)
    base = min(t[0] for t in base_times)
    best_cpu = min(t[1] for t in ours_times)
    base_cpu = min(t[1] for t in base_times)
    spread = (max(t[0] for t in ours_times) - best) / best if best else 0.0
    print(f"{name:<34} ours {best:8.3f} s   baseline {base:8.3f} s   wall x{base / best:5.1f}   "
          f"cpu x{base_cpu / best_cpu:5.1f}   (ours spread {spread * 100:.0f}% over {repeat} runs)", flush=True)
    return best, base


def plain_write(path, repeat):
    """The floor under any exporter to this place: the export's bytes,
    already in memory, written to a new file beside it."""
    with open(path, "rb") as f:
        data = f.read()
    times = []
    for k in range(repeat):
        copy = f"{path}.copy{k}"
        start = time.perf_counter()
        with open(copy, "wb") as f:
            f.write(data)
        times.append(time.perf_counter() - start)
        os.unlink(copy)
    print(f"{'  same bytes from memory':<34} write {min(times):8.3f} s   (worst {max(times):.3f} s, "
          f"{len(data) / 2**20:.0f} MiB)", flush=True)


PEAK_SCRIPT = r"""
import sys, threading, time
from quarvex_reader import export, open_log

def anon_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0

path, fmt, out = sys.argv[1:4]
log = open_log(path)
if fmt == "parquet":
    import pyarrow.parquet  # the library's own size is not the export's
start = anon_kb()
peak = start
done = False
def watch():
    global peak
    while not done:
        peak = max(peak, anon_kb())
        time.sleep(0.005)
t = threading.Thread(target=watch)
t.start()
export.write_export(log, out, fmt)
done = True
t.join()
peak = max(peak, anon_kb())
print((peak - start) / 1024)
"""


def peak_growth_mb(path: str, fmt: str, out: str) -> float:
    res = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, path, fmt, out], capture_output=True, text=True,
                         check=True)
    return float(res.stdout.strip())


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    path = big_log(n)
    print(f"log: {path} ({n} events, {os.path.getsize(path) / 2**20:.0f} MiB), {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}")
    log = open_log(path)
    places = [("disk", os.path.dirname(path))]
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        places.append(("tmpfs", "/dev/shm"))
    with tempfile.TemporaryDirectory(dir=os.path.dirname(path)) as out_dir:
        compare("columnar read, 7 default fields", columnar_read, baseline_read, log, repeat, None)
        for fmt, baseline in [("procmon-csv", baseline_procmon_csv), ("jsonl", baseline_jsonl),
                              ("parquet", baseline_parquet)]:
            # Parquet is a fifth of the text's size: the disk does not limit it.
            for place, folder in places[:1] if fmt == "parquet" else places:
                with tempfile.TemporaryDirectory(dir=folder) as dest:
                    versus = " (vs pandas)" if fmt == "parquet" else ""
                    compare(f"export {fmt}{versus}, {place}", export_with(fmt), baseline, log, repeat, dest)
                    if fmt != "parquet":
                        plain_write(os.path.join(dest, "ours"), repeat)
        for fmt in export.FORMATS:
            mb = peak_growth_mb(path, fmt, os.path.join(out_dir, "peak"))
            print(f"peak anonymous memory growth, {fmt:<12} {mb:8.1f} MB", flush=True)
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

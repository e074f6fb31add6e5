"""Saving events as a smaller capture (the `pml` export) against copying
the same file's bytes and against the csv export of one field, timed in the
same run (interleaved, best of `repeat`).

    python bench/bench_pml_export.py [n_events] [repeat]

n_events defaults to 1,000,000 (the log is built once and cached, see
common.py). Every output goes to /dev/shm when it exists (tmpfs: the
program's own speed, not the disk's). The peak growth of anonymous memory
of a full pml export is measured in a fresh process (the mapped log's pages
are file-backed and not counted).
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time

from common import big_log

from quarvex_reader import export, open_log

OUT = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
SELECTIVE = ["process_name", "regex", "^proc1\\.exe$"]  # 5 of the 50 processes: about a tenth


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def anonymous_peak(path: str) -> str:
    """The full pml export in a fresh process; the largest growth of its
    anonymous resident memory, in MB."""
    code = f"""
import os, threading, time
from quarvex_reader import export, open_log
def anon():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("RssAnon:"))
peak = [0]; stop = threading.Event()
def watch():
    while not stop.is_set():
        peak[0] = max(peak[0], anon()); time.sleep(0.005)
with open_log({path!r}) as log:
    base = anon(); t = threading.Thread(target=watch); t.start()
    export.write_export(log, {os.path.join(OUT, "peak.pml")!r}, "pml")
    stop.set(); t.join()
print((max(peak[0], anon()) - base) / 1024)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    os.unlink(os.path.join(OUT, "peak.pml"))
    return f"{float(done.stdout):.0f} MB"


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    path = big_log(n)
    size = os.path.getsize(path)
    target = os.path.join(OUT, "bench_out")
    with open_log(path) as log:
        selected = len(log.filter(SELECTIVE))
        cases = {
            "pml, every event": lambda: export.write_export(log, target + ".pml", "pml"),
            "pml, a tenth (filter)": lambda: export.write_export(log, target + ".pml", "pml", where=SELECTIVE),
            "copy of the capture's bytes": lambda: shutil.copyfile(path, target + ".copy"),
            "csv of pid, every event": lambda: export.write_export(log, target + ".csv", "csv", fields=["pid"]),
            "filter alone (a tenth)": lambda: log.filter(SELECTIVE),
        }
        best = {name: float("inf") for name in cases}
        for _ in range(repeat):
            for name, fn in cases.items():  # interleaved: each round runs every case once
                best[name] = min(best[name], timed(fn))
        for suffix in (".pml", ".copy", ".csv"):
            os.unlink(target + suffix)
    print(f"{n:,} events, {size / 2**20:,.0f} MiB, output to {OUT}; {selected:,} events in the filtered case; "
          f"best of {repeat}, load average {os.getloadavg()[0]:.1f}")
    copy = best["copy of the capture's bytes"]
    for name, seconds in best.items():
        print(f"{name:<30} {seconds * 1e3:9.1f} ms   x{seconds / copy:5.2f} the copy")
    print(f"peak growth of anonymous memory, full pml export: {anonymous_peak(path)}")


if __name__ == "__main__":
    main()

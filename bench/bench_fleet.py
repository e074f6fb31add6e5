"""Many captures: a filter-and-count over 20 captures of 500,000 events on a
local Dask cluster (2 worker processes, 1 thread each), against the same work
in one process, and planning a job over 1,000 captures from their headers
against opening each of them, all timed in the same run.

    python bench/bench_fleet.py [n_captures] [events_per_capture]

Baselines for the filter-and-count:
- "same tasks, one process": the very partition function the cluster runs,
  called for every partition in turn here (one native thread, as on a
  worker): what the cluster saves by spreading the same work.
- "plain loop, all cores": what one would write without Dask: per capture,
  the native filter on every core, then the hits' columns, then a count.
The captures are copies of one cached synthetic log (bench/common.py), all
in the page cache after the first round, so the figures are CPU, not disk.
"""

from __future__ import annotations

import os
import shutil
import statistics
import sys
import time
from pathlib import Path

from common import CACHE, big_log

from quarvex_reader import open_log
from quarvex_reader.captures import plan_pieces, read_headers
from quarvex_reader.cli.fleet import count_partition
from quarvex_reader.dask import ReadEventRanges, read_pml

WORKLOADS = {
    # which captures hold events of two process names, and how many
    "count of proc3/proc7 events": (["process_name", "regex", "^proc[37]\\.exe$"], []),
    # the path of every event decoded and matched, hits counted per process
    "path regex, count per process name": (["path", "regex", r"\\file\d*5\.txt$"], ["process_name"]),
}
ROUNDS = 3


def fleet_folder(n_captures: int, n_events: int) -> list[str]:
    source = big_log(n_events)
    folder = CACHE / f"quarvex_fleet_{n_captures}x{n_events}"
    folder.mkdir(exist_ok=True)
    paths = []
    for i in range(n_captures):
        path = folder / f"host{i:03d}.pml"
        if not path.exists() or path.stat().st_size != os.path.getsize(source):
            shutil.copyfile(source, path)
        paths.append(str(path))
    return paths


def many_names(source: str, n: int) -> list[str]:
    """n names of one capture (hard links): planning cost per capture, with
    no disk space spent on copies."""
    folder = CACHE / f"quarvex_fleet_names_{n}"
    folder.mkdir(exist_ok=True)
    paths = []
    for i in range(n):
        path = folder / f"c{i:04d}.pml"
        if not path.exists():
            os.link(source, path)
        paths.append(str(path))
    return paths


def count_in_run(frame, fields, run):
    return count_partition(frame, fields)


RUNS = iter(range(10**9))


def on_cluster(client, paths, where, fields):
    frame = read_pml(paths, fields=fields, where=where)
    meta = count_partition(frame._meta, fields)
    # A new run number gives the results new keys: the scheduler would
    # otherwise hand back the previous run's answers while they are still held.
    counts = frame.map_partitions(count_in_run, fields, next(RUNS), meta=meta)
    parts = client.compute(counts.to_delayed())
    return _total(client.gather(parts))


def same_tasks_one_process(paths, where, fields):
    task = ReadEventRanges(["event_index"] + fields, where, 0, False, 1)
    parts = plan_pieces(read_headers(paths), 1_000_000)
    return _total([count_partition(task(pieces), fields) for pieces in parts])


def plain_loop(paths, where, fields):
    total = 0
    for path in paths:
        with open_log(path) as log:
            hits = log.filter(where)
            table = log.to_arrow(fields=fields, indices=hits)
            total += table.num_rows
    return total


def _total(frames) -> int:
    return int(sum(int(f["count"].sum()) for f in frames))


def _autogroups() -> bool:
    try:
        return Path("/proc/sys/kernel/sched_autogroup_enabled").read_text().strip() == "1"
    except OSError:
        return False


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main() -> None:
    n_captures = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    n_events = int(sys.argv[2]) if len(sys.argv) > 2 else 500_000
    import distributed

    paths = fleet_folder(n_captures, n_events)
    print(f"{n_captures} captures of {n_events} events ({os.path.getsize(paths[0]) / 2**20:.0f} MiB each), "
          f"{os.cpu_count()} cores, load average before: {os.getloadavg()[0]:.2f}")
    if _autogroups() and os.getloadavg()[0] > (os.cpu_count() or 1):
        # The kernel shares the processor among sessions, not processes: the
        # workers and this process form one session, so while other sessions
        # keep the cores busy the cluster gets no more processor than one
        # process does, and its ratio says little.
        print("note: the machine is busy and the scheduler groups processes by session; "
              "the cluster's workers share this session's one share of the cores")
    start = time.perf_counter()
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=50)
    client = distributed.Client(cluster)
    print(f"local cluster started in {time.perf_counter() - start:.1f} s (not part of the figures)\n")
    try:
        for name, (where, fields) in WORKLOADS.items():
            runs = {"cluster": [], "same tasks, one process": [], "plain loop, all cores": []}
            answers = set()
            on_cluster(client, paths, where, fields)  # workers import and warm up once
            for _ in range(ROUNDS):  # interleaved, so that load drifts hit all alike
                for label, fn in (("cluster", lambda: on_cluster(client, paths, where, fields)),
                                  ("same tasks, one process", lambda: same_tasks_one_process(paths, where, fields)),
                                  ("plain loop, all cores", lambda: plain_loop(paths, where, fields))):
                    seconds, answer = timed(fn)
                    runs[label].append(seconds)
                    answers.add(answer)
            assert len(answers) == 1, f"the three ways disagree: {answers}"
            best = {label: min(times) for label, times in runs.items()}
            print(f"{name}: {answers.pop()} matching events")
            for label, times in runs.items():
                spread = (max(times) - min(times)) / min(times) * 100
                ratio = best[label] / best["cluster"]
                print(f"  {label:<26} best {best[label]:7.3f} s  median {statistics.median(times):7.3f} s  "
                      f"spread {spread:4.0f}%   x{ratio:5.2f} of the cluster's time")
            print()
    finally:
        client.close()
        cluster.close()

    names = many_names(paths[0], 1000)
    plan_times, open_times = [], []
    for _ in range(ROUNDS):
        seconds, frame = timed(lambda: read_pml(names))
        graph_seconds, graph = timed(lambda: frame.__dask_graph__())
        plan_times.append(seconds + graph_seconds)

        def open_each():
            for p in names:
                with open_log(p) as log:
                    log.event_count

        open_times.append(timed(open_each)[0])
    print(f"planning 1000 captures from headers (read_pml + task graph of {len(graph)} tasks): "
          f"best {min(plan_times) * 1e3:.1f} ms, median {statistics.median(plan_times) * 1e3:.1f} ms")
    print(f"  opening each of them instead: best {min(open_times) * 1e3:.1f} ms "
          f"(x{min(open_times) / min(plan_times):.1f} the plan's time)")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()

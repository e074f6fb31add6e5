"""Shared helpers of the benchmarks: a large synthetic log, built once and cached."""

from __future__ import annotations

import os
import random
import statistics
import tempfile
import time
from pathlib import Path
from typing import Callable

from quarvex_reader.testing import Event, PmlLog, filetime
from quarvex_reader.testing.details import fs_details, network_details, registry_details

CACHE = Path(os.environ.get("QUARVEX_BENCH_DIR", tempfile.gettempdir()))


def big_log(n_events: int, seed: int = 7) -> str:
    """Path of a log of n_events mixed events from 50 processes, built once."""
    path = CACHE / f"quarvex_bench_{n_events}_{seed}.pml"
    if path.exists():
        return str(path)
    rng = random.Random(seed)
    log = PmlLog()
    for i in range(50):
        log.add_process(process_index=i, pid=1000 + i, process_name=f"proc{i % 10}.exe",
                        image_path=f"C:\\Program Files\\App{i}\\proc{i % 10}.exe", user="HOST\\user")
    # A few hundred distinct detail blocks, reused, keep building fast.
    blocks = []
    for k in range(300):
        kind = k % 3
        if kind == 0:
            blocks.append((3, rng.choice([20, 23, 24, 25, 26]), fs_details(f"C:\\Users\\user\\file{k}.txt")))
        elif kind == 1:
            blocks.append((2, rng.choice([0, 5, 4]), registry_details(f"HKLM\\Software\\Key{k}", operation=5)))
        else:
            blocks.append((5, rng.choice([2, 3, 5]), network_details("10.0.0.1", 1024 + k, "10.0.0.2", 443)))
    t0 = filetime(1_700_000_000)
    for i in range(n_events):
        cls, op, details = blocks[rng.randrange(len(blocks))]
        log.add_event(Event(process_index=rng.randrange(50), tid=rng.randrange(1, 9000), event_class=cls,
                            operation=op, duration=rng.randrange(100000), timestamp=t0 + i * 1000,
                            result=rng.choice([0, 0, 0, 0xC0000034, 0x80000006]), details=details))
    log.build().write(path)
    return str(path)


def best_of(fn: Callable[[], object], repeat: int = 5) -> float:
    """Median wall time of fn over `repeat` runs, in seconds."""
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def report(name: str, ours: float, baseline: float, baseline_name: str) -> None:
    print(f"{name:<40} {ours * 1e3:9.2f} ms   {baseline_name}: {baseline * 1e3:9.2f} ms   "
          f"speed-up x{baseline / ours:6.1f}")

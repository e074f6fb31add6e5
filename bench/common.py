"""Shared helpers of the benchmarks: a large synthetic log, built once and cached."""

from __future__ import annotations

import os
import random
import statistics
import tempfile
import time
from pathlib import Path
from typing import Callable, Optional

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


# ---------------------------------------------------------------------------
# The mixed log of bench_queries.py: the shape of a real capture of a desktop
# (browsers, services, an office suite), with paths, results and details that
# the queries of that benchmark select in realistic proportions.
# ---------------------------------------------------------------------------

# (process name, instances) of the capture's processes.
MIX_PROCESSES = [("chrome.exe", 8), ("msedge.exe", 3), ("svchost.exe", 12), ("explorer.exe", 1),
                 ("MsMpEng.exe", 1), ("OneDrive.exe", 1), ("WINWORD.EXE", 1), ("Teams.exe", 2),
                 ("python.exe", 1), ("powershell.exe", 1), ("System", 1), ("SearchIndexer.exe", 1)]

# Result codes with their weights: mostly SUCCESS, then the usual misses.
MIX_RESULTS = [(0, 80), (0xC0000034, 8), (0xC000003A, 3), (0x80000005, 3), (0xC0000011, 2),
               (0x80000006, 2), (0xC0000022, 2)]

MIX_FILE_READ = 23
MIX_FILE_WRITE = 24


def _mix_paths(rng: random.Random) -> list[str]:
    user = "C:\\Users\\analyst"
    chrome_data = f"{user}\\AppData\\Local\\Google\\Chrome\\User Data\\Default"
    paths = []
    for k in range(1500):
        paths.append(f"{chrome_data}\\Cache\\Cache_Data\\f_{k:06x}")
    for k in range(200):
        paths.append(f"C:\\Program Files\\Google\\Chrome\\Application\\120.0.6099.{k}\\chrome_{k}.dll")
    for name in ("ntdll", "kernel32", "kernelbase", "user32", "gdi32", "advapi32", "ole32", "combase",
                 "rpcrt4", "sechost", "ws2_32", "crypt32", "bcrypt", "shell32", "msvcrt", "ucrtbase"):
        paths.append(f"C:\\Windows\\System32\\{name}.dll")
        paths.append(f"C:\\Windows\\SysWOW64\\{name}.dll")
    for k in range(2500):
        folder = rng.choice(["Documents", "Downloads", "Desktop", "AppData\\Roaming\\Microsoft\\Word",
                             "AppData\\Local\\Temp", "OneDrive\\Projects"])
        ext = rng.choice(["docx", "xlsx", "pdf", "tmp", "txt", "json", "log"])
        paths.append(f"{user}\\{folder}\\item_{k}.{ext}")
    for k in range(800):
        paths.append(f"C:\\ProgramData\\Microsoft\\Windows Defender\\Scans\\History\\Service\\entry{k}.bin")
    return paths


def _mix_keys() -> list[str]:
    keys = []
    for k in range(300):
        keys.append(f"HKCU\\Software\\Google\\Chrome\\PreferenceMACs\\Default\\extensions.settings\\ext{k}")
    for k in range(1200):
        keys.append(f"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\app{k}.exe")
    for k in range(600):
        keys.append(f"HKLM\\System\\CurrentControlSet\\Services\\svc{k}\\Parameters")
    for k in range(400):
        keys.append(f"HKCU\\Software\\Microsoft\\Office\\16.0\\Word\\Options\\opt{k}")
    return keys


def _mix_blocks(rng: random.Random) -> list[tuple[int, int, bytes, Optional[bytes], int]]:
    """(weight, event class, operation, details, extra details) of every distinct detail block."""
    from quarvex_reader.testing import EC_FILE_SYSTEM, EC_NETWORK, EC_PROCESS
    from quarvex_reader.testing.filesystem import FsOp, create_file, fs_detail, read_write
    from quarvex_reader.testing.process import load_image
    from quarvex_reader.testing.registry import open_key, query_value

    blocks = []
    for path in _mix_paths(rng):
        for _ in range(3):
            offset = 0 if rng.random() < 0.3 else rng.randrange(1, 4096) * 4096
            length = rng.choice([16, 512, 4096, 4096, 32768, 65536, 131072, 262144, 1048576])
            op = MIX_FILE_READ if rng.random() < 0.7 else MIX_FILE_WRITE
            d = read_write(op, path, offset=offset, length=length)
            blocks.append((6, EC_FILE_SYSTEM, d.operation, d.details, d.extra))
        d = create_file(path, desired_access=0x120089, share_access=3)
        blocks.append((4, EC_FILE_SYSTEM, d.operation, d.details, d.extra))
        for op in (FsOp.CLOSE_FILE, FsOp.QUERY_INFORMATION_FILE):
            d = fs_detail(op, path)
            blocks.append((3, EC_FILE_SYSTEM, d.operation, d.details, d.extra))
        if path.endswith(".dll"):
            blocks.append((2, EC_PROCESS, 5, load_image(0x7FF800000000, 0x1A000, path), None))
    for key in _mix_keys():
        for fields in (open_key(path=key), query_value(2, path=key)):
            blocks.append((8, fields["event_class"], fields["operation"], fields["details"],
                           fields["extra_details"]))
    for k in range(300):
        details = network_details(f"10.0.0.{k % 250 + 1}", 49152 + k, f"142.250.{k % 200}.{k % 97}", 443)
        blocks.append((3, EC_NETWORK, rng.choice([2, 3, 5]), details, None))
    return blocks


def mixed_log(n_events: int, seed: int = 12) -> str:
    """Path of the benchmark's mixed log of n_events events (64-bit), built once."""
    path = CACHE / f"quarvex_bench_mix_{n_events}_{seed}.pml"
    if path.exists():
        return str(path)
    rng = random.Random(seed)
    log = PmlLog()
    index = 0
    for name, count in MIX_PROCESSES:
        for _ in range(count):
            image = f"C:\\Program Files\\Vendor\\{name}" if name != "System" else "System"
            log.add_process(process_index=index, pid=1000 + 4 * index, process_name=name, image_path=image,
                            command_line=f"\"{image}\" --instance={index}", user="DESKTOP\\analyst")
            index += 1
    blocks = _mix_blocks(rng)
    weights = [b[0] for b in blocks]
    picks = rng.choices(range(len(blocks)), weights=weights, k=n_events)
    results = rng.choices([r for r, _ in MIX_RESULTS], weights=[w for _, w in MIX_RESULTS], k=n_events)
    t0 = filetime(1_700_000_000)
    for i in range(n_events):
        _, cls, op, details, extra = blocks[picks[i]]
        log.add_event(Event(process_index=rng.randrange(index), tid=rng.randrange(1, 9000), event_class=cls,
                            operation=op, duration=rng.randrange(100000), timestamp=t0 + i * 1000,
                            result=results[i], details=details, extra_details=extra))
    tmp = path.with_suffix(".tmp")
    log.build().write(tmp)
    tmp.replace(path)
    return str(path)

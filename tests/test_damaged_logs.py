"""Randomly damaged logs: opening either succeeds or fails with one of the
reader's own messages, and every read and filter on what opened stays inside
the file (the sanitizer run turns any stray read into a failure)."""

import os
import random

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import sample

ALL_FIELDS = [
    "event_index", "event_class", "operation", "duration", "timestamp", "result", "tid", "process_index",
    "process_name", "pid", "parent_pid", "image_path", "command_line", "user", "company", "version",
    "description", "integrity", "session", "authentication_id", "virtualized", "is_64_bit", "path",
    "category", "detail", "stacktrace",
]
FILTERS = [
    None,
    ["operation", "regex", "e"],
    ["path", "regex", "^C:.*\\.(exe|docx)$"],
    {"OR": [["detail", "regex", "Type"], ["category", "regex", "Write"]]},
    {"NOT": ["result", "regex", "SUCCESS"]},
    ["process_name", "regex", "exe"],
]
OPEN_MESSAGES = (
    "File too small", "Not a Process Monitor", "PML version", "PML was not closed", "PML is corrupt",
    "Event offsets array", "Invalid strings table", "Invalid process table", "Corrupt PML: process count",
)


def damaged(seed: int, clean: bytes) -> bytes:
    rng = random.Random(seed)
    data = bytearray(clean)
    for _ in range(rng.randint(1, 12)):
        at = rng.randrange(len(data)) if rng.random() < 0.3 else rng.randrange(936, len(data))
        data[at] = rng.randrange(256) if rng.random() < 0.7 else rng.choice([0, 0xFF, 0x7F, 0x80])
    if rng.random() < 0.3:
        del data[rng.randrange(936, len(data)):]
    return bytes(data)


@pytest.fixture(scope="module")
def clean_logs():
    log = sample.build()
    wide = bytes(log.build())
    # The same events read as a 32-bit capture: every pointer-sized field moves.
    log.is_64bit = False
    for ev in log.events:
        ev.stacktrace = [a & 0xFFFFFFFF for a in ev.stacktrace]
    for proc in log.processes:
        for m in proc.modules:
            m.base_address &= 0xFFFFFFFF
    return [wide, bytes(log.build())]


@pytest.mark.parametrize("seed", range(int(os.environ.get("QUARVEX_DAMAGE_SEEDS", "300"))))
def test_damaged_log_reads_stay_inside_the_file(tmp_path, clean_logs, seed):
    path = tmp_path / "damaged.pml"
    path.write_bytes(damaged(seed, clean_logs[seed % 2]))
    try:
        r = QuarvexReaderCore(str(path))
    except RuntimeError as e:
        assert str(e).startswith(OPEN_MESSAGES)
        return
    r.processes(0)
    for p in r.processes(-3600):
        r.process_modules(p["process_index"])
    r.system_details()
    for i in range(r.event_count):
        try:
            row = r.read_events_batch([i], ALL_FIELDS, 3600)[0]
        except RuntimeError as e:
            assert str(e) == f"event {i} has invalid offset"
            continue
        assert isinstance(row["detail"], dict)
    for tree in FILTERS:
        assert r.filter_events(tree, 0, 1) == r.filter_events(tree, 0, 2)

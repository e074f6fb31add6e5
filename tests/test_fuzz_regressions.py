"""Replays the kept reproducers of fuzz findings (fuzz/regressions): each
file is opened and read the way the fuzz targets read it, and must be
refused cleanly or read without a crash, a sanitizer report or an
unbounded allocation; the file target's own checks (fuzz/file_checks.py:
the bulk paths, stacks no larger than the file, the pml copy read back,
filter files, capture headers) must pass on it."""

import resource
import sys
import warnings
from pathlib import Path

import pytest

from quarvex_reader import QuarvexReaderCore, open_log
from quarvex_reader.log import QuarvexDamagedEventsWarning
from quarvex_reader.testing import sample

FUZZ = Path(__file__).resolve().parent.parent / "fuzz"
REGRESSIONS = sorted((FUZZ / "regressions").glob("*"))
FIELDS = ["timestamp", "process_name", "pid", "tid", "operation", "path", "result", "detail", "category",
          "event_class", "duration", "stacktrace", "command_line", "user", "virtualized"]
TREES = [
    ["path", "regex", "a"],
    ["detail", "regex", "^[a-z]+$"],
    ["operation", "regex", "^Process Start$"],
    ["process_name", "regex", "exe"],
    {"OR": [["pid", ">=", 1], {"NOT": ["timestamp", ">=", "2023-11-14T22:13:20Z"]}]},
]


def test_there_are_reproducers():
    assert REGRESSIONS, "fuzz/regressions is empty or missing"


@pytest.mark.parametrize("path", REGRESSIONS, ids=[p.name for p in REGRESSIONS])
def test_reproducer_reads_cleanly(path):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        core = QuarvexReaderCore(str(path))
    except RuntimeError:
        return  # refused as a file: a clean answer
    core.system_details()
    for process in core.processes(0):
        core.process_modules(process["process_index"])
    for i in range(min(core.event_count, 8)):
        try:
            core.read_events_batch([i], FIELDS, 0)
        except RuntimeError as err:
            assert str(err) == f"event {i} has invalid offset"
    for tree in TREES:
        hits = core.filter_events(tree, 0)
        assert hits == sorted(set(hits)) and all(0 <= h < core.event_count for h in hits)
    # Damaged-event warnings are expected here; they are not what is tested.
    with open_log(path) as log, warnings.catch_warnings():
        warnings.simplefilter("ignore", QuarvexDamagedEventsWarning)
        rows = log.read(range(min(len(log), 8)), FIELDS)
        assert [r["event_index"] for r in rows] == list(range(min(len(log), 8)))
    # Growth of the peak since this test began (KiB): a small file stays small.
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 256 * 1024



@pytest.fixture(scope="module")
def file_checks():
    sys.path.insert(0, str(FUZZ))
    try:
        import file_checks
    finally:
        sys.path.remove(str(FUZZ))
    return file_checks


@pytest.fixture(scope="module")
def sample_log(file_checks):
    with open_log(file_checks.SAMPLE.fill(bytes(sample.build().build()))) as log:
        yield log


@pytest.mark.parametrize("path", REGRESSIONS, ids=[p.name for p in REGRESSIONS])
def test_reproducer_passes_the_file_targets_checks(path, file_checks, sample_log):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    file_checks.check_file(path.read_bytes(), sample_log)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 256 * 1024

"""Events stored past 4 GiB (the offsets array's fifth byte) read and filter
exactly. The file is sparse: the hole costs no disk."""

import pytest

from quarvex_reader import QuarvexReaderCore, open_log
from quarvex_reader.testing import PmlLog, filetime
from quarvex_reader.testing import filesystem as fs

FIELDS = ["timestamp", "pid", "operation", "path", "detail", "stacktrace", "duration"]
FAR = 2**32 + 4096  # past every 32-bit offset


def events_log():
    log = PmlLog()
    log.add_process(pid=100, process_name="app.exe")
    log.add_process(pid=200, process_name="far.exe")
    for i in range(4):
        ev = fs.create_file(f"C:\\f{i}.txt").event()
        ev.process_index, ev.timestamp, ev.stacktrace = i % 2, filetime(1_700_000_000 + i), [0x7000 + i]
        ev.duration = 10 + i
        log.add_event(ev)
    return log.build()


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    """(near, far): the same four events; in far, events 1 and 3 are moved
    past 4 GiB (1 just past it, 3 at the very end of the file)."""
    folder = tmp_path_factory.mktemp("sparse")
    near_built = events_log()
    near = str(near_built.write(folder / "near.pml"))
    far_built = events_log()
    record = {i: bytes(far_built.data[far_built.event_record_offset(i):far_built.event_record_offset(i + 1)])
              for i in (1,)}
    last_at = far_built.event_record_offset(3)
    record[3] = bytes(far_built.data[last_at:far_built.region("events")[0] + far_built.region("events")[1]])
    far_built.set_offset_entry(1, FAR)
    far_built.set_offset_entry(3, FAR + 8192)
    far = folder / "far.pml"
    with open(far, "wb") as f:
        f.write(bytes(far_built.data))
        for i, at in ((1, FAR), (3, FAR + 8192)):
            f.seek(at)
            f.write(record[i])
    try:
        blocks = far.stat().st_blocks * 512
    except AttributeError:
        blocks = 0
    if blocks > 2**31:
        pytest.skip("this file system does not keep holes")
    return near, str(far)


def test_events_past_4_gib_read_exactly(logs):
    near, far = logs
    expected = QuarvexReaderCore(near).read_events_batch([0, 1, 2, 3], FIELDS, 0)
    assert QuarvexReaderCore(far).read_events_batch([3, 1, 0, 2], FIELDS, 0) == [expected[i] for i in (3, 1, 0, 2)]
    with open_log(far) as log:
        assert log.read(range(4), FIELDS) == expected


@pytest.mark.parametrize("tree, expected", [
    (["process_name", "regex", "^far"], [1, 3]),
    (["pid", "==", 200], [1, 3]),
    (["path", "regex", r"f[13]\.txt$"], [1, 3]),
    (["timestamp", ">=", "2023-11-14T22:13:21"], [1, 2, 3]),
    (["timestamp", "==", "2023-11-14T22:13:23"], [3]),
    (["duration", ">=", 0.0000013], [3]),
])
def test_events_past_4_gib_filter_exactly(logs, tree, expected):
    near, far = logs
    for path in (near, far):
        with open_log(path) as log:
            assert log.filter(tree) == expected

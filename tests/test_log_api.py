"""The Python layer over the native reader, on the bundled sample."""

import pytest

import quarvex_reader
from quarvex_reader import demo


@pytest.fixture
def log():
    with quarvex_reader.open_log(demo.sample_path()) as opened:
        yield opened


def test_events_in_batches_equal_one_read(log):
    fields = ["operation", "path", "detail", "stacktrace"]
    one_read = log.read(range(log.event_count), fields)
    for batch_size in (1, 2, 4, 100):
        assert list(log.events(fields=fields, batch_size=batch_size)) == one_read
    assert [e["event_index"] for e in log.events([8, 3, 3], ["pid"], batch_size=2)] == [8, 3, 3]
    with pytest.raises(ValueError):
        next(log.events(batch_size=0))


def test_time_zone_applies_to_reads_processes_and_filters(log):
    utc = quarvex_reader.open_log(demo.sample_path())
    shifted = quarvex_reader.open_log(demo.sample_path(), tz_offset_seconds=3600)
    assert utc.read([0], ["timestamp"])[0]["timestamp"] == "2023-11-14T22:13:20.0000000"
    assert shifted.read([0], ["timestamp"])[0]["timestamp"] == "2023-11-14T23:13:20.0000000"
    assert shifted.processes()[0]["start_time"] == "2023-11-14T22:13:20.0000000"
    # Each reader reads filter times in its own zone: the displayed text selects the event.
    assert utc.filter(["timestamp", "==", "2023-11-14T22:13:20.0000000"]) == [0]
    assert shifted.filter(["timestamp", "==", "2023-11-14T23:13:20.0000000"]) == [0]


@pytest.mark.parametrize("call", [
    len,
    lambda log: log.event_count,
    lambda log: log.filter(None),
    lambda log: log.filter(["pid", "==", 1]),
    lambda log: log.read([0]),
    lambda log: log.read([]),
    lambda log: next(log.events()),
    lambda log: log.processes(),
    lambda log: log.process_modules(0),
    lambda log: log.system_details(),
])
def test_a_closed_log_refuses_every_call(log, call):
    # An empty answer would read as "no such events"; a file object's error
    # tells the caller that the log itself is gone.
    assert len(log) == 9 and "events=9" in repr(log)
    log.close()
    assert log.closed and "closed" in repr(log)
    with pytest.raises(ValueError, match="^I/O operation on a closed log$"):
        call(log)
    log.close()  # harmless a second time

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


def test_log_answers_as_empty_after_close(log):
    assert len(log) == 9 and "events=9" in repr(log)
    log.close()
    assert (len(log), log.filter(None), log.read([0]), log.processes()) == (0, [], [], [])

"""Reads of the Log layer go past damaged events: a row of the event's index
and None values, one QuarvexDamagedEventsWarning with the count, and every
other event as the native batch read gives it."""

import warnings

import pytest

from quarvex_reader import QuarvexReaderCore, open_log
from quarvex_reader.log import QuarvexDamagedEventsWarning
from quarvex_reader.testing import PmlLog, filetime
from quarvex_reader.testing import filesystem as fs

FIELDS = ["timestamp", "pid", "operation", "path", "detail", "stacktrace"]


def six_events():
    log = PmlLog()
    log.add_process(pid=100, process_name="app.exe")
    for i in range(6):
        ev = fs.create_file(f"C:\\f{i}.txt").event()
        ev.timestamp, ev.stacktrace = filetime(1_700_000_000 + i), [0x1000 + i]
        log.add_event(ev)
    return log.build()


@pytest.fixture
def damaged(write_log):
    """Events 2 and 4 of six have offsets whose record lies past the end of
    the file (a flipped high byte, an offset past the end)."""
    built = six_events()
    built.set_offset_entry(2, raw=bytes(built.data[built.region("offsets")[0] + 10:][:4]) + b"\x01")
    built.set_offset_entry(4, len(built.data) - 10)
    path = write_log(built)
    good = {i: QuarvexReaderCore(path).read_events_batch([i], FIELDS, 0)[0] for i in (0, 1, 3, 5)}
    return path, good


def empty_row(index):
    return {"event_index": index, **{f: None for f in FIELDS}}


def test_the_native_batch_read_keeps_refusing_the_whole_batch(damaged):
    path, _ = damaged
    with pytest.raises(RuntimeError, match="^event 2 has invalid offset$"):
        QuarvexReaderCore(path).read_events_batch(list(range(6)), FIELDS, 0)


@pytest.mark.parametrize("indices", [list(range(6)), [4, 0, 2, 2, 5], [2], [4, 2]])
def test_read_gives_a_row_per_index_and_counts_the_damaged(damaged, indices):
    path, good = damaged
    with open_log(path) as log, pytest.warns(QuarvexDamagedEventsWarning) as caught:
        rows = log.read(indices, FIELDS)
    assert rows == [good[i] if i in good else empty_row(i) for i in indices]
    assert [w.message.damaged for w in caught] == [sum(i in (2, 4) for i in indices)]


@pytest.mark.parametrize("batch_size", [1, 2, 4, 100])
def test_iteration_warns_once_for_all_batches(damaged, batch_size):
    path, good = damaged
    with open_log(path) as log, pytest.warns(QuarvexDamagedEventsWarning) as caught:
        rows = list(log.events(fields=FIELDS, batch_size=batch_size))
    assert rows == [good[i] if i in good else empty_row(i) for i in range(6)]
    assert [w.message.damaged for w in caught] == [2]
    assert "2 damaged events" in str(caught[0].message)


def test_sound_reads_do_not_warn(damaged):
    path, good = damaged
    with open_log(path) as log, warnings.catch_warnings():
        warnings.simplefilter("error")
        assert log.read([5, 0], FIELDS) == [good[5], good[0]]
        assert list(log.events([1, 3], FIELDS)) == [good[1], good[3]]


def test_damaged_rows_keep_the_canonical_names_of_the_fields_asked(damaged):
    path, _ = damaged
    with open_log(path) as log, pytest.warns(QuarvexDamagedEventsWarning):
        # Aliases, a repeated name and event_index itself, as the batch read names them.
        assert log.read([2], ["Process Name", "PID", "pid", "event_index"]) == [
            {"event_index": 2, "process_name": None, "pid": None}]


@pytest.mark.parametrize("indices, error", [([6], IndexError), ([-1], IndexError), ([0.5], TypeError)])
def test_caller_errors_stay_errors(damaged, indices, error):
    path, _ = damaged
    with open_log(path) as log, pytest.raises(error):
        log.read(indices, FIELDS)


def test_warning_is_a_user_warning():
    assert issubclass(QuarvexDamagedEventsWarning, UserWarning)

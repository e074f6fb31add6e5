"""Times in filters: every part of the text is checked, and a zone written in
the text (Z or +hh:mm / -hh:mm) is honoured whatever the reader's zone."""

import pytest

from quarvex_reader import open_log
from quarvex_reader.testing import PmlLog, filetime

T0 = 1_700_000_000  # 2023-11-14T22:13:20 UTC


@pytest.fixture(scope="module")
def log_path(tmp_path_factory):
    # One event per hour, starting at T0.
    log = PmlLog()
    log.add_process(pid=4)
    for i in range(6):
        log.add_event(process_index=0, event_class=3, operation=20, timestamp=filetime(T0 + 3600 * i))
    return str(log.write(tmp_path_factory.mktemp("times") / "hours.pml"))


@pytest.mark.parametrize("tz", [0, 3600, -5 * 3600, 19800])
@pytest.mark.parametrize("text, expected", [
    ("2023-11-14T22:13:20Z", [0]),
    ("2023-11-15T00:13:20+02:00", [0]),          # 22:13:20 UTC
    ("2023-11-14T20:13:20-03:00", [1]),          # 23:13:20 UTC
    ("2023-11-15T05:13:20.0000000+05:30", []),   # 23:43:20 UTC: between events
    ("2023-11-15T05:43:20+05:30", [2]),          # 00:13:20 UTC
])
def test_a_zone_in_the_text_overrides_the_readers(log_path, tz, text, expected):
    with open_log(log_path, tz_offset_seconds=tz) as log:
        assert log.filter(["timestamp", "==", text]) == expected


@pytest.mark.parametrize("tz, text, expected", [
    (0, "2023-11-14T23:13:20", [1]),
    (3600, "2023-11-15T00:13:20", [1]),  # without a zone: the reader's wall clock
    (-3600, "2023-11-14T22:13:20", [1]),
])
def test_without_a_zone_the_readers_zone_applies(log_path, tz, text, expected):
    with open_log(log_path, tz_offset_seconds=tz) as log:
        assert log.filter(["timestamp", "==", text]) == expected


@pytest.mark.parametrize("text", [
    "2023-13-45T99:99:99",
    "2023-02-29T00:00:00",
    "2023-11-14T22:13:20garbage",
    "2023-11-14T22:13:20 +01:00",
    "2023-11-14T22:13:20+1:00",
    "2023-11-14T22:13:20.12345678",
    "2023-11-14T22:13:61",
])
def test_texts_that_are_not_times_are_refused(log_path, text):
    with open_log(log_path) as log, pytest.raises(ValueError) as e:
        log.filter(["timestamp", ">=", text])
    assert str(e.value) == f"Invalid timestamp: '{text}'"

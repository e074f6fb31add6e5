"""Time zones from what people type, filter time texts from datetimes and
texts, and the one rendering of times for people and files."""

import datetime as dt

import pytest

from quarvex_reader import open_log
from quarvex_reader.testing import Event, PmlLog, filetime
from quarvex_reader.times import (
    EPOCH_AS_FILETIME,
    filetime_from_text,
    filter_time_text,
    format_offset,
    format_time,
    parse_tz,
)

UTC = dt.timezone.utc
JAN_15 = filetime(1_705_276_800)  # 2024-01-15T00:00:00 UTC: winter in Europe and America
JUL_15 = filetime(1_721_001_600)  # 2024-07-15T00:00:00 UTC: summer


@pytest.mark.parametrize("text, expected", [
    ("UTC", 0), ("utc", 0), ("Z", 0), ("GMT", 0),
    ("+01:00", 3600), ("-0530", -19800), ("+05:45", 20700), ("-03", -10800), ("+5", 18000),
    ("UTC+2", 7200), ("utc-03:30", -12600), (" +01:00 ", 3600),
])
def test_fixed_zones(text, expected):
    assert parse_tz(text) == expected


@pytest.mark.parametrize("name, start, expected", [
    ("Europe/Berlin", JAN_15, 3600),
    ("Europe/Berlin", JUL_15, 7200),  # daylight saving at the capture's start
    ("America/New_York", JAN_15, -5 * 3600),
    ("America/New_York", JUL_15, -4 * 3600),
    ("Asia/Kolkata", JUL_15, 19800),
    ("UTC", JUL_15, 0),
])
def test_zone_names_take_the_offset_at_the_capture_start(name, start, expected):
    assert parse_tz(name, capture_start_filetime=start) == expected


@pytest.mark.parametrize("start, expected", [(JAN_15, 3600), (JUL_15, 7200)])
def test_zone_name_with_a_log_uses_its_first_event(write_log, start, expected):
    log = PmlLog()
    log.add_process(pid=4, process_name="System")
    # The first event decides even when a later one lies in the other season.
    log.add_event(Event(event_class=1, operation=0, timestamp=start))
    log.add_event(Event(event_class=1, operation=0, timestamp=JUL_15 if start == JAN_15 else JAN_15))
    with open_log(write_log(log)) as opened:
        assert parse_tz("Europe/Berlin", opened) == expected


@pytest.mark.parametrize("text", ["Mars/Olympus", "+24:00", "+01:60", "", "12", "../../etc/passwd",
                                  "/etc/localtime", "UTC+", "Europe/"])
def test_bad_zones_are_refused_naming_them(text):
    with pytest.raises(ValueError) as err:
        parse_tz(text)
    assert repr(text.strip()) in str(err.value) or "out of range" in str(err.value)


def test_zone_must_be_text():
    with pytest.raises(TypeError):
        parse_tz(3600)


@pytest.mark.parametrize("value, reader_tz, expected", [
    # aware datetimes: the same instant, on the reader's wall clock
    (dt.datetime(2024, 1, 1, 12, 0, 0, 123456, tzinfo=dt.timezone(dt.timedelta(hours=2))), 0,
     "2024-01-01T10:00:00.1234560"),
    (dt.datetime(2024, 1, 1, 12, 0, 0, 123456, tzinfo=dt.timezone(dt.timedelta(hours=2))), 3600,
     "2024-01-01T11:00:00.1234560"),
    (dt.datetime(2024, 1, 1, 0, 30, tzinfo=UTC), -3600, "2023-12-31T23:30:00.0000000"),
    # naive datetimes and dates: already times of the reader's zone
    (dt.datetime(2024, 1, 1, 12), 3600, "2024-01-01T12:00:00.0000000"),
    (dt.date(2024, 2, 29), -19800, "2024-02-29T00:00:00.0000000"),
    # texts: with a designator converted, without one only normalised
    ("2024-01-01T00:00:00.5Z", 3600, "2024-01-01T01:00:00.5000000"),
    ("2024-01-01T00:30:00.1234567-05:30", 0, "2024-01-01T06:00:00.1234567"),
    ("2024-01-01T00:30:00+01:00", 0, "2023-12-31T23:30:00.0000000"),
    ("2024-01-01T00:30:00+0100", 7200, "2024-01-01T01:30:00.0000000"),
    ("2024-01-01 23:30", -3600, "2024-01-01T23:30:00.0000000"),
    ("2024-01-01", 3600, "2024-01-01T00:00:00.0000000"),
    ("2024-01-01t10:00:00.123456789", 0, "2024-01-01T10:00:00.1234567"),  # ticks are the finest unit
    ("  2024-03-01T14:05:09,25 ", 0, "2024-03-01T14:05:09.2500000"),
])
def test_filter_time_text(value, reader_tz, expected):
    assert filter_time_text(value, reader_tz) == expected


@pytest.mark.parametrize("text", ["2024", "yesterday", "2024-02-30", "2024-01-01T25:00", "2024-01-01T10",
                                  "01/02/2024", "2024-01-01T00:00:00+1:00"])
def test_bad_filter_times_are_refused_naming_them(text):
    with pytest.raises(ValueError, match="invalid time"):
        filter_time_text(text, 0)


@pytest.mark.parametrize("value", [1_700_000_000, 1.5, None])
def test_filter_time_needs_a_time(value):
    with pytest.raises(TypeError):
        filter_time_text(value, 0)


@pytest.mark.parametrize("seconds, expected", [
    (0, "+00:00"), (3600, "+01:00"), (-19800, "-05:30"), (20700, "+05:45"), (-1, "-00:00:01"),
])
def test_format_offset(seconds, expected):
    assert format_offset(seconds) == expected


@pytest.mark.parametrize("value, tz, expected", [
    (filetime(1_704_067_200, ticks=1_234_567), 3600, "2024-01-01T01:00:00.1234567+01:00"),
    (filetime(1_704_067_200), -19800, "2023-12-31T18:30:00.0000000-05:30"),
    (EPOCH_AS_FILETIME, 0, str(EPOCH_AS_FILETIME)),  # "no time": the digits, as the reader shows them
    (0, 3600, "0"),
    ("2024-01-01T01:00:00.1234567", 3600, "2024-01-01T01:00:00.1234567+01:00"),
    ("0", 3600, "0"),
    ("", 0, ""),
    (dt.datetime(2024, 1, 1, 12, 0, 0, 5, tzinfo=dt.timezone(dt.timedelta(hours=-1))), 0,
     "2024-01-01T13:00:00.0000050+00:00"),
])
def test_format_time(value, tz, expected):
    assert format_time(value, tz) == expected


@pytest.mark.parametrize("tz", [0, 3600, -19800, 50400])
def test_reader_texts_read_back_to_the_written_times(write_log, tz):
    written = [filetime(1_700_000_000, ticks=k * 1_234_567) for k in range(12)]
    written.append(filetime(951_782_400 + 86_399, ticks=9_999_999))  # 2000-02-29T23:59:59.9999999
    log = PmlLog()
    log.add_process(pid=4, process_name="System")
    for t in written:
        log.add_event(Event(event_class=1, operation=0, timestamp=t))
    with open_log(write_log(log), tz) as opened:
        texts = [row["timestamp"] for row in opened.events(fields=["timestamp"])]
    assert [filetime_from_text(text, tz) for text in texts] == written
    assert [format_time(t, tz) for t in written] == [text + format_offset(tz) for text in texts]


@pytest.mark.parametrize("text", ["2024-01-01", "2024-01-01T00:00:00+01:00", "soon"])
def test_filetime_from_text_takes_only_reader_texts(text):
    with pytest.raises(ValueError):
        filetime_from_text(text, 0)

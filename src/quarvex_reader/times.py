"""Time zones and time texts, in one place for the whole package.

The reader works with one fixed offset per open log (`tz_offset_seconds`,
seconds east of UTC): it shifts every time text it renders by that offset and
reads the times in filters as wall-clock times of that same zone. This module
turns what people type into that offset and into the reader's time text, and
renders times for people:

- `parse_tz("UTC" | "+01:00" | "-0530" | "Europe/Berlin", ...)` -> seconds.
  An IANA zone name becomes the fixed offset that zone had at the capture's
  start (daylight-saving changes during the capture are not followed: one
  capture, one offset, so that times sort and compare as they read).
- `filter_time_text(value, tz_offset_seconds)` -> the text a filter leaf on
  `timestamp` takes. Aware datetimes and texts with a zone designator are
  converted exactly; naive ones are taken as times of the reader's zone.
- `format_time(value, tz_offset_seconds)` -> ISO 8601 with seven decimals and
  the offset, e.g. "2024-03-01T14:05:09.1234567+01:00".

Only the standard library is used (zoneinfo for names).
"""

from __future__ import annotations

import datetime as _dt
import re
from typing import Any, Optional, Union

EPOCH_AS_FILETIME = 116444736000000000
TICKS_PER_SECOND = 10_000_000
_TICKS_PER_MICROSECOND = 10
_UNIX_EPOCH = _dt.datetime(1970, 1, 1)
# A fixed offset must stay inside a day, as for datetime.timezone.
_MAX_OFFSET = 24 * 3600 - 60

TZ_HELP = ("time zone for the times shown and for times in filters: UTC, an offset such as +01:00 "
           "or -0530, or an IANA name such as Europe/Berlin (a name becomes the fixed offset it had "
           "at the capture's start)")

_UTC_NAMES = frozenset({"utc", "z", "gmt", "zulu"})
_OFFSET_RE = re.compile(r"^(?:(?:utc|gmt)\s*)?([+-])(\d{1,2})(?::?(\d{2}))?(?::?(\d{2}))?$", re.IGNORECASE)

# Date, optional time with optional fraction, optional zone designator.
# "T" or a blank between date and time, as people paste both.
_TIME_RE = re.compile(
    r"^(\d{4})-(\d{1,2})-(\d{1,2})"
    r"(?:[T ](\d{1,2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?"
    r"\s*(Z|[+-]\d{2}(?::?\d{2})?)?$",
    re.IGNORECASE,
)
# The reader's own rendering of a time: no designator, seven decimals; a
# FILETIME at or before 1970 is rendered as its plain digits.
_READER_TEXT_RE = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,7}))?$")

TimeValue = Union[_dt.datetime, _dt.date, str]


# -- time zones -------------------------------------------------------------

def format_offset(tz_offset_seconds: int) -> str:
    """"+01:00", "-05:30", "+00:00"; seconds only when the offset has them."""
    sign = "-" if tz_offset_seconds < 0 else "+"
    minutes, seconds = divmod(abs(tz_offset_seconds), 60)
    hours, minutes = divmod(minutes, 60)
    text = f"{sign}{hours:02d}:{minutes:02d}"
    return text + f":{seconds:02d}" if seconds else text


def _offset_from_text(text: str) -> Optional[int]:
    m = _OFFSET_RE.match(text)
    if not m:
        return None
    sign, hours, minutes, seconds = m.groups()
    total = int(hours) * 3600 + int(minutes or 0) * 60 + int(seconds or 0)
    if int(minutes or 0) >= 60 or int(seconds or 0) >= 60 or total > _MAX_OFFSET:
        raise ValueError(f"time zone offset out of range: {text!r} (at most 23:59 either side of UTC)")
    return -total if sign == "-" else total


def capture_start(log: Any) -> Optional[int]:
    """FILETIME of the first event of an open log, or None when the log has
    no event with a usable time."""
    if log.event_count == 0:
        return None
    row = log.core.read_events_batch([0], ["timestamp"], 0)[0]
    try:
        return filetime_from_text(row.get("timestamp") or "", 0)
    except ValueError:
        return None


def parse_tz(text: str, log: Any = None, capture_start_filetime: Optional[int] = None) -> int:
    """Seconds east of UTC for a zone given as "UTC", "+01:00", "-0530",
    "UTC+2" or an IANA name such as "Europe/Berlin".

    A zone name becomes the fixed offset it had at the capture's start: at
    `capture_start_filetime`, else at the first event of `log`, else now.
    ValueError with the text for anything else.
    """
    if not isinstance(text, str):
        raise TypeError(f"time zone must be a str, not {type(text).__name__}")
    key = text.strip()
    if key.lower() in _UTC_NAMES:
        return 0
    offset = _offset_from_text(key.replace(" ", ""))
    if offset is not None:
        return offset
    zone = _zone_by_name(key)
    if capture_start_filetime is None and log is not None:
        capture_start_filetime = capture_start(log)
    if capture_start_filetime is not None and capture_start_filetime > EPOCH_AS_FILETIME:
        at = _dt.datetime.fromtimestamp(
            (capture_start_filetime - EPOCH_AS_FILETIME) // TICKS_PER_SECOND, tz=_dt.timezone.utc)
    else:
        at = _dt.datetime.now(_dt.timezone.utc)
    delta = at.astimezone(zone).utcoffset()
    return int(delta.total_seconds()) if delta is not None else 0


def _zone_by_name(name: str) -> _dt.tzinfo:
    import zoneinfo  # standard library; only names need it

    hint = "expected UTC, an offset such as +01:00 or -0530, or an IANA name such as Europe/Berlin"
    if not name or name.startswith(("/", ".")) or ".." in name:
        raise ValueError(f"unknown time zone {name!r}: {hint}")
    try:
        return zoneinfo.ZoneInfo(name)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError, OSError):
        raise ValueError(f"unknown time zone {name!r}: {hint}") from None


# -- reader time texts ------------------------------------------------------

def _ticks_text(wall: _dt.datetime, fraction_ticks: int) -> str:
    """The reader's time text of a wall-clock time (seconds) plus ticks."""
    return f"{wall:%Y-%m-%dT%H:%M:%S}.{fraction_ticks:07d}"


def _shift(wall: _dt.datetime, seconds: int, original: Any) -> _dt.datetime:
    try:
        return wall + _dt.timedelta(seconds=seconds)
    except OverflowError:
        raise ValueError(f"time out of range: {original!r}") from None


def filter_time_text(value: TimeValue, tz_offset_seconds: int = 0) -> str:
    """The text a `timestamp` filter leaf takes for `value`, for a reader whose
    time zone is `tz_offset_seconds` east of UTC.

    - an aware datetime, or a text with "Z" or an offset such as "+02:00", is
      converted exactly into the reader's zone;
    - a naive datetime, a date, or a text without a designator is a time of
      the reader's zone and is only normalised ("2024-03-01" is midnight,
      "2024-03-01 14:05" gets its seconds); texts keep up to seven decimals.

    ValueError for a text that is not a time, naming it.
    """
    if isinstance(tz_offset_seconds, bool) or not isinstance(tz_offset_seconds, int):
        raise TypeError(f"tz_offset_seconds must be an int, not {type(tz_offset_seconds).__name__}")
    if isinstance(value, _dt.datetime):
        ticks = value.microsecond * _TICKS_PER_MICROSECOND
        wall = value.replace(microsecond=0)
        delta = value.utcoffset()
        if delta is not None:
            wall = _shift(wall.replace(tzinfo=None), tz_offset_seconds - int(delta.total_seconds()), value)
        return _ticks_text(wall, ticks)
    if isinstance(value, _dt.date):
        return _ticks_text(_dt.datetime(value.year, value.month, value.day), 0)
    if not isinstance(value, str):
        raise TypeError(f"a time must be a datetime or a text, not {type(value).__name__}")
    m = _TIME_RE.match(value.strip())
    if not m:
        raise ValueError(f"invalid time {value!r}: expected a date and time such as "
                         f"2024-03-01T14:05:09.1234567, optionally with Z or an offset such as +01:00")
    year, month, day, hour, minute, second, fraction, zone = m.groups()
    try:
        wall = _dt.datetime(int(year), int(month), int(day), int(hour or 0), int(minute or 0), int(second or 0))
    except ValueError as err:
        raise ValueError(f"invalid time {value!r}: {err}") from None
    ticks = int((fraction or "0")[:7].ljust(7, "0"))
    if zone is not None:
        given = 0 if zone.upper() == "Z" else _offset_from_text(zone)
        wall = _shift(wall, tz_offset_seconds - (given or 0), value)
    return _ticks_text(wall, ticks)


def filetime_from_text(text: str, tz_offset_seconds: int = 0) -> int:
    """FILETIME of a time text as the reader renders it (shifted by
    `tz_offset_seconds`), or of the plain digits it shows for times at or
    before 1970. ValueError for anything else."""
    text = text.strip()
    if text.isdigit():
        return int(text)
    m = _READER_TEXT_RE.match(text)
    if not m:
        raise ValueError(f"not a time text of the reader: {text!r}")
    *fields, fraction = m.groups()
    wall = _dt.datetime(*(int(f) for f in fields))
    seconds = (wall - _UNIX_EPOCH) // _dt.timedelta(seconds=1) - tz_offset_seconds
    return EPOCH_AS_FILETIME + seconds * TICKS_PER_SECOND + int((fraction or "0").ljust(7, "0"))


def format_time(value: Union[int, str, _dt.datetime], tz_offset_seconds: int = 0) -> str:
    """ISO 8601 with seven decimals and the offset, for people and files.

    `value` is a FILETIME, a time text of the reader (already shifted into
    the zone `tz_offset_seconds`) or a datetime (aware, or naive and then
    taken as UTC). A FILETIME at or before 1970, which the capture uses for
    "no time", comes back as its digits, as the reader shows it; an empty
    text stays empty.
    """
    if isinstance(value, str):
        if not value or value.strip().isdigit():
            return value
        return value + format_offset(tz_offset_seconds) if _READER_TEXT_RE.match(value) else value
    if isinstance(value, _dt.datetime):
        if value.utcoffset() is not None:
            value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
        wall = _shift(value.replace(microsecond=0), tz_offset_seconds, value)
        return _ticks_text(wall, value.microsecond * _TICKS_PER_MICROSECOND) + format_offset(tz_offset_seconds)
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"a time must be a FILETIME, a time text or a datetime, not {type(value).__name__}")
    if value <= EPOCH_AS_FILETIME:
        return str(value)
    seconds, ticks = divmod(value - EPOCH_AS_FILETIME, TICKS_PER_SECOND)
    wall = _shift(_UNIX_EPOCH, seconds + tz_offset_seconds, value)
    return _ticks_text(wall, ticks) + format_offset(tz_offset_seconds)


def datetime_from_filetime(value: int) -> _dt.datetime:
    """Aware UTC datetime of a FILETIME (microseconds: the last tick digit
    is dropped)."""
    seconds, ticks = divmod(value - EPOCH_AS_FILETIME, TICKS_PER_SECOND)
    return (_UNIX_EPOCH + _dt.timedelta(seconds=seconds, microseconds=ticks // _TICKS_PER_MICROSECOND)
            ).replace(tzinfo=_dt.timezone.utc)

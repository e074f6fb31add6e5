"""What the typed columns and the exports must hold, derived from the batch
read's values (texts and dicts) by the rules the columnar read promises."""

from __future__ import annotations

import calendar
import time

ALL_FIELDS = [
    "event_class", "operation", "duration", "timestamp", "result", "tid", "process_index", "process_name",
    "pid", "parent_pid", "image_path", "command_line", "user", "company", "version", "description",
    "integrity", "session", "authentication_id", "virtualized", "is_64_bit", "path", "category", "detail",
    "stacktrace",
]

INT_FIELDS = {"event_index", "tid", "process_index", "pid", "parent_pid", "session"}
BOOL_FIELDS = {"virtualized", "is_64_bit"}


def no_surrogates(text: str) -> str:
    """Texts leave the reader as UTF-8; a lone surrogate cannot be one."""
    return "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)


def timestamp_ns(text: str, tz_offset_seconds: int):
    """Nanoseconds since 1970 UTC of the batch read's local timestamp text;
    None for the plain-digit form it gives times at or before 1970."""
    if text.isdigit():
        return None
    wall = calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))
    return (wall - tz_offset_seconds) * 10**9 + int(text[20:27]) * 100


def duration_ns(text: str):
    if text == "":
        return None
    seconds, fraction = text.split(".")
    return int(seconds) * 10**9 + int(fraction) * 100


def typed(field: str, value, tz_offset_seconds: int):
    """The column value the batch read's value stands for."""
    if field == "timestamp":
        return timestamp_ns(value, tz_offset_seconds)
    if field == "duration":
        return duration_ns(value)
    if field == "virtualized":
        return None if value == "n/a" else value
    if isinstance(value, str):
        return no_surrogates(value)
    return value


def detail_text(detail: dict) -> str:
    return ", ".join(f"{key}: {no_surrogates(str(value))}" for key, value in detail.items())


def time_of_day(filetime: int, tz_offset_seconds: int) -> str:
    ticks = filetime + tz_offset_seconds * 10**7
    seconds, fraction = divmod(ticks, 10**7)
    hour, rest = divmod(seconds % 86400, 3600)
    minute, second = divmod(rest, 60)
    twelve = hour % 12 or 12
    return f"{twelve}:{minute:02d}:{second:02d}.{fraction:07d} {'AM' if hour < 12 else 'PM'}"


def iso_offset(tz_offset_seconds: int) -> str:
    sign = "-" if tz_offset_seconds < 0 else "+"
    hours, minutes = divmod(abs(tz_offset_seconds) // 60, 60)
    return f"{sign}{hours:02d}:{minutes:02d}"

"""The capturing tool's columns by its own names, and the field of this
reader that holds each: one table for its filter files (rules name
columns) and its CSV (a layout names columns)."""

from __future__ import annotations

from typing import Optional

# None: a column the reader has no field for.
TOOL_COLUMNS: dict[str, Optional[str]] = {
    "Date & Time": "timestamp",           # "1/15/2024 4:28:26.4129246 PM" in the CSV
    "Time of Day": "time_of_day",
    "Process Name": "process_name",
    "PID": "pid",
    "Operation": "operation",
    "Result": "result",
    "Detail": "detail_text",              # "Key: value, Key: value", as the column shows it
    "Sequence": "event_index",
    "Company": "company",
    "Description": "description",
    "Command Line": "command_line",
    "User": "user",
    "Image Path": "image_path",
    "Session": "session",
    "Path": "path",
    "TID": "tid",
    # Time since the capture began as the tool counts it: the reader keeps
    # no such field, and neither a rule nor a row can name the start.
    "Relative Time": None,
    "Duration": "duration",               # seconds, seven decimals in the CSV
    "Version": "version",
    "Event Class": "event_class",
    "Authentication ID": "authentication_id",
    "Virtualized": "virtualized",         # "True" / "False" in the CSV
    "Integrity": "integrity",
    "Category": "category",
    "Parent PID": "parent_pid",
    "Architecture": "is_64_bit",          # "64-bit" / "32-bit"
}

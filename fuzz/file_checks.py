"""The checks of the file fuzz target (fuzz_files.py), without atheris, so
that the regression tests replay a kept reproducer exactly as the fuzzer
ran it: `check_file(data, sample_log)` reads the bytes as everything they
could be.

- A filter file (.PMF, .PMC): read_filter_file may refuse it only with its
  documented FilterFileError (a ValueError) naming a byte inside the file;
  what it reads must survive being written back and read again, and its
  rules must become a filter the reader runs or be refused with ValueError.
- A capture's header as the multi-capture planner reads it without opening
  the file: a header it calls unusable must be one the reader refuses, and
  one the reader opens must agree with it on the event count.
- A log, opened ordinarily and recovering: the first events read as rows
  and as an Arrow table with the named stack and the detail text (the two
  must agree), every export format into memory, counts, every summary,
  stacks; the pml export of it read back must give the same events.

Besides exceptions, these are findings (AssertionError): more stack frames
than the file can hold (a record's frames end where the next record begins,
or with the file, so along events whose offsets ascend no two stacks share
a byte: a read has at most the file's pointer-sized words once per
ascending run of offsets), and more counted events or summary rows than
events read.
"""

from __future__ import annotations

import io
import os
import re
import struct
import warnings

try:
    import pyarrow
except ImportError:  # the Arrow paths are then left out
    pyarrow = None

from quarvex_reader import captures, filterfiles, open_log, rules
from quarvex_reader.export import write_export
from quarvex_reader.log import QuarvexDamagedEventsWarning

# Events read per open: enough for what the fuzzer grows, few enough that an
# execution stays fast.
MAX_EVENTS = 32
FIELDS = ["timestamp", "process_name", "pid", "tid", "operation", "path", "result", "detail", "detail_text",
          "category", "event_class", "duration", "stacktrace", "stack", "user", "command_line", "integrity",
          "is_64_bit", "virtualized", "parent_pid", "image_path", "session", "authentication_id"]
ARROW_FIELDS = FIELDS + ["time_of_day"]  # a column of the columnar read only
# Fields a saved copy must give exactly as the original (the stack may grow:
# see compare_copy).
SAME_IN_COPY = ["timestamp", "process_name", "pid", "tid", "operation", "path", "result", "detail", "detail_text",
                "category", "event_class", "duration", "user", "command_line", "integrity", "is_64_bit",
                "virtualized", "parent_pid", "image_path", "session", "authentication_id"]
COUNT_FIELDS = [["stacktrace"], ["process_name", "operation"], ["path", "result"], ["detail_text"],
                ["timestamp", "duration", "is_64_bit"]]
TEXT_FORMATS = ["procmon-csv", "csv", "jsonl"]


class MemFile:
    """An anonymous file refilled for each input, named through /proc."""

    def __init__(self, name: str) -> None:
        self.fd = os.memfd_create(name, os.MFD_CLOEXEC)
        self.path = f"/proc/self/fd/{self.fd}"

    def fill(self, data: bytes) -> str:
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, data, 0)
        return self.path


INPUT = MemFile("input")
COPY = MemFile("copy")
SAMPLE = MemFile("sample")


def finding(what: str) -> AssertionError:
    return AssertionError(f"finding: {what}")


# -- filter files ---------------------------------------------------------------

def rule_key(rule: filterfiles.Rule) -> tuple:
    return rule.column, rule.relation, rule.value, rule.include, rule.reserved


def comparable(rules_read) -> list[tuple]:
    # Writing back spells an Architecture rule's True/False as the column
    # shows it ("64-bit"), by design; those are not compared.
    return [rule_key(r) for r in rules_read
            if not (r.column == "Architecture" and str(r.value).strip().lower() in ("true", "false"))]


def check_filter_file(data: bytes, sample_log) -> None:
    path = INPUT.fill(data)
    try:
        read = filterfiles.read_filter_file(path)
    except filterfiles.FilterFileError as err:
        if not 0 <= err.offset <= len(data):
            raise finding(f"refusal names byte {err.offset} of a {len(data)}-byte file: {err}") from err
        return
    if read.kind == "pmf":
        again = filterfiles.parse_filter_file(filterfiles.pmf_bytes(read.rules), "again.PMF")
        if comparable(again.rules) != comparable(read.rules):
            raise finding(f"a .PMF written back reads differently: {read.rules} -> {again.rules}")
    else:
        again = filterfiles.parse_filter_file(
            filterfiles.pmc_bytes(read.rules, read.highlight_rules, read.columns), "again.PMC")
        if (comparable(again.rules), comparable(again.highlight_rules), again.columns) != \
                (comparable(read.rules), comparable(read.highlight_rules), read.columns):
            raise finding(f"a .PMC written back reads differently: {read} -> {again}")
    try:
        tree = rules.build_filter(filter_files=[read], tz_offset_seconds=3600,
                                  dates=lambda: rules.capture_dates(sample_log))
        hits = sample_log.filter(tree)
    except ValueError:
        return  # a rule the reader cannot apply, said as such
    except RuntimeError as err:
        if "regex" not in str(err).lower() and "pattern" not in str(err).lower():
            raise
        return
    if hits != sorted(set(hits)) or any(not 0 <= h < len(sample_log) for h in hits):
        raise finding(f"filter of a filter file gave {hits}")


# -- logs ------------------------------------------------------------------------

def offsets_runs(data: bytes, count: int) -> int:
    """How many ascending runs the first `count` offsets of the file's
    offsets array make (1 for none)."""
    if len(data) < 592:
        return 1
    at = struct.unpack_from("<Q", data, 584)[0]
    previous, runs = None, 1
    for i in range(count):
        entry = data[at + 5 * i:at + 5 * i + 5]
        if len(entry) < 5:
            break
        offset = struct.unpack_from("<I", entry)[0] | (entry[4] & 1) << 32
        if previous is not None and offset <= previous:
            runs += 1
        previous = offset
    return runs


def check_frames(rows, file_size: int, pvoid: int, runs: int) -> None:
    total = 0
    for row in rows:
        trace, named = row["stacktrace"], row["stack"]
        if trace is None and named is None:
            continue  # a damaged event's row
        if len(trace) != len(named):
            raise finding(f"event {row['event_index']}: {len(trace)} addresses, {len(named)} named frames")
        total += len(trace)
    if total > runs * (file_size // pvoid):
        raise finding(f"{total} stack frames from {file_size} bytes ({runs} ascending runs of offsets)")


_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def as_in_arrow(value):
    """A value of a row as an Arrow column holds it: a lone UTF-16
    surrogate (kept in the rows) as U+FFFD, lists as lists."""
    if isinstance(value, str):
        return _LONE_SURROGATE.sub("\ufffd", value)
    if isinstance(value, (list, tuple)):
        return [as_in_arrow(v) for v in value]
    return value


def check_arrow(log, indices, rows) -> None:
    table = log.to_arrow(fields=ARROW_FIELDS, indices=indices)
    if table.num_rows != len(rows):
        raise finding(f"{table.num_rows} Arrow rows for {len(rows)} events")
    columns = table.to_pydict()
    for k, row in enumerate(rows):
        for name in ("stacktrace", "stack", "detail_text", "path", "process_name"):
            got, want = columns[name][k], as_in_arrow(row[name])
            if got != want and not (want is None or got is None):
                raise finding(f"event {row['event_index']}: {name} is {got!r} in Arrow, {want!r} read")


def compare_copy(rows, copy_rows) -> None:
    for row, saved in zip(rows, copy_rows):
        for name in SAME_IN_COPY:
            if row[name] != saved[name]:
                raise finding(f"event {row['event_index']}: {name} {row[name]!r} became {saved[name]!r} in the "
                              f"saved capture")
        # A record's frames end where the next record begins; records saved
        # back to back end where their own header says, so a saved stack
        # holds at least the frames the original showed.
        if list(saved["stacktrace"][:len(row["stacktrace"])]) != list(row["stacktrace"]):
            raise finding(f"event {row['event_index']}: stack {row['stacktrace']} became {saved['stacktrace']}")


def check_saved_copy(log, indices, rows, pvoid: int) -> None:
    out = io.BytesIO()
    result = write_export(log, out, "pml", indices=indices)
    copy = out.getvalue()
    if result.rows + result.damaged != len(indices):
        raise finding(f"pml export of {len(indices)} events: {result}")
    with open_log(COPY.fill(copy), tz_offset_seconds=log.tz_offset_seconds) as saved:  # never refused
        if len(saved) != result.rows:
            raise finding(f"saved capture has {len(saved)} events, the export wrote {result.rows}")
        with warnings.catch_warnings():
            warnings.simplefilter("error", QuarvexDamagedEventsWarning)  # every saved record is whole
            copy_rows = saved.read(range(len(saved)), SAME_IN_COPY + ["stacktrace", "stack"])
        check_frames(copy_rows, len(copy), pvoid, 1)  # saved records follow one another
        if result.damaged == 0:
            compare_copy(rows, copy_rows)


def check_log(data: bytes, recover: bool) -> None:
    path = INPUT.fill(data)
    try:
        log = open_log(path, tz_offset_seconds=3600, recover=recover)
    except RuntimeError:
        return  # a refused file
    with log, warnings.catch_warnings():
        warnings.simplefilter("ignore", QuarvexDamagedEventsWarning)
        n = min(len(log), MAX_EVENTS)
        indices = list(range(n))
        pvoid = 8 if struct.unpack_from("<I", data, 8)[0] else 4
        rows = log.read(indices, FIELDS)
        check_frames(rows, len(data), pvoid, 1 if recover else offsets_runs(data, n))
        if pyarrow is not None:
            check_arrow(log, indices, rows)
        for fmt in TEXT_FORMATS + (["parquet"] if pyarrow is not None else []):
            write_export(log, io.BytesIO(), fmt, fields=None if fmt == "procmon-csv" else ARROW_FIELDS,
                         indices=indices)
        for fields in COUNT_FIELDS:
            counted = sum(row["count"] for row in log.count(fields, indices=indices))
            if counted > n:
                raise finding(f"{counted} events counted by {fields} of {n}")
        for kind in ("file", "registry", "network", "process"):
            if len(log.summary(kind, indices=indices)) > n:
                raise finding(f"more {kind} summary rows than the {n} events")
            if pyarrow is not None:
                pyarrow.table(log.summary_arrow(kind, indices=indices))
        for i in indices[:4]:
            try:
                log.stack(i)
            except RuntimeError as err:
                if str(err) != f"event {i} has invalid offset":
                    raise
        if recover:
            try:
                write_export(log, io.BytesIO(), "pml")
            except ValueError:
                pass  # a recovered log is not saved as pml, by design
            else:
                raise finding("a recovered log was saved as pml")
        else:
            check_saved_copy(log, indices, rows, pvoid)


def check_header(data: bytes) -> None:
    path = INPUT.fill(data)
    header = captures.read_header(path)
    try:
        with open_log(path) as log:
            count = len(log)
    except RuntimeError:
        return
    if header.problem is not None:
        raise finding(f"the planner calls a header unusable ({header.problem}) that the reader opens")
    if header.event_count != count:
        raise finding(f"the planner counts {header.event_count} events, the reader {count}")



def check_file(data: bytes, sample_log) -> None:
    """Every check on one file's bytes; sample_log is an open log that
    filters made of the file's rules run on."""
    check_filter_file(data, sample_log)
    check_header(data)
    check_log(data, recover=False)
    check_log(data, recover=True)

"""atheris target over the Python surface: filter trees, field lists, index
lists and time zones of every kind a caller could pass, against a log of
every event class; also as the bulk calls take them (counts, summaries,
Arrow tables, every export format with its options).

A call may refuse its arguments with TypeError, ValueError or IndexError
(or a pattern the engine rejects, RuntimeError); a binding-internal message,
any other exception, a crash or a sanitizer report is a finding.

    python fuzz/fuzz_python.py LOG [libFuzzer options] [CORPUS...]
"""

from __future__ import annotations

import datetime
import io
import sys
import warnings

import atheris

with atheris.instrument_imports():
    import quarvex_reader
    from quarvex_reader import QuarvexReaderCore
    from quarvex_reader.export import FORMATS, PROCMON_COLUMNS, write_export
    from quarvex_reader.log import QuarvexDamagedEventsWarning

try:
    import pyarrow  # noqa: F401  (the Arrow calls need it)
    ARROW = True
except ImportError:
    ARROW = False

FIELDS = ["timestamp", "process_name", "pid", "tid", "operation", "path", "result", "detail", "category",
          "event_class", "duration", "stacktrace", "event_index", "parent_pid", "session", "user", "integrity",
          "command_line", "image_path", "authentication_id", "virtualized", "is_64_bit", "Date & Time",
          "Process Name", "PID", "details", "sequence", "stack", "detail_text", "time_of_day"]
KINDS = ["file", "registry", "network", "process", "File", "", "files"]
COLUMNS = list(PROCMON_COLUMNS) + ["time of day", "  PID ", "Nope"]
OPERATORS = ["==", "!=", "<=", ">=", "regex", "is", "is not", "less than", "more than", "begins with",
             "ends with", "contains", "excludes", "=", "~", ""]
TEXTS = ["", "a", "^RegOpenKey$", "^SUCCESS$", "C:\\", "2023-11-14T22:13:20", "2023-11-14T22:13:20Z",
         "2023-11-14T23:13:20+01:00", "2023-13-45T99:99:99", "0x10", "-1", "1.5", "True", "Process",
         "[", "(a|b)*c", ".*", "\\d+", "\u00e9", "\ud800"]
# What a refusal of bad input may say; the binding library's own internals never.
INTERNAL_WORDS = ("Unable to cast", "incompatible function arguments", "incompatible constructor",
                  "PYBIND11", "pybind11")

LOG_PATH = ""
# Every text this input handed over: refusals quote them back, and a quoted
# text may hold anything (the fuzzer learns the words looked for below).
ECHOES: list[str] = []


def echo(text):
    if isinstance(text, (bytes, bytearray)):
        ECHOES.append(bytes(text).decode("utf-8", "backslashreplace"))
        ECHOES.append(repr(bytes(text)))
    elif isinstance(text, str):
        ECHOES.append(text)
        ECHOES.append(repr(text))
    return text


def pick(fdp: atheris.FuzzedDataProvider, options):
    return options[fdp.ConsumeIntInRange(0, len(options) - 1)]


def value(fdp: atheris.FuzzedDataProvider):
    kind = fdp.ConsumeIntInRange(0, 11)
    if kind == 0:
        return fdp.ConsumeInt(8)
    if kind == 1:
        return fdp.ConsumeRegularFloat()
    if kind == 2:
        return fdp.ConsumeBool()
    if kind == 3:
        return echo(fdp.ConsumeUnicodeNoSurrogates(24))
    if kind == 4:
        return echo(fdp.ConsumeBytes(8))
    if kind == 5:
        return None
    if kind == 6:
        return datetime.datetime(2023, 11, 14, 22, 13, 20)
    if kind == 7:
        return echo(fdp.ConsumeUnicode(12))
    if kind == 8:
        return [1, 2]
    return pick(fdp, TEXTS)


def tree(fdp: atheris.FuzzedDataProvider, depth: int = 0):
    kind = fdp.ConsumeIntInRange(0, 9)
    if depth > 6 or kind < 5:
        if fdp.ConsumeIntInRange(0, 15) == 0:
            return pick(fdp, [None, 3, "pid", {}, [], ("pid", "==")])
        field = pick(fdp, FIELDS) if fdp.ConsumeBool() else echo(fdp.ConsumeUnicode(10))
        op = pick(fdp, OPERATORS) if fdp.ConsumeBool() else echo(fdp.ConsumeUnicode(6))
        leaf = [field, op, value(fdp)]
        return tuple(leaf) if fdp.ConsumeIntInRange(0, 7) == 0 else leaf
    key = pick(fdp, ["AND", "OR", "NOT", "and", "xor", 1])
    if key in ("NOT",):
        return {key: tree(fdp, depth + 1)}
    children = [tree(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    return {key: children}


def indices(fdp: atheris.FuzzedDataProvider, count: int):
    out = []
    for _ in range(fdp.ConsumeIntInRange(0, 8)):
        kind = fdp.ConsumeIntInRange(0, 7)
        if kind < 4:
            out.append(fdp.ConsumeIntInRange(0, max(count - 1, 0)))
        elif kind == 4:
            out.append(fdp.ConsumeInt(9))
        else:
            out.append(pick(fdp, [-1, count, 2**63, -(2**63) - 1, 0.0, None, "0", True]))
    return out


def fields(fdp: atheris.FuzzedDataProvider):
    out = []
    for _ in range(fdp.ConsumeIntInRange(0, 5)):
        kind = fdp.ConsumeIntInRange(0, 5)
        out.append(pick(fdp, FIELDS) if kind < 3 else
                   echo(fdp.ConsumeUnicode(8)) if kind == 3 else
                   echo(fdp.ConsumeBytes(6)) if kind == 4 else pick(fdp, [None, 1]))
    return out


def tz(fdp: atheris.FuzzedDataProvider):
    kind = fdp.ConsumeIntInRange(0, 4)
    if kind < 3:
        return fdp.ConsumeIntInRange(-14 * 3600, 14 * 3600)
    return pick(fdp, [2**31, -(2**31) - 1, 1.5, None, "3600", True])


def bulk(fdp: atheris.FuzzedDataProvider, log, count: int, action: int) -> None:
    """The bulk calls with fuzzed arguments: what they return is checked
    against the selection where that is cheap."""
    where = tree(fdp) if fdp.ConsumeIntInRange(0, 3) == 0 else None
    chosen = indices(fdp, count) if fdp.ConsumeBool() else None
    if action == 6:
        rows = log.count(fields(fdp) if fdp.ConsumeBool() else pick(fdp, FIELDS), where, chosen)
        total = sum(row["count"] for row in rows)
        assert total <= (count if chosen is None else len(chosen)), (total, chosen)
    elif action == 7:
        rows = log.summary(pick(fdp, KINDS) if fdp.ConsumeBool() else echo(fdp.ConsumeUnicode(8)), where, chosen)
        assert len(rows) <= (count if chosen is None else len(chosen)), rows
    elif action == 8:
        fmt = pick(fdp, list(FORMATS) + ["CSV", "xml"])
        if fmt == "parquet" and not ARROW:
            return
        options = {}
        if fdp.ConsumeBool():
            options["fields"] = fields(fdp)
        if fdp.ConsumeBool():
            options["columns"] = [pick(fdp, COLUMNS) for _ in range(fdp.ConsumeIntInRange(0, 4))]
        if fdp.ConsumeBool():
            options["time_format"] = pick(fdp, ["12h", "24h", "24", None])
        if fdp.ConsumeBool():
            options["decimal_separator"] = pick(fdp, [".", ",", ";", ""])
        out = io.BytesIO()
        result = write_export(log, out, fmt, where=where, indices=chosen,
                              chunk_size=fdp.ConsumeIntInRange(1, 5), **options)
        assert result.rows <= (count if chosen is None else len(chosen)), result
    elif action == 9 and ARROW:
        table = log.to_arrow(fields(fdp) if fdp.ConsumeBool() else None, where, chosen,
                             chunk_size=fdp.ConsumeIntInRange(1, 5))
        if where is None:
            assert table.num_rows == (count if chosen is None else len(chosen)), (table.num_rows, chosen)


def refused(err: BaseException) -> bool:
    message = str(err)
    for text in sorted(ECHOES, key=len, reverse=True):
        if text:
            message = message.replace(text, "")
    if any(word in message for word in INTERNAL_WORDS):
        return False
    return isinstance(err, (TypeError, ValueError, IndexError, RuntimeError))


def one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    ECHOES.clear()
    action = fdp.ConsumeIntInRange(0, 9)
    zone = tz(fdp)
    try:
        log = quarvex_reader.open_log(LOG_PATH, tz_offset_seconds=zone)
    except (TypeError, ValueError) as err:
        if not refused(err):
            raise
        return
    count = len(log)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", QuarvexDamagedEventsWarning)
            if action == 0:
                hits = log.filter(tree(fdp), num_threads=fdp.ConsumeIntInRange(0, 3))
                assert hits == sorted(set(hits)) and all(0 <= i < count for i in hits), hits
            elif action == 1:
                rows = log.read(indices(fdp, count), fields(fdp))
                assert all(isinstance(r, dict) and "event_index" in r for r in rows)
            elif action == 2:
                core = log.core
                core.filter_events(tree(fdp), zone if isinstance(zone, int) else 0)
            elif action == 3:
                log.core.read_events_batch(indices(fdp, count), fields(fdp), 0)
            elif action == 4:
                list(log.events(indices(fdp, count), fields(fdp), batch_size=fdp.ConsumeIntInRange(1, 4)))
            elif action >= 6:
                bulk(fdp, log, count, action)
            else:
                QuarvexReaderCore(echo(fdp.ConsumeBytes(12) if fdp.ConsumeBool() else fdp.ConsumeUnicode(12)))
    except Exception as err:  # noqa: BLE001 - the kind decides whether it is a finding
        if not refused(err):
            raise
    finally:
        log.close()


def main() -> None:
    global LOG_PATH
    LOG_PATH = sys.argv.pop(1)
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

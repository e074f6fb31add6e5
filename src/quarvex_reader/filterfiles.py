"""The capturing tool's own filter files, read into rules and written back.

Analysts keep their filters in the files that tool saves on Windows: a
filter set (.PMF) and a whole configuration (.PMC, which also holds
highlighting rules and the column layout). Both are read here into the
rules of `quarvex_reader.rules`, and rules can be saved as a .PMF again.

    from quarvex_reader import filterfiles, rules

    saved = filterfiles.read_filter_file("hijack-hunting.PMF")
    tree = rules.build_filter(filter_files=[saved], tz_offset_seconds=log.tz_offset_seconds,
                              dates=lambda: rules.capture_dates(log))
    filterfiles.write_pmf("copy.PMF", saved.rules)

The layouts (integers little-endian):

- a rule block: u8 version (1), u32 rule count, then per rule u32 column id,
  u32 relation, u8 action (1 include, 0 exclude), u32 value size in bytes,
  the value as UTF-16LE ending with a NUL (inside that size), u64 that is
  zero in every file seen (kept when a rule is written back);
- a .PMF: u32 size of the rest of the file, then one rule block;
- a .PMC: records one after another, each u32 record size, u32 offset of
  its name, u32 offset of its data, u32 data size (offsets from the record's
  start), the name in UTF-16LE with a NUL. "FilterRules" and
  "HighlightRules" hold rule blocks, "ColumnMap" the shown columns' ids.

A file that does not follow these layouts is refused whole with one
`FilterFileError` naming the file and the byte where reading stopped: a
filter with some of its rules missing would select the wrong events
without anyone noticing.
"""

from __future__ import annotations

import io
import os
import struct
from dataclasses import dataclass
from typing import IO, Any, Iterable, Optional, Union

from . import rules as _rules
from .tool_columns import TOOL_COLUMNS

# Column ids as the capturing tool stores them, and its names for them.
COLUMN_IDS: dict[int, str] = {
    0x9C74: "Date & Time",
    0x9C75: "Process Name",
    0x9C76: "PID",
    0x9C77: "Operation",
    0x9C78: "Result",
    0x9C79: "Detail",
    0x9C7A: "Sequence",
    0x9C80: "Company",
    0x9C81: "Description",
    0x9C82: "Command Line",
    0x9C83: "User",
    0x9C84: "Image Path",
    0x9C85: "Session",
    0x9C87: "Path",
    0x9C88: "TID",
    0x9C8C: "Relative Time",
    0x9C8D: "Duration",
    0x9C8E: "Time of Day",
    0x9C91: "Version",
    0x9C92: "Event Class",
    0x9C93: "Authentication ID",
    0x9C94: "Virtualized",
    0x9C95: "Integrity",
    0x9C96: "Category",
    0x9C97: "Parent PID",
    0x9C98: "Architecture",
}
COLUMN_NAMES: dict[str, int] = {name: cid for cid, name in COLUMN_IDS.items()}

# The reader's field for each of the tool's columns; None where the reader
# has none.
COLUMN_FIELDS: dict[str, Optional[str]] = TOOL_COLUMNS
# The column a rule on a reader's field is saved under. The viewer's rules
# on the detail object compare its text, as the Detail column does.
_FIELD_COLUMNS: dict[str, str] = {field: column for column, field in COLUMN_FIELDS.items() if field}
_FIELD_COLUMNS["detail"] = "Detail"

# Relation codes are the positions in this tuple.
RELATION_CODES: tuple[str, ...] = _rules.RELATIONS
INCLUDE, EXCLUDE = 1, 0
BLOCK_VERSION = 1

# Larger than any filter file the tool writes by orders of magnitude; a
# bigger file was named by mistake and is not read into memory.
MAX_FILE_SIZE = 16 * 1024 * 1024


class FilterFileError(ValueError):
    """A filter file that cannot be read: `path` and the byte `offset` where
    reading stopped are in the message and as attributes."""

    def __init__(self, path: str, offset: int, what: str) -> None:
        super().__init__(f"{path}: {what} (at byte {offset})")
        self.path = path
        self.offset = offset
        self.what = what


def field_for_column(column: str) -> str:
    """The reader's field for one of the tool's column names ("Time of Day"
    -> "time_of_day", "Detail" -> "detail_text"); ValueError for a name the
    tool does not have or a column the reader has no field for."""
    if not isinstance(column, str):
        raise TypeError(f"column must be a str, not {type(column).__name__}")
    if column not in COLUMN_FIELDS:
        raise ValueError(f"unknown column {column!r}; the capturing tool's columns are: "
                         + ", ".join(COLUMN_FIELDS))
    field = COLUMN_FIELDS[column]
    if field is None:
        raise ValueError(f"the column {column!r} has no field in this reader, so no rule on it can be applied")
    return field


def column_for_field(field: str) -> str:
    """The tool's column name for a reader's field (any spelling the rules
    accept); ValueError for a field the tool has no column for."""
    name = _rules.canonical_field(field)
    column = _FIELD_COLUMNS.get(name)
    if column is None:
        raise ValueError(f"the field {field!r} has no column in the capturing tool, so a rule on it "
                         f"cannot be saved in its filter files")
    return column


@dataclass(frozen=True)
class Rule(_rules.Rule):
    """One rule of a filter file: the reader's `field` (what
    `rules.build_filter` filters on), `relation`, `value` (the text the file
    holds), `include`, and the file's own `column` name and the 8 bytes
    after the rule (`reserved`), kept so that a file written back says what
    it said. A rule on a column the reader has no field for has `field`
    "" and refuses to become a filter tree, naming its column."""

    column: str = ""
    reserved: int = 0

    @classmethod
    def for_column(cls, column: str, relation: str, value: Any, include: bool = True,
                   reserved: int = 0) -> "Rule":
        field = COLUMN_FIELDS[column] if column in COLUMN_FIELDS else field_for_column(column)
        return cls(field or "", _rules.normalize_relation(relation), value, include, column, reserved)

    def tree(self, tz_offset_seconds: int = 0, dates: Any = None) -> _rules.Tree:
        if not self.field:
            raise ValueError(f"rule {self.text()}: the column {self.column!r} has no field in this reader, "
                             f"so the rule cannot be applied")
        return super().tree(tz_offset_seconds, dates)

    def text(self) -> str:
        action = "Include" if self.include else "Exclude"
        return f"{self.column or self.field} {self.relation} {self.value!r} then {action}"


@dataclass(frozen=True)
class FilterFile:
    """What a filter file holds: `rules` (its filter), `highlight_rules` (a
    .PMC's), `columns` (a .PMC's shown columns by the tool's names, in
    display order; None for a .PMF or a .PMC without a layout), `path` and
    `kind` ("pmf", "pmc" or "preset")."""

    rules: tuple[Rule, ...]
    highlight_rules: tuple[Rule, ...] = ()
    columns: Optional[tuple[str, ...]] = None
    path: str = ""
    kind: str = "pmf"


# -- reading -------------------------------------------------------------------

class _Reader:
    """Bounded reads over the bytes of one file; every failure names the
    file and the absolute offset."""

    def __init__(self, data: bytes, path: str) -> None:
        self.data = data
        self.path = path

    def fail(self, offset: int, what: str) -> "FilterFileError":
        return FilterFileError(self.path, offset, what)

    def unpack(self, fmt: str, offset: int, end: int, what: str) -> int:
        size = struct.calcsize(fmt)
        if offset + size > end:
            raise self.fail(offset, f"ends inside the {what} ({size} bytes needed, {max(0, end - offset)} left)")
        return struct.unpack_from(fmt, self.data, offset)[0]

    def text(self, start: int, end: int, what: str) -> str:
        """UTF-16LE text of [start, end), which must end with a NUL."""
        raw = self.data[start:end]
        if len(raw) < 2 or raw[-2:] != b"\0\0":
            raise self.fail(start, f"the {what} does not end with a NUL character")
        # A lone surrogate is kept as it is, as the reader keeps one from a log.
        return raw[:-2].decode("utf-16-le", errors="surrogatepass")

    def rule_block(self, start: int, end: int, what: str) -> tuple[tuple[Rule, ...], int]:
        """The rules of the block in [start, end) and the offset after it."""
        pos = start
        version = self.unpack("<B", pos, end, f"version of the {what}")
        if version != BLOCK_VERSION:
            raise self.fail(pos, f"the {what} have version {version}; only version {BLOCK_VERSION} is known")
        pos += 1
        # A count beyond the data ends the loop at the end of the data: each
        # rule takes at least 23 bytes.
        count = self.unpack("<I", pos, end, f"rule count of the {what}")
        pos += 4
        out = []
        for number in range(1, count + 1):
            label = f"rule {number} of {count} of the {what}"
            column_id = self.unpack("<I", pos, end, f"column id of {label}")
            column = COLUMN_IDS.get(column_id)
            if column is None:
                raise self.fail(pos, f"{label} is on the unknown column id 0x{column_id:X}")
            pos += 4
            code = self.unpack("<I", pos, end, f"relation of {label}")
            if code >= len(RELATION_CODES):
                raise self.fail(pos, f"{label} has the unknown relation {code} (known: 0 to {len(RELATION_CODES) - 1})")
            pos += 4
            action = self.unpack("<B", pos, end, f"action of {label}")
            if action not in (INCLUDE, EXCLUDE):
                raise self.fail(pos, f"{label} has the unknown action {action} (1 include, 0 exclude)")
            pos += 1
            size = self.unpack("<I", pos, end, f"value size of {label}")
            if size % 2:
                raise self.fail(pos, f"{label} has a value of {size} bytes, an odd size for UTF-16 text")
            if size > end - pos - 4:
                raise self.fail(pos, f"{label} has a value of {size} bytes, past the end "
                                     f"({max(0, end - pos - 4)} bytes follow)")
            pos += 4
            value = self.text(pos, pos + size, f"value of {label}")
            pos += size
            reserved = self.unpack("<Q", pos, end, f"last 8 bytes of {label}")
            pos += 8
            out.append(Rule.for_column(column, RELATION_CODES[code], value, action == INCLUDE, reserved))
        return tuple(out), pos


def _u32(data: bytes, offset: int) -> Optional[int]:
    return struct.unpack_from("<I", data, offset)[0] if len(data) >= offset + 4 else None


def _looks_like_pmf(data: bytes) -> bool:
    return len(data) >= 5 and _u32(data, 0) == len(data) - 4 and data[4] == BLOCK_VERSION


def _looks_like_pmc(data: bytes) -> bool:
    if len(data) < 16:
        return False
    size, name_at, data_at, data_size = struct.unpack_from("<4I", data, 0)
    return (16 <= size <= len(data) and 16 <= name_at < size and 16 <= data_at <= size
            and data_size <= size - data_at)


def _kind(data: bytes, path: str) -> str:
    # Content first: a configuration saved under a filter's extension (or
    # the reverse) is still read for what it is. A damaged file has lost
    # what makes it recognisable, and is read as its extension says.
    if _looks_like_pmf(data):
        return "pmf"
    if _looks_like_pmc(data):
        return "pmc"
    ext = os.path.splitext(path)[1].lower()
    if ext in (".pmf", ".pmc"):
        return ext[1:]
    if len(data) >= 5 and data[4] == BLOCK_VERSION:
        return "pmf"
    raise FilterFileError(path, 0, "neither a filter file (.PMF) nor a configuration (.PMC) of the capturing tool")


def _parse_pmf(r: _Reader) -> FilterFile:
    end = len(r.data)
    declared = r.unpack("<I", 0, end, "size field")
    found, after = r.rule_block(4, end, "filter rules")
    if after != end:
        raise r.fail(after, f"{end - after} bytes follow the last rule")
    if declared != end - 4:
        raise r.fail(0, f"the size field says {declared} bytes follow it, the file has {end - 4}")
    return FilterFile(found, path=r.path, kind="pmf")


def _parse_pmc(r: _Reader) -> FilterFile:
    data = r.data
    end = len(data)
    pos = 0
    filter_rules: tuple[Rule, ...] = ()
    highlight_rules: tuple[Rule, ...] = ()
    column_map: Optional[tuple[int, int]] = None  # (offset, size)
    column_count: Optional[int] = None
    while pos < end:
        size = r.unpack("<I", pos, end, "record size")
        if size < 16:
            raise r.fail(pos, f"a record of {size} bytes, smaller than its own 16-byte header")
        if size > end - pos:
            raise r.fail(pos, f"a record of {size} bytes runs past the end of the file ({end - pos} bytes left)")
        rec_end = pos + size
        name_at = r.unpack("<I", pos + 4, rec_end, "record name offset")
        data_at = r.unpack("<I", pos + 8, rec_end, "record data offset")
        data_size = r.unpack("<I", pos + 12, rec_end, "record data size")
        if not 16 <= name_at < size:
            raise r.fail(pos + 4, f"a record's name offset {name_at} lies outside its {size} bytes")
        if not 16 <= data_at <= size or data_size > size - data_at:
            raise r.fail(pos + 8, f"a record's data ({data_size} bytes at {data_at}) lies outside its {size} bytes")
        name_end = data_at if data_at > name_at else size
        name = _record_name(r, pos + name_at, pos + name_end)
        start, stop = pos + data_at, pos + data_at + data_size
        if name == "FilterRules":
            filter_rules, after = r.rule_block(start, stop, "filter rules")
            _only_padding(r, after, stop)
        elif name == "HighlightRules":
            highlight_rules, after = r.rule_block(start, stop, "highlight rules")
            _only_padding(r, after, stop)
        elif name == "ColumnMap":
            column_map = (start, data_size)
        elif name == "ColumnCount":
            column_count = r.unpack("<I", start, stop, "column count")
        pos = rec_end
    columns = None if column_map is None else _columns(r, *column_map, column_count)
    return FilterFile(filter_rules, highlight_rules, columns, r.path, "pmc")


def _record_name(r: _Reader, start: int, end: int) -> str:
    for at in range(start, end - 1, 2):
        if r.data[at:at + 2] == b"\0\0":
            return r.data[start:at].decode("utf-16-le", errors="surrogatepass")
    raise r.fail(start, "a record's name does not end with a NUL character")


def _only_padding(r: _Reader, start: int, stop: int) -> None:
    rest = r.data[start:stop]
    if rest.strip(b"\0"):
        raise r.fail(start, f"{len(rest)} bytes that are not rules follow the last rule")


def _columns(r: _Reader, start: int, size: int, count: Optional[int]) -> tuple[str, ...]:
    if size % 4:
        raise r.fail(start, f"the column map has {size} bytes, not a whole number of column ids")
    ids = list(struct.unpack_from(f"<{size // 4}I", r.data, start))
    if count is not None:
        if count > len(ids):
            raise r.fail(start, f"the column count {count} exceeds the {len(ids)} ids of the column map")
        ids = ids[:count]
    out = []
    for i, cid in enumerate(ids):
        if cid == 0:  # the map is padded with zeros after the shown columns
            break
        name = COLUMN_IDS.get(cid)
        if name is None:
            raise r.fail(start + 4 * i, f"the column map names the unknown column id 0x{cid:X}")
        out.append(name)
    return tuple(out)


def parse_filter_file(data: bytes, path: str = "<bytes>") -> FilterFile:
    """The rules of a .PMF or .PMC held in `data` (`path` names it in errors)."""
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"data must be bytes, not {type(data).__name__}")
    data = bytes(data)
    r = _Reader(data, path)
    return _parse_pmf(r) if _kind(data, path) == "pmf" else _parse_pmc(r)


def read_filter_file(path: Union[str, "os.PathLike[str]"]) -> FilterFile:
    """Read a .PMF filter or a .PMC configuration (told apart by content,
    then by extension). OSError for a file that cannot be read,
    FilterFileError (a ValueError) for one that is not a whole filter file."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be a str or os.PathLike, not {type(path).__name__}")
    name = os.fspath(path)
    with open(name, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size > MAX_FILE_SIZE:
            raise FilterFileError(name, 0, f"{size:,} bytes, far larger than any filter file")
        data = f.read(MAX_FILE_SIZE + 1)
    return parse_filter_file(data, name)


# -- presets -----------------------------------------------------------------------

def _preset_default() -> tuple[Rule, ...]:
    out = [Rule.for_column("Process Name", "is", name, include=False)
           for name in ("Procmon.exe", "Procexp.exe", "Autoruns.exe", "Procmon64.exe", "Procexp64.exe", "System")]
    out += [Rule.for_column("Operation", "begins with", prefix, include=False) for prefix in ("IRP_MJ_", "FASTIO_")]
    out.append(Rule.for_column("Result", "begins with", "FAST IO", include=False))
    out += [Rule.for_column("Path", "ends with", name, include=False)
            for name in ("pagefile.sys", "$Mft", "$MftMirr", "$LogFile", "$Volume", "$AttrDef", "$Root",
                         "$Bitmap", "$Boot", "$BadClus", "$Secure", "$UpCase")]
    out.append(Rule.for_column("Path", "contains", "$Extend", include=False))
    out.append(Rule.for_column("Event Class", "is", "Profiling", include=False))
    return tuple(out)


# Named rule sets, used as a filter file's name when no file of that name exists.
PRESETS: dict[str, str] = {
    "default": "the capturing tool's default exclusions: its own processes and System, "
               "low-level file system operations and results, NTFS metadata files, profiling events",
}


def preset(name: str) -> FilterFile:
    """The named preset as a FilterFile (kind "preset"); ValueError for an unknown name."""
    key = name.strip().lower() if isinstance(name, str) else name
    if key == "default":
        return FilterFile(_preset_default(), path="default", kind="preset")
    raise ValueError(f"unknown preset {name!r}; presets: {', '.join(PRESETS)}")


def load(source: Any) -> FilterFile:
    """A FilterFile from what a user names: a FilterFile as it is, an
    existing file's path, or a preset's name ("default") when no file has
    that name. FileNotFoundError when it is neither."""
    if isinstance(source, FilterFile):
        return source
    if not isinstance(source, (str, os.PathLike)):
        raise TypeError(f"a filter file must be a path, a preset name or a FilterFile, not {type(source).__name__}")
    name = os.fspath(source)
    if os.path.exists(name):
        return read_filter_file(name)
    if name.strip().lower() in PRESETS and os.sep not in name:
        return preset(name)
    raise FileNotFoundError(2, f"no such filter file (and no preset of that name: {', '.join(PRESETS)})", name)


# -- writing -------------------------------------------------------------------------

def _as_rule(rule: Any, include: Optional[bool] = None) -> Rule:
    if isinstance(rule, Rule):
        return rule if include is None or rule.include == include else \
            Rule(rule.field, rule.relation, rule.value, include, rule.column, rule.reserved)
    if isinstance(rule, _rules.Rule):
        field, relation, value, inc = rule.field, rule.relation, rule.value, rule.include
    else:
        if isinstance(rule, (str, bytes)) or not hasattr(rule, "__len__") or len(rule) not in (3, 4):
            raise ValueError(f"a rule must be a Rule or (field, relation, value[, include]), got {rule!r}")
        field, relation, value, *rest = rule
        inc = bool(rest[0]) if rest else True
    if include is not None:
        inc = include
    column = field if field in COLUMN_FIELDS else column_for_field(field)
    if column == "Architecture" and str(value).strip().lower() in ("true", "false"):
        value = "64-bit" if str(value).strip().lower() == "true" else "32-bit"  # as the column shows it
    return Rule(COLUMN_FIELDS.get(column) or "", _rules.normalize_relation(relation), value, inc, column)


def _value_text(value: Any) -> str:
    if isinstance(value, bool):
        return "True" if value else "False"
    if hasattr(value, "isoformat"):
        return value.isoformat()
    if hasattr(value, "total_seconds"):
        return f"{value.total_seconds():.7f}"
    return str(value)


def rule_block_bytes(rules: Iterable[Any], include: Optional[bool] = None) -> bytes:
    """One rule block for `rules` (filterfiles.Rule, rules.Rule, or
    (field, relation, value[, include]) with a reader's field or a tool's
    column name); `include` overrides every rule's action."""
    if isinstance(rules, (str, bytes)):
        raise TypeError("rules must be a list of rules, not a single string")
    chosen = [_as_rule(r, include) for r in rules]
    out = io.BytesIO()
    out.write(struct.pack("<BI", BLOCK_VERSION, len(chosen)))
    for r in chosen:
        value = (_value_text(r.value) + "\0").encode("utf-16-le", errors="surrogatepass")
        out.write(struct.pack("<IIBI", COLUMN_NAMES[r.column], RELATION_CODES.index(r.relation),
                              INCLUDE if r.include else EXCLUDE, len(value)))
        out.write(value)
        out.write(struct.pack("<Q", r.reserved))
    return out.getvalue()


def _emit(path_or_stream: Any, data: bytes) -> None:
    if hasattr(path_or_stream, "write"):
        path_or_stream.write(data)
        return
    if not isinstance(path_or_stream, (str, os.PathLike)):
        raise TypeError(f"path_or_stream must be a path or a binary stream, not {type(path_or_stream).__name__}")
    with open(path_or_stream, "wb") as f:
        f.write(data)


def pmf_bytes(rules: Iterable[Any]) -> bytes:
    block = rule_block_bytes(rules)
    return struct.pack("<I", len(block)) + block


def write_pmf(path_or_stream: Any, rules: Iterable[Any]) -> None:
    """Save `rules` as a .PMF the capturing tool opens (Filter > Load
    Filter). Each rule keeps its include/exclude action."""
    _emit(path_or_stream, pmf_bytes(rules))


def _record(name: str, data: bytes) -> bytes:
    encoded = (name + "\0").encode("utf-16-le")
    header = 16
    return struct.pack("<4I", header + len(encoded) + len(data), header, header + len(encoded), len(data)) \
        + encoded + data


def pmc_bytes(rules: Iterable[Any] = (), highlight_rules: Iterable[Any] = (),
              columns: Optional[Iterable[str]] = None, map_slots: int = 0) -> bytes:
    """A minimal configuration: the filter and highlighting rules, and when
    `columns` is given (the tool's column names) the column layout, its map
    padded with zeros to `map_slots` ids."""
    parts = []
    if columns is not None:
        ids = [COLUMN_NAMES[c] if c in COLUMN_NAMES else COLUMN_NAMES[column_for_field(c)] for c in columns]
        slots = max(map_slots, len(ids))
        parts.append(_record("Columns", struct.pack(f"<{slots}H", *([100] * slots))))
        parts.append(_record("ColumnCount", struct.pack("<I", len(ids))))
        parts.append(_record("ColumnMap", struct.pack(f"<{slots}I", *(ids + [0] * (slots - len(ids))))))
    parts.append(_record("DestructiveFilter", struct.pack("<I", 0)))
    parts.append(_record("FilterRules", rule_block_bytes(rules)))
    parts.append(_record("HighlightRules", rule_block_bytes(highlight_rules)))
    return b"".join(parts)


def write_pmc(path_or_stream: Any, rules: Iterable[Any] = (), highlight_rules: Iterable[Any] = (),
              columns: Optional[Iterable[str]] = None) -> None:
    """Save a minimal .PMC (see pmc_bytes)."""
    _emit(path_or_stream, pmc_bytes(rules, highlight_rules, columns))


__all__ = [
    "COLUMN_IDS", "COLUMN_NAMES", "COLUMN_FIELDS", "RELATION_CODES", "PRESETS", "FilterFile", "FilterFileError",
    "Rule", "column_for_field", "field_for_column", "load", "parse_filter_file", "pmc_bytes", "pmf_bytes",
    "preset", "read_filter_file", "rule_block_bytes", "write_pmc", "write_pmf",
]

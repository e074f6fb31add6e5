"""The capturing tool's filter rules, as ordinary filter trees.

A rule is (field, relation, value) with the relations its users know: "is",
"is not", "less than", "more than", "begins with", "ends with", "contains",
"excludes", all case-insensitive. Rules combine as in that tool: include
rules on the same field are alternatives, include rules on different fields
must all hold, and any matching exclude rule drops the event.

Text fields become anchored or plain patterns (values escaped, so a dot in
"explorer.exe" is a dot); numbers, times and flags use the native
comparison operators. The native grammar itself is not extended.

A rule on the Detail ("detail", "details" or "detail_text") compares the
text the tool's Detail column shows, "Key: value, Key: value", so a value
copied from that column ("Disposition: Create") matches as it does there. A
filter tree's own "detail" leaf keeps comparing the detail's JSON text.
"""

from __future__ import annotations

import re
import warnings
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Optional, Union

Tree = Union[dict, list]

RELATIONS: tuple[str, ...] = (
    "is", "is not", "less than", "more than", "begins with", "ends with", "contains", "excludes",
)

# Fields compared as numbers, times or flags rather than as texts.
NUMERIC_FIELDS = frozenset({
    "event_index", "duration", "timestamp", "tid", "process_index", "pid", "parent_pid",
    "session", "authentication_id", "virtualized", "is_64_bit", "event_class",
})

# Every name the reader accepts for a field, by canonical name (the reader's
# own vocabulary, lower case). Rules need it to know a field's kind and to
# put rules on one field together however each was spelt.
_FIELD_SPELLINGS: dict[str, tuple[str, ...]] = {
    "event_index": (),
    "event_class": ("event class", "eventclass"),
    "operation": (),
    "duration": (),
    "timestamp": ("date_filetime", "date", "time", "datetime", "date and time", "date_and_time"),
    "result": (),
    "tid": ("thread_id", "thread id"),
    "process_index": (),
    "process_name": ("processname", "process name"),
    "pid": ("process_id",),
    "parent_pid": ("parent pid", "parentpid"),
    "image_path": ("imagepath", "image path"),
    "command_line": ("commandline", "command line"),
    "user": (), "company": (), "version": (), "description": (), "integrity": (),
    "session": (),
    "authentication_id": ("authenticationid", "authentication id"),
    "virtualized": (),
    "is_64_bit": ("is_process_64bit", "architecture"),
    "path": (), "category": (),
    "detail": ("details",),
    "stacktrace": ("stack trace",),
    # The Detail column's "Key: value, ..." text, compared as a text.
    "detail_text": ("detail text",),
    # The Time of Day column: the timestamp's time within its day, in the
    # reader's zone (see time_of_day_tree).
    "time_of_day": ("time of day",),
}
FIELD_ALIASES: dict[str, str] = {
    alias: name for name, spellings in _FIELD_SPELLINGS.items() for alias in (name, *spellings)
}

# Alternative spellings users type, mapped to the canonical relation.
_RELATION_ALIASES = {
    "is": "is", "==": "is", "=": "is", "equals": "is",
    "is not": "is not", "is_not": "is not", "!=": "is not", "not": "is not",
    "less than": "less than", "less_than": "less than", "<": "less than", "lt": "less than",
    "more than": "more than", "more_than": "more than", ">": "more than", "gt": "more than",
    "greater than": "more than",
    "begins with": "begins with", "begins_with": "begins with", "starts with": "begins with",
    "ends with": "ends with", "ends_with": "ends with",
    "contains": "contains",
    "excludes": "excludes", "does not contain": "excludes",
}

# Characters with a meaning in both pattern engines the reader may use.
_PATTERN_SPECIALS = frozenset("\\.^$|?*+()[]{}")


def escape_pattern(text: str) -> str:
    """`text` as a pattern that matches exactly that text."""
    return "".join("\\" + ch if ch in _PATTERN_SPECIALS else ch for ch in text)


def normalize_relation(relation: str) -> str:
    """The canonical relation name; ValueError for an unknown one."""
    if not isinstance(relation, str):
        raise TypeError(f"relation must be a str, not {type(relation).__name__}")
    key = " ".join(relation.strip().lower().replace("_", " ").split())
    canonical = _RELATION_ALIASES.get(key) or _RELATION_ALIASES.get(relation.strip().lower())
    if canonical is None:
        raise ValueError(f"unknown relation {relation!r}; expected one of: {', '.join(RELATIONS)}")
    return canonical


def canonical_field(field: str) -> str:
    """The reader's canonical name of a field however it is spelt: "Process
    Name", "processname" -> "process_name", "Date" -> "timestamp".
    ValueError for a name the reader does not know."""
    if not isinstance(field, str):
        raise TypeError(f"field must be a str, not {type(field).__name__}")
    key = " ".join(field.strip().lower().split())
    name = FIELD_ALIASES.get(key) or FIELD_ALIASES.get(key.replace(" ", "_"))
    if name is None:
        raise ValueError(f"unknown field {field!r}")
    return name


def rule_field(field: str) -> str:
    """The field a rule on `field` compares: its canonical name, except that
    a rule on the detail compares the shown "Key: value" text."""
    name = canonical_field(field)
    return "detail_text" if name == "detail" else name


def _coerce_number(field: str, value: Any, tz_offset_seconds: int) -> Any:
    """The value a comparison leaf on `field` takes for a rule's value."""
    if field == "timestamp":
        if isinstance(value, str) or hasattr(value, "isoformat"):
            from .times import filter_time_text  # texts with a zone, datetimes: exact
            return filter_time_text(value, tz_offset_seconds)
        raise TypeError(f"value for 'timestamp' must be a datetime or a time text, not {type(value).__name__}")
    if field == "duration":
        if hasattr(value, "total_seconds"):  # a timedelta
            return value.total_seconds()
        if isinstance(value, str):
            try:
                return float(value.strip())
            except ValueError:
                raise ValueError(f"value for 'duration' must be a number of seconds, got {value!r}") from None
    if field == "event_class" and isinstance(value, str):
        return value.strip()  # a class name ("File System") or its number; the reader knows both
    if isinstance(value, (bool, int, float)):
        return value
    if isinstance(value, str):
        text = value.strip()
        if field in ("virtualized", "is_64_bit") and text.lower() in ("true", "false"):
            return text.lower() == "true"
        if field == "is_64_bit" and text.lower() in ("64-bit", "32-bit"):  # the Architecture column's texts
            return text.lower() == "64-bit"
        if field == "authentication_id" and ":" in text:
            # The reader's own rendering: two 8-digit hexadecimal halves.
            high, _, low = text.partition(":")
            try:
                return (int(high, 16) << 32) | int(low, 16)
            except ValueError:
                pass
        try:
            return int(text, 0)
        except ValueError:
            raise ValueError(f"value for {field!r} must be a number, got {value!r}") from None
    raise TypeError(f"value for {field!r} must be a number or text, not {type(value).__name__}")


def rule_tree(field: str, relation: str, value: Any, tz_offset_seconds: int = 0, dates: Any = None) -> Tree:
    """One rule as a filter tree that selects the events the rule accepts.

    `tz_offset_seconds` is the zone of the reader the tree is for: a time
    without a zone (naive datetime, text without designator) is a time of
    that zone, as the reader shows it; others are converted exactly.
    `dates` (the capture's days, or a callable giving them) is needed only
    by rules on time_of_day.
    """
    name = rule_field(field)
    rel = normalize_relation(relation)
    if name == "time_of_day":
        return time_of_day_tree(rel, value, dates() if callable(dates) else dates)
    if name in NUMERIC_FIELDS:
        if rel not in ("is", "is not", "less than", "more than"):
            raise ValueError(f"relation {rel!r} needs a text field; {name!r} takes "
                             f"'is', 'is not', 'less than' or 'more than'")
        v = _coerce_number(name, value, tz_offset_seconds)
        if rel == "is":
            return [name, "==", v]
        if rel == "is not":
            return [name, "!=", v]
        if rel == "less than":
            return {"NOT": [name, ">=", v]}
        return {"NOT": [name, "<=", v]}
    if not isinstance(value, str):
        if isinstance(value, (bool, int, float)):
            value = str(value)
        else:
            raise TypeError(f"value for {name!r} must be text, not {type(value).__name__}")
    return rule_tree_text(name, rel, value)


def rule_tree_text(name: str, rel: str, value: str) -> Tree:
    pattern = escape_pattern(value)
    if rel == "is":
        return [name, "regex", f"^{pattern}$"]
    if rel == "is not":
        return {"NOT": [name, "regex", f"^{pattern}$"]}
    if rel == "begins with":
        return [name, "regex", f"^{pattern}"]
    if rel == "ends with":
        return [name, "regex", f"{pattern}$"]
    if rel == "contains":
        return [name, "regex", pattern]
    if rel == "excludes":
        return {"NOT": [name, "regex", pattern]}
    # "less than"/"more than" on text: order of the texts is not something
    # the native filter can express.
    raise ValueError(f"relation {rel!r} needs a numeric or time field, not {name!r}")


def _any_of(trees: list[Tree]) -> Tree:
    return trees[0] if len(trees) == 1 else {"OR": trees}


def _all_of(trees: list[Tree]) -> Tree:
    return trees[0] if len(trees) == 1 else {"AND": trees}


@dataclass(frozen=True)
class Rule:
    field: str
    relation: str
    value: Any
    include: bool = True

    def tree(self, tz_offset_seconds: int = 0, dates: Any = None) -> Tree:
        return rule_tree(self.field, self.relation, self.value, tz_offset_seconds, dates)


def build_filter(
    include: Iterable[Any] = (),
    exclude: Iterable[Any] = (),
    where: Optional[Tree] = None,
    tz_offset_seconds: int = 0,
    filter_files: Iterable[Any] = (),
    dates: Any = None,
) -> Optional[Tree]:
    """The tree for include and exclude rules (each a Rule or a
    (field, relation, value) triple), combined with an optional tree that must
    also hold; None when nothing restricts the selection. Times in rules are
    read for a reader in the zone `tz_offset_seconds` (see rule_tree).

    filter_files: the capturing tool's filter files (paths of .PMF or .PMC
    files, preset names such as "default", or `filterfiles.FilterFile`s);
    their rules join the others, each by its own include/exclude action.
    dates: the days the capture covers (or a callable giving them, called
    only when needed), for rules on time_of_day; see capture_dates."""
    include, exclude = list(include), list(exclude)
    if isinstance(filter_files, (str, bytes)) or hasattr(filter_files, "rules"):
        raise TypeError("filter_files must be a list of paths or preset names, not a single one; "
                        f"write [{filter_files!r}]")
    if filter_files:
        from . import filterfiles
        for source in filter_files:
            for r in filterfiles.load(source).rules:
                (include if r.include else exclude).append(r)
    if callable(dates):
        resolve, known = dates, None

        def days() -> Any:
            nonlocal known
            if known is None:
                known = list(resolve())
            return known
    else:
        days = dates
    by_field: dict[str, list[Tree]] = {}
    included: dict[str, list[Rule]] = {}
    for rule in include:
        r = rule if isinstance(rule, Rule) else Rule(*_triple(rule, "include"))
        tree = r.tree(tz_offset_seconds, days)  # before the field's name: a rule says best what is wrong
        by_field.setdefault(rule_field(r.field), []).append(tree)
        included.setdefault(rule_field(r.field), []).append(r)
    for name, alternatives in included.items():
        everything = _selects_everything(name, alternatives, tz_offset_seconds)
        if everything:
            warnings.warn(SelectsEverythingWarning(name, everything), stacklevel=2)
    dropped = [(rule if isinstance(rule, Rule) else Rule(*_triple(rule, "exclude"))).tree(tz_offset_seconds, days)
               for rule in exclude]
    parts: list[Tree] = [_any_of(trees) for trees in by_field.values()]
    if where is not None:
        parts.append(where)
    if dropped:
        parts.append({"NOT": _any_of(dropped)})
    return _all_of(parts) if parts else None


class SelectsEverythingWarning(UserWarning):
    """Include rules on one field that are alternatives (ORed, as the
    capturing tool combines them) and together accept every value: most
    often two bounds meant as a range. `field` names the field."""

    def __init__(self, field: str, why: str) -> None:
        super().__init__(
            f"the include rules on {field!r} are alternatives and together select every event ({why}); "
            f"for a range, include one bound and exclude beyond the other, or use a filter tree with "
            f"'>' and '<' in an AND")
        self.field = field


def _order_key(name: str, value: Any, tz_offset_seconds: int) -> Any:
    if name == "time_of_day":
        return parse_time_of_day(value)[0]
    return _coerce_number(name, value, tz_offset_seconds)


def _selects_everything(name: str, rules: list["Rule"], tz_offset_seconds: int) -> Optional[str]:
    """Why the alternatives `rules` on field `name` accept every value, or
    None when some value escapes them (or it cannot be told)."""
    if len(rules) < 2:
        return None
    by_rel: dict[str, list[Any]] = {}
    for r in rules:
        rel = normalize_relation(r.relation)
        value = r.value
        try:
            if name in NUMERIC_FIELDS or name == "time_of_day":
                value = _order_key(name, value, tz_offset_seconds)
            elif isinstance(value, str):
                value = value.casefold()
        except (TypeError, ValueError):
            return None
        by_rel.setdefault(rel, []).append(value)
    try:
        for low in by_rel.get("more than", ()):
            for high in by_rel.get("less than", ()):
                if low < high:
                    return f"'more than' {low} or 'less than' {high}"
    except TypeError:
        pass
    for value in by_rel.get("is", ()):
        if value in by_rel.get("is not", ()):
            return f"'is' and 'is not' {value}"
    if len(set(map(str, by_rel.get("is not", ())))) > 1:
        return "'is not' two different values"
    for value in by_rel.get("contains", ()):
        if value in by_rel.get("excludes", ()):
            return f"'contains' and 'excludes' {value}"
    return None


# -- strict comparisons in filter trees -------------------------------------------

# The strict operators a tree may use, and the native operator each one
# narrows: a < v is (a <= v and not a == v). Not "not (a >= v)": that
# would also select the events that have no value for the field.
STRICT_OPERATORS: dict[str, str] = {
    "<": "<=", "lt": "<=", "less_than": "<=", ">": ">=", "gt": ">=", "more_than": ">=", "greater_than": ">=",
}


def _strict_leaf(node: Any) -> bool:
    return (isinstance(node, (list, tuple)) and len(node) == 3 and isinstance(node[0], str)
            and isinstance(node[1], str) and node[1].strip().lower() in STRICT_OPERATORS)


def _is_leaf(node: Any) -> bool:
    return isinstance(node, (list, tuple)) and len(node) == 3 and not isinstance(node[0], (dict, list, tuple))


def strict_comparisons(tree: Any) -> Any:
    """`tree` with each leaf [field, "<", value] written as
    {"AND": [[field, "<=", value], {"NOT": [field, "==", value]}]} and
    [field, ">", value] likewise with ">=" (also "lt", "gt", "less_than",
    "more_than"), which the native filter takes. The tree itself when it
    has none; otherwise a copy (containers only). Walks in a loop: trees
    may be as deep as the reader allows."""
    pending, found = [tree], False
    while pending and not found:
        node = pending.pop()
        if isinstance(node, dict):
            pending.extend(node.values())
        elif _strict_leaf(node):
            found = True
        elif isinstance(node, (list, tuple)) and not _is_leaf(node):
            pending.extend(node)
    if not found:
        return tree

    def rewrite(leaf: Any) -> Any:
        if not _strict_leaf(leaf):
            return leaf
        return {"AND": [[leaf[0], STRICT_OPERATORS[leaf[1].strip().lower()], leaf[2]],
                        {"NOT": [leaf[0], "==", leaf[2]]}]}

    return map_leaves(tree, rewrite)


def map_leaves(tree: Any, leaf: Callable[[Any], Any]) -> Any:
    """A copy of the tree's groups with each leaf replaced by leaf(it): a
    loop, not recursion, since a tree may be as deep as the reader allows."""
    def copy(node: Any) -> Any:
        if _is_leaf(node):
            return leaf(node)
        if isinstance(node, dict):
            return {}
        if isinstance(node, (list, tuple)):
            return []
        return node

    root = copy(tree)
    work = [(tree, root)]
    while work:
        source, target = work.pop()
        if isinstance(source, dict) and isinstance(target, dict):
            for key, value in source.items():
                target[key] = copy(value)
                work.append((value, target[key]))
        elif isinstance(source, (list, tuple)) and isinstance(target, list) and not _is_leaf(source):
            for child in source:
                target.append(copy(child))
                work.append((child, target[-1]))
    return root


def _triple(rule: Any, what: str) -> tuple[str, str, Any]:
    if isinstance(rule, (str, bytes)) or not hasattr(rule, "__len__") or len(rule) != 3:
        raise ValueError(f"{what} rule must be (field, relation, value), got {rule!r}")
    field, relation, value = rule
    return field, relation, value


# -- time of day ---------------------------------------------------------------

_TIME_OF_DAY_RE = re.compile(
    r"^\s*(?P<h>\d{1,2}):(?P<m>\d{2})(?::(?P<s>\d{2})(?:[.,](?P<f>\d{1,7}))?)?\s*(?P<ampm>[AaPp]\.?[Mm]\.?)?\s*$")
_TICKS_PER_DAY = 86_400 * 10_000_000
# A damaged time far from the others would make a tree of thousands of days.
MAX_TIME_OF_DAY_DAYS = 1000


def parse_time_of_day(value: Any) -> tuple[int, int]:
    """(ticks after midnight, ticks the text's precision spans) of
    "HH:MM[:SS[.fffffff]]", 24-hour or with AM/PM as the Time of Day column
    shows it: "13:05:09.5" -> (the ticks of 13:05:09.5, 1,000,000)."""
    if not isinstance(value, str):
        if hasattr(value, "hour") and hasattr(value, "microsecond") and not hasattr(value, "date"):
            value = value.isoformat()  # a datetime.time
        else:
            raise TypeError(f"value for 'time_of_day' must be a time text, not {type(value).__name__}")
    m = _TIME_OF_DAY_RE.match(value)
    if not m:
        raise ValueError(f"value for 'time_of_day' must look like 13:05:09.1234567 or 1:05:09 PM, got {value!r}")
    hour, minute, second = int(m["h"]), int(m["m"]), int(m["s"] or 0)
    if m["ampm"]:
        if not 1 <= hour <= 12:
            raise ValueError(f"value for 'time_of_day': hour {hour} with AM/PM, got {value!r}")
        hour = hour % 12 + (12 if m["ampm"][0].lower() == "p" else 0)
    if hour > 23 or minute > 59 or second > 59:
        raise ValueError(f"value for 'time_of_day' is not a time of day: {value!r}")
    fraction = m["f"] or ""
    ticks = ((hour * 60 + minute) * 60 + second) * 10_000_000 + int((fraction or "0").ljust(7, "0"))
    if fraction:
        unit = 10 ** (7 - len(fraction))
    elif m["s"] is not None:
        unit = 10_000_000
    else:
        unit = 60 * 10_000_000
    return ticks, unit


def _stamp(day: Any, ticks: int) -> str:
    """The reader's time text (its own zone) of `ticks` after midnight of `day`."""
    import datetime as _dt
    extra, ticks = divmod(ticks, _TICKS_PER_DAY)
    day = day + _dt.timedelta(days=extra)
    seconds, fraction = divmod(ticks, 10_000_000)
    minutes, second = divmod(seconds, 60)
    hour, minute = divmod(minutes, 60)
    return f"{day.isoformat()}T{hour:02d}:{minute:02d}:{second:02d}.{fraction:07d}"


def time_of_day_tree(rel: str, value: Any, dates: Optional[Iterable[Any]]) -> Tree:
    """A rule on the Time of Day column as a tree over timestamps: one
    branch for each day of `dates` (the days, in the reader's zone, that the
    capture covers). "is" accepts the span of the value's precision
    ("13:05:09" is that whole second), "less than" the events before the
    time on their day, "more than" those after it."""
    if rel not in ("is", "is not", "less than", "more than"):
        raise ValueError(f"relation {rel!r} does not apply to 'time_of_day'; it takes "
                         f"'is', 'is not', 'less than' or 'more than'")
    ticks, unit = parse_time_of_day(value)
    if dates is None:
        raise ValueError("a rule on 'time_of_day' (Time of Day) needs the days of one capture, which is not "
                         "known here; use 'timestamp' (Date & Time) when many captures are read at once")
    days = sorted(set(dates))
    if len(days) > MAX_TIME_OF_DAY_DAYS:
        raise ValueError(f"a rule on 'time_of_day' over {len(days)} days; at most {MAX_TIME_OF_DAY_DAYS} are "
                         f"supported (use 'timestamp' rules)")
    branches: list[Tree] = []
    for day in days:
        if rel in ("is", "is not"):
            lo, hi = ticks, ticks + unit
        elif rel == "less than":
            lo, hi = 0, ticks
        else:
            lo, hi = ticks + 1, _TICKS_PER_DAY
        if lo >= hi:
            continue
        branches.append({"AND": [["timestamp", ">=", _stamp(day, lo)],
                                 {"NOT": ["timestamp", ">=", _stamp(day, hi)]}]})
    matched: Tree = _any_of(branches) if branches else ["event_index", "<=", -1]
    return {"NOT": matched} if rel == "is not" else matched


def capture_dates(log: Any, probe: int = 64) -> list:
    """The days (datetime.date, in the log's zone) a Time of Day rule must
    cover: from the day before the first event's to the day after the last
    event's (the first and last events with a usable time among `probe` at
    either end; the margin takes in events slightly out of time order)."""
    import datetime as _dt
    n = log.event_count
    if n == 0:
        return []

    def first_usable(indices: Iterable[int]) -> Optional[str]:
        for row in log.core.read_events_batch(list(indices), ["timestamp"], log.tz_offset_seconds):
            stamp = row.get("timestamp")
            if isinstance(stamp, str) and "T" in stamp:
                return stamp
        return None

    head = first_usable(range(min(n, probe)))
    tail = first_usable(range(n - 1, max(-1, n - 1 - probe), -1))
    stamps = [s for s in (head, tail) if s]
    if not stamps:
        return []
    days = sorted(_dt.date.fromisoformat(s[:10]) for s in stamps)
    first, last = days[0] - _dt.timedelta(days=1), days[-1] + _dt.timedelta(days=1)
    count = (last - first).days + 1
    if count > MAX_TIME_OF_DAY_DAYS:
        raise ValueError(f"the capture's first and last events are {count - 2} days apart; rules on "
                         f"'time_of_day' cover at most {MAX_TIME_OF_DAY_DAYS} days (use 'timestamp' rules)")
    return [first + _dt.timedelta(days=i) for i in range(count)]

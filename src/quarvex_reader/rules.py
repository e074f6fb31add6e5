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

from dataclasses import dataclass
from typing import Any, Iterable, Optional, Union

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
    "detail_text": (),
    "stacktrace": ("stack trace",),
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


def rule_tree(field: str, relation: str, value: Any, tz_offset_seconds: int = 0) -> Tree:
    """One rule as a filter tree that selects the events the rule accepts.

    `tz_offset_seconds` is the zone of the reader the tree is for: a time
    without a zone (naive datetime, text without designator) is a time of
    that zone, as the reader shows it; others are converted exactly.
    """
    name = rule_field(field)
    rel = normalize_relation(relation)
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

    def tree(self, tz_offset_seconds: int = 0) -> Tree:
        return rule_tree(self.field, self.relation, self.value, tz_offset_seconds)


def build_filter(
    include: Iterable[Any] = (),
    exclude: Iterable[Any] = (),
    where: Optional[Tree] = None,
    tz_offset_seconds: int = 0,
) -> Optional[Tree]:
    """The tree for include and exclude rules (each a Rule or a
    (field, relation, value) triple), combined with an optional tree that must
    also hold; None when nothing restricts the selection. Times in rules are
    read for a reader in the zone `tz_offset_seconds` (see rule_tree)."""
    by_field: dict[str, list[Tree]] = {}
    for rule in include:
        r = rule if isinstance(rule, Rule) else Rule(*_triple(rule, "include"))
        by_field.setdefault(rule_field(r.field), []).append(r.tree(tz_offset_seconds))
    dropped = [(rule if isinstance(rule, Rule) else Rule(*_triple(rule, "exclude"))).tree(tz_offset_seconds)
               for rule in exclude]
    parts: list[Tree] = [_any_of(trees) for trees in by_field.values()]
    if where is not None:
        parts.append(where)
    if dropped:
        parts.append({"NOT": _any_of(dropped)})
    return _all_of(parts) if parts else None


def _triple(rule: Any, what: str) -> tuple[str, str, Any]:
    if isinstance(rule, (str, bytes)) or not hasattr(rule, "__len__") or len(rule) != 3:
        raise ValueError(f"{what} rule must be (field, relation, value), got {rule!r}")
    field, relation, value = rule
    return field, relation, value

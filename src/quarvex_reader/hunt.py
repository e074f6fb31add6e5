"""Sigma rules over a capture's Sysmon-style view.

    from quarvex_reader import open_log
    from quarvex_reader.hunt import load_rules

    rules = load_rules(["rules/windows/"])          # files or folders of Sigma YAML
    with open_log("capture.pml") as log:
        for match in log.hunt(rules, level="medium"):
            print(match["level"], match["title"], match["event_index"], match["fields"])

Loading: pySigma (the `hunt` extra) parses each rule and resolves its
modifiers and condition; the result is walked into a small expression form of
plain lists (`["and", ...]`, `["or", ...]`, `["not", x]`, and leaves
`["f", field, test, argument]`) that is kept in a cache folder keyed by the
hash of each file's bytes, so that a second run over the same rules does not
parse them again (and needs no pySigma). A rule whose logsource is not one of
the view's categories is counted and skipped; a rule that cannot be read or
expressed (keyword detections, field references, a regex RE2 refuses) is kept
with its reason and skipped.

Evaluating: the view is built once per capture and split by category. Each
string column a rule names is dictionary-encoded once; a leaf test runs on
the column's distinct values only (case-insensitively, as Sigma matches,
except `|re` without the `i` flag and `|cased`), and the same test in many
rules is run once. A rule's leaves are first judged on the distinct values:
a leaf that holds for none (or all) of them is a constant, constants are
folded through the condition, and only a rule that is still open is taken to
the rows, through the dictionary codes. So a thousand rules over a category
whose values they do not mention cost little more than reading their leaves.
"""

from __future__ import annotations

import hashlib
import ipaddress
import json
import os
import re
import warnings
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterable, Optional, Sequence, Union

if TYPE_CHECKING:  # pragma: no cover
    from .log import Log

# Part of each cache key: a change of the expression form makes old entries
# unreachable rather than wrong.
ENGINE_VERSION = "1"
CACHE_ENV = "QUARVEX_SIGMA_CACHE"
MISSING_SIGMA = "hunting with Sigma rules needs pySigma: pip install 'quarvex_reader[hunt]'"

LEVELS = ("informational", "low", "medium", "high", "critical")
_RANK = {name: rank for rank, name in enumerate(LEVELS)}

# Sigma's logsource category: the view's categories it covers. Sigma's
# registry_event is every registry change (Sysmon's events 12, 13 and 14);
# the view's own registry_event holds the renames.
SIGMA_CATEGORIES: dict[str, tuple[str, ...]] = {
    "process_creation": ("process_creation",),
    "network_connection": ("network_connection",),
    "image_load": ("image_load",),
    "file_event": ("file_event",),
    "file_access": ("file_access",),
    "file_delete": ("file_delete",),
    "file_rename": ("file_rename",),
    "registry_add": ("registry_add",),
    "registry_delete": ("registry_delete",),
    "registry_set": ("registry_set",),
    "registry_rename": ("registry_event",),
    "registry_event": ("registry_add", "registry_delete", "registry_set", "registry_event"),
}

MATCH_COLUMNS = ("rule_id", "title", "level", "tags", "event_index", "time", "category", "process", "pid",
                 "fields")


class UnsupportedRule(ValueError):
    """A rule this engine cannot express; its message is the reason."""


class HuntWarning(UserWarning):
    """Some rules could not be read or expressed and were skipped."""


class Rule:
    """One compiled rule: its identity and its condition in the expression form."""

    __slots__ = ("rule_id", "title", "level", "tags", "categories", "expr", "fields", "source")

    def __init__(self, rule_id: str, title: str, level: str, tags: list[str], categories: list[str], expr: Any,
                 source: str = "") -> None:
        self.rule_id = rule_id
        self.title = title
        self.level = level
        self.tags = tags
        self.categories = categories
        self.expr = expr
        self.fields = sorted(_fields_of(expr))
        self.source = source

    def to_json(self) -> dict:
        return {"id": self.rule_id, "title": self.title, "level": self.level, "tags": self.tags,
                "categories": self.categories, "expr": self.expr}

    @classmethod
    def from_json(cls, data: dict, source: str) -> "Rule":
        return cls(data["id"], data["title"], data["level"], list(data["tags"]), list(data["categories"]),
                   data["expr"], source)

    def __repr__(self) -> str:
        return f"<Rule {self.rule_id} {self.title!r} {self.level}>"


class RuleSet:
    """The rules read from files: `rules` (runnable), `unreadable` (file
    name, reason) and `unsupported` (rules whose logsource the view lacks)."""

    def __init__(self) -> None:
        self.rules: list[Rule] = []
        self.unreadable: list[tuple[str, str]] = []
        self.unsupported = 0
        self.cached_files = 0
        self.parsed_files = 0

    @property
    def read(self) -> int:
        return len(self.rules) + self.unsupported + len(self.unreadable)

    def summary(self) -> str:
        return (f"{self.read:,} rule{'s' if self.read != 1 else ''} read, {self.unsupported:,} skipped "
                f"(unsupported logsource), {len(self.unreadable):,} unreadable")


def _fields_of(expr: Any) -> set[str]:
    if expr[0] == "f":
        return {expr[1]}
    if expr[0] == "not":
        return _fields_of(expr[1])
    if expr[0] in ("and", "or"):
        return set().union(*(_fields_of(x) for x in expr[1:]))
    return set()


# -- rule files and the cache -------------------------------------------------------------------


def rule_files(paths: Union[str, os.PathLike, Iterable[Any]], argument: str = "rules") -> list[Path]:
    """The .yml/.yaml files of `paths` (files, or folders searched
    recursively), in a stable order."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    elif isinstance(paths, bytes) or not hasattr(paths, "__iter__"):
        raise TypeError(f"{argument} must be a path or a list of paths, not {type(paths).__name__}")
    found: list[Path] = []
    for item in paths:
        if not isinstance(item, (str, os.PathLike)):
            raise TypeError(f"{argument} must hold paths (str or os.PathLike), found {type(item).__name__}")
        path = Path(item)
        if path.is_dir():
            found.extend(sorted(p for p in path.rglob("*") if p.suffix.lower() in (".yml", ".yaml") and p.is_file()))
        elif path.is_file():
            found.append(path)
        else:
            raise FileNotFoundError(2, "No such file or folder", str(path))
    return found


def cache_folder() -> Optional[Path]:
    """Where converted rules are kept: $QUARVEX_SIGMA_CACHE (empty: no
    cache), else $XDG_CACHE_HOME/quarvex_reader/sigma, else ~/.cache/..."""
    chosen = os.environ.get(CACHE_ENV)
    if chosen is not None:
        return Path(chosen) if chosen else None
    base = os.environ.get("XDG_CACHE_HOME")
    if not base:
        home = os.path.expanduser("~")
        if home == "~":  # no home to keep a cache in: convert every time
            return None
        base = os.path.join(home, ".cache")
    return Path(base) / "quarvex_reader" / "sigma"


def _cache_key(data: bytes) -> str:
    return hashlib.sha256(ENGINE_VERSION.encode() + b"\0" + data).hexdigest()


def _cache_read(folder: Optional[Path], key: str) -> Optional[dict]:
    if folder is None:
        return None
    try:
        entry = json.loads((folder / f"{key}.json").read_text(encoding="utf-8"))
        # A damaged or foreign entry is rebuilt, never trusted.
        if not (isinstance(entry, dict) and entry.get("key") == key and isinstance(entry.get("rules"), list)
                and isinstance(entry.get("errors"), list) and isinstance(entry.get("unsupported"), int)):
            return None
        for rule in entry["rules"]:
            Rule.from_json(rule, "")
        return entry
    except (OSError, ValueError, TypeError, KeyError, IndexError, AttributeError):
        return None


def _cache_write(folder: Optional[Path], key: str, entry: dict) -> None:
    if folder is None:
        return
    try:
        folder.mkdir(parents=True, exist_ok=True)
        tmp = folder / f".{key}.{os.getpid()}.tmp"
        tmp.write_text(json.dumps(entry), encoding="utf-8")
        tmp.replace(folder / f"{key}.json")
    except OSError:
        pass  # a cache that cannot be written only costs the next run its parse


def _require_sigma() -> None:
    try:
        import sigma.collection  # noqa: F401
    except ImportError:
        raise ImportError(MISSING_SIGMA) from None


def load_rules(paths: Union[str, os.PathLike, Iterable[Any]], *, cache: bool = True) -> RuleSet:
    """Read and convert the Sigma rules in `paths` (files or folders).
    Files whose conversion is in the cache are not parsed again."""
    files = rule_files(paths)
    folder = cache_folder() if cache else None
    result = RuleSet()
    for path in files:
        name = str(path)
        try:
            data = path.read_bytes()
        except OSError as err:
            result.unreadable.append((name, f"cannot read: {err.strerror or err}"))
            continue
        key = _cache_key(data)
        entry = _cache_read(folder, key)
        if entry is None:
            _require_sigma()
            entry = convert_file(data)
            entry["key"] = key
            _cache_write(folder, key, entry)
            result.parsed_files += 1
        else:
            result.cached_files += 1
        result.rules.extend(Rule.from_json(r, name) for r in entry["rules"])
        result.unreadable.extend((name, reason) for reason in entry["errors"])
        result.unsupported += entry["unsupported"]
    return result


def convert_file(data: bytes) -> dict:
    """The conversion of one rule file: {"rules": [...], "errors": [reason,
    ...], "unsupported": n}."""
    from sigma.collection import SigmaCollection
    from sigma.exceptions import SigmaError
    from sigma.rule import SigmaRule

    out: dict = {"rules": [], "errors": [], "unsupported": 0}
    try:
        text = data.decode("utf-8")
        collection = SigmaCollection.from_yaml(text, collect_errors=True)
    except Exception as err:  # noqa: BLE001 - YAML's errors, pySigma's, and whatever a broken file raises in them
        out["errors"].append(_reason(err))
        return out
    # The collection's errors hold those of its rules as well.
    for err in collection.errors:
        reason = _reason(err)
        if reason not in out["errors"]:
            out["errors"].append(reason)
    for rule in collection.rules:
        if rule.errors:
            continue
        if not isinstance(rule, SigmaRule):
            out["errors"].append(f"{type(rule).__name__} is not supported")
            continue
        try:
            categories = _categories(rule.logsource)
            if categories is None:
                out["unsupported"] += 1
                continue
            out["rules"].append(_convert_rule(rule, categories))
        except (UnsupportedRule, SigmaError, ValueError, TypeError) as err:
            title = getattr(rule, "title", None)
            out["errors"].append(f"{title}: {_reason(err)}" if title else _reason(err))
    return out


def _reason(err: BaseException) -> str:
    return " ".join(str(err).split()) or type(err).__name__


def _categories(logsource: Any) -> Optional[list[str]]:
    product = (logsource.product or "windows").lower()
    service = (logsource.service or "sysmon").lower()
    category = (logsource.category or "").lower()
    if product != "windows" or service != "sysmon" or category not in SIGMA_CATEGORIES:
        return None
    return list(SIGMA_CATEGORIES[category])


def _convert_rule(rule: Any, categories: list[str]) -> dict:
    conditions = [_condition(c.parsed) for c in rule.detection.parsed_condition]
    expr = conditions[0] if len(conditions) == 1 else ["or", *conditions]
    level = rule.level.name.lower() if rule.level is not None else "informational"
    rule_id = str(rule.id) if rule.id else (rule.name or rule.title or "")
    return {"id": rule_id, "title": rule.title or "", "level": level, "tags": [str(t) for t in rule.tags],
            "categories": categories, "expr": expr}


def _condition(node: Any) -> Any:
    from sigma.conditions import (ConditionAND, ConditionFieldEqualsValueExpression, ConditionNOT, ConditionOR,
                                  ConditionValueExpression)

    if node is None:
        raise UnsupportedRule("the condition is empty")
    if isinstance(node, ConditionAND):
        return ["and", *(_condition(a) for a in node.args)]
    if isinstance(node, ConditionOR):
        return ["or", *(_condition(a) for a in node.args)]
    if isinstance(node, ConditionNOT):
        return ["not", _condition(node.args[0])]
    if isinstance(node, ConditionFieldEqualsValueExpression):
        return _leaf(node.field, node.value)
    if isinstance(node, ConditionValueExpression):
        raise UnsupportedRule("keyword (field-less) detections are not supported")
    raise UnsupportedRule(f"{type(node).__name__} is not supported")


def _leaf(field: str, value: Any) -> Any:
    from sigma import types as st

    if isinstance(value, st.SigmaExpansion):
        # windash, base64offset: any of the expanded values
        return ["or", *(_leaf(field, v) for v in value.values)]
    if isinstance(value, st.SigmaCasedString):
        return _string_leaf(field, value, cased=True)
    if isinstance(value, st.SigmaString):
        return _string_leaf(field, value, cased=False)
    if isinstance(value, st.SigmaRegularExpression):
        flags = "".join(sorted(st.SigmaRegularExpression.sigma_to_re_flag[f] for f in value.flags))
        pattern = str(value.regexp)
        _check_re2(pattern, flags)
        return ["f", field, "re", [pattern, flags]]
    if isinstance(value, st.SigmaCIDRExpression):
        return ["f", field, "cidr", str(value.network)]
    if isinstance(value, st.SigmaNull):
        return ["f", field, "null", None]
    if isinstance(value, st.SigmaExists):
        return ["f", field, "exists", bool(value.exists)]
    if isinstance(value, st.SigmaBool):
        return ["f", field, "eq", "true" if value.boolean else "false"]
    if isinstance(value, st.SigmaCompareExpression):
        return ["f", field, "cmp", [value.op.name.lower(), value.number.number]]
    if isinstance(value, st.SigmaNumber):
        return ["f", field, "eq", str(value.number)]
    if isinstance(value, st.SigmaFieldReference):
        raise UnsupportedRule(f"{field}: field references are not supported")
    raise UnsupportedRule(f"{field}: values of type {type(value).__name__} are not supported")


def _string_leaf(field: str, value: Any, cased: bool) -> Any:
    from sigma.types import Placeholder, SpecialChars

    parts = list(value.s)
    if any(isinstance(p, Placeholder) for p in parts):
        raise UnsupportedRule(f"{field}: placeholders are not supported")
    star = SpecialChars.WILDCARD_MULTI
    lead = bool(parts) and parts[0] == star
    trail = len(parts) > int(lead) and parts[-1] == star
    inner = parts[int(lead):len(parts) - int(trail)]
    suffix = "_cased" if cased else ""
    if all(isinstance(p, str) for p in inner):
        text = "".join(inner)
        if not cased:
            text = text.lower()
        if not text:  # "*" alone: any value (not a missing one)
            return ["f", field, "exists", True] if (lead or trail) else ["f", field, "eq" + suffix, ""]
        op = {(False, False): "eq", (False, True): "sw", (True, False): "ew", (True, True): "ct"}[(lead, trail)]
        return ["f", field, op + suffix, text]
    # Wildcards inside the value: an anchored regex of its parts.
    pattern = "".join(re.escape(p) if isinstance(p, str) else (".*" if p == star else ".") for p in parts)
    return ["f", field, "re", [f"^{pattern}$", "s" if cased else "is"]]


def _check_re2(pattern: str, flags: str) -> None:
    """The evaluation uses RE2 (through pyarrow); a pattern it refuses
    (backreferences, lookarounds) makes the rule unreadable here rather
    than failing the hunt. What RE2 lacks is found in Python's parse of the
    pattern first, as RE2 would also log its refusal on stderr."""
    try:
        from re import _parser as parser  # type: ignore[attr-defined]
    except ImportError:  # Python 3.10
        import sre_parse as parser  # type: ignore[no-redef]
    try:
        parsed = parser.parse(pattern)
    except re.error as err:
        raise UnsupportedRule(f"regular expression {pattern!r}: {err}") from None
    lacking = _re2_lacks(parsed)
    if lacking:
        raise UnsupportedRule(f"regular expression {pattern!r}: RE2 has no {lacking}")
    try:
        import pyarrow as pa
        import pyarrow.compute as pc
    except ImportError:
        return
    try:
        pc.match_substring_regex(pa.array([""], pa.string()), _re_text(pattern, flags))
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as err:
        raise UnsupportedRule(f"regular expression {pattern!r}: {_reason(err)}") from None


_RE2_LACKS = {"ASSERT": "lookahead or lookbehind", "ASSERT_NOT": "lookahead or lookbehind",
              "GROUPREF": "backreferences", "GROUPREF_EXISTS": "conditional groups",
              "ATOMIC_GROUP": "atomic groups", "POSSESSIVE_REPEAT": "possessive repeats"}


def _re2_lacks(node: Any) -> Optional[str]:
    """The first construct of a parsed Python pattern that RE2 lacks."""
    if isinstance(node, tuple) and len(node) == 2 and isinstance(node[0], int) and hasattr(node[0], "name"):
        name = str(node[0])
        if name in _RE2_LACKS:
            return _RE2_LACKS[name]
        return _re2_lacks(node[1])
    items = getattr(node, "data", node)
    if isinstance(items, (tuple, list)):
        for item in items:
            found = _re2_lacks(item)
            if found:
                return found
    return None


def _re_text(pattern: str, flags: str) -> str:
    return f"(?{flags}){pattern}" if flags else pattern


# -- evaluation -----------------------------------------------------------------------------------


class _Column:
    """One view column of one category, dictionary-encoded: `values` the
    distinct values as text (the last slot stands for null), `codes` each
    row's slot."""

    def __init__(self, pa: Any, pc: Any, np: Any, column: Any) -> None:
        column = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
        if not pa.types.is_string(column.type) and not pa.types.is_large_string(column.type):
            column = column.cast(pa.string())
        encoded = column.dictionary_encode()
        self.values = encoded.dictionary
        n = len(self.values)
        codes = encoded.indices.fill_null(n)
        self.codes = codes.to_numpy(zero_copy_only=False)
        self.size = n + 1  # + the null slot
        self.has_null = column.null_count > 0
        self._lower = None
        self._addresses: Optional[list] = None

    def addresses(self) -> list:
        """Each distinct value as an IP address (None where it is not one),
        parsed once for all the column's cidr tests."""
        if self._addresses is None:
            found = []
            for value in self.values.to_pylist():
                try:
                    found.append(ipaddress.ip_address(value))
                except ValueError:
                    found.append(None)
            self._addresses = found
        return self._addresses

    def lower(self, pc: Any) -> Any:
        if self._lower is None:
            self._lower = pc.utf8_lower(self.values)
        return self._lower


class _Category:
    def __init__(self, table: Any) -> None:
        self.table = table
        self.rows = table.num_rows
        self.columns: dict[str, Optional[_Column]] = {}
        self.masks: dict[str, Any] = {}  # leaf key: mask over the column's slots


class Hunter:
    """Runs compiled rules over one Sysmon-style view (a pyarrow Table)."""

    def __init__(self, view: Any) -> None:
        from .arrow import require

        self.pa = require("pyarrow")
        self.pc = require("pyarrow.compute")
        self.np = require("numpy")
        pc = self.pc
        self.names = {name.lower(): name for name in view.column_names}
        self.categories: dict[str, _Category] = {}
        column = view.column("category")
        for name in pc.unique(column).to_pylist():
            if name is not None:
                self.categories[name] = _Category(view.filter(pc.equal(column, name)))

    # The leaf's mask over a column's slots (distinct values + null).
    def _slots(self, cat: _Category, leaf: list) -> Any:
        key = json.dumps(leaf[1:])
        mask = cat.masks.get(key)
        if mask is not None:
            return mask
        np, pc, pa = self.np, self.pc, self.pa
        _, field, op, arg = leaf
        column = self._column(cat, field)
        if column is None:  # the view has no such field: never set
            mask = np.array([op == "null" or (op == "exists" and not arg)])
            cat.masks[key] = mask
            return mask
        values = column.values
        if op == "null":
            found = np.zeros(column.size - 1, bool)
            null_slot = True
        elif op == "exists":
            found = np.full(column.size - 1, bool(arg))
            null_slot = not arg
        else:
            null_slot = False
            if op == "eq":
                found = pc.equal(column.lower(pc), arg)
            elif op == "sw":
                found = pc.starts_with(column.lower(pc), arg)
            elif op == "ew":
                found = pc.ends_with(column.lower(pc), arg)
            elif op == "ct":
                found = pc.match_substring(column.lower(pc), arg)
            elif op == "eq_cased":
                found = pc.equal(values, arg)
            elif op == "sw_cased":
                found = pc.starts_with(values, arg)
            elif op == "ew_cased":
                found = pc.ends_with(values, arg)
            elif op == "ct_cased":
                found = pc.match_substring(values, arg)
            elif op == "re":
                found = pc.match_substring_regex(values, _re_text(*arg))
            elif op == "cidr":
                net = ipaddress.ip_network(arg)
                found = pa.array([a is not None and a.version == net.version and a in net
                                  for a in column.addresses()], pa.bool_())
            elif op == "cmp":
                found = pa.array(_compare(values.to_pylist(), *arg), pa.bool_())
            else:
                raise ValueError(f"unknown test {op!r}")
            found = found.fill_null(False).to_numpy(zero_copy_only=False)
        mask = np.append(found, null_slot)
        cat.masks[key] = mask
        return mask

    def _column(self, cat: _Category, field: str) -> Optional[_Column]:
        if field not in cat.columns:
            name = field if field in cat.table.column_names else self.names.get(field.lower())
            cat.columns[field] = None if name is None else _Column(self.pa, self.pc, self.np,
                                                                   cat.table.column(name))
        return cat.columns[field]

    def _judge(self, cat: _Category, expr: list) -> Any:
        """True/False where the rule's part holds for every/no row of the
        category, else the part with its constant pieces folded away."""
        kind = expr[0]
        if kind == "f":
            mask = self._slots(cat, expr)
            column = self._column(cat, expr[1])
            if column is None:
                return bool(mask[0])
            present = mask if column.has_null else mask[:-1]
            if not present.any():
                return False
            if present.all():
                return True
            return expr
        if kind == "not":
            inner = self._judge(cat, expr[1])
            return (not inner) if isinstance(inner, bool) else ["not", inner]
        stop = kind == "or"  # the value that decides the group
        rest = []
        for part in expr[1:]:
            got = self._judge(cat, part)
            if got is stop:
                return stop
            if got is not (not stop):
                rest.append(got)
        if not rest:
            return not stop
        return rest[0] if len(rest) == 1 else [kind, *rest]

    def _rows(self, cat: _Category, expr: list) -> Any:
        kind = expr[0]
        if kind == "f":
            return self._slots(cat, expr)[self._column(cat, expr[1]).codes]
        if kind == "not":
            return ~self._rows(cat, expr[1])
        parts = expr[1:]
        out = self._rows(cat, parts[0])
        for part in parts[1:]:
            if kind == "and":
                if not out.any():
                    return out
                out &= self._rows(cat, part)
            else:
                out |= self._rows(cat, part)
        return out

    def run(self, rules: Sequence[Rule]) -> list[dict]:
        """Every match of every rule, one dict per matching row."""
        np = self.np
        found = []
        for rule in rules:
            for category in rule.categories:
                cat = self.categories.get(category)
                if cat is None or cat.rows == 0:
                    continue
                judged = self._judge(cat, rule.expr)
                if judged is False:
                    continue
                rows = np.arange(cat.rows) if judged is True else np.flatnonzero(self._rows(cat, judged))
                if len(rows):
                    found.extend(self._matches(cat, rule, rows))
        return found

    def _matches(self, cat: _Category, rule: Rule, rows: Any) -> list[dict]:
        names = [self.names[f.lower()] for f in rule.fields if f.lower() in self.names]
        base = ["event_index", "UtcTime", "category", "Image", "ProcessId"]
        table = cat.table.select(list(dict.fromkeys(base + names))).take(self.pa.array(rows))
        # Column by column: far fewer Python objects than a dict per row.
        columns = {name: table.column(name).to_pylist() for name in table.column_names}
        tags = list(rule.tags)
        tested = [columns[name] for name in names]
        return [{"rule_id": rule.rule_id, "title": rule.title, "level": rule.level, "tags": tags,
                 "event_index": index, "time": time, "category": category, "process": image, "pid": pid,
                 "fields": dict(zip(names, values))}
                for index, time, category, image, pid, *values in zip(
                    columns["event_index"], columns["UtcTime"], columns["category"], columns["Image"],
                    columns["ProcessId"], *tested)]


def _compare(values: list, op: str, number: float) -> list[bool]:
    out = []
    for value in values:
        try:
            v = float(value)
        except (TypeError, ValueError):
            out.append(False)
            continue
        out.append({"lt": v < number, "lte": v <= number, "gt": v > number, "gte": v >= number,
                    "neq": v != number}[op])
    return out


def check_level(level: Any, argument: str = "level") -> Optional[str]:
    if level is None:
        return None
    if not isinstance(level, str):
        raise TypeError(f"{argument} must be one of {', '.join(LEVELS)} (str) or None, not {type(level).__name__}")
    if level.lower() not in _RANK:
        raise ValueError(f"{argument} must be one of {', '.join(LEVELS)}, not {level!r}")
    return level.lower()


def select_rules(rules: Sequence[Rule], level: Optional[str]) -> list[Rule]:
    if level is None:
        return list(rules)
    floor = _RANK[level]
    return [r for r in rules if _RANK.get(r.level, 0) >= floor]


def order_matches(matches: list[dict]) -> list[dict]:
    """Most severe first, then by rule, then in event order."""
    return sorted(matches, key=lambda m: (-_RANK.get(m["level"], 0), m["title"], m["rule_id"], m.get("capture", ""),
                                          m["event_index"]))


def needed_categories(rules: Sequence[Rule]) -> set[str]:
    return {c for r in rules for c in r.categories}


def hunt_view(view: Any, rules: Sequence[Rule], level: Optional[str] = None) -> list[dict]:
    """The matches of the rules over a Sysmon-style view, ordered."""
    return order_matches(Hunter(view).run(select_rules(rules, check_level(level))))


def hunt(log: "Log", rules: Any, level: Optional[str] = None) -> list[dict]:
    """Log.hunt: `rules` a RuleSet (from load_rules) or the paths to load
    them from. A rule that could not be read is skipped with a HuntWarning."""
    level = check_level(level)
    if not isinstance(rules, RuleSet):
        rules = load_rules(rules)
    if rules.unreadable:
        names = "; ".join(f"{name}: {reason}" for name, reason in rules.unreadable)
        warnings.warn(HuntWarning(f"{len(rules.unreadable)} rule(s) skipped: {names}"), stacklevel=3)
    chosen = select_rules(rules.rules, level)
    if not chosen:
        return []
    from .sysmon import to_arrow
    return order_matches(Hunter(to_arrow(log, categories=needed_categories(chosen))).run(chosen))

"""Noise lists: what every Windows capture holds and no analyst wants to see
when comparing captures or reading a report.

A noise list is a text file, one rule a line::

    # comment (a line whose first non-blank character is '#')
    kind    pattern

kind is one of ``file``, ``registry``, ``process``, ``network``, ``image``
(a path, a registry key or value path, a process's image path or name, an
endpoint pair such as ``10.0.0.5:49712 -> example.org:https``, a loaded
module's path; `quarvex diff` also tries a network rule on the remote end
alone, ``example.org:https``), separated from the pattern by a tab or spaces. The pattern
runs to the end of the line (spaces inside it are kept) and is either

- a glob, matched against the whole value, ignoring case: ``*`` is any run
  of characters (``\\`` included), ``?`` one character, everything else
  itself (no character classes: ``[`` is a bracket, as in many Windows
  names); or
- ``re:`` and a Python regular expression, searched anywhere in the value,
  ignoring case (anchor it with ``^``/``$`` where needed).

Some locations are protected: the places persistence and execution use (Run
keys, services, scheduled tasks, startup folders, executables dropped or
images loaded in user-writable folders, and the like). They are listed in
the same format in ``data/noise-protected.txt``, always apply and win over
every noise rule: `NoiseList.hides` never hides a protected value, whatever
list is loaded. The default list is ``data/noise-default.txt``; both are
printed by ``quarvex rules show default-noise``.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from functools import lru_cache
from importlib import resources
from typing import Iterable, Optional, Union

KINDS: tuple[str, ...] = ("file", "registry", "process", "network", "image")

DEFAULT_NAME = "default"
NONE_NAMES = ("none",)


class NoiseFileError(ValueError):
    """A noise list that cannot be used: names the file and the line."""


@dataclass(frozen=True)
class NoiseRule:
    kind: str
    pattern: str
    line: int = 0

    def regex(self) -> str:
        """The rule as a regular expression for re.search."""
        if self.pattern.startswith("re:"):
            return self.pattern[3:]
        glob = self.pattern
        if not glob.strip("*"):
            return ""  # only stars: every value
        # A leading or trailing star is an open end rather than ".*": the
        # same matches, without backtracking over the whole value.
        head = "" if glob.startswith("*") else "^"
        tail = "" if glob.endswith("*") else "$"
        return head + "".join(".*" if ch == "*" else "." if ch == "?" else re.escape(ch)
                              for ch in glob.strip("*")) + tail


def parse_rules(text: str, source: str = "<text>") -> tuple[NoiseRule, ...]:
    """The rules of a noise list's text; NoiseFileError naming `source` and
    the line for an unknown kind, a missing pattern or a bad regex."""
    out = []
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split(None, 1)
        kind = parts[0].lower()
        if kind not in KINDS:
            raise NoiseFileError(f"{source} line {number}: unknown kind {parts[0]!r}; "
                                 f"expected one of {', '.join(KINDS)}")
        if len(parts) < 2 or not parts[1].strip():
            raise NoiseFileError(f"{source} line {number}: {kind} rule without a pattern")
        rule = NoiseRule(kind, parts[1].strip(), number)
        try:
            re.compile(rule.regex(), re.IGNORECASE)
        except re.error as err:
            raise NoiseFileError(f"{source} line {number}: bad regular expression: {err}") from None
        out.append(rule)
    return tuple(out)


def _compile(rules: Iterable[NoiseRule]) -> dict[str, Optional["re.Pattern[str]"]]:
    by_kind: dict[str, list[str]] = {k: [] for k in KINDS}
    for r in rules:
        by_kind[r.kind].append(f"(?:{r.regex()})")
    return {k: re.compile("|".join(v), re.IGNORECASE) if v else None for k, v in by_kind.items()}


def data_text(name: str) -> str:
    """The text of one of the package's lists ("noise-default.txt", "noise-protected.txt")."""
    return (resources.files("quarvex_reader") / "data" / name).read_text(encoding="utf-8")


@lru_cache(maxsize=None)
def protected_rules() -> tuple[NoiseRule, ...]:
    return parse_rules(data_text("noise-protected.txt"), "noise-protected.txt")


@lru_cache(maxsize=None)
def _protected() -> dict[str, Optional["re.Pattern[str]"]]:
    return _compile(protected_rules())


class NoiseList:
    """Rules that hide items, and the protected locations that no rule hides.

    `name` says where the rules came from ("default", "none" or a path)."""

    def __init__(self, rules: Iterable[NoiseRule] = (), name: str = "none") -> None:
        self.rules: tuple[NoiseRule, ...] = tuple(rules)
        self.name = name
        self._match = _compile(self.rules)

    def __repr__(self) -> str:
        return f"<NoiseList {self.name!r}: {len(self.rules)} rules>"

    def __bool__(self) -> bool:
        return bool(self.rules)

    @staticmethod
    def _check(kind: str, value: str) -> None:
        if not isinstance(kind, str):
            raise TypeError(f"kind must be a str, not {type(kind).__name__}")
        if kind not in KINDS:
            raise ValueError(f"kind must be one of {', '.join(KINDS)}, not {kind!r}")
        if not isinstance(value, str):
            raise TypeError(f"value must be a str, not {type(value).__name__}")

    def protected(self, kind: str, value: str) -> bool:
        """Whether `value` lies where persistence or execution happens, so
        that no noise rule may hide it."""
        self._check(kind, value)
        pattern = _protected()[kind]
        return bool(pattern is not None and pattern.search(value))

    def matches(self, kind: str, value: str) -> bool:
        """Whether a rule of this list matches, protected or not."""
        self._check(kind, value)
        pattern = self._match[kind]
        return bool(pattern is not None and pattern.search(value))

    def hides(self, kind: str, value: str) -> bool:
        """Whether the item is noise: a rule matches it and it is not
        protected."""
        return self.matches(kind, value) and not self.protected(kind, value)


def load_noise(spec: Union[str, "os.PathLike[str]", None]) -> NoiseList:
    """The noise list a user names: "default" (the package's list), "none"
    or None (no rules; the protected locations still apply, which changes
    nothing then), or the path of a text file in the format above.
    FileNotFoundError for a missing file, NoiseFileError (a ValueError) for a
    bad line."""
    if spec is None:
        return NoiseList((), "none")
    if not isinstance(spec, (str, os.PathLike)):
        raise TypeError(f"noise must be 'default', 'none', None or a path, not {type(spec).__name__}")
    name = os.fspath(spec)
    key = name.strip().lower()
    if not os.path.exists(name):
        if key == DEFAULT_NAME:
            return NoiseList(parse_rules(data_text("noise-default.txt"), "noise-default.txt"), DEFAULT_NAME)
        if key in NONE_NAMES:
            return NoiseList((), "none")
    if os.path.isdir(name):
        raise IsADirectoryError(21, "Is a directory, not a noise list", name)
    try:
        with open(name, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        raise FileNotFoundError(2, "no such noise list (and not 'default' or 'none')", name) from None
    except UnicodeDecodeError as err:
        raise NoiseFileError(f"{name}: not a UTF-8 text file ({err.reason} at byte {err.start})") from None
    return NoiseList(parse_rules(text, name), name)


__all__ = ["KINDS", "NoiseFileError", "NoiseList", "NoiseRule", "data_text", "load_noise", "parse_rules",
           "protected_rules"]

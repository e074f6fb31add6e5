"""What differs between two captures: what each one did that the other did
not, by category, with the parts that change from run to run of the same
programs (process ids, times, SIDs, profile folder names, GUIDs, addresses,
temporary file names, letter case) normalised away, and the noise every
Windows capture holds left out (see `quarvex_reader.noise`).

    import quarvex_reader
    from quarvex_reader import diff

    with quarvex_reader.open_log("baseline.pml") as a, quarvex_reader.open_log("suspect.pml") as b:
        result = a.diff(b)                  # or diff.diff(a, b, noise="default")
        result["only_in_second"]["registry_set"]

Each capture is reduced to sets of items by `capture_items`: one native pass
over its events gives the distinct items of every category (a path that many
processes touched comes once); Python then judges and normalises those
distinct items, each distinct text once, never single events.
"""

from __future__ import annotations

import html
import os
import re
from typing import TYPE_CHECKING, Any, Callable, Iterable, Sequence, Union

from . import _zelkor
from .arrow import warn_damaged
from .noise import NoiseList, load_noise

if TYPE_CHECKING:  # pragma: no cover
    from .log import Log

#: The categories of a comparison, in the order they are shown.
CATEGORIES: tuple[str, ...] = (
    "processes", "files_created", "files_written", "files_deleted", "files_renamed",
    "registry_created", "registry_set", "registry_deleted", "network", "images",
)

TITLES: dict[str, str] = {
    "processes": "Processes (image path | command line)",
    "files_created": "Files created",
    "files_written": "Files written or overwritten",
    "files_deleted": "Files deleted",
    "files_renamed": "Files renamed (old -> new)",
    "registry_created": "Registry keys created",
    "registry_set": "Registry values set (key\\value = type data)",
    "registry_deleted": "Registry keys and values deleted",
    "network": "Network endpoints (protocol remote end)",
    "images": "Images loaded",
}

# The noise kind each category's item is checked as.
_KIND = {
    "processes": "process", "files_created": "file", "files_written": "file", "files_deleted": "file",
    "files_renamed": "file", "registry_created": "registry", "registry_set": "registry",
    "registry_deleted": "registry", "network": "network", "images": "image",
}

# -- normalisation ------------------------------------------------------------------

#: What is normalised before items are compared, as the help lists it.
NORMALISATION: tuple[str, ...] = (
    "GUIDs -> {GUID}",
    "user SIDs (S-1-5-21-..., S-1-12-1-...) -> <SID>",
    "profile folder names (\\Users\\alice\\ -> \\Users\\<user>\\; Public, Default and All Users kept)",
    "temporary file names (~DF1234.tmp, tmp5A3.tmp, 1A2B.tmp -> ~DF#.tmp, tmp#.tmp, #.tmp)",
    "hexadecimal addresses (0x7ff6a000 -> 0x#) and runs of 8 or more hex digits or decimals -> #",
    "times and dates in texts -> <time>, <date>",
    "process ids written into texts (pid=1234, PID: 1234) -> pid=#",
    "volume numbers (\\Device\\HarddiskVolume3 -> \\Device\\HarddiskVolume#)",
    "drive letters upper case; items compare without regard to letter case, as Windows does",
    "process ids and event times are never part of an item",
)

_I = re.IGNORECASE


def _lower_drive(text: str, folded: str) -> bool:
    """Whether a drive letter could be lower case: some ":\\" not after
    an upper-case ASCII letter (the rule upper-cases what it matches)."""
    at = text.find(":\\", 1)
    while at != -1:
        if not "A" <= text[at - 1] <= "Z":
            return True
        at = text.find(":\\", at + 1)
    return False


# (a text the case-folded value must hold for the rule to apply, a test of
# the value as it stands and of the folded one, or None; pattern;
# replacement). The guards spare most values most substitutions: each is
# something every match needs, and no replacement adds what a later guard
# looks for.
_RULES: tuple[tuple[Union[str, Callable[[str, str], bool], None], "re.Pattern[str]", Any], ...] = (
    ("-", re.compile(r"\{?[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}?", _I), "{GUID}"),
    ("s-1-", re.compile(r"\bS-1-(?:5-21|12-1)(?:-\d+){3,5}", _I), "<SID>"),
    ("\\", re.compile(r"(\\(?:users|documents and settings)\\)(?!(?:public|default|default user|all users)"
                      r"(?:\\|$))[^\\]+", _I), r"\1<user>"),
    (".tmp", re.compile(r"(?<![^\\/ \"'])([~$]?[a-z]{0,3})(?=[0-9a-f]*\d)[0-9a-f]{1,16}\.tmp\b", _I), r"\1#.tmp"),
    (lambda _, s: ":" in s and "-" in s,
     re.compile(r"\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?", _I), "<time>"),
    (lambda _, s: s.count(":") > 1, re.compile(r"\b\d{1,2}:\d{2}:\d{2}(?:[.,]\d+)?(?:\s?[AP]M)?", _I), "<time>"),
    ("/", re.compile(r"\b\d{1,2}/\d{1,2}/\d{2,4}\b"), "<date>"),
    (lambda _, s: "pid" in s or "process" in s, re.compile(r"\b(pid|process ?id)(\s*[=:]\s*|\s+)\d+", _I), r"\1=#"),
    ("0x", re.compile(r"\b0x[0-9a-f]+\b", _I), "0x#"),
    # Not \b: "cache_0123abcd" holds a run too, "_" being a word character.
    (None, re.compile(r"(?<![0-9a-z])(?=[0-9a-f]*\d)[0-9a-f]{8,}(?![0-9a-z])", _I), "#"),
    ("harddiskvolume", re.compile(r"(\\Device\\HarddiskVolume)\d+", _I), r"\1#"),
    (_lower_drive, re.compile(r"(?<![a-z0-9])([a-z]):(?=\\)", _I), lambda m: m.group(1).upper() + ":"),
)


def normalize(text: str) -> str:
    """`text` with its run-to-run volatile parts replaced (see NORMALISATION)."""
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, not {type(text).__name__}")
    # (casefold: the patterns ignore case as Unicode does, where a long s is an s)
    folded = text.casefold()
    for guard, pattern, replacement in _RULES:
        if guard is None or (guard in folded if isinstance(guard, str) else guard(text, folded)):
            text = pattern.sub(replacement, text)
    return text


# -- extraction ---------------------------------------------------------------------

# The native pass's category names, as the comparison calls them.
_CATEGORY_OF = {
    "files.created": "files_created", "files.written": "files_written", "files.deleted": "files_deleted",
    "files.renamed": "files_renamed", "registry.created": "registry_created", "registry.set": "registry_set",
    "registry.deleted": "registry_deleted", "network": "network", "images": "images",
}

_REG_DATA = re.compile(r"^Type: (?P<type>[^,]*), Length: [^,]*(?:, Data: (?P<data>.*))?$", re.DOTALL)
_RENAME_TARGET = re.compile(r"FileName: (?P<name>.*)$", re.DOTALL)


def _check_log(log: Any, argument: str) -> None:
    if not (hasattr(log, "count") and hasattr(log, "processes") and hasattr(log, "event_count")):
        raise TypeError(f"{argument} must be an open quarvex_reader.Log, not {type(log).__name__}")


def _noise(noise: Union[NoiseList, str, "os.PathLike[str]", None]) -> NoiseList:
    return noise if isinstance(noise, NoiseList) else load_noise(noise)


class _Items:
    """Sets of normalised items per category, one entry per item whatever
    its letter case (the first spelling met is kept). Each distinct text is
    normalised once (`normal` maps it to its normal form and that form's
    casefold): a path recurs under several categories, and captures
    compared with each other share most of their paths."""

    def __init__(self, normal: dict[str, tuple[str, str]]) -> None:
        self.sets: dict[str, set[str]] = {c: set() for c in CATEGORIES}
        self._seen: dict[str, set[str]] = {c: set() for c in CATEGORIES}
        self._normal = normal

    def add(self, category: str, text: str) -> None:
        known = self._normal.get(text)
        if known is None:
            item = normalize(text)
            known = self._normal[text] = (item, item.casefold())
        item, key = known
        seen = self._seen[category]
        if key not in seen:
            seen.add(key)
            self.sets[category].add(item)


def capture_items(log: "Log", noise: Union[NoiseList, str, None] = "default") -> dict[str, set[str]]:
    """One capture as sets of normalised items per category (CATEGORIES):

    processes "image path | command line"; files_* paths (files_renamed
    "old -> new"); registry_created and registry_deleted key or value paths;
    registry_set "key\\value = TYPE data"; network "PROTOCOL remote:port";
    images module paths. Only successful operations count (deletes are
    those asked for with a disposition, as Windows' DeleteFile does; a file
    opened with delete-on-close is not listed). An item whose path, or
    whose process, a noise rule hides is left out, unless the item lies on
    a protected location (see quarvex_reader.noise).

    One native pass over the capture gives its distinct items (the hidden
    processes' apart, every other process's pooled); Python only judges
    and normalises those. Events whose record lies outside the file are
    left out with a QuarvexDamagedEventsWarning."""
    _check_log(log, "log")
    return _capture_items(log, _noise(noise), {}, {})


def _capture_items(log: "Log", rules: NoiseList, normal: dict[str, tuple[str, str]],
                   verdicts: dict[tuple[str, str], bool]) -> dict[str, set[str]]:
    """capture_items with the caches of texts normalised and of the noise
    list's verdicts, which the captures of one comparison share."""
    items = _Items(normal)

    def keep(kind: str, value: str) -> bool:
        """Whether an item on `value` is shown: not noise, or protected."""
        if not rules:
            return True
        known = verdicts.get((kind, value))
        if known is None:
            known = verdicts[(kind, value)] = not rules.hides(kind, value)
        return known

    hidden: list[int] = []
    for p in log.processes():
        image, name = p.get("image_path") or "", p.get("process_name") or ""
        if rules and not rules.protected("process", image) and (
                rules.hides("process", image) or rules.hides("process", name)):
            hidden.append(p["process_index"])
            continue
        if image or name:
            items.add("processes", f"{image or name} | {p.get('command_line') or ''}".rstrip(" |"))

    rows, damaged = _zelkor.compare_items(log._core(), hidden, log.tz_offset_seconds, 0, log._cancel)
    warn_damaged(damaged, stacklevel=4, consequence="left out of the comparison")
    protected: dict[tuple[str, str], bool] = {}
    for native_category, path, detail, protocol, process_index in rows:
        if not path:
            continue
        category = _CATEGORY_OF[native_category]
        kind = _KIND[category]
        if process_index is not None:
            # What a hidden process did shows only on a protected location.
            known = protected.get((kind, path))
            if known is None:
                known = protected[(kind, path)] = rules.protected(kind, path)
            if not known:
                continue
        if category == "network":
            # The local end (its ephemeral port) is no part of the item. A
            # rule names the pair ("*-> host:*") or the remote end alone
            # ("host:*").
            remote = path.split(" -> ", 1)[1] if " -> " in path else path
            if keep(kind, path) and keep(kind, remote):
                items.add(category, f"{protocol} {remote}".strip())
        elif category == "files_renamed":
            target = _RENAME_TARGET.search(detail or "")
            new = target.group("name") if target else ""
            # Shown unless both names are noise (a protected name never is).
            if keep(kind, path) or (new and keep(kind, new)):
                items.add(category, f"{path} -> {new}" if new else path)
        elif category == "registry_set":
            m = _REG_DATA.match(detail or "")
            if m:
                data = m.group("data")
                value = f"{m.group('type')} {data}" if data is not None else m.group("type")
            else:
                value = detail or ""
            if keep(kind, path):
                items.add(category, f"{path} = {value}".rstrip())
        elif keep(kind, path):
            items.add(category, path)
    return items.sets


# -- comparison ---------------------------------------------------------------------

def _only(first: dict[str, set[str]], second: dict[str, set[str]]) -> dict[str, list[str]]:
    out = {}
    for category in CATEGORIES:
        other = {item.casefold() for item in second.get(category, ())}
        out[category] = sorted((i for i in first.get(category, ()) if i.casefold() not in other),
                               key=lambda s: (s.casefold(), s))
    return out


def compare_items(first: dict[str, set[str]], second: dict[str, set[str]],
                  first_name: str = "first", second_name: str = "second") -> dict[str, Any]:
    """The comparison of two captures' items (as capture_items gives them)."""
    return {"first": first_name, "second": second_name,
            "only_in_first": _only(first, second), "only_in_second": _only(second, first)}


def _name(log: Any) -> str:
    path = getattr(log, "path", None)
    return os.fsdecode(path) if isinstance(path, (str, bytes)) else repr(log)


def diff(first: "Log", second: "Log", noise: Union[NoiseList, str, None] = "default") -> dict[str, Any]:
    """What each capture has that the other has not: {"first": path,
    "second": path, "only_in_first": {category: [items]}, "only_in_second":
    {...}} with every category of CATEGORIES, items sorted."""
    _check_log(first, "first")
    _check_log(second, "second")
    rules = _noise(noise)
    normal: dict[str, tuple[str, str]] = {}
    verdicts: dict[tuple[str, str], bool] = {}
    return compare_items(_capture_items(first, rules, normal, verdicts),
                         _capture_items(second, rules, normal, verdicts), _name(first), _name(second))


def diff_many(baseline: "Log", others: Sequence["Log"], noise: Union[NoiseList, str, None] = "default"
              ) -> list[dict[str, Any]]:
    """Each of `others` against `baseline` (whose items are taken once)."""
    _check_log(baseline, "baseline")
    if isinstance(others, (str, bytes)) or not isinstance(others, Iterable):
        raise TypeError(f"others must be a list of logs, not {type(others).__name__}")
    others = list(others)
    for i, log in enumerate(others):
        _check_log(log, f"others[{i}]")
    rules = _noise(noise)
    normal: dict[str, tuple[str, str]] = {}
    verdicts: dict[tuple[str, str], bool] = {}
    base = _capture_items(baseline, rules, normal, verdicts)
    return [compare_items(base, _capture_items(log, rules, normal, verdicts), _name(baseline), _name(log))
            for log in others]


def difference_count(result: dict[str, Any]) -> int:
    return sum(len(v) for side in ("only_in_first", "only_in_second") for v in result[side].values())


# -- rendering ----------------------------------------------------------------------

def render_text(results: Sequence[dict[str, Any]]) -> str:
    """Plain text, one line an item: "-" only in the first, "+" only in the second."""
    lines: list[str] = []
    for result in results:
        lines.append(f"--- {result['first']}")
        lines.append(f"+++ {result['second']}")
        if not difference_count(result):
            lines.append("(no differences)")
        for category in CATEGORIES:
            gone, new = result["only_in_first"][category], result["only_in_second"][category]
            if not gone and not new:
                continue
            lines.append(f"[{TITLES[category]}]")
            lines += [f"- {item}" for item in gone] + [f"+ {item}" for item in new]
        lines.append("")
    return "\n".join(lines)


def _md_cell(text: str) -> str:
    # Inline code keeps backslashes and stars as they are; an item with a
    # backtick of its own gets a fence longer than any run of them in it.
    if "`" not in text:
        return f"`{text}`"
    fence = "`" * (max(len(run) for run in re.findall("`+", text)) + 1)
    return f"{fence} {text} {fence}"


def render_markdown(results: Sequence[dict[str, Any]]) -> str:
    out: list[str] = []
    for result in results:
        out.append(f"# Differences: {_md_cell(result['first'])} and {_md_cell(result['second'])}\n")
        if not difference_count(result):
            out.append("No differences.\n")
        for category in CATEGORIES:
            gone, new = result["only_in_first"][category], result["only_in_second"][category]
            if not gone and not new:
                continue
            out.append(f"## {TITLES[category]}\n")
            for label, items in (("Only in the first", gone), ("Only in the second", new)):
                if items:
                    out.append(f"{label}:\n")
                    out += [f"- {_md_cell(item)}" for item in items]
                    out.append("")
    return "\n".join(out).rstrip() + "\n"


_STYLE = ("body{font-family:sans-serif;margin:2em}code{font-family:monospace;white-space:pre-wrap;"
          "word-break:break-all}li.gone{color:#a00}li.new{color:#060}h2{font-size:1.1em;margin-top:1.5em}")


def render_html(results: Sequence[dict[str, Any]]) -> str:
    """A self-contained page (no external assets), every text escaped."""
    e = html.escape
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             "<title>quarvex diff</title>", f"<style>{_STYLE}</style></head><body>"]
    for result in results:
        parts.append(f"<h1>Differences: <code>{e(result['first'])}</code> and "
                     f"<code>{e(result['second'])}</code></h1>")
        if not difference_count(result):
            parts.append("<p>No differences.</p>")
        for category in CATEGORIES:
            gone, new = result["only_in_first"][category], result["only_in_second"][category]
            if not gone and not new:
                continue
            parts.append(f"<h2>{e(TITLES[category])}</h2><ul>")
            parts += [f'<li class="gone">only in first: <code>{e(i)}</code></li>' for i in gone]
            parts += [f'<li class="new">only in second: <code>{e(i)}</code></li>' for i in new]
            parts.append("</ul>")
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"


__all__ = ["CATEGORIES", "NORMALISATION", "TITLES", "capture_items", "compare_items", "diff", "diff_many",
           "difference_count", "normalize", "render_html", "render_markdown", "render_text"]

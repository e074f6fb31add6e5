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

Each capture is reduced to sets of items by `capture_items`: two native
filter scans pick the events of every category, and native counts turn them
into distinct (operation, path, process, detail) rows; Python then works on
those distinct rows, never on single events.
"""

from __future__ import annotations

import html
import os
import re
from typing import TYPE_CHECKING, Any, Iterable, Optional, Sequence, Union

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
# (a text the lower-cased value must hold for the rule to apply, or None;
# pattern; replacement). The guards spare most values most substitutions.
_RULES: tuple[tuple[Optional[str], "re.Pattern[str]", Any], ...] = (
    ("-", re.compile(r"\{?[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\}?", _I), "{GUID}"),
    ("s-1-", re.compile(r"\bS-1-(?:5-21|12-1)(?:-\d+){3,5}", _I), "<SID>"),
    ("\\", re.compile(r"(\\(?:users|documents and settings)\\)(?!(?:public|default|default user|all users)"
                      r"(?:\\|$))[^\\]+", _I), r"\1<user>"),
    (".tmp", re.compile(r"(?<![^\\/ \"'])([~$]?[a-z]{0,3})(?=[0-9a-f]*\d)[0-9a-f]{1,16}\.tmp\b", _I), r"\1#.tmp"),
    (":", re.compile(r"\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?", _I),
     "<time>"),
    (":", re.compile(r"\b\d{1,2}:\d{2}:\d{2}(?:[.,]\d+)?(?:\s?[AP]M)?", _I), "<time>"),
    ("/", re.compile(r"\b\d{1,2}/\d{1,2}/\d{2,4}\b"), "<date>"),
    ("p", re.compile(r"\b(pid|process ?id)(\s*[=:]\s*|\s+)\d+", _I), r"\1=#"),
    ("0x", re.compile(r"\b0x[0-9a-f]+\b", _I), "0x#"),
    # Not \b: "cache_0123abcd" holds a run too, "_" being a word character.
    (None, re.compile(r"(?<![0-9a-z])(?=[0-9a-f]*\d)[0-9a-f]{8,}(?![0-9a-z])", _I), "#"),
    ("harddiskvolume", re.compile(r"(\\Device\\HarddiskVolume)\d+", _I), r"\1#"),
    (":\\", re.compile(r"(?<![a-z0-9])([a-z]):(?=\\)", _I), lambda m: m.group(1).upper() + ":"),
)


def normalize(text: str) -> str:
    """`text` with its run-to-run volatile parts replaced (see NORMALISATION)."""
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, not {type(text).__name__}")
    lower = text.lower()
    for guard, pattern, replacement in _RULES:
        if guard is None or guard in lower:
            text = pattern.sub(replacement, text)
    return text


# -- extraction ---------------------------------------------------------------------

_SUCCESS = ["result", "regex", "^SUCCESS$"]


def _op(pattern: str) -> list:
    return ["operation", "regex", pattern]


def _detail(pattern: str) -> list:
    return ["detail_text", "regex", pattern]


def _plain_tree(guard: Any) -> Any:
    """Events whose item needs no detail: counted by operation and path.
    `guard(kind)` is a further test for the branch of that noise kind (or
    None). The cheap tests come first in each branch: the native scan stops
    at the first that fails, and an operation's name is a table lookup."""
    return {"OR": [
        _all([_op("^WriteFile$"), _SUCCESS, guard("file")]),
        _all([_op("^(RegDeleteKey|RegDeleteValue)$"), _SUCCESS, guard("registry")]),
        _all([_op("^Load Image$"), guard("image")]),
    ]}


def _detail_tree(guard: Any) -> Any:
    """Events whose detail says what happened: the outcome of a CreateFile,
    the delete flag of a disposition, the new name, the data set, whether a
    key was created or only opened."""
    return {"OR": [
        _all([_op("^CreateFile$"), _SUCCESS, _detail("OpenResult: (Created|Overwritten|Superseded)"),
              guard("file")]),
        _all([_op("^SetDispositionInformation(File|Ex)$"), _SUCCESS, _detail("Delete: True"), guard("file")]),
        _all([_op("^SetRenameInformation(File|Ex|ExBypassAccessCheck)$"), _SUCCESS, guard("file")]),
        _all([_op("^RegSetValue$"), _SUCCESS, guard("registry")]),
        _all([_op("^RegCreateKey$"), _SUCCESS, _detail("REG_CREATED_NEW_KEY"), guard("registry")]),
    ]}


def _all(trees: list) -> Any:
    trees = [t for t in trees if t is not None]
    return trees[0] if len(trees) == 1 else {"AND": trees}


_REG_DATA = re.compile(r"^Type: (?P<type>[^,]*), Length: [^,]*(?:, Data: (?P<data>.*))?$", re.DOTALL)
_RENAME_TARGET = re.compile(r"FileName: (?P<name>.*)$", re.DOTALL)
_OPEN_RESULT = re.compile(r"OpenResult: (\w+)")


def _any(trees: list) -> Any:
    return trees[0] if len(trees) == 1 else {"OR": trees}


def _process_mask(hidden: list[dict[str, Any]], shown_names: set[str]) -> Any:
    """A tree that selects the events of the `hidden` processes: by name
    where no shown process has that name, else by pid and name."""
    from .rules import escape_pattern
    if not hidden:
        return None
    whole = sorted({p["process_name"] for p in hidden if p["process_name"].casefold() not in shown_names})
    leaves: list[Any] = []
    if whole:
        leaves.append(["process_name", "regex", "^(" + "|".join(escape_pattern(n) for n in whole) + ")$"])
    for p in hidden:
        if p["process_name"].casefold() in shown_names:
            leaves.append({"AND": [["pid", "==", p["pid"]],
                                   ["process_name", "regex", f"^{escape_pattern(p['process_name'])}$"]]})
    return _any(leaves)


def _protected_paths(kind: str) -> Any:
    """The protected locations of a noise kind as one tree on the path (the
    native patterns read the syntax these are written in)."""
    from .noise import protected_rules
    leaves = [["path", "regex", r.regex()] for r in protected_rules() if r.kind == kind]
    return _any(leaves) if leaves else None


def _check_log(log: Any, argument: str) -> None:
    if not (hasattr(log, "count") and hasattr(log, "processes") and hasattr(log, "event_count")):
        raise TypeError(f"{argument} must be an open quarvex_reader.Log, not {type(log).__name__}")


def _noise(noise: Union[NoiseList, str, "os.PathLike[str]", None]) -> NoiseList:
    return noise if isinstance(noise, NoiseList) else load_noise(noise)


class _Items:
    """Sets of normalised items per category, one entry per item whatever
    its letter case."""

    def __init__(self) -> None:
        self.sets: dict[str, set[str]] = {c: set() for c in CATEGORIES}
        self._seen: dict[str, set[str]] = {c: set() for c in CATEGORIES}

    def add(self, category: str, text: str) -> None:
        item = normalize(text)
        key = item.casefold()
        if key not in self._seen[category]:
            self._seen[category].add(key)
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
    a protected location (see quarvex_reader.noise)."""
    _check_log(log, "log")
    rules = _noise(noise)
    items = _Items()

    verdicts: dict[tuple[str, str], bool] = {}

    def keep(category: str, value: str) -> bool:
        """Whether an item on `value` is shown: not noise, or protected."""
        if not rules:
            return True
        kind = _KIND[category]
        known = verdicts.get((kind, value))
        if known is None:
            known = verdicts[(kind, value)] = not rules.hides(kind, value)
        return known

    hidden: list[dict[str, Any]] = []
    shown_names: set[str] = set()
    for p in log.processes():
        image, name = p.get("image_path") or "", p.get("process_name") or ""
        if rules and not rules.protected("process", image) and (
                rules.hides("process", image) or rules.hides("process", name)):
            hidden.append(p)
            continue
        shown_names.add(name.casefold())
        if image or name:
            items.add("processes", f"{image or name} | {p.get('command_line') or ''}".rstrip(" |"))
    mask = _process_mask(hidden, shown_names)

    def guard(kind: str) -> Any:
        if mask is None:
            return None
        protected = _protected_paths(kind)
        return {"NOT": mask} if protected is None else {"OR": [{"NOT": mask}, protected]}

    for row in log.count(["operation", "path"], where=_plain_tree(guard)):
        op, path = row["operation"] or "", row["path"] or ""
        category = {"WriteFile": "files_written", "Load Image": "images"}.get(op, "registry_deleted")
        if path and keep(category, path):
            items.add(category, path)

    # Endpoints from the network summary, which renders each distinct pair
    # once rather than each event's path. The local end (its ephemeral port)
    # is no part of the item. A rule names the pair ("*-> host:*") or the
    # remote end alone ("host:*").
    network = None if mask is None else {"AND": [["event_class", "==", "Network"], guard("network")]}
    for row in log.summary("network", where=network):
        path = row["path"] or ""
        remote = path.split(" -> ", 1)[1] if " -> " in path else path
        if path and keep("network", path) and keep("network", remote):
            items.add("network", f"{row.get('protocol') or ''} {remote}".strip())

    for row in log.count(["operation", "path", "detail_text"], where=_detail_tree(guard)):
        op, path, detail = row["operation"] or "", row["path"] or "", row["detail_text"] or ""
        if not path:
            continue
        if op == "CreateFile":
            result = _OPEN_RESULT.search(detail)
            category = "files_created" if result and result.group(1) == "Created" else "files_written"
            if keep(category, path):
                items.add(category, path)
        elif op.startswith("SetDispositionInformation"):
            if keep("files_deleted", path):
                items.add("files_deleted", path)
        elif op.startswith("SetRenameInformation"):
            target = _RENAME_TARGET.search(detail)
            new = target.group("name") if target else ""
            # Shown unless both names are noise (a protected name never is).
            if keep("files_renamed", path) or (new and keep("files_renamed", new)):
                items.add("files_renamed", f"{path} -> {new}" if new else path)
        elif op == "RegSetValue":
            m = _REG_DATA.match(detail)
            if m:
                data = m.group("data")
                value = f"{m.group('type')} {data}" if data is not None else m.group("type")
            else:
                value = detail
            if keep("registry_set", path):
                items.add("registry_set", f"{path} = {value}".rstrip())
        elif op == "RegCreateKey":
            if keep("registry_created", path):
                items.add("registry_created", path)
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
    return compare_items(capture_items(first, rules), capture_items(second, rules), _name(first), _name(second))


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
    base = capture_items(baseline, rules)
    return [compare_items(base, capture_items(log, rules), _name(baseline), _name(log)) for log in others]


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

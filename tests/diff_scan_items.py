"""How a comparison took a capture's items before it had a native pass of
its own: several filter scans, counts and the network summary, then Python
over their distinct rows. Kept as an independent answer for the tests of
`diff.capture_items` (which must give the same sets) and as the baseline
bench/bench_diff.py times it against."""

from __future__ import annotations

import re
from typing import Any, Union

from quarvex_reader.diff import _KIND, CATEGORIES, normalize
from quarvex_reader.noise import NoiseList, load_noise

_SUCCESS = ["result", "regex", "^SUCCESS$"]


class _Items:
    def __init__(self) -> None:
        self.sets: dict[str, set[str]] = {c: set() for c in CATEGORIES}
        self._seen: dict[str, set[str]] = {c: set() for c in CATEGORIES}

    def add(self, category: str, text: str) -> None:
        item = normalize(text)
        key = item.casefold()
        if key not in self._seen[category]:
            self._seen[category].add(key)
            self.sets[category].add(item)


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
    from quarvex_reader.rules import escape_pattern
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
    from quarvex_reader.noise import protected_rules
    leaves = [["path", "regex", r.regex()] for r in protected_rules() if r.kind == kind]
    return _any(leaves) if leaves else None


def capture_items_by_scans(log: Any, noise: Union[NoiseList, str, None] = "default") -> dict[str, set[str]]:
    """One capture as sets of normalised items per category (CATEGORIES):

    processes "image path | command line"; files_* paths (files_renamed
    "old -> new"); registry_created and registry_deleted key or value paths;
    registry_set "key\\value = TYPE data"; network "PROTOCOL remote:port";
    images module paths. Only successful operations count (deletes are
    those asked for with a disposition, as Windows' DeleteFile does; a file
    opened with delete-on-close is not listed). An item whose path, or
    whose process, a noise rule hides is left out, unless the item lies on
    a protected location (see quarvex_reader.noise)."""
    rules = noise if isinstance(noise, NoiseList) else load_noise(noise)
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


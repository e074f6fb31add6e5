"""The behaviour report of a capture: per process, what it started, the
files it created, wrote, read, deleted and renamed, the registry keys it
created, set, deleted and read, the network endpoints it used and the
images it loaded; and the cross references between processes (a file one
process wrote that another then read, loaded or started).

The events are aggregated natively in one pass (`_zelkor.report`: one item
per process, category and key with its count and first and last time);
this module shapes those items into the report's stable JSON schema,
computes the cross references from them, and writes the Markdown and HTML
pages. `Log.report` delegates here.

The schema (every key always present; lists ordered by first time):

    {"processes": [{"process_index", "pid", "process_name", "image_path",
                    "command_line", "parent_pid", "user", "integrity",
                    "start_time",
                    "started": [{"pid", "image_path", "command_line", "first_time", "count"}],
                    "files": {"created": [ITEM], "written": [ITEM], "read": [ITEM],
                              "deleted": [ITEM],
                              "renamed": [{"from", "to", "first_time", "count"}]},
                    "registry": {"created": [ITEM],
                                 "set": [{"path", "type", "data", "first_time", "count"}],
                                 "deleted": [ITEM], "read": [ITEM]},
                    "network": [{"endpoint", "operation", "bytes", "first_time", "count"}],
                    "images": [ITEM]}],
     "cross_references": [{"path", "writer_pid", "writer", "writer_integrity",
                           "first_write", "user_pid", "user", "user_integrity",
                           "use", "first_use", "elevation"}],
     "damaged_events": N}

where ITEM is {"path", "first_time", "count"}.
"""

from __future__ import annotations

import gc
import html
import json
from typing import TYPE_CHECKING, Any, Iterable, Optional

from . import _zelkor
from .arrow import select_indices
from .process_tree import build_process_tree

if TYPE_CHECKING:  # pragma: no cover
    from .log import Log

PROCESS_KEYS: tuple[str, ...] = (
    "process_index", "pid", "process_name", "image_path", "command_line", "parent_pid", "user", "integrity",
    "start_time",
)
FILE_LISTS: tuple[str, ...] = ("created", "written", "read", "deleted", "renamed")
REGISTRY_LISTS: tuple[str, ...] = ("created", "set", "deleted", "read")
CROSS_REFERENCE_KEYS: tuple[str, ...] = (
    "path", "writer_pid", "writer", "writer_integrity", "first_write", "user_pid", "user", "user_integrity",
    "use", "first_use", "elevation",
)

# The noise list's kind for each category of item.
_NOISE_KIND = {"files": "file", "registry": "registry", "started": "process", "network": "network",
               "images": "image"}

# Mandatory integrity levels from lowest to highest; a capture names them
# as the tool shows them ("Medium", "High", "System", ...).
_INTEGRITY_RANK = {"untrusted": 0, "low": 1, "medium": 2, "medium plus": 3, "high": 4, "system": 5,
                   "protected": 6}


def integrity_rank(level: Any) -> Optional[int]:
    """The place of an integrity level in the order Untrusted < Low < Medium
    < Medium Plus < High < System < Protected; None for an unknown one."""
    if not isinstance(level, str):
        return None
    return _INTEGRITY_RANK.get(level.strip().lower())


def _empty_entry(process: Optional[dict[str, Any]], process_index: int) -> dict[str, Any]:
    entry: dict[str, Any] = {key: (process or {}).get(key) for key in PROCESS_KEYS}
    entry["process_index"] = process_index
    entry["started"] = []
    entry["files"] = {name: [] for name in FILE_LISTS}
    entry["registry"] = {name: [] for name in REGISTRY_LISTS}
    entry["network"] = []
    entry["images"] = []
    return entry


def _detail(text: Optional[str]) -> dict[str, Any]:
    if not text:
        return {}
    try:
        value = json.loads(text)
    except ValueError:
        return {}
    return value if isinstance(value, dict) else {}


# Where each category's items go in a process's entry, and whether the
# cross references look at them.
_PLACES = {
    "files.created": ("files", "created"), "files.written": ("files", "written"), "files.read": ("files", "read"),
    "files.deleted": ("files", "deleted"), "files.renamed": ("files", "renamed"),
    "registry.created": ("registry", "created"), "registry.set": ("registry", "set"),
    "registry.deleted": ("registry", "deleted"), "registry.read": ("registry", "read"),
    "started": ("started", None), "network": ("network", None), "images": ("images", None),
}
_TIMED = frozenset({"files.created", "files.written", "files.read", "files.renamed", "started", "images"})


def _item_of(category: str, path: str, detail: Optional[str], operation: str, count: int, nbytes: int,
             first_text: str) -> tuple[dict[str, Any], tuple[str, ...]]:
    """The item as the schema shows it and the texts the noise list judges."""
    if category == "files.renamed":
        to = _detail(detail).get("FileName") or ""
        return {"from": path, "to": to, "first_time": first_text, "count": count}, (path, to)
    if category == "registry.set":
        d = _detail(detail)
        return {"path": path, "type": d.get("Type"), "data": d.get("Data"), "first_time": first_text,
                "count": count}, (path,)
    if category == "started":
        d = _detail(detail)
        return {"pid": d.get("PID"), "image_path": path, "command_line": d.get("Command line"),
                "first_time": first_text, "count": count}, (path,)
    if category == "network":
        return {"endpoint": path, "operation": operation, "bytes": nbytes, "first_time": first_text,
                "count": count}, (path,)
    return {"path": path, "first_time": first_text, "count": count}, (path,)


def _join_renames(items: list, timed: list) -> None:
    """Renames the native pass kept apart (with and without
    ReplaceIfExists) but that read alike, joined in place."""
    seen: dict[tuple[str, str], int] = {}
    keep = []
    for k, (item, first, last, last_text) in enumerate(timed):
        key = (item["from"], item["to"])
        if key not in seen:
            seen[key] = len(keep)
            keep.append([item, first, last, last_text])
            continue
        have = keep[seen[key]]
        have[0]["count"] += item["count"]
        if first < have[1]:
            have[0]["first_time"], have[1] = item["first_time"], first
        if last > have[2]:
            have[2], have[3] = last, last_text
    keep.sort(key=lambda x: x[1])
    items[:] = [x[0] for x in keep]
    timed[:] = [tuple(x) for x in keep]


def _cross_references(entries: list[dict[str, Any]], timed: dict[int, dict[str, list]]) -> list[dict[str, Any]]:
    """A file written, created or renamed into place by one process and
    afterwards read, loaded or started by another. Paths compare without
    regard to case.

    One cross reference per path (as the use shows it), user and kind of
    use, so that they are never more than the uses: a file that many
    processes write and read (a log, a cache) would otherwise give every
    pair of them. Its writer is, of the other processes that wrote the file
    before the use, the one at the lowest integrity level (an elevation,
    if there is one, shows), the earliest writer among equals; unknown
    levels rank last. Each item keeps only its first and last time: a use
    counts when its last time is at or after the first write; first_use is
    the use's first time when that came after the write, else its last."""
    # Each side's texts and rank, once per process.
    side = {e["process_index"]: (e["pid"], e["process_name"], e["integrity"], integrity_rank(e["integrity"]))
            for e in entries}
    unknown = len(_INTEGRITY_RANK)
    # path -> [(writer's rank, first write, writer, its text)], the writer
    # to name first.
    writes: dict[str, list[tuple[int, int, int, str]]] = {}
    for entry in entries:
        pi = entry["process_index"]
        rank = side[pi][3]
        order = unknown if rank is None else rank
        first: dict[str, tuple[int, str]] = {}
        for name in ("created", "written"):
            for item, t0, _, _ in timed[pi].get(f"files.{name}", []):
                _earliest(first, item["path"], t0, item["first_time"])
        for item, t0, _, _ in timed[pi].get("files.renamed", []):
            if item["to"]:
                _earliest(first, item["to"], t0, item["first_time"])
        for lowered, (t0, text) in first.items():
            writes.setdefault(lowered, []).append((order, t0, pi, text))
    for candidates in writes.values():
        candidates.sort()

    # (use time, write time, place found, cross reference): sorts as tuples,
    # the place keeping ties in the order found and the dicts uncompared.
    found: list[tuple[int, int, int, dict[str, Any]]] = []
    for entry in entries:
        pi = entry["process_index"]
        user_pid, user_name, user_integrity, high = side[pi]
        # (use, path) -> [(first, last, their texts)]: only starts name one
        # path more than once (other arguments, another pid).
        uses: dict[tuple[str, str], list[tuple[int, int, str, str]]] = {}
        for use, category, key in (("read", "files.read", "path"), ("loaded", "images", "path"),
                                   ("started", "started", "image_path")):
            for item, t0, t1, t1_text in timed[pi].get(category, []):
                uses.setdefault((use, item[key]), []).append((t0, t1, item["first_time"], t1_text))
        for (use, path), times in uses.items():
            candidates = writes.get(path.lower())
            if candidates is None:
                continue
            latest = max(t1 for _, t1, _, _ in times)
            for _, written, writer_index, written_text in candidates:
                if writer_index != pi and written <= latest:
                    break
            else:
                continue
            when, when_text = min((t0, t0_text) if t0 >= written else (t1, t1_text)
                                  for t0, t1, t0_text, t1_text in times if t1 >= written)
            writer_pid, writer_name, writer_integrity, low = side[writer_index]
            found.append((when, written, len(found), {
                "path": path,
                "writer_pid": writer_pid,
                "writer": writer_name,
                "writer_integrity": writer_integrity,
                "first_write": written_text,
                "user_pid": user_pid,
                "user": user_name,
                "user_integrity": user_integrity,
                "use": use,
                "first_use": when_text,
                "elevation": low is not None and high is not None and high > low,
            }))
    found.sort()
    return [x[3] for x in found]


def _earliest(first: dict[str, tuple[int, str]], path: str, t0: int, text: str) -> None:
    lowered = path.lower()
    if lowered not in first or t0 < first[lowered][0]:
        first[lowered] = (t0, text)


def _check_noise(noise: Any) -> Any:
    if noise is None:
        return None
    if not callable(getattr(noise, "hides", None)):
        raise TypeError(f"noise must be a NoiseList (quarvex_reader.noise.load_noise(choice)) or None, "
                        f"not {type(noise).__name__}")
    return noise


def build(log: "Log", where: Any = None, indices: Optional[Iterable[int]] = None,
          noise: Any = None) -> tuple[dict[str, Any], int]:
    """The report as a dict (see the module text) and how many selected
    events could not be read."""
    noise = _check_noise(noise)
    selected = select_indices(log, where, indices)
    items, damaged = _zelkor.report(log._core(), selected, log.tz_offset_seconds, 0, log._cancel)
    # The report is made of many small containers and no cycles: the cyclic
    # collector, set off again and again by them, would walk them all for
    # nothing (on a capture with millions of cross references, most of the
    # time).
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _shape(log, items, damaged, noise), damaged
    finally:
        if collecting:
            gc.enable()


def _shape(log: "Log", items: list, damaged: int, noise: Any) -> dict[str, Any]:
    processes = log.processes()
    known = {p["process_index"]: p for p in processes}

    # Every process of the capture, parents before children; then any
    # process index the events name that the table lacks.
    order: list[int] = []
    for root in build_process_tree(processes, log.tz_offset_seconds):
        order.extend(node.process_index for _, node in root.walk())
    by_index = {pi: _empty_entry(known.get(pi), pi) for pi in order}
    timed: dict[int, dict[str, list]] = {pi: {} for pi in order}

    # The items come sorted by process, category and first time, each once
    # (renames aside, see _join_renames).
    current_pi, current_category = None, None
    target: list = []
    times: Optional[list] = None
    for at, row in enumerate(items):
        # Each row is let go once shaped: the rows and the report never
        # need to be held whole at once.
        items[at] = None
        pi, category, path, detail, operation, count, nbytes, first, last, first_text, last_text = row
        item, judged = _item_of(category, path, detail, operation, count, nbytes, first_text)
        if noise is not None:
            kind = _NOISE_KIND[_PLACES[category][0]]
            if any(value and noise.hides(kind, value) for value in judged):
                continue
        if pi != current_pi or category != current_category:
            current_pi, current_category = pi, category
            entry = by_index.get(pi)
            if entry is None:
                entry = by_index[pi] = _empty_entry(None, pi)
                timed[pi] = {}
            group, name = _PLACES[category]
            target = entry[group][name] if name else entry[group]
            times = timed[pi].setdefault(category, []) if category in _TIMED else None
        target.append(item)
        if times is not None:
            times.append((item, first, last, last_text))
    for pi, lists in timed.items():
        if "files.renamed" in lists:
            _join_renames(by_index[pi]["files"]["renamed"], lists["files.renamed"])
    entries = [by_index[pi] for pi in order]
    entries.extend(by_index[pi] for pi in sorted(by_index) if pi not in known)

    return {
        "processes": entries,
        "cross_references": _cross_references(entries, timed),
        "damaged_events": damaged,
    }


# -- pages -----------------------------------------------------------------------

def _label(entry: dict[str, Any]) -> str:
    if entry.get("pid") is None:
        return f"process index {entry['process_index']} (not in the process table)"
    return f"{entry.get('process_name') or '?'} ({entry['pid']})"


def _activity_lines(entry: dict[str, Any]) -> list[tuple[str, list[str]]]:
    """(heading, lines) of each non-empty list of a process, as plain text."""
    sections: list[tuple[str, list[str]]] = []

    def times(item: dict[str, Any]) -> str:
        return f"first {item['first_time']}, {item['count']}x"

    if entry["started"]:
        sections.append(("Started", [f"{s['image_path']} (pid {s['pid']}): {s['command_line'] or ''} ({times(s)})"
                                     for s in entry["started"]]))
    for name in FILE_LISTS:
        items = entry["files"][name]
        if not items:
            continue
        if name == "renamed":
            lines = [f"{i['from']} -> {i['to']} ({times(i)})" for i in items]
        else:
            lines = [f"{i['path']} ({times(i)})" for i in items]
        sections.append((f"Files {name}", lines))
    for name in REGISTRY_LISTS:
        items = entry["registry"][name]
        if not items:
            continue
        if name == "set":
            lines = [f"{i['path']} = {i['type'] or ''} {i['data'] if i['data'] is not None else ''} ({times(i)})"
                     for i in items]
        else:
            lines = [f"{i['path']} ({times(i)})" for i in items]
        sections.append((f"Registry {name}", lines))
    if entry["network"]:
        sections.append(("Network", [f"{n['operation']} {n['endpoint']}, {n['bytes']} bytes ({times(n)})"
                                     for n in entry["network"]]))
    if entry["images"]:
        sections.append(("Images loaded", [f"{i['path']} ({times(i)})" for i in entry["images"]]))
    return sections


def _tree(report: dict[str, Any]) -> list[tuple[int, dict[str, Any]]]:
    """(depth, entry) in the report's order, a child one deeper than the
    nearest entry before it with its parent's pid."""
    out = []
    depth_of_pid: dict[Any, int] = {}
    for entry in report["processes"]:
        depth = depth_of_pid.get(entry.get("parent_pid"), -1) + 1 if entry.get("parent_pid") is not None else 0
        depth_of_pid[entry.get("pid")] = depth
        out.append((depth, entry))
    return out


def _md_text(text: Any) -> str:
    """A value inside Markdown: HTML-escaped (renderers pass raw HTML
    through) and with the characters Markdown acts on escaped."""
    value = html.escape("" if text is None else str(text), quote=True)
    for ch in "\\`*_[]#|":
        value = value.replace(ch, "\\" + ch)
    return " ".join(value.split())


def to_markdown(report: dict[str, Any], title: str = "Behaviour report") -> str:
    lines = [f"# {_md_text(title)}", ""]
    active = [(d, e) for d, e in _tree(report) if _activity_lines(e)]
    lines.append(f"{len(report['processes'])} processes, {len(active)} with activity; "
                 f"{len(report['cross_references'])} cross references.")
    if report.get("damaged_events"):
        lines.append(f"{report['damaged_events']} damaged events could not be read.")
    lines.append("")
    lines.append("## Process tree")
    lines.append("")
    for depth, entry in _tree(report):
        lines.append(f"{'  ' * depth}- {_md_text(_label(entry))} {_md_text(entry.get('image_path'))}")
    lines.append("")
    if report["cross_references"]:
        lines += ["## Cross references", "",
                  "| path | writer | first write | user | use | first use | elevation |",
                  "|---|---|---|---|---|---|---|"]
        for x in report["cross_references"]:
            writer = f"{x['writer']} ({x['writer_pid']}, {x['writer_integrity']})"
            user = f"{x['user']} ({x['user_pid']}, {x['user_integrity']})"
            lines.append("| " + " | ".join(_md_text(v) for v in (
                x["path"], writer, x["first_write"], user, x["use"], x["first_use"],
                "yes" if x["elevation"] else "")) + " |")
        lines.append("")
    lines.append("## Processes")
    lines.append("")
    for _, entry in active:
        lines.append(f"### {_md_text(_label(entry))}")
        lines.append("")
        for key in ("image_path", "command_line", "user", "integrity", "start_time", "parent_pid"):
            lines.append(f"- {key}: {_md_text(entry.get(key))}")
        lines.append("")
        for heading, items in _activity_lines(entry):
            lines.append(f"<details><summary>{_md_text(heading)} ({len(items)})</summary>")
            lines.append("")
            lines.extend(f"- {_md_text(text)}" for text in items)
            lines.append("")
            lines.append("</details>")
            lines.append("")
    return "\n".join(lines)


_STYLE = """
body { font-family: system-ui, sans-serif; margin: 1.5em; color: #222; }
ul.tree { list-style: none; padding-left: 1.2em; }
details { margin: 0.2em 0; }
summary { cursor: pointer; }
code, .path { font-family: ui-monospace, monospace; word-break: break-all; }
table { border-collapse: collapse; }
td, th { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }
.elevation { color: #b00; font-weight: bold; }
.meta { color: #555; }
"""


def to_html(report: dict[str, Any], title: str = "Behaviour report") -> str:
    """One self-contained page: the process tree, each process's activity
    in collapsible sections, the cross references. Every text from the
    capture is escaped: a capture is hostile input."""
    e = lambda v: html.escape("" if v is None else str(v), quote=True)  # noqa: E731
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             f"<title>{e(title)}</title>", f"<style>{_STYLE}</style></head><body>", f"<h1>{e(title)}</h1>"]
    parts.append(f'<p class="meta">{len(report["processes"])} processes; '
                 f'{len(report["cross_references"])} cross references'
                 + (f'; {report["damaged_events"]} damaged events could not be read' if report.get("damaged_events")
                    else "") + "</p>")
    if report["cross_references"]:
        parts.append("<h2>Cross references</h2><table><tr><th>path</th><th>writer</th><th>first write</th>"
                     "<th>user</th><th>use</th><th>first use</th><th>elevation</th></tr>")
        for x in report["cross_references"]:
            parts.append(
                f'<tr><td class="path">{e(x["path"])}</td>'
                f'<td>{e(x["writer"])} ({e(x["writer_pid"])}, {e(x["writer_integrity"])})</td>'
                f'<td>{e(x["first_write"])}</td>'
                f'<td>{e(x["user"])} ({e(x["user_pid"])}, {e(x["user_integrity"])})</td>'
                f'<td>{e(x["use"])}</td><td>{e(x["first_use"])}</td>'
                f'<td>{"<span class=elevation>elevation</span>" if x["elevation"] else ""}</td></tr>')
        parts.append("</table>")
    parts.append("<h2>Processes</h2>")
    depth = -1
    for d, entry in _tree(report):
        while depth < d:
            parts.append('<ul class="tree">')
            depth += 1
        while depth > d:
            parts.append("</ul>")
            depth -= 1
        sections = _activity_lines(entry)
        meta = ", ".join(f"{k}: {e(entry.get(k))}" for k in ("image_path", "command_line", "user", "integrity",
                                                             "start_time") if entry.get(k))
        parts.append(f"<li><details{' open' if sections else ''}><summary><b>{e(_label(entry))}</b> "
                     f'<span class="meta">{sum(len(s[1]) for s in sections)} items</span></summary>'
                     f'<div class="meta">{meta}</div>')
        for heading, items in sections:
            parts.append(f"<details><summary>{e(heading)} ({len(items)})</summary><ul>")
            parts.extend(f'<li class="path">{e(text)}</li>' for text in items)
            parts.append("</ul></details>")
        parts.append("</details></li>")
    while depth >= 0:
        parts.append("</ul>")
        depth -= 1
    parts.append("</body></html>")
    return "\n".join(parts)

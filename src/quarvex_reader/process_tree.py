"""The process tree of a capture.

A process names its parent only by process id, and Windows reuses ids, so
the parent of a process is the process with that id that was already
running when the child started: among the processes with the parent id,
the one that started last at or before the child (and had not exited
before it). Processes whose parent is not in the capture are roots. Ids
and times in a capture can be damaged or simply odd (a process listed as
its own ancestor), so loops are broken: the walk up from any process
always ends at a root.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Iterable, Iterator, Optional

from .times import filetime_from_text


@dataclass
class ProcessNode:
    process: dict[str, Any]
    children: list["ProcessNode"] = field(default_factory=list)
    parent: Optional["ProcessNode"] = None

    @property
    def process_index(self) -> int:
        return self.process["process_index"]

    def walk(self, depth: int = 0) -> Iterator[tuple[int, "ProcessNode"]]:
        """(depth, node) for this node and everything below it, parents first."""
        stack = [(depth, self)]
        while stack:
            d, node = stack.pop()
            yield d, node
            stack.extend((d + 1, child) for child in reversed(node.children))


def _time(value: Any, tz_offset_seconds: int) -> int:
    """FILETIME of a process time as listed (text or number); 0 = unknown."""
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    try:
        return filetime_from_text(str(value or "0"), tz_offset_seconds)
    except ValueError:
        return 0


def _choose_parent(child: dict[str, Any], candidates: list[dict[str, Any]], times: dict[int, tuple[int, int]]
                   ) -> Optional[dict[str, Any]]:
    start, _ = times[child["process_index"]]
    if not candidates:
        return None
    if start:
        running = [c for c in candidates
                   if 0 < times[c["process_index"]][0] <= start
                   and not (0 < times[c["process_index"]][1] < start)]
        if running:
            return max(running, key=lambda c: (times[c["process_index"]][0], c["process_index"]))
        if any(times[c["process_index"]][0] for c in candidates):
            # Every process with that id started after the child: the id was
            # reused, the real parent is not in the capture.
            return None
    # No times to go by: the capture's own parent link, else the last listed.
    for c in candidates:
        if c["process_index"] == child.get("parent_process_index"):
            return c
    return candidates[-1]


def build_process_tree(processes: Iterable[dict[str, Any]], tz_offset_seconds: int = 0) -> list[ProcessNode]:
    """The roots of the process tree of `processes` (the dicts of
    `Log.processes()`, whose times are texts in the zone
    `tz_offset_seconds`), children and roots in order of start time."""
    procs = list(processes)
    nodes = {p["process_index"]: ProcessNode(p) for p in procs}
    times = {p["process_index"]: (_time(p.get("start_time"), tz_offset_seconds),
                                  _time(p.get("end_time"), tz_offset_seconds)) for p in procs}
    by_pid: dict[int, list[dict[str, Any]]] = {}
    for p in procs:
        by_pid.setdefault(p["pid"], []).append(p)

    for p in procs:
        candidates = [c for c in by_pid.get(p.get("parent_pid"), []) if c["process_index"] != p["process_index"]]
        parent = _choose_parent(p, candidates, times)
        if parent is not None:
            nodes[p["process_index"]].parent = nodes[parent["process_index"]]

    # Break loops: walking up from each node, a node met twice closes a
    # loop; the loop's earliest-starting member becomes a root.
    settled: set[int] = set()
    for node in nodes.values():
        path: list[ProcessNode] = []
        on_path: set[int] = set()
        current: Optional[ProcessNode] = node
        while current is not None and current.process_index not in settled:
            if current.process_index in on_path:
                loop = path[path.index(current):]
                head = min(loop, key=lambda n: (times[n.process_index][0], n.process_index))
                head.parent = None
                break
            on_path.add(current.process_index)
            path.append(current)
            current = current.parent
        settled.update(on_path)

    def order(n: ProcessNode) -> tuple[int, int]:
        return times[n.process_index][0], n.process_index

    roots = []
    for node in sorted(nodes.values(), key=order):
        (node.parent.children if node.parent is not None else roots).append(node)
    return roots

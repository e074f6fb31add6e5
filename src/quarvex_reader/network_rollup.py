"""The network activity of a capture rolled up per remote host or per
process: bytes each way, connections (distinct endpoint pairs and
protocols), events, and the processes or hosts involved.

Built from the native network summary (bytes per endpoint pair) and native
counts (which process used which pair); Python only merges their rows.
"""

from __future__ import annotations

import re
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:  # pragma: no cover
    from .log import Log

BY: tuple[str, ...] = ("host", "process")

_NETWORK = ["event_class", "==", "Network"]
_LENGTH = re.compile(r"(?:^|, )Length: (\d+)")


def remote_host(path: str) -> str:
    """The remote host of an endpoint pair "local:port -> host:port"."""
    remote = path.split(" -> ", 1)[1] if " -> " in path else path
    host, sep, port = remote.rpartition(":")
    return host if sep and host else remote


def _where(where: Any) -> Any:
    return _NETWORK if where is None else {"AND": [_NETWORK, where]}


def rollup(log: "Log", by: str = "host", where: Any = None) -> list[dict[str, Any]]:
    """Rows per remote host (by="host": host, bytes_sent, bytes_received,
    connections, events, processes) or per process (by="process":
    process_index, process_name, pid, hosts, connections, bytes_sent,
    bytes_received, events), most bytes first. `where` narrows the events
    as in Log.summary."""
    if not isinstance(by, str):
        raise TypeError(f"by must be a str, not {type(by).__name__}")
    if by not in BY:
        raise ValueError(f"by must be one of {', '.join(BY)}, not {by!r}")
    if by == "host":
        return _by_host(log, where)
    return _by_process(log, where)


def _by_host(log: "Log", where: Any) -> list[dict[str, Any]]:
    hosts: dict[str, dict[str, Any]] = {}
    for row in log.summary("network", where=where):
        host = remote_host(row["path"] or "")
        h = hosts.setdefault(host, {"host": host, "bytes_sent": 0, "bytes_received": 0, "connections": 0,
                                    "events": 0, "processes": set()})
        h["bytes_sent"] += row["bytes_sent"]
        h["bytes_received"] += row["bytes_received"]
        h["connections"] += 1
        h["events"] += row["total"]
    for row in log.count(["path", "process_name"], where=_where(where)):
        host = remote_host(row["path"] or "")
        if host in hosts:
            hosts[host]["processes"].add(row["process_name"] or "")
    out = list(hosts.values())
    for h in out:
        h["processes"] = sorted(h["processes"], key=str.casefold)
    out.sort(key=lambda h: (-(h["bytes_sent"] + h["bytes_received"]), -h["events"], h["host"]))
    return out


def _by_process(log: "Log", where: Any) -> list[dict[str, Any]]:
    names = {p["process_index"]: (p["process_name"], p["pid"]) for p in log.processes()}
    procs: dict[Any, dict[str, Any]] = {}
    pairs: dict[Any, set] = {}
    for row in log.count(["process_index", "path", "operation", "detail_text"], where=_where(where)):
        index = row["process_index"]
        name, pid = names.get(index, (None, None))
        p = procs.setdefault(index, {"process_index": index, "process_name": name, "pid": pid, "hosts": set(),
                                     "connections": 0, "bytes_sent": 0, "bytes_received": 0, "events": 0})
        path, op = row["path"] or "", row["operation"] or ""
        p["hosts"].add(remote_host(path))
        pairs.setdefault(index, set()).add((op.split(" ", 1)[0], path))
        p["events"] += row["count"]
        m = _LENGTH.search(row["detail_text"] or "")
        length = int(m.group(1)) * row["count"] if m else 0
        if op.endswith(" Send"):
            p["bytes_sent"] += length
        elif op.endswith(" Receive"):
            p["bytes_received"] += length
    out = list(procs.values())
    for p in out:
        p["connections"] = len(pairs[p["process_index"]])
        p["hosts"] = sorted(p["hosts"], key=str.casefold)
    out.sort(key=lambda p: (-(p["bytes_sent"] + p["bytes_received"]), -p["events"], str(p["process_name"])))
    return out


__all__ = ["BY", "remote_host", "rollup"]

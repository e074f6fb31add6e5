"""A Sysmon-style view of a capture: one row per process creation, registry
change, file creation, access, deletion and rename, image load and network
connection, with the field names and value formats of Sysmon's events, so
that detection rules written against Sysmon (Sigma's process_creation,
registry_set, file_event, network_connection, ... categories) run on a
capture without renaming anything.

    with open_log("capture.pml") as log:
        table = log.sysmon()                       # a pyarrow.Table
        runs = table.filter(pc.match_substring(table["TargetObject"], "\\\\CurrentVersion\\\\Run\\\\"))

The mapping (which operation becomes which category, each column's source)
is in docs/hunting.md. What a capture does not hold is absent (null):
hashes, signatures, OriginalFileName, ProcessGuid, so rules that require
them do not match on them.

One native filter scan finds the successful events of every category's
operations; each category's own filter (operation and result leaves, and a
shown-detail leaf where the category depends on the detail) then runs on
those events' columns. Their columns come from the columnar read, and the
Sysmon columns are shaped with pyarrow compute a chunk of events at a time.
Needs the `arrow` extra.
"""

from __future__ import annotations

import io
import ipaddress
import json
import re
import struct
from typing import IO, TYPE_CHECKING, Any, Iterable, Iterator, Mapping, Optional, Sequence

from .arrow import DEFAULT_CHUNK_SIZE, _check_chunk_size, column_stream, read_batches, require, select_indices

if TYPE_CHECKING:  # pragma: no cover
    from .export import ExportResult, Progress
    from .log import Log


def _ok(operations: str, *more: Any) -> dict:
    """The successful events of the operations (a regex of whole names)."""
    return {"AND": [["operation", "regex", f"^({operations})$"], ["result", "regex", "^SUCCESS$"], *more]}


_CREATED = ["detail_text", "regex", "OpenResult: (Created|Overwritten|Superseded)(,|$)"]

# (category, Sysmon EventID or None, the native filter that selects its events)
CATEGORIES: tuple[tuple[str, Optional[int], dict], ...] = (
    ("process_creation", 1, _ok("Process Start")),
    ("process_creation", 1, _ok("Process Create")),
    ("network_connection", 3, _ok("TCP Connect|TCP Reconnect|TCP Accept|UDP Connect")),
    ("image_load", 7, _ok("Load Image")),
    ("file_event", 11, _ok("CreateFile", _CREATED)),
    ("file_access", None, _ok("CreateFile", {"NOT": _CREATED})),
    # A key that already existed is opened, not added.
    ("registry_add", 12, _ok("RegCreateKey", {"NOT": ["detail_text", "regex", "REG_OPENED_EXISTING_KEY"]})),
    ("registry_delete", 12, _ok("RegDeleteKey|RegDeleteValue")),
    ("registry_set", 13, _ok("RegSetValue")),
    ("registry_event", 14, _ok("RegRenameKey")),
    ("file_delete", 26, _ok("SetDispositionInformationFile|SetDispositionInformationEx",
                            ["detail_text", "regex", "Delete: True"])),
    ("file_rename", None, _ok("SetRenameInformationFile|SetRenameInformationEx|"
                              "SetRenameInformationExBypassAccessCheck")),
)

REGISTRY_EVENT_TYPES = {"RegSetValue": "SetValue", "RegCreateKey": "CreateKey", "RegDeleteKey": "DeleteKey",
                        "RegDeleteValue": "DeleteValue", "RegRenameKey": "RenameKey"}

# The columns of the view, in order, and their Arrow types ("s" text, "i"
# int64, "t" the UTC timestamp).
COLUMNS: tuple[tuple[str, str], ...] = (
    ("event_index", "i"), ("category", "s"), ("EventID", "i"), ("EventType", "s"), ("UtcTime", "s"),
    ("timestamp", "t"), ("Computer", "s"), ("ProcessId", "i"), ("Image", "s"), ("User", "s"),
    ("CommandLine", "s"), ("CurrentDirectory", "s"), ("IntegrityLevel", "s"), ("Company", "s"),
    ("Description", "s"), ("FileVersion", "s"), ("ParentProcessId", "i"), ("ParentImage", "s"),
    ("ParentCommandLine", "s"), ("ParentUser", "s"), ("TargetObject", "s"), ("Details", "s"), ("NewName", "s"),
    ("TargetFilename", "s"), ("SourceFilename", "s"), ("ImageLoaded", "s"), ("Protocol", "s"),
    ("Initiated", "s"), ("SourceIsIpv6", "s"), ("SourceIp", "s"), ("SourceHostname", "s"), ("SourcePort", "i"),
    ("SourcePortName", "s"), ("DestinationIsIpv6", "s"), ("DestinationIp", "s"), ("DestinationHostname", "s"),
    ("DestinationPort", "i"), ("DestinationPortName", "s"),
)

# What every row reads, and what each category adds.
_BASE_FIELDS = ("event_index", "timestamp", "process_index", "pid", "image_path", "user", "operation", "path")
_MORE_FIELDS = {
    "process_creation": ("command_line", "integrity", "company", "description", "version", "parent_pid", "detail"),
    "registry_set": ("detail",),
    "registry_event": ("detail",),
    "file_rename": ("detail",),
}

_REG_QWORD = 11


def schema(pa: Any) -> Any:
    kinds = {"s": pa.string(), "i": pa.int64(), "t": pa.timestamp("ns", "UTC")}
    return pa.schema([pa.field(name, kinds[kind]) for name, kind in COLUMNS])


def _check_user_sids(user_sids: Any) -> dict[str, str]:
    if user_sids is None:
        return {}
    if not isinstance(user_sids, Mapping):
        raise TypeError(f"user_sids must be a mapping of user names to SIDs, not {type(user_sids).__name__}")
    checked = {}
    for user, sid in user_sids.items():
        if not isinstance(user, str) or not isinstance(sid, str):
            raise TypeError(f"user_sids must map user names (str) to SIDs (str), found {user!r}: {sid!r}")
        if not re.fullmatch(r"S-1(-\d+)+", sid):
            raise ValueError(f"user_sids: {sid!r} (for {user!r}) is not a SID such as S-1-5-21-...-1001")
        checked[user.lower()] = sid
    return checked


def parse_user_sids(pairs: Iterable[str], argument: str = "--user-sid") -> dict[str, str]:
    """user_sids from "USER=SID" texts (the command line's form); ValueError
    naming the argument for any other text."""
    found: dict[str, str] = {}
    for pair in pairs:
        user, sep, sid = pair.rpartition("=")
        if not sep or not user.strip() or not sid.strip():
            raise ValueError(f"{argument}: {pair!r} is not USER=SID, as in 'HOST\\alice=S-1-5-21-...-1001'")
        found[user.strip()] = sid.strip()
    try:
        _check_user_sids(found)
    except ValueError as err:
        raise ValueError(str(err).replace("user_sids", argument, 1)) from None
    return found


# -- the detail object's values, a column at a time ---------------------------------

_BARE_VALUE = r'([^\\])": (-?[0-9][0-9.eE+-]*|true|false|null)([,}])'


def detail_values(pa: Any, pc: Any, details: Any, keys: Sequence[str]) -> dict[str, Any]:
    """Text columns of the detail objects' values under `keys` (null where a
    detail lacks the key). The detail column holds each object's JSON text;
    Arrow's JSON reader parses them all at once once every value is a string
    (numbers are quoted first: a key's values are numbers in some events and
    texts in others)."""
    pj = require("pyarrow.json")
    n = len(details)
    if n == 0:
        return {key: pa.nulls(0, pa.string()) for key in keys}
    if isinstance(details, pa.ChunkedArray):
        details = details.combine_chunks()
    texts = pc.fill_null(details.cast(pa.string()), "{}")
    texts = pc.replace_substring_regex(texts, _BARE_VALUE, r'\1": "\2"\3')
    lines = pa.LargeListArray.from_arrays([0, n], texts.cast(pa.large_binary()))
    raw = pc.binary_join(lines, pa.scalar(b"\n", pa.large_binary()))[0].as_py()
    wanted = pa.schema([pa.field(key, pa.string()) for key in keys])
    table = pj.read_json(io.BytesIO(raw), read_options=pj.ReadOptions(block_size=max(1 << 20, len(raw) + 1)),
                         parse_options=pj.ParseOptions(explicit_schema=wanted, unexpected_field_behavior="ignore",
                                                       newlines_in_values=False))
    if table.num_rows != n:
        raise RuntimeError(f"{n} details parsed as {table.num_rows}")
    return {key: table.column(key).combine_chunks() for key in keys}


# -- the capture's own tables --------------------------------------------------------------


class _Context:
    """What the rows need beyond their own columns: the computer's name, the
    processes and their parents, the hosts and ports tables, SIDs."""

    def __init__(self, log: "Log", user_sids: dict[str, str]) -> None:
        from .process_tree import build_process_tree

        self.log = log
        self.computer = log.system_details().get("Computer Name", "")
        self.processes = {p["process_index"]: p for p in log.processes()}
        self.parent: dict[int, dict] = {}
        for root in build_process_tree(self.processes.values(), log.tz_offset_seconds):
            for _, node in root.walk():
                if node.parent is not None:
                    self.parent[node.process_index] = node.parent.process
        self.user_sids = user_sids
        self._names: Optional[tuple[dict[str, str], dict[tuple[str, bool], int]]] = None

    def names(self) -> tuple[dict[str, str], dict[tuple[str, bool], int]]:
        """Host name -> address, (port name, is TCP) -> port: the capture shows
        the names where its tables had them; a name that stands for more
        than one address or port maps to none."""
        if self._names is None:
            self._names = ({}, {})
            if self.log.recovery is None:
                from .pml_writer import _Capture, read_hosts_and_ports

                capture = _Capture(self.log.path, self.log.event_count)
                try:
                    hosts, ports = read_hosts_and_ports(capture.region("hosts", end=capture.size))
                    capture.check()
                finally:
                    capture.close()
                self._names = (_unique_hosts(hosts), _unique_ports(ports))
        return self._names


def _utf16(raw: bytes) -> str:
    return raw[: len(raw) - len(raw) % 2].decode("utf-16-le", "replace").rstrip("\0")


def _address(raw: bytes) -> str:
    if raw[4:] == bytes(12):
        return str(ipaddress.IPv4Address(raw[:4]))
    return ipaddress.IPv6Address(raw[:16]).compressed


def _unique_hosts(hosts: list) -> dict[str, str]:
    seen: dict[str, set[str]] = {}
    for raw, name in hosts:
        seen.setdefault(_utf16(name).lower(), set()).add(_address(raw))
    return {name: next(iter(addresses)) for name, addresses in seen.items() if len(addresses) == 1}


def _unique_ports(ports: list) -> dict[tuple[str, bool], int]:
    seen: dict[tuple[str, bool], set[int]] = {}
    for port, flag, name in ports:
        seen.setdefault((_utf16(name).lower(), bool(flag)), set()).add(port)
    return {key: next(iter(values)) for key, values in seen.items() if len(values) == 1}


# -- QWORD values, which the shown detail leaves out -----------------------------------------


def _qword_values(log: "Log", indices: list[int]) -> dict[int, int]:
    """The 64-bit data of RegSetValue events of type REG_QWORD, read from
    their records (every read bounded by the record and the file). A record
    whose data is cut short has no value."""
    if not indices or log.recovery is not None:
        return {}
    from .pml_writer import EVENT_HEADER, _Capture

    capture = _Capture(log.path, log.event_count)
    found: dict[int, int] = {}
    try:
        offsets, _ = capture.entries(indices)
        view, size = capture.view, capture.size
        for index, at in zip(indices, offsets):
            if at + EVENT_HEADER.size > size:
                continue
            fields = EVENT_HEADER.unpack_from(view, at)
            depth, details_size, extra_at = fields[7], fields[8], fields[9]
            start = at + EVENT_HEADER.size + depth * capture.pvoid
            end = min(start + details_size, size)
            if start + 16 > end:
                continue
            info, = struct.unpack_from("<H", view, start)
            rtype, length, captured = struct.unpack_from("<IIH", view, start + 4)
            if rtype != _REG_QWORD or min(length, captured) < 8:
                continue
            extra_size = 0
            if extra_at and at + extra_at + 2 <= size:
                extra_size, = struct.unpack_from("<H", view, at + extra_at)
            if extra_size:
                data_at, limit = at + extra_at + 2, min(at + extra_at + 2 + extra_size, size)
            else:
                data_at, limit = start + 16 + (info & 0x7FFF) * (1 if info & 0x8000 else 2), end
            if data_at + 8 <= limit:
                found[index] = struct.unpack_from("<Q", view, data_at)[0]
        capture.check()
    finally:
        capture.close()
    return found


# -- shaping ----------------------------------------------------------------------------------


def _text(pa: Any, values: Iterable[Any]) -> Any:
    return pa.array(list(values), pa.string())


def _lookup(pa: Any, pc: Any, keys: Any, mapping: Mapping[Any, Any], kind: Any) -> Any:
    """mapping[key] for each value of the column keys (null where absent),
    through the distinct keys only."""
    if not mapping:
        return pa.nulls(len(keys), kind)
    known = list(mapping)
    positions = pc.index_in(keys, value_set=pa.array(known, keys.type))
    return pa.array([mapping[k] for k in known], kind).take(positions)


def _empty_as_null(pa: Any, pc: Any, column: Any) -> Any:
    return pc.if_else(pc.equal(column, ""), pa.scalar(None, column.type), column)


def _target_object(pa: Any, pc: Any, paths: Any, users: Any, user_sids: dict[str, str]) -> Any:
    """Key paths as Sysmon writes them: the current user's hive as
    HKU\\<SID> where the user's SID is known, else as the capture shows it."""
    if not user_sids:
        return paths
    sids = _lookup(pa, pc, pc.utf8_lower(users), user_sids, pa.string())
    hkcu = pc.match_substring_regex(paths, r"^HKCU(\\|$)", ignore_case=True)
    rewritten = pc.binary_join_element_wise("HKU\\", sids, pc.utf8_slice_codeunits(paths, 4), "")
    return pc.if_else(pc.and_(hkcu, pc.is_valid(sids)), rewritten, paths)


def _hex_texts(pa: Any, pc: Any, values: Any, render: Any) -> Any:
    """render(value) for each value of an integer column, through its
    distinct values; null stays null."""
    distinct = [v for v in pc.unique(values).to_pylist() if v is not None]
    return _lookup(pa, pc, values, {v: render(v) for v in distinct}, pa.string())


def _registry_details(pa: Any, pc: Any, types: Any, data: Any, lengths: Any, qwords: Any) -> Any:
    """Sysmon's text of a set value: the text of REG_SZ/REG_EXPAND_SZ,
    "DWORD (0x00000001)", "QWORD (0x00000001-0x00000002)" (high, low half),
    "Binary Data" for the other types, "(Empty)" for no data."""
    numbers = pc.if_else(pc.match_substring_regex(pc.fill_null(data, ""), r"^[0-9]+$"), data,
                         pa.scalar(None, pa.string())).cast(pa.int64())
    dword = _hex_texts(pa, pc, numbers, lambda v: f"DWORD (0x{v & 0xFFFFFFFF:08x})")
    qword = _hex_texts(pa, pc, qwords, lambda v: f"QWORD (0x{v >> 32 & 0xFFFFFFFF:08x}-0x{v & 0xFFFFFFFF:08x})")
    text = pc.if_else(pc.equal(pc.fill_null(data, ""), ""), "(Empty)", data)
    is_text = pc.is_in(types, value_set=pa.array(["REG_SZ", "REG_EXPAND_SZ"]))
    shaped = pc.if_else(is_text, text,
                        pc.if_else(pc.equal(types, "REG_DWORD"), dword,
                                   pc.if_else(pc.equal(types, "REG_QWORD"), qword, "Binary Data")))
    empty = pc.equal(pc.fill_null(lengths, ""), "0")
    return pc.if_else(empty, "(Empty)", shaped)


def _utc_time(pa: Any, pc: Any, timestamps: Any) -> Any:
    """Sysmon's UtcTime: "2023-11-14 22:13:20.123" (milliseconds, cut)."""
    naive = timestamps.cast(pa.int64()).cast(pa.timestamp("ns"))
    return pc.strftime(naive.cast(pa.timestamp("ms"), safe=False), "%Y-%m-%d %H:%M:%S")


def _host(text: str, names: dict[str, str]) -> tuple[Optional[str], Optional[str], Optional[str]]:
    """(address, host name, "true"/"false" for IPv6) of one end as the
    capture shows it: an address, or a name its hosts table resolved."""
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        known = names.get(text.lower())
        return known, text or None, None if known is None else ("true" if ":" in known else "false")
    return address.compressed, None, "true" if address.version == 6 else "false"


def _port(text: str, tcp: bool, ports: dict[tuple[str, bool], int]) -> tuple[Optional[int], Optional[str]]:
    if text.isdigit():
        return int(text), None
    return ports.get((text.lower(), tcp)), text or None


def _network(pa: Any, pc: Any, table: Any, ctx: _Context) -> dict[str, Any]:
    names, ports = ctx.names()
    operation = table.column("operation")
    tcp = pc.starts_with(operation, "TCP ")
    ends = pc.extract_regex(pc.fill_null(table.column("path"), ""),
                            r"^(?P<src>.*):(?P<sport>[^:]*) -> (?P<dst>.*):(?P<dport>[^:]*)$")
    out: dict[str, Any] = {
        "Protocol": pc.if_else(tcp, "tcp", "udp"),
        "Initiated": pc.if_else(pc.equal(operation, "TCP Accept"), "false", "true"),
    }
    for side, prefix in (("src", "Source"), ("dst", "Destination")):
        hosts = pc.struct_field(ends, side)
        distinct = [h for h in pc.unique(hosts).to_pylist() if h is not None]
        info = {h: _host(h, names) for h in distinct}
        out[f"{prefix}Ip"] = _lookup(pa, pc, hosts, {h: v[0] for h, v in info.items()}, pa.string())
        out[f"{prefix}Hostname"] = _lookup(pa, pc, hosts, {h: v[1] for h, v in info.items()}, pa.string())
        out[f"{prefix}IsIpv6"] = _lookup(pa, pc, hosts, {h: v[2] for h, v in info.items()}, pa.string())
        keyed = pc.binary_join_element_wise(pc.if_else(tcp, "tcp", "udp"), pc.struct_field(ends, f"{side[0]}port"),
                                            ":")
        distinct = [k for k in pc.unique(keyed).to_pylist() if k is not None]
        found = {k: _port(k[4:], k.startswith("tcp"), ports) for k in distinct}
        out[f"{prefix}Port"] = _lookup(pa, pc, keyed, {k: v[0] for k, v in found.items()}, pa.int64())
        out[f"{prefix}PortName"] = _lookup(pa, pc, keyed, {k: v[1] for k, v in found.items()}, pa.string())
    return out


def _process_creation(pa: Any, pc: Any, table: Any, ctx: _Context) -> dict[str, Any]:
    """Rows of Process Start events (the new process's own first event) and
    of Process Create events (in the parent) whose child has none."""
    col = table.column
    start = pc.equal(col("operation"), "Process Start")
    values = detail_values(pa, pc, col("detail"), ["PID", "Parent PID", "Command line", "Current directory"])
    index = col("process_index")
    parent = ctx.parent
    # The child of a Process Create, found among the capture's processes by its and its parent's ids.
    child_key = pc.binary_join_element_wise(values["PID"], col("pid").cast(pa.string()), ":")
    # The last listed wins where ids were reused.
    children = {f"{p['pid']}:{p['parent_pid']}": p for p in ctx.processes.values()}

    def parent_field(name: str) -> Any:
        return _lookup(pa, pc, index, {k: p[name] for k, p in parent.items()}, pa.string())

    def child_field(name: str, kind: Any = None) -> Any:
        return _lookup(pa, pc, child_key, {k: p[name] for k, p in children.items()}, kind or pa.string())

    def own(name: str) -> Any:
        return _empty_as_null(pa, pc, col(name).cast(pa.string()))

    return {
        "ProcessId": pc.if_else(start, col("pid"), values["PID"].cast(pa.int64())),
        "Image": pc.if_else(start, col("image_path"), col("path")),
        "User": pc.if_else(start, col("user"), child_field("user")),
        "CommandLine": pc.if_else(start, pc.coalesce(_empty_as_null(pa, pc, values["Command line"]),
                                                     own("command_line")), values["Command line"]),
        "CurrentDirectory": pc.if_else(start, values["Current directory"], pa.scalar(None, pa.string())),
        "IntegrityLevel": _empty_as_null(pa, pc, pc.if_else(start, col("integrity"), child_field("integrity"))),
        "Company": _empty_as_null(pa, pc, pc.if_else(start, col("company"), child_field("company"))),
        "Description": _empty_as_null(pa, pc, pc.if_else(start, col("description"), child_field("description"))),
        "FileVersion": _empty_as_null(pa, pc, pc.if_else(start, col("version"), child_field("version"))),
        "ParentProcessId": pc.if_else(start, pc.coalesce(values["Parent PID"].cast(pa.int64()), col("parent_pid")),
                                      col("pid")),
        "ParentImage": pc.if_else(start, parent_field("image_path"), col("image_path")),
        "ParentCommandLine": pc.if_else(start, parent_field("command_line"), col("command_line")),
        "ParentUser": pc.if_else(start, parent_field("user"), col("user")),
    }


def _registry(pa: Any, pc: Any, table: Any, ctx: _Context, category: str) -> dict[str, Any]:
    col = table.column
    target = _target_object(pa, pc, col("path"), col("user"), ctx.user_sids)
    out = {"EventType": _lookup(pa, pc, col("operation"), REGISTRY_EVENT_TYPES, pa.string()),
           "TargetObject": target}
    if category == "registry_set":
        values = detail_values(pa, pc, col("detail"), ["Type", "Length", "Data"])
        qword = pc.equal(pc.fill_null(values["Type"], ""), "REG_QWORD")
        chosen = col("event_index").filter(qword).to_pylist()
        found = _qword_values(ctx.log, chosen)
        qwords = _lookup(pa, pc, col("event_index"), found, pa.uint64())
        out["Details"] = _registry_details(pa, pc, values["Type"], values["Data"], values["Length"], qwords)
    elif category == "registry_event":
        new = detail_values(pa, pc, col("detail"), ["New Name"])["New Name"]
        key = pc.replace_substring_regex(target, r"\\[^\\]*$", "")
        out["NewName"] = pc.binary_join_element_wise(key, new, "\\")
    return out


def _files(pa: Any, pc: Any, table: Any, category: str) -> dict[str, Any]:
    col = table.column
    if category == "file_rename":
        new = detail_values(pa, pc, col("detail"), ["FileName"])["FileName"]
        return {"SourceFilename": col("path"), "TargetFilename": new}
    return {"TargetFilename": col("path")}


def _shape(pa: Any, pc: Any, table: Any, category: str, event_id: Optional[int], ctx: _Context) -> Any:
    """The rows of one category's events in the view's columns."""
    col = table.column
    n = table.num_rows
    out: dict[str, Any] = {
        "event_index": col("event_index"),
        "category": pa.array([category] * n, pa.string()),
        "EventID": pa.array([event_id] * n, pa.int64()),
        "UtcTime": _utc_time(pa, pc, col("timestamp")),
        "timestamp": col("timestamp"),
        "Computer": pa.array([ctx.computer] * n, pa.string()),
        "ProcessId": col("pid"),
        "Image": col("image_path"),
        "User": col("user"),
    }
    if category == "process_creation":
        out.update(_process_creation(pa, pc, table, ctx))
    elif category.startswith("registry_"):
        out.update(_registry(pa, pc, table, ctx, category))
    elif category.startswith("file_"):
        out.update(_files(pa, pc, table, category))
    elif category == "image_load":
        out["ImageLoaded"] = col("path")
    elif category == "network_connection":
        out.update(_network(pa, pc, table, ctx))
    full = schema(pa)
    arrays = []
    for field in full:
        value = out.get(field.name)
        if value is None:
            arrays.append(pa.nulls(n, field.type))
        else:
            value = value.combine_chunks() if isinstance(value, pa.ChunkedArray) else value
            arrays.append(value.cast(field.type))
    return pa.Table.from_arrays(arrays, schema=full)


# -- the selection ----------------------------------------------------------------------------


def _read(pa: Any, log: "Log", fields: Sequence[str], indices: list[int], damaged: list[int]) -> Any:
    stream = column_stream(log, list(fields), indices=indices, chunk_size=max(1, len(indices)))
    table = pa.Table.from_batches(list(read_batches(stream)), schema=None) if indices else None
    damaged.append(stream.damaged)
    if table is None:
        return pa.table({name: [] for name in fields})
    return table.combine_chunks()


# The fields the categories' filters test.
_TREE_FIELDS = ("operation", "result", "detail_text")


def _operations(tree: dict) -> str:
    """The operation names of a category's filter (its first leaf, ^(A|B)$)."""
    leaf = tree["AND"][0]
    return leaf[2][2:-2]


def _tree_mask(pc: Any, table: Any, tree: Any) -> Any:
    """A category's filter over the columns of candidate events, as the
    native filter reads it: regex leaves, case-insensitive, anywhere."""
    if isinstance(tree, dict):
        (kind, parts), = tree.items()
        if kind == "NOT":
            return pc.invert(_tree_mask(pc, table, parts))
        masks = [_tree_mask(pc, table, part) for part in parts]
        combine = pc.and_ if kind == "AND" else pc.or_
        out = masks[0]
        for mask in masks[1:]:
            out = combine(out, mask)
        return out
    field, _, pattern = tree
    return pc.fill_null(pc.match_substring_regex(table.column(field), pattern, ignore_case=True), False)


def _selected(log: "Log", where: Any, indices: Optional[Iterable[int]],
              categories: Optional[Iterable[str]] = None) -> list[list[int]]:
    """The events of each entry of CATEGORIES among the selection (only of
    `categories` when given: the others are not scanned); Process Create
    events whose child has a Process Start event among them are left out
    (that event is the creation's row)."""
    chosen = None if indices is None else list(indices)
    wanted = None if categories is None else set(categories)
    entries = [k for k, (category, _, _) in enumerate(CATEGORIES) if wanted is None or category in wanted]
    picked: list[list[int]] = [[] for _ in CATEGORIES]
    # One scan for the successful events of every operation the categories
    # name (a scan per category would read the whole capture each time);
    # each category's own filter then runs on just those events' columns.
    operations = "|".join(_operations(CATEGORIES[k][2]) for k in entries)
    union = _ok(operations) if operations else None
    found = select_indices(log, union if where is None else {"AND": [union, where]}, chosen) if union else []
    if found:
        pa = require("pyarrow")
        pc = require("pyarrow.compute")
        found = sorted(found)
        stream = column_stream(log, ["event_index", *_TREE_FIELDS], indices=found, chunk_size=max(1, len(found)))
        table = pa.Table.from_batches(list(read_batches(stream))).combine_chunks()
        events = table.column("event_index")
        for k in entries:
            picked[k] = events.filter(_tree_mask(pc, table, CATEGORIES[k][2])).to_pylist()
    starts, creates = picked[0], picked[1]
    if starts and creates:
        pa = require("pyarrow")
        pc = require("pyarrow.compute")
        started = pa.Table.from_batches(list(read_batches(column_stream(log, ["pid", "detail"], indices=starts))))
        parent = detail_values(pa, pc, started.column("detail"), ["Parent PID"])["Parent PID"]
        started_keys = pc.binary_join_element_wise(started.column("pid").combine_chunks().cast(pa.string()),
                                                   parent, ":")
        created = pa.Table.from_batches(list(read_batches(column_stream(log, ["pid", "detail"], indices=creates))))
        child = detail_values(pa, pc, created.column("detail"), ["PID"])["PID"]
        created_keys = pc.binary_join_element_wise(child, created.column("pid").combine_chunks().cast(pa.string()),
                                                   ":")
        # A key with a missing value is null, and never found among the starts.
        seen = pc.fill_null(pc.is_in(created_keys, value_set=started_keys, skip_nulls=True), False)
        kept = created.column("event_index").combine_chunks().filter(pc.invert(seen)).to_pylist()
        picked[1] = kept
    return picked


class _Plan:
    """The view's events in event order, with the entry of CATEGORIES each
    comes from."""

    def __init__(self, log: "Log", where: Any, indices: Optional[Iterable[int]],
                 categories: Optional[Iterable[str]] = None) -> None:
        pa = require("pyarrow")
        pc = require("pyarrow.compute")
        picked = _selected(log, where, indices, categories)
        order = pa.array([i for group in picked for i in group], pa.int64())
        kinds = pa.array([k for k, group in enumerate(picked) for _ in group], pa.int64())
        sort = pc.sort_indices(order)
        self.order, self.kinds = order.take(sort), kinds.take(sort)

    def __len__(self) -> int:
        return len(self.order)


def _chunks(log: "Log", plan: _Plan, ctx: _Context, chunk_size: int, damaged: list[int]) -> Iterator[Any]:
    from .log import Cancelled

    pa = require("pyarrow")
    pc = require("pyarrow.compute")
    # Each chunk's reads are new calls, which a cancel() made before them
    # would not stop: a request made since the view began stops it here.
    cancels_at_start = log._cancels
    for begin in range(0, len(plan), chunk_size):
        if log._cancels != cancels_at_start:
            raise Cancelled("Operation cancelled")
        part, part_kinds = plan.order.slice(begin, chunk_size), plan.kinds.slice(begin, chunk_size)
        tables = []
        for k in sorted(set(part_kinds.to_pylist())):
            category, event_id, _ = CATEGORIES[k]
            chosen = part.filter(pc.equal(part_kinds, k)).to_pylist()
            fields = (*_BASE_FIELDS, *_MORE_FIELDS.get(category, ()))
            tables.append(_shape(pa, pc, _read(pa, log, fields, chosen, damaged), category, event_id, ctx))
        table = pa.concat_tables(tables)
        yield table.take(pc.sort_indices(table.column("event_index")))


def iter_sysmon(log: "Log", where: Any = None, indices: Optional[Iterable[int]] = None, *,
                user_sids: Optional[Mapping[str, str]] = None, chunk_size: int = DEFAULT_CHUNK_SIZE,
                damaged: Optional[list[int]] = None, categories: Optional[Iterable[str]] = None) -> Iterator[Any]:
    """The view as pyarrow Tables of up to chunk_size rows each, in event
    order. `damaged` collects the damaged events each read met;
    `categories` keeps only the rows of those categories."""
    chunk_size = _check_chunk_size(chunk_size)
    sids = _check_user_sids(user_sids)
    plan = _Plan(log, where, indices, categories)
    yield from _chunks(log, plan, _Context(log, sids), chunk_size, [] if damaged is None else damaged)


def to_arrow(log: "Log", where: Any = None, indices: Optional[Iterable[int]] = None, *,
             user_sids: Optional[Mapping[str, str]] = None, chunk_size: int = DEFAULT_CHUNK_SIZE,
             categories: Optional[Iterable[str]] = None) -> Any:
    """The whole view as one pyarrow.Table (only the rows of `categories`
    when given)."""
    from .arrow import warn_damaged

    pa = require("pyarrow")
    damaged: list[int] = []
    tables = list(iter_sysmon(log, where, indices, user_sids=user_sids, chunk_size=chunk_size, damaged=damaged,
                              categories=categories))
    warn_damaged(sum(damaged), stacklevel=4)
    return pa.concat_tables(tables) if tables else schema(pa).empty_table()


def write_sysmon(log: "Log", sink: IO[bytes], fields: Optional[Sequence[str]], where: Any,
                 indices: Optional[Iterable[int]], progress: Optional["Progress"], chunk_size: int,
                 user_sids: Optional[Mapping[str, str]] = None) -> "ExportResult":
    """The view as JSON lines, one object per row without its null fields
    (Sysmon leaves out what an event has not) and without the typed
    `timestamp` (UtcTime carries the time)."""
    from .export import ExportResult

    if fields is not None:
        raise ValueError("sysmon-jsonl writes Sysmon's fields; fields cannot be chosen for it")
    chunk_size = _check_chunk_size(chunk_size)
    sids = _check_user_sids(user_sids)
    plan = _Plan(log, where, indices)
    damaged: list[int] = []
    rows = 0
    for table in _chunks(log, plan, _Context(log, sids), chunk_size, damaged):
        lines = [json.dumps({k: v for k, v in row.items() if v is not None}, ensure_ascii=False)
                 for row in table.drop_columns(["timestamp"]).to_pylist()]
        sink.write(("\n".join(lines) + "\n").encode("utf-8"))
        rows += table.num_rows
        if progress is not None:
            progress(rows, len(plan))
    return ExportResult(rows, sum(damaged))

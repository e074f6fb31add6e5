"""What each kind of leaf selects, as the filter sees the events: header
values, operation and result names (exact and as patterns), paths,
categories, details, process fields, event indices and timestamps."""

import re
import struct

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import Event, PmlLog, filetime
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing import registry as rg
from quarvex_reader.testing.details import network_details

T0 = filetime(1_704_067_200)  # 2024-01-01T00:00:00 UTC
SECOND = 10_000_000
SUCCESS, NAME_NOT_FOUND = 0, 0xC0000034
BAD_NETWORK_PATH = (0xC00000BE, 0xC00000C1)  # two codes, one name
SYSTEM, CMD, HIGH_PID, GHOST = 0, 1, 2, 9   # process indices; no process has index 9


def catalogue():
    """(name, event) in log order; event i happens i seconds after T0."""
    net = network_details("10.0.0.1", 1234, "10.0.0.2", 443)
    events = [
        ("reg_open", Event(process_index=SYSTEM, **rg.open_key(path="HKLM\\Software"))),
        # A key created with "created new" in its extra data: the batch shows
        # the refined category Write, the filter the table's Read.
        ("reg_create", Event(process_index=CMD, **rg.create_key(path="HKLM\\Software\\New", granted=0xF003F,
                                                                disposition=1))),
        ("process_defined", Event(process_index=SYSTEM, event_class=1, operation=0)),
        ("volume_dismount", Event(process_index=CMD, event_class=3, operation=0)),
        ("query_standard", fs.fs_detail(25, "C:\\Windows\\win.ini", sub_op=5).event(process_index=CMD)),
        ("query_info", fs.fs_detail(25, "C:\\Windows\\win.ini", sub_op=0).event(process_index=CMD)),
        ("query_unknown_sub", fs.fs_detail(25, "C:\\Windows\\win.ini", sub_op=99).event(process_index=CMD)),
        # Sub-operation 0 of PlugAndPlay: "PlugAndPlay" to the filter, "StartDevice" on display.
        ("pnp", fs.fs_detail(47, "C:\\dev", sub_op=0).event(process_index=CMD)),
        ("tcp_send", Event(process_index=HIGH_PID, event_class=5, operation=2, details=net)),
        ("udp_send", Event(process_index=HIGH_PID, event_class=5, operation=2,
                           details=network_details("10.0.0.1", 1234, "10.0.0.2", 443, tcp=False))),
        ("reg_op_99", Event(process_index=SYSTEM, event_class=2, operation=99)),
        ("bad_path_be", Event(process_index=SYSTEM, event_class=2, operation=5, result=BAD_NETWORK_PATH[0])),
        ("bad_path_c1", Event(process_index=SYSTEM, event_class=2, operation=5, result=BAD_NETWORK_PATH[1])),
        ("odd_result", Event(process_index=SYSTEM, event_class=2, operation=5, result=0x12345678)),
        ("read_file", fs.read_write(path="C:\\Users\\alice\\report.txt", offset=4096, length=512)
         .event(process_index=CMD, result=NAME_NOT_FOUND)),
        ("process_start", Event(process_index=CMD, event_class=1, operation=7)),
        ("orphan", Event(process_index=GHOST, event_class=4, operation=0)),
    ]
    for i, (_, ev) in enumerate(events):
        ev.timestamp = T0 + i * SECOND
        ev.tid = 100 + i
        ev.duration = i * 1000
    return events


NAMES = [name for name, _ in catalogue()]


def processes(log):
    log.add_process(process_index=SYSTEM, pid=4, process_name="System", integrity="System",
                    authentication_id=0x3E7, session=0, is_64bit=True)
    log.add_process(process_index=CMD, pid=7, parent_pid=4, process_name="cmd.exe", user="HOST\\alice",
                    image_path="C:\\Windows\\System32\\cmd.exe", command_line="cmd.exe /c dir",
                    company="Microsoft Corporation", version="10.0", description="Windows Command Processor",
                    integrity="High", session=1, authentication_id=0x1_0000_0002, virtualized=1,
                    is_64bit=False)
    log.add_process(process_index=HIGH_PID, pid=0xFFFFFFFF, process_name="svchost.exe", user="NT AUTHORITY\\SYSTEM")


@pytest.fixture(scope="module")
def reader(tmp_path_factory):
    log = PmlLog()
    processes(log)
    for _, ev in catalogue():
        log.add_event(ev)
    log.add_host(bytes([10, 0, 0, 2]), "server.example")
    log.add_port(443, True, "https")
    r = QuarvexReaderCore(str(log.write(tmp_path_factory.mktemp("rules") / "rules.pml")))
    yield r
    r.close()


def selected(reader, tree, tz=0):
    return {NAMES[i] for i in reader.filter_events(tree, tz)}


ALL = set(NAMES)


@pytest.mark.parametrize("leaf, expected", [
    # Exact names compare header numbers, the event class included.
    (["operation", "regex", "^RegOpenKey$"], {"reg_open"}),
    (["operation", "regex", "^regopenkey$"], {"reg_open"}),
    (["operation", "regex", "^Process Defined$"], {"process_defined"}),
    (["operation", "regex", "^VolumeDismount$"], {"volume_dismount"}),
    (["operation", "regex", "^Process_Start$"], {"process_start"}),
    # ... so an exact name also selects the events shown under a sub-operation
    # name or with a protocol prefix.
    (["operation", "regex", "^QueryInformationFile$"], {"query_standard", "query_info", "query_unknown_sub"}),
    (["operation", "regex", "^Send$"], {"tcp_send", "udp_send"}),
    (["operation", "regex", "^PlugAndPlay$"], {"pnp"}),
    # Names only the resolver produces stay patterns over the resolved name.
    (["operation", "regex", "^QueryStandardInformationFile$"], {"query_standard"}),
    (["operation", "regex", "^TCP Send$"], {"tcp_send"}),
    (["operation", "regex", "tcp send"], {"tcp_send"}),
    (["operation", "regex", "^UDP"], {"udp_send"}),
    (["operation", "regex", "<Unknown>"], {"query_unknown_sub"}),
    (["operation", "regex", "^<Unknown: 99>$"], {"reg_op_99"}),
    (["operation", "regex", "^StartDevice$"], set()),
    (["operation", "regex", "^Reg.*Key$"], {"reg_open", "reg_create"}),
    (["operation", "regex", "RegOpen"], {"reg_open"}),
    (["operation", "regex", "^NoSuchOperation$"], set()),
    # Results.
    (["result", "regex", "^NAME NOT FOUND$"], {"read_file"}),
    (["result", "regex", "^bad network path$"], {"bad_path_be", "bad_path_c1"}),
    (["result", "regex", "^BAD NETWORK PATH$|^NAME"], {"bad_path_be", "bad_path_c1", "read_file"}),
    (["result", "regex", "network"], {"bad_path_be", "bad_path_c1"}),
    (["result", "regex", "^0x12345678$"], {"odd_result"}),
    (["result", "regex", "0x1234"], {"odd_result"}),
    (["result", "regex", "^success$"], ALL - {"bad_path_be", "bad_path_c1", "odd_result", "read_file"}),
    # Paths: file, key, and numeric network endpoints (no host or service names).
    (["path", "regex", "windows"], {"query_standard", "query_info", "query_unknown_sub"}),
    (["path", "regex", r"^C:\\Windows\\"], {"query_standard", "query_info", "query_unknown_sub"}),
    (["path", "regex", r"^c:\\users\\.*\.TXT$"], {"read_file"}),
    (["path", "regex", r"hklm\\software\\"], {"reg_create"}),
    (["path", "regex", "10.0.0.2:443"], {"tcp_send", "udp_send"}),
    (["path", "regex", "server.example"], set()),
    (["path", "regex", "https"], set()),
    (["path", "regex", "^$"], {"process_defined", "volume_dismount", "reg_op_99", "bad_path_be", "bad_path_c1",
                               "odd_result", "process_start", "orphan"}),
    # Categories: the plain table category.
    (["category", "regex", "^Read$"], {"reg_open", "reg_create", "bad_path_be", "bad_path_c1", "odd_result",
                                       "read_file"}),
    (["category", "regex", "write"], set()),
    (["category", "regex", "Metadata"], {"query_standard", "query_info", "query_unknown_sub"}),
    # Details: the pattern runs over the JSON text, keys and quotes included.
    (["detail", "regex", '"Offset": "4096"'], {"read_file"}),
    (["detail", "regex", r'"Length": "5\d\d"'], {"read_file"}),
    (["detail", "regex", "Disposition.*NEW_KEY"], {"reg_create"}),
])
def test_text_rules_as_the_filter_sees_events(reader, leaf, expected):
    assert selected(reader, leaf) == expected


def test_details_are_the_texts_the_batch_read_shows(reader):
    rows = reader.read_events_batch(list(range(len(NAMES))), ["detail"], 0)
    empty = {name for name, row in zip(NAMES, rows) if row["detail"] == {}}
    without_details = {name for name, ev in catalogue() if not ev.details}
    assert without_details <= empty
    assert selected(reader, ["detail", "regex", r"^\{\}$"]) == empty


def test_the_filter_and_the_batch_read_differ_where_intended(reader):
    idx = {name: i for i, name in enumerate(NAMES)}
    rows = reader.read_events_batch([idx["pnp"], idx["reg_create"], idx["tcp_send"]],
                                    ["operation", "category", "path"], 0)
    assert [r["operation"] for r in rows] == ["StartDevice", "RegCreateKey", "TCP Send"]
    assert rows[1]["category"] == "Write"
    assert rows[2]["path"] == "10.0.0.1:1234 -> server.example:https"
    assert selected(reader, ["operation", "regex", "StartDevice"]) == set()
    assert "reg_create" not in selected(reader, ["category", "regex", "Write"])
    assert "tcp_send" not in selected(reader, ["path", "regex", "server"])


@pytest.mark.parametrize("leaf, expected", [
    (["tid", "==", 100], {"reg_open"}),
    (["Thread ID", "<=", "101"], {"reg_open", "reg_create"}),
    (["tid", ">=", 115], {"process_start", "orphan"}),
    (["tid", "!=", "0x64"], ALL - {"reg_open"}),
    (["tid", "<=", -1], ALL),          # header values compare unsigned: -1 is the largest
    (["tid", ">=", -1], set()),
    (["duration", "<=", 0.0001], {"reg_open", "reg_create"}),   # 1000 ticks
    (["duration", ">=", "0.0016"], {"orphan"}),
    (["event_class", "==", "file system"], {"volume_dismount", "query_standard", "query_info",
                                            "query_unknown_sub", "pnp", "read_file"}),
    (["event class", "==", "FILE_SYSTEM"], {"volume_dismount", "query_standard", "query_info",
                                            "query_unknown_sub", "pnp", "read_file"}),
    (["event_class", "==", 5], {"tcp_send", "udp_send"}),
    (["event_class", "==", "Profiling"], {"orphan"}),
    (["event_class", "==", "7"], set()),
    (["event_class", ">=", "4"], {"tcp_send", "udp_send", "orphan"}),
])
def test_header_comparisons(reader, leaf, expected):
    assert selected(reader, leaf) == expected


SYSTEM_EVENTS = {name for name, ev in catalogue() if ev.process_index == SYSTEM}
CMD_EVENTS = {name for name, ev in catalogue() if ev.process_index == CMD}
HIGH_EVENTS = {name for name, ev in catalogue() if ev.process_index == HIGH_PID}
KNOWN = SYSTEM_EVENTS | CMD_EVENTS | HIGH_EVENTS


@pytest.mark.parametrize("leaf, expected", [
    (["pid", "==", 4], SYSTEM_EVENTS),
    (["process_id", "!=", 4], CMD_EVENTS | HIGH_EVENTS),
    (["pid", "==", 4294967295], HIGH_EVENTS),
    # Process values compare signed: -1 is below every pid.
    (["pid", ">=", -1], KNOWN),
    (["pid", "<=", -1], set()),
    (["pid", "==", -1], set()),
    (["pid", "<=", 7], SYSTEM_EVENTS | CMD_EVENTS),
    (["parent_pid", "==", 4], CMD_EVENTS),
    (["session", ">=", 1], CMD_EVENTS),
    (["authentication_id", "==", "00000000:000003e7"], SYSTEM_EVENTS),
    (["authentication_id", "==", "00000001:00000002"], CMD_EVENTS),
    (["authentication_id", "==", 999], SYSTEM_EVENTS),
    (["virtualized", "==", True], CMD_EVENTS),
    (["virtualized", "!=", "TRUE"], SYSTEM_EVENTS | HIGH_EVENTS),
    (["is_64_bit", "==", 0], CMD_EVENTS),
    (["architecture", "==", "true"], SYSTEM_EVENTS | HIGH_EVENTS),
    (["process_name", "regex", "CMD.EXE"], CMD_EVENTS),
    (["process name", "regex", r"^s\w+\.exe$|^system$"], SYSTEM_EVENTS | HIGH_EVENTS),
    (["user", "regex", "^$"], SYSTEM_EVENTS),
    (["user", "regex", "authority"], HIGH_EVENTS),
    (["image_path", "regex", "system32"], CMD_EVENTS),
    (["command_line", "regex", "/c dir"], CMD_EVENTS),
    (["company", "regex", "^Microsoft"], CMD_EVENTS),
    (["version", "regex", r"^10\.0$"], CMD_EVENTS),
    (["description", "regex", "command"], CMD_EVENTS),
    (["integrity", "regex", "^(High|System)$"], SYSTEM_EVENTS | CMD_EVENTS),
])
def test_process_rules_never_select_events_of_unknown_processes(reader, leaf, expected):
    assert selected(reader, leaf) == expected
    assert "orphan" in selected(reader, {"NOT": leaf})


def test_without_a_process_table_process_rules_pass_every_event(write_log):
    log = PmlLog()
    for i in range(3):
        log.add_event(Event(process_index=i, event_class=2))
    r = QuarvexReaderCore(write_log(log))
    assert r.filter_events(["pid", "==", 12345], 0) == [0, 1, 2]
    assert r.filter_events(["process_name", "regex", "^x$"], 0) == [0, 1, 2]


@pytest.mark.parametrize("top_index", [60_000, 2**31, 2**32 - 1])
def test_huge_process_indices_select_exactly(write_log, top_index):
    # A damaged process table may name any index; the masks stay exact.
    log = PmlLog()
    log.add_process(process_index=3, pid=30, process_name="a.exe")
    log.add_process(process_index=top_index, pid=40, process_name="b.exe")
    indices = [3, top_index, top_index - 1, 0, 2**32 - 2 if top_index != 2**32 - 2 else 5]
    for p in indices:
        log.add_event(Event(process_index=p, event_class=2))
    r = QuarvexReaderCore(write_log(log))
    assert r.filter_events(["pid", "==", 40], 0) == [1]
    assert r.filter_events(["pid", "<=", 40], 0) == [0, 1]
    assert r.filter_events(["process_name", "regex", "exe"], 0) == [0, 1]
    assert r.filter_events({"NOT": ["pid", "==", 30]}, 0) == [1, 2, 3, 4]


# -- event indices: range narrowing on AND paths, per-event tests elsewhere ----

MAX = "0x7FFFFFFFFFFFFFFF"
NO_MATCH = ["pid", "==", 12345]
ALWAYS = ["tid", ">=", 0]


@pytest.mark.parametrize("tree, expected", [
    (["event_index", "==", 5], [5]),
    (["event_index", "==", 50], []),
    ({"AND": [["event_index", ">=", 3], ["event_index", "<=", 5]]}, [3, 4, 5]),
    ({"AND": [ALWAYS, {"AND": [["event_index", ">=", 3], ["event_index", "<=", 5]]}]}, [3, 4, 5]),
    ({"NOT": ["event_index", "==", 5]}, [i for i in range(17) if i != 5]),
    ({"OR": [["event_index", "<=", 1], ["event_index", ">=", 15]]}, [0, 1, 15, 16]),
    ({"OR": [NO_MATCH, ["event_index", "==", 2]]}, [2]),
    ({"AND": [["event_index", "!=", 0], ["event_index", "<=", 2]]}, [1, 2]),
    # -1 compares as a signed number wherever it stands, without overflow at
    # the largest value.
    (["event_index", "<=", -1], []),
    ({"AND": [ALWAYS, ["event_index", "<=", -1]]}, []),
    ({"OR": [NO_MATCH, ["event_index", "<=", -1]]}, []),
    ({"NOT": ["event_index", "<=", -1]}, list(range(17))),
    (["event_index", ">=", -1], list(range(17))),
    (["event_index", "==", -1], []),
    (["event_index", "<=", MAX], list(range(17))),
    (["event_index", ">=", MAX], []),
    (["event_index", "==", MAX], []),
    ({"OR": [NO_MATCH, ["event_index", "==", MAX]]}, []),
    ({"NOT": ["event_index", ">=", MAX]}, list(range(17))),
])
def test_event_index_leaves(reader, tree, expected):
    assert reader.filter_events(tree, 0) == expected


# -- timestamps -----------------------------------------------------------------

def stamp(i, tz=0):
    """The displayed timestamp of event i (T0 + i seconds) in a zone tz seconds east."""
    hours, rest = divmod(i + tz, 3600)
    return f"2024-01-01T{hours:02d}:{rest // 60:02d}:{rest % 60:02d}"


@pytest.mark.parametrize("tree, expected", [
    (["timestamp", ">=", stamp(14)], [14, 15, 16]),
    (["timestamp", "<=", stamp(1)], [0, 1]),
    (["timestamp", "==", stamp(3)], [3]),
    (["timestamp", "!=", stamp(3)], [i for i in range(17) if i != 3]),
    (["timestamp", ">=", "2024-01-01T00:00:16.0000001"], []),
    (["timestamp", "<=", "2023-12-31T23:59:59.9999999"], []),
    (["date and time", ">=", "2024-01-01 00:00:15"], [15, 16]),            # a blank for the T
    (["timestamp", "==", "2024-01-01T00:00:02.0000000Z"], [2]),            # Z: UTC, as the reader here
    # Under OR and NOT a timestamp leaf decides per event: the early events of
    # a process are kept beside the late ones.
    ({"OR": [["timestamp", ">=", stamp(15)], ["pid", "==", 4]]},
     sorted({15, 16} | {i for i, n in enumerate(NAMES) if n in SYSTEM_EVENTS})),
    ({"NOT": ["timestamp", ">=", stamp(2)]}, [0, 1]),
    ({"AND": [["timestamp", ">=", stamp(2)], ["timestamp", "<=", stamp(4)], ["event_index", "!=", 3]]}, [2, 4]),
])
def test_timestamp_leaves(reader, tree, expected):
    assert reader.filter_events(tree, 0) == expected


def test_timestamps_are_read_in_the_callers_zone(reader):
    assert reader.filter_events(["timestamp", "==", stamp(5, tz=3600)], 3600) == [5]
    assert reader.filter_events(["timestamp", "==", stamp(5, tz=3600)], 0) == []
    assert reader.filter_events(["timestamp", "<=", "2023-12-31T19:00:01"], -5 * 3600) == [0, 1]


def test_a_displayed_timestamp_selects_its_own_event(write_log):
    # Fractions whose value a double cannot hold exactly.
    ticks = [1, 3, 7, 1_000_001, 1_234_567, 2_999_999, 5_000_003, 9_999_999]
    log = PmlLog()
    for t in ticks:
        log.add_event(Event(event_class=2, timestamp=T0 + t))
    r = QuarvexReaderCore(write_log(log))
    for i, row in enumerate(r.read_events_batch(list(range(len(ticks))), ["timestamp"], 7200)):
        assert r.filter_events(["timestamp", "==", row["timestamp"]], 7200) == [i]
        blank = row["timestamp"].replace("T", " ")
        assert r.filter_events(["timestamp", ">=", blank], 7200) == list(range(i, len(ticks)))


def test_timestamps_out_of_order_are_never_dropped(write_log):
    # Narrowing by bisection would miss events of a log that is not in time order.
    seconds = [5, 1, 9, 3, 7, 2, 8]
    log = PmlLog()
    for s in seconds:
        log.add_event(Event(event_class=2, timestamp=T0 + s * SECOND))
    r = QuarvexReaderCore(write_log(log))
    assert r.filter_events(["timestamp", ">=", stamp(7)], 0) == [2, 4, 6]
    assert r.filter_events(["timestamp", "<=", stamp(2)], 0) == [1, 5]
    assert r.filter_events(["timestamp", "==", stamp(9)], 0) == [2]
    assert r.filter_events({"AND": [["timestamp", ">=", stamp(3)], ["timestamp", "<=", stamp(7)]]}, 0) == [0, 3, 4]


def test_unreadable_event_headers_are_skipped(write_log):
    log = PmlLog()
    for i in range(4):
        log.add_event(Event(event_class=2, tid=i, timestamp=T0 + i * SECOND))
    built = log.build()
    built.set_offset_entry(1, len(built.data) - 51)   # the header crosses the end of the file
    built.set_offset_entry(2, len(built.data) + 10)   # starts after it
    r = QuarvexReaderCore(write_log(built))
    assert r.filter_events(None, 0) == [0, 1, 2, 3]
    assert r.filter_events(["tid", ">=", 0], 0) == [0, 3]
    assert r.filter_events(["timestamp", ">=", stamp(0)], 0) == [0, 3]
    assert r.filter_events({"NOT": ["tid", "==", 0]}, 0) == [3]


@pytest.mark.parametrize("value", ["0.0003000", "0.0003", 0.0003])
def test_a_displayed_duration_selects_its_own_event(write_log, value):
    log = PmlLog()
    log.add_process(pid=1)
    for ticks in (2999, 3000, 3001):
        log.add_event(Event(process_index=0, event_class=3, operation=23, duration=ticks))
    r = QuarvexReaderCore(write_log(log))
    assert r.read_events_batch([1], ["duration"], 0)[0]["duration"] == "0.0003000"
    assert r.filter_events(["duration", "==", value], 0) == [1]


def test_name_rules_answer_per_event_when_names_repeat(write_log):
    # A worker remembers name-rule answers per (class, operation, sub-operation
    # or protocol, result): events that share an operation code but differ in
    # those must still get their own answers, in any order.
    kinds = [  # (event, its plain table category)
        (fs.fs_detail(fs.FsOp.QUERY_INFORMATION_FILE, "C:\\a", sub_op=4).event(), "Read Metadata"),
        (fs.fs_detail(fs.FsOp.QUERY_INFORMATION_FILE, "C:\\a", sub_op=5).event(), "Read Metadata"),
        (Event(event_class=5, operation=2, details=network_details("1.1.1.1", 1, "2.2.2.2", 2, tcp=True)), ""),
        (Event(event_class=5, operation=2, details=network_details("1.1.1.1", 1, "2.2.2.2", 2, tcp=False)), ""),
        (Event(event_class=2, operation=4, result=0xC0000034), "Write"),
        (Event(event_class=2, operation=4, result=0), "Write"),
    ]
    order = [(i * 7) % len(kinds) for i in range(60)]
    log = PmlLog()
    log.add_process(pid=1)
    for k in order:
        ev = kinds[k][0]
        log.add_event(Event(process_index=0, event_class=ev.event_class, operation=ev.operation,
                            details=ev.details, result=ev.result))
    r = QuarvexReaderCore(write_log(log))
    rows = r.read_events_batch(list(range(60)), ["operation", "result"], 0)
    for row, k in zip(rows, order):
        row["category"] = kinds[k][1]
    for field, pattern in [("operation", "Basic|TCP"), ("operation", "^UDP S"), ("result", "NOT.FOUND"),
                           ("category", "^Write$"), ("category", "meta")]:
        want = [row["event_index"] for row in rows if re.search(pattern, row[field], re.IGNORECASE)]
        assert want, pattern
        for threads in (1, 2):
            assert r.filter_events([field, "regex", pattern], 0, threads) == want, (pattern, threads)

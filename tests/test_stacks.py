"""Stack frames named by module: the event's own modules (overlapping ones
included), the System process's modules for kernel addresses, and the bare
address where no module holds it."""

import gc
import random

import pytest

from quarvex_reader import open_log
from quarvex_reader.testing import Event, Module, PmlLog

KERNEL64 = 0xFFFFF800_00000000
KERNEL32 = 0x80000000

APP_MODULES = [
    Module(base_address=0x10000, size=0x10000, path="C:\\app\\outer.exe"),
    Module(base_address=0x12000, size=0x1000, path="C:\\app\\inner.dll"),   # inside outer.exe
    Module(base_address=0x12000, size=0x400, path="C:\\app\\innermost.dll"),  # same base, smaller
    Module(base_address=0x30000, size=0, path="C:\\app\\empty.dll"),        # holds nothing
    Module(base_address=0x40000, size=0x1000, path=""),                     # name lost
]
SYSTEM_MODULES = [Module(base_address=KERNEL64, size=0x100000, path="\\SystemRoot\\system32\\ntoskrnl.exe"),
                  Module(base_address=0x50000, size=0x1000, path="C:\\user-range-in-system.dll")]


def stack_log(addresses, process_index=1, is_64bit=True, system_modules=SYSTEM_MODULES):
    log = PmlLog(is_64bit=is_64bit)
    log.add_process(process_index=0, pid=4, process_name="System", modules=system_modules)
    log.add_process(process_index=1, pid=500, process_name="app.exe", modules=APP_MODULES)
    log.add_event(Event(process_index=process_index, event_class=1, operation=3, stacktrace=addresses,
                        details=b"\0" * 4))
    return log


@pytest.mark.parametrize("address, text, path", [
    (0x10010, "outer.exe+0x10", "C:\\app\\outer.exe"),
    (0x12010, "innermost.dll+0x10", "C:\\app\\innermost.dll"),
    (0x12800, "inner.dll+0x800", "C:\\app\\inner.dll"),
    (0x15000, "outer.exe+0x5000", "C:\\app\\outer.exe"),  # past inner.dll, still in outer.exe
    (0x1FFFF, "outer.exe+0xffff", "C:\\app\\outer.exe"),
    (0x20000, "0x20000", None),                            # one past the end
    (0x30000, "0x30000", None),                            # a module of size 0
    (0x40010, "<unknown>+0x10", ""),
    (KERNEL64 + 0x1234, "ntoskrnl.exe+0x1234", "\\SystemRoot\\system32\\ntoskrnl.exe"),
    (KERNEL64 + 0x200000, hex(KERNEL64 + 0x200000), None),
    (0x50010, "0x50010", None),                            # a user address is not looked up in System
    (0, "0x0", None),
])
def test_frame_is_named_by_the_module_that_holds_it(write_log, address, text, path):
    with open_log(write_log(stack_log([address]))) as log:
        (frame,) = log.stack(0)
    assert frame["address"] == address
    assert frame["text"] == text
    assert frame["module_path"] == path
    if path is None:
        assert frame["module"] is None and frame["offset"] is None
    else:
        assert address - frame["offset"] in {m.base_address for m in APP_MODULES + SYSTEM_MODULES}


@pytest.mark.parametrize("process_index, address, text", [
    (7, 0x10010, "0x10010"),                         # no such process: no modules of its own
    (7, KERNEL64 + 0x10, "ntoskrnl.exe+0x10"),       # but the kernel's are still known
])
def test_events_of_unknown_processes_still_find_kernel_modules(write_log, process_index, address, text):
    with open_log(write_log(stack_log([address], process_index=process_index))) as log:
        assert [f["text"] for f in log.stack(0)] == [text]


def test_without_a_system_process_kernel_addresses_stay_bare(write_log):
    log = stack_log([KERNEL64 + 0x10])
    log.processes[0].process_name = "Idle"
    with open_log(write_log(log)) as opened:
        assert [f["text"] for f in opened.stack(0)] == [hex(KERNEL64 + 0x10)]


def test_32_bit_capture_uses_its_own_kernel_boundary(write_log):
    system = [Module(base_address=KERNEL32, size=0x1000, path="C:\\k\\hal.dll")]
    log = stack_log([KERNEL32 + 4, 0x12010, KERNEL32 - 4], is_64bit=False, system_modules=system)
    with open_log(write_log(log)) as opened:
        assert [f["text"] for f in opened.stack(0)] == ["hal.dll+0x4", "innermost.dll+0x10", hex(KERNEL32 - 4)]


def reference_text(address, own, system, kernel_start):
    """Linear search: highest base among the modules that hold the address,
    then the smallest size."""
    def search(modules):
        hits = [m for m in modules if m.base_address <= address < m.base_address + m.size]
        return max(hits, key=lambda m: (m.base_address, -m.size), default=None)

    m = search(own)
    if m is None and address >= kernel_start:
        m = search(system)
    if m is None:
        return hex(address)
    return f"{m.path.rsplit(chr(92), 1)[-1] or '<unknown>'}+{hex(address - m.base_address)}"


@pytest.mark.parametrize("seed, is_64bit", [(s, s % 2 == 0) for s in range(6)])
def test_random_overlapping_modules_agree_with_a_linear_search(write_log, seed, is_64bit):
    rng = random.Random(seed)
    top = 2**64 if is_64bit else 2**32
    kernel_start = KERNEL64 & (2**63) if is_64bit else KERNEL32
    bases = [rng.randrange(0, 0x100000) for _ in range(5)] + [rng.randrange(kernel_start, top - 0x100000)
                                                           for _ in range(3)]

    def modules(n, prefix):
        return [Module(base_address=rng.choice(bases) + rng.randrange(0, 0x8000), size=rng.choice([0, 0x100, 0x4000, 0x40000]),
                       path=f"C:\\{prefix}{i}.dll") for i in range(n)]

    own, system = modules(12, "m"), modules(6, "k")
    addresses = [rng.choice(bases) + rng.randrange(0, 0x50000) for _ in range(200)]
    log = PmlLog(is_64bit=is_64bit)
    log.add_process(process_index=3, pid=4, process_name="System", modules=system)
    log.add_process(process_index=5, pid=900, process_name="x.exe", modules=own)
    for k in range(0, len(addresses), 50):
        log.add_event(Event(process_index=5, event_class=1, operation=3, stacktrace=addresses[k:k + 50]))
    with open_log(write_log(log)) as opened:
        texts = [f["text"] for i in range(opened.event_count) for f in opened.stack(i)]
        assert texts == [reference_text(a, own, system, kernel_start) for a in addresses]
        # The stack field of reads gives the same texts.
        assert [t for row in opened.events(fields=["stack"]) for t in row["stack"]] == texts


def replaced(modules, at, **changes):
    return [Module(**{**vars(m), **changes}) if i == at else m for i, m in enumerate(modules)]


@pytest.mark.parametrize("other_modules", [
    APP_MODULES,                                           # the very same list
    list(reversed(APP_MODULES)),                           # the same modules, listed in another order
    replaced(APP_MODULES, 1, path="C:\\other\\inner2.dll"),  # one path differs
    replaced(APP_MODULES, 0, base_address=0x11000),        # one base differs
    replaced(APP_MODULES, 2, size=0x800),                  # one size differs
    APP_MODULES + [Module(base_address=0x20000, size=0x100, path="C:\\app\\late.dll")],  # one more
    [],
], ids=["same", "reordered", "path", "base", "size", "more", "none"])
def test_processes_with_like_modules_name_frames_by_their_own(write_log, other_modules):
    """Frames met before in another process are named again by this one's
    modules unless both lists are alike; a process the table lacks has
    only the System modules for its kernel frames."""
    rng = random.Random(len(other_modules))
    modules = {1: APP_MODULES, 2: other_modules, 9: []}
    addresses = [0x10010, 0x11010, 0x12010, 0x12500, 0x12800, 0x15000, 0x20010, 0x40010,
                 KERNEL64 + 0x1234, KERNEL64 + 0x200000, 0]
    log = stack_log([0x10010])
    log.add_process(process_index=2, pid=600, process_name="other.exe", modules=other_modules)
    for _ in range(60):
        log.add_event(Event(process_index=rng.choice([1, 2, 9]), event_class=1, operation=3,
                            stacktrace=rng.sample(addresses, 5), details=b"\0" * 4))
    with open_log(write_log(log)) as opened:
        rows = opened.read(range(1, opened.event_count), ["process_index", "stacktrace", "stack"])
    for row in rows:
        own = modules[row["process_index"]]
        assert row["stack"] == tuple(reference_text(a, own, SYSTEM_MODULES, KERNEL64) for a in row["stacktrace"])
    assert {row["process_index"] for row in rows} == {1, 2, 9}


@pytest.mark.parametrize("fields, keys", [
    (["operation", "stack"], ["event_index", "operation", "stack"]),
    (["stack", "Process Name", "stacktrace"], ["event_index", "stack", "process_name", "stacktrace"]),
    (["stack"], ["event_index", "stack"]),
    # a field asked for twice is one key, wherever its repeat stands
    (["operation", "Operation", "tid", "stack", "pid"], ["event_index", "operation", "tid", "stack", "pid"]),
    (["event_index", "stack", "tid", "event_index", "tid"], ["event_index", "stack", "tid"]),
])
def test_stack_field_sits_where_it_was_asked_for(write_log, fields, keys):
    with open_log(write_log(stack_log([0x10010, KERNEL64 + 1]))) as log:
        (row,) = log.read([0], fields)
        assert list(row) == keys
        assert row["stack"] == ("outer.exe+0x10", "ntoskrnl.exe+0x1")
        assert list(log.events([0], fields)) == [row]


@pytest.mark.parametrize("call, error, message", [
    (lambda log: log.stack(1), IndexError, "event index 1 out of range"),
    (lambda log: log.stack("0"), TypeError, "event_index"),
    (lambda log: log.read([5], ["stack"]), IndexError, "out of range"),
])
def test_bad_event_indices_are_refused(write_log, call, error, message):
    with open_log(write_log(stack_log([1]))) as log:
        with pytest.raises(error, match=message):
            call(log)


def test_a_stack_cut_by_the_end_of_the_file_ends_with_its_last_whole_frame(write_log):
    built = stack_log([0x10010, 0x10020, 0x10030]).build()
    # Move the event to the very end of the file and cut its last frame.
    start = len(built.data)
    record = bytes(built.data[built.event_offsets[0]:built.event_offsets[0] + 52 + 24])
    built.append(record[:-4])
    built.set_offset_entry(0, offset=start)
    with open_log(write_log(built)) as log:
        assert [f["text"] for f in log.stack(0)] == ["outer.exe+0x10", "outer.exe+0x20"]


def _stack_lists(log, fields):
    """The frames of every event as each bulk path gives them."""
    import csv
    import io
    import json

    from quarvex_reader.export import write_export

    n = log.event_count
    out = {
        "read": [list(r[fields[0]]) for r in log.read(range(n), fields)],
        "arrow": [list(v) for v in log.to_arrow(fields).column(fields[0]).to_pylist()],
        "stack": [[fr["text"] if fields[0] == "stack" else fr["address"] for fr in log.stack(i)] for i in range(n)],
    }
    buf = io.BytesIO()
    write_export(log, buf, "jsonl", fields=fields)
    out["jsonl"] = [json.loads(line)[fields[0]] for line in buf.getvalue().decode().splitlines()]
    buf = io.BytesIO()
    write_export(log, buf, "csv", fields=fields)
    rows = list(csv.DictReader(io.StringIO(buf.getvalue().decode())))
    if fields[0] == "stacktrace":
        out["csv"] = [json.loads(r["stacktrace"]) for r in rows]
    else:
        out["csv"] = [r["stack"].split(" | ") if r["stack"] else [] for r in rows]
    if fields[0] == "stacktrace":  # stacks are counted by their addresses only
        counted = log.count(fields)
        out["count"] = sorted((list(c[fields[0]]) for c in counted for _ in range(c["count"])), key=repr)
    return out


@pytest.mark.parametrize("field", ["stacktrace", "stack"])
def test_a_depth_word_beyond_the_record_gives_only_the_frames_inside_it(write_log, field):
    # Each of the first three records claims 65,535 frames but holds two,
    # and the next record follows them: believed, the depth word alone would
    # give the three events 196,605 frames from a file of a few hundred bytes.
    log = PmlLog(is_64bit=True)
    log.add_process(process_index=0, pid=4, process_name="System", modules=SYSTEM_MODULES)
    log.add_process(process_index=1, pid=500, process_name="app.exe", modules=APP_MODULES)
    for k in range(3):
        log.add_event(Event(process_index=1, event_class=1, operation=3, stacktrace=[0x10010 + k, 0x10020],
                            stacktrace_depth=0xFFFF))
    log.add_event(Event(process_index=1, event_class=1, operation=3, stacktrace=[0x10030], details=b"\0" * 4))
    with open_log(write_log(log)) as opened:
        paths = _stack_lists(opened, [field])
    if field == "stacktrace":
        expected = [[0x10010, 0x10020], [0x10011, 0x10020], [0x10012, 0x10020], [0x10030]]
    else:
        expected = [["outer.exe+0x10", "outer.exe+0x20"], ["outer.exe+0x11", "outer.exe+0x20"],
                    ["outer.exe+0x12", "outer.exe+0x20"], ["outer.exe+0x30"]]
    for name, frames in paths.items():
        if name == "count":
            assert frames == sorted(expected, key=repr), name
        else:
            assert frames == expected, name


def test_a_depth_word_of_the_last_record_is_bounded_by_the_file(write_log):
    built = stack_log([0x10010]).build()
    start = len(built.data)
    record = bytearray(built.data[built.event_offsets[0]:built.event_offsets[0] + 52 + 8])
    record[40:42] = (0xFFFF).to_bytes(2, "little")
    built.append(bytes(record) + b"\x20\x00\x01" + b"\0" * 12)  # one more whole frame, then a cut one
    built.set_offset_entry(0, offset=start)
    with open_log(write_log(built)) as log:
        assert log.read([0], ["stacktrace"])[0]["stacktrace"] == [0x10010, 0x10020]


def test_a_damaged_event_reads_with_an_empty_stack_like_its_other_fields(write_log):
    import warnings

    log = stack_log([0x10010])
    log.add_event(Event(process_index=1, event_class=1, operation=3, stacktrace=[0x10020]))
    built = log.build()
    built.set_offset_entry(0, offset=len(built.data) + 100)
    with open_log(write_log(built)) as opened:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            rows = opened.read([0, 1], ["operation", "stack"])
        assert rows[0] == {"event_index": 0, "operation": None, "stack": None}
        assert rows[1]["stack"] == ("outer.exe+0x20",)
        assert len(caught) == 1
        with pytest.raises(RuntimeError, match="event 0 has invalid offset"):
            opened.stack(0)


def mixed_stacks_log():
    """Events of the app process (overlapping modules, a module of size 0, a
    nameless one), of a process the log does not know, with kernel frames,
    with no frames at all, and one whose record lies past the end of the
    file (damaged)."""
    log = stack_log([0x10010, 0x12010, 0x12800, 0x20000, 0x40010, KERNEL64 + 0x1234])
    log.add_event(Event(process_index=7, event_class=1, operation=3, stacktrace=[0x10010, KERNEL64 + 0x10]))
    log.add_event(Event(process_index=1, event_class=1, operation=3, stacktrace=[]))
    log.add_event(Event(process_index=1, event_class=1, operation=3, stacktrace=[0x15000, 0x30000, 0]))
    log.add_event(Event(process_index=1, event_class=1, operation=3, stacktrace=[0x10020]))
    built = log.build()
    built.set_offset_entry(4, offset=len(built.data) + 100)
    return built


def expected_stacks(path):
    """Each event's frame texts as `Log.stack` names them; None for the
    damaged event, whose row has no values."""
    with open_log(path) as log:
        out = []
        for i in range(log.event_count):
            try:
                out.append([f["text"] for f in log.stack(i)])
            except RuntimeError:
                out.append(None)
    assert out[4] is None and out[2] == [] and "innermost.dll+0x10" in out[0]
    return out


@pytest.mark.filterwarnings("ignore::quarvex_reader.log.QuarvexDamagedEventsWarning")
def test_stack_column_of_the_arrow_read(write_log):
    pa = pytest.importorskip("pyarrow")
    path = write_log(mixed_stacks_log())
    expected = expected_stacks(path)
    with open_log(path) as log:
        table = log.to_arrow(["stack", "stacktrace"])
        # The lenient batch read gives the same texts.
        assert [row["stack"] for row in log.read(range(log.event_count), ["stack"])] == [
            None if s is None else tuple(s) for s in expected]
    assert table.schema.field("stack").type == pa.list_(pa.string())
    assert table.column("stack").to_pylist() == expected
    # Frames stay in step with the addresses they name.
    assert [len(s) if s is not None else None for s in table.column("stack").to_pylist()] == \
        [len(s) if s is not None else None for s in table.column("stacktrace").to_pylist()]


@pytest.mark.filterwarnings("ignore::quarvex_reader.log.QuarvexDamagedEventsWarning")
@pytest.mark.parametrize("selection", [[3, 0, 3], [1], []])
def test_stack_column_follows_the_selection(write_log, selection):
    pytest.importorskip("pyarrow")
    path = write_log(mixed_stacks_log())
    expected = expected_stacks(path)
    with open_log(path) as log:
        table = log.to_arrow(["stack"], indices=selection)
    assert table.column("stack").to_pylist() == [expected[i] for i in selection]


def parse_csv_stacks(text):
    import csv
    import io
    # An empty cell is both an empty stack and a missing one.
    return [row["stack"].split(" | ") if row["stack"] else [] for row in csv.DictReader(io.StringIO(text))]


def parse_jsonl_stacks(text):
    import json
    return [json.loads(line)["stack"] for line in text.splitlines()]


def parse_parquet_stacks(path):
    pq = pytest.importorskip("pyarrow.parquet")
    return pq.read_table(path).column("stack").to_pylist()


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet"])
def test_stack_through_quarvex_export(write_log, tmp_path, fmt):
    import subprocess
    import sys
    from pathlib import Path
    if fmt == "parquet":
        pytest.importorskip("pyarrow")
    path = write_log(mixed_stacks_log())
    out = tmp_path / f"out.{fmt}"
    script = Path(sys.executable).with_name("quarvex")
    done = subprocess.run([str(script), "export", path, "-o", str(out), "--fields", "operation,stack"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    expected = expected_stacks(path)
    if fmt == "parquet":
        assert parse_parquet_stacks(out) == expected
    elif fmt == "csv":
        assert parse_csv_stacks(out.read_text(encoding="utf-8")) == [s or [] for s in expected]
    else:
        assert parse_jsonl_stacks(out.read_text(encoding="utf-8")) == expected


@pytest.mark.parametrize("fmt, parse", [("csv", parse_csv_stacks), ("jsonl", parse_jsonl_stacks)])
def test_stack_through_quarvex_events(write_log, fmt, parse):
    import subprocess
    import sys
    from pathlib import Path
    path = write_log(mixed_stacks_log())
    script = Path(sys.executable).with_name("quarvex")
    done = subprocess.run([str(script), "events", path, "--fields", "stack", "-f", fmt],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    expected = expected_stacks(path)
    assert parse(done.stdout) == (expected if fmt == "jsonl" else [s or [] for s in expected])


@pytest.fixture(scope="module")
def many_stacks(tmp_path_factory):
    """Enough events that a read takes several chunks, in which the rows
    and stacks of all events must stay together; the last event's record
    lies past the end of the file."""
    rng = random.Random(8)
    addresses = [0x10010, 0x12010, 0x12800, 0x20000, 0x40010, KERNEL64 + 0x1234, KERNEL64 + 0x200000, 0]
    log = stack_log([0x10010])
    for i in range(5000):
        log.add_event(Event(process_index=rng.choice([1, 1, 0, 7]), event_class=1, operation=3, tid=i,
                            stacktrace=[rng.choice(addresses) + rng.randrange(4) for _ in range(rng.randrange(6))]))
    built = log.build()
    built.set_offset_entry(5000, offset=len(built.data) + 100)
    path = tmp_path_factory.mktemp("stacks") / "many.pml"
    built.write(path)
    return str(path)


@pytest.mark.filterwarnings("ignore::quarvex_reader.log.QuarvexDamagedEventsWarning")
@pytest.mark.parametrize("selection", [range(5001), range(5000, -1, -3), [17] * 4500])
def test_large_reads_name_stacks_like_single_events(many_stacks, selection):
    with open_log(many_stacks) as log:
        rows = log.read(selection, ["tid", "stack"])
        expected = {}
        for i in set(selection):
            try:
                expected[i] = tuple(f["text"] for f in log.stack(i))
            except RuntimeError:
                expected[i] = None
    assert [r["event_index"] for r in rows] == list(selection)
    assert [r["stack"] for r in rows] == [expected[i] for i in selection]
    # The other fields stay beside their own stacks.
    assert all(r["tid"] == r["event_index"] - 1 for r in rows if r["event_index"] > 0 and r["stack"] is not None)


def test_large_read_with_a_bad_index_is_refused_whole(many_stacks):
    with open_log(many_stacks) as log:
        with pytest.raises(IndexError, match="event index 5001 out of range"):
            log.read(list(range(4999)) + [5001], ["operation", "stack"])
        # and the log reads on afterwards
        assert len(log.read(range(4096), ["stack"])) == 4096


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("fields", [["tid", "stack"], ["tid"]])
def test_large_reads_leave_the_garbage_collector_as_they_found_it(many_stacks, enabled, fields):
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        with open_log(many_stacks) as log:
            rows = log.read(range(5000), fields)
            assert gc.isenabled() is enabled
            with pytest.raises(IndexError):
                log.read(list(range(4999)) + [5001], fields)
            assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
    assert len(rows) == 5000

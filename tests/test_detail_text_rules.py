"""Rules on the Detail compare the text the Detail column shows ("Key:
value, Key: value"), on every kind of detail: what the native filter selects
equals a plain loop over the `detail_text` the reader returns for each
event. A filter tree's own `detail` leaf keeps comparing the JSON text."""

from __future__ import annotations

import re
from collections import Counter

import pytest

from column_values import detail_text as text_of_dict
from quarvex_reader import open_log
from quarvex_reader.rules import build_filter
from quarvex_reader.testing import Event, PmlLog
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing import network as net
from quarvex_reader.testing import process as proc
from quarvex_reader.testing import registry as reg
from quarvex_reader.testing.fs_info import DirectoryOp, SetInfo, directory_listing, disposition_info, io_fields, \
    search_filter


def catalogue(pvoid: int) -> list[Event]:
    """One event or more of every kind of detail, texts that look like
    members inside values included."""
    def fs_event(detail: fs.FsDetail) -> Event:
        return detail.event()

    return [
        fs_event(fs.create_file("C:\\new.txt", pvoid=pvoid, disposition=fs.Disposition.CREATE,
                                desired_access=fs.Access.GENERIC_WRITE, open_result=2)),
        fs_event(fs.create_file("C:\\old.txt", pvoid=pvoid, disposition=fs.Disposition.OPEN_IF,
                                share_access=fs.Share.READ)),
        fs_event(fs.read_write(fs.FsOp.READ_FILE, "C:\\a.bin", pvoid=pvoid, offset=0, length=512,
                               priority=fs.Priority.NORMAL)),
        fs_event(fs.read_write(fs.FsOp.READ_FILE, "C:\\a.bin", pvoid=pvoid, offset=4096, length=512)),
        fs_event(fs.read_write(fs.FsOp.WRITE_FILE, "C:\\a.bin", pvoid=pvoid, offset=10, length=0,
                               transferred=7)),
        fs_event(fs.fs_detail(fs.FsOp.DIRECTORY_CONTROL, "C:\\dir", pvoid=pvoid, sub_op=DirectoryOp.QUERY_DIRECTORY,
                              io=io_fields(pvoid, info_class=1), after_path=search_filter("*.txt"),
                              extra=directory_listing(1, ["a.txt", "Offset: 0.txt"]))),
        fs_event(fs.fs_detail(fs.FsOp.SET_INFORMATION_FILE, "C:\\gone.txt", pvoid=pvoid,
                              sub_op=SetInfo.DISPOSITION, after_path=disposition_info(True))),
        fs_event(fs.lock_unlock(path="C:\\lock.db", pvoid=pvoid)),
        Event(**reg.open_key(path="HKLM\\Software")),
        Event(**reg.create_key(path="HKLM\\Software\\New", granted=0xF003F, disposition=1)),
        Event(**reg.query_value(2, path="HKCU\\Run")),
        # A value whose data reads like a member of another detail.
        Event(**reg.set_value(reg.REG_SZ, "Disposition: Create", path="HKCU\\Look")),
        Event(**reg.set_value(reg.REG_DWORD, 0, path="HKCU\\Zero")),
        Event(**reg.enum_value(3, 1, path="HKCU\\Enum")),
        Event(event_class=1, operation=1, details=proc.process_create(4321, "cmd.exe /c Offset: 0",
                                                                      "C:\\Windows\\cmd.exe")),
        Event(event_class=1, operation=7, details=proc.process_start(4, "x.exe", "C:\\", ["A=1", "B=2"])),
        Event(event_class=1, operation=2, details=proc.process_exit(0xC0000005, kernel_time=10**7)),
        Event(event_class=1, operation=3, details=proc.thread_create(99)),
        Event(event_class=1, operation=4, details=proc.thread_exit(user_time=5)),
        Event(event_class=1, operation=5, details=proc.load_image(0x7FF0000, 0x1000, "C:\\x.dll", pvoid=pvoid)),
        Event(event_class=5, operation=2, details=net.network_event(length=1460, params=[("mss", "1460")])),
        Event(event_class=5, operation=3, details=net.network_event(length=0, tcp=False)),
        Event(event_class=4, operation=0, details=net.profiling_sample(user_time=3, working_set=4096)),
        Event(event_class=3, operation=int(fs.FsOp.READ_FILE)),  # no details: the empty text
        Event(event_class=0, operation=0, details=b"\x01\x02"),   # a class without a decoder
    ]


@pytest.fixture(scope="module", params=[8, 4], ids=["64-bit", "32-bit"])
def captured(request, tmp_path_factory):
    """(path, the detail_text of each event in order)."""
    pvoid = request.param
    log = PmlLog(is_64bit=pvoid == 8)
    log.add_process(process_index=0, pid=4, process_name="System")
    for i, ev in enumerate(catalogue(pvoid)):
        ev.process_index = 0
        ev.timestamp = 133_000_000_000_000_000 + i
        log.add_event(ev)
    path = str(log.write(tmp_path_factory.mktemp("detail_text") / "kinds.pml"))
    with open_log(path) as opened:
        texts = [row["detail_text"] for row in opened.read(range(opened.event_count), ["detail_text"])]
    return path, texts


def fold(text: str) -> str:
    """The filter's letter case folding: ASCII letters only."""
    return text.translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"))


RELATIONS = {
    "contains": lambda t, v: v in t,
    "excludes": lambda t, v: v not in t,
    "begins with": lambda t, v: t.startswith(v),
    "ends with": lambda t, v: t.endswith(v),
    "is": lambda t, v: t == v,
    "is not": lambda t, v: t != v,
}

FIXED_VALUES = ["Disposition: Create", "Offset: 0", "Priority: Normal", "offset: 4096, LENGTH: 512", ": ", ", ",
                "n/a", "Delete: True", "*.txt", "Offset: 0.txt", "mss: 1460", "", "no such text"]


def values_from(texts: list[str]) -> list[str]:
    """Values copied from the column as a user would: whole texts, first and
    last members, pieces across a separator, in another letter case."""
    values = set(FIXED_VALUES)
    for text in texts:
        if not text:
            continue
        members = text.split(", ")
        values |= {text, members[0], members[-1], text[len(text) // 3: len(text) // 3 + 9], members[0].upper()}
        if len(members) > 1:
            values.add(members[0][-3:] + ", " + members[1][:4])
    return sorted(values)


def test_every_kind_of_detail_has_its_text(captured):
    _, texts = captured
    assert len(texts) == len(catalogue(8))
    assert texts[-2:] == ["", ""]
    assert all(texts[:-2]), "every decoded kind shows a text"
    # The texts hold what the fixed values are about.
    assert "Disposition: Create" in texts[0] and "Offset: 0, " in texts[2] and "Priority: Normal" in texts[2]


@pytest.mark.parametrize("relation", list(RELATIONS))
def test_rules_select_what_the_shown_text_holds(captured, relation):
    path, texts = captured
    holds = RELATIONS[relation]
    with open_log(path) as log:
        for value in values_from(texts):
            expected = [i for i, t in enumerate(texts) if holds(fold(t), fold(value))]
            for spelling in ("Detail", "details", "detail_text"):
                got = log.filter(build_filter([(spelling, relation, value)]))
                assert got == expected, (spelling, relation, value)


def test_exclude_rules_and_alternatives(captured):
    path, texts = captured
    with open_log(path) as log:
        # Any matching exclude rule drops the event.
        got = log.filter(build_filter(exclude=[("Detail", "contains", "Offset: 0"), ("details", "begins with", "Desired")]))
        assert got == [i for i, t in enumerate(texts) if "Offset: 0" not in t and not t.startswith("Desired")]
        # Include rules on the detail, however spelt, are alternatives.
        got = log.filter(build_filter([("Detail", "contains", "Delete: True"), ("detail_text", "is", "Length: 0")]))
        assert got == [i for i, t in enumerate(texts) if "Delete: True" in t or t == "Length: 0"]


@pytest.mark.parametrize("pattern", [r"^Offset: \d+, Length: 512", r"Disposition: (Create|OpenIf)", r"^$",
                                     r"exit status: \d+, user", r"mss: \d{4}$", r"\.txt"])
def test_patterns_on_the_text_field(captured, pattern):
    path, texts = captured
    with open_log(path) as log:
        got = log.filter(["detail_text", "regex", pattern])
        assert got == [i for i, t in enumerate(texts) if re.search(pattern, t, re.IGNORECASE)]


def test_a_tree_leaf_on_detail_still_sees_the_json(captured):
    path, texts = captured
    with open_log(path) as log:
        json_hits = log.filter(["detail", "regex", '"Offset": "0"'])
        assert json_hits and json_hits == log.filter(["detail_text", "regex", "Offset: 0,"])
        assert log.filter(["detail", "regex", "Offset: 0,"]) == []
        # Under NOT and beside other leaves, each kind is its own text.
        both = log.filter({"AND": [["detail", "regex", '"Length"'], {"NOT": ["detail_text", "regex", "Offset"]}]})
        assert both == [i for i, t in enumerate(texts) if "Length: " in t and "Offset" not in t]


def test_reads_and_counts_give_the_shown_text(captured):
    path, texts = captured
    with open_log(path) as log:
        rows = log.read(range(log.event_count), ["detail", "detail_text"])
        assert [row["detail_text"] for row in rows] == [text_of_dict(row["detail"]) for row in rows]
        assert [row["detail_text"] for row in log.events(fields=["detail_text"], batch_size=7)] == texts
        counted = {row["detail_text"]: row["count"] for row in log.count(["detail_text"])}
        assert counted == Counter(texts)

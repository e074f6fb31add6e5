"""The Sysmon-style view: a crafted capture with a process that starts
another, sets Run key values of each type, creates, overwrites, opens,
deletes and renames files, loads a DLL and connects over TCP; each row's
values compared field by field with the batch read (or with the values the
capture was written with, where the shown detail leaves them out); the
sysmon-jsonl export and the `sysmon` table of quarvex sql."""

from __future__ import annotations

import io
import json
import shutil
import sys

import pytest

from column_values import no_surrogates, timestamp_ns
from event_logs import mixed_log
from quarvex_reader import export, open_log
from quarvex_reader.testing import EC_NETWORK, EC_PROCESS, PmlLog, filetime
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing import fs_info
from quarvex_reader.testing import network as net
from quarvex_reader.testing import process as proc
from quarvex_reader.testing import registry as reg
from test_cli import quarvex

pytest.importorskip("pyarrow")

T = filetime(1_700_000_003)
RUN = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\"
NAME_NOT_FOUND = 0xC0000034
UPDATER = "C:\\Users\\alice\\AppData\\Local\\Temp\\updater.exe"
# (value name, type, data as written, Details as Sysmon writes it)
RUN_VALUES = [
    ("Text", reg.REG_SZ, "C:\\x.exe /run", "C:\\x.exe /run"),
    ("Expand", reg.REG_EXPAND_SZ, "%TEMP%\\a.exe", "%TEMP%\\a.exe"),
    ("Dword", reg.REG_DWORD, 1, "DWORD (0x00000001)"),
    ("DwordHigh", reg.REG_DWORD, 0xDEADBEEF, "DWORD (0xdeadbeef)"),
    ("Qword", reg.REG_QWORD, 0x11_2233_4455, "QWORD (0x00000011-0x22334455)"),
    ("Binary", reg.REG_BINARY, b"\x01\x02\xff", "Binary Data"),
    ("Multi", reg.REG_MULTI_SZ, ["a", "b"], "Binary Data"),
    ("Empty", reg.REG_SZ, None, "(Empty)"),
    ("EmptyDword", reg.REG_DWORD, b"", "(Empty)"),
]


class Capture:
    """The crafted capture and, by event index, the category each event must
    become (None: no row)."""

    def __init__(self, is_64bit: bool) -> None:
        self.log = PmlLog(is_64bit=is_64bit, computer_name="WS-01")
        self.expected: dict[int, str | None] = {}
        self.pvoid = 8 if is_64bit else 4

    def add(self, category, process, **fields) -> int:
        index = self.log.add_event(process_index=process.process_index, timestamp=T + 10 * len(self.log.events),
                                   **fields)
        self.expected[index] = category
        return index

    def add_fs(self, category, process, detail, result=0) -> int:
        index = self.add(category, process, event_class=detail.event(process_index=0).event_class,
                         operation=int(detail.operation), details=detail.details, extra_details=detail.extra,
                         result=result)
        return index


def build(is_64bit: bool) -> Capture:
    c = Capture(is_64bit)
    log = c.log
    explorer = log.add_process(pid=4412, parent_pid=700, process_name="explorer.exe",
                               image_path="C:\\Windows\\explorer.exe", command_line="C:\\Windows\\Explorer.EXE",
                               user="WS-01\\alice", integrity="Medium", start_time=filetime(1_700_000_000))
    updater = log.add_process(pid=7340, parent_pid=4412, process_name="updater.exe", image_path=UPDATER,
                              command_line=f'"{UPDATER}" /silent', user="WS-01\\alice", integrity="High",
                              company="Evil Corp", description="Updater", version="1.2.3",
                              start_time=T)
    # A child whose own events the capture lacks: its creation is the parent's Process Create.
    hidden = log.add_process(pid=9000, parent_pid=7340, process_name="cmd.exe",
                             image_path="C:\\Windows\\System32\\cmd.exe", command_line="cmd /c whoami",
                             user="NT AUTHORITY\\SYSTEM", integrity="System", start_time=T + 500)
    c.updater, c.explorer, c.hidden = updater, explorer, hidden
    c.add(None, explorer, event_class=EC_PROCESS, operation=proc.OP_PROCESS_CREATE,
          details=proc.process_create(7340, updater.command_line, UPDATER))
    c.start = c.add("process_creation", updater, event_class=EC_PROCESS, operation=proc.OP_PROCESS_START,
                    details=proc.process_start(4412, updater.command_line, "C:\\Users\\alice\\", ["A=1"]))
    c.create = c.add("process_creation", updater, event_class=EC_PROCESS, operation=proc.OP_PROCESS_CREATE,
                     details=proc.process_create(9000, hidden.command_line, hidden.image_path))
    c.dll = c.add("image_load", updater, event_class=EC_PROCESS, operation=proc.OP_LOAD_IMAGE,
                  details=proc.load_image(0x7FF0000, 0x1000, "C:\\Users\\alice\\evil.dll", pvoid=c.pvoid))
    c.values = {}
    for name, rtype, data, _ in RUN_VALUES:
        c.values[name] = c.add("registry_set", updater, **reg.set_value(rtype, data, path=RUN + name))
    c.qword_in_extra = c.add("registry_set", updater,
                             **reg.set_value(reg.REG_QWORD, 7 << 32 | 9, path=RUN + "Extra", in_extra=True))
    c.add(None, updater, result=NAME_NOT_FOUND, **reg.set_value(reg.REG_SZ, "x", path=RUN + "Denied"))
    c.key = c.add("registry_add", updater, **reg.create_key(path="HKLM\\Software\\Evil", granted=reg.KEY_ALL_ACCESS,
                                                          disposition=1))
    c.add(None, updater, **reg.create_key(path="HKLM\\Software\\Old", granted=reg.KEY_ALL_ACCESS, disposition=2))
    c.add("registry_delete", updater, **reg.registry_event(reg.OPERATIONS["RegDeleteKey"], path="HKLM\\Software\\Evil"))
    c.add("registry_delete", updater, **reg.registry_event(reg.OPERATIONS["RegDeleteValue"], path=RUN + "Text"))
    c.rename_key = c.add("registry_event", updater, **reg.rename_key("New", path="HKLM\\Software\\Old"))
    c.files = {}
    for name, disposition, result, category in [
        ("created", fs.Disposition.CREATE, fs.OpenResult.CREATED, "file_event"),
        ("overwritten", fs.Disposition.OVERWRITE_IF, fs.OpenResult.OVERWRITTEN, "file_event"),
        ("superseded", fs.Disposition.SUPERSEDE, fs.OpenResult.SUPERSEDED, "file_event"),
        ("opened", fs.Disposition.OPEN, fs.OpenResult.OPENED, "file_access"),
        ("openif", fs.Disposition.OPEN_IF, fs.OpenResult.OPENED, "file_access"),
    ]:
        c.files[name] = c.add_fs(category, updater, fs.create_file(
            f"C:\\Users\\alice\\{name}.txt", pvoid=c.pvoid, disposition=disposition, open_result=result))
    c.add_fs(None, updater, fs.create_file("C:\\missing.txt", pvoid=c.pvoid, disposition=fs.Disposition.OPEN),
             result=NAME_NOT_FOUND)
    c.delete = c.add_fs("file_delete", updater, fs.fs_detail(
        fs.FsOp.SET_INFORMATION_FILE, "C:\\Users\\alice\\created.txt", pvoid=c.pvoid,
        sub_op=fs_info.SetInfo.DISPOSITION, after_path=fs_info.disposition_info(True)))
    c.add_fs(None, updater, fs.fs_detail(
        fs.FsOp.SET_INFORMATION_FILE, "C:\\Users\\alice\\kept.txt", pvoid=c.pvoid,
        sub_op=fs_info.SetInfo.DISPOSITION, after_path=fs_info.disposition_info(False)))
    c.rename = c.add_fs("file_rename", updater, fs.fs_detail(
        fs.FsOp.SET_INFORMATION_FILE, "C:\\Users\\alice\\opened.txt", pvoid=c.pvoid,
        sub_op=fs_info.SetInfo.RENAME, after_path=fs_info.rename_info("renamed.exe", pvoid=c.pvoid)))
    log.add_host(bytes([93, 184, 216, 34]), "example.com")
    log.add_port(443, True, "https")
    c.tcp = c.add("network_connection", updater, event_class=EC_NETWORK, operation=net.NET_OP_CONNECT,
                  details=net.network_event("192.168.1.20", 50123, "93.184.216.34", 443))
    c.add(None, updater, event_class=EC_NETWORK, operation=net.NET_OP_SEND,
          details=net.network_event("192.168.1.20", 50123, "93.184.216.34", 443, length=100))
    c.accept = c.add("network_connection", updater, event_class=EC_NETWORK, operation=net.NET_OP_ACCEPT,
                     details=net.network_event("10.0.0.5", 8080, "10.0.0.9", 51000))
    c.udp = c.add("network_connection", updater, event_class=EC_NETWORK, operation=net.NET_OP_CONNECT,
                  details=net.network_event("::1", 50124, "fe80::1", 53, tcp=False))
    return c


@pytest.fixture(scope="module", params=[True, False], ids=["64-bit", "32-bit"])
def crafted(request, tmp_path_factory):
    c = build(request.param)
    c.path = str(c.log.write(tmp_path_factory.mktemp("sysmon") / "crafted.pml"))
    with open_log(c.path) as log:
        table = log.sysmon()
        c.rows = {row["event_index"]: row for row in table.to_pylist()}
        c.ns = dict(zip(table.column("event_index").to_pylist(), table.column("timestamp").cast("int64").to_pylist()))
        c.read = {row["event_index"]: row for row in log.read(
            range(log.event_count), ["event_index", "timestamp", "pid", "image_path", "user", "operation", "path",
                                     "detail", "command_line", "integrity"])}
    return c


def test_each_event_becomes_the_row_of_its_category(crafted):
    assert {i: r["category"] for i, r in crafted.rows.items()} == \
        {i: cat for i, cat in crafted.expected.items() if cat is not None}
    event_ids = {"process_creation": 1, "network_connection": 3, "image_load": 7, "file_event": 11,
                 "registry_add": 12, "registry_delete": 12, "registry_set": 13, "registry_event": 14,
                 "file_delete": 26, "file_access": None, "file_rename": None}
    for index, row in crafted.rows.items():
        assert row["EventID"] == event_ids[row["category"]]


def test_common_fields_match_the_batch_read(crafted):
    for index, row in crafted.rows.items():
        read = crafted.read[index]
        assert row["UtcTime"] == read["timestamp"][:23].replace("T", " ")
        assert crafted.ns[index] == timestamp_ns(read["timestamp"], 0)
        assert row["Computer"] == "WS-01"
        if index != crafted.create:  # the child's, for a creation seen only in its parent
            assert (row["ProcessId"], row["Image"], row["User"]) == (read["pid"], read["image_path"], read["user"])
    assert list(crafted.rows) == sorted(crafted.rows)


def test_process_creation_from_the_childs_start_and_from_the_parents_create(crafted):
    start, read = crafted.rows[crafted.start], crafted.read[crafted.start]
    assert {k: start[k] for k in ("ProcessId", "Image", "CommandLine", "CurrentDirectory", "User", "IntegrityLevel",
                                  "ParentProcessId", "ParentImage", "ParentCommandLine", "ParentUser",
                                  "Company", "Description", "FileVersion")} == {
        "ProcessId": read["pid"], "Image": read["image_path"], "CommandLine": read["detail"]["Command line"],
        "CurrentDirectory": read["detail"]["Current directory"], "User": read["user"],
        "IntegrityLevel": read["integrity"], "ParentProcessId": read["detail"]["Parent PID"],
        "ParentImage": crafted.explorer.image_path, "ParentCommandLine": crafted.explorer.command_line,
        "ParentUser": crafted.explorer.user, "Company": "Evil Corp", "Description": "Updater",
        "FileVersion": "1.2.3"}
    create, read = crafted.rows[crafted.create], crafted.read[crafted.create]
    hidden = crafted.hidden
    assert {k: create[k] for k in ("ProcessId", "Image", "CommandLine", "User", "IntegrityLevel", "ParentProcessId",
                                   "ParentImage", "ParentCommandLine", "ParentUser", "CurrentDirectory")} == {
        "ProcessId": read["detail"]["PID"], "Image": read["path"], "CommandLine": read["detail"]["Command line"],
        "User": hidden.user, "IntegrityLevel": hidden.integrity, "ParentProcessId": read["pid"],
        "ParentImage": read["image_path"], "ParentCommandLine": read["command_line"], "ParentUser": read["user"],
        "CurrentDirectory": None}


@pytest.mark.parametrize("name,rtype,data,details", RUN_VALUES, ids=[v[0] for v in RUN_VALUES])
def test_registry_set_details_in_sysmons_text(crafted, name, rtype, data, details):
    row, read = crafted.rows[crafted.values[name]], crafted.read[crafted.values[name]]
    assert (row["EventType"], row["TargetObject"], row["Details"]) == ("SetValue", read["path"], details)
    assert read["path"] == RUN + name


def test_a_qword_kept_in_the_extra_data(crafted):
    assert crafted.rows[crafted.qword_in_extra]["Details"] == "QWORD (0x00000007-0x00000009)"


def test_registry_keys(crafted):
    rows = crafted.rows
    types = {i: rows[i]["EventType"] for i in rows if rows[i]["category"].startswith("registry_")}
    assert sorted(set(types.values())) == ["CreateKey", "DeleteKey", "DeleteValue", "RenameKey", "SetValue"]
    for index in types:
        assert rows[index]["TargetObject"] == crafted.read[index]["path"]
        assert rows[index]["EventType"] == crafted.read[index]["operation"][len("Reg"):]
    renamed = rows[crafted.rename_key]
    assert renamed["NewName"] == "HKLM\\Software\\" + crafted.read[crafted.rename_key]["detail"]["New Name"]


def test_the_current_users_hive_under_a_known_sid(crafted):
    sid = "S-1-5-21-1004336348-1177238915-682003330-1001"
    with open_log(crafted.path) as log:
        rows = {r["event_index"]: r for r in log.sysmon(user_sids={"ws-01\\ALICE": sid}).to_pylist()}
        other = log.sysmon(user_sids={"WS-01\\bob": sid}).column("TargetObject").to_pylist()
    index = crafted.values["Text"]
    assert rows[index]["TargetObject"] == f"HKU\\{sid}\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Text"
    assert rows[crafted.key]["TargetObject"] == "HKLM\\Software\\Evil"
    assert RUN + "Text" in other


@pytest.mark.parametrize("user_sids,error", [
    (["S-1-5-18"], TypeError), ({"WS-01\\alice": 1001}, TypeError), ({"WS-01\\alice": "alice"}, ValueError)])
def test_bad_user_sids_are_refused(crafted, user_sids, error):
    with open_log(crafted.path) as log, pytest.raises(error, match="user_sids"):
        log.sysmon(user_sids=user_sids)


def test_file_events(crafted):
    for name, index in crafted.files.items():
        assert crafted.rows[index]["TargetFilename"] == crafted.read[index]["path"] == f"C:\\Users\\alice\\{name}.txt"
        assert crafted.rows[index]["Image"] == UPDATER
    assert crafted.rows[crafted.delete]["TargetFilename"] == crafted.read[crafted.delete]["path"]
    rename, read = crafted.rows[crafted.rename], crafted.read[crafted.rename]
    assert (rename["SourceFilename"], rename["TargetFilename"]) == (read["path"], read["detail"]["FileName"])
    assert rename["TargetFilename"].endswith("renamed.exe")


def test_image_load(crafted):
    row = crafted.rows[crafted.dll]
    assert (row["ImageLoaded"], row["Image"]) == (crafted.read[crafted.dll]["path"], UPDATER)
    assert row["ImageLoaded"] == "C:\\Users\\alice\\evil.dll"


def test_network_connections(crafted):
    fields = ("Protocol", "Initiated", "SourceIp", "SourcePort", "SourceIsIpv6", "DestinationIp", "DestinationPort",
              "DestinationHostname", "DestinationPortName", "DestinationIsIpv6")
    got = {index: tuple(crafted.rows[index][f] for f in fields) for index in (crafted.tcp, crafted.accept, crafted.udp)}
    # The capture shows the resolved name and port name; the address comes from its hosts table.
    assert crafted.read[crafted.tcp]["path"] == "192.168.1.20:50123 -> example.com:https"
    assert got == {
        crafted.tcp: ("tcp", "true", "192.168.1.20", 50123, "false", "93.184.216.34", 443, "example.com", "https",
                      "false"),
        crafted.accept: ("tcp", "false", "10.0.0.5", 8080, "false", "10.0.0.9", 51000, None, None, "false"),
        crafted.udp: ("udp", "true", "::1", 50124, "true", "fe80::1", 53, None, None, "true"),
    }


def test_selection_narrows_the_view(crafted):
    with open_log(crafted.path) as log:
        chosen = log.sysmon(where=["operation", "regex", "^Reg"])
        some = log.sysmon(indices=[crafted.tcp, crafted.dll, crafted.start - 1])
        both = log.sysmon(indices=[crafted.start - 1, crafted.start])
    assert set(chosen.column("category").to_pylist()) == {"registry_set", "registry_add", "registry_delete",
                                                          "registry_event"}
    assert chosen.column("event_index").to_pylist() == sorted(i for i, r in crafted.rows.items()
                                                              if r["category"].startswith("registry_"))
    # Without the child's own Process Start among the chosen events, its
    # parent's Process Create stands for the creation; with it, the start does.
    assert some.column("event_index").to_pylist() == [crafted.start - 1, crafted.dll, crafted.tcp]
    creation = some.to_pylist()[0]
    assert (creation["category"], creation["ProcessId"], creation["Image"], creation["ParentProcessId"]) == \
        ("process_creation", 7340, UPDATER, 4412)
    assert both.column("event_index").to_pylist() == [crafted.start]


def test_chunks_give_the_same_view(crafted):
    with open_log(crafted.path) as log:
        assert log.sysmon(chunk_size=3).to_pylist() == log.sysmon().to_pylist()


def test_categories_on_a_varied_capture(write_log):
    """Every event of a random capture, classified here from the batch
    read, against the view."""
    path = write_log(mixed_log(71, n_events=400))
    with open_log(path) as log:
        rows = log.read(range(log.event_count), ["event_index", "operation", "result", "detail", "path"])
        view = {r["event_index"]: r for r in log.sysmon().to_pylist()}
    expected = {}
    for row in rows:
        op, ok, detail = row["operation"], row["result"] == "SUCCESS", row["detail"]
        if not ok:
            continue
        if op == "CreateFile":
            created = detail.get("OpenResult") in ("Created", "Overwritten", "Superseded")
            expected[row["event_index"]] = "file_event" if created else "file_access"
        elif op in ("RegSetValue",):
            expected[row["event_index"]] = "registry_set"
        elif op in ("TCP Connect", "UDP Connect", "TCP Accept", "TCP Reconnect"):
            expected[row["event_index"]] = "network_connection"
        elif op == "Process Create":
            expected[row["event_index"]] = "process_creation"
        elif op == "Load Image":
            expected[row["event_index"]] = "image_load"
    assert {i: r["category"] for i, r in view.items()} == expected
    assert expected  # the capture has events of these kinds
    for index, row in view.items():
        if row["category"] in ("file_event", "file_access"):
            assert row["TargetFilename"] == no_surrogates(rows[index]["path"])


def test_sysmon_jsonl_export(crafted, tmp_path):
    out = io.BytesIO()
    with open_log(crafted.path) as log:
        result = export.write_export(log, out, "sysmon-jsonl", chunk_size=4)
        with pytest.raises(ValueError, match="fields"):
            export.write_export(log, io.BytesIO(), "sysmon-jsonl", fields=["pid"])
    lines = [json.loads(line) for line in out.getvalue().decode("utf-8").splitlines()]
    assert result.rows == len(lines) == len(crafted.rows)
    for line in lines:
        row = crafted.rows[line["event_index"]]
        assert line == {k: v for k, v in row.items() if v is not None and k != "timestamp"}


def test_console_script(crafted, tmp_path):
    done = quarvex("sql", crafted.path, "SELECT event_index, TargetObject, Details FROM sysmon "
                                        "WHERE category = 'registry_set' ORDER BY event_index", "-f", "jsonl")
    assert done.returncode == 0, done.stderr
    got = [json.loads(line) for line in done.stdout.splitlines()]
    assert got == [{"event_index": i, "TargetObject": r["TargetObject"], "Details": r["Details"]}
                   for i, r in sorted(crafted.rows.items()) if r["category"] == "registry_set"]
    out = tmp_path / "s.jsonl"
    done = quarvex("export", crafted.path, "-o", out, "-f", "sysmon-jsonl", "--include", "operation", "is",
                   "Load Image")
    assert done.returncode == 0, done.stderr
    assert [json.loads(line)["ImageLoaded"] for line in out.read_text(encoding="utf-8").splitlines()] == \
        ["C:\\Users\\alice\\evil.dll"]
    refused = quarvex("export", crafted.path, "-o", out, "-f", "sysmon-jsonl", "--fields", "pid")
    assert refused.returncode == 2 and len(refused.stderr.strip().splitlines()) == 1


def test_user_sids_on_the_command_line(crafted, tmp_path):
    sid = "S-1-5-21-1-2-3-1001"
    expected = f"HKU\\{sid}\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Text"
    out = tmp_path / "s.jsonl"
    done = quarvex("export", crafted.path, "-o", out, "-f", "sysmon-jsonl", "--user-sid", f"WS-01\\alice={sid}")
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()]
    assert expected in [line.get("TargetObject") for line in lines]
    copy = tmp_path / "copy.pml"
    shutil.copy(crafted.path, copy)
    done = quarvex("sql", crafted.path, copy, "--user-sid", f"WS-01\\alice={sid}", "-f", "jsonl",
                   "SELECT capture, TargetObject FROM sysmon WHERE event_index = " + str(crafted.values["Text"])
                   + " ORDER BY capture")
    assert done.returncode == 0, done.stderr
    assert [json.loads(line) for line in done.stdout.splitlines()] == \
        sorted([{"capture": path, "TargetObject": expected} for path in (crafted.path, str(copy))],
               key=lambda row: row["capture"])


@pytest.mark.parametrize("args", [
    ["export", "{log}", "-o", "{out}", "-f", "sysmon-jsonl", "--user-sid", "alice"],
    ["export", "{log}", "-o", "{out}", "-f", "sysmon-jsonl", "--user-sid", "alice=1001"],
    ["export", "{log}", "-o", "{out}", "-f", "jsonl", "--user-sid", "alice=S-1-5-18"],
    ["sql", "{log}", "SELECT 1", "--user-sid", "=S-1-5-18"],
])
def test_bad_user_sid_options_are_one_line(crafted, tmp_path, args):
    done = quarvex(*[a.format(log=crafted.path, out=tmp_path / "x.jsonl") for a in args])
    assert done.returncode == 2 and "--user-sid" in done.stderr
    assert len(done.stderr.strip().splitlines()) == 1 and "Traceback" not in done.stderr
    assert not (tmp_path / "x.jsonl").exists()


@pytest.mark.parametrize("query,named", [
    ("SELECT * FROM sysmon", True), ("select Image from SYSMON s join events e using (event_index)", True),
    ("SELECT count(*) FROM events", False), ("SELECT 'sysmon_like' AS x, sysmon_x FROM events", False),
])
def test_the_sysmon_table_is_built_only_when_named(query, named):
    from quarvex_reader.cli.sql import names_sysmon
    assert names_sysmon(query) is named


def test_without_pyarrow_the_error_names_the_extra(crafted, monkeypatch):
    for name in [m for m in sys.modules if m == "pyarrow" or m.startswith("pyarrow.")]:
        monkeypatch.setitem(sys.modules, name, None)
    with open_log(crafted.path) as log, pytest.raises(ImportError, match=r"quarvex_reader\[arrow\]"):
        log.sysmon()

"""The behaviour report (Log.report, quarvex report, quarvex summary xref)
against answers worked out from Log.read on crafted captures: what each
process created, wrote, read, deleted, renamed, set, started, loaded and
sent, each item once with its first time and count; the cross references
between processes with the elevation flag; noise lists; the pages' escaping;
damaged events."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import warnings
from collections import defaultdict
from pathlib import Path

import pytest

from quarvex_reader import open_log
from quarvex_reader.log import QuarvexDamagedEventsWarning
from quarvex_reader.process_tree import build_process_tree
from quarvex_reader.report import integrity_rank, to_html, to_markdown
from quarvex_reader.testing import EC_PROCESS, Event, PmlLog
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing import process as proc
from report_logs import DROPPER, EXPLORER, RUN_KEY, T0, chain_log, random_report_log

QUARVEX = str(Path(sys.executable).with_name("quarvex"))

READ_FIELDS = ["process_index", "event_class", "operation", "result", "path", "detail", "timestamp"]
RENAMES = ("SetRenameInformationFile", "SetRenameInformationEx", "SetRenameInformationExBypassAccessCheck")


def quarvex(*args, env=None):
    return subprocess.run([QUARVEX, *map(str, args)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, COLUMNS="200", **(env or {})))


# -- the answer from batch reads ---------------------------------------------------

def categories_of(row):
    """(category, identity, extra) of every report list one event counts in,
    decided from the texts the batch read shows."""
    if row["result"] != "SUCCESS":
        return []
    op, path, d = row["operation"], row["path"], row["detail"]
    out = []
    if row["event_class"] == "File System":
        if op == "CreateFile":
            result, disposition = d.get("OpenResult"), d.get("Disposition")
            if result == "Created" or (result is None and disposition == "Create"):
                out.append(("files.created", (path,), None))
            elif result in ("Superseded", "Overwritten") or (
                    result is None and disposition in ("Supersede", "Overwrite", "OverwriteIf")):
                out.append(("files.written", (path,), None))
            if "Delete On Close" in d.get("Options", ""):
                out.append(("files.deleted", (path,), None))
        elif op in ("ReadFile", "ReadFile2"):
            out.append(("files.read", (path,), None))
        elif op in ("WriteFile", "WriteFile2"):
            out.append(("files.written", (path,), None))
        elif op.startswith("SetDisposition") and d.get("Delete") == "True":
            out.append(("files.deleted", (path,), None))
        elif op in RENAMES:
            out.append(("files.renamed", (path, d.get("FileName", "")), None))
    elif row["event_class"] == "Registry":
        if op == "RegCreateKey" and d.get("Disposition") == "REG_CREATED_NEW_KEY":
            out.append(("registry.created", (path,), None))
        elif op == "RegSetValue":
            out.append(("registry.set", (path,), (d.get("Type"), d.get("Data"))))
        elif op in ("RegDeleteKey", "RegDeleteValue"):
            out.append(("registry.deleted", (path,), None))
        elif op in ("RegQueryValue", "RegEnumValue", "RegQueryMultipleValueKey"):
            out.append(("registry.read", (path,), None))
    elif row["event_class"] == "Process":
        if op == "Process Create":
            out.append(("started", (d.get("PID"), path, d.get("Command line")), None))
        elif op == "Load Image":
            out.append(("images", (path,), None))
    elif row["event_class"] == "Network":
        length = int(d.get("Length", 0)) if op.endswith(("Send", "Receive")) else 0
        out.append(("network", (path, op), length))
    return out


def expected_items(rows):
    """{process_index: {category: {identity: [first time, count, extra]}}};
    extra: summed bytes (network) or the last (type, data) set."""
    out = defaultdict(lambda: defaultdict(dict))
    for row in rows:
        for category, identity, extra in categories_of(row):
            slot = out[row["process_index"]][category].get(identity)
            if slot is None:
                out[row["process_index"]][category][identity] = [row["timestamp"], 1, extra]
                continue
            slot[0] = min(slot[0], row["timestamp"])
            slot[1] += 1
            slot[2] = slot[2] + extra if category == "network" else extra
    return out


def shown_items(report):
    """The report in the shape of expected_items."""
    out = defaultdict(lambda: defaultdict(dict))
    for entry in report["processes"]:
        lists = {"started": entry["started"], "network": entry["network"], "images": entry["images"]}
        lists.update({f"files.{k}": v for k, v in entry["files"].items()})
        lists.update({f"registry.{k}": v for k, v in entry["registry"].items()})
        for category, items in lists.items():
            assert [i["first_time"] for i in items] == sorted(i["first_time"] for i in items), category
            for i in items:
                if category == "files.renamed":
                    identity, extra = (i["from"], i["to"]), None
                elif category == "started":
                    identity, extra = (i["pid"], i["image_path"], i["command_line"]), None
                elif category == "network":
                    identity, extra = (i["endpoint"], i["operation"]), i["bytes"]
                elif category == "registry.set":
                    identity, extra = (i["path"],), (i["type"], i["data"])
                else:
                    identity, extra = (i["path"],), None
                assert identity not in out[entry["process_index"]][category], "an item appears twice"
                out[entry["process_index"]][category][identity] = [i["first_time"], i["count"], extra]
    return out


def as_plain(items):
    return {pi: {c: v for c, v in cats.items() if v} for pi, cats in items.items() if any(cats.values())}


UNKNOWN_LAST = 99  # an unknown integrity level ranks after every known one


def expected_cross_references(rows, processes):
    """{(path as the use shows it, writer pid, user pid, use): first write}
    and, per key, the times of the uses at or after that write. Per path,
    user and use one writer: of the others that wrote the file before a
    use, the lowest integrity level (unknown last), then the earliest."""
    writes, uses = defaultdict(list), defaultdict(list)
    for row in rows:
        for category, identity, _ in categories_of(row):
            if category in ("files.created", "files.written"):
                writes[identity[0].lower()].append((row["process_index"], row["timestamp"]))
            elif category == "files.renamed" and identity[1]:
                writes[identity[1].lower()].append((row["process_index"], row["timestamp"]))
            elif category in ("files.read", "images", "started"):
                path = identity[1] if category == "started" else identity[0]
                use = {"files.read": "read", "images": "loaded", "started": "started"}[category]
                uses[(row["process_index"], path, use)].append(row["timestamp"])
    pid = {p["process_index"]: p["pid"] for p in processes}
    rank = {p["process_index"]: integrity_rank(p["integrity"]) for p in processes}
    first_write = {}
    for lowered, ws in writes.items():
        for pi, t in ws:
            first_write[(lowered, pi)] = min(t, first_write.get((lowered, pi), t))
    out, use_times = {}, {}
    for (user, path, use), times in uses.items():
        writers = [(UNKNOWN_LAST if rank.get(writer) is None else rank[writer], t_write, writer)
                   for (lowered, writer), t_write in first_write.items()
                   if lowered == path.lower() and writer != user and t_write <= max(times)]
        if writers:
            _, t_write, writer = min(writers)
            key = (path, pid.get(writer), pid.get(user), use)
            out[key] = t_write
            use_times[key] = {t for t in times if t >= t_write}
    return out, use_times


# -- crafted captures ----------------------------------------------------------------

@pytest.fixture(scope="module")
def chain(tmp_path_factory):
    path = tmp_path_factory.mktemp("report") / "chain.pml"
    chain_log().write(path)
    with open_log(path) as log:
        return path, log.report(), log.read(range(log.event_count), READ_FIELDS), log.processes()


@pytest.mark.parametrize("seed,is_64bit", [(1, True), (2, False), (3, True)])
def test_items_match_batch_reads_on_random_captures(tmp_path, seed, is_64bit):
    path = random_report_log(seed, is_64bit).write(tmp_path / "r.pml")
    with open_log(path) as log:
        rows = log.read(range(log.event_count), READ_FIELDS)
        report = log.report()
        processes = log.processes()
    assert as_plain(shown_items(report)) == as_plain(expected_items(rows))
    expected, use_times = expected_cross_references(rows, processes)
    shown = {(x["path"], x["writer_pid"], x["user_pid"], x["use"]): x for x in report["cross_references"]}
    assert len(shown) == len(report["cross_references"])
    assert {k: x["first_write"] for k, x in shown.items()} == expected
    integrity = {p["pid"]: p["integrity"] for p in processes}
    for key, x in shown.items():
        assert x["first_use"] in use_times[key]
        low, high = integrity_rank(integrity.get(x["writer_pid"])), integrity_rank(integrity.get(x["user_pid"]))
        assert x["elevation"] == (low is not None and high is not None and high > low)
    # every process of the table has an entry, and only the orphan is missing from it
    assert {e["pid"] for e in report["processes"]} >= {p["pid"] for p in processes}


def test_chain_matches_batch_reads(chain):
    _, report, rows, _ = chain
    assert as_plain(shown_items(report)) == as_plain(expected_items(rows))


def test_chain_what_the_dropper_did(chain):
    _, report, _, _ = chain
    dropper = next(e for e in report["processes"] if e["process_index"] == DROPPER)
    paths = {k: [i["path"] for i in v] for k, v in dropper["files"].items() if k != "renamed"}
    assert paths == {
        "created": ["C:\\Temp\\payload.tmp", "C:\\Temp\\evil.dll", "C:\\Temp\\scratch.tmp"],
        "written": ["C:\\Temp\\payload.tmp", "C:\\Temp\\evil.dll", "C:\\Temp\\config.ini"],
        "read": ["C:\\Windows\\win.ini"],
        "deleted": ["C:\\Temp\\scratch.tmp", "C:\\Temp\\old.log", "C:\\Temp\\old2.log"],
    }
    assert [(i["from"], i["to"]) for i in dropper["files"]["renamed"]] == [
        ("C:\\Temp\\payload.tmp", "C:\\Temp\\payload.exe")]  # the relative target resolved
    assert dropper["files"]["written"][0]["count"] == 2
    run = dropper["registry"]["set"]
    assert [(s["path"], s["type"], s["data"], s["count"]) for s in run] == [
        (RUN_KEY, "REG_SZ", "C:\\Temp\\payload.exe", 2)]  # the last data set
    assert [i["path"] for i in dropper["registry"]["created"]] == ["HKCU\\Software\\Evil"]
    assert [i["path"] for i in dropper["registry"]["read"]] == ["HKLM\\Software\\Microsoft\\Windows NT\\ProductName"]
    assert [(s["pid"], s["image_path"], s["command_line"]) for s in dropper["started"]] == [
        (4100, "C:\\Windows\\System32\\cmd.exe", "cmd.exe /c whoami")]
    assert [(n["operation"], n["bytes"], n["count"]) for n in dropper["network"]] == [
        ("TCP Send", 250, 2), ("TCP Receive", 50, 1)]
    assert dropper["network"][0]["endpoint"] == "10.0.0.5:50000 -> example.com:https"


def test_chain_cross_references_flag_elevation(chain):
    _, report, _, _ = chain
    got = [(x["path"], x["writer_pid"], x["user_pid"], x["use"], x["writer_integrity"], x["user_integrity"],
            x["elevation"]) for x in report["cross_references"]]
    assert got == [
        ("C:\\Temp\\payload.exe", 2000, 3000, "started", "Medium", "High", True),
        ("C:\\Temp\\evil.dll", 2000, 4000, "loaded", "Medium", "High", True),
        # another spelling of the renamed file's name, read at the writer's own level
        ("C:\\TEMP\\PAYLOAD.EXE", 2000, 1000, "read", "Medium", "Medium", False),
    ]
    # explorer's read of evil.dll came before anyone wrote it: no cross reference
    assert not any(x["user_pid"] == 1000 and x["path"].endswith("evil.dll") for x in report["cross_references"])


def test_a_shared_file_gives_one_cross_reference_per_use(tmp_path):
    # Four processes write and read one log file, and a fifth loads it: one
    # cross reference per user and use (not one per pair of processes),
    # naming the lowest-level writer that came before, the earliest among
    # equals.
    shared = "C:\\Logs\\shared.log"
    log = PmlLog()
    levels = {1: "High", 2: "Medium", 3: "Medium", 4: "System", 5: "High"}
    for pi, level in levels.items():
        log.add_process(process_index=pi, pid=pi * 100, process_name=f"p{pi}.exe", integrity=level)
    write = fs.read_write(fs.FsOp.WRITE_FILE, shared, length=8).event
    read = fs.read_write(fs.FsOp.READ_FILE, shared, length=8).event
    load = lambda: Event(event_class=EC_PROCESS, operation=proc.OP_LOAD_IMAGE,  # noqa: E731
                         details=proc.load_image(0x10000, 0x1000, shared))
    steps = [(1, write), (4, read), (3, write), (2, write), (5, load), (1, read), (2, read), (3, read),
             (4, write), (3, read)]
    for k, (pi, make) in enumerate(steps):
        event = make()
        event.process_index, event.timestamp, event.tid, event.result = pi, T0 + 10 * k, 1, 0
        log.add_event(event)
    with open_log(log.write(tmp_path / "shared.pml")) as opened:
        got = [(x["user_pid"], x["use"], x["writer_pid"], x["elevation"]) for x in opened.report()["cross_references"]]
    assert got == [
        (400, "read", 100, True),    # only p1 had written: High, read at System
        (500, "loaded", 300, True),  # p3 and p2 (Medium) wrote before; p3 first
        (100, "read", 300, True),
        (200, "read", 300, False),
        (300, "read", 200, False),   # not its own write
    ]


def test_schema_keys(chain):
    _, report, _, _ = chain
    assert list(report) == ["processes", "cross_references", "damaged_events"]
    item = ["path", "first_time", "count"]
    for entry in report["processes"]:
        assert list(entry) == ["process_index", "pid", "process_name", "image_path", "command_line", "parent_pid",
                               "user", "integrity", "start_time", "started", "files", "registry", "network",
                               "images"]
        assert list(entry["files"]) == ["created", "written", "read", "deleted", "renamed"]
        assert list(entry["registry"]) == ["created", "set", "deleted", "read"]
        for name in ("created", "written", "read", "deleted"):
            assert all(list(i) == item for i in entry["files"][name])
        assert all(list(i) == ["from", "to", "first_time", "count"] for i in entry["files"]["renamed"])
        assert all(list(i) == ["path", "type", "data", "first_time", "count"] for i in entry["registry"]["set"])
        assert all(list(i) == ["pid", "image_path", "command_line", "first_time", "count"] for i in entry["started"])
        assert all(list(i) == ["endpoint", "operation", "bytes", "first_time", "count"] for i in entry["network"])
        assert all(list(i) == item for i in entry["images"])
    for x in report["cross_references"]:
        assert list(x) == ["path", "writer_pid", "writer", "writer_integrity", "first_write", "user_pid", "user",
                           "user_integrity", "use", "first_use", "elevation"]
    json.dumps(report)  # plain JSON values only


def test_processes_in_tree_order_with_the_orphan_last(chain):
    path, report, _, processes = chain
    with open_log(path) as log:
        roots = log.process_tree()
    assert [n.process_index for n in roots] == [n.process_index for n in build_process_tree(processes)]
    walked = [node.process_index for root in roots for _, node in root.walk()]
    assert [e["process_index"] for e in report["processes"]] == walked + [99]
    orphan = report["processes"][-1]
    assert orphan["pid"] is None and [i["path"] for i in orphan["files"]["written"]] == ["C:\\Temp\\orphan.txt"]


def test_where_limits_the_events(chain):
    path, _, _, _ = chain
    with open_log(path) as log:
        report = log.report(where=["process_name", "regex", "^explorer"])
    active = [e["process_index"] for e in report["processes"] if as_plain(shown_items({"processes": [e]}))]
    assert active == [EXPLORER]
    assert report["cross_references"] == []  # the writer's events were not selected


class HideFiles:
    def __init__(self, *hidden):
        self.hidden = {("file", h) for h in hidden}
        self.asked = set()

    def hides(self, kind, value):
        self.asked.add(kind)
        return (kind, value) in self.hidden


def test_noise_drops_items_and_their_cross_references(chain):
    path, report, _, _ = chain
    noise = HideFiles("C:\\Temp\\payload.exe")
    with open_log(path) as log:
        quiet = log.report(noise=noise)
    dropper = next(e for e in quiet["processes"] if e["process_index"] == DROPPER)
    assert dropper["files"]["renamed"] == []  # its target is hidden
    assert {"file", "registry", "process", "network", "image"} <= noise.asked
    # nobody wrote payload.exe any more: the start and the read of it are no cross references
    assert [x["path"] for x in quiet["cross_references"]] == ["C:\\Temp\\evil.dll"]
    assert len(report["cross_references"]) == 3


@pytest.mark.parametrize("noise", [object(), "default"])
def test_noise_must_be_a_noise_list(chain, noise):
    path, _, _, _ = chain
    with open_log(path) as log, pytest.raises(TypeError, match="noise"):
        log.report(noise=noise)


# -- pages ------------------------------------------------------------------------

def test_pages_escape_hostile_names(chain):
    _, report, _, _ = chain
    page = to_html(report, title="<script>t</script>")
    assert "<script" not in page.lower()
    assert "&lt;script&gt;alert(1)&lt;/script&gt;.exe" in page
    assert "&lt;img src=x onerror=alert(2)&gt;.txt" in page
    assert "&amp;amp;" in page  # an entity in a name stays text
    assert "<details" in page
    assert not re.search(r"<[^>]*\s(src|href)\s*=", page, re.I) and "<link" not in page  # no external assets
    md = to_markdown(report)
    assert "<script" not in md.lower() and "<img" not in md.lower()
    assert "<details>" in md and "alert(1)" in md


# -- damaged events --------------------------------------------------------------------

def test_damaged_event_warns(tmp_path):
    built = chain_log().build()
    built.set_offset_entry(1, offset=len(bytes(built)) + 10_000)
    path = built.write(tmp_path / "damaged.pml")
    with open_log(path) as log, pytest.warns(QuarvexDamagedEventsWarning, match="1 damaged event") as caught:
        report = log.report()
    assert caught[0].message.damaged == 1 and report["damaged_events"] == 1
    done = quarvex("report", path)
    assert done.returncode == 0
    assert "quarvex: warning: 1 damaged event could not be read" in done.stderr
    assert json.loads(done.stdout)["damaged_events"] == 1


# -- the command line ----------------------------------------------------------------

def test_cli_json_is_the_api_report(chain, tmp_path):
    path, report, _, _ = chain
    done = quarvex("report", path, "--noise", "none")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == report
    out = tmp_path / "r.html"
    done = quarvex("report", path, "-f", "html", "--noise", "none", "-o", out)
    assert done.returncode == 0 and done.stdout == ""
    assert out.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    done = quarvex("report", path, "-f", "md", "--noise", "none", "--include", "Process Name", "is", "svc.exe")
    assert "svc.exe (3000)" in done.stdout and "Files written" not in done.stdout


def test_cli_summary_xref(chain):
    path, report, _, _ = chain
    done = quarvex("summary", "xref", path, "-f", "jsonl")
    assert done.returncode == 0, done.stderr
    assert [json.loads(line) for line in done.stdout.splitlines()] == report["cross_references"]


@pytest.mark.parametrize("args,message", [
    (["-f", "pdf"], "'pdf' is not one of"),
    (["--noise", "/nonexistent/noise.txt"], "--noise /nonexistent/noise.txt"),
    (["-o", "/nonexistent/dir/r.json", "--noise", "none"], "/nonexistent/dir/r.json"),
    (["-o", "{log}"], "is the capture being read"),
])
def test_cli_user_errors_are_one_line(chain, args, message):
    path, _, _, _ = chain
    done = quarvex("report", path, *(a.format(log=path) for a in args))
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and message in done.stderr and "Traceback" not in done.stderr
    assert path.stat().st_size > 0 and open_log(path).close() is None  # the capture is untouched


def test_cli_noise_file_through_the_noise_module(chain, tmp_path, monkeypatch):
    """--noise FILE hands the file to noise.load_noise and drops what it hides."""
    import types

    from click.testing import CliRunner

    from quarvex_reader.cli.main import cli

    path, _, _, _ = chain
    seen = []

    def load_noise(choice):
        seen.append(choice)
        return HideFiles("C:\\Temp\\evil.dll")

    monkeypatch.setitem(sys.modules, "quarvex_reader.noise", types.SimpleNamespace(load_noise=load_noise))
    result = CliRunner().invoke(cli, ["report", str(path), "--noise", str(tmp_path / "n.txt")])
    assert result.exit_code == 0, result.output
    assert seen == [str(tmp_path / "n.txt")]
    dropper = next(e for e in json.loads(result.output)["processes"] if e["process_index"] == DROPPER)
    assert [i["path"] for i in dropper["files"]["written"]] == ["C:\\Temp\\payload.tmp", "C:\\Temp\\config.ini"]


def test_viewer_report_route(chain):
    pytest.importorskip("starlette")
    from starlette.testclient import TestClient

    from quarvex_reader.viewer import api
    from quarvex_reader.viewer.app import TOKEN_HEADER, create_app

    path, report, _, _ = chain
    token = "report-token-0123456789"
    with open_log(path) as log, TestClient(create_app(api.Capture(log, "chain.pml"), token, 8765),
                                           base_url="http://127.0.0.1:8765",
                                           headers={TOKEN_HEADER: token}) as client:
        whole = client.get("/api/report")
        assert whole.status_code == 200 and whole.json() == report
        only = {"include": [["Process Name", "is", "svc.exe"]], "exclude": []}
        part = client.get("/api/report", params={"filter": json.dumps(only)}).json()
        assert [e["pid"] for e in part["processes"] if e["started"]] == [3000]
        assert part["cross_references"] == []
        assert client.get("/api/report", params={"filter": "{"}).status_code == 400
        assert anonymous_status(create_app(api.Capture(log), token, 8765)) == 403


def anonymous_status(app):
    from starlette.testclient import TestClient

    with TestClient(app, base_url="http://127.0.0.1:8765") as c:
        return c.get("/api/report").status_code


@pytest.mark.parametrize("enabled", [True, False])
def test_the_cyclic_collector_is_left_as_it_was(chain, enabled):
    import gc

    path, report, _, _ = chain
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        with open_log(path) as log:
            assert log.report() == report
        assert gc.isenabled() == enabled
    finally:
        (gc.enable if was else gc.disable)()

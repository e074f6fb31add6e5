"""Comparing captures (quarvex_reader.diff, Log.diff) and noise lists: two
runs of the same programs differ only by what really changed, noise hides
churn but never a persistence or execution location."""

import pytest

from diff_logs import EXPECTED_ONLY_IN_FIRST, EXPECTED_ONLY_IN_SECOND, RUN_KEY, run_log
from diff_scan_items import capture_items_by_scans
from report_logs import random_report_log
from quarvex_reader import diff, open_log
from quarvex_reader.log import QuarvexDamagedEventsWarning
from quarvex_reader.noise import NoiseFileError, NoiseList, load_noise, parse_rules
from quarvex_reader.testing import Event, PmlLog, filetime
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing import network as net
from quarvex_reader.testing import process as proc
from quarvex_reader.testing import registry as reg
from quarvex_reader.testing.details import ipv4
from quarvex_reader.testing.fs_info import SetInfo, disposition_ex_info, disposition_info, rename_info


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("runs")
    return {name: str(run_log(name).write(folder / f"{name}.pml")) for name in ("baseline", "suspect")}


def full(expected):
    return {c: expected.get(c, []) for c in diff.CATEGORIES}


def test_diff_reports_exactly_the_real_differences(runs):
    with open_log(runs["baseline"]) as a, open_log(runs["suspect"]) as b:
        result = a.diff(b)
        assert result == {"first": runs["baseline"], "second": runs["suspect"],
                          "only_in_first": full(EXPECTED_ONLY_IN_FIRST),
                          "only_in_second": full(EXPECTED_ONLY_IN_SECOND)}
        # The other way round, the sides swap.
        back = diff.diff(b, a)
        assert back["only_in_first"] == result["only_in_second"]
        assert back["only_in_second"] == result["only_in_first"]


def test_capture_items_of_one_run(runs):
    with open_log(runs["baseline"]) as a:
        items = diff.capture_items(a, "none")
    assert items["files_renamed"] == {"C:\\Users\\<user>\\Documents\\report.tmp -> "
                                      "C:\\Users\\<user>\\Documents\\report.docx"}
    assert items["files_deleted"] == {"C:\\Users\\<user>\\AppData\\Local\\Temp\\~DF#.tmp"}
    assert items["registry_created"] == {"HKU\\<SID>_Classes\\Local Settings\\Software\\{GUID}"}
    assert "HKLM\\Software\\Vendor\\LastRun = REG_SZ <time>" in items["registry_set"]
    assert items["images"] == {"C:\\Windows\\System32\\ntdll.dll"}
    assert items["network"] == {"TCP example.com:https"}
    # The CreateFile that was refused created nothing.
    assert not any("never.txt" in i for i in items["files_created"])


def test_without_noise_the_churn_shows(runs):
    with open_log(runs["baseline"]) as a, open_log(runs["suspect"]) as b:
        second = a.diff(b, noise="none")["only_in_second"]
    churn = {
        "processes": "C:\\Windows\\System32\\SearchIndexer.exe | C:\\Windows\\system32\\SearchIndexer.exe /Embedding",
        "files_written": "C:\\Windows\\Prefetch\\NEWAPP.EXE-#.pf",
        "registry_set": "HKLM\\SOFTWARE\\Microsoft\\Windows Search\\Gather\\Windows\\SystemIndex\\Sites\\LocalHost"
                        " = REG_DWORD 7",
    }
    for category, item in churn.items():
        assert item in second[category]
    assert "C:\\Users\\<user>\\Desktop\\Logfile.PML" in second["files_written"]
    # What a hidden process did on the network is hidden with it.
    assert "TCP 198.51.100.9:https" in second["network"]
    for category, items in EXPECTED_ONLY_IN_SECOND.items():
        assert set(items) <= set(second[category])


def test_noise_rules_never_hide_protected_locations(runs, tmp_path):
    rules = tmp_path / "greedy.txt"
    rules.write_text("# hides everything it can\n"
                     "registry  *\\CurrentVersion\\Run\\*\n"
                     "file      *\\Startup\\*\n"
                     "file      re:evil\n"
                     "process   evil.exe\n"
                     "network   203.0.113.7:*\n")
    with open_log(runs["baseline"]) as a, open_log(runs["suspect"]) as b:
        second = a.diff(b, noise=str(rules))["only_in_second"]
    # This list replaces the default one, so the indexer's churn shows too;
    # what matters is that every rule above matched a protected item in vain.
    for category in ("registry_set", "files_created", "files_written", "processes"):
        assert set(EXPECTED_ONLY_IN_SECOND[category]) <= set(second[category]), category
    # An endpoint is not protected: the rule hides it.
    assert "TCP 203.0.113.7:8443" not in second["network"]


ODD_TYPE = "<Unknown: 99>"  # a value type the tool has no name for: no data shown
STARTUP = "C:\\Users\\bob\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\x.lnk"


def edge_log() -> PmlLog:
    """Events on the edges of every category, from two shown processes, one
    the default noise list hides (the capturing tool) and one the process
    table lacks; several spellings and storages of one path."""
    log = PmlLog()
    log.add_host(ipv4("93.184.216.34"), "example.com")
    for i, (name, image) in enumerate([("app.exe", "C:\\Apps\\app.exe"), ("other.exe", "C:\\Apps\\other.exe"),
                                       ("Procmon64.exe", "C:\\Tools\\Procmon64.exe")]):
        log.add_process(process_index=i, pid=100 + i, process_name=name, image_path=image, command_line=name)
    create = fs.create_file
    events = [  # (process index, event, result)
        (0, create("C:\\a\\created.txt", disposition=fs.Disposition.CREATE,
                   open_result=fs.OpenResult.CREATED).event(), 0),
        (0, create("C:\\a\\no_result.txt", disposition=fs.Disposition.CREATE).event(), 0),
        (0, create("C:\\a\\temp.txt", disposition=fs.Disposition.CREATE, options=fs.CreateOption.DELETE_ON_CLOSE,
                   open_result=fs.OpenResult.CREATED).event(), 0),
        (1, create("C:\\a\\over.txt", disposition=fs.Disposition.OVERWRITE_IF,
                   open_result=fs.OpenResult.OVERWRITTEN).event(), 0),
        (1, create("C:\\a\\super.txt", disposition=fs.Disposition.SUPERSEDE,
                   open_result=fs.OpenResult.SUPERSEDED).event(), 0),
        (1, create("C:\\a\\opened.txt", open_result=fs.OpenResult.OPENED).event(), 0),
        (1, create("C:\\a\\refused.txt", disposition=fs.Disposition.CREATE, open_result=fs.OpenResult.CREATED).event(),
         0xC0000022),
        (0, create("C:\\a\\impersonated.txt", disposition=fs.Disposition.CREATE, impersonating=fs.sid(5, 18),
                   open_result=fs.OpenResult.CREATED).event(), 0),
        # One file under two spellings (the later one more often, and stored
        # both ways): the first spelling met is the item's.
        (1, fs.read_write(fs.FsOp.WRITE_FILE, "c:\\data\\SHARED.TXT", length=1, transferred=1).event(), 0),
        (0, fs.read_write(fs.FsOp.WRITE_FILE, "C:\\Data\\Shared.txt", length=1, transferred=1).event(), 0),
        (1, fs.fs_detail(fs.FsOp.WRITE_FILE, "C:\\Data\\Shared.txt", ascii=True).event(), 0),
        (0, fs.read_write(fs.FsOp.WRITE_FILE, "C:\\Data\\failed.txt", length=1).event(), 0xC0000022),
        (0, fs.read_write(3, "C:\\Data\\write2.txt", length=1).event(), 0),  # WriteFile2
        (0, fs.read_write(fs.FsOp.READ_FILE, "C:\\Data\\read.txt", length=1).event(), 0),
        (0, fs.fs_detail(fs.FsOp.SET_INFORMATION_FILE, "C:\\a\\gone.txt", sub_op=SetInfo.DISPOSITION,
                         after_path=disposition_info(True)).event(), 0),
        (0, fs.fs_detail(fs.FsOp.SET_INFORMATION_FILE, "C:\\a\\kept.txt", sub_op=SetInfo.DISPOSITION,
                         after_path=disposition_info(False)).event(), 0),
        (1, fs.fs_detail(fs.FsOp.SET_INFORMATION_FILE, "C:\\a\\gone_ex.txt", sub_op=SetInfo.DISPOSITION_EX,
                         after_path=disposition_ex_info(3)).event(), 0),
        (1, fs.fs_detail(fs.FsOp.SET_INFORMATION_FILE, "C:\\a\\kept_ex.txt", sub_op=SetInfo.DISPOSITION_EX,
                         after_path=disposition_ex_info(2)).event(), 0),
        (0, fs.fs_detail(fs.FsOp.SET_INFORMATION_FILE, "C:\\a\\old.txt", sub_op=SetInfo.RENAME,
                         after_path=rename_info("new.txt")).event(), 0),
        (1, fs.fs_detail(fs.FsOp.SET_INFORMATION_FILE, "C:\\a\\old.txt", sub_op=SetInfo.RENAME_EX,
                         after_path=rename_info("\\??\\C:\\b\\moved.txt", True)).event(), 0),
        (0, Event(**reg.set_value(reg.REG_SZ, "one", path="HKCU\\Software\\V\\Setting")), 0),
        (1, Event(**reg.set_value(reg.REG_SZ, "two", path="HKCU\\Software\\V\\Setting")), 0),
        (1, Event(**reg.set_value(reg.REG_SZ, "one", path="HKCU\\Software\\V\\Setting")), 0),
        (0, Event(**reg.set_value(reg.REG_SZ, "a, Data: b", in_extra=True, path="HKCU\\Software\\V\\Extra")), 0),
        (0, Event(**reg.set_value(reg.REG_DWORD, 7, path="HKCU\\Software\\V\\Number")), 0),
        (0, Event(**reg.set_value(99, b"\x01", path="HKCU\\Software\\V\\Odd")), 0),
        (0, Event(**reg.set_value(reg.REG_SZ, "no", path="HKCU\\Software\\V\\Refused")), 0xC0000022),
        (0, Event(**reg.create_key(path="HKCU\\Software\\New", granted=reg.KEY_ALL_ACCESS, disposition=1)), 0),
        (0, Event(**reg.create_key(path="HKCU\\Software\\Old", granted=reg.KEY_ALL_ACCESS, disposition=2)), 0),
        (1, Event(**reg.registry_event(9, path="HKCU\\Software\\Dead")), 0),
        (1, Event(**reg.registry_event(10, path="HKCU\\Software\\V\\DeadValue")), 0),
        (0, Event(event_class=1, operation=proc.OP_LOAD_IMAGE,
                  details=proc.load_image(0x10000, 0x1000, "C:\\Apps\\lib.dll")), 0),
        (1, Event(event_class=1, operation=proc.OP_LOAD_IMAGE,
                  details=proc.load_image(0x10000, 0x1000, "C:\\Apps\\failed.dll")), 0xC0000022),
        (0, Event(event_class=5, operation=net.NET_OP_SEND,
                  details=net.network_event("10.0.0.5", 50000, "93.184.216.34", 443, length=10)), 0),
        (1, Event(event_class=5, operation=net.NET_OP_CONNECT,
                  details=net.network_event("10.0.0.5", 50001, "93.184.216.34", 443)), 0),
        (1, Event(event_class=5, operation=net.NET_OP_SEND,
                  details=net.network_event("10.0.0.5", 50002, "10.9.9.9", 53, tcp=False)), 0xC0000022),
        # The hidden capturing tool: its churn goes, its persistence stays.
        (2, fs.read_write(fs.FsOp.WRITE_FILE, "C:\\Data\\only_hidden.txt", length=1).event(), 0),
        (2, fs.read_write(fs.FsOp.WRITE_FILE, "C:\\Data\\Shared.txt", length=1).event(), 0),
        (2, create(STARTUP, disposition=fs.Disposition.CREATE, open_result=fs.OpenResult.CREATED).event(), 0),
        (2, fs.fs_detail(fs.FsOp.SET_INFORMATION_FILE, STARTUP, sub_op=SetInfo.RENAME,
                         after_path=rename_info("y.lnk")).event(), 0),
        (2, Event(**reg.set_value(reg.REG_SZ, "C:\\x.exe", path=RUN_KEY)), 0),
        (2, Event(**reg.set_value(reg.REG_SZ, "x", path="HKCU\\Software\\Tool\\Setting")), 0),
        (2, Event(event_class=5, operation=net.NET_OP_CONNECT,
                  details=net.network_event("10.0.0.5", 50003, "198.51.100.1", 443)), 0),
        # A process the table lacks.
        (9, fs.read_write(fs.FsOp.WRITE_FILE, "C:\\Orphan\\w.txt", length=1).event(), 0),
    ]
    t = filetime(1_700_000_000)
    for i, (pi, event, result) in enumerate(events):
        event.process_index, event.timestamp, event.tid, event.result = pi, t + i * 1000, 1, result
        log.add_event(event)
    return log


@pytest.fixture(scope="module")
def edge(tmp_path_factory):
    return str(edge_log().write(tmp_path_factory.mktemp("edge") / "edge.pml"))


@pytest.fixture(scope="module")
def random_captures(tmp_path_factory):
    folder = tmp_path_factory.mktemp("random")
    return [str(random_report_log(seed, is_64bit).write(folder / f"r{seed}.pml"))
            for seed, is_64bit in ((1, True), (2, False))]


def folded(items):
    return {category: sorted(i.casefold() for i in values) for category, values in items.items()}


@pytest.mark.parametrize("noise", ["default", "none", "app.exe"])
def test_capture_items_as_the_filter_scans_found_them(runs, edge, random_captures, tmp_path, noise):
    if noise == "app.exe":  # a list that hides a process shown by the default one, and some files
        (tmp_path / "n.txt").write_text("process app.exe\nprocess p1.exe\nfile *\\a\\*\nfile re:\\.tmp$\n")
        noise = str(tmp_path / "n.txt")
    for path in (*runs.values(), edge, *random_captures):
        with open_log(path) as log:
            # The same items; where one item has several spellings, the
            # scans kept the most frequent and the pass keeps the first met.
            assert folded(diff.capture_items(log, noise)) == folded(capture_items_by_scans(log, noise)), path


def test_capture_items_on_the_edges(edge):
    with open_log(edge) as log:
        items = diff.capture_items(log, "default")
    # Left out on purpose: a CreateFile without an open result or behind an
    # impersonation, a refused one, WriteFile2, a disposition that keeps
    # the file, a key only opened, the hidden tool's churn. Kept: the
    # temporary file created (not deleted: delete-on-close is no delete), a
    # refused image load and network send, the tool's persistence.
    assert items["files_created"] == {"C:\\a\\created.txt", "C:\\a\\temp.txt", STARTUP.replace("bob", "<user>")}
    assert items["files_written"] == {"C:\\a\\over.txt", "C:\\a\\super.txt", "C:\\data\\SHARED.TXT",
                                      "C:\\Orphan\\w.txt"}
    assert items["files_deleted"] == {"C:\\a\\gone.txt", "C:\\a\\gone_ex.txt"}
    assert items["files_renamed"] == {"C:\\a\\old.txt -> C:\\a\\new.txt", "C:\\a\\old.txt -> \\??\\C:\\b\\moved.txt",
                                      STARTUP.replace("bob", "<user>") + " -> " +
                                      STARTUP.replace("bob", "<user>").replace("x.lnk", "y.lnk")}
    # Each value set is an item per data; the data may lie in the extra details.
    assert items["registry_set"] == {
        "HKCU\\Software\\V\\Setting = REG_SZ one", "HKCU\\Software\\V\\Setting = REG_SZ two",
        "HKCU\\Software\\V\\Extra = REG_SZ a, Data: b", "HKCU\\Software\\V\\Number = REG_DWORD 7",
        "HKCU\\Software\\V\\Odd = " + ODD_TYPE, RUN_KEY + " = REG_SZ C:\\x.exe"}
    assert items["registry_created"] == {"HKCU\\Software\\New"}
    assert items["registry_deleted"] == {"HKCU\\Software\\Dead", "HKCU\\Software\\V\\DeadValue"}
    assert items["images"] == {"C:\\Apps\\lib.dll", "C:\\Apps\\failed.dll"}
    assert items["network"] == {"TCP example.com:443", "UDP 10.9.9.9:53"}


def test_a_damaged_event_is_left_out_with_a_warning(runs, tmp_path):
    with open_log(runs["baseline"]) as log:
        [gone] = log.filter(["operation", "regex", "^RegDeleteKey$"])
    built = run_log("baseline").build()
    built.set_offset_entry(gone, offset=len(bytes(built)) + 10_000)
    path = str(built.write(tmp_path / "damaged.pml"))
    with open_log(path) as a, open_log(runs["suspect"]) as b, \
            pytest.warns(QuarvexDamagedEventsWarning, match="1 damaged event") as caught:
        result = a.diff(b)
    assert len(caught) == 1
    # The only item of the damaged event went with it; the rest compares as before.
    assert result["only_in_first"] == full({})
    assert result["only_in_second"] == full(EXPECTED_ONLY_IN_SECOND)


def test_several_captures_against_one_baseline(runs):
    with open_log(runs["baseline"]) as a, open_log(runs["suspect"]) as b, open_log(runs["baseline"]) as c:
        results = diff.diff_many(a, [b, c])
    assert [r["second"] for r in results] == [runs["suspect"], runs["baseline"]]
    assert results[0]["only_in_second"] == full(EXPECTED_ONLY_IN_SECOND)
    assert diff.difference_count(results[1]) == 0


@pytest.mark.parametrize("text, expected", [
    ("C:\\Users\\alice\\AppData\\Local\\Temp\\~DF1A2B.tmp", "C:\\Users\\<user>\\AppData\\Local\\Temp\\~DF#.tmp"),
    ("c:\\users\\Public\\tmp5A3.tmp", "C:\\users\\Public\\tmp#.tmp"),
    ("C:\\Temp\\data.tmp", "C:\\Temp\\data.tmp"),
    ("HKU\\S-1-5-21-1-2-3-1001_Classes\\CLSID\\{12345678-1234-1234-1234-123456789abc}",
     "HKU\\<SID>_Classes\\CLSID\\{GUID}"),
    ("HKU\\S-1-5-18\\Software", "HKU\\S-1-5-18\\Software"),
    ("base 0x7ff6a000, stamp 2023-11-14T22:13:20.1234567", "base 0x#, stamp <time>"),
    ("worker.exe --pid=1234 /PID 99", "worker.exe --pid=# /PID=#"),
    ("\\Device\\HarddiskVolume3\\x\\cache_0123456789abcdef.bin", "\\Device\\HarddiskVolume#\\x\\cache_#.bin"),
    ("Process ID: 4242 at 10:15:30 PM", "Process ID=# at <time>"),
    ("PROCE\u017fS ID 7 on 1/2/2024", "PROCE\u017fS ID=# on <date>"),  # a long s is an s, ignoring case
    ("d:\\logs\\x", "D:\\logs\\x"),
])
def test_normalize(text, expected):
    assert diff.normalize(text) == expected


@pytest.mark.parametrize("kind, value, hidden", [
    ("registry", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RunMRU\\a", True),
    ("registry", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\a", False),
    ("registry", "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\RunOnce\\x", False),
    ("registry", "HKLM\\System\\CurrentControlSet\\Services\\bam\\State\\UserSettings\\S-1-5-21-1\\x", True),
    ("registry", "HKLM\\System\\CurrentControlSet\\Services\\evilsvc\\ImagePath", False),
    ("file", "C:\\Windows\\Prefetch\\CMD.EXE-0BD30981.pf", True),
    ("file", "C:\\$Mft", True),
    ("file", "C:\\Windows\\System32\\config\\SOFTWARE.LOG1", True),
    ("file", "C:\\Windows\\System32\\Tasks\\Updater", False),
    ("file", "C:\\Users\\bob\\AppData\\Local\\Temp\\a.pml", True),
    ("file", "C:\\Users\\bob\\AppData\\Local\\Temp\\a.exe", False),
    ("process", "Procmon64.exe", True),
    ("process", "C:\\Users\\bob\\AppData\\Local\\Temp\\Procmon64.exe", False),
    ("image", "C:\\Users\\bob\\AppData\\Local\\Temp\\x.dll", False),
    ("network", "10.0.0.5:50000 -> v10.events.data.microsoft.com:https", True),
])
def test_default_noise_list(kind, value, hidden):
    assert load_noise("default").hides(kind, value) is hidden


@pytest.mark.parametrize("rule, value, hidden", [
    ("file *.tmp", "C:\\a\\b.TMP", True),
    ("file *.tmp", "C:\\a\\b.tmp.txt", False),
    ("file C:\\a\\?.txt", "c:\\A\\x.txt", True),
    ("file C:\\a\\?.txt", "C:\\a\\xy.txt", False),
    ("file C:\\[x]\\*", "C:\\[x]\\y", True),
    ("file re:\\\\cache\\d+$", "C:\\cache12", True),
    ("file re:^cache", "C:\\cache12", False),
    ("registry  HKLM\\Software\\With Space\\*", "hklm\\software\\with space\\v", True),
])
def test_noise_patterns(rule, value, hidden):
    kind = rule.split()[0]
    assert NoiseList(parse_rules(rule)).hides(kind, value) is hidden


@pytest.mark.parametrize("text, message", [
    ("files C:\\x", "line 1: unknown kind 'files'"),
    ("# fine\nfile", "line 2: file rule without a pattern"),
    ("registry re:(", "line 1: bad regular expression"),
])
def test_bad_noise_lists_name_the_line(tmp_path, text, message):
    path = tmp_path / "noise.txt"
    path.write_text(text)
    with pytest.raises(NoiseFileError, match=message):
        load_noise(str(path))


def test_noise_arguments_are_checked(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_noise(str(tmp_path / "missing.txt"))
    with pytest.raises(TypeError, match="noise"):
        load_noise(5)
    with pytest.raises(ValueError, match="kind"):
        load_noise("default").hides("url", "x")
    with pytest.raises(TypeError, match="value"):
        load_noise("default").hides("file", None)
    assert load_noise(None).hides("file", "C:\\Windows\\Prefetch\\x.pf") is False
    assert load_noise("none").rules == ()


def test_diff_arguments_are_checked(runs):
    with open_log(runs["baseline"]) as a:
        with pytest.raises(TypeError, match="second"):
            a.diff(runs["suspect"])
        with pytest.raises(TypeError, match="others"):
            diff.diff_many(a, a)
        with pytest.raises(FileNotFoundError):
            a.diff(a, noise="no-such-list.txt")


def test_run_key_rule_in_a_list_still_loads(tmp_path):
    # A list may name protected places; they are just never hidden.
    path = tmp_path / "n.txt"
    path.write_text(f"registry {RUN_KEY}\n")
    rules = load_noise(str(path))
    assert rules.matches("registry", RUN_KEY) and not rules.hides("registry", RUN_KEY)

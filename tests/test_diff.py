"""Comparing captures (quarvex_reader.diff, Log.diff) and noise lists: two
runs of the same programs differ only by what really changed, noise hides
churn but never a persistence or execution location."""

import pytest

from diff_logs import EXPECTED_ONLY_IN_FIRST, EXPECTED_ONLY_IN_SECOND, RUN_KEY, run_log
from quarvex_reader import diff, open_log
from quarvex_reader.noise import NoiseFileError, NoiseList, load_noise, parse_rules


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

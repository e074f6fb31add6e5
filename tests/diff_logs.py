"""Two runs of the same ordinary desktop activity for the comparison tests:
the second under other PIDs, times, user name and SID, GUID folders,
temporary names, addresses and letter case, with churn the default noise
list holds, and a few real differences (a dropped program that runs, sets a
Run key and talks to a new endpoint; a startup-folder item written by the
capturing tool's own process; one key only the baseline deletes)."""

from __future__ import annotations

from quarvex_reader.testing import Event, PmlLog, filetime
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing import network as net
from quarvex_reader.testing import process as proc
from quarvex_reader.testing import registry as reg
from quarvex_reader.testing.details import ipv4
from quarvex_reader.testing.fs_info import SetInfo, disposition_info, rename_info

RUNS = {
    "baseline": dict(user="alice", sid="S-1-5-21-1111111111-222222222-333333333-1001", pid0=400,
                     guid="{6F9619FF-8B86-D011-B42D-00C04FC964FF}", tmp="~DF1A2B.tmp", tmp2="tmp5A3.tmp",
                     port=49712, t=1_700_000_000, ntdll="C:\\Windows\\System32\\ntdll.dll", base=0x7FF6A0000000),
    "suspect": dict(user="bob", sid="S-1-5-21-4444444444-555555555-666666666-1104", pid0=7300,
                    guid="{0E4A3B2C-1D2E-4F50-8A9B-C0D1E2F3A4B5}", tmp="~DF9C3D7E.tmp", tmp2="tmpB7.tmp",
                    port=51022, t=1_800_000_000, ntdll="c:\\WINDOWS\\system32\\NTDLL.DLL", base=0x7FF7B1230000),
}

EVIL = "C:\\Users\\{user}\\AppData\\Local\\Temp\\evil.exe"
STARTUP_LNK = "C:\\Users\\{user}\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\evil.lnk"
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater"


def run_log(name: str) -> PmlLog:
    r = RUNS[name]
    suspect = name == "suspect"
    user, sid = r["user"], r["sid"]
    log = PmlLog()
    log.add_host(ipv4("93.184.216.34"), "example.com")
    log.add_port(443, True, "https")
    programs = [
        ("explorer.exe", "C:\\Windows\\explorer.exe", "C:\\Windows\\Explorer.EXE"),
        ("chrome.exe", "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
         f"\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\" --type=renderer --pid={r['pid0'] + 3}"),
        ("svchost.exe", "C:\\Windows\\System32\\svchost.exe", "C:\\Windows\\system32\\svchost.exe -k netsvcs"),
        ("Procmon64.exe", f"C:\\Users\\{user}\\Downloads\\Procmon64.exe", "Procmon64.exe /AcceptEula"),
    ]
    if suspect:
        programs += [("SearchIndexer.exe", "C:\\Windows\\System32\\SearchIndexer.exe",
                      "C:\\Windows\\system32\\SearchIndexer.exe /Embedding"),
                     ("evil.exe", EVIL.format(user=user), "evil.exe -k")]
    pids = {}
    for i, (pname, image, cmd) in enumerate(programs):
        pids[pname] = i
        log.add_process(process_index=i, pid=r["pid0"] + 4 * i, process_name=pname, image_path=image,
                        command_line=cmd, user=f"HOST\\{user}")
    t = filetime(r["t"])
    events: list[tuple[str, Event]] = []

    def add(pname, event):
        events.append((pname, event))

    def file_event(pname, detail):
        add(pname, detail.event())

    def reg_event(pname, fields):
        add(pname, Event(**fields))

    profile = f"C:\\Users\\{user}"
    chrome_cache = f"{profile}\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\{r['guid']}\\data_1"
    # Ordinary activity of both runs, with their volatile names.
    file_event("chrome.exe", fs.create_file(f"{profile}\\AppData\\Local\\Temp\\{r['tmp']}",
                                            disposition=fs.Disposition.CREATE, open_result=fs.OpenResult.CREATED))
    file_event("chrome.exe", fs.read_write(fs.FsOp.WRITE_FILE, chrome_cache, length=512, transferred=512))
    file_event("chrome.exe", fs.read_write(fs.FsOp.WRITE_FILE, f"{profile}\\AppData\\Local\\Temp\\{r['tmp2']}",
                                           length=64, transferred=64))
    file_event("chrome.exe", fs.fs_detail(fs.FsOp.SET_INFORMATION_FILE, f"{profile}\\Documents\\report.tmp",
                                          sub_op=SetInfo.RENAME, after_path=rename_info("report.docx")))
    file_event("chrome.exe", fs.fs_detail(fs.FsOp.SET_INFORMATION_FILE,
                                          f"{profile}\\AppData\\Local\\Temp\\{r['tmp']}",
                                          sub_op=SetInfo.DISPOSITION, after_path=disposition_info(True)))
    reg_event("explorer.exe", reg.set_value(reg.REG_BINARY, b"\x01\x02", path=(
        f"HKU\\{sid}\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\UserAssist\\{r['guid']}\\Count\\X")))
    reg_event("explorer.exe", reg.create_key(path=f"HKU\\{sid}_Classes\\Local Settings\\Software\\{r['guid']}",
                                             granted=reg.KEY_ALL_ACCESS, disposition=1))
    reg_event("svchost.exe", reg.set_value(reg.REG_SZ, f"2023-11-14 22:13:{r['t'] % 60:02d}",
                                           path="HKLM\\Software\\Vendor\\LastRun"))
    reg_event("svchost.exe", reg.set_value(reg.REG_DWORD, 1, path="HKLM\\Software\\Vendor\\Enabled"))
    add("chrome.exe", Event(event_class=5, operation=net.NET_OP_SEND, details=net.network_event(
        "10.0.0.5", r["port"], "93.184.216.34", 443, length=1200)))
    add("svchost.exe", Event(event_class=1, operation=proc.OP_LOAD_IMAGE,
                             details=proc.load_image(r["base"], 0x1F0000, r["ntdll"])))
    # Failed operations change nothing and are never items.
    file_event("svchost.exe", fs.create_file("C:\\Windows\\Temp\\never.txt", disposition=fs.Disposition.CREATE,
                                             open_result=fs.OpenResult.CREATED))
    failed = len(events) - 1
    if not suspect:
        reg_event("svchost.exe", reg.registry_event(9, path="HKLM\\Software\\Vendor\\Old"))
    else:
        # Churn the default noise list holds.
        file_event("svchost.exe", fs.read_write(fs.FsOp.WRITE_FILE, "C:\\Windows\\Prefetch\\NEWAPP.EXE-9F3A12BC.pf",
                                                length=4096, transferred=4096))
        file_event("Procmon64.exe", fs.read_write(fs.FsOp.WRITE_FILE, f"{profile}\\Desktop\\Logfile.PML",
                                                  length=4096, transferred=4096))
        file_event("SearchIndexer.exe", fs.read_write(
            fs.FsOp.WRITE_FILE, "C:\\ProgramData\\Microsoft\\Search\\Data\\Applications\\Windows\\Windows.edb",
            length=8192, transferred=8192))
        reg_event("SearchIndexer.exe", reg.set_value(reg.REG_DWORD, 7, path=(
            "HKLM\\SOFTWARE\\Microsoft\\Windows Search\\Gather\\Windows\\SystemIndex\\Sites\\LocalHost")))
        add("Procmon64.exe", Event(event_class=5, operation=net.NET_OP_CONNECT, details=net.network_event(
            "10.0.0.5", r["port"] + 2, "198.51.100.9", 443)))
        # The real differences.
        file_event("explorer.exe", fs.create_file(EVIL.format(user=user), disposition=fs.Disposition.CREATE,
                                                  open_result=fs.OpenResult.CREATED))
        file_event("explorer.exe", fs.read_write(fs.FsOp.WRITE_FILE, EVIL.format(user=user), length=90000,
                                                 transferred=90000))
        reg_event("evil.exe", reg.set_value(reg.REG_SZ, EVIL.format(user=user), path=RUN_KEY))
        add("evil.exe", Event(event_class=5, operation=net.NET_OP_CONNECT, details=net.network_event(
            "10.0.0.5", r["port"] + 1, "203.0.113.7", 8443)))
        # Written by a process the noise list hides, on a protected location.
        file_event("Procmon64.exe", fs.create_file(STARTUP_LNK.format(user=user), disposition=fs.Disposition.CREATE,
                                                   open_result=fs.OpenResult.CREATED))
    for i, (pname, event) in enumerate(events):
        event.process_index = pids[pname]
        event.timestamp = t + i * 10_000
        event.tid = r["pid0"] + 1
        event.result = 0xC0000022 if i == failed else 0  # ACCESS DENIED
        log.add_event(event)
    return log


# What the comparison of the two runs must say with the default noise list.
EXPECTED_ONLY_IN_FIRST = {"registry_deleted": ["HKLM\\Software\\Vendor\\Old"]}
EXPECTED_ONLY_IN_SECOND = {
    "processes": ["C:\\Users\\<user>\\AppData\\Local\\Temp\\evil.exe | evil.exe -k"],
    "files_created": ["C:\\Users\\<user>\\AppData\\Local\\Temp\\evil.exe",
                      "C:\\Users\\<user>\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\evil.lnk"],
    "files_written": ["C:\\Users\\<user>\\AppData\\Local\\Temp\\evil.exe"],
    "registry_set": [RUN_KEY + " = REG_SZ C:\\Users\\<user>\\AppData\\Local\\Temp\\evil.exe"],
    "network": ["TCP 203.0.113.7:8443"],
}

"""A small capture with a bit of everything that rules and the command line
must tell apart: names in mixed case and with pattern characters, a reused
process id, 32- and 64-bit and virtualized processes, file and registry
events with several results, durations and times with fractions.

Event i happens at T0 + i * STEP ticks and lasts (i % 7) * 1000 ticks.
"""

from __future__ import annotations

from quarvex_reader.testing import Event, PmlLog, filetime
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing import registry as reg

T0 = filetime(1_704_067_200)  # 2024-01-01T00:00:00 UTC
STEP = 5_123_457  # about half a second, so that fractions and second borders vary
SUCCESS, ACCESS_DENIED, NAME_NOT_FOUND = 0, 0xC0000022, 0xC0000034

PATHS = [
    "C:\\Users\\Alice\\Report.TXT",
    "C:\\Temp\\[1].txt",
    "C:\\Temp\\a+b (copy).exe",
    "C:\\Windows\\System32\\kernel32.dll",
    "C:\\temp\\notes.txt",
]
KEYS = ["HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "HKCU\\Software\\Vendor.App"]
RESULTS = [SUCCESS, SUCCESS, ACCESS_DENIED, NAME_NOT_FOUND]


def build(events: int = 60) -> PmlLog:
    log = PmlLog(computer_name="CASE-42")
    system = log.add_process(process_index=1, pid=4, process_name="System", user="NT AUTHORITY\\SYSTEM",
                             integrity="System", authentication_id=0x3E7, start_time=T0 - 3600 * 10**7)
    explorer = log.add_process(process_index=2, pid=4412, parent_pid=4, process_name="Explorer.EXE",
                               image_path="C:\\Windows\\explorer.exe", command_line="C:\\Windows\\Explorer.EXE",
                               user="CASE-42\\alice", integrity="Medium", session=1,
                               authentication_id=0x1_0001_A2B3, start_time=T0 - 600 * 10**7)
    cmd = log.add_process(process_index=3, pid=7000, parent_pid=4412, process_name="cmd.exe",
                          image_path="C:\\Windows\\System32\\cmd.exe", command_line="cmd.exe /c whoami",
                          user="CASE-42\\alice", integrity="High", session=1, virtualized=1, is_64bit=False,
                          start_time=T0 - 60 * 10**7, end_time=T0 - 30 * 10**7)
    odd = log.add_process(process_index=4, pid=7001, parent_pid=7000, process_name="a+b (x).exe",
                          image_path="C:\\Temp\\a+b (x).exe", command_line="\"a+b (x).exe\" --run",
                          user="CASE-42\\alice", integrity="Low", session=2, start_time=T0 - 45 * 10**7)
    # Process id 7000 again, after cmd.exe ended.
    svc = log.add_process(process_index=5, pid=7000, parent_pid=4, process_name="svchost.exe",
                          image_path="C:\\Windows\\System32\\svchost.exe", command_line="svchost.exe -k netsvcs",
                          user="NT AUTHORITY\\SYSTEM", integrity="System", session=0, start_time=T0 - 10 * 10**7)
    owners = [explorer, cmd, odd, svc, system]

    for i in range(events):
        owner = owners[i % len(owners)]
        if i % 3 == 2:
            ev = Event(**reg.open_key(path=KEYS[i % len(KEYS)]))
        elif i % 3 == 1:
            ev = fs.read_write(path=PATHS[i % len(PATHS)], offset=512 * i, length=4096).event()
        else:
            ev = fs.create_file(PATHS[i % len(PATHS)]).event()
        ev.process_index = owner.process_index
        ev.tid = 100 + i % 9
        ev.result = RESULTS[i % len(RESULTS)]
        ev.timestamp = T0 + i * STEP
        ev.duration = (i % 7) * 1000
        log.add_event(ev)
    return log

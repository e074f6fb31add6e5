"""The bundled sample log, src/quarvex_reader/data/sample.pml: one small capture
with events of every class, built with the project's own writer.

Rewrite it after changing this file (from the repository root):
    PYTHONPATH=. python -m quarvex_reader.testing.sample
"""

from __future__ import annotations

from pathlib import Path

from quarvex_reader.testing import Event, Module, PmlLog, filetime
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing import network as net
from quarvex_reader.testing import process as proc
from quarvex_reader.testing import registry as reg

OUT = Path(__file__).resolve().parent.parent / "data" / "sample.pml"
DOC = "C:\\Users\\analyst\\Documents\\report.docx"
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"


def build() -> PmlLog:
    log = PmlLog(computer_name="DESKTOP-SAMPLE", windows=(10, 0, 19045, 3570), processors=4, ram=8 * 2**30)
    t0 = filetime(1_700_000_000)
    system = log.add_process(process_index=1, pid=4, process_name="System", image_path="System",
                             user="NT AUTHORITY\\SYSTEM", integrity="System", authentication_id=0x3E7,
                             start_time=t0 - 36_000_000_000)
    explorer = log.add_process(
        process_index=2, pid=4412, parent_pid=4, parent_process_index=1, process_name="explorer.exe",
        image_path="C:\\Windows\\explorer.exe", command_line="C:\\Windows\\Explorer.EXE",
        user="DESKTOP-SAMPLE\\analyst", integrity="Medium", session=1, authentication_id=0x1A2B3,
        company="Microsoft Corporation", version="10.0.19041.3570", description="Windows Explorer",
        start_time=t0 - 6_000_000_000,
        modules=[Module(base_address=0x7FF6_1000_0000, size=0x4C000, path="C:\\Windows\\explorer.exe",
                        version="10.0.19041.3570", company="Microsoft Corporation",
                        description="Windows Explorer"),
                 Module(base_address=0x7FFD_2000_0000, size=0x1F0000, path="C:\\Windows\\System32\\ntdll.dll",
                        company="Microsoft Corporation", description="NT Layer DLL")],
    )
    updater = log.add_process(
        process_index=3, pid=7340, parent_pid=4412, parent_process_index=2, process_name="updater.exe",
        image_path="C:\\Users\\analyst\\AppData\\Local\\Temp\\updater.exe",
        command_line="\"C:\\Users\\analyst\\AppData\\Local\\Temp\\updater.exe\" /silent",
        user="DESKTOP-SAMPLE\\analyst", integrity="Medium", session=1, authentication_id=0x1A2B3,
        start_time=t0 + 30_000_000, is_64bit=False)
    log.add_host(bytes([93, 184, 216, 34]), "example.com")
    log.add_port(443, True, "https")

    stack = [0x7FFD_2000_1234, 0x7FF6_1000_5678]
    ex, up, sy = explorer.process_index, updater.process_index, system.process_index
    rows = [
        (ex, 5120, 0, fs.create_file(DOC, desired_access=fs.Access.GENERIC_READ,
                                     disposition=fs.Disposition.OPEN,
                                     share_access=fs.Share.READ | fs.Share.WRITE,
                                     open_result=1).event()),
        (ex, 5120, 0, fs.read_write(fs.FsOp.READ_FILE, DOC, offset=0, length=4096, transferred=4096).event()),
        (ex, 5120, 0, Event(**reg.query_value(2, path=RUN_KEY + "\\Updater"))),
        (ex, 5120, 0, Event(event_class=1, operation=1,
                            details=proc.process_create(7340, updater.command_line, updater.image_path))),
        (up, 7344, 0, Event(event_class=1, operation=5,
                            details=proc.load_image(0x0040_0000, 0x2_5000, updater.image_path, pvoid=8))),
        (up, 7344, 0, Event(**reg.set_value(reg.REG_SZ, updater.image_path, path=RUN_KEY + "\\Updater"))),
        (up, 7344, 0, Event(event_class=5, operation=5,
                            details=net.network_event("192.168.1.20", 50123, "93.184.216.34", 443,
                                                      params=[("mss", "1460"), ("rcvwin", "65535")]))),
        (up, 7344, 0, Event(event_class=5, operation=2,
                            details=net.network_event("192.168.1.20", 50123, "93.184.216.34", 443, length=517))),
        (sy, 4, 0x80000006, fs.fs_detail(fs.FsOp.DIRECTORY_CONTROL, "C:\\Windows\\Temp", sub_op=1).event()),
    ]
    for i, (process_index, tid, result, ev) in enumerate(rows):
        ev.process_index, ev.tid, ev.result = process_index, tid, result
        ev.timestamp = t0 + i * 1_234_567
        ev.duration = 1_000 + 37 * i
        ev.stacktrace = stack if process_index == ex else []
        log.add_event(ev)
    return log


if __name__ == "__main__":
    OUT.parent.mkdir(parents=True, exist_ok=True)
    build().write(OUT)
    print(f"wrote {OUT} ({OUT.stat().st_size} bytes)")

"""Writes the bundled sample log, quarvex_reader/data/sample.pml.

Run from the repository root with the package importable:
    PYTHONPATH=. python scripts/make_sample.py
"""

from __future__ import annotations

from pathlib import Path

from quarvex_reader.testing import Event, Module, PmlLog, filetime
from quarvex_reader.testing.details import fs_details, network_details, registry_details

OUT = Path(__file__).resolve().parent.parent / "quarvex_reader" / "data" / "sample.pml"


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
    log.add_host(bytes([93, 184, 216, 34]), "example.com")
    log.add_port(443, True, "https")

    stack = [0x7FFD_2000_1234, 0x7FF6_1000_5678]
    events = [
        Event(process_index=explorer.process_index, tid=5120, event_class=3, operation=20, duration=1234,
              result=0, stacktrace=stack, details=fs_details("C:\\Users\\analyst\\report.docx")),
        Event(process_index=explorer.process_index, tid=5120, event_class=3, operation=23, duration=42,
              result=0, stacktrace=stack, details=fs_details("C:\\Users\\analyst\\report.docx")),
        Event(process_index=explorer.process_index, tid=5120, event_class=2, operation=5, duration=7,
              result=0xC0000034, details=registry_details(
                  "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater", operation=5)),
        Event(process_index=explorer.process_index, tid=6000, event_class=5, operation=5, duration=0,
              result=0, details=network_details("192.168.1.20", 50123, "93.184.216.34", 443)),
        Event(process_index=system.process_index, tid=4, event_class=3, operation=32, duration=99,
              result=0x80000006, details=fs_details("C:\\Windows\\Temp", sub_op=1)),
    ]
    for i, ev in enumerate(events):
        ev.timestamp = t0 + i * 1_234_567
        log.add_event(ev)
    return log


if __name__ == "__main__":
    OUT.parent.mkdir(parents=True, exist_ok=True)
    build().write(OUT)
    print(f"wrote {OUT} ({OUT.stat().st_size} bytes)")

"""Writes the seed corpus of the fuzz targets: small logs made by the
project's own writer, with events of every class (process, registry, file
system, profiling, network), 64- and 32-bit, with modules, hosts and ports;
logs whose events carry deep stacks through several modules (the bulk
paths' stack naming), one whose last record claims far more frames than it
holds, a capture saved by the pml export; and filter files (.PMF, .PMC)
written by the project's own writer.

    python fuzz/make_corpus.py OUT_DIR
"""

from __future__ import annotations

import sys
from pathlib import Path

import io

from quarvex_reader import filterfiles, open_log
from quarvex_reader.export import write_export
from quarvex_reader.testing import Event, Module, PmlLog, filetime, sample
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing import fs_info
from quarvex_reader.testing import network as net
from quarvex_reader.testing import process as proc
from quarvex_reader.testing import registry as reg


def one_of_each(is_64bit: bool) -> PmlLog:
    pvoid = 8 if is_64bit else 4
    log = PmlLog(is_64bit=is_64bit)
    log.add_process(pid=4, process_name="System", modules=[Module(base_address=0x1000, size=0x100, path="a.dll")])
    log.add_process(pid=900, parent_pid=4, parent_process_index=0, process_name="svc.exe",
                    command_line="svc.exe -k x", is_64bit=is_64bit)
    log.add_host(bytes([10, 0, 0, 1]), "gateway")
    log.add_port(80, True, "http")
    events = [
        Event(event_class=1, operation=1, details=proc.process_create(900, "svc.exe -k x", "C:\\svc.exe")),
        Event(event_class=1, operation=5, details=proc.load_image(0x400000, 0x1000, "C:\\svc.exe", pvoid=pvoid)),
        Event(event_class=1, operation=3, details=proc.thread_create(77)),
        Event(**reg.open_key(path="HKLM\\Software\\X")),
        Event(**reg.set_value(reg.REG_SZ, "v", path="HKLM\\Software\\X\\v")),
        fs.create_file("C:\\x.txt", pvoid=pvoid).event(),
        fs.read_write(fs.FsOp.READ_FILE, "C:\\x.txt", offset=0, length=16, transferred=16, pvoid=pvoid).event(),
        fs.fs_detail(fs.FsOp.QUERY_INFORMATION_FILE, "C:\\x.txt", sub_op=fs_info.QueryInfo.STANDARD,
                     pvoid=pvoid).event(),
        Event(event_class=4, operation=0, details=net.profiling_sample(user_time=5, working_set=4096)),
        Event(event_class=5, operation=5, details=net.network_event("10.0.0.2", 5000, "10.0.0.1", 80)),
    ]
    for i, ev in enumerate(events):
        ev.process_index, ev.tid = i % 2, 100 + i
        ev.timestamp, ev.duration = filetime(1_700_000_000 + i), 10 * i
        ev.stacktrace = [0x1000 + i] if i % 3 == 0 else []
        log.add_event(ev)
    return log


def stacks(is_64bit: bool) -> PmlLog:
    """Events whose stacks run through the modules of their own process
    and the System process's kernel modules, with registry values, file
    reads and network events to the table's hosts and ports."""
    pvoid = 8 if is_64bit else 4
    kernel = 0xFFFFF80000000000 if is_64bit else 0x80000000
    user = 0x7FF800000000 if is_64bit else 0x77000000
    log = PmlLog(is_64bit=is_64bit)
    log.add_process(pid=4, process_name="System", modules=[
        Module(base_address=kernel, size=0x100000, path="\\SystemRoot\\system32\\ntoskrnl.exe"),
        Module(base_address=kernel + 0x200000, size=0x10000, path="\\SystemRoot\\System32\\drivers\\fltmgr.sys"),
    ])
    log.add_process(pid=1200, parent_pid=4, parent_process_index=0, process_name="malware.exe",
                    image_path="C:\\Users\\a\\malware.exe", command_line="malware.exe /q", user="DOMAIN\\a",
                    is_64bit=is_64bit, modules=[
                        Module(base_address=0x400000, size=0x20000, path="C:\\Users\\a\\malware.exe"),
                        Module(base_address=user, size=0x1F0000, path="C:\\Windows\\System32\\ntdll.dll"),
                        Module(base_address=user + 0x10000, size=0x1000, path="C:\\Windows\\System32\\inner.dll"),
                    ])
    log.add_host(bytes([192, 168, 1, 10]), "c2.example")
    log.add_host(bytes([10, 0, 0, 1]), "gateway")
    log.add_port(443, True, "https")
    log.add_port(53, False, "domain")
    events = [
        Event(**reg.set_value(reg.REG_SZ, "C:\\Users\\a\\malware.exe",
                              path="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\x")),
        Event(**reg.set_value(reg.REG_DWORD, 1, path="HKLM\\Software\\X\\flag")),
        Event(**reg.open_key(path="HKLM\\Software\\X")),
        fs.create_file("C:\\Users\\a\\secret.docx", pvoid=pvoid).event(),
        fs.read_write(fs.FsOp.WRITE_FILE, "C:\\Users\\a\\out.bin", offset=4096, length=512, transferred=512,
                      pvoid=pvoid).event(),
        Event(event_class=5, operation=5, details=net.network_event("192.168.1.20", 50000, "192.168.1.10", 443,
                                                                     length=1400)),
        Event(event_class=5, operation=4, details=net.network_event("192.168.1.20", 50001, "10.0.0.1", 53,
                                                                     length=60, tcp=False)),
        Event(event_class=1, operation=5, details=proc.load_image(user, 0x1F0000, "C:\\Windows\\System32\\ntdll.dll",
                                                                  pvoid=pvoid)),
    ]
    for i, ev in enumerate(events):
        ev.process_index, ev.tid = 1, 300 + i
        ev.timestamp, ev.duration = filetime(1_700_000_100 + i), 7 * i
        # Innermost first: kernel frames, then user code, then an address
        # no module holds.
        ev.stacktrace = ([kernel + 0x1234 + 16 * i, kernel + 0x200010] * (1 + i % 3)
                         + [user + 0x10010, user + 0x500, 0x400000 + 0x99 * i, 0x1000 + i])
        log.add_event(ev)
    return log


def claims_more_frames(is_64bit: bool):
    """A log whose last record's depth word says 65,535 frames on a record
    of a few: read as the word says, a small file would give gigabytes."""
    built = stacks(is_64bit).build()
    last = built.event_record_offset(len(built.event_offsets) - 1)
    return built.patch(last + 40, (0xFFFF).to_bytes(2, "little"))


def filter_seeds() -> dict[str, bytes]:
    """Filter files of the capturing tool's two kinds, with rules on texts,
    numbers, times, flags and columns the reader has no field for."""
    rules = [("Process Name", "is", "malware.exe", True), ("PID", "more than", "100", True),
             ("Path", "contains", "\\Run\\", True), ("Operation", "begins with", "Reg", True),
             ("Result", "is not", "SUCCESS", False), ("Detail", "contains", "Length: 512", True),
             ("Time of Day", "less than", "11:00:00 PM", True), ("Architecture", "is", "64-bit", True),
             ("Date & Time", "more than", "11/14/2023 10:13:20 PM", True), ("Relative Time", "less than", "5", True),
             ("Duration", "more than", "0.0000100", True), ("Event Class", "is", "Registry", True)]
    highlight = [("User", "contains", "DOMAIN", True), ("Integrity", "is", "High", True)]
    seeds = {}
    for name, data in [
        ("rules.PMF", lambda f: filterfiles.write_pmf(f, rules)),
        ("one-rule.PMF", lambda f: filterfiles.write_pmf(f, [("Path", "ends with", "\u00e9.dll", False)])),
        ("config.PMC", lambda f: filterfiles.write_pmc(f, rules, highlight,
                                                       ["Time of Day", "Process Name", "PID", "Operation", "Path",
                                                        "Result", "Detail"])),
        ("config-no-columns.PMC", lambda f: filterfiles.write_pmc(f, rules[:3])),
    ]:
        stream = io.BytesIO()
        data(stream)
        seeds[name] = stream.getvalue()
    return seeds


def main(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    seeds = {
        "sample.pml": sample.build(),
        "each-64.pml": one_of_each(True),
        "each-32.pml": one_of_each(False),
        "stacks-64.pml": stacks(True),
        "stacks-32.pml": stacks(False),
        "claims-more-frames.pml": claims_more_frames(True),
    }
    for name, log in seeds.items():
        log.write(out / name)
    # The smallest log that opens: no events, no processes.
    PmlLog().write(out / "empty.pml")
    # What the pml export makes of a capture: its layout, not our writer's.
    with open_log(out / "stacks-64.pml") as log:
        saved = io.BytesIO()
        write_export(log, saved, "pml", indices=[7, 0, 3, 5])
    (out / "saved-by-export.pml").write_bytes(saved.getvalue())
    for name, data in filter_seeds().items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main(Path(sys.argv[1]))

"""Writes the seed corpus of the fuzz targets: small logs made by the
project's own writer, with events of every class (process, registry, file
system, profiling, network), 64- and 32-bit, with modules, hosts and ports.

    python fuzz/make_corpus.py OUT_DIR
"""

from __future__ import annotations

import sys
from pathlib import Path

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


def main(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    seeds = {
        "sample.pml": sample.build(),
        "each-64.pml": one_of_each(True),
        "each-32.pml": one_of_each(False),
    }
    for name, log in seeds.items():
        log.write(out / name)
    # The smallest log that opens: no events, no processes.
    PmlLog().write(out / "empty.pml")


if __name__ == "__main__":
    main(Path(sys.argv[1]))

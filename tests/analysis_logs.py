"""Seeded random captures for the count, summary, stack and recovery tests:
events of every class from processes that share names, reads and writes with
and without a transferred length, TCP and UDP endpoints with and without
host names, and one event whose process is not in the table."""

from __future__ import annotations

import random

from quarvex_reader.testing import Event, Module, PmlLog, filetime
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing import network as net
from quarvex_reader.testing import process as proc
from quarvex_reader.testing import registry as reg
from quarvex_reader.testing.details import ipv4

# Status codes whose duration is always shown (SUCCESS, NAME NOT FOUND, NO MORE ENTRIES).
RESULTS = (0, 0, 0, 0xC0000034, 0x80000006)
FILES = ("C:\\Windows\\notepad.exe", "C:\\Users\\a\\doc.txt", "C:\\Temp\\x.bin", "\\\\server\\share\\f.dat")
KEYS = ("HKLM\\Software\\A", "HKCU\\Software\\B\\Run", "HKLM\\System\\CurrentControlSet")
ENDPOINTS = (("10.0.0.1", 50000, "10.0.0.2", 443), ("10.0.0.1", 50001, "93.184.216.34", 80),
             ("192.168.1.5", 5353, "224.0.0.251", 5353))


def random_log(seed: int, is_64bit: bool = True, n_events: int = 400) -> PmlLog:
    rng = random.Random(seed)
    pvoid = 8 if is_64bit else 4
    log = PmlLog(is_64bit=is_64bit)
    log.add_host(ipv4("93.184.216.34"), "example.com")
    log.add_port(443, True, "https")
    names = ["svchost.exe", "svchost.exe", "cmd.exe", "powershell.exe", "System", "explorer.exe"]
    for i, name in enumerate(names):
        log.add_process(process_index=10 + i, pid=100 + 4 * i, process_name=name,
                        parent_process_index=10 + (i - 1 if i else 0), image_path=f"C:\\bin\\{name}")
    indices = [10 + i for i in range(len(names))] + [99]  # 99: not in the table
    t = filetime(1_700_000_000)
    for _ in range(n_events):
        t += rng.randrange(0, 50_000)
        common = dict(process_index=rng.choice(indices), tid=rng.randrange(1, 20), timestamp=t,
                      duration=rng.randrange(0, 3_000_000), result=rng.choice(RESULTS),
                      stacktrace=[rng.choice([0x7FF0_0000_1000, 0x7FF0_0000_2000, 0x1234]) & (2**(8 * pvoid) - 1)
                                  for _ in range(rng.randrange(0, 4))])
        kind = rng.randrange(5)
        if kind == 0:
            path = rng.choice(FILES)
            op = rng.choice([fs.FsOp.CREATE_FILE, fs.FsOp.CLOSE_FILE, fs.FsOp.READ_FILE, fs.FsOp.WRITE_FILE,
                             fs.FsOp.READ_FILE2, fs.FsOp.WRITE_FILE2, fs.FsOp.FLUSH_BUFFERS_FILE])
            if op in (fs.FsOp.READ_FILE, fs.FsOp.WRITE_FILE, fs.FsOp.READ_FILE2, fs.FsOp.WRITE_FILE2):
                transferred = rng.choice([None, rng.randrange(0, 70_000)])
                d = fs.read_write(op, path, pvoid=pvoid, length=rng.randrange(1, 1 << 20), transferred=transferred)
            else:
                d = fs.fs_detail(op, path, pvoid=pvoid)
            log.add_event(d.event(**common))
        elif kind == 1:
            key = {"path": rng.choice(KEYS)}
            fields = rng.choice([reg.open_key(**key), reg.create_key(**key), reg.query_key(2, **key),
                                 reg.registry_event(2, **key), reg.registry_event(4, **key),
                                 reg.registry_event(5, **key), reg.registry_event(11, **key),
                                 reg.registry_event(9, **key)])
            log.add_event(Event(**common, **fields))
        elif kind == 2:
            src, sport, dst, dport = rng.choice(ENDPOINTS)
            tcp = rng.random() < 0.7
            op = rng.choice([net.NET_OP_SEND, net.NET_OP_RECEIVE, net.NET_OP_CONNECT])
            details = net.network_event(src, sport, dst, dport, length=rng.randrange(0, 10_000), tcp=tcp)
            log.add_event(Event(event_class=5, operation=op, details=details, **common))
        elif kind == 3:
            log.add_event(Event(event_class=1, operation=rng.choice([2, 3, 4]),
                                details=proc.thread_create(rng.randrange(1, 9000)), **common))
        else:
            log.add_event(Event(event_class=4, operation=0, details=net.profiling_sample(user_time=5), **common))
    return log


def module(base: int, size: int, path: str) -> Module:
    return Module(base_address=base, size=size, path=path)

"""Seeded logs of mixed events for the columnar read and export tests: every
event class, awkward texts (separators, quotes, line breaks, non-ASCII, bytes
that are not UTF-8), stack traces with high addresses, pending results,
processes missing from the table, and times outside the ordinary range."""

from __future__ import annotations

import random
from typing import Iterable

from quarvex_reader.testing import EPOCH_AS_FILETIME, Event, PmlLog, filetime
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing.details import fs_details
from quarvex_reader.testing import network as net
from quarvex_reader.testing import process as proc
from quarvex_reader.testing import registry as reg

AWKWARD_TEXTS = [
    "C:\\plain\\file.txt",
    "C:\\with, comma\\a.txt",
    'C:\\"quoted"\\b.txt',
    "C:\\line\nbreak\\c.txt",
    "C:\\carriage\rreturn.txt",
    "C:\\tab\there.txt",
    "C:\\caf\u00e9\\\u65e5\u672c.txt",
    "C:\\emoji\\\U0001F600.txt",
]

MISSING_PROCESS = 77
T0 = filetime(1_700_000_000)


def _fs_event(rng: random.Random, pvoid: int) -> Event:
    path = rng.choice(AWKWARD_TEXTS)
    choice = rng.randrange(4)
    if choice == 0:
        return fs.create_file(path, pvoid=pvoid, desired_access=0x80, open_result=rng.randrange(3)).event()
    if choice == 1:
        return fs.read_write(fs.FsOp.READ_FILE, path, pvoid=pvoid, offset=rng.randrange(1 << 40),
                             length=rng.randrange(1 << 20), transferred=rng.randrange(1 << 20)).event()
    if choice == 2:
        if rng.random() < 0.5:
            # One byte per character with bytes above 0x7F: not UTF-8.
            return fs.fs_detail(fs.FsOp.READ_FILE, b"C:\\caf\xe9\\x\xff.txt", pvoid=pvoid, ascii=True).event()
        # A lone UTF-16 surrogate between two letters.
        return Event(event_class=3, operation=int(fs.FsOp.READ_FILE),
                     details=fs_details(b"C\x00\x00\xd8x\x00", pvoid=pvoid, path_count=3))
    return fs.fs_detail(fs.FsOp.DIRECTORY_CONTROL, path, pvoid=pvoid, sub_op=1).event()


def _event(rng: random.Random, pvoid: int) -> Event:
    kind = rng.randrange(6)
    if kind <= 1:
        return _fs_event(rng, pvoid)
    if kind == 2:
        key = "HKLM\\Software\\" + rng.choice(["Run", "a,b", 'q"t', "\u00e9t\u00e9"])
        if rng.random() < 0.5:
            return Event(**reg.query_value(2, path=key))
        return Event(**reg.set_value(reg.REG_SZ, rng.choice(AWKWARD_TEXTS), path=key))
    if kind == 3:
        return Event(event_class=1, operation=1,
                     details=proc.process_create(rng.randrange(1, 1 << 16), rng.choice(AWKWARD_TEXTS),
                                                 "C:\\Windows\\cmd.exe"))
    if kind == 4:
        return Event(event_class=5, operation=rng.choice([2, 5]),
                     details=net.network_event("192.168.1.20", rng.randrange(1024, 65535), "93.184.216.34",
                                               rng.choice([443, 80]), length=rng.randrange(4096),
                                               tcp=rng.random() < 0.5))
    return Event(event_class=4, operation=0, details=net.profiling_sample(user_time=rng.randrange(1 << 30)))


def mixed_log(seed: int, is_64bit: bool = True, n_events: int = 200) -> PmlLog:
    rng = random.Random(seed)
    pvoid = 8 if is_64bit else 4
    log = PmlLog(is_64bit=is_64bit)
    for i in range(5):
        log.add_process(
            process_index=i, pid=400 + 4 * i, parent_pid=4, process_name=["explorer.exe", "cmd, x.exe",
                                                                          'a "b".exe', "na\u00efve.exe",
                                                                          "svc.exe"][i],
            image_path=f"C:\\Apps\\app{i}.exe", command_line=rng.choice(AWKWARD_TEXTS),
            user="HOST\\user", integrity=["Low", "Medium", "High", "System", ""][i], session=i % 3,
            authentication_id=rng.getrandbits(64), company="Corp, Inc.", version="1.0", description="d",
            virtualized=[0, 1, 2, 0, 1][i], is_64bit=bool(i % 2))
    log.add_host(bytes([93, 184, 216, 34]), "example.com")
    log.add_port(443, True, "https")
    top = (1 << 64) - 1 if is_64bit else (1 << 32) - 1
    for i in range(n_events):
        ev = _event(rng, pvoid)
        ev.process_index = MISSING_PROCESS if rng.random() < 0.05 else rng.randrange(5)
        ev.tid = rng.randrange(1, 1 << 32)
        ev.timestamp = T0 + i * 1_234_567 + rng.randrange(10_000_000)
        ev.duration = rng.randrange(1 << 36)
        ev.result = rng.choice([0, 0, 0xC0000034, 0x80000006, 0x103, 0xDEAD])
        ev.stacktrace = [rng.randrange(top + 1) for _ in range(rng.choice([0, 0, 1, 3]))] + \
            ([top] if rng.random() < 0.1 else [])
        log.add_event(ev)
    # Times a nanosecond column cannot hold: the start of FILETIME time and
    # the Unix epoch itself (the batch read shows both as plain digits).
    for ft in (0, EPOCH_AS_FILETIME):
        log.add_event(Event(process_index=0, event_class=3, operation=20, timestamp=ft, duration=1,
                            details=fs.read_write(fs.FsOp.READ_FILE, pvoid=pvoid).details))
    return log


def damage_offsets(log: PmlLog, indices: Iterable[int]):
    """The built log with the offsets of `indices` pointing past its end."""
    built = log.build()
    for index in indices:
        built.set_offset_entry(index, offset=0xFFFF_FFF0)
    return built

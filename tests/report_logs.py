"""Captures for the behaviour report tests: a chain of processes that
create, write, rename and delete files, set Run keys, start each other and
load a written DLL; a medium-integrity writer and high-integrity users of
what it wrote; failed operations that must not count; a process whose name
is hostile markup."""

from __future__ import annotations

from quarvex_reader.testing import EC_FILE_SYSTEM, EC_PROCESS, Event, PmlLog, filetime
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing import network as net
from quarvex_reader.testing import process as proc
from quarvex_reader.testing import registry as reg
from quarvex_reader.testing.details import ipv4
from quarvex_reader.testing.fs_info import SetInfo, disposition_ex_info, disposition_info, rename_info

T0 = filetime(1_700_000_000)
ACCESS_DENIED = 0xC0000022
NAME_NOT_FOUND = 0xC0000034
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater"

EXPLORER, DROPPER, SERVICE, PAYLOAD, HOSTILE = 1, 2, 3, 4, 5
ORPHAN = 99  # named by events, not in the process table


def set_information(sub_op: int, path: str, after: bytes) -> fs.FsDetail:
    return fs.fs_detail(fs.FsOp.SET_INFORMATION_FILE, path, sub_op=sub_op, after_path=after)


def chain_log(hostile_name: str = "dropper.exe") -> PmlLog:
    log = PmlLog()
    log.add_host(ipv4("93.184.216.34"), "example.com")
    log.add_port(443, True, "https")
    log.add_process(process_index=EXPLORER, pid=1000, parent_pid=4, process_name="explorer.exe",
                    image_path="C:\\Windows\\explorer.exe", integrity="Medium", user="HOST\\alice",
                    start_time=T0 - 1000)
    log.add_process(process_index=DROPPER, pid=2000, parent_pid=1000, parent_process_index=EXPLORER,
                    process_name=hostile_name, image_path="C:\\Users\\alice\\Downloads\\dropper.exe",
                    command_line="dropper.exe --go", integrity="Medium", user="HOST\\alice", start_time=T0)
    log.add_process(process_index=SERVICE, pid=3000, parent_pid=600, process_name="svc.exe",
                    image_path="C:\\Windows\\System32\\svc.exe", integrity="High", user="NT AUTHORITY\\SYSTEM",
                    start_time=T0 - 500)
    log.add_process(process_index=PAYLOAD, pid=4000, parent_pid=3000, parent_process_index=SERVICE,
                    process_name="payload.exe", image_path="C:\\Temp\\payload.exe",
                    command_line="C:\\Temp\\payload.exe /run", integrity="High", user="HOST\\alice",
                    start_time=T0 + 300)
    log.add_process(process_index=HOSTILE, pid=5000, parent_pid=1000, parent_process_index=EXPLORER,
                    process_name="<script>alert(1)</script>.exe", image_path="C:\\x\\<b>&amp;.exe",
                    integrity="Low", start_time=T0 + 1)

    t = T0
    def add(pi: int, event: Event | None = None, result: int = 0, **fields) -> None:
        nonlocal t
        t += 10
        if event is None:
            event = Event(**fields)
        event.process_index, event.timestamp, event.result, event.tid = pi, t, result, 7
        log.add_event(event)

    # explorer reads the DLL before anyone writes it: no cross reference.
    add(EXPLORER, fs.read_write(fs.FsOp.READ_FILE, "C:\\Temp\\evil.dll", length=10).event())
    # dropper: create, write twice, rename into place (relative target name).
    add(DROPPER, fs.create_file("C:\\Temp\\payload.tmp", disposition=fs.Disposition.CREATE,
                                open_result=fs.OpenResult.CREATED).event())
    add(DROPPER, fs.read_write(fs.FsOp.WRITE_FILE, "C:\\Temp\\payload.tmp", length=4096).event())
    add(DROPPER, fs.read_write(fs.FsOp.WRITE_FILE, "C:\\Temp\\payload.tmp", length=4096).event())
    add(DROPPER, fs.read_write(fs.FsOp.WRITE_FILE, "C:\\Temp\\denied.bin", length=1).event(), result=ACCESS_DENIED)
    add(DROPPER, set_information(SetInfo.RENAME, "C:\\Temp\\payload.tmp", rename_info("payload.exe")).event())
    # the DLL: created by an overwrite-if open, then written.
    add(DROPPER, fs.create_file("C:\\Temp\\evil.dll", disposition=fs.Disposition.OVERWRITE_IF,
                                open_result=fs.OpenResult.CREATED).event())
    add(DROPPER, fs.read_write(fs.FsOp.WRITE_FILE2, "C:\\Temp\\evil.dll", length=512).event())
    # an existing file overwritten, one only opened, one created and deleted on close
    add(DROPPER, fs.create_file("C:\\Temp\\config.ini", disposition=fs.Disposition.OVERWRITE_IF,
                                open_result=fs.OpenResult.OVERWRITTEN).event())
    add(DROPPER, fs.create_file("C:\\Windows\\win.ini", disposition=fs.Disposition.OPEN,
                                open_result=fs.OpenResult.OPENED).event())
    add(DROPPER, fs.create_file("C:\\Temp\\scratch.tmp", disposition=fs.Disposition.CREATE,
                                options=fs.CreateOption.DELETE_ON_CLOSE).event())
    add(DROPPER, fs.read_write(fs.FsOp.READ_FILE2, "C:\\Windows\\win.ini", length=64).event())
    # deletions: by disposition (both forms); a disposition that clears Delete is none
    add(DROPPER, set_information(SetInfo.DISPOSITION, "C:\\Temp\\old.log", disposition_info(True)).event())
    add(DROPPER, set_information(SetInfo.DISPOSITION_EX, "C:\\Temp\\old2.log", disposition_ex_info(0x3)).event())
    add(DROPPER, set_information(SetInfo.DISPOSITION, "C:\\Temp\\kept.log", disposition_info(False)).event())
    # registry: the Run value set twice (the report shows the last data)
    add(DROPPER, Event(**reg.set_value(reg.REG_SZ, "C:\\Temp\\payload.tmp", path=RUN_KEY)))
    add(DROPPER, Event(**reg.set_value(reg.REG_SZ, "C:\\Temp\\payload.exe", path=RUN_KEY)))
    add(DROPPER, Event(**reg.create_key(path="HKCU\\Software\\Evil", granted=0xF003F, disposition=1)))
    add(DROPPER, Event(**reg.create_key(path="HKCU\\Software\\Existing", granted=0xF003F, disposition=2)))
    add(DROPPER, Event(**reg.registry_event(reg.OPERATIONS["RegDeleteValue"], path="HKCU\\Software\\Evil\\old")))
    add(DROPPER, Event(**reg.registry_event(reg.OPERATIONS["RegDeleteKey"], path="HKCU\\Software\\Gone")))
    add(DROPPER, Event(**reg.query_value(2, path="HKLM\\Software\\Microsoft\\Windows NT\\ProductName")))
    add(DROPPER, Event(**reg.query_value(2, path="HKLM\\Software\\Missing")), result=NAME_NOT_FOUND)
    # network: two sends and a receive to one endpoint
    for op, length in ((net.NET_OP_SEND, 100), (net.NET_OP_SEND, 150), (net.NET_OP_RECEIVE, 50)):
        add(DROPPER, Event(event_class=5, operation=op,
                           details=net.network_event("10.0.0.5", 50000, "93.184.216.34", 443, length=length)))
    # dropper starts a shell; the service starts the renamed payload
    add(DROPPER, Event(event_class=EC_PROCESS, operation=proc.OP_PROCESS_CREATE,
                       details=proc.process_create(4100, "cmd.exe /c whoami", "C:\\Windows\\System32\\cmd.exe")))
    add(SERVICE, Event(event_class=EC_PROCESS, operation=proc.OP_PROCESS_CREATE,
                       details=proc.process_create(4000, "C:\\Temp\\payload.exe /run", "C:\\Temp\\payload.exe")))
    # payload (high) loads the DLL the dropper (medium) wrote, twice
    for _ in range(2):
        add(PAYLOAD, Event(event_class=EC_PROCESS, operation=proc.OP_LOAD_IMAGE,
                           details=proc.load_image(0x7FF800000000, 0x1000, "C:\\Temp\\evil.dll")))
    # explorer reads the payload under another spelling of its name: a use at the same integrity
    add(EXPLORER, fs.read_write(fs.FsOp.READ_FILE, "C:\\TEMP\\PAYLOAD.EXE", length=10).event())
    # the hostile process writes a file whose name is markup; the orphan too
    add(HOSTILE, fs.read_write(fs.FsOp.WRITE_FILE, "C:\\Temp\\<img src=x onerror=alert(2)>.txt", length=3).event())
    add(ORPHAN, fs.read_write(fs.FsOp.WRITE_FILE, "C:\\Temp\\orphan.txt", length=3).event())
    # classes and operations the report leaves out
    add(DROPPER, fs.fs_detail(fs.FsOp.CLOSE_FILE, "C:\\Temp\\payload.tmp").event())
    add(DROPPER, Event(event_class=4, operation=0, details=net.profiling_sample(user_time=5)))
    return log


def write_chain(path, **kw):
    built = chain_log(**kw).build()
    built.write(path)
    return path


__all__ = ["chain_log", "write_chain", "EC_FILE_SYSTEM"]


# -- seeded random captures ------------------------------------------------------

FILES = ("C:\\Temp\\a.exe", "C:\\temp\\A.EXE", "C:\\Users\\bob\\b.dll", "C:\\Windows\\System32\\c.dll",
         "\\\\server\\share\\d.txt")
KEYS = ("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\x", "HKLM\\Software\\Vendor\\v",
        "HKCU\\Software\\Classes\\ms-settings\\shell\\open\\command\\(Default)")
LEVELS = ("Low", "Medium", "High", "System", "")


def random_report_log(seed: int, is_64bit: bool = True, n_events: int = 500) -> PmlLog:
    """Every kind of event the report counts or must leave out, from six
    processes and one missing from the table, with failures among them."""
    import random

    rng = random.Random(seed)
    pvoid = 8 if is_64bit else 4
    log = PmlLog(is_64bit=is_64bit)
    log.add_host(ipv4("93.184.216.34"), "example.com")
    log.add_port(443, True, "https")
    for i in range(6):
        log.add_process(process_index=10 + i, pid=100 + 4 * i, parent_pid=100 + 4 * (i - 1) if i else 0,
                        process_name=f"p{i % 4}.exe", image_path=rng.choice(FILES), integrity=rng.choice(LEVELS),
                        start_time=T0 + i, is_64bit=is_64bit)
    indices = [10 + i for i in range(6)] + [ORPHAN]
    t = T0
    for _ in range(n_events):
        t += rng.randrange(1, 1000)
        path = rng.choice(FILES)
        kind = rng.randrange(9)
        if kind == 0:
            ev = fs.create_file(path, pvoid=pvoid, disposition=rng.randrange(6),
                                options=rng.choice([0, fs.CreateOption.DELETE_ON_CLOSE, fs.CreateOption.DIRECTORY_FILE]),
                                open_result=rng.choice([None, *range(6)]),
                                impersonating=rng.choice([b"", fs.sid(5, 18)])).event()
        elif kind == 1:
            op = rng.choice([fs.FsOp.READ_FILE, fs.FsOp.READ_FILE2, fs.FsOp.WRITE_FILE, fs.FsOp.WRITE_FILE2,
                             fs.FsOp.CLOSE_FILE])
            ev = (fs.read_write(op, path, pvoid=pvoid, length=rng.randrange(1, 5000)) if op != fs.FsOp.CLOSE_FILE
                  else fs.fs_detail(op, path, pvoid=pvoid)).event()
        elif kind == 2:
            sub = rng.choice([SetInfo.RENAME, SetInfo.RENAME_EX, SetInfo.RENAME_EX_BYPASS_ACCESS_CHECK, SetInfo.LINK])
            target = rng.choice(["new.exe", "C:\\Temp\\a.exe", "\\??\\C:\\x\\y.bin"])
            ev = fs.fs_detail(fs.FsOp.SET_INFORMATION_FILE, path, pvoid=pvoid, sub_op=sub,
                              after_path=rename_info(target, rng.random() < 0.5, pvoid=pvoid)).event()
        elif kind == 3:
            if rng.random() < 0.5:
                after = disposition_info(rng.random() < 0.6)
                sub = SetInfo.DISPOSITION
            else:
                after = disposition_ex_info(rng.choice([0, 1, 2, 3, 0x13]))
                sub = SetInfo.DISPOSITION_EX
            ev = fs.fs_detail(fs.FsOp.SET_INFORMATION_FILE, path, pvoid=pvoid, sub_op=sub, after_path=after).event()
        elif kind == 4:
            key = rng.choice(KEYS)
            choice = rng.randrange(5)
            # one key path stored with one byte per character or two: one item
            both = {"path": key, "path_ascii": rng.random() < 0.4}
            if choice == 0:
                rtype = rng.choice([reg.REG_SZ, reg.REG_DWORD])
                fields = reg.set_value(rtype, rng.choice(["cmd.exe /c x", "y"]) if rtype == reg.REG_SZ
                                       else rng.randrange(10), **both)
            elif choice == 1:
                fields = reg.create_key(path=key, granted=rng.choice([None, 0xF003F]),
                                        disposition=rng.choice([None, 1, 2]))
            elif choice == 2:
                fields = reg.registry_event(rng.choice([9, 10]), path=key)
            elif choice == 3:
                fields = rng.choice([reg.query_value(2, **both), reg.enum_value(0, 1, **both),
                                     reg.registry_event(15, **both)])
            else:
                fields = rng.choice([reg.open_key(path=key), reg.query_key(2, path=key)])
            ev = Event(**fields)
        elif kind == 5:
            ev = Event(event_class=EC_PROCESS, operation=proc.OP_PROCESS_CREATE,
                       details=proc.process_create(rng.choice([500, 600]), rng.choice(["", "x /y"]), path))
        elif kind == 6:
            ev = Event(event_class=EC_PROCESS, operation=proc.OP_LOAD_IMAGE,
                       details=proc.load_image(0x10000, 0x1000, path, pvoid=pvoid))
        elif kind == 7:
            ev = Event(event_class=5, operation=rng.choice([net.NET_OP_SEND, net.NET_OP_RECEIVE, net.NET_OP_CONNECT]),
                       details=net.network_event("10.0.0.5", rng.choice([50000, 50001]), "93.184.216.34", 443,
                                                 length=rng.randrange(0, 900), tcp=rng.random() < 0.7))
        else:
            ev = Event(event_class=EC_PROCESS, operation=proc.OP_THREAD_CREATE, details=proc.thread_create(5))
        ev.process_index = rng.choice(indices)
        ev.timestamp = t
        ev.tid = 3
        ev.result = rng.choice([0, 0, 0, ACCESS_DENIED])
        log.add_event(ev)
    return log

"""Captures of several machines, for the tests of many captures at once."""

from quarvex_reader.testing import Event, PmlLog, filetime
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing import process as proc
from quarvex_reader.testing import registry as reg


def machine_log(machine: int, n_events: int) -> PmlLog:
    """A capture whose every value says which machine it came from, so rows
    of one capture cannot pass for rows of another."""
    log = PmlLog(computer_name=f"HOST{machine}")
    t0 = filetime(1_700_000_000 + machine * 86_400)
    shell = log.add_process(pid=1000 + machine, process_name="cmd.exe",
                            image_path="C:\\Windows\\System32\\cmd.exe", start_time=t0 - 10**7)
    tool = log.add_process(pid=2000 + machine, process_name=f"tool{machine}.exe", is_64bit=False,
                           image_path=f"C:\\Tools\\tool{machine}.exe", start_time=t0)
    for k in range(n_events):
        kind = k % 4
        if kind == 0:
            ev = fs.create_file(f"C:\\m{machine}\\file{k}.txt", open_result=1).event()
        elif kind == 1:
            ev = Event(**reg.query_value(2, path=f"HKLM\\Software\\M{machine}\\K{k}"))
        elif kind == 2:
            ev = Event(event_class=1, operation=1,
                       details=proc.process_create(3000 + k, f"child{k}.exe /x", f"C:\\child{k}.exe"))
        else:
            ev = fs.read_write(fs.FsOp.READ_FILE, f"C:\\m{machine}\\data{k}.bin", offset=k, length=512,
                               transferred=512).event()
        ev.process_index = (shell if k % 3 else tool).process_index
        ev.tid = 100 + k
        ev.timestamp = t0 + k * 10_000
        ev.duration = 50 + k
        ev.result = 0 if k % 5 else 0xC0000034
        ev.stacktrace = [0x7FF0_0000_0000 + k] if k % 2 else []
        log.add_event(ev)
    return log


SIZES = {"m0.pml": 23, "m1.pml": 5, "m2.pml": 41, "m3.pml": 3}


def write_fleet(root):
    """A folder of captures: sound ones of several sizes, one without
    events, one whose process table is damaged (its header is sound, so the
    plan counts its events and only reading fails) and one cut inside its
    header."""
    for i, (name, n) in enumerate(SIZES.items()):
        machine_log(i, n).write(root / name)
    machine_log(9, 0).write(root / "empty.pml")
    built = machine_log(7, 30).build()
    _, length = built.region("process")
    built.replace_region("process", b"\xff" * length).write(root / "damaged.pml")
    machine_log(8, 4).build().truncate(500).write(root / "cut.pml")
    return root



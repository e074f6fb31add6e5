"""A capture whose every event is known in advance, for the viewer's tests:
what each page, filter, highlight, count and find must give is computed here
from the same plan the log is written from, not from the reader."""

from __future__ import annotations

from dataclasses import dataclass
from datetime import datetime, timedelta

from quarvex_reader.testing import PmlLog, filetime
from quarvex_reader.testing import filesystem as fs

T0 = filetime(1_700_000_000)
START = datetime(2023, 11, 14, 22, 13, 20)  # T0 in UTC
TICK_STEP = 100_000           # 10 ms between events
NAME_NOT_FOUND = 0xC0000034

# (process_index, pid, name, parent pid, command line); no process has pid
# 900, so svc.exe starts a tree of its own.
PROCESSES = [
    (1, 100, "explorer.exe", 0, "C:\\Windows\\Explorer.EXE"),
    (2, 200, "cmd.exe", 100, "cmd.exe /c run.bat"),
    (3, 300, "svc.exe", 900, "svc.exe --service"),
    (4, 400, "child.exe", 200, "child.exe -x"),
]


@dataclass(frozen=True)
class Planned:
    index: int
    process_name: str
    pid: int
    operation: str
    path: str
    result: str
    timestamp: str


def plan(n: int) -> list[Planned]:
    out = []
    for i in range(n):
        _, pid, name, _, _ = PROCESSES[(i // 2) % len(PROCESSES)]
        op = "CreateFile" if i % 4 == 0 else "ReadFile"
        result = "NAME NOT FOUND" if i % 5 == 0 else "SUCCESS"
        seconds, rest = divmod(i * TICK_STEP, 10_000_000)
        when = START + timedelta(seconds=seconds)
        stamp = f"{when:%Y-%m-%dT%H:%M:%S}.{rest:07d}"
        out.append(Planned(i, name, pid, op, f"C:\\data\\f{i}.txt", result, stamp))
    return out


def build(n: int) -> PmlLog:
    log = PmlLog(computer_name="VIEWER-TEST")
    by_pid = {pid: index for index, pid, *_ in PROCESSES}
    for index, pid, name, parent_pid, cmd in PROCESSES:
        log.add_process(process_index=index, pid=pid, process_name=name, parent_pid=parent_pid,
                        parent_process_index=by_pid.get(parent_pid, 0),
                        image_path=f"C:\\bin\\{name}", command_line=cmd, user="HOST\\user")
    for p in plan(n):
        proc_index = next(idx for idx, pid, *_ in PROCESSES if pid == p.pid)
        detail = (fs.create_file(p.path) if p.operation == "CreateFile"
                  else fs.read_write(fs.FsOp.READ_FILE, p.path, length=512))
        log.add_event(detail.event(process_index=proc_index, tid=10 + p.index % 3,
                                   timestamp=T0 + p.index * TICK_STEP,
                                   result=NAME_NOT_FOUND if p.result != "SUCCESS" else 0))
    return log

"""Long calls stop when asked: Log.cancel() from another thread raises
Cancelled in the running call, Ctrl-C raises KeyboardInterrupt, and the log
answers normally afterwards. Closing while other threads filter and read
never crashes them nor gives a wrong answer."""

import random
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from quarvex_reader import QuarvexReaderCore, open_log
from quarvex_reader.log import Cancelled
from quarvex_reader.testing import PmlLog, filetime
from quarvex_reader.testing import filesystem as fs

# A pattern no path matches, which every engine has to try along the whole
# of each long path.
SLOW_TREE = ["path", "regex", "x.*y"]


def repeated_event_log(path, copies, path_chars=4000):
    """A log of `copies` events that all share one record (their offsets
    entries are equal): millions of events to scan in a file of 5 bytes per
    event. The record is a CreateFile of a long path and of pid 100."""
    log = PmlLog()
    log.add_process(pid=100, process_name="app.exe")
    ev = fs.create_file("C:\\" + "a" * path_chars).event()
    ev.timestamp = filetime(1_700_000_000)
    log.add_event(ev)
    built = log.build()
    offsets_at = len(built.data)
    built.append(struct.pack("<IB", built.event_record_offset(0), 0) * copies)
    built.set_header("events_offsets_array_offset", offsets_at).set_header("number_of_events", copies)
    return str(built.write(path))


@pytest.fixture(scope="module")
def slow_log(tmp_path_factory):
    # Many seconds of scanning for any pattern engine: 2 million paths of
    # 4,000 characters.
    return repeated_event_log(tmp_path_factory.mktemp("slow") / "slow.pml", 2_000_000)


def run_in_thread(call):
    """Start call() on a thread; returns (thread, outcome) where outcome
    gets "result" or "error" and "elapsed"."""
    outcome = {}

    def body():
        start = time.monotonic()
        try:
            outcome["result"] = call()
        except BaseException as err:  # noqa: BLE001 - the test inspects it
            outcome["error"] = err
        outcome["elapsed"] = time.monotonic() - start

    thread = threading.Thread(target=body)
    thread.start()
    return thread, outcome


def cancel_until_done(log, thread, limit=30.0):
    """Cancel every 50 ms until thread ends (a cancel that comes before the
    call has started cancels nothing); the seconds from the first cancel."""
    time.sleep(0.3)
    first = time.monotonic()
    while thread.is_alive() and time.monotonic() - first < limit:
        log.cancel()
        thread.join(0.05)
    return time.monotonic() - first


@pytest.mark.parametrize("num_threads", [1, 2])
def test_cancel_stops_a_running_filter_and_the_log_stays_usable(slow_log, num_threads):
    with open_log(slow_log) as log:
        thread, outcome = run_in_thread(lambda: log.filter(SLOW_TREE, num_threads=num_threads))
        waited = cancel_until_done(log, thread)
        assert not thread.is_alive()
        assert isinstance(outcome.get("error"), Cancelled), outcome
        # Stops promptly (the whole scan takes many seconds); the bound is
        # loose so that a sanitizer build on a busy machine keeps it.
        assert waited < 10.0
        # Calls after a cancellation run normally.
        assert log.filter({"AND": [["event_index", "<=", 4], ["pid", "==", 100]]}) == [0, 1, 2, 3, 4]
        assert [row["pid"] for row in log.read([0, 1_999_999], ["pid"])] == [100, 100]


def drain(rows):
    for _ in rows:
        pass
    return "finished"


@pytest.mark.parametrize("batch_size, fields", [
    (1000, ["category"]),
    (2_000_000, ["category"]),
    # stacks are named on a thread of their own beside such a read
    (2_000_000, ["category", "stack"]),
])
def test_cancel_stops_a_long_iteration(slow_log, batch_size, fields):
    # In batches the cancellation may come between two native reads; in one
    # batch it comes during the read.
    with open_log(slow_log) as log:
        thread, outcome = run_in_thread(lambda: drain(log.events(fields=fields, batch_size=batch_size)))
        cancel_until_done(log, thread)
        assert isinstance(outcome.get("error"), Cancelled), outcome
        assert log.read([7], ["pid"]) == [{"event_index": 7, "pid": 100}]


def test_cancel_while_idle_cancels_nothing_later(slow_log):
    with open_log(slow_log) as log:
        log.cancel()
        assert log.filter({"AND": [["event_index", "<=", 2], ["pid", "==", 100]]}) == [0, 1, 2]


def test_cancelled_is_an_exception_of_the_log_module():
    assert issubclass(Cancelled, Exception) and Cancelled.__module__ == "quarvex_reader.log"


CTRL_C = textwrap.dedent("""
    import os, signal, sys, threading, time
    from quarvex_reader import QuarvexReaderCore, open_log
    path, api = sys.argv[1], sys.argv[2]
    log = open_log(path)
    call = {
        "log": lambda: log.filter(["path", "regex", "x.*y"]),
        "core": lambda: log.core.filter_events(["path", "regex", "x.*y"], 0),
        "read": lambda: [None for _ in log.events(fields=["category"], batch_size=2_000_000)],
    }[api]
    threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        call()
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - start)
    print(log.filter({"AND": [["event_index", "<=", 1], ["pid", "==", 100]]}))
""")


@pytest.mark.parametrize("api", ["log", "core", "read"])
def test_ctrl_c_interrupts_a_running_call(slow_log, api):
    out = subprocess.run([sys.executable, "-c", CTRL_C, slow_log, api],
                         capture_output=True, text=True, timeout=120)
    lines = out.stdout.split("\n")
    assert out.returncode == 0, out.stderr
    word, seconds = lines[0].split()
    assert word == "interrupted"
    assert float(seconds) < 10.0  # signal at 0.5 s; a finished scan would print "finished"
    assert lines[1] == "[0, 1]"


def test_threads_reading_while_another_closes(write_log):
    """Eight threads filter and read while the log is closed under them at a
    random moment: each call either gives the answer of the open log or
    refuses with the closed-log error; nothing else, no crash, no hang."""
    log_def = PmlLog()
    for p in range(4):
        log_def.add_process(pid=100 + p, process_name=f"p{p}.exe")
    n = 3000
    for i in range(n):
        ev = fs.create_file(f"C:\\dir{i % 7}\\file{i}.txt").event()
        ev.process_index, ev.timestamp = i % 4, filetime(1_700_000_000 + i)
        log_def.add_event(ev)
    path = write_log(log_def)
    tree = {"AND": [["pid", "==", 101], ["path", "regex", "dir3"]]}
    expected_hits = [i for i in range(n) if i % 4 == 1 and i % 7 == 3]
    probe = list(range(0, n, 97))
    expected_rows = [{"event_index": i, "pid": 100 + i % 4, "path": f"C:\\dir{i % 7}\\file{i}.txt"} for i in probe]

    for round_ in range(5):
        log = open_log(path)
        failures = []
        stop = time.monotonic() + 10

        def worker(k):
            rng = random.Random(k * 31 + round_)
            while time.monotonic() < stop:
                try:
                    if rng.random() < 0.5:
                        got = log.filter(tree, num_threads=rng.choice([0, 1, 2]))
                        if got != expected_hits:
                            failures.append(("filter", got[:5]))
                    else:
                        got = log.read(probe, ["pid", "path"])
                        if got != expected_rows:
                            failures.append(("read", got[:2]))
                except ValueError as err:
                    if str(err) != "I/O operation on a closed log":
                        failures.append(("error", err))
                    return
                except Exception as err:  # noqa: BLE001 - any other failure is the finding
                    failures.append(("error", err))
                    return

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        time.sleep(random.Random(round_).uniform(0.0, 0.3))
        log.close()
        for t in threads:
            t.join(15)
        assert not any(t.is_alive() for t in threads), "a call hung after close()"
        assert failures == []

"""The scan as a whole: results independent of the thread count on a log big
enough for several threads, a seeded random log checked against a brute-force
evaluation over batch-read values, concurrent calls, and close() while a
filter runs."""

import json
import random
import re
import threading

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import Event, PmlLog, filetime
from quarvex_reader.testing import filesystem as fs
from quarvex_reader.testing.details import network_details, registry_details

T0 = filetime(1_704_067_200)  # 2024-01-01T00:00:00 UTC
SECOND = 10_000_000


# -- a log of several threads' worth of events ----------------------------------

BLOCKS = 1000         # distinct events, each repeated in a run of BLOCK_RUN
BLOCK_RUN = 650       # 650,000 events: three threads of at least 200,000


def prototypes():
    """BLOCKS events of every class, one second apart; event k stands for the
    run of BLOCK_RUN events at indices k*BLOCK_RUN onwards."""
    out = []
    for k in range(BLOCKS):
        kind = k % 5
        common = dict(process_index=k % 4, tid=k % 97, duration=k * 11, timestamp=T0 + k * SECOND,
                      result=(0, 0xC0000034, 0xC00000BE)[k % 3])
        if kind == 0:
            ev = fs.read_write(path=f"C:\\Users\\u\\file{k}.txt", offset=k * 512, length=512 + k).event(**common)
        elif kind == 1:
            ev = Event(event_class=2, operation=5, details=registry_details(f"HKLM\\Soft\\K{k}", operation=5),
                       **common)
        elif kind == 2:
            ev = Event(event_class=5, operation=2 + k % 2, details=network_details("10.0.0.1", k, "10.0.0.9", 443,
                                                                                   tcp=k % 4 == 2), **common)
        elif kind == 3:
            ev = fs.fs_detail(25, f"C:\\Windows\\f{k}.dll", sub_op=(0, 5, 4)[k % 3]).event(**common)
        else:
            ev = Event(event_class=1, operation=7, **common)
        out.append(ev)
    return out


def add_processes(log):
    for i in range(4):
        log.add_process(process_index=i, pid=1000 + i, process_name=f"proc{i}.exe", user=f"HOST\\u{i}")


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """(reader of the big log, reader of the prototypes alone, path of the big log)."""
    protos = prototypes()
    folder = tmp_path_factory.mktemp("big")
    small = PmlLog()
    add_processes(small)
    small.events = list(protos)
    log = PmlLog()
    add_processes(log)
    log.events = [ev for ev in protos for _ in range(BLOCK_RUN)]
    path = str(log.write(folder / "big.pml"))
    readers = (QuarvexReaderCore(path), QuarvexReaderCore(str(small.write(folder / "small.pml"))))
    yield readers + (path,)
    for r in readers:
        r.close()


def stamp(second):
    return f"2024-01-01T{second // 3600:02d}:{second // 60 % 60:02d}:{second % 60:02d}"


# Trees that need no event index: an event matches exactly when its prototype
# does. Cheap header rules guard the costly text rules, so that the module
# stays quick in unoptimised and sanitized builds.
BIG_TREES = [
    {"AND": [["tid", "<=", 1], ["path", "regex", r"\\file\d*5\.txt$"]]},
    {"OR": [["pid", "==", 1002], ["path", "regex", "file15"]]},
    {"NOT": ["operation", "regex", "^ReadFile$"]},
    {"AND": [["timestamp", ">=", stamp(100)], ["timestamp", "<=", stamp(700)],
             ["result", "regex", "^BAD NETWORK PATH$"]]},
    {"AND": [["tid", ">=", 90], ["operation", "regex", "^QueryInformationFile$"],
             {"NOT": ["category", "regex", "Write"]}, ["operation", "regex", "Standard"]]},
]


@pytest.mark.parametrize("tree", BIG_TREES)
def test_any_thread_count_gives_the_same_exact_result(big, tree):
    reader, small, _ = big
    hits = set(small.filter_events(tree, 0))
    expected = [i for i in range(BLOCKS * BLOCK_RUN) if i // BLOCK_RUN in hits]
    assert expected, "the tree should select something"
    for threads in (1, 2, 3, 8, 0):
        assert reader.filter_events(tree, 0, threads) == expected, threads


@pytest.mark.parametrize("lo, hi", [(0, 199_999), (123_456, 523_457), (649_999, 649_999)])
def test_event_index_ranges_across_chunks(big, lo, hi):
    reader = big[0]
    tree = {"AND": [["event_index", ">=", lo], ["event_index", "<=", hi], ["event_class", "!=", "Process"]]}
    expected = [i for i in range(lo, hi + 1) if (i // BLOCK_RUN) % 5 != 4]
    for threads in (1, 3, 0):
        assert reader.filter_events(tree, 0, threads) == expected


def test_close_waits_for_a_running_filter(big):
    """close() from another thread while a filter scans: no crash, the running
    call returns its full result, and the reader is closed afterwards."""
    _, small, path = big
    tree = {"AND": [["detail", "regex", r'"Length": "\d+[13579]"'], ["path", "regex", r"file\d+"]]}
    hits = set(small.filter_events(tree, 0))
    expected = [i for i in range(BLOCKS * BLOCK_RUN) if i // BLOCK_RUN in hits]
    reader = QuarvexReaderCore(path)
    result, started = [], threading.Event()

    def scan():
        started.set()
        result.append(reader.filter_events(tree, 0, 1))

    worker = threading.Thread(target=scan)
    worker.start()
    started.wait()
    threading.Event().wait(0.2)  # let the scan get going
    reader.close()
    worker.join()
    assert result == [expected]
    assert reader.event_count == 0
    assert reader.filter_events(tree, 0) == []


def test_calls_compiling_at_the_same_time_agree(write_log):
    log = PmlLog()
    for i in range(200):
        log.add_event(Event(event_class=(2, 3, 1)[i % 3], operation=0, result=(0, 0xC00000C1)[i % 2]))
    reader = QuarvexReaderCore(write_log(log))
    trees = [{"AND": [["operation", "regex", "^RegOpenKey$"], ["result", "regex", "^bad network path$"]]},
             ["operation", "regex", "^VolumeDismount$"], ["operation", "regex", "^Process_Defined$"]]
    expected = [[i for i in range(200) if i % 6 == 3], list(range(1, 200, 3)), list(range(2, 200, 3))]
    results = {}
    gate = threading.Barrier(6)

    def run(k):
        gate.wait()
        results[k] = reader.filter_events(trees[k % 3], 0)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [results[k] for k in range(6)] == expected * 2


# -- a seeded random log against a brute-force evaluation -------------------------

PIDS = [4, 100, 200, 0xFFFFFFF0]
PATHS = ["C:\\Users\\alice\\notes.txt", "C:\\Windows\\System32\\kernel32.dll", "D:\\data\\report.TXT"]
KEYS = ["HKLM\\Software\\Vendor", "HKCU\\Environment"]
RESULTS = [0, 0, 0xC0000034, 0xC00000BE, 0xC00000C1, 0x12345678, 0x80000006]
# (event class, operation) -> table name, for the kinds the random log holds.
TABLE_NAMES = {(3, 23): "ReadFile", (3, 24): "WriteFile", (3, 25): "QueryInformationFile",
               (2, 0): "RegOpenKey", (2, 4): "RegSetValue", (2, 5): "RegQueryValue",
               (5, 2): "Send", (5, 3): "Receive", (1, 7): "Process Start", (4, 0): "Thread Profiling"}
CLASS_NUMBERS = {"Unknown": 0, "Process": 1, "Registry": 2, "File System": 3, "Profiling": 4, "Network": 5}
PLAIN_CATEGORY = {(3, 23): "Read", (3, 24): "Write", (3, 25): "Read Metadata", (2, 0): "Read",
                  (2, 4): "Write", (2, 5): "Read"}


def random_event(rng):
    cls, op = rng.choice(list(TABLE_NAMES))
    ev = Event(event_class=cls, operation=op)
    if cls == 3 and op == 25:
        ev.details = fs.fs_detail(25, rng.choice(PATHS), sub_op=rng.choice([0, 4, 5])).details
    elif cls == 3:
        ev.details = fs.read_write(op, rng.choice(PATHS), offset=rng.randrange(0, 10**6),
                                   length=rng.randrange(0, 5000)).details
    elif cls == 2:
        ev.details = registry_details(rng.choice(KEYS), operation=op)
    elif cls == 5:
        ev.details = network_details("10.0.0.%d" % rng.randrange(1, 4), rng.randrange(1000, 1010), "192.168.1.1",
                                     rng.choice([80, 443]), tcp=rng.random() < 0.5)
    return ev


def random_log(seed, n=1500, ordered=True):
    rng = random.Random(seed)
    log = PmlLog()
    for i, pid in enumerate(PIDS):
        log.add_process(process_index=i, pid=pid, process_name=rng.choice(["svchost.exe", "cmd.exe", "App.EXE"]),
                        user=rng.choice(["", "HOST\\bob"]), virtualized=rng.randrange(2),
                        is_64bit=rng.random() < 0.5, session=rng.randrange(3))
    seconds = sorted(rng.randrange(0, 600) for _ in range(n))
    if not ordered:
        rng.shuffle(seconds)
    for i in range(n):
        ev = random_event(rng)
        ev.process_index = rng.choice([0, 1, 2, 3, 3, 7])          # 7: no such process
        ev.tid = rng.randrange(0, 5000)
        ev.duration = rng.randrange(0, 3 * SECOND)
        ev.timestamp = T0 + seconds[i] * SECOND + rng.randrange(0, 3) * 1234567
        ev.result = rng.choice(RESULTS)
        log.add_event(ev)
    return log


ROW_FIELDS = ["event_class", "operation", "duration", "timestamp", "result", "tid", "process_index", "pid",
              "process_name", "user", "session", "virtualized", "is_64_bit", "path", "detail"]


def ticks(duration_text):
    seconds, fraction = duration_text.split(".")
    return int(seconds) * SECOND + int(fraction)


def compare(v, op, ref):
    return {"==": v == ref, "!=": v != ref, "<=": v <= ref, ">=": v >= ref}[op]


class Oracle:
    """Random leaves, each with the condition it stands for over a batch row
    (plus the log's own event record for the plain category)."""

    def __init__(self, rng, rows, known_processes):
        self.rng, self.rows, self.known = rng, rows, known_processes
        self.stamps = sorted({r["timestamp"] for r in rows})

    def leaf(self):
        return self.rng.choice([self.number, self.klass, self.duration, self.time, self.index, self.operation,
                                self.result, self.text, self.process])()

    def number(self):
        op = self.rng.choice(["==", "!=", "<=", ">="])
        if self.rng.random() < 0.5:
            v = self.rng.choice(PIDS + [-1, 150])
            return ["pid", op, v], lambda r: r["process_index"] in self.known and compare(r["pid"], op, v)
        v = self.rng.choice([0, 17, 2500, 4999, -1])
        return ["tid", op, v], lambda r: compare(r["tid"], op, v % 2**64)      # header values are unsigned

    def klass(self):
        op = self.rng.choice(["==", "!=", "<=", ">="])
        name = self.rng.choice(list(CLASS_NUMBERS))
        return ["event_class", op, name], lambda r: compare(CLASS_NUMBERS[r["event_class"]], op, CLASS_NUMBERS[name])

    def duration(self):
        op = self.rng.choice(["<=", ">="])
        v = self.rng.randrange(0, 3 * SECOND)
        text = f"{v // SECOND}.{v % SECOND:07d}"
        limit = int(float(text) * SECOND)  # the text is read as a double, then truncated
        return ["duration", op, text], lambda r: compare(ticks(r["duration"]), op, limit)

    def time(self):
        op = self.rng.choice(["==", "!=", "<=", ">="])
        t = self.rng.choice(self.stamps)
        return ["timestamp", op, t], lambda r: compare(r["timestamp"], op, t)   # same width, same zone

    def index(self):
        op = self.rng.choice(["==", "!=", "<=", ">="])
        v = self.rng.randrange(-2, len(self.rows) + 2)
        return ["event_index", op, v], lambda r: compare(r["event_index"], op, v)

    def operation(self):
        if self.rng.random() < 0.5:
            name = self.rng.choice(list(TABLE_NAMES.values()))
            name = self.rng.choice([name, name.upper(), name.lower(), name.replace(" ", "_")])
            wanted = name.replace("_", " ").upper()
            return (["operation", "regex", f"^{name}$"],
                    lambda r: TABLE_NAMES[(CLASS_NUMBERS[r["event_class"]], r["op_code"])].upper() == wanted)
        pattern = self.rng.choice(["reg", "File", "tcp", "UDP Receive", "^Reg(Open|Query)", "Information.*File$",
                                   "^Query(Standard|Basic)"])
        return ["operation", "regex", pattern], lambda r: re.search(pattern, r["operation"], re.I) is not None

    def result(self):
        pattern = self.rng.choice(["^SUCCESS$", "^NAME NOT FOUND$", "^bad network path$", "not", "^0x",
                                   "NO MORE|SUCCESS"])
        return ["result", "regex", pattern], lambda r: re.search(pattern, r["result"], re.I) is not None

    def text(self):
        field, pattern = self.rng.choice([
            ("path", "users"), ("path", r"\.txt$"), ("path", r"^HK(LM|CU)\\"), ("path", "10.0.0.2:"),
            ("path", "^$"), ("category", "^Read$"), ("category", "Write"), ("category", "Metadata"),
            ("category", "^$"), ("detail", '"Length": "1'), ("detail", r'"Offset": "\d{6}"'), ("detail", r"^\{\}$"),
            ("process_name", "^svchost"), ("process_name", "EXE$"), ("user", "^$"), ("user", "bob"),
        ])
        key = {"detail": "detail_text", "category": "plain_category"}.get(field, field)
        needs_process = field in ("process_name", "user")
        return ([field, "regex", pattern],
                lambda r: (not needs_process or r["process_index"] in self.known)
                and re.search(pattern, r[key], re.I) is not None)

    def process(self):
        field = self.rng.choice(["virtualized", "is_64_bit", "session"])
        op = self.rng.choice(["==", "!="])
        v = self.rng.choice([True, False]) if field != "session" else self.rng.randrange(3)
        return [field, op, v], lambda r: r["process_index"] in self.known and compare(r[field], op, v)

    def tree(self, depth=0):
        roll = self.rng.random()
        if depth >= 3 or roll < 0.45:
            return self.leaf()
        if roll < 0.6:
            sub, pred = self.tree(depth + 1)
            return {"NOT": sub}, lambda r: not pred(r)
        kids = [self.tree(depth + 1) for _ in range(self.rng.randrange(2, 4))]
        key = self.rng.choice(["AND", "OR", "and", "Or"])
        combine = all if key.upper() == "AND" else any
        return {key: [k[0] for k in kids]}, lambda r: combine(k[1](r) for k in kids)


@pytest.mark.parametrize("seed, ordered", [(1, True), (2, False), (3, True)])
def test_random_trees_match_a_brute_force_evaluation(write_log, seed, ordered):
    log = random_log(seed, ordered=ordered)
    reader = QuarvexReaderCore(write_log(log))
    tz = (0, 3600, -18000)[seed % 3]
    rows = reader.read_events_batch(list(range(len(log.events))), ROW_FIELDS, tz)
    for row, ev in zip(rows, log.events):
        row["op_code"] = ev.operation
        row["plain_category"] = PLAIN_CATEGORY.get((ev.event_class, ev.operation), "")
        row["detail_text"] = json.dumps(row["detail"], ensure_ascii=False)
    oracle = Oracle(random.Random(seed * 7919), rows, known_processes=set(range(len(PIDS))))
    for _ in range(150):
        tree, predicate = oracle.tree()
        expected = [r["event_index"] for r in rows if predicate(r)]
        assert reader.filter_events(tree, tz) == expected, tree


# -- name rules on more distinct names than a worker remembers ---------------------

@pytest.mark.parametrize("field, pattern", [
    ("result", "7$"), ("result", "^0x1234[0-4]"), ("result", "NOT FOUND|5A"),
    ("operation", "^<Unknown: \\d*3>$"), ("operation", "file|1"),
])
def test_name_rules_on_thousands_of_distinct_names(write_log, field, pattern):
    # Every event its own result code and operation code, most of them
    # unknown to the tables: far more keys than the per-worker memo holds, so
    # answers are forgotten and asked again, and must come out the same.
    rng = random.Random(17)
    log = PmlLog()
    log.add_process(process_index=0, pid=4)
    codes = list(range(0x12340000, 0x12340000 + 3000)) + [0, 0xC0000034] * 50
    rng.shuffle(codes)
    for k, code in enumerate(codes):
        log.add_event(Event(process_index=0, event_class=rng.choice([1, 2, 3]), operation=k % 1400, result=code))
    reader = QuarvexReaderCore(write_log(log))
    rows = reader.read_events_batch(list(range(len(codes))), [field], 0)
    expected = [i for i, r in enumerate(rows) if re.search(pattern, r[field], re.I)]
    assert 0 < len(expected) < len(codes)
    assert reader.filter_events([field, "regex", pattern], 0) == expected

"""The viewer with the capture's index: filters answered from it select
exactly what the scan selects, a missing index is built in the background
while filters scan, and a failed, stopped, refused or turned-off build
leaves the viewer scanning with nothing half-written in the cache."""

from __future__ import annotations

import json
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

pytest.importorskip("starlette")

from starlette.testclient import TestClient  # noqa: E402

import viewer_support as vs  # noqa: E402
from quarvex_reader import index, open_log  # noqa: E402
from quarvex_reader.viewer import api  # noqa: E402
from quarvex_reader.viewer.app import TOKEN_HEADER, ViewerServer, create_app  # noqa: E402

TOKEN = "test-token-0123456789"
PORT = 8765
N = 1234
PLAN = vs.plan(N)
SAMPLE = Path(__file__).resolve().parents[1] / "src" / "quarvex_reader" / "data" / "sample.pml"


@pytest.fixture
def cache(tmp_path, monkeypatch):
    folder = tmp_path / "cache"
    monkeypatch.setenv("QUARVEX_INDEX_DIR", str(folder))
    monkeypatch.delenv("QUARVEX_NO_INDEX", raising=False)
    monkeypatch.delenv("QUARVEX_INDEX_MAX_BYTES", raising=False)
    return folder


@pytest.fixture
def planned(tmp_path, cache):
    path = tmp_path / "planned.pml"
    vs.build(N).build().write(path)
    with open_log(path) as log:
        yield log


def serve(capture):
    return TestClient(create_app(capture, TOKEN, PORT), base_url=f"http://127.0.0.1:{PORT}",
                      headers={TOKEN_HEADER: TOKEN})


def flt(include=(), exclude=()):
    return json.dumps({"include": [list(r) for r in include], "exclude": [list(r) for r in exclude]})


def recording(capture):
    """`capture` with its stepped scan's calls recorded (range by range)."""
    calls = []
    native = capture._scan_range

    def scan_range(tree, lo, hi, token):
        calls.append((lo, hi))
        return native(tree, lo, hi, token)

    capture._scan_range = scan_range
    return calls


def answers(capture, filter_):
    """What the page gets for a filter: the streamed lines of /api/filter
    and every index of /api/events."""
    with serve(capture) as c:
        r = c.get("/api/filter", params={"filter": filter_})
        assert r.status_code == 200, r.text
        lines = [json.loads(line) for line in r.text.splitlines()]
        page = c.get("/api/events", params={"filter": filter_, "count": api.MAX_PAGE, "columns": "pid"}).json()
    return lines, page["index"], page["total"]


def matching(include=(), exclude=(), keep=lambda p: True):
    return [p.index for p in PLAN if keep(p)]


# (include, exclude, what the plan says, whether the index answers it)
CASES = [
    ([("process_name", "is", "cmd.exe")], [], lambda p: p.process_name == "cmd.exe", True),
    ([("process_name", "is", "CMD.EXE"), ("result", "is", "NAME NOT FOUND")], [],
     lambda p: p.process_name == "cmd.exe" and p.result == "NAME NOT FOUND", True),
    ([], [("result", "is", "SUCCESS")], lambda p: p.result != "SUCCESS", True),
    ([("operation", "begins with", "Create")], [("pid", "is", "100")],
     lambda p: p.operation == "CreateFile" and p.pid != 100, True),
    ([("pid", "more than", 250)], [], lambda p: p.pid > 250, True),
    ([("path", "contains", "f1")], [], lambda p: "f1" in p.path, True),
    ([("path", "ends with", "7.txt")], [("process_name", "is", "svc.exe")],
     lambda p: p.path.endswith("7.txt") and p.process_name != "svc.exe", True),
    ([("event_index", "less than", 10)], [], lambda p: p.index < 10, True),
    ([("timestamp", "more than", "2023-11-14T22:13:30")], [],
     lambda p: p.timestamp > "2023-11-14T22:13:30.0000000", True),
    ([("pid", "more than", 0)], [], lambda p: True, True),                          # every event
    ([("process_name", "is", "nobody.exe")], [], lambda p: False, True),            # none
    # The index holds no detail texts: these scan, with or without it.
    ([("detail", "contains", "Length: 512")], [], lambda p: p.operation == "ReadFile", False),
    ([("detail", "contains", "Length: 512"), ("pid", "is", "300")], [],
     lambda p: p.operation == "ReadFile" and p.pid == 300, False),
]


@pytest.mark.parametrize("include,exclude,keep,indexed", CASES)
def test_filters_select_the_same_with_and_without_the_index(planned, include, exclude, keep, indexed):
    index.build_index(planned)
    wanted = [p.index for p in PLAN if keep(p)]
    filter_ = flt(include, exclude)

    scanning = api.Capture(planned)            # never looks for an index
    with_index = api.Capture(planned)
    assert with_index.use_index(build=False) == "ready"
    scanned_calls, index_calls = recording(scanning), recording(with_index)

    got = {name: answers(capture, filter_) for name, capture in (("scan", scanning), ("index", with_index))}
    for lines, indices, total in got.values():
        assert total == len(wanted) and indices == wanted[:api.MAX_PAGE]
        assert lines[-1]["state"] == "done" and lines[-1]["total"] == len(wanted)
    assert scanned_calls, "the capture without an index scans"
    if indexed:
        # One call to the index, no step of the scan: nothing in between
        # "not started" and the count.
        assert index_calls == []
        assert got["index"][0][-1] == {"state": "done", "scanned": N, "event_count": N, "matches": len(wanted),
                                       "total": len(wanted)}
        assert all(line["scanned"] in (0, N) for line in got["index"][0])
    else:
        assert index_calls, "a Detail rule scans the capture"


def test_the_index_gives_its_hits_as_a_four_byte_array(planned):
    from quarvex_reader import _zelkor

    index.build_index(planned)
    ix = index.open_index(planned)
    tree = ["path", "regex", r"7\.txt$"]
    packed = _zelkor.index_filter(planned._core(), ix, tree, 0, as_array=True)
    assert packed.typecode == "I" and packed.itemsize == 4
    assert list(packed) == _zelkor.index_filter(planned._core(), ix, tree, 0) == [
        p.index for p in PLAN if p.path.endswith("7.txt")]
    assert _zelkor.index_filter(planned._core(), ix, ["detail", "regex", "Length"], 0, as_array=True) is None


def test_filter_results_from_the_index_are_four_byte_indices_and_highlights_agree(planned):
    index.build_index(planned)
    capture = api.Capture(planned)
    capture.use_index(build=False)
    indices, total = capture.selected(api.filter_arg(flt([("process_name", "is", "cmd.exe")])))
    assert indices.itemsize == 4 and list(indices) == [p.index for p in PLAN if p.process_name == "cmd.exe"]
    # A highlight over a page spanning more than HIGHLIGHT_SPAN comes from a
    # whole-capture answer, the index's here.
    page = capture.page(api.filter_arg(flt([("pid", "is", "300")])), 0, 200, ["pid"],
                        api.highlight_arg(json.dumps([["path", "contains", "f1"]])))
    assert page["highlight"] == ["f1" in PLAN[i].path for i in page["index"]]


def wait_for(condition, seconds=30.0):
    end = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.01)


def test_a_missing_index_is_built_in_the_background_and_then_answers(planned, cache):
    with ViewerServer(planned, build_index=True) as server:
        capture = server.capture
        wait_for(lambda: capture.index_status()["state"] != "building")
        with serve(capture) as c:
            assert c.get("/api/info").json()["index"] == {"state": "ready"}
        assert [f.name for f in cache.iterdir()] == [index.index_path(planned).name]
        calls = recording(capture)
        filter_ = flt([("path", "contains", "f1")])
        lines, indices, total = answers(capture, filter_)
        assert calls == [] and total == len(matching(keep=lambda p: "f1" in p.path))
    # A second viewer of the same capture finds it and builds nothing.
    again = api.Capture(planned)
    assert again.use_index(build=True) == "ready" and again._indexer is None


def test_the_build_reports_its_progress_while_filters_scan(planned, cache, monkeypatch):
    entered, go = threading.Event(), threading.Event()
    real = index.build_index

    def paused(log, progress=None, **kwargs):
        progress(N // 2, N)
        entered.set()
        go.wait(30)
        return real(log, progress, **kwargs)

    monkeypatch.setattr(index, "build_index", paused)
    capture = api.Capture(planned)
    assert capture.use_index(build=True) == "building"
    entered.wait(30)
    calls = recording(capture)
    with serve(capture) as c:
        assert c.get("/api/info").json()["index"] == {"state": "building", "done": N // 2, "total": N}
        page = c.get("/api/events", params={"filter": flt([("pid", "is", "100")])}).json()
    assert calls and page["total"] == sum(1 for p in PLAN if p.pid == 100)  # scanned meanwhile
    go.set()
    wait_for(lambda: capture.index_status()["state"] == "ready")


def test_a_failed_build_is_told_once_and_the_viewer_goes_on_scanning(planned, tmp_path, monkeypatch, capsys):
    not_a_folder = tmp_path / "file"
    not_a_folder.write_text("x")
    monkeypatch.setenv("QUARVEX_INDEX_DIR", str(not_a_folder))
    capture = api.Capture(planned)
    capture.use_index(build=True)
    wait_for(lambda: capture.index_status()["state"] != "building")
    status = capture.index_status()
    assert status["state"] == "failed" and str(not_a_folder) in status["error"]
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "could not be built" in err and "Traceback" not in err
    _, indices, total = answers(capture, flt([("pid", "is", "300")]))
    assert indices == [p.index for p in PLAN if p.pid == 300]
    assert capsys.readouterr().err == ""


def test_stopping_the_server_stops_the_build_and_leaves_no_file(planned, cache, monkeypatch):
    started = threading.Event()
    real = index._zelkor.build_index

    def slow_start(core, file, *args):
        started.set()
        time.sleep(0.2)  # the stop comes in here; the build then stops at its first poll
        return real(core, file, *args)

    monkeypatch.setattr(index._zelkor, "build_index", slow_start)
    server = ViewerServer(planned, build_index=True).start()
    started.wait(30)
    server.stop()
    build = server.capture._indexer
    assert build.wait(0) and build.state in ("stopped", "done")
    left = sorted(f.name for f in cache.iterdir()) if cache.exists() else []
    # Whatever the race, never a temporary file; an index only when whole.
    assert not any(".tmp-" in name for name in left)
    if build.state == "done":
        assert left == [index.index_path(planned).name] and index.open_index(planned) is not None
    else:
        assert left == [] and server.capture.index_status() == {"state": "none"}


def test_a_stop_before_the_build_begins_ends_it_without_a_file(planned, cache, monkeypatch):
    go = threading.Event()
    real = index._zelkor.build_index

    def held(core, file, size, mtime, content, threads, progress, cancel):
        go.wait(30)
        progress(0, N)  # the first report after the stop ends the build
        return real(core, file, size, mtime, content, threads, progress, cancel)

    monkeypatch.setattr(index._zelkor, "build_index", held)
    build = index.BackgroundBuild(planned.path).start()
    assert not build.stop(timeout=0)
    go.set()
    assert build.wait(30) and build.state == "stopped" and build.error is None
    assert not cache.exists() or list(cache.iterdir()) == []


@pytest.mark.parametrize("how,state", [
    ("env", "off"),          # QUARVEX_NO_INDEX=1
    ("log", "off"),          # --no-index: log.use_index = False
    ("size", "too large"),   # the index would not fit the cache's size limit
])
def test_no_index_is_built_or_used_when_turned_off_or_too_large(planned, cache, monkeypatch, how, state):
    if how == "env":
        monkeypatch.setenv("QUARVEX_NO_INDEX", "1")
    elif how == "log":
        planned.use_index = False
    else:
        monkeypatch.setenv("QUARVEX_INDEX_MAX_BYTES", str(index.estimated_size(planned) - 1))
    capture = api.Capture(planned)
    assert capture.use_index(build=True) == state and capture._indexer is None
    assert not cache.exists()
    calls = recording(capture)
    _, indices, _ = answers(capture, flt([("pid", "is", "200")]))
    assert calls and indices == [p.index for p in PLAN if p.pid == 200]


def _view(*args):
    exe = Path(sys.executable).with_name("quarvex")
    return subprocess.Popen([str(exe), "view", "--no-browser", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("no_index", [False, True])
def test_quarvex_view_builds_the_index_on_start_unless_told_not_to(cache, no_index):
    import urllib.request

    proc = _view(*(["--no-index"] if no_index else []), str(SAMPLE))
    try:
        m = re.search(r"(http://127\.0\.0\.1:\d+/)\?token=(\S+)", proc.stdout.readline() + proc.stdout.readline())
        assert m
        url = f"{m.group(1)}api/info?token={m.group(2)}"

        def state():
            with urllib.request.urlopen(url, timeout=10) as r:
                return json.loads(r.read())["index"]["state"]

        wait_for(lambda: state() != "building")
        assert state() == ("off" if no_index else "ready")
    finally:
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=15)
    assert proc.returncode == 130 and "Traceback" not in err
    files = sorted(f.name for f in cache.iterdir()) if cache.exists() else []
    assert len(files) == (0 if no_index else 1) and all(f.endswith(".qvx") for f in files)


def test_the_status_bar_shows_the_indexing_progress_until_the_index_is_ready(planned, cache, monkeypatch):
    import os
    import shutil

    sync_api = pytest.importorskip("playwright.sync_api")
    chromium = os.environ.get("QUARVEX_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
    if not os.access(chromium, os.X_OK):
        pytest.skip("Chromium is not installed (apt-get install chromium)")
    go = threading.Event()
    real = index.build_index

    def paused(log, progress=None, **kwargs):
        progress(N // 2, N)
        go.wait(60)
        return real(log, progress, **kwargs)

    monkeypatch.setattr(index, "build_index", paused)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    with ViewerServer(planned, build_index=True) as server, sync_api.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=chromium, args=["--no-sandbox"], env=env, timeout=60_000)
        try:
            page = browser.new_page()
            page.goto(server.url)
            page.wait_for_function("() => document.getElementById('st-count').textContent"
                                   ".endsWith('Indexing: 50%')", timeout=30_000)
            assert page.inner_text("#st-count").startswith(f"Showing all {N:,} events")
            go.set()
            page.wait_for_function("() => !document.getElementById('st-count').textContent.includes('Indexing')",
                                   timeout=30_000)
            assert page.inner_text("#st-count") == f"Showing all {N:,} events"
        finally:
            go.set()
            browser.close()

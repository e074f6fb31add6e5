"""The viewer's server: the token on every request, the loopback address,
pages of rows (all events, filtered, highlighted), jumps, find, the process
tree, counts, and a clear 4xx for every bad request."""

from __future__ import annotations

import array
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from collections import Counter
from pathlib import Path

import pytest

pytest.importorskip("starlette")

from starlette.testclient import TestClient  # noqa: E402

import viewer_support as vs  # noqa: E402
from quarvex_reader import open_log  # noqa: E402
from quarvex_reader.log import Cancelled  # noqa: E402
from quarvex_reader.viewer import api  # noqa: E402
from quarvex_reader.viewer.app import TOKEN_HEADER, ViewerServer, create_app  # noqa: E402

TOKEN = "test-token-0123456789"
PORT = 8765   # the port the test clients pretend to reach: their Host header
N = 1234
PLAN = vs.plan(N)
SAMPLE = Path(__file__).resolve().parents[1] / "src" / "quarvex_reader" / "data" / "sample.pml"


@pytest.fixture(autouse=True)
def _index_cache(tmp_path, monkeypatch):
    # `quarvex view` builds the capture's index on start: into the test's
    # folder, never the user's cache.
    monkeypatch.setenv("QUARVEX_INDEX_DIR", str(tmp_path / "index-cache"))


@pytest.fixture(scope="module")
def planned_log(tmp_path_factory):
    path = tmp_path_factory.mktemp("viewer") / "planned.pml"
    vs.build(N).build().write(path)
    with open_log(path) as log:
        yield log


def serve(capture, token=TOKEN, with_token=True):
    """A test client of the app serving `capture` on 127.0.0.1:PORT, sending
    the token header unless `with_token` is false."""
    return TestClient(create_app(capture, token, PORT), base_url=f"http://127.0.0.1:{PORT}",
                      headers={TOKEN_HEADER: token} if with_token else {})


@pytest.fixture(scope="module")
def client(planned_log):
    with serve(api.Capture(planned_log, "planned.pml")) as c:
        yield c


@pytest.fixture(scope="module")
def anonymous(planned_log):
    with serve(api.Capture(planned_log), with_token=False) as c:
        yield c


def get_ok(client, url, **params):
    r = client.get(url, params=params)
    assert r.status_code == 200, r.text
    return r.json()


def flt(include=(), exclude=()):
    return json.dumps({"include": [list(r) for r in include], "exclude": [list(r) for r in exclude]})


# -- the token ----------------------------------------------------------------

ROUTES = ["/", "/api/info", "/api/events", "/api/event/0", "/api/processes", "/api/filter",
          "/api/count?field=pid", "/api/locate?index=0", "/api/find?text=x", "/static/index.html",
          "/static/nothing.js", "/no/such/route"]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("offered", [None, "wrong", TOKEN + "x", TOKEN[:-1]])
def test_every_route_refuses_a_missing_or_wrong_token(anonymous, route, offered):
    headers = {} if offered is None else {TOKEN_HEADER: offered}
    r = anonymous.get(route, headers=headers)
    assert r.status_code == 403
    assert "token" in r.json()["error"]


@pytest.mark.parametrize("how", ["query", "header"])
def test_the_token_is_accepted_from_the_address_or_a_header(anonymous, how):
    if how == "query":
        r = anonymous.get("/api/info", params={"token": TOKEN})
    else:
        r = anonymous.get("/api/info", headers={TOKEN_HEADER: TOKEN})
    assert r.status_code == 200
    assert r.json()["event_count"] == N


def test_the_token_never_travels_in_a_cookie(anonymous):
    # Cookies do not tell the ports of 127.0.0.1 apart: one set here would
    # reach every other local listener the browser visits.
    page = anonymous.get("/", params={"token": TOKEN})
    assert page.status_code == 200 and "text/html" in page.headers["content-type"]
    assert "set-cookie" not in page.headers and not page.cookies
    anonymous.cookies.set("quarvex", TOKEN)
    try:
        assert anonymous.get("/api/info").status_code == 403
    finally:
        anonymous.cookies.clear()


@pytest.mark.parametrize("name", ["app.js", "app.css"])
def test_the_pages_script_and_style_load_without_the_token(anonymous, name):
    r = anonymous.get(f"/static/{name}")
    assert r.status_code == 200
    assert r.content == (Path(api.__file__).parent / "static" / name).read_bytes()


@pytest.mark.parametrize("host,status", [
    (f"127.0.0.1:{PORT}", 200),
    (f"localhost:{PORT}", 200),
    (f"LocalHost:{PORT}", 200),
    (f"127.0.0.1:{PORT + 1}", 403),          # another port: another server's address
    ("127.0.0.1", 403),
    ("localhost", 403),
    (f"attacker.example:{PORT}", 403),        # a name made to resolve to 127.0.0.1
    (f"127.0.0.1.attacker.example:{PORT}", 403),
    (f"[::1]:{PORT}", 403),
    ("", 403),
])
@pytest.mark.parametrize("route", ["/api/info", "/static/app.js"])
def test_the_host_header_must_name_the_address_served(client, host, status, route):
    r = client.get(route, headers={"host": host})
    assert r.status_code == status
    if status == 403:
        assert "Host" in r.json()["error"]


def test_port_80_is_also_named_without_its_number():
    from quarvex_reader.viewer.app import allowed_hosts

    assert {"127.0.0.1", "localhost", "127.0.0.1:80", "localhost:80"} == allowed_hosts(80)
    assert "localhost" not in allowed_hosts(8080)


def test_pages_forbid_framing_and_outside_sources(client):
    headers = client.get("/").headers
    csp = headers["content-security-policy"]
    assert "default-src 'self'" in csp and "frame-ancestors 'none'" in csp
    assert headers["referrer-policy"] == "no-referrer"


@pytest.mark.parametrize("url", [
    "/static/../api.py", "/static/..%2fapi.py", "/static/%2e%2e%2fapp.py", "/static/api.py",
    "/static/", "/static/app.js/x", "/api.py", "/api/events/../../log.py",
])
def test_no_request_can_name_a_file(client, url):
    r = client.get(url)
    assert r.status_code == 404
    assert "error" in r.json()


def test_page_files_are_served_from_the_package(client):
    static = Path(api.__file__).parent / "static"
    for name in ("index.html", "app.js", "app.css"):
        assert client.get(f"/static/{name}").content == (static / name).read_bytes()
    assert client.get("/").content == (static / "index.html").read_bytes()


# -- pages ----------------------------------------------------------------------

@pytest.mark.parametrize("start,count", [(0, 10), (5, 1), (N - 7, 10), (N, 5), (400, 1000), (17, 0)])
def test_a_page_holds_the_planned_rows_in_order(client, start, count):
    page = get_ok(client, "/api/events", start=start, count=count,
                  columns="time_of_day,process_name,pid,operation,path,result")
    expected = PLAN[start:start + count]
    assert page["total"] == N and page["start"] == start
    assert page["index"] == [p.index for p in expected]
    assert page["rows"] == [[p.timestamp, p.process_name, p.pid, p.operation, p.path, p.result] for p in expected]


def test_the_default_columns_are_the_viewers(client):
    page = get_ok(client, "/api/events", count=2)
    assert page["columns"] == ["time_of_day", "process_name", "pid", "operation", "path", "result", "detail"]
    assert page["rows"][1][6] == {"Offset": "0", "Length": "512"}


FILTERS = [
    ([("Process Name", "is", "cmd.exe")], [], lambda p: p.process_name == "cmd.exe"),
    ([("process_name", "is", "CMD.EXE"), ("process_name", "is", "svc.exe")], [],
     lambda p: p.process_name in ("cmd.exe", "svc.exe")),
    ([("process_name", "is", "cmd.exe"), ("result", "is", "NAME NOT FOUND")], [],
     lambda p: p.process_name == "cmd.exe" and p.result == "NAME NOT FOUND"),
    ([], [("result", "is", "SUCCESS")], lambda p: p.result != "SUCCESS"),
    ([("operation", "begins with", "Create")], [("pid", "is", "100")],
     lambda p: p.operation == "CreateFile" and p.pid != 100),
    ([("pid", "more than", 250)], [], lambda p: p.pid > 250),
    ([("path", "ends with", "7.txt")], [], lambda p: p.path.endswith("7.txt")),
    ([("path", "contains", "f1.")], [], lambda p: "f1." in p.path),  # the dot is a dot
    ([("event_index", "less than", 10)], [], lambda p: p.index < 10),
    ([("timestamp", "more than", "2023-11-14T22:13:30")], [],
     lambda p: p.timestamp > "2023-11-14T22:13:30.0000000"),
]


@pytest.mark.parametrize("include,exclude,keep", FILTERS)
def test_filtered_pages_hold_exactly_the_matching_events(client, include, exclude, keep):
    wanted = [p for p in PLAN if keep(p)]
    assert wanted, "the case should select something"
    page = get_ok(client, "/api/events", filter=flt(include, exclude), start=0, count=1000, columns="pid")
    assert page["total"] == len(wanted)
    assert page["index"] == [p.index for p in wanted][:1000]
    tail_start = max(0, len(wanted) - 3)
    tail = get_ok(client, "/api/events", filter=flt(include, exclude), start=tail_start, count=10,
                  columns="path")
    assert tail["rows"] == [[p.path] for p in wanted[tail_start:]]


def test_a_filter_matching_everything_or_nothing(client):
    every = get_ok(client, "/api/events", filter=flt([("pid", "more than", 0)]), start=N - 1, count=5)
    assert every["total"] == N and every["index"] == [N - 1]
    none = get_ok(client, "/api/events", filter=flt([("process_name", "is", "nobody.exe")]), count=5)
    assert none["total"] == 0 and none["rows"] == [] and none["index"] == []


@pytest.mark.parametrize("rules,marked", [
    ([("result", "is", "NAME NOT FOUND")], lambda p: p.result == "NAME NOT FOUND"),
    ([("pid", "is", "300"), ("operation", "is", "CreateFile")], lambda p: p.pid == 300 or p.operation == "CreateFile"),
    ([("pid", "more than", 0)], lambda p: True),
])
@pytest.mark.parametrize("span", [api.HIGHLIGHT_SPAN, 0])  # the page's span scanned, or the whole capture
def test_highlighting_marks_the_rows_any_rule_accepts(client, monkeypatch, rules, marked, span):
    monkeypatch.setattr(api, "HIGHLIGHT_SPAN", span)
    page = get_ok(client, "/api/events", start=100, count=60, columns="pid",
                  filter=flt(exclude=[("process_name", "is", "explorer.exe")]),
                  highlight=json.dumps([list(r) for r in rules]))
    shown = [p for p in PLAN if p.process_name != "explorer.exe"][100:160]
    assert page["index"] == [p.index for p in shown]
    assert page["highlight"] == [marked(p) for p in shown]


# -- one event, the process tree ------------------------------------------------

def test_an_event_shows_every_field_and_its_process_modules():
    with open_log(SAMPLE) as log:
        with serve(api.Capture(log)) as c:
            data = get_ok(c, "/api/event/0")
        assert data["event"] == log.read([0], api.EVENT_FIELDS)[0]
        assert [m["path"] for m in data["modules"]] == ["C:\\Windows\\explorer.exe",
                                                        "C:\\Windows\\System32\\ntdll.dll"]
        assert [f["module"] for f in data["stack"]] == ["ntdll.dll", "explorer.exe"]
        assert data["stack"] == log.stack(0)


def test_the_process_tree_puts_each_process_under_its_parent(client):
    procs = get_ok(client, "/api/processes")["processes"]
    shape = [(p["process_name"], p["depth"], p["parent"], p["children"]) for p in procs]
    assert shape == [
        ("explorer.exe", 0, None, 1),
        ("cmd.exe", 1, 1, 1),
        ("child.exe", 2, 2, 0),
        ("svc.exe", 0, None, 0),   # its parent is not in the capture
    ]
    assert procs[1]["command_line"] == "cmd.exe /c run.bat"


def test_a_parent_cycle_still_lists_every_process_once(write_log):
    log = vs.PmlLog()
    for index, parent in [(1, 2), (2, 1), (3, 3), (4, 1)]:
        log.add_process(process_index=index, pid=index * 10, parent_pid=parent * 10, parent_process_index=parent,
                        process_name=f"p{index}")
    with open_log(write_log(log)) as opened:
        procs = api.Capture(opened).processes()
    assert sorted(p["process_index"] for p in procs) == [1, 2, 3, 4]
    for p in procs:  # each child is listed after its parent, one level deeper
        if p["parent"] is not None:
            parent = next(q for q in procs if q["process_index"] == p["parent"])
            assert procs.index(parent) < procs.index(p) and p["depth"] == parent["depth"] + 1


# -- jumps and find -------------------------------------------------------------

CMD_ONLY = flt([("process_name", "is", "cmd.exe")])
CMD_EVENTS = [p.index for p in PLAN if p.process_name == "cmd.exe"]


@pytest.mark.parametrize("params,position,index,exact", [
    ({"index": 0}, 0, 0, True),
    ({"index": N - 1}, N - 1, N - 1, True),
    ({"index": CMD_EVENTS[5], "filter": CMD_ONLY}, 5, CMD_EVENTS[5], True),
    # Filtered out: the next event of the view.
    ({"index": CMD_EVENTS[5] + 1, "filter": CMD_ONLY}, 6, CMD_EVENTS[6], False),
    ({"time": "22:13:20"}, 0, 0, True),
    ({"time": "22:13:21.5"}, 150, 150, True),              # 10 ms per event
    ({"time": "2023-11-14 22:13:21.505"}, 151, 151, True),  # between two events: the next one
    ({"time": "10:13:22 PM"}, 200, 200, True),
    ({"time": "22:13:22", "filter": CMD_ONLY}, CMD_EVENTS.index(202), 202, False),
])
def test_locate_by_index_or_time(client, params, position, index, exact):
    r = get_ok(client, "/api/locate", **params)
    assert (r["position"], r["index"], r["exact"]) == (position, index, exact)


def test_locate_past_the_end_of_the_view(client):
    assert get_ok(client, "/api/locate", time="23:00")["position"] is None
    assert get_ok(client, "/api/locate", index=CMD_EVENTS[-1] + 1, filter=CMD_ONLY)["position"] is None


@pytest.mark.parametrize("window", [65_536, 7])
@pytest.mark.parametrize("text,after,direction,filter_,found", [
    ("f17.txt", -1, "down", None, 17),
    ("F17.TXT", 17, "down", None, None),                      # case ignored; nothing after it
    ("\\f1", 20, "down", None, 100),
    ("\\f1", 100, "up", None, 19),
    ("svc.exe", -1, "down", None, 4),
    ("svc.exe", 0, "up", None, None),
    # cmd.exe runs events 2, 3, 10, 11, 18, 19, 26, 27, 34, 35...: after its
    # fourth (11), the next with a result other than SUCCESS is 35.
    ("NAME NOT", 3, "down", CMD_ONLY, 35),
    ("createfile", N - 2, "down", None, None),
    ("createfile", N - 1, "up", None, (N - 2) // 4 * 4),
])
def test_find_goes_to_the_nearest_matching_event(client, monkeypatch, window, text, after, direction,
                                                 filter_, found):
    monkeypatch.setattr(api, "FIND_WINDOW", window)
    params = {"text": text, "after": after, "direction": direction}
    if filter_:
        params["filter"] = filter_
        after_event = CMD_EVENTS[after] if after >= 0 else -1
        assert found is None or found > after_event
    r = get_ok(client, "/api/find", **params)
    assert r["index"] == found
    if found is not None:
        shown = CMD_EVENTS if filter_ else list(range(N))
        assert r["position"] == shown.index(found)


# -- counting -------------------------------------------------------------------

@pytest.mark.parametrize("field,filter_", [("process_name", None), ("result", CMD_ONLY), ("pid", None)])
def test_count_occurrences_of_a_column(client, field, filter_):
    r = get_ok(client, "/api/count", field=field, **({"filter": filter_} if filter_ else {}))
    rows = [p for p in PLAN if not filter_ or p.process_name == "cmd.exe"]
    expected = Counter(getattr(p, field) for p in rows)
    assert dict(map(tuple, r["rows"])) == dict(expected)
    assert [c for _, c in r["rows"]] == sorted(expected.values(), reverse=True)
    assert r["total"] == len(rows) and r["distinct"] == len(expected)


# -- bad requests ---------------------------------------------------------------

BAD = [
    ("/api/events", {"filter": "{not json"}, 400, "JSON"),
    ("/api/events", {"filter": "[1, 2]"}, 400, "object"),
    ("/api/events", {"filter": json.dumps({"includes": []})}, 400, "includes"),
    ("/api/events", {"filter": json.dumps({"include": {"a": 1}})}, 400, "list"),
    ("/api/events", {"filter": flt([("no_such_field", "is", "x")])}, 400, "no_such_field"),
    ("/api/events", {"filter": flt([("time_of_day", "is", "x")])}, 400, "time_of_day"),
    ("/api/events", {"filter": flt([("stacktrace", "is", "x")])}, 400, "cannot be filtered"),
    ("/api/events", {"filter": json.dumps({"include": [["pid", "is"]]})}, 400, "[field, relation, value]"),
    ("/api/events", {"filter": json.dumps({"include": [["pid", "is", None]]})}, 400, "value"),
    ("/api/events", {"filter": json.dumps({"include": [[1, "is", "x"]]})}, 400, "texts"),
    ("/api/events", {"filter": flt([("pid", "resembles", "4")])}, 400, "resembles"),
    ("/api/events", {"filter": flt([("pid", "is", "four")])}, 400, "four"),
    ("/api/events", {"filter": flt([("path", "less than", "C:")])}, 400, "path"),
    ("/api/events", {"filter": flt([("timestamp", "more than", "yesterday")])}, 400, "timestamp"),
    ("/api/events", {"filter": flt([("pid", "is", 2**64)])}, 400, "out of range"),
    ("/api/events", {"filter": '{"include": [["duration", "more than", NaN]]}'}, 400, "finite"),
    ("/api/events", {"filter": "[" * 5000 + "]" * 5000}, 400, "JSON"),
    ("/api/events", {"filter": json.dumps({"include": [["path", "contains", "x" * 20_000]]})}, 400, "too long"),
    ("/api/events", {"highlight": json.dumps({"include": []})}, 400, "highlight"),
    ("/api/events", {"highlight": json.dumps([["nope", "is", "1"]])}, 400, "nope"),
    ("/api/events", {"start": "ten"}, 400, "start"),
    ("/api/events", {"start": "-1"}, 400, "start"),
    ("/api/events", {"start": str(N + 1)}, 400, "start"),
    ("/api/events", {"count": str(api.MAX_PAGE + 1)}, 400, "count"),
    ("/api/events", {"count": "-5"}, 400, "count"),
    ("/api/events", {"columns": "pid,secret"}, 400, "secret"),
    ("/api/events", {"columns": "pid,path,pid"}, 400, "twice"),
    ("/api/events", {"columns": ",".join(["detail"] * 700)}, 400, "twice"),
    ("/api/events", {"highlight": json.dumps([["pid", "is", str(k)] for k in range(api.MAX_HIGHLIGHT_RULES + 1)])},
     400, "too many highlight rules"),
    ("/api/event/x", {}, 400, "integer"),
    ("/api/event/-1", {}, 404, "out of range"),
    ("/api/event/" + str(N), {}, 404, "out of range"),
    ("/api/locate", {}, 400, "index"),
    ("/api/locate", {"index": str(N)}, 404, "out of range"),
    ("/api/locate", {"time": "noon"}, 400, "time"),
    ("/api/locate", {"time": "25:00"}, 400, "time"),
    ("/api/locate", {"time": "13:00 PM"}, 400, "hour"),
    ("/api/find", {"text": ""}, 400, "empty"),
    ("/api/find", {"text": "x", "after": "-2"}, 400, "after"),
    ("/api/count", {}, 400, "field"),
    ("/api/count", {"field": "nope"}, 400, "nope"),
    ("/api/count", {"field": "pid", "limit": "0"}, 400, "limit"),
    ("/api/nothing", {}, 404, "Not Found"),
]


@pytest.mark.parametrize("url,params,status,hint", BAD)
def test_bad_requests_get_a_4xx_with_a_message(client, url, params, status, hint):
    r = client.get(url, params=params)
    assert r.status_code == status, r.text
    assert hint.lower() in r.json()["error"].lower()


def test_a_post_is_refused_without_a_server_error(client):
    r = client.post("/api/events", content=b"{}")
    assert r.status_code == 405 and "error" in r.json()


# -- the filter cache and the scans ------------------------------------------------

def scans_of(run, slots=2, max_entries=4, max_indices=100):
    """Scans whose every scan runs `run(scan)`, and sets a result of that many events."""
    def fill(scan):
        scan.result = api.index_array(1000)
        scan.result.extend(range(run(scan)))
    return api.Scans(fill, slots, max_entries, max_indices)


def test_the_filter_cache_is_bounded_and_keeps_the_newest():
    calls = []
    scans = scans_of(lambda scan: calls.append(scan.key) or (1000 if scan.key == "big" else 10),
                     max_entries=3, max_indices=100)
    for k in range(5):
        scans.get(f"k{k}", ["pid", "is", 1], 1000)
    assert len(scans) == 3
    scans.get("k4", None, 1000)
    assert calls.count("k4") == 1              # still held
    assert len(scans.get("big", None, 1000)) == 1000
    assert len(scans) == 1                      # alone over the bound, but the newest
    scans.get("k0", None, 1000)
    assert calls.count("k0") == 2               # was dropped, scanned again


def test_the_same_filter_asked_at_once_is_scanned_once():
    gate, calls = threading.Event(), []

    def slow(scan):
        calls.append(1)
        gate.wait(5)
        return 3

    scans = scans_of(slow)
    threads = [threading.Thread(target=scans.get, args=("same", None, 1000)) for _ in range(4)]
    for t in threads:
        t.start()
    while sum(s.watchers for s in scans.running()) < 4:
        time.sleep(0.01)
    gate.set()
    for t in threads:
        t.join(5)
    assert calls == [1]


def test_filter_results_are_held_as_four_byte_indices(planned_log):
    capture = api.Capture(planned_log)
    indices, total = capture.selected(api.filter_arg(CMD_ONLY))
    assert isinstance(indices, array.array) and indices.itemsize == 4
    assert list(indices) == CMD_EVENTS and total == len(CMD_EVENTS)
    # Every event selected: no indices at all, positions are event indices.
    assert capture.selected(api.filter_arg(flt([("pid", "more than", 0)]))) == (None, N)


@pytest.mark.parametrize("step,most", [(1, 1), (7, 7), (100, 100), (N, N), (10 * N, 10 * N), (1, 10 * N)])
def test_a_scan_in_steps_selects_what_one_scan_selects(planned_log, monkeypatch, step, most):
    monkeypatch.setattr(api, "SCAN_STEP", step)
    monkeypatch.setattr(api, "SCAN_STEP_MAX", most)
    capture = api.Capture(planned_log)
    for include, exclude, keep in FILTERS[:5]:
        indices, total = capture.selected(api.filter_arg(flt(include, exclude)))
        assert list(indices) == [p.index for p in PLAN if keep(p)]


# A rule on the events' own texts: scanned in steps, with progress.
SLOW_ONE = flt([("path", "contains", "f1")])
SLOW_EVENTS = [p.index for p in PLAN if "f1" in p.path]


def slowed(capture, monkeypatch, pause=0.03, step=50):
    """`capture` with each step of a scan (`step` events) taking `pause` s
    longer: a scan of the planned log takes about 0.75 s."""
    monkeypatch.setattr(api, "SCAN_STEP", step)
    monkeypatch.setattr(api, "SCAN_STEP_MAX", step)
    native = capture._scan_range

    def slow(tree, lo, hi, token):
        if token is not None:
            time.sleep(pause)
        return native(tree, lo, hi, token)

    monkeypatch.setattr(capture, "_scan_range", slow)
    return capture


def progress_lines(server, filter_, stop_when=None):
    """The JSON lines of a filter request to a real server; with `stop_when`,
    the connection is closed as soon as a line meets it."""
    import http.client
    import urllib.parse

    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("GET", "/api/filter?" + urllib.parse.urlencode({"filter": filter_}),
                     headers={TOKEN_HEADER: server.token})
        r = conn.getresponse()
        assert r.status == 200 and r.getheader("content-type") == "application/x-ndjson"
        lines = []
        while True:
            raw = r.readline()
            if not raw:
                return lines
            lines.append(json.loads(raw))
            if stop_when is not None and stop_when(lines[-1]):
                return lines
    finally:
        conn.close()


def test_a_filter_streams_its_progress_then_its_count(planned_log, monkeypatch):
    with ViewerServer(planned_log) as server:
        slowed(server.capture, monkeypatch, pause=0.01)
        lines = progress_lines(server, SLOW_ONE)
        *steps, last = lines
        assert last == {"state": "done", "scanned": N, "event_count": N, "matches": len(SLOW_EVENTS),
                        "total": len(SLOW_EVENTS)}
        assert any(0 < s["scanned"] < N for s in steps), "a scan of many steps shows its progress"
        scanned = [s["scanned"] for s in steps]
        assert scanned == sorted(scanned) and all(s["event_count"] == N for s in steps)
        for s in steps:  # what matched so far is what the plan says of the events scanned
            assert s["matches"] == sum(1 for i in SLOW_EVENTS if i < s["scanned"])
        # Asked again, the cached result answers at once.
        assert progress_lines(server, SLOW_ONE) == [last]


def test_a_filter_whose_client_goes_away_stops_scanning(planned_log, monkeypatch):
    with ViewerServer(planned_log) as server:
        slowed(server.capture, monkeypatch)
        running = []

        def under_way(line):
            running.extend(server.capture.scans.running())  # taken before the close
            return line["scanned"] > 0

        lines = progress_lines(server, SLOW_ONE, stop_when=under_way)
        scan = running[-1]
        scan.thread.join(10)
        assert not scan.thread.is_alive()
        assert scan.state == "cancelled" and lines[-1]["scanned"] <= scan.scanned < N
        assert len(server.capture.scans) == 0  # nothing kept of it
        # The same filter asked again scans anew, to the end.
        assert progress_lines(server, SLOW_ONE)[-1]["total"] == len(SLOW_EVENTS)


def test_a_scan_someone_else_still_waits_for_goes_on(planned_log, monkeypatch):
    with ViewerServer(planned_log) as server:
        capture = slowed(server.capture, monkeypatch)
        waiter = capture.start(api.filter_arg(SLOW_ONE))   # a page request joined the scan
        progress_lines(server, SLOW_ONE, stop_when=lambda line: line["scanned"] > 0)
        try:
            assert waiter.done.wait(10) and waiter.state == "done"
            assert list(waiter.result) == SLOW_EVENTS
        finally:
            capture.release(waiter)


def test_scans_beyond_the_slots_wait_and_other_requests_do_not(planned_log, monkeypatch):
    with ViewerServer(planned_log) as server:
        server.capture.scans = api.Scans(server.capture._run_scan, 1, 8, 10**6)
        capture = slowed(server.capture, monkeypatch)
        first = capture.start(api.filter_arg(SLOW_ONE))
        second = capture.start(api.filter_arg(flt([("pid", "is", "300")])))
        try:
            while first.state == "queued":
                time.sleep(0.01)
            assert second.state == "queued"
            # Pages, events and the tree are answered while the scans run.
            base = f"http://127.0.0.1:{server.port}"
            assert http_get(base + "/api/event/3", {TOKEN_HEADER: server.token})[1]["event"]["pid"] == 200
            assert http_get(base + "/api/events?count=3", {TOKEN_HEADER: server.token})[1]["index"] == [0, 1, 2]
            assert not second.done.is_set()
            assert second.done.wait(10) and first.state == second.state == "done"
        finally:
            capture.release(first)
            capture.release(second)


def test_a_filter_the_native_scan_refuses_ends_its_answer_with_the_reason(planned_log, monkeypatch):
    capture = api.Capture(planned_log)

    def refused(tree, lo, hi, token):
        raise api.bad_request("filter not accepted: no such thing")

    monkeypatch.setattr(capture, "_scan_range", refused)
    with serve(capture) as c:
        answer = c.get("/api/filter", params={"filter": SLOW_ONE})
        *_, line = map(json.loads, answer.text.splitlines())
        assert (line["state"], line["status"], line["error"]) == ("failed", 400, "filter not accepted: no such thing")
        r = c.get("/api/events", params={"filter": SLOW_ONE})
        assert r.status_code == 400 and r.json()["error"] == "filter not accepted: no such thing"
    assert len(capture.scans) == 0  # a refusal is not kept as a result


def test_a_refused_filter_is_a_400_before_any_scan(client):
    r = client.get("/api/filter", params={"filter": flt([("pid", "is", "four")])})
    assert r.status_code == 400 and "four" in r.json()["error"]


# -- stopping -------------------------------------------------------------------------

def test_a_scan_stopped_by_the_server_exit_is_a_503(planned_log, monkeypatch):
    capture = api.Capture(planned_log)

    def cancelled_scan(tree, lo, hi, token):
        raise Cancelled("cancelled")

    monkeypatch.setattr(capture, "_scan_range", cancelled_scan)
    with serve(capture) as c:
        r = c.get("/api/events", params={"filter": flt([("pid", "is", "100")])})
        assert r.status_code == 503 and "stopping" in r.json()["error"]
        answer = c.get("/api/filter", params={"filter": flt([("pid", "is", "200")])})
        *_, line = map(json.loads, answer.text.splitlines())
        assert line["state"] == "cancelled" and line["status"] == 503


@pytest.mark.parametrize("how", ["stop", "signal"])
def test_stopping_the_server_cancels_running_scans(planned_log, monkeypatch, how):
    calls = []
    monkeypatch.setattr(planned_log, "cancel", lambda: calls.append(1))
    server = ViewerServer(planned_log).start()
    if how == "signal":  # what Ctrl+C does to uvicorn
        server._server.handle_exit(signal.SIGINT, None)
        server._thread.join(10)
    else:
        server.stop()
    assert calls == [1] and not server._thread.is_alive()


# -- a real server ------------------------------------------------------------------

def test_the_server_listens_on_loopback_only(planned_log):
    with ViewerServer(planned_log) as server:
        assert server.socket.getsockname()[0] == "127.0.0.1"
        assert server.url.startswith(f"http://127.0.0.1:{server.port}/?token=")
        base = f"http://127.0.0.1:{server.port}"
        assert http_get(base + "/api/info")[0] == 403
        status, page = http_get(base + "/api/events?count=3", {TOKEN_HEADER: server.token})
        assert status == 200 and page["index"] == [0, 1, 2]


def http_get(url, headers=None):
    """(status, decoded JSON body) of a GET to a real server."""
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=10) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as err:
        return err.code, json.loads(err.read())


def _quarvex(*args, **kwargs):
    exe = Path(sys.executable).with_name("quarvex")
    return subprocess.Popen([str(exe), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            **kwargs)


def test_quarvex_view_prints_a_tokened_loopback_address_and_serves_it():
    proc = _quarvex("view", "--no-browser", str(SAMPLE))
    try:
        lines = [proc.stdout.readline() for _ in range(2)]
        m = re.search(r"(http://127\.0\.0\.1:(\d+)/)\?token=(\S+)", "".join(lines))
        assert m, lines
        base, token = m.group(1), m.group(3)
        assert http_get(base + "api/info")[0] == 403
        status, info = http_get(base + "api/info?token=" + token)
        assert status == 200 and info["event_count"] == 9 and info["name"] == "sample.pml"
    finally:
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=15)
    assert proc.returncode == 130, err   # stopped by Ctrl+C, after a clean shutdown
    assert "Traceback" not in err


@pytest.fixture
def busy_port():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)
    yield sock.getsockname()[1]
    sock.close()


@pytest.mark.parametrize("case", ["missing", "directory", "not_a_log", "port_in_use"])
def test_quarvex_view_user_errors_are_one_line_and_status_2(tmp_path, busy_port, case):
    args = {
        "missing": [str(tmp_path / "nope.pml")],
        "directory": [str(tmp_path)],
        "not_a_log": [str(tmp_path / "junk.pml")],
        "port_in_use": ["--port", str(busy_port), str(SAMPLE)],
    }[case]
    (tmp_path / "junk.pml").write_bytes(b"not a capture" * 100)
    proc = _quarvex("view", "--no-browser", *args, env={**os.environ})
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 2, (out, err)
    assert len(err.strip().splitlines()) == 1 and err.startswith("quarvex: error:"), err


# -- time zones -------------------------------------------------------------------

@pytest.mark.parametrize("tz,shown_hour", [(0, "22"), (3600, "23"), (-5 * 3600, "17")])
def test_times_are_shown_and_read_in_the_captures_zone(planned_log, tz, shown_hour):
    with open_log(planned_log.path, tz_offset_seconds=tz) as log:
        with serve(api.Capture(log)) as c:
            info = get_ok(c, "/api/info")
            page = get_ok(c, "/api/events", start=150, count=1, columns="time_of_day")
            # Event 150 is 1.5 s after the first, at 22:13:21.5 UTC.
            at = get_ok(c, "/api/locate", time=f"{shown_hour}:13:21.5")
            rule = flt([("timestamp", "less than", f"2023-11-14 {shown_hour}:13:20.05")])
            early = get_ok(c, "/api/events", filter=rule, columns="pid")
    assert info["time_zone"] == {0: "UTC+00:00", 3600: "UTC+01:00", -18000: "UTC-05:00"}[tz]
    assert page["rows"] == [[f"2023-11-14T{shown_hour}:13:21.5000000"]]
    assert (at["index"], at["exact"]) == (150, True)
    assert early["index"] == [0, 1, 2, 3, 4]


def test_quarvex_view_without_the_viewer_extra_says_what_to_install(monkeypatch, capsys):
    from quarvex_reader.cli import common
    from quarvex_reader.cli.main import cli

    monkeypatch.setitem(sys.modules, "uvicorn", None)  # as if it were not installed
    monkeypatch.delitem(sys.modules, "quarvex_reader.viewer.app")
    status = common.run(cli, ["view", "--no-browser", str(SAMPLE)])
    err = capsys.readouterr().err
    assert status == 2
    assert err.count("\n") == 1 and "pip install quarvex_reader[viewer]" in err and "uvicorn" in err


# -- damaged events ---------------------------------------------------------------

@pytest.fixture(scope="module")
def damaged_client(tmp_path_factory):
    """The planned capture with the offsets of events 0 and 5 pointing
    outside the file."""
    built = vs.build(20).build()
    for index in (0, 5):
        built.set_offset_entry(index, offset=10**12)
    path = built.write(tmp_path_factory.mktemp("damaged") / "damaged.pml")
    with open_log(path) as log:
        with serve(api.Capture(log)) as c:
            yield c


@pytest.mark.filterwarnings("ignore::quarvex_reader.log.QuarvexDamagedEventsWarning")
def test_damaged_events_read_as_empty_rows_everywhere(damaged_client):
    c = damaged_client
    page = get_ok(c, "/api/events", start=3, count=4, columns="pid,path")
    assert page["index"] == [3, 4, 5, 6]
    assert page["rows"] == [[200, PLAN[3].path], [300, PLAN[4].path], [None, None], [400, PLAN[6].path]]
    damaged = get_ok(c, "/api/event/5")
    assert damaged["event"]["event_index"] == 5 and damaged["event"]["path"] is None
    assert damaged["modules"] == [] and damaged["stack"] == []
    # A time of day is on the date of the first event that has one; a
    # damaged event has no time and goes with the next event that has one.
    for time_of_day, index in [("22:13:20.06", 5), ("22:13:20.045", 5), ("22:13:20.035", 4),
                               ("22:13:20.055", 5), ("22:13:20.0", 0), ("22:13:20.015", 2)]:
        assert get_ok(c, "/api/locate", time=time_of_day)["index"] == index, time_of_day
    assert get_ok(c, "/api/find", text="f7.txt")["index"] == 7


# -- the capturing tool's filter files ------------------------------------------------

from quarvex_reader import filterfiles  # noqa: E402


def load(client, data, name="saved.PMC"):
    return client.post("/api/rules/load", params={"name": name}, content=data)


def test_a_loaded_pmc_becomes_the_pages_rules_highlighting_and_columns(client):
    data = filterfiles.pmc_bytes(
        [("Process Name", "is", "cmd.exe", True), ("Process Name", "is", "svc.exe", True),
         ("Result", "is", "NAME NOT FOUND", False), ("Relative Time", "more than", "1", True)],
        highlight_rules=[("PID", "is", "300", True), ("Path", "contains", "f1", False)],
        columns=["Time of Day", "PID", "Relative Time", "Path"])
    r = load(client, data)
    assert r.status_code == 200, r.text
    got = r.json()
    assert got["include"] == [["process_name", "is", "cmd.exe"], ["process_name", "is", "svc.exe"]]
    assert got["exclude"] == [["result", "is", "NAME NOT FOUND"]]
    assert got["highlight"] == [["pid", "is", "300"]]
    assert got["columns"] == ["time_of_day", "pid", "path"]
    # Nothing of the file is dropped without a word.
    assert len(got["skipped"]) == 3 and all("Relative Time" in s or "include rules only" in s
                                            for s in got["skipped"])
    page = get_ok(client, "/api/events", start=0, count=1000, columns=",".join(got["columns"]),
                  filter=json.dumps({"include": got["include"], "exclude": got["exclude"]}),
                  highlight=json.dumps(got["highlight"]))
    wanted = [p for p in PLAN if p.process_name in ("cmd.exe", "svc.exe") and p.result != "NAME NOT FOUND"]
    assert page["index"] == [p.index for p in wanted]
    assert page["highlight"] == [p.pid == 300 for p in wanted]


def test_a_configuration_with_too_many_highlighting_rules_keeps_the_first_and_names_the_rest(client):
    limit = api.MAX_HIGHLIGHT_RULES
    data = filterfiles.pmc_bytes(highlight_rules=[("PID", "is", str(k), True) for k in range(limit + 3)])
    got = load(client, data).json()
    assert got["highlight"] == [["pid", "is", str(k)] for k in range(limit)]
    assert len(got["skipped"]) == 3
    assert all(f"PID is '{limit + k}'" in m and f"at most {limit}" in m for k, m in enumerate(got["skipped"]))
    # What was kept is what a page takes.
    assert "highlight" in get_ok(client, "/api/events", count=5, highlight=json.dumps(got["highlight"]))


def test_the_page_rules_saved_as_pmf_load_back_and_select_the_same(client):
    filter_ = flt([("process_name", "is", "cmd.exe"), ("time_of_day", "less than", "22:13:25")],
                  [("result", "is", "NAME NOT FOUND"), ("pid", "is", "300")])
    r = client.get("/api/rules/save", params={"filter": filter_})
    assert r.status_code == 200
    assert r.headers["content-disposition"] == 'attachment; filename="filter.PMF"'
    saved = filterfiles.parse_filter_file(r.content, "filter.PMF")
    assert [(x.column, x.relation, x.value, x.include) for x in saved.rules] == [
        ("Process Name", "is", "cmd.exe", True), ("Time of Day", "less than", "22:13:25", True),
        ("Result", "is", "NAME NOT FOUND", False), ("PID", "is", "300", False)]
    back = load(client, r.content, "filter.PMF").json()
    assert back["skipped"] == [] and back["columns"] is None
    again = json.dumps({"include": back["include"], "exclude": back["exclude"]})
    wanted = [p.index for p in PLAN if p.process_name == "cmd.exe" and p.timestamp < "2023-11-14T22:13:25"
              and p.result != "NAME NOT FOUND"]
    for f in (filter_, again):
        assert get_ok(client, "/api/events", filter=f, count=1000, columns="pid")["index"] == wanted


def test_a_damaged_or_oversized_filter_file_is_a_400_naming_it(client):
    cut = filterfiles.pmf_bytes([("path", "contains", "x")])[:-3]
    r = load(client, cut, "hunt.PMF")
    assert r.status_code == 400 and r.json()["error"].startswith("hunt.PMF: ") and "at byte" in r.json()["error"]
    r = load(client, b"\0" * (api.MAX_FILTER_FILE + 10), "huge.pmf")
    assert r.status_code == 400 and "too large" in r.json()["error"]
    assert client.get("/api/rules/load").status_code == 405


@pytest.mark.parametrize("method, route", [("post", "/api/rules/load"), ("get", "/api/rules/save")])
def test_the_filter_file_routes_need_the_token(anonymous, method, route):
    data = filterfiles.pmf_bytes([("pid", "is", "4")])
    r = anonymous.post(route, content=data) if method == "post" else anonymous.get(route)
    assert r.status_code == 403 and "token" in r.json()["error"]


@pytest.mark.parametrize("value, keep", [
    ("22:13:21", lambda p: p.timestamp < "2023-11-14T22:13:21"),
    ("10:13:21.5 PM", lambda p: p.timestamp < "2023-11-14T22:13:21.5"),
])
def test_time_of_day_rules_in_the_page(client, value, keep):
    wanted = [p.index for p in PLAN if keep(p)]
    page = get_ok(client, "/api/events", filter=flt([("time_of_day", "less than", value)]), count=1000,
                  columns="pid")
    assert page["index"] == wanted and 0 < len(wanted) < N


def test_a_loaded_rule_the_native_filter_cannot_run_is_told_not_applied(client, planned_log):
    data = filterfiles.pmf_bytes([("Detail", "contains", "Length: 512"), ("PID", "is", "100")])
    got = load(client, data, "detail.pmf").json()
    try:
        planned_log.filter(["detail_text", "regex", "x"])
        native = True
    except ValueError:
        native = False
    if native:
        assert got["include"] == [["detail_text", "contains", "Length: 512"], ["pid", "is", "100"]]
    else:
        assert got["include"] == [["pid", "is", "100"]]
        assert len(got["skipped"]) == 1 and "detail_text" in got["skipped"][0]

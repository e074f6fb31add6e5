"""The viewer's analyst tools: sorted views, exports of the view, Ctrl+C
text, rules from any cell, summaries and cross references as views, the
timeline and process lifetimes; first through the server's routes, then in
Chromium (sort, reorder, rules on/off and edit, bookmarks, copy, export,
summaries, the timeline's brushing, lifetimes, and the look).

Expected answers come from the plan the capture is written from
(viewer_support) or from the reader's own reads, never from the routes."""

from __future__ import annotations

import csv
import io
import json
import os
import shutil
from collections import Counter
from pathlib import Path

import pytest

pytest.importorskip("starlette")

from starlette.testclient import TestClient  # noqa: E402

import viewer_support as vs  # noqa: E402
from quarvex_reader import open_log  # noqa: E402
from quarvex_reader.viewer import api  # noqa: E402
from quarvex_reader.viewer.app import TOKEN_HEADER, ViewerServer, create_app  # noqa: E402

TOKEN = "tools-token-0123456789"
PORT = 8765
BASE = f"http://127.0.0.1:{PORT}"
N = 600
PLAN = vs.plan(N)
SAMPLE = Path(__file__).resolve().parents[1] / "src" / "quarvex_reader" / "data" / "sample.pml"


@pytest.fixture(scope="module")
def planned_log(tmp_path_factory):
    path = tmp_path_factory.mktemp("tools") / "planned.pml"
    vs.build(N).build().write(path)
    with open_log(path) as log:
        yield log


@pytest.fixture(scope="module")
def client(planned_log):
    with TestClient(create_app(api.Capture(planned_log, "planned.pml"), TOKEN, PORT), base_url=BASE, headers={TOKEN_HEADER: TOKEN}) as c:
        yield c


@pytest.fixture(params=["arrow", "rows"])
def either_reader(request, monkeypatch):
    """The tools read columns through pyarrow where it is installed and row
    by row where it is not: both must answer alike."""
    if request.param == "rows":
        monkeypatch.setattr(api, "_pyarrow", lambda: None)
    elif api._pyarrow() is None:
        pytest.skip("pyarrow is not installed")
    return request.param


@pytest.fixture
def fresh_client(planned_log, either_reader):
    """A server of its own: nothing computed by the other reader is cached."""
    with TestClient(create_app(api.Capture(planned_log, "planned.pml"), TOKEN, PORT), base_url=BASE, headers={TOKEN_HEADER: TOKEN}) as c:
        yield c


def get_ok(client, url, **params):
    r = client.get(url, params=params)
    assert r.status_code == 200, r.text
    return r


def flt(include=(), exclude=()):
    return json.dumps({"include": [list(r) for r in include], "exclude": [list(r) for r in exclude]})


def selected(include_pid=None):
    return [p for p in PLAN if include_pid is None or p.pid == include_pid]


# -- sort ----------------------------------------------------------------------------

def detail_texts(log):
    return {r["event_index"]: r["detail_text"] for r in log.read(range(N), ["detail_text"])}


@pytest.mark.parametrize("column,key", [
    ("process_name", lambda p, d: p.process_name),
    ("pid", lambda p, d: p.pid),
    ("path", lambda p, d: p.path.lower()),          # text sorts without regard to case
    ("result", lambda p, d: p.result),
    ("time_of_day", lambda p, d: p.timestamp),
    ("detail", lambda p, d: d[p.index].lower()),    # by the text the column shows
])
@pytest.mark.parametrize("direction", ["asc", "desc"])
@pytest.mark.parametrize("pid", [None, 300])
def test_a_sorted_view_orders_the_filtered_events_stably(fresh_client, planned_log, column, key, direction, pid):
    client = fresh_client
    details = detail_texts(planned_log)
    chosen = selected(pid)
    # Equal values keep event order in either direction.
    expected = [p.index for p in sorted(chosen, key=lambda p: key(p, details), reverse=direction == "desc")]
    params = {"sort": column, "direction": direction, "start": 0, "count": api.MAX_PAGE,
              "columns": ",".join(dict.fromkeys(["pid", "path", column]))}
    if pid is not None:
        params["filter"] = flt([("pid", "is", str(pid))])
    page = get_ok(client, "/api/sorted", **params).json()
    assert page["total"] == len(chosen)
    assert page["index"] == expected[:api.MAX_PAGE]
    by_index = {p.index: p for p in PLAN}
    assert [row[:2] for row in page["rows"]] == [[by_index[i].pid, by_index[i].path] for i in page["index"]]

    # A later page and the place of an event agree with the same order.
    later = get_ok(client, "/api/sorted", **{**params, "start": 7, "count": 5}).json()
    assert later["index"] == expected[7:12]
    target = expected[len(expected) // 3]
    params.pop("start"), params.pop("count"), params.pop("columns")
    at = get_ok(client, "/api/sorted/locate", index=target, **params).json()
    assert (at["position"], at["index"], at["exact"]) == (len(expected) // 3, target, True)


@pytest.mark.parametrize("column", [name for name, _ in api.COLUMNS if name != "detail"])
def test_every_column_sorts_its_shown_values(fresh_client, column):
    page = get_ok(fresh_client, "/api/sorted", sort=column, count=api.MAX_PAGE, columns=column).json()
    values = [row[0] for row in page["rows"]]
    assert page["total"] == N and len(values) == min(N, api.MAX_PAGE)
    keys = [(v is None, v.lower() if isinstance(v, str) else v) for v in values]
    assert keys == sorted(keys)


def test_damaged_events_sort_last_in_either_direction(tmp_path, either_reader):
    built = vs.build(20).build()
    for index in (0, 5):  # their records lie outside the file
        built.set_offset_entry(index, offset=10**12)
    with open_log(built.write(tmp_path / "damaged.pml")) as log:
        tools = api.Tools(api.Capture(log))
        for descending in (False, True):
            order = tools.order(api.Selection(), "pid", descending)
            assert sorted(order) == list(range(20))
            assert order[-2:] == [0, 5]
            kept = [PLAN[i] for i in range(20) if i not in (0, 5)]
            assert order[:-2] == [p.index for p in sorted(kept, key=lambda p: p.pid, reverse=descending)]


def test_texts_sort_without_regard_to_case_equal_ones_in_event_order(tmp_path, either_reader):
    from quarvex_reader.testing import PmlLog
    from quarvex_reader.testing import filesystem as fs

    names = ["b.exe", "A.exe", "a.exe", "B.exe", "c.exe", "a.EXE"]
    log = PmlLog()
    for i, name in enumerate(names, start=1):
        log.add_process(process_index=i, pid=10 * i, process_name=name, image_path=f"C:\\{name}")
    for i in range(12):
        log.add_event(fs.create_file(f"C:\\f{i}").event(process_index=i % len(names) + 1, timestamp=vs.T0 + i))
    with open_log(log.build().write(tmp_path / "case.pml")) as opened:
        tools = api.Tools(api.Capture(opened))
        events = [names[i % len(names)] for i in range(12)]
        for descending in (False, True):
            expected = sorted(range(12), key=lambda i: events[i].lower(), reverse=descending)
            assert tools.order(api.Selection(), "process_name", descending) == expected


# -- export, copy, and a cell's rule --------------------------------------------------------

def exported_indices(fmt, data, tmp_path):
    if fmt == "procmon-csv":
        return None
    if fmt == "csv":
        return [int(r["event_index"]) for r in csv.DictReader(io.StringIO(data.decode("utf-8-sig")))]
    if fmt in ("jsonl", "timeline-jsonl", "sysmon-jsonl"):
        return [json.loads(line)["event_index"] for line in data.decode().splitlines()]
    if fmt == "parquet":
        pq = pytest.importorskip("pyarrow.parquet")
        return pq.read_table(io.BytesIO(data)).column("event_index").to_pylist()
    path = tmp_path / "out.pml"
    path.write_bytes(data)
    with open_log(path) as saved:
        return [r["path"] for r in saved.read(range(saved.event_count), ["path"])]


@pytest.mark.parametrize("fmt", ["procmon-csv", "csv", "jsonl", "parquet", "pml", "timeline-jsonl"])
def test_export_writes_the_filtered_view_in_its_order(client, fmt, tmp_path):
    if fmt == "parquet" and api._pyarrow() is None:
        pytest.skip("pyarrow is not installed")
    rule = flt([("process_name", "is", "cmd.exe")], [("result", "is", "NAME NOT FOUND")])
    r = get_ok(client, "/api/export", format=fmt, filter=rule, columns="process_name,path,result",
               sort="path", direction="desc")
    assert r.headers["content-disposition"].startswith("attachment")
    chosen = [p for p in PLAN if p.process_name == "cmd.exe" and p.result != "NAME NOT FOUND"]
    by_path = sorted(chosen, key=lambda p: p.path.lower(), reverse=True)
    if fmt == "procmon-csv":
        rows = list(csv.reader(io.StringIO(r.content.decode("utf-8-sig"))))
        assert rows[0] == ["Process Name", "Path", "Result"]
        assert rows[1:] == [[p.process_name, p.path, p.result] for p in by_path]
    elif fmt == "pml":  # a saved capture keeps event order
        assert exported_indices(fmt, r.content, tmp_path) == [p.path for p in chosen]
    else:
        assert exported_indices(fmt, r.content, tmp_path) == [p.index for p in by_path]


def test_the_sysmon_export_holds_the_views_mapped_events_in_event_order():
    with open_log(SAMPLE) as log, TestClient(create_app(api.Capture(log), TOKEN, PORT), base_url=BASE, headers={TOKEN_HEADER: TOKEN}) as c:
        r = get_ok(c, "/api/export", format="sysmon-jsonl", filter=flt([("pid", "is", "7340")]),
                   sort="time_of_day", direction="desc")
        got = [json.loads(line)["event_index"] for line in r.text.splitlines()]
        chosen = log.filter(["pid", "==", 7340])
        assert len(got) > 1 and set(got) <= set(chosen)
        assert got == sorted(got)  # an event stream, whatever the table's sort


def test_nothing_of_an_export_stays_behind(client, tmp_path, monkeypatch):
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    get_ok(client, "/api/export", format="csv")
    assert client.get("/api/export", params={"format": "xml"}).status_code == 400
    assert list(tmp_path.iterdir()) == []


def test_copy_gives_the_rows_as_the_tools_csv_in_the_order_asked(client):
    picked = [17, 3, 250]
    text = get_ok(client, "/api/copy", indices=",".join(map(str, picked)), columns="time_of_day,pid,path,detail").text
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[0] == ["Time of Day", "PID", "Path", "Detail"]
    assert [r[1:3] for r in rows[1:]] == [[str(PLAN[i].pid), PLAN[i].path] for i in picked]
    assert all(r[3] for r in rows[1:])


@pytest.mark.parametrize("column", ["detail", "time_of_day", "path", "pid", "operation"])
def test_a_cells_rule_selects_the_events_showing_that_value(client, planned_log, column):
    rule = get_ok(client, "/api/cell", index=5, column=column).json()["rule"]
    field = {"detail": "detail_text", "time_of_day": "timestamp"}.get(column, column)
    values = [r[field] for r in planned_log.read(range(N), [field])]
    expected = [i for i, v in enumerate(values) if v == values[5]]
    page = get_ok(client, "/api/events", filter=flt([rule]), count=api.MAX_PAGE, columns="pid").json()
    assert page["index"] == expected


# -- summaries, timeline, lifetimes ---------------------------------------------------------

@pytest.mark.parametrize("kind,total_of", [
    ("file", lambda rows: {r["path"]: r["total"] for r in rows}),
    ("process", lambda rows: {r["pid"]: r["total"] for r in rows}),
])
def test_each_summary_row_filters_to_its_own_events(client, kind, total_of):
    rule = flt([("result", "is", "SUCCESS")])
    data = get_ok(client, "/api/summary", kind=kind, filter=rule).json()
    kept = [p for p in PLAN if p.result == "SUCCESS"]
    key = "path" if kind == "file" else "pid"
    assert total_of(data["rows"]) == Counter(getattr(p, key) for p in kept)
    for row in data["rows"][:5]:
        page = get_ok(client, "/api/events", filter=flt([("result", "is", "SUCCESS"), row["rule"]]),
                      count=api.MAX_PAGE, columns="pid").json()
        assert page["total"] == row["total"]


def test_cross_references_are_a_view_whose_rows_filter_to_the_path(tmp_path):
    from report_logs import chain_log

    path = chain_log().write(tmp_path / "chain.pml")
    with open_log(path) as log, TestClient(create_app(api.Capture(log), TOKEN, PORT), base_url=BASE, headers={TOKEN_HEADER: TOKEN}) as c:
        expected = log.report()["cross_references"]
        data = get_ok(c, "/api/summary", kind="xref").json()
        assert [r["path"] for r in data["rows"]] == [x["path"] for x in expected]
        assert expected
        row = data["rows"][0]
        page = get_ok(c, "/api/events", filter=flt([row["rule"]]), count=api.MAX_PAGE, columns="path").json()
        assert page["rows"] and {r[0].lower() for r in page["rows"]} == {row["path"].lower()}


def planned_ns(p):
    """The planned event's time in ns since 1970 (the capture's zone is UTC)."""
    return (vs.T0 - 116_444_736_000_000_000 + p.index * vs.TICK_STEP) * 100


@pytest.mark.parametrize("by,key", [("class", lambda p: "File System"), ("process", lambda p: p.process_name)])
@pytest.mark.parametrize("buckets", [1, 7, 64])
@pytest.mark.parametrize("pid", [None, 200])
def test_the_timeline_counts_each_bucket_and_names_its_event_range(fresh_client, by, key, buckets, pid):
    client = fresh_client
    chosen = selected(pid)
    params = {"buckets": buckets, "by": by}
    if pid is not None:
        params["filter"] = flt([("pid", "is", str(pid))])
    data = get_ok(client, "/api/timeline", **params).json()
    stamps = [planned_ns(p) for p in chosen]
    t0, t1 = min(stamps), max(stamps)
    width = -(-(t1 - t0 + 1) // buckets)
    assert (data["start_ns"], data["bucket_ns"], data["total"]) == (t0, width, len(chosen))
    assert data["start_s"] * 1_000_000_000 + data["start_frac_ns"] == t0  # what the page computes times from
    expected: dict[str, list[int]] = {}
    first, last = [None] * buckets, [None] * buckets
    for p, t in zip(chosen, stamps):
        b = (t - t0) // width
        expected.setdefault(key(p), [0] * buckets)[b] += 1
        first[b] = p.index if first[b] is None else first[b]
        last[b] = p.index
    assert {s["name"]: s["counts"] for s in data["series"]} == expected
    assert (data["first_index"], data["last_index"]) == (first, last)


def test_a_timeline_of_nothing_is_empty(client):
    data = get_ok(client, "/api/timeline", buckets=10, filter=flt([("pid", "is", "12345")])).json()
    assert data["series"] == [] and data["total"] == 0 and data["first_index"] == [None] * 10


def test_lifetimes_give_each_process_its_start_end_and_activity():
    with open_log(SAMPLE) as log:
        life = api.Tools(api.Capture(log)).lifetimes()
        stamps = [r["timestamp"] for r in log.read(range(log.event_count), ["timestamp"])]
        assert (life["start"], life["end"]) == (stamps[0], stamps[-1])
        summary = {r["process_index"]: r for r in log.summary("process")}
        for p in log.processes():
            got = life["processes"][str(p["process_index"])]
            assert got["start"] == (p["start_time"] if "T" in p["start_time"] else None)
            assert got["end"] == (p["end_time"] if "T" in str(p["end_time"]) else None)
            s = summary.get(p["process_index"])
            assert got["events"] == (s["total"] if s else 0)
            assert got["first_event"] == (s["first_event"] if s else None)


# -- bad requests and the token ---------------------------------------------------------------

NEW_ROUTES = ["/api/sorted?sort=pid", "/api/sorted/locate?sort=pid&index=0", "/api/export?format=csv",
              "/api/copy?indices=0", "/api/cell?index=0&column=pid", "/api/summary?kind=file",
              "/api/timeline", "/api/lifetimes"]


@pytest.mark.parametrize("route", NEW_ROUTES)
def test_the_tools_routes_need_the_token(planned_log, route):
    with TestClient(create_app(api.Capture(planned_log), TOKEN, PORT), base_url=BASE) as anonymous:
        assert anonymous.get(route).status_code == 403
        assert anonymous.get(route, headers={TOKEN_HEADER: "wrong"}).status_code == 403


@pytest.mark.parametrize("url,params,status,hint", [
    ("/api/sorted", {}, 400, "missing parameter 'sort'"),
    ("/api/sorted", {"sort": "no_such"}, 400, "unknown field 'no_such'"),
    ("/api/sorted", {"sort": "pid", "direction": "up"}, 400, "direction must be"),
    ("/api/sorted", {"sort": "pid", "start": N + 1}, 400, "start out of range"),
    ("/api/sorted/locate", {"sort": "pid"}, 400, "missing parameter 'index'"),
    ("/api/sorted/locate", {"sort": "pid", "index": N}, 404, "out of range"),
    ("/api/export", {}, 400, "format must be one of"),
    ("/api/export", {"format": "csv", "columns": "nope"}, 400, "unknown field 'nope'"),
    ("/api/export", {"format": "csv", "sort": "pid", "direction": "sideways"}, 400, "direction must be"),
    ("/api/copy", {}, 400, "missing parameter 'indices'"),
    ("/api/copy", {"indices": "1,x"}, 400, "indices must be event indices"),
    ("/api/copy", {"indices": str(N)}, 400, "out of range"),
    ("/api/copy", {"indices": ",".join(["1"] * (api.MAX_COPY_ROWS + 1))}, 400, "too many rows"),
    ("/api/cell", {"index": 0}, 400, "missing parameter 'column'"),
    ("/api/cell", {"index": -1, "column": "pid"}, 404, "out of range"),
    ("/api/cell", {"index": 0, "column": "secret"}, 400, "unknown field"),
    ("/api/summary", {}, 400, "missing parameter 'kind'"),
    ("/api/summary", {"kind": "disk"}, 400, "kind must be one of"),
    ("/api/timeline", {"buckets": 0}, 400, "buckets out of range"),
    ("/api/timeline", {"buckets": api.MAX_BUCKETS + 1}, 400, "buckets out of range"),
    ("/api/timeline", {"by": "thread"}, 400, "by must be"),
    ("/api/timeline", {"filter": "{"}, 400, "filter is not valid JSON"),
])
def test_bad_tool_requests_get_a_4xx_with_a_message(client, url, params, status, hint):
    r = client.get(url, params=params)
    assert r.status_code == status
    assert hint in r.json()["error"]


# == in the browser ============================================================================

try:
    from playwright import sync_api
except ImportError:  # the server's tests above run without it
    sync_api = None
CHROMIUM = os.environ.get("QUARVEX_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"

ROWS_JS = """() => [...document.querySelectorAll('#rows .row')].map(r => ({
    pos: Number(r.dataset.pos), index: r.dataset.index === undefined ? null : Number(r.dataset.index),
    sel: r.classList.contains('sel'), bm: r.classList.contains('bm'),
    cells: [...r.querySelectorAll('.cell')].map(c => c.textContent)}))"""
SETTLED_JS = """() => document.body.dataset.ready === '1' && document.body.dataset.busy === '0'
    && !document.querySelector('#rows .row.loading')"""
HEADERS_JS = "cs => cs.map(c => c.dataset.col)"


@pytest.fixture(scope="module")
def browser():
    if sync_api is None:
        pytest.skip("playwright is not installed")
    if not os.access(CHROMIUM, os.X_OK):
        pytest.skip("Chromium is not installed (apt-get install chromium)")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    with sync_api.sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"], env=env, timeout=60_000)
        yield b
        b.close()


@pytest.fixture(scope="module")
def sample_server():
    with open_log(SAMPLE) as log, ViewerServer(log, name="sample.pml") as server:
        yield log, server


@pytest.fixture(scope="module")
def planned_server(planned_log):
    with ViewerServer(planned_log, name="planned.pml") as server:
        yield planned_log, server


@pytest.fixture
def page(browser):
    context = browser.new_context(viewport={"width": 1400, "height": 760}, accept_downloads=True)
    pg = context.new_page()
    errors = []
    pg.on("pageerror", lambda e: errors.append(str(e)))
    yield pg
    context.close()
    assert errors == []


def settle(pg):
    pg.wait_for_function(SETTLED_JS, timeout=15_000)
    return pg.evaluate(ROWS_JS)


def open_view(pg, server, suffix=""):
    pg.goto(server.url + suffix)
    return settle(pg)


def headers(pg):
    return pg.eval_on_selector_all("#header .cell", HEADERS_JS)


@pytest.mark.browser
def test_clicking_a_header_sorts_the_view_and_the_address_keeps_it(page, planned_server):
    log, server = planned_server
    open_view(page, server)
    page.click("#header .cell[data-col='pid']")
    rows = settle(page)
    ascending = [p.index for p in sorted(PLAN, key=lambda p: p.pid)]
    assert [r["index"] for r in rows] == ascending[:len(rows)]
    page.click("#header .cell[data-col='pid']")
    rows = settle(page)
    descending = [p.index for p in sorted(PLAN, key=lambda p: p.pid, reverse=True)]
    assert [r["index"] for r in rows] == descending[:len(rows)]
    assert page.get_attribute("#header .cell[data-col='pid']", "aria-sort") == "descending"

    # The address holds the sort: another page opened on it shows the same order.
    other = page.context.new_page()
    assert [r["index"] for r in open_view(other, server, "#" + page.url.split("#", 1)[1])][:5] == descending[:5]
    other.close()

    # Going to an event finds its place in the sorted order; End reaches the sorted end.
    page.fill("#jump-index", "13")
    page.press("#jump-index", "Enter")
    assert [r["index"] for r in settle(page) if r["sel"]] == [13]
    page.focus("#grid")
    page.keyboard.press("End")
    assert settle(page)[-1]["index"] == descending[-1]

    page.click("#header .cell[data-col='pid']")  # the third click: event order again
    shown = [r["index"] for r in settle(page)]
    assert shown == list(range(shown[0], shown[0] + len(shown))) and descending[-1] in shown
    assert page.query_selector("#header .cell.sorted") is None


@pytest.mark.browser
def test_dragging_a_header_moves_the_column_and_its_cells(page, sample_server):
    log, server = sample_server
    open_view(page, server)
    page.drag_and_drop("#header .cell[data-col='result']", "#header .cell[data-col='process_name']",
                       target_position={"x": 3, "y": 5})
    rows = settle(page)
    assert headers(page) == ["time_of_day", "result", "process_name", "pid", "operation", "path", "detail"]
    results = [r["result"] for r in log.read(range(9), ["result"])]
    assert [r["cells"][1] for r in rows] == results
    assert "result" in page.url  # the new order is part of the shared view


def add_rule(pg, field, relation, value, action="include"):
    pg.select_option("#f-field", field)
    pg.select_option("#f-rel", relation)
    pg.fill("#f-value", value)
    pg.select_option("#f-action", action)
    pg.click("#f-add")
    return settle(pg)


@pytest.mark.browser
def test_rules_turn_off_and_on_edit_and_save_only_what_applies(page, sample_server, tmp_path):
    from quarvex_reader import filterfiles

    log, server = sample_server
    open_view(page, server)
    add_rule(page, "process_name", "is", "explorer.exe", "exclude")
    add_rule(page, "result", "is", "SUCCESS")
    events = log.read(range(9), ["event_index", "process_name", "result"])

    page.click("#btn-rules")
    assert page.is_visible("#backdrop")
    page.uncheck("#rules-body tr[data-kind='exclude'] input[type=checkbox]")
    rows = settle(page)
    assert [r["index"] for r in rows] == [e["event_index"] for e in events if e["result"] == "SUCCESS"]
    assert page.inner_text("#rules .chip.off").startswith("Process Name is explorer.exe")
    assert "off" in page.url

    # Saved: only the rule that applies.
    with page.expect_download() as caught:
        page.click("#rules-save")
    caught.value.save_as(str(tmp_path / "on.PMF"))
    saved = filterfiles.read_filter_file(tmp_path / "on.PMF")
    assert [(r.column, r.value, r.include) for r in saved.rules] == [("Result", "SUCCESS", True)]

    page.check("#rules-body tr[data-kind='exclude'] input[type=checkbox]")
    rows = settle(page)
    assert [r["index"] for r in rows] == [e["event_index"] for e in events
                                         if e["result"] == "SUCCESS" and e["process_name"] != "explorer.exe"]

    # Edit: the rule comes into the filter bar; Apply replaces it.
    page.click("#rules-body tr[data-kind='exclude'] [data-action=edit]")
    assert not page.is_visible("#dlg-rules") and page.input_value("#f-value") == "explorer.exe"
    page.fill("#f-value", "updater.exe")
    page.click("#f-add")
    rows = settle(page)
    assert [r["index"] for r in rows] == [e["event_index"] for e in events
                                         if e["result"] == "SUCCESS" and e["process_name"] != "updater.exe"]
    assert len(page.query_selector_all("#rules .chip")) == 2
    assert page.inner_text("#f-add") == "Add"


@pytest.mark.browser
@pytest.mark.parametrize("action,keep", [
    ("include", lambda i, e, target: e["detail_text"] == target["detail_text"]),
    ("exclude", lambda i, e, target: e["detail_text"] != target["detail_text"]),
    ("exclude-before", lambda i, e, target: i >= 4),
    ("exclude-after", lambda i, e, target: i <= 4),
])
def test_the_menu_of_any_cell_filters_on_it_detail_included(page, sample_server, action, keep):
    log, server = sample_server
    open_view(page, server)
    page.click("#rows .row[data-pos='4'] .cell[data-col='detail']", button="right")
    page.click(f"#cellmenu [data-action='{action}']")
    rows = settle(page)
    events = log.read(range(9), ["detail_text"])
    assert [r["index"] for r in rows] == [i for i, e in enumerate(events) if keep(i, e, events[4])]


@pytest.mark.browser
def test_bookmarks_mark_rows_f2_visits_them_and_the_address_keeps_them(page, planned_server):
    log, server = planned_server
    open_view(page, server)
    for index in (3, 9):
        page.click(f"#rows .row[data-index='{index}'] .cell")
        page.keyboard.press("Control+b")
    rows = settle(page)
    assert [r["index"] for r in rows if r["bm"]] == [3, 9]
    page.click("#rows .row[data-index='0'] .cell")
    visits = []
    for _ in range(3):
        page.keyboard.press("F2")
        visits += [r["index"] for r in settle(page) if r["sel"]]
    assert visits == [3, 9, 3]
    page.keyboard.press("Shift+F2")
    assert [r["index"] for r in settle(page) if r["sel"]] == [9]

    # Filtered out, a bookmark is skipped; the address restores the rest.
    other = page.context.new_page()
    rows = open_view(other, server, "#" + page.url.split("#", 1)[1])
    assert [r["index"] for r in rows if r["bm"]] == [3, 9]
    other.close()
    add_rule(page, "pid", "is not", str(PLAN[9].pid))
    page.click("#rows .row[data-pos='0'] .cell")
    page.keyboard.press("F2")
    page.keyboard.press("F2")
    assert [r["index"] for r in settle(page) if r["sel"]] == [3]


@pytest.mark.browser
def test_ctrl_c_copies_the_selected_range_as_the_tools_csv(page, planned_server):
    log, server = planned_server
    page.context.grant_permissions(["clipboard-read", "clipboard-write"])
    open_view(page, server)
    page.click("#header .cell[data-col='path']")  # a sorted view: the rows as shown are copied
    rows = settle(page)
    page.click("#rows .row[data-pos='2'] .cell")
    page.click("#rows .row[data-pos='5'] .cell", modifiers=["Shift"])
    rows = settle(page)
    chosen = [r["index"] for r in rows if r["sel"]]
    assert len(chosen) == 4
    page.keyboard.press("Control+c")
    page.wait_for_function("() => document.getElementById('st-msg').textContent.startsWith('Copied')", timeout=15_000)
    copied = list(csv.reader(io.StringIO(page.evaluate("navigator.clipboard.readText()"))))
    assert copied[0] == ["Time of Day", "Process Name", "PID", "Operation", "Path", "Result", "Detail"]
    assert [r[4] for r in copied[1:]] == [PLAN[i].path for i in chosen]


@pytest.mark.browser
def test_export_dialog_downloads_the_view(page, sample_server, tmp_path):
    log, server = sample_server
    open_view(page, server)
    add_rule(page, "process_name", "is", "updater.exe")
    page.click("#btn-export")
    assert page.is_visible("#backdrop")
    page.select_option("#export-format", "jsonl")
    with page.expect_download() as caught:
        page.click("#export-go")
    assert caught.value.suggested_filename == "events.jsonl"
    out = tmp_path / "view.jsonl"
    caught.value.save_as(str(out))
    got = [json.loads(line) for line in out.read_text().splitlines()]
    assert [g["event_index"] for g in got] == log.filter(["process_name", "regex", "^updater[.]exe$"])
    assert set(got[0]) == {"event_index", "time_of_day", "process_name", "pid", "operation", "path", "result", "detail"}
    assert not page.is_visible("#dlg-export") and not page.is_visible("#backdrop")


@pytest.mark.browser
@pytest.mark.parametrize("tab,column", [("file", 0), ("registry", 0), ("network", 0), ("process", 1)])
def test_a_summary_row_filters_the_table(page, sample_server, tab, column):
    log, server = sample_server
    open_view(page, server)
    page.click("#btn-summary")
    page.click(f"#summary-tabs [data-kind='{tab}']")
    settle(page)
    first = page.eval_on_selector("#summary-body tr.pick", "t => [...t.cells].map(c => c.textContent)")
    page.click("#summary-body tr.pick")
    rows = settle(page)
    if tab == "process":
        expected = log.filter(["pid", "==", int(first[column].replace(",", ""))])
    elif tab == "network":  # the connection: its local endpoint
        local = first[column].split(" -> ")[0] + " -> "
        expected = [r["event_index"] for r in log.read(range(9), ["path"]) if (r["path"] or "").startswith(local)]
    else:
        expected = [r["event_index"] for r in log.read(range(9), ["path"]) if r["path"] == first[column]]
    assert expected and [r["index"] for r in rows] == expected


@pytest.mark.browser
def test_brushing_the_timeline_shows_only_that_range(page, planned_server):
    log, server = planned_server
    open_view(page, server)
    box = page.eval_on_selector("#tl-canvas", "c => { const b = c.getBoundingClientRect(); return [b.x, b.y, b.width, b.height]; }")
    x, y, w, h = box
    data = page.evaluate("window.QuarvexTimeline.data")  # what the brush is drawn over
    page.mouse.move(x + w * 0.25, y + h / 2)
    page.mouse.down()
    page.mouse.move(x + w * 0.5, y + h / 2, steps=4)
    page.mouse.up()
    rows = settle(page)
    n = data["buckets"]
    b0, b1 = int(w * 0.25 / w * n), int((w * 0.5) / w * n)
    lo = data["start_ns"] + b0 * data["bucket_ns"]
    hi = data["start_ns"] + (b1 + 1) * data["bucket_ns"]
    inside = [p.index for p in PLAN if lo <= planned_ns(p) < hi]
    assert 0 < len(inside) < N
    assert page.inner_text("#st-count").startswith(f"Showing {len(inside)} of {N} events")
    assert [r["index"] for r in rows] == inside[:len(rows)]
    # The timeline now counts what the table shows, from its first event's time to the 100 ns.
    after = page.evaluate("window.QuarvexTimeline.data")
    assert sum(sum(s["counts"]) for s in after["series"]) == len(inside)
    assert page.inner_text("#tl-range").startswith(PLAN[inside[0]].timestamp.replace("T", " ") + " – ")


@pytest.mark.browser
def test_the_process_tree_shows_lifetimes_on_the_captures_timeline(page, sample_server):
    log, server = sample_server
    open_view(page, server)
    page.click("#btn-tree")
    page.click("#tree-expand")
    page.wait_for_function("() => document.querySelectorAll('#tree-body .life-bar').length > 0", timeout=15_000)
    shown = page.eval_on_selector_all(
        "#tree-body .tree-row:not(.tree-head)",
        "rs => rs.map(r => [Number(r.dataset.processIndex), r.dataset.started, r.dataset.ended, "
        "!!r.querySelector('.life-bar'), !!r.querySelector('.life-activity')])")
    active = {r["process_index"] for r in log.summary("process")}
    procs = {p["process_index"]: p for p in log.processes()}
    assert {s[0] for s in shown} == set(procs)
    for index, started, ended, bar, activity in shown:
        assert started == (procs[index]["start_time"] if "T" in procs[index]["start_time"] else "")
        assert ended == (procs[index]["end_time"] if "T" in str(procs[index]["end_time"]) else "")
        assert bar and activity == (index in active)


@pytest.mark.browser
def test_the_look_fits_columns_colours_results_and_names_fields(page, sample_server):
    log, server = sample_server
    rows = open_view(page, server)
    # Fitted widths: no short column cuts a value of the rows shown.
    cut = page.eval_on_selector_all(
        "#rows .cell:not([data-col='path']):not([data-col='detail'])",
        "cs => cs.filter(c => c.scrollWidth > c.clientWidth + 1).map(c => c.textContent)")
    assert cut == []
    results = [r["result"] for r in log.read(range(9), ["result"])]
    coloured = page.eval_on_selector_all("#rows .cell[data-col='result']",
                                         "cs => cs.map(c => c.classList.contains('res-err') || c.classList.contains('res-warn'))")
    assert coloured == [r != "SUCCESS" for r in results] and any(coloured)
    assert len(rows) == 9

    page.click("#rows .row[data-pos='3'] .cell")
    page.keyboard.press("Enter")
    settle(page)
    # Long values wrap between names, not inside one: no piece of a path or
    # command line (the text between separators) is split across two lines.
    split = page.eval_on_selector_all("#props-body table.kv td", """tds => tds.flatMap(td => {
        const width = td.getBoundingClientRect().width, out = [];
        for (const n of td.childNodes) {
            if (n.nodeType !== 3) continue;
            for (const m of n.textContent.matchAll(/[^\\s\\\\/,;=&|]+/g)) {
                const r = document.createRange();
                r.setStart(n, m.index); r.setEnd(n, m.index + m[0].length);
                const rects = [...r.getClientRects()];
                const wide = rects.reduce((a, b) => a + b.width, 0) >= width - 16;
                if (!wide && new Set(rects.map(b => Math.round(b.top))).size > 1) out.push(m[0]);
            }
        }
        return out;
    })""")
    assert split == []
    wrapped = page.eval_on_selector_all("#props-body table.kv td", "tds => tds.filter(td => td.getClientRects()[0].height > 24).length")
    assert wrapped > 0, "the panel holds values long enough to wrap"
    page.click("#props-tabs [data-tab='process']")
    settle(page)
    labels = page.eval_on_selector_all("#props-body table.kv th", "ts => ts.map(t => t.textContent)")
    assert "Process Index" in labels and not any("_" in label for label in labels)
    # The Detail column stays on screen beside the properties panel.
    right = page.eval_on_selector("#header .cell[data-col='detail']", "c => c.getBoundingClientRect().right")
    assert right <= page.eval_on_selector("#viewport", "v => v.getBoundingClientRect().right") + 1

    # Keyboard focus is drawn.
    page.focus("#btn-columns")
    page.keyboard.press("Tab")
    ring = page.evaluate("getComputedStyle(document.activeElement).boxShadow")
    assert ring and ring != "none"

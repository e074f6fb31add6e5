"""The viewer page in a real browser (Debian's Chromium driven by Playwright):
what the table, the filter bar, the properties panel, the process tree and
the keys show, checked against what the reader itself returns.

Needs `apt-get install chromium` and `pip install playwright` (no browser
download); the tests skip when either is absent.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import time
import urllib.parse
from pathlib import Path

import pytest

pytest.importorskip("starlette")
sync_api = pytest.importorskip("playwright.sync_api")
CHROMIUM = os.environ.get("QUARVEX_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
if not os.access(CHROMIUM, os.X_OK):
    pytest.skip("Chromium is not installed (apt-get install chromium)", allow_module_level=True)

import viewer_support as vs  # noqa: E402
from quarvex_reader import DEFAULT_FIELDS, open_log  # noqa: E402
from quarvex_reader.viewer import api  # noqa: E402
from quarvex_reader.viewer.app import ViewerServer  # noqa: E402

pytestmark = pytest.mark.browser

SAMPLE = Path(__file__).resolve().parents[1] / "src" / "quarvex_reader" / "data" / "sample.pml"
BIG = 20_000
PLAN = vs.plan(BIG)

ROWS_JS = """() => [...document.querySelectorAll('#rows .row')].map(r => ({
    pos: Number(r.dataset.pos), index: r.dataset.index === undefined ? null : Number(r.dataset.index),
    sel: r.classList.contains('sel'), hl: r.classList.contains('hl'),
    cells: [...r.querySelectorAll('.cell')].map(c => c.textContent)}))"""
SETTLED_JS = """() => document.body.dataset.ready === '1' && document.body.dataset.busy === '0'
    && !document.querySelector('#rows .row.loading')"""


def browser_env():
    """The environment without a preloaded sanitizer runtime: the sanitizer
    run preloads one for the instrumented module, and Chromium does not start
    under it."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.fixture(scope="module")
def browser():
    with sync_api.sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"], env=browser_env(),
                             timeout=60_000)
        yield b
        b.close()


@pytest.fixture(scope="module")
def sample():
    with open_log(SAMPLE) as log, ViewerServer(log, name="sample.pml") as server:
        yield log, server


@pytest.fixture(scope="module")
def planned(tmp_path_factory):
    path = tmp_path_factory.mktemp("viewer-browser") / "planned.pml"
    vs.build(BIG).build().write(path)
    with open_log(path) as log, ViewerServer(log, name="planned.pml") as server:
        yield log, server


@pytest.fixture
def page(browser, tmp_path):
    context = browser.new_context(viewport={"width": 1400, "height": 720})
    pg = context.new_page()
    errors = []
    pg.on("pageerror", lambda e: errors.append(str(e)))
    yield pg
    pg.screenshot(path=str(tmp_path / "viewer.png"))
    context.close()
    assert errors == []


def settle(pg):
    pg.wait_for_function(SETTLED_JS, timeout=15_000)
    return pg.evaluate(ROWS_JS)


def wait_for_row(pg, condition):
    """Until some shown row r meets the JavaScript condition."""
    pg.wait_for_function(f"() => [...document.querySelectorAll('#rows .row')].some(r => {condition})",
                         timeout=15_000)


def open_view(pg, server, suffix=""):
    pg.goto(server.url + suffix)
    return settle(pg)


def detail_text(detail):
    return ", ".join(f"{k}: {v}" for k, v in detail.items())


def as_shown(row):
    """The default columns as the page must show them."""
    return [row["timestamp"][11:], row["process_name"], str(row["pid"]), row["operation"], row["path"],
            row["result"], detail_text(row["detail"])]


def read(log, indices, fields=DEFAULT_FIELDS):
    return log.core.read_events_batch(list(indices), list(fields), 0)


def add_rule(pg, field_title, relation, value, action="include"):
    pg.select_option("#f-field", label=field_title)
    pg.select_option("#f-rel", relation)
    pg.fill("#f-value", value)
    pg.select_option("#f-action", action)
    pg.click("#f-add")
    return settle(pg)


def test_the_table_shows_every_sample_event_as_the_reader_reads_it(page, sample, tmp_path):
    log, server = sample
    rows = open_view(page, server)
    headers = page.eval_on_selector_all("#header .cell", "cs => cs.map(c => c.textContent)")
    assert headers == ["Time of Day", "Process Name", "PID", "Operation", "Path", "Result", "Detail"]
    assert [r["index"] for r in rows] == list(range(9))
    assert [r["cells"] for r in rows] == [as_shown(r) for r in read(log, range(9))]
    assert page.inner_text("#st-count") == "Showing all 9 events"
    page.screenshot(path=str(tmp_path / "table.png"))


def name_is(name):
    return ["process_name", "regex", "^" + name.replace(".", "[.]") + "$"]


@pytest.mark.parametrize("rules,tree", [
    ([("Process Name", "is", "updater.exe"), ("Result", "is", "SUCCESS")],
     {"AND": [name_is("updater.exe"), ["result", "regex", "^SUCCESS$"]]}),
    ([("Process Name", "is", "System"), ("Result", "begins with", "NO MORE")],
     {"AND": [name_is("System"), ["result", "regex", "^NO MORE"]]}),
    # Two rules on one field are alternatives; a rule on another field must hold too.
    ([("Process Name", "is", "explorer.exe"), ("Process Name", "is", "updater.exe"), ("Operation", "contains", "reg")],
     {"AND": [{"OR": [name_is("explorer.exe"), name_is("updater.exe")]}, ["operation", "regex", "reg"]]}),
])
def test_filtering_by_process_and_result_shows_what_the_native_filter_selects(page, sample, rules, tree):
    log, server = sample
    open_view(page, server)
    for field, relation, value in rules:
        rows = add_rule(page, field, relation, value)
    hits = log.filter(tree)
    assert hits, "each case selects something"
    assert [r["index"] for r in rows] == hits
    assert [r["cells"] for r in rows] == [as_shown(r) for r in read(log, hits)]
    assert page.inner_text("#st-count").startswith(f"Showing {len(hits)} of 9 events")
    assert len(page.query_selector_all("#rules .chip")) == len(rules)

    # The address keeps the view: a colleague opening it sees the same rows.
    other = page.context.new_page()
    assert [r["index"] for r in open_view(other, server, "#" + page.url.split("#", 1)[1])] == hits
    other.close()


def test_removing_a_rule_brings_the_events_back(page, sample):
    log, server = sample
    open_view(page, server)
    assert len(add_rule(page, "Process Name", "is", "explorer.exe", "exclude")) == 5
    page.click("#rules .chip button")
    assert len(settle(page)) == 9


def test_highlighting_marks_matching_rows_without_hiding_others(page, sample):
    log, server = sample
    open_view(page, server)
    rows = add_rule(page, "Result", "is not", "SUCCESS", "highlight")
    results = [r["result"] for r in read(log, range(9), ["result"])]
    assert [r["hl"] for r in rows] == [res != "SUCCESS" for res in results]


def test_event_properties_show_every_field_the_detail_and_the_stack(page, sample):
    log, server = sample
    open_view(page, server)
    page.click("#rows .row[data-pos='0'] .cell")
    page.keyboard.press("Enter")
    settle(page)
    event = read(log, [0], ["operation", "path", "result", "detail", "stacktrace", "tid"])[0]

    def table(selector="#props-body table.kv"):
        return [dict(page.eval_on_selector_all(
            f"{selector}:nth-of-type({k}) tr", "trs => trs.map(t => [t.cells[0].textContent, t.cells[1].textContent])"))
            for k in range(1, len(page.query_selector_all(selector)) + 1)]

    fields, detail = table()
    assert (fields["Operation"], fields["Path"], fields["Result"], fields["TID"]) == (
        event["operation"], event["path"], event["result"], str(event["tid"]))
    assert detail == {k: str(v) for k, v in event["detail"].items()}

    page.click("#props-tabs [data-tab='process']")
    settle(page)
    (proc,) = table()
    assert proc["Command Line"] == "C:\\Windows\\Explorer.EXE" and proc["PID"] == "4412"
    modules = page.eval_on_selector_all("#props-body table.list tr td:first-child", "ts => ts.map(t => t.textContent)")
    assert modules == ["explorer.exe", "ntdll.dll"]

    page.click("#props-tabs [data-tab='stack']")
    settle(page)
    frames = page.eval_on_selector_all(
        "#props-body table.list tr", "trs => trs.slice(1).map(t => [...t.cells].map(c => c.textContent))")
    assert len(frames) == len(event["stacktrace"]) == 2
    for (_, module, location, address, path), frame, raw in zip(frames, log.stack(0), event["stacktrace"]):
        assert (module, location, path) == (frame["module"], frame["text"], frame["module_path"])
        assert address == hex(raw)

    # Moving the selection follows in the open panel.
    page.click("#props-tabs [data-tab='event']")
    page.focus("#grid")
    page.keyboard.press("ArrowDown")
    settle(page)
    assert table()[0]["Operation"] == read(log, [1], ["operation"])[0]["operation"]


def test_the_process_tree_expands_to_the_command_lines(page, sample):
    log, server = sample
    open_view(page, server)
    page.click("#btn-tree")
    settle(page)
    procs = {p["process_name"]: p for p in log.processes()}

    def visible():
        return page.eval_on_selector_all(
            "#tree-body .tree-row:not(.tree-head)",
            "rs => rs.map(r => [r.querySelector('.tree-label').textContent, r.children[1].textContent, "
            "r.children[2].textContent, Number(r.dataset.depth)])")

    assert visible() == [["System", "4", "", 0]]
    page.click("#tree-body .tree-row[data-pid='4'] .twisty")
    assert [v[0] for v in visible()] == ["System", "explorer.exe"]
    page.click("#tree-body .tree-row[data-pid='4412'] .twisty")
    rows = visible()
    assert rows == [["System", "4", "", 0],
                    ["explorer.exe", "4412", procs["explorer.exe"]["command_line"], 1],
                    ["updater.exe", "7340", procs["updater.exe"]["command_line"], 2]]
    # Double-clicking a process filters on it.
    page.dblclick("#tree-body .tree-row[data-pid='7340']")
    shown = settle(page)
    assert [r["index"] for r in shown] == log.filter(["pid", "==", 7340])


def test_keys_move_the_selection_and_ctrl_f_finds_text(page, sample):
    log, server = sample
    open_view(page, server)
    page.focus("#grid")
    for _ in range(3):
        page.keyboard.press("ArrowDown")
    assert [r["pos"] for r in settle(page) if r["sel"]] == [2]
    page.keyboard.press("End")
    assert [r["pos"] for r in settle(page) if r["sel"]] == [8]
    page.keyboard.press("Home")
    assert [r["pos"] for r in settle(page) if r["sel"]] == [0]

    page.keyboard.press("Control+f")
    assert page.is_visible("#findbar")
    assert page.evaluate("document.activeElement.id") == "find-text"
    page.keyboard.type("UPDATER")
    texts = [" ".join(as_shown(r)[1:]).lower() for r in read(log, range(9))]
    matches = [i for i, t in enumerate(texts) if "updater" in t and i > 0]
    for expected in matches[:3]:
        page.keyboard.press("Enter")
        assert [r["index"] for r in settle(page) if r["sel"]] == [expected]
    page.keyboard.press("Shift+Enter")
    assert [r["index"] for r in settle(page) if r["sel"]] == [matches[1]]


@pytest.mark.parametrize("field,value,key", [
    ("#jump-index", "6", None),
    # 0.1234567 s between events: 22:13:20.5 falls between two of them.
    ("#jump-time", "22:13:20.5", "2023-11-14T22:13:20.5000000"),
    ("#jump-time", "2023-11-14 22:13:20", "2023-11-14T22:13:20.0000000"),
    ("#jump-time", "10:13:20.9 PM", "2023-11-14T22:13:20.9000000"),
])
def test_jump_to_an_event_index_or_a_time(page, sample, field, value, key):
    log, server = sample
    stamps = [r["timestamp"] for r in read(log, range(9), ["timestamp"])]
    expected = int(value) if key is None else min(i for i, s in enumerate(stamps) if s >= key)
    open_view(page, server)
    page.fill(field, value)
    page.press(field, "Enter")
    assert [r["index"] for r in settle(page) if r["sel"]] == [expected]


def test_the_column_chooser_adds_a_column(page, sample):
    log, server = sample
    open_view(page, server)
    page.click("#btn-columns")
    page.check("#columns-list input[value='tid']")
    page.uncheck("#columns-list input[value='detail']")
    page.click("#columns-ok")
    rows = settle(page)
    headers = page.eval_on_selector_all("#header .cell", "cs => cs.map(c => c.textContent)")
    assert headers == ["Time of Day", "Process Name", "PID", "Operation", "Path", "Result", "TID"]
    assert [r["cells"][-1] for r in rows] == [str(r["tid"]) for r in read(log, range(9), ["tid"])]
    assert "tid" in page.url  # the columns are part of the shared view


@pytest.mark.parametrize("scaled", [False, True])
def test_scrolling_a_large_capture_fetches_only_what_is_shown(browser, planned, scaled, tmp_path):
    log, server = planned
    context = browser.new_context(viewport={"width": 1400, "height": 720})
    if scaled:
        # Far more rows than the page may be tall: positions map onto the scrollbar.
        context.add_init_script("window.QUARVEX_MAX_SPACER = 30000")
    pg = context.new_page()
    asked = []
    pg.on("request", lambda r: asked.append(r.url) if "/api/events" in r.url else None)
    try:
        rows = open_view(pg, server)
        assert [r["index"] for r in rows] == list(range(len(rows)))
        assert 10 < len(rows) < 100

        pg.eval_on_selector("#viewport", "v => { v.scrollTop = (v.scrollHeight - v.clientHeight) / 2; }")
        # The scroll event comes with a later frame: until then the page is
        # settled on the rows it showed before.
        wait_for_row(pg, f"Number(r.dataset.pos) > {BIG * 0.4}")
        rows = settle(pg)
        middle = rows[0]["pos"]
        assert BIG * 0.4 < middle < BIG * 0.6
        for r in rows:
            p = PLAN[r["pos"]]
            assert r["index"] == p.index
            assert r["cells"][:6] == [p.timestamp[11:], p.process_name, str(p.pid), p.operation, p.path, p.result]

        pg.focus("#grid")
        pg.keyboard.press("End")
        wait_for_row(pg, f"Number(r.dataset.index) === {BIG - 1}")
        rows = settle(pg)
        assert rows[-1]["index"] == BIG - 1 and rows[-1]["sel"]
        last_box = pg.eval_on_selector("#rows .row.sel", "r => r.getBoundingClientRect().bottom")
        assert last_box <= pg.eval_on_selector("#viewport", "v => v.getBoundingClientRect().bottom") + 1

        # Only pages near what was shown were asked for, a page at a time.
        assert all("count=200" in u or "count=1&" in u for u in asked)
        assert len(asked) < 12
        pg.screenshot(path=str(tmp_path / "scrolled.png"))
    finally:
        context.close()


def test_a_filtered_large_capture_scrolls_to_its_last_match(page, planned):
    log, server = planned
    open_view(page, server)
    add_rule(page, "Process Name", "is", "svc.exe")
    rows = add_rule(page, "Result", "is", "NAME NOT FOUND")
    wanted = [p for p in PLAN if p.process_name == "svc.exe" and p.result == "NAME NOT FOUND"]
    assert [r["index"] for r in rows] == [p.index for p in wanted[:len(rows)]]
    page.focus("#grid")
    page.keyboard.press("End")
    rows = settle(page)
    assert rows[-1]["index"] == wanted[-1].index
    assert page.inner_text("#st-count").startswith(f"Showing {len(wanted):,} of {BIG:,} events")


def test_count_occurrences_of_a_column_and_include_a_value(page, sample):
    log, server = sample
    open_view(page, server)
    add_rule(page, "Result", "is", "SUCCESS")
    page.click("#btn-count")
    page.select_option("#count-field", label="Process Name")
    page.click("#count-go")
    settle(page)
    shown = page.eval_on_selector_all("#count-body tr.pick", "trs => trs.map(t => [...t.cells].map(c => c.textContent))")
    counted = log.count(["process_name"], where=["result", "regex", "^SUCCESS$"])
    assert shown == [[c["process_name"], str(c["count"])] for c in counted]
    assert shown[0] == ["explorer.exe", "4"]  # the four first events of the sample, all SUCCESS
    page.dblclick("#count-body tr.pick:nth-of-type(3)")  # the header row is the first
    rows = settle(page)
    name = shown[1][0]
    assert [r["index"] for r in rows] == log.filter(
        {"AND": [["process_name", "regex", "^" + name.replace(".", "[.]") + "$"], ["result", "regex", "^SUCCESS$"]]})


def test_a_refused_rule_is_explained_and_left_out(page, sample):
    log, server = sample
    open_view(page, server)
    add_rule(page, "Process Name", "is", "explorer.exe")
    rows = add_rule(page, "PID", "is", "four thousand")
    assert "four thousand" in page.inner_text("#st-msg")
    assert len(page.query_selector_all("#rules .chip")) == 1
    assert [r["index"] for r in rows] == log.filter(name_is("explorer.exe"))


def test_the_address_restores_the_selected_event_and_a_pasted_view(page, planned):
    log, server = planned
    open_view(page, server)
    page.fill("#jump-index", "15000")
    page.press("#jump-index", "Enter")
    settle(page)
    address = page.url
    assert '"event":15000' in address.replace("%22", '"').replace("%3A", ":")
    other = page.context.new_page()
    rows = open_view(other, server, "#" + address.split("#", 1)[1])
    assert [r["index"] for r in rows if r["sel"]] == [15000]
    # Pasting another view into the open page's address applies it.
    view = '{"include":[["pid","is","300"]],"columns":["pid","path"]}'
    other.evaluate("v => { location.hash = 'view=' + encodeURIComponent(v); }", view)
    rows = settle(other)
    assert {r["cells"][0] for r in rows} == {"300"}
    assert rows[0]["cells"][1] == next(p.path for p in PLAN if p.pid == 300)
    other.close()


@pytest.mark.parametrize("column,pos,action,keep", [
    ("process_name", 4, "include", lambda e: e["process_name"] == "updater.exe"),
    ("result", 8, "exclude", lambda e: e["result"] != "NO MORE FILES"),
    ("pid", 0, "include", lambda e: e["pid"] == 4412),
    ("time_of_day", 3, "include", lambda e: e["event_index"] == 3),  # the exact time of that event
    ("operation", 1, "highlight", lambda e: True),
])
def test_right_click_on_a_cell_filters_on_its_value(page, sample, column, pos, action, keep):
    log, server = sample
    open_view(page, server)
    page.click(f"#rows .row[data-pos='{pos}'] .cell[data-col='{column}']", button="right")
    assert page.is_visible("#cellmenu")
    page.click(f"#cellmenu [data-action='{action}']")
    rows = settle(page)
    events = read(log, range(9), ["event_index", "process_name", "pid", "result", "operation"])
    assert [r["index"] for r in rows] == [e["event_index"] for e in events if keep(e)]
    if action == "highlight":
        operation = events[pos]["operation"]
        assert [r["hl"] for r in rows] == [e["operation"] == operation for e in events]
    assert not page.is_visible("#cellmenu")


MSG_JS = "document.getElementById('st-msg').textContent"


def test_a_saved_configuration_loads_into_the_page_and_its_rules_save_again(page, sample, tmp_path):
    from quarvex_reader import filterfiles

    log, server = sample
    open_view(page, server)
    config = tmp_path / "updater.PMC"
    filterfiles.write_pmc(config, [("Process Name", "is", "explorer.exe", False), ("Result", "is", "SUCCESS", True)],
                          highlight_rules=[("Operation", "begins with", "Reg", True)],
                          columns=["Time of Day", "Process Name", "Operation", "Result"])
    page.set_input_files("#f-file", str(config))
    # Reading the chosen file comes before the request: wait for its outcome.
    page.wait_for_function("() => $msg().includes('Loaded')".replace("$msg()", MSG_JS), timeout=15_000)
    rows = settle(page)
    events = read(log, range(9), ["event_index", "process_name", "operation", "result"])
    kept = [e for e in events if e["process_name"] != "explorer.exe" and e["result"] == "SUCCESS"]
    assert kept and [r["index"] for r in rows] == [e["event_index"] for e in kept]
    assert [r["hl"] for r in rows] == [e["operation"].startswith("Reg") for e in kept]
    headers = page.eval_on_selector_all("#header .cell", "cs => cs.map(c => c.textContent)")
    assert headers == ["Time of Day", "Process Name", "Operation", "Result"]
    assert len(page.query_selector_all("#rules .chip")) == 3
    assert "Loaded 2 rules and 1 highlighting from updater.PMC" in page.inner_text("#st-msg")

    with page.expect_download() as caught:
        page.click("#f-save")
    saved = tmp_path / "saved.PMF"
    caught.value.save_as(str(saved))
    assert caught.value.suggested_filename == "filter.PMF"
    back = filterfiles.read_filter_file(saved)
    assert [(r.column, r.relation, r.value, r.include) for r in back.rules] == [
        ("Result", "is", "SUCCESS", True), ("Process Name", "is", "explorer.exe", False)]


def test_a_damaged_filter_file_leaves_the_view_and_says_why(page, sample, tmp_path):
    from quarvex_reader import filterfiles

    _, server = sample
    open_view(page, server)
    add_rule(page, "Process Name", "is", "updater.exe")
    damaged = tmp_path / "cut.PMF"
    damaged.write_bytes(filterfiles.pmf_bytes([("Path", "contains", "x")])[:-4])
    page.set_input_files("#f-file", str(damaged))
    page.wait_for_function("() => $msg().includes('at byte')".replace("$msg()", MSG_JS), timeout=15_000)
    rows = settle(page)
    assert len(rows) == 4 and len(page.query_selector_all("#rules .chip")) == 1
    assert "cut.PMF" in page.inner_text("#st-msg") and "at byte" in page.inner_text("#st-msg")


def test_the_report_shows_each_process_and_the_cross_references_as_text(page, tmp_path):
    from report_logs import chain_log

    path = chain_log().write(tmp_path / "chain.pml")
    with open_log(path) as log, ViewerServer(log, name="chain.pml") as server:
        report = log.report()
        open_view(page, server)
        page.click("#btn-report")
        page.wait_for_function("() => document.querySelectorAll('#report-body details').length > 0", timeout=15_000)
        heads = page.eval_on_selector_all("#report-body > details.report-process > summary",
                                          "s => s.map(x => x.textContent)")
        assert "<script>alert(1)</script>.exe (5000)" in heads  # the hostile name as text
        assert page.eval_on_selector_all("#report-body script, #report-body img", "n => n.length") == 0
        rows = page.eval_on_selector_all("#report-body tr.elevation td:first-child", "t => t.map(x => x.textContent)")
        assert rows == [x["path"] for x in report["cross_references"] if x["elevation"]]
        assert len(heads) == sum(1 for e in report["processes"]
                                 if e["started"] or e["network"] or e["images"]
                                 or any(e["files"].values()) or any(e["registry"].values()))


class _Listener:
    """Another local HTTP listener on another port of 127.0.0.1, as another
    user of the machine might run: it keeps every request line and header
    the browser sends it."""

    def __init__(self):
        import http.server
        import threading

        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.requestline + "\n" + str(self.headers))
                body = b"<!doctype html><title>elsewhere</title><link rel=icon href=/favicon.ico>"
                self.send_response(200)
                self.send_header("content-type", "text/html")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_the_token_stays_out_of_cookies_and_other_ports(page, sample, host):
    _, server = sample
    listener = _Listener()
    try:
        page.goto(server.url.replace("127.0.0.1", host))
        settle(page)
        # The page works, and the browser keeps no cookie of it.
        assert page.inner_text("#st-count") == "Showing all 9 events"
        assert page.evaluate("document.cookie") == ""
        assert page.context.cookies() == []
        for where in (f"http://127.0.0.1:{listener.port}/", f"http://localhost:{listener.port}/page"):
            page.goto(where)
            page.wait_for_load_state("load")
        assert listener.seen, "the listener was visited"
        assert not [r for r in listener.seen if server.token in r]
    finally:
        listener.close()


@pytest.fixture
def slow_scans(planned, monkeypatch):
    """The planned server with each filter scan of the events' texts taking
    about two seconds (steps of 500 events, each 50 ms longer), so that the
    page has time to show its progress and to replace it."""
    log, server = planned
    capture = server.capture
    monkeypatch.setattr(api, "SCAN_STEP", 500)
    monkeypatch.setattr(api, "SCAN_STEP_MAX", 500)
    native = capture._scan_range

    def slow(tree, lo, hi, token):
        if token is not None:
            time.sleep(0.05)
        return native(tree, lo, hi, token)

    monkeypatch.setattr(capture, "_scan_range", slow)
    monkeypatch.setattr(capture.scans, "_results", type(capture.scans._results)())  # nothing cached
    return log, server


PROGRESS_RE = re.compile(r"^Filtering: ([\d,]+) of 20,000 events scanned, ([\d,]+) matches$")


def test_a_filter_shows_its_progress_and_asks_for_rows_only_once_counted(page, slow_scans, monkeypatch):
    log, server = slow_scans
    capture = server.capture
    page_asks, filter_asks = [], []
    answer_page = capture.page

    def page_of(sel, *args, **kwargs):
        # Was this filter's count known when its rows were asked for?
        page_asks.append(sel.key == api.Selection().key or "F" + sel.key in capture.scans._results)
        return answer_page(sel, *args, **kwargs)

    monkeypatch.setattr(capture, "page", page_of)
    page.on("request", lambda r: filter_asks.append(r.url) if "/api/filter" in r.url else None)
    open_view(page, server)
    page_asks.clear()
    add_rule_nowait(page, "Path", "contains", "f1")
    # The status and the rows seen in one moment of the scan.
    status, shown_rows = page.wait_for_function("""() => {
        const text = document.getElementById('st-count').textContent;
        return /scanned, [1-9]/.test(text) && [text, document.querySelectorAll('#rows .row').length];
    }""", timeout=15_000).json_value()
    scanned, matches = (int(x.replace(",", "")) for x in PROGRESS_RE.match(status).groups())
    assert 0 < scanned < BIG
    assert matches == sum(1 for p in PLAN[:scanned] if "f1" in p.path)
    # Not the old count over placeholder rows: no rows until the new count.
    assert shown_rows == 0
    rows = settle(page)
    wanted = [p.index for p in PLAN if "f1" in p.path]
    assert [r["index"] for r in rows] == wanted[:len(rows)]
    assert page.inner_text("#st-count").startswith(f"Showing {len(wanted):,} of {BIG:,} events")
    # One request for the filter; rows asked for only once it was counted.
    assert len(filter_asks) == 1
    assert page_asks and all(page_asks)


def add_rule_nowait(pg, field_title, relation, value, action="include"):
    pg.select_option("#f-field", label=field_title)
    pg.select_option("#f-rel", relation)
    pg.fill("#f-value", value)
    pg.select_option("#f-action", action)
    pg.click("#f-add")


def test_a_superseded_filter_is_aborted_and_its_scan_stops(page, slow_scans):
    log, server = slow_scans
    open_view(page, server)
    add_rule_nowait(page, "Path", "contains", "f1")
    page.wait_for_function("() => /scanned, /.test(document.getElementById('st-count').textContent)",
                           timeout=15_000)
    (first,) = server.capture.scans.running()
    rows = add_rule(page, "Result", "is", "NAME NOT FOUND")
    first.thread.join(10)
    assert not first.thread.is_alive()
    # The page closed its request (the scan's only watcher), and the scan
    # stopped where it was, long before its end; nothing of it is kept.
    assert first.state == "cancelled" and first.scanned < BIG // 2
    assert first.key not in server.capture.scans._results
    wanted = [p.index for p in PLAN if "f1" in p.path and p.result == "NAME NOT FOUND"]
    assert [r["index"] for r in rows] == wanted[:len(rows)]


def test_scrolling_reuses_the_rows_and_lays_nothing_out(page, planned):
    _, server = planned
    open_view(page, server)
    # Every property or call that makes the browser lay the page out when
    # something changed since the last frame, recorded from now on.
    page.evaluate("""() => {
        window.layoutReads = [];
        for (const [proto, names] of [[HTMLElement.prototype, ['offsetWidth', 'offsetHeight', 'offsetTop',
                'offsetLeft']], [Element.prototype, ['clientWidth', 'clientHeight', 'scrollWidth', 'scrollHeight']]]) {
            for (const name of names) {
                const d = Object.getOwnPropertyDescriptor(proto, name);
                Object.defineProperty(proto, name, { configurable: true,
                    get() { window.layoutReads.push(name); return d.get.call(this); } });
            }
        }
        const rect = Element.prototype.getBoundingClientRect;
        Element.prototype.getBoundingClientRect = function () {
            window.layoutReads.push('getBoundingClientRect'); return rect.call(this); };
        window.firstRowElements = [...document.querySelectorAll('#rows .row')];
    }""")
    for step in range(1, 25):
        page.eval_on_selector("#viewport", f"v => {{ v.scrollTop = {step * 130}; }}")
        page.wait_for_function("() => new Promise(r => requestAnimationFrame(() => r(true)))")
    rows = settle(page)
    assert page.evaluate("window.layoutReads") == []
    row_height = page.eval_on_selector("#rows .row", "r => r.getBoundingClientRect().height")
    assert rows[0]["pos"] == int(24 * 130 // row_height)
    for r in rows:
        assert r["index"] == r["pos"] and r["cells"][4] == PLAN[r["pos"]].path
    # The same elements, filled with other rows.
    assert page.evaluate("""() => { const now = [...document.querySelectorAll('#rows .row')];
        return now.length === window.firstRowElements.length
            && now.every((r, k) => r === window.firstRowElements[k]); }""")


def test_a_pasted_view_with_a_repeated_column_and_too_many_highlights_still_shows(page, planned):
    _, server = planned
    most = api.MAX_HIGHLIGHT_RULES
    # The first rule marks pid 300; the one past the limit (pid 100) is left out.
    rules = [["pid", "is", "300"]] + [["path", "is", f"nothing{k}"] for k in range(most - 1)] + [["pid", "is", "100"]]
    view = {"columns": ["pid", "path", "pid"], "highlight": rules}
    rows = open_view(page, server, "#view=" + urllib.parse.quote(json.dumps(view)))
    headers = page.eval_on_selector_all("#header .cell", "cs => cs.map(c => c.textContent)")
    assert headers == ["PID", "Path"]
    assert rows and [r["cells"] for r in rows] == [[str(PLAN[r["pos"]].pid), PLAN[r["pos"]].path] for r in rows]
    assert [r["hl"] for r in rows] == [PLAN[r["pos"]].pid == 300 for r in rows]
    assert f"the first {most} are applied" in page.inner_text("#st-msg")

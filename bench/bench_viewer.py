"""The viewer on a large log: how long until the first page, what a page at
a random position costs the server, what applying a filter costs against
the native filter plus one page read, how soon a superseded filter's scan
stops, what ten filters leave in memory, and how smoothly the page scrolls
in Chromium, all in the same run.

    python bench/bench_viewer.py [n_events] [--simple] [--js OTHER_APP_JS] [--index]

The log is the mixed desktop-like capture of bench/common.py (cached in the
temporary folder); --simple takes the simpler log of 50 processes instead.
--js measures the scrolling also with another version of the page's script
(for example one saved from an earlier commit), in the same browser.

Figures:
- first page: from creating the server (opening the log, binding, starting
  uvicorn) to the JSON of the first page over HTTP, against opening the log
  and reading the same 200 events directly; with Playwright and Chromium
  present, also until the page in a browser shows its rows.
- page at a random position: server time of one page (Capture.page, JSON
  encoding included) and the HTTP round trip, against `Log.read` of the same
  indices; unfiltered and inside a cached filter.
- filter apply: the first page of a new filter (scan, cache, page read) against
  `Log.filter` of the same tree plus `Log.read` of its first 200 indices.
- cancel: a filter request closed by its client once its scan is under way:
  the time from the close until the scan's thread has ended, against the
  time the whole scan takes.
- memory: the process's anonymous memory (RssAnon: the mapped capture's
  pages are not in it) before and after ten filters with millions of hits
  each, with what their indices would take as Python lists.
- with and without the index (--index: only this): a header, a path and a
  Detail rule applied on the server and in Chromium (typed into the filter
  bar, until the rows show), by a viewer using the capture's index against
  one scanning it, interleaved, best of five; and the index's build time
  against one scan of the path rule. The index goes to a temporary folder.
- scrolling: wheel turns at 60 per second over the table in Chromium;
  the time between animation frames (median, 95th percentile, worst) and
  the share of frames that showed placeholder rows, against the frames of
  the same page at rest.
"""

from __future__ import annotations

import http.client
import json
import os
import random
import shutil
import statistics
import sys
import time
import urllib.parse
import urllib.request

from common import big_log, mixed_log

from quarvex_reader import open_log
from quarvex_reader.viewer import api
from quarvex_reader.viewer.app import TOKEN_HEADER, ViewerServer

PAGE = 200
COLUMNS = list(api.DEFAULT_COLUMNS)
READ_FIELDS = ["event_index", "timestamp", "process_name", "pid", "operation", "path", "result", "detail"]
# Filters as the page sends them (bench/common.py's log: proc0.exe to proc9.exe,
# file, registry and network events, three results).
SIMPLE_FILTERS = {
    "process is proc3.exe": {"include": [["process_name", "is", "proc3.exe"]]},
    "process and result": {"include": [["process_name", "is", "proc7.exe"], ["result", "is", "NAME NOT FOUND"]]},
    "exclude SUCCESS": {"exclude": [["result", "is", "SUCCESS"]]},
    "path contains file1": {"include": [["path", "contains", "file1"]]},
}
# The mixed log: browsers, services, an office suite.
MIX_FILTERS = {
    "process is chrome.exe": {"include": [["process_name", "is", "chrome.exe"]]},
    "process and result": {"include": [["process_name", "is", "svchost.exe"], ["result", "is", "NAME NOT FOUND"]]},
    "exclude SUCCESS": {"exclude": [["result", "is", "SUCCESS"]]},
    "path contains Cache": {"include": [["path", "contains", "Cache"]]},
}
MIX_NAMES = ["chrome.exe", "msedge.exe", "svchost.exe", "explorer.exe", "MsMpEng.exe", "OneDrive.exe",
             "WINWORD.EXE", "Teams.exe", "python.exe", "powershell.exe"]
FILTERS = MIX_FILTERS


def median_of(samples):
    return statistics.median(samples)


def http_json(url, token):
    req = urllib.request.Request(url, headers={TOKEN_HEADER: token})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())


def page_url(server, start, flt=None):
    q = {"start": start, "count": PAGE, "columns": ",".join(COLUMNS)}
    if flt:
        q["filter"] = json.dumps(flt)
    return f"http://127.0.0.1:{server.port}/api/events?" + urllib.parse.urlencode(q)


def first_page(path, repeat):
    ours, direct, browser = [], [], []
    chromium = shutil.which("chromium")
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        sync_playwright = None
    for _ in range(repeat):
        t = time.perf_counter()
        log = open_log(path)
        log.read(range(PAGE), READ_FIELDS)
        direct.append(time.perf_counter() - t)
        log.close()

        t = time.perf_counter()
        log = open_log(path)
        server = ViewerServer(log, name=os.path.basename(path)).start()
        http_json(page_url(server, 0), server.token)
        ours.append(time.perf_counter() - t)
        server.stop()
        log.close()

        if sync_playwright and chromium:
            with sync_playwright() as p:
                b = p.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
                pg = b.new_page(viewport={"width": 1400, "height": 800})
                pg.goto("about:blank")
                t = time.perf_counter()
                log = open_log(path)
                server = ViewerServer(log, name=os.path.basename(path)).start()
                pg.goto(server.url)
                pg.wait_for_function("() => document.body.dataset.ready === '1' && "
                                     "document.querySelectorAll('#rows .row:not(.loading)').length > 10")
                browser.append(time.perf_counter() - t)
                b.close()
                server.stop()
                log.close()
    print(f"first page JSON after server start      {median_of(ours) * 1e3:8.1f} ms   "
          f"open + read of {PAGE} events: {median_of(direct) * 1e3:8.1f} ms   ratio x{median_of(ours) / median_of(direct):5.2f}")
    if browser:
        print(f"first rows shown in Chromium           {median_of(browser) * 1e3:8.1f} ms   "
              f"(min {min(browser) * 1e3:.1f}; server start, page load, first page; browser already running)")
    else:
        print("first rows in a browser: skipped (needs playwright and chromium)")


def random_pages(log, server, n, repeat):
    rng = random.Random(3)
    capture = server.capture
    name, first = next(iter(FILTERS.items()))
    for label, flt in (("unfiltered", None), (f"within '{name}'", first)):
        sel = api.filter_arg(json.dumps(flt) if flt else None)
        indices, total = capture.selected(sel)  # cached before timing, as after the first page
        starts = [rng.randrange(0, total - PAGE) for _ in range(repeat)]
        server_t, http_t, direct_t = [], [], []
        for k, start in enumerate(starts):  # interleaved: each position read all three ways
            chosen = list(range(start, start + PAGE)) if indices is None else indices[start:start + PAGE]
            log.read(chosen, READ_FIELDS)  # the first touch of a position faults its pages in: not timed

            def direct():
                t = time.perf_counter()
                log.read(chosen, READ_FIELDS)
                direct_t.append(time.perf_counter() - t)

            def served():
                t = time.perf_counter()
                json.dumps(capture.page(sel, start, PAGE, COLUMNS))
                server_t.append(time.perf_counter() - t)

            for step in ((direct, served) if k % 2 else (served, direct)):
                step()
            t = time.perf_counter()
            http_json(page_url(server, start, flt), server.token)
            http_t.append(time.perf_counter() - t)
        print(f"page at a random position, {label:<30} server {median_of(server_t) * 1e3:7.2f} ms  "
              f"(max {max(server_t) * 1e3:6.2f})   HTTP {median_of(http_t) * 1e3:7.2f} ms   "
              f"Log.read: {median_of(direct_t) * 1e3:7.2f} ms   server/read x{median_of(server_t) / median_of(direct_t):5.2f}")


def filter_apply(log, server, repeat):
    capture = server.capture
    for name, flt in FILTERS.items():
        sel = api.filter_arg(json.dumps(flt))
        ours, base, via_http = [], [], []
        for _ in range(repeat):
            t = time.perf_counter()
            hits = log.filter(sel.tree(log.tz_offset_seconds))
            log.read(hits[:PAGE], READ_FIELDS)
            base.append(time.perf_counter() - t)
            del hits

            forget_filters(capture)  # a new filter each time
            t = time.perf_counter()
            json.dumps(capture.page(sel, 0, PAGE, COLUMNS))
            ours.append(time.perf_counter() - t)

            forget_filters(capture)
            t = time.perf_counter()
            page = http_json(page_url(server, 0, flt), server.token)
            via_http.append(time.perf_counter() - t)
        print(f"filter apply {name:<28} ({page['total']:>9,} hits)  server {median_of(ours) * 1e3:8.1f} ms   "
              f"HTTP {median_of(via_http) * 1e3:8.1f} ms   Log.filter + read: {median_of(base) * 1e3:8.1f} ms   "
              f"ratio x{median_of(ours) / median_of(base):5.2f} (HTTP x{median_of(via_http) / median_of(base):5.2f})")


def forget_filters(capture):
    capture.scans = api.Scans(capture._run_scan, api.SCAN_SLOTS, 8, 20_000_000)


def stream_filter(server, flt, close_after_progress=False):
    """Ask the server for a filter's count as the page does; with
    close_after_progress, close the connection at the first progress line
    that shows scanned events (as the page does when a newer filter comes),
    returning the time of the close."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
    try:
        conn.request("GET", "/api/filter?" + urllib.parse.urlencode({"filter": json.dumps(flt)}),
                     headers={TOKEN_HEADER: server.token})
        r = conn.getresponse()
        last = None
        while True:
            raw = r.readline()
            if not raw:
                return last
            last = json.loads(raw)
            if close_after_progress and last["state"] == "scanning" and last["scanned"] > 0:
                closed = time.perf_counter()
                conn.close()
                return closed
    finally:
        conn.close()


def cancel_latency(log, server, repeat):
    capture = server.capture
    for name in ("path contains Cache", "exclude SUCCESS") if FILTERS is MIX_FILTERS else ("path contains file1",):
        flt = FILTERS[name]
        stops, full = [], []
        for _ in range(repeat):
            forget_filters(capture)
            t = time.perf_counter()
            stream_filter(server, flt)
            full.append(time.perf_counter() - t)

            forget_filters(capture)
            closed = stream_filter(server, flt, close_after_progress=True)
            (scan,) = capture.scans.running() or [None]
            if scan is None:  # ended before the close was seen
                continue
            scan.thread.join(30)
            stops.append(time.perf_counter() - closed)
            assert scan.state == "cancelled", scan.state
        if not stops:
            print(f"cancel {name:<26} every scan ended before its first progress line (a small log)")
            continue
        print(f"cancel {name:<26} scan stopped {median_of(stops) * 1e3:7.1f} ms after the client closed "
              f"(worst {max(stops) * 1e3:6.1f}, {len(stops)} runs)   whole scan: {median_of(full) * 1e3:8.1f} ms   "
              f"ratio x{median_of(stops) / median_of(full):5.3f}")


# One rule of each kind the index treats differently: a header field (one
# lookup per distinct value), a path (a text rule once per distinct path) and
# the Detail (not in the index: scanned either way).
INDEX_RULES = {
    "mix": {"header": ("process_name", "is", "chrome.exe"), "path": ("path", "contains", "Cache"),
            "Detail": ("detail", "contains", "Generic Read")},
}
INDEX_RULES["simple"] = {"header": ("process_name", "is", "proc3.exe"), "path": ("path", "contains", "file1"),
                         "Detail": ("detail", "contains", "Length: 512")}
# The filter's count in the status bar and its first rows on screen.
BROWSER_SHOWN_JS = """() => /^Showing [0-9,]+ of /.test(document.getElementById('st-count').textContent)
    && !document.querySelector('#rows .row.loading')
    && document.querySelectorAll('#rows .row').length > 10"""


def with_and_without_index(path, repeat):
    """A filter applied in the page (typed into the filter bar, until its
    rows show) with the capture's index and without it, interleaved; and
    what building the index costs against one scan of the path rule."""
    import tempfile

    from quarvex_reader import index

    rules = INDEX_RULES["mix" if FILTERS is MIX_FILTERS else "simple"]
    saved = os.environ.get("QUARVEX_INDEX_DIR")
    folder = tempfile.mkdtemp(prefix="quarvex-bench-index-")
    os.environ["QUARVEX_INDEX_DIR"] = folder  # never the user's cache
    try:
        with open_log(path) as indexed, open_log(path) as plain:
            plain.use_index = False
            path_tree = api.filter_arg(json.dumps({"include": [list(rules["path"])]})).tree(0)
            builds, scans = [], []
            for _ in range(3):
                t = time.perf_counter()
                plain.filter(path_tree)
                scans.append(time.perf_counter() - t)
                t = time.perf_counter()
                file = index.build_index(indexed, force=True)
                builds.append(time.perf_counter() - t)
            size = file.stat().st_size
            print(f"index build                              {min(builds) * 1e3:8.1f} ms   "
                  f"({size / 2**20:.0f} MiB, {size / indexed.event_count:.1f} bytes per event)   "
                  f"one scan of the path rule: {min(scans) * 1e3:8.1f} ms   ratio x{min(builds) / min(scans):5.2f}")
            servers = {"index": ViewerServer(indexed, name="indexed").start(),
                       "scan": ViewerServer(plain, name="plain").start()}
            try:
                assert servers["index"].capture.index_status()["state"] == "ready"
                assert servers["scan"].capture.index_status()["state"] == "off"
                _index_filters_served(servers, rules, repeat)
                _index_filters_in_browser(servers, rules, repeat)
            finally:
                for server in servers.values():
                    server.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        if saved is None:
            os.environ.pop("QUARVEX_INDEX_DIR", None)
        else:
            os.environ["QUARVEX_INDEX_DIR"] = saved


def _index_filters_served(servers, rules, repeat):
    for kind, rule in rules.items():
        sel = api.filter_arg(json.dumps({"include": [list(rule)]}))
        times = {mode: [] for mode in servers}
        for _ in range(repeat):
            for mode, server in servers.items():  # interleaved
                forget_filters(server.capture)
                t = time.perf_counter()
                page = server.capture.page(sel, 0, PAGE, COLUMNS)
                json.dumps(page)
                times[mode].append(time.perf_counter() - t)
        best = {mode: min(v) for mode, v in times.items()}
        print(f"server, {kind:<6} filter ({page['total']:>9,} hits)   with index {best['index'] * 1e3:8.1f} ms   "
              f"scanning {best['scan'] * 1e3:8.1f} ms   ratio x{best['index'] / best['scan']:6.3f}")


def _index_filters_in_browser(servers, rules, repeat):
    chromium = shutil.which("chromium")
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        print("filters in Chromium: skipped (needs playwright and chromium)")
        return
    if not chromium:
        print("filters in Chromium: skipped (needs playwright and chromium)")
        return
    times = {(kind, mode): [] for kind in rules for mode in servers}
    with sync_playwright() as p:
        b = p.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
        try:
            pg = b.new_page(viewport={"width": 1400, "height": 800})
            for _ in range(repeat):
                for kind, (field, relation, value) in rules.items():
                    for mode, server in servers.items():  # interleaved
                        forget_filters(server.capture)
                        pg.goto(server.url)
                        pg.wait_for_function("() => document.body.dataset.ready === '1' && "
                                             "document.querySelectorAll('#rows .row:not(.loading)').length > 10")
                        pg.select_option("#f-field", field)
                        pg.select_option("#f-rel", relation)
                        pg.fill("#f-value", value)
                        pg.select_option("#f-action", "include")
                        t = time.perf_counter()
                        pg.evaluate("document.getElementById('filterbar').requestSubmit()")
                        pg.wait_for_function(BROWSER_SHOWN_JS, timeout=120_000)
                        times[(kind, mode)].append(time.perf_counter() - t)
        finally:
            b.close()
    for kind in rules:
        ix, sc = min(times[(kind, "index")]), min(times[(kind, "scan")])
        print(f"Chromium, {kind:<6} filter until its rows show   with index {ix * 1e3:8.1f} ms   "
              f"scanning {sc * 1e3:8.1f} ms   ratio x{ix / sc:6.3f}   (best of {repeat})")


def rss_anon_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def memory_after_filters(log, server):
    import gc

    capture = server.capture
    forget_filters(capture)
    gc.collect()
    before = rss_anon_mb()
    hits = 0
    names = MIX_NAMES if FILTERS is MIX_FILTERS else [f"proc{k}.exe" for k in range(10)]
    for k, name in enumerate(names):
        # Millions of hits each: everything but one process, and more rules.
        flt = {"exclude": [["process_name", "is", name]] + [["pid", "is", str(1000 + 4 * j)] for j in range(k % 5)]}
        hits += stream_filter(server, flt)["total"]
    gc.collect()
    after = rss_anon_mb()
    held = sum(len(s.result) * s.result.itemsize for s in capture.scans._results.values() if s.result is not None)
    print(f"memory: 10 filters ({hits:,} hits in all): anonymous memory {before:7.1f} MB -> {after:7.1f} MB "
          f"(+{after - before:6.1f} MB; {len(capture.scans)} results cached, {held / 2**20:5.1f} MB of indices); "
          f"the same hits as Python lists: about {hits * 36 / 2**20:7.1f} MB")


FRAMES_JS = """() => {
    window.frameLog = [];
    let last = performance.now();
    const tick = (t) => {
        window.frameLog.push([t - last, document.querySelector('#rows .row.loading') ? 1 : 0]);
        last = t;
        if (window.recording) requestAnimationFrame(tick);
    };
    window.recording = true;
    requestAnimationFrame(tick);
}"""


def frames_of(pg, wheel_turns, pace=1 / 60):
    """Frame times (ms) and placeholder flags while the wheel turns."""
    pg.evaluate(FRAMES_JS)
    start = time.perf_counter()
    for k in range(wheel_turns):
        pg.mouse.wheel(0, 120)
        wait = start + (k + 1) * pace - time.perf_counter()
        if wait > 0:
            time.sleep(wait)
    if not wheel_turns:
        time.sleep(1.5)
    pg.evaluate("window.recording = false")
    log = pg.evaluate("window.frameLog")[2:]  # the first frames come before the first turn
    return [ms for ms, _ in log], [flag for _, flag in log]


def scrolling(path, repeat, other_js=None):
    chromium = shutil.which("chromium")
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        sync_playwright = None
    if not (sync_playwright and chromium):
        print("scrolling: skipped (needs playwright and chromium)")
        return
    from quarvex_reader.viewer import app as viewer_app

    pages = [("this page", None)]
    if other_js:
        with open(other_js, "rb") as f:
            pages.append((os.path.basename(other_js), f.read()))
    results = {label: ([], []) for label, _ in pages}
    rest = []
    own_static = viewer_app._static_files
    with open_log(path) as log, sync_playwright() as p:
        b = p.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
        try:
            for _ in range(repeat):
                for label, script in pages:  # interleaved
                    def static(script=script):
                        files = own_static()
                        if script is not None:
                            files["app.js"] = (script, files["app.js"][1])
                        return files
                    viewer_app._static_files = static
                    try:
                        server = ViewerServer(log, name=os.path.basename(path)).start()
                    finally:
                        viewer_app._static_files = own_static
                    try:
                        pg = b.new_page(viewport={"width": 1400, "height": 800})
                        pg.goto(server.url)
                        pg.wait_for_function("() => document.body.dataset.ready === '1' && "
                                             "document.querySelectorAll('#rows .row:not(.loading)').length > 10")
                        box = pg.eval_on_selector("#viewport", "v => { const r = v.getBoundingClientRect(); "
                                                  "return [r.x + r.width / 2, r.y + r.height / 2]; }")
                        pg.mouse.move(*box)
                        if label == "this page":
                            rest.extend(frames_of(pg, 0)[0])
                        times, flags = frames_of(pg, 180)
                        results[label][0].extend(times)
                        results[label][1].extend(flags)
                        pg.close()
                    finally:
                        server.stop()
        finally:
            b.close()

    def pct(values, q):
        ordered = sorted(values)
        return ordered[min(len(ordered) - 1, int(q * len(ordered)))]

    idle = median_of(rest)
    for label, (times, flags) in results.items():
        print(f"scrolling ({label:<12}) frames {median_of(times):6.1f} ms median, {pct(times, 0.95):6.1f} ms p95, "
              f"{max(times):6.1f} ms worst, {100 * sum(flags) / len(flags):5.1f}% with placeholder rows "
              f"({len(times)} frames)   at rest: {idle:5.1f} ms   ratio x{median_of(times) / idle:5.2f}")


def main() -> None:
    global FILTERS
    args = sys.argv[1:]
    other_js = None
    if "--js" in args:
        k = args.index("--js")
        other_js = args[k + 1]
        del args[k:k + 2]
    simple = "--simple" in args
    only_index = "--index" in args
    args = [a for a in args if a not in ("--simple", "--index")]
    n = int(args[0]) if args else 5_000_000
    if simple:
        FILTERS = SIMPLE_FILTERS
        path = big_log(n)
    else:
        path = mixed_log(n)
    print(f"log: {path} ({n:,} events); medians of interleaved runs; load before: {os.getloadavg()[0]:.2f}\n")
    if only_index:
        with_and_without_index(path, 5)
        print(f"\nload after: {os.getloadavg()[0]:.2f} (2 cores shared with other work)")
        return
    first_page(path, 5)
    with open_log(path) as log:
        server = ViewerServer(log, name=os.path.basename(path)).start()
        try:
            random_pages(log, server, n, 40)
            filter_apply(log, server, 5)
            cancel_latency(log, server, 5)
            memory_after_filters(log, server)
        finally:
            server.stop()
    with_and_without_index(path, 5)
    scrolling(path, 3, other_js)
    print(f"\nload after: {os.getloadavg()[0]:.2f} (2 cores shared with other work)")


if __name__ == "__main__":
    main()

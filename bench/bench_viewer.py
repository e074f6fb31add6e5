"""The viewer on a large log: how long until the first page, what a page at
a random position costs the server, and what applying a filter costs
against the native filter plus one page read, all in the same run.

    python bench/bench_viewer.py [n_events]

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
"""

from __future__ import annotations

import json
import os
import random
import shutil
import statistics
import sys
import time
import urllib.parse
import urllib.request

from common import big_log

from quarvex_reader import open_log
from quarvex_reader.viewer import api
from quarvex_reader.viewer.app import TOKEN_HEADER, ViewerServer

PAGE = 200
COLUMNS = list(api.DEFAULT_COLUMNS)
READ_FIELDS = ["event_index", "timestamp", "process_name", "pid", "operation", "path", "result", "detail"]
# Filters as the page sends them (bench/common.py's log: proc0.exe to proc9.exe,
# file, registry and network events, three results).
FILTERS = {
    "process is proc3.exe": {"include": [["process_name", "is", "proc3.exe"]]},
    "process and result": {"include": [["process_name", "is", "proc7.exe"], ["result", "is", "NAME NOT FOUND"]]},
    "exclude SUCCESS": {"exclude": [["result", "is", "SUCCESS"]]},
    "path contains file1": {"include": [["path", "contains", "file1"]]},
}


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
    for label, flt in (("unfiltered", None), ("within 'process is proc3.exe'", FILTERS["process is proc3.exe"])):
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

            capture._cache = api._IndexCache(8, 20_000_000)  # a new filter each time
            t = time.perf_counter()
            json.dumps(capture.page(sel, 0, PAGE, COLUMNS))
            ours.append(time.perf_counter() - t)

            capture._cache = api._IndexCache(8, 20_000_000)
            t = time.perf_counter()
            page = http_json(page_url(server, 0, flt), server.token)
            via_http.append(time.perf_counter() - t)
        print(f"filter apply {name:<28} ({page['total']:>9,} hits)  server {median_of(ours) * 1e3:8.1f} ms   "
              f"HTTP {median_of(via_http) * 1e3:8.1f} ms   Log.filter + read: {median_of(base) * 1e3:8.1f} ms   "
              f"ratio x{median_of(ours) / median_of(base):5.2f} (HTTP x{median_of(via_http) / median_of(base):5.2f})")


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000_000
    path = big_log(n)
    print(f"log: {path} ({n:,} events); medians of interleaved runs; load before: {os.getloadavg()[0]:.2f}\n")
    first_page(path, 5)
    with open_log(path) as log:
        server = ViewerServer(log, name=os.path.basename(path)).start()
        try:
            random_pages(log, server, n, 40)
            filter_apply(log, server, 5)
        finally:
            server.stop()
    print(f"\nload after: {os.getloadavg()[0]:.2f} (2 cores shared with other work)")


if __name__ == "__main__":
    main()

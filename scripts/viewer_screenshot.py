"""Rewrite docs/viewer.png: the bundled sample in the viewer, with a
highlighting rule and the properties panel open; with --all, also a picture
of each of the viewer's views in docs/ (needs the viewer extra, playwright
and Debian's chromium).

    .venv/bin/python scripts/viewer_screenshot.py [out.png] [--tree] [--all]
"""

from __future__ import annotations

import shutil
import sys
from pathlib import Path

from playwright.sync_api import sync_playwright

from quarvex_reader import open_log
from quarvex_reader.demo import sample_path
from quarvex_reader.viewer.app import ViewerServer

SETTLED = ("() => document.body.dataset.ready === '1' && document.body.dataset.busy === '0'"
           " && !document.querySelector('#rows .row.loading')")
DOCS = Path(__file__).resolve().parents[1] / "docs"


def settle(page) -> None:
    page.wait_for_function(SETTLED)
    page.wait_for_timeout(150)


def add_rule(page, field: str, relation: str, value: str, action: str) -> None:
    page.select_option("#f-field", field)
    page.select_option("#f-rel", relation)
    page.fill("#f-value", value)
    page.select_option("#f-action", action)
    page.click("#f-add")
    settle(page)


def main_view(page, out: Path, tree: bool) -> None:
    add_rule(page, "process_name", "is", "updater.exe", "highlight")
    page.click("#rows .row[data-pos='5'] .cell")
    page.keyboard.press("Enter")
    settle(page)
    if tree:
        page.click("#btn-tree")
        page.click("#tree-expand")
        settle(page)
    page.screenshot(path=str(out))


def every_view(page, server) -> list[Path]:
    """One picture per view, each from a fresh page."""
    shots = []

    def fresh():
        page.goto(server.url)
        settle(page)

    def shot(name):
        path = DOCS / f"viewer-{name}.png"
        page.screenshot(path=str(path))
        shots.append(path)

    fresh()  # sorted by Result, descending, a row bookmarked, its menu open
    page.click("#header .cell[data-col='result']")
    settle(page)
    page.click("#header .cell[data-col='result']")
    settle(page)
    page.click("#rows .row[data-pos='2'] .cell")
    page.keyboard.press("Control+b")
    page.click("#rows .row[data-pos='3'] .cell[data-col='detail']", button="right")
    shot("sorted-menu")
    page.keyboard.press("Escape")

    fresh()
    add_rule(page, "result", "is", "SUCCESS", "include")
    add_rule(page, "process_name", "is", "System", "exclude")
    add_rule(page, "operation", "begins with", "Reg", "highlight")
    page.click("#btn-rules")
    page.uncheck("#rules-body tr[data-kind='exclude'] input[type=checkbox]")
    settle(page)
    shot("rules")

    for kind in ("file", "process"):
        fresh()
        page.click("#btn-summary")
        page.click(f"#summary-tabs [data-kind='{kind}']")
        settle(page)
        shot(f"summary-{kind}")

    fresh()
    page.click("#btn-tree")
    page.click("#tree-expand")
    page.wait_for_function("() => document.querySelectorAll('#tree-body .life-bar').length > 0")
    settle(page)
    shot("tree")

    fresh()
    page.click("#btn-export")
    page.select_option("#export-format", "procmon-csv")
    shot("export")

    fresh()
    page.click("#btn-count")
    page.select_option("#count-field", "operation")
    page.click("#count-go")
    settle(page)
    shot("count")

    fresh()
    page.click("#btn-report")
    page.wait_for_function("() => document.querySelectorAll('#report-body details').length > 0")
    page.click("#report-body details.report-process summary")
    settle(page)
    shot("report")

    fresh()
    page.select_option("#tl-by", "process")
    settle(page)
    box = page.eval_on_selector("#tl-canvas", "c => { const b = c.getBoundingClientRect(); return [b.x, b.y, b.width, b.height]; }")
    page.mouse.move(box[0] + box[2] * 0.45, box[1] + box[3] / 2)
    page.mouse.down()
    page.mouse.move(box[0] + box[2] * 0.9, box[1] + box[3] / 2, steps=5)
    page.mouse.up()
    settle(page)
    shot("timeline")
    return shots


def main() -> None:
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    out = Path(args[0]) if args else DOCS / "viewer.png"
    with open_log(sample_path()) as log, ViewerServer(log, name="sample.pml") as server, sync_playwright() as p:
        browser = p.chromium.launch(executable_path=shutil.which("chromium") or "/usr/bin/chromium",
                                    args=["--no-sandbox"])
        page = browser.new_page(viewport={"width": 1600, "height": 560})
        page.goto(server.url)
        settle(page)
        main_view(page, out, "--tree" in sys.argv)
        print(out)
        if "--all" in sys.argv:
            for path in every_view(page, server):
                print(path)
        browser.close()


if __name__ == "__main__":
    main()

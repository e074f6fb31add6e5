"""Rewrite docs/viewer.png: the bundled sample in the viewer, with a
highlighting rule and the properties panel open (needs the viewer extra,
playwright and Debian's chromium).

    .venv/bin/python scripts/viewer_screenshot.py [out.png] [--tree]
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


def main() -> None:
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    out = Path(args[0]) if args else Path(__file__).resolve().parents[1] / "docs" / "viewer.png"
    with open_log(sample_path()) as log, ViewerServer(log, name="sample.pml") as server, sync_playwright() as p:
        browser = p.chromium.launch(executable_path=shutil.which("chromium") or "/usr/bin/chromium",
                                    args=["--no-sandbox"])
        page = browser.new_page(viewport={"width": 1700, "height": 520})
        page.goto(server.url)
        page.wait_for_function(SETTLED)
        page.select_option("#f-field", "process_name")
        page.select_option("#f-rel", "is")
        page.fill("#f-value", "updater.exe")
        page.select_option("#f-action", "highlight")
        page.click("#f-add")
        page.wait_for_function(SETTLED)
        page.click("#rows .row[data-pos='5'] .cell")
        page.keyboard.press("Enter")
        page.wait_for_function(SETTLED)
        if "--tree" in sys.argv:
            page.click("#btn-tree")
            page.click("#tree-expand")
        page.wait_for_timeout(200)
        page.screenshot(path=str(out))
        browser.close()
    print(out)


if __name__ == "__main__":
    main()

"""`quarvex view LOG`: the capture in the browser, served from this machine."""

from __future__ import annotations

import os
import sys
import threading
import webbrowser

import click

from . import common


@click.command("view")
@common.log_argument
@common.tz_option
@click.option("--port", type=click.IntRange(0, 65535), default=0, show_default=True,
              help="port on 127.0.0.1 (0: any free port).")
@click.option("--no-browser", is_flag=True, help="only print the address; do not open a browser.")
@click.option("--no-index", "no_index", is_flag=True,
              help="scan the capture for every filter: neither use its index nor build one.")
def view(log: str, tz: str, port: int, no_browser: bool, no_index: bool) -> None:
    """Show the capture LOG in the browser: the event table with filters and
    highlighting, event properties with stacks, the process tree and counts.

    The server listens on 127.0.0.1 only, reads nothing but LOG, and answers
    only requests that carry the token of the printed address. Ctrl+C stops it.

    Filters on header and process fields and paths answer from the capture's
    index (`quarvex index`); when it has none, one is built in the background
    on start (the status bar shows its progress) and filters scan until it is
    ready.
    """
    try:
        from ..viewer.app import ViewerServer
    except ImportError as err:
        common.fail(str(err))
    opened = common.open_log(log, tz)
    opened.use_index = not no_index
    try:
        try:
            server = ViewerServer(opened, port=port, name=os.path.basename(log), build_index=not no_index)
        except OSError as err:
            common.fail(f"cannot listen on 127.0.0.1:{port}: {err.strerror or err}")
        click.echo(f"Serving {log} ({opened.event_count:,} events), read-only, at")
        click.echo(f"    {server.url}")
        click.echo("Press Ctrl+C to stop.")
        sys.stdout.flush()
        if not no_browser:
            # The socket already listens, so the browser's first request waits
            # for the server instead of failing; opening may block on some
            # systems, hence the thread.
            threading.Thread(target=webbrowser.open, args=(server.url,), daemon=True).start()
        # Ctrl+C: uvicorn drains the open requests, then passes the signal on
        # and the command group ends with the shell's status for it.
        server.run()
    finally:
        opened.close()

"""`quarvex view LOG`: the capture in the browser, served from this machine."""

from __future__ import annotations

import os
import sys
import threading
import webbrowser
from typing import NoReturn

import click


def _fail(message: str) -> NoReturn:
    click.echo(f"quarvex view: error: {message}", err=True)
    sys.exit(2)


@click.command("view")
@click.argument("log_path", metavar="LOG", type=click.Path(dir_okay=True))
@click.option("--port", type=click.IntRange(0, 65535), default=0, show_default=True,
              help="Port on 127.0.0.1 (0: any free port).")
@click.option("--no-browser", is_flag=True, help="Only print the address; do not open a browser.")
def view(log_path: str, port: int, no_browser: bool) -> None:
    """Show the capture LOG in the browser: the event table, filters,
    event properties, the process tree and counts.

    The server listens on 127.0.0.1 only, reads nothing but LOG, and answers
    only requests that carry the token of the printed address.
    """
    try:
        from ..viewer.app import ViewerServer
    except ImportError as err:
        _fail(str(err))
    from ..log import open_log

    try:
        log = open_log(log_path)
    except OSError as err:
        _fail(f"{err.strerror or err}: {log_path}")
    except (RuntimeError, ValueError) as err:
        _fail(f"cannot read {log_path}: {err}")
    try:
        try:
            server = ViewerServer(log, port=port, name=os.path.basename(log_path))
        except OSError as err:
            _fail(f"cannot listen on 127.0.0.1:{port}: {err.strerror or err}")
        click.echo(f"Serving {log_path} ({log.event_count:,} events), read-only, at")
        click.echo(f"    {server.url}")
        click.echo("Press Ctrl+C to stop.")
        sys.stdout.flush()
        if not no_browser:
            # The socket already listens, so the browser's first request waits
            # for the server instead of failing; opening may block on some
            # systems, hence the thread.
            threading.Thread(target=webbrowser.open, args=(server.url,), daemon=True).start()
        try:
            server.run()
        except KeyboardInterrupt:
            # uvicorn has drained the open requests and passes the signal on:
            # Ctrl+C is how this command ends, with the shell's status for it.
            sys.exit(130)
    finally:
        log.close()

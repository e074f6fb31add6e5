"""`quarvex report LOG`: what each process did (processes started, files
created, written, read, deleted and renamed, registry keys created, set,
deleted and read, network endpoints, images loaded) and the cross
references between processes, as JSON, Markdown or an HTML page."""

from __future__ import annotations

import json
import os
import sys
from typing import Any, Optional

import click

from . import common

REPORT_FORMATS = ("json", "md", "html")


def load_noise_option(choice: Optional[str]) -> Any:
    """The NoiseList of --noise (None for 'none'). Without the option the
    default list is used where this build has noise lists at all."""
    explicit = choice is not None
    choice = "default" if choice is None else choice
    if choice.strip().lower() == "none":
        return None
    try:
        from ..noise import load_noise
    except ImportError:
        if explicit:
            common.fail(f"--noise {choice}: noise lists are not available in this installation")
        return None
    try:
        return load_noise(choice)
    except FileNotFoundError:
        common.fail(f"--noise {choice}: no such file")
    except IsADirectoryError:
        common.fail(f"--noise {choice}: is a directory, not a noise list")
    except PermissionError:
        common.fail(f"--noise {choice}: permission denied")
    except OSError as err:
        common.fail(f"--noise {choice}: cannot read: {err.strerror or err}")
    except (ValueError, TypeError) as err:
        common.fail(f"--noise {choice}: {common.one_line(str(err))}")


def render(report: dict[str, Any], fmt: str, title: str) -> str:
    from .. import report as pages

    if fmt == "json":
        return json.dumps(report, ensure_ascii=False, indent=2) + "\n"
    if fmt == "md":
        return pages.to_markdown(report, title=title) + "\n"
    return pages.to_html(report, title=title) + "\n"


@click.command("report")
@common.log_command()
@common.format_option(REPORT_FORMATS, default="json",
                      help="json (the stable schema, the default), md (Markdown) or html (one self-contained page).")
@click.option("--noise", "noise", metavar="default|none|FILE", default=None,
              help="drop the items a noise list hides: 'default' (the default), 'none', or a list's file.")
@click.option("-o", "--output", "output", metavar="FILE", default="-", show_default=True,
              help="write the report to FILE instead of stdout.")
def report(session: common.Session, fmt: str, noise: Optional[str], output: str) -> None:
    """What each process did, and which files one process wrote that another
    then read, loaded or started (flagged "elevation" when the user ran at a
    higher integrity level than the writer). Items come from successful
    events only; each appears once with its first time and count."""
    if output != "-":
        from ..export import OutputIsInputError, refuse_own_input
        try:
            refuse_own_input(session.log, output)
        except OutputIsInputError:
            common.fail(f"{output}: is the capture being read; writing there would destroy it")
    noise_list = load_noise_option(noise)
    with session.progress("Reporting"):
        result = session.log.report(where=session.where, noise=noise_list)
    title = f"Behaviour report: {os.path.basename(os.fsdecode(session.log.path))}"
    text = render(result, fmt.lower(), title)
    if output == "-":
        sys.stdout.write(text)
        return
    try:
        with open(output, "w", encoding="utf-8") as f:
            f.write(text)
    except IsADirectoryError:
        common.fail(f"{output}: is a directory")
    except FileNotFoundError:
        common.fail(f"{output}: no such directory")
    except PermissionError:
        common.fail(f"{output}: permission denied")

"""`quarvex diff BASELINE OTHER...`: what each capture did that the baseline
did not, and the reverse, by category, normalised and without noise."""

from __future__ import annotations

import contextlib
import json
import sys
from typing import TYPE_CHECKING, Optional

import click

from .. import diff as _diff
from . import common

if TYPE_CHECKING:  # pragma: no cover
    from ..noise import NoiseList

FORMATS = ("text", "json", "md", "html")


def load_noise_option(spec: str) -> "NoiseList":
    """The --noise list; UserError naming the file and line of a bad one."""
    from .. import noise

    try:
        return noise.load_noise(spec)
    except FileNotFoundError:
        common.fail(f"--noise {spec}: no such file (and not 'default' or 'none')")
    except IsADirectoryError:
        common.fail(f"--noise {spec}: is a directory, not a noise list")
    except PermissionError:
        common.fail(f"--noise {spec}: permission denied")
    except OSError as err:
        common.fail(f"--noise {spec}: cannot read: {err.strerror or err}")
    except ValueError as err:
        common.fail(f"--noise: {common.one_line(str(err))}")


def noise_option(f):  # type: ignore[no-untyped-def]
    return click.option("--noise", "noise", default="default", show_default=True, metavar="default|none|FILE",
                        help="what to leave out: 'default' (the package's list: `quarvex rules show "
                             "default-noise`), 'none', or a noise list file (one 'kind pattern' rule a "
                             "line). Run keys, services, startup folders, scheduled tasks and programs in "
                             "user-writable folders are never left out.")(f)


_HELP = """What each capture did that the baseline did not, and the reverse:
processes (image path and command line), files created, written, deleted
and renamed, registry keys created, values set (with their data), keys and
values deleted, network endpoints, images loaded. With more than one OTHER,
each is compared with BASELINE.

\b
Before comparing, the parts that change from one run of the same programs
to the next are normalised:
""" + "\n".join(f"- {line}" for line in _diff.NORMALISATION) + """

-f json gives {"first": BASELINE, "second": OTHER, "only_in_first": {...},
"only_in_second": {...}} (a list of them for more than one OTHER); md and
html a page to read or share (the html needs nothing beyond itself).
Exit status 0 whether or not there are differences."""


@click.command("diff", help=_HELP)
@click.argument("baseline", metavar="BASELINE", type=click.Path(dir_okay=True, path_type=str))
@click.argument("others", metavar="OTHER...", nargs=-1, required=True,
                type=click.Path(dir_okay=True, path_type=str))
@noise_option
@common.format_option(FORMATS, help="text (default), json, md or html.")
@click.option("-o", "--output", "output", metavar="FILE", type=click.Path(dir_okay=False, path_type=str),
              help="write to FILE rather than stdout.")
@common.recover_option
@common.quiet_option
def diff_command(baseline: str, others: tuple[str, ...], noise: str, fmt: Optional[str], output: Optional[str],
                 recover: bool, quiet: bool) -> None:
    fmt = (fmt or "text").lower()
    rules = load_noise_option(noise)
    with contextlib.ExitStack() as stack:
        base = common.open_log(baseline, "UTC", recover)
        stack.callback(base.close)
        logs = []
        for path in others:
            log = common.open_log(path, "UTC", recover)
            stack.callback(log.close)
            logs.append(log)
        if output is not None:
            from ..export import OutputIsInputError, refuse_own_input
            for opened in (base, *logs):
                try:
                    refuse_own_input(opened, output)
                except OutputIsInputError:
                    common.fail(f"{output}: is a capture being compared; writing there would destroy it")
        with common.progress("Comparing", quiet=quiet):
            results = _diff.diff_many(base, logs, rules)
    for result, path in zip(results, others):  # the names as the user wrote them
        result["first"], result["second"] = baseline, path
    if fmt == "json":
        text = json.dumps(results[0] if len(results) == 1 else results, ensure_ascii=False, indent=1) + "\n"
    elif fmt == "md":
        text = _diff.render_markdown(results)
    elif fmt == "html":
        text = _diff.render_html(results)
    else:
        text = _diff.render_text(results)
    if output is None:
        sys.stdout.write(text)
        return
    try:
        with open(output, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError as err:
        common.fail(f"--output {output}: {err.strerror or err}")

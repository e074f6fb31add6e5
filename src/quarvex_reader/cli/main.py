"""The `quarvex` command group; each subcommand lives in its own module and
is added here."""

from __future__ import annotations

import sys
from typing import Optional, Sequence

import click

from . import common
from .count import count
from .diff import diff_command
from .events import events
from .export import export_command
from .fleet import fleet
from .hunt import hunt_command
from .info import info
from .ps import ps
from .report import report
from .rules import rules_group
from .sql import sql
from .stack import stack
from .summary import summary
from .tree import tree
from .view import view


@click.group(cls=common.QuarvexGroup, context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name="quarvex_reader")
def cli() -> None:
    """Read Process Monitor PML captures on Linux.

    Every command over events takes --filter JSON, --include/--exclude
    FIELD RELATION VALUE, --filter-file FILE (a .PMF/.PMC saved by the
    capturing tool, or 'default') and --tz ZONE; see each command's --help.
    """


cli.add_command(info)
cli.add_command(ps)
cli.add_command(tree)
cli.add_command(events)
cli.add_command(export_command)
cli.add_command(sql)
cli.add_command(view)
cli.add_command(fleet)
cli.add_command(count)
cli.add_command(summary)
cli.add_command(report)
cli.add_command(stack)
cli.add_command(rules_group)
cli.add_command(diff_command)
cli.add_command(hunt_command)


def main(args: Optional[Sequence[str]] = None) -> None:
    sys.exit(common.run(cli, args))


if __name__ == "__main__":
    main()

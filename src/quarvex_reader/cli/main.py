"""The `quarvex` command group; each subcommand lives in its own module and
is added here."""

from __future__ import annotations

import click

from .fleet import fleet


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name="quarvex_reader")
def cli() -> None:
    """Read Process Monitor PML captures on Linux."""


cli.add_command(fleet)


def main() -> None:
    cli()


if __name__ == "__main__":
    main()

"""The `quarvex` command group. Each subcommand lives in its own module,
imported only when that command runs: `quarvex info` and `quarvex --help`
start without loading what the other commands need (DuckDB, pyarrow, the
diff and report machinery)."""

from __future__ import annotations

import importlib
import sys
from typing import Any, Optional, Sequence

import click

from . import common

# name: (module under quarvex_reader.cli, attribute, the one line `--help`
# lists). The line is the first sentence of the command's own help, kept
# here so that listing the commands imports none of them.
COMMANDS: dict[str, tuple[str, str, str]] = {
    "count": ("count", "count", "Occurrences of each value of one or more fields, most frequent first (for "
                                "example: quarvex count capture.pml process_name operation)."),
    "diff": ("diff", "diff_command", "What each capture did that the baseline did not, and the reverse: processes "
                                     "(image path and command line), files created, written, deleted and renamed, "
                                     "registry keys created, values set (with their data), keys and values "
                                     "deleted, network endpoints, images loaded."),
    "events": ("events", "events", "Chosen fields of the selected events, in log order."),
    "export": ("export", "export_command", "Write the selected events to FILE."),
    "fleet": ("fleet", "fleet", "Which captures hold matching events, and counts per capture."),
    "hunt": ("hunt", "hunt_command", "Run Sigma rules over the Sysmon-style view of captures."),
    "index": ("index", "index_command", "Build the index of each capture in the cache folder ($QUARVEX_INDEX_DIR, "
                                        "else ~/.cache/quarvex_reader/index)."),
    "info": ("info", "info", "System details, event count, time span, process count and whether the events are "
                             "in time order."),
    "ps": ("ps", "ps", "The processes of the capture, in order of start time."),
    "report": ("report", "report", "What each process did, and which files one process wrote that another then "
                                   "read, loaded or started (flagged \"elevation\" when the user ran at a higher "
                                   "integrity level than the writer)."),
    "rules": ("rules", "rules_group", "The capturing tool's filter files (.PMF, .PMC) and the presets."),
    "sql": ("sql", "sql", "Run SQL over the events (table `events`) and processes (`processes`)."),
    "stack": ("stack", "stack", "The stack of event INDEX, innermost frame first: module+offset where a module of "
                                "the process (or, for kernel addresses, of System) holds the address, else the "
                                "bare address."),
    "summary": ("summary", "summary", "The file, registry, network or process summary of the selected events, "
                                      "largest total first."),
    "tree": ("tree", "tree", "The process tree: each process under the one that started it, with its command "
                             "line."),
    "view": ("view", "view", "Show the capture LOG in the browser: the event table with filters and "
                             "highlighting, event properties with stacks, the process tree and counts."),
}


class LazyGroup(common.QuarvexGroup):
    """The group of COMMANDS: a command's module is imported when it is
    run (or its own --help asked for); the group's --help lists the lines
    of the table."""

    def list_commands(self, ctx: click.Context) -> list[str]:
        return sorted({*COMMANDS, *self.commands})

    def get_command(self, ctx: click.Context, cmd_name: str) -> Optional[click.Command]:
        if cmd_name not in self.commands and cmd_name in COMMANDS:
            module, attribute, _ = COMMANDS[cmd_name]
            self.add_command(getattr(importlib.import_module(f"{__package__}.{module}"), attribute), cmd_name)
        return self.commands.get(cmd_name)

    def format_commands(self, ctx: click.Context, formatter: click.HelpFormatter) -> None:
        names = self.list_commands(ctx)
        if not names:
            return
        limit = formatter.width - 6 - max(len(name) for name in names)
        rows = []
        for name in names:
            if name in COMMANDS:
                text = COMMANDS[name][2]
            else:  # one added by add_command, already imported
                command = self.commands[name]
                if command.hidden:
                    continue
                text = command.get_short_help_str(limit)
            rows.append((name, click.utils.make_default_short_help(text, limit)))
        with formatter.section("Commands"):
            formatter.write_dl(rows)


@click.group(cls=LazyGroup, context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name="quarvex_reader")
def cli() -> None:
    """Read Process Monitor PML captures on Linux.

    Every command over events takes --filter JSON, --include/--exclude
    FIELD RELATION VALUE, --filter-file FILE (a .PMF/.PMC saved by the
    capturing tool, or 'default') and --tz ZONE; see each command's --help.
    """


def main(args: Optional[Sequence[str]] = None) -> None:
    sys.exit(common.run(cli, args))


def __getattr__(name: str) -> Any:
    # `from quarvex_reader.cli.main import sql` and the like, as before the
    # commands were imported on use.
    for command, (module, attribute, _) in COMMANDS.items():
        if name == attribute:
            return getattr(importlib.import_module(f"{__package__}.{module}"), attribute)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


if __name__ == "__main__":
    main()

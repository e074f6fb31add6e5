"""What `quarvex` loads to start: no optional library (DuckDB, pyarrow,
pandas, the web viewer's server...) before a command needs it, so that
`quarvex --help` and `quarvex info` on a small capture answer at once; and
the command list --help shows without importing the commands stays that of
the commands themselves."""

import json
import subprocess
import sys

import pytest

from quarvex_reader import demo, open_log

HEAVY = ("pyarrow", "pandas", "duckdb", "polars", "dask", "distributed", "starlette", "uvicorn", "numpy")

# Runs the command line in this interpreter (as the console script does),
# then says which of HEAVY it imported.
PROBE = """
import json, sys
from quarvex_reader.cli import common, main
args = json.loads(sys.argv[1])
status = common.run(main.cli, args) if args is not None else 0
print(json.dumps({"status": status, "loaded": [m for m in json.loads(sys.argv[2]) if m in sys.modules]}),
      file=sys.stderr)
"""


def probe(args):
    done = subprocess.run([sys.executable, "-c", PROBE, json.dumps(args), json.dumps(HEAVY)], capture_output=True,
                          text=True, timeout=120)
    return json.loads(done.stderr.splitlines()[-1]), done.stdout


@pytest.mark.parametrize("args", [
    None,  # the import alone
    ["--help"],
    ["info", "{sample}"],
    ["info", "--json", "{sample}"],
    ["sql", "--help"],
])
def test_starting_imports_no_optional_library(args):
    args = None if args is None else [a.format(sample=demo.sample_path()) for a in args]
    result, out = probe(args)
    assert result == {"status": 0, "loaded": []}
    if args and "--json" in args:  # the sample was read, not just the options
        with open_log(demo.sample_path()) as log:
            assert json.loads(out)["events"] == log.event_count


def test_help_lists_each_command_by_its_own_first_line():
    import click

    from quarvex_reader.cli.main import COMMANDS, cli

    ctx = click.Context(cli)
    for name, (_, _, line) in COMMANDS.items():
        command = cli.get_command(ctx, name)
        assert command is not None and command.name == name
        assert command.get_short_help_str(limit=10_000) == line, name

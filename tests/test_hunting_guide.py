"""The examples of docs/hunting.md run as written, in order in one folder
(a later command reads what an earlier one wrote), and print what it shows."""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from quarvex_reader import demo

GUIDE = Path(__file__).resolve().parent.parent / "docs" / "hunting.md"
SCRIPT = Path(sys.executable).with_name("quarvex")


def examples():
    """(command line, expected output) of every `$ ` line of the guide's
    console blocks, continuation lines joined."""
    found = []
    for block in re.findall(r"```console\n(.*?)```", GUIDE.read_text(encoding="utf-8"), re.S):
        for chunk in re.split(r"^\$ ", block, flags=re.M)[1:]:
            chunk = chunk.replace("\\\n", "")
            command, _, output = chunk.partition("\n")
            found.append((command, output))
    return found


def test_the_guide_examples_run_in_order(tmp_path):
    pytest.importorskip("pyarrow")
    pytest.importorskip("duckdb")
    shutil.copy(demo.sample_path(), tmp_path / "sample.pml")
    prog = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "quarvex_reader"]
    env = {k: v for k, v in os.environ.items() if k != "QUARVEX_TZ"}
    steps = examples()
    assert len(steps) >= 4
    for command, output in steps:
        argv = shlex.split(command)
        assert argv[0] in ("quarvex", "grep", "head"), command
        if argv[0] == "quarvex":
            argv = [*prog, *argv[1:]]
        done = subprocess.run(argv, cwd=tmp_path, capture_output=True, text=True, timeout=120, env=env)
        assert done.returncode == 0, done.stderr
        assert done.stdout + done.stderr == output, command

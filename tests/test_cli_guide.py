"""The command line guide's examples run as written and print what it shows."""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from quarvex_reader import demo

GUIDE = Path(__file__).resolve().parent.parent / "docs" / "cli.md"
SCRIPT = Path(sys.executable).with_name("quarvex")


def examples():
    """(command line, expected output) of every `$ quarvex` line in the guide."""
    text = GUIDE.read_text(encoding="utf-8")
    found = []
    for block in re.findall(r"```console\n(.*?)```", text, re.S):
        for chunk in re.split(r"^\$ ", block, flags=re.M)[1:]:
            command, _, output = chunk.partition("\n")
            found.append((command, output))
    return found


@pytest.mark.skipif(not GUIDE.exists(), reason="the guide is not in this tree")
def test_the_guide_has_examples():
    assert len(examples()) >= 6


@pytest.mark.skipif(not GUIDE.exists(), reason="the guide is not in this tree")
@pytest.mark.parametrize("command, output", examples() if GUIDE.exists() else [])
def test_guide_example(tmp_path, command, output):
    if " sql " in command:
        pytest.importorskip("duckdb")
    if ".parquet" in command or " sql " in command:
        pytest.importorskip("pyarrow")
    shutil.copy(demo.sample_path(), tmp_path / "sample.pml")
    argv = shlex.split(command)
    assert argv[0] == "quarvex"
    prog = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "quarvex_reader"]
    env = {k: v for k, v in os.environ.items() if k != "QUARVEX_TZ"}
    done = subprocess.run([*prog, *argv[1:]], cwd=tmp_path, capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout + done.stderr == output

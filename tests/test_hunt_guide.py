"""The Sigma section of docs/hunting.md runs as written: its Python blocks
in order in one folder (a block followed by a text block prints that text),
then its shell examples, whose output must be what the guide shows."""

from __future__ import annotations

import contextlib
import io
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

GUIDE = Path(__file__).resolve().parent.parent / "docs" / "hunting.md"
SCRIPT = Path(sys.executable).with_name("quarvex")


def section() -> str:
    text = GUIDE.read_text(encoding="utf-8")
    start = text.index("## Hunting with Sigma rules")
    return text[start:text.index("\n## ", start + 1)]


def test_the_sigma_examples_run_as_written(tmp_path, monkeypatch):
    pytest.importorskip("pyarrow")
    pytest.importorskip("sigma")
    monkeypatch.setenv("QUARVEX_SIGMA_CACHE", str(tmp_path / "cache"))
    monkeypatch.delenv("QUARVEX_TZ", raising=False)
    monkeypatch.chdir(tmp_path)
    blocks = re.findall(r"```(\w+)\n(.*?)```", section(), re.S)
    ran = 0
    for (kind, code), following in zip(blocks, blocks[1:] + [("", "")]):
        if kind != "python":
            continue
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile(code, str(GUIDE), "exec"), {"__name__": "guide"})
        if following[0] == "text":
            assert printed.getvalue() == following[1]
        ran += 1
    assert ran == 2
    prog = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "quarvex_reader"]
    shell = [code for kind, code in blocks if kind == "shell"]
    assert shell
    for block in shell:
        for chunk in re.split(r"^\$ ", block, flags=re.M)[1:]:
            command, _, output = chunk.partition("\n")
            argv = shlex.split(command)
            assert argv[0] == "quarvex", command
            done = subprocess.run([*prog, *argv[1:]], capture_output=True, text=True, timeout=120,
                                  env=dict(os.environ))
            assert done.returncode == 0, done.stderr
            assert done.stdout + done.stderr == output, command

"""`quarvex tree LOG`: the process tree, parents found by parent id and start
time (see quarvex_reader.process_tree)."""

from __future__ import annotations

import click

from .. import times
from ..process_tree import ProcessNode, build_process_tree
from . import common


def label(node: ProcessNode, command_lines: bool) -> str:
    p = node.process
    text = f"{p['process_name'] or '?'} ({p['pid']})"
    if p.get("start_time") and p["start_time"] != "0":
        text += f"  started {p['start_time']}"
    if command_lines and p.get("command_line"):
        text += f"  {p['command_line']}"
    return text


@click.command("tree")
@common.log_command(filters=False)
@click.option("--no-command-line", "no_command_line", is_flag=True, help="leave out command lines.")
@click.option("--plain", is_flag=True, help="indented text even on a terminal.")
def tree(session: common.Session, no_command_line: bool, plain: bool) -> None:
    """The process tree: each process under the one that started it, with
    its command line. A reused process id is matched to the process that
    was running when the child started; loops in damaged captures are cut."""
    roots = build_process_tree(session.log.processes(), session.tz_offset_seconds)
    show_cmd = not no_command_line
    if common.stdout_is_terminal() and not plain:
        from rich.console import Console
        from rich.markup import escape
        from rich.tree import Tree

        top = Tree(f"Processes (times at UTC{times.format_offset(session.tz_offset_seconds)})")
        stack = [(root, top) for root in reversed(roots)]
        while stack:
            node, parent_branch = stack.pop()
            branch = parent_branch.add(escape(label(node, show_cmd)))
            stack.extend((child, branch) for child in reversed(node.children))
        Console().print(top)
        return
    out = []
    for root in roots:
        for depth, node in root.walk():
            out.append("  " * depth + label(node, show_cmd))
            if len(out) >= 1000:
                click.echo("\n".join(out))
                out = []
    if out:
        click.echo("\n".join(out))

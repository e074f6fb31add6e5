"""The process tree: parents by parent id and start time, reused ids, parents
missing from the capture, loops, and the order of children."""

import pytest

import varied_log
from quarvex_reader import open_log
from quarvex_reader.process_tree import build_process_tree


def proc(index, pid, ppid, start=None, end=None, parent_index=0):
    """A process as Log.processes() lists it; times are seconds after 10:00."""
    def text(sec):
        return "0" if sec is None else f"2024-01-01T10:{sec // 60:02d}:{sec % 60:02d}.0000000"
    return {"process_index": index, "pid": pid, "parent_pid": ppid, "parent_process_index": parent_index,
            "process_name": f"p{index}", "start_time": text(start), "end_time": text(end)}


def shape(roots):
    """{process_index: parent process_index or None}, and each node's children in order."""
    parents, children = {}, {}
    for root in roots:
        for _, node in root.walk():
            parents[node.process_index] = node.parent.process_index if node.parent else None
            children[node.process_index] = [c.process_index for c in node.children]
    return parents, children


CASES = {
    # id 100 used twice: the child belongs to whichever was running when it started
    "reused id": ([proc(1, 100, 0, start=0, end=10), proc(2, 100, 0, start=20),
                   proc(3, 200, 100, start=5), proc(4, 201, 100, start=25)],
                  {1: None, 2: None, 3: 1, 4: 2}),
    # the only process with the parent id started after the child: not its parent
    "parent id reused later": ([proc(1, 100, 0, start=30), proc(2, 200, 100, start=5)], {1: None, 2: None}),
    # the earlier process with that id had exited before the child started
    "exited before the child": ([proc(1, 100, 0, start=0, end=4), proc(2, 200, 100, start=5)],
                                {1: None, 2: None}),
    "parent missing": ([proc(1, 100, 999, start=0)], {1: None}),
    "own parent": ([proc(1, 0, 0, start=0), proc(2, 4, 0, start=1)], {1: None, 2: 1}),
    # no times: the capture's own parent link decides between equal ids
    "no times": ([proc(1, 100, 0), proc(2, 100, 0), proc(3, 200, 100, parent_index=1)],
                 {1: None, 2: None, 3: 1}),
    # damaged ids making a loop: cut at its earliest member
    "loop of two": ([proc(1, 100, 200, start=3), proc(2, 200, 100, start=4)], {1: None, 2: 1}),
    "loop of three with a tail": ([proc(1, 1, 3), proc(2, 2, 1), proc(3, 3, 2), proc(4, 4, 3)],
                                  {1: None, 2: 1, 3: 2, 4: 3}),
}


@pytest.mark.parametrize("name", CASES)
def test_parents(name):
    processes, expected = CASES[name]
    parents, _ = shape(build_process_tree(processes))
    assert parents == expected


def test_every_process_appears_once_and_walks_end_at_a_root():
    # A tangle: equal ids, a loop, a self-parent and an orphan at once.
    processes = [proc(1, 10, 30, start=1), proc(2, 20, 10, start=2), proc(3, 30, 20, start=3),
                 proc(4, 10, 10, start=4), proc(5, 40, 77, start=5), proc(6, 50, 10, start=6)]
    roots = build_process_tree(processes)
    seen = [node.process_index for root in roots for _, node in root.walk()]
    assert sorted(seen) == [1, 2, 3, 4, 5, 6]
    for root in roots:
        for _, node in root.walk():
            steps, up = 0, node
            while up.parent is not None:
                up, steps = up.parent, steps + 1
                assert steps <= 6
            assert up in roots


def test_children_and_roots_in_order_of_start_time():
    processes = [proc(1, 4, 0, start=0), proc(2, 10, 4, start=50), proc(3, 11, 4, start=20),
                 proc(4, 12, 4, start=35), proc(5, 90, 0, start=40), proc(6, 91, 0, start=10)]
    roots = build_process_tree(processes)
    assert [r.process_index for r in roots] == [1, 6, 5]
    assert shape(roots)[1][1] == [3, 4, 2]


def test_tree_of_a_written_capture(tmp_path):
    # From Log.processes(): cmd.exe and svchost.exe share id 7000; the odd
    # process started while cmd.exe ran, so cmd.exe is its parent.
    path = varied_log.build(5).write(tmp_path / "varied.pml")
    for tz in (0, -19800):
        with open_log(path, tz) as log:
            roots = build_process_tree(log.processes(), tz)
        parents, children = shape(roots)
        assert parents == {1: None, 2: 1, 3: 2, 4: 3, 5: 1}
        assert children[1] == [2, 5]

"""A capture cut while it is open (copied over, rotated, synced): every read
path raises CaptureChanged naming both sizes, where the process used to die
of SIGBUS, and exports keep no partial file."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

import varied_log
from quarvex_reader import open_log
from quarvex_reader.export import write_export
from quarvex_reader.log import CaptureChanged

CHANGED = r"the capture changed while it was read: (\d+) bytes now, (\d+) when opened"


@pytest.fixture(scope="module")
def capture_bytes():
    return bytes(varied_log.build(3000).build().data)


@pytest.fixture
def capture(tmp_path, capture_bytes):
    path = tmp_path / "capture.pml"
    path.write_bytes(capture_bytes)
    return path


def _calls(out):
    return {
        "read": lambda log: log.read(range(log.event_count), ["path", "detail", "stacktrace"]),
        "events": lambda log: list(log.events(batch_size=100)),
        "filter on a path": lambda log: log.filter(["path", "regex", "notes"]),
        "filter on a header value": lambda log: log.filter(["pid", "==", 7000]),
        "count": lambda log: log.count(["operation", "path"]),
        "summary": lambda log: log.summary("file"),
        "to_arrow": lambda log: log.to_arrow(["timestamp", "path", "detail"]),
        "stack": lambda log: log.stack(5),
        "csv export": lambda log: write_export(log, out / "events.csv", "csv"),
        "parquet export": lambda log: write_export(log, out / "events.parquet", "parquet"),
        "pml export": lambda log: write_export(log, out / "events.pml", "pml"),
    }


@pytest.mark.parametrize("call", list(_calls(None)))
def test_every_read_of_a_capture_cut_after_opening_raises_capture_changed(capture, tmp_path, call):
    if call in ("to_arrow", "parquet export"):
        pytest.importorskip("pyarrow")
    out = tmp_path / "out"
    out.mkdir()
    size = capture.stat().st_size
    with open_log(capture) as log:
        os.truncate(capture, size // 3)
        with pytest.raises(CaptureChanged, match=CHANGED) as caught:
            _calls(out)[call](log)
        now, then = map(int, re.search(CHANGED, str(caught.value)).groups())
        assert (now, then) == (size // 3, size)
        assert isinstance(caught.value, RuntimeError)
        # The log stays refused: what it would read of the lost part is zeros.
        with pytest.raises(CaptureChanged):
            log.read([0], ["pid"])
    assert list(out.iterdir()) == []


def test_a_capture_that_grew_reads_as_before(capture):
    with open_log(capture) as log:
        before = log.read(range(log.event_count), ["path", "detail"])
        with open(capture, "ab") as f:
            f.write(b"\0" * 100_000)
        assert log.read(range(log.event_count), ["path", "detail"]) == before


def test_a_mapping_made_in_python_is_guarded_the_same_way(tmp_path):
    # In a child process: without the guard, the read below ends it with SIGBUS.
    script = textwrap.dedent("""
        import mmap, os, sys
        from quarvex_reader._zelkor import BufferGuard
        path = sys.argv[1]
        with open(path, "wb") as f:
            f.write(bytes(range(1, 256)) * 1000)
        with open(path, "rb") as f:
            m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        guard = BufferGuard(m)
        before = guard.changed
        os.truncate(path, 4096)
        print(before, m[10], m[200_000], m[-1], guard.changed)
        guard.close()
        m.close()
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "f")], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "11", "0", "0", "True"]


@pytest.mark.parametrize("args", [
    ["export", "{log}", "-o", "{out}/events.csv", "-q"],
    ["export", "{log}", "-o", "{out}/events.jsonl", "-q"],
    ["export", "{log}", "-o", "{out}/events.pml", "-q"],
    ["count", "{log}", "path"],
    ["events", "{log}", "--include", "Path", "contains", "notes"],
    ["summary", "file", "{log}"],
])
def test_the_command_line_says_so_in_one_line(capture, tmp_path, monkeypatch, capsys, args):
    from quarvex_reader.cli import common, main

    opened = common.open_log

    def open_then_cut(path, *a, **kw):
        log = opened(path, *a, **kw)
        os.truncate(path, os.path.getsize(path) // 2)
        return log

    monkeypatch.setattr(common, "open_log", open_then_cut)
    out = tmp_path / "out"
    out.mkdir()
    argv = [a.format(log=capture, out=out) for a in args]
    assert common.run(main.cli, argv) == 1
    err = capsys.readouterr().err
    assert re.fullmatch(r"quarvex: error: " + CHANGED + r"\n", err), err
    assert list(out.iterdir()) == []

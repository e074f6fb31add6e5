"""The bundled sample and the demo that reads it."""

from quarvex_reader import demo
from quarvex_reader.testing import sample


def test_bundled_sample_is_what_the_writer_builds():
    # A stale sample would make the demo show something the code no longer writes.
    assert demo.sample_path().read_bytes() == bytes(sample.build().build())


def test_demo_shows_processes_events_and_a_filter(capsys):
    assert demo.main([]) == 0
    out = capsys.readouterr().out
    for text in [
        "Events: 9",
        "Operating System: Windows 10 (build 19045.3570)",
        "pid 7340   updater.exe",
        "module 0x7ffd20000000 C:\\Windows\\System32\\ntdll.dll",
        "TCP Connect  192.168.1.20:50123 -> example.com:https  SUCCESS",
        '"ShareMode": "Read, Write"',
        "RegSetValue  HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater  SUCCESS  [Write]",
    ]:
        assert text in out


def test_readme_example_runs_on_the_sample(capsys):
    from pathlib import Path

    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    code = readme.split("```python\n", 1)[1].split("```", 1)[0]
    exec(compile(code, "README.md", "exec"), {})
    out = capsys.readouterr().out
    assert "'operation': 'RegSetValue'" in out and "updater.exe" in out


# -- the demo as a user runs it: any directory, a real capture, bad paths, pipes --

import os
import subprocess
import sys

import pytest

from quarvex_reader.testing import Event, PmlLog


def run_demo(*args, cwd=None, stdin=None, **kw):
    return subprocess.run([sys.executable, "-m", "quarvex_reader.demo", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=60, **kw)


@pytest.mark.parametrize("where", ["repo_root", "elsewhere"])
def test_demo_runs_from_any_directory(where, tmp_path):
    # From the repository root the source folder must not shadow the
    # installed package (which alone holds the native module).
    cwd = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) if where == "repo_root" else tmp_path
    done = run_demo(cwd=cwd)
    assert done.returncode == 0, done.stderr
    assert "Events: 9" in done.stdout


def test_demo_summarises_a_large_capture(write_log):
    log = PmlLog()
    log.add_process(process_index=0, pid=42, process_name="busy.exe")
    for i in range(500):
        log.add_event(Event(process_index=0, event_class=3, operation=20, timestamp=i))
    done = run_demo(write_log(log), "--events", "5")
    assert done.returncode == 0, done.stderr
    event_lines = [line for line in done.stdout.splitlines() if line.lstrip().startswith("#")]
    assert len(event_lines) == 5
    assert "495 more events" in done.stdout and "quarvex events" in done.stdout
    assert "Event classes (all events): File System 500" in done.stdout


@pytest.mark.parametrize("make, words", [
    (lambda d: d / "missing.pml", "No such file"),
    (lambda d: d, "Is a directory"),
    (lambda d: (d / "junk.pml").write_bytes(b"not a log at all") and d / "junk.pml", ""),
])
def test_demo_bad_path_is_one_line_and_status_2(tmp_path, make, words):
    path = make(tmp_path)
    done = run_demo(str(path))
    assert done.returncode == 2
    assert "Traceback" not in done.stderr
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("quarvex-demo: error: ") and words in lines[0]


def test_demo_survives_a_closed_pipe(write_log):
    log = PmlLog()
    log.add_process(process_index=0, pid=42, process_name="busy.exe")
    for i in range(3000):
        log.add_event(Event(process_index=0, event_class=3, operation=20, timestamp=i))
    path = write_log(log)
    demo_proc = subprocess.Popen([sys.executable, "-m", "quarvex_reader.demo", path, "--events", "3000"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    demo_proc.stdout.readline()
    demo_proc.stdout.close()  # like `| head -1`
    _, err = demo_proc.communicate(timeout=60)
    assert demo_proc.returncode == 0
    assert err == b""

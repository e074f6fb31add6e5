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

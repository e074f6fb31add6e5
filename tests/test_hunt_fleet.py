"""`quarvex fleet hunt`: Sigma rules over many captures on a Dask cluster
give, capture by capture, what a hunt over each capture alone gives; an
unreadable capture is named and the others go on; the plain `quarvex fleet
LOG...` form is unchanged."""

from __future__ import annotations

import json
import shutil

import pytest

from quarvex_reader import open_log
from test_hunt import CASES, Chain, rule_yaml, write_rules

distributed = pytest.importorskip("distributed")
pytest.importorskip("sigma")
pytest.importorskip("pyarrow")

from quarvex_reader import hunt  # noqa: E402

TIMEOUT = 120


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=50) as cluster:
        with distributed.Client(cluster, timeout=TIMEOUT) as c:
            yield c


@pytest.fixture
def captures(tmp_path, monkeypatch):
    monkeypatch.setenv(hunt.CACHE_ENV, str(tmp_path / "cache"))
    folder = tmp_path / "cases"
    folder.mkdir()
    Chain().log.write(folder / "a_chain.pml")
    # The same chain without the updater's events: fewer matches.
    other = Chain()
    other.log.events = other.log.events[:other.index["upd_start"]]
    other.log.write(folder / "b_shorter.pml")
    (folder / "c_broken.pml").write_bytes(b"not a capture at all" * 10)
    rules = write_rules(tmp_path / "rules", {f"r{i}.yml": rule_yaml(c[1], c[2], title=c[0], level="high")
                                             for i, c in enumerate(CASES)})
    return folder, rules


def test_fleet_hunt_matches_each_captures_own_hunt(client, captures, capsys):
    from quarvex_reader.cli import common
    from quarvex_reader.cli.main import cli

    folder, rules = captures
    status = common.run(cli, ["fleet", "hunt", str(folder), "--rules", str(rules), "--scheduler",
                              client.scheduler.address, "-f", "jsonl", "--fail-on-match"])
    out, err = capsys.readouterr()
    assert status == 1, err
    got = [json.loads(line) for line in out.splitlines()]
    expected = []
    for name in ("a_chain.pml", "b_shorter.pml"):
        with open_log(folder / name) as log:
            expected += [dict(m, capture=str(folder / name)) for m in log.hunt(rules)]
    assert got == hunt.order_matches(expected)
    assert {m["capture"] for m in got} == {str(folder / "a_chain.pml"), str(folder / "b_shorter.pml")}
    lines = err.splitlines()
    assert lines[0].startswith(f"quarvex: warning: {folder / 'c_broken.pml'}: RuntimeError")
    assert lines[1].startswith(f"hunt: {len(CASES)} rules read") and lines[1].endswith("in 3 captures")


def test_the_plain_fleet_form_still_counts(client, captures, capsys):
    from quarvex_reader.cli import common
    from quarvex_reader.cli.main import cli

    folder, _ = captures
    shutil.move(folder / "c_broken.pml", folder.parent / "broken.pml")
    status = common.run(cli, ["fleet", str(folder), "--scheduler", client.scheduler.address, "-f", "jsonl",
                              "--include", "operation", "is", "Load Image"])
    out, err = capsys.readouterr()
    assert status == 0, err
    assert [(r["capture"].rsplit("/", 1)[1], r["matching"]) for r in map(json.loads, out.splitlines())] == \
        [("a_chain.pml", 2), ("b_shorter.pml", 0)]

"""Log.filter(..., as_array=True): the same indices as the list, as an
array.array of 4-byte unsigned items, for any filter and on any thread count."""

from __future__ import annotations

import array

import pytest

from analysis_logs import random_log
from quarvex_reader import _zelkor, open_log


@pytest.fixture(scope="module")
def log_path(tmp_path_factory):
    return str(random_log(5, True).write(tmp_path_factory.mktemp("arrays") / "random.pml"))


@pytest.mark.parametrize("tree", [
    None,
    ["event_class", "==", "File System"],
    ["detail_text", "regex", "Offset: 0"],
    {"NOT": ["path", "regex", "a"]},
    ["pid", "==", -1],  # nothing
], ids=["all", "header", "detail", "not-path", "none"])
@pytest.mark.parametrize("threads", [1, 2])
def test_the_array_holds_the_lists_indices(log_path, tree, threads):
    with open_log(log_path) as log:
        listed = log.filter(tree, threads)
        got = log.filter(tree, threads, as_array=True)
    assert isinstance(got, array.array) and got.typecode == "I" and got.itemsize == 4
    assert got.tolist() == listed


def test_rules_and_files_arguments_give_arrays_too(log_path):
    with open_log(log_path) as log:
        listed = log.filter(include=[("Operation", "is", "ReadFile")])
        got = log.filter(include=[("Operation", "is", "ReadFile")], as_array=True)
    assert listed and got.tolist() == listed


def test_a_closed_log_and_bad_arguments_are_refused(log_path):
    log = open_log(log_path)
    core = log._core()
    with pytest.raises(TypeError, match="as_array"):
        log.filter(None, as_array="yes")
    with pytest.raises(ValueError, match="field"):
        _zelkor.filter_events_array(core, ["no_such_field", "==", 1], 0)
    log.close()
    with pytest.raises(ValueError, match="closed"):
        log.filter(None, as_array=True)
    with pytest.raises(ValueError, match="closed"):
        _zelkor.filter_events_array(core, None, 0)


def test_an_array_from_the_index_equals_the_scans(log_path, tmp_path, monkeypatch):
    """With a fresh index the array comes from the index: the same indices
    as the scan's array and as the list."""
    from quarvex_reader import index

    monkeypatch.setenv("QUARVEX_INDEX_DIR", str(tmp_path / "ix"))
    monkeypatch.delenv("QUARVEX_NO_INDEX", raising=False)
    tree = {"OR": [["path", "regex", "a"], ["operation", "regex", "^ReadFile$"]]}
    with open_log(log_path) as log:
        scanned = log.filter(tree, as_array=True)
        index.build_index(log)
        assert index.current(log) is not None
        from_index = log.filter(tree, as_array=True)
        assert isinstance(from_index, array.array) and from_index.typecode == "I"
        assert list(from_index) == list(scanned) == log.filter(tree)
        assert len(scanned) > 0

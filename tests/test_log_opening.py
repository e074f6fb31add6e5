"""Opening a log through the friendly layer: errors a person can act on,
arguments refused where they are given, and the package's own metadata."""

import os
import pathlib
from importlib import metadata

import pytest

import quarvex_reader
from quarvex_reader import demo


@pytest.mark.parametrize("make, error", [
    (lambda d: d / "missing.pml", FileNotFoundError),
    (lambda d: d, IsADirectoryError),
])
@pytest.mark.parametrize("as_type", [str, pathlib.Path, os.fsencode])
def test_oserrors_name_the_path(tmp_path, make, error, as_type):
    path = make(tmp_path)
    with pytest.raises(error) as raised:
        quarvex_reader.open_log(as_type(path))
    assert os.fsdecode(raised.value.filename) == str(path)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_file_is_a_permission_error(tmp_path):
    path = tmp_path / "locked.pml"
    path.write_bytes(demo.sample_path().read_bytes())
    path.chmod(0)
    with pytest.raises(PermissionError) as raised:
        quarvex_reader.open_log(path)
    assert raised.value.filename == str(path)


@pytest.mark.parametrize("tz", ["3600", 3600.0, None, True])
def test_time_zone_that_is_not_an_int_is_refused_at_open(tz):
    with pytest.raises(TypeError, match="tz_offset_seconds"):
        quarvex_reader.open_log(demo.sample_path(), tz)


@pytest.mark.parametrize("path", [12, None, 1.5])
def test_path_of_the_wrong_type_is_refused(path):
    with pytest.raises(TypeError, match="path"):
        quarvex_reader.open_log(path)


@pytest.mark.parametrize("fields, words", [
    ("path", "list of field names"),
    (b"path", "list of field names"),
    ([1, "pid"], "field names"),
    (7, "list of field names"),
])
def test_fields_must_be_a_list_of_names(fields, words):
    with quarvex_reader.open_log(demo.sample_path()) as log:
        with pytest.raises(TypeError, match=words):
            log.read([0], fields)
        with pytest.raises(TypeError, match=words):
            next(log.events(fields=fields))


def test_version_is_the_installed_distributions():
    assert quarvex_reader.__version__ == metadata.version("quarvex_reader")
    assert quarvex_reader.__version__.count(".") >= 2

import pytest

from quarvex_reader.testing import PmlLog


@pytest.fixture
def write_log(tmp_path):
    """write_log(log_or_built, name="x.pml") -> path of the written file."""
    counter = iter(range(10**6))

    def write(log, name=None):
        path = tmp_path / (name or f"log{next(counter)}.pml")
        built = log.build() if isinstance(log, PmlLog) else log
        return str(built.write(path))

    return write


@pytest.fixture(scope="session", autouse=True)
def _index_cache(tmp_path_factory):
    """Index files that commands build on first use go to a folder of the
    test run, never to the user's cache."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("QUARVEX_INDEX_DIR", str(tmp_path_factory.mktemp("index_cache")))
        yield

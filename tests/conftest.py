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

"""atheris target over the files a user hands the Python surface: each input
is a file's bytes, read as a filter file, as a capture's header and as a
log (ordinarily and recovering) through the bulk paths and the pml export
read back. The checks, and what counts as a finding, are in
file_checks.py (shared with the regression tests).

    python fuzz/fuzz_files.py [libFuzzer options] [CORPUS...]
"""

from __future__ import annotations

import os
import sys

import atheris

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # file_checks; run with -P

try:  # before the instrumentation: only the package is of interest
    import pyarrow  # noqa: F401
except ImportError:
    pass

with atheris.instrument_imports():
    import file_checks
    from quarvex_reader import open_log
    from quarvex_reader.testing import sample

SAMPLE_LOG = None


def one_input(data: bytes) -> None:
    file_checks.check_file(data, SAMPLE_LOG)


def main() -> None:
    global SAMPLE_LOG
    SAMPLE_LOG = open_log(file_checks.SAMPLE.fill(bytes(sample.build().build())))
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()

"""Demo: open a PML log (the bundled sample by default) and show what it holds.

    python -m quarvex_reader.demo [path/to/log.pml]
"""

from __future__ import annotations

import sys
from importlib import resources
from pathlib import Path

from . import open_log


def sample_path() -> Path:
    return Path(str(resources.files("quarvex_reader") / "data" / "sample.pml"))


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    path = argv[0] if argv else str(sample_path())
    with open_log(path) as log:
        print(f"Log: {path}")
        print(f"Events: {log.event_count}")
        print("System details:")
        for key, value in sorted(log.system_details().items()):
            print(f"  {key}: {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

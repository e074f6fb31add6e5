"""`quarvex index LOG [LOG...]`: build the index of each capture, so that
later filters and counts on it answer from the index instead of scanning."""

from __future__ import annotations

import os
from typing import Optional

import click

from .. import index
from . import common


@click.command("index")
@click.argument("logs", metavar="LOG [LOG...]", nargs=-1, required=True)
@click.option("--force", is_flag=True, help="build again even when a fresh index is there.")
@click.option("--max-cache-bytes", type=click.IntRange(min=0), default=None, metavar="BYTES",
              help="afterwards, remove the least recently used index files until the cache folder holds at most "
                   "this many bytes (default: $QUARVEX_INDEX_MAX_BYTES, else 20 GiB).")
@common.quiet_option
def index_command(logs: tuple[str, ...], force: bool, max_cache_bytes: Optional[int], quiet: bool) -> None:
    """Build the index of each capture in the cache folder ($QUARVEX_INDEX_DIR,
    else ~/.cache/quarvex_reader/index). Filters, counts and the other
    commands then use it while the capture stays unchanged; --no-index on
    them scans anyway."""
    for path in logs:
        log = common.open_log(path)
        try:
            with common.progress(f"Indexing {os.path.basename(path)}", log.event_count, quiet) as tick:
                file = index.build_index(log, progress=tick, force=force, max_cache_bytes=max_cache_bytes)
            size = file.stat().st_size
        except OSError as err:
            common.fail(f"{path}: cannot write the index: {err.strerror or err}")
        except RuntimeError as err:
            common.fail(f"{path}: cannot write the index: {common.one_line(str(err))}")
        finally:
            log.close()
        capture = os.stat(path).st_size
        share = f", {size / capture:.1%} of the capture" if capture else ""
        click.echo(f"{path}: {file} ({size:,} bytes{share})")

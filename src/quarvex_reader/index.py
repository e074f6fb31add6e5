"""A capture index: the header and process fields of every event as typed
columns, with paths and operation names dictionary-encoded, built once per
capture into a cache folder and memory-mapped by later opens.

`Log.filter` and `Log.count` use the index of their capture when one is
there and fresh, and scan the capture otherwise (or when a rule needs what
the index does not hold, such as the Detail); the network summary reads
only the records of the network events the index finds, and `quarvex sql`
takes the columns the index holds from it. The answers are the same
either way; the index only makes repeated questions cheap: a text rule runs
once per distinct path or name instead of once per event.

The index file is named by the capture's identity (its size, modification
time and a hash of its header, event offsets and process table) and the
version of this package, so a changed capture never meets an old index. A
file that fails its own checks (cut short, bits flipped, another layout) is
removed and never trusted.

    from quarvex_reader import index
    index.build_index("capture.pml")            # or `quarvex index capture.pml`

The cache folder is $QUARVEX_INDEX_DIR, else $XDG_CACHE_HOME/quarvex_reader/index,
else ~/.cache/quarvex_reader/index. QUARVEX_NO_INDEX=1 (or `log.use_index =
False`, or --no-index on the command line) makes every call scan.
"""

from __future__ import annotations

import glob
import os
import threading
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Iterable, Optional, Union

from . import _zelkor
from ._version import __version__

if TYPE_CHECKING:
    from .log import Log

#: Raised by `_zelkor.open_index` for a file that is not exactly what the
#: builder wrote (a ValueError).
IndexDamaged = _zelkor.IndexDamaged

#: The cache folder holds at most this many bytes of index files by default;
#: the least recently used ones go first. QUARVEX_INDEX_MAX_BYTES changes it.
DEFAULT_MAX_CACHE_BYTES = 20 * 1024**3

_SUFFIX = ".qvx"

Progress = Callable[[int, int], Any]


def index_dir() -> Path:
    """The cache folder of index files (not created here)."""
    explicit = os.environ.get("QUARVEX_INDEX_DIR")
    if explicit:
        return Path(explicit)
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(cache) / "quarvex_reader" / "index"


def _disabled() -> bool:
    return os.environ.get("QUARVEX_NO_INDEX", "").strip().lower() not in ("", "0", "false", "no")


def _max_cache_bytes(max_bytes: Optional[int]) -> int:
    if max_bytes is not None:
        if isinstance(max_bytes, bool) or not isinstance(max_bytes, int):
            raise TypeError(f"max_cache_bytes must be an int or None, not {type(max_bytes).__name__}")
        if max_bytes < 0:
            raise ValueError(f"max_cache_bytes must not be negative, not {max_bytes}")
        return max_bytes
    text = os.environ.get("QUARVEX_INDEX_MAX_BYTES", "")
    try:
        return int(text) if text else DEFAULT_MAX_CACHE_BYTES
    except ValueError:
        return DEFAULT_MAX_CACHE_BYTES


def _identity(log: "Log") -> tuple[int, int, int]:
    """(size, mtime_ns, content hash) of the log's capture. The hash is of
    the capture as this Log opened it, so it is computed once per Log."""
    st = os.stat(log.path)
    content = log.__dict__.get("_index_content_hash")
    if content is None:
        content = _zelkor.capture_hash(log._core())
        log.__dict__["_index_content_hash"] = content
    return st.st_size, st.st_mtime_ns, content


def _file_for(identity: tuple[int, int, int], folder: Path) -> Path:
    size, mtime_ns, content = identity
    return folder / f"{content:016x}-{size:x}-{mtime_ns:x}-{__version__}{_SUFFIX}"


def index_path(log: "Log", folder: Optional[Union[str, "os.PathLike[str]"]] = None) -> Path:
    """Where the index of the log's capture is (or would be) kept."""
    return _file_for(_identity(log), Path(folder) if folder is not None else index_dir())


def _open_checked(file: Path, identity: tuple[int, int, int], event_count: int) -> Optional[Any]:
    """The opened index file when it exists, passes its own checks and was
    built from this capture; a damaged file is removed."""
    try:
        opened = _zelkor.open_index(str(file))
    except IndexDamaged:
        try:
            file.unlink()
        except OSError:
            pass
        return None
    except (OSError, RuntimeError):
        return None  # not there, or not readable
    if tuple(opened.identity) != identity or opened.event_count != event_count:
        opened.close()
        return None
    try:
        os.utime(file)  # recently used: the cache's size limit removes it last
    except OSError:
        pass
    return opened


def open_index(log: "Log", folder: Optional[Union[str, "os.PathLike[str]"]] = None) -> Optional[Any]:
    """The fresh index of the log's capture (a `_zelkor.CaptureIndex`), or
    None when there is none, it is stale (the capture changed since it was
    built) or it is damaged (then it is removed)."""
    if log.closed:
        log._core()  # raises the closed log's ValueError
    identity = _identity(log)
    return _open_checked(_file_for(identity, Path(folder) if folder is not None else index_dir()), identity,
                         log.event_count)


def build_index(log: Union["Log", str, "os.PathLike[str]"], progress: Optional[Progress] = None, *,
                folder: Optional[Union[str, "os.PathLike[str]"]] = None, max_cache_bytes: Optional[int] = None,
                num_threads: int = 0, force: bool = False) -> Path:
    """Build the index of a capture (a Log or a path) unless a fresh one is
    there already (or `force`), and return its file's path. `progress(done,
    total)` is called from time to time with the events handled so far.
    Afterwards the least recently used index files of the folder are removed
    until it holds at most max_cache_bytes (QUARVEX_INDEX_MAX_BYTES, else 20
    GiB); the new one is kept whatever its size."""
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable (done, total) or None, not {type(progress).__name__}")
    limit = _max_cache_bytes(max_cache_bytes)
    from .log import Log
    if isinstance(log, Log):
        return _build(log, progress, folder, limit, num_threads, force)
    with Log(log) as opened:
        return _build(opened, progress, folder, limit, num_threads, force)


def _build(log: "Log", progress: Optional[Progress], folder: Optional[Union[str, "os.PathLike[str]"]], limit: int,
           num_threads: int, force: bool) -> Path:
    target_dir = Path(folder) if folder is not None else index_dir()
    identity = _identity(log)
    file = _file_for(identity, target_dir)
    if not force:
        existing = _open_checked(file, identity, log.event_count)
        if existing is not None:
            existing.close()
            return file
    target_dir.mkdir(parents=True, exist_ok=True)
    _zelkor.build_index(log._core(), str(file), *identity, num_threads, progress, log._cancel)
    _trim(target_dir, limit, keep=file)
    _forget(log)
    return file


def _trim(folder: Path, limit: int, keep: Path) -> None:
    """Removes the least recently used index files until the folder's index
    files fit in limit bytes (keep stays)."""
    entries = []
    for entry in os.scandir(folder):
        if not entry.name.endswith(_SUFFIX) or not entry.is_file(follow_symlinks=False):
            continue
        st = entry.stat(follow_symlinks=False)
        entries.append((st.st_mtime_ns, st.st_size, Path(entry.path)))
    total = sum(size for _, size, _ in entries)
    for _, size, path in sorted(entries):
        if total <= limit:
            break
        if path == keep:
            continue
        try:
            path.unlink()
            total -= size
        except OSError:
            pass


# -- building in the background ----------------------------------------------------

#: Bytes an index takes per event, rounded up from what the builder writes
#: (36 for the columns, the rest for the path dictionary: 42 on a busy
#: capture): enough to tell whether an index would fit the cache at all.
ESTIMATED_BYTES_PER_EVENT = 48


def estimated_size(log: "Log") -> int:
    """About how many bytes the index of the log's capture would take."""
    return ESTIMATED_BYTES_PER_EVENT * log.event_count


def fits_cache(log: "Log", max_cache_bytes: Optional[int] = None) -> bool:
    """Whether the log's index would fit in the cache's size limit
    (max_cache_bytes, else QUARVEX_INDEX_MAX_BYTES, else 20 GiB): one that
    does not would push every other index out, so it is not built unasked."""
    return estimated_size(log) <= _max_cache_bytes(max_cache_bytes)


class BackgroundBuild:
    """The index of a capture, built on a thread of its own, for a program
    that goes on scanning meanwhile (the viewer). The build reads the capture
    through a Log of its own, so stopping it (`stop`) cancels nothing else
    and the caller's log stays usable; a stopped or failed build leaves no
    file behind (the builder writes a temporary file and renames it at the
    end). `state` is "building", then "done", "failed" (see `error`) or
    "stopped"; `done` and `total` are the events handled so far and in all.

        build = BackgroundBuild(log.path, on_done=callback).start()
    """

    def __init__(self, path: Union[str, "os.PathLike[str]"], *,
                 folder: Optional[Union[str, "os.PathLike[str]"]] = None, max_cache_bytes: Optional[int] = None,
                 num_threads: int = 0, on_done: Optional[Callable[["BackgroundBuild"], Any]] = None) -> None:
        if on_done is not None and not callable(on_done):
            raise TypeError(f"on_done must be callable or None, not {type(on_done).__name__}")
        _max_cache_bytes(max_cache_bytes)  # a bad limit is told now, not on the thread
        self.path = os.fspath(path)
        self.folder, self.max_cache_bytes, self.num_threads = folder, max_cache_bytes, num_threads
        self.on_done = on_done
        self.state = "building"
        self.done = 0
        self.total = 0
        self.file: Optional[Path] = None
        self.error: Optional[BaseException] = None
        self._stopping = False
        self._log: Optional["Log"] = None
        self._lock = threading.Lock()
        self._thread: Optional[threading.Thread] = None
        self._ended = threading.Event()

    def start(self) -> "BackgroundBuild":
        self._thread = threading.Thread(target=self._run, name="quarvex-index-build", daemon=True)
        self._thread.start()
        return self

    def _progress(self, done: int, total: int) -> None:
        self.done, self.total = done, total
        if self._stopping:
            # A stop that came before the native build began found nothing
            # to cancel yet; raised here, it ends the build all the same.
            from .log import Cancelled
            raise Cancelled("Operation cancelled")

    def _run(self) -> None:
        from .log import Cancelled, Log
        state = "failed"
        try:
            with self._lock:
                if self._stopping:
                    raise Cancelled("Operation cancelled")
                self._log = Log(self.path)
            self.total = self._log.event_count
            self.file = build_index(self._log, self._progress, folder=self.folder,
                                    max_cache_bytes=self.max_cache_bytes, num_threads=self.num_threads)
            self.done = self.total
            state = "done"
        except Cancelled:
            state = "stopped"
            # A stop that came as the build ended may find the file renamed
            # into place already: only whole files get their final name.
            if self._log is not None:
                file = index_path(self._log, self.folder)
                if file.exists():
                    self.file, self.done, state = file, self.total, "done"
        except BaseException as err:  # told to the owner through state and error
            self.error = err
            state = "stopped" if self._stopping else "failed"
        finally:
            with self._lock:
                if self._log is not None:
                    self._log.close()
                    self._log = None
            self.state = state
            self._ended.set()
            if self.on_done is not None:
                self.on_done(self)

    def stop(self, timeout: Optional[float] = None) -> bool:
        """Cancel the build (it stops at its next poll, its temporary file
        removed) and wait up to `timeout` seconds (None: until it ended);
        whether it has ended."""
        with self._lock:
            self._stopping = True
            if self._log is not None:
                self._log.cancel()
        return self.wait(timeout)

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Wait for the build to end (up to `timeout` seconds); whether it has."""
        return self._ended.wait(timeout)


class IndexColumns:
    """The index's columns as an Arrow stream source (__arrow_c_stream__):
    event_index, process_index, tid, filetime and duration_ticks (100 ns
    ticks, as the capture stores them), and event_class, operation, result
    and path as dictionary arrays, so a column engine groups and filters on
    the codes. Each call streams from the first event; the batches point
    into the mapped index file, which stays mapped while any of them lives.
    Events whose record lies outside the capture are null but for
    event_index."""

    def __init__(self, log: "Log", opened: Any, chunk_size: int = 65536) -> None:
        if isinstance(chunk_size, bool) or not isinstance(chunk_size, int):
            raise TypeError(f"chunk_size must be an int, not {type(chunk_size).__name__}")
        if chunk_size <= 0:
            raise ValueError(f"chunk_size must be positive, not {chunk_size}")
        self._log, self._index, self._chunk = log, opened, chunk_size

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        return _zelkor.index_arrow_stream(self._log._core(), self._index, self._chunk)


def columns(log: "Log", chunk_size: int = 65536) -> Optional[IndexColumns]:
    """The fresh index's columns of the log's capture, or None when it has
    no fresh index (see `current`)."""
    opened = current(log)
    return None if opened is None else IndexColumns(log, opened, chunk_size)


# -- use by Log ----------------------------------------------------------------------

def _forget(log: "Log") -> None:
    """Drops the index a Log holds, so the next call looks again."""
    held = log.__dict__.pop("_index_held", None)
    if held is not None and held[1] is not None:
        held[1].close()


def _may_exist(file: Optional[Path], stamp: tuple[int, int]) -> bool:
    """Whether the index `file` exists, or, before the capture's content has
    been hashed (file None), any index of a capture of this size and
    modification time."""
    if file is not None:
        return file.exists()
    size, mtime_ns = stamp
    pattern = glob.escape(f"-{size:x}-{mtime_ns:x}-{__version__}{_SUFFIX}")
    return any(index_dir().glob("*" + pattern))


def current(log: "Log") -> Optional[Any]:
    """The fresh index for this log's calls, or None (also when the log opts
    out with `use_index = False` or QUARVEX_NO_INDEX is set). Opened once per
    Log and kept while the capture's size and modification time stay the
    same; looked for again after they change."""
    if not getattr(log, "use_index", True) or _disabled() or log.recovery is not None:
        return None
    try:
        st = os.stat(log.path)
    except OSError:
        return None
    stamp = (st.st_size, st.st_mtime_ns)
    held = log.__dict__.get("_index_held")
    if held is not None and held[0] == stamp:
        if held[1] is not None and not held[1].closed:
            return held[1]
        if held[1] is None and not _may_exist(held[2], stamp):
            return None  # still none (a build elsewhere makes the file)
    _forget(log)
    if not _may_exist(None, stamp):
        # No index of any capture of this size and time: the content hash
        # (a pass over the event offsets) is not worth making for nothing.
        log.__dict__["_index_held"] = (stamp, None, None)
        return None
    file = index_path(log)
    opened = _open_checked(file, _identity(log), log.event_count)
    log.__dict__["_index_held"] = (stamp, opened, file)
    return opened


def filter(log: "Log", tree: Any, num_threads: int, as_array: bool = False) -> Optional[Any]:
    """Log.filter's answer from the index (a list, or with as_array an
    array.array('I')), or None when the scan must give it."""
    if tree is None:
        return None  # every event: nothing to look up
    ix = current(log)
    if ix is None:
        return None
    return _zelkor.index_filter(log._core(), ix, tree, log.tz_offset_seconds, num_threads, log._cancel,
                                as_array=as_array)


def count(log: "Log", fields: Any, where: Any = None, indices: Optional[Iterable[int]] = None) -> list[dict[str, Any]]:
    """analysis.count, by the index when the fields are ones it keys on."""
    from . import analysis
    ix = current(log)
    if ix is None:
        return analysis.count(log, fields, where, indices)
    names = analysis._field_names(fields)
    if any(name.strip().lower() == analysis.STACK_FIELD for name in names):
        return analysis.count(log, fields, where, indices)
    selected = analysis.select_indices(log, where, indices)
    rows = _zelkor.index_count(log._core(), ix, names, selected, log.tz_offset_seconds, 0, log._cancel)
    if rows is None:
        rows = _zelkor.count_events(log._core(), names, selected, log.tz_offset_seconds, 0, log._cancel)
    analysis._warn_left_out(log, selected, "left out of the count")
    return rows

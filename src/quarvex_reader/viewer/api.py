"""What the viewer page asks about the one open capture, answered as plain
data (the routes in app.py turn it into JSON).

Every answer is computed from `Log`: pages are read natively for just the
positions shown, filters run in the native scan, and the indices a filter
selects are cached here as 4-byte integers (a few filters, bounded) so that
scrolling a filtered view costs one slice and one batch read. A scan runs
on a thread of its own, in steps whose progress the page can follow, and
stops as soon as nobody waits for its result any more. Nothing here knows
about HTTP beyond the status of a `ViewerError`; arguments arrive as the
query's texts and are checked here, so a bad request is always a 4xx with a
message.
"""

from __future__ import annotations

import array
import bisect
import contextlib
import json
import math
import os
import re
import sys
import threading
import time
from collections import OrderedDict
from dataclasses import dataclass
from typing import Any, Callable, Iterator, Mapping, Optional, Sequence

from .. import _zelkor
from .. import index as capture_index
from ..log import Cancelled, Log
from ..process_tree import build_process_tree
from .. import filterfiles
from ..rules import (Rule, build_filter, canonical_field, capture_dates, escape_pattern, normalize_relation,
                     strict_comparisons)
from ..times import filter_time_text, format_offset

# Columns the page can show, in the order of the column chooser, with the
# titles the capturing tool's viewer uses. "time_of_day" is the timestamp
# shown without its date; it is read as "timestamp".
COLUMNS: tuple[tuple[str, str], ...] = (
    ("time_of_day", "Time of Day"),
    ("process_name", "Process Name"),
    ("pid", "PID"),
    ("operation", "Operation"),
    ("path", "Path"),
    ("result", "Result"),
    ("detail", "Detail"),
    ("timestamp", "Date & Time"),
    ("event_index", "Sequence"),
    ("event_class", "Event Class"),
    ("category", "Category"),
    ("duration", "Duration"),
    ("tid", "TID"),
    ("parent_pid", "Parent PID"),
    ("image_path", "Image Path"),
    ("command_line", "Command Line"),
    ("user", "User"),
    ("integrity", "Integrity"),
    ("session", "Session"),
    ("authentication_id", "Authentication ID"),
    ("virtualized", "Virtualized"),
    ("is_64_bit", "Architecture"),
    ("company", "Company"),
    ("version", "Version"),
    ("description", "Description"),
)
COLUMN_NAMES = frozenset(name for name, _ in COLUMNS)
DEFAULT_COLUMNS: tuple[str, ...] = (
    "time_of_day", "process_name", "pid", "operation", "path", "result", "detail",
)
# Every column except the display-only one can be a rule's field or counted.
FILTER_FIELDS = frozenset(COLUMN_NAMES - {"time_of_day"})
# Rules (not counts) may also compare the time within the day and the
# detail's shown text, as the capturing tool's Time of Day and Detail rules
# do: what a loaded filter file holds.
RULE_ONLY_FIELDS = frozenset({"time_of_day", "detail_text"})
# The properties panel shows every field a batch read can return.
EVENT_FIELDS: tuple[str, ...] = (
    "event_index", "timestamp", "event_class", "operation", "category", "result", "path", "duration",
    "tid", "process_index", "process_name", "pid", "parent_pid", "image_path", "command_line", "user",
    "integrity", "session", "authentication_id", "virtualized", "is_64_bit", "company", "version",
    "description", "detail", "stacktrace",
)
# The texts a find (Ctrl+F) looks in: what the default columns show.
FIND_FIELDS: tuple[str, ...] = ("process_name", "operation", "path", "result", "detail")

MAX_PAGE = 1000
MAX_COUNT_ROWS = 10_000
# Each highlighting rule is one more pattern tried on every event of a page's
# span: a few dozen are what an analyst keeps; hundreds made a page take
# half a minute.
MAX_HIGHLIGHT_RULES = 50
# Highlighting a page whose events span at most this many is a scan of that
# span alone; a page of a sparse filter spans more, and its highlighting
# comes from one scan of the whole capture, kept with the filters.
HIGHLIGHT_SPAN = 262_144
# Filters scanned at once by one server; the others wait for a free slot.
SCAN_SLOTS = 2
# Events of the first step of a scan: the page is told the progress after
# each step, and a step is what the native scan splits over its threads
# (200,000 events or more each), so a step is big enough to use every core.
# Each step costs a little (a call, the range compared on each match), so
# the next steps grow to take about STEP_SECONDS each, up to SCAN_STEP_MAX.
SCAN_STEP = max(262_144, min(64, os.cpu_count() or 1) * 200_000)
SCAN_STEP_MAX = 1 << 24
STEP_SECONDS = 0.25
# Fields whose rules read the event's own texts: slow enough per event that
# a scan of them shows its progress, even for one rule.
SLOW_FIELDS = frozenset({"path", "detail", "detail_text"})
# Events scanned by the first step of a find; each further step scans four
# times more, so a near hit costs a small scan and a far one a few large ones.
FIND_WINDOW = 65_536


class ViewerError(Exception):
    """A request the capture cannot answer; `status` is the HTTP status."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


def bad_request(message: str) -> ViewerError:
    return ViewerError(400, message)


# -- arguments ---------------------------------------------------------------

def int_arg(params: Mapping[str, str], name: str, default: Optional[int], lo: int, hi: int) -> int:
    text = params.get(name)
    if text is None or text == "":
        if default is None:
            raise bad_request(f"missing parameter {name!r}")
        return default
    try:
        value = int(text)
    except ValueError:
        raise bad_request(f"{name} must be an integer, got {text!r}") from None
    if not lo <= value <= hi:
        raise bad_request(f"{name} out of range: {value} (expected {lo} to {hi})")
    return value


def columns_arg(text: Optional[str]) -> list[str]:
    """The comma-separated column names of a page request (default columns
    when absent), each checked against the known columns and named once: a
    page shows each column once, and copies would only multiply the answer."""
    if text is None or text.strip() == "":
        return list(DEFAULT_COLUMNS)
    names = [part.strip() for part in text.split(",") if part.strip()]
    seen = set()
    for name in names:
        if name not in COLUMN_NAMES:
            raise bad_request(f"unknown field {name!r}")
        if name in seen:
            raise bad_request(f"column {name!r} is named twice")
        seen.add(name)
    return names


def _rule(raw: Any, where: str) -> Rule:
    if not isinstance(raw, list) or len(raw) != 3:
        raise bad_request(f"{where} rule must be [field, relation, value], got {json.dumps(raw)}")
    field, relation, value = raw
    if not isinstance(field, str) or not isinstance(relation, str):
        raise bad_request(f"{where} rule field and relation must be texts, got {json.dumps(raw)}")
    if not isinstance(value, (str, int, float, bool)):
        raise bad_request(f"{where} rule value must be a text or a number, got {json.dumps(value)}")
    # The reader compares numbers as signed 64-bit values or finite doubles.
    if isinstance(value, int) and not isinstance(value, bool) and not -2**63 <= value < 2**63:
        raise bad_request(f"{where} rule {field} {relation} {value}: number out of range")
    if isinstance(value, float) and not math.isfinite(value):
        raise bad_request(f"{where} rule {field} {relation} {value}: not a finite number")
    name = field_arg(field, rule=True)
    try:
        rel = normalize_relation(relation)
        rule = Rule(name, rel, value)
        rule.tree(dates=())  # relation and value checked now, not at the first page
    except (ValueError, TypeError) as err:
        raise bad_request(f"{where} rule {field} {relation} {value!r}: {err}") from None
    return rule


def field_arg(field: str, rule: bool = False) -> str:
    """The canonical name of a field a rule (`rule`) or a count may name."""
    if field == "time_of_day" and not rule:
        raise bad_request("unknown field 'time_of_day' to count: use 'timestamp' (Date & Time)")
    try:
        name = canonical_field(field)
    except (ValueError, TypeError):
        raise bad_request(f"unknown field {field!r}") from None
    if rule and name in RULE_ONLY_FIELDS:
        return name
    if name not in FILTER_FIELDS:
        raise bad_request(f"field {field!r} cannot be filtered or counted")
    return name


# A page's filter is a few rules; anything far longer is not one.
MAX_JSON_ARG = 16_384


def _json_arg(text: str, name: str) -> Any:
    if len(text) > MAX_JSON_ARG:
        raise bad_request(f"{name} is too long ({len(text)} characters, at most {MAX_JSON_ARG})")
    try:
        return json.loads(text)
    except (ValueError, RecursionError):
        raise bad_request(f"{name} is not valid JSON") from None


@dataclass(frozen=True)
class Selection:
    """A checked filter: its rules, the tree they make and a key that names it
    in the cache (equal rules, equal key)."""

    include: tuple[Rule, ...] = ()
    exclude: tuple[Rule, ...] = ()

    def tree(self, tz_offset_seconds: int, dates: Any = None) -> Any:
        """The filter tree for a reader whose zone is `tz_offset_seconds`
        (times in rules are times of that zone, as the page shows them);
        `dates`: the capture's days, for Time of Day rules."""
        return build_filter(self.include, self.exclude, tz_offset_seconds=tz_offset_seconds, dates=dates)

    @property
    def key(self) -> str:
        return json.dumps([[(r.field, r.relation, r.value) for r in self.include],
                           [(r.field, r.relation, r.value) for r in self.exclude]])


def filter_arg(text: Optional[str]) -> Selection:
    """A filter as the page sends it: JSON {"include": [rule...], "exclude":
    [rule...]}, each rule [field, relation, value]; absent or empty selects
    every event."""
    if text is None or text.strip() == "":
        return Selection()
    raw = _json_arg(text, "filter")
    if not isinstance(raw, dict):
        raise bad_request('filter must be a JSON object {"include": [...], "exclude": [...]}')
    unknown = set(raw) - {"include", "exclude"}
    if unknown:
        raise bad_request(f"unknown filter key {sorted(unknown)[0]!r}; expected 'include' or 'exclude'")
    parts = {}
    for kind in ("include", "exclude"):
        rules = raw.get(kind, [])
        if not isinstance(rules, list):
            raise bad_request(f"filter {kind} must be a list of rules")
        parts[kind] = tuple(_rule(r, kind) for r in rules)
    return Selection(parts["include"], parts["exclude"])


def highlight_arg(text: Optional[str]) -> Optional[tuple[Rule, ...]]:
    """Highlighting rules: a JSON list of [field, relation, value]; an event
    is highlighted when any rule accepts it."""
    if text is None or text.strip() == "":
        return None
    raw = _json_arg(text, "highlight")
    if not isinstance(raw, list):
        raise bad_request("highlight must be a JSON list of [field, relation, value] rules")
    if len(raw) > MAX_HIGHLIGHT_RULES:
        raise bad_request(f"too many highlight rules ({len(raw)}, at most {MAX_HIGHLIGHT_RULES})")
    rules = tuple(_rule(r, "highlight") for r in raw)
    return rules or None


# Jump-to-time input: a time of day, as the Time of Day column shows it
# (then on the first event's date), optionally with AM/PM; or a date and
# time, which may carry a zone ("Z", "+01:00").
_TIME_OF_DAY_RE = re.compile(
    r"^\s*(?P<h>\d{1,2}):(?P<m>\d{2})(?::(?P<s>\d{2})(?:[.,](?P<f>\d{1,7}))?)?\s*(?P<ampm>[AaPp][Mm])?\s*$")


def time_key(text: str, first_timestamp: str, tz_offset_seconds: int = 0) -> str:
    """`text` as the reader's time text in its zone ("YYYY-MM-DDTHH:MM:SS.fffffff":
    fixed width, so text order is time order)."""
    m = _TIME_OF_DAY_RE.match(text)
    if m:
        hour, minute, second = int(m["h"]), int(m["m"]), int(m["s"] or 0)
        if m["ampm"]:
            if not 1 <= hour <= 12:
                raise bad_request(f"hour out of range for AM/PM: {hour}")
            hour = hour % 12 + (12 if m["ampm"].lower() == "pm" else 0)
        text = f"{first_timestamp[:10]} {hour:02d}:{minute:02d}:{second:02d}.{m['f'] or '0'}"
    try:
        return filter_time_text(text, tz_offset_seconds)
    except (ValueError, TypeError) as err:
        raise bad_request(f"time must look like 22:13:20.5, 10:13:20 PM or 2023-11-14 22:13:20 ({err})") from None


# -- the capture ---------------------------------------------------------------

def index_array(event_count: int) -> array.array:
    """An empty array for the event indices of a capture of `event_count`
    events: 4 bytes each (8 past 2^32 events), where a list of ints costs
    about 36."""
    return array.array("I" if event_count <= 2**32 else "Q")


def append_hits(out: array.array, hits: Any) -> None:
    """Add the indices a native scan returned (an array of the same item
    size: one copy, no Python int per index) to `out`."""
    out.extend(hits)


@contextlib.contextmanager
def _filter_refusals() -> Iterator[None]:
    """A filter the native side refuses becomes a 400 naming why; a
    cancellation passes through."""
    try:
        yield
    except (ValueError, TypeError) as err:
        raise bad_request(str(err)) from None
    except Cancelled:
        raise
    except RuntimeError as err:  # a value the native filter cannot convert
        raise bad_request(f"filter not accepted: {err}") from None


class Scan:
    """One filter's scan, run on a thread of its own in steps of SCAN_STEP
    events. Anyone who wants the result watches it (Scans.watch) and lets go
    when done (Scans.release); a scan nobody watches any more is cancelled."""

    def __init__(self, key: str, tree: Any, event_count: int) -> None:
        self.key = key
        self.tree = tree
        self.event_count = event_count
        self.state = "queued"       # queued, scanning, done, cancelled, failed
        self.scanned = 0            # events scanned so far
        self.matches = 0            # of which matched
        self.result: Optional[array.array] = None  # None when done: every event matched
        self.error: Optional[BaseException] = None
        self.done = threading.Event()
        self.cancelled = False
        self.token = _zelkor.CancelToken()
        self.thread: Optional[threading.Thread] = None
        self.watchers = 0
        self._callbacks: list[Callable[[], None]] = []
        self._callback_lock = threading.Lock()

    @property
    def total(self) -> int:
        return self.event_count if self.result is None else len(self.result)

    def cancel(self) -> None:
        """Stop at the next poll of the native scan, or before the next step."""
        self.cancelled = True
        self.token.cancel()

    def on_done(self, callback: Callable[[], None]) -> None:
        """Call `callback` (from the scan's thread, or now) once the scan ended."""
        with self._callback_lock:
            if not self.done.is_set():
                self._callbacks.append(callback)
                return
        callback()

    def finish(self, state: str) -> None:
        self.state = state
        with self._callback_lock:
            self.done.set()
            callbacks, self._callbacks = self._callbacks, []
        for callback in callbacks:
            callback()

    def progress(self) -> dict[str, Any]:
        """What the page shows while it waits, and at the end the outcome."""
        out: dict[str, Any] = {"state": self.state, "scanned": self.scanned, "event_count": self.event_count,
                               "matches": self.matches}
        if self.state == "done":
            out["total"] = self.total
        elif self.state == "failed":
            err = self.error
            out["status"] = err.status if isinstance(err, ViewerError) else 500
            out["error"] = err.message if isinstance(err, ViewerError) else str(err)
        elif self.state == "cancelled":
            out["status"] = 503
            out["error"] = "the scan was cancelled"
        return out

    def outcome(self) -> Optional[array.array]:
        """The indices (None: every event) of a finished scan, or its error."""
        if self.state == "failed":
            assert self.error is not None
            raise self.error
        if self.state != "done":
            raise Cancelled("Operation cancelled")
        return self.result


class Scans:
    """The running scans of one capture and the results of recent ones, most
    recent last. Bounded both in results and in the total number of indices
    held; the newest result is kept even when it alone is over the bound (the
    page scrolls through it). At most `slots` scans run at once; the others
    wait, queued, for a slot. One scan per filter, whoever asks."""

    def __init__(self, run: Callable[[Scan], None], slots: int, max_entries: int, max_indices: int) -> None:
        self._run = run
        self.max_entries = max_entries
        self.max_indices = max_indices
        self._slots = threading.Semaphore(slots)
        self._lock = threading.Lock()
        self._results: OrderedDict[str, Scan] = OrderedDict()
        self._running: dict[str, Scan] = {}

    def watch(self, key: str, tree: Any, event_count: int) -> Scan:
        """The scan of `key`: a finished one, the running one, or a new one.
        Pair each call with release()."""
        with self._lock:
            found = self._results.get(key)
            if found is not None:
                self._results.move_to_end(key)
                found.watchers += 1
                return found
            scan = self._running.get(key)
            if scan is None or scan.cancelled:
                scan = Scan(key, tree, event_count)
                self._running[key] = scan
                scan.thread = threading.Thread(target=self._scan, args=(scan,), name="quarvex-view-scan",
                                               daemon=True)
                scan.thread.start()
            scan.watchers += 1
            return scan

    def release(self, scan: Scan) -> None:
        """One watcher less; the last one leaving an unfinished scan stops it."""
        with self._lock:
            scan.watchers -= 1
            if scan.watchers <= 0 and not scan.done.is_set():
                scan.cancel()

    def get(self, key: str, tree: Any, event_count: int) -> Optional[array.array]:
        """The indices of `key`'s filter, scanning it when needed (blocking)."""
        scan = self.watch(key, tree, event_count)
        try:
            scan.done.wait()
        finally:
            self.release(scan)
        return scan.outcome()

    def cancel_all(self) -> None:
        with self._lock:
            running = list(self._running.values())
        for scan in running:
            scan.cancel()

    def _scan(self, scan: Scan) -> None:
        state = "failed"
        try:
            # Queued: a slot, unless cancelled while waiting for one.
            while not self._slots.acquire(timeout=0.05):
                if scan.cancelled:
                    raise Cancelled("Operation cancelled")
            try:
                if scan.cancelled:
                    raise Cancelled("Operation cancelled")
                scan.state = "scanning"
                self._run(scan)
            finally:
                self._slots.release()
            state = "done"
        except Cancelled:
            state = "cancelled"
        except BaseException as err:  # told to whoever waits for the result
            scan.error = err
        finally:
            with self._lock:
                if self._running.get(scan.key) is scan:
                    del self._running[scan.key]
                if state == "done":
                    self._results[scan.key] = scan
                    self._results.move_to_end(scan.key)
                    self._trim()
            scan.finish(state)

    def _trim(self) -> None:
        def held() -> int:
            return sum(len(v.result) for v in self._results.values() if v.result is not None)
        while len(self._results) > 1 and (len(self._results) > self.max_entries or held() > self.max_indices):
            self._results.popitem(last=False)

    def __len__(self) -> int:
        return len(self._results)

    def running(self) -> list[Scan]:
        with self._lock:
            return list(self._running.values())


class Capture:
    """The one capture a viewer serves, read-only.

    A filter the capture's index can answer (header and process fields,
    paths) is answered from it in one call when a fresh index is there;
    otherwise, and for what the index does not hold (the Detail), it is
    scanned in steps. `start_indexing` builds a missing index in the
    background; until it is ready the filters scan."""

    def __init__(self, log: Log, name: str = "", max_cached_filters: int = 8,
                 max_cached_indices: int = 20_000_000, scan_slots: int = SCAN_SLOTS) -> None:
        self.log = log
        self.name = name
        self.scans = Scans(self._run_scan, scan_slots, max_cached_filters, max_cached_indices)
        self._days: Optional[list] = None
        # The opened index (a _zelkor.CaptureIndex), once there is a fresh
        # one. Never closed while the viewer runs: a scan may be using it.
        self._index: Optional[Any] = None
        self._index_state = "off"   # off, none, building, ready, failed, too large
        self._index_error: Optional[str] = None
        self._indexer: Optional[capture_index.BackgroundBuild] = None
        self._index_lock = threading.Lock()

    # -- the capture's index -------------------------------------------------------
    def _index_allowed(self) -> bool:
        log = self.log
        return getattr(log, "use_index", True) and not capture_index._disabled() and log.recovery is None

    def use_index(self, build: bool = True) -> str:
        """Use the capture's fresh index from now on, or (with `build`) build
        it in the background when there is none and it fits the cache's size
        limit; the index state ("ready", "building", "none", "too large" or
        "off" when indexes are turned off for this log)."""
        if not self._index_allowed():
            self._index_state = "off"
            return self._index_state
        opened = self._open_index()
        with self._index_lock:
            if opened is not None:
                self._index, self._index_state = opened, "ready"
            elif not build:
                self._index_state = "none"
            elif not capture_index.fits_cache(self.log):
                self._index_state = "too large"
            elif self._indexer is None or self._indexer.state != "building":
                self._index_state = "building"
                self._indexer = capture_index.BackgroundBuild(self.log.path, on_done=self._indexed).start()
            return self._index_state

    def _open_index(self) -> Optional[Any]:
        try:
            return capture_index.open_index(self.log)
        except (OSError, ValueError, RuntimeError):
            return None  # the viewer scans; an unreadable cache is no reason to stop

    def _indexed(self, build: "capture_index.BackgroundBuild") -> None:
        """The end of the background build (on its thread)."""
        opened = self._open_index() if build.state == "done" else None
        with self._index_lock:
            if opened is not None:
                self._index, self._index_state = opened, "ready"
            elif build.state == "stopped":
                self._index_state = "none"
            else:
                err = build.error
                self._index_state = "failed"
                self._index_error = (f"{type(err).__name__}: {err}" if err is not None
                                     else "the built index could not be opened")
                # Told once, on the server's console; the page goes on scanning.
                print(f"quarvex view: the capture's index could not be built ({self._index_error}); "
                      "filters scan the capture", file=sys.stderr, flush=True)

    def index_status(self) -> dict[str, Any]:
        """The index's state for the page, with the build's progress."""
        out: dict[str, Any] = {"state": self._index_state}
        build = self._indexer
        if self._index_state == "building" and build is not None:
            out["done"], out["total"] = build.done, build.total or self.log.event_count
        if self._index_state == "failed":
            out["error"] = self._index_error
        return out

    def dates(self) -> list:
        """The days a Time of Day rule covers (found once: the capture does not change)."""
        if self._days is None:
            try:
                self._days = capture_dates(self.log)
            except ValueError as err:
                raise bad_request(str(err)) from None
        return self._days

    def stop(self) -> None:
        """Stop every running scan and read, and the index build (the server
        is exiting); the build is not waited for: it ends at its next poll
        and leaves no file behind."""
        self.scans.cancel_all()
        self.log.cancel()
        self.stop_indexing(timeout=0)

    def stop_indexing(self, timeout: Optional[float] = None) -> bool:
        """Stop the index build, if one runs, waiting up to `timeout` seconds
        (None: until it ended) for its thread to have removed its temporary
        file; whether no build runs any more."""
        build = self._indexer
        return build is None or build.stop(timeout)

    # -- selections -----------------------------------------------------------
    def _scan_range(self, tree: Any, lo: int, hi: int, token: Any) -> array.array:
        """The events lo..hi (inclusive) that `tree` accepts, stoppable by `token`.
        The event index leaves let the native scan skip to the range."""
        # The range's leaves come last: compared only on the events the
        # filter accepts, they still bound the scan.
        whole = lo <= 0 and hi >= self.log.event_count - 1
        bounded = tree if whole else {"AND": [tree, ["event_index", ">=", lo], ["event_index", "<=", hi]]}
        with _filter_refusals():
            return _zelkor.filter_events_array(self.log._core(), strict_comparisons(bounded),
                                               self.log.tz_offset_seconds, 0, token)

    def _from_index(self, scan: Scan) -> Optional[array.array]:
        """The scan's indices from the capture's index in one call (it takes
        milliseconds: no steps), or None when there is no index or the
        filter needs what it does not hold."""
        ix = self._index
        if ix is None or scan.tree is None:
            return None
        with _filter_refusals():
            # As a 4-byte array straight away: a list of a million ints would
            # cost ten times the index's answer.
            return _zelkor.index_filter(self.log._core(), ix, strict_comparisons(scan.tree),
                                        self.log.tz_offset_seconds, 0, scan.token, as_array=True)

    def _run_scan(self, scan: Scan) -> None:
        n = scan.event_count
        found = self._from_index(scan)
        if found is not None:
            scan.scanned, scan.matches = n, len(found)
            scan.result = None if len(found) == n else found
            return
        out = index_array(n)
        # One rule on a process or header field is answered by a fast path of
        # the native scan (one value per event, no tree) that a range would
        # defeat, and needs no progress: it is scanned in one call.
        one_fast_rule = isinstance(scan.tree, list) and canonical_field(scan.tree[0]) not in SLOW_FIELDS
        lo, step, started = 0, n if one_fast_rule else SCAN_STEP, time.perf_counter()
        while lo < n:
            if scan.cancelled:
                raise Cancelled("Operation cancelled")
            hi = min(n, lo + step)
            append_hits(out, self._scan_range(scan.tree, lo, hi - 1, scan.token))
            scan.scanned, scan.matches = hi, len(out)
            rate = hi / max(time.perf_counter() - started, 1e-6)
            lo, step = hi, min(SCAN_STEP_MAX, max(SCAN_STEP, int(rate * STEP_SECONDS)))
        if scan.cancelled:
            raise Cancelled("Operation cancelled")
        scan.result = None if len(out) == n else out

    def start(self, sel: Selection) -> Scan:
        """The scan of a selection, started or joined; pair with release()."""
        return self.scans.watch("F" + sel.key, sel.tree(self.log.tz_offset_seconds, self.dates),
                                self.log.event_count)

    def release(self, scan: Scan) -> None:
        self.scans.release(scan)

    def selected(self, sel: Selection) -> tuple[Optional[array.array], int]:
        """(indices or None for every event, number of events selected)."""
        tree = sel.tree(self.log.tz_offset_seconds, self.dates)
        if tree is None:
            return None, self.log.event_count
        indices = self.scans.get("F" + sel.key, tree, self.log.event_count)
        return indices, (self.log.event_count if indices is None else len(indices))

    def _highlighted(self, rules: Sequence[Rule], chosen: Sequence[int]) -> list[bool]:
        if not chosen:
            return []
        trees = [r.tree(self.log.tz_offset_seconds, self.dates) for r in rules]
        tree = trees[0] if len(trees) == 1 else {"OR": trees}
        lo, hi = chosen[0], chosen[-1]
        if hi - lo < HIGHLIGHT_SPAN:
            marked = set(self._scan_range(tree, lo, hi, None))
            return [i in marked for i in chosen]
        key = "H" + json.dumps([(r.field, r.relation, r.value) for r in rules])
        hits = self.scans.get(key, tree, self.log.event_count)
        if hits is None:  # the rules accept every event
            return [True] * len(chosen)
        return [_contains(hits, i) for i in chosen]

    def load_filter_file(self, data: bytes, name: str) -> dict[str, Any]:
        """A filter file's rules for the page (see the module function), each
        tried on the native filter first: a rule it cannot run (a field this
        build does not filter on) is told in "skipped", not at the first page."""
        out = load_filter_file(data, name)
        for kind in ("include", "exclude", "highlight"):
            usable = []
            for field, relation, value in out[kind]:
                try:
                    tree = Rule(field, relation, value).tree(self.log.tz_offset_seconds, self.dates)
                    # Never true, and answered before any event is read.
                    self.log.filter({"AND": [tree, ["event_index", "<=", -1]]})
                except (ValueError, TypeError, RuntimeError, ViewerError) as err:
                    out["skipped"].append(f"{kind} rule {field} {relation} {value!r}: {err}")
                    continue
                usable.append([field, relation, value])
            out[kind] = usable
        return out

    # -- answers ----------------------------------------------------------------
    def info(self) -> dict[str, Any]:
        log = self.log
        return {
            "name": self.name,
            "event_count": log.event_count,
            "tz_offset_seconds": log.tz_offset_seconds,
            "time_zone": "UTC" + format_offset(log.tz_offset_seconds),
            "system": log.system_details(),
            "columns": [{"name": n, "title": t} for n, t in COLUMNS],
            "default_columns": list(DEFAULT_COLUMNS),
            "filter_fields": [n for n, _ in COLUMNS if n in FILTER_FIELDS],
            "relations": ["is", "is not", "less than", "more than", "begins with", "ends with",
                          "contains", "excludes"],
            "page_limit": MAX_PAGE,
            "highlight_limit": MAX_HIGHLIGHT_RULES,
            "index": self.index_status(),
        }

    def page(self, sel: Selection, start: int, count: int, columns: Sequence[str],
             highlight: Optional[Sequence[Rule]] = None) -> dict[str, Any]:
        """Rows at positions start .. start+count-1 of the selection: the
        event indices, one list of values per row in `columns` order, and
        which rows the highlighting rules accept."""
        indices, total = self.selected(sel)
        if start > total:
            raise bad_request(f"start out of range: {start} (the selection has {total} events)")
        end = min(total, start + count)
        chosen = list(range(start, end)) if indices is None else indices[start:end].tolist()
        read_fields = ["event_index"]
        for name in columns:
            field = "timestamp" if name == "time_of_day" else name
            if field not in read_fields:
                read_fields.append(field)
        rows = self.log.read(chosen, read_fields) if chosen else []
        out = {
            "start": start,
            "total": total,
            "event_count": self.log.event_count,
            "columns": list(columns),
            "index": chosen,
            "rows": [[row["timestamp" if name == "time_of_day" else name] for name in columns] for row in rows],
        }
        if highlight:
            out["highlight"] = self._highlighted(highlight, chosen)
        return out

    def event(self, index: int) -> dict[str, Any]:
        """Every field of one event, its process's modules and, where the
        reader resolves stacks, its frames with modules."""
        n = self.log.event_count
        if not 0 <= index < n:
            raise ViewerError(404, f"event index out of range: {index} (the capture has {n} events)")
        row = self.log.read([index], EVENT_FIELDS)[0]
        # A damaged event reads as its index and empty values: it has no
        # process to list modules of and no stack to name.
        out: dict[str, Any] = {"event": row, "modules": [], "stack": []}
        if isinstance(row["process_index"], int):
            try:
                out["modules"] = self.log.process_modules(row["process_index"])
            except (IndexError, ValueError):
                pass  # the event names a process the table does not have
        if row["stacktrace"]:
            out["stack"] = self.log.stack(index)
        return out

    def processes(self) -> list[dict[str, Any]]:
        """The process tree as a flat list in display order: each process
        after its parent, with its depth, its parent's process index and its
        number of children (parents found as `quarvex tree` finds them)."""
        out: list[dict[str, Any]] = []
        for root in build_process_tree(self.log.processes(), self.log.tz_offset_seconds):
            for depth, node in root.walk():
                parent = node.parent.process_index if node.parent is not None else None
                out.append({**node.process, "parent": parent, "depth": depth, "children": len(node.children)})
        return out

    def report(self, sel: Selection) -> dict[str, Any]:
        """The behaviour report of the selection (quarvex_reader.report):
        what each process did, and the cross references."""
        from ..report import build

        indices, _ = self.selected(sel)
        result, _ = build(self.log, indices=indices)
        return result

    def count(self, sel: Selection, field: str, limit: int) -> dict[str, Any]:
        """Count Occurrences of one column's values within the selection,
        most frequent first."""
        name = field_arg("timestamp" if field == "time_of_day" else field)
        # The selection's cached indices spare the count a second scan.
        indices, _ = self.selected(sel)
        try:
            rows = self.log.count([name], indices=indices)
        except (ValueError, TypeError) as err:
            raise bad_request(str(err)) from None
        return {
            "field": name,
            "distinct": len(rows),
            "total": sum(r["count"] for r in rows),
            "rows": [[r[name], r["count"]] for r in rows[:limit]],
        }

    def locate(self, sel: Selection, index: Optional[int] = None, time: Optional[str] = None) -> dict[str, Any]:
        """The position in the selection of an event index, or of the first
        event at or after a time (the nearest following selected event when
        that one is filtered out)."""
        indices, total = self.selected(sel)
        n = self.log.event_count
        if time is not None:
            if n == 0:
                raise ViewerError(404, "the capture has no events")
            target = time_key(time, self._first_timestamp(), self.log.tz_offset_seconds)
            index = self._first_at_or_after(target)
        elif index is None:
            raise bad_request("give index or time")
        elif not 0 <= index < n:
            raise ViewerError(404, f"event index out of range: {index} (the capture has {n} events)")
        pos = index if indices is None else bisect.bisect_left(indices, index)
        if pos >= total:
            return {"position": None, "index": None, "exact": False, "total": total}
        found = pos if indices is None else indices[pos]
        return {"position": pos, "index": found, "exact": found == index, "total": total}

    def _first_timestamp(self) -> str:
        """The first event's time, for a time of day typed without a date
        (the first event with a time, should the very first be damaged)."""
        stamp = self._sort_stamp(0, min(self.log.event_count, 10_000))
        if stamp is None:
            raise ViewerError(404, "the first events of the capture carry no time: give a date with the time")
        return stamp

    def _sort_stamp(self, index: int, end: int) -> Optional[str]:
        """The time an event sorts by: its own, or for a damaged event the
        time of the next event before `end` that has one (None: none has)."""
        while index < end:
            chunk = range(index, min(end, index + 64))
            for row in self.log.read(chunk, ["timestamp"]):
                if row["timestamp"] and "T" in row["timestamp"]:
                    return row["timestamp"]
            index = chunk.stop
        return None

    def _first_at_or_after(self, target: str) -> int:
        # Events are in time order (the capturing tool writes them so): bisect
        # with one single-field read per step. Damaged events have no time;
        # each sorts with the next event that has one, which keeps the order.
        lo, hi = 0, self.log.event_count
        while lo < hi:
            mid = (lo + hi) // 2
            stamp = self._sort_stamp(mid, hi)
            if stamp is not None and stamp < target:
                lo = mid + 1
            else:
                hi = mid
        return lo

    def find(self, sel: Selection, text: str, after: int, backwards: bool = False) -> dict[str, Any]:
        """The next selected event (from position `after`, exclusive; -1 to
        start at the top) whose shown texts contain `text`, ignoring case.
        The scan goes in windows of growing size, so a near hit is found
        without scanning the whole capture."""
        if text == "":
            raise bad_request("find text is empty")
        indices, total = self.selected(sel)
        if total == 0:
            return {"position": None, "index": None}
        pattern = escape_pattern(text)
        look = {"OR": [[f, "regex", pattern] for f in FIND_FIELDS]}
        base = sel.tree(self.log.tz_offset_seconds, self.dates)
        n = self.log.event_count

        def event_at(pos: int) -> int:
            return pos if indices is None else indices[pos]

        if backwards:
            if after <= 0:
                return {"position": None, "index": None}
            hi_event = event_at(min(after, total) - 1)
            window = FIND_WINDOW
            while hi_event >= 0:
                lo_event = max(0, hi_event - window + 1)
                hits = self.log.filter(_within(look, base, lo_event, hi_event))
                if hits:
                    return self._found(indices, hits[-1])
                hi_event = lo_event - 1
                window *= 4
        else:
            if after + 1 >= total:
                return {"position": None, "index": None}
            lo_event = event_at(max(after + 1, 0))
            window = FIND_WINDOW
            while lo_event < n:
                hi_event = min(n - 1, lo_event + window - 1)
                hits = self.log.filter(_within(look, base, lo_event, hi_event))
                if hits:
                    return self._found(indices, hits[0])
                lo_event = hi_event + 1
                window *= 4
        return {"position": None, "index": None}

    @staticmethod
    def _found(indices: Optional[Sequence[int]], index: int) -> dict[str, Any]:
        pos = index if indices is None else bisect.bisect_left(indices, index)
        return {"position": pos, "index": index}


# -- the capturing tool's filter files ---------------------------------------------

# A .PMC with hundreds of rules is a few tens of kilobytes.
MAX_FILTER_FILE = 1024 * 1024
_COLUMN_BY_TITLE = {title: name for name, title in COLUMNS}


def load_filter_file(data: bytes, name: str) -> dict[str, Any]:
    """A .PMF or .PMC the page uploaded, as the page's rules: "include",
    "exclude" and "highlight" lists of [field, relation, value], "columns"
    (a .PMC's layout as the page's column names, or None) and "skipped",
    one message for each thing of the file the page cannot take."""
    if len(data) > MAX_FILTER_FILE:
        raise bad_request(f"{name}: {len(data):,} bytes is too large for a filter file "
                          f"(at most {MAX_FILTER_FILE:,})")
    try:
        loaded = filterfiles.parse_filter_file(data, name)
    except ValueError as err:
        raise bad_request(str(err)) from None
    out: dict[str, Any] = {"include": [], "exclude": [], "highlight": [], "columns": None, "skipped": []}
    for kind, rules in (("filter", loaded.rules), ("highlight", loaded.highlight_rules)):
        for r in rules:
            if not r.field:
                out["skipped"].append(f"{r.text()}: the column {r.column!r} has no field in this reader")
                continue
            if kind == "highlight" and not r.include:
                out["skipped"].append(f"highlight rule {r.text()}: the page highlights by include rules only")
                continue
            if kind == "highlight" and len(out["highlight"]) >= MAX_HIGHLIGHT_RULES:
                out["skipped"].append(f"highlight rule {r.text()}: the page takes at most "
                                      f"{MAX_HIGHLIGHT_RULES} highlighting rules")
                continue
            try:
                _rule([r.field, r.relation, r.value], kind)
            except ViewerError as err:
                out["skipped"].append(err.message)
                continue
            out["highlight" if kind == "highlight" else "include" if r.include else "exclude"].append(
                [r.field, r.relation, r.value])
    if loaded.columns is not None:
        shown = [_COLUMN_BY_TITLE[c] for c in loaded.columns if c in _COLUMN_BY_TITLE]
        for c in loaded.columns:
            if c not in _COLUMN_BY_TITLE:
                out["skipped"].append(f"the column {c!r} is not one the page can show")
        out["columns"] = shown or None
    return out


def save_filter_file(sel: Selection) -> bytes:
    """The page's include and exclude rules as a .PMF."""
    rules = [(r.field, r.relation, r.value, True) for r in sel.include] + \
        [(r.field, r.relation, r.value, False) for r in sel.exclude]
    try:
        return filterfiles.pmf_bytes(rules)
    except ValueError as err:
        raise bad_request(f"cannot save the filter: {err}") from None


# -- the analyst's tools: sort, export, summaries, timeline ---------------------------

# What a column sorts by: the time of day by the full time (the same order
# within one capture), the detail by the text the table shows.
_SORT_FIELD = {"time_of_day": "timestamp", "detail": "detail_text"}
SUMMARY_VIEWS: tuple[str, ...] = ("file", "registry", "network", "process", "xref")
MAX_SUMMARY_ROWS = 5_000
MAX_BUCKETS = 2_000
MAX_COPY_ROWS = 10_000
# A series of its own for the busiest processes; the rest share "Other".
TIMELINE_SERIES = 8
TIMELINE_BY = ("class", "process")
EVENT_ORDER_FORMATS = ("pml", "sysmon-jsonl")
EXPORT_SUFFIXES = {"procmon-csv": ".CSV", "csv": ".csv", "jsonl": ".jsonl", "parquet": ".parquet", "pml": ".PML",
                   "timeline-jsonl": ".timeline.jsonl", "sysmon-jsonl": ".sysmon.jsonl"}


def sort_arg(column: Optional[str], direction: Optional[str]) -> tuple[str, bool]:
    """(column, descending) of a sort request."""
    if not column:
        raise bad_request("missing parameter 'sort' (a column name)")
    if column not in COLUMN_NAMES:
        raise bad_request(f"unknown field {column!r} to sort by")
    if direction not in (None, "", "asc", "desc"):
        raise bad_request(f"direction must be 'asc' or 'desc', got {direction!r}")
    return column, direction == "desc"


def _pyarrow() -> Any:
    try:
        import pyarrow
        import pyarrow.compute  # noqa: F401 - loads the compute functions
    except ImportError:
        return None
    return pyarrow


def _quiet_read(fn: Callable[[], Any]) -> Any:
    """Runs a whole-selection read; damaged events read as empty values
    there (they sort last, count nowhere), which is no news to the page."""
    import warnings

    from ..log import QuarvexDamagedEventsWarning
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", QuarvexDamagedEventsWarning)
        return fn()


class Tools:
    """The analyst's tools over one `Capture`: sorted views, exports,
    summaries, the timeline and process lifetimes. Sorted orders are
    cached per (filter, column, direction), a few at a time."""

    def __init__(self, capture: Capture, max_cached_orders: int = 4) -> None:
        self.capture = capture
        self.log = capture.log
        self._orders: OrderedDict[str, list[int]] = OrderedDict()
        self._max_orders = max_cached_orders
        self._lock = threading.Lock()
        self._span: Optional[tuple[Optional[str], Optional[str]]] = None
        self._timelines: OrderedDict[str, dict[str, Any]] = OrderedDict()

    # -- columns of a selection -------------------------------------------------
    def _column(self, indices: Optional[list[int]], field: str) -> list[Any]:
        """One field's values for the selected events, in selection order."""
        pa = _pyarrow()
        if pa is not None:
            from ..arrow import column_stream, read_batches
            table = _quiet_read(lambda: read_batches(column_stream(self.log, [field], indices=indices)).read_all())
            return table.column(field).combine_chunks()
        source = range(self.log.event_count) if indices is None else indices
        return _quiet_read(lambda: [row[field] for row in self.log.events(source, [field], batch_size=65_536)])

    # -- sort ---------------------------------------------------------------------
    def order(self, sel: Selection, column: str, descending: bool) -> list[int]:
        """The selection's event indices ordered by `column`; equal values
        keep event order, empty values go last in either direction."""
        key = json.dumps([sel.key, column, descending])
        with self._lock:
            if key in self._orders:
                self._orders.move_to_end(key)
                return self._orders[key]
        indices, total = self.capture.selected(sel)
        if total == 0:
            ordered: list[int] = []
        else:
            values = self._column(indices, _SORT_FIELD.get(column, column))
            ordered = self._argsort(values, descending, indices)
        with self._lock:
            self._orders[key] = ordered
            while len(self._orders) > self._max_orders:
                self._orders.popitem(last=False)
        return ordered

    @staticmethod
    def _argsort(values: Any, descending: bool, indices: Optional[list[int]]) -> list[int]:
        """The event indices (`indices`, None: every event) in the order of
        their `values`."""
        pa = _pyarrow()
        if pa is not None and isinstance(values, pa.Array):
            import numpy as np

            pc = pa.compute
            if pa.types.is_string(values.type) or pa.types.is_large_string(values.type):
                # Texts repeat (paths, names, results): rank the distinct
                # texts once, ignoring case, and sort the events by rank.
                encoded = pc.dictionary_encode(values)
                ranks = pc.rank(pc.utf8_lower(encoded.dictionary), sort_keys="ascending",
                                tiebreaker="min").to_numpy().astype(np.int64)
                if descending:
                    ranks = ranks.max(initial=0) + 1 - ranks
                codes = encoded.indices.fill_null(0).to_numpy()
                key = ranks[codes] if len(ranks) else np.zeros(len(values), dtype=np.int64)
                key[~np.asarray(encoded.indices.is_valid())] = np.iinfo(np.int64).max  # empty: last
                order = np.argsort(key, kind="stable")
            else:
                # Arrow's sort is stable; nulls are placed after every value.
                order = pc.array_sort_indices(values, order="descending" if descending else "ascending",
                                              null_placement="at_end").to_numpy()
            return (order if indices is None else np.asarray(indices, dtype=np.int64)[order]).tolist()

        def rank(k: int) -> Any:
            v = values[k]
            return v.lower() if isinstance(v, str) else v

        # sort(reverse=True) keeps equal values in their order, as Arrow's does.
        present = [k for k in range(len(values)) if values[k] is not None]
        present.sort(key=rank, reverse=descending)
        ordered = present + [k for k in range(len(values)) if values[k] is None]
        return ordered if indices is None else [indices[k] for k in ordered]

    def sorted_page(self, sel: Selection, column: str, descending: bool, start: int, count: int,
                    columns: Sequence[str], highlight: Optional[Sequence[Rule]] = None) -> dict[str, Any]:
        """A page of the sorted view, as `Capture.page` answers for event order."""
        ordered = self.order(sel, column, descending)
        total = len(ordered)
        if start > total:
            raise bad_request(f"start out of range: {start} (the selection has {total} events)")
        chosen = ordered[start:min(total, start + count)]
        read_fields = ["event_index"] + sorted({"timestamp" if c == "time_of_day" else c for c in columns})
        rows = self.log.read(chosen, read_fields) if chosen else []
        out = {
            "start": start, "total": total, "event_count": self.log.event_count, "columns": list(columns),
            "index": chosen, "sort": [column, "desc" if descending else "asc"],
            "rows": [[row["timestamp" if c == "time_of_day" else c] for c in columns] for row in rows],
        }
        if highlight:
            out["highlight"] = self.capture._highlighted(highlight, chosen)
        return out

    def sorted_locate(self, sel: Selection, column: str, descending: bool, index: Optional[int] = None,
                      time: Optional[str] = None) -> dict[str, Any]:
        """The position in the sorted view of an event (by index, or the
        first selected event at or after a time)."""
        found = self.capture.locate(sel, index=index, time=time)
        ordered = self.order(sel, column, descending)
        if found["index"] is None:
            return {**found, "total": len(ordered)}
        try:
            pos = ordered.index(found["index"])
        except ValueError:  # pragma: no cover - the order holds the whole selection
            pos = None
        return {"position": pos, "index": found["index"], "exact": found["exact"], "total": len(ordered)}

    # -- export -----------------------------------------------------------------------
    def export(self, sel: Selection, fmt: str, columns: Sequence[str], dest: str,
               order: Optional[list[int]] = None) -> int:
        """Write the view (the selection, in `order` when sorted) to `dest`
        in an export format; the number of events written. The text formats
        keep the page's columns; the capture formats write what they always do."""
        from .. import export as ex

        if fmt not in ex.FORMATS:
            raise bad_request(f"format must be one of {', '.join(ex.FORMATS)}, got {fmt!r}")
        indices, _ = self.capture.selected(sel)
        # A saved capture and the Sysmon-style log are event streams: they keep event order.
        if order is not None and fmt not in EVENT_ORDER_FORMATS:
            indices = order
        kwargs: dict[str, Any] = {}
        if fmt == "procmon-csv":
            kwargs["columns"] = [t for t in (_TITLE[c] for c in columns) if t in ex.PROCMON_COLUMNS]
        elif fmt in ("csv", "jsonl", "parquet"):
            kwargs["fields"] = list(dict.fromkeys(["event_index"] + list(columns)))
        try:
            result = _quiet_read(lambda: ex.write_export(self.log, dest, fmt, indices=indices, **kwargs))
        except ImportError as err:
            raise bad_request(f"{fmt} needs an extra this installation lacks: {err}") from None
        except (ValueError, TypeError) as err:
            raise bad_request(f"cannot export as {fmt}: {err}") from None
        return result.rows

    def copy_text(self, indices: Sequence[int], columns: Sequence[str]) -> str:
        """The events as the capturing tool's CSV of the shown columns (what
        Ctrl+C puts on the clipboard)."""
        import io

        from .. import export as ex

        n = self.log.event_count
        for index in indices:
            if not 0 <= index < n:
                raise bad_request(f"event index out of range: {index} (the capture has {n} events)")
        titles = [t for t in (_TITLE[c] for c in columns) if t in ex.PROCMON_COLUMNS]
        out = io.BytesIO()
        _quiet_read(lambda: ex.write_export(self.log, out, "procmon-csv", indices=list(indices), columns=titles))
        return out.getvalue().decode("utf-8-sig")

    # -- the value a rule on a cell compares ----------------------------------------
    def cell_rule(self, index: int, column: str) -> list[Any]:
        """[field, "is", value] that selects events whose `column` shows
        what this event's does (Detail by its shown text)."""
        n = self.log.event_count
        if not 0 <= index < n:
            raise ViewerError(404, f"event index out of range: {index} (the capture has {n} events)")
        if column not in COLUMN_NAMES:
            raise bad_request(f"unknown field {column!r}")
        field = _SORT_FIELD.get(column, column)
        value = self.log.read([index], [field])[0][field]
        if value is None:
            raise bad_request(f"event {index} has no {_TITLE[column]} to filter on")
        return [field, "is", str(value)]

    # -- summaries as views --------------------------------------------------------------
    def summary(self, sel: Selection, kind: str, limit: int = MAX_SUMMARY_ROWS) -> dict[str, Any]:
        """One summary of the selection (file, registry, network, process, or
        the cross references: xref), each row with the rule that shows its events."""
        if kind not in SUMMARY_VIEWS:
            raise bad_request(f"kind must be one of {', '.join(SUMMARY_VIEWS)}, got {kind!r}")
        indices, _ = self.capture.selected(sel)
        if kind == "xref":
            rows = self.capture.report(sel)["cross_references"]
            for r in rows:
                r["rule"] = ["path", "is", r["path"]]
        else:
            rows = _quiet_read(lambda: self.log.summary(kind, indices=indices))
            for r in rows:
                r["rule"] = ["pid", "is", str(r["pid"])] if kind == "process" else ["path", "is", r["path"]]
                if kind == "network" and " -> " in r["path"]:
                    # The filter compares an endpoint's numeric address where
                    # the row shows the resolved name: the local side, which
                    # is numeric in both, names the connection.
                    r["rule"] = ["path", "begins with", r["path"].split(" -> ", 1)[0] + " -> "]
        return {"kind": kind, "total_rows": len(rows), "rows": rows[:limit]}

    # -- timeline and lifetimes -------------------------------------------------------------
    def span(self) -> tuple[Optional[str], Optional[str]]:
        """The capture's first and last event times (texts of the log's zone)."""
        if self._span is None:
            n = self.log.event_count
            first = self.capture._sort_stamp(0, min(n, 10_000))
            last = None
            end = n
            while end > 0 and last is None:
                lo = max(0, end - 64)
                for row in reversed(self.log.read(range(lo, end), ["timestamp"])):
                    if row["timestamp"] and "T" in row["timestamp"]:
                        last = row["timestamp"]
                        break
                end = lo
                if n - end > 10_000:
                    break
            self._span = (first, last)
        return self._span

    def timeline(self, sel: Selection, buckets: int, by: str) -> dict[str, Any]:
        """Events of the selection per time bucket, one series per event
        class (or per busiest process, the rest as "Other"), and for each
        bucket its first and last event index, which a brushed range turns
        into rules."""
        if by not in TIMELINE_BY:
            raise bad_request(f"by must be 'class' or 'process', got {by!r}")
        # The page asks again for a filter it showed before (a rule turned
        # off and on, a brush undone): the answer is kept for a few.
        key = json.dumps([sel.key, buckets, by])
        with self._lock:
            if key in self._timelines:
                self._timelines.move_to_end(key)
                return self._timelines[key]
        answer = self._timeline(sel, buckets, by)
        with self._lock:
            self._timelines[key] = answer
            while len(self._timelines) > self._max_orders:
                self._timelines.popitem(last=False)
        return answer

    def _timeline(self, sel: Selection, buckets: int, by: str) -> dict[str, Any]:
        indices, total = self.capture.selected(sel)
        key_field = "event_class" if by == "class" else "process_name"
        pa = _pyarrow()
        if pa is not None:
            counted = self._bucket_counts_columnar(pa, indices, key_field, buckets)
            if counted is None:
                return _empty_timeline(by, buckets, total)
            t0, width, tally, first, last = counted
            return self._timeline_answer(by, buckets, total, t0, width, tally, first, last)
        chosen = range(total) if indices is None else indices
        times, keys = self._times_and_keys(indices, key_field)
        usable = [k for k in range(len(times)) if times[k] is not None]
        if not usable:
            return _empty_timeline(by, buckets, total)
        t0 = min(times[k] for k in usable)
        t1 = max(times[k] for k in usable)
        width = max(1, -(-(t1 - t0 + 1) // buckets))
        tally: dict[str, list[int]] = {}
        first: list[Optional[int]] = [None] * buckets
        last: list[Optional[int]] = [None] * buckets
        for k in usable:
            b = (times[k] - t0) // width
            name = keys[k] if keys[k] else "(none)"
            tally.setdefault(name, [0] * buckets)[b] += 1
            index = chosen[k]
            if first[b] is None or index < first[b]:
                first[b] = index
            if last[b] is None or index > last[b]:
                last[b] = index
        return self._timeline_answer(by, buckets, total, t0, width, tally, first, last)

    @staticmethod
    def _timeline_answer(by: str, buckets: int, total: int, t0: int, width: int, tally: dict[str, list[int]],
                         first: list[Optional[int]], last: list[Optional[int]]) -> dict[str, Any]:
        ranked = sorted(tally.items(), key=lambda kv: (-sum(kv[1]), kv[0]))
        if by == "process" and len(ranked) > TIMELINE_SERIES:
            rest = [sum(col) for col in zip(*(counts for _, counts in ranked[TIMELINE_SERIES:]))]
            ranked = ranked[:TIMELINE_SERIES] + [("Other", rest)]
        out = _empty_timeline(by, buckets, total)
        # start_ns is past what a page's script holds exactly (2^53): its
        # seconds and their fraction come apart as well.
        out.update(series=[{"name": name, "counts": counts} for name, counts in ranked],
                   first_index=first, last_index=last, start_ns=t0, bucket_ns=width,
                   start_s=t0 // 1_000_000_000, start_frac_ns=t0 % 1_000_000_000)
        return out

    def _bucket_counts_columnar(self, pa: Any, indices: Optional[list[int]], key_field: str,
                                buckets: int) -> Any:
        """The timeline's tallies from the typed columns, counted by numpy
        (millions of events in a fraction of a second)."""
        import numpy as np

        from ..arrow import column_stream, read_batches
        table = _quiet_read(lambda: read_batches(
            column_stream(self.log, ["event_index", "timestamp", key_field], indices=indices)).read_all())
        stamps = table.column("timestamp").combine_chunks().cast(pa.int64())
        valid = np.asarray(stamps.is_valid())
        if not valid.any():
            return None
        times = stamps.fill_null(0).to_numpy()[valid] + self.log.tz_offset_seconds * 1_000_000_000
        events = table.column("event_index").to_numpy()[valid]
        keys = table.column(key_field).combine_chunks().fill_null("").dictionary_encode()
        names = ["(none)" if n == "" else n for n in keys.dictionary.to_pylist()]
        codes = keys.indices.to_numpy()[valid]
        t0 = int(times.min())
        width = max(1, -(-(int(times.max()) - t0 + 1) // buckets))
        bucket = (times - t0) // width
        grid = np.bincount(bucket * len(names) + codes, minlength=buckets * len(names)).reshape(buckets, len(names))
        tally: dict[str, list[int]] = {}
        for j, name in enumerate(names):
            counts = grid[:, j].tolist()
            if any(counts):
                merged = tally.setdefault(name, [0] * buckets)  # "" and "(none)" share one series
                tally[name] = [a + b for a, b in zip(merged, counts)]
        lo = np.full(buckets, np.iinfo(np.int64).max, dtype=np.int64)
        hi = np.full(buckets, -1, dtype=np.int64)
        np.minimum.at(lo, bucket, events)
        np.maximum.at(hi, bucket, events)
        first = [int(v) if h >= 0 else None for v, h in zip(lo.tolist(), hi.tolist())]
        last = [int(h) if h >= 0 else None for h in hi.tolist()]
        return t0, width, tally, first, last

    def _times_and_keys(self, indices: Optional[list[int]], key_field: str) -> tuple[list[Any], list[Any]]:
        """Each selected event's time (ns since 1970 in the log's zone, as
        the page shows times; None when damaged) and its series key, read
        row by row where pyarrow is not installed."""
        source = range(self.log.event_count) if indices is None else indices
        rows = _quiet_read(lambda: list(self.log.events(source, ["timestamp", key_field], batch_size=65_536)))
        return [_stamp_ns(r["timestamp"]) for r in rows], [r[key_field] for r in rows]

    def lifetimes(self) -> dict[str, Any]:
        """Each process's start and end, and its first and last event, with
        the capture's own first and last event: what the tree draws as bars."""
        first, last = self.span()
        rows = _quiet_read(lambda: self.log.summary("process"))
        seen = {r["process_index"]: r for r in rows}
        out = {}
        for p in self.log.processes():
            s = seen.get(p["process_index"], {})
            end = p["end_time"] if p["end_time"] and "T" in str(p["end_time"]) else None
            start = p["start_time"] if p["start_time"] and "T" in str(p["start_time"]) else None
            out[str(p["process_index"])] = {"start": start, "end": end, "first_event": s.get("first_event"),
                                            "last_event": s.get("last_event"), "events": s.get("total", 0)}
        return {"start": first, "end": last, "processes": out}


_TITLE = dict(COLUMNS)


def _empty_timeline(by: str, buckets: int, total: int) -> dict[str, Any]:
    """A timeline with no timed event in it."""
    return {"by": by, "buckets": buckets, "total": total, "series": [], "first_index": [None] * buckets,
            "last_index": [None] * buckets, "start_ns": None, "bucket_ns": None}


def _stamp_ns(text: Any) -> Optional[int]:
    """A reader's time text ("YYYY-MM-DDTHH:MM:SS.fffffff") as ns since 1970,
    read as it stands (the log's zone); None for anything else."""
    from datetime import datetime, timezone

    if not isinstance(text, str) or len(text) < 19 or text[10] != "T":
        return None
    try:
        whole = datetime.strptime(text[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc)
    except ValueError:
        return None
    fraction = text[20:27].ljust(7, "0") if len(text) > 20 else "0"
    return int(whole.timestamp()) * 1_000_000_000 + int(fraction) * 100


def _within(look: Any, base: Any, lo: int, hi: int) -> Any:
    # The event index leaves let the native scan narrow its range by bisection.
    parts = [["event_index", ">=", lo], ["event_index", "<=", hi], look]
    if base is not None:
        parts.append(base)
    return {"AND": parts}


def _contains(sorted_indices: Sequence[int], index: int) -> bool:
    pos = bisect.bisect_left(sorted_indices, index)
    return pos < len(sorted_indices) and sorted_indices[pos] == index


__all__ = [
    "COLUMNS", "DEFAULT_COLUMNS", "FILTER_FIELDS", "EVENT_FIELDS", "MAX_PAGE", "MAX_HIGHLIGHT_RULES", "Capture",
    "Scan", "Scans", "Selection",
    "ViewerError", "columns_arg", "filter_arg", "highlight_arg", "int_arg", "load_filter_file",
    "save_filter_file", "time_key", "Tools", "SUMMARY_VIEWS", "sort_arg",
]

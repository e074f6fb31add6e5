"""What every `quarvex` subcommand shares: the options that open a log and
select events, progress on a terminal, and the way the command ends.

A subcommand over one log is written as

    @cli.command()
    @common.log_command()            # LOG, --tz, --filter/--include/--exclude, --quiet, --recover
    @common.fields_option()
    def count(session: common.Session, fields: list[str]) -> None:
        with session.progress("Counting") as tick:
            ...

`Session` holds the open log (time zone already set), the filter tree built
from the options (already checked against the reader, so a bad filter is
refused before any output), and the --quiet flag. The log is closed when
the command returns.

How commands end, for every subcommand of the group (`QuarvexGroup`, `run`):
- a user error (bad option, missing file, not a log, bad filter, bad field,
  bad time zone) is one line "quarvex: error: ..." on stderr and exit 2;
- Ctrl-C ends with exit 130 and no message (writers clean up their
  temporary files on the way out);
- a closed stdout (`quarvex events x.pml | head -1`) ends quietly with 0:
  the reader of the pipe has what it wanted;
- an error of the system (disk full, say) is one line and exit 1.
"""

from __future__ import annotations

import contextlib
import functools
import json
import os
import signal
import sys
from typing import Any, Callable, Iterable, Iterator, NoReturn, Optional, Sequence

import click

from .. import analysis, rules, times
from ..log import DEFAULT_FIELDS, CaptureChanged, Log

PROG = "quarvex"
EXIT_USER_ERROR = 2
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as shells report it

ProgressCallback = Callable[[int, int], None]


# -- errors and endings ------------------------------------------------------

class UserError(click.ClickException):
    """A mistake of the person at the keyboard: reported as one line, exit 2."""

    exit_code = EXIT_USER_ERROR


def fail(message: str) -> NoReturn:
    raise UserError(message)


def capture_paths(logs: Sequence[str], argument: str = "LOG") -> list[str]:
    """The captures named by files, folders and globs, or a one-line user
    error (a missing file, a pattern that matches nothing)."""
    from ..captures import expand_captures

    try:
        return expand_captures(list(logs), argument=argument)
    except FileNotFoundError as err:
        fail(f"{err.filename}: no such file")
    except (ValueError, TypeError) as err:
        fail(str(err))


def one_line(message: str) -> str:
    return " ".join(str(message).split())


class _Interrupted(Exception):
    """Ctrl-C (or SIGTERM) reached the command; carried out of click
    untouched, with the signal that stopped it."""

    def __init__(self, signum: int = signal.SIGINT) -> None:
        super().__init__(signum)
        self.signum = signum


class _PipeClosed(Exception):
    """stdout's reader went away."""


# The Ctrl-Cs the running command has received. The KeyboardInterrupt a
# Ctrl-C raises can be lost: where an exception cannot propagate (a weakref
# callback or a finalizer inside a library) Python prints "Exception ignored"
# and goes on. Progress ticks and the command's end look here as well.
_received: list[int] = []


def raise_if_interrupted() -> None:
    """Raises KeyboardInterrupt if the running command received a Ctrl-C."""
    if _received:
        raise KeyboardInterrupt()


class QuarvexGroup(click.Group):
    """The command group: turns Ctrl-C and a closed pipe inside any
    subcommand into exceptions that `run` ends quietly on, before click's
    own handling prints anything."""

    def invoke(self, ctx: click.Context) -> Any:
        def on_signal(signum: int, frame: Any) -> None:
            # SIGTERM (a service manager, `timeout`, `kill`) stops the
            # command as Ctrl-C does: partial files are removed on the way out.
            _received.append(signum)
            raise KeyboardInterrupt()

        previous_hook = sys.unraisablehook

        def on_unraisable(unraisable: Any) -> None:
            # A Ctrl-C that lands in a finalizer or weakref callback (a
            # second one during the first one's cleanup, say) cannot
            # propagate: Python would print "Exception ignored". It is kept
            # for the next progress step and the command's end instead.
            if isinstance(unraisable.exc_type, type) and issubclass(unraisable.exc_type, KeyboardInterrupt):
                if not _received:
                    _received.append(signal.SIGINT)
                if previous_hook is sys.__unraisablehook__:
                    return
            previous_hook(unraisable)

        previous: dict[int, Any] = {}
        try:
            for signum in (signal.SIGINT, signal.SIGTERM):
                previous[signum] = signal.signal(signum, on_signal)
        except ValueError:  # not the main thread: leave signals alone
            pass
        sys.unraisablehook = on_unraisable
        try:
            rv = super().invoke(ctx)
            raise_if_interrupted()  # one that something swallowed on the way
            return rv
        except KeyboardInterrupt:
            raise _Interrupted(_received[0] if _received else signal.SIGINT) from None
        except BrokenPipeError:
            raise _PipeClosed() from None
        except Exception:
            # Libraries that call back into Python (DuckDB reading our
            # stream, say) hand a KeyboardInterrupt back as an error of
            # their own: after Ctrl-C, any failure is the interruption.
            if _received:
                raise _Interrupted(_received[0]) from None
            raise
        finally:
            sys.unraisablehook = previous_hook
            for signum, handler in previous.items():
                signal.signal(signum, handler)
            _received.clear()  # for the next command run in this process


def _silence_stdout() -> None:
    # Python's documented recipe: point stdout at devnull so that the flush
    # at interpreter exit does not raise BrokenPipeError again.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        pass


def _show_warning(message: Any, category: Any, filename: str, lineno: int, file: Any = None,
                  line: Optional[str] = None) -> None:
    # A warning (damaged events skipped, say) is news for the user, not a
    # source line of ours.
    click.echo(f"{PROG}: warning: {one_line(str(message))}", err=True)


def run(group: click.Group, args: Optional[Sequence[str]] = None) -> int:
    """Run the group and return the exit status (see the module text)."""
    import warnings

    warnings.showwarning = _show_warning
    try:
        try:
            rv = group.main(args=list(args) if args is not None else None, prog_name=PROG,
                            standalone_mode=False)
            sys.stdout.flush()
        except click.ClickException as err:
            if type(err).__name__ == "NoArgsIsHelpError":
                # A bare `quarvex` (or a group without a command) asks for help.
                click.echo(err.format_message())
                return 0
            message = one_line(err.format_message())
            if isinstance(err, click.UsageError) and err.ctx is not None:
                message += f" (see '{err.ctx.command_path} --help')"
            click.echo(f"{PROG}: error: {message}", err=True)
            return EXIT_USER_ERROR
        except _Interrupted as stopped:
            return 128 + stopped.signum
        except (KeyboardInterrupt, click.Abort):
            return EXIT_INTERRUPTED
        except (_PipeClosed, BrokenPipeError):
            _silence_stdout()
            return 0
        except (OSError, CaptureChanged) as err:
            # The system refused something (a full disk, a vanished mount),
            # or the capture was cut while it was read: not the user's
            # mistake, but no reason for a traceback either.
            click.echo(f"{PROG}: error: {one_line(str(err))}", err=True)
            return 1
    except KeyboardInterrupt:  # a second Ctrl-C while the first is handled
        return EXIT_INTERRUPTED
    return rv if isinstance(rv, int) and not isinstance(rv, bool) else 0


# -- opening a log -------------------------------------------------------------

# What an ordinary open refuses but a recovering open reads (the offsets
# array or a table out of the file or damaged, a capture never closed).
RECOVERABLE_REFUSALS = (
    "Event offsets array extends beyond file.", "Invalid strings table region.", "Invalid process table region.",
    "PML was not closed cleanly during capture and is corrupt.", "PML is corrupt and cannot be opened.",
    "Corrupt PML: process count too large",
)


def open_log(path: str, tz: Optional[str] = "UTC", recover: bool = False) -> Log:
    """The log at `path` with its time zone set from `tz` (see times.parse_tz);
    UserError for a missing or unreadable file, a file that is not a PML
    log, or a bad zone. With `recover`, a capture cut short or with damaged
    tables is opened by walking its records, and what was found is told on
    stderr."""
    try:
        log = Log(path, recover=recover)
    except FileNotFoundError:
        fail(f"{path}: no such file")
    except IsADirectoryError:
        fail(f"{path}: is a directory, not a log file")
    except PermissionError:
        fail(f"{path}: permission denied")
    except OSError as err:
        fail(f"{path}: cannot open: {err.strerror or err}")
    except RuntimeError as err:
        # The reader refuses what it cannot take for a PML log (signature,
        # version, tables out of the file) with a runtime error.
        hint = ""
        if not recover and str(err) in RECOVERABLE_REFUSALS:
            hint = "; --recover reads what it can of a cut or damaged capture"
        fail(f"{path}: not a readable PML log ({one_line(str(err))}){hint}")
    report = getattr(log, "recovery", None)
    if recover and report and report.get("ordinary_refusal"):
        missing = ", ".join(report.get("missing_tables") or []) or "none"
        click.echo(f"{PROG}: warning: recovered {report.get('events_found', 0):,} of "
                   f"{report.get('header_event_count', 0):,} events; the walk stopped at byte "
                   f"{report.get('stop_offset', 0):,}: {report.get('stop_reason')}; tables missing: {missing}",
                   err=True)
    try:
        log.tz_offset_seconds = times.parse_tz(tz or "UTC", log)
    except ValueError as err:
        log.close()
        fail(f"--tz: {one_line(str(err))}")
    return log


# -- filters -------------------------------------------------------------------

# Never true for any event, and answered by narrowing the event range before
# any scan: combined with a tree, it makes the reader compile (and so check)
# the tree without reading a single event.
_NO_EVENT = ["event_index", "<=", -1]


# The reader refuses trees nested deeper than this, with this message; the
# command line's own walks of a tree are loops, so that they reach it too.
MAX_FILTER_DEPTH = 1000
_TOO_DEEP = f"Filter tree is nested deeper than {MAX_FILTER_DEPTH} levels"


def _is_leaf(tree: Any) -> bool:
    return isinstance(tree, (list, tuple)) and len(tree) == 3 and not isinstance(tree[0], (dict, list, tuple))


def _leaves(tree: Any) -> Iterator[list]:
    pending = [tree]
    while pending:
        node = pending.pop()
        if isinstance(node, dict):
            for value in reversed(list(node.values())):
                if isinstance(value, list) and value and isinstance(value[0], (dict, list, tuple)):
                    pending.extend(reversed(value))
                else:
                    pending.append(value)
        elif _is_leaf(node):
            yield list(node)


def _tree_depth(tree: Any) -> int:
    deepest, pending = 0, [(tree, 1)]
    while pending:
        node, depth = pending.pop()
        deepest = max(deepest, depth)
        if isinstance(node, dict):
            pending.extend((value, depth + 1) for value in node.values())
        elif isinstance(node, (list, tuple)) and not _is_leaf(node):
            pending.extend((child, depth + 1) for child in node)
    return deepest


def check_filter(log: Log, tree: Any) -> None:
    """UserError unless the reader accepts `tree`; the message names the
    field, or for a bad pattern the pattern."""
    if tree is None:
        return
    try:
        log.filter({"AND": [tree, _NO_EVENT]})
        return
    except (ValueError, TypeError) as err:
        fail(f"bad filter: {one_line(str(err))}")
    except CaptureChanged:
        raise  # not the filter's fault
    except RuntimeError as err:
        failure = one_line(str(err))
    # A pattern the engine rejects: find which one, leaf by leaf.
    for field, op, value in _leaves(tree):
        if isinstance(op, str) and op.strip().lower() == "regex":
            try:
                log.filter({"AND": [[field, op, value], _NO_EVENT]})
            except (ValueError, RuntimeError) as err:
                fail(f"bad filter: invalid pattern {value!r} for field {field!r}: {one_line(str(err))}")
    fail(f"bad filter: {failure}")


def _exact_time_leaf(leaf: list, tz_offset_seconds: int) -> list:
    try:
        is_time = rules.canonical_field(leaf[0]) == "timestamp"
    except ValueError:
        is_time = False  # the reader names the unknown field itself
    if is_time:
        try:
            return [leaf[0], leaf[1], times.filter_time_text(leaf[2], tz_offset_seconds)]
        except ValueError:
            return leaf  # not a form this module reads: the reader judges it
    return leaf


def _exact_times(tree: Any, tz_offset_seconds: int) -> Any:
    """The tree with each timestamp text that carries a zone ("Z", "+02:00")
    rewritten as the reader's wall-clock text: the reader itself ignores a
    designator and reads every time in its own zone. Containers are copied
    (a loop, not recursion: a tree may be as deep as the reader allows)."""
    def exact(leaf: Any) -> Any:
        if isinstance(leaf, list) and isinstance(leaf[0], str) and isinstance(leaf[2], str):
            return _exact_time_leaf(leaf, tz_offset_seconds)
        return leaf

    return rules.map_leaves(tree, exact)


def load_filter_files(names: Sequence[str]) -> list:
    """The --filter-file arguments read (files, or preset names such as
    "default"); UserError naming the file and, for a damaged one, the byte."""
    from .. import filterfiles

    out = []
    for name in names:
        try:
            out.append(filterfiles.load(name))
        except FileNotFoundError as err:
            fail(f"--filter-file {name}: {err.strerror}")
        except IsADirectoryError:
            fail(f"--filter-file {name}: is a directory, not a filter file")
        except PermissionError:
            fail(f"--filter-file {name}: permission denied")
        except OSError as err:
            fail(f"--filter-file {name}: cannot read: {err.strerror or err}")
        except ValueError as err:
            fail(f"--filter-file: {one_line(str(err))}")
    return out


def build_where(
    filter_json: Optional[str],
    include: Sequence[Sequence[str]] = (),
    exclude: Sequence[Sequence[str]] = (),
    tz_offset_seconds: int = 0,
    filter_files: Sequence[str] = (),
    dates: Any = None,
) -> Optional[Any]:
    """The filter tree of --filter, --include, --exclude and --filter-file
    (None: all events). `dates`: the capture's days for Time of Day rules
    (see rules.capture_dates), or a callable giving them."""
    where = None
    if filter_json is not None:
        # Before 3.12 the JSON decoder counts its nesting against the
        # interpreter's recursion limit, on top of the frames of the command
        # itself: room for every level the reader accepts.
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(max(limit, 2 * MAX_FILTER_DEPTH + 500))
        try:
            where = json.loads(filter_json)
        except json.JSONDecodeError as err:
            fail(f"--filter is not valid JSON: {err}")
        except RecursionError:
            fail(f"bad filter: {_TOO_DEEP}")
        finally:
            sys.setrecursionlimit(limit)
        if not isinstance(where, (dict, list)):
            fail("--filter must be a JSON object or array (a filter tree), "
                 "for example '[\"process_name\", \"regex\", \"^cmd\\\\.exe$\"]'")
    if where is not None:
        if _tree_depth(where) > MAX_FILTER_DEPTH + 1:  # the leaf's own list is a level here
            fail(f"bad filter: {_TOO_DEEP}")
        where = _exact_times(where, tz_offset_seconds)
    files = load_filter_files(filter_files)
    try:
        return rules.build_filter(include, exclude, where, tz_offset_seconds=tz_offset_seconds,
                                  filter_files=files, dates=dates)
    except (ValueError, TypeError) as err:
        fail(f"bad rule: {one_line(str(err))}")


# -- fields ----------------------------------------------------------------------

# Columns the exporters and the Arrow read make beyond the reader's fields.
WRITER_FIELDS = ("detail_text", "time_of_day")

def parse_fields(values: Sequence[str]) -> list[str]:
    """Field names from repeated and comma-separated --fields values."""
    names = [name.strip() for value in values for name in value.split(",")]
    return [name for name in names if name]


def check_fields(log: Log, fields: Sequence[str], extra: Sequence[str] = ()) -> list[str]:
    """`fields` if the reader knows every one (or it is in `extra`, names a
    writer adds itself); UserError naming the first unknown one."""
    # The named stack is made beside the reader's fields, by every read.
    known_extra = {name.lower() for name in extra} | {analysis.STACK_FIELD}
    for name in fields:
        if name.lower() in known_extra:
            continue
        try:
            # The reader checks names only when it has an event to read.
            if log.event_count:
                log.core.read_events_batch([0], [name], 0)
                continue
        except ValueError as err:
            fail(f"bad field {name!r}: {one_line(str(err))}")
        except RuntimeError:
            pass  # event 0 unreadable: fall back to the vocabulary
        try:
            rules.canonical_field(name)
        except ValueError as err:
            fail(f"bad field {name!r}: {one_line(str(err))}")
    return list(fields)


# -- progress --------------------------------------------------------------------

def stderr_is_terminal() -> bool:
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def stdout_is_terminal() -> bool:
    try:
        return sys.stdout.isatty()
    except (AttributeError, ValueError):
        return False


@contextlib.contextmanager
def progress(description: str, total: Optional[int] = None, quiet: bool = False) -> Iterator[ProgressCallback]:
    """A progress bar on stderr while the block runs, only when stderr is a
    terminal and not `quiet`; yields `tick(done, total)` (drawing nothing otherwise).
    With no total the bar runs as a spinner until the block ends. A tick
    raises KeyboardInterrupt if a Ctrl-C came and was lost on the way, so
    that long work stops at its next step even then."""
    if quiet or not stderr_is_terminal():
        yield lambda done, total=0: raise_if_interrupted()
        return
    from rich.console import Console
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, SpinnerColumn, TextColumn, \
        TimeElapsedColumn, TimeRemainingColumn

    bar = Progress(SpinnerColumn(), TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(),
                   TimeElapsedColumn(), TimeRemainingColumn(), console=Console(stderr=True), transient=True,
                   # rich would otherwise catch stdout and print the rows above the bar, on stderr
                   redirect_stdout=False, redirect_stderr=False)
    with bar:
        task = bar.add_task(description, total=total)

        def tick(done: int, total: int = 0) -> None:
            raise_if_interrupted()
            bar.update(task, completed=done, total=total or None)

        yield tick


# -- the session of one command over one log --------------------------------------

class Session:
    """One subcommand's view of its log: the open `log`, the zone's offset,
    the checked filter tree `where` (None: every event), `quiet`."""

    def __init__(self, log: Log, where: Optional[Any], quiet: bool) -> None:
        self.log = log
        self.where = where
        self.quiet = quiet

    @property
    def tz_offset_seconds(self) -> int:
        return self.log.tz_offset_seconds

    def progress(self, description: str, total: Optional[int] = None) -> "contextlib.AbstractContextManager[ProgressCallback]":
        return progress(description, total, self.quiet)

    def indices(self, description: str = "Filtering") -> Optional[list[int]]:
        """The indices of the selected events, or None when every event is
        selected (so that callers can stream without a list of millions)."""
        if self.where is None:
            return None
        with self.progress(description):
            return self.log.filter(self.where)

    def selected_count(self, indices: Optional[list[int]]) -> int:
        return self.log.event_count if indices is None else len(indices)

    def format_time(self, value: Any) -> str:
        return times.format_time(value, self.tz_offset_seconds)


def log_argument(f: Callable) -> Callable:
    return click.argument("log", metavar="LOG", type=click.Path(dir_okay=True, path_type=str))(f)


def tz_option(f: Callable) -> Callable:
    return click.option("--tz", "tz", default="UTC", show_default=True, envvar="QUARVEX_TZ",
                        metavar="ZONE", help=times.TZ_HELP + "; also from $QUARVEX_TZ.")(f)


def recover_option(f: Callable) -> Callable:
    return click.option("--recover", is_flag=True,
                        help="open a capture that was cut short or whose tables are damaged, finding its "
                             "events by walking the records.")(f)


def quiet_option(f: Callable) -> Callable:
    return click.option("-q", "--quiet", is_flag=True, help="no progress bar on stderr.")(f)


def filter_options(f: Callable) -> Callable:
    f = click.option("--filter-file", "filter_files", multiple=True, metavar="FILE",
                     help="the rules of a filter saved by the capturing tool (.PMF, or a .PMC's filter), "
                          "or a preset: 'default' (its default exclusions; `quarvex rules show default`). "
                          "Repeatable; combines with --include/--exclude.")(f)
    f = click.option("--exclude", "exclude", nargs=3, multiple=True, metavar="FIELD RELATION VALUE",
                     help="drop events that match this rule (repeatable; any match drops).")(f)
    f = click.option("--include", "include", nargs=3, multiple=True, metavar="FIELD RELATION VALUE",
                     help="keep events that match this rule (repeatable: rules on one field are "
                          "alternatives, rules on different fields must all hold). Relations: "
                          + ", ".join(f"'{r}'" for r in rules.RELATIONS) + "; case-insensitive.")(f)
    f = click.option("--filter", "filter_json", metavar="JSON",
                     help="a filter tree in JSON, e.g. '{\"AND\": [[\"pid\", \"==\", 4], "
                          "[\"path\", \"regex\", \"\\\\\\\\Run$\"]]}'.")(f)
    return f


def fields_option(default: Sequence[str] = DEFAULT_FIELDS, help: str = "") -> Callable[[Callable], Callable]:
    def decorate(f: Callable) -> Callable:
        return click.option("--fields", "fields", multiple=True, metavar="A,B,...",
                            default=(",".join(default),), show_default=True, callback=_fields_callback,
                            help=help or "fields to show, comma-separated (repeatable).")(f)
    return decorate


def _fields_callback(ctx: click.Context, param: click.Parameter, value: Sequence[str]) -> list[str]:
    fields = parse_fields(value)
    if not fields:
        raise click.BadParameter("name at least one field", ctx=ctx, param=param)
    return fields


def limit_option(f: Callable) -> Callable:
    return click.option("-n", "--limit", type=click.IntRange(min=0), default=None, metavar="N",
                        help="at most N events.")(f)


def format_option(choices: Sequence[str], default: Optional[str] = None, help: str = "") -> Callable[[Callable], Callable]:
    def decorate(f: Callable) -> Callable:
        return click.option("-f", "--format", "fmt", type=click.Choice(list(choices), case_sensitive=False),
                            default=default, help=help or "output format.")(f)
    return decorate


def log_command(filters: bool = True) -> Callable[[Callable], Callable]:
    """Decorator for a subcommand over one log: adds LOG, --tz, --quiet,
    --recover and (unless filters=False) --filter/--include/--exclude/--filter-file, opens the log,
    builds and checks the filter, and calls the command with a `Session` as
    its first argument in place of those options. Closes the log after."""

    def decorate(f: Callable) -> Callable:
        @functools.wraps(f)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            path = kwargs.pop("log")
            tz = kwargs.pop("tz")
            quiet = kwargs.pop("quiet")
            recover = kwargs.pop("recover")
            filter_json = kwargs.pop("filter_json", None)
            include = kwargs.pop("include", ())
            exclude = kwargs.pop("exclude", ())
            filter_files = kwargs.pop("filter_files", ())
            no_index = kwargs.pop("no_index", False)
            log = open_log(path, tz, recover)
            log.use_index = not no_index
            try:
                where = None
                if filters:
                    where = build_where(filter_json, include, exclude, log.tz_offset_seconds, filter_files,
                                        dates=lambda: rules.capture_dates(log))
                    check_filter(log, where)
                return f(Session(log, where, quiet), *args, **kwargs)
            finally:
                log.close()

        wrapper = recover_option(quiet_option(tz_option(wrapper)))
        if filters:
            wrapper = filter_options(wrapper)
            wrapper = click.option("--no-index", "no_index", is_flag=True,
                                   help="scan the capture even when a fresh index of it is there "
                                        "(`quarvex index`).")(wrapper)
        return log_argument(wrapper)

    return decorate


# -- rows to stdout --------------------------------------------------------------

ROW_FORMATS = ("table", "csv", "jsonl")
# Short columns that read badly when folded.
_NO_WRAP_COLUMNS = frozenset({"event_index", "timestamp", "start_time", "end_time", "pid", "parent_pid", "tid"})


def default_row_format() -> str:
    """A table for a person at a terminal, JSON lines for a program."""
    return "table" if stdout_is_terminal() else "jsonl"


def cell_text(value: Any) -> str:
    """A value as one table or CSV cell: details as "Key: value, ...",
    stack traces as hexadecimal addresses, nothing for None."""
    if value is None:
        return ""
    if isinstance(value, dict):
        return ", ".join(f"{k}: {v}" for k, v in value.items())
    if isinstance(value, (list, tuple)):
        if all(isinstance(v, int) for v in value):
            return " ".join(hex(v) for v in value)
        # Named frames, separated as the CSV exports separate them.
        return " | ".join(str(v) for v in value)
    return str(value)


def _json_default(value: Any) -> Any:
    if hasattr(value, "isoformat"):
        return value.isoformat()
    if hasattr(value, "total_seconds"):
        return value.total_seconds()
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    return str(value)


_UNBOUNDED_WIDTH = 1 << 20


def emit_rows(rows: Iterable[dict], columns: Sequence[str], fmt: str, title: Optional[str] = None) -> int:
    """Write `rows` (dicts, keyed by `columns`) to stdout as a rich table, CSV
    with a header, or JSON lines; returns the number of rows."""
    import csv

    out = sys.stdout
    count = 0
    if fmt == "table":
        from rich.console import Console
        from rich.table import Table
        from rich.text import Text

        table = Table(title=title, show_lines=False, header_style="bold", expand=False)
        for name in columns:
            table.add_column(name, overflow="fold", no_wrap=name in _NO_WRAP_COLUMNS)
        for row in rows:
            # Text, not markup: paths and details hold brackets of their own.
            table.add_row(*(Text(cell_text(row.get(name))) for name in columns))
            count += 1
        console = Console(soft_wrap=False)
        if not console.is_terminal and "COLUMNS" not in os.environ:
            # Piped or redirected, no screen to fit: each row stays on one
            # line at the table's natural width, so grep and less see whole rows.
            console = Console(soft_wrap=False, width=_UNBOUNDED_WIDTH)
        console.print(table)
        return count
    if fmt == "csv":
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(columns)
        for row in rows:
            writer.writerow([json.dumps(v, ensure_ascii=False) if isinstance(v, (dict, list)) else
                             "" if v is None else v for v in (row.get(name) for name in columns)])
            count += 1
        return count
    if fmt == "jsonl":
        dumps = json.JSONEncoder(ensure_ascii=False, default=_json_default).encode
        for row in rows:
            out.write(dumps({name: row.get(name) for name in columns}) + "\n")
            count += 1
        return count
    raise ValueError(f"unknown row format {fmt!r}")

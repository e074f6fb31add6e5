"""Opening what an attacker or a careless caller hands over: tables whose
counts promise more than the file holds, files that are not files, and
paths of every accepted kind and of the refused ones."""

import os
import pathlib
import struct
import subprocess
import sys
import textwrap

import pytest

from quarvex_reader import QuarvexReaderCore, open_log
from quarvex_reader.testing import PmlLog, filetime


def small_log(n_events=2):
    log = PmlLog()
    log.add_process(pid=100, process_name="app.exe")
    for i in range(n_events):
        log.add_event(process_index=0, tid=7, event_class=3, operation=20, timestamp=filetime(1_700_000_000 + i))
    return log


def with_tables(process_table=None, strings_table=None):
    """A small log whose process and/or strings table is replaced by raw
    bytes (laid out anew at the end of the file, in the reader's order)."""
    built = small_log().build()
    data = built.data
    old_proc = bytes(data[slice(*_span(built, "process"))])
    old_strings = bytes(data[slice(*_span(built, "strings"))])
    proc_at = len(data)
    built.append(process_table if process_table is not None else old_proc)
    strings_at = len(built.data)
    built.append(strings_table if strings_table is not None else old_strings)
    icons_at = len(built.data)
    built.append(b"\0" * 4)
    built.set_header("process_table_offset", proc_at)
    built.set_header("strings_table_offset", strings_at)
    built.set_header("icon_table_offset", icons_at)
    return built


def _span(built, name):
    start, length = built.region(name)
    return start, start + length


def overlapping_process_records(n_records):
    """n records that overlap 4 bytes apart over a run of distinct numbers:
    each reads as another process (its index is one number of the run) that
    claims tens of thousands of modules (its count is a later number)."""
    data_at = 4 + 8 * n_records
    run = struct.pack(f"<{n_records + 40}I", *range(50_000, 50_000 + n_records + 40))
    return (struct.pack("<I", n_records) + struct.pack(f"<{n_records}I", *range(n_records))
            + struct.pack(f"<{n_records}I", *(data_at + 4 * i for i in range(n_records))) + run)


def strings_naming_one_long_entry(n_entries, chars):
    """n entries whose positions all name the same long string."""
    at = 4 + 4 * n_entries
    text = ("A" * chars).encode("utf-16-le")
    return (struct.pack("<I", n_entries) + struct.pack("<I", at) * n_entries
            + struct.pack("<I", len(text)) + text)


def peak_memory_of_open(path):
    """(peak RSS growth in MiB, process count) of opening path in a fresh
    interpreter, so that nothing else this suite did counts."""
    code = textwrap.dedent("""
        import resource, sys
        from quarvex_reader import QuarvexReaderCore
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        r = QuarvexReaderCore(sys.argv[1])
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print((after - before) // 1024, len(r.processes(0)))
    """)
    out = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    grown, processes = out.stdout.split()
    return int(grown), int(processes)


@pytest.mark.parametrize("built, processes", [
    # Each of 2,000 overlapping records claims about 50,000 modules: taken at
    # their word, about 15 GB of module records from a 30 KB file.
    pytest.param(with_tables(process_table=overlapping_process_records(2000)), 2000, id="module-counts"),
    # 20,000 positions naming one 200,000-character entry: 4 GB of copies.
    pytest.param(with_tables(strings_table=strings_naming_one_long_entry(20_000, 200_000)), 1, id="string-copies"),
])
def test_counts_cannot_promise_more_than_the_file_holds(write_log, built, processes):
    path = write_log(built)
    grown_mib, opened_processes = peak_memory_of_open(path)
    assert opened_processes == processes
    # A small multiple of the file (well under 1 MB here) plus a fixed amount.
    assert grown_mib < 64, f"opening a {os.path.getsize(path)}-byte file took {grown_mib} MiB"


def test_module_lists_of_a_sound_table_are_all_kept(write_log):
    # The bound only ever cuts what the bytes could not hold.
    from quarvex_reader.testing import Module
    log = PmlLog()
    for p in range(5):
        log.add_process(pid=p, modules=[Module(base_address=0x1000 * k, path=f"m{p}_{k}.dll") for k in range(40)])
    r = QuarvexReaderCore(write_log(log))
    for p in range(5):
        assert [m["path"] for m in r.process_modules(p)] == [f"m{p}_{k}.dll" for k in range(40)]


def _open_in_subprocess(path, timeout=20):
    """The message of opening path, from another interpreter: a reader that
    blocks in open() holds the interpreter lock, so it could not be timed
    out from a thread of this one."""
    code = ("import sys\nfrom quarvex_reader import QuarvexReaderCore\n"
            "try:\n    QuarvexReaderCore(sys.argv[1])\nexcept RuntimeError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_a_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    fifo = tmp_path / "capture.pml"
    os.mkfifo(fifo)
    assert _open_in_subprocess(str(fifo)) == f"Cannot open file: {fifo} (a FIFO, not a regular file)"


@pytest.mark.parametrize("device, kind", [("/dev/null", "a character device"), ("/dev/zero", "a character device")])
def test_devices_are_refused(device, kind):
    if not os.path.exists(device):
        pytest.skip(f"no {device} here")
    with pytest.raises(RuntimeError, match=f"^Cannot open file: {device} \\({kind}, not a regular file\\)$"):
        QuarvexReaderCore(device)


def test_log_refuses_a_fifo_too(tmp_path):
    fifo = tmp_path / "capture.pml"
    os.mkfifo(fifo)
    code = ("import sys\nfrom quarvex_reader import open_log\n"
            "try:\n    open_log(sys.argv[1])\nexcept RuntimeError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code, str(fifo)], capture_output=True, text=True, timeout=20)
    assert out.stdout.strip() == f"Cannot open file: {fifo} (a FIFO, not a regular file)", out.stderr


@pytest.mark.parametrize("make_path", [
    lambda p: p + "\0x",
    lambda p: (p + "\0").encode(),
    lambda p: pathlib.Path(p + "\0"),
])
@pytest.mark.parametrize("opener", [QuarvexReaderCore, open_log])
def test_a_path_with_an_embedded_nul_is_refused(write_log, make_path, opener):
    # Cut at the NUL it would name the valid log in front of it.
    path = write_log(small_log())
    with pytest.raises(ValueError, match="embedded null"):
        opener(make_path(path))


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("make_path", [
    str,
    pathlib.Path,
    lambda p: p.encode(),
    lambda p: bytearray(p.encode()),
    FsPath,
    lambda p: FsPath(p.encode()),
], ids=["str", "pathlib", "bytes", "bytearray", "PathLike-str", "PathLike-bytes"])
def test_every_kind_of_path_opens_the_core(write_log, make_path):
    path = write_log(small_log(2))
    assert QuarvexReaderCore(make_path(path)).event_count == 2


def test_undecodable_file_names_open_through_surrogate_escapes(tmp_path):
    # As os.fsencode: the str form of an undecodable name opens that file.
    raw = os.fsencode(str(tmp_path)) + b"/caf\xe9.pml"
    small_log(3).write(raw.decode("utf-8", "surrogateescape"))
    assert QuarvexReaderCore(raw).event_count == 3
    assert QuarvexReaderCore(raw.decode("utf-8", "surrogateescape")).event_count == 3


@pytest.mark.parametrize("bad, error, named", [
    (b"x\xff\xfe.pml", RuntimeError, "Cannot open file: "),  # missing, with undecodable bytes
    ("bad\ud800.pml", ValueError, "file_path"),               # a surrogate no byte stands for
    (FsPath(3), TypeError, "file_path"),
    (3, TypeError, "file_path"),
])
def test_refused_paths_say_why(tmp_path, bad, error, named):
    with pytest.raises(error, match=named) as e:
        QuarvexReaderCore(bad)
    if isinstance(bad, bytes):
        # The undecodable bytes are escaped, never a UnicodeDecodeError about the message.
        assert str(e.value) == "Cannot open file: x\\xff\\xfe.pml"


def test_field_names_with_undecodable_bytes_are_named_in_the_error(write_log):
    r = QuarvexReaderCore(write_log(small_log()))
    with pytest.raises(ValueError) as e:
        r.read_events_batch([0], [b"pid\xff"], 0)
    assert str(e.value) == "Unknown field: 'pid\\xff'"


@pytest.mark.parametrize("call, error, named", [
    (lambda path: open_log(path, tz_offset_seconds=2**31), ValueError, "tz_offset_seconds"),
    (lambda path: open_log(path, tz_offset_seconds=-(2**31) - 1), ValueError, "tz_offset_seconds"),
    (lambda path: open_log(path).filter(None, num_threads=2**31), ValueError, "num_threads"),
    (lambda path: open_log(path).filter(None, num_threads=1.5), TypeError, "num_threads"),
    (lambda path: open_log(path).read([2**63]), ValueError, "indices"),
    (lambda path: open_log(path).read([None]), TypeError, "indices"),
    (lambda path: open_log(path).read([0], [b"\xff"]), TypeError, "fields"),
])
def test_log_arguments_out_of_range_are_named(write_log, call, error, named):
    # Found by fuzzing the Python surface: a 32-bit overflow reached the
    # caller as the binding library's "incompatible function arguments".
    path = write_log(small_log())
    with pytest.raises(error, match=named):
        call(path)


def test_log_arguments_at_the_edge_of_the_range_work(write_log):
    path = write_log(small_log(2))
    with open_log(path, tz_offset_seconds=2**31 - 1) as log:
        assert log.filter(None, num_threads=2**31 - 1) == [0, 1]

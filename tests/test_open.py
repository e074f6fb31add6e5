"""Opening a log: the class surface, refused files, closing."""

import struct
import threading

import pytest

from quarvex_reader import QuarvexReaderCore, open_log
from quarvex_reader.testing import Event, PmlLog, filetime


def small_log(n_events=3, **kw):
    log = PmlLog(**kw)
    log.add_process(pid=100, process_name="app.exe")
    for i in range(n_events):
        log.add_event(process_index=0, tid=7, event_class=3, operation=20, timestamp=filetime(1_700_000_000 + i))
    return log


def test_event_count_close_and_closed_answers(write_log):
    r = QuarvexReaderCore(write_log(small_log(3)))
    assert r.event_count == 3
    with pytest.raises(TypeError):
        r.event_count()  # a property, not a method
    r.close()
    assert r.event_count == 0
    assert r.system_details() == {}
    r.close()  # harmless a second time


def test_module_surface():
    import quarvex_reader._zelkor as z

    # The reader class and the module functions of the binding's groups.
    assert {n for n in dir(z) if not n.startswith("__")} == {
        "QuarvexReaderCore", "CancelToken", "Cancelled", "filter_events", "read_events_lenient",
        "ColumnStream", "read_columns",
        "count_events", "summarize", "SummaryStream", "summary_stream", "symbolize", "stack_texts", "open_recovered", "recovery_report",
        "CaptureChanged", "BufferGuard", "check_unchanged", "damaged_events", "damaged_indices", "report",
        "compare_items", "filter_events_array",
        "CaptureIndex", "IndexDamaged", "build_index", "capture_hash", "open_index", "index_filter", "index_count",
        "index_arrow_stream",
    }
    assert "PML" in z.__doc__


def test_instances_take_no_attributes(write_log):
    r = QuarvexReaderCore(write_log(small_log(1)))
    assert not hasattr(r, "__dict__")
    with pytest.raises(AttributeError):
        r.anything = 1


def test_path_may_be_bytes_and_context_managers_close(write_log, tmp_path):
    path = write_log(small_log(2))
    assert QuarvexReaderCore(path.encode()).event_count == 2
    with open_log(tmp_path / path.rsplit("/", 1)[1]) as log:
        assert len(log) == 2
    assert log.closed
    # The native class keeps exactly its own members; the Log layer is the context manager.
    assert not hasattr(QuarvexReaderCore, "__enter__")


@pytest.mark.parametrize("bad", [1.5, 3, None, ["a.pml"]])
def test_constructor_argument_types(bad):
    with pytest.raises(TypeError):
        QuarvexReaderCore(bad)


def test_lone_surrogate_path_is_refused():
    with pytest.raises(ValueError, match="file_path"):
        QuarvexReaderCore("bad\ud800.pml")


def test_missing_file_names_the_path(tmp_path):
    path = str(tmp_path / "nope.pml")
    with pytest.raises(RuntimeError) as e:
        QuarvexReaderCore(path)
    assert str(e.value) == "Cannot open file: " + path


def test_empty_file_is_refused_before_the_size_check(tmp_path):
    path = tmp_path / "empty.pml"
    path.write_bytes(b"")
    with pytest.raises(RuntimeError) as e:
        QuarvexReaderCore(str(path))
    assert str(e.value) == "File is empty: " + str(path)


def test_directory_is_refused_as_not_a_regular_file(tmp_path):
    with pytest.raises(RuntimeError) as e:
        QuarvexReaderCore(str(tmp_path))
    assert str(e.value) == "Cannot open file: " + str(tmp_path) + " (a directory, not a regular file)"


NOT_CLEAN = "PML was not closed cleanly during capture and is corrupt."
CORRUPT = "PML is corrupt and cannot be opened."


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda b: b.truncate(935), "File too small to contain a valid PML header."),
        (lambda b: b.set_header("signature", 0x5F4C4D51), "Not a Process Monitor backing file (signature missing)."),
        (lambda b: b.set_header("version", 8), "PML version 8 is not supported (only v9)."),
        (lambda b: b.set_header("version", 0xFFFFFFFF), "PML version 4294967295 is not supported (only v9)."),
        # the five table offsets are tested before the host-table offset
        (lambda b: b.set_header("events_offset", 0).set_header("hosts_and_ports_tables_offset", 0), NOT_CLEAN),
        (lambda b: b.set_header("events_offsets_array_offset", 0), NOT_CLEAN),
        (lambda b: b.set_header("process_table_offset", 0), NOT_CLEAN),
        (lambda b: b.set_header("strings_table_offset", 0), NOT_CLEAN),
        (lambda b: b.set_header("icon_table_offset", 0), NOT_CLEAN),
        (lambda b: b.set_header("hosts_and_ports_tables_offset", 0), CORRUPT),
        (lambda b: b.set_header("header_size", 937), CORRUPT),
        # signature wins over version, version over the offsets
        (lambda b: b.set_header("signature", 0).set_header("version", 8), "Not a Process Monitor backing file (signature missing)."),
        (lambda b: b.set_header("version", 10).set_header("events_offset", 0), "PML version 10 is not supported (only v9)."),
        (lambda b: b.set_header("number_of_events", 1000), "Event offsets array extends beyond file."),
        (lambda b: b.set_header("events_offsets_array_offset", 2**63 + 5), "Event offsets array extends beyond file."),
        (lambda b: b.set_header("events_offsets_array_offset", 2**64 - 1), "Event offsets array extends beyond file."),
        (lambda b: b.set_header("number_of_events", 0xFFFFFFFF), "Event offsets array extends beyond file."),
        # strings table is checked before the process table
        (lambda b: b.set_header("icon_table_offset", b.region("strings")[0] + 4), "Invalid strings table region."),
        (lambda b: b.set_header("icon_table_offset", len(b.data) + 1), "Invalid strings table region."),
        (lambda b: b.set_header("strings_table_offset", 2**63).set_header("process_table_offset", 2**63),
         "Invalid strings table region."),
        (lambda b: b.set_header("process_table_offset", b.region("strings")[0] - 4), "Invalid process table region."),
        (lambda b: b.set_header("process_table_offset", 2**63 + 1), "Invalid process table region."),
        (lambda b: b.replace_region("process", struct.pack("<I", 1_000_001)), "Corrupt PML: process count too large"),
    ],
)
def test_malformed_files_are_refused_with_their_message(write_log, damage, message):
    built = small_log(2).build()
    damage(built)
    with pytest.raises(RuntimeError) as e:
        QuarvexReaderCore(write_log(built))
    assert str(e.value) == message


def test_offsets_array_may_end_exactly_at_the_end_of_the_file(write_log):
    log = small_log(0)
    built = log.build()
    built.set_header("events_offsets_array_offset", len(built.data))
    assert QuarvexReaderCore(write_log(built)).event_count == 0


def test_process_count_limit_is_inclusive(write_log):
    built = small_log(1).build()
    # a count of exactly one million is accepted (its positions lie past the region)
    built.replace_region("process", struct.pack("<I", 1_000_000))
    assert QuarvexReaderCore(write_log(built)).event_count == 1


def test_refused_files_release_their_descriptor(write_log):
    import os

    built = small_log(1).build()
    built.set_header("header_size", 1)
    path = write_log(built)
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(50):
        with pytest.raises(RuntimeError):
            QuarvexReaderCore(path)
    assert len(os.listdir("/proc/self/fd")) == before


def test_32_and_64_bit_captures_open(write_log):
    for is_64bit in (False, True):
        r = QuarvexReaderCore(write_log(small_log(4, is_64bit=is_64bit)))
        assert r.event_count == 4
        assert r.system_details()["System Type"] == ("64-bit" if is_64bit else "32-bit")


def test_concurrent_readers_on_one_file(write_log):
    path = write_log(small_log(5))
    counts = []

    def run():
        for _ in range(20):
            with open_log(path) as log:
                counts.append(log.event_count)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert counts == [5] * 80

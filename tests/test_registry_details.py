"""Detail objects of registry events, read back through read_events_batch."""

import struct

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import PmlLog
from quarvex_reader.testing.registry import (
    KEY_BASIC, KEY_CACHED, KEY_FLAGS, KEY_FULL, KEY_HANDLE_TAGS, KEY_NAME, KEY_NODE, KEY_READ,
    KEY_ALL_ACCESS, KEY_SET_HANDLE_TAGS, KEY_TRUST, KEY_VIRTUALIZATION, KEY_WOW64_FLAGS, KEY_WRITE_TIME,
    MAXIMUM_ALLOWED, OPERATIONS, REG_BINARY, REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_EXPAND_SZ, REG_MULTI_SZ,
    REG_NONE, REG_QWORD, REG_SZ, VALUE_BASIC, VALUE_FULL, VALUE_PARTIAL,
    create_key, enum_key, enum_value, key_basic_info, key_cached_info, key_full_info, key_name_info,
    key_node_info, key_word_info, load_key, move_extra_to_file_end, open_key, query_key, query_value,
    registry_event, rename_key, set_info_key, set_value, value_full_info, value_partial_info,
)


def read_details(write_log, *events, damage=None):
    log = PmlLog()
    log.add_process(pid=4)
    for fields in events:
        log.add_event(process_index=0, **fields)
    built = log.build()
    if damage is not None:
        damage(built)
    reader = QuarvexReaderCore(write_log(built))
    rows = reader.read_events_batch(list(range(len(events))), ["detail"], 0)
    return [row["detail"] for row in rows]


def check(write_log, event, expected):
    (detail,) = read_details(write_log, event)
    assert list(detail.items()) == list(expected.items())


def cases(*rows):
    return pytest.mark.parametrize("event, expected", [pytest.param(e, x, id=i) for i, e, x in rows])


@cases(
    ("maximum-allowed-shows-granted", open_key(MAXIMUM_ALLOWED, granted=KEY_READ, disposition=2),
     {"Desired Access": "Maximum Allowed", "Granted Access": "Read", "Disposition": "REG_OPENED_EXISTING_KEY"}),
    ("granted-equal-to-desired", open_key(MAXIMUM_ALLOWED, granted=MAXIMUM_ALLOWED, disposition=1),
     {"Desired Access": "Maximum Allowed", "Disposition": "REG_CREATED_NEW_KEY"}),
    ("granted-only-for-maximum-allowed", open_key(KEY_READ, granted=KEY_ALL_ACCESS, disposition=2),
     {"Desired Access": "Read", "Disposition": "REG_OPENED_EXISTING_KEY"}),
    ("granted-generic-read-widened", open_key(MAXIMUM_ALLOWED, granted=0x80000000, disposition=2),
     {"Desired Access": "Maximum Allowed", "Granted Access": "Read", "Disposition": "REG_OPENED_EXISTING_KEY"}),
    ("generic-read-widened", create_key(0x80000000, disposition=1),
     {"Desired Access": "Read", "Disposition": "REG_CREATED_NEW_KEY"}),
    ("generic-write-and-execute-widened", open_key(0x60000000), {"Desired Access": "Read/Write"}),
    ("generic-all-widened", open_key(0x10000100), {"Desired Access": "All Access, WOW64_64Key"}),
    ("no-named-bit", open_key(0x400), {"Desired Access": "None 0x400"}),
    ("eight-bytes-disposition-at-4", open_key(KEY_READ, granted=1, disposition=2),
     {"Desired Access": "Read", "Disposition": "REG_OPENED_EXISTING_KEY"}),
    ("seven-bytes-disposition-at-0", open_key(extra=struct.pack("<I", 1) + b"\xff\xff\xff"),
     {"Desired Access": "Read", "Disposition": "REG_CREATED_NEW_KEY"}),
    ("four-bytes-unnamed-disposition", open_key(disposition=3), {"Desired Access": "Read"}),
    ("three-bytes-no-disposition", open_key(extra=b"\x01\x00\x00"), {"Desired Access": "Read"}),
)
def test_open_and_create_key(write_log, event, expected):
    check(write_log, event, expected)


@cases(
    ("class-without-name", query_key(12, extra=key_full_info(1, 2)), {}),
    ("full-without-extra", query_key(KEY_FULL), {"Query": "Full", "Length": "256"}),
    ("trust-without-extra", query_key(KEY_TRUST), {"Query": "Trust"}),
    ("full-36-bytes", query_key(KEY_FULL, extra=key_full_info(5, 7, size=36)),
     {"Query": "Full", "SubKeys": 5, "Values": 7}),
    ("full-35-bytes", query_key(KEY_FULL, extra=key_full_info(5, 7, size=35)),
     {"Query": "Full", "SubKeys": 5, "Values": 0}),
    ("full-27-bytes", query_key(KEY_FULL, extra=key_full_info(5, 7, size=27)), {"Query": "Full"}),
    ("cached-24-bytes", query_key(KEY_CACHED, extra=key_cached_info(2, 3, size=24)),
     {"Query": "Cached", "SubKeys": 2, "Values": 3}),
    ("cached-20-bytes", query_key(KEY_CACHED, extra=key_cached_info(2, 3, size=20)),
     {"Query": "Cached", "SubKeys": 2, "Values": 0}),
    ("cached-19-bytes", query_key(KEY_CACHED, extra=key_cached_info(2, 3, size=19)), {"Query": "Cached"}),
    ("basic-name", query_key(KEY_BASIC, extra=key_basic_info("Vendor")), {"Query": "Basic", "Name": "Vendor"}),
    ("node-name", query_key(KEY_NODE, extra=key_node_info("Node")), {"Query": "Node", "Name": "Node"}),
    ("name-class-shows-no-name", query_key(KEY_NAME, extra=key_name_info("X")), {"Query": "Name"}),
    ("name-past-the-record", query_key(KEY_BASIC, extra=key_basic_info("Vendor", name_length=14)),
     {"Query": "Basic"}),
    ("odd-name-length", query_key(KEY_BASIC, extra=key_basic_info("Vendor", name_length=5)),
     {"Query": "Basic", "Name": "Ve"}),
    ("flags", query_key(KEY_FLAGS, extra=key_word_info(0x1F)), {"Query": "Flags", "UserFlags": "0x1f"}),
    ("handle-tags-short", query_key(KEY_HANDLE_TAGS, extra=b"\x07\x00"),
     {"Query": "HandleTags", "HandleTags": "0x0"}),
    ("virtualization-with-extra", query_key(KEY_VIRTUALIZATION, extra=key_word_info(1)), {"Query": "Virtualization"}),
    ("enum-name-length-0", enum_key(4, KEY_NAME, extra=key_name_info("")), {"Index": "4"}),
    ("enum-name", enum_key(4, KEY_NAME, extra=key_name_info("Classes")), {"Index": "4", "Name": "Classes"}),
    ("enum-node", enum_key(0, KEY_NODE, extra=key_node_info("N")), {"Index": "0", "Name": "N"}),
    ("enum-without-extra", enum_key(2, KEY_BASIC), {"Index": "2", "Length": "256"}),
    ("enum-full-shows-length", enum_key(7, KEY_FULL, extra=key_full_info(1, 2)), {"Index": "7", "Length": "256"}),
)
def test_query_and_enum_key(write_log, event, expected):
    check(write_log, event, expected)


@cases(
    ("dword", set_value(REG_DWORD, 0x2A), {"Type": "REG_DWORD", "Length": "4", "Data": 42}),
    ("qword", set_value(REG_QWORD, 7), {"Type": "REG_QWORD", "Length": "8", "Data": ""}),
    ("unknown-type", set_value(42, b"abcd"), {"Type": "<Unknown: 42>", "Length": "4"}),
    ("binary", set_value(REG_BINARY, b"\x01\xab"), {"Type": "REG_BINARY", "Length": "2", "Data": "01ab"}),
    ("binary-partly-captured", set_value(REG_BINARY, bytes(range(10)), captured=4),
     {"Type": "REG_BINARY", "Length": "10", "Data": "00010203"}),
    ("binary-cut-by-block", set_value(REG_BINARY, b"\x01\x02", length=6, captured=6),
     {"Type": "REG_BINARY", "Length": "6", "Data": "0102"}),
    ("string-in-extra", set_value(REG_SZ, "hello", in_extra=True), {"Type": "REG_SZ", "Length": "12", "Data": "hello"}),
    ("string-after-path", set_value(REG_EXPAND_SZ, "%TEMP%"),
     {"Type": "REG_EXPAND_SZ", "Length": "14", "Data": "%TEMP%"}),
    ("string-after-ascii-path", set_value(REG_SZ, "v", path="HKCU\\Key", path_ascii=True),
     {"Type": "REG_SZ", "Length": "4", "Data": "v"}),
    ("string-not-fitting", set_value(REG_SZ, "hello", length=100, captured=100), {"Type": "REG_SZ", "Length": "100"}),
    ("multi-string", set_value(REG_MULTI_SZ, ["a", "b"]), {"Type": "REG_MULTI_SZ", "Length": "10", "Data": "a, b"}),
    ("multi-string-empty-slot", set_value(REG_MULTI_SZ, ["a", "", "b"]),
     {"Type": "REG_MULTI_SZ", "Length": "12", "Data": "a, , b"}),
    ("nothing-captured", set_value(REG_SZ, "hello", captured=0), {"Type": "REG_SZ", "Length": "12", "Data": ""}),
    ("empty-value", set_value(REG_SZ, b""), {"Type": "REG_SZ", "Length": "0"}),
    ("none-type", set_value(REG_NONE, b"xy"), {"Type": "REG_NONE", "Length": "2"}),
    ("big-endian-dword", set_value(REG_DWORD_BIG_ENDIAN, b"\0\0\0\1"), {"Type": "REG_DWORD_BIG_ENDIAN", "Length": "4"}),
)
def test_set_value(write_log, event, expected):
    check(write_log, event, expected)


@cases(
    ("query-without-extra", query_value(VALUE_PARTIAL), {"Length": "512"}),
    ("enum-without-extra", enum_value(3, VALUE_FULL), {"Index": "3", "Length": "512"}),
    ("query-short-extra", query_value(VALUE_PARTIAL, extra=bytes(11)), {}),
    ("enum-short-extra", enum_value(3, VALUE_PARTIAL, extra=bytes(11)), {"Index": "3"}),
    ("partial-dword", query_value(VALUE_PARTIAL, extra=value_partial_info(REG_DWORD, 5)),
     {"Type": "REG_DWORD", "Length": "4", "Data": 5}),
    ("enum-partial-string", enum_value(2, VALUE_PARTIAL, extra=value_partial_info(REG_SZ, "x")),
     {"Index": "2", "Type": "REG_SZ", "Length": "4", "Data": "x"}),
    ("enum-basic-type-only", enum_value(2, VALUE_BASIC, extra=value_partial_info(REG_SZ, "x")),
     {"Index": "2", "Type": "REG_SZ"}),
    ("query-basic-reads-data", query_value(VALUE_BASIC, extra=value_partial_info(REG_SZ, "x")),
     {"Type": "REG_SZ", "Length": "4", "Data": "x"}),
    ("long-binary-with-bytes-after", query_value(VALUE_PARTIAL, extra=value_partial_info(REG_BINARY, bytes(200), tail=b"\0")),
     {"Type": "REG_BINARY", "Length": "200", "Data": ""}),
    ("long-binary-ending-the-record", query_value(VALUE_PARTIAL, extra=value_partial_info(REG_BINARY, bytes(200))),
     {"Type": "REG_BINARY", "Length": "200", "Data": "00" * 200}),
    ("long-multi-string-always-shown",
     query_value(VALUE_PARTIAL, extra=value_partial_info(REG_MULTI_SZ, ["a" * 120], tail=b"\0\0")),
     {"Type": "REG_MULTI_SZ", "Length": "244", "Data": "a" * 120}),
    ("unknown-type", query_value(VALUE_PARTIAL, extra=value_partial_info(99, b"zz")),
     {"Type": "<Unknown: 99>", "Length": "2", "Data": ""}),
    ("zero-length", query_value(VALUE_PARTIAL, extra=value_partial_info(REG_SZ, b"")), {"Type": "REG_SZ", "Length": "0"}),
    ("length-past-the-record", query_value(VALUE_PARTIAL, extra=value_partial_info(REG_SZ, "abc", data_length=50)),
     {"Type": "REG_SZ", "Length": "50"}),
)
def test_query_and_enum_value(write_log, event, expected):
    check(write_log, event, expected)


WINDIR = "%windir%"  # 18 bytes with its NUL
A49 = "a" * 49  # 100 bytes with its NUL
HKU_DEFAULT = "HKU\\.DEFAULT\\Environment"


@cases(
    ("enum-string", enum_value(0, VALUE_FULL, extra=value_full_info(REG_SZ, "Path", "C:\\Windows")),
     {"Index": "0", "Name": "Path", "Type": "REG_SZ", "Length": "22", "Data": "C:\\Windows"}),
    ("query-has-no-name", query_value(VALUE_FULL, extra=value_full_info(REG_SZ, "Path", "C:\\Windows")),
     {"Type": "REG_SZ", "Length": "22", "Data": "C:\\Windows"}),
    # 300 bytes that end the record are shown (and crowd out the name);
    # with bytes after them they are not.
    ("long-string-ending-the-record", enum_value(0, VALUE_FULL, extra=value_full_info(REG_SZ, "Val", "x" * 149)),
     {"Index": "0", "Name": "", "Type": "REG_SZ", "Length": "300", "Data": "x" * 149}),
    ("long-string-with-bytes-after",
     enum_value(0, VALUE_FULL, extra=value_full_info(REG_SZ, "Val", "x" * 149, tail=bytes(4))),
     {"Index": "0", "Name": "Val", "Type": "REG_SZ", "Length": "300", "Data": ""}),
    ("small-with-bytes-after", query_value(VALUE_FULL, extra=value_full_info(REG_DWORD, "D", 9, tail=bytes(4))),
     {"Type": "REG_DWORD", "Length": "4", "Data": 9}),
    ("binary-128-with-bytes-after", query_value(VALUE_FULL, extra=value_full_info(REG_BINARY, "B", bytes(128), tail=bytes(4))),
     {"Type": "REG_BINARY", "Length": "128", "Data": "00" * 128}),
    ("binary-129-with-bytes-after", query_value(VALUE_FULL, extra=value_full_info(REG_BINARY, "B", bytes(129), tail=bytes(4))),
     {"Type": "REG_BINARY", "Length": "129", "Data": ""}),
    # Data counted from record offset 24 on: a one-letter name leaves 2 bytes out.
    ("short-name-cuts-data", query_value(VALUE_FULL, extra=value_full_info(REG_BINARY, "B", b"\1\2\3\4")),
     {"Type": "REG_BINARY", "Length": "4", "Data": "0102"}),
    ("zero-length", enum_value(0, VALUE_FULL, extra=value_full_info(REG_SZ, "E", b"")),
     {"Index": "0", "Name": "E", "Type": "REG_SZ", "Length": "0", "Data": ""}),
    ("data-offset-past-the-record", enum_value(0, VALUE_FULL, extra=value_full_info(REG_SZ, "E", "abc", data_offset=500)),
     {"Index": "0", "Name": "E", "Type": "REG_SZ", "Length": "8", "Data": ""}),
    ("record-under-20-bytes", enum_value(0, VALUE_FULL, extra=value_full_info(REG_SZ, "E", "abc")[:19]), {"Index": "0"}),
    ("enum-expand-ff-tail", enum_value(1, VALUE_FULL, extra=value_full_info(REG_EXPAND_SZ, "P", WINDIR, tail=b"\xff\xff")),
     {"Index": "1", "Name": "P", "Type": "REG_EXPAND_SZ", "Length": "18", "Data": ""}),
    ("enum-expand-other-tail", enum_value(1, VALUE_FULL, extra=value_full_info(REG_EXPAND_SZ, "P", WINDIR, tail=b"\xff\x00")),
     {"Index": "1", "Name": "P", "Type": "REG_EXPAND_SZ", "Length": "18", "Data": WINDIR}),
    ("query-expand-ff-tail", query_value(VALUE_FULL, extra=value_full_info(REG_EXPAND_SZ, "P", WINDIR, tail=b"\xff\xff")),
     {"Type": "REG_EXPAND_SZ", "Length": "18", "Data": ""}),
    ("query-expand-three-byte-tail",
     query_value(VALUE_FULL, extra=value_full_info(REG_EXPAND_SZ, "P", WINDIR, tail=b"\xff\xff\xff")),
     {"Type": "REG_EXPAND_SZ", "Length": "18", "Data": WINDIR}),
    ("enum-expand-exact-over-80", enum_value(1, VALUE_FULL, extra=value_full_info(REG_EXPAND_SZ, "P", A49)),
     {"Index": "1", "Name": "P", "Type": "REG_EXPAND_SZ", "Length": "100", "Data": ""}),
    ("query-expand-exact-over-80", query_value(VALUE_FULL, extra=value_full_info(REG_EXPAND_SZ, "P", A49)),
     {"Type": "REG_EXPAND_SZ", "Length": "100", "Data": A49}),
    ("enum-expand-not-exact-under-128",
     enum_value(1, VALUE_FULL, extra=value_full_info(REG_EXPAND_SZ, "P", A49, tail=bytes(4))),
     {"Index": "1", "Name": "P", "Type": "REG_EXPAND_SZ", "Length": "100", "Data": A49}),
    ("enum-expand-under-hku-default",
     enum_value(1, VALUE_FULL, path=HKU_DEFAULT, extra=value_full_info(REG_EXPAND_SZ, "P", A49, tail=bytes(4))),
     {"Index": "1", "Name": "P", "Type": "REG_EXPAND_SZ", "Length": "100", "Data": ""}),
    ("query-expand-long-not-exact",
     query_value(VALUE_FULL, extra=value_full_info(REG_EXPAND_SZ, "P", "a" * 64, tail=bytes(4))),
     {"Type": "REG_EXPAND_SZ", "Length": "130", "Data": ""}),
    ("enum-multi-string-entry-limit",
     enum_value(0, VALUE_FULL, extra=value_full_info(REG_MULTI_SZ, "M", ["a", "x" * 49, "b"])),
     {"Index": "0", "Name": "M", "Type": "REG_MULTI_SZ", "Length": "110", "Data": "a, , b"}),
    ("query-multi-string-no-limit",
     query_value(VALUE_FULL, extra=value_full_info(REG_MULTI_SZ, "M", ["a", "x" * 49, "b"])),
     {"Type": "REG_MULTI_SZ", "Length": "110", "Data": "a, " + "x" * 49 + ", b"}),
    ("enum-multi-string-48-kept", enum_value(0, VALUE_FULL, extra=value_full_info(REG_MULTI_SZ, "M", ["x" * 48])),
     {"Index": "0", "Name": "M", "Type": "REG_MULTI_SZ", "Length": "100", "Data": "x" * 48}),
)
def test_value_full_information(write_log, event, expected):
    check(write_log, event, expected)


@pytest.mark.parametrize(
    "rtype, name, value, shown",
    [
        # 200 - (len("REG_DWORD") + 1 index digit + 1 length digit + 41 + width 10) = 138
        (REG_DWORD, "n" * 138, 5, True),
        (REG_DWORD, "n" * 139, 5, False),
        (REG_MULTI_SZ, "m" * 80, ["v"], True),
        (REG_MULTI_SZ, "m" * 81, ["v"], False),
        (REG_MULTI_SZ, "\u00e9" * 41, ["v"], False),  # 82 bytes of UTF-8 in 41 characters
    ],
    ids=["width-limit", "over-width-limit", "multi-80", "multi-81", "multi-counts-bytes"],
)
def test_enum_value_name_gives_way_to_data(write_log, rtype, name, value, shown):
    (detail,) = read_details(write_log, enum_value(1, VALUE_FULL, extra=value_full_info(rtype, name, value)))
    assert detail["Name"] == (name if shown else "")
    assert "Data" in detail and detail["Data"] != ""


def test_enum_value_name_missing_or_past_the_record(write_log):
    (detail,) = read_details(write_log, enum_value(1, VALUE_FULL, extra=value_full_info(REG_SZ, "Name", "v", name_length=400)))
    assert list(detail.items()) == [("Index", "1"), ("Name", ""), ("Type", "REG_SZ"), ("Length", "4"), ("Data", "v")]


def test_value_data_runs_past_the_record_up_to_the_end_of_the_file(write_log):
    # An unnamed value whose 8 data bytes start at record offset 20; the
    # record's size word declares only 22 bytes.
    record = value_full_info(REG_BINARY, "", bytes(range(1, 9)))
    assert len(record) == 28
    running_on = enum_value(0, VALUE_FULL, extra=record[:22])
    running_on["trailer"] = record[22:]  # the rest follows the event in the file
    at_file_end = enum_value(1, VALUE_FULL, extra=record[:22])

    def cut_at_file_end(built):
        move_extra_to_file_end(built, 1, record[:25], declared_size=22)

    first, second = read_details(write_log, running_on, at_file_end, damage=cut_at_file_end)
    assert first["Data"] == "0102030405060708"
    assert second["Data"] == "0102030405"


@cases(
    ("write-time-raw", set_info_key(KEY_WRITE_TIME, struct.pack("<q", 133_485_408_000_000_000)),
     {"KeySetInformationClass": "KeyWriteTimeInformation", "Length": 8, "LastWriteTime": 133_485_408_000_000_000}),
    ("write-time-negative", set_info_key(KEY_WRITE_TIME, struct.pack("<q", -2)),
     {"KeySetInformationClass": "KeyWriteTimeInformation", "Length": 8, "LastWriteTime": -2}),
    ("write-time-short", set_info_key(KEY_WRITE_TIME, b"\x01\x02\x03\x04"),
     {"KeySetInformationClass": "KeyWriteTimeInformation", "Length": 4, "LastWriteTime": 0}),
    ("wow64-in-extra", set_info_key(KEY_WOW64_FLAGS, struct.pack("<I", 3), in_extra=True),
     {"KeySetInformationClass": "KeyWow64FlagsInformation", "Length": 4, "Wow64Flags": 3}),
    ("handle-tags-short", set_info_key(KEY_SET_HANDLE_TAGS, b"\x05\x00"),
     {"KeySetInformationClass": "KeySetHandleTagsInformation", "Length": 2, "HandleTags": 0}),
    ("unknown-class", set_info_key(7, b"abc"), {"KeySetInformationClass": "<Unknown>", "Length": 3}),
    ("no-data-after-path", set_info_key(KEY_WRITE_TIME, b"", length=8),
     {"KeySetInformationClass": "KeyWriteTimeInformation", "Length": 8}),
    ("length-0", set_info_key(KEY_WOW64_FLAGS, struct.pack("<I", 3), length=0),
     {"KeySetInformationClass": "KeyWow64FlagsInformation", "Length": 0}),
)
def test_set_info_key(write_log, event, expected):
    check(write_log, event, expected)


@cases(
    ("load", load_key("C:\\Users\\u\\NTUSER.DAT"), {"Hive Path": "C:\\Users\\u\\NTUSER.DAT"}),
    ("rename", rename_key("NewName"), {"New Name": "NewName"}),
    ("rename-after-ascii-path", rename_key("New", path="HKCU\\Old", path_ascii=True), {"New Name": "New"}),
    ("ascii-keeps-trailing-nul", rename_key(b"ab\0", ascii=True), {"New Name": "ab\0"}),
    ("count-0", rename_key("abc", count=0), {}),
    ("past-the-block", rename_key("abc", count=10), {}),
)
def test_load_and_rename_key(write_log, event, expected):
    check(write_log, event, expected)


@pytest.mark.parametrize("operation", ["RegCloseKey", "RegDeleteKey", "RegDeleteValue", "RegFlushKey"])
def test_operations_without_details(write_log, operation):
    check(write_log, registry_event(OPERATIONS[operation]), {})

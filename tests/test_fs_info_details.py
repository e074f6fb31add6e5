"""Details of the file-system information queries and sets, security, volume,
directory and control-code operations, read back through read_events_batch."""

import struct

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import PmlLog, filetime, utf16
from quarvex_reader.testing.filesystem import FsOp, fs_detail
from quarvex_reader.testing.fs_info import (
    DirectoryOp, QueryInfo, SetInfo, VolumeQuery, all_info, attribute_info, attribute_tag_info, basic_info,
    device_info, directory_entry, directory_listing, disposition_ex_info, disposition_info, full_size_info, i64,
    internal_info, io_fields, name_info, network_open_info, rename_info, search_filter, size_info, standard_info,
    volume_info,
)

NOV_14_2023 = filetime(1_700_000_000)  # 2023-11-14 22:13:20 UTC
DIRECTORY = FsOp.DIRECTORY_CONTROL


def fs_event(operation, sub_op, *, pvoid=8, path="C:\\dir\\file.txt", io=(), after_path=b"", extra=None,
             ascii=False):
    return fs_detail(operation, path, pvoid=pvoid, sub_op=sub_op, io=io, after_path=after_path, extra=extra,
                     ascii=ascii).event(process_index=0)


@pytest.fixture
def details(write_log):
    """details(events, is_64bit=True, tz=0) -> the detail dicts, in event order."""

    def read(events, is_64bit=True, tz=0):
        log = PmlLog(is_64bit=is_64bit)
        log.add_process(pid=4, process_name="System")
        for ev in events:
            log.add_event(ev)
        reader = QuarvexReaderCore(write_log(log))
        rows = reader.read_events_batch(list(range(len(events))), ["detail"], tz)
        return [row["detail"] for row in rows]

    return read


def ordered(d):
    return list(d.items())


def assert_details(actual, expected):
    assert [ordered(d) for d in actual] == [ordered(d) for d in expected]


# ---------------------------------------------------------- information queries

QUERY_CASES = [
    pytest.param(QueryInfo.BASIC, basic_info(NOV_14_2023, 0, NOV_14_2023 + 10**7, 0, 0x21),
                 {"CreationTime": "11/14/2023 10:13:20 PM", "LastAccessTime": "n/a",
                  "LastWriteTime": "11/14/2023 10:13:21 PM", "ChangeTime": "n/a", "FileAttributes": "RA"},
                 id="basic"),
    pytest.param(QueryInfo.BASIC, basic_info()[:36],
                 {"CreationTime": "n/a", "LastAccessTime": "n/a", "LastWriteTime": "n/a", "ChangeTime": "n/a",
                  "FileAttributes": "n/a"}, id="basic-36-zero-bytes"),
    pytest.param(QueryInfo.BASIC, basic_info()[:35], {}, id="basic-35-bytes"),
    pytest.param(QueryInfo.ALL, all_info(4096, 10, creation=NOV_14_2023, attributes=0x10),
                 {"CreationTime": "11/14/2023 10:13:20 PM", "LastAccessTime": "n/a", "LastWriteTime": "n/a",
                  "ChangeTime": "n/a", "FileAttributes": "D", "AllocationSize": "4096", "EndOfFile": "10"},
                 id="all"),
    pytest.param(QueryInfo.ALL, all_info(4096, 10)[:55], {}, id="all-55-bytes"),
    pytest.param(QueryInfo.STANDARD, standard_info(8192, 5000, 3, delete_pending=True, directory=False),
                 {"AllocationSize": "8192", "EndOfFile": "5000", "NumberOfLinks": "3", "DeletePending": "True",
                  "Directory": "False"}, id="standard"),
    pytest.param(QueryInfo.STANDARD, standard_info(directory=True),
                 {"AllocationSize": "0", "EndOfFile": "0", "NumberOfLinks": "0", "DeletePending": "False",
                  "Directory": "True"}, id="standard-directory"),
    pytest.param(QueryInfo.INTERNAL, internal_info(0x2000000001F3A), {"IndexNumber": "0x2000000001f3a"},
                 id="internal"),
    pytest.param(QueryInfo.NETWORK_OPEN, network_open_info(creation_time=NOV_14_2023, allocation_size=4096,
                                                         end_of_file=100, attributes=0x80),
                 {"CreationTime": "11/14/2023 10:13:20 PM", "LastAccessTime": "n/a", "LastWriteTime": "n/a",
                  "ChangeTime": "n/a", "AllocationSize": "4096", "EndOfFile": "100", "FileAttributes": "N"},
                 id="network-open"),
    pytest.param(QueryInfo.NETWORK_OPEN, network_open_info()[:51], {}, id="network-open-51-bytes"),
    pytest.param(QueryInfo.NAME, name_info("\\Users\\a\\é.txt"), {"Name": "\\Users\\a\\é.txt"}, id="name"),
    pytest.param(QueryInfo.NAME, name_info("\\dir\\name", length=100), {"Name": "\\dir\\name"},
                 id="name-longer-than-the-record"),
    pytest.param(QueryInfo.ATTRIBUTE_TAG, attribute_tag_info(0x420, 0xA000000C),
                 {"Attributes": "ARP", "ReparseTag": "0xa000000c"}, id="attribute-tag"),
    pytest.param(QueryInfo.POSITION, internal_info(1), {}, id="position-has-no-handler"),
]


@pytest.mark.parametrize("sub_op, extra, expected", QUERY_CASES)
def test_information_queries_decode_the_returned_record(details, sub_op, extra, expected):
    assert_details(details([fs_event(FsOp.QUERY_INFORMATION_FILE, sub_op, extra=extra)]), [expected])


def test_query_times_follow_the_time_zone(details):
    events = [fs_event(FsOp.QUERY_INFORMATION_FILE, QueryInfo.BASIC, extra=basic_info(NOV_14_2023, attributes=0x20))]
    east, west = details(events, tz=3600)[0], details(events, tz=-5 * 3600)[0]
    assert east["CreationTime"] == "11/14/2023 11:13:20 PM"
    assert west["CreationTime"] == "11/14/2023 5:13:20 PM"
    assert east["LastAccessTime"] == west["LastAccessTime"] == "n/a"


# ----------------------------------------------------------------- sets


SET_CASES = [
    pytest.param(SetInfo.BASIC, basic_info(attributes=0x1)[:36],
                 {"CreationTime": "12/31/1600 11:00:00 PM", "LastAccessTime": "12/31/1600 11:00:00 PM",
                  "LastWriteTime": "12/31/1600 11:00:00 PM", "ChangeTime": "12/31/1600 11:00:00 PM",
                  "FileAttributes": "R"}, id="basic-zero-times-shown-as-dates"),
    pytest.param(SetInfo.BASIC, basic_info()[:35], {}, id="basic-35-bytes"),
    pytest.param(SetInfo.ALLOCATION, i64(1 << 20), {"AllocationSize": "1048576"}, id="allocation"),
    pytest.param(SetInfo.END_OF_FILE, i64(-2), {"EndOfFile": "-2"}, id="end-of-file-signed"),
    pytest.param(SetInfo.END_OF_FILE, i64(5)[:7], {}, id="end-of-file-7-bytes"),
    pytest.param(SetInfo.DISPOSITION, disposition_info(True), {"Delete": "True"}, id="disposition"),
    pytest.param(SetInfo.DISPOSITION, b"", {"Delete": "False"}, id="disposition-missing"),
    pytest.param(SetInfo.DISPOSITION_EX, disposition_ex_info(0x3), {"Delete": "True"}, id="disposition-ex-3"),
    pytest.param(SetInfo.DISPOSITION_EX, disposition_ex_info(0x2), {"Delete": "False"}, id="disposition-ex-2"),
]


@pytest.mark.parametrize("sub_op, after_path, expected", SET_CASES)
def test_information_sets_decode_the_passed_record(details, sub_op, after_path, expected):
    event = fs_event(FsOp.SET_INFORMATION_FILE, sub_op, after_path=after_path)
    assert_details(details([event], tz=-3600), [expected])


RENAME_CASES = [
    pytest.param("C:\\dir\\old.txt", "new.txt", "C:\\dir\\new.txt", id="relative-takes-the-directory"),
    pytest.param("C:\\dir\\old.txt", "\\??\\C:\\x.txt", "\\??\\C:\\x.txt", id="absolute-unchanged"),
    pytest.param("old.txt", "new.txt", "new.txt", id="path-without-backslash"),
    pytest.param("", "new.txt", "new.txt", id="no-path"),
    pytest.param("C:\\a\\b\\", "c", "C:\\a\\b\\c", id="path-ending-in-backslash"),
    pytest.param("\\Device\\é\\x", "ü.txt", "\\Device\\é\\ü.txt", id="non-ascii"),
]


@pytest.mark.parametrize("pvoid", [4, 8])
@pytest.mark.parametrize("path, new_name, shown", RENAME_CASES)
def test_rename_target_relative_to_the_files_directory(details, pvoid, path, new_name, shown):
    event = fs_event(FsOp.SET_INFORMATION_FILE, SetInfo.RENAME, pvoid=pvoid, path=path,
                     after_path=rename_info(new_name, replace=True, pvoid=pvoid))
    assert_details(details([event], is_64bit=pvoid == 8), [{"ReplaceIfExists": "True", "FileName": shown}])


def test_rename_prefix_from_a_one_byte_path(details):
    event = fs_event(FsOp.SET_INFORMATION_FILE, SetInfo.RENAME, path=b"C:\\logs\\a.log", ascii=True,
                     after_path=rename_info("b.log"))
    assert_details(details([event]), [{"ReplaceIfExists": "False", "FileName": "C:\\logs\\b.log"}])


@pytest.mark.parametrize("sub_op", [SetInfo.RENAME, SetInfo.RENAME_EX, SetInfo.RENAME_EX_BYPASS_ACCESS_CHECK,
                                    SetInfo.LINK])
def test_rename_and_link_share_the_record(details, sub_op):
    event = fs_event(FsOp.SET_INFORMATION_FILE, sub_op, path="C:\\d\\f", after_path=rename_info("g"))
    assert_details(details([event]), [{"ReplaceIfExists": "False", "FileName": "C:\\d\\g"}])


@pytest.mark.parametrize("after_path", [
    pytest.param(rename_info("new.txt", length=0), id="length-0"),
    pytest.param(rename_info("new.txt", length=15), id="name-past-the-block"),
    pytest.param(rename_info("new.txt")[:17], id="length-cut"),
])
def test_rename_without_a_usable_name_shows_only_the_flag(details, after_path):
    event = fs_event(FsOp.SET_INFORMATION_FILE, SetInfo.RENAME, after_path=after_path)
    assert_details(details([event]), [{"ReplaceIfExists": "False"}])


def test_rename_name_length_place_depends_on_the_capture(details):
    # flag, 7 zero bytes, then two length-prefixed absolute names: a 32-bit
    # capture reads the length at +8, a 64-bit one at +16.
    after = b"\x01" + bytes(7) + struct.pack("<I", 4) + utf16("\\a") + struct.pack("<I", 4) + utf16("\\b")
    for is_64bit, name in [(False, "\\a"), (True, "\\b")]:
        event = fs_event(FsOp.SET_INFORMATION_FILE, SetInfo.RENAME, pvoid=8 if is_64bit else 4, after_path=after)
        assert_details(details([event], is_64bit=is_64bit), [{"ReplaceIfExists": "True", "FileName": name}])


# ------------------------------------------------------------------- security


@pytest.mark.parametrize("operation", [FsOp.QUERY_SECURITY_FILE, FsOp.SET_SECURITY_FILE])
@pytest.mark.parametrize("pvoid", [4, 8])
def test_security_information_names(details, operation, pvoid):
    events = [fs_event(operation, 0, pvoid=pvoid, io=io_fields(pvoid, security_information=word))
              for word in (0x7, 0x0, 0x10010)]
    assert_details(details(events, is_64bit=pvoid == 8),
                   [{"Information": "Owner, Group, DACL"}, {}, {"Information": "Label, Unprotected DACL"}])


# -------------------------------------------------------------------- volumes

VOLUME_CASES = [
    pytest.param(VolumeQuery.INFORMATION, volume_info(0, 0x12345678, "DATA", supports_objects=True),
                 {"VolumeCreationTime": "1/1/1601 12:00:00 AM", "VolumeSerialNumber": "1234-5678",
                  "SupportsObjects": "True", "VolumeLabel": "DATA"}, id="information"),
    pytest.param(VolumeQuery.INFORMATION, volume_info(NOV_14_2023, 0xABCD, label_length=10)[:17],
                 {"VolumeCreationTime": "11/14/2023 10:13:20 PM", "VolumeSerialNumber": "0000-ABCD",
                  "SupportsObjects": "False", "VolumeLabel": ""}, id="information-17-bytes"),
    pytest.param(VolumeQuery.INFORMATION, volume_info(label="abcd", label_length=100)[:25],
                 {"VolumeCreationTime": "1/1/1601 12:00:00 AM", "VolumeSerialNumber": "0000-0000",
                  "SupportsObjects": "False", "VolumeLabel": "abc"}, id="information-label-cut"),
    pytest.param(VolumeQuery.INFORMATION, volume_info()[:16], {}, id="information-16-bytes"),
    pytest.param(VolumeQuery.SIZE, size_info(1000, 250, 8, 512),
                 {"TotalAllocationUnits": "1000", "AvailableAllocationUnits": "250",
                  "SectorsPerAllocationUnit": "8", "BytesPerSector": "512"}, id="size"),
    pytest.param(VolumeQuery.SIZE, size_info()[:23], {}, id="size-23-bytes"),
    pytest.param(VolumeQuery.FULL_SIZE, full_size_info(2**40, 7, 9, 8, 4096),
                 {"TotalAllocationUnits": "1099511627776", "CallerAvailableAllocationUnits": "7",
                  "ActualAvailableAllocationUnits": "9", "SectorsPerAllocationUnit": "8",
                  "BytesPerSector": "4096"}, id="full-size"),
    pytest.param(VolumeQuery.FULL_SIZE, full_size_info()[:31], {}, id="full-size-31-bytes"),
    pytest.param(VolumeQuery.DEVICE, device_info(7, 0x11),
                 {"DeviceType": "Disk", "Characteristics": "Removable, Remote"}, id="device"),
    pytest.param(VolumeQuery.DEVICE, device_info(0x50), {"DeviceType": "0x50"}, id="device-unnamed"),
    pytest.param(VolumeQuery.ATTRIBUTE, attribute_info(0x103, 255, "NTFS"),
                 {"FileSystemAttributes": "Case Preserved, Case Sensitive, 0x100",
                  "MaximumComponentNameLength": "255", "FileSystemName": "NTFS"}, id="attributes"),
    pytest.param(VolumeQuery.ATTRIBUTE, attribute_info(0, -1, "FAT", name_length=8),
                 {"FileSystemAttributes": "n/a", "MaximumComponentNameLength": "-1"}, id="attributes-name-cut"),
    pytest.param(VolumeQuery.LABEL, device_info(7), {}, id="label-has-no-handler"),
]


@pytest.mark.parametrize("sub_op, extra, expected", VOLUME_CASES)
def test_volume_queries(details, sub_op, extra, expected):
    assert_details(details([fs_event(FsOp.QUERY_VOLUME_INFORMATION, sub_op, extra=extra)]), [expected])


# ------------------------------------------------------------------ directories


def query_directory(info_class, names=(), *, filter=None, pvoid=8, listing=None):
    return fs_event(DIRECTORY, DirectoryOp.QUERY_DIRECTORY, pvoid=pvoid, io=io_fields(pvoid, info_class=info_class),
                    after_path=b"" if filter is None else search_filter(filter),
                    extra=listing if listing is not None else (directory_listing(info_class, names) or None))


def numbered(names, first=1):
    return {str(first + i): n for i, n in enumerate(names)}


BOTH = "FileBothDirectoryInformation"


def test_listing_numbers_follow_a_shown_filter(details):
    names = [".", "..", "a.txt"]
    assert_details(details([query_directory(3, names, filter="*"), query_directory(3, names)]), [
        {"FileInformationClass": BOTH, "Filter": "*", "2": ".", "3": "..", "4": "a.txt"},
        {"FileInformationClass": BOTH, "1": ".", "2": "..", "3": "a.txt"},
    ])


@pytest.mark.parametrize("info_class, class_name", [
    (1, "FileDirectoryInformation"), (2, "FileFullDirectoryInformation"), (3, BOTH),
    (12, "FileNamesInformation"), (37, "FileIdBothDirectoryInformation"), (38, "FileIdFullDirectoryInformation"),
])
@pytest.mark.parametrize("pvoid", [4, 8])
def test_listing_layout_of_each_class(details, info_class, class_name, pvoid):
    names = ["alpha.dat", "β"]
    got = details([query_directory(info_class, names, pvoid=pvoid)], is_64bit=pvoid == 8)
    assert_details(got, [{"FileInformationClass": class_name, **numbered(names)}])


@pytest.mark.parametrize("names, shown", [
    pytest.param([f"f{i}" for i in range(8)], numbered([f"f{i}" for i in range(6)]), id="eight-show-six"),
    pytest.param(["a", "", "b"], {"1": "a", "3": "b"}, id="empty-name-uses-its-number"),
    pytest.param(["", "", "", "", "", "", "", "g"], {"8": "g"}, id="empty-names-do-not-count-as-shown"),
])
def test_listing_shows_at_most_six_names(details, names, shown):
    assert_details(details([query_directory(12, names)]), [{"FileInformationClass": "FileNamesInformation",
                                                          **shown}])


def test_listing_stops_at_damaged_entries(details):
    two = directory_listing(1, ["a", "b"])
    first_size = struct.unpack_from("<I", two)[0]
    past_end = directory_entry(1, "a", next_offset=0xFFFFFFF0)
    name_past_end = directory_listing(1, ["a"])[:-2]  # the name's bytes are missing
    events = [
        query_directory(1, listing=two[: first_size + 63]),  # second entry's fixed part incomplete
        query_directory(1, listing=past_end),
        query_directory(1, listing=name_past_end),
        query_directory(1, listing=two[: first_size + 7]),  # second entry shorter than its offsets
    ]
    name = "FileDirectoryInformation"
    assert_details(details(events), [
        {"FileInformationClass": name, "1": "a"},
        {"FileInformationClass": name, "1": "a"},
        {"FileInformationClass": name},
        {"FileInformationClass": name, "1": "a"},
    ])


@pytest.mark.parametrize("filter_bytes, shown", [
    pytest.param(search_filter("*.txt"), "*.txt", id="utf16"),
    pytest.param(search_filter("*.log", ascii=True), "*.log", id="ascii"),
    pytest.param(search_filter("ab\0\0", ascii=True), "ab", id="trailing-nuls-dropped"),
    pytest.param(search_filter("abc", count=4), None, id="characters-past-the-block"),
    pytest.param(search_filter(""), None, id="empty"),
    pytest.param(b"\x05", None, id="half-an-info-word"),
])
def test_search_filter(details, filter_bytes, shown):
    event = fs_event(DIRECTORY, DirectoryOp.QUERY_DIRECTORY, io=io_fields(8, info_class=12), after_path=filter_bytes,
                     extra=directory_listing(12, ["x"]))
    expected = {"FileInformationClass": "FileNamesInformation"}
    if shown is not None:
        expected["Filter"] = shown
    expected.update(numbered(["x"], 2 if shown else 1))
    assert_details(details([event]), [expected])


def test_unnamed_class_is_a_number_and_lists_nothing(details):
    event = query_directory(5, listing=directory_listing(12, ["x"]))
    got = details([event])
    assert_details(got, [{"FileInformationClass": 5}])
    assert isinstance(got[0]["FileInformationClass"], int)


def test_notify_change_directory(details):
    events = [fs_event(DIRECTORY, DirectoryOp.NOTIFY_CHANGE_DIRECTORY, pvoid=4, io=io_fields(4, completion_filter=f))
              for f in (0, 0x80, 0x81, 0x11)]
    assert_details(details(events, is_64bit=False), [
        {"Filter": "0x0"}, {"Filter": "0x80"}, {"Filter": "FILE_NOTIFY_CHANGE_FILE_NAME"},
        {"Filter": "FILE_NOTIFY_CHANGE_FILE_NAME, FILE_NOTIFY_CHANGE_LAST_WRITE"},
    ])


# -------------------------------------------------------------- control codes


@pytest.mark.parametrize("operation", [FsOp.FILE_SYSTEM_CONTROL, FsOp.DEVICE_IO_CONTROL])
def test_control_codes(details, operation):
    codes = [0x2D1400, 0x4D0014, 0x11C017]
    events = [fs_event(operation, 7, pvoid=4, io=io_fields(4, control_code=c, write_length=64, read_length=1024))
              for c in codes]
    assert_details(details(events, is_64bit=False), [
        {"Control": "0x2d1400 (Device:0x2d Function:1280 Method: 0)"},
        {"Control": "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
        {"Control": "FSCTL_PIPE_TRANSCEIVE", "WriteLength": "64", "ReadLength": "1024"},
    ])


# ----------------------------------------------------- 32- against 64-bit offsets


def same_request(operation, sub_op, fields32, fields64):
    """One request block holding a 32-bit capture's fields and a 64-bit capture's."""
    io = io_fields(4, **fields32) + io_fields(8, **fields64)
    return lambda pvoid: fs_event(operation, sub_op, pvoid=pvoid, io=io)


@pytest.mark.parametrize("make, shown32, shown64", [
    pytest.param(same_request(DIRECTORY, DirectoryOp.QUERY_DIRECTORY, {"info_class": 3}, {"info_class": 12}),
                 {"FileInformationClass": BOTH}, {"FileInformationClass": "FileNamesInformation"},
                 id="query-directory-class"),
    pytest.param(same_request(DIRECTORY, DirectoryOp.NOTIFY_CHANGE_DIRECTORY, {"completion_filter": 0x1},
                              {"completion_filter": 0x2}),
                 {"Filter": "FILE_NOTIFY_CHANGE_FILE_NAME"}, {"Filter": "FILE_NOTIFY_CHANGE_DIR_NAME"},
                 id="notify-filter"),
    pytest.param(same_request(FsOp.DEVICE_IO_CONTROL, 0, {"control_code": 0x90028}, {"control_code": 0x9C040}),
                 {"Control": "FSCTL_IS_VOLUME_MOUNTED"}, {"Control": "FSCTL_SET_COMPRESSION"}, id="control-code"),
])
def test_request_fields_move_with_the_pointer_size(details, make, shown32, shown64):
    assert_details(details([make(4)], is_64bit=False) + details([make(8)], is_64bit=True), [shown32, shown64])

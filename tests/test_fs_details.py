"""File-system detail objects of the create, mapping, open, read/write, lock
and fast-I/O operations, read back through read_events_batch."""

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import PmlLog, filetime
from quarvex_reader.testing.filesystem import (
    Access, Attribute, CreateOption, Disposition, FsOp, IoFlag, LockSubOp, OpenResult, PageProtection,
    Priority, Share, SyncType, acquire_mod_write, check_if_possible, create_file, create_file_mapping,
    fs_detail, lock_unlock, mdl_complete, query_open, read_write, sid,
)

BOTH_POINTER_SIZES = pytest.mark.parametrize("pvoid", [4, 8], ids=["32-bit", "64-bit"])


@pytest.fixture
def details(write_log):
    """details(*fs_details, pvoid=8, tz=0) -> the detail items of each event, in key order."""

    def read(*events, pvoid=8, tz=0):
        log = PmlLog(is_64bit=pvoid == 8)
        p = log.add_process(pid=4242, process_name="app.exe")
        for d in events:
            log.add_event(d.event(process_index=p.process_index))
        rows = QuarvexReaderCore(write_log(log)).read_events_batch(list(range(len(events))), ["detail"], tz)
        return [list(r["detail"].items()) for r in rows]

    return read


# ---------------------------------------------------------------- CreateFile


@BOTH_POINTER_SIZES
def test_create_file_with_disposition_open_and_share_read_write(details, pvoid):
    d = create_file(
        pvoid=pvoid,
        desired_access=Access.FILE_GENERIC_READ | Access.WRITE_ATTRIBUTES,
        disposition=Disposition.OPEN,
        options=CreateOption.SYNCHRONOUS_IO_NONALERT | CreateOption.NON_DIRECTORY_FILE,
        attributes=Attribute.NORMAL | Attribute.ARCHIVE,
        share_access=Share.READ | Share.WRITE,
        allocation_size=4096,
        open_result=OpenResult.OPENED,
    )
    assert details(d, pvoid=pvoid) == [[
        ("Desired Access", "Generic Read, Write Attributes"),
        ("Disposition", "Open"),
        ("Options", "Synchronous IO Non-Alert, Non-Directory File"),
        ("Attributes", "AN"),
        ("ShareMode", "Read, Write"),
        ("AllocationSize", "n/a"),
        ("OpenResult", "Opened"),
    ]]


@BOTH_POINTER_SIZES
def test_create_file_that_creates_shows_the_allocation_size_as_a_number(details, pvoid):
    d = create_file(pvoid=pvoid, desired_access=Access.GENERIC_WRITE, disposition=Disposition.OVERWRITE_IF,
                    options=CreateOption.OPEN_REPARSE_POINT | CreateOption.OPEN_REQUIRING_OPLOCK | 0x800000,
                    attributes=Attribute.HIDDEN | Attribute.SYSTEM | Attribute.NOT_CONTENT_INDEXED,
                    share_access=Share.DELETE, allocation_size=0x12345678)
    [items] = details(d, pvoid=pvoid)
    assert items == [
        ("Desired Access", "Generic Write"),
        ("Disposition", "OverwriteIf"),
        ("Options", "Open Reparse Point, Open For Free Space Query, Open Requiring Oplock"),
        ("Attributes", "HSNCI"),
        ("ShareMode", "Delete"),
        ("AllocationSize", 0x12345678),
    ]
    assert type(items[-1][1]) is int


@pytest.mark.parametrize("disposition, open_result, impersonating, tail", [
    (Disposition.CREATE, OpenResult.CREATED, b"",
     [("Disposition", "Create"), ("AllocationSize", 0), ("OpenResult", "Created")]),
    (7, 9, b"",
     [("Disposition", "7"), ("AllocationSize", 0), ("OpenResult", "<unknown>")]),
    (Disposition.OPEN, None, b"",
     [("Disposition", "Open"), ("AllocationSize", "n/a")]),
    # An impersonation SID replaces the open result.
    (Disposition.OPEN, OpenResult.OPENED, sid(5, 18),
     [("Disposition", "Open"), ("AllocationSize", "n/a"), ("Impersonating", "NT AUTHORITY\\SYSTEM")]),
    (Disposition.OPEN, None, sid(5, 32, 544),
     [("Disposition", "Open"), ("AllocationSize", "n/a"), ("Impersonating", "BUILTIN\\Administrators")]),
    (Disposition.OPEN, None, sid(5, 21, 1004, 1005, 1006, 1001),
     [("Disposition", "Open"), ("AllocationSize", "n/a"), ("Impersonating", "S-1-5-21-1004-1005-1006-1001")]),
], ids=["created", "unnamed", "no-extra", "system", "admins", "domain-user"])
def test_create_file_disposition_open_result_and_impersonation(details, disposition, open_result,
                                                               impersonating, tail):
    d = create_file(disposition=disposition, open_result=open_result, impersonating=impersonating)
    [items] = details(d)
    assert [(k, v) for k, v in items if k in ("Disposition", "AllocationSize", "OpenResult", "Impersonating")] == tail


@pytest.mark.parametrize("short_by, last", [
    (0, ("Impersonating", "Mandatory Label\\Medium Mandatory Level")),
    (1, ("AllocationSize", "n/a")),
])
def test_create_file_impersonation_sid_must_lie_inside_the_block(details, short_by, last):
    d = create_file(impersonating=sid(16, 0x3000), open_result=OpenResult.OPENED)
    [items] = details(d.cut(len(d.details) - short_by))
    assert items[-1] == last
    assert "OpenResult" not in dict(items)


def test_create_file_sid_length_past_the_block_shows_neither_member(details):
    [items] = details(create_file(impersonating=sid(5, 18), sid_length=13, open_result=OpenResult.OPENED))
    assert [k for k, _ in items][-1] == "AllocationSize"


# -------------------------------------------------------- CreateFileMapping


@BOTH_POINTER_SIZES
@pytest.mark.parametrize("sync_type, protection, expected", [
    (SyncType.CREATE_SECTION, PageProtection.READWRITE | PageProtection.NOCACHE,
     [("SyncType", "SyncTypeCreateSection"), ("PageProtection", "PAGE_READWRITE|PAGE_NOCACHE")]),
    (SyncType.CLOSE_SECTION, PageProtection.EXECUTE_READ | PageProtection.READONLY,
     [("SyncType", "SyncTypeCloseSection"), ("PageProtection", "PAGE_EXECUTE_READ")]),
    (9, 0x3, [("SyncType", "SyncType9"), ("PageProtection", "0x003")]),
    (SyncType.OTHER, 0x400, [("SyncType", "SyncTypeOther")]),  # only the low 10 bits count
])
def test_create_file_mapping(details, pvoid, sync_type, protection, expected):
    assert details(create_file_mapping(pvoid=pvoid, sync_type=sync_type, page_protection=protection),
                   pvoid=pvoid) == [expected]


# ----------------------------------------------------------------- QueryOpen


def test_query_open_shows_the_network_open_record_in_local_time(details):
    d = query_open(creation_time=0, last_access_time=filetime(1_704_467_229),
                   last_write_time=filetime(1_704_412_800), change_time=filetime(1_704_412_800, 5),
                   allocation_size=8192, end_of_file=5000, attributes=Attribute.ARCHIVE | Attribute.COMPRESSED)
    assert details(d, tz=-3600) == [[
        ("CreationTime", "n/a"),
        ("LastAccessTime", "1/5/2024 2:07:09 PM"),
        ("LastWriteTime", "1/4/2024 11:00:00 PM"),
        ("ChangeTime", "1/4/2024 11:00:00 PM"),
        ("AllocationSize", "8192"),
        ("EndOfFile", "5000"),
        ("FileAttributes", "AC"),
    ]]


@pytest.mark.parametrize("size, has_members", [(51, False), (52, True)])
def test_query_open_needs_52_bytes_of_extra_data(details, size, has_members):
    d = query_open(info=bytes(range(1, 53))[:size])
    [items] = details(d)
    assert bool(items) is has_members


# ---------------------------------------------------------- read and write


@BOTH_POINTER_SIZES
@pytest.mark.parametrize("operation", [FsOp.READ_FILE, FsOp.WRITE_FILE, FsOp.READ_FILE2, FsOp.WRITE_FILE2])
def test_read_and_write_offsets_by_pointer_size(details, pvoid, operation):
    d = read_write(operation, pvoid=pvoid, offset=-0x100000000, length=65536,
                   io_flags=IoFlag.NOCACHE | IoFlag.PAGING_IO | IoFlag.SYNCHRONOUS_PAGING_IO,
                   priority=Priority.NORMAL)
    assert details(d, pvoid=pvoid) == [[
        ("Offset", "-4294967296"),
        ("Length", "65536"),
        ("I/O Flags", "Non-cached, Paging I/O, Synchronous Paging I/O"),
        ("Priority", "Normal"),
    ]]


@pytest.mark.parametrize("io_flags, priority, extra_members", [
    (IoFlag.WRITE_THROUGH, Priority.NONE, [("I/O Flags", "Write Through")]),
    (0, 7, [("Priority", "0x7")]),
    (0, 6, [("Priority", "0x6")]),
    (IoFlag.PAGING_IO, Priority.VERY_LOW, [("I/O Flags", "Paging I/O"), ("Priority", "Very Low")]),
    (0x80 | 0x100, Priority.CRITICAL, [("Priority", "Critical")]),  # unnamed flag bits show nothing
])
def test_read_flags_and_priority(details, io_flags, priority, extra_members):
    [items] = details(read_write(offset=1, length=2, io_flags=io_flags, priority=priority))
    assert items == [("Offset", "1"), ("Length", "2")] + extra_members


@pytest.mark.parametrize("transferred, length", [(b"\x00\x10\x00\x00", "4096"), (b"\x00\x10\x00", "512")])
def test_transferred_length_from_extra_data_replaces_the_requested_one(details, transferred, length):
    d = read_write(FsOp.WRITE_FILE, length=512).with_extra(transferred)
    assert details(d) == [[("Offset", "0"), ("Length", length)]]


# ------------------------------------------------------------ LockUnlockFile


@BOTH_POINTER_SIZES
@pytest.mark.parametrize("sub_op, expected", [
    (LockSubOp.LOCK_FILE, [("Exclusive", "True"), ("Offset", "1048576"), ("Length", "-1"),
                           ("Fail Immediately", "False")]),
    (LockSubOp.UNLOCK_FILE_SINGLE, [("Offset", "1048576"), ("Length", "-1")]),
])
def test_lock_unlock(details, pvoid, sub_op, expected):
    d = lock_unlock(pvoid=pvoid, sub_op=sub_op, offset=1 << 20, length=-1, exclusive=True)
    assert details(d, pvoid=pvoid) == [expected]


@BOTH_POINTER_SIZES
@pytest.mark.parametrize("short_by, flag", [(0, "True"), (1, "False")])
def test_lock_flags_need_both_bytes_inside_the_io_block(details, pvoid, short_by, flag):
    d = lock_unlock(pvoid=pvoid, offset=8, exclusive=True, fail_immediately=True)
    # The detail block ends right after the two flag bytes, or one byte before.
    [items] = details(d.cut(4 + 4 * pvoid + 14 - short_by), pvoid=pvoid)
    assert items == [("Exclusive", flag), ("Offset", "8"), ("Length", "0"), ("Fail Immediately", flag)]


# ------------------------------------------------------------------ fast I/O


@BOTH_POINTER_SIZES
@pytest.mark.parametrize("operation", [FsOp.FASTIO_MDL_READ_COMPLETE, FsOp.FASTIO_MDL_WRITE_COMPLETE])
def test_mdl_complete_is_pointer_sized(details, pvoid, operation):
    mdl = 0xFFFF_B00C_1234_5678 if pvoid == 8 else 0x8123_4560
    d = mdl_complete(operation, pvoid=pvoid, mdl=mdl)
    assert details(d, d.cut(4 + 12 + pvoid), d.cut(4 + 12 + pvoid - 1), pvoid=pvoid) == [
        [("MDL", hex(mdl))], [("MDL", hex(mdl))], []]


@BOTH_POINTER_SIZES
def test_check_if_possible(details, pvoid):
    read = check_if_possible(pvoid=pvoid, offset=4096, length=-2, read=True)
    write = check_if_possible(pvoid=pvoid, offset=0, length=512, read_flag=2)
    assert details(read, write, read.cut(44), read.cut(43), pvoid=pvoid) == [
        [("Operation", "Read"), ("Offset", "4096"), ("Length", "-2")],
        [("Operation", "Write"), ("Offset", "0"), ("Length", "512")],
        [("Operation", "Read"), ("Offset", "4096"), ("Length", "-2")],
        [],
    ]


@pytest.mark.parametrize("ascii", [False, True])
def test_acquire_for_mod_write_reads_after_the_path(details, ascii):
    d = fs_detail(FsOp.FASTIO_ACQUIRE_FOR_MOD_WRITE, "C:\\pagefile.sys", ascii=ascii,
                  after_path=(0xFFFFFFFF).to_bytes(4, "little"))
    assert details(d, d.cut(len(d.details) - 1)) == [[("EndingOffset", "4294967295")], []]
    assert details(acquire_mod_write(ending_offset=65536)) == [[("EndingOffset", "65536")]]


# ------------------------------------------------------ operations without details


@pytest.mark.parametrize("operation, sub_op", [
    (FsOp.CLOSE_FILE, 0),
    (FsOp.FLUSH_BUFFERS_FILE, 0),
    (FsOp.QUERY_INFORMATION_FILE, 14),  # QueryPositionInformationFile
])
def test_operations_without_a_handler_have_an_empty_detail(details, operation, sub_op):
    d = fs_detail(operation, sub_op=sub_op, io=[(0, "<Q", 0x1122334455667788)], after_path=b"\xff" * 64,
                  extra=b"\xff" * 64)
    assert details(d) == [[]]

"""Paths and categories as a batch read shows them, for every event class."""

import struct

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import Event, PmlLog
from quarvex_reader.testing.details import (
    REGISTRY_PATH_SKIP, fs_details, ipv4, load_image_details, network_details, pml_string,
    process_create_details, registry_details,
)

REG_OPEN, REG_CREATE, REG_CLOSE, REG_SET_VALUE, REG_QUERY_VALUE, REG_LOAD = 0, 1, 2, 4, 5, 12
CREATE_FILE, READ_FILE, QUERY_INFO, SET_INFO, DIR_CONTROL, FS_CONTROL = 20, 23, 25, 26, 32, 33


def read_one(write_log, event, fields=("path",), is_64bit=True, log=None):
    log = log or PmlLog(is_64bit=is_64bit)
    log.add_event(event)
    [row] = QuarvexReaderCore(write_log(log)).read_events_batch([0], list(fields), 0)
    return row if len(fields) > 1 else row[fields[0]]


def path_of(write_log, event_class, operation, details, is_64bit=True, **event):
    ev = Event(event_class=event_class, operation=operation, details=details, **event)
    return read_one(write_log, ev, is_64bit=is_64bit)


# -- file system --------------------------------------------------------------

@pytest.mark.parametrize("is_64bit", [False, True])
@pytest.mark.parametrize("stack", [[], [0x10, 0x20, 0x30]])
@pytest.mark.parametrize("path, kw, expected", [
    ("C:\\Windows\\win.ini", {}, "C:\\Windows\\win.ini"),
    ("C:\\Temp\\a.txt", {"ascii": True}, "C:\\Temp\\a.txt"),
    ("C:\\x\0\0", {}, "C:\\x"),                      # trailing NULs dropped
    ("C:\\x", {"path_count": 0}, ""),
    ("C:\\x", {"path_count": 5}, ""),                # characters past the details
    ("\u00e9\u4e2d\U0001f600", {}, "\u00e9\u4e2d\U0001f600"),
])
def test_file_paths_of_both_pointer_sizes(write_log, is_64bit, stack, path, kw, expected):
    pvoid = 8 if is_64bit else 4
    details = fs_details(path, pvoid=pvoid, **kw)
    assert path_of(write_log, 3, READ_FILE, details, is_64bit, stacktrace=stack) == expected


def test_file_path_needs_its_whole_head(write_log):
    details = fs_details("C:\\x", pvoid=8)
    assert path_of(write_log, 3, READ_FILE, details[:67], details_size=67) == ""  # 5*8+28 bytes needed
    assert path_of(write_log, 3, READ_FILE, details, details_size=len(details) - 1) == ""


@pytest.mark.parametrize("directory, sub_op, after, expected", [
    ("C:\\Windows", 1, pml_string("*.dll"), "C:\\Windows\\*.dll"),
    ("C:\\", 1, pml_string("*"), "C:\\*"),
    ("C:\\Temp", 1, pml_string("a?.log", ascii=True), "C:\\Temp\\a?.log"),
    ("C:\\Windows", 2, pml_string("*.dll"), "C:\\Windows"),            # NotifyChangeDirectory
    ("C:\\Windows", 1, pml_string("", count=0), "C:\\Windows"),
    ("C:\\Windows", 1, pml_string("*.dll")[:-1], "C:\\Windows"),       # pattern cut short
    ("C:\\Windows", 1, b"\x05", "C:\\Windows"),                        # info word cut short
    ("C:\\Windows", 1, pml_string("\0\0", count=2), "C:\\Windows"),    # pattern of NULs only
    ("", 1, pml_string("*.dll"), ""),
])
def test_directory_query_appends_its_search_pattern(write_log, directory, sub_op, after, expected):
    ascii_dir = directory == "C:\\Temp"
    for is_64bit in (False, True):
        details = fs_details(directory, pvoid=8 if is_64bit else 4, sub_op=sub_op, after_path=after,
                             ascii=ascii_dir)
        assert path_of(write_log, 3, DIR_CONTROL, details, is_64bit) == expected


def test_only_directory_control_takes_a_pattern(write_log):
    details = fs_details("C:\\Windows", sub_op=1, after_path=pml_string("*.dll"))
    assert path_of(write_log, 3, QUERY_INFO, details) == "C:\\Windows"


# -- registry, process, other classes -----------------------------------------

@pytest.mark.parametrize("operation", [REG_OPEN, REG_CREATE, REG_CLOSE, REG_SET_VALUE, REG_QUERY_VALUE,
                                       REG_LOAD, 14, 19, 20, 21, 300])
def test_registry_key_path_after_the_operations_fixed_bytes(write_log, operation):
    between = b"\x41\x00" * (REGISTRY_PATH_SKIP.get(operation, 0) // 2)  # "A"s if read as characters
    details = registry_details("HKLM\\Software\\Vendor", operation=operation, between=between,
                               after_path=b"\x01\x00\x02\x00")
    assert path_of(write_log, 2, operation, details) == "HKLM\\Software\\Vendor"


@pytest.mark.parametrize("details, expected", [
    # RegQueryValue: info word, ten fixed bytes, then the key path from offset 12
    (struct.pack("<H", 3) + b"\x41\x00" * 5 + "K\\V".encode("utf-16-le"), "K\\V"),
    (registry_details("HKCU\\X", operation=REG_QUERY_VALUE, ascii=True), "HKCU\\X"),
    (registry_details("HKCU\\X", operation=REG_QUERY_VALUE, path_count=0), ""),
    (registry_details("HKCU\\X", operation=REG_QUERY_VALUE)[:-1], ""),
    (b"\x03", ""),
])
def test_registry_path_edges(write_log, details, expected):
    assert path_of(write_log, 2, REG_QUERY_VALUE, details) == expected


@pytest.mark.parametrize("operation, details, expected", [
    (1, process_create_details("C:\\new.exe", skip_a=3, skip_b=5), "C:\\new.exe"),
    (0, process_create_details("C:\\old.exe", ascii=True), "C:\\old.exe"),
    (1, process_create_details("C:\\new.exe")[:51], ""),
    (1, process_create_details("C:\\new.exe")[:60], ""),
    (2, process_create_details("C:\\new.exe"), ""),                 # Process Exit has no path
])
def test_process_create_paths(write_log, operation, details, expected):
    assert path_of(write_log, 1, operation, details) == expected


@pytest.mark.parametrize("is_64bit", [False, True])
def test_load_image_path_of_both_pointer_sizes(write_log, is_64bit):
    pvoid = 8 if is_64bit else 4
    details = load_image_details("C:\\Windows\\System32\\kernel32.dll", pvoid=pvoid, head=b"\xff" * 12)
    assert path_of(write_log, 1, 5, details, is_64bit) == "C:\\Windows\\System32\\kernel32.dll"
    assert path_of(write_log, 1, 5, details[:pvoid + 7], is_64bit) == ""


@pytest.mark.parametrize("event_class", [0, 4, 6])
def test_classes_without_paths(write_log, event_class):
    assert path_of(write_log, event_class, 0, fs_details("C:\\x")) == ""


# -- network ------------------------------------------------------------------

def net_log(hosts=(), ports=()):
    log = PmlLog()
    for addr, name in hosts:
        log.add_host(addr, name)
    for port, tcp, name in ports:
        log.add_port(port, tcp, name)
    return log


@pytest.mark.parametrize("details, expected", [
    (network_details("10.0.0.1", 49152, "10.0.0.2", 443), "10.0.0.1:49152 -> server:https"),
    (network_details("10.0.0.1", 49152, "10.0.0.2", 443, tcp=False), "10.0.0.1:49152 -> server:443"),
    (network_details("10.0.0.2", 53, "10.0.0.9", 53, tcp=False), "server:domain -> 10.0.0.9:domain"),
    (network_details("::", 0, "fe80::1", 80), "0000:0000:0000:0000:0000:0000:0000:0000:0 -> "
                                              "fe80:0000:0000:0000:0000:0000:0000:0001:http"),
    (network_details("10.0.0.1", 1, "10.0.0.2", 2, flags=4), "0a00:0001:0000:0000:0000:0000:0000:0000:1 -> "
                                                            "server:2"),
    (network_details("10.0.0.1", 1, "10.0.0.2", 2)[:43], ""),
])
def test_network_endpoints_by_name(write_log, details, expected):
    log = net_log(hosts=[(ipv4("10.0.0.2"), "server"), (ipv4("10.0.0.1") + bytes(11) + b"\x01", "not-this-one")],
                  ports=[(443, True, "https"), (53, False, "domain"), (80, 1, "http")])
    assert read_one(write_log, Event(event_class=5, operation=2, details=details), log=log) == expected


def hosts_region(built, raw):
    """Replace the host and port tables, which end the file, with raw bytes."""
    start, _ = built.region("hosts")
    return built.truncate(start).append(raw)


def host_entry(addr, name, length=None):
    data = name.encode("utf-16-le")
    return addr.ljust(16, b"\0") + struct.pack("<I", len(data) if length is None else length) + data


def port_entry(port, flag, name):
    data = name.encode("utf-16-le")
    return struct.pack("<HHI", port, flag, len(data)) + data


SERVER = ipv4("10.0.0.2")
HTTPS = port_entry(443, 1, "https")


@pytest.mark.parametrize("raw, expected", [
    (struct.pack("<I", 0) + struct.pack("<I", 2) + port_entry(80, 1, "http") + HTTPS, "10.0.0.2:https"),
    (struct.pack("<I", 1) + host_entry(SERVER, "server") + struct.pack("<I", 1) + HTTPS, "server:https"),
    (struct.pack("<I", 2) + host_entry(SERVER, "old") + host_entry(SERVER, "new") + struct.pack("<I", 0),
     "new:443"),
    (struct.pack("<I", 1_000_001) + host_entry(SERVER, "server") + struct.pack("<I", 1) + HTTPS,
     "10.0.0.2:443"),
    # a name running past the end stops the hosts; the port count follows that entry's length field
    (struct.pack("<I", 2) + host_entry(SERVER, "server") + host_entry(b"\x01", "", length=10**6)
     + struct.pack("<I", 1) + HTTPS, "server:https"),
    (struct.pack("<I", 1) + host_entry(SERVER, "server") + struct.pack("<I", 0) + HTTPS, "server:443"),
    (struct.pack("<I", 0) + struct.pack("<I", 1) + port_entry(443, 0x0100, "https"), "10.0.0.2:https"),
    (struct.pack("<I", 0) + struct.pack("<I", 2) + HTTPS + port_entry(80, 1, "http")[:-1],
     "10.0.0.2:https"),
    (struct.pack("<I", 1), "10.0.0.2:443"),
])
def test_host_and_port_tables_seen_through_paths(write_log, raw, expected):
    log = PmlLog()
    log.add_event(event_class=5, operation=2, details=network_details("10.0.0.1", 1, "10.0.0.2", 443))
    built = hosts_region(log.build(), raw)
    [row] = QuarvexReaderCore(write_log(built)).read_events_batch([0], ["path"], 0)
    assert row["path"] == "10.0.0.1:1 -> " + expected


def test_host_table_offset_four_bytes_before_the_end(write_log):
    log = net_log(hosts=[(SERVER, "server")], ports=[(443, True, "https")])
    log.add_event(event_class=5, operation=2, details=network_details("10.0.0.1", 1, "10.0.0.2", 443))
    built = log.build()
    built.set_header("hosts_and_ports_tables_offset", len(built.data) - 4)
    [row] = QuarvexReaderCore(write_log(built)).read_events_batch([0], ["path"], 0)
    assert row["path"] == "10.0.0.1:1 -> 10.0.0.2:443"


# -- categories ---------------------------------------------------------------

def create_file(pvoid=8, disposition=None, extra=None, size=None):
    """CreateFile details; `disposition` is detail byte 27 (64-bit) or 23 (32-bit)."""
    io = b""
    if disposition is not None:
        io = bytes(pvoid + 15) + bytes([disposition])
    return Event(event_class=3, operation=CREATE_FILE, details=fs_details("C:\\f", pvoid=pvoid, io=io),
                 extra_details=extra, details_size=size)


def set_info(sub_op, after=b""):
    return Event(event_class=3, operation=SET_INFO, details=fs_details("C:\\f", sub_op=sub_op, after_path=after))


def fs_control(code, pvoid=8, size=None):
    io = bytes(28 if pvoid == 8 else 20) + struct.pack("<I", code)
    return Event(event_class=3, operation=FS_CONTROL, details=fs_details("", pvoid=pvoid, io=io), details_size=size)


def reg(operation, extra=None):
    return Event(event_class=2, operation=operation, details=registry_details("HKLM\\K", operation=operation),
                 extra_details=extra)


@pytest.mark.parametrize("event, is_64bit, expected", [
    # the table alone
    (Event(event_class=3, operation=READ_FILE, details=fs_details("C:\\f", sub_op=7)), True, "Read"),
    (Event(event_class=3, operation=READ_FILE, details=b"\0" * 8, details_size=10**6), True, "Read"),
    (Event(event_class=1, operation=1, details=b"\0" * 60), True, ""),
    (Event(event_class=5, operation=2, details=b"\0" * 44), True, ""),
    # registry: a key that the open or create made
    (reg(REG_CREATE, struct.pack("<II", 0, 1)), True, "Write"),
    (reg(REG_OPEN, struct.pack("<II", 0, 1)), True, "Write"),
    (reg(REG_CREATE), True, "Read"),
    (reg(REG_CREATE, struct.pack("<II", 0, 2)), True, "Read"),
    (reg(REG_OPEN, struct.pack("<II", 0, 1)[:7]), True, "Read"),
    (reg(REG_QUERY_VALUE, struct.pack("<II", 0, 1)), True, "Read"),
    # CreateFile: the outcome in the extra data, else the requested disposition
    (create_file(extra=struct.pack("<I", 1)), True, ""),
    (create_file(extra=struct.pack("<I", 2)), True, "Write"),
    (create_file(disposition=5, extra=struct.pack("<I", 1)), True, ""),
    (create_file(disposition=1, extra=b"\0\0"), True, ""),          # too short: the disposition decides
    (create_file(disposition=5, extra=b"\0\0"), True, "Write"),
    (create_file(pvoid=4, disposition=1), False, ""),
    (create_file(pvoid=4, disposition=5), False, "Write"),
    (create_file(pvoid=8, disposition=3), True, "Write"),
    (create_file(pvoid=8, disposition=6), True, ""),
    (create_file(pvoid=8, disposition=0, size=27), True, ""),
    (create_file(pvoid=8, disposition=0, size=28), True, "Write"),
    # sub-operations of SetInformationFile and friends
    (set_info(13, b"\x00"), True, "Write Metadata"),
    (set_info(13, b"\x01"), True, "Write"),
    (set_info(13), True, "Write Metadata"),
    (set_info(64, b"\x01\0\0\0"), True, "Write"),
    (set_info(64, b"\x02\0\0\0"), True, "Write Metadata"),
    (set_info(64, b"\x01\0\0"), True, "Write Metadata"),
    (set_info(10), True, "Write"),
    (set_info(11), True, "Write"),
    (set_info(65), True, "Write"),
    (set_info(66), True, "Write"),
    (set_info(4), True, "Write Metadata"),
    (set_info(200), True, "Write Metadata"),
    (Event(event_class=3, operation=QUERY_INFO, details=fs_details(sub_op=5)), True, "Read Metadata"),
    (Event(event_class=3, operation=DIR_CONTROL, details=fs_details(sub_op=1)), True, "Read Metadata"),
    (Event(event_class=3, operation=DIR_CONTROL, details=fs_details(sub_op=2)), True, "Read Metadata"),
    (Event(event_class=3, operation=DIR_CONTROL, details=fs_details(sub_op=0)), True, ""),
    (Event(event_class=3, operation=DIR_CONTROL, details=fs_details(sub_op=3)), True, ""),
    # file-system control codes
    (fs_control(0x000900A8), True, "Read"),
    (fs_control(0x000900A8, size=39), True, ""),
    (fs_control(0x000900A8, pvoid=4), False, "Read"),
    (fs_control(0x000900BB), True, "Read Metadata"),
    (fs_control(0x0009C040), True, "Write Metadata"),
    (fs_control(0x00090000), True, ""),
])
def test_detailed_categories(write_log, event, is_64bit, expected):
    assert read_one(write_log, event, fields=("category",), is_64bit=is_64bit) == expected

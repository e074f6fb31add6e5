"""Network and profiling details as a batch read shows them: the transfer
length with the stored parameters, and profiling samples."""

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import PmlLog, utf16
from quarvex_reader.testing.network import (
    NET_OP_ACCEPT,
    NET_OP_CONNECT,
    NET_OP_RECEIVE,
    NET_OP_SEND,
    NET_OP_UNKNOWN,
    network_event,
    profiling_sample,
)

EC_PROFILING, EC_NETWORK = 4, 5


def read_details(write_log, event_class, events):
    """Detail objects of events of one class given as (operation, details)."""
    log = PmlLog()
    log.add_process(pid=100, process_name="app.exe")
    for operation, details in events:
        log.add_event(process_index=0, event_class=event_class, operation=operation, details=details)
    reader = QuarvexReaderCore(write_log(log))
    return [row["detail"] for row in reader.read_events_batch(list(range(len(events))), ["detail"], 0)]


def members(obj):
    """Members in order: the detail object's key order is part of its meaning."""
    return list(obj.items())


def units(text):
    """UTF-16LE units with "|" standing for a zero unit."""
    return utf16(text.replace("|", "\0"))


LIST_CASES = [
    # id, raw parameter bytes after the 44-byte head, expected members after "Length"
    ("digits are numbers, other values strings", units("mss|1460|rcvwin|12a|x||"),
     {"mss": 1460, "rcvwin": "12a", "x": ""}),
    ("digits wrap past 64 bits", units("big|18446744073709551617|"), {"big": 1}),
    ("sign and blank are not digits", units("a|-1|b| 2|"), {"a": "-1", "b": " 2"}),
    ("empty first name ends the list", units("|mss|1|"), {}),
    ("empty name in the middle ends the list", units("a|1||b|2|"), {"a": 1}),
    ("name without value is dropped", units("a|1|b|"), {"a": 1}),
    ("name cut by the end is dropped", units("a|1|bb"), {"a": 1}),
    ("value cut by the end keeps its units", units("a|1|b|22"), {"a": 1, "b": 22}),
    ("odd byte after a pair", units("a|1|") + b"9", {"a": 1}),
    ("odd byte inside a value", units("a|7") + b"9", {"a": 7}),
    ("name then one odd byte", units("a|") + b"9", {}),
    ("names needing escapes stay valid keys", units('q"k|1|b\\s|v"|t\tn\x01|x|'),
     {'q"k': 1, "b\\s": 'v"', "t\tn\x01": "x"}),
    ("non-ASCII names and values", units("n\u00e9|\u00e9t\u00e9|"), {"n\u00e9": "\u00e9t\u00e9"}),
]


@pytest.mark.parametrize("params,expected", [c[1:] for c in LIST_CASES], ids=[c[0] for c in LIST_CASES])
def test_parameter_list(write_log, params, expected):
    [detail] = read_details(write_log, EC_NETWORK, [(NET_OP_SEND, network_event(length=5, tail=params))])
    assert members(detail) == members({"Length": 5, **expected})


def test_size_guards(write_log):
    full = network_event(length=1460, params=[("mss", "1460")])
    got = read_details(write_log, EC_NETWORK, [(NET_OP_SEND, d) for d in (full[:7], full[:8], full[:45], full)])
    assert [members(d) for d in got] == [[], [("Length", 1460)], [("Length", 1460)],
                                         [("Length", 1460), ("mss", 1460)]]


def test_connection_names_hidden_only_on_accept_and_connect(write_log):
    details = network_event(params=[("mss", "1460"), ("sndwinscale", "8"), ("seqnum", "42"), ("connid", "0"),
                                    ("rcvwinscale", "7"), ("SeqNum", "3")])
    ops = [NET_OP_ACCEPT, NET_OP_CONNECT, NET_OP_UNKNOWN, NET_OP_SEND, NET_OP_RECEIVE]
    got = read_details(write_log, EC_NETWORK, [(op, details) for op in ops])
    hidden = [("Length", 0), ("mss", 1460), ("rcvwinscale", 7), ("SeqNum", 3)]
    shown = [("Length", 0), ("mss", 1460), ("sndwinscale", 8), ("seqnum", 42), ("connid", 0),
             ("rcvwinscale", 7), ("SeqNum", 3)]
    assert [members(d) for d in got] == [hidden, hidden, shown, shown, shown]


def test_profiling_sample(write_log):
    sample = profiling_sample(user_time=15_000_000, kernel_time=2_500, working_set=1_048_576, private_bytes=77)
    got = read_details(write_log, EC_PROFILING, [(0, sample), (3, sample), (0, sample[:31])])
    expected = [("User Time", "1.5000000 seconds"), ("Kernel Time", "0.0002500 seconds"),
                ("Private Bytes", "77"), ("Working Set", "1048576")]
    assert [members(d) for d in got] == [expected, expected, []]

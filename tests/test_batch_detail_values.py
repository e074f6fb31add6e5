"""Detail objects keep the value types and texts the decoders wrote, whatever
the texts hold: quotes, backslashes, control characters, non-ASCII letters,
characters beyond the BMP and unpaired surrogates (which the JSON text
carries escaped or raw) come back as the same str, and numbers as int."""

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import PmlLog
from quarvex_reader.testing.registry import REG_DWORD, REG_MULTI_SZ, REG_SZ, set_value


def details_of(write_log, *events):
    log = PmlLog()
    log.add_process(pid=4)
    for fields in events:
        log.add_event(process_index=0, **fields)
    reader = QuarvexReaderCore(write_log(log.build()))
    rows = reader.read_events_batch(list(range(len(events))), ["detail", "pid"], 0)
    reader.close()
    return [row["detail"] for row in rows]


TEXTS = [
    pytest.param('say "hi"', id="quotes"),
    pytest.param("C:\\dir\\file", id="backslashes"),
    pytest.param("line1\nline2\ttab\rend", id="line-breaks-and-tab"),
    pytest.param("bell\x07 unit\x1f", id="other-control-characters"),
    pytest.param("caf\u00e9 \u00fc \u20ac", id="non-ascii"),
    pytest.param("smile \U0001F600", id="beyond-the-bmp"),
    pytest.param("half \ud800 pair", id="unpaired-surrogate"),
    pytest.param('"\\', id="escapes-only"),
]


@pytest.mark.parametrize("text", TEXTS)
def test_string_values_come_back_unchanged(write_log, text):
    (detail,) = details_of(write_log, set_value(REG_SZ, text))
    assert list(detail) == ["Type", "Length", "Data"]
    assert detail["Data"] == text
    assert type(detail["Data"]) is str


@pytest.mark.parametrize("value", [0, 42, 0x7FFFFFFF, 0xFFFFFFFF])
def test_numbers_are_ints(write_log, value):
    (detail,) = details_of(write_log, set_value(REG_DWORD, value))
    assert detail == {"Type": "REG_DWORD", "Length": "4", "Data": value}
    assert type(detail["Data"]) is int
    assert type(detail["Length"]) is str


def test_rows_mixing_plain_and_escaped_details(write_log):
    # Plain and escaped objects alternate within one call: each row gets its
    # own dict, in the order of the events.
    texts = ["plain", 'with "quote"', "plain again", "tab\there"]
    details = details_of(write_log, *(set_value(REG_SZ, t) for t in texts),
                         set_value(REG_MULTI_SZ, ['a"b', "c"]))
    assert [d["Data"] for d in details] == texts + ['a"b, c']
    assert len({id(d) for d in details}) == len(details)

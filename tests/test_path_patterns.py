"""Plain path patterns (case-blind substrings) against the path text a batch
read shows, on paths of every kind and encoding: UTF-16 with and without
non-ASCII characters, one byte per character, NULs inside, strings that do not
fit, directory queries joined with their search pattern, and network
endpoints. Only ASCII letters fold, on both sides."""

import pytest

from quarvex_reader import QuarvexReaderCore
from quarvex_reader.testing import Event, PmlLog
from quarvex_reader.testing.details import (
    fs_details, load_image_details, network_details, pml_string, process_create_details, registry_details,
)

READ_FILE, DIR_CONTROL = 23, 32
ASCII_UPPER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def fold(text):
    return text.translate(ASCII_UPPER)


def utf16_units(*units):
    return b"".join(u.to_bytes(2, "little") for u in units)


def fs(path, **kw):
    return Event(event_class=3, operation=READ_FILE, details=fs_details(path, **kw))


def path_events():
    events = [
        fs("C:\\Users\\Alice\\AppData\\Local\\Google\\Chrome\\User Data\\cache.bin"),
        fs("C:\\Users\\Jos\u00e9\\Ch\u0155ome\\x.txt"),          # r with an accent: no "chrome"
        fs("D:\\\u00c9T\u00c9\\CHROME.EXE"),                      # capital accented letters do not fold
        fs("\u00e9t\u00e9 chrome \u4e2d\U0001f600chrome"),
        fs("C:\\a\0chrome"),                                      # the text ends at the NUL
        fs("chrome\0tail"),
        fs(utf16_units(0xD800, ord("c"), ord("h"), ord("r"), ord("o"), ord("m"), ord("e")), path_count=7),
        fs(utf16_units(0x0163, 0x0168, 0x0172, 0x016F, 0x016D, 0x0165), path_count=6),  # "chrome" low bytes
        fs("C:\\Program Files\\Google\\CHROME.EXE", ascii=True),
        fs(b"ab\0chrome\0\0", ascii=True, path_count=11),         # one byte per character, NULs kept inside
        fs("C:\\chrome", path_count=40),                          # characters past the details: no path
        Event(event_class=3, operation=DIR_CONTROL,
              details=fs_details("C:\\Users\\", sub_op=1, after_path=pml_string("chrome*.log"))),
        Event(event_class=3, operation=DIR_CONTROL,
              details=fs_details("C:\\chr", sub_op=1, after_path=pml_string("ome", ascii=True))),
        Event(event_class=2, operation=5, details=registry_details("HKLM\\Software\\Google\\Chrome", operation=5)),
        Event(event_class=2, operation=4,
              details=registry_details("HKCU\\Software\\Chr\u00f6me", operation=4, ascii=False)),
        Event(event_class=2, operation=0, details=registry_details("HKLM\\CHROME", operation=0, ascii=True)),
        Event(event_class=1, operation=1,
              details=process_create_details("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                                             skip_a=3, skip_b=5)),
        Event(event_class=1, operation=5, details=load_image_details("C:\\Windows\\System32\\chromeui.dll")),
        Event(event_class=5, operation=2, details=network_details("10.0.0.1", 1024, "192.168.1.1", 443)),
        Event(event_class=5, operation=3, details=network_details("fe80::1", 53, "10.0.0.2", 49152)),
        Event(event_class=4, operation=0),
    ]
    # The match at every offset of a long path: every lane of the vector
    # search and its scalar tail, in both encodings.
    for k in range(0, 24):
        events.append(fs("x" * k + "cHrOmE" + "y" * (k % 5)))
        events.append(fs("x" * k + "cHrOmE" + "y" * (k % 3), ascii=True))
        events.append(fs("x" * k + "cHrOm\u00c9"))
    return events


@pytest.fixture(scope="module")
def reader_and_paths(tmp_path_factory):
    log = PmlLog()
    log.add_process(process_index=0, pid=4)
    for ev in path_events():
        log.add_event(ev)
    path = tmp_path_factory.mktemp("paths") / "paths.pml"
    reader = QuarvexReaderCore(str(log.write(path)))
    paths = [row["path"] for row in reader.read_events_batch(list(range(len(log.events))), ["path"], 0)]
    yield reader, paths
    reader.close()


@pytest.mark.parametrize("needle", [
    "chrome", "CHROME", "Chrome", "c", "r d", "Google Ch", "users", "jos\u00e9", "JOS\u00c9", "\u00e9t\u00e9",
    "\u00c9T\u00c9", "\u0155", "\u4e2d\U0001f600c", "chr\u00f6me", "chrom\u00e9", "chrom\u00c9", "ab\0chrome",
    "a\0c", "users chrome", "1:1024 -> 192", "-> 10", "fe80:", "1:443", ":53", "chromeui", "ome",
    "program files google chrome application chrome", "xxxxxxxxxxxxxxxxxxxxxxchrome",
])
def test_plain_path_patterns_match_the_shown_path(reader_and_paths, needle):
    reader, paths = reader_and_paths
    expected = [i for i, p in enumerate(paths) if fold(needle) in fold(p)]
    assert reader.filter_events(["path", "regex", needle], 0) == expected
    # The same rule under a tree: beside a regex that writes the path out
    # first, and negated.
    everything = ["path", "regex", "^|x"]
    assert reader.filter_events({"AND": [everything, ["path", "regex", needle]]}, 0) == expected
    negated = [i for i in range(len(paths)) if i not in set(expected)]
    assert reader.filter_events({"NOT": ["path", "regex", needle]}, 0) == negated


def test_the_log_holds_what_the_patterns_are_about(reader_and_paths):
    # Guards the table above against a writer change that would leave it
    # testing nothing: the paths the cases rely on read as intended.
    _, paths = reader_and_paths
    assert "C:\\a" in paths and "chrome" in paths and "" in paths
    assert "ab\0chrome" in paths
    assert "C:\\Users\\chrome*.log" in paths and "C:\\chr\\ome" in paths
    assert "10.0.0.1:1024 -> 192.168.1.1:443" in paths

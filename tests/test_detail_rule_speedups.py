"""A detail rule with a plain pattern skips the events whose operation can
never show it, without rendering their detail. The skip must never change an
answer: on logs holding every kind of detail (the catalogue of real ones and
seeded random detail blocks for every operation the renderers know), each
pattern selects exactly the events whose rendered text holds it, alone and
under NOT, as text ("Key: value") and as JSON."""

from __future__ import annotations

import json
import random
import re

import pytest

from quarvex_reader import open_log
from quarvex_reader.testing import Event, PmlLog
from test_detail_text_rules import FIXED_VALUES, catalogue, fold

REGEX_METACHARACTERS = set("\\^$.|?*+()[]{}")

# Sub-operation bytes the file-system renderer tells apart (the first byte of
# its detail block), and a few it does not.
FS_SUB_OPS = [0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 13, 18, 19, 20, 34, 35, 64, 65, 66, 200]
OPERATIONS = ([(1, op) for op in range(10)] + [(2, op) for op in range(22)] + [(3, op) for op in range(45)]
              + [(4, 0), (4, 1)] + [(5, op) for op in range(8)] + [(0, 0), (6, 3)])


def random_block(rng: random.Random, size: int) -> bytes:
    """Bytes that often look like small numbers, ASCII or UTF-16 text."""
    pool = [0, 0, 0, 1, 2, 4, 0x20, 0x3A, 0x80, 0xFF] + list(range(0x30, 0x7B))
    return bytes(rng.choice(pool) if rng.random() < 0.8 else rng.randrange(256) for _ in range(size))


def random_events(seed: int, per_operation: int, pvoid: int) -> list[Event]:
    rng = random.Random(seed)
    events = []
    for event_class, operation in OPERATIONS:
        for _ in range(per_operation):
            details = bytearray(random_block(rng, rng.choice([0, 8, 40, 64, 90, 140, 220])))
            if event_class == 3 and details:
                details[0] = rng.choice(FS_SUB_OPS)
                # A short path, so the fields after it are reached.
                at = 5 * pvoid + 24
                if len(details) > at + 4:
                    details[at:at + 2] = (rng.randrange(0, 12) | (0x8000 if rng.random() < 0.5 else 0)).to_bytes(2, "little")
            if event_class == 2 and len(details) > 2:
                details[0:2] = (rng.randrange(0, 10) | 0x8000).to_bytes(2, "little")
            extra = random_block(rng, rng.choice([4, 8, 20, 40, 60, 120])) if rng.random() < 0.6 else None
            events.append(Event(event_class=event_class, operation=operation, tid=rng.randrange(1, 99),
                                details=bytes(details), extra_details=extra))
    return events


@pytest.fixture(scope="module", params=[("catalogue", 8), ("catalogue", 4), ("random", 8), ("random", 4)],
                ids=["catalogue-64", "catalogue-32", "random-64", "random-32"])
def captured(request, tmp_path_factory):
    """(path, [(text, json text)] of each event in order)."""
    kind, pvoid = request.param
    events = catalogue(pvoid) if kind == "catalogue" else random_events(seed=7 + pvoid, per_operation=6, pvoid=pvoid)
    log = PmlLog(is_64bit=pvoid == 8)
    log.add_process(process_index=0, pid=4, process_name="System")
    for i, ev in enumerate(events):
        ev.process_index = 0
        ev.timestamp = 133_000_000_000_000_000 + i
        log.add_event(ev)
    path = str(log.write(tmp_path_factory.mktemp("detail_rules") / f"{kind}-{pvoid}.pml"))
    with open_log(path) as opened:
        rows = opened.read(range(opened.event_count), ["detail", "detail_text"])
    shown = [(row["detail_text"], json.dumps(row["detail"], ensure_ascii=False)) for row in rows]
    return path, shown


def plain(pattern: str) -> bool:
    return bool(pattern) and not (set(pattern) & REGEX_METACHARACTERS)


def searchable(pattern: str) -> bool:
    """A one-byte string's bytes above 0x7F are shown as the Latin-1
    characters of their values but searched as the bytes themselves, and a
    lone surrogate is no text a rule can hold: patterns with either are left
    out."""
    return plain(pattern) and not any(0x80 <= ord(c) <= 0xFF or 0xD800 <= ord(c) <= 0xDFFF for c in pattern)


def patterns_of(texts: list[str], limit: int, seed: int) -> list[str]:
    """Pieces of the rendered texts a rule could look for: whole members,
    keys with their separator, values, pieces across members, and slices at
    random places, each without pattern metacharacters."""
    rng = random.Random(seed)
    found = set(FIXED_VALUES) | {'"Offset": "0"', '"Length": ', '": "', '{}', '"}', 'offset": "4096'}
    for text in texts:
        for member in text.split(", "):
            found.add(member)
            key, _, value = member.partition(": ")
            found |= {key + ": ", ": " + value[:3], value, key[-3:] + ": " + value[:1]}
        for _ in range(6):
            if len(text) > 1:
                lo = rng.randrange(len(text) - 1)
                found.add(text[lo: lo + rng.randrange(1, 14)])
    chosen = sorted(p for p in found if searchable(p))
    rng.shuffle(chosen)
    return chosen[:limit]


@pytest.mark.parametrize("field, which", [("detail_text", 0), ("detail", 1)], ids=["text", "json"])
def test_plain_patterns_select_what_the_rendered_text_holds(captured, field, which):
    path, shown = captured
    texts = [fold(pair[which]) for pair in shown]
    with open_log(path) as log:
        for pattern in patterns_of(texts, limit=400, seed=len(texts)):
            folded = fold(pattern)
            expected = [i for i, t in enumerate(texts) if folded in t]
            assert log.filter([field, "regex", pattern]) == expected, pattern
            # NOT keeps the events that cannot hold the pattern.
            assert log.filter({"NOT": [field, "regex", pattern]}) == [
                i for i in range(len(texts)) if i not in set(expected)], pattern


@pytest.mark.parametrize("tree, holds", [
    # The literal one leaf skips must not hide the other leaf's events.
    ({"OR": [["detail_text", "regex", "Offset: 0"], ["detail_text", "regex", "Type: "]]},
     lambda t, j: "offset: 0" in t or "type: " in t),
    ({"AND": [["detail", "regex", '"Length"'], {"NOT": ["detail", "regex", '"Offset": "0"']}]},
     lambda t, j: '"length"' in j and '"offset": "0"' not in j),
    # A regex is never skipped.
    (["detail_text", "regex", r"(offset|length): \d"], lambda t, j: re.search(r"(offset|length): \d", t)),
])
def test_skipped_leaves_combine_with_others(captured, tree, holds):
    path, shown = captured
    with open_log(path) as log:
        expected = [i for i, (t, j) in enumerate(shown) if holds(fold(t), fold(j))]
        assert log.filter(tree) == expected

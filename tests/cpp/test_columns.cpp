// The Arrow structures of the columnar read (ownership and release), and its
// text helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "detail_text_reference.h"
#include "pml_columns.h"
#include "pml_preprocess.h"

using namespace pml_cols;

namespace {

// column_specs puts event_index first, maps each name to one canonical spelling, drops repeats and
// throws invalid_argument on an unknown field.
std::vector<ColumnSpec> specs_of(const std::vector<std::string>& names) { return column_specs(names); }

// event_index, pid (Int64), path (Utf8), is_64_bit (Bool), stacktrace
// (ListU64), timestamp: three rows, the middle one null except its index.
ColumnBatch sample_batch() {
    // Validity 0b101 sets bits 0 and 2, so rows 0 and 2 are present and row 1 is null. The index
    // column has no bitmap and is never null.
    ColumnBatch b;
    b.length = 3;
    b.damaged = 1;
    auto make = [](ColumnType t) {
        ColumnData c;
        c.type = t;
        c.length = 3;
        return c;
    };
    ColumnData index = make(ColumnType::Int64);
    index.values = {10, 11, 12};
    ColumnData pid = make(ColumnType::Int64);
    pid.values = {4, 0, 8};
    pid.validity = {0b101};
    pid.null_count = 1;
    ColumnData path = make(ColumnType::Utf8);
    // Offsets {0, 3, 3, 7} give row 0 "abc", row 1 the empty span from 3 to 3 and row 2 "wxyz".
    path.offsets = {0, 3, 3, 7};
    path.chars = "abcwxyz";
    path.validity = {0b101};
    path.null_count = 1;
    ColumnData flag = make(ColumnType::Bool);
    // Only bit 2 is set: row 0 is false, row 2 is true, and row 1 is null by validity.
    flag.bits = {0b100};
    flag.validity = {0b101};
    flag.null_count = 1;
    ColumnData stack = make(ColumnType::ListU64);
    // Row 0 holds the items 1 and all-ones, row 1 holds none and row 2 holds 7.
    stack.offsets = {0, 2, 2, 3};
    stack.items = {1, 0xFFFFFFFFFFFFFFFFULL, 7};
    stack.validity = {0b101};
    stack.null_count = 1;
    ColumnData ts = make(ColumnType::TimestampNs);
    ts.values = {100, 0, 300};
    ts.validity = {0b101};
    ts.null_count = 1;
    b.columns = {index, pid, path, flag, stack, ts};
    return b;
}

// Five fields go in, and export adds event_index ahead of them, giving the six children checked
// below.
const std::vector<std::string> SAMPLE_FIELDS = {"pid", "path", "is_64_bit", "stacktrace", "timestamp"};

}  // namespace

TEST(ColumnSpecs, EventIndexFirstCanonicalNamesEachOnce) {
    // Seven names give six columns. "Process Name" becomes process_name and "Details" becomes
    // detail, pid and PID make one pid column, and event_index moves to the front though it is
    // listed fourth.
    const auto specs = specs_of({"Process Name", "pid", "PID", "event_index", "Details", "detail_text", "time_of_day"});
    std::vector<std::string> names;
    for (const auto& s : specs) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"event_index", "process_name", "pid", "detail", "detail_text",
                                               "time_of_day"}));
    EXPECT_EQ(specs[2].type, ColumnType::Int64);
    EXPECT_EQ(specs[3].type, ColumnType::Utf8);
    EXPECT_EQ(specs[4].type, ColumnType::Utf8);
}

TEST(ColumnSpecs, TypesFollowTheFieldKind) {
    // The expected list starts with the Int64 of the added event_index, so expected[k + 1] belongs
    // to the k-th name given here.
    const auto specs = specs_of({"timestamp", "duration", "virtualized", "is_64_bit", "stacktrace", "tid", "session",
                                 "authentication_id"});
    const std::vector<ColumnType> expected = {ColumnType::Int64,    ColumnType::TimestampNs, ColumnType::DurationNs,
                                              ColumnType::Bool,     ColumnType::Bool,        ColumnType::ListU64,
                                              ColumnType::Int64,    ColumnType::Int64,       ColumnType::Utf8};
    ASSERT_EQ(specs.size(), expected.size());
    for (size_t i = 0; i < specs.size(); ++i) EXPECT_EQ(specs[i].type, expected[i]) << specs[i].name;
}

TEST(ColumnSpecs, UnknownFieldIsRefused) {
    // The try form lets the test check the message text, which quotes the bad field, as well as
    // the exception type.
    try {
        specs_of({"pid", "nonsense"});
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown field: 'nonsense'");
    }
}

TEST(ArrowSchema, StructOfColumnsWithTheirFormats) {
    ArrowSchema schema{};
    export_schema(specs_of(SAMPLE_FIELDS), &schema);
    EXPECT_STREQ(schema.format, "+s");
    ASSERT_EQ(schema.n_children, 6);
    // The formats follow the Arrow C data interface: "l" int64, "u" UTF-8 string, "b" boolean,
    // "+l" list and "tsn:UTC" nanosecond timestamp in UTC. The root is "+s", a struct.
    const char* formats[] = {"l", "l", "u", "b", "+l", "tsn:UTC"};
    const char* names[] = {"event_index", "pid", "path", "is_64_bit", "stacktrace", "timestamp"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(schema.children[i]->format, formats[i]);
        EXPECT_STREQ(schema.children[i]->name, names[i]);
    }
    // event_index is exported without ARROW_FLAG_NULLABLE, while pid carries it.
    EXPECT_EQ(schema.children[0]->flags & ARROW_FLAG_NULLABLE, 0);
    EXPECT_NE(schema.children[1]->flags & ARROW_FLAG_NULLABLE, 0);
    ASSERT_EQ(schema.children[4]->n_children, 1);
    EXPECT_STREQ(schema.children[4]->children[0]->format, "L");
    // Releasing frees the whole tree and marks the struct released by setting release to null.
    schema.release(&schema);
    EXPECT_EQ(schema.release, nullptr);
}

TEST(ArrowSchema, MovedChildOutlivesItsParent) {
    ArrowSchema schema{};
    export_schema(specs_of(SAMPLE_FIELDS), &schema);
    ArrowSchema moved = *schema.children[4];  // the consumer moves the list field out
    // Setting the source's release to null marks the child as moved, so the parent's release must
    // leave it alone. The copy must stay whole, with its nested "L" child, until it is released
    // itself.
    schema.children[4]->release = nullptr;
    schema.release(&schema);
    EXPECT_STREQ(moved.format, "+l");
    EXPECT_STREQ(moved.children[0]->format, "L");
    moved.release(&moved);
    EXPECT_EQ(moved.release, nullptr);
}

TEST(ArrowArray, BuffersHoldTheBatch) {
    ArrowArray array{};
    export_batch(sample_batch(), specs_of(SAMPLE_FIELDS), &array);
    EXPECT_EQ(array.length, 3);
    // The struct row itself has no nulls, so its null_count is 0 even though its children have
    // nulls.
    EXPECT_EQ(array.null_count, 0);
    ASSERT_EQ(array.n_children, 6);
    const ArrowArray* index = array.children[0];
    EXPECT_EQ(index->buffers[0], nullptr);  // no nulls, no bitmap
    EXPECT_EQ(static_cast<const int64_t*>(index->buffers[1])[2], 12);
    const ArrowArray* path = array.children[2];
    // A string column has three buffers: validity, int32 offsets and characters. offsets[2] = 3
    // and offsets[3] = 7 pick out row 2.
    EXPECT_EQ(path->n_buffers, 3);
    EXPECT_EQ(path->null_count, 1);
    EXPECT_EQ(static_cast<const uint8_t*>(path->buffers[0])[0], 0b101);
    const auto* offsets = static_cast<const int32_t*>(path->buffers[1]);
    EXPECT_EQ(std::string(static_cast<const char*>(path->buffers[2]) + offsets[2], offsets[3] - offsets[2]), "wxyz");
    const ArrowArray* stack = array.children[4];
    ASSERT_EQ(stack->n_children, 1);
    // The list's child stores all three items flat, and item 1 checks that the all-ones value
    // comes through as unsigned 64-bit.
    EXPECT_EQ(stack->children[0]->length, 3);
    EXPECT_EQ(static_cast<const uint64_t*>(stack->children[0]->buffers[1])[1], 0xFFFFFFFFFFFFFFFFULL);
    array.release(&array);
    EXPECT_EQ(array.release, nullptr);
}

TEST(ArrowArray, MovedChildrenOutliveTheirParents) {
    ArrowArray array{};
    export_batch(sample_batch(), specs_of(SAMPLE_FIELDS), &array);
    // Each moved child must own its buffers. path is read after its parent is released, and the
    // stack's items are moved out again and outlive the list that held them.
    ArrowArray path = *array.children[2];
    array.children[2]->release = nullptr;
    ArrowArray stack = *array.children[4];
    array.children[4]->release = nullptr;
    array.release(&array);
    // Reading after the parent is gone is what the sanitizer build checks.
    EXPECT_EQ(std::string(static_cast<const char*>(path.buffers[2]), 3), "abc");
    ArrowArray items = *stack.children[0];
    stack.children[0]->release = nullptr;
    stack.release(&stack);
    EXPECT_EQ(static_cast<const uint64_t*>(items.buffers[1])[2], 7u);
    items.release(&items);
    path.release(&path);
}

TEST(ArrowArray, EmptyBatchHasUsableBuffers) {
    ColumnBatch b;
    const auto specs = specs_of({"path", "stacktrace"});
    for (const auto& s : specs) {
        ColumnData c;
        c.type = s.type;
        // With zero rows, the string and list columns still carry offsets {0}, because Arrow
        // offsets hold length + 1 entries.
        if (s.type == ColumnType::Utf8 || s.type == ColumnType::ListU64) c.offsets = {0};
        b.columns.push_back(c);
    }
    ArrowArray array{};
    export_batch(std::move(b), specs, &array);
    EXPECT_EQ(array.length, 0);
    for (int64_t i = 0; i < array.n_children; ++i)
        for (int64_t k = 1; k < array.children[i]->n_buffers; ++k) EXPECT_NE(array.children[i]->buffers[k], nullptr);
    array.release(&array);
}

// Pairs a JSON object with the flat text that reference::detail_text must produce from it.
struct DetailTextCase {
    const char* json;
    const char* text;
};

class DetailText : public ::testing::TestWithParam<DetailTextCase> {};

TEST_P(DetailText, RendersMembersInOrder) { EXPECT_EQ(reference::detail_text(GetParam().json), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DetailText,
    ::testing::Values(DetailTextCase{"{}", ""}, DetailTextCase{"", ""},
                      DetailTextCase{R"({"Offset": 4096, "Length": "n/a"})", "Offset: 4096, Length: n/a"},
                      DetailTextCase{R"({"Name": "a \"q\" b\\c", "T": "x\ty"})", "Name: a \"q\" b\\c, T: x\ty"},
                      DetailTextCase{R"({"C": "\u001b!", "E": "caf\u00e9"})", "C: \x1b!, E: caf\xc3\xa9"},
                      DetailTextCase{R"({"Neg": -5, "B": "True"})", "Neg: -5, B: True"},
                      DetailTextCase{R"({"A": "x", "B")", "A: x"},  // cut short: what was whole
                      DetailTextCase{R"({"A": "unterminated)", ""}));

// filetime counts 100 ns ticks, as in Windows FILETIME. tz is an offset in seconds applied before
// the clock is read, so the epoch with -3600 gives 11:00 PM and with 5400 gives 1:30 AM.
struct TimeCase {
    uint64_t filetime;
    int tz;
    const char* text;
};

class TimeOfDay : public ::testing::TestWithParam<TimeCase> {};

// Seven fractional digits show every tick. Midnight reads 12 AM and noon 12 PM, and the hour has
// no leading zero.
TEST_P(TimeOfDay, TwelveHourClock) { EXPECT_EQ(time_of_day(GetParam().filetime, GetParam().tz), GetParam().text); }

// 116444736000000000 is 1970-01-01 00:00:00 UTC.
constexpr uint64_t EPOCH = 116444736000000000ULL;
// Ten million 100 ns ticks make one second, so a remainder of 1234567 ticks prints as ".1234567".
constexpr uint64_t SEC = 10000000ULL;

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeOfDay,
    ::testing::Values(TimeCase{EPOCH, 0, "12:00:00.0000000 AM"}, TimeCase{EPOCH + 12 * 3600 * SEC, 0, "12:00:00.0000000 PM"},
                      TimeCase{EPOCH + (13 * 3600 + 5 * 60 + 9) * SEC + 1234567, 0, "1:05:09.1234567 PM"},
                      TimeCase{EPOCH + (11 * 3600 + 59 * 60 + 59) * SEC + 9999999, 0, "11:59:59.9999999 AM"},
                      TimeCase{EPOCH, -3600, "11:00:00.0000000 PM"}, TimeCase{EPOCH, 5400, "1:30:00.0000000 AM"},
                      TimeCase{0, 0, "12:00:00.0000000 AM"}));

// One instant, zone and style check both time_of_day and date_and_time. The date is month/day/year
// with no padding.
struct ClockCase {
    uint64_t filetime;
    int tz;
    ClockStyle style;
    const char* time;
    const char* date_time;
};

class ClockStyles : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockStyles, TimeOfDayAndDateAndTime) {
    const ClockCase& c = GetParam();
    EXPECT_EQ(time_of_day(c.filetime, c.tz, c.style), c.time);
    EXPECT_EQ(date_and_time(c.filetime, c.tz, c.style), c.date_time);
}

// The first member picks the 24-hour clock, which pads the hour to two digits and drops AM/PM. The
// second is the character before the fraction.
constexpr ClockStyle TWELVE{false, '.'};
constexpr ClockStyle TWELVE_COMMA{false, ','};
constexpr ClockStyle DAY{true, '.'};
constexpr ClockStyle DAY_COMMA{true, ','};

// 2024-01-15 16:28:26.4129246 UTC, and midnight and 9 a.m. of 2024-02-29.
constexpr uint64_t AFTERNOON = EPOCH + 1705336106ULL * SEC + 4129246;
// 1709164800 is 19782 × 86400, a whole number of days, so this value lands on midnight. The case
// with tz -1 steps back one second into 2/28.
constexpr uint64_t LEAP_MIDNIGHT = EPOCH + 1709164800ULL * SEC;

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockStyles,
    ::testing::Values(
        ClockCase{AFTERNOON, 0, TWELVE, "4:28:26.4129246 PM", "1/15/2024 4:28:26.4129246 PM"},
        ClockCase{AFTERNOON, 0, TWELVE_COMMA, "4:28:26,4129246 PM", "1/15/2024 4:28:26,4129246 PM"},
        ClockCase{AFTERNOON, 0, DAY, "16:28:26.4129246", "1/15/2024 16:28:26.4129246"},
        ClockCase{AFTERNOON, 0, DAY_COMMA, "16:28:26,4129246", "1/15/2024 16:28:26,4129246"},
        // The zone moves the date as well as the hour.
        ClockCase{AFTERNOON, 9 * 3600, DAY_COMMA, "01:28:26,4129246", "1/16/2024 01:28:26,4129246"},
        ClockCase{LEAP_MIDNIGHT, 0, DAY, "00:00:00.0000000", "2/29/2024 00:00:00.0000000"},
        ClockCase{LEAP_MIDNIGHT, 0, TWELVE, "12:00:00.0000000 AM", "2/29/2024 12:00:00.0000000 AM"},
        ClockCase{LEAP_MIDNIGHT + 9 * 3600 * SEC + 1, 0, DAY, "09:00:00.0000001", "2/29/2024 09:00:00.0000001"},
        ClockCase{LEAP_MIDNIGHT, -1, TWELVE, "11:59:59.0000000 PM", "2/28/2024 11:59:59.0000000 PM"}));

struct Utf8Case {
    std::string in;
    std::string out;
};

class CleanUtf8 : public ::testing::TestWithParam<Utf8Case> {};

// Valid UTF-8 passes unchanged, NUL included. A byte that begins no valid sequence is read as
// Latin-1 and re-encoded, so E9 becomes C3 A9 and overlong C0 AF becomes two characters. An
// encoded surrogate becomes U+FFFD (EF BF BD).
TEST_P(CleanUtf8, OnlyValidSequencesPass) {
    std::string out;
    append_utf8(out, GetParam().in);
    EXPECT_EQ(out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanUtf8,
                         ::testing::Values(Utf8Case{"plain", "plain"}, Utf8Case{"caf\xc3\xa9", "caf\xc3\xa9"},
                                           Utf8Case{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                                           Utf8Case{"caf\xe9", "caf\xc3\xa9"},           // Latin-1 byte
                                           Utf8Case{"a\xed\xa0\x80z", "a\xef\xbf\xbdz"},  // lone surrogate
                                           Utf8Case{"\xe6\x97", "\xc3\xa6\xc2\x97"},      // cut sequence
                                           Utf8Case{"\xc0\xaf", "\xc3\x80\xc2\xaf"},      // overlong
                                           Utf8Case{std::string("a\0b", 3), std::string("a\0b", 3)},
                                           // Long plain runs are taken a word at a time: what
                                           // follows a whole word, or ends inside one, is still seen.
                                           Utf8Case{"0123456789abcdefg", "0123456789abcdefg"},
                                           Utf8Case{"01234567\xe9", "01234567\xc3\xa9"},
                                           Utf8Case{"0123456789\xed\xa0\x80z", "0123456789\xef\xbf\xbdz"},
                                           Utf8Case{"0123456\xe9" "89abcdef\xe6\x97",
                                                    "0123456\xc3\xa9" "89abcdef\xc3\xa6\xc2\x97"}));

/*
 * Tests for the shared detail helpers: bounds-checked little-endian reads, ASCII and UTF-16 string
 * extraction, JSON member output and escaping, and FILETIME and tick formatting. Each test feeds
 * fixed bytes or values and compares exact text, so these rows pin the output every decoder builds
 * on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pml_detail_common.h"

namespace {

// A read that does not fit returns 0 and leaves pos where it was. The 4-byte read on 3 bytes
// fails, then 1 and 2 bytes succeed (0x11, then 0x22 0x33 as 0x3322), and the last u8 fails at pos
// 3. skip clamps at the end.
TEST(DetailReader, FailedReadsLeaveThePositionForSmallerReads) {
    const uint8_t bytes[] = {0x11, 0x22, 0x33};
    DetailReader r(bytes, 3);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.pos, 0);
    EXPECT_EQ(r.u8(), 0x11);
    EXPECT_EQ(r.u16(), 0x3322);
    EXPECT_EQ(r.u8(), 0);
    EXPECT_FALSE(r.has(1));
    r.pos = 0;
    r.skip(100);
    EXPECT_EQ(r.pos, 3);
}

TEST(DetailReader, ReadsLittleEndianWidths) {
    const uint8_t bytes[] = {1, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    DetailReader r(bytes, sizeof bytes);
    EXPECT_EQ(r.u16(), 1);
    EXPECT_EQ(r.u32(), 2u);
    // Eight 0xFF bytes give -1, so i64 reads two's complement.
    EXPECT_EQ(r.i64(), -1);
}

TEST(ReadPmlString, AsciiAndUtf16WithTrailingNuls) {
    const uint8_t ascii[] = {'a', 'b', 0, 0, 0};
    EXPECT_EQ(read_pml_string(ascii, 0, 5, true, 5), "ab");
    // Offset 1 plus 5 bytes passes max_bytes 5, so the whole read is refused, not shortened.
    EXPECT_EQ(read_pml_string(ascii, 1, 5, true, 5), "");  // runs past max_bytes
    const uint8_t wide[] = {'h', 0, 'i', 0, 0, 0};
    EXPECT_EQ(read_pml_string(wide, 0, 6, false, 3), "hi");
    // With a length of 5 bytes the UTF-16 read gives the empty string.
    EXPECT_EQ(read_pml_string(wide, 0, 5, false, 3), "");
    const uint8_t high[] = {0xE9};
    EXPECT_EQ(read_pml_string(high, 0, 1, true, 1), "\xE9");  // copied, not converted
}

// Hex values are quoted lowercase with 0x even for zero, booleans are the quoted words True and
// False, integers are bare, and members are joined by ", ".
TEST(JsonBuilder, MembersSeparatorsAndKinds) {
    JsonBuilder empty;
    EXPECT_EQ(empty.build(), "{}");
    JsonBuilder j;
    j.add_str("a", "x");
    j.add_uint("b", 5);
    j.add_hex("c", 0);
    j.add_hex("d", 255);
    j.add_bool_str("e", true);
    j.add_bool_str("f", false);
    j.add_int("g", -7);
    EXPECT_EQ(j.build(),
              R"({"a": "x", "b": 5, "c": "0x0", "d": "0xff", "e": "True", "f": "False", "g": -7})");
}

TEST(JsonBuilder, EscapesControlBytesOnly) {
    JsonBuilder j;
    j.add_str("k", std::string("\"\\\t\n\r", 5) + std::string(1, '\0') + "\x1f\x1b\x7f\xC3\xA9");
    EXPECT_EQ(j.build(), "{\"k\": \"\\\"\\\\\\t\\n\\r\\u0000\\u001f\\u001b\x7f\xC3\xA9\"}");
}

struct TimeCase {
    uint64_t ft;
    int tz;
    bool allow_epoch;
    const char* expected;
};

TEST(FormatFiletimeLocal, Table) {
    // epoch is 1970-01-01 in 100 ns ticks from 1601, and sec is ticks per second.
    const uint64_t epoch = 116444736000000000ULL;
    const uint64_t sec = 10000000ULL;
    // Tz -3600 moves midnight back to 11 PM on the previous day; 9999999 extra ticks still show
    // :09, so fractions are dropped; ft 0 is "n/a" unless allow_epoch.
    const TimeCase cases[] = {
        {0, 0, false, "n/a"},
        {0, 0, true, "1/1/1601 12:00:00 AM"},
        {epoch, 0, false, "1/1/1970 12:00:00 AM"},
        {epoch, -3600, false, "12/31/1969 11:00:00 PM"},
        {epoch + 12 * 3600 * sec, 0, false, "1/1/1970 12:00:00 PM"},
        {epoch + 1800 * sec, 0, false, "1/1/1970 12:30:00 AM"},
        {epoch + 1704467229ULL * sec + 9999999, 0, false, "1/5/2024 3:07:09 PM"},
        {epoch - 1, 0, false, "12/31/1969 11:59:59 PM"},  // floor, not truncation
        {epoch + 951782400ULL * sec, 0, false, "2/29/2000 12:00:00 AM"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_filetime_local(c.ft, c.tz, c.allow_epoch), c.expected) << c.ft;
    }
}

// Ticks are 100 ns: 12500000 / 10^7 = 1.25 s, printed with seven decimals.
TEST(FormatTicks, SecondsWithSevenDecimals) {
    EXPECT_EQ(format_cpu_ticks(0), "0.0000000");
    EXPECT_EQ(format_cpu_ticks(12500000), "1.2500000");
    EXPECT_EQ(format_profiling_ticks(15000000), "1.5000000 seconds");
}

}  // namespace

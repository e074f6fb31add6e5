/*
 * Unit tests for the little-endian readers and UTF-16LE-to-UTF-8 converters from pml_utils.h.
 * Helpers pack 16-bit units into little-endian bytes and print the converter's output as spaced
 * uppercase hex, so each expected result is a byte string. The cases cover surrogate pairs,
 * unpaired surrogates (which come out as three-byte sequences), a zero unit ending the output, and
 * unit or byte limits cutting input short.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pml_utils.h"

namespace {

// The count is in 16-bit units, not bytes. For example, {0x20AC} packs to bytes AC 20.
std::string conv(const std::vector<uint16_t>& units, size_t count) {
    std::vector<uint8_t> bytes;
    for (uint16_t u : units) {
        bytes.push_back(static_cast<uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    return utf16le_to_utf8(bytes.data(), count);
}

// Each byte becomes two hex digits, and buf leaves room for the terminator. Separators go only
// between bytes, so C3 A9 yields "C3 A9" with no trailing space.
std::string hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}

struct Utf16Case {
    std::vector<uint16_t> units;
    size_t count;
    const char* expected_hex;
};

TEST(Utf16ToUtf8, ConvertsTheDocumentedCases) {
    const Utf16Case cases[] = {
        {{0xD83D, 0xDE00}, 2, "F0 9F 98 80"},          // surrogate pair
        {{0xD800, 0x0041}, 2, "ED A0 80 41"},          // high surrogate, no low one
        {{0xDC00}, 1, "ED B0 80"},                     // lone low surrogate
        {{0x0041, 0x0000, 0x0042}, 3, "41"},           // stops at the first 0 unit
        {{0x00E9}, 1, "C3 A9"},
        {{0x20AC}, 1, "E2 82 AC"},
        {{0xD83D, 0xDE00}, 1, "ED A0 BD"},             // pair cut by the count limit
        {{0x007F, 0x0080, 0x07FF, 0x0800}, 4, "7F C2 80 DF BF E0 A0 80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(conv(c.units, c.count)), c.expected_hex);
    }
}

TEST(Utf16Fixed, ReadsUpToTheTerminatorOrTheWholeField) {
    std::vector<uint8_t> full;
    // Sixteen units with no zero unit fill all 32 bytes, so the whole field is read.
    for (int i = 0; i < 16; ++i) { full.push_back(static_cast<uint8_t>('a' + i)); full.push_back(0); }
    EXPECT_EQ(read_utf16le_fixed(full.data(), 32), "abcdefghijklmnop");
    const uint8_t three[] = {'a', 0, 'b', 0, 'c', 0, 0, 0, 'x', 0};
    EXPECT_EQ(read_utf16le_fixed(three, 10), "abc");
}

TEST(Utf16Bounded, HonoursTheByteCount) {
    const uint8_t text[] = {'a', 0, 'b', 0, 'c', 0, 'd', 0};
    EXPECT_EQ(read_utf16le_bounded(text, 0), "");
    // A negative byte count yields an empty string, as zero does.
    EXPECT_EQ(read_utf16le_bounded(text, -2), "");
    EXPECT_EQ(read_utf16le_bounded(text, 7), "abc");  // odd length rounds down
    EXPECT_EQ(read_utf16le_bounded(text, 8), "abcd");
    const uint8_t nul[] = {'A', 0, 0, 0, 'B', 0};
    EXPECT_EQ(read_utf16le_bounded(nul, 6), "A");
}

TEST(LittleEndian, ReadsUnalignedValues) {
    const uint8_t b[] = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // b + 1 is an odd offset, so every read here is unaligned. Bytes 01 02 give 0x0201.
    EXPECT_EQ(rd_u16(b + 1), 0x0201);
    EXPECT_EQ(rd_u32(b + 1), 0x04030201u);
    EXPECT_EQ(rd_u64(b + 1), 0x0807060504030201ull);
}

}  // namespace

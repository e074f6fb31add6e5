// The substring test behind plain filter patterns, against the obvious
// byte-by-byte definition, on haystacks long enough to cross the sixteen-byte
// blocks of the vector path and with bytes next to the letter ranges.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pml_text_search.h"
#include "pml_utils.h"

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool reference_contains(const std::string& hay, const std::string& needle) {
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && lower(hay[i + k]) == lower(needle[k])) ++k;
        if (k == needle.size()) return true;
    }
    return needle.empty();
}

TEST(ContainsFolded, AgreesWithTheByteByByteDefinition) {
    // '@', '[', '`' and '{' border the letters; 0xC1 and 0xE1 differ from
    // 'A' and 'a' by the high bit only; neither may fold onto a letter.
    const std::string alphabet = "aAbBzZ@[`{\\.\xc1\xe1 1";
    std::mt19937 rng(3);
    for (int round = 0; round < 20000; ++round) {
        std::string hay, needle;
        const size_t hay_len = rng() % 70;
        const size_t needle_len = 1 + rng() % 4;
        for (size_t i = 0; i < hay_len; ++i) hay += alphabet[rng() % alphabet.size()];
        for (size_t i = 0; i < needle_len; ++i) needle += alphabet[rng() % alphabet.size()];
        ASSERT_EQ(contains_folded(hay, ascii_fold(needle)), reference_contains(hay, needle))
            << testing::PrintToString(hay) << " / " << testing::PrintToString(needle);
    }
}

TEST(ContainsFolded, EveryPlaceInALongText) {
    // The needle at each start position of a 100-byte text, so that every
    // lane of every block and the scalar tail each find it once.
    for (size_t at = 0; at + 6 <= 100; ++at) {
        std::string hay(100, 'x');
        hay.replace(at, 6, "ChRoMe");
        EXPECT_TRUE(contains_folded(hay, "chrome")) << at;
        hay[at + 5] = 'x';
        EXPECT_FALSE(contains_folded(hay, "chrome")) << at;
    }
    EXPECT_TRUE(contains_folded("", ""));
    EXPECT_FALSE(contains_folded("", "a"));
}

std::string utf16(const std::u16string& s) {
    std::string bytes;
    for (const char16_t c : s) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

struct Utf16Case {
    std::u16string units;
    std::string utf8;
};

class AppendUtf16 : public testing::TestWithParam<Utf16Case> {};

// Appending keeps what the string held and converts exactly like the
// whole-text conversion, wherever the ASCII run ends.
TEST_P(AppendUtf16, AppendsAfterExistingText) {
    const Utf16Case& c = GetParam();
    const std::string bytes = utf16(c.units);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    std::string out = "prefix:";
    append_utf16le_as_utf8(out, data, c.units.size());
    EXPECT_EQ(out, "prefix:" + c.utf8);
    EXPECT_EQ(utf16le_to_utf8(data, c.units.size()), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AppendUtf16,
    testing::Values(Utf16Case{u"", ""}, Utf16Case{u"C:\\Windows", "C:\\Windows"},
                    Utf16Case{u"caf\u00e9", "caf\xc3\xa9"}, Utf16Case{u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
                    Utf16Case{u"ab\u20acc", "ab\xe2\x82\xac" "c"}, Utf16Case{std::u16string(u"ab\0cd", 5), "ab"},
                    Utf16Case{std::u16string(u"\u00e9\0x", 3), "\xc3\xa9"},
                    Utf16Case{u"a\U0001F600b", "a\xf0\x9f\x98\x80" "b"}));

// A unit-by-unit definition of the UTF-16 search: the first start, in the
// text before the first NUL unit, where every unit with ASCII capitals
// lowered equals the needle's byte.
size_t reference_find_utf16(std::u16string hay, const std::string& folded) {
    hay = hay.substr(0, hay.find(u'\0'));
    for (size_t i = 0; i + folded.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < folded.size()) {
            char16_t c = hay[i + k];
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
            if (c != static_cast<unsigned char>(folded[k])) break;
            ++k;
        }
        if (k == folded.size()) return i;
    }
    return std::string::npos;
}

TEST(FindFoldedUtf16, AgreesWithTheUnitByUnitDefinition) {
    // U+0141 and U+0161 carry 'A' and 'a' in their low byte, U+4100 carries
    // 'A' in its high byte: a search over bytes rather than units would take
    // them for letters. NUL ends the text wherever it comes.
    const std::u16string alphabet = u"aAbBzZ@[`{\\\u0141\u0161\u4100\u00e9 1";
    const std::u16string with_nul = alphabet + std::u16string(1, u'\0');
    std::mt19937 rng(5);
    for (int round = 0; round < 20000; ++round) {
        std::u16string hay;
        std::string needle;
        const size_t hay_len = rng() % 40;
        const size_t needle_len = 1 + rng() % 4;
        for (size_t i = 0; i < hay_len; ++i) hay += with_nul[rng() % with_nul.size()];
        const std::string ascii = "aAbBzZ@[`{\\ 1";
        for (size_t i = 0; i < needle_len; ++i) needle += ascii[rng() % ascii.size()];
        const std::string bytes = utf16(hay);
        const std::string folded = ascii_fold(needle);
        ASSERT_EQ(find_folded_utf16(reinterpret_cast<const uint8_t*>(bytes.data()), hay.size(), folded),
                  reference_find_utf16(hay, folded))
            << testing::PrintToString(bytes) << " / " << needle;
    }
}

TEST(FindFoldedUtf16, EveryPlaceInALongText) {
    // Each start of a 40-unit text, so that every lane of the eight-unit
    // blocks and the scalar tail each find it; the first of two counts.
    for (size_t at = 0; at + 6 <= 40; ++at) {
        std::u16string hay(40, u'\u0161');
        hay.replace(at, 6, u"ChRoMe");
        std::string bytes = utf16(hay);
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        EXPECT_EQ(find_folded_utf16(data, hay.size(), "chrome"), at);
        EXPECT_EQ(find_folded_utf16(data, hay.size() - 1, "chrome"), at + 6 <= 39 ? at : std::string::npos);
        hay[at + 5] = u'\u0165';  // 'e' in the low byte only
        bytes = utf16(hay);
        EXPECT_EQ(find_folded_utf16(reinterpret_cast<const uint8_t*>(bytes.data()), hay.size(), "chrome"),
                  std::string::npos)
            << at;
    }
    const std::string two = utf16(u"xxABxxxxxxxxxxxxxxab");
    EXPECT_EQ(find_folded_utf16(reinterpret_cast<const uint8_t*>(two.data()), 20, "ab"), 2u);
    EXPECT_EQ(find_folded_utf16(reinterpret_cast<const uint8_t*>(two.data()), 0, "a"), std::string::npos);
}

}  // namespace

/*
 * Tests for the field vocabulary that filters use: the alias table normalize_field_name maps names
 * through, the registry of canonical names with their IDs and allowed operators, categories by ID
 * range, the case-insensitive hash and equality, trim, and the table of header fields with fixed
 * offsets and widths. The alias and registry tests check each other, so a canonical name added to
 * one table and not the other fails here. The last test reads a hand-built header through the
 * offset table to fix byte order and width.
 */
#include <gtest/gtest.h>

#include <string>

#include "pml_preprocess.h"
#include "pml_types.h"

namespace {

using namespace pml_pre;

// Fixed counts: adding or removing a row in either table must update them.
TEST(FieldVocabulary, TableSizes) {
    EXPECT_EQ(field_name_aliases().size(), 52u);
    EXPECT_EQ(field_registry().size(), 27u);
}

struct NormalizeCase {
    const char* name;
    const char* canonical;
};

// Only blank, tab, CR and LF are trimmed from the ends, and case is folded. Inner white space must
// match an alias exactly, so "thread  id" and "process id" give "", the mark of an unknown name.
TEST(NormalizeFieldName, AliasesIgnoreOuterWhiteSpaceAndCase) {
    const NormalizeCase cases[] = {
        {" Thread ID\t", "tid"},
        {"THREAD_ID", "tid"},
        {"DATE AND TIME", "timestamp"},
        {"date_filetime", "timestamp"},
        {"\r\nTime\n", "timestamp"},
        {"Architecture", "is_64_bit"},
        {"is_process_64bit", "is_64_bit"},
        {"details", "detail"},
        {"Stack Trace", "stacktrace"},
        {"EventClass", "event_class"},
        {"process_id", "pid"},
        {"PID", "pid"},
        {"Parent PID", "parent_pid"},
        {"Command Line", "command_line"},
        {"authentication id", "authentication_id"},
        {"process_index", "process_index"},
        // Unknown: empty, only white space, inner blanks that are not an
        // alias, and names that only look like one.
        {"", ""},
        {"   ", ""},
        {"process id", ""},
        {"thread  id", ""},
        {"thread\tid", ""},
        {"colour", ""},
        {"operation_exact", ""},
        {"\vtid", ""},  // vertical tab is not trimmed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_field_name(c.name), c.canonical) << "'" << c.name << "'";
    }
}

// Each alias target normalizes to itself and has a registry row, and so does each registry name,
// unfilterable ones such as stacktrace included.
TEST(NormalizeFieldName, EveryCanonicalNameIsItsOwnAliasAndHasARegistryRow) {
    for (const auto& [alias, canonical] : field_name_aliases()) {
        EXPECT_EQ(normalize_field_name(canonical), canonical);
        EXPECT_NE(get_field_meta(canonical), nullptr) << canonical;
    }
    for (const auto& [canonical, meta] : field_registry()) {
        EXPECT_EQ(normalize_field_name(canonical), canonical);
    }
}

struct MetaCase {
    const char* name;
    int field_id;
    bool filterable;
    bool allows_comparison;
    bool allows_regex;
};

// Lookup folds case but does not trim or accept aliases, as the last two checks show.
TEST(FieldRegistry, RowsByCanonicalNameIgnoringCase) {
    const MetaCase cases[] = {
        {"Operation", FID_OPERATION_REGEX, true, false, true},
        {"RESULT", FID_RESULT_REGEX, true, false, true},
        {"event_index", FID_EVENT_INDEX, true, true, false},
        {"timestamp", FID_TIMESTAMP, true, true, false},
        {"authentication_id", FID_AUTHENTICATION_ID, true, true, false},
        {"is_64_bit", FID_IS_64_BIT, true, true, false},
        {"integrity", FID_INTEGRITY, true, false, true},
        {"detail", FID_DETAIL, true, false, true},
        {"detail_text", FID_DETAIL_TEXT, true, false, true},
        {"process_index", FID_PROCESS_INDEX, false, false, false},
        {"stacktrace", FID_STACKTRACE, false, false, false},
    };
    for (const auto& c : cases) {
        const FieldMeta* meta = get_field_meta(c.name);
        ASSERT_NE(meta, nullptr) << c.name;
        EXPECT_EQ(meta->field_id, c.field_id) << c.name;
        EXPECT_EQ(meta->filterable, c.filterable) << c.name;
        EXPECT_EQ(meta->allows_comparison, c.allows_comparison) << c.name;
        EXPECT_EQ(meta->allows_regex, c.allows_regex) << c.name;
    }
    EXPECT_EQ(get_field_meta("tid "), nullptr);  // the registry takes canonical names only
    EXPECT_EQ(get_field_meta("thread_id"), nullptr);
}

// A field is filterable exactly when it allows one operator kind, and never both.
TEST(FieldRegistry, NoFieldAllowsBothKindsOfOperator) {
    for (const auto& [name, meta] : field_registry()) {
        EXPECT_FALSE(meta.allows_comparison && meta.allows_regex) << name;
        EXPECT_EQ(meta.filterable, meta.allows_comparison || meta.allows_regex) << name;
    }
}

// Rows straddle each range end: 8 and 9, 19 and 20, 34 and 35, 43 and 44. Header IDs run 0 to 8,
// process IDs 20 to 34 and detail IDs 40 to 43; any other ID, negatives included, gives
// CAT_STACKTRACE.
TEST(FieldCategory, ByIdRange) {
    struct Case {
        int fid;
        FieldCategory category;
    };
    const Case cases[] = {
        {-1, CAT_STACKTRACE},    {0, CAT_DIRECT_HEADER},  {2, CAT_DIRECT_HEADER},
        {6, CAT_DIRECT_HEADER},  {8, CAT_DIRECT_HEADER},  {9, CAT_STACKTRACE},
        {12, CAT_STACKTRACE},    {19, CAT_STACKTRACE},    {20, CAT_PROCESS},
        {34, CAT_PROCESS},       {35, CAT_STACKTRACE},    {39, CAT_STACKTRACE},
        {40, CAT_DETAIL},        {42, CAT_DETAIL},        {43, CAT_DETAIL},
        {44, CAT_STACKTRACE},    {50, CAT_STACKTRACE},    {1000, CAT_STACKTRACE},
    };
    for (const auto& c : cases) EXPECT_EQ(get_field_category(c.fid), c.category) << c.fid;
}

// The hash starts at 0 and takes h * 31 plus each lowercased byte: "Ab" gives 97 * 31 + 98 = 3105.
// Only ASCII letters fold, so 0xC9 and 0xE9 stay distinct.
TEST(CaseInsensitiveKeys, HashAndEqualityFoldOnlyAsciiLetters) {
    const CaseInsensitiveHash hash;
    const CaseInsensitiveEqual equal;
    EXPECT_EQ(hash(""), 0u);
    EXPECT_EQ(hash("a"), static_cast<size_t>('a'));
    EXPECT_EQ(hash("Ab"), static_cast<size_t>('a') * 31 + 'b');
    EXPECT_EQ(hash("PATH"), hash("path"));
    EXPECT_TRUE(equal("Image Path", "image path"));
    EXPECT_FALSE(equal("path", "paths"));
    EXPECT_FALSE(equal("\xC9", "\xE9"));  // Latin-1 capital and small E acute
    EXPECT_EQ(to_upper("a\xE9z1_"), "A\xE9Z1_");
}

// Form feed and vertical tab are kept.
TEST(Trim, RemovesBlankTabCrLfOnly) {
    EXPECT_EQ(trim(" \t\r\nx y\n\r\t "), "x y");
    EXPECT_EQ(trim(" \t\r\n"), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("\fx\v"), "\fx\v");
}

// Only these six fields are read straight from the header with an offset and a byte width;
// event_index and the regex operation are not.
TEST(HeaderFieldSpec, SixComparableHeaderFields) {
    struct Case {
        int fid;
        int offset;
        int size;
    };
    const Case cases[] = {
        {FID_TID, 4, 4},      {FID_EVENT_CLASS, 8, 4}, {FID_OPERATION_EXACT, 12, 2},
        {FID_DURATION, 20, 8}, {FID_TIMESTAMP, 28, 8}, {FID_RESULT_EXACT, 36, 4},
    };
    const auto& spec = header_field_spec();
    EXPECT_EQ(spec.size(), 6u);
    for (const auto& c : cases) {
        const auto it = spec.find(c.fid);
        ASSERT_NE(it, spec.end()) << c.fid;
        EXPECT_EQ(it->second, std::make_pair(c.offset, c.size)) << c.fid;
    }
    EXPECT_EQ(spec.count(FID_EVENT_INDEX), 0u);
    EXPECT_EQ(spec.count(FID_OPERATION_REGEX), 0u);
}

TEST(HeaderFieldSpec, ReadsTheRecordThroughTheTable) {
    uint8_t rec[EVT_HEADER_SIZE] = {};
    rec[EVT_OPERATION] = 0x19;
    // The offset table width of 2 keeps this byte out of the operation value.
    rec[EVT_OPERATION + 2] = 0xFF;  // the byte after a 2-byte field is not read
    rec[EVT_RESULT + 3] = 0xC0;
    rec[EVT_DATE_FILETIME + 7] = 0x01;
    const auto& spec = header_field_spec();
    const auto field = [&](int fid) {
        const auto [off, sz] = spec.at(fid);
        return read_header_field(rec, off, sz);
    };
    EXPECT_EQ(field(FID_OPERATION_EXACT), 0x19u);
    // Little-endian: 0xC0 in the fourth byte gives 0xC0000000, and 0x01 in the timestamp's eighth
    // byte gives 0x0100000000000000.
    EXPECT_EQ(field(FID_RESULT_EXACT), 0xC0000000u);
    EXPECT_EQ(field(FID_TIMESTAMP), 0x0100000000000000u);
    // A width of 1 reads nothing: the result is 0 though the byte holds 0x19.
    EXPECT_EQ(read_header_field(rec, EVT_OPERATION, 1), 0u);
}

}  // namespace

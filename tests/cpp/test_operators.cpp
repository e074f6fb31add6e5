/*
 * Exercises the preprocessing that turns a user's filter leaf into checked values: operator
 * aliases, integer, authentication-id, bool, event-class, duration and timestamp conversions,
 * regex pattern shapes, and `check_leaf`. The conversion functions report a refused text through a
 * sentinel value (-1 or FILETIME 0), while `check_leaf` throws std::invalid_argument with a
 * message naming the first fault it finds. Round-trip tests feed the text that the pml_fmt
 * formatters display back into the converters, so a value a user copies from the display selects
 * the same event. `ft_of` and the time constants build the expected FILETIME values used
 * throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "pml_format.h"
#include "pml_preprocess.h"

namespace {

using namespace pml_pre;

TEST(Operators, AliasesIgnoreCaseAndOuterWhiteSpace) {
    // Thirteen aliases: three each for ==, !=, <= and >=, plus regex.
    EXPECT_EQ(operator_aliases().size(), 13u);
    struct Case {
        const char* text;
        int op_id;
    };
    // Only outer whitespace is trimmed, so "is not" with an inner space is refused while "Is_Not"
    // matches; the bare "<", ">" and "=" are not aliases.
    const Case cases[] = {
        {"==", OP_ID_EQ},         {"EQUALS", OP_ID_EQ},  {" is ", OP_ID_EQ},
        {"!=", OP_ID_NE},         {"Is_Not", OP_ID_NE},  {"not_equals", OP_ID_NE},
        {"<=", OP_ID_LE},         {"LE", OP_ID_LE},      {"less_equal", OP_ID_LE},
        {">=", OP_ID_GE},         {"ge", OP_ID_GE},      {"\tmore_equal\n", OP_ID_GE},
        {"REGEX", OP_ID_REGEX},   {"<", -1},             {">", -1},
        {"contains", -1},         {"=", -1},             {"", -1},
        {"is not", -1},           {"greater_equal", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_operator(c.text), c.op_id) << "'" << c.text << "'";
}

TEST(ConvertInt, DecimalOrHexWithPartialReads) {
    struct Case {
        const char* text;
        int64_t value;
    };
    // -1 comes back both for hex with every bit set and for any refused or overflowing text;
    // otherwise the read stops at the first character that does not fit.
    const Case cases[] = {
        {"0x1F", 31},
        {"0X1f", 31},
        {"0x", 0},     // too short for hex; the decimal read stops at the x
        {"0xZZ", 0},   // no hex digit after the prefix: the leading zero stays
        {" 42abc\t", 42},
        {"-17", -17},
        {"+5", 5},
        {"0xFFFFFFFFFFFFFFFF", -1},  // all bits set reads as -1
        {"0x8000000000000000", std::numeric_limits<int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", -1},  // overflow
        {"0x10000000000000000", -1},  // overflow
        {"abc", -1},
        {"", -1},
        {"  ", -1},
    };
    // The text is quoted in the failure message so that blank and empty cases stay visible.
    for (const auto& c : cases) EXPECT_EQ(convert_int(c.text), c.value) << "'" << c.text << "'";
}

TEST(ConvertAuthenticationId, DisplayFormOrInteger) {
    struct Case {
        const char* text;
        int64_t value;
    };
    // The display form is two hex halves, high:low, so "00000001:00000002" gives 0x100000002;
    // without a colon the text goes through the integer reader, so "3e7" stops at the e and gives
    // 3.
    const Case cases[] = {
        {"00000000:000003e7", 999},
        {" 00000001:00000002 ", 0x100000002},
        {"3e7", 3},  // decimal read stops at the e
        {"0x3e7", 999},
        {":3e7", -1},
        {"1:", -1},
        {"zz:1", -1},
        {"abc", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_authentication_id(c.text), c.value) << "'" << c.text << "'";
    }
    const uint64_t id = 0x00000001ABCDEF01ull;
    // The formatter's text for an id must read back to the same 64-bit value.
    EXPECT_EQ(static_cast<uint64_t>(convert_authentication_id(pml_fmt::format_auth_id(id))), id);
}

TEST(ConvertBoolAndEventClass, AcceptedAndRefusedForms) {
    // Outer blanks and letter case are ignored, but only the exact digits "1" and "0" are
    // accepted, so "01" is refused.
    EXPECT_EQ(convert_bool(" true "), 1);
    EXPECT_EQ(convert_bool("TRUE"), 1);
    EXPECT_EQ(convert_bool("1"), 1);
    EXPECT_EQ(convert_bool("False"), 0);
    EXPECT_EQ(convert_bool("0"), 0);
    EXPECT_EQ(convert_bool("yes"), -1);
    EXPECT_EQ(convert_bool("01"), -1);
    EXPECT_EQ(convert_bool(""), -1);

    // Seven class names; a digit text is read as the class number instead.
    EXPECT_EQ(event_class_name_to_value().size(), 7u);
    struct Case {
        const char* text;
        int value;
    };
    // Names match regardless of case and of a space or an underscore, but not a doubled space; "
    // 3x" is read partially as 3, and a number too large for int is refused.
    const Case cases[] = {
        {"file system", 3}, {"FILE_SYSTEM", 3}, {"Registry", 2},  {" network ", 5},
        {"Unknown", 0},     {"7", 7},           {" 3x", 3},       {"-1", -1},
        {"abc", -1},        {"file  system", -1}, {"99999999999", -1}, {"", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_event_class(c.text), c.value) << "'" << c.text << "'";
    }
}

TEST(ConvertDuration, SecondsToTicksWithoutUndefinedConversions) {
    struct Case {
        const char* text;
        int64_t ticks;
    };
    // A tick is 100 ns, so 0.0001 s is 1000 ticks; the largest accepted text,
    // 922337203685.4775807, is exactly INT64_MAX ticks, and "1e300" is refused because it
    // overflows.
    const Case cases[] = {
        {"0.0001", 1000},
        {"1.5s", 15000000},
        {" 2", 20000000},
        {"0", 0},
        {"-1", -10000000},  // negative: refused by leaf validation
        {"abc", -1},
        {"", -1},
        {"nan", -1},
        {"inf", -1},
        {"-inf", -1},
        {"1e300", -1},
        {"1e400", -1},
        {"922337203685.4775807", 9223372036854775807},  // the largest tick count, read exactly
        {"922337203685.4775808", -1},                   // one tick past the 64-bit range
        {"0.0003", 3000},        // through a double this truncates to 2999
        {"0.0003000", 3000},     // as the reader displays it
        {".5", 5000000},
        {"5.", 50000000},
        {"0.00000019", 1},       // digits past the seventh truncate
        {"-0", 0},
        {"1e-3", 10000},         // exponent forms take the standard conversion
        {"900000000000", 9000000000000000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_duration_to_ticks(c.text), c.ticks) << "'" << c.text << "'";
    }
}

// Converts Unix seconds plus extra ticks to FILETIME ticks; the constant is the tick count at the
// Unix epoch, so ft_of(0) is 1970-01-01 00:00:00 UTC.
constexpr uint64_t ft_of(int64_t unix_seconds, int64_t fraction_ticks = 0) {
    return static_cast<uint64_t>(116444736000000000 + unix_seconds * 10000000 + fraction_ticks);
}

constexpr int64_t T_2024_01_01 = 1704067200;  // 2024-01-01 00:00:00 UTC
// 13:05:09 is 46800 + 300 + 9 = 47109 seconds after midnight.
constexpr int64_t T_13_05_09 = 13 * 3600 + 5 * 60 + 9;

TEST(ConvertTimestamp, AcceptedForms) {
    struct Case {
        const char* text;
        int tz_offset_seconds;
        uint64_t filetime;
    };
    // The offset is the reader's zone east of UTC, which is subtracted: local midnight at +3600 is
    // 23:00 UTC the day before; 2024-02-29 is 31 + 28 = 59 days after January 1.
    const Case cases[] = {
        {"2024-01-01T00:00:00", 0, ft_of(T_2024_01_01)},
        {"2024-01-01T00:00:00", 3600, ft_of(T_2024_01_01 - 3600)},  // 2023-12-31 23:00 UTC
        // A zone in the text wins over the reader's: Z is UTC, an offset its wall clock.
        {"2024-01-01T00:00:00.5Z", 3600, ft_of(T_2024_01_01, 5000000)},
        {"2024-01-01T00:00:00z", -7200, ft_of(T_2024_01_01)},
        {"2024-01-01T00:00:00+05:00", 0, ft_of(T_2024_01_01 - 5 * 3600)},
        {"2024-01-01T00:00:00+05:30", 3600, ft_of(T_2024_01_01 - 5 * 3600 - 30 * 60)},
        {"2024-01-01T00:00:00-03:00", 3600, ft_of(T_2024_01_01 + 3 * 3600)},
        {"2024-01-01T00:00:00.25+00:00", 3600, ft_of(T_2024_01_01, 2500000)},
        {"2024-01-01T13:05:09.1234567", 0, ft_of(T_2024_01_01 + T_13_05_09, 1234567)},
        // The fraction is read digit by digit: through a double these lose a tick.
        {"2024-01-01T13:05:09.0000021", 0, ft_of(T_2024_01_01 + T_13_05_09, 21)},
        {"2024-01-01T13:05:09.0000107", 0, ft_of(T_2024_01_01 + T_13_05_09, 107)},
        {"2024-01-01T13:05:09.5", 0, ft_of(T_2024_01_01 + T_13_05_09, 5000000)},
        // A blank between date and time, alone or as a run; blanks around the text.
        {"2024-01-01 13:05:09", 0, ft_of(T_2024_01_01 + T_13_05_09)},
        {"2024-01-01 13:05:09.25", -7200, ft_of(T_2024_01_01 + T_13_05_09 + 7200, 2500000)},
        {"2024-01-01  1:05:09", 0, ft_of(T_2024_01_01 + 3600 + 5 * 60 + 9)},
        {" 2024-01-01T13:05:09 ", 0, ft_of(T_2024_01_01 + T_13_05_09)},
        {"2024-1-1t13:05:09", 0, ft_of(T_2024_01_01 + T_13_05_09)},
        // Calendar limits: the last day of each kind of February, the year's last second.
        {"2024-02-29T00:00:00", 0, ft_of(T_2024_01_01 + 59 * 86400)},
        {"2000-02-29T00:00:00", 0, ft_of(951782400)},
        {"2023-12-31T23:59:59", 0, ft_of(T_2024_01_01 - 1)},
        {"1970-01-01T00:00:01", 0, ft_of(1)},
        {"1969-12-31T23:59:59", 0, ft_of(-1)},
        {"1601-01-01T00:00:00.0000001", 0, 1},
        {"1601-01-01T01:00:00", 3600, 0},  // an hour east of UTC: FILETIME 0, unreadable
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_timestamp_to_filetime(c.text, c.tz_offset_seconds), c.filetime)
            << "'" << c.text << "' " << c.tz_offset_seconds;
    }
}

TEST(ConvertTimestamp, RefusedForms) {
    // Each refused text yields 0; the hour may have one digit, but "T1:5:9" is refused because of
    // its one-digit minutes and seconds, and an offset needs the ±HH:MM form within range.
    const char* texts[] = {
        "2024-01-01",
        "2024-01-01T",
        "2024-01-01T13:05",
        "",
        "yesterday",
        "2023-13-45T99:99:99",
        "2023-13-01T00:00:00",  // month 13
        "2023-00-01T00:00:00",
        "2023-02-29T00:00:00",  // not a leap year
        "1900-02-29T00:00:00",
        "2024-04-31T00:00:00",
        "2024-01-00T00:00:00",
        "2024-01-01T24:00:00",
        "2024-01-01T23:60:00",
        "2024-01-01T23:59:60",
        "2024-01-01T1:5:9",
        "2024-01-01T13:05:09.12345678",  // eight fraction digits
        "2024-01-01T13:05:09.",
        "2024-01-01T13:05:09.5e3",
        "2024-01-01T13:05:09garbage",
        " 2024-01-01T13:05:09 trailing",
        "2024-01-01T13:05:09+01",
        "2024-01-01T13:05:09+0100",
        "2024-01-01T13:05:09+24:00",
        "2024-01-01T13:05:09+01:60",
        "2024-01-01T13:05:09Z+01:00",
        "2024-01-01T13:05:09 Z",
        "2024-01-01 T13:05:09",
        "2024/01/01T13:05:09",
        "24-01-01T13:05:09",
        "02024-01-01T13:05:09",
        "+2024-01-01T13:05:09",
        "1600-12-31T00:00:00",        // before FILETIME 0
        "2147483647-01-01T00:00:00",
        "-2147483648-01-01T00:00:00",
        "2024--2147483648-01T00:00:00",
        "99999999999-01-01T00:00:00",
    };
    for (const char* text : texts) {
        EXPECT_EQ(convert_timestamp_to_filetime(text, 0), 0u) << "'" << text << "'";
    }
    // FILETIME 0 itself gives the same result as a refusal, so the earliest readable instant is
    // one tick later.
    EXPECT_EQ(convert_timestamp_to_filetime("1601-01-01T00:00:00", 0), 0u);  // FILETIME 0 itself
}

TEST(ConvertTimestamp, DisplayedTextSelectsItsOwnEvent) {
    // The offsets include half-hour (19800 = +05:30) and extreme zones (-43200 = -12:00, 50400 =
    // +14:00); each displayed text must parse back to the exact FILETIME, including the seventh
    // fraction digit.
    const uint64_t filetimes[] = {
        ft_of(T_2024_01_01 + T_13_05_09, 1234567),
        ft_of(T_2024_01_01, 21),
        ft_of(T_2024_01_01 - 1, 9999999),
        ft_of(951782400, 107),  // 2000-02-29
        ft_of(1, 1),
    };
    const int offsets[] = {0, 3600, -3600, 19800, -43200, 50400};
    for (uint64_t ft : filetimes) {
        for (int tz : offsets) {
            const std::string shown = pml_fmt::format_timestamp(ft, tz);
            EXPECT_EQ(convert_timestamp_to_filetime(shown, tz), ft) << shown << " " << tz;
        }
    }
}

TEST(PatternShapes, ExactNamesPlainSubstringsAndSearch) {
    struct ExactCase {
        const char* pattern;
        const char* name;  // null: not an exact name
    };
    // Only ^…$ patterns whose inner text has letters, digits, spaces or underscores give a name; a
    // hyphen, angle brackets, a non-ASCII byte, a tab or an empty body do not.
    const ExactCase exact[] = {
        {"^RegOpenKey$", "RegOpenKey"},
        {"^Process Start$", "Process Start"},
        {"^Process_Start$", "Process_Start"},
        {"^NAME NOT FOUND$", "NAME NOT FOUND"},
        {"^a$", "a"},
        {"^Reg.*$", nullptr},
        {"^$", nullptr},
        {"^RegOpenKey", nullptr},
        {"RegOpenKey$", nullptr},
        {"^<Unknown>$", nullptr},
        {"^Reg-Key$", nullptr},
        {"^Caf\xC3\xA9$", nullptr},
        {"^Tab\there$", nullptr},
    };
    for (const auto& c : exact) {
        const auto got = is_exact_regex(c.pattern);
        if (c.name == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.pattern;
        } else {
            EXPECT_EQ(got.value_or("<none>"), c.name) << c.pattern;
        }
    }

    // Punctuation outside the regex metacharacters, and non-ASCII bytes, count as plain text; a
    // backslash, any metacharacter and the empty string do not.
    const char* plain[] = {"C:/Windows", "a-b", "Offset: 0", "caf\xC3\xA9", "x,y=z'\"#%&!<>~`@"};
    for (const char* p : plain) EXPECT_EQ(is_plain_substring(p).value_or("<none>"), p) << p;
    const char* not_plain[] = {"",    "C:\\Windows", "a$", "(a", "a)", "a*", "a+", "a.b",
                               "a?",  "[a",          "a]", "^a", "{a", "a}", "a|b"};
    for (const char* p : not_plain) EXPECT_FALSE(is_plain_substring(p).has_value()) << p;

    // The empty needle is found in any haystack, including an empty one; case folding covers ASCII
    // letters only, so the Latin-1 bytes C9 and E9 differ.
    EXPECT_TRUE(ci_contains("anything", ""));
    EXPECT_TRUE(ci_contains("", ""));
    EXPECT_FALSE(ci_contains("ab", "abc"));
    EXPECT_TRUE(ci_contains("C:\\Windows\\System32\\KERNEL32.DLL", "kernel32"));
    EXPECT_TRUE(ci_contains("abc", "ABC"));
    EXPECT_FALSE(ci_contains("\xC9", "\xE9"));  // only ASCII letters fold
    EXPECT_FALSE(ci_contains("kernel3", "kernel32"));
}

LeafInput leaf(const char* field, const char* op, const char* value) {
    LeafInput in;
    in.field_name = field;
    in.op = op;
    in.value_str = value;
    return in;
}

// The number's text stays in value_str, so refusal messages quote what the user typed.
LeafInput number_leaf(const char* field, const char* op, double num, const char* text) {
    LeafInput in = leaf(field, op, text);
    in.value_num = num;
    in.value_is_num = true;
    return in;
}

// Returns the exception text, or "<accepted>" when check_leaf does not throw.
std::string refusal(const LeafInput& in, int tz_offset_seconds = 0) {
    try {
        check_leaf(in, tz_offset_seconds);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<accepted>";
}

TEST(CheckLeaf, RefusesWithTheMessageOfTheFirstFault) {
    struct Case {
        LeafInput in;
        const char* message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Checks run field, then filterability, then operator, then value, so " Colour " with a bad
    // operator reports the field; value messages use the canonical field name ("Thread ID" becomes
    // 'tid'); a 1e12-second duration is refused because 1e12 × 1e7 ticks exceeds INT64_MAX.
    const Case cases[] = {
        {leaf("colour", "==", "red"), "Unknown field: 'colour'"},
        {leaf(" Colour ", "bogus", "x"), "Unknown field: ' Colour '"},
        {leaf("", "==", "1"), "Unknown field: ''"},
        {leaf("Stack Trace", "regex", "x"), "Field 'Stack Trace' is not filterable"},
        {leaf("process_index", "bogus", "1"), "Field 'process_index' is not filterable"},
        {leaf(" PID", " contains ", "4"), "Unknown operator: ' contains '"},
        {leaf("pid", "regex", "4"), "Operator 'regex' not supported for 'pid'"},
        {leaf("Process Name", "==", "x"), "Operator '==' not supported for 'Process Name'"},
        {leaf("operation", "IS", "ReadFile"), "Operator 'IS' not supported for 'operation'"},
        {leaf("Thread ID", "==", "abc"), "Invalid integer for 'tid': 'abc'"},
        {leaf("pid", "==", " -1 "), "Invalid integer for 'pid': ' -1 '"},
        {leaf("session", "==", "0xFFFFFFFFFFFFFFFF"),
         "Invalid integer for 'session': '0xFFFFFFFFFFFFFFFF'"},
        {number_leaf("pid", "==", nan, "nan"), "Invalid integer for 'pid': 'nan'"},
        {number_leaf("event_index", ">=", 1e30, "1e+30"),
         "Invalid integer for 'event_index': '1e+30'"},
        {number_leaf("parent_pid", "==", -1.0, "-1.0"), "Invalid integer for 'parent_pid': '-1.0'"},
        {leaf("Event Class", "==", "abc"), "Unknown event_class: 'abc'"},
        {leaf("event_class", "==", "-1"), "Unknown event_class: '-1'"},
        {leaf("duration", ">=", "-1"), "Invalid duration: '-1'"},
        {leaf("duration", ">=", "abc"), "Invalid duration: 'abc'"},
        {leaf("duration", ">=", "nan"), "Invalid duration: 'nan'"},
        {leaf("duration", ">=", "1e300"), "Invalid duration: '1e300'"},
        {number_leaf("duration", ">=", inf, "inf"), "Invalid duration: 'inf'"},
        {number_leaf("duration", ">=", nan, ""), "Invalid duration: 'nan'"},
        {number_leaf("duration", ">=", 1e12, "1e12"), "Invalid duration: '1e12'"},
        {number_leaf("duration", ">=", -0.5, "-0.5"), "Invalid duration: '-0.5'"},
        {leaf("Date", ">=", "2024-01-01"), "Invalid timestamp: '2024-01-01'"},
        {number_leaf("timestamp", ">=", 5.0, "5"), "Invalid timestamp: '5'"},
        {leaf("virtualized", "==", "yes"), "Invalid bool for 'virtualized': 'yes'"},
        {leaf("Architecture", "==", "x64"), "Invalid bool for 'is_64_bit': 'x64'"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.in), c.message) << c.in.field_name;
}

TEST(CheckLeaf, ConvertsComparisonValuesAndPassesPatternsOn) {
    struct Case {
        LeafInput in;
        int field_id;
        int op_id;
        int64_t int_value;
        bool is_pattern;
    };
    LeafInput true_leaf = leaf("virtualized", "==", "");
    true_leaf.value_is_bool = true;
    true_leaf.value_bool = true;
    LeafInput num_no_text = number_leaf("tid", ">=", 100.9, "");
    // An unreadable authentication id is accepted with -1 instead of refused; regex on operation
    // and result switch to their *_REGEX field ids, while path and details keep their ids and
    // every pattern carries int_value 0.
    const Case cases[] = {
        {leaf("tid", ">=", "100"), FID_TID, OP_ID_GE, 100, false},
        {num_no_text, FID_TID, OP_ID_GE, 100, false},
        {leaf("pid", "is", "-1"), FID_PID, OP_ID_EQ, -1, false},
        {number_leaf("pid", "!=", -1.0, "-1"), FID_PID, OP_ID_NE, -1, false},
        {leaf("event_index", "<=", "0x10"), FID_EVENT_INDEX, OP_ID_LE, 16, false},
        {leaf("event_class", "==", "File System"), FID_EVENT_CLASS, OP_ID_EQ, 3, false},
        {number_leaf("event_class", "==", 2.0, "2"), FID_EVENT_CLASS, OP_ID_EQ, 2, false},
        {leaf("duration", ">=", "0.0001"), FID_DURATION, OP_ID_GE, 1000, false},
        {number_leaf("duration", ">=", 0.5, "0.5"), FID_DURATION, OP_ID_GE, 5000000, false},
        {leaf("time", ">=", "2024-01-01 00:00:00"), FID_TIMESTAMP, OP_ID_GE,
         static_cast<int64_t>(ft_of(T_2024_01_01)), false},
        {leaf("authentication_id", "==", "00000000:000003e7"), FID_AUTHENTICATION_ID, OP_ID_EQ, 999,
         false},
        {leaf("authentication id", "==", "garbage"), FID_AUTHENTICATION_ID, OP_ID_EQ, -1, false},
        {number_leaf("authentication_id", "==", 1e30, "1e30"), FID_AUTHENTICATION_ID, OP_ID_EQ, -1,
         false},
        {true_leaf, FID_VIRTUALIZED, OP_ID_EQ, 1, false},
        {number_leaf("is_64_bit", "==", 0.0, "0"), FID_IS_64_BIT, OP_ID_EQ, 0, false},
        {leaf("is_64_bit", "!=", "TRUE"), FID_IS_64_BIT, OP_ID_NE, 1, false},
        {leaf("operation", "regex", "^RegOpenKey$"), FID_OPERATION_REGEX, OP_ID_REGEX, 0, true},
        {leaf("Result", "REGEX", "NAME NOT"), FID_RESULT_REGEX, OP_ID_REGEX, 0, true},
        {leaf("path", "regex", "C:/Windows"), FID_PATH, OP_ID_REGEX, 0, true},
        {leaf("details", "regex", "Offset: 0"), FID_DETAIL, OP_ID_REGEX, 0, true},
    };
    for (const auto& c : cases) {
        const CheckedLeaf out = check_leaf(c.in, 0);
        EXPECT_EQ(out.field_id, c.field_id) << c.in.field_name << " " << c.in.value_str;
        EXPECT_EQ(out.op_id, c.op_id) << c.in.field_name << " " << c.in.value_str;
        EXPECT_EQ(out.int_value, c.int_value) << c.in.field_name << " " << c.in.value_str;
        EXPECT_EQ(out.is_pattern, c.is_pattern) << c.in.field_name << " " << c.in.value_str;
    }
    // A pattern keeps its blanks, and canonical gives the snake_case field name for a spaced
    // display name.
    EXPECT_EQ(check_leaf(leaf("Image Path", "regex", "  x "), 0).value, "  x ");
    EXPECT_EQ(check_leaf(leaf("Image Path", "regex", "x"), 0).canonical, "image_path");
    // The number 100.9 without text truncates to 100 and becomes the value text "100".
    EXPECT_EQ(check_leaf(num_no_text, 0).value, "100");
}

TEST(CheckLeaf, TimestampValueIsReadInTheCallersZone) {
    // The caller's zone is used when the text has none; -19800 is west of UTC, so 5.5 hours are
    // added.
    const auto ft = [](int tz) {
        return check_leaf(leaf("timestamp", ">=", "2024-01-01T00:00:00"), tz).int_value;
    };
    EXPECT_EQ(ft(0), static_cast<int64_t>(ft_of(T_2024_01_01)));
    EXPECT_EQ(ft(3600), static_cast<int64_t>(ft_of(T_2024_01_01 - 3600)));
    EXPECT_EQ(ft(-19800), static_cast<int64_t>(ft_of(T_2024_01_01 + 19800)));
}

}  // namespace

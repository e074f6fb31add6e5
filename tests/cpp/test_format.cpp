/*
 * Checks the pml_fmt text formatters against fixed expected strings: FILETIME timestamps shifted
 * by a time zone offset, event class names, operation names looked up through the operation and
 * sub-operation tables, result codes, durations and authentication ids. The tables come from
 * build_operation_lut, build_sub_operation_lut and build_error_lut, and each formatter call is
 * given them. Timestamps are built from Unix seconds with ft_of. The duration formatter is
 * compared with printf of the double over a large set of generated values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pml_consts.h"
#include "pml_format.h"

namespace {

using pml_fmt::EPOCH_AS_FILETIME;
using pml_fmt::TICKS_PER_SECOND;

// Unix seconds plus sub-second ticks as a FILETIME: ft_of(0, 1) is EPOCH_AS_FILETIME + 1, one tick
// after the Unix epoch. Negative seconds work too, as in T_2024_01_01 - 1.
constexpr uint64_t ft_of(int64_t unix_seconds, int64_t fraction_ticks = 0) {
    return static_cast<uint64_t>(EPOCH_AS_FILETIME + unix_seconds * TICKS_PER_SECOND +
                                 fraction_ticks);
}

constexpr int64_t T_2024_01_01 = 1704067200;  // 2024-01-01 00:00:00 UTC

struct TimestampCase {
    uint64_t filetime;
    int tz_offset_seconds;
    const char* text;
};

TEST(FormatTimestamp, UtcWallClockMovedByOffset) {
    // 0 and the epoch itself print as the raw number whatever the offset, while one tick later
    // already gives a date. The offset is in seconds and added to the wall clock: T_2024_01_01 - 1
    // is 23:59:59 on the last day of 2023, and offset 1 carries it to 2024-01-01T00:00:00 with the
    // fraction 5 unchanged.
    const TimestampCase cases[] = {
        {0, 0, "0"},
        {static_cast<uint64_t>(EPOCH_AS_FILETIME), 0, "116444736000000000"},
        {static_cast<uint64_t>(EPOCH_AS_FILETIME), 3600, "116444736000000000"},
        {ft_of(0, 1), 0, "1970-01-01T00:00:00.0000001"},
        {ft_of(T_2024_01_01 + 13 * 3600 + 5 * 60 + 9, 1234567), 0, "2024-01-01T13:05:09.1234567"},
        {ft_of(T_2024_01_01 + 13 * 3600 + 5 * 60 + 9, 1234567), 3600, "2024-01-01T14:05:09.1234567"},
        // A negative offset crosses midnight and the year; the fraction stays.
        {ft_of(T_2024_01_01 + 30, 9999999), -3600, "2023-12-31T23:00:30.9999999"},
        {ft_of(T_2024_01_01 - 1, 5), 1, "2024-01-01T00:00:00.0000005"},
        {ft_of(951782400), 0, "2000-02-29T00:00:00.0000000"},
        {ft_of(0, 1), -3600, "1969-12-31T23:00:00.0000001"},
        // Damaged values at and above 2^63 still give a calendar date.
        {uint64_t{1} << 63, 0, "30828-09-14T02:48:05.4775808"},
        {UINT64_MAX, 0, "60056-05-28T05:36:10.9551615"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pml_fmt::format_timestamp(c.filetime, c.tz_offset_seconds), c.text)
            << c.filetime << " " << c.tz_offset_seconds;
    }
}

TEST(FormatEventClass, NamesAndDigits) {
    // Classes 0 to 5 have names; any other value prints as its decimal digits, up to the full
    // 32-bit range.
    const char* names[] = {"Unknown", "Process", "Registry", "File System", "Profiling", "Network"};
    for (uint32_t c = 0; c < 6; ++c) EXPECT_EQ(pml_fmt::format_event_class(c), names[c]);
    EXPECT_EQ(pml_fmt::format_event_class(7), "7");
    EXPECT_EQ(pml_fmt::format_event_class(4294967295u), "4294967295");
}

struct OperationCase {
    uint32_t event_class;
    uint16_t operation;
    int sub_operation;
    const char* protocol;
    const char* text;
};

TEST(FormatOperation, SubOperationThenOperationThenUnknown) {
    const Lut ops = build_operation_lut();
    const Lut subs = build_sub_operation_lut();
    // A listed sub-operation name wins when the operation has sub-operations, and an unlisted byte
    // gives <Unknown>. 0 and -1 fall back to the operation name unless 0 is listed, as for
    // operation 47. Unknown operations print <Unknown: n>, and for network events a nonempty
    // protocol goes in front with one space.
    const OperationCase cases[] = {
        {EC_FILE_SYSTEM, 25, 5, nullptr, "QueryStandardInformationFile"},
        {EC_FILE_SYSTEM, 32, 1, nullptr, "QueryDirectory"},
        {EC_FILE_SYSTEM, 25, 200, nullptr, "<Unknown>"},
        {EC_FILE_SYSTEM, 25, 0, nullptr, "QueryInformationFile"},
        {EC_FILE_SYSTEM, 25, -1, nullptr, "QueryInformationFile"},
        {EC_FILE_SYSTEM, 47, 0, nullptr, "StartDevice"},  // 0 is listed for PlugAndPlay
        {EC_FILE_SYSTEM, 47, 14, nullptr, "<Unknown>"},
        {EC_FILE_SYSTEM, 20, 7, nullptr, "CreateFile"},  // no sub-operations: byte ignored
        {EC_FILE_SYSTEM, 23, 0, nullptr, "ReadFile"},
        {EC_PROCESS, 99, -1, nullptr, "<Unknown: 99>"},
        {EC_FILE_SYSTEM, 65535, -1, nullptr, "<Unknown: 65535>"},
        {0, 0, -1, nullptr, "<Unknown: 0>"},
        {EC_NETWORK, 2, -1, "UDP", "UDP Send"},
        {EC_NETWORK, 5, -1, "TCP", "TCP Connect"},
        {EC_NETWORK, 99, -1, "TCP", "TCP <Unknown: 99>"},
        {EC_NETWORK, 2, -1, "", "Send"},
        {EC_REGISTRY, 4, -1, nullptr, "RegSetValue"},
    };
    for (const auto& c : cases) {
        const std::string protocol = c.protocol ? c.protocol : "";
        // The caller decides whether sub-operations apply; here that holds only for file-system
        // operations that fs_has_sub_op reports.
        const bool has_sub_ops = c.event_class == EC_FILE_SYSTEM && fs_has_sub_op(c.operation);
        EXPECT_EQ(pml_fmt::format_operation(c.event_class, c.operation, c.sub_operation, has_sub_ops,
                                            c.protocol ? &protocol : nullptr, ops, subs),
                  c.text)
            << c.event_class << "/" << c.operation << "/" << c.sub_operation;
    }
}

TEST(FormatOperation, UnlistedSubOperationNeedsAnOperationWithSubOperations) {
    const Lut ops = build_operation_lut();
    const Lut subs = build_sub_operation_lut();
    // The same byte 200 that gives <Unknown> above is ignored once has_sub_ops is false.
    EXPECT_EQ(pml_fmt::format_operation(EC_FILE_SYSTEM, 25, 200, false, nullptr, ops, subs),
              "QueryInformationFile");
}

TEST(FormatResultAndDuration, PendingResultHasNoDuration) {
    const Lut errs = build_error_lut();
    EXPECT_EQ(pml_fmt::format_result(0, errs), "SUCCESS");
    // Result 0x103 prints as an empty string; a code missing from the table prints as 0x and eight
    // uppercase hex digits.
    EXPECT_EQ(pml_fmt::format_result(0x103, errs), "");
    EXPECT_EQ(pml_fmt::format_result(0xC0001234, errs), "0xC0001234");

    struct DurationCase {
        uint64_t duration;
        uint32_t result;
        const char* text;
    };
    // Durations count ten million ticks per second and print with seven decimals: 12345 gives
    // 0.0012345 and 25000000 gives 2.5000000. Any duration with result 0x103 is empty, and no
    // other result hides it.
    const DurationCase cases[] = {
        {12345, 0, "0.0012345"},
        {0, 0, "0.0000000"},
        {25000000, 0xC0000034, "2.5000000"},
        {12345, 0x103, ""},
        {0, 0x103, ""},
        {UINT64_MAX, 0x103, ""},
        {10000000, 0xDEAD, "1.0000000"},  // unlisted result: still printed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pml_fmt::format_duration(c.duration, c.result, errs), c.text)
            << c.duration << " " << std::hex << c.result;
    }
}

// The integer fast path must print exactly what "%.7f" of the double prints.
TEST(FormatResultAndDuration, IntegerDigitsEqualTheFloatingPointText) {
    const Lut errs = build_error_lut();
    auto reference = [](uint64_t d) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.7f", static_cast<double>(d) / 1e7);
        return std::string(buf);
    };
    // Besides small values, the list holds values near 4 * 10^15, plus 2^53 + 1 and UINT64_MAX;
    // the last two are not exactly representable as a double.
    std::vector<uint64_t> values = {1, 9999999, 10000000, 123456789012345ULL, 3'999'999'999'999'999ULL,
                                    4'000'000'000'000'000ULL, 9'007'199'254'740'993ULL, UINT64_MAX};
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 200000; ++i) {  // spread over every magnitude below the bound
        // Three xorshift steps give a new pseudo-random value each round; modulo 2 to the power 1
        // + i % 52 keeps it within 1 to 52 bits.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        values.push_back(x % (uint64_t{1} << (1 + i % 52)));
    }
    for (const uint64_t d : values) EXPECT_EQ(pml_fmt::format_duration(d, 0, errs), reference(d)) << d;
}

TEST(FormatAuthId, TwoLowerCaseHalves) {
    // The high and low 32 bits print as eight zero-padded lowercase hex digits each, joined by a
    // colon.
    EXPECT_EQ(pml_fmt::format_auth_id(0x3E7), "00000000:000003e7");
    EXPECT_EQ(pml_fmt::format_auth_id(0x00000001ABCDEF01ull), "00000001:abcdef01");
    EXPECT_EQ(pml_fmt::format_auth_id(UINT64_MAX), "ffffffff:ffffffff");
}

}  // namespace

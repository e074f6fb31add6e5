// Which operations' details can hold a pattern. The Python tests hold the
// answers to the rendered texts (a NO that is wrong loses events); these
// hold the skips themselves: an answer that is always MAYBE would pass those
// and skip nothing.
#include <gtest/gtest.h>

#include <string_view>

#include "pml_detail_profile.h"
#include "pml_types.h"

namespace {

constexpr uint16_t REG_OPEN_KEY = 0;
constexpr uint16_t REG_QUERY_VALUE = 5;
constexpr uint16_t FS_READ_FILE = 23;
constexpr uint16_t FS_CLOSE_FILE = 38;
constexpr uint16_t FS_CONTROL = 33;  // rendered, not described: always MAYBE
constexpr uint16_t PROCESS_LOAD_IMAGE = 5;

struct Case {
    uint32_t event_class;
    uint16_t operation;
    DetailStyle style;
    std::string_view pattern;  // folded
    DetailReach reach;
};

constexpr auto J = DetailStyle::Json;
constexpr auto T = DetailStyle::Text;
constexpr auto NO = DetailReach::NO;
constexpr auto MAYBE = DetailReach::MAYBE;

class Reach : public ::testing::TestWithParam<Case> {};

TEST_P(Reach, Answers) {
    const Case& c = GetParam();
    EXPECT_EQ(detail_may_contain(c.event_class, c.operation, c.style, c.pattern), c.reach);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, Reach,
    ::testing::Values(
        // A key the operation writes, with a value its characters allow.
        Case{EC_FILE_SYSTEM, FS_READ_FILE, J, "\"offset\": \"0\"", MAYBE},
        Case{EC_FILE_SYSTEM, FS_READ_FILE, T, "offset: 0, length: 5", MAYBE},
        Case{EC_FILE_SYSTEM, FS_READ_FILE, T, "0, len", MAYBE},
        // A value its characters do not allow, a key it never writes.
        Case{EC_FILE_SYSTEM, FS_READ_FILE, T, "offset: x", NO},
        Case{EC_FILE_SYSTEM, FS_READ_FILE, J, "\"exit status\": ", NO},
        Case{EC_FILE_SYSTEM, FS_READ_FILE, J, "\"exit status\"", MAYBE},  // a value's text, as far as known
        Case{EC_PROCESS, PROCESS_LOAD_IMAGE, T, "offset: 0", NO},
        Case{EC_PROCESS, PROCESS_LOAD_IMAGE, T, "image size: 0x1a", MAYBE},
        // No member at all: only JSON's "{}".
        Case{EC_FILE_SYSTEM, FS_CLOSE_FILE, T, "a", NO},
        Case{EC_FILE_SYSTEM, FS_CLOSE_FILE, J, "{}", MAYBE},
        Case{EC_FILE_SYSTEM, FS_CLOSE_FILE, J, "{\"", NO},
        Case{9, 0, T, "x", NO},
        // Free text holds anything as shown, but in JSON a quote only
        // escaped: a key-and-value pattern needs the key.
        Case{EC_REGISTRY, REG_QUERY_VALUE, T, "offset: 0", MAYBE},
        Case{EC_REGISTRY, REG_QUERY_VALUE, J, "\"offset\": \"0\"", NO},
        Case{EC_REGISTRY, REG_QUERY_VALUE, J, "offset\\\": 0", MAYBE},
        Case{EC_REGISTRY, REG_OPEN_KEY, T, "offset: 0", NO},
        // Keys named by the log may be anything.
        Case{EC_NETWORK, 2, J, "\"offset\": \"0\"", MAYBE},
        Case{EC_NETWORK, 2, T, "offset: 0", MAYBE},
        // Nothing known: rendered.
        Case{EC_FILE_SYSTEM, FS_CONTROL, T, "anything", MAYBE},
        // The empty pattern is in every text.
        Case{EC_FILE_SYSTEM, FS_CLOSE_FILE, T, "", MAYBE}));

struct MemberCase {
    uint32_t event_class;
    uint16_t operation;
    DetailStyle style;
    std::string_view pattern;
    std::string_view member;  // empty: the whole detail is needed
};

class Member : public ::testing::TestWithParam<MemberCase> {};

TEST_P(Member, IsTheOnlyPlaceThePatternCanLie) {
    const MemberCase& c = GetParam();
    const DetailPlan plan = detail_plan(c.event_class, c.operation, c.style, c.pattern);
    EXPECT_EQ(plan.reach, MAYBE);
    EXPECT_EQ(plan.member, c.member);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, Member,
    ::testing::Values(
        MemberCase{EC_FILE_SYSTEM, FS_READ_FILE, J, "\"offset\": \"0\"", "offset"},
        MemberCase{EC_FILE_SYSTEM, FS_READ_FILE, T, "offset: 0", "offset"},
        MemberCase{EC_FILE_SYSTEM, FS_READ_FILE, T, "t: 4", "offset"},  // only "Offset" ends in t
        // Across a separator, or a piece more than one member can hold.
        MemberCase{EC_FILE_SYSTEM, FS_READ_FILE, T, "offset: 0, length", ""},
        MemberCase{EC_FILE_SYSTEM, FS_READ_FILE, T, "12", ""},
        // A key the log names is no one member.
        MemberCase{EC_NETWORK, 2, T, "mss: 1460", ""},
        // Free text holds the pattern anywhere.
        MemberCase{EC_REGISTRY, REG_QUERY_VALUE, T, "offset: 0", ""}));

}  // namespace

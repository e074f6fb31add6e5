// The pattern engine answers exactly as the standard library's ECMAScript
// engine with the case-insensitive flag, whichever engine runs underneath:
// random patterns from the grammar's tricky corners, searched in texts with
// mixed case, line breaks, vertical tabs and bytes past ASCII.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "pml_regex.h"

namespace {

constexpr auto STANDARD_FLAGS = std::regex::ECMAScript | std::regex::icase | std::regex_constants::__polynomial;

std::optional<std::regex> standard_engine(const std::string& pattern) {
    try {
        return std::regex(pattern, STANDARD_FLAGS);
    } catch (const std::regex_error&) {
        return std::nullopt;
    }
}

const std::vector<std::string>& sample_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out = {"", "a", "A", "abc", "ABC", "aXc", "a\nc", "a\rc", "a\vc", "\xc3\xa9",
                                        "\xc3\x89", "x-y", "]}", "C:\\Windows\\file15.txt", "b_1 2\tz",
                                        "[a]", "{2}", "a.c", "A+B", "caf\xc3\xa9 CAF\xc3\x89"};
        std::mt19937 rng(11);
        const std::string alphabet = "aAbBcCzZ_19 \t\n\r\v.-\\/[]{}\xc3\xa9\x89\x80\xff";
        for (int i = 0; i < 120; ++i) {
            std::string t;
            const int len = static_cast<int>(rng() % 9);
            for (int k = 0; k < len; ++k) t += alphabet[rng() % alphabet.size()];
            out.push_back(t);
        }
        return out;
    }();
    return texts;
}

// Every text is searched by both engines; a difference names the pattern.
void expect_same_answers(const std::string& pattern, const PmlRegex& ours, const std::regex& standard) {
    for (const std::string& text : sample_texts()) {
        ASSERT_EQ(ours.search(text), std::regex_search(text, standard))
            << "pattern " << testing::PrintToString(pattern) << " on " << testing::PrintToString(text)
            << (ours.linear() ? " (linear engine, as " + pml_regex_detail::translate_ecmascript(pattern) + ")"
                              : " (standard engine)");
    }
}

TEST(PmlRegexEngines, RandomPatternsAnswerAsTheStandardEngine) {
    const std::vector<std::string> tokens = {
        "a", "B", "c", "ab", "z", "_", " ", ".", "\\.", "\\d", "\\w", "\\s", "\\D", "\\W", "\\S", "\\b", "\\B",
        "^", "$", "*", "+", "?", "*?", "+?", "{2}", "{1,3}", "{2,}", "{0}", "|", "(", ")", "(?:", "[a-c]",
        "[^b]", "[A-z]", "[Z-a]", "[\\d_]", "[^\\W]", "[-x]", "[x-]", "[\\s.]", "[^\\n\\r]", "\\x41", "\\x7a",
        "\\t", "\\n", "\\r", "\\v", "\\\\", "/", "\\/", "-", "\xc3\xa9", "\xc3", "[\xc3\xa9]", "]", "}", "\\]",
        "\\[", "\\{", "[.]", "\\-", "[\\]]", "[a\\-z]", "(?=a)", "(?!b)", "\\u0041", "\\0", "\\cA", "[[:alpha:]]",
        "[\\b]", "\\1", "{", "[]", "[^]"};
    std::mt19937 rng(5);
    int accepted = 0;
    int linear = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string pattern;
        const int len = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < len; ++k) pattern += tokens[rng() % tokens.size()];
        const auto standard = standard_engine(pattern);
        if (!standard) {
            EXPECT_THROW(PmlRegex{pattern}, std::regex_error) << testing::PrintToString(pattern);
            continue;
        }
        const PmlRegex ours(pattern);
        ++accepted;
        linear += ours.linear() ? 1 : 0;
        expect_same_answers(pattern, ours, *standard);
        if (testing::Test::HasFatalFailure()) return;
    }
    // The comparison means little unless many valid patterns took the linear
    // engine (the standard engine compares with itself). About a third hold
    // a token kept for the standard engine (lookahead, \0, \c, \u, [],
    // stacked quantifiers), so a little over half is what full coverage of
    // the rest gives.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(linear * 2, accepted) << linear << " of " << accepted << " on the linear engine";
}

struct EngineCase {
    const char* pattern;
    bool linear;
};

class PmlRegexChoice : public testing::TestWithParam<EngineCase> {};

// Filters people write take the linear engine; what it cannot express keeps
// working through the standard one, with the same answers.
TEST_P(PmlRegexChoice, EngineAndAnswers) {
    const EngineCase& c = GetParam();
    const PmlRegex ours(c.pattern);
    EXPECT_EQ(ours.linear(), c.linear) << c.pattern;
    expect_same_answers(c.pattern, ours, *standard_engine(c.pattern));
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, PmlRegexChoice,
    testing::Values(EngineCase{"^proc[37]\\.exe$", true}, EngineCase{"\\\\file\\d*5\\.txt$", true},
                    EngineCase{"a.*c", true}, EngineCase{"^Reg(Open|Query)", true},
                    EngineCase{"\"Length\": \\d{4,}", true}, EngineCase{"^(?:[a-f0-9]{2}-?)+$", true},
                    EngineCase{"", true}, EngineCase{"(?=a)b", false}, EngineCase{"\\u0041", false},
                    EngineCase{"[[:alpha:]]x", false}, EngineCase{"a{1001}", false}, EngineCase{"\\cJ", false}));

TEST(PmlRegexEngines, LongTextWithAWildcardIsLinear) {
    // The standard engine's automaton is quadratic here (seconds); the
    // linear one answers in one pass.
    const PmlRegex re("a.*c");
    ASSERT_TRUE(re.linear());
    const std::string text = std::string(100'000, 'a');
    EXPECT_FALSE(re.search(text));
    EXPECT_TRUE(re.search(text + "C"));
}

TEST(PmlRegexEngines, Translation) {
    using pml_regex_detail::translate_ecmascript;
    // Letters fold through explicit classes; "." leaves out CR as well as LF.
    EXPECT_EQ(translate_ecmascript("a"), "[\\x41\\x61]");
    EXPECT_EQ(translate_ecmascript("."), "[\\x00-\\x09\\x0b-\\x0c\\x0e-\\xff]");
    EXPECT_EQ(translate_ecmascript("\\s"), "[\\x09-\\x0d\\x20]");
    EXPECT_EQ(translate_ecmascript("(?=a)"), "");
}

}  // namespace

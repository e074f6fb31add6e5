// The regular-expression engine behind every filter pattern (event texts and
// process masks alike). Kept behind this one type so the engine can be
// measured and replaced without touching the compiler or the evaluator.
#pragma once

#include <cstddef>
#include <memory>
#include <regex>
#include <string>

class PmlRegex {
public:
    // Longer patterns are refused: the engine compiles recursively, and a
    // pattern of some ten thousand terms exhausts a thread's stack.
    static constexpr size_t MAX_PATTERN_LENGTH = 4096;

    PmlRegex() = default;

    // ECMAScript grammar, case-insensitive. Throws std::regex_error for a
    // pattern the engine rejects (back-references included, see the source)
    // and std::runtime_error for one longer than MAX_PATTERN_LENGTH.
    explicit PmlRegex(const std::string& pattern);

    // True when the pattern matches anywhere in text; false without a pattern.
    bool search(const std::string& text) const;

    bool empty() const { return !re_; }

private:
    // Shared and never modified after compilation: copies of a compiled
    // rule are cheap and any number of threads search with it at once.
    std::shared_ptr<const std::regex> re_;
};

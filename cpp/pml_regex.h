// The regular-expression engine behind every filter pattern (event texts and
// process masks alike). Kept behind this one type so the engine can be
// measured and replaced without touching the compiler or the evaluator.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class PmlRegex {
public:
    // Longer patterns are refused: the fallback engine compiles recursively,
    // and a pattern of some ten thousand terms exhausts a thread's stack.
    static constexpr size_t MAX_PATTERN_LENGTH = 4096;

    PmlRegex() = default;

    // ECMAScript grammar, case-insensitive (ASCII letters fold, every other
    // byte matches itself). Throws std::regex_error for a pattern the
    // standard engine rejects (back-references included, see the source) and
    // std::runtime_error for one longer than MAX_PATTERN_LENGTH.
    explicit PmlRegex(const std::string& pattern);

    // True when the pattern matches anywhere in text; false without a pattern.
    bool search(std::string_view text) const;

    bool empty() const { return !impl_; }

    // True when a linear-time automaton answers searches; false when the
    // pattern needs the standard engine (lookahead, escapes the translation
    // does not cover, repeat counts past the automaton's limit).
    bool linear() const;

    struct Compiled;

private:
    // Shared and never modified after compilation: copies of a compiled
    // rule are cheap and any number of threads search with it at once.
    std::shared_ptr<const Compiled> impl_;
};

namespace pml_regex_detail {

// The pattern in RE2's syntax over single bytes, with the ECMAScript meaning
// made explicit (case folding as byte classes, "." without CR and LF), or ""
// when the pattern uses something the translation does not cover. Exposed
// for the tests.
std::string translate_ecmascript(const std::string& pattern);

}  // namespace pml_regex_detail

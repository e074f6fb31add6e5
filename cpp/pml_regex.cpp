#include "pml_regex.h"

#include <stdexcept>

namespace {

// The standard engine's default matcher backtracks recursively, one frame
// per character of the text: a pattern such as "a.*c" crashes a thread on a
// text of about 100,000 characters (a long path, command line or detail).
// The automaton matcher (libstdc++'s polynomial mode) keeps its recursion
// bounded by the size of the pattern, whatever the length of the text. It
// cannot run back-references, which it refuses at compilation.
constexpr auto PATTERN_FLAGS = std::regex::ECMAScript | std::regex::icase | std::regex_constants::__polynomial;

}  // namespace

PmlRegex::PmlRegex(const std::string& pattern) {
    if (pattern.size() > MAX_PATTERN_LENGTH) {
        throw std::runtime_error("Pattern too long: " + std::to_string(pattern.size()) +
                                 " bytes (at most " + std::to_string(MAX_PATTERN_LENGTH) + ")");
    }
    re_ = std::make_shared<const std::regex>(pattern, PATTERN_FLAGS);
}

bool PmlRegex::search(const std::string& text) const {
    return re_ && std::regex_search(text, *re_);
}

#include "pml_regex.h"

#include <re2/re2.h>

#include <bitset>
#include <optional>
#include <regex>
#include <stdexcept>

namespace {

// The standard engine's default matcher backtracks recursively, one frame
// per character of the text: a pattern such as "a.*c" crashes a thread on a
// text of about 100,000 characters (a long path, command line or detail).
// The automaton matcher (libstdc++'s polynomial mode) keeps its recursion
// bounded by the size of the pattern, whatever the length of the text. It
// cannot run back-references, which it refuses at compilation. It is still
// slow (microseconds per short text, quadratic in the text's length), so it
// only answers for patterns the RE2 translation below does not cover.
constexpr auto PATTERN_FLAGS = std::regex::ECMAScript | std::regex::icase | std::regex_constants::__polynomial;

using ByteSet = std::bitset<256>;

constexpr bool is_upper(unsigned c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(unsigned c) { return c >= 'a' && c <= 'z'; }
constexpr unsigned to_lower(unsigned c) { return is_upper(c) ? c + 32 : c; }
constexpr unsigned to_upper(unsigned c) { return is_lower(c) ? c - 32 : c; }
constexpr bool is_digit(unsigned c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(unsigned c) { return is_digit(c) || is_upper(c) || is_lower(c); }
constexpr bool is_hex(unsigned c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr unsigned hex_value(unsigned c) { return is_digit(c) ? c - '0' : to_lower(c) - 'a' + 10; }

// The class escapes as the C locale defines them (what the standard engine
// uses): \s is isspace, so it includes the vertical tab that RE2's \s lacks.
ByteSet class_escape(unsigned letter) {
    ByteSet set;
    for (unsigned c = 0; c < 256; ++c) {
        switch (to_lower(letter)) {
            case 'd': set[c] = is_digit(c); break;
            case 'w': set[c] = is_alnum(c) || c == '_'; break;
            default: set[c] = c == ' ' || (c >= '\t' && c <= '\r'); break;  // 's'
        }
    }
    return is_upper(letter) ? ~set : set;
}

bool is_class_escape(unsigned c) { return c == 'd' || c == 'D' || c == 'w' || c == 'W' || c == 's' || c == 'S'; }

// A byte matched ignoring case: itself and its other ASCII case.
ByteSet folded(unsigned c) {
    ByteSet set;
    set[c] = true;
    set[to_lower(c)] = true;
    set[to_upper(c)] = true;
    return set;
}

std::string hex_byte(unsigned c) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    return std::string{'\\', 'x', DIGITS[c >> 4], DIGITS[c & 15]};
}

// A byte set as an RE2 class of \xHH ranges; nothing for the empty set,
// whose spelling differs between the engines.
std::optional<std::string> emit_class(const ByteSet& set) {
    if (set.none()) return std::nullopt;
    std::string out = "[";
    for (unsigned c = 0; c < 256;) {
        if (!set[c]) {
            ++c;
            continue;
        }
        unsigned end = c;
        while (end + 1 < 256 && set[end + 1]) ++end;
        out += hex_byte(c);
        if (end > c) out += "-" + hex_byte(end);
        c = end + 1;
    }
    return out + "]";
}

class Translator {
public:
    explicit Translator(const std::string& p) : p_(p) {}

    std::optional<std::string> run() {
        while (pos_ < p_.size()) {
            if (!step()) return std::nullopt;
        }
        return out_;
    }

private:
    const std::string& p_;
    size_t pos_ = 0;
    std::string out_;
    bool quantifiable_ = false;  // the last item is an atom a quantifier may follow

    unsigned peek(size_t ahead = 0) const {
        return pos_ + ahead < p_.size() ? static_cast<unsigned char>(p_[pos_ + ahead]) : 256u;
    }

    bool atom(const ByteSet& set) {
        const auto cls = emit_class(set);
        if (!cls) return false;
        out_ += *cls;
        quantifiable_ = true;
        return true;
    }

    void syntax(const char* text, bool quantifiable) {
        out_ += text;
        quantifiable_ = quantifiable;
    }

    bool step() {
        const unsigned c = peek();
        ++pos_;
        switch (c) {
            case '^': syntax("^", false); return true;
            case '$': syntax("$", false); return true;
            case '|': syntax("|", false); return true;
            case '.': return atom(~(folded('\n') | folded('\r')));  // ECMAScript's dot stops at CR too
            case '(':
                if (peek() == '?') {
                    if (peek(1) != ':') return false;  // lookahead: the standard engine's alone
                    pos_ += 2;
                    syntax("(?:", false);
                } else {
                    syntax("(", false);
                }
                return true;
            case ')': syntax(")", true); return true;
            case '*':
            case '+':
            case '?': return quantifier(std::string(1, static_cast<char>(c)));
            case '{': return braces();
            case '[': return bracket();
            case '\\': return escape();
            default: return atom(folded(c));  // "]" and "}" alone are plain characters
        }
    }

    bool quantifier(std::string text) {
        if (!quantifiable_) return false;
        if (peek() == '?') {
            text += '?';
            ++pos_;
        }
        // A second quantifier reads differently in the two grammars.
        const unsigned next = peek();
        if (next == '*' || next == '+' || next == '?' || next == '{') return false;
        syntax(text.c_str(), false);
        return true;
    }

    bool braces() {
        std::string text = "{";
        const auto digits = [&] {
            const size_t start = pos_;
            while (is_digit(peek())) text += static_cast<char>(p_[pos_++]);
            return pos_ - start;
        };
        if (digits() == 0) return false;
        if (peek() == ',') {
            text += ',';
            ++pos_;
            digits();
        }
        if (peek() != '}') return false;
        ++pos_;
        return quantifier(text + "}");
    }

    // A character escape: its byte, or nothing when the escape is not one of
    // the plain kinds.
    std::optional<unsigned> escaped_char() {
        const unsigned e = peek();
        if (e == 256u) return std::nullopt;
        ++pos_;
        switch (e) {
            case 't': return '\t';
            case 'n': return '\n';
            case 'v': return '\v';
            case 'f': return '\f';
            case 'r': return '\r';
            case 'x':
                if (!is_hex(peek()) || !is_hex(peek(1))) return std::nullopt;
                pos_ += 2;
                return hex_value(static_cast<unsigned char>(p_[pos_ - 2])) * 16 +
                       hex_value(static_cast<unsigned char>(p_[pos_ - 1]));
            default:
                // Punctuation and other bytes stand for themselves; the other
                // letters and digits (\c, \u, \0, back-references) are left to
                // the standard engine.
                if (is_alnum(e)) return std::nullopt;
                return e;
        }
    }

    bool escape() {
        const unsigned e = peek();
        if (e == 'b' || e == 'B') {
            ++pos_;
            syntax(e == 'b' ? "\\b" : "\\B", false);  // both engines: ASCII word bytes
            return true;
        }
        if (is_class_escape(e)) {
            ++pos_;
            return atom(class_escape(e));
        }
        const auto ch = escaped_char();
        return ch && atom(folded(*ch));
    }

    // One member of a bracket: a class escape's set, or a single byte.
    struct Member {
        ByteSet set;
        std::optional<unsigned> single;
    };

    std::optional<Member> bracket_member() {
        const unsigned c = peek();
        if (c == 256u) return std::nullopt;
        ++pos_;
        if (c == '[') return std::nullopt;  // [:alpha:] and friends, or a bare bracket
        if (c != '\\') return Member{folded(c), c};
        const unsigned e = peek();
        if (is_class_escape(e)) {
            ++pos_;
            return Member{class_escape(e), std::nullopt};
        }
        if (e == 'b' || e == 'B') return std::nullopt;  // backspace inside brackets
        const auto ch = escaped_char();
        if (!ch) return std::nullopt;
        return Member{folded(*ch), *ch};
    }

    bool bracket() {
        const bool negate = peek() == '^';
        if (negate) ++pos_;
        if (peek() == ']') return false;  // "[]" and "[]a]" differ between grammars
        ByteSet set;
        while (peek() != ']') {
            auto first = bracket_member();
            if (!first) return false;
            if (peek() == '-' && peek(1) != ']' && peek(1) != 256u) {
                ++pos_;
                const auto last = bracket_member();
                if (!last || !first->single || !last->single) return false;
                const unsigned lo = *first->single;
                const unsigned hi = *last->single;
                // Bytes past ASCII compare as signed chars in the standard engine.
                if (lo > hi || hi >= 128) return false;
                // The standard engine's case-blind range: a byte is in it when
                // its lower or its upper case is.
                for (unsigned b = 0; b < 256; ++b) {
                    const unsigned lower = to_lower(b);
                    const unsigned upper = to_upper(b);
                    if ((lo <= lower && lower <= hi) || (lo <= upper && upper <= hi)) set[b] = true;
                }
            } else {
                set |= first->set;
            }
        }
        ++pos_;  // the closing bracket
        return atom(negate ? ~set : set);
    }
};

}  // namespace

struct PmlRegex::Compiled {
    std::unique_ptr<const re2::RE2> linear;
    std::optional<std::regex> standard;
};

namespace pml_regex_detail {

std::string translate_ecmascript(const std::string& pattern) { return Translator(pattern).run().value_or(""); }

}  // namespace pml_regex_detail

PmlRegex::PmlRegex(const std::string& pattern) {
    if (pattern.size() > MAX_PATTERN_LENGTH) {
        throw std::runtime_error("Pattern too long: " + std::to_string(pattern.size()) +
                                 " bytes (at most " + std::to_string(MAX_PATTERN_LENGTH) + ")");
    }
    // The standard engine decides which patterns are valid and what a
    // refused pattern's message says, whichever engine then searches.
    std::regex standard(pattern, PATTERN_FLAGS);
    auto compiled = std::make_shared<Compiled>();
    const std::string translated = pml_regex_detail::translate_ecmascript(pattern);
    if (!translated.empty() || pattern.empty()) {
        // Bytes, not UTF-8: texts may hold unpaired surrogates, and only
        // ASCII letters fold, which the translation spells out itself.
        re2::RE2::Options options;
        options.set_encoding(re2::RE2::Options::EncodingLatin1);
        options.set_case_sensitive(true);
        options.set_never_capture(true);
        options.set_log_errors(false);
        auto re = std::make_unique<const re2::RE2>(translated, options);
        if (re->ok()) compiled->linear = std::move(re);
    }
    if (!compiled->linear) compiled->standard = std::move(standard);
    impl_ = std::move(compiled);
}

bool PmlRegex::search(std::string_view text) const {
    if (!impl_) return false;
    if (impl_->linear) return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *impl_->linear);
    return std::regex_search(text.begin(), text.end(), *impl_->standard);
}

bool PmlRegex::linear() const { return impl_ && impl_->linear; }

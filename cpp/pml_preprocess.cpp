#include "pml_preprocess.h"

#include <charconv>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "pml_format.h"
#include "pml_text_search.h"

namespace pml_pre {

// ---------------------------------------------------------------------------
// Field vocabulary
// ---------------------------------------------------------------------------

namespace {

// One row of a vocabulary table: a case-insensitive key and its value.
template <typename V>
struct VocabRow {
    const char* key;
    V value;
};

// A vocabulary map from its table; the maps are built once and only read.
template <typename Map, typename V, size_t N>
Map map_of(const VocabRow<V> (&rows)[N]) {
    Map map;
    for (const auto& row : rows) map.emplace(row.key, row.value);
    return map;
}

constexpr VocabRow<const char*> FIELD_ALIASES[] = {
    {"event_index", "event_index"},
    {"event class", "event_class"},
    {"eventclass", "event_class"},
    {"event_class", "event_class"},
    {"operation", "operation"},
    {"duration", "duration"},
    {"timestamp", "timestamp"},
    {"date_filetime", "timestamp"},
    {"date", "timestamp"},
    {"time", "timestamp"},
    {"datetime", "timestamp"},
    {"date and time", "timestamp"},
    {"date_and_time", "timestamp"},
    {"result", "result"},
    {"tid", "tid"},
    {"thread_id", "tid"},
    {"thread id", "tid"},
    {"process_index", "process_index"},
    {"process_name", "process_name"},
    {"processname", "process_name"},
    {"process name", "process_name"},
    {"pid", "pid"},
    {"process_id", "pid"},
    {"parent_pid", "parent_pid"},
    {"parent pid", "parent_pid"},
    {"parentpid", "parent_pid"},
    {"image_path", "image_path"},
    {"imagepath", "image_path"},
    {"image path", "image_path"},
    {"command_line", "command_line"},
    {"commandline", "command_line"},
    {"command line", "command_line"},
    {"user", "user"},
    {"company", "company"},
    {"version", "version"},
    {"description", "description"},
    {"integrity", "integrity"},
    {"session", "session"},
    {"authentication_id", "authentication_id"},
    {"authenticationid", "authentication_id"},
    {"authentication id", "authentication_id"},
    {"virtualized", "virtualized"},
    {"is_64_bit", "is_64_bit"},
    {"is_process_64bit", "is_64_bit"},
    {"architecture", "is_64_bit"},
    {"path", "path"},
    {"category", "category"},
    {"detail", "detail"},
    {"details", "detail"},
    {"detail_text", "detail_text"},
    {"stacktrace", "stacktrace"},
    {"stack trace", "stacktrace"},
};

constexpr bool Y = true;
constexpr bool N = false;

//                                        filterable, comparison, regex
constexpr VocabRow<FieldMeta> FIELD_REGISTRY[] = {
    {"event_index", {FID_EVENT_INDEX, Y, Y, N}},
    {"event_class", {FID_EVENT_CLASS, Y, Y, N}},
    {"operation", {FID_OPERATION_REGEX, Y, N, Y}},
    {"duration", {FID_DURATION, Y, Y, N}},
    {"timestamp", {FID_TIMESTAMP, Y, Y, N}},
    {"result", {FID_RESULT_REGEX, Y, N, Y}},
    {"tid", {FID_TID, Y, Y, N}},
    {"process_index", {FID_PROCESS_INDEX, N, N, N}},
    {"process_name", {FID_PROCESS_NAME, Y, N, Y}},
    {"pid", {FID_PID, Y, Y, N}},
    {"parent_pid", {FID_PARENT_PID, Y, Y, N}},
    {"image_path", {FID_IMAGE_PATH, Y, N, Y}},
    {"command_line", {FID_COMMAND_LINE, Y, N, Y}},
    {"user", {FID_USER, Y, N, Y}},
    {"company", {FID_COMPANY, Y, N, Y}},
    {"version", {FID_VERSION, Y, N, Y}},
    {"description", {FID_DESCRIPTION, Y, N, Y}},
    {"integrity", {FID_INTEGRITY, Y, N, Y}},
    {"session", {FID_SESSION, Y, Y, N}},
    {"authentication_id", {FID_AUTHENTICATION_ID, Y, Y, N}},
    {"virtualized", {FID_VIRTUALIZED, Y, Y, N}},
    {"is_64_bit", {FID_IS_64_BIT, Y, Y, N}},
    {"path", {FID_PATH, Y, N, Y}},
    {"category", {FID_CATEGORY, Y, N, Y}},
    {"detail", {FID_DETAIL, Y, N, Y}},
    {"detail_text", {FID_DETAIL_TEXT, Y, N, Y}},
    {"stacktrace", {FID_STACKTRACE, N, N, N}},
};

}  // namespace

const CIStrMap& field_name_aliases() {
    static const CIStrMap map = map_of<CIStrMap>(FIELD_ALIASES);
    return map;
}

const CIMetaMap& field_registry() {
    static const CIMetaMap map = map_of<CIMetaMap>(FIELD_REGISTRY);
    return map;
}

// ---------------------------------------------------------------------------
// Operators and value conversion of filter leaves
// ---------------------------------------------------------------------------

namespace {

constexpr VocabRow<int> OPERATOR_ALIASES[] = {
    {"==", OP_ID_EQ},     {"is", OP_ID_EQ},     {"equals", OP_ID_EQ},
    {"!=", OP_ID_NE},     {"is_not", OP_ID_NE}, {"not_equals", OP_ID_NE},
    {"<=", OP_ID_LE},     {"le", OP_ID_LE},     {"less_equal", OP_ID_LE},
    {">=", OP_ID_GE},     {"ge", OP_ID_GE},     {"more_equal", OP_ID_GE},
    {"regex", OP_ID_REGEX},
};

constexpr VocabRow<int> EVENT_CLASS_NAMES[] = {
    {"UNKNOWN", 0},     {"PROCESS", 1},   {"REGISTRY", 2}, {"FILE SYSTEM", 3},
    {"FILE_SYSTEM", 3}, {"PROFILING", 4}, {"NETWORK", 5},
};

constexpr const char* REGEX_METACHARACTERS = "$()*+.?[]\\^{}|";

using pml_fmt::EPOCH_AS_FILETIME;
using pml_fmt::TICKS_PER_SECOND;
constexpr int FRACTION_DIGITS = 7;

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The standard unsigned conversion in base 16 ("0x" accepted, partial reads
// allowed); nothing when no digit is read or the value overflows.
std::optional<uint64_t> read_hex(const std::string& s) {
    try {
        return std::stoull(s, nullptr, 16);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A double truncated toward zero, when it is finite and inside the signed
// 64-bit range; converting anything else would be undefined.
std::optional<int64_t> truncate_to_int64(double d) {
    constexpr double LIMIT = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(d) || d < -LIMIT || d >= LIMIT) return std::nullopt;
    return static_cast<int64_t>(d);
}

// One separator of the timestamp form: the next character after white space.
// Between date and time, white space followed by a digit is a separator by
// itself, so "2024-01-01 13:05:09" reads like "2024-01-01T13:05:09" instead
// of taking the hour's first digit for the separator.
// Ticks of the fraction of a second written after the point: its first seven
// digits read exactly, later digits dropped, the first non-digit ends it.
int64_t fraction_ticks(const std::string& s, size_t point) {
    int64_t ticks = 0;
    int digits = 0;
    for (size_t i = point + 1; i < s.size() && is_digit(s[i]) && digits < FRACTION_DIGITS; ++i) {
        ticks = ticks * 10 + (s[i] - '0');
        ++digits;
    }
    for (; digits < FRACTION_DIGITS; ++digits) ticks *= 10;
    return ticks;
}

}  // namespace

const CIMap& operator_aliases() {
    static const CIMap map = map_of<CIMap>(OPERATOR_ALIASES);
    return map;
}

const CIMap& event_class_name_to_value() {
    static const CIMap map = map_of<CIMap>(EVENT_CLASS_NAMES);
    return map;
}

int parse_operator(const std::string& op) {
    const auto& ops = operator_aliases();
    const auto it = ops.find(trim(op));  // the keys ignore case
    return it == ops.end() ? -1 : it->second;
}

int64_t convert_int(const std::string& s) {
    const std::string t = trim(s);
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        const auto v = read_hex(t);
        return v ? static_cast<int64_t>(*v) : -1;
    }
    try {
        return std::stoll(t, nullptr, 10);
    } catch (const std::exception&) {
        return -1;
    }
}

int64_t convert_authentication_id(const std::string& s) {
    const std::string t = trim(s);
    const size_t colon = t.find(':');
    if (colon == std::string::npos) return convert_int(t);
    const auto high = read_hex(t.substr(0, colon));
    const auto low = read_hex(t.substr(colon + 1));
    if (!high || !low) return -1;
    return static_cast<int64_t>((*high << 32) | *low);
}

int convert_bool(const std::string& s) {
    const std::string t = to_upper(trim(s));
    if (t == "TRUE" || t == "1") return 1;
    if (t == "FALSE" || t == "0") return 0;
    return -1;
}

int convert_event_class(const std::string& s) {
    const auto& classes = event_class_name_to_value();
    const auto it = classes.find(trim(s));
    if (it != classes.end()) return it->second;
    try {
        return std::stoi(s);
    } catch (const std::exception&) {
        return -1;
    }
}

namespace {

// Ticks of a plain decimal number of seconds ("0.0003", " 12.5s"), read from
// its digits so that a duration the reader displays selects its own event
// (through a double, 0.0003 s is 2999.99... ticks and truncates to 2999).
// Forms this does not cover (exponents, hexadecimal, inf, nan) give nothing
// and are left to the standard conversion.
std::optional<int64_t> exact_decimal_ticks(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const size_t int_start = i;
    int64_t seconds = 0;
    constexpr int64_t MAX_SECONDS = std::numeric_limits<int64_t>::max() / TICKS_PER_SECOND;
    for (; i < s.size() && is_digit(s[i]); ++i) {
        seconds = seconds * 10 + (s[i] - '0');
        if (seconds > MAX_SECONDS) return -1;
    }
    const bool has_int = i > int_start;
    const bool has_point = i < s.size() && s[i] == '.';
    const bool has_frac = has_point && i + 1 < s.size() && is_digit(s[i + 1]);
    if (!has_int && !has_frac) return std::nullopt;
    const int64_t fraction = has_point ? fraction_ticks(s, i) : 0;
    size_t end = i + (has_point ? 1 : 0);
    while (end < s.size() && is_digit(s[end])) ++end;
    if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) return std::nullopt;
    if (has_int && !has_point && end < s.size() && (s[end] == 'x' || s[end] == 'X')) return std::nullopt;
    int64_t ticks = 0;
    if (__builtin_add_overflow(seconds * TICKS_PER_SECOND, fraction, &ticks)) return -1;
    return negative ? -ticks : ticks;
}

}  // namespace

int64_t convert_duration_to_ticks(const std::string& s) {
    if (const auto exact = exact_decimal_ticks(s)) return *exact;
    double seconds = 0.0;
    try {
        seconds = std::stod(s);
    } catch (const std::exception&) {
        return -1;
    }
    return truncate_to_int64(seconds * static_cast<double>(TICKS_PER_SECOND)).value_or(-1);
}

namespace {

// A cursor over a timestamp text; every read either consumes what it
// expects or reports failure.
class TimeText {
public:
    explicit TimeText(const std::string& s) : s_(s) {}

    bool at_end() const { return i_ == s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[i_]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }
    void skip_blanks() {
        while (!at_end() && is_space(s_[i_])) ++i_;
    }
    // min_digits to max_digits decimal digits as a number; -1 otherwise.
    int number(int min_digits, int max_digits) {
        int value = 0;
        int digits = 0;
        while (digits < max_digits && is_digit(peek())) {
            value = value * 10 + (s_[i_++] - '0');
            ++digits;
        }
        return digits >= min_digits && !is_digit(peek()) ? value : -1;
    }
    // The digits after the point as ticks (at most seven digits, at least one).
    int64_t fraction() {
        int64_t ticks = 0;
        int digits = 0;
        while (is_digit(peek())) {
            if (++digits > FRACTION_DIGITS) return -1;
            ticks = ticks * 10 + (s_[i_++] - '0');
        }
        if (digits == 0) return -1;
        for (; digits < FRACTION_DIGITS; ++digits) ticks *= 10;
        return ticks;
    }

private:
    const std::string& s_;
    size_t i_ = 0;
};

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : DAYS[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

uint64_t convert_timestamp_to_filetime(const std::string& s, int tz_offset_seconds) {
    TimeText in(s);
    in.skip_blanks();
    const int year = in.number(4, 4);
    if (year < 0 || !in.take('-')) return 0;
    const int month = in.number(1, 2);
    if (month < 1 || month > 12 || !in.take('-')) return 0;
    const int day = in.number(1, 2);
    if (day < 1 || day > days_in_month(year, month)) return 0;
    // The date and the time are joined by a T or by blanks.
    if (!in.take('T') && !in.take('t')) {
        if (!is_space(in.peek())) return 0;
        in.skip_blanks();
    }
    const int hour = in.number(1, 2);
    if (hour < 0 || hour > 23 || !in.take(':')) return 0;
    const int minute = in.number(2, 2);
    if (minute < 0 || minute > 59 || !in.take(':')) return 0;
    const int second = in.number(2, 2);
    if (second < 0 || second > 59) return 0;
    int64_t fraction = 0;
    if (in.take('.')) {
        fraction = in.fraction();
        if (fraction < 0) return 0;
    }

    // A zone written in the text replaces the reader's: Z for UTC, or the
    // offset of that wall clock from UTC.
    int64_t offset = tz_offset_seconds;
    if (in.take('Z') || in.take('z')) {
        offset = 0;
    } else if (in.peek() == '+' || in.peek() == '-') {
        const int64_t sign = in.take('-') ? -1 : 1;
        in.take('+');
        const int zone_hours = in.number(2, 2);
        if (zone_hours < 0 || zone_hours > 23 || !in.take(':')) return 0;
        const int zone_minutes = in.number(2, 2);
        if (zone_minutes < 0 || zone_minutes > 59) return 0;
        offset = sign * (zone_hours * 3600 + zone_minutes * 60);
    }
    in.skip_blanks();
    if (!in.at_end()) return 0;

    const int64_t unix_seconds =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    // Four-digit years keep every value far inside 64 bits; before 1601 is
    // no FILETIME, and FILETIME 0 itself is the "unreadable" answer.
    const int64_t ft = (unix_seconds * TICKS_PER_SECOND) + fraction + static_cast<int64_t>(EPOCH_AS_FILETIME);
    return ft > 0 ? static_cast<uint64_t>(ft) : 0;
}

std::optional<std::string> is_exact_regex(const std::string& s) {
    if (s.size() < 3 || s.front() != '^' || s.back() != '$') return std::nullopt;
    std::string inner = s.substr(1, s.size() - 2);
    const bool plain_name = std::all_of(inner.begin(), inner.end(), [](char c) {
        return is_digit(c) || (ascii_lower(static_cast<unsigned char>(c)) >= 'a' &&
                               ascii_lower(static_cast<unsigned char>(c)) <= 'z') ||
               c == '_' || c == ' ';
    });
    if (!plain_name) return std::nullopt;
    return inner;
}

std::optional<std::string> is_plain_substring(const std::string& s) {
    if (s.empty() || s.find_first_of(REGEX_METACHARACTERS) != std::string::npos) return std::nullopt;
    return s;
}

bool ci_contains(const std::string& haystack, const std::string& needle) {
    return contains_folded(haystack, ascii_fold(needle));
}

// ---------------------------------------------------------------------------
// Leaf validation
// ---------------------------------------------------------------------------

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The value text of a leaf: its text, or a number given without one as the
// digits of its integer part.
std::string leaf_value_text(const LeafInput& leaf) {
    if (!leaf.value_str.empty() || !leaf.value_is_num) return leaf.value_str;
    if (const auto v = truncate_to_int64(leaf.value_num)) return std::to_string(*v);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", leaf.value_num);
    return buf;
}

int64_t convert_integer_value(const LeafInput& leaf, const CheckedLeaf& out) {
    const std::optional<int64_t> v =
        leaf.value_is_num ? truncate_to_int64(leaf.value_num) : convert_int(out.value);
    if (!v || (*v == -1 && out.value != "-1")) {
        refuse("Invalid integer for " + quoted(out.canonical) + ": " + quoted(out.value));
    }
    return *v;
}

int64_t convert_event_class_value(const CheckedLeaf& out) {
    const int v = convert_event_class(out.value);
    if (v < 0) refuse("Unknown event_class: " + quoted(out.value));
    return v;
}

// The shortest decimal text that reads back as d, without an exponent.
std::string shortest_text(double d) {
    char buf[400];  // room for every finite double in fixed notation
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return res.ec == std::errc() ? std::string(buf, res.ptr) : std::string("nan");
}

int64_t convert_duration_value(const LeafInput& leaf, const CheckedLeaf& out) {
    // A number is read through its shortest decimal text, the digits the
    // caller wrote (0.0003, not 0.000299999...).
    const int64_t ticks = leaf.value_is_num ? convert_duration_to_ticks(shortest_text(leaf.value_num))
                                            : convert_duration_to_ticks(out.value);
    if (ticks < 0) refuse("Invalid duration: " + quoted(out.value));
    return ticks;
}

int64_t convert_timestamp_value(const CheckedLeaf& out, int tz_offset_seconds) {
    const uint64_t ft = convert_timestamp_to_filetime(out.value, tz_offset_seconds);
    if (ft == 0) refuse("Invalid timestamp: " + quoted(out.value));
    return static_cast<int64_t>(ft);
}

int64_t convert_authentication_id_value(const LeafInput& leaf, const CheckedLeaf& out) {
    if (leaf.value_is_num) return truncate_to_int64(leaf.value_num).value_or(-1);
    return convert_authentication_id(out.value);
}

int64_t convert_bool_value(const LeafInput& leaf, const CheckedLeaf& out) {
    int v = 0;
    if (leaf.value_is_bool) {
        v = leaf.value_bool ? 1 : 0;
    } else if (leaf.value_is_num) {
        v = leaf.value_num != 0.0 ? 1 : 0;
    } else {
        v = convert_bool(out.value);
    }
    if (v < 0) refuse("Invalid bool for " + quoted(out.canonical) + ": " + quoted(out.value));
    return v;
}

}  // namespace

CheckedLeaf check_leaf(const LeafInput& leaf, int tz_offset_seconds) {
    CheckedLeaf out;
    out.canonical = normalize_field_name(leaf.field_name);
    const FieldMeta* meta = out.canonical.empty() ? nullptr : get_field_meta(out.canonical);
    if (meta == nullptr) refuse("Unknown field: " + quoted(leaf.field_name));
    if (!meta->filterable) refuse("Field " + quoted(leaf.field_name) + " is not filterable");
    out.field_id = meta->field_id;
    out.op_id = parse_operator(leaf.op);
    if (out.op_id < 0) refuse("Unknown operator: " + quoted(leaf.op));
    if (out.op_id == OP_ID_REGEX ? !meta->allows_regex : !meta->allows_comparison) {
        refuse("Operator " + quoted(leaf.op) + " not supported for " + quoted(leaf.field_name));
    }
    out.value = leaf_value_text(leaf);

    switch (out.field_id) {
        case FID_EVENT_INDEX:
        case FID_PID:
        case FID_PARENT_PID:
        case FID_TID:
        case FID_SESSION: out.int_value = convert_integer_value(leaf, out); break;
        case FID_EVENT_CLASS: out.int_value = convert_event_class_value(out); break;
        case FID_DURATION: out.int_value = convert_duration_value(leaf, out); break;
        case FID_TIMESTAMP: out.int_value = convert_timestamp_value(out, tz_offset_seconds); break;
        case FID_AUTHENTICATION_ID: out.int_value = convert_authentication_id_value(leaf, out); break;
        case FID_VIRTUALIZED:
        case FID_IS_64_BIT: out.int_value = convert_bool_value(leaf, out); break;
        default: out.is_pattern = true; break;
    }
    return out;
}

}  // namespace pml_pre

// The closed vocabulary of event fields shared by filters and batch reads,
// and the operators and value conversions of filter leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace pml_pre {

// ---------------------------------------------------------------------------
// Field vocabulary
// ---------------------------------------------------------------------------

// The number of a field decides its category: the groups are 0-8 (event
// header), 20-34 (the event's process), 40-43 (decoded details), 50 (stack).
enum FieldId : int {
    FID_EVENT_INDEX = 0,
    FID_EVENT_CLASS = 1,
    FID_OPERATION_EXACT = 2,
    FID_OPERATION_REGEX = 3,
    FID_DURATION = 4,
    FID_TIMESTAMP = 5,
    FID_RESULT_EXACT = 6,
    FID_RESULT_REGEX = 7,
    FID_TID = 8,
    FID_PROCESS_INDEX = 20,
    FID_PROCESS_NAME = 21,
    FID_PID = 22,
    FID_PARENT_PID = 23,
    FID_IMAGE_PATH = 24,
    FID_COMMAND_LINE = 25,
    FID_USER = 26,
    FID_COMPANY = 27,
    FID_VERSION = 28,
    FID_DESCRIPTION = 29,
    FID_INTEGRITY = 30,
    FID_SESSION = 31,
    FID_AUTHENTICATION_ID = 32,
    FID_VIRTUALIZED = 33,
    FID_IS_64_BIT = 34,
    FID_PATH = 40,
    FID_CATEGORY = 41,
    FID_DETAIL = 42,
    FID_DETAIL_TEXT = 43,  // the detail as the capturing tool shows it: "Key: value, Key: value"
    FID_STACKTRACE = 50,
};

enum FieldCategory : int {
    CAT_DIRECT_HEADER = 0,
    CAT_PROCESS = 1,
    CAT_DETAIL = 2,
    CAT_STACKTRACE = 3,
};

struct FieldMeta {
    int field_id;
    bool filterable;
    bool allows_comparison;  // ==, !=, <=, >=
    bool allows_regex;
};

// Letters fold as in the C locale whatever locale the host process set:
// bytes 128 and above never change.
inline unsigned char ascii_lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
inline unsigned char ascii_upper(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

struct CaseInsensitiveHash {
    size_t operator()(const std::string& key) const {
        size_t h = 0;
        for (char c : key) h = h * 31 + ascii_lower(static_cast<unsigned char>(c));
        return h;
    }
};

struct CaseInsensitiveEqual {
    bool operator()(const std::string& a, const std::string& b) const {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (ascii_lower(static_cast<unsigned char>(a[i])) !=
                ascii_lower(static_cast<unsigned char>(b[i]))) {
                return false;
            }
        }
        return true;
    }
};

using CIStrMap = std::unordered_map<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;
using CIMetaMap = std::unordered_map<std::string, FieldMeta, CaseInsensitiveHash, CaseInsensitiveEqual>;
using CIMap = std::unordered_map<std::string, int, CaseInsensitiveHash, CaseInsensitiveEqual>;

// s without leading and trailing blanks, tabs, carriage returns and line feeds.
inline std::string trim(const std::string& s) {
    constexpr const char* WS = " \t\r\n";
    const size_t first = s.find_first_not_of(WS);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(WS) - first + 1);
}

inline std::string to_upper(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
    return out;
}

// Every accepted field name (canonical names included) -> canonical name.
const CIStrMap& field_name_aliases();
// Canonical name -> id and capabilities.
const CIMetaMap& field_registry();

// The canonical name of a caller's field name, "" when it names no field.
// Outer white space and letter case do not matter; inner blanks do.
inline std::string normalize_field_name(const std::string& name) {
    const auto& aliases = field_name_aliases();
    const auto it = aliases.find(trim(name));  // the keys ignore case
    return it == aliases.end() ? std::string() : it->second;
}

inline const FieldMeta* get_field_meta(const std::string& canonical) {
    const auto& registry = field_registry();
    const auto it = registry.find(canonical);
    return it == registry.end() ? nullptr : &it->second;
}

inline FieldCategory get_field_category(int fid) {
    if (fid >= FID_EVENT_INDEX && fid <= FID_TID) return CAT_DIRECT_HEADER;
    if (fid >= FID_PROCESS_INDEX && fid <= FID_IS_64_BIT) return CAT_PROCESS;
    if (fid >= FID_PATH && fid <= FID_DETAIL_TEXT) return CAT_DETAIL;
    return CAT_STACKTRACE;
}

// ---------------------------------------------------------------------------
// Operators and value conversion of filter leaves
// ---------------------------------------------------------------------------

enum OpId : int {
    OP_ID_EQ = 0,
    OP_ID_NE = 1,
    OP_ID_LE = 2,
    OP_ID_GE = 3,
    OP_ID_REGEX = 4,
};

// Operator texts -> OpId.
const CIMap& operator_aliases();
// Event class names ("FILE SYSTEM", "FILE_SYSTEM", ...) -> event class.
const CIMap& event_class_name_to_value();

// The OpId of an operator text, or -1.
int parse_operator(const std::string& op);

// The conversions report failure by their sentinel and never throw.

// Decimal (signed, partial reads allowed) or 0x-prefixed hexadecimal; -1 on failure.
int64_t convert_int(const std::string& s);
// "hhhhhhhh:llllllll" (two hexadecimal halves) or a convert_int text; -1 on failure.
int64_t convert_authentication_id(const std::string& s);
// 1 for "true"/"1", 0 for "false"/"0" (any case), else -1.
int convert_bool(const std::string& s);
// Class name or decimal number; -1 on failure.
int convert_event_class(const std::string& s);
// Seconds (a decimal number) as 100-ns ticks; -1 when unreadable, not finite
// or out of the 64-bit range. Negative durations come back negative.
int64_t convert_duration_to_ticks(const std::string& s);
// "YYYY-MM-DDThh:mm:ss[.fffffff][Z|+hh:mm|-hh:mm]" (blanks may stand for
// the T), every part checked (month, day of that month, hour, minute,
// second, at most seven fraction digits). Without a zone it is the wall
// clock of a zone tz_offset_seconds east of UTC; 0 when unreadable.
uint64_t convert_timestamp_to_filetime(const std::string& s, int tz_offset_seconds);

// The literal inside "^name$" when it is made only of letters, digits, "_"
// and blanks; nothing otherwise.
std::optional<std::string> is_exact_regex(const std::string& s);
// s itself when it is non-empty and free of regex metacharacters.
std::optional<std::string> is_plain_substring(const std::string& s);
// ASCII case-insensitive substring test; an empty needle is always found.
bool ci_contains(const std::string& haystack, const std::string& needle);

// The caller's texts and values of one filter leaf.
struct LeafInput {
    std::string field_name;
    std::string op;
    std::string value_str;
    double value_num = 0.0;
    bool value_is_num = false;
    bool value_is_bool = false;
    bool value_bool = false;
};

// A leaf that passed validation, with its value converted.
struct CheckedLeaf {
    std::string canonical;
    int field_id = -1;
    int op_id = -1;
    std::string value;        // the value text (value_str, or the number as digits)
    bool is_pattern = false;  // text field: value is a pattern still to be compiled
    int64_t int_value = 0;    // comparison fields: the converted value
};

// Validates the field, the operator and the value of a leaf and converts the
// value of a comparison field; throws std::invalid_argument with the
// message that names the first fault.
CheckedLeaf check_leaf(const LeafInput& leaf, int tz_offset_seconds);

}  // namespace pml_pre

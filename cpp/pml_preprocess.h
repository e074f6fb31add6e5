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
// header), 20-34 (the event's process), 40-42 (decoded details), 50 (stack).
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
    if (fid >= FID_PATH && fid <= FID_DETAIL) return CAT_DETAIL;
    return CAT_STACKTRACE;
}

}  // namespace pml_pre

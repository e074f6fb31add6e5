// Display texts of raw event values: timestamps, class, operation and result
// names, durations and logon ids. Pure functions; the lookup tables come in
// as arguments, so any thread may call them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "pml_consts.h"
#include "pml_types.h"

namespace pml_fmt {

constexpr int64_t EPOCH_AS_FILETIME = 116444736000000000LL;  // 1970-01-01 00:00:00 UTC
constexpr int64_t TICKS_PER_SECOND = 10000000LL;

// "YYYY-MM-DDThh:mm:ss.fffffff" of a FILETIME, with the wall clock moved by
// tz_offset_seconds; values up to the Unix epoch print as plain digits.
inline std::string format_timestamp(uint64_t filetime, int tz_offset_seconds) {
    if (filetime <= static_cast<uint64_t>(EPOCH_AS_FILETIME)) return std::to_string(filetime);
    // Unsigned arithmetic: a damaged value at or above 2^63 still gives a
    // date and a fraction of seven digits instead of negative fields.
    const uint64_t ticks = filetime - static_cast<uint64_t>(EPOCH_AS_FILETIME);
    const auto tps = static_cast<uint64_t>(TICKS_PER_SECOND);
    const auto fraction = static_cast<long long>(filetime % tps);
    const time_t t = static_cast<time_t>(ticks / tps) + tz_offset_seconds;
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return std::to_string(filetime);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return buf;
}

inline std::string format_event_class(uint32_t event_class) {
    switch (event_class) {
        case 0: return "Unknown";
        case EC_PROCESS: return "Process";
        case EC_REGISTRY: return "Registry";
        case EC_FILE_SYSTEM: return "File System";
        case EC_PROFILING: return "Profiling";
        case EC_NETWORK: return "Network";
        default: return std::to_string(event_class);
    }
}

// The sub-operation name when the table has one; "<Unknown>" for an unlisted
// non-zero sub-operation of an operation that has them; else the operation
// name or "<Unknown: N>". Network names carry their protocol in front.
inline std::string format_operation(uint32_t event_class, uint16_t operation, int sub_operation,
                                    bool op_has_sub_ops, const std::string* network_protocol,
                                    const Lut& op_lut, const Lut& sub_op_lut) {
    std::string name;
    if (sub_operation >= 0) {
        const auto it = sub_op_lut.find(lut_key(operation, static_cast<uint32_t>(sub_operation)));
        if (it != sub_op_lut.end()) {
            name = it->second;
        } else if (sub_operation != 0 && op_has_sub_ops) {
            name = "<Unknown>";
        }
    }
    if (name.empty()) {
        const auto it = op_lut.find(lut_key(event_class, operation));
        name = it != op_lut.end() ? it->second : "<Unknown: " + std::to_string(operation) + ">";
    }
    if (network_protocol != nullptr && !network_protocol->empty()) {
        return *network_protocol + " " + name;
    }
    return name;
}

inline std::string format_result(uint32_t result_code, const Lut& err_lut) {
    return result_name(result_code, err_lut);
}

// Seconds with seven decimals; empty for results whose name is empty (the
// operation was still pending, so its duration means nothing).
inline bool duration_is_shown(uint32_t result_code, const Lut& err_lut) {
    const auto it = err_lut.find(result_code);
    return it == err_lut.end() || !it->second.empty();
}

inline std::string format_duration(uint64_t duration, uint32_t result_code, const Lut& err_lut) {
    if (!duration_is_shown(result_code, err_lut)) return {};
    char buf[32];
    // Below this bound the double quotient lies well within half a unit of the
    // seventh decimal of the exact value, so the integer digits print the same
    // text as "%.7f" without the slow floating-point formatter.
    constexpr uint64_t EXACT_DURATION_TICKS = 4'000'000'000'000'000ULL;
    if (duration < EXACT_DURATION_TICKS) {
        const auto per_second = static_cast<uint64_t>(TICKS_PER_SECOND);
        std::snprintf(buf, sizeof buf, "%llu.%07llu", static_cast<unsigned long long>(duration / per_second),
                      static_cast<unsigned long long>(duration % per_second));
        return buf;
    }
    std::snprintf(buf, sizeof buf, "%.7f",
                  static_cast<double>(duration) / static_cast<double>(TICKS_PER_SECOND));
    return buf;
}

// "hhhhhhhh:llllllll", the two 32-bit halves of a logon id in lower-case hex.
inline std::string format_auth_id(uint64_t auth_id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08x:%08x", static_cast<unsigned>(auth_id >> 32),
                  static_cast<unsigned>(auth_id & 0xFFFFFFFFu));
    return buf;
}

}  // namespace pml_fmt

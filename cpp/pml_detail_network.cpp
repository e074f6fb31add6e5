// Network details (transfer length and the stored parameter pairs) and
// profiling samples.
#include <cstdint>
#include <string>

#include "pml_detail.h"
#include "pml_detail_common.h"

namespace {

constexpr int32_t NET_LENGTH_END = 8;        // flags, 2 bytes, the length
constexpr int32_t NET_PARAMS_OFFSET = 44;    // after both addresses and ports
constexpr int32_t NET_MIN_PARAMS_SIZE = 46;  // room for at least one unit
constexpr int32_t PROFILING_SIZE = 32;

constexpr uint16_t NET_OP_ACCEPT = 4;
constexpr uint16_t NET_OP_CONNECT = 5;

// Parameters Process Monitor keeps to itself on Accept and Connect.
constexpr const char* NET_HIDDEN_ON_CONNECT[] = {"sndwinscale", "seqnum", "connid"};

bool hidden_parameter(uint16_t operation, const std::string& name) {
    if (operation != NET_OP_ACCEPT && operation != NET_OP_CONNECT) return false;
    for (const char* hidden : NET_HIDDEN_ON_CONNECT) {
        if (name == hidden) return true;
    }
    return false;
}

// Bytes of the UTF-16 units at the cursor before a zero unit or the end of
// the block (whole units only). The cursor stays put.
int32_t units_before_zero(const DetailReader& r) {
    DetailReader scan = r;
    int32_t end = scan.pos;
    while (scan.has(2) && scan.u16() != 0) end = scan.pos;
    return end - r.pos;
}

std::string utf16_at_cursor(const DetailReader& r, int32_t bytes) {
    return utf16le_to_utf8(r.data + r.pos, static_cast<size_t>(bytes) / 2);
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Decimal digits as an unsigned 64-bit number; wraps on overflow.
uint64_t parse_decimal(const std::string& digits) {
    uint64_t v = 0;
    for (const char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
}

void add_parameter(JsonBuilder& jb, uint16_t operation, const std::string& name, const std::string& value) {
    if (name.empty() || hidden_parameter(operation, name)) return;
    // A name from the log becomes a key: escaped exactly like a value.
    if (all_digits(value)) {
        jb.add_named_uint(name, parse_decimal(value));
    } else {
        jb.add_named_str(name, value);
    }
}

// Name/value pairs of zero-terminated UTF-16LE strings up to the end of the
// block; a pair cut by the end keeps what fits, a name without value is dropped.
void add_parameters(JsonBuilder& jb, DetailReader r, uint16_t operation) {
    while (r.has(2)) {
        const int32_t name_bytes = units_before_zero(r);
        if (name_bytes == 0) return;  // an empty name ends the list
        const std::string name = utf16_at_cursor(r, name_bytes);
        r.skip(name_bytes + 2);
        if (!r.has(2)) return;
        const int32_t value_bytes = units_before_zero(r);
        add_parameter(jb, operation, name, utf16_at_cursor(r, value_bytes));
        r.skip(value_bytes + 2);
    }
}

}  // namespace

void network_detail(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size, uint16_t operation) {
    if (detail_data == nullptr || detail_size < NET_LENGTH_END) return;
    DetailReader r(detail_data, detail_size);
    r.skip(4);
    jb.add_uint("Length", r.u32());
    if (detail_size >= NET_MIN_PARAMS_SIZE) {
        r.pos = NET_PARAMS_OFFSET;
        add_parameters(jb, r, operation);
    }
}

std::string extract_network_detail_json(const uint8_t* detail_data, int32_t detail_size, uint16_t operation) {
    JsonBuilder jb;
    network_detail(jb, detail_data, detail_size, operation);
    return jb.build();
}

void profiling_detail(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size) {
    if (detail_data == nullptr || detail_size < PROFILING_SIZE) return;
    DetailReader r(detail_data, detail_size);
    const uint64_t user_time = r.u64();
    const uint64_t kernel_time = r.u64();
    const uint64_t working_set = r.u64();
    const uint64_t private_bytes = r.u64();
    jb.add_str("User Time", format_profiling_ticks(user_time));
    jb.add_str("Kernel Time", format_profiling_ticks(kernel_time));
    jb.add_str("Private Bytes", std::to_string(private_bytes));
    jb.add_str("Working Set", std::to_string(working_set));
}

std::string extract_profiling_detail_json(const uint8_t* detail_data, int32_t detail_size) {
    JsonBuilder jb;
    profiling_detail(jb, detail_data, detail_size);
    return jb.build();
}

// The pieces every detail decoder shares: a bounded cursor over detail bytes,
// the PML string encoding, a flat JSON object builder and the time texts.
#pragma once

#include <cstdint>
#include <algorithm>
#include <string>
#include <string_view>

#include "pml_utils.h"

constexpr int64_t FT_TO_UNIX_OFFSET_100NS = 116444736000000000LL;

// A little-endian cursor that never reads past the end of its block and never
// fails: a read that does not fit returns 0 and leaves the position alone.
struct DetailReader {
    const uint8_t* data;
    int32_t size;
    int32_t pos = 0;

    DetailReader(const uint8_t* d, int32_t n) : data(d), size(n < 0 ? 0 : n) {}

    bool has(int64_t n) const { return n >= 0 && static_cast<int64_t>(pos) + n <= size; }
    void skip(int64_t n) {
        if (n <= 0) return;
        pos = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(pos) + n, size));
    }
    uint8_t u8() { return has(1) ? data[pos++] : 0; }
    uint16_t u16() { return take<uint16_t>(2, [](const uint8_t* p) { return rd_u16(p); }); }
    uint32_t u32() { return take<uint32_t>(4, [](const uint8_t* p) { return rd_u32(p); }); }
    uint64_t u64() { return take<uint64_t>(8, [](const uint8_t* p) { return rd_u64(p); }); }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    void read_path_info(uint16_t& info) { info = u16(); }

private:
    template <typename T, typename F>
    T take(int n, F load) {
        if (!has(n)) return 0;
        const T v = load(data + pos);
        pos += n;
        return v;
    }
};

// The 16-bit info word that precedes a PML string's characters: bit 15 set
// means one byte per character, bits 0-14 are the character count.
struct PmlStringInfo {
    bool ascii = false;
    int64_t count = 0;

    static PmlStringInfo of(uint16_t word) { return {(word & 0x8000) != 0, word & 0x7FFF}; }
    int64_t bytes() const { return ascii ? count : count * 2; }
};

// One PML string of char_count characters that starts offset bytes into data,
// where data holds max_bytes bytes; "" when it does not fit. Trailing NULs are
// dropped; one-byte data is copied byte for byte.
// The same text written into out (replacing its content).
void read_pml_string_to(std::string& out, const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii,
                        int64_t char_count);
std::string read_pml_string(const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii,
                            int64_t char_count);

// How a detail object is written: as a JSON object, or as the capturing
// tool's "Key: value, Key: value" text (what reading that JSON back and
// printing its members gives, without making the JSON first).
enum class DetailStyle { Json, Text };

// A flat object, members in call order, written as JSON or as text.
struct JsonBuilder {
private:
    std::string own_;  // before buf, which may refer to it

public:
    // Its own buffer, JSON: build() hands over the text.
    JsonBuilder() : buf(own_) {
        // Room for a typical detail up front: one allocation per object
        // rather than one per doubling.
        buf.reserve(112);
        buf.push_back('{');
    }
    // Appends to out (a buffer reused from event to event); finish() ends
    // the object.
    JsonBuilder(std::string& out, DetailStyle style) : buf(out), text_(style == DetailStyle::Text) {
        if (!text_) buf.push_back('{');
    }
    // Writes into buf, which may be its own member.
    JsonBuilder(const JsonBuilder&) = delete;
    JsonBuilder& operator=(const JsonBuilder&) = delete;

    // Keys are string views so that a literal's length is known where it
    // is written, not measured per member.
    void add_str(std::string_view key, std::string_view value);
    void add_uint(std::string_view key, uint64_t value);
    void add_int(std::string_view key, int64_t value);  // a signed JSON number
    void add_hex(std::string_view key, uint64_t value);
    void add_bool_str(std::string_view key, bool flag);
    // The same with a key taken from the log, escaped like a value in JSON.
    void add_named_str(std::string_view key, std::string_view value);
    void add_named_uint(std::string_view key, uint64_t value);
    void finish() {
        if (!text_) buf.push_back('}');
    }
    // The object's text (own buffer only); moves it out.
    std::string build();

    std::string& buf;
    int32_t count = 0;
    // When set (lower case), only the member of this key is written: a
    // rule that can only match inside one member renders that one alone.
    std::string_view only_key;

private:
    // One member: its separator, key and value (quoted, and escaped in
    // JSON, when quote is true; as it is when it is a number).
    void member(std::string_view key, bool escape_key, std::string_view value, bool quote);
    void escape(std::string_view value);

    bool text_ = false;
};

// "M/D/YYYY h:mm:ss AM" in local time; "n/a" for 0 unless allow_epoch.
std::string format_filetime_local(uint64_t ft, int tz_offset_seconds, bool allow_epoch);
// Seconds with seven decimals, e.g. "1.2500000".
std::string format_cpu_ticks(uint64_t ticks);
// format_cpu_ticks followed by " seconds".
std::string format_profiling_ticks(uint64_t ticks);

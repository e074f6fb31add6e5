// Little-endian loads and UTF-16LE text conversion shared by every decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Unaligned little-endian loads. They check no bounds: every caller has
// already checked that the bytes lie inside the region it reads.
inline uint16_t rd_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t rd_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;  // the only supported targets are little-endian
}
inline uint64_t rd_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Converts up to char_count UTF-16LE code units, stopping at the first 0
// unit. Unpaired surrogates are kept in their three-byte form so that no
// stored text is ever rejected or silently replaced.
std::string utf16le_to_utf8(const uint8_t* data, size_t char_count);

// The same conversion appended to out. Runs of ASCII units are copied
// straight into the string's storage, without a call per character.
void append_utf16le_as_utf8(std::string& out, const uint8_t* data, size_t char_count);

// A fixed-size header field of max_bytes bytes, NUL-terminated when shorter.
std::string read_utf16le_fixed(const uint8_t* data, size_t max_bytes);

// A length-prefixed string of byte_count bytes; non-positive counts give "".
std::string read_utf16le_bounded(const uint8_t* data, int32_t byte_count);

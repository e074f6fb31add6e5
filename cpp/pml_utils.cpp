/*
 * Converts UTF-16LE code units to UTF-8, stopping at the first zero unit. The fixed-size and
 * length-prefixed readers first cut the unit count at the first NUL, then convert. Conversion
 * copies the leading ASCII run by narrowing each unit's low byte. It then encodes each further
 * unit as one, two or three bytes, or a valid surrogate pair as four.
 */
#include "pml_utils.h"

namespace {

size_t units_before_nul(const uint8_t* data, size_t units) {
    for (size_t i = 0; i < units; ++i) {
        if (rd_u16(data + 2 * i) == 0) return i;
    }
    return units;
}

// Covers every unit from 0x800 up, unpaired surrogates included; for example 0x20AC becomes E2 82
// AC.
void put_three_bytes(std::string& out, uint32_t c) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

// The units of data[0, count) before the first one that is 0 or not ASCII.
size_t ascii_run(const uint8_t* data, size_t count) {
    size_t i = 0;
    while (i < count) {
        const uint32_t c = rd_u16(data + 2 * i);
        if (c == 0 || c >= 0x80) break;
        ++i;
    }
    return i;
}

}  // namespace

std::string utf16le_to_utf8(const uint8_t* data, size_t char_count) {
    std::string out;
    append_utf16le_as_utf8(out, data, char_count);
    return out;
}

void append_utf16le_as_utf8(std::string& out, const uint8_t* data, size_t char_count) {
    // Paths and names are nearly always ASCII: the leading run goes in with
    // one resize and a plain narrowing loop the compiler vectorises.
    const size_t run = ascii_run(data, char_count);
    const size_t start = out.size();
    out.resize(start + run);
    char* dst = out.data() + start;
    for (size_t k = 0; k < run; ++k) dst[k] = static_cast<char>(data[2 * k]);
    // Returns when the ASCII run used every unit or ended at a NUL; otherwise the unit at run is
    // non-ASCII.
    if (run == char_count || rd_u16(data + 2 * run) == 0) return;
    // One byte per remaining unit is only a lower bound; multi-byte units may grow the string
    // further.
    out.reserve(out.size() + (char_count - run));
    for (size_t i = run; i < char_count; ++i) {
        const uint32_t c = rd_u16(data + 2 * i);
        if (c == 0) break;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < char_count &&
                   rd_u16(data + 2 * (i + 1)) >= 0xDC00 && rd_u16(data + 2 * (i + 1)) <= 0xDFFF) {
            const uint32_t c2 = rd_u16(data + 2 * (i + 1));
            // For example the pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as
            // F0 9F 98 80.
            const uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (c2 - 0xDC00);
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            // Skips the low surrogate already folded into cp.
            ++i;
        } else {
            put_three_bytes(out, c);
        }
    }
}

std::string read_utf16le_fixed(const uint8_t* data, size_t max_bytes) {
    // An odd max_bytes loses its last byte to the halving.
    return utf16le_to_utf8(data, units_before_nul(data, max_bytes / 2));
}

std::string read_utf16le_bounded(const uint8_t* data, int32_t byte_count) {
    if (byte_count <= 0) return {};
    const size_t units = static_cast<size_t>(byte_count) / 2;
    return utf16le_to_utf8(data, units_before_nul(data, units));
}

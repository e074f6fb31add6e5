// Little-endian loads and UTF-16LE text conversion shared by every decoder.
#pragma once

#include <bit>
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

// Texts are mostly plain ASCII: they are scanned eight bytes at a time, and
// only a word holding a byte that needs attention is looked at byte by byte.
inline constexpr uint64_t ONES = 0x0101010101010101ULL;
inline constexpr uint64_t HIGHS = 0x8080808080808080ULL;

inline uint64_t load_word(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Non-zero when a byte of w is 0x80 or more.
constexpr uint64_t any_high(uint64_t w) { return w & HIGHS; }
// Non-zero when a byte of w is below n (n <= 0x80), for bytes below 0x80.
constexpr uint64_t any_below(uint64_t w, uint8_t n) { return (w - ONES * n) & ~w & HIGHS; }
// Non-zero when a byte of w equals c, for bytes below 0x80.
constexpr uint64_t any_equal(uint64_t w, uint8_t c) { return any_below(w ^ (ONES * c), 1); }

// The word tests mark each byte in its top bit; the lowest marked byte is
// the first in the text on a little-endian machine. (A mark above a marked
// byte may be a borrow's, never one below it.)
static_assert(std::endian::native == std::endian::little);
inline size_t first_marked(uint64_t marks) { return static_cast<size_t>(std::countr_zero(marks)) >> 3; }

// The end of the run of bytes that starts at s[i] and that special() marks
// none of. special is a lambda, not a function pointer, so that each use
// is compiled with its test inline. A text's last bytes are taken as the
// word that ends it, which overlaps bytes already known to be plain (their
// marks shifted out).
template <class Special>
size_t plain_run(const unsigned char* s, size_t n, size_t i, Special special) {
    const size_t start = i;
    while (i + 8 <= n) {
        const uint64_t marks = special(load_word(s + i));
        if (marks != 0) return i + first_marked(marks);
        i += 8;
    }
    if (i == n) return n;
    if (i != start) {
        const size_t known = i - (n - 8);  // plain bytes at the front of the last word
        const uint64_t marks = special(load_word(s + n - 8)) >> (8 * known);
        return marks == 0 ? n : i + first_marked(marks);
    }
    // A short text byte by byte; each byte tested as a word of copies of
    // itself, so that no neighbour's borrow can mark it.
    while (i < n && special(ONES * s[i]) == 0) ++i;
    return i;
}

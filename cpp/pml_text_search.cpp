#include "pml_text_search.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// The rest of the needle at position pos; the caller has checked the length.
inline bool same_folded(const unsigned char* h, const unsigned char* n, size_t len) {
    for (size_t k = 0; k < len; ++k) {
        if (fold(h[k]) != n[k]) return false;
    }
    return true;
}

#if defined(__SSE2__)
// Sixteen bytes with their ASCII capitals lowered: a byte is a capital when
// (byte - 'A') taken as unsigned is below 26, tested as a signed compare
// after moving the range to the bottom of the signed bytes.
inline __m128i fold16(__m128i v) {
    const __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(128 - 'A')));
    const __m128i upper = _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + 26)));
    return _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(32)));
}

// Eight UTF-16 units with their ASCII capitals lowered.
inline __m128i fold8_units(__m128i v) {
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi16(v, _mm_set1_epi16('A' - 1)),
                                        _mm_cmplt_epi16(v, _mm_set1_epi16('Z' + 1)));
    return _mm_add_epi16(v, _mm_and_si128(upper, _mm_set1_epi16(32)));
}
#endif

inline uint32_t unit_at(const uint8_t* data, size_t i) {
    uint16_t v;
    std::memcpy(&v, data + 2 * i, 2);
    return v;
}

inline uint32_t fold_unit(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The needle's bytes from k on at unit position pos; the caller has checked the length.
inline bool same_folded_units(const uint8_t* data, size_t pos, const unsigned char* n, size_t k, size_t len) {
    for (; k < len; ++k) {
        if (fold_unit(unit_at(data, pos + k)) != n[k]) return false;
    }
    return true;
}

}  // namespace

std::string ascii_fold(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
    return out;
}

bool contains_folded(std::string_view haystack, std::string_view folded_needle) {
    const size_t m = folded_needle.size();
    if (m == 0) return true;
    if (haystack.size() < m) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(haystack.data());
    const auto* n = reinterpret_cast<const unsigned char*>(folded_needle.data());
    const size_t last = haystack.size() - m;  // last possible start
    size_t i = 0;
#if defined(__SSE2__)
    if (m >= 2) {
        // Candidates are the starts where the first two needle bytes match,
        // sixteen starts at a time; both loads stay inside the haystack.
        const __m128i first = _mm_set1_epi8(static_cast<char>(n[0]));
        const __m128i second = _mm_set1_epi8(static_cast<char>(n[1]));
        for (; i + 16 <= last + 1 && i + 17 <= haystack.size(); i += 16) {
            const __m128i a = fold16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)));
            const __m128i b = fold16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + 1)));
            auto mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
            while (mask != 0) {
                const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
                if (same_folded(h + at + 2, n + 2, m - 2)) return true;
                mask &= mask - 1;
            }
        }
    }
#endif
    for (; i <= last; ++i) {
        if (fold(h[i]) == n[0] && same_folded(h + i + 1, n + 1, m - 1)) return true;
    }
    return false;
}

size_t find_folded_utf16(const uint8_t* data, size_t units, std::string_view folded_needle) {
    const size_t m = folded_needle.size();
    if (m == 0) return 0;
    if (units < m) return std::string_view::npos;
    const auto* n = reinterpret_cast<const unsigned char*>(folded_needle.data());
    const size_t last = units - m;  // last possible start
    size_t i = 0;
#if defined(__SSE2__)
    if (m >= 2) {
        // Candidates are the starts where the first two needle characters
        // match, eight starts at a time; both loads stay inside the units.
        const __m128i first = _mm_set1_epi16(static_cast<short>(n[0]));
        const __m128i second = _mm_set1_epi16(static_cast<short>(n[1]));
        for (; i + 8 <= last + 1 && i + 9 <= units; i += 8) {
            const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * i));
            const __m128i a = fold8_units(raw);
            const __m128i b = fold8_units(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * i + 2)));
            auto mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi16(a, first), _mm_cmpeq_epi16(b, second))));
            const auto nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(raw, _mm_setzero_si128())));
            // When the text ends in this block, only starts before its end
            // count (a match never holds the NUL itself, the needle has none).
            if (nul != 0) mask &= (1u << __builtin_ctz(nul)) - 1;
            while (mask != 0) {
                const size_t at = i + static_cast<size_t>(__builtin_ctz(mask)) / 2;
                if (same_folded_units(data, at, n, 2, m)) return at;
                mask &= mask - 1;
                mask &= mask - 1;  // both bytes of the lane
            }
            if (nul != 0) return std::string_view::npos;
        }
    }
#endif
    for (; i <= last; ++i) {
        if (unit_at(data, i) == 0) return std::string_view::npos;
        if (same_folded_units(data, i, n, 0, m)) return i;
    }
    return std::string_view::npos;
}

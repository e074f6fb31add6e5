// The physical limit of each benchmark query: a minimal loop over the mapped
// log that reads only the bytes the query needs and counts the matches. No
// validation beyond staying inside the file, no names, no texts, no
// allocation per event. Built and run by bench_queries.py.
//
//   raw_loop LOG QUERY THREADS REPEAT [ARG]
//     open                  map the file and decode the offsets array
//     result CODE           result code equals CODE
//     procs I,J,...         process index in the list
//     path NEEDLE           path contains NEEDLE (ASCII, any case)
//     fspath NEEDLE         the same, file-system events only
//     offset0               read or write at offset 0
//     readlen MIN           ReadFile whose length is at least MIN
//
// Prints "<count> <best seconds>". Assumes what the benchmark's log holds:
// 64-bit pointers, file-system paths without directory-query patterns,
// strings without NUL characters before their end, and network endpoints in
// digits (a needle with a letter past 'f' cannot match them, so they are not
// read). The count check of bench_queries.py holds it to these assumptions.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <emmintrin.h>

namespace {

const uint8_t* g_buf = nullptr;
size_t g_len = 0;

inline uint16_t u16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t u32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t u64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

struct Offsets {
    const uint8_t* raw = nullptr;
    size_t n = 0;
    int64_t at(size_t i) const {
        const uint8_t* p = raw + 5 * i;
        return static_cast<int64_t>(u32(p)) + (static_cast<int64_t>(p[4] & 1) << 32);
    }
};

Offsets offsets_of() {
    Offsets o;
    o.n = u32(g_buf + 564);
    o.raw = g_buf + u64(g_buf + 584);
    return o;
}

constexpr int HEADER = 52;
constexpr int PVOID = 8;

struct Event {
    const uint8_t* h;
    uint32_t cls() const { return u32(h + 8); }
    uint16_t op() const { return u16(h + 12); }
    uint32_t result() const { return u32(h + 36); }
    uint32_t proc() const { return u32(h + 0); }
    const uint8_t* details() const { return h + HEADER + u16(h + 40) * PVOID; }
    uint32_t details_size() const { return u32(h + 44); }
};

// Eight UTF-16 units with their ASCII capitals lowered.
inline __m128i fold8(__m128i v) {
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi16(v, _mm_set1_epi16('A' - 1)),
                                        _mm_cmplt_epi16(v, _mm_set1_epi16('Z' + 1)));
    return _mm_add_epi16(v, _mm_and_si128(upper, _mm_set1_epi16(32)));
}

inline bool rest_matches(const uint8_t* s, uint32_t at, const std::string& needle) {
    for (size_t k = 2; k < needle.size(); ++k) {
        uint32_t c = u16(s + 2 * (at + k));
        if (c >= 'A' && c <= 'Z') c += 32;
        if (c != static_cast<unsigned char>(needle[k])) return false;
    }
    return true;
}

// Case-blind search of a lower-case ASCII needle in a PML string: UTF-16
// text eight starts at a time on the first two needle characters.
bool contains(const uint8_t* d, uint32_t size, uint32_t info_pos, uint32_t chars_pos, const std::string& needle) {
    if (info_pos + 2 > size) return false;
    const uint16_t info = u16(d + info_pos);
    const bool ascii = (info & 0x8000) != 0;
    const uint32_t width = ascii ? 1 : 2;
    uint32_t count = info & 0x7FFF;
    if (chars_pos + count * width > size) return false;
    const uint8_t* s = d + chars_pos;
    if (count < needle.size()) return false;
    uint32_t i = 0;
    if (!ascii && needle.size() >= 2) {
        const __m128i first = _mm_set1_epi16(static_cast<short>(needle[0]));
        const __m128i second = _mm_set1_epi16(static_cast<short>(needle[1]));
        const uint32_t last = count - static_cast<uint32_t>(needle.size());
        for (; i + 8 <= last + 1; i += 8) {
            const __m128i a = fold8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i)));
            const __m128i b = fold8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i + 2)));
            auto mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi16(a, first), _mm_cmpeq_epi16(b, second))));
            while (mask != 0) {
                const uint32_t at = i + static_cast<uint32_t>(__builtin_ctz(mask)) / 2;
                if (rest_matches(s, at, needle)) return true;
                mask &= mask - 1;
                mask &= mask - 1;  // both bytes of the lane
            }
        }
    }
    for (; i + needle.size() <= count; ++i) {
        size_t k = 0;
        for (; k < needle.size(); ++k) {
            uint32_t c = ascii ? s[i + k] : u16(s + 2 * (i + k));
            if (c >= 'A' && c <= 'Z') c += 32;
            if (c != static_cast<unsigned char>(needle[k])) break;
        }
        if (k == needle.size()) return true;
    }
    return false;
}

uint32_t registry_skip(uint16_t op) {
    switch (op) {
        case 0: case 1: case 18: case 19: case 20: return 6;
        case 3: case 5: return 10;
        case 4: case 6: case 7: case 8: return 14;
        case 12: case 14: return 2;
        default: return 0;
    }
}

bool path_contains(const Event& e, const std::string& needle) {
    const uint8_t* d = e.details();
    const uint32_t size = e.details_size();
    if (d + size > g_buf + g_len) return false;
    switch (e.cls()) {
        case 3: return contains(d, size, 5 * PVOID + 24, 5 * PVOID + 28, needle);
        case 2: return contains(d, size, 0, 2 + registry_skip(e.op()), needle);
        case 1: return e.op() == 5 && contains(d, size, PVOID + 4, PVOID + 8, needle);
        default: return false;
    }
}

template <typename Pred>
uint64_t count_matches(const Offsets& o, int threads, Pred pred) {
    std::vector<uint64_t> counts(static_cast<size_t>(threads) * 8, 0);  // a cache line apart
    std::vector<std::thread> pool;
    const size_t chunk = o.n / static_cast<size_t>(threads);
    for (int t = 0; t < threads; ++t) {
        const size_t lo = t * chunk;
        const size_t hi = t == threads - 1 ? o.n : lo + chunk;
        pool.emplace_back([&, lo, hi, t] {
            uint64_t c = 0;
            for (size_t i = lo; i < hi; ++i) {
                const int64_t off = o.at(i);
                if (off < 0 || static_cast<size_t>(off) + HEADER > g_len) continue;
                c += pred(Event{g_buf + off}) ? 1 : 0;
            }
            counts[static_cast<size_t>(t) * 8] = c;
        });
    }
    for (auto& th : pool) th.join();
    uint64_t total = 0;
    for (int t = 0; t < threads; ++t) total += counts[static_cast<size_t>(t) * 8];
    return total;
}

void map_file(const char* path) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) { std::perror(path); std::exit(2); }
    struct stat st {};
    fstat(fd, &st);
    g_len = static_cast<size_t>(st.st_size);
    g_buf = static_cast<const uint8_t*>(mmap(nullptr, g_len, PROT_READ, MAP_SHARED, fd, 0));
    close(fd);
    if (g_buf == MAP_FAILED) { std::perror("mmap"); std::exit(2); }
}

// What opening costs at the least: map, read the count, decode every offset.
uint64_t open_once(const char* path) {
    map_file(path);
    const Offsets o = offsets_of();
    int64_t* out = static_cast<int64_t*>(std::malloc(o.n * sizeof(int64_t) + 1));
    for (size_t i = 0; i < o.n; ++i) out[i] = o.at(i);
    const uint64_t n = o.n;
    const volatile int64_t keep = n ? out[n - 1] : 0;
    (void)keep;
    std::free(out);
    munmap(const_cast<uint8_t*>(g_buf), g_len);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: raw_loop LOG QUERY THREADS REPEAT [ARG]\n");
        return 2;
    }
    const char* path = argv[1];
    const std::string query = argv[2];
    const int threads = std::max(1, std::atoi(argv[3]));
    const int repeat = std::max(1, std::atoi(argv[4]));
    const std::string arg = argc > 5 ? argv[5] : "";

    if (query != "open") map_file(path);
    double best = 1e30;
    uint64_t count = 0;
    for (int r = 0; r < repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        if (query == "open") {
            count = open_once(path);
        } else {
            const Offsets o = offsets_of();
            if (query == "result") {
                const uint32_t code = static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 0));
                count = count_matches(o, threads, [&](const Event& e) { return e.result() == code; });
            } else if (query == "procs") {
                std::vector<uint8_t> mask(65536, 0);
                for (const char* p = arg.c_str(); *p;) {
                    mask[std::strtoul(p, nullptr, 10) & 0xFFFF] = 1;
                    p = std::strchr(p, ',') ? std::strchr(p, ',') + 1 : p + std::strlen(p);
                }
                count = count_matches(o, threads, [&](const Event& e) { return e.proc() < 65536 && mask[e.proc()]; });
            } else if (query == "path" || query == "fspath") {
                std::string needle = arg;
                for (char& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const bool fs_only = query == "fspath";
                count = count_matches(o, threads, [&](const Event& e) {
                    return (!fs_only || e.cls() == 3) && path_contains(e, needle);
                });
            } else if (query == "offset0") {
                count = count_matches(o, threads, [&](const Event& e) {
                    return e.cls() == 3 && (e.op() == 23 || e.op() == 24) && e.details_size() >= 40 &&
                           e.details() + 40 <= g_buf + g_len && u64(e.details() + 4 + 28) == 0;
                });
            } else if (query == "readlen") {
                const uint64_t min = std::strtoull(arg.c_str(), nullptr, 10);
                count = count_matches(o, threads, [&](const Event& e) {
                    return e.cls() == 3 && e.op() == 23 && e.details_size() >= 20 &&
                           e.details() + 20 <= g_buf + g_len && u32(e.details() + 4 + 12) >= min;
                });
            } else {
                std::fprintf(stderr, "unknown query %s\n", query.c_str());
                return 2;
            }
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, s);
    }
    std::printf("%llu %.9f\n", static_cast<unsigned long long>(count), best);
    return 0;
}

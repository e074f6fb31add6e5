/*
 * Builds a columnar index of a capture and answers queries from it instead of scanning events.
 * build_index walks every event once on several threads, records thread id, timestamp and duration
 * per row plus codes into four dictionaries (process, operation variant, result, path key), merges
 * the threads' dictionaries in row order and writes columns, dictionaries and texts as
 * checksummed, 8-byte-aligned sections behind a fixed header. CaptureIndex maps such a file
 * read-only and checks every section and row code before queries use it. filter_events and
 * count_events answer from the columns and return nothing when a rule or field is beyond them,
 * leaving the per-event scan to answer; export_arrow_stream serves the columns as Arrow C stream
 * batches.
 */
#include "pml_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "pml_cancel.h"
#include "pml_columns.h"
#include "pml_consts.h"
#include "pml_format.h"
#include "pml_mapping.h"
#include "pml_preprocess.h"
#include "pml_utils.h"

namespace pml_index {

// ===========================================================================
// Hashing
// ===========================================================================

namespace {

constexpr uint64_t P1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t P3 = 0x165667B19E3779F9ULL;

// Every caller passes r between 1 and 63; r of 0 would shift by 64, which C++ leaves undefined.
inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
// One lane step: the word is multiplied in, the sum rotated and multiplied again, so each input
// bit reaches many accumulator bits.
inline uint64_t round_of(uint64_t acc, uint64_t w) { return rotl(acc + w * P2, 31) * P1; }

// CodeMap takes the low bits of this as its slot index, so keys that differ only in high bits
// (op_key puts the class at bit 32) still spread over the table.
inline uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

}  // namespace

// The same bytes under different seeds give unrelated values; path_key uses that to separate
// kinds, and capture_content_hash to chain its pieces. Inputs of 32 bytes or more go through four
// lanes first, then 8-byte words, then single bytes, each folded into one accumulator before mix.
uint64_t hash_bytes(const void* data, size_t size, uint64_t seed) {
    // Counted by what is left, not by pointers past the end: an empty input
    // may come as a null pointer (a capture of no events), where even
    // `p + 8` would be undefined.
    const auto* p = static_cast<const uint8_t*>(data);
    size_t left = size;
    uint64_t h;
    // Example: 75 bytes take two lane rounds over 64 bytes, one word step over the next 8 and
    // three byte steps over the last 3.
    if (size >= 32) {
        // Four independent lanes: the multiplies of one word overlap those
        // of the next three, several bytes per cycle.
        uint64_t a = seed + P1 + P2, b = seed + P2, c = seed, d = seed - P1;
        for (; left >= 32; p += 32, left -= 32) {
            a = round_of(a, rd_u64(p));
            b = round_of(b, rd_u64(p + 8));
            c = round_of(c, rd_u64(p + 16));
            d = round_of(d, rd_u64(p + 24));
        }
        h = rotl(a, 1) + rotl(b, 7) + rotl(c, 12) + rotl(d, 18);
    } else {
        h = seed + P3;
    }
    h += size;
    for (; left >= 8; p += 8, left -= 8) h = rotl(h ^ round_of(0, rd_u64(p)), 27) * P1 + P3;
    for (; left > 0; ++p, --left) h = rotl(h ^ (*p * P3), 11) * P1;
    return mix(h);
}

// A fingerprint of the capture built without reading event bodies: the file header's first bytes,
// the array of event offsets and every process table entry, so its cost grows with the event count
// and the table, not with the file's size.
uint64_t capture_content_hash(const QuarvexReader& reader) {
    return reader.with_open_log(0, [&](const ScanContext& ctx) -> uint64_t {
        // A closed log yields 0.
        if (ctx.buf == nullptr) return 0;
        // At most PmlHeader::SIZE bytes, fewer when the buffer is shorter; each later piece takes
        // the previous result as its seed.
        uint64_t h = hash_bytes(ctx.buf, static_cast<size_t>(std::min<int64_t>(ctx.buf_len, PmlHeader::SIZE)), 1);
        h = hash_bytes(ctx.offsets, static_cast<size_t>(ctx.event_count) * sizeof(int64_t), h);
        // The table is unordered: its entries are summed, so their order
        // never changes the hash.
        uint64_t processes = 0;
        for (const auto& [index, p] : reader.process_table()) {
            // Fields joined with NUL bytes, so ("ab", "c") and ("a", "bc") give different keys.
            std::string key = std::to_string(index) + '\0' + std::to_string(p.process_id) + '\0' +
                              std::to_string(p.parent_process_id) + '\0' + p.process_name + '\0' + p.image_path +
                              '\0' + p.command_line + '\0' + p.user;
            processes += hash_bytes(key.data(), key.size(), 7);
        }
        return mix(h ^ processes);
    });
}

// ===========================================================================
// The file layout
// ===========================================================================

namespace {

// Sections, in file order.
enum Section : int {
    // Numbers used both for the header's (offset, length, checksum) entries and for the sections
    // array in build_index, which must list its data in this order.
    S_TID,
    S_TIMESTAMP,
    S_DURATION,
    S_PROC_CODE,
    S_OP_CODE,
    S_RESULT_CODE,
    S_PATH_CODE,
    S_PROC_DICT,
    S_OP_DICT,
    S_OP_NAME_OFFSETS,
    S_OP_NAME_BYTES,
    S_RESULT_DICT,
    S_PATH_OFFSETS,
    S_PATH_BYTES,
    SECTION_COUNT
};

constexpr char MAGIC[8] = {'Q', 'V', 'X', 'I', 'N', 'D', 'E', 'X'};

// Header: magic, version, header size, section count, identity, event count,
// then (offset, length, checksum) per section, then the checksum of all of
// the above.
constexpr size_t H_MAGIC = 0;
// Version, header size and section count are 32-bit at 8, 12 and 16; bytes 20 to 23 stay zero from
// the header's zero fill.
constexpr size_t H_VERSION = 8;
constexpr size_t H_HEADER_SIZE = 12;
constexpr size_t H_SECTION_COUNT = 16;
constexpr size_t H_CAPTURE_SIZE = 24;
constexpr size_t H_CAPTURE_MTIME = 32;
constexpr size_t H_CAPTURE_HASH = 40;
constexpr size_t H_EVENT_COUNT = 48;
constexpr size_t H_SECTIONS = 56;
constexpr size_t SECTION_ENTRY = 24;
// With 14 sections the table runs 336 bytes from 56, so the checksum sits at 392 and the header is
// 400 bytes.
constexpr size_t H_CHECKSUM = H_SECTIONS + SECTION_COUNT * SECTION_ENTRY;
constexpr size_t HEADER_SIZE = H_CHECKSUM + 8;
// Sections start on multiples of 8 after the header, so 64-bit columns and offset tables can be
// read in place through the mapping.
static_assert(HEADER_SIZE % 8 == 0);

constexpr uint64_t CHECKSUM_SEED = 0x51C0FFEE;

// Host byte order through memcpy, so the offset needs no alignment; check reads the fields back
// with rd_u32 and rd_u64.
void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }
void put_u64(std::vector<uint8_t>& out, size_t at, uint64_t v) { std::memcpy(out.data() + at, &v, 8); }

// ---------------------------------------------------------------------------
// Maps of the build
// ---------------------------------------------------------------------------

// Number -> code, open addressing, at most half full: probed once or twice
// per event for each of three columns.
class CodeMap {
public:
    // The slot count must stay a power of two: probes wrap with size - 1 as a mask, and grow only
    // doubles it.
    CodeMap() : slots_(64) {}

    // The code of key; a new key gets next and added is set.
    uint32_t get(uint64_t key, uint32_t next, bool& added) {
        // Linear probing; as the table is never more than half full, an empty slot always ends the
        // loop. The used flag marks a slot taken, so key 0 is an ordinary key.
        size_t mask = slots_.size() - 1;
        for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.used && s.key == key) {
                added = false;
                return s.code;
            }
            if (!s.used) {
                // Grows before an insertion would pass half full: at 64 slots the 32nd key still
                // goes in, the 33rd doubles the table to 128 and the call starts over in it.
                if ((used_ + 1) * 2 > slots_.size()) {
                    grow();
                    return get(key, next, added);
                }
                s = Slot{key, next, true};
                ++used_;
                added = true;
                return next;
            }
        }
    }

private:
    struct Slot {
        uint64_t key = 0;
        uint32_t code = 0;
        bool used = false;
    };
    // The doubled empty vector is swapped in and the old slots reinserted with the new mask; their
    // keys are distinct, so no equality test is needed.
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (!s.used) continue;
            size_t i = mix(s.key) & mask;
            while (slots_[i].used) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

// What decides an event's path text, as bytes: the raw characters of a
// path string where they lie in the capture (one kind per character
// width), a composed text, or a network event's endpoint bytes. Two events
// with equal keys show equal paths, in filters and in the batch read's
// resolved endpoints alike; equal texts may still have different keys
// (those entries are then asked twice, with the same answer).
enum PathKind : uint8_t { PK_EMPTY, PK_ASCII, PK_UTF16, PK_TEXT, PK_NETWORK };

// bytes are not owned: they point into the mapped capture or a PathMap's own copies and must stay
// valid while a map holds the key.
struct PathKey {
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    uint8_t kind = PK_EMPTY;
    uint64_t hash = 0;

    // The stored hash rules out most unequal keys before memcmp; size 0 skips it, as empty keys
    // carry a null pointer.
    bool same(const PathKey& o) const {
        return kind == o.kind && size == o.size && hash == o.hash &&
               (size == 0 || std::memcmp(bytes, o.bytes, size) == 0);
    }
};

PathKey path_key(uint8_t kind, const uint8_t* bytes, size_t size) {
    PathKey k;
    k.kind = kind;
    k.bytes = bytes;
    k.size = static_cast<uint32_t>(size);
    // The kind seeds the hash, so equal bytes of different kinds usually land in different slots,
    // and same() keeps them apart in any case.
    k.hash = hash_bytes(bytes, size, kind);
    return k;
}

class PathMap {
public:
    PathMap() : slots_(1024) {}

    // The code of key; a new key gets next (its bytes copied when they do
    // not lie in the capture) and added is set.
    uint32_t get(PathKey key, bool copy, uint32_t next, bool& added) {
        // The hash is already mixed by hash_bytes, so its low bits index the table directly;
        // growth follows CodeMap's half-full rule.
        const size_t mask = slots_.size() - 1;
        for (size_t i = key.hash & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.used && s.key.same(key)) {
                added = false;
                return s.code;
            }
            if (!s.used) {
                if ((used_ + 1) * 2 > slots_.size()) {
                    grow();
                    return get(key, copy, next, added);
                }
                // Keys built in build_rows' reused buffers (network key, composed text) are copied
                // before they are stored, or the next event would overwrite them. A deque never
                // moves existing strings on emplace_back, and short texts live inside the string
                // object itself.
                if (copy && key.size > 0) {
                    owned_.emplace_back(reinterpret_cast<const char*>(key.bytes), key.size);
                    key.bytes = reinterpret_cast<const uint8_t*>(owned_.back().data());
                }
                s = Slot{key, next, true};
                ++used_;
                added = true;
                // keys_ gets the stored key, pointing at the copy when there is one, so keys()
                // stays valid after build_rows' buffers change.
                keys_.push_back(key);
                return next;
            }
        }
    }
    // Keys by code (codes given in order 0, 1, 2, ...).
    const std::vector<PathKey>& keys() const { return keys_; }

private:
    struct Slot {
        PathKey key;
        uint32_t code = 0;
        bool used = false;
    };
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (!s.used) continue;
            size_t i = s.key.hash & mask;
            while (slots_[i].used) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    size_t used_ = 0;
    std::deque<std::string> owned_;  // stable addresses for copied keys
    std::vector<PathKey> keys_;
};

constexpr int NETWORK_HEAD = 44;
// 2 marker bytes, the first 4 detail bytes and the 36 from offset 8: 42 bytes.
constexpr size_t NETWORK_KEY_SIZE = 2 + 4 + (NETWORK_HEAD - 8);

// The bytes a count by path keys a network event on (its protocol, whether
// the endpoint block is there, its flags and both endpoints).
size_t network_key(uint8_t (&out)[NETWORK_KEY_SIZE], const ScanContext& ctx, int64_t off, const EventHeader& h) {
    // Zeroed first so an event with missing or short details still gives a full 42-byte key, zero
    // past out[0] and marked absent by out[1] = 0.
    std::memset(out, 0, sizeof out);
    // Passed through int8_t, so -1 is stored as byte 0xFF, distinct from 0 and 1.
    out[0] = static_cast<uint8_t>(static_cast<int8_t>(
        event_network_is_tcp(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size)));
    const uint8_t* d = event_details(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    if (d != nullptr && h.details_size >= NETWORK_HEAD) {
        out[1] = 1;
        // Detail bytes 4 to 7 stay out of the key.
        std::memcpy(out + 2, d, 4);
        std::memcpy(out + 6, d + 8, NETWORK_HEAD - 8);
    }
    return sizeof out;
}

// Splits one operation into entries that may show different names: a file-system event by its
// sub-operation, a network event by its protocol answer, other classes by nothing (-1).
int32_t op_variant(const ScanContext& ctx, int64_t off, const EventHeader& h) {
    if (h.event_class == EC_FILE_SYSTEM)
        return event_sub_operation(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    if (h.event_class == EC_NETWORK)
        return event_network_is_tcp(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    return -1;
}

// (class, operation, variant) in one number; the variant is -1 or a byte.
uint64_t op_key(uint32_t event_class, uint16_t operation, int32_t variant) {
    // The variant is stored plus one, so -1 becomes 0; class 3, operation 7, variant 0 gives
    // 0x0000000300070001. The variant must lie in -1..65534 to fit 16 bits.
    return (uint64_t{event_class} << 32) | (uint64_t{operation} << 16) | static_cast<uint16_t>(variant + 1);
}

// One thread's share of the build: its rows' codes are its own until the
// merge turns them into the shared ones.
struct BuildPart {
    // Each vector below is indexed by the part's local code, since a new value gets the vector's
    // current size as its code.
    int64_t lo = 0;
    int64_t hi = 0;
    CodeMap procs, ops, results;
    PathMap paths;
    std::vector<uint32_t> proc_values;
    std::vector<uint64_t> op_keys;
    std::vector<int64_t> op_reps;  // an event of each operation key, for its name
    std::vector<uint32_t> result_values;
    std::vector<int64_t> path_reps;  // an event of each path key, for its text
};

// Sized to the event count before the threads start; each thread writes only its own rows, so no
// lock guards them.
struct Columns {
    std::vector<uint32_t> tid, proc, op, result, path;
    std::vector<uint64_t> timestamp, duration;
};

// Fills rows [part.lo, part.hi) with raw header values and local codes, growing the part's
// dictionaries and remembering for each new operation and path key the event that first showed it.
// Cancellation is polled and progress advanced once per POLL_INTERVAL rows.
void build_rows(const ScanContext& ctx, BuildPart& part, Columns& cols, std::atomic<int64_t>* progress) {
    std::string text;
    uint8_t net[NETWORK_KEY_SIZE];
    bool added = false;
    for (int64_t block = part.lo; block < part.hi; block += pml_cancel::POLL_INTERVAL) {
        pml_cancel::poll(ctx.cancel);
        const int64_t block_end = std::min<int64_t>(part.hi, block + pml_cancel::POLL_INTERVAL);
        for (int64_t i = block; i < block_end; ++i) {
            const auto r = static_cast<size_t>(i);
            // Never prefetches past this part's range or at an offset whose header would not fit.
            if (i + SCAN_PREFETCH_AHEAD < part.hi) {
                const int64_t ahead = ctx.offsets[i + SCAN_PREFETCH_AHEAD];
                if (event_header_fits(ctx.buf_len, ahead)) __builtin_prefetch(ctx.buf + ahead);
            }
            const int64_t off = ctx.offsets[i];
            // A header running past the buffer gives zeros and NO_CODE in all four code columns;
            // check() accepts a NO_CODE operation only when the other three codes are NO_CODE too.
            if (!event_header_fits(ctx.buf_len, off)) {
                cols.tid[r] = 0;
                cols.timestamp[r] = cols.duration[r] = 0;
                cols.proc[r] = cols.op[r] = cols.result[r] = cols.path[r] = NO_CODE;
                continue;
            }
            const EventHeader h = read_event_header(ctx.buf + off);
            cols.tid[r] = h.tid;
            cols.timestamp[r] = h.filetime;
            cols.duration[r] = h.duration;

            // A new value gets the next local code, so local codes number values in the order this
            // part first meets them.
            cols.proc[r] = part.procs.get(h.process_index, static_cast<uint32_t>(part.proc_values.size()), added);
            if (added) part.proc_values.push_back(h.process_index);

            const uint64_t ok = op_key(h.event_class, h.operation, op_variant(ctx, off, h));
            cols.op[r] = part.ops.get(ok, static_cast<uint32_t>(part.op_keys.size()), added);
            if (added) {
                part.op_keys.push_back(ok);
                part.op_reps.push_back(i);
            }

            cols.result[r] = part.results.get(h.result, static_cast<uint32_t>(part.result_values.size()), added);
            if (added) part.result_values.push_back(h.result);

            PathKey key;
            bool copy = false;
            if (h.event_class == EC_NETWORK) {
                // net is reused for every event, so the key is copied on insertion.
                key = path_key(PK_NETWORK, net, network_key(net, ctx, off, h));
                copy = true;
            } else {
                const RawPathSpan span = event_path_span(ctx.buf, ctx.buf_len, off, h.event_class, h.operation,
                                                         h.stacktrace_depth, h.details_size, ctx.pvoid_size);
                // A plain string is keyed by its raw bytes in the mapped capture, uncopied; the
                // capture stays open for the whole build.
                if (span.kind == RawPathSpan::STRING && span.chars != nullptr) {
                    key = path_key(span.ascii ? PK_ASCII : PK_UTF16, span.chars, static_cast<size_t>(span.bytes));
                } else if (span.kind == RawPathSpan::COMPOSED) {
                    // A composed path is rendered into the reused text buffer, hence the copy.
                    extract_path_to(text, ctx.buf, ctx.buf_len, off, h.event_class, h.operation, h.stacktrace_depth,
                                    h.details_size, ctx.pvoid_size);
                    key = path_key(PK_TEXT, reinterpret_cast<const uint8_t*>(text.data()), text.size());
                    copy = true;
                } else {
                    // Every event without a path shares one empty key, and so one code.
                    key = path_key(PK_EMPTY, nullptr, 0);
                }
            }
            cols.path[r] = part.paths.get(key, copy, static_cast<uint32_t>(part.path_reps.size()), added);
            if (added) part.path_reps.push_back(i);
        }
        // Added after each block, so progress lags by at most one block per thread.
        if (progress != nullptr) progress->fetch_add(block_end - block, std::memory_order_relaxed);
    }
}

// A dictionary of texts as stored: offsets (one more than texts) and bytes.
struct TextDict {
    // Starts with a single 0, so entry k is bytes[offsets[k], offsets[k+1]); adding "ab" then ""
    // gives offsets {0, 2, 2} and bytes "ab".
    std::vector<uint64_t> offsets{0};
    std::string bytes;
    void add(std::string_view t) {
        bytes.append(t);
        offsets.push_back(bytes.size());
    }
};

// Valid only while the vector is neither resized nor freed.
template <class T>
std::string_view bytes_of(const std::vector<T>& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)};
}

// Loops over short writes and retries writes cut by a signal; other errors throw with the file's
// name.
void write_all(int fd, const char* p, size_t n, const std::string& path) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot write the index file " + path + ": " + std::strerror(errno));
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

// ===========================================================================
// Build
// ===========================================================================

uint64_t build_index(const QuarvexReader& reader, const std::string& out_path, const CaptureIdentity& identity,
                     int num_threads, std::atomic<int64_t>* progress) {
    // With the capture open: the row pass on several threads, a merge of their dictionaries on
    // this thread, a parallel remap of row codes, the dictionary texts, then the file written
    // under a temporary name and renamed. Returns the file's size in bytes.
    return reader.with_open_log(0, [&](const ScanContext& ctx) -> uint64_t {
        if (ctx.buf == nullptr) throw std::invalid_argument("I/O operation on a closed log");
        const int64_t n = ctx.event_count;
        const auto un = static_cast<size_t>(n);
        Columns cols;
        cols.tid.resize(un);
        cols.proc.resize(un);
        cols.op.resize(un);
        cols.result.resize(un);
        cols.path.resize(un);
        cols.timestamp.resize(un);
        cols.duration.resize(un);

        // With 10 events and 3 threads, n * t / threads gives rows [0, 3), [3, 6) and [6, 10).
        const int threads = compute_thread_count(n, num_threads);
        std::vector<BuildPart> parts(static_cast<size_t>(threads));
        std::vector<WorkerResult> chunks(static_cast<size_t>(threads));
        for (int t = 0; t < threads; ++t) {
            chunks[static_cast<size_t>(t)].lo = n * t / threads;
            chunks[static_cast<size_t>(t)].hi = n * (t + 1) / threads;
        }
        run_chunks(chunks, [&](WorkerResult& wr) {
            BuildPart& part = parts[static_cast<size_t>(&wr - chunks.data())];
            part.lo = wr.lo;
            part.hi = wr.hi;
            build_rows(ctx, part, cols, progress);
        });

        // The parts' dictionaries joined in row order, so the shared codes
        // number the values in the order they first occur.
        std::vector<uint32_t> proc_dict, result_dict;
        std::vector<uint64_t> op_keys;
        std::vector<int64_t> op_reps, path_reps;
        CodeMap procs, ops, results;
        PathMap paths;
        std::vector<std::vector<uint32_t>> proc_to(parts.size()), op_to(parts.size()), result_to(parts.size()),
            path_to(parts.size());
        bool added = false;
        // Parts are merged in thread order and each part's values in local-code order; as parts
        // cover rising row ranges, a value first met in part 0 gets a lower shared code than one
        // first met in part 1. proc_to[t][local] and its siblings give each local code's shared
        // one.
        for (size_t t = 0; t < parts.size(); ++t) {
            const BuildPart& p = parts[t];
            for (const uint32_t v : p.proc_values) {
                proc_to[t].push_back(procs.get(v, static_cast<uint32_t>(proc_dict.size()), added));
                if (added) proc_dict.push_back(v);
            }
            for (size_t k = 0; k < p.op_keys.size(); ++k) {
                op_to[t].push_back(ops.get(p.op_keys[k], static_cast<uint32_t>(op_keys.size()), added));
                if (added) {
                    op_keys.push_back(p.op_keys[k]);
                    // The representative is already an index into the whole capture.
                    op_reps.push_back(p.op_reps[k]);
                }
            }
            for (const uint32_t v : p.result_values) {
                result_to[t].push_back(results.get(v, static_cast<uint32_t>(result_dict.size()), added));
                if (added) result_dict.push_back(v);
            }
            const std::vector<PathKey>& keys = p.paths.keys();
            for (size_t k = 0; k < keys.size(); ++k) {
                // The part's own copy outlives this merge: no second copy.
                path_to[t].push_back(paths.get(keys[k], false, static_cast<uint32_t>(path_reps.size()), added));
                if (added) path_reps.push_back(p.path_reps[k]);
            }
        }
        run_chunks(chunks, [&](WorkerResult& wr) {
            const size_t t = static_cast<size_t>(&wr - chunks.data());
            pml_cancel::poll(ctx.cancel);
            const auto remap = [&](std::vector<uint32_t>& col, const std::vector<uint32_t>& to) {
                for (int64_t i = wr.lo; i < wr.hi; ++i) {
                    uint32_t& c = col[static_cast<size_t>(i)];
                    if (c != NO_CODE) c = to[c];
                }
            };
            // With one part the merge handed its distinct values, in local order, to empty maps,
            // so each shared code equals the local one and the remap would change nothing.
            if (threads > 1) {
                remap(cols.proc, proc_to[t]);
                remap(cols.op, op_to[t]);
                remap(cols.result, result_to[t]);
                remap(cols.path, path_to[t]);
            }
        });

        // Texts, rendered once per entry from an event that has it.
        TextDict op_names, path_texts;
        std::vector<CaptureIndex::OpEntry> op_dict;
        for (size_t k = 0; k < op_keys.size(); ++k) {
            // A representative always has a fitting header, as build_rows adds codes only for such
            // events.
            const int64_t off = ctx.offsets[op_reps[k]];
            const EventHeader h = read_event_header(ctx.buf + off);
            op_dict.push_back({h.event_class, h.operation, op_variant(ctx, off, h), 0});
            op_names.add(resolve_op_name(ctx, h.event_class, h.operation, ctx.buf, ctx.buf_len, off,
                                         h.stacktrace_depth, h.details_size));
        }
        std::string text;
        // Events with equal keys show equal paths, so the representative's rendering serves all of
        // them.
        for (size_t k = 0; k < path_reps.size(); ++k) {
            if (k % 4096 == 0) pml_cancel::poll(ctx.cancel);
            const int64_t off = ctx.offsets[path_reps[k]];
            const EventHeader h = read_event_header(ctx.buf + off);
            extract_path_to(text, ctx.buf, ctx.buf_len, off, h.event_class, h.operation, h.stacktrace_depth,
                            h.details_size, ctx.pvoid_size);
            path_texts.add(text);
        }

        // Must follow the Section order: check() reads each section by its number.
        const std::string_view sections[SECTION_COUNT] = {
            bytes_of(cols.tid),          bytes_of(cols.timestamp),     bytes_of(cols.duration),
            bytes_of(cols.proc),         bytes_of(cols.op),            bytes_of(cols.result),
            bytes_of(cols.path),         bytes_of(proc_dict),          bytes_of(op_dict),
            bytes_of(op_names.offsets),  op_names.bytes,               bytes_of(result_dict),
            bytes_of(path_texts.offsets), path_texts.bytes,
        };
        std::vector<uint8_t> header(HEADER_SIZE, 0);
        std::memcpy(header.data() + H_MAGIC, MAGIC, sizeof MAGIC);
        put_u32(header, H_VERSION, FORMAT_VERSION);
        put_u32(header, H_HEADER_SIZE, static_cast<uint32_t>(HEADER_SIZE));
        put_u32(header, H_SECTION_COUNT, SECTION_COUNT);
        put_u64(header, H_CAPTURE_SIZE, identity.size);
        put_u64(header, H_CAPTURE_MTIME, static_cast<uint64_t>(identity.mtime_ns));
        put_u64(header, H_CAPTURE_HASH, identity.content_hash);
        put_u64(header, H_EVENT_COUNT, static_cast<uint64_t>(n));
        // Each section padded to a multiple of 8: a 12-byte section at 400 takes 400 to 415 and
        // the next starts at 416.
        uint64_t at = HEADER_SIZE;
        for (int s = 0; s < SECTION_COUNT; ++s) {
            const size_t e = H_SECTIONS + static_cast<size_t>(s) * SECTION_ENTRY;
            put_u64(header, e, at);
            put_u64(header, e + 8, sections[s].size());
            // Covers the section's own bytes, not its padding.
            put_u64(header, e + 16, hash_bytes(sections[s].data(), sections[s].size(), CHECKSUM_SEED));
            at += (sections[s].size() + 7) / 8 * 8;
        }
        // Covers everything before it, section table included, so check() trusts the offsets once
        // this matches.
        put_u64(header, H_CHECKSUM, hash_bytes(header.data(), H_CHECKSUM, CHECKSUM_SEED));

        // Written beside the target and renamed over it: a reader of the
        // target never sees half a file.
        static std::atomic<uint64_t> serial{0};
        // Process id and serial keep concurrent builds from sharing a temporary name; O_EXCL
        // refuses a name that already exists rather than writing into it.
        const std::string tmp = out_path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create the index file " + tmp + ": " + std::strerror(errno));
        try {
            write_all(fd, reinterpret_cast<const char*>(header.data()), header.size(), tmp);
            static const char zeros[8] = {};
            for (const std::string_view s : sections) {
                write_all(fd, s.data(), s.size(), tmp);
                // Matches the rounding above: 12 bytes get (8 - 4) % 8 = 4 zeros, a multiple of 8
                // none.
                write_all(fd, zeros, (8 - s.size() % 8) % 8, tmp);
            }
            // Write errors can surface at close, so it is checked before the rename makes the file
            // visible.
            if (::close(fd) != 0) {
                throw std::runtime_error("cannot write the index file " + tmp + ": " + std::strerror(errno));
            }
            if (::rename(tmp.c_str(), out_path.c_str()) != 0) {
                throw std::runtime_error("cannot rename the index file to " + out_path + ": " + std::strerror(errno));
            }
        } catch (...) {
            ::close(fd);  // a second close of a closed descriptor only fails
            ::unlink(tmp.c_str());
            throw;
        }
        return at;
    });
}

// ===========================================================================
// Open and check
// ===========================================================================

CaptureIndex::CaptureIndex(const std::string& path) {
    // On any failure after mapping, the guard and mapping are undone before the exception passes
    // on; damaged-file errors get the path appended.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open the index file " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw DamagedIndex("the index file is not a regular file: " + path);
    }
    size_ = static_cast<uint64_t>(st.st_size);
    // Also keeps the mapping length above zero.
    if (size_ < HEADER_SIZE) {
        ::close(fd);
        throw DamagedIndex("the index file is too short: " + path);
    }
    // The descriptor is closed right after; the mapping stays valid without it.
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) throw std::runtime_error("cannot map the index file " + path + ": " + std::strerror(errno));
    data_ = static_cast<const uint8_t*>(map);
    // Cut under us, the lost pages read as zeros (which the checksums or
    // changed() then refuse) instead of ending the process.
    guard_slot_ = pml_mapping::guard(data_, size_);
    try {
        check();
    } catch (const DamagedIndex& e) {
        pml_mapping::unguard(guard_slot_);
        ::munmap(const_cast<uint8_t*>(data_), size_);
        throw DamagedIndex(std::string(e.what()) + ": " + path);
    } catch (...) {
        pml_mapping::unguard(guard_slot_);
        ::munmap(const_cast<uint8_t*>(data_), size_);
        throw;
    }
}

CaptureIndex::~CaptureIndex() {
    pml_mapping::unguard(guard_slot_);
    ::munmap(const_cast<uint8_t*>(data_), size_);
}

bool CaptureIndex::changed() const { return guard_slot_ >= 0 && pml_mapping::changed(guard_slot_); }

// Validates the mapping and points every column and dictionary into it. Magic, version, layout and
// header checksum come first, so no other header field is trusted before them; then each section's
// bounds and checksum, the sizes the event count implies, the text dictionaries and every row's
// codes.
void CaptureIndex::check() {
    const uint8_t* h = data_;
    if (std::memcmp(h + H_MAGIC, MAGIC, sizeof MAGIC) != 0) throw DamagedIndex("not an index file");
    if (rd_u32(h + H_VERSION) != FORMAT_VERSION) throw DamagedIndex("an index file of another version");
    if (rd_u32(h + H_HEADER_SIZE) != HEADER_SIZE || rd_u32(h + H_SECTION_COUNT) != SECTION_COUNT)
        throw DamagedIndex("an index file of another layout");
    if (rd_u64(h + H_CHECKSUM) != hash_bytes(h, H_CHECKSUM, CHECKSUM_SEED))
        throw DamagedIndex("the index file's header is damaged");
    identity_.size = rd_u64(h + H_CAPTURE_SIZE);
    identity_.mtime_ns = static_cast<int64_t>(rd_u64(h + H_CAPTURE_MTIME));
    identity_.content_hash = rd_u64(h + H_CAPTURE_HASH);
    const uint64_t n = rd_u64(h + H_EVENT_COUNT);
    // Each row takes 4 bytes in the thread column alone, so a larger count cannot fit; bounding it
    // also keeps the n * 8 sizes below from wrapping.
    if (n > size_ / 4) throw DamagedIndex("the index file's event count is damaged");
    event_count_ = static_cast<int64_t>(n);

    const uint8_t* at[SECTION_COUNT];
    uint64_t len[SECTION_COUNT];
    for (int s = 0; s < SECTION_COUNT; ++s) {
        const size_t e = H_SECTIONS + static_cast<size_t>(s) * SECTION_ENTRY;
        const uint64_t off = rd_u64(h + e);
        len[s] = rd_u64(h + e + 8);
        // off is compared with size_ before size_ - off is formed, so the subtraction cannot wrap;
        // a multiple of 8 keeps typed pointers aligned.
        if (off % 8 != 0 || off < HEADER_SIZE || off > size_ || len[s] > size_ - off)
            throw DamagedIndex("a section of the index file lies outside it");
        at[s] = data_ + off;
        if (rd_u64(h + e + 16) != hash_bytes(at[s], len[s], CHECKSUM_SEED))
            throw DamagedIndex("a section of the index file is damaged");
    }
    const auto expect = [&](int s, uint64_t bytes) {
        if (len[s] != bytes) throw DamagedIndex("a section of the index file has the wrong size");
    };
    expect(S_TID, n * 4);
    expect(S_TIMESTAMP, n * 8);
    expect(S_DURATION, n * 8);
    expect(S_PROC_CODE, n * 4);
    expect(S_OP_CODE, n * 4);
    expect(S_RESULT_CODE, n * 4);
    expect(S_PATH_CODE, n * 4);
    // Whole entries only: 4 bytes per process or result value, sizeof(OpEntry) per operation
    // entry.
    if (len[S_PROC_DICT] % 4 != 0 || len[S_RESULT_DICT] % 4 != 0 || len[S_OP_DICT] % sizeof(OpEntry) != 0)
        throw DamagedIndex("a dictionary of the index file has the wrong size");
    tid_ = reinterpret_cast<const uint32_t*>(at[S_TID]);
    timestamp_ = reinterpret_cast<const uint64_t*>(at[S_TIMESTAMP]);
    duration_ = reinterpret_cast<const uint64_t*>(at[S_DURATION]);
    proc_code_ = reinterpret_cast<const uint32_t*>(at[S_PROC_CODE]);
    op_code_ = reinterpret_cast<const uint32_t*>(at[S_OP_CODE]);
    result_code_ = reinterpret_cast<const uint32_t*>(at[S_RESULT_CODE]);
    path_code_ = reinterpret_cast<const uint32_t*>(at[S_PATH_CODE]);
    proc_dict_ = reinterpret_cast<const uint32_t*>(at[S_PROC_DICT]);
    proc_count_ = len[S_PROC_DICT] / 4;
    op_dict_ = reinterpret_cast<const OpEntry*>(at[S_OP_DICT]);
    op_count_ = len[S_OP_DICT] / sizeof(OpEntry);
    result_dict_ = reinterpret_cast<const uint32_t*>(at[S_RESULT_DICT]);
    result_count_ = len[S_RESULT_DICT] / 4;

    // Text dictionaries: offsets from 0, never decreasing, ending at the
    // bytes' end.
    const auto texts = [&](int offsets_s, int bytes_s, const uint64_t*& offsets, const char*& bytes) -> size_t {
        if (len[offsets_s] < 8 || len[offsets_s] % 8 != 0) throw DamagedIndex("a text dictionary is damaged");
        offsets = reinterpret_cast<const uint64_t*>(at[offsets_s]);
        bytes = reinterpret_cast<const char*>(at[bytes_s]);
        // 8 * (k + 1) bytes of offsets describe k texts.
        const size_t count = len[offsets_s] / 8 - 1;
        if (offsets[0] != 0 || offsets[count] != len[bytes_s]) throw DamagedIndex("a text dictionary is damaged");
        // Offsets that never fall and end at the bytes' length keep every text inside its section,
        // so readers need no bounds checks.
        for (size_t k = 0; k < count; ++k) {
            if (offsets[k + 1] < offsets[k]) throw DamagedIndex("a text dictionary is damaged");
        }
        return count;
    };
    if (texts(S_OP_NAME_OFFSETS, S_OP_NAME_BYTES, op_name_offsets_, op_name_bytes_) != op_count_)
        throw DamagedIndex("the operation names do not match their dictionary");
    path_count_ = texts(S_PATH_OFFSETS, S_PATH_BYTES, path_offsets_, path_bytes_);

    // Every code names an entry, or the row is one without a header.
    damaged_rows_ = 0;
    // Afterwards every code of a headed row is below its dictionary's count, so lookups by code
    // stay inside the mapping.
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t p = proc_code_[i], o = op_code_[i], r = result_code_[i], t = path_code_[i];
        if (o == NO_CODE) {
            ++damaged_rows_;
            if (p != NO_CODE || r != NO_CODE || t != NO_CODE) throw DamagedIndex("a row of the index is damaged");
        } else if (p >= proc_count_ || o >= op_count_ || r >= result_count_ || t >= path_count_) {
            throw DamagedIndex("a row of the index is damaged");
        }
    }
}

// ===========================================================================
// Filters
// ===========================================================================

namespace {

// A compiled rule as the index answers it.
struct IndexRule {
    // TABLE answers through a byte per dictionary entry looked up by code; U32 and U64 compare a
    // stored column with value; EVENT_INDEX compares the row number; ALWAYS accepts each row.
    enum Kind { TABLE, U32, U64, EVENT_INDEX, ALWAYS } kind = ALWAYS;
    const uint32_t* codes = nullptr;  // TABLE: the code column, answer[code]
    std::vector<uint8_t> answer;
    const uint32_t* col32 = nullptr;
    const uint64_t* col64 = nullptr;
    int op_id = 0;
    uint64_t value = 0;
};

// Calls f once per dictionary entry, so a text match costs one call per distinct value, not per
// event.
template <class F>
std::vector<uint8_t> answers(size_t count, F f) {
    std::vector<uint8_t> out(count);
    for (size_t k = 0; k < count; ++k) out[k] = f(k) ? 1 : 0;
    return out;
}

// Nothing when the index cannot answer the rule.
std::optional<IndexRule> index_rule(const TreeRule& rule, const CaptureIndex& ix, const ScanContext& ctx) {
    // Rules on processes, operation names, categories, results and paths become answer tables;
    // header comparisons become column comparisons when the index stores the field at its exact
    // size.
    IndexRule out;
    const auto table = [&](const uint32_t* codes, std::vector<uint8_t> answer) {
        out.kind = IndexRule::TABLE;
        out.codes = codes;
        out.answer = std::move(answer);
        return out;
    };
    switch (rule.type) {
        case RT_ALWAYS_TRUE: return out;
        case RT_PROCESS_MASK:
            return table(ix.proc_code(), answers(ix.proc_count(), [&](size_t k) {
                             return rule.proc_mask.accepts(ix.proc_index(k));
                         }));
        case RT_OP_REGEX:
            return table(ix.op_code(), answers(ix.op_count(), [&](size_t k) {
                             return rule_text_matches(rule, std::string(ix.op_name(k)));
                         }));
        case RT_CATEGORY_REGEX:
            return table(ix.op_code(), answers(ix.op_count(), [&](size_t k) {
                             const auto& e = ix.op(k);
                             return rule_text_matches(
                                 rule, resolve_category(ctx, e.event_class, static_cast<uint16_t>(e.operation)));
                         }));
        case RT_RESULT_REGEX:
            // Result names come from the capture's tables through ctx.
            return table(ix.result_code(), answers(ix.result_count(), [&](size_t k) {
                             return rule_text_matches(rule, resolve_result_name(ctx, ix.result(k)));
                         }));
        case RT_PATH_REGEX: {
            std::string text;
            return table(ix.path_code(), answers(ix.path_count(), [&](size_t k) {
                             // A path dictionary can hold nearly one entry per event, so
                             // cancellation is polled every 4096 entries.
                             if (k % 4096 == 0) pml_cancel::poll(ctx.cancel);
                             text.assign(ix.path(k));
                             return rule_text_matches(rule, text);
                         }));
        }
        case RT_HEADER_CMP: {
            const auto cmp = [&](uint64_t v) { return compare_by_operator<uint64_t>(v, rule.int_value, rule.op_id); };
            out.op_id = rule.op_id;
            out.value = rule.int_value;
            if (rule.field_offset == FIELD_OFFSET_EVENT_INDEX) {
                out.kind = IndexRule::EVENT_INDEX;
                return out;
            }
            // Answered through dictionaries only when the rule reads the field at its own size;
            // other sizes fall through to nullopt.
            if (rule.field_offset == EVT_EVENT_CLASS && rule.field_size == 4)
                return table(ix.op_code(), answers(ix.op_count(), [&](size_t k) { return cmp(ix.op(k).event_class); }));
            if (rule.field_offset == EVT_OPERATION && rule.field_size == 2)
                return table(ix.op_code(), answers(ix.op_count(), [&](size_t k) { return cmp(ix.op(k).operation); }));
            if (rule.field_offset == EVT_RESULT && rule.field_size == 4)
                return table(ix.result_code(), answers(ix.result_count(), [&](size_t k) { return cmp(ix.result(k)); }));
            if (rule.field_offset == EVT_THREAD_ID && rule.field_size == 4) {
                out.kind = IndexRule::U32;
                out.col32 = ix.tid();
                return out;
            }
            if ((rule.field_offset == EVT_DATE_FILETIME || rule.field_offset == EVT_DURATION) && rule.field_size == 8) {
                out.kind = IndexRule::U64;
                out.col64 = rule.field_offset == EVT_DATE_FILETIME ? ix.timestamp() : ix.duration();
                return out;
            }
            return std::nullopt;
        }
        default: return std::nullopt;  // detail rules: the index holds no details
    }
}

// Scratch buffers hold BLOCK bytes, so n passed to eval must not exceed it.
constexpr int64_t BLOCK = 4096;

// Evaluates the tree over rows [lo, lo + n) into out (a byte per row), with
// the per-event evaluator's meaning of malformed nodes.
class BlockEvaluator {
public:
    BlockEvaluator(const std::vector<TreeNode>& nodes, const std::vector<IndexRule>& rules)
        : nodes_(nodes), rules_(rules) {}

    // Writes 1 or 0 into out[0..n) for rows lo..lo+n-1; depth picks this level's scratch buffer.
    void eval(int node_idx, int64_t lo, int64_t n, uint8_t* out, size_t depth) {
        const auto un = static_cast<size_t>(n);
        // Out-of-range node indices accept every row.
        if (node_idx < 0 || static_cast<size_t>(node_idx) >= nodes_.size()) {
            std::fill_n(out, un, uint8_t{1});
            return;
        }
        const TreeNode& node = nodes_[static_cast<size_t>(node_idx)];
        switch (node.type) {
            case NT_AND:
            case NT_OR: {
                const bool is_and = node.type == NT_AND;
                // Starts from the identity, so a node without children accepts every row for AND
                // and none for OR.
                std::fill_n(out, un, static_cast<uint8_t>(is_and));
                // One buffer per nesting level, so a child combining its own children never
                // overwrites rows this level still holds.
                uint8_t* tmp = scratch(depth);
                for (const int child : node.children) {
                    eval(child, lo, n, tmp, depth + 1);
                    if (is_and) {
                        uint8_t any = 0;
                        for (size_t r = 0; r < un; ++r) any |= (out[r] &= tmp[r]);
                        // Once every row is 0 no later child can change the AND, so the rest are
                        // skipped; OR stops likewise once every row is 1.
                        if (any == 0) return;
                    } else {
                        uint8_t all = 1;
                        for (size_t r = 0; r < un; ++r) all &= (out[r] |= tmp[r]);
                        if (all == 1) return;
                    }
                }
                return;
            }
            case NT_NOT:
                if (node.children.empty()) {
                    std::fill_n(out, un, uint8_t{1});
                    return;
                }
                eval(node.children.front(), lo, n, out, depth + 1);
                // Bytes are 0 or 1, so XOR with 1 negates.
                for (size_t r = 0; r < un; ++r) out[r] ^= 1;
                return;
            case NT_LEAF:
                if (node.rule_idx < 0 || static_cast<size_t>(node.rule_idx) >= rules_.size()) {
                    std::fill_n(out, un, uint8_t{1});
                    return;
                }
                leaf(rules_[static_cast<size_t>(node.rule_idx)], lo, n, out);
                return;
            default: std::fill_n(out, un, uint8_t{1}); return;
        }
    }

private:
    static void leaf(const IndexRule& rule, int64_t lo, int64_t n, uint8_t* out) {
        const auto un = static_cast<size_t>(n);
        const auto ulo = static_cast<size_t>(lo);
        switch (rule.kind) {
            case IndexRule::TABLE: {
                const uint32_t* codes = rule.codes + ulo;
                const uint8_t* answer = rule.answer.data();
                const size_t size = rule.answer.size();
                // Codes past the table, NO_CODE among them, answer 0.
                for (size_t r = 0; r < un; ++r) out[r] = codes[r] < size ? answer[codes[r]] : 0;
                return;
            }
            case IndexRule::U32: {
                const uint32_t* col = rule.col32 + ulo;
                // Widened, so the 32-bit value compares as an unsigned 64-bit number.
                for (size_t r = 0; r < un; ++r) out[r] = compare_by_operator<uint64_t>(col[r], rule.value, rule.op_id);
                return;
            }
            case IndexRule::U64: {
                const uint64_t* col = rule.col64 + ulo;
                for (size_t r = 0; r < un; ++r) out[r] = compare_by_operator<uint64_t>(col[r], rule.value, rule.op_id);
                return;
            }
            case IndexRule::EVENT_INDEX:
                for (size_t r = 0; r < un; ++r) {
                    // Row number and rule value compare as signed numbers.
                    out[r] = compare_by_operator<int64_t>(lo + static_cast<int64_t>(r),
                                                          static_cast<int64_t>(rule.value), rule.op_id);
                }
                return;
            case IndexRule::ALWAYS: std::fill_n(out, un, uint8_t{1}); return;
        }
    }

    // Allocated on a depth's first use and reused for later blocks; each worker builds its own
    // evaluator, so threads never share a buffer.
    uint8_t* scratch(size_t depth) {
        if (pool_.size() <= depth) pool_.resize(depth + 1);
        if (pool_[depth].empty()) pool_[depth].resize(BLOCK);
        return pool_[depth].data();
    }

    const std::vector<TreeNode>& nodes_;
    const std::vector<IndexRule>& rules_;
    std::vector<std::vector<uint8_t>> pool_;
};

// Only the event counts are compared here.
void check_same_capture(const CaptureIndex& index, const ScanContext& ctx) {
    if (index.event_count() != ctx.event_count)
        throw std::invalid_argument("the index was not built from this capture (" +
                                    std::to_string(index.event_count()) + " events, the capture has " +
                                    std::to_string(ctx.event_count) + ")");
}


}  // namespace

// Matching event indices in ascending order, or only their number through match_count with an
// empty vector. Nothing is returned when there is no tree, a rule is beyond the index or the file
// changed under its mapping; a closed log gives an empty list.
std::optional<std::vector<int64_t>> filter_events(const QuarvexReader& reader, const CaptureIndex& index,
                                                  const RawFilterNode* tree, int tz_offset_seconds, int num_threads,
                                                  int64_t* match_count) {
    return reader.with_open_log(tz_offset_seconds, [&](const ScanContext& ctx) -> std::optional<std::vector<int64_t>> {
        std::vector<TreeRule> rules;
        std::vector<TreeNode> nodes;
        std::vector<QuarvexReader::PreprocessedLeaf> leaves;
        if (tree == nullptr) return std::nullopt;  // every event, damaged ones too: nothing to look up
        const int root = reader.convert_tree_recursive(*tree, tz_offset_seconds, rules, nodes, leaves);
        if (ctx.buf == nullptr) return std::vector<int64_t>{};
        check_same_capture(index, ctx);
        std::vector<IndexRule> irules;
        irules.reserve(rules.size());
        for (const TreeRule& rule : rules) {
            // One unanswerable rule sends the whole filter to the scan.
            std::optional<IndexRule> r = index_rule(rule, index, ctx);
            if (!r) return std::nullopt;
            irules.push_back(std::move(*r));
        }
        const int64_t n = ctx.event_count;
        const int threads = compute_thread_count(n, num_threads);
        std::vector<WorkerResult> chunks(static_cast<size_t>(threads));
        for (int t = 0; t < threads; ++t) {
            chunks[static_cast<size_t>(t)].lo = n * t / threads;
            chunks[static_cast<size_t>(t)].hi = n * (t + 1) / threads;
        }
        // Rows without a header carry NO_CODE here.
        const uint32_t* valid = index.op_code();
        const bool any_damaged = index.damaged_rows() > 0;
        std::vector<int64_t> counts(chunks.size(), 0);
        run_chunks(chunks, [&](WorkerResult& wr) {
            BlockEvaluator eval(nodes, irules);
            // The eight spare bytes let word loads and the zero padding below reach past a block's
            // last row inside the buffer.
            std::vector<uint8_t> hit(BLOCK + 8, 0);
            int64_t& matched = counts[static_cast<size_t>(&wr - chunks.data())];
            for (int64_t lo = wr.lo; lo < wr.hi; lo += BLOCK) {
                pml_cancel::poll(ctx.cancel);
                const int64_t m = std::min<int64_t>(BLOCK, wr.hi - lo);
                const auto um = static_cast<size_t>(m);
                eval.eval(root, lo, m, hit.data(), 0);
                // The scan never selects an event without a header.
                if (any_damaged) {
                    for (size_t r = 0; r < um; ++r) hit[r] &= static_cast<uint8_t>(valid[lo + static_cast<int64_t>(r)] != NO_CODE);
                }
                // Counting sums the hit bytes and builds no list.
                if (match_count != nullptr) {
                    for (size_t r = 0; r < um; ++r) matched += hit[r];
                    continue;
                }
                // Eight rows at a time skipped when none matches; otherwise
                // every index written and the end moved on only for a match,
                // with no branch for a mix of matches and misses to mispredict.
                std::fill_n(hit.data() + um, 8, uint8_t{0});
                // Sized for every row matching, trimmed after the loop.
                size_t count = wr.results.size();
                wr.results.resize(count + um);
                int64_t* out = wr.results.data();
                for (size_t r = 0; r < um; r += 8) {
                    uint64_t word;
                    std::memcpy(&word, hit.data() + r, 8);
                    if (word == 0) continue;
                    const size_t end = std::min(um, r + 8);
                    for (size_t q = r; q < end; ++q) {
                        // Hits 1, 0, 1 at rows lo to lo+2: lo written and count advanced; lo+1
                        // written without advancing; lo+2 overwrites it and advances, leaving lo
                        // and lo+2.
                        out[count] = lo + static_cast<int64_t>(q);
                        count += hit[q];
                    }
                }
                // Rows come out in order within a chunk, and chunks are joined in range order, so
                // the whole list ascends.
                wr.results.resize(count);
            }
        });
        // An index file cut under its mapping read as zeros: the scan answers.
        if (index.changed()) return std::nullopt;
        if (match_count != nullptr) {
            *match_count = 0;
            for (const int64_t c : counts) *match_count += c;
            return std::vector<int64_t>{};
        }
        if (chunks.size() == 1) return std::move(chunks.front().results);
        std::vector<int64_t> out;
        size_t total = 0;
        for (const WorkerResult& wr : chunks) total += wr.results.size();
        out.reserve(total);
        for (const WorkerResult& wr : chunks) out.insert(out.end(), wr.results.begin(), wr.results.end());
        return out;
    });
}

// ===========================================================================
// Counts
// ===========================================================================

namespace {

// first starts at the largest int64_t so min keeps any real index.
struct Tally {
    uint64_t count = 0;
    int64_t first = std::numeric_limits<int64_t>::max();
    void add(const Tally& o) {
        count += o.count;
        first = std::min(first, o.first);
    }
};

// The code column a count by this field keys on, or null.
const uint32_t* count_column(int fid, const CaptureIndex& ix, size_t& size) {
    using namespace pml_pre;
    // Class and operation fields group by operation entries, result fields by result entries, path
    // by path keys, process fields by process entry; size gets the dictionary's entry count. Other
    // fields give null.
    switch (fid) {
        case FID_EVENT_CLASS:
        case FID_OPERATION_EXACT:
        case FID_OPERATION_REGEX: size = ix.op_count(); return ix.op_code();
        case FID_RESULT_EXACT:
        case FID_RESULT_REGEX: size = ix.result_count(); return ix.result_code();
        case FID_PATH: size = ix.path_count(); return ix.path_code();
        default:
            // Relies on process fields having ids from FID_PROCESS_INDEX to FID_IS_64_BIT.
            if (fid >= FID_PROCESS_INDEX && fid <= FID_IS_64_BIT) {
                size = ix.proc_count();
                return ix.proc_code();
            }
            return nullptr;
    }
}

// A tag byte from the variant's alternative, then the value, strings and frame lists after their
// length, so ("ab", "c") and ("a", "bc") give different keys.
void put_value(std::string& key, const OutputValue& v) {
    key.push_back(static_cast<char>(v.index()));
    if (const auto* s = std::get_if<std::string>(&v)) {
        const auto n = static_cast<uint64_t>(s->size());
        key.append(reinterpret_cast<const char*>(&n), sizeof n);
        key.append(*s);
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
        key.append(reinterpret_cast<const char*>(i), sizeof *i);
    } else if (const auto* b = std::get_if<bool>(&v)) {
        key.push_back(*b ? 1 : 0);
    } else {
        const auto& frames = std::get<std::vector<uint64_t>>(v);
        const auto n = static_cast<uint64_t>(frames.size());
        key.append(reinterpret_cast<const char*>(&n), sizeof n);
        key.append(reinterpret_cast<const char*>(frames.data()), frames.size() * sizeof(uint64_t));
    }
}

// At 16 bytes per Tally a full table is 16 MiB per thread.
constexpr uint64_t DENSE_KEYS = uint64_t{1} << 20;

}  // namespace

// One row per distinct rendered combination with its count, largest first, ties by first event.
// Nothing when a field is not stored, the key space passes 64 bits, the log is closed, a selected
// index is out of range or the file changed under its mapping.
std::optional<std::vector<EventOutput>> count_events(const QuarvexReader& reader, const CaptureIndex& index,
                                                     const std::vector<std::string>& fields,
                                                     EventSelection selection, int tz_offset_seconds,
                                                     int num_threads) {
    if (fields.empty()) return std::nullopt;
    std::vector<std::string> names;
    std::vector<const uint32_t*> columns;
    std::vector<uint64_t> radix;
    uint64_t keys = 1;
    for (const std::string& f : fields) {
        std::string canonical = pml_pre::normalize_field_name(f);
        const pml_pre::FieldMeta* meta = canonical.empty() ? nullptr : pml_pre::get_field_meta(canonical);
        if (meta == nullptr) return std::nullopt;
        size_t size = 0;
        const uint32_t* col = count_column(meta->field_id, index, size);
        if (col == nullptr) return std::nullopt;
        // An empty dictionary still counts as one digit value, so the product is never 0.
        const uint64_t r = std::max<uint64_t>(size, 1);
        // Division checks the multiply before it could overflow.
        if (keys > std::numeric_limits<uint64_t>::max() / r) return std::nullopt;
        keys *= r;
        names.push_back(std::move(canonical));
        columns.push_back(col);
        radix.push_back(r);
    }
    return reader.with_open_log(tz_offset_seconds, [&](const ScanContext& ctx) -> std::optional<std::vector<EventOutput>> {
        if (ctx.buf == nullptr) return std::nullopt;
        check_same_capture(index, ctx);
        const int64_t total = selection.indices ? static_cast<int64_t>(selection.indices->size()) : ctx.event_count;
        if (selection.indices) {
            for (const int64_t i : *selection.indices) {
                if (i < 0 || i >= ctx.event_count) return std::nullopt;  // the scan reports it
            }
        }
        const uint32_t* valid = index.op_code();
        // Mixed radix with the first field lowest: radices (3, 5) and codes (2, 4) give 4 * 3 + 2
        // = 14, and 14 % 3 = 2, 14 / 3 = 4 recover them. Codes of headed rows lie below their
        // radix, so keys stay below keys.
        const auto key_of = [&](int64_t i) {
            uint64_t key = 0;
            for (size_t f = columns.size(); f-- > 0;) key = key * radix[f] + columns[f][i];
            return key;
        };
        const int threads = compute_thread_count(total, num_threads);
        std::vector<WorkerResult> chunks(static_cast<size_t>(threads));
        for (int t = 0; t < threads; ++t) {
            chunks[static_cast<size_t>(t)].lo = total * t / threads;
            chunks[static_cast<size_t>(t)].hi = total * (t + 1) / threads;
        }
        // A table of every key when that is small next to the keys met,
        // else a map of the keys met.
        const bool dense = keys <= DENSE_KEYS && keys <= 4 * static_cast<uint64_t>(total) + 4096;
        // With 1000 events the bound is 4 * 1000 + 4096 = 8096: 5000 keys get a flat table, 10000
        // a hash map. Each thread fills its own, merged into the first afterwards.
        std::vector<std::vector<Tally>> dense_parts(dense ? chunks.size() : 0);
        std::vector<std::unordered_map<uint64_t, Tally>> sparse_parts(dense ? 0 : chunks.size());
        run_chunks(chunks, [&](WorkerResult& wr) {
            const size_t t = static_cast<size_t>(&wr - chunks.data());
            const auto visit = [&](auto&& tally_of) {
                for (int64_t k = wr.lo; k < wr.hi; ++k) {
                    if ((k - wr.lo) % pml_cancel::POLL_INTERVAL == 0) pml_cancel::poll(ctx.cancel);
                    const int64_t i = selection.indices ? (*selection.indices)[static_cast<size_t>(k)] : k;
                    if (valid[i] == NO_CODE) continue;
                    Tally& tally = tally_of(key_of(i));
                    ++tally.count;
                    // A minimum, not the first visit, as selection indices need not ascend.
                    tally.first = std::min(tally.first, i);
                }
            };
            if (dense) {
                dense_parts[t].resize(static_cast<size_t>(keys));
                visit([&](uint64_t key) -> Tally& { return dense_parts[t][static_cast<size_t>(key)]; });
            } else {
                visit([&](uint64_t key) -> Tally& { return sparse_parts[t][key]; });
            }
        });
        std::vector<int64_t> reps;
        std::vector<Tally> tallies;
        if (dense) {
            for (size_t t = 1; t < dense_parts.size(); ++t) {
                for (size_t k = 0; k < dense_parts[t].size(); ++k) dense_parts[0][k].add(dense_parts[t][k]);
            }
            for (const Tally& tally : dense_parts[0]) {
                if (tally.count == 0) continue;
                reps.push_back(tally.first);
                tallies.push_back(tally);
            }
        } else {
            for (size_t t = 1; t < sparse_parts.size(); ++t) {
                for (const auto& [key, tally] : sparse_parts[t]) sparse_parts[0][key].add(tally);
            }
            // A hash map gives no set order; the sort below fixes it, since each event is in one
            // group and no two groups share a first index.
            for (const auto& [key, tally] : sparse_parts[0]) {
                reps.push_back(tally.first);
                tallies.push_back(tally);
            }
        }
        if (index.changed()) return std::nullopt;

        // Each key rendered once, from its first event, by the batch read;
        // keys that render alike (two processes of one name) are joined.
        std::vector<std::string> read_names;
        for (const std::string& name : names) {
            if (name != "event_index") read_names.push_back(name);
        }
        // records[r] renders the group of tallies[r] from its first event; each record's first
        // value stays out of the join key and the output.
        std::vector<EventOutput> records = reader.read_events_batch(reps, read_names, tz_offset_seconds);
        std::unordered_map<std::string, size_t> row_of;
        std::vector<size_t> rows;
        std::string key;
        for (size_t r = 0; r < records.size(); ++r) {
            key.clear();
            // Built from rendered values, so groups with different codes but equal texts are
            // joined.
            for (size_t v = 1; v < records[r].size(); ++v) put_value(key, records[r][v].second);
            // The first record with a text keeps the row; later ones add their tallies to it.
            const auto [it, inserted] = row_of.try_emplace(key, r);
            if (inserted) rows.push_back(r);
            else tallies[it->second].add(tallies[r]);
        }
        std::sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
            if (tallies[a].count != tallies[b].count) return tallies[a].count > tallies[b].count;
            return tallies[a].first < tallies[b].first;
        });
        std::vector<EventOutput> out;
        out.reserve(rows.size());
        for (const size_t r : rows) {
            EventOutput row;
            // records[r][f + 1] is field f, past the record's first value; values are moved out.
            for (size_t f = 0; f < names.size(); ++f) row.emplace_back(names[f], std::move(records[r][f + 1].second));
            row.emplace_back("count", static_cast<int64_t>(tallies[r].count));
            out.push_back(std::move(row));
        }
        return out;
    });
}

// ===========================================================================
// Arrow export
// ===========================================================================

namespace {

// The texts a dictionary column shows that the file does not hold.
struct ArrowTexts {
    // Held by every batch, so the mapped columns and texts a batch points at outlive the stream.
    std::shared_ptr<const CaptureIndex> index;
    TextDict class_names;   // per operation entry
    TextDict result_names;  // per result entry
    // The stored texts made valid UTF-8 the way the columnar read makes
    // them, when some are not (else empty, and the file's texts are used).
    TextDict op_names, paths;
};

// texts as the columnar read would show them, into out; false (and out left
// empty) when every text already is.
bool utf8_texts(size_t count, const uint64_t* offsets, const char* bytes, TextDict& out) {
    // Stops at the first text append_utf8 changes; only then renders every text into out.
    std::string fixed;
    bool changed = false;
    for (size_t k = 0; k < count && !changed; ++k) {
        const std::string_view t(bytes + offsets[k], static_cast<size_t>(offsets[k + 1] - offsets[k]));
        fixed.clear();
        pml_cols::append_utf8(fixed, t);
        changed = fixed != t;
    }
    if (!changed) return false;
    for (size_t k = 0; k < count; ++k) {
        fixed.clear();
        pml_cols::append_utf8(fixed, std::string_view(bytes + offsets[k], static_cast<size_t>(offsets[k + 1] - offsets[k])));
        out.add(fixed);
    }
    return true;
}

enum Column : int {
    C_EVENT_INDEX,
    C_PROCESS_INDEX,
    C_TID,
    C_FILETIME,
    C_DURATION,
    C_EVENT_CLASS,
    C_OPERATION,
    C_RESULT,
    C_PATH,
    COLUMN_COUNT
};
constexpr const char* COLUMN_NAMES[COLUMN_COUNT] = {"event_index", "process_index", "tid", "filetime",
                                                     "duration_ticks", "event_class", "operation", "result", "path"};
// Arrow C data formats: "l" int64, "I" uint32, "L" uint64, "i" int32; the last four are dictionary
// indices.
constexpr const char* COLUMN_FORMATS[COLUMN_COUNT] = {"l", "I", "I", "L", "L", "i", "i", "i", "i"};
constexpr int FIRST_DICTIONARY = C_EVENT_CLASS;
constexpr int DICTIONARY_COUNT = COLUMN_COUNT - FIRST_DICTIONARY;

// Every structure of one exported schema or batch, freed when the last of
// them (the root, a child or a dictionary a consumer moved out) is released.
template <class Node>
struct Holder;

// The release shared by every node of one export: its own reference to the
// holder goes, after its children and dictionary.
template <class Node>
void release_node(Node* node) {
    // Releases children and dictionary, then this node's reference to the holder, which goes with
    // the last one. Nodes already released, marked by a null release, are skipped.
    if (node == nullptr || node->release == nullptr) return;
    for (int64_t c = 0; c < node->n_children; ++c) {
        Node* child = node->children[c];
        if (child != nullptr && child->release != nullptr) child->release(child);
    }
    if (node->dictionary != nullptr && node->dictionary->release != nullptr) node->dictionary->release(node->dictionary);
    delete static_cast<std::shared_ptr<Holder<Node>>*>(node->private_data);
    node->release = nullptr;
}

// Fixed addresses for every node of one export, so nodes can point at each other and at buffers
// inside it.
template <class Node>
struct Holder {
    Node root{};
    Node children[COLUMN_COUNT]{};
    Node* child_ptrs[COLUMN_COUNT]{};
    Node dictionaries[DICTIONARY_COUNT]{};
    // Batches only.
    std::shared_ptr<const ArrowTexts> texts;
    std::vector<uint8_t> validity;
    std::vector<int64_t> event_index;
    std::vector<uint32_t> process_index;
    // Per column (validity, values), per dictionary (validity, offsets, bytes), then the root's
    // single validity: 9 + 4 + 1 = 14 rows.
    const void* buffers[COLUMN_COUNT + DICTIONARY_COUNT + 1][3]{};

    // Gives node its reference to self.
    void own(const std::shared_ptr<Holder>& self, Node& node) {
        // Each node holds a reference, so the holder lives while any node is unreleased.
        node.private_data = new std::shared_ptr<Holder>(self);
        node.release = release_node<Node>;
    }
};

// The dictionary columns sit over "U" texts, whose 64-bit offsets match the stored uint64_t
// offsets.
void export_schema(ArrowSchema* out) {
    auto h = std::make_shared<Holder<ArrowSchema>>();
    ArrowSchema& root = h->root;
    root.format = "+s";
    root.name = "";
    root.n_children = COLUMN_COUNT;
    root.children = h->child_ptrs;
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        ArrowSchema& col = h->children[c];
        col.format = COLUMN_FORMATS[c];
        col.name = COLUMN_NAMES[c];
        col.flags = ARROW_FLAG_NULLABLE;
        if (c >= FIRST_DICTIONARY) {
            ArrowSchema& dict = h->dictionaries[c - FIRST_DICTIONARY];
            dict.format = "U";
            dict.name = "";
            dict.flags = ARROW_FLAG_NULLABLE;
            h->own(h, dict);
            col.dictionary = &dict;
        }
        h->own(h, col);
        h->child_ptrs[c] = &col;
    }
    h->own(h, root);
    *out = root;
    // The consumer's copy is now the root; the holder's stays as storage only.
    h->root.release = nullptr;
}

// Keeps the bytes pointer of an empty dictionary non-null.
const char EMPTY_TEXT[1] = {0};

// Thread, time, duration and code columns point straight into the mapped index; event and process
// indices are computed into the holder. Rows without a header are null in every column but
// event_index.
void export_batch(const std::shared_ptr<const ArrowTexts>& texts, int64_t lo, int64_t hi, ArrowArray* out) {
    const CaptureIndex& ix = *texts->index;
    const int64_t n = hi - lo;
    const auto un = static_cast<size_t>(n);
    auto h = std::make_shared<Holder<ArrowArray>>();
    h->texts = texts;
    const uint32_t* ops = ix.op_code() + lo;
    int64_t nulls = 0;
    for (size_t r = 0; r < un; ++r) nulls += ops[r] == NO_CODE ? 1 : 0;
    const void* validity = nullptr;
    if (nulls > 0) {
        // Bit r % 8 of byte r / 8: row 10 is bit 2 of byte 1. Without nulls the pointer stays
        // null, which Arrow reads as every row valid.
        h->validity.assign((un + 7) / 8, 0);
        for (size_t r = 0; r < un; ++r) {
            if (ops[r] != NO_CODE) h->validity[r / 8] = static_cast<uint8_t>(h->validity[r / 8] | (1u << (r % 8)));
        }
        validity = h->validity.data();
    }
    h->event_index.resize(un);
    h->process_index.resize(un);
    const uint32_t* procs = ix.proc_code() + lo;
    for (size_t r = 0; r < un; ++r) {
        h->event_index[r] = lo + static_cast<int64_t>(r);
        // The process code becomes its dictionary value; null rows get 0.
        h->process_index[r] = procs[r] < ix.proc_count() ? ix.proc_index(procs[r]) : 0;
    }
    const auto ulo = static_cast<size_t>(lo);
    // event_class and operation share the operation codes over different dictionaries.
    const void* values[COLUMN_COUNT] = {h->event_index.data(), h->process_index.data(), ix.tid() + ulo,
                                        ix.timestamp() + ulo, ix.duration() + ulo, ix.op_code() + ulo,
                                        ix.op_code() + ulo, ix.result_code() + ulo, ix.path_code() + ulo};
    // Dictionary values: (entries, offsets, bytes).
    struct Values {
        size_t count;
        const uint64_t* offsets;
        const char* bytes;
    };
    // UTF-8 copies are used when any were made (more than the leading offset), else the file's
    // texts.
    const Values dict_values[DICTIONARY_COUNT] = {
        {ix.op_count(), texts->class_names.offsets.data(), texts->class_names.bytes.data()},
        texts->op_names.offsets.size() > 1
            ? Values{ix.op_count(), texts->op_names.offsets.data(), texts->op_names.bytes.data()}
            : Values{ix.op_count(), ix.op_name_offsets(), ix.op_name_bytes()},
        {ix.result_count(), texts->result_names.offsets.data(), texts->result_names.bytes.data()},
        texts->paths.offsets.size() > 1 ? Values{ix.path_count(), texts->paths.offsets.data(), texts->paths.bytes.data()}
                                        : Values{ix.path_count(), ix.path_offsets(), ix.path_bytes()},
    };
    ArrowArray& root = h->root;
    root.length = n;
    // The root's one buffer, its validity, stays null.
    root.n_buffers = 1;
    root.buffers = h->buffers[COLUMN_COUNT + DICTIONARY_COUNT];
    root.n_children = COLUMN_COUNT;
    root.children = h->child_ptrs;
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        ArrowArray& col = h->children[c];
        col.length = n;
        col.null_count = c == C_EVENT_INDEX ? 0 : nulls;
        col.n_buffers = 2;
        col.buffers = h->buffers[c];
        h->buffers[c][0] = c == C_EVENT_INDEX ? nullptr : validity;
        h->buffers[c][1] = values[c];
        if (c >= FIRST_DICTIONARY) {
            const int d = c - FIRST_DICTIONARY;
            ArrowArray& dict = h->dictionaries[d];
            const Values& v = dict_values[d];
            dict.length = static_cast<int64_t>(v.count);
            dict.n_buffers = 3;
            dict.buffers = h->buffers[COLUMN_COUNT + d];
            h->buffers[COLUMN_COUNT + d][0] = nullptr;
            h->buffers[COLUMN_COUNT + d][1] = v.offsets;
            h->buffers[COLUMN_COUNT + d][2] = v.count > 0 ? v.bytes : EMPTY_TEXT;
            h->own(h, dict);
            col.dictionary = &dict;
        }
        h->own(h, col);
        h->child_ptrs[c] = &col;
    }
    h->own(h, root);
    *out = root;
    h->root.release = nullptr;
}

// chunk is rows per batch; position the next batch's first row; error the last failure for
// get_last_error.
struct StreamState {
    std::shared_ptr<const ArrowTexts> texts;
    int64_t chunk = 0;
    int64_t position = 0;
    std::string error;
};

StreamState* state_of(ArrowArrayStream* s) { return static_cast<StreamState*>(s->private_data); }

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    try {
        export_schema(out);
        return 0;
    } catch (const std::exception& e) {
        state_of(s)->error = e.what();
        // Building a schema fails only on allocation.
        return ENOMEM;
    }
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
    StreamState* st = state_of(s);
    try {
        const int64_t total = st->texts->index->event_count();
        // A null release ends the stream under the Arrow stream protocol.
        if (st->position >= total) {
            out->release = nullptr;
            return 0;
        }
        // 10 rows with chunk 4 give rows 0 to 3, 4 to 7, 8 to 9, then the end.
        const int64_t end = std::min(total, st->position + st->chunk);
        export_batch(st->texts, st->position, end, out);
        st->position = end;
        return 0;
    } catch (const std::exception& e) {
        st->error = e.what();
        return EIO;
    }
}

// Null when no call failed; the text lives until the next failure or the release.
const char* stream_last_error(ArrowArrayStream* s) {
    const StreamState* st = state_of(s);
    return st->error.empty() ? nullptr : st->error.c_str();
}

// Batches already handed out keep their own reference to the texts.
void stream_release(ArrowArrayStream* s) {
    if (s == nullptr || s->release == nullptr) return;
    delete state_of(s);
    s->release = nullptr;
}

}  // namespace

// Class and result names are resolved now with the capture open, and operation names and paths
// fixed to valid UTF-8 when needed; afterwards the stream reads only the index and these texts.
void export_arrow_stream(const QuarvexReader& reader, std::shared_ptr<const CaptureIndex> index, int64_t chunk_size,
                         ArrowArrayStream* out) {
    if (chunk_size <= 0) throw std::invalid_argument("chunk_size must be positive");
    auto texts = std::make_shared<ArrowTexts>();
    reader.with_open_log(0, [&](const ScanContext& ctx) {
        if (ctx.buf == nullptr) throw std::invalid_argument("I/O operation on a closed log");
        check_same_capture(*index, ctx);
        for (size_t k = 0; k < index->op_count(); ++k) texts->class_names.add(pml_fmt::format_event_class(index->op(k).event_class));
        std::string name;
        for (size_t k = 0; k < index->result_count(); ++k) {
            name.clear();
            // Passed through append_utf8 so the result dictionary holds valid UTF-8.
            pml_cols::append_utf8(name, resolve_result_name(ctx, index->result(k)));
            texts->result_names.add(name);
        }
    });
    utf8_texts(index->op_count(), index->op_name_offsets(), index->op_name_bytes(), texts->op_names);
    utf8_texts(index->path_count(), index->path_offsets(), index->path_bytes(), texts->paths);
    texts->index = std::move(index);
    out->get_schema = stream_get_schema;
    out->get_next = stream_get_next;
    out->get_last_error = stream_last_error;
    out->release = stream_release;
    out->private_data = new StreamState{std::move(texts), chunk_size, 0, {}};
}

}  // namespace pml_index

#include "pml_report.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pml_cancel.h"
#include "pml_filter_core.h"
#include "pml_utils.h"

namespace {

constexpr uint32_t STATUS_SUCCESS = 0;

// File-system operation codes and the set-information sub-operations.
constexpr uint16_t FS_WRITE_FILE2 = 3;
constexpr uint16_t FS_READ_FILE2 = 5;
constexpr uint16_t FS_CREATE_FILE = 20;
constexpr uint16_t FS_READ_FILE = 23;
constexpr uint16_t FS_WRITE_FILE = 24;
constexpr uint16_t FS_SET_INFORMATION = 26;
constexpr uint8_t SET_RENAME = 10;
constexpr uint8_t SET_DISPOSITION = 13;
constexpr uint8_t SET_DISPOSITION_EX = 64;
constexpr uint8_t SET_RENAME_EX = 65;
constexpr uint8_t SET_RENAME_EX_BYPASS = 66;

// CreateFile's create word: the disposition in the top byte, the options
// below; the open result is the first word of the extra details.
constexpr uint32_t DISPOSITION_SUPERSEDE = 0;
constexpr uint32_t DISPOSITION_CREATE = 2;
constexpr uint32_t DISPOSITION_OVERWRITE = 4;
constexpr uint32_t DISPOSITION_OVERWRITE_IF = 5;
constexpr uint32_t OPTION_DELETE_ON_CLOSE = 0x1000;
constexpr uint32_t RESULT_SUPERSEDED = 0;
constexpr uint32_t RESULT_CREATED = 2;
constexpr uint32_t RESULT_OVERWRITTEN = 3;

constexpr uint16_t REG_CREATE_KEY = 1;
constexpr uint16_t REG_SET_VALUE = 4;
constexpr uint16_t REG_QUERY_VALUE = 5;
constexpr uint16_t REG_ENUM_VALUE = 6;
constexpr uint16_t REG_DELETE_KEY = 9;
constexpr uint16_t REG_DELETE_VALUE = 10;
constexpr uint16_t REG_QUERY_MULTIPLE_VALUE_KEY = 15;
constexpr uint32_t REG_CREATED_NEW_KEY = 1;

constexpr uint16_t PROCESS_CREATE = 1;
constexpr uint16_t LOAD_IMAGE = 5;

constexpr uint16_t NETWORK_SEND = 2;
constexpr uint16_t NETWORK_RECEIVE = 3;
constexpr uint32_t NETWORK_HEAD = 44;  // flags, length, addresses, ports

// What of the event goes into its key after the path.
// (DETAILS_AND_EXTRA: the whole detail block and the extra details, where
// a value's data may lie.)
enum class KeyTail : uint8_t { NONE, AFTER_PATH, DETAILS, DETAILS_AND_EXTRA };

struct Hit {
    ReportCategory category;
    KeyTail tail = KeyTail::NONE;
};

// Where a file-system detail block's path ends (its info word sits after
// the sub-operation, three spare bytes and the I/O block); -1 when the
// block is too short to hold the path.
int64_t fs_after_path(const uint8_t* d, int64_t size, int pvoid) {
    const int64_t info_pos = 5 * static_cast<int64_t>(pvoid) + 24;
    if (size < info_pos + 4) return -1;
    const uint16_t info = rd_u16(d + info_pos);
    const int64_t count = info & 0x7FFF;
    const int64_t end = info_pos + 4 + ((info & 0x8000) != 0 ? count : count * 2);
    return end <= size ? end : -1;
}

// What a CreateFile's detail block says: its create word (disposition in
// the top byte, options below) and the open result, -1 where the event has
// none. False when the block is too short to hold the create word.
struct CreateFileOutcome {
    uint32_t create_word = 0;
    int64_t open_result = -1;
};

bool create_file_outcome(const ScanContext& ctx, int64_t off, const EventHeader& h, CreateFileOutcome& out) {
    const uint8_t* d = event_details(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    if (d == nullptr) return false;
    const int pvoid = ctx.pvoid_size == 8 ? 8 : 4;
    const int64_t size = h.details_size;
    const int64_t create_word_at = 4 + (pvoid == 8 ? 20 : 16);
    if (size < create_word_at + 4) return false;
    out.create_word = rd_u32(d + create_word_at);
    // The open result is there only when no impersonation SID follows the
    // desired access (the same rule the detail decoder follows).
    out.open_result = -1;
    const int64_t after = fs_after_path(d, size, pvoid);
    const uint8_t sid_length = after >= 0 && after + 5 <= size ? d[after + 4] : 0;
    if (sid_length == 0) {
        const ExtraDetails extra = event_extra_details(ctx.buf, ctx.buf_len, off, h.extra_details_offset);
        if (extra.data != nullptr && extra.size >= 4) out.open_result = rd_u32(extra.data);
    }
    return true;
}

// The categories of a successful CreateFile: created or written by what
// the open did, deleted when it asked for delete-on-close.
int create_file_hits(const ScanContext& ctx, int64_t off, const EventHeader& h, Hit* out) {
    CreateFileOutcome outcome;
    if (!create_file_outcome(ctx, off, h, outcome)) return 0;
    const uint32_t disposition = outcome.create_word >> 24;
    const uint32_t options = outcome.create_word & 0xFFFFFF;
    const int64_t open_result = outcome.open_result;
    int n = 0;
    if (open_result == RESULT_CREATED || (open_result < 0 && disposition == DISPOSITION_CREATE)) {
        out[n++] = {ReportCategory::FILE_CREATED};
    } else if (open_result == RESULT_SUPERSEDED || open_result == RESULT_OVERWRITTEN ||
               (open_result < 0 && (disposition == DISPOSITION_SUPERSEDE || disposition == DISPOSITION_OVERWRITE ||
                                    disposition == DISPOSITION_OVERWRITE_IF))) {
        out[n++] = {ReportCategory::FILE_WRITTEN};
    }
    if ((options & OPTION_DELETE_ON_CLOSE) != 0) out[n++] = {ReportCategory::FILE_DELETED};
    return n;
}

int set_information_hits(const ScanContext& ctx, int64_t off, const EventHeader& h, Hit* out,
                         bool for_compare = false) {
    const uint8_t* d = event_details(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    if (d == nullptr) return 0;
    const int64_t size = h.details_size;
    const uint8_t sub = d[0];
    if (sub == SET_RENAME || sub == SET_RENAME_EX || sub == SET_RENAME_EX_BYPASS) {
        // A comparison shows the new name as the detail text has it: the
        // whole block tells such texts apart.
        out[0] = {ReportCategory::FILE_RENAMED, for_compare ? KeyTail::DETAILS : KeyTail::AFTER_PATH};
        return 1;
    }
    if (sub != SET_DISPOSITION && sub != SET_DISPOSITION_EX) return 0;
    const int64_t after = fs_after_path(d, size, ctx.pvoid_size == 8 ? 8 : 4);
    if (after < 0) return 0;
    const bool deletes = sub == SET_DISPOSITION ? after + 1 <= size && d[after] != 0
                                                : after + 4 <= size && (rd_u32(d + after) & 1) != 0;
    if (!deletes) return 0;
    out[0] = {ReportCategory::FILE_DELETED};
    return 1;
}

bool registry_created_new_key(const ScanContext& ctx, int64_t off, const EventHeader& h) {
    const ExtraDetails extra = event_extra_details(ctx.buf, ctx.buf_len, off, h.extra_details_offset);
    if (extra.data == nullptr) return false;
    // Granted access then disposition, or the disposition alone.
    if (extra.size >= 8) return rd_u32(extra.data + 4) == REG_CREATED_NEW_KEY;
    return extra.size >= 4 && rd_u32(extra.data) == REG_CREATED_NEW_KEY;
}

// The categories an event counts in (at most two: a CreateFile can create
// a file and ask for its deletion on close).
int classify(const ScanContext& ctx, int64_t off, const EventHeader& h, Hit* out) {
    if (h.result != STATUS_SUCCESS) return 0;
    switch (h.event_class) {
        case EC_FILE_SYSTEM:
            switch (h.operation) {
                case FS_CREATE_FILE: return create_file_hits(ctx, off, h, out);
                case FS_WRITE_FILE:
                case FS_WRITE_FILE2: out[0] = {ReportCategory::FILE_WRITTEN}; return 1;
                case FS_READ_FILE:
                case FS_READ_FILE2: out[0] = {ReportCategory::FILE_READ}; return 1;
                case FS_SET_INFORMATION: return set_information_hits(ctx, off, h, out);
                default: return 0;
            }
        case EC_REGISTRY:
            switch (h.operation) {
                case REG_CREATE_KEY:
                    if (!registry_created_new_key(ctx, off, h)) return 0;
                    out[0] = {ReportCategory::REGISTRY_CREATED};
                    return 1;
                case REG_SET_VALUE: out[0] = {ReportCategory::REGISTRY_SET}; return 1;
                case REG_DELETE_KEY:
                case REG_DELETE_VALUE: out[0] = {ReportCategory::REGISTRY_DELETED}; return 1;
                case REG_QUERY_VALUE:
                case REG_ENUM_VALUE:
                case REG_QUERY_MULTIPLE_VALUE_KEY: out[0] = {ReportCategory::REGISTRY_READ}; return 1;
                default: return 0;
            }
        case EC_PROCESS:
            if (h.operation == PROCESS_CREATE) {
                out[0] = {ReportCategory::STARTED, KeyTail::DETAILS};
                return 1;
            }
            if (h.operation == LOAD_IMAGE) {
                out[0] = {ReportCategory::IMAGE};
                return 1;
            }
            return 0;
        case EC_NETWORK: out[0] = {ReportCategory::NETWORK}; return 1;
        default: return 0;
    }
}

// The categories an event counts in for a comparison (at most one).
int classify_compare(const ScanContext& ctx, int64_t off, const EventHeader& h, Hit* out) {
    // Loaded images and endpoints count whatever the result.
    if (h.event_class == EC_PROCESS) {
        if (h.operation != LOAD_IMAGE) return 0;
        out[0] = {ReportCategory::IMAGE};
        return 1;
    }
    if (h.event_class == EC_NETWORK) {
        out[0] = {ReportCategory::NETWORK};
        return 1;
    }
    if (h.result != STATUS_SUCCESS) return 0;
    if (h.event_class == EC_FILE_SYSTEM) {
        switch (h.operation) {
            case FS_CREATE_FILE: {
                CreateFileOutcome outcome;
                if (!create_file_outcome(ctx, off, h, outcome)) return 0;
                if (outcome.open_result == RESULT_CREATED) {
                    out[0] = {ReportCategory::FILE_CREATED};
                    return 1;
                }
                if (outcome.open_result == RESULT_SUPERSEDED || outcome.open_result == RESULT_OVERWRITTEN) {
                    out[0] = {ReportCategory::FILE_WRITTEN};
                    return 1;
                }
                return 0;
            }
            case FS_WRITE_FILE: out[0] = {ReportCategory::FILE_WRITTEN}; return 1;
            case FS_SET_INFORMATION: return set_information_hits(ctx, off, h, out, true);
            default: return 0;
        }
    }
    if (h.event_class == EC_REGISTRY) {
        switch (h.operation) {
            case REG_CREATE_KEY:
                if (!registry_created_new_key(ctx, off, h)) return 0;
                out[0] = {ReportCategory::REGISTRY_CREATED};
                return 1;
            case REG_SET_VALUE: out[0] = {ReportCategory::REGISTRY_SET, KeyTail::DETAILS_AND_EXTRA}; return 1;
            case REG_DELETE_KEY:
            case REG_DELETE_VALUE: out[0] = {ReportCategory::REGISTRY_DELETED}; return 1;
            default: return 0;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Keys on the raw bytes
// ---------------------------------------------------------------------------

// A run of bytes in the mapped file (or in a table's own copy).
struct Span {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
};

// The bytes an item's text is made from: the path's characters in the file
// (with the rename record or the creation details after it, where those
// tell items apart), or the network head. Texts are made once per distinct
// bytes at the end; bytes that differ but read alike (a path stored with
// one byte per character here and two there) are joined then.
struct Bytes {
    uint64_t hash = 0;
    Span a, b;
    uint8_t ascii = 0;

    bool operator==(const Bytes& o) const {
        return hash == o.hash && ascii == o.ascii && a.n == o.a.n && b.n == o.b.n &&
               (a.n == 0 || std::memcmp(a.p, o.a.p, a.n) == 0) && (b.n == 0 || std::memcmp(b.p, o.b.p, b.n) == 0);
    }
};

inline uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v;
    h *= 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
}

// Every bit of the state into the low bits the tables index by.
inline uint64_t finish(uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 33);
}

uint64_t hash_span(uint64_t h, Span s) {
    const uint8_t* p = s.p;
    size_t n = s.n;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        h = mix(h, v);
    }
    uint64_t v = 0;
    if (n != 0) std::memcpy(&v, p, n);
    return mix(h, v ^ (uint64_t{s.n} << 40));
}

Span span_of(const uint8_t* p, int64_t n) {
    if (p == nullptr || n <= 0) return {};
    return {p, static_cast<uint32_t>(std::min<int64_t>(n, std::numeric_limits<uint32_t>::max()))};
}

// The bytes of a hit. An event whose path cannot be read still counts,
// under no bytes (its text is "").
Bytes bytes_of(const Hit& hit, const ScanContext& ctx, int64_t off, const EventHeader& h, uint64_t seed) {
    Bytes out;
    const uint8_t* d = event_details(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    if (hit.category == ReportCategory::NETWORK) {
        if (d != nullptr && h.details_size >= NETWORK_HEAD) {
            out.a = span_of(d, 4);                     // flags: protocol, address family
            out.b = span_of(d + 8, NETWORK_HEAD - 8);  // addresses and ports
        }
    } else {
        const RawPathSpan path = event_path_span(ctx.buf, ctx.buf_len, off, h.event_class, h.operation,
                                                 h.stacktrace_depth, h.details_size, ctx.pvoid_size);
        out.a = span_of(path.chars, path.bytes);
        out.ascii = path.ascii ? 1 : 0;
        if (d != nullptr && hit.tail == KeyTail::DETAILS_AND_EXTRA) {
            // The path's bytes are in the block too; the data may be in
            // either part.
            out.a = span_of(d, h.details_size);
            const ExtraDetails extra = event_extra_details(ctx.buf, ctx.buf_len, off, h.extra_details_offset);
            out.b = span_of(extra.data, extra.data != nullptr ? static_cast<int64_t>(extra.size) : 0);
        } else if (d != nullptr && hit.tail != KeyTail::NONE) {
            int64_t from = 0;
            if (hit.tail == KeyTail::AFTER_PATH) from = fs_after_path(d, h.details_size, ctx.pvoid_size == 8 ? 8 : 4);
            if (from >= 0) out.b = span_of(d + from, static_cast<int64_t>(h.details_size) - from);
        }
    }
    out.hash = finish(hash_span(hash_span(seed ^ out.ascii, out.a), out.b));
    return out;
}

uint64_t network_length(const ScanContext& ctx, int64_t off, const EventHeader& h) {
    if (h.operation != NETWORK_SEND && h.operation != NETWORK_RECEIVE) return 0;
    const uint8_t* d = event_details(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    return d != nullptr && h.details_size >= 8 ? rd_u32(d + 4) : 0;
}

// Distinct bytes, numbered in the order met. Many processes touch the same
// few thousand paths: the items are keyed by number, and the compares of
// the bytes read a small copy that stays in cache rather than records far
// back in the file.
class Interner {
public:
    struct Entry {
        Bytes bytes;     // spans into the interner's own copy
        int64_t event;   // an event with these bytes, to render their text
    };

    Interner() : slots_(size_t{1} << 10) {}

    uint32_t id_of(const Bytes& bytes, int64_t event) {
        const size_t mask = slots_.size() - 1;
        const uint32_t tag = static_cast<uint32_t>(bytes.hash >> 32) | 1;  // 0 marks a free slot
        for (size_t i = bytes.hash & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.tag == 0) {
                if ((entries_.size() + 1) * 2 > slots_.size()) {
                    grow();
                    return id_of(bytes, event);
                }
                s.tag = tag;
                s.id = static_cast<uint32_t>(entries_.size());
                Bytes own = bytes;
                own.a.p = keep(bytes.a);
                own.b.p = keep(bytes.b);
                entries_.push_back(Entry{own, event});
                return s.id;
            }
            if (s.tag == tag && entries_[s.id].bytes == bytes) return s.id;
        }
    }

    const std::vector<Entry>& entries() const { return entries_; }

private:
    struct Slot {
        uint32_t tag = 0;
        uint32_t id = 0;
    };

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.tag == 0) continue;
            size_t i = entries_[s.id].bytes.hash & mask;
            while (slots_[i].tag != 0) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    const uint8_t* keep(Span span) {
        if (span.n == 0) return nullptr;
        if (block_used_ + span.n > block_size_) {
            block_size_ = std::max<size_t>(BLOCK, span.n);
            blocks_.push_back(std::make_unique<uint8_t[]>(block_size_));
            block_used_ = 0;
        }
        uint8_t* at = blocks_.back().get() + block_used_;
        std::memcpy(at, span.p, span.n);
        block_used_ += span.n;
        return at;
    }

    static constexpr size_t BLOCK = size_t{1} << 18;
    std::vector<Slot> slots_;
    std::vector<Entry> entries_;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
    size_t block_size_ = 0;
    size_t block_used_ = 0;
};

struct Tally {
    uint64_t count = 0;
    uint64_t bytes = 0;
    uint64_t first_time = std::numeric_limits<uint64_t>::max();
    uint64_t last_time = 0;
    int64_t first_index = std::numeric_limits<int64_t>::max();
    int64_t last_index = -1;

    void add(const Tally& o) {
        count += o.count;
        bytes += o.bytes;
        first_time = std::min(first_time, o.first_time);
        last_time = std::max(last_time, o.last_time);
        first_index = std::min(first_index, o.first_index);
        last_index = std::max(last_index, o.last_index);
    }
};

struct ItemKey {
    uint32_t process_index = 0;
    uint32_t text = 0;       // the Interner's number of the bytes
    uint16_t operation = 0;  // network only
    uint8_t category = 0;
    uint8_t used = 0;
    uint8_t apart = 0;  // a comparison's process kept apart (else pooled)

    bool same(const ItemKey& o) const {
        return process_index == o.process_index && text == o.text && operation == o.operation &&
               category == o.category && apart == o.apart;
    }
    uint64_t hash(uint64_t seed) const {
        return finish(mix(seed, uint64_t{process_index} << 32 | text) ^
                      ((uint64_t{apart} << 24 | uint64_t{operation} << 8 | category) * 0x9E3779B97F4A7C15ULL));
    }
};

// Tallies by item: open addressing, linear probing, at most half full, the
// key and its tally in one cache line, so that an event costs one visit.
class Tallies {
public:
    struct alignas(64) Slot {
        ItemKey key;
        Tally tally;
    };
    static_assert(sizeof(Slot) == 64);

    explicit Tallies(uint64_t seed = 0) : slots_(size_t{1} << 10), seed_(seed) {}

    uint64_t hash(const ItemKey& key) const { return key.hash(seed_); }
    Tally& operator[](const ItemKey& key) { return at(key, hash(key)); }

    Tally& at(const ItemKey& key, uint64_t hash) {
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (!s.key.used) {
                if ((used_ + 1) * 2 > slots_.size()) {
                    grow();
                    return at(key, hash);
                }
                s.key = key;
                s.key.used = 1;
                ++used_;
                return s.tally;
            }
            if (s.key.same(key)) return s.tally;
        }
    }

    // Asks for the slot where a key's search starts, a few events before
    // it is needed: the table is too large for the cache.
    void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)], 1); }

    template <class F>
    void for_each(F f) const {
        for (const Slot& s : slots_)
            if (s.key.used) f(s.key, s.tally);
    }

    size_t size() const { return used_; }

private:
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (!s.key.used) continue;
            size_t i = hash(s.key) & mask;
            while (slots_[i].key.used) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    uint64_t seed_;
    size_t used_ = 0;
};

// One event's count for an item, waiting for its slot to arrive in cache.
struct Pending {
    ItemKey key;
    uint64_t hash = 0;
    uint64_t filetime = 0;
    uint64_t bytes = 0;
    int64_t index = 0;
};

struct State {
    static constexpr size_t AHEAD = 8;  // events between a slot's prefetch and its use

    // The hashes start from a seed chosen per report: the keys' bytes come
    // from the capture, and a capture made to put them all on one slot
    // would make each search a walk over all of them.
    uint64_t seed = 0;
    Interner texts;
    Tallies tallies;

    State() = default;
    explicit State(uint64_t s) : seed(s), tallies(s) {}
    int64_t damaged = 0;
    Pending pending[AHEAD];
    size_t queued = 0;  // events pushed; the last min(queued, AHEAD) wait in pending

    void apply(const Pending& p) {
        Tally& t = tallies.at(p.key, p.hash);
        ++t.count;
        t.bytes += p.bytes;
        t.first_time = std::min(t.first_time, p.filetime);
        t.last_time = std::max(t.last_time, p.filetime);
        t.first_index = std::min(t.first_index, p.index);
        t.last_index = std::max(t.last_index, p.index);
    }

    // Counts p once the count AHEAD entries earlier has been made.
    void push(const Pending& p) {
        tallies.prefetch(p.hash);
        Pending& slot = pending[queued % AHEAD];
        if (queued >= AHEAD) apply(slot);
        slot = p;
        ++queued;
    }

    void flush() {
        const size_t n = std::min(queued, AHEAD);
        for (size_t k = queued - n; k < queued; ++k) apply(pending[k % AHEAD]);
        queued = 0;
    }
};

// What a pass counts: the report's items, or a comparison's (with the
// processes whose items stay apart, by process index).
struct Mode {
    bool compare = false;
    std::vector<uint32_t> apart;  // sorted; the capture's own indices, which can be anything

    bool is_apart(uint32_t process_index) const {
        return !apart.empty() && std::binary_search(apart.begin(), apart.end(), process_index);
    }
};

void visit(State& st, const Mode& mode, const ScanContext& ctx, int64_t index, int64_t off, const EventHeader& h) {
    Hit hits[2];
    const int n = mode.compare ? classify_compare(ctx, off, h, hits) : classify(ctx, off, h, hits);
    for (int k = 0; k < n; ++k) {
        Pending p;
        if (!mode.compare) {
            p.key.process_index = h.process_index;
        } else if (mode.is_apart(h.process_index)) {
            p.key.process_index = h.process_index;
            p.key.apart = 1;
        }
        p.key.category = static_cast<uint8_t>(hits[k].category);
        p.key.text = st.texts.id_of(bytes_of(hits[k], ctx, off, h, st.seed), index);
        if (hits[k].category == ReportCategory::NETWORK) {
            // A comparison keeps one item per endpoint pair, whatever was done.
            if (!mode.compare) p.key.operation = h.operation;
            p.bytes = network_length(ctx, off, h);
        }
        p.hash = st.tallies.hash(p.key);
        p.filetime = h.filetime;
        p.index = index;
        st.push(p);
    }
}

// The selected events on the scan's threads, each with its own state,
// counting the events it cannot read.
std::vector<State> scan(const ScanContext& ctx, int64_t event_count, EventSelection sel, int num_threads,
                        uint64_t seed, const Mode& mode) {
    return scan_events<State>(
        ctx, event_count, sel, num_threads, [seed] { return State(seed); },
        [&ctx, &mode](State& st, int64_t index, int64_t off, const EventHeader& h) {
            visit(st, mode, ctx, index, off, h);
        },
        [](State& st) { ++st.damaged; }, [](State& st) { st.flush(); });
}

}  // namespace

const char* report_category_name(ReportCategory c) {
    switch (c) {
        case ReportCategory::FILE_CREATED: return "files.created";
        case ReportCategory::FILE_WRITTEN: return "files.written";
        case ReportCategory::FILE_READ: return "files.read";
        case ReportCategory::FILE_DELETED: return "files.deleted";
        case ReportCategory::FILE_RENAMED: return "files.renamed";
        case ReportCategory::REGISTRY_CREATED: return "registry.created";
        case ReportCategory::REGISTRY_SET: return "registry.set";
        case ReportCategory::REGISTRY_DELETED: return "registry.deleted";
        case ReportCategory::REGISTRY_READ: return "registry.read";
        case ReportCategory::STARTED: return "started";
        case ReportCategory::IMAGE: return "images";
        case ReportCategory::NETWORK: return "network";
    }
    return "";
}

namespace {

Report build_items(const QuarvexReader& reader, EventSelection selection, int tz_offset_seconds, int num_threads,
                   const Mode& mode) {
    return reader.with_open_log(tz_offset_seconds, [&](const ScanContext& ctx) {
        const uint64_t seed = (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
        std::vector<State> states = scan(ctx, reader.event_count(), selection, num_threads, seed, mode);
        Report report;
        State& merged = states.front();
        report.damaged = merged.damaged;
        for (size_t t = 1; t < states.size(); ++t) {
            report.damaged += states[t].damaged;
            std::vector<uint32_t> renumber;
            renumber.reserve(states[t].texts.entries().size());
            for (const Interner::Entry& e : states[t].texts.entries())
                renumber.push_back(merged.texts.id_of(e.bytes, e.event));
            states[t].tallies.for_each([&](ItemKey key, const Tally& tally) {
                key.text = renumber[key.text];
                merged.tallies[key].add(tally);
            });
            states[t] = State();
        }

        // The text of each distinct path, made once from an event that has
        // it; bytes that read alike share one text.
        const std::vector<Interner::Entry>& raw = merged.texts.entries();
        constexpr uint32_t NOT_MADE = std::numeric_limits<uint32_t>::max();
        std::vector<uint32_t> text_of(raw.size(), NOT_MADE);
        std::unordered_map<std::string, uint32_t> text_index;
        std::string path;
        const auto intern_text = [&](std::string&& text) -> uint32_t {
            const auto [it, inserted] = text_index.try_emplace(text, static_cast<uint32_t>(report.texts.size()));
            if (inserted) report.texts.push_back(std::move(text));
            return it->second;
        };
        std::vector<ReportItem> items;
        std::vector<Tally> tallies;
        items.reserve(merged.tallies.size());
        tallies.reserve(merged.tallies.size());
        // Texts that only the batch reader makes (endpoints with names, the
        // details) are read for one event per item: the last value set, the
        // first of anything else.
        std::vector<int64_t> detail_reps, network_reps;
        std::vector<size_t> detail_items, network_items;
        merged.tallies.for_each([&](const ItemKey& key, const Tally& tally) {
            ReportItem item;
            item.process_index = key.process_index;
            item.apart = key.apart != 0;
            item.category = static_cast<ReportCategory>(key.category);
            const size_t at = items.size();
            if (item.category == ReportCategory::NETWORK) {
                network_reps.push_back(tally.first_index);
                network_items.push_back(at);
            } else {
                if (item.category == ReportCategory::REGISTRY_SET || item.category == ReportCategory::FILE_RENAMED ||
                    item.category == ReportCategory::STARTED) {
                    // (A comparison's value set is one item per data: any
                    // of its events tells it.)
                    detail_reps.push_back(item.category == ReportCategory::REGISTRY_SET && !mode.compare
                                              ? tally.last_index
                                              : tally.first_index);
                    detail_items.push_back(at);
                }
                if (text_of[key.text] == NOT_MADE) {
                    const int64_t off = ctx.offsets[raw[key.text].event];
                    const EventHeader h = read_event_header(ctx.buf + off);
                    extract_path_to(path, ctx.buf, ctx.buf_len, off, h.event_class, h.operation, h.stacktrace_depth,
                                    h.details_size, ctx.pvoid_size);
                    text_of[key.text] = intern_text(std::move(path));
                    path = std::string();
                }
                item.path = text_of[key.text];
            }
            items.push_back(std::move(item));
            tallies.push_back(tally);
        });
        merged = State();
        if (!detail_reps.empty()) {
            // A comparison reads the text as shown ("Type: REG_SZ, Length:
            // ..."), the report the object.
            std::vector<EventOutput> rows =
                reader.read_events_batch(detail_reps, {mode.compare ? "detail_text" : "detail"}, tz_offset_seconds);
            for (size_t r = 0; r < rows.size(); ++r) {
                if (auto* text = std::get_if<std::string>(&rows[r][1].second))
                    items[detail_items[r]].detail = std::move(*text);
            }
        }
        if (!network_reps.empty()) {
            std::vector<EventOutput> rows =
                reader.read_events_batch(network_reps, {"operation", "path"}, tz_offset_seconds);
            for (size_t r = 0; r < rows.size(); ++r) {
                ReportItem& item = items[network_items[r]];
                if (mode.compare) {
                    // The protocol, as the network summary names it.
                    const int64_t off = ctx.offsets[network_reps[r]];
                    const EventHeader h = read_event_header(ctx.buf + off);
                    const int tcp = event_network_is_tcp(ctx.buf, ctx.buf_len, off, h.stacktrace_depth,
                                                         h.details_size, ctx.pvoid_size);
                    item.operation = tcp == 1 ? "TCP" : tcp == 0 ? "UDP" : "";
                } else if (auto* op = std::get_if<std::string>(&rows[r][1].second)) {
                    item.operation = std::move(*op);
                }
                auto* text = std::get_if<std::string>(&rows[r][2].second);
                item.path = intern_text(text != nullptr ? std::move(*text) : std::string());
            }
        }

        // Keys that read alike become one item (neighbours once sorted by
        // what they show); a value set keeps the data of its last setting.
        std::vector<size_t> order(items.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        const auto shows = [&](size_t i) {
            const ReportItem& it = items[i];
            static const std::string none;
            return std::tie(it.apart, it.process_index, it.category, it.path, it.operation,
                            it.category == ReportCategory::REGISTRY_SET && !mode.compare ? none : it.detail);
        };
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return shows(a) < shows(b); });
        std::vector<size_t> kept;
        kept.reserve(items.size());
        for (const size_t i : order) {
            if (kept.empty() || shows(kept.back()) != shows(i)) {
                kept.push_back(i);
                continue;
            }
            const size_t into = kept.back();
            if (items[i].category == ReportCategory::REGISTRY_SET && !mode.compare &&
                tallies[i].last_index > tallies[into].last_index)
                items[into].detail = items[i].detail;
            tallies[into].add(tallies[i]);
        }

        report.items.reserve(kept.size());
        for (const size_t i : kept) {
            ReportItem& item = items[i];
            const Tally& t = tallies[i];
            item.count = t.count;
            item.bytes = t.bytes;
            item.first_time = t.first_time;
            item.last_time = t.last_time;
            item.first_index = t.first_index;
            report.items.push_back(std::move(item));
        }
        if (mode.compare) {
            // In the order met, so that of two spellings of one item the
            // earlier is the one kept.
            std::sort(report.items.begin(), report.items.end(), [](const ReportItem& a, const ReportItem& b) {
                return std::tie(a.first_index, a.category, a.apart, a.process_index) <
                       std::tie(b.first_index, b.category, b.apart, b.process_index);
            });
            return report;
        }
        std::sort(report.items.begin(), report.items.end(), [&](const ReportItem& a, const ReportItem& b) {
            if (a.process_index != b.process_index) return a.process_index < b.process_index;
            if (a.category != b.category) return a.category < b.category;
            if (a.first_time != b.first_time) return a.first_time < b.first_time;
            if (a.first_index != b.first_index) return a.first_index < b.first_index;
            return report.texts[a.path] < report.texts[b.path];
        });
        return report;
    });
}

}  // namespace

Report build_report(const QuarvexReader& reader, EventSelection selection, int tz_offset_seconds, int num_threads) {
    return build_items(reader, selection, tz_offset_seconds, num_threads, Mode{});
}

Report build_compare_items(const QuarvexReader& reader, const std::vector<uint32_t>& apart, int tz_offset_seconds,
                           int num_threads) {
    Mode mode;
    mode.compare = true;
    mode.apart = apart;
    std::sort(mode.apart.begin(), mode.apart.end());
    return build_items(reader, EventSelection{}, tz_offset_seconds, num_threads, mode);
}

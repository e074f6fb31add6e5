#include "pml_summary.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pml_cancel.h"
#include "pml_detail.h"
#include "pml_filter_core.h"
#include "pml_format.h"
#include "pml_preprocess.h"
#include "pml_utils.h"

namespace {

// ---------------------------------------------------------------------------
// The parallel pass over a selection
// ---------------------------------------------------------------------------

// Calls visit(state, event index, record offset, header) for every selected
// event whose header lies inside the file (see scan_events); the states of
// the threads in chunk order.
template <class State, class Visit>
std::vector<State> scan_selection(const ScanContext& ctx, int64_t event_count, EventSelection sel, int num_threads,
                                  Visit visit) {
    return scan_events<State>(
        ctx, event_count, sel, num_threads, [] { return State(); }, visit, [](State&) {}, [](State&) {});
}

// Merges the per-thread maps into the first one; merge(into, from) joins two
// values of the same key.
template <class Map, class Merge>
Map merge_maps(std::vector<Map>& maps, Merge merge) {
    Map out = std::move(maps.front());
    for (size_t t = 1; t < maps.size(); ++t) {
        for (auto& [key, value] : maps[t]) {
            auto [it, inserted] = out.try_emplace(key, value);
            if (!inserted) merge(it->second, value);
        }
    }
    return out;
}

template <class T>
void put(std::string& key, T v) {
    char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    key.append(raw, sizeof(T));
}

void put_text(std::string& key, const std::string& text) {
    put(key, static_cast<uint64_t>(text.size()));
    key += text;
}

// The same serialisation for a rendered value, so equal values give equal keys.
void put_value(std::string& key, const OutputValue& v) {
    put(key, static_cast<uint8_t>(v.index()));
    if (const auto* s = std::get_if<std::string>(&v)) put_text(key, *s);
    else if (const auto* i = std::get_if<int64_t>(&v)) put(key, *i);
    else if (const auto* b = std::get_if<bool>(&v)) put(key, static_cast<uint8_t>(*b));
    else {
        const auto& frames = std::get<std::vector<uint64_t>>(v);
        put(key, static_cast<uint64_t>(frames.size()));
        for (const uint64_t f : frames) put(key, f);
    }
}

// Network endpoints are rendered with host and service names by the batch
// reader; what decides that text is the flags word, the two addresses and
// the two ports (not the length in between).
constexpr uint32_t NETWORK_HEAD = 44;

void put_network_endpoints(std::string& key, const ScanContext& ctx, int64_t off, const EventHeader& h) {
    const uint8_t* d = event_details(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    if (d == nullptr || h.details_size < NETWORK_HEAD) {
        put(key, uint8_t{0});
        return;
    }
    put(key, uint8_t{1});
    key.append(reinterpret_cast<const char*>(d), 4);
    key.append(reinterpret_cast<const char*>(d + 8), NETWORK_HEAD - 8);
}

// A hash of a fixed array of words for the keys built while scanning: every
// word mixed in, cheaper than hashing the same bytes as a string.
template <size_t N>
size_t hash_words(const uint64_t (&words)[N]) {
    uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (const uint64_t v : words) {
        h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
        h *= 0xBF58476D1CE4E5B9ULL;
    }
    return static_cast<size_t>(h ^ (h >> 31));
}

// The network summary's key while scanning: the protocol byte, then the
// bytes put_network_endpoints writes, in a fixed array hashed a word at a
// time (a string per event and its byte-wise hash cost more than the rest
// of the pass). text() gives the same bytes as the string key.
struct NetworkKey {
    uint64_t w[6] = {};

    bool operator==(const NetworkKey&) const = default;

    static NetworkKey of(const ScanContext& ctx, int64_t off, const EventHeader& h) {
        NetworkKey key;
        uint8_t b[sizeof key.w] = {};
        b[0] = static_cast<uint8_t>(static_cast<int8_t>(
            event_network_is_tcp(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size)));
        const uint8_t* d =
            event_details(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
        if (d != nullptr && h.details_size >= NETWORK_HEAD) {
            b[1] = 1;
            std::memcpy(b + 2, d, 4);
            std::memcpy(b + 6, d + 8, NETWORK_HEAD - 8);
        }
        std::memcpy(key.w, b, sizeof b);
        return key;
    }

    std::string text() const {
        uint8_t b[sizeof w];
        std::memcpy(b, w, sizeof b);
        return std::string(reinterpret_cast<const char*>(b), b[1] != 0 ? 2 + 4 + (NETWORK_HEAD - 8) : 2);
    }
};

struct NetworkKeyHash {
    size_t operator()(const NetworkKey& k) const noexcept { return hash_words(k.w); }
};

// ---------------------------------------------------------------------------
// Counting
// ---------------------------------------------------------------------------

struct CountField {
    std::string name;  // canonical
    int field_id;
};

std::vector<CountField> count_fields(const std::vector<std::string>& fields) {
    if (fields.empty()) throw std::invalid_argument("fields must name at least one field");
    std::vector<CountField> out;
    for (const auto& name : fields) {
        std::string canonical = pml_pre::normalize_field_name(name);
        if (canonical.empty()) throw std::invalid_argument("Unknown field: '" + name + "'");
        const pml_pre::FieldMeta* meta = pml_pre::get_field_meta(canonical);
        if (meta == nullptr) throw std::invalid_argument("Cannot count by field: '" + name + "'");
        out.push_back({std::move(canonical), meta->field_id});
    }
    return out;
}

// Appends to key what decides the field's value for this event: header
// numbers or the process index where the value is a function of them, the
// derived text itself otherwise.
void put_count_key(std::string& key, const CountField& f, const ScanContext& ctx, int64_t index, int64_t off,
                   const EventHeader& h) {
    using namespace pml_pre;
    const int fid = f.field_id;
    switch (fid) {
        case FID_EVENT_INDEX: put(key, index); return;
        case FID_EVENT_CLASS: put(key, h.event_class); return;
        case FID_OPERATION_EXACT:
        case FID_OPERATION_REGEX: {
            put(key, h.event_class);
            put(key, h.operation);
            int variant = -1;
            if (h.event_class == EC_FILE_SYSTEM)
                variant = event_sub_operation(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size,
                                              ctx.pvoid_size);
            else if (h.event_class == EC_NETWORK)
                variant = event_network_is_tcp(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size,
                                               ctx.pvoid_size);
            put(key, variant);
            return;
        }
        case FID_DURATION: put(key, h.duration); put(key, h.result); return;
        case FID_TIMESTAMP: put(key, h.filetime); return;
        case FID_RESULT_EXACT:
        case FID_RESULT_REGEX: put(key, h.result); return;
        case FID_TID: put(key, h.tid); return;
        case FID_PATH:
            if (h.event_class == EC_NETWORK && h.details_size != 0) {
                put(key, uint8_t{1});
                put_network_endpoints(key, ctx, off, h);
            } else if (const RawPathSpan span = event_path_span(ctx.buf, ctx.buf_len, off, h.event_class, h.operation,
                                                                 h.stacktrace_depth, h.details_size, ctx.pvoid_size);
                       span.kind != RawPathSpan::COMPOSED) {
                // The path's characters as they lie: equal bytes read as
                // equal texts, and the text is made once per distinct key
                // (keys of equal texts are joined when they are rendered).
                put(key, uint8_t{2});
                put(key, static_cast<uint8_t>(span.ascii));
                put(key, static_cast<uint64_t>(span.bytes));
                if (span.bytes > 0) key.append(reinterpret_cast<const char*>(span.chars), static_cast<size_t>(span.bytes));
            } else {
                put(key, uint8_t{0});
                put_text(key, extract_path(ctx.buf, ctx.buf_len, off, h.event_class, h.operation,
                                           h.stacktrace_depth, h.details_size, ctx.pvoid_size));
            }
            return;
        case FID_CATEGORY:
            put_text(key, resolve_category_detailed(ctx, ctx.buf, ctx.buf_len, off, h.event_class, h.operation,
                                                    h.stacktrace_depth, h.details_size, h.extra_details_offset));
            return;
        case FID_DETAIL:
        case FID_DETAIL_TEXT: {
            // Rendered straight into the key after room for its length: no
            // text of its own per event.
            const size_t at = key.size();
            put(key, uint64_t{0});
            render_detail(key, fid == FID_DETAIL ? DetailStyle::Json : DetailStyle::Text, ctx.buf, ctx.buf_len, off,
                          h.event_class, h.operation, h.tid, h.stacktrace_depth, h.details_size, ctx.pvoid_size,
                          ctx.tz_offset_seconds);
            const uint64_t length = key.size() - at - sizeof(uint64_t);
            std::memcpy(key.data() + at, &length, sizeof length);
            return;
        }
        case FID_STACKTRACE: {
            const int depth = event_stack_depth(ctx, index, off, h.stacktrace_depth);
            put(key, depth);
            for (int s = 0; s < depth; ++s)
                put(key, event_stack_frame(ctx.buf, ctx.buf_len, off, s, ctx.pvoid_size));
            return;
        }
        default:
            // Every process value is a function of the process index.
            if (fid >= FID_PROCESS_INDEX && fid <= FID_IS_64_BIT) put(key, h.process_index);
            return;
    }
}

// Most counts are by fields whose value is one header number (or the
// process index): such a key is a few integers, hashed and compared without
// building a byte string per event.
constexpr size_t MAX_NUMERIC_FIELDS = 4;

bool numeric_key_of(const CountField& f, const ScanContext& ctx, int64_t index, int64_t off, const EventHeader& h,
                    uint64_t& out) {
    using namespace pml_pre;
    const int fid = f.field_id;
    switch (fid) {
        case FID_EVENT_INDEX: out = static_cast<uint64_t>(index); return true;
        case FID_EVENT_CLASS: out = h.event_class; return true;
        case FID_OPERATION_EXACT:
        case FID_OPERATION_REGEX: {
            int variant = -1;
            if (h.event_class == EC_FILE_SYSTEM)
                variant = event_sub_operation(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size,
                                              ctx.pvoid_size);
            else if (h.event_class == EC_NETWORK)
                variant = event_network_is_tcp(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size,
                                               ctx.pvoid_size);
            out = (uint64_t{h.event_class} << 32) | (uint64_t{h.operation} << 12) | static_cast<uint64_t>(variant + 1);
            return true;
        }
        case FID_TIMESTAMP: out = h.filetime; return true;
        case FID_RESULT_EXACT:
        case FID_RESULT_REGEX: out = h.result; return true;
        case FID_TID: out = h.tid; return true;
        default:
            if (fid >= FID_PROCESS_INDEX && fid <= FID_IS_64_BIT) {
                out = h.process_index;
                return true;
            }
            return false;
    }
}

bool all_numeric(const std::vector<CountField>& fields) {
    if (fields.size() > MAX_NUMERIC_FIELDS) return false;
    ScanContext none;
    const EventHeader h;
    uint64_t v = 0;
    for (const auto& f : fields) {
        // Only the field id decides whether a key is numeric; with an empty
        // context the operation's variant reads as -1.
        if (!numeric_key_of(f, none, 0, 0, h, v)) return false;
    }
    return true;
}

struct NumericKey {
    uint64_t v[MAX_NUMERIC_FIELDS] = {};
    bool operator==(const NumericKey&) const = default;
};

struct Tally {
    uint64_t count = 0;
    int64_t first = std::numeric_limits<int64_t>::max();  // smallest event index with this key
};

// Tallies by numeric key while scanning: open addressing, linear probing,
// at most half full. A count meets a few thousand keys millions of times;
// a node-based map's bucket division and pointer chase per event cost as
// much as the rest of the scan.
class NumericTallies {
public:
    NumericTallies() : slots_(size_t{1} << INITIAL_BITS) {}

    Tally& operator[](const NumericKey& key) {
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash_words(key.v) & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.used && s.key == key) return s.tally;
            if (!s.used) {
                if ((used_ + 1) * 2 > slots_.size()) {
                    grow();
                    return (*this)[key];
                }
                s.used = true;
                s.key = key;
                ++used_;
                return s.tally;
            }
        }
    }

    template <class F>
    void for_each(F f) const {
        for (const Slot& s : slots_)
            if (s.used) f(s.key, s.tally);
    }

private:
    static constexpr unsigned INITIAL_BITS = 10;
    struct Slot {
        NumericKey key;
        Tally tally;
        bool used = false;
    };

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (!s.used) continue;
            size_t i = hash_words(s.key.v) & mask;
            while (slots_[i].used) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
};

using TallyMap = std::unordered_map<std::string, Tally>;

void add_tally(Tally& into, const Tally& from) {
    into.count += from.count;
    into.first = std::min(into.first, from.first);
}

// Most frequent first; ties by first appearance.
bool before(uint64_t count_a, int64_t first_a, uint64_t count_b, int64_t first_b) {
    if (count_a != count_b) return count_a > count_b;
    return first_a < first_b;
}

// Event records per representative: the batch reader's values of `fields`
// for each index (event_index, which it always puts first, taken from there).
std::vector<std::vector<OutputValue>> render(const QuarvexReader& reader, const std::vector<int64_t>& reps,
                                             const std::vector<CountField>& fields, int tz_offset_seconds) {
    std::vector<std::string> names;
    for (const auto& f : fields) {
        if (f.field_id != pml_pre::FID_EVENT_INDEX) names.push_back(f.name);
    }
    std::vector<EventOutput> records = reader.read_events_batch(reps, names, tz_offset_seconds);
    std::vector<std::vector<OutputValue>> out(records.size());
    for (size_t r = 0; r < records.size(); ++r) {
        size_t next = 1;
        for (const auto& f : fields) {
            if (f.field_id == pml_pre::FID_EVENT_INDEX) out[r].emplace_back(records[r][0].second);
            else out[r].push_back(std::move(records[r][next++].second));
        }
    }
    return out;
}

}  // namespace

std::vector<EventOutput> count_events(const QuarvexReader& reader, const std::vector<std::string>& fields,
                                      EventSelection selection, int tz_offset_seconds, int num_threads) {
    const std::vector<CountField> specs = count_fields(fields);
    return reader.with_open_log(tz_offset_seconds, [&](const ScanContext& ctx) {
        std::vector<int64_t> reps;
        std::vector<Tally> tallies;
        if (all_numeric(specs)) {
            std::vector<NumericTallies> tables = scan_selection<NumericTallies>(
                ctx, reader.event_count(), selection, num_threads,
                [&](NumericTallies& table, int64_t index, int64_t off, const EventHeader& h) {
                    NumericKey key;
                    for (size_t k = 0; k < specs.size(); ++k) numeric_key_of(specs[k], ctx, index, off, h, key.v[k]);
                    Tally& t = table[key];
                    ++t.count;
                    t.first = std::min(t.first, index);
                });
            // The threads' tables joined into the first, once per key.
            NumericTallies& merged = tables.front();
            for (size_t t = 1; t < tables.size(); ++t)
                tables[t].for_each([&](const NumericKey& key, const Tally& tally) { add_tally(merged[key], tally); });
            merged.for_each([&](const NumericKey&, const Tally& tally) {
                reps.push_back(tally.first);
                tallies.push_back(tally);
            });
        } else {
            struct State {
                TallyMap tallies;
                std::string key;
            };
            std::vector<State> states = scan_selection<State>(
                ctx, reader.event_count(), selection, num_threads,
                [&](State& st, int64_t index, int64_t off, const EventHeader& h) {
                    st.key.clear();
                    for (const auto& f : specs) put_count_key(st.key, f, ctx, index, off, h);
                    auto it = st.tallies.find(st.key);
                    if (it == st.tallies.end()) it = st.tallies.emplace(st.key, Tally{}).first;
                    ++it->second.count;
                    it->second.first = std::min(it->second.first, index);
                });
            std::vector<TallyMap> maps;
            maps.reserve(states.size());
            for (auto& st : states) maps.push_back(std::move(st.tallies));
            for (const auto& [key, tally] : merge_maps(maps, add_tally)) {
                reps.push_back(tally.first);
                tallies.push_back(tally);
            }
        }

        // Different keys can render alike (two processes of one name): join
        // them by their rendered values.
        std::vector<std::vector<OutputValue>> values = render(reader, reps, specs, tz_offset_seconds);
        std::unordered_map<std::string, size_t> row_of;
        std::vector<size_t> rows;  // positions in values/tallies of the joined rows
        std::string key;
        for (size_t r = 0; r < values.size(); ++r) {
            key.clear();
            for (const auto& v : values[r]) put_value(key, v);
            const auto [it, inserted] = row_of.try_emplace(key, r);
            if (inserted) rows.push_back(r);
            else add_tally(tallies[it->second], tallies[r]);
        }
        std::sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
            return before(tallies[a].count, tallies[a].first, tallies[b].count, tallies[b].first);
        });
        std::vector<EventOutput> out;
        out.reserve(rows.size());
        for (const size_t r : rows) {
            EventOutput row;
            for (size_t k = 0; k < specs.size(); ++k) row.emplace_back(specs[k].name, std::move(values[r][k]));
            row.emplace_back("count", static_cast<int64_t>(tallies[r].count));
            out.push_back(std::move(row));
        }
        return out;
    });
}

// ---------------------------------------------------------------------------
// Summaries
// ---------------------------------------------------------------------------

namespace {

// How an operation counts in a summary.
enum Role : uint8_t { T_OPEN, T_CLOSE, T_READ, T_WRITE, T_OTHER };

struct OperationRole {
    uint16_t operation;
    Role role;
};

// File-system operations by code; every other one counts as "other".
constexpr OperationRole FILE_ROLES[] = {
    {20, T_OPEN},   // CreateFile
    {38, T_CLOSE},  // CloseFile
    {23, T_READ},   // ReadFile
    {5, T_READ},    // ReadFile2 (fast I/O)
    {24, T_WRITE},  // WriteFile
    {3, T_WRITE},   // WriteFile2 (fast I/O)
};

// Registry operations by code; every other one (flush, load, unload,
// restore, the unknown codes) counts as "other".
constexpr OperationRole REGISTRY_ROLES[] = {
    {0, T_OPEN},    // RegOpenKey
    {1, T_OPEN},    // RegCreateKey
    {2, T_CLOSE},   // RegCloseKey
    {3, T_READ},    // RegQueryKey
    {5, T_READ},    // RegQueryValue
    {6, T_READ},    // RegEnumValue
    {7, T_READ},    // RegEnumKey
    {15, T_READ},   // RegQueryMultipleValueKey
    {17, T_READ},   // RegQueryKeySecurity
    {4, T_WRITE},   // RegSetValue
    {8, T_WRITE},   // RegSetInfoKey
    {9, T_WRITE},   // RegDeleteKey
    {10, T_WRITE},  // RegDeleteValue
    {14, T_WRITE},  // RegRenameKey
    {16, T_WRITE},  // RegSetKeySecurity
};

constexpr uint16_t NETWORK_SEND = 2;
constexpr uint16_t NETWORK_RECEIVE = 3;

template <size_t N>
Role role_of(const OperationRole (&table)[N], uint16_t operation) {
    for (const auto& row : table) {
        if (row.operation == operation) return row.role;
    }
    return T_OTHER;
}

// Counters of one summary row; which of them a kind shows is in its column
// list below.
struct Stats {
    uint64_t total = 0;
    uint64_t by_role[5] = {};     // T_OPEN .. T_OTHER; network: sends, receives, other
    uint64_t bytes[2] = {};       // read / sent, written / received
    uint64_t by_class[6] = {};    // process summary: events per event class
    uint64_t duration = 0;        // 100-ns ticks
    uint64_t first_time = std::numeric_limits<uint64_t>::max();
    uint64_t last_time = 0;
    int64_t first = std::numeric_limits<int64_t>::max();

    void add(const Stats& o) {
        total += o.total;
        for (int i = 0; i < 5; ++i) by_role[i] += o.by_role[i];
        for (int i = 0; i < 2; ++i) bytes[i] += o.bytes[i];
        for (int i = 0; i < 6; ++i) by_class[i] += o.by_class[i];
        duration += o.duration;
        first_time = std::min(first_time, o.first_time);
        last_time = std::max(last_time, o.last_time);
        first = std::min(first, o.first);
    }
};

using StatsMap = std::unordered_map<std::string, Stats>;

// The transferred length a read or write shows as its "Length": the
// request's length, replaced by the length in the extra details when they
// hold one.
uint64_t file_io_length(const ScanContext& ctx, int64_t off, const EventHeader& h) {
    const uint8_t* d = event_details(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    if (d == nullptr) return 0;
    uint32_t length = h.details_size >= 20 ? rd_u32(d + 16) : 0;  // I/O block (at 4) + 12
    const ExtraDetails extra = event_extra_details(ctx.buf, ctx.buf_len, off, h.extra_details_offset);
    if (extra.data != nullptr && extra.size >= 4) length = rd_u32(extra.data);
    return length;
}

uint64_t network_length(const ScanContext& ctx, int64_t off, const EventHeader& h) {
    const uint8_t* d = event_details(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    return d != nullptr && h.details_size >= 8 ? rd_u32(d + 4) : 0;
}

int64_t wide(uint64_t v) { return static_cast<int64_t>(v); }

void add_event(Stats& s, Role role, uint64_t length, int64_t index, const EventHeader& h, bool timed);
bool duration_counts(uint32_t result, const Lut& err_lut);

// The key of an event's path in the file and registry summaries: the
// path's characters as they lie (a tag for their width, then the bytes), or
// the text itself for a path joined from parts. Equal bytes read as equal
// texts; path_of_key makes the text once per distinct key, and keys whose
// texts are alike are joined afterwards.
void put_path_key(std::string& key, const ScanContext& ctx, int64_t off, const EventHeader& h) {
    const RawPathSpan span = event_path_span(ctx.buf, ctx.buf_len, off, h.event_class, h.operation,
                                             h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    if (span.kind == RawPathSpan::COMPOSED) {
        extract_path_to(key, ctx.buf, ctx.buf_len, off, h.event_class, h.operation, h.stacktrace_depth,
                        h.details_size, ctx.pvoid_size);
        key.insert(key.begin(), 'T');
        return;
    }
    key.push_back(span.ascii ? 'A' : 'U');
    if (span.bytes > 0) key.append(reinterpret_cast<const char*>(span.chars), static_cast<size_t>(span.bytes));
}

std::string path_of_key(const std::string& key) {
    if (key.empty() || key[0] == 'T') return key.empty() ? std::string() : key.substr(1);
    const bool ascii = key[0] == 'A';
    const auto bytes = static_cast<int64_t>(key.size() - 1);
    std::string out;
    read_pml_string_to(out, reinterpret_cast<const uint8_t*>(key.data() + 1), 0, bytes, ascii,
                       ascii ? bytes : bytes / 2);
    return out;
}

void visit_summary(SummaryKind kind, const ScanContext& ctx, StatsMap& map, std::string& key, int64_t index,
                   int64_t off, const EventHeader& h) {
    Role role = T_OTHER;
    uint64_t length = 0;
    key.clear();
    switch (kind) {
        case SummaryKind::FILES:
            if (h.event_class != EC_FILE_SYSTEM) return;
            put_path_key(key, ctx, off, h);
            role = role_of(FILE_ROLES, h.operation);
            if (role == T_READ || role == T_WRITE) length = file_io_length(ctx, off, h);
            break;
        case SummaryKind::REGISTRY:
            if (h.event_class != EC_REGISTRY) return;
            put_path_key(key, ctx, off, h);
            role = role_of(REGISTRY_ROLES, h.operation);
            break;
        case SummaryKind::NETWORK:  // keyed by NetworkKey instead
        case SummaryKind::PROCESS: return;  // keyed by the process index instead
    }
    auto it = map.find(key);
    if (it == map.end()) it = map.emplace(key, Stats{}).first;
    add_event(it->second, role, length, index, h, duration_counts(h.result, *ctx.err_lut));
}

// Whether a result's duration is shown, remembered for the last code asked:
// results repeat from event to event, and the table lookup showed in the
// summary's profile. (Every reader builds the same result table.)
bool duration_counts(uint32_t result, const Lut& err_lut) {
    thread_local uint32_t last = 0;
    thread_local bool last_shown = pml_fmt::duration_is_shown(0, err_lut);
    if (result != last) {
        last = result;
        last_shown = pml_fmt::duration_is_shown(result, err_lut);
    }
    return last_shown;
}

// timed: the event's duration is one the reads show (a pending operation's
// is not: it means nothing, and every other path hides it).
void add_event(Stats& s, Role role, uint64_t length, int64_t index, const EventHeader& h, bool timed) {
    ++s.total;
    ++s.by_role[role];
    if (role == T_READ || role == T_OPEN) s.bytes[0] += length;  // file reads; network sends
    if (role == T_WRITE || role == T_CLOSE) s.bytes[1] += length;  // file writes; network receives
    ++s.by_class[h.event_class <= EC_NETWORK ? h.event_class : 0];
    if (timed) s.duration += h.duration;
    s.first_time = std::min(s.first_time, h.filetime);
    s.last_time = std::max(s.last_time, h.filetime);
    s.first = std::min(s.first, index);
}

// The process summary keys on the process index alone: a small map of
// integers, not a byte string per event.
using ProcessStatsMap = std::unordered_map<uint32_t, Stats>;

uint32_t key_process_index(const std::string& key) {
    uint32_t v = 0;
    std::memcpy(&v, key.data(), sizeof v);
    return v;
}

EventOutput summary_row(SummaryKind kind, const QuarvexReader& reader, const std::string& key, const Stats& s,
                        const std::vector<uint64_t>& children, int tz_offset_seconds, bool raw_times) {
    const auto time_value = [&](uint64_t filetime) -> OutputValue {
        if (raw_times) return wide(filetime);
        return pml_fmt::format_timestamp(filetime, tz_offset_seconds);
    };
    EventOutput row;
    switch (kind) {
        case SummaryKind::FILES:
            row = {{"path", key},
                   {"total", wide(s.total)},
                   {"opens", wide(s.by_role[T_OPEN])},
                   {"closes", wide(s.by_role[T_CLOSE])},
                   {"reads", wide(s.by_role[T_READ])},
                   {"writes", wide(s.by_role[T_WRITE])},
                   {"other", wide(s.by_role[T_OTHER])},
                   {"read_bytes", wide(s.bytes[0])},
                   {"write_bytes", wide(s.bytes[1])},
                   {"duration_ticks", wide(s.duration)}};
            break;
        case SummaryKind::REGISTRY:
            row = {{"path", key},
                   {"total", wide(s.total)},
                   {"opens", wide(s.by_role[T_OPEN])},
                   {"closes", wide(s.by_role[T_CLOSE])},
                   {"reads", wide(s.by_role[T_READ])},
                   {"writes", wide(s.by_role[T_WRITE])},
                   {"other", wide(s.by_role[T_OTHER])},
                   {"duration_ticks", wide(s.duration)}};
            break;
        case SummaryKind::NETWORK:
            // path and protocol are filled in by the caller
            row = {{"path", std::string()},
                   {"protocol", std::string()},
                   {"total", wide(s.total)},
                   {"sends", wide(s.by_role[T_OPEN])},
                   {"receives", wide(s.by_role[T_CLOSE])},
                   {"other", wide(s.by_role[T_OTHER])},
                   {"bytes_sent", wide(s.bytes[0])},
                   {"bytes_received", wide(s.bytes[1])}};
            break;
        case SummaryKind::PROCESS: {
            const uint32_t pi = key_process_index(key);
            const ProcessTable& table = reader.process_table();
            const auto it = table.find(pi);
            const PmlProcessInfo* p = it == table.end() ? nullptr : &it->second;
            row = {{"process_index", wide(pi)},
                   {"pid", wide(p ? p->process_id : 0)},
                   {"process_name", p ? p->process_name : std::string()},
                   {"image_path", p ? p->image_path : std::string()},
                   {"total", wide(s.total)},
                   {"process", wide(s.by_class[EC_PROCESS])},
                   {"registry", wide(s.by_class[EC_REGISTRY])},
                   {"file_system", wide(s.by_class[EC_FILE_SYSTEM])},
                   {"profiling", wide(s.by_class[EC_PROFILING])},
                   {"network", wide(s.by_class[EC_NETWORK])},
                   {"first_event", time_value(s.first_time)},
                   {"last_event", time_value(s.last_time)},
                   {"children", children}};
            break;
        }
    }
    return row;
}

// Child process indices of every process, ascending; a process that names
// itself as its parent is not its own child.
std::unordered_map<uint32_t, std::vector<uint64_t>> children_of(const ProcessTable& table) {
    std::unordered_map<uint32_t, std::vector<uint64_t>> out;
    for (const auto& [index, p] : table) {
        if (p.parent_process_index != index) out[p.parent_process_index].push_back(index);
    }
    for (auto& [parent, kids] : out) std::sort(kids.begin(), kids.end());
    return out;
}

}  // namespace

SummaryKind summary_kind_from_name(const std::string& name) {
    if (name == "file") return SummaryKind::FILES;
    if (name == "registry") return SummaryKind::REGISTRY;
    if (name == "network") return SummaryKind::NETWORK;
    if (name == "process") return SummaryKind::PROCESS;
    throw std::invalid_argument("Unknown summary: '" + name + "' (expected file, registry, network or process)");
}

std::vector<EventOutput> summarize_events(const QuarvexReader& reader, SummaryKind kind, EventSelection selection,
                                          int tz_offset_seconds, int num_threads, bool raw_times) {
    return reader.with_open_log(tz_offset_seconds, [&](const ScanContext& ctx) {
        struct State {
            StatsMap map;
            std::string key;
        };
        const auto join = [](Stats& into, const Stats& from) { into.add(from); };
        StatsMap merged;
        if (kind == SummaryKind::PROCESS) {
            std::vector<ProcessStatsMap> maps = scan_selection<ProcessStatsMap>(
                ctx, reader.event_count(), selection, num_threads,
                [&](ProcessStatsMap& map, int64_t index, int64_t, const EventHeader& h) {
                    add_event(map[h.process_index], T_OTHER, 0, index, h, false);
                });
            for (const auto& [process_index, stats] : merge_maps(maps, join)) {
                std::string key;
                put(key, process_index);
                merged.emplace(std::move(key), stats);
            }
        } else if (kind == SummaryKind::NETWORK) {
            using NetworkMap = std::unordered_map<NetworkKey, Stats, NetworkKeyHash>;
            std::vector<NetworkMap> maps = scan_selection<NetworkMap>(
                ctx, reader.event_count(), selection, num_threads,
                [&](NetworkMap& map, int64_t index, int64_t off, const EventHeader& h) {
                    if (h.event_class != EC_NETWORK) return;
                    const Role role = h.operation == NETWORK_SEND      ? T_OPEN
                                      : h.operation == NETWORK_RECEIVE ? T_CLOSE
                                                                       : T_OTHER;
                    const uint64_t length = role != T_OTHER ? network_length(ctx, off, h) : 0;
                    add_event(map[NetworkKey::of(ctx, off, h)], role, length, index, h, false);
                });
            for (const auto& [key, stats] : merge_maps(maps, join)) merged.emplace(key.text(), stats);
        } else {
            std::vector<State> states = scan_selection<State>(
                ctx, reader.event_count(), selection, num_threads,
                [&](State& st, int64_t index, int64_t off, const EventHeader& h) {
                    visit_summary(kind, ctx, st.map, st.key, index, off, h);
                });
            std::vector<StatsMap> maps;
            maps.reserve(states.size());
            for (auto& st : states) maps.push_back(std::move(st.map));
            for (auto& [key, stats] : merge_maps(maps, join)) {
                const auto [it, inserted] = merged.try_emplace(path_of_key(key), stats);
                if (!inserted) it->second.add(stats);
            }
        }

        std::vector<std::pair<const std::string*, Stats*>> entries;
        entries.reserve(merged.size());
        for (auto& [key, stats] : merged) entries.emplace_back(&key, &stats);

        std::vector<EventOutput> rows;
        std::vector<const Stats*> row_stats;
        if (kind == SummaryKind::NETWORK) {
            // Endpoint texts come from the batch reader (host and service
            // names); keys that read alike are joined.
            std::vector<int64_t> reps;
            for (const auto& e : entries) reps.push_back(e.second->first);
            const std::vector<EventOutput> texts = reader.read_events_batch(reps, {"path"}, tz_offset_seconds);
            std::unordered_map<std::string, size_t> row_of;
            for (size_t r = 0; r < entries.size(); ++r) {
                const std::string& path = std::get<std::string>(texts[r][1].second);
                const auto tcp = static_cast<int8_t>((*entries[r].first)[0]);
                const std::string protocol = tcp == 1 ? "TCP" : tcp == 0 ? "UDP" : "";
                std::string key;
                put_text(key, path);
                put_text(key, protocol);
                const auto [it, inserted] = row_of.try_emplace(key, r);
                if (!inserted) {
                    entries[it->second].second->add(*entries[r].second);
                    continue;
                }
                rows.push_back(summary_row(kind, reader, *entries[r].first, *entries[r].second, {}, tz_offset_seconds, raw_times));
                rows.back()[0].second = path;
                rows.back()[1].second = protocol;
                row_stats.push_back(entries[r].second);
            }
            // Joined rows have new totals: fill them in again.
            for (size_t r = 0; r < rows.size(); ++r) {
                const Stats& s = *row_stats[r];
                rows[r][2].second = wide(s.total);
                rows[r][3].second = wide(s.by_role[T_OPEN]);
                rows[r][4].second = wide(s.by_role[T_CLOSE]);
                rows[r][5].second = wide(s.by_role[T_OTHER]);
                rows[r][6].second = wide(s.bytes[0]);
                rows[r][7].second = wide(s.bytes[1]);
            }
        } else {
            const auto children =
                kind == SummaryKind::PROCESS ? children_of(reader.process_table())
                                             : std::unordered_map<uint32_t, std::vector<uint64_t>>{};
            static const std::vector<uint64_t> none;
            for (const auto& [key, stats] : entries) {
                const std::vector<uint64_t>* kids = &none;
                if (kind == SummaryKind::PROCESS) {
                    const auto it = children.find(key_process_index(*key));
                    if (it != children.end()) kids = &it->second;
                }
                rows.push_back(summary_row(kind, reader, *key, *stats, *kids, tz_offset_seconds, raw_times));
                row_stats.push_back(stats);
            }
        }
        std::vector<size_t> order(rows.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return before(row_stats[a]->total, row_stats[a]->first, row_stats[b]->total, row_stats[b]->first);
        });
        std::vector<EventOutput> out;
        out.reserve(rows.size());
        for (const size_t i : order) out.push_back(std::move(rows[i]));
        return out;
    });
}

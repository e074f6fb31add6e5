#include "pml_report.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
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
enum class KeyTail : uint8_t { NONE, AFTER_PATH, DETAILS };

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

// The categories of a successful CreateFile: created or written by what
// the open did, deleted when it asked for delete-on-close.
int create_file_hits(const ScanContext& ctx, int64_t off, const EventHeader& h, Hit* out) {
    const uint8_t* d = event_details(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    if (d == nullptr) return 0;
    const int pvoid = ctx.pvoid_size == 8 ? 8 : 4;
    const int64_t size = h.details_size;
    const int64_t create_word_at = 4 + (pvoid == 8 ? 20 : 16);
    if (size < create_word_at + 4) return 0;
    const uint32_t create_word = rd_u32(d + create_word_at);
    const uint32_t disposition = create_word >> 24;
    const uint32_t options = create_word & 0xFFFFFF;

    // The open result is there only when no impersonation SID follows the
    // desired access (the same rule the detail decoder follows).
    int64_t open_result = -1;
    const int64_t after = fs_after_path(d, size, pvoid);
    const uint8_t sid_length = after >= 0 && after + 5 <= size ? d[after + 4] : 0;
    if (sid_length == 0) {
        const ExtraDetails extra = event_extra_details(ctx.buf, ctx.buf_len, off, h.extra_details_offset);
        if (extra.data != nullptr && extra.size >= 4) open_result = rd_u32(extra.data);
    }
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

int set_information_hits(const ScanContext& ctx, int64_t off, const EventHeader& h, Hit* out) {
    const uint8_t* d = event_details(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    if (d == nullptr) return 0;
    const int64_t size = h.details_size;
    const uint8_t sub = d[0];
    if (sub == SET_RENAME || sub == SET_RENAME_EX || sub == SET_RENAME_EX_BYPASS) {
        out[0] = {ReportCategory::FILE_RENAMED, KeyTail::AFTER_PATH};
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

template <class T>
void put(std::string& key, T v) {
    char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    key.append(raw, sizeof(T));
}

// Key layout: process index (4 bytes), category (1), then for a network
// event the operation, protocol and the raw endpoints (the text with host
// and service names is a function of them), for the others the path's
// length (4) and text, then what KeyTail asks for in raw bytes.
constexpr size_t KEY_HEAD = 5;

void network_key(std::string& key, const ScanContext& ctx, int64_t off, const EventHeader& h) {
    put(key, h.operation);
    put(key, static_cast<int8_t>(
                 event_network_is_tcp(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size)));
    const uint8_t* d = event_details(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    if (d == nullptr || h.details_size < NETWORK_HEAD) {
        put(key, uint8_t{0});
        return;
    }
    put(key, uint8_t{1});
    key.append(reinterpret_cast<const char*>(d), 4);  // flags
    key.append(reinterpret_cast<const char*>(d + 8), NETWORK_HEAD - 8);  // addresses and ports
}

uint64_t network_length(const ScanContext& ctx, int64_t off, const EventHeader& h) {
    if (h.operation != NETWORK_SEND && h.operation != NETWORK_RECEIVE) return 0;
    const uint8_t* d = event_details(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    return d != nullptr && h.details_size >= 8 ? rd_u32(d + 4) : 0;
}

void path_key(std::string& key, std::string& path, const Hit& hit, const ScanContext& ctx, int64_t off,
              const EventHeader& h) {
    extract_path_to(path, ctx.buf, ctx.buf_len, off, h.event_class, h.operation, h.stacktrace_depth, h.details_size,
                    ctx.pvoid_size);
    put(key, static_cast<uint32_t>(path.size()));
    key += path;
    if (hit.tail == KeyTail::NONE) return;
    const uint8_t* d = event_details(ctx.buf, ctx.buf_len, off, h.stacktrace_depth, h.details_size, ctx.pvoid_size);
    if (d == nullptr) return;
    int64_t from = 0;
    if (hit.tail == KeyTail::AFTER_PATH) {
        from = fs_after_path(d, h.details_size, ctx.pvoid_size == 8 ? 8 : 4);
        if (from < 0) return;
    }
    key.append(reinterpret_cast<const char*>(d + from), static_cast<size_t>(h.details_size - from));
}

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

using TallyMap = std::unordered_map<std::string, Tally>;

struct State {
    TallyMap map;
    std::string key;
    std::string path;
    int64_t damaged = 0;
};

void visit(State& st, const ScanContext& ctx, int64_t index, int64_t off, const EventHeader& h) {
    Hit hits[2];
    const int n = classify(ctx, off, h, hits);
    for (int k = 0; k < n; ++k) {
        std::string& key = st.key;
        key.clear();
        put(key, h.process_index);
        put(key, static_cast<uint8_t>(hits[k].category));
        uint64_t length = 0;
        if (hits[k].category == ReportCategory::NETWORK) {
            network_key(key, ctx, off, h);
            length = network_length(ctx, off, h);
        } else {
            path_key(key, st.path, hits[k], ctx, off, h);
        }
        auto it = st.map.find(key);
        if (it == st.map.end()) it = st.map.emplace(key, Tally{}).first;
        Tally& t = it->second;
        ++t.count;
        t.bytes += length;
        t.first_time = std::min(t.first_time, h.filetime);
        t.last_time = std::max(t.last_time, h.filetime);
        t.first_index = std::min(t.first_index, index);
        t.last_index = std::max(t.last_index, index);
    }
}

// The selected events on the scan's threads, each with its own state;
// the same walk as the summaries', counting the events it cannot read.
constexpr int64_t PREFETCH_AHEAD = 8;

std::vector<State> scan(const ScanContext& ctx, int64_t event_count, EventSelection sel, int num_threads) {
    if (sel.indices != nullptr) {
        for (const int64_t i : *sel.indices) {
            if (i < 0 || i >= event_count)
                throw std::out_of_range("event index " + std::to_string(i) + " out of range [0, " +
                                        std::to_string(event_count) + ")");
        }
    }
    const int64_t n = sel.indices != nullptr ? static_cast<int64_t>(sel.indices->size()) : event_count;
    const int threads = compute_thread_count(n, num_threads);
    std::vector<WorkerResult> chunks(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        chunks[static_cast<size_t>(t)].lo = n * t / threads;
        chunks[static_cast<size_t>(t)].hi = n * (t + 1) / threads;
    }
    std::vector<State> states(chunks.size());
    run_chunks(chunks, [&](WorkerResult& wr) {
        State& st = states[static_cast<size_t>(&wr - chunks.data())];
        for (int64_t k = wr.lo; k < wr.hi; ++k) {
            if ((k - wr.lo) % pml_cancel::POLL_INTERVAL == 0) pml_cancel::poll(ctx.cancel);
            const int64_t index = sel.indices != nullptr ? (*sel.indices)[static_cast<size_t>(k)] : k;
            if (k + PREFETCH_AHEAD < wr.hi) {
                const int64_t ahead = sel.indices != nullptr
                                          ? (*sel.indices)[static_cast<size_t>(k + PREFETCH_AHEAD)]
                                          : k + PREFETCH_AHEAD;
                const int64_t ahead_off = ctx.offsets[ahead];
                if (event_header_fits(ctx.buf_len, ahead_off)) __builtin_prefetch(ctx.buf + ahead_off);
            }
            const int64_t off = ctx.offsets[index];
            if (!event_header_fits(ctx.buf_len, off)) {
                ++st.damaged;
                continue;
            }
            visit(st, ctx, index, off, read_event_header(ctx.buf + off));
        }
    });
    return states;
}

uint32_t key_process_index(const std::string& key) {
    uint32_t v = 0;
    std::memcpy(&v, key.data(), sizeof v);
    return v;
}

std::string key_path(const std::string& key) {
    uint32_t length = 0;
    std::memcpy(&length, key.data() + KEY_HEAD, sizeof length);
    return key.substr(KEY_HEAD + sizeof length, length);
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

Report build_report(const QuarvexReader& reader, EventSelection selection, int tz_offset_seconds, int num_threads) {
    return reader.with_open_log(tz_offset_seconds, [&](const ScanContext& ctx) {
        std::vector<State> states = scan(ctx, reader.event_count(), selection, num_threads);
        Report report;
        TallyMap merged = std::move(states.front().map);
        report.damaged = states.front().damaged;
        for (size_t t = 1; t < states.size(); ++t) {
            report.damaged += states[t].damaged;
            for (auto& [key, tally] : states[t].map) {
                auto [it, inserted] = merged.try_emplace(key, tally);
                if (!inserted) it->second.add(tally);
            }
        }

        report.items.reserve(merged.size());
        // Texts that only the batch reader makes (endpoints with names, the
        // details) are read for one event per item: the last value set, the
        // first of anything else.
        std::vector<int64_t> detail_reps, network_reps;
        std::vector<size_t> detail_items, network_items;
        for (const auto& [key, tally] : merged) {
            ReportItem item;
            item.process_index = key_process_index(key);
            item.category = static_cast<ReportCategory>(static_cast<uint8_t>(key[4]));
            item.count = tally.count;
            item.bytes = tally.bytes;
            item.first_time = tally.first_time;
            item.last_time = tally.last_time;
            item.first_index = tally.first_index;
            switch (item.category) {
                case ReportCategory::NETWORK:
                    network_reps.push_back(tally.first_index);
                    network_items.push_back(report.items.size());
                    break;
                case ReportCategory::REGISTRY_SET:
                    detail_reps.push_back(tally.last_index);
                    detail_items.push_back(report.items.size());
                    item.path = key_path(key);
                    break;
                case ReportCategory::FILE_RENAMED:
                case ReportCategory::STARTED:
                    detail_reps.push_back(tally.first_index);
                    detail_items.push_back(report.items.size());
                    item.path = key_path(key);
                    break;
                default: item.path = key_path(key); break;
            }
            report.items.push_back(std::move(item));
        }
        if (!detail_reps.empty()) {
            std::vector<EventOutput> rows = reader.read_events_batch(detail_reps, {"detail"}, tz_offset_seconds);
            for (size_t r = 0; r < rows.size(); ++r) {
                if (auto* text = std::get_if<std::string>(&rows[r][1].second))
                    report.items[detail_items[r]].detail = std::move(*text);
            }
        }
        if (!network_reps.empty()) {
            std::vector<EventOutput> rows =
                reader.read_events_batch(network_reps, {"operation", "path"}, tz_offset_seconds);
            for (size_t r = 0; r < rows.size(); ++r) {
                ReportItem& item = report.items[network_items[r]];
                if (auto* op = std::get_if<std::string>(&rows[r][1].second)) item.operation = std::move(*op);
                if (auto* path = std::get_if<std::string>(&rows[r][2].second)) item.path = std::move(*path);
            }
        }
        std::sort(report.items.begin(), report.items.end(), [](const ReportItem& a, const ReportItem& b) {
            if (a.process_index != b.process_index) return a.process_index < b.process_index;
            if (a.category != b.category) return a.category < b.category;
            if (a.first_time != b.first_time) return a.first_time < b.first_time;
            if (a.first_index != b.first_index) return a.first_index < b.first_index;
            return a.path < b.path;
        });
        return report;
    });
}

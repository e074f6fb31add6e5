// Decoded records of a PML log and the layout of one event record.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pml_utils.h"

// ---------------------------------------------------------------------------
// Header, process and module records
// ---------------------------------------------------------------------------

struct PmlHeader {
    static constexpr int64_t SIZE = 936;

    uint32_t version = 0;
    bool is_64bit = false;
    std::string computer_name;
    std::string system_root;
    uint32_t number_of_events = 0;
    uint64_t events_offset = 0;
    uint64_t events_offsets_array_offset = 0;
    uint64_t process_table_offset = 0;
    uint64_t strings_table_offset = 0;
    uint64_t icon_table_offset = 0;
    uint32_t windows_major_number = 0;
    uint32_t windows_minor_number = 0;
    uint32_t windows_build_number = 0;
    uint32_t windows_build_number_after_decimal = 0;
    std::string service_pack_name;
    uint32_t number_of_logical_processors = 0;
    uint64_t ram_memory_size = 0;
    uint64_t header_size = 0;
    uint64_t hosts_and_ports_tables_offset = 0;
};

struct PmlModuleInfo {
    uint64_t base_address = 0;
    uint32_t size = 0;
    std::string path;
    std::string version;
    std::string company;
    std::string description;
    uint32_t timestamp = 0;
};

struct PmlProcessInfo {
    uint32_t process_index = 0;
    uint32_t process_id = 0;
    uint32_t parent_process_id = 0;
    uint32_t parent_process_index = 0;
    uint64_t authentication_id = 0;
    uint32_t session_number = 0;
    uint64_t start_time = 0;
    uint64_t end_time = 0;
    uint32_t is_virtualized = 0;
    bool is_64bit = false;
    std::string integrity;
    std::string user;
    std::string process_name;
    std::string image_path;
    std::string command_line;
    std::string company;
    std::string version;
    std::string description;
    std::vector<PmlModuleInfo> modules;
};

using ProcessTable = std::unordered_map<uint32_t, PmlProcessInfo>;
using HostnameTable = std::unordered_map<std::string, std::string>;  // 16 raw address bytes -> name
using PortTable = std::unordered_map<uint32_t, std::string>;         // port*2 + is_tcp -> name
using Lut = std::unordered_map<uint32_t, std::string>;

// Read-only view through which event bytes are interpreted by the batch
// reader and the filter workers.
namespace pml_cancel {
class Flag;
}

struct ScanContext {
    const uint8_t* buf = nullptr;
    int64_t buf_len = 0;
    const int64_t* offsets = nullptr;
    int64_t event_count = 0;  // entries of offsets
    const uint8_t* proc_mask = nullptr;  // masks live inside the compiled rules
    int64_t proc_mask_len = 0;
    const Lut* op_lut = nullptr;
    const Lut* sub_op_lut = nullptr;
    const Lut* err_lut = nullptr;
    const Lut* category_lut = nullptr;
    int pvoid_size = 4;
    int tz_offset_seconds = 0;
    // The running call's cancellation flag (pml_cancel.h), null when the
    // call cannot be cancelled; loops over many events poll it.
    const pml_cancel::Flag* cancel = nullptr;
};

// ---------------------------------------------------------------------------
// Event record layout
// ---------------------------------------------------------------------------

constexpr int EVT_PROCESS_INDEX = 0;
constexpr int EVT_THREAD_ID = 4;
constexpr int EVT_EVENT_CLASS = 8;
constexpr int EVT_OPERATION = 12;
constexpr int EVT_DURATION = 20;
constexpr int EVT_DATE_FILETIME = 28;
constexpr int EVT_RESULT = 36;
constexpr int EVT_STACKTRACE_DEPTH = 40;
constexpr int EVT_DETAILS_SIZE = 44;
constexpr int EVT_EXTRA_DETAILS_OFFSET = 48;
constexpr int EVT_HEADER_SIZE = 52;

constexpr uint32_t EC_PROCESS = 1;
constexpr uint32_t EC_REGISTRY = 2;
constexpr uint32_t EC_FILE_SYSTEM = 3;
constexpr uint32_t EC_FS = EC_FILE_SYSTEM;
constexpr uint32_t EC_PROFILING = 4;
constexpr uint32_t EC_NETWORK = 5;

// The unsigned little-endian value of width sz (2, 4 or 8) at byte off of
// the record; any other width yields 0. The caller guarantees the header fits.
uint64_t read_header_field(const uint8_t* evt, int off, int sz);

// Field id -> (offset, size) of the header value a direct comparison reads.
const std::unordered_map<int, std::pair<int, int>>& header_field_spec();

// The bounds rules of an event record, written once. Every consumer (batch
// read, paths, categories, details, filter) locates its bytes through these.

// True when the 52-byte header at off lies inside the file.
inline bool event_header_fits(int64_t buf_len, int64_t off) {
    return off >= 0 && off <= buf_len - EVT_HEADER_SIZE;
}

// The decoded fixed header of one event.
struct EventHeader {
    uint32_t process_index = 0;
    uint32_t tid = 0;
    uint32_t event_class = 0;
    uint16_t operation = 0;
    uint64_t duration = 0;
    uint64_t filetime = 0;
    uint32_t result = 0;
    uint16_t stacktrace_depth = 0;
    uint32_t details_size = 0;
    uint32_t extra_details_offset = 0;
};

// Caller has checked event_header_fits. Inline: every scan reads one per
// event, and the call itself showed in profiles of the cheap ones.
inline EventHeader read_event_header(const uint8_t* rec) {
    EventHeader h;
    h.process_index = rd_u32(rec + EVT_PROCESS_INDEX);
    h.tid = rd_u32(rec + EVT_THREAD_ID);
    h.event_class = rd_u32(rec + EVT_EVENT_CLASS);
    h.operation = rd_u16(rec + EVT_OPERATION);
    h.duration = rd_u64(rec + EVT_DURATION);
    h.filetime = rd_u64(rec + EVT_DATE_FILETIME);
    h.result = rd_u32(rec + EVT_RESULT);
    h.stacktrace_depth = rd_u16(rec + EVT_STACKTRACE_DEPTH);
    h.details_size = rd_u32(rec + EVT_DETAILS_SIZE);
    h.extra_details_offset = rd_u32(rec + EVT_EXTRA_DETAILS_OFFSET);
    return h;
}

// Absolute file offset of the details block.
inline int64_t event_detail_offset(int64_t off, uint16_t stacktrace_depth, int pvoid_size) {
    return off + EVT_HEADER_SIZE + static_cast<int64_t>(stacktrace_depth) * pvoid_size;
}

// The details block when it is non-empty and lies entirely inside the file,
// otherwise null. Inline: path rules ask for it on every event they scan.
inline const uint8_t* event_details(const uint8_t* buf, int64_t buf_len, int64_t off, uint16_t stacktrace_depth,
                                    uint32_t details_size, int pvoid_size) {
    if (details_size == 0 || buf == nullptr) return nullptr;
    const int64_t d = event_detail_offset(off, stacktrace_depth, pvoid_size);
    if (d < 0 || d > buf_len || static_cast<int64_t>(details_size) > buf_len - d) return nullptr;
    return buf + d;
}

// How many stack frames an event has: its depth word, bounded by the whole
// frames that lie inside its record and the file. A damaged depth word can
// claim 65,535 frames on a 52-byte record; believed, one event's stack
// would outgrow the capture many times over, and every read of stacks with
// it. The records of a capture lie one after another, so a record ends
// where the next one begins; the last record, or one followed by a record
// that lies before it, ends with the file.
inline int event_stack_depth(const ScanContext& ctx, int64_t index, int64_t off, uint16_t depth) {
    if (depth == 0) return 0;
    int64_t end = ctx.buf_len;
    if (index >= 0 && index + 1 < ctx.event_count && ctx.offsets != nullptr) {
        const int64_t next = ctx.offsets[index + 1];
        if (next > off && next < end) end = next;
    }
    const int64_t room = end - off - EVT_HEADER_SIZE;
    if (room < ctx.pvoid_size) return 0;
    const int64_t whole = room / ctx.pvoid_size;
    return whole < depth ? static_cast<int>(whole) : depth;
}

// Stack frame s (0-based), or 0 when its bytes would run past the file.
uint64_t event_stack_frame(const uint8_t* buf, int64_t buf_len, int64_t off, int s, int pvoid_size);

struct ExtraDetails {
    const uint8_t* data = nullptr;  // null when there is no usable block
    int32_t size = 0;
    int64_t remaining = -1;  // bytes in the file after the size word, -1 when unusable
};

ExtraDetails event_extra_details(const uint8_t* buf, int64_t buf_len, int64_t off,
                                 uint32_t extra_details_offset);

// First detail byte of a file-system event (its sub-operation), or -1.
int event_sub_operation(const uint8_t* buf, int64_t buf_len, int64_t off,
                        uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size);

// Network protocol of a network event: 1 TCP, 0 UDP, -1 when the flags word
// cannot be read.
int event_network_is_tcp(const uint8_t* buf, int64_t buf_len, int64_t off,
                         uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size);

/*
 * Reads fixed header fields of an event record and finds its stack frames, extra-details block,
 * sub-operation byte and network flags. Each locator builds an absolute offset from the record
 * offset `off` and checks it against buf_len before loading. A location that would leave the
 * buffer gives 0, -1 or an empty ExtraDetails instead of a read.
 */
#include "pml_types.h"

#include "pml_preprocess.h"
#include "pml_utils.h"

uint64_t read_header_field(const uint8_t* evt, int off, int sz) {
    switch (sz) {
        case 2: return rd_u16(evt + off);
        case 4: return rd_u32(evt + off);
        case 8: return rd_u64(evt + off);
        default: return 0;
    }
}

const std::unordered_map<int, std::pair<int, int>>& header_field_spec() {
    struct Row {
        int field_id;
        int offset;
        int size;
    };
    static constexpr Row ROWS[] = {
        {pml_pre::FID_TID, EVT_THREAD_ID, 4},
        {pml_pre::FID_EVENT_CLASS, EVT_EVENT_CLASS, 4},
        {pml_pre::FID_OPERATION_EXACT, EVT_OPERATION, 2},
        {pml_pre::FID_DURATION, EVT_DURATION, 8},
        {pml_pre::FID_TIMESTAMP, EVT_DATE_FILETIME, 8},
        {pml_pre::FID_RESULT_EXACT, EVT_RESULT, 4},
    };
    // Built once on first call as a function-local static, so every caller shares one map keyed by
    // field id. A duplicate id in ROWS would keep only the first row.
    static const std::unordered_map<int, std::pair<int, int>> spec = [] {
        std::unordered_map<int, std::pair<int, int>> m;
        for (const auto& row : ROWS) m.emplace(row.field_id, std::make_pair(row.offset, row.size));
        return m;
    }();
    return spec;
}

uint64_t event_stack_frame(const uint8_t* buf, int64_t buf_len, int64_t off, int s, int pvoid_size) {
    // Frame s starts after the 52-byte header, one pointer per frame. For example off 1000, s 3
    // and pvoid_size 8 give p 1076, and the check needs 1076 + 8 <= buf_len.
    const int64_t p = off + EVT_HEADER_SIZE + static_cast<int64_t>(s) * pvoid_size;
    if (buf == nullptr || p < 0 || p > buf_len - pvoid_size) return 0;
    return pvoid_size == 8 ? rd_u64(buf + p) : rd_u32(buf + p);
}

ExtraDetails event_extra_details(const uint8_t* buf, int64_t buf_len, int64_t off,
                                 uint32_t extra_details_offset) {
    ExtraDetails e;
    if (extra_details_offset == 0 || buf == nullptr) return e;
    const int64_t x = off + static_cast<int64_t>(extra_details_offset);
    if (x < 0 || x > buf_len - 2) return e;
    const uint16_t n = rd_u16(buf + x);
    // The size word n must be non-zero and fit in the bytes after it. remaining counts every byte
    // to the end of the file, not just n.
    if (n == 0 || n > buf_len - x - 2) return e;
    e.data = buf + x + 2;
    e.size = n;
    e.remaining = buf_len - x - 2;
    return e;
}

int event_sub_operation(const uint8_t* buf, int64_t buf_len, int64_t off,
                        uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size) {
    if (details_size == 0 || buf == nullptr) return -1;
    const int64_t d = event_detail_offset(off, stacktrace_depth, pvoid_size);
    // Only one byte is read, so d < buf_len is enough. details_size is only tested for zero, not
    // against the file.
    if (d < 0 || d >= buf_len) return -1;
    return buf[d];
}

int event_network_is_tcp(const uint8_t* buf, int64_t buf_len, int64_t off,
                         uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size) {
    if (details_size < 2 || buf == nullptr) return -1;
    const int64_t d = event_detail_offset(off, stacktrace_depth, pvoid_size);
    if (d < 0 || d > buf_len - 2) return -1;
    // Bit value 4 of the first 16-bit details word selects TCP.
    return (rd_u16(buf + d) & 4) != 0 ? 1 : 0;
}

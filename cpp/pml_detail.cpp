/*
 * Decodes the detail block of one event in the mapped file into a flat object. It finds the detail
 * and extra-detail bytes, then picks the decoder for the event class from a small table. Every
 * entry point that opens a JsonBuilder reaches finish or build on each return, so a JSON result is
 * always a closed object, "{}" at least. render_detail_member and detail_member_number first try a
 * file-system read/write shortcut that yields one offset or length without decoding the whole
 * detail; render_detail_member otherwise decodes everything but filters it through only_key.
 */
#include "pml_detail.h"

#include <algorithm>
#include <limits>

#include "pml_detail_filesystem.h"
#include "pml_types.h"

namespace {

// Everything a decoder may need about one event's details.
struct DetailArgs {
    // Points into the mapped file; it is non-null whenever a decoder runs, because decode returns
    // early on null.
    const uint8_t* detail;
    // details_size after clamp_i32, so a huge unsigned size cannot turn into a negative int32.
    int32_t detail_size;
    uint16_t operation;
    uint32_t tid;
    int pvoid_size;
    int tz_offset_seconds;
    // Found through the header's extra-details offset; the registry decoder gets its remaining
    // count clamped the same way.
    ExtraDetails extra;
};

using Decoder = void (*)(JsonBuilder& jb, const DetailArgs& a);

// Pairs an event class with an adapter that unpacks DetailArgs into that decoder's own parameter
// list.
struct DecoderRow {
    uint32_t event_class;
    Decoder decode;
};

// Keeps v within [-1, INT32_MAX]: a details_size of 4294967295 becomes 2147483647, and anything
// below -1 becomes -1.
int32_t clamp_i32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, -1, std::numeric_limits<int32_t>::max()));
}

// One row per event class that has a decoder; a class without a row has no
// members. Each row adapts DetailArgs to its decoder.
constexpr DecoderRow DECODERS[] = {
    {EC_PROCESS, [](JsonBuilder& jb, const DetailArgs& a) { process_detail(jb, a.detail, a.detail_size, a.operation, a.tid, a.pvoid_size); }},
    {EC_REGISTRY, [](JsonBuilder& jb, const DetailArgs& a) { registry_detail(jb, a.detail, a.detail_size, a.operation, a.extra.data, a.extra.size, clamp_i32(a.extra.remaining)); }},
    {EC_FILE_SYSTEM, [](JsonBuilder& jb, const DetailArgs& a) { filesystem_detail(jb, a.detail, a.detail_size, a.operation, a.extra.data, a.extra.size, a.pvoid_size, a.tz_offset_seconds); }},
    {EC_PROFILING, [](JsonBuilder& jb, const DetailArgs& a) { profiling_detail(jb, a.detail, a.detail_size); }},
    {EC_NETWORK, [](JsonBuilder& jb, const DetailArgs& a) { network_detail(jb, a.detail, a.detail_size, a.operation); }},
};

// Writes nothing when the details do not fit or the class has no row, which leaves "{}" in JSON or
// nothing in text.
void decode(JsonBuilder& jb, const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
            uint16_t operation, uint32_t tid, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size,
            int tz_offset_seconds) {
    const uint8_t* detail = event_details(buf, buf_len, event_offset, stacktrace_depth, details_size, pvoid_size);
    if (detail == nullptr) return;
    // Details that fit imply a header that fits, so the extra offset is readable.
    const auto extra_off = static_cast<uint32_t>(read_header_field(buf + event_offset, EVT_EXTRA_DETAILS_OFFSET, 4));
    // Aggregate initialisation in the order of DetailArgs' fields; reordering the struct would
    // need this list reordered too.
    const DetailArgs args{detail,     clamp_i32(details_size), operation,
                          tid,        pvoid_size,             tz_offset_seconds,
                          event_extra_details(buf, buf_len, event_offset, extra_off)};
    // The first row whose class matches decodes, then the loop stops; classes are unique in the
    // table.
    for (const auto& row : DECODERS) {
        if (row.event_class == event_class) {
            row.decode(jb, args);
            return;
        }
    }
}

}  // namespace

// Uses the builder's own buffer; build closes the object and moves the text out.
std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t event_class, uint16_t operation, uint32_t tid,
                                uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size,
                                int tz_offset_seconds) {
    JsonBuilder jb;
    decode(jb, buf, buf_len, event_offset, event_class, operation, tid, stacktrace_depth, details_size, pvoid_size,
           tz_offset_seconds);
    return jb.build();
}

// Appends to out without clearing it; in text style finish writes no brace.
void render_detail(std::string& out, DetailStyle style, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                   uint32_t event_class, uint16_t operation, uint32_t tid, uint16_t stacktrace_depth,
                   uint32_t details_size, int pvoid_size, int tz_offset_seconds) {
    JsonBuilder jb(out, style);
    decode(jb, buf, buf_len, event_offset, event_class, operation, tid, stacktrace_depth, details_size, pvoid_size,
           tz_offset_seconds);
    jb.finish();
}

// The key must be lower case, because only_key and the shortcut compare against lower-case text.
void render_detail_member(std::string& out, DetailStyle style, std::string_view key, const uint8_t* buf,
                          int64_t buf_len, int64_t event_offset, uint32_t event_class, uint16_t operation,
                          uint32_t tid, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size,
                          int tz_offset_seconds) {
    JsonBuilder jb(out, style);
    // Other classes fall straight through to the filtered full decode.
    if (event_class == EC_FILE_SYSTEM) {
        // Reads and writes, most of a capture, have their members written
        // directly, without the rest of the frame.
        const uint8_t* detail =
            event_details(buf, buf_len, event_offset, stacktrace_depth, details_size, pvoid_size);
        // finish still runs so JSON output stays a balanced "{}".
        if (detail == nullptr) {
            jb.finish();
            return;
        }
        const auto extra_off = static_cast<uint32_t>(read_header_field(buf + event_offset, EVT_EXTRA_DETAILS_OFFSET, 4));
        const ExtraDetails extra = event_extra_details(buf, buf_len, event_offset, extra_off);
        // False when the key is neither offset nor length, or when the operation is not a plain
        // read/write; decoding then continues below.
        if (fs_read_write_member(jb, key, detail, clamp_i32(details_size), operation, extra.data, extra.size,
                                 pvoid_size)) {
            jb.finish();
            return;
        }
    }
    // member drops every other key, and count rises only for kept members, so no stray separator
    // appears.
    jb.only_key = key;
    decode(jb, buf, buf_len, event_offset, event_class, operation, tid, stacktrace_depth, details_size, pvoid_size,
           tz_offset_seconds);
    jb.finish();
}

// value is changed only when the result is true; every class other than file system gives false.
bool detail_member_number(std::string_view key, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                          uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size,
                          int pvoid_size, int64_t& value) {
    if (event_class != EC_FILE_SYSTEM) return false;
    const uint8_t* detail = event_details(buf, buf_len, event_offset, stacktrace_depth, details_size, pvoid_size);
    if (detail == nullptr) return false;
    const auto extra_off = static_cast<uint32_t>(read_header_field(buf + event_offset, EVT_EXTRA_DETAILS_OFFSET, 4));
    const ExtraDetails extra = event_extra_details(buf, buf_len, event_offset, extra_off);
    return fs_read_write_number(key, detail, clamp_i32(details_size), operation, extra.data, extra.size, pvoid_size,
                                value);
}

// Produces the same member text that render_detail_member gives for a number that
// detail_member_number returned.
void render_detail_number(std::string& out, DetailStyle style, std::string_view key, int64_t value) {
    JsonBuilder jb(out, style);
    fs_read_write_write_number(jb, key, value);
    jb.finish();
}

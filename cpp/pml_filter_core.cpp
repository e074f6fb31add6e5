#include "pml_filter_core.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "pml_cancel.h"
#include "pml_consts.h"
#include "pml_detail.h"
#include "pml_detail_common.h"
#include "pml_detail_profile.h"
#include "pml_text_search.h"
#include "pml_utils.h"

// ===========================================================================
// Paths
// ===========================================================================

namespace {

struct OperationSkip {
    uint16_t operation;
    uint8_t skip;
};

// Registry operations whose detail block carries fixed bytes between the
// path info word and the key path. Codes not listed carry none.
constexpr OperationSkip REGISTRY_SKIP[] = {
    {0, 6},    // RegOpenKey
    {1, 6},    // RegCreateKey
    {3, 10},   // RegQueryKey
    {4, 14},   // RegSetValue
    {5, 10},   // RegQueryValue
    {6, 14},   // RegEnumValue
    {7, 14},   // RegEnumKey
    {8, 14},   // RegSetInfoKey
    {12, 2},   // RegLoadKey
    {14, 2},   // RegRenameKey
    {18, 6},   // Unknown1
    {19, 6},   // RegRestorekey
    {20, 6},   // Unknown3
};

constexpr int NET_HEAD_SIZE = 44;
constexpr int NET_SRC_ADDR = 8;
constexpr int NET_DST_ADDR = 24;
constexpr int NET_SRC_PORT = 40;
constexpr int NET_DST_PORT = 42;
constexpr int NET_ADDR_SIZE = 16;

PmlStringInfo string_info_at(const uint8_t* d, int64_t pos) { return PmlStringInfo::of(rd_u16(d + pos)); }

// The string whose info word is at info_pos and whose characters start at
// chars_pos; the caller has checked that the info word lies in the block.
std::string string_at(const uint8_t* d, int64_t size, int64_t info_pos, int64_t chars_pos) {
    const PmlStringInfo info = string_info_at(d, info_pos);
    return read_pml_string(d, chars_pos, size, info.ascii, info.count);
}

void string_at_to(std::string& out, const uint8_t* d, int64_t size, int64_t info_pos, int64_t chars_pos) {
    const PmlStringInfo info = string_info_at(d, info_pos);
    read_pml_string_to(out, d, chars_pos, size, info.ascii, info.count);
}

// Where the path of a file-system detail block lies; empty when the block is
// too short to hold the path's info word and its two following bytes.
struct FsPathSpan {
    PmlStringInfo info;
    int64_t info_pos;
    int64_t chars_pos;
    int64_t end() const { return chars_pos + info.bytes(); }  // first byte after the characters
};

std::optional<FsPathSpan> fs_path_span(const uint8_t* d, int64_t size, int pvoid_size) {
    const int64_t info_pos = 5 * static_cast<int64_t>(pvoid_size) + 24;
    if (size < info_pos + 4) return std::nullopt;
    return FsPathSpan{string_info_at(d, info_pos), info_pos, info_pos + 4};
}

constexpr uint16_t FS_QUERY_DIRECTORY_SUB_OP = 1;

// What an event's path is made of, found from its class, operation and
// detail block alone. Both the path writer and the path rules start here, so
// that a rule searching the characters in place and the text the reader
// shows never disagree on where a path lies.
enum class PathKind {
    NONE,             // no path: the empty text
    STRING,           // one PML string
    DIRECTORY_QUERY,  // a PML string, joined with the search pattern after it
    ENDPOINTS,        // the numeric network endpoints
};

struct PathSource {
    PathKind kind = PathKind::NONE;
    int64_t info_pos = 0;   // STRING, DIRECTORY_QUERY: the string's info word,
    int64_t chars_pos = 0;  // checked to lie in the block, and its characters
};

PathSource path_source(const uint8_t* d, int64_t size, uint32_t event_class, uint16_t operation, int pvoid_size) {
    switch (event_class) {
        case EC_PROCESS:
            if (operation == 0 || operation == 1) {  // Process Defined, Process Create
                if (size >= 52) return {PathKind::STRING, 46, 52 + d[44] + d[45]};
            } else if (operation == 5) {  // Load Image
                if (size >= pvoid_size + 8) return {PathKind::STRING, pvoid_size + 4, pvoid_size + 8};
            }
            return {};
        case EC_REGISTRY:
            if (size >= 2) return {PathKind::STRING, 0, 2 + registry_skip_bytes(operation)};
            return {};
        case EC_FILE_SYSTEM: {
            const auto span = fs_path_span(d, size, pvoid_size);
            if (!span) return {};
            const bool query = operation == FS_DirectoryControl && d[0] == FS_QUERY_DIRECTORY_SUB_OP;
            return {query ? PathKind::DIRECTORY_QUERY : PathKind::STRING, span->info_pos, span->chars_pos};
        }
        case EC_NETWORK: return {PathKind::ENDPOINTS};
        default: return {};
    }
}

// A directory query names its search pattern right after the directory: the
// path then reads as the directory (already in out) joined with the pattern.
void append_query_pattern(std::string& out, const uint8_t* d, int64_t size, const PathSource& src) {
    if (out.empty()) return;
    const int64_t pattern_info = src.chars_pos + string_info_at(d, src.info_pos).bytes();
    if (pattern_info + 2 > size) return;
    const std::string pattern = string_at(d, size, pattern_info, pattern_info + 2);
    if (pattern.empty()) return;
    if (out.back() != '\\') out += '\\';
    out += pattern;
}

void append_address(std::string& out, const uint8_t* raw, bool is_ipv4) {
    char text[40];
    out.append(text, is_ipv4 ? write_ipv4(text, raw) : write_ipv6(text, raw));
}

const std::string* find_host(const HostnameTable* table, const uint8_t* raw) {
    if (table == nullptr || table->empty()) return nullptr;
    const auto it = table->find(std::string(reinterpret_cast<const char*>(raw), NET_ADDR_SIZE));
    return it == table->end() ? nullptr : &it->second;
}

const std::string* find_port(const PortTable* table, uint16_t port, bool tcp) {
    if (table == nullptr || table->empty()) return nullptr;
    const auto it = table->find(port * 2u + (tcp ? 1u : 0u));
    return it == table->end() ? nullptr : &it->second;
}

// One side of an endpoint pair: "host:port", each part by name when the
// tables name it, else numeric; appended, without a string of its own.
void append_endpoint(std::string& out, const uint8_t* d, int addr_pos, int port_pos, uint16_t flags,
                     uint16_t ipv4_bit, const HostnameTable* hosts, const PortTable* ports) {
    const uint8_t* raw = d + addr_pos;
    const uint16_t port = rd_u16(d + port_pos);
    if (const std::string* host = find_host(hosts, raw)) out.append(*host);
    else append_address(out, raw, (flags & ipv4_bit) != 0);
    out.push_back(':');
    if (const std::string* service = find_port(ports, port, (flags & 4) != 0)) {
        out.append(*service);
    } else {
        char digits[8];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, port).ptr);
    }
}

std::string endpoint_pair(const uint8_t* d, int64_t size, const HostnameTable* hosts, const PortTable* ports) {
    std::string out;
    append_network_path(out, d, size, hosts, ports);
    return out;
}

}  // namespace

namespace {

// REGISTRY_SKIP by operation code, for a lookup per event.
constexpr auto REGISTRY_SKIP_BY_OP = [] {
    std::array<uint8_t, 32> table{};
    for (const auto& row : REGISTRY_SKIP) table[row.operation] = row.skip;
    return table;
}();

}  // namespace

int registry_skip_bytes(uint16_t operation) {
    return operation < REGISTRY_SKIP_BY_OP.size() ? REGISTRY_SKIP_BY_OP[operation] : 0;
}

void append_network_path(std::string& out, const uint8_t* d, int64_t size, const HostnameTable* hosts,
                         const PortTable* ports) {
    if (d == nullptr || size < NET_HEAD_SIZE) return;
    const uint16_t flags = rd_u16(d);
    append_endpoint(out, d, NET_SRC_ADDR, NET_SRC_PORT, flags, 1, hosts, ports);
    out.append(" -> ");
    append_endpoint(out, d, NET_DST_ADDR, NET_DST_PORT, flags, 2, hosts, ports);
}

// Written by hand rather than by snprintf: two addresses per network event
// and the formatter's machinery cost more than the rest of the path.
size_t write_ipv4(char* out, const uint8_t* raw) {
    char* p = out;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) *p++ = '.';
        const unsigned v = raw[i];
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
    }
    return static_cast<size_t>(p - out);
}

size_t write_ipv6(char* out, const uint8_t* raw) {
    static constexpr char HEX[] = "0123456789abcdef";
    char* p = out;
    for (int i = 0; i < 16; ++i) {
        if (i > 0 && i % 2 == 0) *p++ = ':';
        *p++ = HEX[raw[i] >> 4];
        *p++ = HEX[raw[i] & 0xF];
    }
    return static_cast<size_t>(p - out);
}

std::string format_ipv4(const uint8_t* raw) {
    char out[16];
    return std::string(out, write_ipv4(out, raw));
}

std::string format_ipv6(const uint8_t* raw) {
    char out[40];
    return std::string(out, write_ipv6(out, raw));
}

std::string extract_network_path(const uint8_t* detail, int64_t detail_size) {
    return endpoint_pair(detail, detail_size, nullptr, nullptr);
}

std::string extract_network_path_resolved(const uint8_t* detail, int64_t detail_size,
                                          const HostnameTable* hostname_lut, const PortTable* port_lut) {
    return endpoint_pair(detail, detail_size, hostname_lut, port_lut);
}

std::string extract_path(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                         uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size) {
    std::string out;
    extract_path_to(out, buf, buf_len, event_offset, event_class, operation, stacktrace_depth, details_size,
                    pvoid_size);
    return out;
}

void extract_path_to(std::string& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                     uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size,
                     int pvoid_size) {
    out.clear();
    const uint8_t* d = event_details(buf, buf_len, event_offset, stacktrace_depth, details_size, pvoid_size);
    if (d == nullptr) return;
    const int64_t size = details_size;
    const PathSource src = path_source(d, size, event_class, operation, pvoid_size);
    switch (src.kind) {
        case PathKind::STRING: string_at_to(out, d, size, src.info_pos, src.chars_pos); return;
        case PathKind::DIRECTORY_QUERY:
            string_at_to(out, d, size, src.info_pos, src.chars_pos);
            append_query_pattern(out, d, size, src);
            return;
        case PathKind::ENDPOINTS: out = extract_network_path(d, size); return;
        case PathKind::NONE: return;
    }
}

RawPathSpan event_path_span(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                            uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size) {
    RawPathSpan span;
    const uint8_t* d = event_details(buf, buf_len, event_offset, stacktrace_depth, details_size, pvoid_size);
    if (d == nullptr) return span;
    const int64_t size = details_size;
    const PathSource src = path_source(d, size, event_class, operation, pvoid_size);
    if (src.kind == PathKind::NONE) return span;
    span.kind = src.kind == PathKind::STRING ? RawPathSpan::STRING : RawPathSpan::COMPOSED;
    if (span.kind != RawPathSpan::STRING) return span;
    // The same bounds as read_pml_string_to: a string that does not fit is "".
    const PmlStringInfo info = string_info_at(d, src.info_pos);
    if (info.count <= 0 || src.chars_pos < 0 || src.chars_pos + info.bytes() > size) return span;
    span.chars = d + src.chars_pos;
    span.bytes = info.bytes();
    span.ascii = info.ascii;
    return span;
}

// ===========================================================================
// Operation, result and category names
// ===========================================================================

namespace {

constexpr const char* CAT_TEXT_WRITE = "Write";
constexpr const char* CAT_TEXT_READ_METADATA = "Read Metadata";

const std::string* lut_find(const Lut* lut, uint32_t key) {
    if (lut == nullptr) return nullptr;
    const auto it = lut->find(key);
    return it == lut->end() ? nullptr : &it->second;
}

struct CodeCategory {
    uint32_t code;
    const char* category;
};

// File-system control codes that read or change data or metadata.
constexpr CodeCategory ioctl_cat[] = {
    {0x000900BB, "Read Metadata"},
    {0x000900C0, "Read Metadata"},
    {0x000900EB, "Read Metadata"},
    {0x000900F4, "Read Metadata"},
    {0x00090078, "Read Metadata"},
    {0x000940CF, "Read Metadata"},
    {0x000900A8, "Read"},
    {0x000900A4, "Write Metadata"},
    {0x000900C4, "Write Metadata"},
    {0x000900D7, "Write Metadata"},
    {0x0009C040, "Write Metadata"},
};

const char* ioctl_category(uint32_t code) {
    for (const auto& row : ioctl_cat) {
        if (row.code == code) return row.category;
    }
    return nullptr;
}

// The detail block of one event, as the category rules read it.
struct CategoryInput {
    const uint8_t* d;
    int64_t size;
    int pvoid_size;
    ExtraDetails extra;
};

// The byte right after the path, where a disposition request keeps its flag.
std::optional<int64_t> after_path_pos(const CategoryInput& in) {
    const auto span = fs_path_span(in.d, in.size, in.pvoid_size);
    if (!span) return std::nullopt;
    return span->end();
}

bool delete_requested(const CategoryInput& in) {
    const auto p = after_path_pos(in);
    return p && *p < in.size && in.d[*p] != 0;
}

bool delete_requested_ex(const CategoryInput& in) {
    const auto p = after_path_pos(in);
    return p && *p + 4 <= in.size && (in.d[*p] & 1) != 0;
}

struct SubOpCategory {
    const char* sub_op_name;
    const char* category;
    bool (*applies)(const CategoryInput&);  // null: always
};

// Sub-operations whose category differs from their operation's.
constexpr SubOpCategory SUB_OP_CATEGORIES[] = {
    {"SetDispositionInformationFile", CAT_TEXT_WRITE, delete_requested},
    {"SetDispositionInformationEx", CAT_TEXT_WRITE, delete_requested_ex},
    {"SetRenameInformationFile", CAT_TEXT_WRITE, nullptr},
    {"SetRenameInformationEx", CAT_TEXT_WRITE, nullptr},
    {"SetRenameInformationExBypassAccessCheck", CAT_TEXT_WRITE, nullptr},
    {"SetLinkInformationFile", CAT_TEXT_WRITE, nullptr},
    {"QueryDirectory", CAT_TEXT_READ_METADATA, nullptr},
    {"NotifyChangeDirectory", CAT_TEXT_READ_METADATA, nullptr},
};

constexpr uint16_t REG_OPEN_KEY = 0;
constexpr uint16_t REG_CREATE_KEY = 1;
constexpr uint16_t FS_CREATE_FILE = 20;
constexpr uint16_t FS_FILE_SYSTEM_CONTROL = 33;

// An open or create whose extra data reports that the key was created.
std::string registry_category(const CategoryInput& in, uint16_t operation, std::string result) {
    if ((operation == REG_OPEN_KEY || operation == REG_CREATE_KEY) && in.extra.data != nullptr &&
        in.extra.size >= 8 && rd_u32(in.extra.data + 4) == 1)
        return CAT_TEXT_WRITE;
    return result;
}

// A CreateFile writes when its outcome (extra data) or, failing that, its
// requested disposition (details) is one that replaces or creates the file.
std::string create_file_category(const CategoryInput& in, std::string result) {
    if (in.extra.data != nullptr && in.extra.size >= 4) {
        const uint32_t v = rd_u32(in.extra.data);
        return (v == 0 || v == 2 || v == 3) ? CAT_TEXT_WRITE : result;
    }
    const int64_t pos = in.pvoid_size == 8 ? 27 : 23;
    if (in.size < pos + 1) return result;
    const uint8_t c = in.d[pos];
    return (c == 0 || c == 2 || c == 3 || c == 4 || c == 5) ? CAT_TEXT_WRITE : result;
}

std::string sub_op_category(const ScanContext& ctx, const CategoryInput& in, uint16_t operation,
                            std::string result) {
    const std::string* name = lut_find(ctx.sub_op_lut, lut_key(operation, in.d[0]));
    if (name == nullptr) return result;
    for (const auto& row : SUB_OP_CATEGORIES) {
        if (*name != row.sub_op_name) continue;
        return (row.applies == nullptr || row.applies(in)) ? row.category : result;
    }
    return result;
}

std::string control_code_category(const CategoryInput& in, std::string result) {
    if (in.size < 40) return result;
    const char* cat = ioctl_category(rd_u32(in.d + (in.pvoid_size == 8 ? 32 : 24)));
    return cat ? cat : result;
}

std::string filesystem_category(const ScanContext& ctx, const CategoryInput& in, uint16_t operation,
                                std::string result) {
    if (operation == FS_CREATE_FILE) return create_file_category(in, std::move(result));
    if (operation == FS_FILE_SYSTEM_CONTROL) return control_code_category(in, std::move(result));
    if (in.d[0] != 0 && fs_has_sub_op(operation)) return sub_op_category(ctx, in, operation, std::move(result));
    return result;
}

}  // namespace

std::string resolve_op_name(const ScanContext& ctx, uint32_t event_class, uint16_t operation,
                            const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                            uint16_t stacktrace_depth, uint32_t details_size) {
    const std::string* op_name = lut_find(ctx.op_lut, lut_key(event_class, operation));
    if (op_name == nullptr) {
        char out[32];
        std::snprintf(out, sizeof out, "<Unknown: %u>", static_cast<unsigned>(operation));
        return out;
    }
    std::string name = *op_name;
    if (event_class == EC_FILE_SYSTEM && fs_has_sub_op(operation)) {
        const int sub_op =
            event_sub_operation(buf, buf_len, event_offset, stacktrace_depth, details_size, ctx.pvoid_size);
        if (sub_op > 0) {
            const std::string* sub_name = lut_find(ctx.sub_op_lut, lut_key(operation, static_cast<uint32_t>(sub_op)));
            name = sub_name ? *sub_name : "<Unknown>";
        }
    }
    if (event_class == EC_NETWORK) {
        const int tcp =
            event_network_is_tcp(buf, buf_len, event_offset, stacktrace_depth, details_size, ctx.pvoid_size);
        if (tcp >= 0) name = (tcp == 1 ? "TCP " : "UDP ") + name;
    }
    return name;
}

std::string resolve_result_name(const ScanContext& ctx, uint32_t result_code) {
    static const Lut no_names;
    return result_name(result_code, ctx.err_lut ? *ctx.err_lut : no_names);
}

std::string resolve_category_detailed(const ScanContext& ctx, const uint8_t* buf, int64_t buf_len,
                                      int64_t event_offset, uint32_t event_class, uint16_t operation,
                                      uint16_t stacktrace_depth, uint32_t details_size,
                                      uint32_t extra_details_offset) {
    std::string result = resolve_category(ctx, event_class, operation);
    const uint8_t* d = event_details(buf, buf_len, event_offset, stacktrace_depth, details_size, ctx.pvoid_size);
    if (d == nullptr) return result;
    const CategoryInput in{d, details_size, ctx.pvoid_size,
                           event_extra_details(buf, buf_len, event_offset, extra_details_offset)};
    switch (event_class) {
        case EC_REGISTRY: return registry_category(in, operation, std::move(result));
        case EC_FILE_SYSTEM: return filesystem_category(ctx, in, operation, std::move(result));
        default: return result;
    }
}

// ===========================================================================
// Compiled filters: evaluation and the parallel scan
// ===========================================================================

void set_rule_pattern(TreeRule& rule, const std::string& pattern, const PmlRegex* compiled) {
    if (auto plain = pml_pre::is_plain_substring(pattern)) {
        rule.is_substr = true;
        rule.plain_substr = std::move(*plain);
        rule.folded_substr = ascii_fold(rule.plain_substr);
        rule.ascii_needle = !rule.folded_substr.empty() && std::all_of(rule.folded_substr.begin(), rule.folded_substr.end(),
                                        [](char c) { return c > 0; });  // 1..127: ASCII without NUL
        rule.needle_fits_endpoints = may_occur_in_endpoints(rule.folded_substr);
        return;
    }
    rule.regex = compiled ? *compiled : PmlRegex(pattern);
    rule.has_regex = true;
}

bool rule_text_matches(const TreeRule& rule, const std::string& text) {
    if (rule.is_substr) return contains_folded(text, rule.folded_substr);
    return rule.has_regex && rule.regex.search(text);
}

bool may_occur_in_endpoints(std::string_view folded) {
    return std::all_of(folded.begin(), folded.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || std::string_view(".:->[]% ").find(c) != std::string_view::npos;
    });
}

bool pml_string_contains_ascii(const uint8_t* d, int64_t size, int64_t info_pos, int64_t chars_pos,
                               std::string_view folded_needle) {
    // The same bounds as read_pml_string_to: a string that does not fit reads as "".
    const PmlStringInfo info = string_info_at(d, info_pos);
    if (chars_pos < 0 || info.count <= 0 || chars_pos + info.bytes() > size) return false;
    const uint8_t* chars = d + chars_pos;
    const auto count = static_cast<size_t>(info.count);
    // One byte per character: the text is these bytes without trailing NULs,
    // which a needle without NUL never reaches into.
    if (info.ascii) return contains_folded({reinterpret_cast<const char*>(chars), count}, folded_needle);
    // UTF-16: the text ends at the first NUL unit, where the search stops.
    return find_folded_utf16(chars, count, folded_needle) != std::string_view::npos;
}

namespace {

bool header_rule_matches(const TreeRule& rule, const EventData& ed) {
    if (rule.field_offset == FIELD_OFFSET_EVENT_INDEX) {
        return compare_by_operator(ed.event_index, static_cast<int64_t>(rule.int_value), rule.op_id);
    }
    return compare_by_operator(read_header_field(ed.evt, rule.field_offset, rule.field_size), rule.int_value,
                               rule.op_id);
}

// The cached text of an event, computed on first use.
template <typename Resolve>
const std::string& cached(bool& resolved, std::string& text, Resolve resolve) {
    if (!resolved) {
        text = resolve();
        resolved = true;
    }
    return text;
}

// The detail rendered in place, as JSON or as the shown text (the same
// writer the batch and columnar reads use, so a rule sees what they show).
const std::string& detail_in(bool& resolved, std::string& out, DetailStyle style, const ScanContext& ctx,
                             const EventData& ed) {
    if (!resolved) {
        out.clear();
        render_detail(out, style, ctx.buf, ctx.buf_len, ed.event_offset, ed.event_class, ed.operation, ed.tid,
                      ed.stacktrace_depth, ed.details_size, ctx.pvoid_size, ctx.tz_offset_seconds);
        resolved = true;
    }
    return out;
}

const std::string& event_text(int rule_type, const ScanContext& ctx, const EventData& ed) {
    switch (rule_type) {
        case RT_OP_REGEX:
            return cached(ed.op_name_resolved, ed.op_name, [&] {
                return resolve_op_name(ctx, ed.event_class, ed.operation, ctx.buf, ctx.buf_len, ed.event_offset,
                                       ed.stacktrace_depth, ed.details_size);
            });
        case RT_RESULT_REGEX:
            return cached(ed.result_name_resolved, ed.result_name,
                          [&] { return resolve_result_name(ctx, ed.result_code); });
        case RT_PATH_REGEX:
            // Written in place: the buffer keeps its capacity from event to event.
            if (!ed.path_resolved) {
                extract_path_to(ed.path, ctx.buf, ctx.buf_len, ed.event_offset, ed.event_class, ed.operation,
                                ed.stacktrace_depth, ed.details_size, ctx.pvoid_size);
                ed.path_resolved = true;
            }
            return ed.path;
        case RT_CATEGORY_REGEX:
            return cached(ed.category_resolved, ed.category,
                          [&] { return resolve_category(ctx, ed.event_class, ed.operation); });
        case RT_DETAIL_TEXT_REGEX: return detail_in(ed.detail_text_resolved, ed.detail_text, DetailStyle::Text, ctx, ed);
        default:  // RT_DETAIL_REGEX
            return detail_in(ed.detail_resolved, ed.detail_json, DetailStyle::Json, ctx, ed);
    }
}

// Everything the name of a rule's kind depends on, read with the same bounds
// rules as the name resolvers themselves.
NameMatchKey name_match_key(const TreeRule& rule, const ScanContext& ctx, const EventData& ed) {
    if (rule.type == RT_RESULT_REGEX) return {&rule, 0, ed.result_code, 0};
    if (rule.type == RT_CATEGORY_REGEX) return {&rule, ed.event_class, ed.operation, 0};
    int32_t variant = 0;
    if (ed.event_class == EC_FILE_SYSTEM && fs_has_sub_op(ed.operation)) {
        variant = event_sub_operation(ctx.buf, ctx.buf_len, ed.event_offset, ed.stacktrace_depth, ed.details_size,
                                      ctx.pvoid_size);
    } else if (ed.event_class == EC_NETWORK) {
        variant = event_network_is_tcp(ctx.buf, ctx.buf_len, ed.event_offset, ed.stacktrace_depth, ed.details_size,
                                       ctx.pvoid_size);
    }
    return {&rule, ed.event_class, ed.operation, variant};
}

bool name_rule_matches(const TreeRule& rule, const ScanContext& ctx, const EventData& ed) {
    const NameMatchKey key = name_match_key(rule, ctx, ed);
    if (const bool* known = ed.name_matches.find(key)) return *known;
    const bool hit = rule_text_matches(rule, event_text(rule.type, ctx, ed));
    ed.name_matches.put(key, hit);
    return hit;
}

// A plain ASCII pattern on the path is searched in the path's characters
// where they lie; only a joined directory query, or an endpoint text the
// pattern could occur in, is written out as text first.
bool path_rule_matches(const TreeRule& rule, const ScanContext& ctx, const EventData& ed) {
    if (!rule.ascii_needle) return rule_text_matches(rule, event_text(RT_PATH_REGEX, ctx, ed));
    if (ed.path_resolved) return contains_folded(ed.path, rule.folded_substr);
    const uint8_t* d =
        event_details(ctx.buf, ctx.buf_len, ed.event_offset, ed.stacktrace_depth, ed.details_size, ctx.pvoid_size);
    if (d == nullptr) return false;  // the empty path holds no needle
    const int64_t size = ed.details_size;
    const PathSource src = path_source(d, size, ed.event_class, ed.operation, ctx.pvoid_size);
    switch (src.kind) {
        case PathKind::STRING: return pml_string_contains_ascii(d, size, src.info_pos, src.chars_pos, rule.folded_substr);
        case PathKind::ENDPOINTS:
            if (!rule.needle_fits_endpoints) return false;
            return contains_folded(event_text(RT_PATH_REGEX, ctx, ed), rule.folded_substr);
        case PathKind::DIRECTORY_QUERY: return contains_folded(event_text(RT_PATH_REGEX, ctx, ed), rule.folded_substr);
        case PathKind::NONE: return false;
    }
    return false;
}

// A plain pattern that no detail of the event's operation can hold is
// answered without rendering, and one that can only lie inside one member
// renders that member alone. The plan per (rule, class, operation) is worked
// out once per worker from what the renderer can write.
bool detail_rule_matches(const TreeRule& rule, const ScanContext& ctx, const EventData& ed) {
    const bool text_style = rule.type == RT_DETAIL_TEXT_REGEX;
    if (rule.is_substr && !(text_style ? ed.detail_text_resolved : ed.detail_resolved)) {
        const DetailStyle style = text_style ? DetailStyle::Text : DetailStyle::Json;
        const NameMatchKey key{&rule, ed.event_class, ed.operation, 0};
        const DetailPlanMemo::Plan* plan = ed.detail_plans.find(key);
        DetailPlanMemo::Plan unstored;
        if (plan == nullptr) {
            const DetailPlan p = detail_plan(ed.event_class, ed.operation, style, rule.folded_substr);
            unstored = {p.reach == DetailReach::MAYBE, p.member};
            plan = ed.detail_plans.put(key, unstored);
            if (plan == nullptr) plan = &unstored;
        }
        if (!plan->may_hold) return false;
        if (!plan->member.empty()) {
            int64_t number = 0;
            if (detail_member_number(plan->member, ctx.buf, ctx.buf_len, ed.event_offset, ed.event_class,
                                     ed.operation, ed.stacktrace_depth, ed.details_size, ctx.pvoid_size, number)) {
                // The member's text depends on the number alone.
                const MemberNumberMemo::Key number_key{&rule, plan->member.data(), number};
                if (const bool* known = ed.member_numbers.find(number_key)) return *known;
                ed.detail_member.clear();
                render_detail_number(ed.detail_member, style, plan->member, number);
                const bool hit = contains_folded(ed.detail_member, rule.folded_substr);
                ed.member_numbers.put(number_key, hit);
                return hit;
            }
            ed.detail_member.clear();
            render_detail_member(ed.detail_member, style, plan->member, ctx.buf, ctx.buf_len, ed.event_offset,
                                 ed.event_class, ed.operation, ed.tid, ed.stacktrace_depth, ed.details_size,
                                 ctx.pvoid_size, ctx.tz_offset_seconds);
            return contains_folded(ed.detail_member, rule.folded_substr);
        }
    }
    return rule_text_matches(rule, event_text(rule.type, ctx, ed));
}

inline bool eval_tree_rule(const TreeRule& rule, const ScanContext& ctx, const EventData& ed) {
    switch (rule.type) {
        case RT_HEADER_CMP: return header_rule_matches(rule, ed);
        case RT_PROCESS_MASK: return rule.proc_mask.accepts(ed.proc_idx);
        case RT_OP_REGEX:
        case RT_RESULT_REGEX:
        case RT_CATEGORY_REGEX: return name_rule_matches(rule, ctx, ed);
        case RT_PATH_REGEX: return path_rule_matches(rule, ctx, ed);
        case RT_DETAIL_REGEX:
        case RT_DETAIL_TEXT_REGEX: return detail_rule_matches(rule, ctx, ed);
        default: return true;
    }
}

bool eval_tree(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int node_idx,
               const ScanContext& ctx, const EventData& ed) {
    if (node_idx < 0 || static_cast<size_t>(node_idx) >= nodes.size()) return true;
    const TreeNode& node = nodes[static_cast<size_t>(node_idx)];
    switch (node.type) {
        case NT_AND:
            for (int child : node.children) {
                if (!eval_tree(nodes, rules, child, ctx, ed)) return false;
            }
            return true;
        case NT_OR:
            for (int child : node.children) {
                if (eval_tree(nodes, rules, child, ctx, ed)) return true;
            }
            return false;
        case NT_NOT: return node.children.empty() || !eval_tree(nodes, rules, node.children.front(), ctx, ed);
        case NT_LEAF:
            if (node.rule_idx < 0 || static_cast<size_t>(node.rule_idx) >= rules.size()) return true;
            return eval_tree_rule(rules[static_cast<size_t>(node.rule_idx)], ctx, ed);
        default: return true;
    }
}

// Inline, like the header read: the loads of fields no rule reads go away.
inline void load_event(EventData& ed, int64_t index, int64_t off, const uint8_t* rec) {
    const EventHeader h = read_event_header(rec);
    ed.event_index = index;
    ed.event_offset = off;
    ed.evt = rec;
    ed.proc_idx = h.process_index;
    ed.event_class = h.event_class;
    ed.operation = h.operation;
    ed.result_code = h.result;
    ed.stacktrace_depth = h.stacktrace_depth;
    ed.details_size = h.details_size;
    ed.tid = h.tid;
    ed.op_name_resolved = ed.result_name_resolved = ed.path_resolved = false;
    ed.category_resolved = ed.detail_resolved = ed.detail_text_resolved = false;
}

}  // namespace

namespace {

// Calls accepts(index, offset, header) for every event of [wr.lo, wr.hi)
// whose header lies in the file, and keeps the indices it accepts.
template <typename Accepts>
void scan_events(const ScanContext& ctx, WorkerResult& wr, Accepts accepts) {
    std::vector<int64_t>& results = wr.results;
    // Every index is written, and the count moves on only when the event is
    // accepted: no branch that a mix of matches and misses mispredicts. The
    // vector is kept a block longer than the matches so far, and cut to
    // them at the end.
    size_t count = results.size();
    results.resize(count + static_cast<size_t>(std::clamp<int64_t>(wr.hi - wr.lo, 0, 65536)));
    // Cut to the matches however the scan ends, a cancellation included.
    struct CutToCount {
        std::vector<int64_t>& results;
        const size_t& count;
        ~CutToCount() { results.resize(count); }
    } cut{results, count};
    // Event headers are a few hundred bytes apart: asking for the header a
    // few events ahead hides most of the memory latency on a cold mapping.
    constexpr int64_t PREFETCH_AHEAD = 8;
    // The cancellation flag is polled once per block of events, outside the
    // per-event loop.
    for (int64_t block = wr.lo; block < wr.hi; block += pml_cancel::POLL_INTERVAL) {
        pml_cancel::poll(ctx.cancel);
        const int64_t block_end = std::min<int64_t>(wr.hi, block + pml_cancel::POLL_INTERVAL);
        if (results.size() - count < static_cast<size_t>(pml_cancel::POLL_INTERVAL)) {
            results.resize(std::max(2 * results.size(), count + static_cast<size_t>(pml_cancel::POLL_INTERVAL)));
        }
        int64_t* out = results.data();
        for (int64_t i = block; i < block_end; ++i) {
            if (i + PREFETCH_AHEAD < wr.hi) {
                const int64_t ahead = ctx.offsets[i + PREFETCH_AHEAD];
                if (ahead >= 0 && ahead < ctx.buf_len) __builtin_prefetch(ctx.buf + ahead);
            }
            const int64_t off = ctx.offsets[i];
            if (!event_header_fits(ctx.buf_len, off)) continue;
            out[count] = i;
            count += accepts(i, off, ctx.buf + off) ? 1 : 0;
        }
    }
}

}  // namespace

void worker_tree(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 int root_idx, WorkerResult& wr) {
    // A tree that is one header or process rule reads one header value per
    // event: no event state, no tree walk.
    if (root_idx >= 0 && static_cast<size_t>(root_idx) < nodes.size()) {
        const TreeNode& root = nodes[static_cast<size_t>(root_idx)];
        const int r = root.rule_idx;
        if (root.type == NT_LEAF && r >= 0 && static_cast<size_t>(r) < rules.size()) {
            const TreeRule& rule = rules[static_cast<size_t>(r)];
            if (rule.type == RT_HEADER_CMP && rule.field_offset != FIELD_OFFSET_EVENT_INDEX) {
                // The value's width chosen once, outside the loop.
                const auto compare_as = [&](auto load) {
                    scan_events(ctx, wr, [&](int64_t, int64_t, const uint8_t* rec) {
                        return compare_by_operator<uint64_t>(load(rec + rule.field_offset), rule.int_value,
                                                             rule.op_id);
                    });
                };
                switch (rule.field_size) {
                    case 2: compare_as([](const uint8_t* p) { return rd_u16(p); }); return;
                    case 4: compare_as([](const uint8_t* p) { return rd_u32(p); }); return;
                    case 8: compare_as([](const uint8_t* p) { return rd_u64(p); }); return;
                    default: break;  // read_header_field reads 0 for any other width
                }
                scan_events(ctx, wr, [&](int64_t, int64_t, const uint8_t* rec) {
                    return compare_by_operator<uint64_t>(read_header_field(rec, rule.field_offset, rule.field_size),
                                                         rule.int_value, rule.op_id);
                });
                return;
            }
            if (rule.type == RT_PROCESS_MASK) {
                const ProcessMask& mask = rule.proc_mask;
                if (!mask.sparse && !mask.bytes.empty()) {
                    // The byte per process index, looked up as the raw header says.
                    const uint8_t* bytes = mask.bytes.data();
                    const size_t n = mask.bytes.size();
                    scan_events(ctx, wr, [&](int64_t, int64_t, const uint8_t* rec) {
                        const uint32_t p = rd_u32(rec + EVT_PROCESS_INDEX);
                        return p < n && bytes[p] != 0;
                    });
                    return;
                }
                scan_events(ctx, wr, [&](int64_t, int64_t, const uint8_t* rec) {
                    return mask.accepts(rd_u32(rec + EVT_PROCESS_INDEX));
                });
                return;
            }
            // Any other single rule: asked directly, without the tree walk.
            EventData ed;
            scan_events(ctx, wr, [&](int64_t i, int64_t off, const uint8_t* rec) {
                load_event(ed, i, off, rec);
                return eval_tree_rule(rule, ctx, ed);
            });
            return;
        }
    }
    EventData ed;
    scan_events(ctx, wr, [&](int64_t i, int64_t off, const uint8_t* rec) {
        load_event(ed, i, off, rec);
        return eval_tree(nodes, rules, root_idx, ctx, ed);
    });
}

int compute_thread_count(int64_t range_size, int requested) {
    int64_t n = requested;
    if (n <= 0) n = std::max(1u, std::thread::hardware_concurrency());
    const int64_t by_work = std::max<int64_t>(1, range_size / MIN_EVENTS_PER_THREAD);
    const int64_t count = std::min({n, static_cast<int64_t>(MAX_THREADS), by_work, range_size});
    return static_cast<int>(std::max<int64_t>(1, count));
}

void run_chunks(std::vector<WorkerResult>& chunks, const std::function<void(WorkerResult&)>& work) {
    if (chunks.size() == 1) {
        work(chunks.front());
        return;
    }
    std::vector<std::exception_ptr> errors(chunks.size());
    std::vector<std::thread> threads;
    threads.reserve(chunks.size());
    std::exception_ptr start_error;
    for (size_t t = 0; t < chunks.size(); ++t) {
        try {
            threads.emplace_back([&, t] {
                try {
                    work(chunks[t]);
                } catch (...) {
                    errors[t] = std::current_exception();
                }
            });
        } catch (...) {
            start_error = std::current_exception();
            break;
        }
    }
    for (std::thread& th : threads) th.join();
    if (start_error) std::rethrow_exception(start_error);
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

// ===========================================================================
// Reverse maps of the exact-name shortcut
// ===========================================================================

namespace pml_pre {

namespace {

template <typename Map, typename Value>
void add_unique(Map& map, const std::string& key, const Value& value) {
    auto& values = map[key];
    if (std::find(values.begin(), values.end(), value) == values.end()) {
        values.insert(std::upper_bound(values.begin(), values.end(), value), value);
    }
}

}  // namespace

OpNameMap build_op_name_to_value(const Lut& op_lut) {
    OpNameMap map;
    for (const auto& [key, name] : op_lut) {
        const std::pair<uint32_t, uint32_t> value{key >> 16, key & 0xFFFF};
        const std::string up = to_upper(name);
        add_unique(map, up, value);
        std::string under = up;
        std::replace(under.begin(), under.end(), ' ', '_');
        if (under != up) add_unique(map, under, value);
    }
    return map;
}

ResultNameMap build_result_name_to_code(const Lut& err_lut) {
    ResultNameMap map;
    for (const auto& [code, name] : err_lut) {
        if (!name.empty()) add_unique(map, to_upper(name), code);
    }
    return map;
}

}  // namespace pml_pre

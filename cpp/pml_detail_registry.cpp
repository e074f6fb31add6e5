#include "pml_detail_registry.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "pml_detail.h"
#include "pml_detail_profile.h"
#include "pml_enums.h"
#include "pml_filter_core.h"

namespace {

// Registry operation codes.
constexpr uint16_t REG_OP_OPEN_KEY = 0;
constexpr uint16_t REG_OP_CREATE_KEY = 1;
constexpr uint16_t REG_OP_QUERY_KEY = 3;
constexpr uint16_t REG_OP_SET_VALUE = 4;
constexpr uint16_t REG_OP_QUERY_VALUE = 5;
constexpr uint16_t REG_OP_ENUM_VALUE = 6;
constexpr uint16_t REG_OP_ENUM_KEY = 7;
constexpr uint16_t REG_OP_SET_INFO_KEY = 8;
constexpr uint16_t REG_OP_LOAD_KEY = 12;
constexpr uint16_t REG_OP_RENAME_KEY = 14;

// Value types the decoder treats specially.
constexpr uint32_t REG_TYPE_EXPAND_SZ = 2;
constexpr uint32_t REG_TYPE_BINARY = 3;
constexpr uint32_t REG_TYPE_DWORD = 4;
constexpr uint32_t REG_TYPE_MULTI_SZ = 7;
constexpr uint32_t REG_TYPE_QWORD = 11;

constexpr uint32_t REG_ACCESS_MAXIMUM_ALLOWED = 0x2000000;
constexpr uint32_t REG_VALUE_FULL_INFORMATION = 1;
constexpr uint32_t REG_VALUE_PARTIAL_INFORMATION = 2;

struct RegOpEntry {
    uint16_t operation;
    RegHandler handler;
};

constexpr RegOpEntry REG_HANDLERS[] = {
    {REG_OP_OPEN_KEY, handle_reg_open_create},
    {REG_OP_CREATE_KEY, handle_reg_open_create},
    {REG_OP_QUERY_KEY, handle_reg_query_enum_key},
    {REG_OP_SET_VALUE, handle_reg_set_value},
    {REG_OP_QUERY_VALUE, handle_reg_query_enum_value},
    {REG_OP_ENUM_VALUE, handle_reg_query_enum_value},
    {REG_OP_ENUM_KEY, handle_reg_query_enum_key},
    {REG_OP_SET_INFO_KEY, handle_reg_set_info_key},
    {REG_OP_LOAD_KEY, handle_reg_load_key},
    {REG_OP_RENAME_KEY, handle_reg_rename_key},
};

// Key information records that carry a name: the name starts at name_at, its
// 32-bit byte length lies just before it. RegQueryKey shows only the queried ones.
struct KeyNameRecord {
    uint32_t info_class;
    int32_t name_at;
    bool queried;
};
constexpr KeyNameRecord KEY_NAME_RECORDS[] = {
    {0, 16, true},   // basic
    {1, 24, true},   // node
    {3, 4, false},   // name
};

// Key information records that carry sub-key and value counts; the record is
// used from min_size bytes on, the value count only when its bytes are there.
struct KeyCountRecord {
    uint32_t info_class;
    int32_t min_size;
    int32_t sub_keys_at;
    int32_t values_at;
};
constexpr KeyCountRecord KEY_COUNT_RECORDS[] = {
    {2, 28, 20, 32},  // full
    {4, 20, 12, 20},  // cached
};

// Key information records that are one 32-bit word, shown in hexadecimal.
struct KeyWordRecord {
    uint32_t info_class;
    const char* label;
};
constexpr KeyWordRecord KEY_WORD_RECORDS[] = {
    {5, "UserFlags"},
    {7, "HandleTags"},
};
// RegQueryKey without extra data shows the request length for classes below this.
constexpr uint32_t KEY_QUERY_LENGTH_CLASSES = 8;

// Key set-information classes whose data is one number.
struct KeySetInfoRecord {
    uint32_t info_class;
    const char* label;
    int32_t width;  // 8: signed 64-bit, 4: 32-bit
};
constexpr KeySetInfoRecord KEY_SET_INFO_RECORDS[] = {
    {0, "LastWriteTime", 8},
    {1, "Wow64Flags", 4},
    {5, "HandleTags", 4},
};

template <typename Row, size_t N>
const Row* find_class(const Row (&table)[N], uint32_t info_class) {
    for (const Row& row : table) {
        if (row.info_class == info_class) return &row;
    }
    return nullptr;
}

// A reader over `size` bytes at data, moved to pos (clamped to the end).
DetailReader reader_at(const uint8_t* data, int64_t size, int64_t pos) {
    DetailReader r(data, static_cast<int32_t>(size));
    r.skip(pos);
    return r;
}
DetailReader detail_at(const RegDetailCtx& c, int64_t pos) { return reader_at(c.dr.data, c.dr.size, pos); }
DetailReader extra_at(const RegDetailCtx& c, int64_t pos) { return reader_at(c.extra_data, c.extra_size, pos); }

int64_t path_bytes(const RegDetailCtx& c) { return c.path_is_ascii ? c.path_count : 2 * int64_t{c.path_count}; }

// The first byte after the key path: the info word, the operation's fixed
// bytes (the same table the Path column uses), then the path characters.
int64_t after_key_path(const RegDetailCtx& c) { return 2 + registry_skip_bytes(c.operation) + path_bytes(c); }

// UTF-16LE text of `bytes` bytes at the reader's position; "" when they do not fit.
std::string utf16_at(const DetailReader& r, int64_t bytes) {
    if (bytes <= 0 || !r.has(bytes)) return {};
    return utf16le_to_utf8(r.data + r.pos, static_cast<size_t>(bytes / 2));
}

void add_decimal(JsonBuilder& jb, const char* key, uint64_t value) { jb.add_str(key, std::to_string(value)); }

std::string type_text(uint32_t rtype) { return format_reg_type_str(reg_type_name(rtype), rtype); }

// ---- key records ------------------------------------------------------------

// A record name whose byte length lies just before it; nothing when the length
// is 0 or the name does not lie inside the extra data.
void add_record_name(const RegDetailCtx& c, int32_t name_at, JsonBuilder& jb) {
    DetailReader r = extra_at(c, name_at - 4);
    if (!r.has(4)) return;
    const uint32_t length = r.u32();
    if (length == 0 || !r.has(length)) return;
    jb.add_str("Name", utf16_at(r, length));
}

void add_key_counts(const RegDetailCtx& c, const KeyCountRecord& rec, JsonBuilder& jb) {
    if (c.extra_size < rec.min_size) return;
    const uint32_t sub_keys = extra_at(c, rec.sub_keys_at).u32();
    const uint32_t values = extra_at(c, rec.values_at).u32();
    jb.add_uint("SubKeys", sub_keys);
    jb.add_uint("Values", values);
}

void add_query_key_record(const RegDetailCtx& c, uint32_t info_class, JsonBuilder& jb) {
    if (const auto* rec = find_class(KEY_NAME_RECORDS, info_class); rec != nullptr && rec->queried) {
        add_record_name(c, rec->name_at, jb);
    } else if (const auto* counts = find_class(KEY_COUNT_RECORDS, info_class)) {
        add_key_counts(c, *counts, jb);
    } else if (const auto* word = find_class(KEY_WORD_RECORDS, info_class)) {
        jb.add_hex(word->label, extra_at(c, 0).u32());
    }
}

// ---- value full information -------------------------------------------------

struct ValueFull {
    uint32_t data_offset;
    uint32_t data_length;
    uint32_t name_length;
};

// True when exactly two bytes, both 0xFF, follow the data inside the record.
bool ff_tail_follows(const RegDetailCtx& c, const ValueFull& v) {
    if (int64_t{v.data_offset} + v.data_length + 2 != c.extra_size) return false;
    DetailReader r = extra_at(c, c.extra_size - 2);
    return r.u8() == 0xFF && r.u8() == 0xFF;
}

bool value_data_shown(const RegDetailCtx& c, const ValueFull& v, uint32_t rtype, bool is_hku_default) {
    const bool exact = int64_t{v.data_offset} + v.data_length == c.extra_size;
    const bool small = v.data_length <= 128;
    if (v.data_length == 0 || int64_t{v.data_offset} >= c.extra_size) return false;
    const bool is_enum = c.operation == REG_OP_ENUM_VALUE;
    if (is_enum && rtype == REG_TYPE_MULTI_SZ) return true;
    if (is_enum && rtype == REG_TYPE_EXPAND_SZ) {
        const uint32_t threshold = (is_hku_default || exact) ? 80 : 128;
        if (v.data_length > threshold) return false;
        return exact || !ff_tail_follows(c, v);
    }
    if (rtype == REG_TYPE_EXPAND_SZ) {
        if (small && !exact) return !ff_tail_follows(c, v);
        return exact;
    }
    return exact || small;
}

// How wide the shown data is expected to be; a long name gives way to it.
int64_t value_data_width(uint32_t rtype, uint32_t data_length) {
    const int64_t dl = data_length;
    switch (rtype) {
        case REG_TYPE_BINARY: return 3 * dl;
        case REG_TYPE_DWORD: return 10;
        case REG_TYPE_QWORD: return 0;
        case REG_TYPE_MULTI_SZ: return dl <= 4 ? 0 : dl / 2 - 2;
        default: return dl <= 2 ? 0 : dl / 2 - 1;
    }
}

size_t decimal_digits(uint64_t v) { return std::to_string(v).size(); }

std::string enum_value_name(const RegDetailCtx& c, const ValueFull& v, uint32_t rtype, uint32_t index,
                            int64_t width) {
    if (v.name_length == 0 || int64_t{v.name_length} + 20 > c.extra_size) return {};
    std::string name = utf16_at(extra_at(c, 20), v.name_length);
    const int64_t limit = rtype == REG_TYPE_MULTI_SZ
                              ? 80
                              : 200 - static_cast<int64_t>(type_text(rtype).size() + decimal_digits(index) +
                                                           decimal_digits(v.data_length) + 41) - width;
    if (static_cast<int64_t>(name.size()) > limit) name.clear();
    return name;
}

void add_value_full(const RegDetailCtx& c, uint32_t rtype, uint32_t index, bool is_hku_default, JsonBuilder& jb) {
    if (c.extra_size < 20) return;
    DetailReader r = extra_at(c, 8);
    const ValueFull v{r.u32(), r.u32(), r.u32()};
    const bool shown = value_data_shown(c, v, rtype, is_hku_default);
    const int64_t width = shown ? value_data_width(rtype, v.data_length) : 0;
    if (c.operation == REG_OP_ENUM_VALUE) jb.add_str("Name", enum_value_name(c, v, rtype, index, width));
    jb.add_str("Type", type_text(rtype));
    add_decimal(jb, "Length", v.data_length);
    if (!shown) {
        jb.add_str("Data", "");
        return;
    }
    // The data may run past the declared record into the bytes that follow
    // it in the file, but never past the end of the file.
    int64_t n = v.data_length;
    if (c.extra_size - 24 >= 0 && c.extra_size - 24 < n) n = c.extra_size - 24;
    const int64_t span = c.extra_buf_avail > 0 ? c.extra_buf_avail : c.extra_size;
    n = std::min(n, span - v.data_offset);
    if (n <= 0) return;
    DetailReader data = reader_at(c.extra_data, span, v.data_offset);
    const int32_t limit = c.operation == REG_OP_ENUM_VALUE ? 48 : REG_MULTI_SZ_NO_LIMIT;
    read_reg_data(data, jb, rtype, n, limit);
}

void add_value_partial(const RegDetailCtx& c, uint32_t rtype, uint32_t info_class, JsonBuilder& jb) {
    jb.add_str("Type", type_text(rtype));
    if (info_class != REG_VALUE_PARTIAL_INFORMATION && c.operation != REG_OP_QUERY_VALUE) return;
    const uint32_t dl = extra_at(c, 8).u32();
    add_decimal(jb, "Length", dl);
    if (dl < static_cast<uint32_t>(c.extra_size - 12) && rtype != REG_TYPE_MULTI_SZ && dl > 192) {
        jb.add_str("Data", "");
        return;
    }
    if (dl == 0) return;
    DetailReader data = extra_at(c, 12);
    read_reg_data(data, jb, rtype, dl, REG_MULTI_SZ_NO_LIMIT);
}

// ---- value data -------------------------------------------------------------

void render_text(DetailReader& dr, JsonBuilder& jb, int64_t length, int32_t) {
    // The conversion stops at the first NUL, so trailing NULs never reach the text.
    if (dr.has(length)) jb.add_str("Data", utf16_at(dr, length));
}

void render_binary(DetailReader& dr, JsonBuilder& jb, int64_t length, int32_t) {
    const int64_t n = std::min<int64_t>(length, dr.size - dr.pos);
    if (n < 1) return;
    std::string hex;
    hex.reserve(static_cast<size_t>(2 * n));
    for (int64_t i = 0; i < n; ++i) {
        char tmp[4];
        std::snprintf(tmp, sizeof tmp, "%02x", dr.u8());
        hex += tmp;
    }
    jb.add_str("Data", hex);
}

void render_dword(DetailReader& dr, JsonBuilder& jb, int64_t length, int32_t) {
    if (length >= 4) jb.add_uint("Data", dr.u32());
}

void render_qword(DetailReader&, JsonBuilder& jb, int64_t length, int32_t) {
    if (length >= 8) jb.add_str("Data", "");
}

// The strings of a list joined with ", "; an empty slot inside the list keeps
// its separators, empty slots at its end are dropped.
void render_multi_sz(DetailReader& dr, JsonBuilder& jb, int64_t length, int32_t entry_limit) {
    if (!dr.has(length)) return;
    const uint8_t* p = dr.data + dr.pos;
    const int64_t units = length / 2;
    std::string text;
    int64_t start = 0;
    for (int64_t i = 0; i <= units; ++i) {
        if (i < units && rd_u16(p + 2 * i) != 0) continue;
        const int64_t s = i - start;
        if (s > entry_limit) {
            if (!text.empty()) text += ", ";
        } else if (s == 0) {
            if (!text.empty() && i < units - 1) text += ", ";
        } else {
            if (!text.empty()) text += ", ";
            text += utf16le_to_utf8(p + 2 * start, static_cast<size_t>(s));
        }
        start = i + 1;
    }
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, ", ") == 0) text.resize(text.size() - 2);
    jb.add_str("Data", text);
}

using RegDataRenderer = void (*)(DetailReader& dr, JsonBuilder& jb, int64_t length, int32_t entry_limit);

struct RegDataRow {
    uint32_t reg_type;
    RegDataRenderer render;  // null: the type shows no data
};

// Every named value type; a type not listed here shows "Data": "".
constexpr RegDataRow REG_DATA_RENDERERS[] = {
    {0, nullptr},           // REG_NONE
    {1, render_text},       // REG_SZ
    {2, render_text},       // REG_EXPAND_SZ
    {3, render_binary},     // REG_BINARY
    {4, render_dword},      // REG_DWORD
    {5, nullptr},           // REG_DWORD_BIG_ENDIAN
    {6, nullptr},           // REG_LINK
    {7, render_multi_sz},   // REG_MULTI_SZ
    {8, nullptr},           // REG_RESOURCE_LIST
    {9, nullptr},           // REG_FULL_RESOURCE_DESCRIPTOR
    {10, nullptr},          // REG_RESOURCE_REQUIREMENTS_LIST
    {11, render_qword},     // REG_QWORD
};

}  // namespace

std::string format_reg_type_str(const char* tn, uint32_t rtype) {
    if (tn != nullptr) return tn;
    return "<Unknown: " + std::to_string(rtype) + ">";
}

void read_reg_data(DetailReader& dr, JsonBuilder& jb, uint32_t reg_type, int64_t length,
                   int32_t multi_sz_entry_limit) {
    for (const RegDataRow& row : REG_DATA_RENDERERS) {
        if (row.reg_type != reg_type) continue;
        if (row.render != nullptr) row.render(dr, jb, length, multi_sz_entry_limit);
        return;
    }
    jb.add_str("Data", "");
}

// ---- handlers ---------------------------------------------------------------

void handle_reg_open_create(const RegDetailCtx& c, JsonBuilder& jb) {
    const uint32_t desired = detail_at(c, 4).u32();
    jb.add_str("Desired Access", get_reg_access_mask_string(desired));
    uint32_t disposition = 0;
    if (c.extra_size >= 8) {
        DetailReader r = extra_at(c, 0);
        const uint32_t granted = r.u32();
        disposition = r.u32();
        if (desired == REG_ACCESS_MAXIMUM_ALLOWED && granted != desired) {
            jb.add_str("Granted Access", get_reg_access_mask_string(granted));
        }
    } else if (c.extra_size >= 4) {
        disposition = extra_at(c, 0).u32();
    }
    if (const char* name = reg_disposition_name(disposition)) jb.add_str("Disposition", name);
}

void handle_reg_query_enum_key(const RegDetailCtx& c, JsonBuilder& jb) {
    const uint32_t length = detail_at(c, 4).u32();
    if (c.operation == REG_OP_QUERY_KEY) {
        const uint32_t info_class = detail_at(c, 8).u32();
        const char* class_name = reg_key_info_class_name(info_class);
        if (class_name == nullptr) return;
        jb.add_str("Query", class_name);
        if (c.extra_size >= 1) {
            add_query_key_record(c, info_class, jb);
        } else if (info_class < KEY_QUERY_LENGTH_CLASSES) {
            add_decimal(jb, "Length", length);
        }
        return;
    }
    const uint32_t index = detail_at(c, 8).u32();
    const uint32_t info_class = detail_at(c, 12).u32();
    add_decimal(jb, "Index", index);
    const KeyNameRecord* rec = c.extra_size >= 1 ? find_class(KEY_NAME_RECORDS, info_class) : nullptr;
    if (rec != nullptr) {
        add_record_name(c, rec->name_at, jb);
    } else {
        add_decimal(jb, "Length", length);
    }
}

void handle_reg_set_value(const RegDetailCtx& c, JsonBuilder& jb) {
    const uint32_t rtype = detail_at(c, 4).u32();
    const uint32_t length = detail_at(c, 8).u32();
    const uint16_t captured = detail_at(c, 12).u16();
    jb.add_str("Type", type_text(rtype));
    add_decimal(jb, "Length", length);
    if (reg_type_name(rtype) == nullptr) return;
    const int64_t n = std::min<int64_t>(captured, length);
    if (c.extra_size == 0) {
        DetailReader data = detail_at(c, after_key_path(c));
        if (data.has(1) && n != 0) {
            read_reg_data(data, jb, rtype, n, REG_MULTI_SZ_NO_LIMIT);
            return;
        }
    } else if (n != 0) {
        DetailReader data = extra_at(c, 0);
        read_reg_data(data, jb, rtype, n, REG_MULTI_SZ_NO_LIMIT);
        return;
    }
    if (length != 0) jb.add_str("Data", "");
}

void handle_reg_query_enum_value(const RegDetailCtx& c, JsonBuilder& jb) {
    const bool is_enum = c.operation == REG_OP_ENUM_VALUE;
    const int64_t class_at = is_enum ? 12 : 8;
    const uint32_t length = detail_at(c, 4).u32();
    const uint32_t index = is_enum ? detail_at(c, 8).u32() : 0;
    const uint32_t info_class = detail_at(c, class_at).u32();
    const bool is_hku_default = key_path_is_hku_default(c, class_at + 4);
    if (is_enum) add_decimal(jb, "Index", index);
    if (c.extra_size == 0) {
        add_decimal(jb, "Length", length);
        return;
    }
    if (c.extra_size < 12) return;
    const uint32_t rtype = extra_at(c, 4).u32();
    if (info_class == REG_VALUE_FULL_INFORMATION) {
        add_value_full(c, rtype, index, is_hku_default, jb);
    } else {
        add_value_partial(c, rtype, info_class, jb);
    }
}

void handle_reg_set_info_key(const RegDetailCtx& c, JsonBuilder& jb) {
    const uint32_t info_class = detail_at(c, 4).u32();
    const uint16_t length = detail_at(c, 12).u16();
    const char* class_name = reg_set_info_class_name(info_class);
    jb.add_str("KeySetInformationClass", class_name != nullptr ? class_name : "<Unknown>");
    jb.add_uint("Length", length);
    if (length == 0) return;
    DetailReader data = c.extra_size > 0 ? extra_at(c, 0) : detail_at(c, after_key_path(c));
    if (!data.has(1)) return;
    const KeySetInfoRecord* rec = find_class(KEY_SET_INFO_RECORDS, info_class);
    if (rec == nullptr) return;
    // The write time is the raw FILETIME count, signed, not a formatted time.
    if (rec->width == 8) jb.add_int(rec->label, data.i64());
    else jb.add_uint(rec->label, data.u32());
}

namespace {

// The second string of RegLoadKey and RegRenameKey, right after the key path;
// trailing NULs are part of it.
void add_second_string(const RegDetailCtx& c, const char* label, JsonBuilder& jb) {
    if (c.dr.size < 4) return;
    const PmlStringInfo info = PmlStringInfo::of(detail_at(c, 2).u16());
    const DetailReader r = detail_at(c, after_key_path(c));
    if (info.count == 0 || !r.has(info.bytes())) return;
    const uint8_t* p = r.data + r.pos;
    const auto n = static_cast<size_t>(info.count);
    jb.add_str(label, info.ascii ? std::string(reinterpret_cast<const char*>(p), n) : utf16le_to_utf8(p, n));
}

}  // namespace

void handle_reg_load_key(const RegDetailCtx& c, JsonBuilder& jb) { add_second_string(c, "Hive Path", jb); }

void handle_reg_rename_key(const RegDetailCtx& c, JsonBuilder& jb) { add_second_string(c, "New Name", jb); }

bool registry_detail_has_handler(uint16_t operation) {
    return std::any_of(std::begin(REG_HANDLERS), std::end(REG_HANDLERS),
                       [operation](const RegOpEntry& row) { return row.operation == operation; });
}

void registry_detail(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size, uint16_t operation,
                     const uint8_t* extra_data, int32_t extra_size, int32_t buf_avail) {
    DetailReader dr(detail_data, detail_data != nullptr ? detail_size : 0);
    uint16_t word = 0;
    dr.read_path_info(word);
    const PmlStringInfo path = PmlStringInfo::of(word);
    const bool has_extra = extra_data != nullptr && extra_size > 0;
    const RegDetailCtx ctx{dr,
                           has_extra ? extra_data : nullptr,
                           has_extra ? extra_size : 0,
                           buf_avail,
                           path.ascii,
                           static_cast<int32_t>(path.count),
                           operation};
    for (const RegOpEntry& row : REG_HANDLERS) {
        if (row.operation == operation) {
            row.handler(ctx, jb);
            break;
        }
    }
}

std::string extract_registry_detail_json(const uint8_t* detail_data, int32_t detail_size, uint16_t operation,
                                         const uint8_t* extra_data, int32_t extra_size, int32_t buf_avail) {
    JsonBuilder jb;
    registry_detail(jb, detail_data, detail_size, operation, extra_data, extra_size, buf_avail);
    return jb.build();
}

namespace {

// Whether count characters of WIDTH bytes at s hold ".default" in any case;
// a UTF-16 text ends at its first NUL.
template <int WIDTH>
bool holds_default(const uint8_t* s, int64_t count) {
    static constexpr std::string_view REST = "default";  // after the '.'
    const auto unit = [s](int64_t i) -> uint32_t {
        if constexpr (WIDTH == 1) return s[i];
        else return rd_u16(s + 2 * i);
    };
    const auto length = static_cast<int64_t>(REST.size());
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t u = unit(i);
        if (WIDTH == 2 && u == 0) return false;
        if (u != '.' || i + 1 + length > count) continue;
        int64_t k = 0;
        for (; k < length; ++k) {
            uint32_t v = unit(i + 1 + k);
            if (v >= 'A' && v <= 'Z') v += 'a' - 'A';
            if (v != static_cast<unsigned char>(REST[static_cast<size_t>(k)])) break;
        }
        if (k == length) return true;
    }
    return false;
}

}  // namespace

// Searched where the path lies instead of in a lowered copy of its text:
// every registry value event asks. The answer is the text's: a UTF-16 path
// ends at its first NUL, and only ASCII letters fold (no other character's
// text holds an ASCII byte).
bool key_path_is_hku_default(const RegDetailCtx& c, int64_t path_at) {
    const int64_t count = c.path_count;
    const int64_t width = c.path_is_ascii ? 1 : 2;
    if (c.dr.data == nullptr || path_at < 0 || count <= 0 || path_at + count * width > c.dr.size) return false;
    const uint8_t* s = c.dr.data + path_at;
    return c.path_is_ascii ? holds_default<1>(s, count) : holds_default<2>(s, count);
}

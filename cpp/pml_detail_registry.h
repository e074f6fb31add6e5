// Registry detail decoding: the frame of a registry detail block, the
// handlers of each operation family and the rendering of value data.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "pml_detail_common.h"

// Where the parts of one registry detail block lie; built once per call.
struct RegDetailCtx {
    DetailReader& dr;                  // over the detail block, after the path info word
    const uint8_t* extra_data = nullptr;
    int32_t extra_size = 0;
    int32_t extra_buf_avail = -1;      // file bytes after the extra-detail size word, -1 when unknown
    bool path_is_ascii = false;
    int32_t path_count = 0;
    uint16_t operation = 0;
};

using RegHandler = void (*)(const RegDetailCtx& ctx, JsonBuilder& jb);

// Whether the key path (path_count characters at path_at in the detail
// block) holds ".default" in any letter case: such keys show some values
// differently.
bool key_path_is_hku_default(const RegDetailCtx& ctx, int64_t path_at);

void handle_reg_open_create(const RegDetailCtx& ctx, JsonBuilder& jb);
void handle_reg_query_enum_key(const RegDetailCtx& ctx, JsonBuilder& jb);
void handle_reg_set_value(const RegDetailCtx& ctx, JsonBuilder& jb);
void handle_reg_query_enum_value(const RegDetailCtx& ctx, JsonBuilder& jb);
void handle_reg_set_info_key(const RegDetailCtx& ctx, JsonBuilder& jb);
void handle_reg_load_key(const RegDetailCtx& ctx, JsonBuilder& jb);
void handle_reg_rename_key(const RegDetailCtx& ctx, JsonBuilder& jb);

// The value type's name, or "<Unknown: N>" when tn is null.
std::string format_reg_type_str(const char* tn, uint32_t rtype);

// A REG_MULTI_SZ list with this limit keeps entries of any length.
constexpr int32_t REG_MULTI_SZ_NO_LIMIT = std::numeric_limits<int32_t>::max();

// Adds "Data" for `length` bytes of value data that start at dr's position;
// dr bounds every read. Entries of a REG_MULTI_SZ list longer than
// multi_sz_entry_limit code units become empty slots.
void read_reg_data(DetailReader& dr, JsonBuilder& jb, uint32_t reg_type, int64_t length,
                   int32_t multi_sz_entry_limit);

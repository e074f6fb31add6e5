// File-system detail decoding: the common frame of a detail block, the
// handler table and the handlers of each operation family.
#pragma once

#include <cstdint>
#include <string_view>

#include "pml_detail_common.h"

// Where the parts of one file-system detail block lie; built once per call.
// Every position is clamped to the detail length.
struct FsDetailCtx {
    const uint8_t* detail_data = nullptr;
    int32_t detail_size = 0;
    const uint8_t* extra_data = nullptr;
    int32_t extra_size = 0;
    uint8_t sub_op = 0;
    uint16_t operation = 0;
    int32_t details_io_offset = 0;
    int32_t details_io_size = 0;
    bool path_is_ascii = false;
    int32_t path_count = 0;
    int32_t path_start_pos = 0;
    int32_t after_path_pos = 0;
    int32_t pvoid_size = 4;
    int32_t tz_offset_seconds = 0;
};

using FsHandler = void (*)(const FsDetailCtx& ctx, JsonBuilder& jb);

struct FsOpEntry {
    uint16_t operation;
    int16_t sub_op;  // FS_ANY_SUB_OP: any sub-operation
    FsHandler handler;
};

constexpr int16_t FS_ANY_SUB_OP = -1;
// Rows of the complete handler table, all operation families together.
constexpr int FS_HANDLER_COUNT = 39;

// Cursors on the three places a handler reads from.
inline DetailReader fs_io_reader(const FsDetailCtx& c) {
    const int32_t avail = c.detail_size - c.details_io_offset;
    return DetailReader(c.detail_data + c.details_io_offset, avail < c.details_io_size ? avail : c.details_io_size);
}
inline DetailReader fs_after_path_reader(const FsDetailCtx& c) {
    DetailReader r(c.detail_data, c.detail_size);
    r.pos = c.after_path_pos;
    return r;
}
inline DetailReader fs_extra_reader(const FsDetailCtx& c) { return DetailReader(c.extra_data, c.extra_size); }

// A copy of r moved off bytes on: reads a field by its place, so a field that
// is missing reads as 0 instead of shifting the fields after it. Past the end
// every read gives 0.
inline DetailReader fs_at(DetailReader r, int64_t off) {
    r.skip(off);
    return r;
}

// One member of a read or write ("offset" or "length", lower case) written
// into jb as handle_fs_read_write writes it; false (nothing written) for any
// other key or operation.
bool fs_read_write_member(JsonBuilder& jb, std::string_view key, const uint8_t* detail_data, int32_t detail_size,
                          uint16_t operation, const uint8_t* extra_data, int32_t extra_size, int pvoid_size);

// The number such a member shows (the offset, or the length as a
// non-negative number); false for any other key or operation. The member's
// text is fs_read_write_write_number's of that number alone.
bool fs_read_write_number(std::string_view key, const uint8_t* detail_data, int32_t detail_size, uint16_t operation,
                          const uint8_t* extra_data, int32_t extra_size, int pvoid_size, int64_t& value);
void fs_read_write_write_number(JsonBuilder& jb, std::string_view key, int64_t value);

// Create and I/O operations.
void handle_fs_create_file(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_create_file_mapping(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_query_open(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_read_write(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_lock_unlock(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_mdl_complete(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_check_if_possible(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_acquire_mod_write(const FsDetailCtx& ctx, JsonBuilder& jb);

// Information queries and sets, rename and link, security.
void handle_fs_set_basic_info(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_set_allocation(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_set_eof(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_set_rename_link(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_set_disposition(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_set_disposition_ex(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_query_basic_info(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_query_all_info(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_query_standard_info(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_query_internal_info(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_query_network_open_info(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_query_name_info(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_query_attribute_tag(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_query_set_security(const FsDetailCtx& ctx, JsonBuilder& jb);

// Volume, directory and control-code operations.
void handle_fs_query_full_size_vol(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_query_device_info_vol(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_query_size_vol(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_query_attribute_vol(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_query_info_vol(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_query_directory(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_notify_change_dir(const FsDetailCtx& ctx, JsonBuilder& jb);
void handle_fs_sys_dev_ioctl(const FsDetailCtx& ctx, JsonBuilder& jb);

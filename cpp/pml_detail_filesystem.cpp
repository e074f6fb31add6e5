// File-system details: the frame of a detail block, the handler table and the
// handlers of the create, mapping, open, read/write, lock and fast-I/O
// operations.
#include "pml_detail_filesystem.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "pml_detail.h"
#include "pml_detail_profile.h"
#include "pml_enums.h"

namespace {


// Operations are matched in table order; the first row whose operation
// matches and whose sub-operation is any or equal decides.
constexpr FsOpEntry fs_handlers[] = {
    {30, 7, handle_fs_query_full_size_vol},               // QueryFullSizeInformationVolume
    {30, 4, handle_fs_query_device_info_vol},             // QueryDeviceInformationVolume
    {30, 3, handle_fs_query_size_vol},                    // QuerySizeInformationVolume
    {30, 5, handle_fs_query_attribute_vol},               // QueryAttributeInformationVolume
    {30, 1, handle_fs_query_info_vol},                    // QueryInformationVolume
    {32, 1, handle_fs_query_directory},                   // QueryDirectory
    {32, 2, handle_fs_notify_change_dir},                 // NotifyChangeDirectory
    {26, 4, handle_fs_set_basic_info},                    // SetBasicInformationFile
    {26, 19, handle_fs_set_allocation},                   // SetAllocationInformationFile
    {26, 20, handle_fs_set_eof},                          // SetEndOfFileInformationFile
    {26, 10, handle_fs_set_rename_link},                  // SetRenameInformationFile
    {26, 65, handle_fs_set_rename_link},                  // SetRenameInformationEx
    {26, 66, handle_fs_set_rename_link},                  // SetRenameInformationExBypassAccessCheck
    {26, 11, handle_fs_set_rename_link},                  // SetLinkInformationFile
    {26, 13, handle_fs_set_disposition},                  // SetDispositionInformationFile
    {26, 64, handle_fs_set_disposition_ex},               // SetDispositionInformationEx
    {25, 4, handle_fs_query_basic_info},                  // QueryBasicInformationFile
    {25, 18, handle_fs_query_all_info},                   // QueryAllInformationFile
    {25, 5, handle_fs_query_standard_info},               // QueryStandardInformationFile
    {25, 6, handle_fs_query_internal_info},               // QueryFileInternalInformationFile
    {25, 34, handle_fs_query_network_open_info},          // QueryNetworkOpenInformationFile
    {25, 9, handle_fs_query_name_info},                   // QueryNameInformationFile
    {25, 35, handle_fs_query_attribute_tag},              // QueryAttributeTagFile
    {23, FS_ANY_SUB_OP, handle_fs_read_write},            // ReadFile
    {24, FS_ANY_SUB_OP, handle_fs_read_write},            // WriteFile
    {5, FS_ANY_SUB_OP, handle_fs_read_write},             // ReadFile2
    {3, FS_ANY_SUB_OP, handle_fs_read_write},             // WriteFile2
    {20, FS_ANY_SUB_OP, handle_fs_create_file},           // CreateFile
    {19, FS_ANY_SUB_OP, handle_fs_create_file_mapping},   // CreateFileMapping
    {6, FS_ANY_SUB_OP, handle_fs_query_open},             // QueryOpen
    {2, FS_ANY_SUB_OP, handle_fs_mdl_complete},           // FASTIO_MDL_WRITE_COMPLETE
    {4, FS_ANY_SUB_OP, handle_fs_mdl_complete},           // FASTIO_MDL_READ_COMPLETE
    {7, FS_ANY_SUB_OP, handle_fs_check_if_possible},      // FASTIO_CHECK_IF_POSSIBLE
    {17, FS_ANY_SUB_OP, handle_fs_acquire_mod_write},     // FASTIO_ACQUIRE_FOR_MOD_WRITE
    {33, FS_ANY_SUB_OP, handle_fs_sys_dev_ioctl},         // FileSystemControl
    {34, FS_ANY_SUB_OP, handle_fs_sys_dev_ioctl},         // DeviceIoControl
    {37, FS_ANY_SUB_OP, handle_fs_lock_unlock},           // LockUnlockFile
    {40, FS_ANY_SUB_OP, handle_fs_query_set_security},    // QuerySecurityFile
    {41, FS_ANY_SUB_OP, handle_fs_query_set_security},    // SetSecurityFile
};
// Keeps FS_HANDLER_COUNT equal to the table length, so adding or removing a row also means
// changing that constant.
static_assert(std::size(fs_handlers) == FS_HANDLER_COUNT, "every file-system handler row is in the table");

// A negative sub_op in a row matches every sub-operation. Since the first match wins, specific
// rows must come before a catch-all row of the same operation. Returns null when nothing matches.
const FsOpEntry* find_fs_handler(uint16_t operation, uint8_t sub_op) {
    for (const auto& row : fs_handlers) {
        if (row.operation == operation && (row.sub_op < 0 || row.sub_op == sub_op)) return &row;
    }
    return nullptr;
}

// pvoid_size is always 4 or 8 here, because both frame builders normalise it.
bool is_64bit(const FsDetailCtx& c) { return c.pvoid_size == 8; }

// ------------------------------------------------------------------ CreateFile

// Places of the create parameters in the I/O block, by pointer size.
struct CreateFileLayout {
    // Byte offsets from the start of the I/O block, picked by pointer size.
    int create_word;
    int attributes;
    int share_access;
    int allocation_size;
};
constexpr CreateFileLayout CREATE_FILE_32 = {16, 20, 22, 36};
constexpr CreateFileLayout CREATE_FILE_64 = {20, 28, 30, 52};

// For this disposition the allocation size is written as "n/a" instead of a number.
constexpr uint32_t DISPOSITION_OPEN = 1;
constexpr int CREATE_SID_LENGTH_AT = 4;  // after the desired access
constexpr int CREATE_SID_AT = 8;         // after the length and 3 unused bytes

// The impersonated account of a CreateFile, or "" when its bytes do not fit.
std::string impersonation_sid(const FsDetailCtx& c, uint8_t sid_len) {
    // Starts CREATE_SID_AT bytes past the path; the reader clamps, so a short block fails has().
    const DetailReader sid = fs_at(fs_after_path_reader(c), CREATE_SID_AT);
    if (!sid.has(sid_len)) return {};
    return format_sid_name(c.detail_data + sid.pos, sid_len);
}

// --------------------------------------------------------------- read / write

constexpr uint32_t IO_FLAGS_MASK = 0xE000FF;
// The priority is bits 17-19 of the flags word: 0x60000 gives 3, "Normal".
constexpr int IO_PRIORITY_SHIFT = 17;
constexpr uint32_t IO_PRIORITY_MASK = 7;

// Priorities 1-5 have names; 6 and 7 fall back to hex.
constexpr NamedValue IO_PRIORITY[] = {
    {1, "Very Low"}, {2, "Low"}, {3, "Normal"}, {4, "High"}, {5, "Critical"},
};

}  // namespace

// ---------------------------------------------------------------- entry point

bool fs_detail_has_handler(uint16_t operation) {
    // Matches on operation alone, so operation 30 counts even when its sub-operation has no row.
    return std::any_of(std::begin(fs_handlers), std::end(fs_handlers),
                       [operation](const FsOpEntry& row) { return row.operation == operation; });
}

// Lays out the frame that every handler reads. The sub-operation byte comes first, then 3 skipped
// bytes and an I/O block of 5p+20 bytes. A 16-bit path info word and 2 skipped bytes follow, then
// the path characters, and the handler-specific data after that. Reads clamp at the end, so a
// short block leaves the later positions at its end.
void filesystem_detail(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size, uint16_t operation,
                       const uint8_t* extra_data, int32_t extra_size, int pvoid_size, int tz_offset_seconds) {
    // With null data the size is 0, so every later read gives 0.
    DetailReader r(detail_data, detail_data == nullptr ? 0 : detail_size);

    FsDetailCtx c;
    c.detail_data = detail_data;
    c.detail_size = r.size;
    c.extra_data = extra_data;
    c.extra_size = (extra_data == nullptr || extra_size < 0) ? 0 : extra_size;
    c.operation = operation;
    // Any pointer size other than 8 is treated as 4.
    c.pvoid_size = pvoid_size == 8 ? 8 : 4;
    c.tz_offset_seconds = tz_offset_seconds;

    // 0 when the block is empty.
    c.sub_op = r.u8();
    r.skip(3);
    c.details_io_offset = r.pos;
    // 60 bytes for 64-bit logs and 40 for 32-bit; in a 64-bit log the path info word sits at
    // offset 64.
    c.details_io_size = 5 * c.pvoid_size + 20;
    r.skip(c.details_io_size);

    uint16_t info = 0;
    r.read_path_info(info);
    r.skip(2);
    const PmlStringInfo path = PmlStringInfo::of(info);
    c.path_is_ascii = path.ascii;
    c.path_count = static_cast<int32_t>(path.count);
    c.path_start_pos = r.pos;
    // Info 0x0005 skips 10 bytes (five UTF-16 characters), and 0x8005 skips 5 (five one-byte
    // characters).
    r.skip(path.bytes());
    c.after_path_pos = r.pos;

    // With no matching row, nothing is written for the event.
    if (const FsOpEntry* row = find_fs_handler(operation, c.sub_op)) row->handler(c, jb);
}

// Standalone form with its own buffer, giving a complete JSON object.
std::string extract_filesystem_detail_json(const uint8_t* detail_data, int32_t detail_size,
                                           uint16_t operation, const uint8_t* extra_data,
                                           int32_t extra_size, int pvoid_size, int tz_offset_seconds) {
    JsonBuilder jb;
    filesystem_detail(jb, detail_data, detail_size, operation, extra_data, extra_size, pvoid_size,
                      tz_offset_seconds);
    return jb.build();
}

// ------------------------------------------------------------------- handlers

void handle_fs_create_file(const FsDetailCtx& c, JsonBuilder& jb) {
    const CreateFileLayout& at = is_64bit(c) ? CREATE_FILE_64 : CREATE_FILE_32;
    const DetailReader io = fs_io_reader(c);
    // The top byte is the disposition and the low 24 bits are the options: 0x01000060 gives
    // disposition 1 with options 0x60.
    const uint32_t create_word = fs_at(io, at.create_word).u32();
    const uint32_t disposition = create_word >> 24;
    const uint32_t options = create_word & 0xFFFFFF;
    const uint16_t attributes = fs_at(io, at.attributes).u16();
    const uint16_t share_access = fs_at(io, at.share_access).u16();
    const uint32_t allocation_size = fs_at(io, at.allocation_size).u32();

    // The desired access is the first u32 after the path, and the SID length byte comes
    // CREATE_SID_LENGTH_AT bytes after that.
    const uint32_t desired_access = fs_after_path_reader(c).u32();
    const uint8_t sid_len = fs_at(fs_after_path_reader(c), CREATE_SID_LENGTH_AT).u8();

    jb.add_str("Desired Access", format_file_desired_access(desired_access));
    const char* disposition_name = fs_disposition_name(disposition);
    // A disposition without a name is written as a decimal number.
    jb.add_str("Disposition", disposition_name != nullptr ? disposition_name : std::to_string(disposition));
    jb.add_str("Options", format_file_options(options));
    jb.add_str("Attributes", format_file_attributes(attributes));
    jb.add_str("ShareMode", format_file_share_mode(share_access));
    if (disposition == DISPOSITION_OPEN) {
        jb.add_str("AllocationSize", "n/a");
    } else {
        jb.add_uint("AllocationSize", allocation_size);
    }

    // Without an impersonation SID, the open result is the first u32 of the extra details; it is
    // left out when fewer than 4 bytes are present.
    if (sid_len == 0) {
        DetailReader extra = fs_extra_reader(c);
        if (!extra.has(4)) return;
        const char* result = fs_open_result_name(extra.u32());
        jb.add_str("OpenResult", result != nullptr ? result : "<unknown>");
        return;
    }
    // Left out when the SID bytes do not fit.
    const std::string account = impersonation_sid(c, sid_len);
    if (!account.empty()) jb.add_str("Impersonating", account);
}

void handle_fs_create_file_mapping(const FsDetailCtx& c, JsonBuilder& jb) {
    const DetailReader io = fs_io_reader(c);
    // The sync type is at I/O offset 12; the protection at 20 keeps only its low 10 bits and is
    // left out when 0.
    const uint32_t sync_type = fs_at(io, 12).u32();
    const uint32_t protection = fs_at(io, 20).u32() & 0x3FF;

    const char* sync_name = sync_type_name(sync_type);
    // A sync type without a name becomes "SyncType" followed by its number.
    jb.add_str("SyncType", sync_name != nullptr ? sync_name : "SyncType" + std::to_string(sync_type));
    if (protection != 0) jb.add_str("PageProtection", format_section_page_protection(protection));
}

void handle_fs_query_open(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader extra = fs_extra_reader(c);
    // 52 bytes: four 8-byte times, two 8-byte sizes and a 4-byte attribute word, read in that
    // order.
    if (!extra.has(52)) return;
    constexpr const char* TIME_KEYS[] = {"CreationTime", "LastAccessTime", "LastWriteTime", "ChangeTime"};
    for (const char* key : TIME_KEYS) {
        jb.add_str(key, format_filetime_local(extra.u64(), c.tz_offset_seconds, false));
    }
    // The sizes are written as quoted decimal strings, not as JSON numbers.
    jb.add_str("AllocationSize", std::to_string(extra.u64()));
    jb.add_str("EndOfFile", std::to_string(extra.u64()));
    jb.add_str("FileAttributes", format_file_attributes(extra.u32()));
}

namespace {

// The operations whose every event handle_fs_read_write renders: the first
// row of the operation in the table takes any sub-operation. Looked up per
// event, where a walk of the table showed in the profile. Made when the
// module loads: comparing handler addresses is not a constant expression.
const auto READ_WRITE_OPERATIONS = [] {
    // For each operation below 64, only that operation's first table row is looked at; operations
    // of 64 or more are never marked.
    std::array<bool, 64> ops{};
    for (size_t op = 0; op < ops.size(); ++op) {
        for (const auto& row : fs_handlers) {
            if (row.operation != op) continue;
            ops[op] = row.sub_op == FS_ANY_SUB_OP && row.handler == handle_fs_read_write;
            break;
        }
    }
    return ops;
}();

// A read's or write's offset, and its length: the request's, replaced by the
// transferred length in the extra details when they hold one.
int64_t read_write_offset(const FsDetailCtx& c) { return fs_at(fs_io_reader(c), is_64bit(c) ? 28 : 20).i64(); }

// Uses the first u32 of the extra details when it has 4 bytes, else the requested length at I/O
// offset 12. The offset is the i64 at I/O offset 28 for 64-bit logs and 20 for 32-bit.
uint32_t read_write_length(const FsDetailCtx& c) {
    DetailReader extra = fs_extra_reader(c);
    return extra.has(4) ? extra.u32() : fs_at(fs_io_reader(c), 12).u32();
}

}  // namespace

// Accepts only the exact lower-case keys "offset" and "length", and only for operations marked in
// READ_WRITE_OPERATIONS.
bool fs_read_write_number(std::string_view key, const uint8_t* detail_data, int32_t detail_size, uint16_t operation,
                          const uint8_t* extra_data, int32_t extra_size, int pvoid_size, int64_t& value) {
    const bool offset = key == "offset";
    if (!offset && key != "length") return false;
    // The size check comes first so that the array index stays in range.
    if (operation >= READ_WRITE_OPERATIONS.size() || !READ_WRITE_OPERATIONS[operation]) return false;
    // The frame filesystem_detail sets up, without the path it does not need.
    FsDetailCtx c;
    c.detail_data = detail_data;
    c.detail_size = detail_data == nullptr || detail_size < 0 ? 0 : detail_size;
    c.extra_data = extra_data;
    c.extra_size = (extra_data == nullptr || extra_size < 0) ? 0 : extra_size;
    c.operation = operation;
    c.pvoid_size = pvoid_size == 8 ? 8 : 4;
    // Matches the position filesystem_detail reaches after the sub-op byte and the 3 skipped
    // bytes, which is 2 for a 2-byte block.
    c.details_io_offset = std::min<int32_t>(4, c.detail_size);
    c.details_io_size = 5 * c.pvoid_size + 20;
    // value is written only on this path; on a false return it is left as the caller had it.
    value = offset ? read_write_offset(c) : static_cast<int64_t>(read_write_length(c));
    return true;
}

// Gives the same capitalised key and quoted decimal text that handle_fs_read_write writes, so the
// shortcut and the full decode agree.
void fs_read_write_write_number(JsonBuilder& jb, std::string_view key, int64_t value) {
    jb.add_str(key == "offset" ? "Offset" : "Length", std::to_string(value));
}

// Writes nothing and returns false when fs_read_write_number declines the key or operation.
bool fs_read_write_member(JsonBuilder& jb, std::string_view key, const uint8_t* detail_data, int32_t detail_size,
                          uint16_t operation, const uint8_t* extra_data, int32_t extra_size, int pvoid_size) {
    int64_t value = 0;
    if (!fs_read_write_number(key, detail_data, detail_size, operation, extra_data, extra_size, pvoid_size, value))
        return false;
    fs_read_write_write_number(jb, key, value);
    return true;
}

void handle_fs_read_write(const FsDetailCtx& c, JsonBuilder& jb) {
    const DetailReader io = fs_io_reader(c);
    // The flags word is at I/O offset 4; it holds both the I/O flags and the priority bits.
    const uint32_t flags_word = fs_at(io, 4).u32();
    const uint32_t length = read_write_length(c);
    const int64_t offset = read_write_offset(c);

    const uint32_t io_flags = flags_word & IO_FLAGS_MASK;
    const uint32_t priority = (flags_word >> IO_PRIORITY_SHIFT) & IO_PRIORITY_MASK;

    jb.add_str("Offset", std::to_string(offset));
    jb.add_str("Length", std::to_string(length));
    // I/O Flags is left out when the masked flags are 0 or their names come out empty.
    if (io_flags != 0) {
        const std::string names = get_io_flags_string(io_flags);
        if (!names.empty()) jb.add_str("I/O Flags", names);
    }
    // Priority 0 is left out; an unnamed one is shown as hex, e.g. "0x6".
    if (priority == 0) return;
    if (const char* name = name_of(IO_PRIORITY, priority)) {
        jb.add_str("Priority", name);
    } else {
        jb.add_hex("Priority", priority);
    }
}

void handle_fs_lock_unlock(const FsDetailCtx& c, JsonBuilder& jb) {
    constexpr uint8_t SUB_OP_LOCK_FILE = 1;
    const int p = c.pvoid_size;
    const DetailReader io = fs_io_reader(c);
    bool fail_immediately = false;
    bool exclusive = false;
    // In 32-bit logs the block needs 30 bytes for the flag bytes at 28 and 29; in 64-bit logs it
    // needs 46 for the bytes at 44 and 45. Missing bytes leave both flags false.
    if (io.has(4 * p + 14)) {
        fail_immediately = fs_at(io, 4 * p + 12).u8() != 0;
        exclusive = fs_at(io, 4 * p + 13).u8() != 0;
    }
    // The 8-byte offset sits at 3p+4 (16 or 28), and its end is checked before reading; the length
    // is the i64 right after the path, or 0.
    const int64_t offset = io.has(3 * p + 12) ? fs_at(io, 3 * p + 4).i64() : 0;
    const int64_t length = fs_after_path_reader(c).i64();

    // Only sub-operation 1 (lock) writes Exclusive and Fail Immediately, and they go around Offset
    // and Length.
    const bool is_lock = c.sub_op == SUB_OP_LOCK_FILE;
    if (is_lock) jb.add_bool_str("Exclusive", exclusive);
    jb.add_str("Offset", std::to_string(offset));
    jb.add_str("Length", std::to_string(length));
    if (is_lock) jb.add_bool_str("Fail Immediately", fail_immediately);
}

void handle_fs_mdl_complete(const FsDetailCtx& c, JsonBuilder& jb) {
    // The MDL value is pointer-sized at I/O offset 12; the member is left out when it does not
    // fit.
    DetailReader mdl = fs_at(fs_io_reader(c), 12);
    if (!mdl.has(c.pvoid_size)) return;
    jb.add_hex("MDL", is_64bit(c) ? mdl.u64() : mdl.u32());
}

void handle_fs_check_if_possible(const FsDetailCtx& c, JsonBuilder& jb) {
    const DetailReader io = fs_io_reader(c);
    // Needs 40 bytes so that the flag at 36 is readable; a read_flag other than 1 is written as
    // "Write".
    if (!io.has(40)) return;
    const int64_t offset = fs_at(io, 12).i64();
    const int64_t length = fs_at(io, 20).i64();
    const uint32_t read_flag = fs_at(io, 36).u32();

    jb.add_str("Operation", read_flag == 1 ? "Read" : "Write");
    jb.add_str("Offset", std::to_string(offset));
    jb.add_str("Length", std::to_string(length));
}

void handle_fs_acquire_mod_write(const FsDetailCtx& c, JsonBuilder& jb) {
    // EndingOffset is the u32 right after the path, left out when fewer than 4 bytes remain.
    DetailReader r = fs_after_path_reader(c);
    if (!r.has(4)) return;
    jb.add_str("EndingOffset", std::to_string(r.u32()));
}

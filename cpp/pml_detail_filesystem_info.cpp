// File-system details of the information queries and sets, the security
// operations, the volume queries, the directory operations and the control
// codes. Query records come from the extra data, set records from the bytes
// after the path, request parameters from the I/O block.
#include <cstdio>
#include <string>

#include "pml_detail_filesystem.h"
#include "pml_enums.h"

namespace {

// ---- Name tables -----------------------------------------------------------

// Security-information bits of QuerySecurityFile and SetSecurityFile.
constexpr NamedValue si_tbl[] = {
    {0x1, "Owner"},
    {0x2, "Group"},
    {0x4, "DACL"},
    {0x8, "SACL"},
    {0x10, "Label"},
    {0x20, "Attribute"},
    {0x40, "Scope"},
    {0x80, "Process Trust Label"},
    {0x100, "Access Filter"},
    {0x1000, "Backup"},
    {0x2000, "Protected DACL"},
    {0x4000, "Protected SACL"},
    {0x10000, "Unprotected DACL"},
    {0x20000, "Unprotected SACL"},
};

// Directory information classes.
constexpr NamedValue fic_tbl[] = {
    {1, "FileDirectoryInformation"},
    {2, "FileFullDirectoryInformation"},
    {3, "FileBothDirectoryInformation"},
    {12, "FileNamesInformation"},
    {37, "FileIdBothDirectoryInformation"},
    {38, "FileIdFullDirectoryInformation"},
};

// Completion-filter bits of NotifyChangeDirectory; 0x80 has no name.
constexpr NamedValue nc_tbl[] = {
    {0x1, "FILE_NOTIFY_CHANGE_FILE_NAME"},
    {0x2, "FILE_NOTIFY_CHANGE_DIR_NAME"},
    {0x4, "FILE_NOTIFY_CHANGE_ATTRIBUTES"},
    {0x8, "FILE_NOTIFY_CHANGE_SIZE"},
    {0x10, "FILE_NOTIFY_CHANGE_LAST_WRITE"},
    {0x20, "FILE_NOTIFY_CHANGE_LAST_ACCESS"},
    {0x40, "FILE_NOTIFY_CHANGE_CREATION"},
    {0x100, "FILE_NOTIFY_CHANGE_SECURITY"},
    {0x200, "FILE_NOTIFY_CHANGE_STREAM_NAME"},
    {0x400, "FILE_NOTIFY_CHANGE_STREAM_SIZE"},
    {0x800, "FILE_NOTIFY_CHANGE_STREAM_WRITE"},
};

// File-system attribute bits, in display order (not bit order).
constexpr NamedValue fa_tbl[] = {
    {0x2, "Case Preserved"},
    {0x1, "Case Sensitive"},
    {0x4, "Unicode"},
    {0x8, "ACLs"},
    {0x10, "Compression"},
    {0x40000, "Named Streams"},
    {0x20000, "EFS"},
    {0x10000, "Object IDs"},
    {0x80, "Reparse Points"},
    {0x40, "Sparse Files"},
    {0x20, "Quotas"},
    {0x200000, "Transactions"},
};

// Device characteristics bits.
constexpr NamedValue ch_tbl[] = {
    {0x1, "Removable"},
    {0x2, "Read-Only"},
    {0x4, "Floppy"},
    {0x8, "Write-Once"},
    {0x10, "Remote"},
    {0x20, "Mounted"},
    {0x40, "Virtual"},
    {0x80, "Secure Open"},
};

// Device types.
constexpr NamedValue dt_tbl[] = {
    {1, "Beep"},
    {2, "CD-ROM"},
    {3, "CD-ROM File System"},
    {4, "Controller"},
    {5, "Datalink"},
    {6, "DFS"},
    {7, "Disk"},
    {8, "Disk File System"},
    {9, "File System"},
    {10, "Inport Port"},
    {11, "Keyboard"},
    {12, "Mailslot"},
    {13, "MIDI In"},
    {14, "MIDI Out"},
    {15, "Mouse"},
    {16, "Multi UNC Provider"},
    {17, "Named Pipe"},
    {18, "Network"},
    {19, "Network Browser"},
    {20, "Network File System"},
    {21, "NULL"},
    {22, "Parallel Port"},
    {23, "Physical Netcard"},
    {24, "Printer"},
    {25, "Scanner"},
    {26, "Serial Mouse Port"},
    {27, "Serial Port"},
    {28, "Screen"},
    {29, "Sound"},
    {30, "Streams"},
    {31, "Tape"},
    {32, "Tape File System"},
    {33, "Transport"},
    {34, "Unknown"},
    {35, "Video"},
    {36, "Virtual Disk"},
    {37, "Wave In"},
    {38, "Wave Out"},
    {39, "8042 Port"},
    {40, "Network Redirector"},
    {41, "Battery"},
    {42, "Bus Extender"},
    {43, "Filter"},
    {44, "Human Interface Device"},
    {45, "ACPI"},
};

// Kept as its own constant because handle_fs_sys_dev_ioctl compares the control code against it to
// decide whether to add the two length members, besides naming it through fsctl_tbl.
constexpr uint32_t FSCTL_PIPE_TRANSCEIVE = 0x11C017;

// Named control codes of FileSystemControl and DeviceIoControl.
constexpr NamedValue fsctl_tbl[] = {
    {FSCTL_PIPE_TRANSCEIVE, "FSCTL_PIPE_TRANSCEIVE"},
    {0x1401A3, "FSCTL_NETWORK_ENUMERATE_CONNECTIONS"},
    {0x1401A7, "FSCTL_NETWORK_GET_CONNECTION_INFO"},
    {0x1401AC, "FSCTL_NETWORK_DELETE_CONNECTION"},
    {0x1401C4, "FSCTL_LMR_GET_HINT_SIZE"},
    {0x140390, "IOCTL_LMR_DISABLE_LOCAL_BUFFERING"},
    {0x4D0008, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
    {0x4D000C, "IOCTL_MOUNTDEV_QUERY_UNIQUE_ID"},
    {0x4D0014, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
    {0x4D0020, "IOCTL_MOUNTDEV_LINK_CREATED"},
    {0x4D0024, "IOCTL_MOUNTDEV_LINK_DELETED"},
    {0x4D0028, "IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME"},
    {0x6D0008, "IOCTL_MOUNTMGR_QUERY_POINTS"},
    {0x6D000C, "IOCTL_MOUNTMGR_DELETE_POINTS"},
    {0x6D0010, "IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT"},
    {0x6D0018, "IOCTL_MOUNTMGR_NEXT_DRIVE_LETTER"},
    {0x60194, "FSCTL_DFS_GET_REFERRALS"},
    {0x90028, "FSCTL_IS_VOLUME_MOUNTED"},
    {0x90078, "FSCTL_IS_VOLUME_DIRTY"},
    {0x900A4, "FSCTL_SET_REPARSE_POINT"},
    {0x900A8, "FSCTL_GET_REPARSE_POINT"},
    {0x900BB, "FSCTL_READ_USN_JOURNAL"},
    {0x900C0, "FSCTL_CREATE_OR_GET_OBJECT_ID"},
    {0x900C4, "FSCTL_SET_SPARSE"},
    {0x900D7, "FSCTL_SET_ENCRYPTION"},
    {0x900DB, "FSCTL_ENCRYPTION_FSCTL_IO"},
    {0x900EB, "FSCTL_READ_FILE_USN_DATA"},
    {0x900F4, "FSCTL_QUERY_USN_JOURNAL"},
    {0x90240, "FSCTL_REQUEST_OPLOCK"},
    {0x940CF, "FSCTL_QUERY_ALLOCATED_RANGES"},
    {0x9C040, "FSCTL_SET_COMPRESSION"},
};

// Where the file name lies in one directory-listing entry of each class.
struct ListingLayout {
    // Compared against the class read from the I/O block; listing_layout returns the first row
    // with an equal value.
    uint32_t info_class;
    // emit_listing stops the walk at an entry that has fewer than this many bytes from its start
    // to the end of the extra data.
    int32_t fixed_size;      // bytes that must be present from the entry start
    int32_t name_length_at;  // unsigned 32-bit name length in bytes
    int32_t name_at;         // UTF-16LE name
};

// A class missing here gets no listing. For FileNamesInformation, each entry's name length sits at
// entry offset 8 and its UTF-16LE name starts at 12. The first 8 bytes hold the next-entry offset
// and the index.
constexpr ListingLayout listing_layouts[] = {
    {12, 12, 8, 12},   // FileNamesInformation
    {1, 64, 60, 64},   // FileDirectoryInformation
    {2, 64, 60, 68},   // FileFullDirectoryInformation
    {38, 64, 60, 80},  // FileIdFullDirectoryInformation
    {3, 64, 60, 94},   // FileBothDirectoryInformation
    {37, 64, 60, 104}, // FileIdBothDirectoryInformation
};

// At most this many names are written. The walk stops when one more entry with a non-empty name
// turns up.
constexpr int LISTING_MAX_NAMES = 6;

// ---- Reads -----------------------------------------------------------------

// Fields at a fixed offset of a block; 0 when they do not fit.
uint32_t u32_at(const DetailReader& r, int64_t offset) { return fs_at(r, offset).u32(); }

// byte_count bytes of UTF-16LE text at the cursor, as whole code units; ""
// unless all the bytes lie inside the block.
std::string utf16_here(const DetailReader& r, int64_t byte_count) {
    // The check runs from the cursor, not from the block start. An odd count drops its last byte,
    // so 7 bytes give 3 code units.
    if (byte_count <= 0 || !r.has(byte_count)) return {};
    return utf16le_to_utf8(r.data + r.pos, static_cast<size_t>(byte_count / 2));
}

// Moves a copy of the cursor first. An offset past the end leaves nothing to read, so the result
// is "".
std::string utf16_at(const DetailReader& r, int64_t offset, int64_t byte_count) {
    return utf16_here(fs_at(r, offset), byte_count);
}

// Turns an empty result of format_file_attributes into "n/a", so the member is never an empty
// string.
std::string attributes_text(uint32_t attributes) {
    std::string text = format_file_attributes(attributes);
    return text.empty() ? "n/a" : text;
}

// Writes numbers as JSON strings in decimal, not as JSON numbers.
void add_decimal(JsonBuilder& jb, const char* key, uint64_t v) { jb.add_str(key, std::to_string(v)); }
// Keeps the sign, so a negative size shows as, for example, "-1".
void add_signed(JsonBuilder& jb, const char* key, int64_t v) { jb.add_str(key, std::to_string(v)); }

// Reads four 64-bit times one after another, 32 bytes in all. The keys follow the order of the
// record. allow_epoch goes unchanged to format_filetime_local: query handlers pass false, set
// handlers pass true.
void add_times(JsonBuilder& jb, DetailReader& r, int tz, bool allow_epoch) {
    for (const char* key : {"CreationTime", "LastAccessTime", "LastWriteTime", "ChangeTime"}) {
        jb.add_str(key, format_filetime_local(r.u64(), tz, allow_epoch));
    }
}

// A basic-information record at the cursor: four times and the attributes.
void emit_basic_info(DetailReader& r, JsonBuilder& jb, int tz, bool allow_epoch) {
    // Times take bytes 0 to 31 and the attributes bytes 32 to 35. Callers check for 36 bytes
    // before calling.
    add_times(jb, r, tz, allow_epoch);
    jb.add_str("FileAttributes", attributes_text(r.u32()));
}

// The event's own path up to and including its last backslash; "" when the
// path does not fit in the detail block or has no backslash.
std::string own_directory(const FsDetailCtx& ctx) {
    // Reads the event path with the position, count and encoding that were worked out for the
    // whole block.
    const std::string path = read_pml_string(ctx.detail_data, ctx.path_start_pos, ctx.detail_size,
                                             ctx.path_is_ascii, ctx.path_count);
    // The last backslash is kept. "C:\d\a.txt" gives "C:\d\".
    const size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Offsets of the request fields in the I/O block, by pointer size.
int32_t io_info_class_at(const FsDetailCtx& c) { return 2 * c.pvoid_size + 12; }
// One pointer earlier than the class and control-code offsets. With 8-byte pointers this is 20
// against 28; with 4-byte pointers, 16 against 20.
int32_t io_completion_filter_at(const FsDetailCtx& c) { return c.pvoid_size + 12; }
// Same place as the information class of a directory query.
int32_t io_control_code_at(const FsDetailCtx& c) { return 2 * c.pvoid_size + 12; }
// Fixed offsets, the same for both pointer sizes.
constexpr int32_t IO_WRITE_LENGTH_AT = 8;
constexpr int32_t IO_READ_LENGTH_AT = 12;
constexpr int32_t IO_SECURITY_INFORMATION_AT = 12;

}  // namespace

// ---- Information queries and sets -----------------------------------------

void handle_fs_query_basic_info(const FsDetailCtx& ctx, JsonBuilder& jb) {
    // Queries read the returned record from the extra data. With fewer than 36 bytes, no member is
    // written.
    DetailReader r = fs_extra_reader(ctx);
    if (r.has(36)) emit_basic_info(r, jb, ctx.tz_offset_seconds, false);
}

// Sets read the record the caller supplied, which follows the path in the detail block.
void handle_fs_set_basic_info(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_after_path_reader(ctx);
    if (r.has(36)) emit_basic_info(r, jb, ctx.tz_offset_seconds, true);
}

// 56 bytes cover the basic record at 0, the 4 bytes after it, and the two 64-bit sizes at 40 to
// 55.
void handle_fs_query_all_info(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_extra_reader(ctx);
    if (!r.has(56)) return;
    emit_basic_info(r, jb, ctx.tz_offset_seconds, false);
    // A fresh reader, because emit_basic_info left r at 36. Bytes 36 to 39 are skipped and not
    // shown.
    DetailReader sizes = fs_at(fs_extra_reader(ctx), 40);
    add_decimal(jb, "AllocationSize", sizes.u64());
    add_decimal(jb, "EndOfFile", sizes.u64());
}

void handle_fs_query_standard_info(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_extra_reader(ctx);
    if (!r.has(18)) return;
    // Read one after the other: in a record cut to 18 or 19 bytes the link
    // count does not fit and the two flags come from bytes 16 and 17.
    const uint64_t allocation = r.u64();
    const uint64_t end_of_file = r.u64();
    const uint32_t links = r.u32();
    const uint8_t delete_pending = r.u8();
    const uint8_t directory = r.u8();
    add_decimal(jb, "AllocationSize", allocation);
    add_decimal(jb, "EndOfFile", end_of_file);
    add_decimal(jb, "NumberOfLinks", links);
    // Any non-zero byte counts as true for either flag.
    jb.add_bool_str("DeletePending", delete_pending != 0);
    jb.add_bool_str("Directory", directory != 0);
}

void handle_fs_query_internal_info(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_extra_reader(ctx);
    // The 64-bit index goes out as hex, not decimal.
    if (r.has(8)) jb.add_hex("IndexNumber", r.u64());
}

// The same network-open record as QueryOpen, shown the same way.
void handle_fs_query_network_open_info(const FsDetailCtx& ctx, JsonBuilder& jb) {
    // Delegates entirely, so any change to the QueryOpen output changes this operation too.
    handle_fs_query_open(ctx, jb);
}

void handle_fs_query_name_info(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_extra_reader(ctx);
    // The record is a 4-byte length in bytes followed by the UTF-16LE name.
    if (!r.has(4)) return;
    const uint32_t name_length = r.u32();
    // Never negative, because has(4) held before the length was read.
    const auto available = static_cast<uint32_t>(r.size - r.pos);
    // The length is clamped to what is left. A length of 10 with 6 bytes left gives n = 6, which
    // is 3 characters.
    const uint32_t n = name_length < available ? name_length : available;
    // A length of 0 or 1 holds no whole code unit, so no Name member is written.
    if (n / 2 == 0) return;
    jb.add_str("Name", utf16_here(r, n));
}

void handle_fs_query_attribute_tag(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_extra_reader(ctx);
    if (!r.has(8)) return;
    jb.add_str("Attributes", attributes_text(r.u32()));
    // The attributes come from bytes 0 to 3 and the reparse tag from bytes 4 to 7.
    jb.add_str("ReparseTag", hex_text(r.u32()));
}

void handle_fs_set_allocation(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_after_path_reader(ctx);
    // Read as signed 64-bit, so a negative value keeps its sign in the text.
    if (r.has(8)) add_signed(jb, "AllocationSize", r.i64());
}

void handle_fs_set_eof(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_after_path_reader(ctx);
    if (r.has(8)) add_signed(jb, "EndOfFile", r.i64());
}

void handle_fs_set_disposition(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_after_path_reader(ctx);
    // There is no length check. With no byte after the path the read gives 0, and Delete shows as
    // false.
    jb.add_bool_str("Delete", r.u8() != 0);
}

void handle_fs_set_disposition_ex(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_after_path_reader(ctx);
    // Only bit 0 of the 32-bit flags decides Delete; the other bits are ignored.
    jb.add_bool_str("Delete", (r.u32() & 0x1) != 0);
}

// The layout is a flag byte, padding to pointer size, a root-handle pointer, a 4-byte length, then
// the name. With 8-byte pointers the length is at 16 and the name at 20; with 4-byte pointers they
// are at 8 and 12.
void handle_fs_set_rename_link(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_after_path_reader(ctx);
    if (!r.has(1)) return;
    jb.add_bool_str("ReplaceIfExists", r.u8() != 0);
    r.skip(ctx.pvoid_size - 1);  // alignment
    r.skip(ctx.pvoid_size);      // root directory handle
    if (!r.has(4)) return;
    const uint32_t length = r.u32();
    // ReplaceIfExists is already written at this point. A zero or overlong length only leaves out
    // FileName.
    if (length == 0 || !r.has(length)) return;
    std::string name = utf16_here(r, length);
    // A name without a leading backslash is relative to the file's directory.
    if (!name.empty() && name.front() != '\\') name.insert(0, own_directory(ctx));
    jb.add_str("FileName", name);
}

void handle_fs_query_set_security(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_io_reader(ctx);
    // The security-information word sits at a fixed offset of the request block, whatever the
    // pointer size.
    r.skip(IO_SECURITY_INFORMATION_AT);
    if (!r.has(4)) return;
    const std::string text = set_bit_names(si_tbl, r.u32());
    // When set_bit_names finds no named bit, the Information member is left out.
    if (!text.empty()) jb.add_str("Information", text);
}

// ---- Volume queries --------------------------------------------------------

void handle_fs_query_info_vol(const FsDetailCtx& ctx, JsonBuilder& jb) {
    // Layout: creation time at 0 to 7, serial at 8 to 11, label length at 12 to 15, object flag at
    // 16 and label from 18. Byte 17 is skipped.
    DetailReader r = fs_extra_reader(ctx);
    if (!r.has(17)) return;
    const uint64_t creation = r.u64();
    const uint32_t serial = r.u32();
    const auto label_length = static_cast<int32_t>(r.u32());  // 2^31 and above: negative, no label
    const uint8_t supports_objects = r.u8();
    jb.add_str("VolumeCreationTime", format_filetime_local(creation, ctx.tz_offset_seconds, true));
    char serial_text[12];
    // Splits the serial into two groups of four hex digits: 0x12345678 gives "1234-5678". Twelve
    // bytes hold those 9 characters and the terminator.
    std::snprintf(serial_text, sizeof serial_text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    jb.add_str("VolumeSerialNumber", serial_text);
    jb.add_bool_str("SupportsObjects", supports_objects != 0);
    // A label cut short by the end of the block shows its whole characters.
    const int32_t available = r.size - 18;
    // A size of 25 leaves 7 bytes. A label length of 10 then gives n = 6, so 3 whole characters
    // are shown.
    const int32_t n = label_length <= available ? label_length : (available & ~1);
    jb.add_str("VolumeLabel", utf16_at(fs_extra_reader(ctx), 18, n));
}

void handle_fs_query_size_vol(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_extra_reader(ctx);
    // Two 64-bit counts followed by two 32-bit values, 24 bytes in all; shorter records give no
    // member.
    if (!r.has(24)) return;
    add_decimal(jb, "TotalAllocationUnits", r.u64());
    add_decimal(jb, "AvailableAllocationUnits", r.u64());
    add_decimal(jb, "SectorsPerAllocationUnit", r.u32());
    add_decimal(jb, "BytesPerSector", r.u32());
}

void handle_fs_query_full_size_vol(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_extra_reader(ctx);
    // Like the size query, with a third 64-bit count, so 32 bytes are needed.
    if (!r.has(32)) return;
    add_decimal(jb, "TotalAllocationUnits", r.u64());
    add_decimal(jb, "CallerAvailableAllocationUnits", r.u64());
    add_decimal(jb, "ActualAvailableAllocationUnits", r.u64());
    add_decimal(jb, "SectorsPerAllocationUnit", r.u32());
    add_decimal(jb, "BytesPerSector", r.u32());
}

void handle_fs_query_device_info_vol(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_extra_reader(ctx);
    if (!r.has(8)) return;
    const uint32_t device_type = r.u32();
    const uint32_t characteristics = r.u32();
    const char* type_name = name_of(dt_tbl, device_type);
    // A device type missing from dt_tbl is shown as hex text instead of being dropped.
    jb.add_str("DeviceType", type_name != nullptr ? std::string(type_name) : hex_text(device_type));
    const std::string names = set_bit_names(ch_tbl, characteristics);
    if (!names.empty()) jb.add_str("Characteristics", names);
}

void handle_fs_query_attribute_vol(const FsDetailCtx& ctx, JsonBuilder& jb) {
    DetailReader r = fs_extra_reader(ctx);
    // Attributes, maximum component length and name length take bytes 0 to 11; the name follows
    // from byte 12.
    if (!r.has(12)) return;
    const uint32_t attributes = r.u32();
    const auto max_component = static_cast<int32_t>(r.u32());
    const uint32_t name_length = r.u32();

    // set_bit_names fills handled with the bits it named. Bits left outside fa_tbl are added after
    // ", " as one hex number.
    uint32_t handled = 0;
    std::string text = set_bit_names(fa_tbl, attributes, &handled);
    if (const uint32_t rest = attributes & ~handled; rest != 0) {
        if (!text.empty()) text += ", ";
        text += hex_text(rest);
    }
    // A zero attribute word shows as "n/a".
    jb.add_str("FileSystemAttributes", attributes == 0 ? std::string("n/a") : text);
    add_signed(jb, "MaximumComponentNameLength", max_component);
    // The file-system name is shown only when its whole byte length fits in the record.
    if (name_length != 0 && r.has(name_length)) jb.add_str("FileSystemName", utf16_here(r, name_length));
}

// ---- Directory operations --------------------------------------------------

namespace {

// The search filter after the path: info word, then the characters at once.
std::string search_filter(const FsDetailCtx& ctx) {
    // The filter's info word follows the path, and its characters come right after it. With fewer
    // than 2 bytes the result is "", and no Filter member is written.
    DetailReader r = fs_after_path_reader(ctx);
    if (!r.has(2)) return {};
    // PmlStringInfo::of splits the word into the encoding flag and the count that read_pml_string
    // needs.
    const PmlStringInfo info = PmlStringInfo::of(r.u16());
    return read_pml_string(r.data, r.pos, r.size, info.ascii, info.count);
}

// A linear scan; the classes are unique, so row order does not matter. nullptr means no listing is
// shown.
const ListingLayout* listing_layout(uint32_t info_class) {
    for (const auto& row : listing_layouts) {
        if (row.info_class == info_class) return &row;
    }
    return nullptr;
}

// The first names of the returned listing, keyed by their entry number; the
// numbering starts after the filter when one was shown.
void emit_listing(const FsDetailCtx& ctx, const ListingLayout& layout, bool filter_shown, JsonBuilder& jb) {
    const DetailReader extra = fs_extra_reader(ctx);
    int64_t offset = 0;
    // Every entry raises counter before it is used. With a filter shown, the first entry gets key
    // "2"; otherwise "1".
    int counter = filter_shown ? 1 : 0;
    int shown = 0;
    while (offset < extra.size) {
        ++counter;
        const DetailReader entry = fs_at(extra, offset);
        // The next-entry offset can only be trusted once these 8 bytes are present.
        if (!entry.has(8)) return;  // next-entry offset and file index
        const uint32_t next = u32_at(extra, offset);
        if (!entry.has(layout.fixed_size)) return;
        const uint32_t name_length = u32_at(extra, offset + layout.name_length_at);
        // A name that does not fit gives "". The entry keeps its number but is not shown, so the
        // keys can skip values.
        const std::string name = utf16_at(extra, offset + layout.name_at, name_length);
        if (!name.empty()) {
            if (shown == LISTING_MAX_NAMES) return;
            jb.add_str(std::to_string(counter).c_str(), name);
            ++shown;
        }
        // next is non-zero past this point, so offset always grows and the walk ends at the end of
        // the data.
        if (next == 0) return;
        offset += next;
    }
}

}  // namespace

void handle_fs_query_directory(const FsDetailCtx& ctx, JsonBuilder& jb) {
    // The class comes from the request block at a pointer-size-dependent offset. It reads 0 when
    // the block is too short.
    const uint32_t info_class = u32_at(fs_io_reader(ctx), io_info_class_at(ctx));
    if (const char* name = name_of(fic_tbl, info_class)) {
        jb.add_str("FileInformationClass", name);
    } else {
        // An unnamed class is written as a plain number, not as hex.
        jb.add_uint("FileInformationClass", info_class);
    }
    const std::string filter = search_filter(ctx);
    if (!filter.empty()) jb.add_str("Filter", filter);
    const ListingLayout* layout = listing_layout(info_class);
    // A listing needs both a known layout and some returned data.
    if (layout != nullptr && ctx.extra_size > 0) emit_listing(ctx, *layout, !filter.empty(), jb);
}

void handle_fs_notify_change_dir(const FsDetailCtx& ctx, JsonBuilder& jb) {
    const uint32_t filter = u32_at(fs_io_reader(ctx), io_completion_filter_at(ctx));
    const std::string names = set_bit_names(nc_tbl, filter);
    // When no bit has a name, the raw filter is shown as hex.
    jb.add_str("Filter", names.empty() ? hex_text(filter) : names);
}

// ---- Control codes ---------------------------------------------------------

void handle_fs_sys_dev_ioctl(const FsDetailCtx& ctx, JsonBuilder& jb) {
    // The control code and both lengths are read from the same request block. Fields past its end
    // read as 0.
    const DetailReader io = fs_io_reader(ctx);
    const uint32_t code = u32_at(io, io_control_code_at(ctx));
    if (const char* name = name_of(fsctl_tbl, code)) {
        jb.add_str("Control", name);
    } else {
        char text[64];
        // Unnamed codes are split into parts: 0x22200C gives Device 0x22, Function 2051 and Method
        // 0.
        std::snprintf(text, sizeof text, "0x%x (Device:0x%x Function:%u Method: %u)", code, code >> 16,
                      (code >> 2) & 0xFFF, code & 3);
        jb.add_str("Control", text);
    }
    // Only the pipe-transceive code gets lengths; they sit at fixed offsets 8 and 12.
    if (code != FSCTL_PIPE_TRANSCEIVE) return;
    add_decimal(jb, "WriteLength", u32_at(io, IO_WRITE_LENGTH_AT));
    add_decimal(jb, "ReadLength", u32_at(io, IO_READ_LENGTH_AT));
}

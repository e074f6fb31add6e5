// Handlers of the information, volume, directory and control-code operations,
// called with a hand-built context: the name rules and the size guards.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pml_detail.h"
#include "pml_detail_filesystem.h"

namespace {

// Little-endian byte builder for hand-made records. Each appender returns *this so calls chain,
// and the bytes go into b in call order.
struct Block {
    std::vector<uint8_t> b;

    Block& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Block& u32(uint32_t v) {
        // The low byte goes first, so u32(0x12345678) appends 78 56 34 12.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Block& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Block& wide(const char* ascii) {
        // Appends ASCII as UTF-16LE, with a zero high byte after each character and no terminator.
        // "NTFS" therefore adds 8 bytes, twice the string length.
        for (const char* p = ascii; *p != '\0'; ++p) u8(static_cast<uint8_t>(*p)).u8(0);
        return *this;
    }
    Block& fill(size_t n, uint8_t v = 0) {
        b.insert(b.end(), n, v);
        return *this;
    }
    // Narrowed to int32_t to match the size fields of FsDetailCtx.
    int32_t size() const { return static_cast<int32_t>(b.size()); }
};

// A context whose extra data is the given record.
FsDetailCtx extra_ctx(const Block& extra, int tz = 0) {
    // The context points into extra.b rather than copying it. The Block must outlive every use of
    // the context; a temporary is fine only inside one full expression.
    FsDetailCtx c;
    c.extra_data = extra.b.data();
    c.extra_size = extra.size();
    c.tz_offset_seconds = tz;
    return c;
}

// A context whose detail block is an I/O block of the given pointer size
// (cut short when io holds fewer bytes).
FsDetailCtx io_ctx(const Block& io, int pvoid) {
    // The declared I/O size 5 * pvoid + 20 is 40 bytes for 4-byte pointers and 60 for 8. Both path
    // positions are set to detail_size, so no path or after-path bytes follow the I/O block.
    FsDetailCtx c;
    c.detail_data = io.b.data();
    c.detail_size = io.size();
    c.details_io_offset = 0;
    c.details_io_size = 5 * pvoid + 20;
    c.pvoid_size = pvoid;
    c.after_path_pos = c.detail_size;
    c.path_start_pos = c.detail_size;
    return c;
}

// A context whose detail block holds only the bytes after the path.
FsDetailCtx after_path_ctx(const Block& after, int tz = 0) {
    // Only the data, size and time-zone offset are set; the offset and position fields keep their
    // defaults.
    FsDetailCtx c;
    c.detail_data = after.b.data();
    c.detail_size = after.size();
    c.tz_offset_seconds = tz;
    return c;
}

// Uses a fresh builder per call, so outputs never mix. A handler that adds nothing yields "{}",
// which the guard tests compare against.
std::string run(FsHandler h, const FsDetailCtx& c) {
    JsonBuilder jb;
    h(c, jb);
    return jb.build();
}

// ---- Size guards ------------------------------------------------------------

enum class Place { Extra, AfterPath };

// minimum is the smallest byte count at which the handler emits any field.
struct GuardCase {
    const char* name;
    FsHandler handler;
    Place place;
    int minimum;
};

// Each handler gets one byte below its minimum and exactly its minimum. For example, query basic
// gets 35 bytes and must print "{}", then 36 bytes and must print something.
TEST(FsInfoGuards, OneByteBelowTheMinimumAddsNothingAtTheMinimumDecodes) {
    const GuardCase cases[] = {
        {"query basic", handle_fs_query_basic_info, Place::Extra, 36},
        {"query all", handle_fs_query_all_info, Place::Extra, 56},
        {"query standard", handle_fs_query_standard_info, Place::Extra, 18},
        {"query internal", handle_fs_query_internal_info, Place::Extra, 8},
        {"query network open", handle_fs_query_network_open_info, Place::Extra, 52},
        {"query attribute tag", handle_fs_query_attribute_tag, Place::Extra, 8},
        {"volume info", handle_fs_query_info_vol, Place::Extra, 17},
        {"volume size", handle_fs_query_size_vol, Place::Extra, 24},
        {"volume full size", handle_fs_query_full_size_vol, Place::Extra, 32},
        {"volume device", handle_fs_query_device_info_vol, Place::Extra, 8},
        {"volume attributes", handle_fs_query_attribute_vol, Place::Extra, 12},
        {"set basic", handle_fs_set_basic_info, Place::AfterPath, 36},
        {"set allocation", handle_fs_set_allocation, Place::AfterPath, 8},
        {"set end of file", handle_fs_set_eof, Place::AfterPath, 8},
    };
    for (const auto& tc : cases) {
        // Only the two sizes around the boundary are tried; sizes further below are covered by the
        // bounds sweep.
        for (const int size : {tc.minimum - 1, tc.minimum}) {
            Block data;
            // 0x11 filler keeps every field nonzero.
            data.fill(static_cast<size_t>(size), 0x11);
            // Extra-data handlers read the extra record; set handlers read the bytes after the
            // path.
            const FsDetailCtx c = tc.place == Place::Extra ? extra_ctx(data) : after_path_ctx(data);
            const std::string out = run(tc.handler, c);
            if (size < tc.minimum) {
                EXPECT_EQ(out, "{}") << tc.name << " with " << size << " bytes";
            } else {
                EXPECT_NE(out, "{}") << tc.name << " with " << size << " bytes";
            }
        }
    }
}

// Both disposition handlers print Delete even with no bytes, defaulting to False. The plain
// handler decides from the first byte, so three bytes starting with 1 give True. The extended one
// needs all four flag bytes, so the same three bytes leave it False.
TEST(FsInfoGuards, DispositionIsAlwaysShown) {
    Block none;
    EXPECT_EQ(run(handle_fs_set_disposition, after_path_ctx(none)), R"({"Delete": "False"})");
    EXPECT_EQ(run(handle_fs_set_disposition_ex, after_path_ctx(none)), R"({"Delete": "False"})");
    Block three;
    three.u8(1).u8(0).u8(0);  // one byte short of the 32-bit flags
    EXPECT_EQ(run(handle_fs_set_disposition_ex, after_path_ctx(three)), R"({"Delete": "False"})");
    EXPECT_EQ(run(handle_fs_set_disposition, after_path_ctx(three)), R"({"Delete": "True"})");
}

// ---- Volume records ---------------------------------------------------------

struct AttrCase {
    uint32_t attributes;
    const char* text;
};

// Named bits print in table order, and any leftover bits follow as one hex value. 0x103 names 0x3
// and leaves 0x100; zero prints "n/a". The record is the attribute word, the maximum component
// length, and a name length of 0, so no FileSystemName appears.
TEST(FsInfoVolume, FileSystemAttributesInTableOrderWithTheRestInHex) {
    const AttrCase cases[] = {
        {0x3, "Case Preserved, Case Sensitive"},
        {0x103, "Case Preserved, Case Sensitive, 0x100"},
        {0x100, "0x100"},
        {0, "n/a"},
        {0x270000, "Named Streams, EFS, Object IDs, Transactions"},
        {0x800000E0, "Reparse Points, Sparse Files, Quotas, 0x80000000"},
    };
    for (const auto& tc : cases) {
        Block extra;
        // 0xFFFFFFFF as the length is printed signed, giving "-1".
        extra.u32(tc.attributes).u32(static_cast<uint32_t>(-1)).u32(0);
        EXPECT_EQ(run(handle_fs_query_attribute_vol, extra_ctx(extra)),
                  std::string(R"({"FileSystemAttributes": ")") + tc.text +
                      R"(", "MaximumComponentNameLength": "-1"})");
    }
}

// The name prints only when the 12-byte head plus the stated length fits. In the first record, 12
// + 8 = 20 equals the 20 bytes present. With length 9, 21 > 20, so the name is left out.
TEST(FsInfoVolume, FileSystemNameOnlyWhenItsBytesFit) {
    Block fits;
    fits.u32(0).u32(255).u32(8).wide("NTFS");
    EXPECT_EQ(run(handle_fs_query_attribute_vol, extra_ctx(fits)),
              R"({"FileSystemAttributes": "n/a", "MaximumComponentNameLength": "255", "FileSystemName": "NTFS"})");
    Block short_by_one;
    short_by_one.u32(0).u32(255).u32(9).wide("NTFS");
    EXPECT_EQ(run(handle_fs_query_attribute_vol, extra_ctx(short_by_one)),
              R"({"FileSystemAttributes": "n/a", "MaximumComponentNameLength": "255"})");
    // In 32-bit unsigned arithmetic 12 + 0xFFFFFFFF would be 11, which is under 20. The
    // expectation requires that sum not to be taken as fitting.
    Block huge;  // 12 + length must not wrap
    huge.u32(0).u32(255).u32(0xFFFFFFFF).wide("NTFS");
    EXPECT_EQ(run(handle_fs_query_attribute_vol, extra_ctx(huge)),
              R"({"FileSystemAttributes": "n/a", "MaximumComponentNameLength": "255"})");
}

struct DeviceCase {
    uint32_t type;
    uint32_t characteristics;
    const char* json;
};

// Known device types print by name and others in hex. Characteristics appear only when at least
// one named bit is set, so 0x100 alone adds no key. In 0x1E0, the three names account for the bits
// other than 0x100.
TEST(FsInfoVolume, DeviceTypeAndCharacteristics) {
    const DeviceCase cases[] = {
        {7, 0, R"({"DeviceType": "Disk"})"},
        {1, 0, R"({"DeviceType": "Beep"})"},
        {20, 0, R"({"DeviceType": "Network File System"})"},
        {45, 0, R"({"DeviceType": "ACPI"})"},
        {0x50, 0, R"({"DeviceType": "0x50"})"},
        {0, 0x100, R"({"DeviceType": "0x0"})"},
        {7, 0x11, R"({"DeviceType": "Disk", "Characteristics": "Removable, Remote"})"},
        {7, 0x1E0, R"({"DeviceType": "Disk", "Characteristics": "Mounted, Virtual, Secure Open"})"},
    };
    for (const auto& tc : cases) {
        Block extra;
        extra.u32(tc.type).u32(tc.characteristics);
        EXPECT_EQ(run(handle_fs_query_device_info_vol, extra_ctx(extra)), tc.json) << tc.type;
    }
}

// Layout: an 8-byte creation time, the serial, the label byte length, the supports-objects byte
// and one padding byte (18 bytes so far), then the UTF-16 label and optional zero filler.
Block volume_info(uint32_t label_length, const char* label, size_t extra_bytes_after = 0) {
    Block b;
    b.u64(0).u32(0x12345678).u32(label_length).u8(1).u8(0).wide(label).fill(extra_bytes_after);
    return b;
}

// Relies on VolumeLabel being the last key. It drops the key and the closing two characters ("}),
// and returns "<missing>" when the key is absent.
std::string volume_label(const Block& extra) {
    const std::string out = run(handle_fs_query_info_vol, extra_ctx(extra));
    const std::string key = R"("VolumeLabel": ")";
    const size_t at = out.find(key);
    return at == std::string::npos ? "<missing>" : out.substr(at + key.size(), out.size() - at - key.size() - 2);
}

// A zero creation time prints as the FILETIME epoch. The serial 0x12345678 is split into two
// four-digit hex halves, and supports-objects byte 1 prints True.
TEST(FsInfoVolume, InformationRecord) {
    EXPECT_EQ(run(handle_fs_query_info_vol, extra_ctx(volume_info(8, "DATA"))),
              R"({"VolumeCreationTime": "1/1/1601 12:00:00 AM", "VolumeSerialNumber": "1234-5678", )"
              R"("SupportsObjects": "True", "VolumeLabel": "DATA"})");
}

// Seventeen bytes end before the padding byte, but the label key is still printed, empty. The
// 25-byte case claims 100 bytes but holds three whole characters plus a stray byte, so "abc".
// Lengths 0 and 0x80000000 give nothing, and length 5 rounds down to 4 bytes, giving "ab".
TEST(FsInfoVolume, LabelIsCutToTheCharactersPresent) {
    Block seventeen;
    seventeen.u64(0).u32(0).u32(10).u8(0);
    EXPECT_EQ(volume_label(seventeen), "");
    Block eighteen = seventeen;
    eighteen.u8(0);
    EXPECT_EQ(volume_label(eighteen), "");
    Block seven_bytes = volume_info(100, "abc");
    seven_bytes.u8('d');
    EXPECT_EQ(volume_label(seven_bytes), "abc");
    EXPECT_EQ(volume_label(volume_info(0, "abc")), "");
    EXPECT_EQ(volume_label(volume_info(0x80000000u, "abc")), "");
    EXPECT_EQ(volume_label(volume_info(5, "abc")), "ab");  // an odd length drops its last byte
}

// ---- Request fields in the I/O block ------------------------------------------

Block io_with_u32_at(int offset, uint32_t v, int pvoid) {
    // Zeros up to offset, the value, then zeros up to the full I/O size. offset + 4 must stay
    // within 5 * pvoid + 20.
    Block io;
    io.fill(static_cast<size_t>(offset)).u32(v);
    io.fill(static_cast<size_t>(5 * pvoid + 20 - io.size()));
    return io;
}

struct NotifyCase {
    uint32_t filter;
    const char* text;
};

// The filter sits at pvoid + 12, which is 16 or 20. When any named bit is set, unnamed bits are
// dropped, so 0x81 shows only the file-name bit. With no named bit, the whole value prints in hex,
// as for 0 and 0x80.
TEST(FsInfoDirectory, NotifyCompletionFilter) {
    const NotifyCase cases[] = {
        {0, "0x0"},
        {0x80, "0x80"},
        {0x81, "FILE_NOTIFY_CHANGE_FILE_NAME"},
        {0x11, "FILE_NOTIFY_CHANGE_FILE_NAME, FILE_NOTIFY_CHANGE_LAST_WRITE"},
        {0xF00, "FILE_NOTIFY_CHANGE_SECURITY, FILE_NOTIFY_CHANGE_STREAM_NAME, FILE_NOTIFY_CHANGE_STREAM_SIZE, "
                "FILE_NOTIFY_CHANGE_STREAM_WRITE"},
    };
    for (const auto& tc : cases) {
        for (const int pvoid : {4, 8}) {
            EXPECT_EQ(run(handle_fs_notify_change_dir, io_ctx(io_with_u32_at(pvoid + 12, tc.filter, pvoid), pvoid)),
                      std::string(R"({"Filter": ")") + tc.text + "\"}")
                << tc.filter << " P=" << pvoid;
        }
    }
}

struct ControlCase {
    uint32_t code;
    const char* json;
};

// The code sits at 2 * pvoid + 12, which is 20 or 28. An unnamed code is decoded as Device = code
// >> 16, Function = (code >> 2) & 0xFFF, Method = code & 3. For 0x2D1400 that gives 0x2D, 0x1400
// >> 2 = 1280, and 0. Only the pipe-transceive name adds the two lengths.
TEST(FsInfoControl, NamedOrDecodedControlCode) {
    const ControlCase cases[] = {
        {0x2D1400, R"j({"Control": "0x2d1400 (Device:0x2d Function:1280 Method: 0)"})j"},
        {0xFFFFFFFF, R"j({"Control": "0xffffffff (Device:0xffff Function:4095 Method: 3)"})j"},
        {0x4D0014, R"({"Control": "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"})"},
        {0x4D0008, R"({"Control": "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"})"},
        {0x9C040, R"({"Control": "FSCTL_SET_COMPRESSION"})"},
        {0x6D0018, R"({"Control": "IOCTL_MOUNTMGR_NEXT_DRIVE_LETTER"})"},
        {0x11C017, R"({"Control": "FSCTL_PIPE_TRANSCEIVE", "WriteLength": "300", "ReadLength": "4096"})"},
    };
    for (const auto& tc : cases) {
        for (const int pvoid : {4, 8}) {
            Block io = io_with_u32_at(2 * pvoid + 12, tc.code, pvoid);
            // Both lengths sit at fixed offsets for either pointer size: write at 8 (bytes 2C 01
            // give 300) and read at 12 (byte 13 set to 0x10 gives 0x1000 = 4096). Neither overlaps
            // the code field.
            io.b[8] = 0x2C;  // write length 300
            io.b[9] = 0x01;
            io.b[13] = 0x10;  // read length 4096
            EXPECT_EQ(run(handle_fs_sys_dev_ioctl, io_ctx(io, pvoid)), tc.json) << tc.code << " P=" << pvoid;
        }
    }
}

// The code needs bytes 20 to 23, but only 23 bytes remain. A partly present field reads as 0, not
// as three of its bytes.
TEST(FsInfoControl, CodeOutsideAShortBlockReadsAsZero) {
    Block io = io_with_u32_at(20, 0x11C017, 4);
    io.b.resize(23);  // the code's last byte is missing
    EXPECT_EQ(run(handle_fs_sys_dev_ioctl, io_ctx(io, 4)),
              R"j({"Control": "0x0 (Device:0x0 Function:0 Method: 0)"})j");
}

// The information word is at offset 12 for both pointer sizes. A value with no named bit, such as
// 0 or 0x200, adds no key. Cutting the block to 15 bytes loses the word's last byte, so it prints
// nothing.
TEST(FsInfoSecurity, InformationBitsInTableOrder) {
    EXPECT_EQ(run(handle_fs_query_set_security, io_ctx(io_with_u32_at(12, 0x7, 8), 8)),
              R"({"Information": "Owner, Group, DACL"})");
    EXPECT_EQ(run(handle_fs_query_set_security, io_ctx(io_with_u32_at(12, 0x33000, 4), 4)),
              R"({"Information": "Backup, Protected DACL, Unprotected DACL, Unprotected SACL"})");
    EXPECT_EQ(run(handle_fs_query_set_security, io_ctx(io_with_u32_at(12, 0x0, 4), 4)), "{}");
    EXPECT_EQ(run(handle_fs_query_set_security, io_ctx(io_with_u32_at(12, 0x200, 4), 4)), "{}");
    Block cut = io_with_u32_at(12, 0x7, 4);
    cut.b.resize(15);
    EXPECT_EQ(run(handle_fs_query_set_security, io_ctx(cut, 4)), "{}");
}

// ---- Query records ----------------------------------------------------------

TEST(FsInfoQuery, StandardRecordCutBeforeTheLinkCountTakesFlagsFromBytes16And17) {
    // The full record is two u64 sizes, the link count, then the delete-pending and directory
    // bytes at 20 and 21. The 18-byte record lacks the link count, which prints 0, and its flags
    // come from bytes 16 and 17. So the leading 1 there means DeletePending.
    Block full;
    full.u64(4096).u64(10).u32(2).u8(0).u8(1);
    EXPECT_EQ(run(handle_fs_query_standard_info, extra_ctx(full)),
              R"({"AllocationSize": "4096", "EndOfFile": "10", "NumberOfLinks": "2", )"
              R"("DeletePending": "False", "Directory": "True"})");
    Block cut;
    cut.u64(4096).u64(10).u8(1).u8(0);
    EXPECT_EQ(run(handle_fs_query_standard_info, extra_ctx(cut)),
              R"({"AllocationSize": "4096", "EndOfFile": "10", "NumberOfLinks": "0", )"
              R"("DeletePending": "True", "Directory": "False"})");
}

// The record is a u32 byte length, then UTF-16. "C:\dir" is 6 characters, so 12 bytes, and the
// backslash is escaped in JSON. A claimed 400 with 7 bytes present yields three characters. One
// byte, or a zero length, yields no Name at all.
TEST(FsInfoQuery, NameIsCutToTheBytesPresent) {
    Block whole;
    whole.u32(12).wide("C:\\dir");
    EXPECT_EQ(run(handle_fs_query_name_info, extra_ctx(whole)), R"({"Name": "C:\\dir"})");
    Block cut;
    cut.u32(400).wide("abc").u8('d');
    EXPECT_EQ(run(handle_fs_query_name_info, extra_ctx(cut)), R"({"Name": "abc"})");
    Block one_byte;
    one_byte.u32(400).u8('a');
    EXPECT_EQ(run(handle_fs_query_name_info, extra_ctx(one_byte)), "{}");
    Block zero;
    zero.u32(0).wide("abc");
    EXPECT_EQ(run(handle_fs_query_name_info, extra_ctx(zero)), "{}");
}

// The index number and reparse tag print in lowercase hex; the attribute word prints as letters.
TEST(FsInfoQuery, InternalAndAttributeTag) {
    Block internal;
    internal.u64(0x1000000000ABCULL);
    EXPECT_EQ(run(handle_fs_query_internal_info, extra_ctx(internal)), R"({"IndexNumber": "0x1000000000abc"})");
    Block tag;
    tag.u32(0x420).u32(0xA000000C);
    EXPECT_EQ(run(handle_fs_query_attribute_tag, extra_ctx(tag)),
              R"({"Attributes": "ARP", "ReparseTag": "0xa000000c"})");
}

// ---- Bounds -------------------------------------------------------------------

struct OpRow {
    // An operation code paired with the sub-operation byte that starts its detail frame.
    uint16_t operation;
    uint8_t sub_op;
};

// A detail frame: sub-operation, 3 bytes, the I/O block, a UTF-16 path with
// its info word and 2 bytes, then the bytes after the path.
std::vector<uint8_t> frame(uint8_t sub_op, const Block& io, const char* path, const Block& after) {
    // The path count is a 16-bit little-endian character count, followed by two zero bytes.
    // "C:\x\y" gives a count of 6 and 12 path bytes.
    Block f;
    f.u8(sub_op).fill(3);
    f.b.insert(f.b.end(), io.b.begin(), io.b.end());
    const auto count = static_cast<uint16_t>(std::string(path).size());
    f.u8(static_cast<uint8_t>(count)).u8(static_cast<uint8_t>(count >> 8)).fill(2).wide(path);
    f.b.insert(f.b.end(), after.b.begin(), after.b.end());
    return f.b;
}

// The detail of the first detail_cut and extra_cut bytes, each copied into a
// buffer of exactly that size.
std::string decode_cut(uint16_t op, const std::vector<uint8_t>& detail, size_t detail_cut,
                       const std::vector<uint8_t>& extra, size_t extra_cut, int pvoid) {
    // Each cut is copied into its own allocation of exactly that length, so a read past the cut
    // leaves the heap block. A cut of 0 gives an empty vector whose data() may be null.
    const std::vector<uint8_t> d(detail.begin(), detail.begin() + static_cast<std::ptrdiff_t>(detail_cut));
    const std::vector<uint8_t> x(extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(extra_cut));
    return extract_filesystem_detail_json(d.data(), static_cast<int32_t>(d.size()), op, x.data(),
                                          static_cast<int32_t>(x.size()), pvoid, 0);
}

// Only the outer braces are checked. Every cut must still yield an object, whatever fields it
// holds.
bool is_object(const std::string& json) { return json.size() >= 2 && json.front() == '{' && json.back() == '}'; }

// Every operation of this family over real records and over 0xFF filler, with
// the detail block and the extra data each cut at every length into a buffer of
// exactly that size, so that the sanitizer build sees any read past the end.
TEST(FsInfoBounds, EveryCutOfEveryRecordStaysInsideItsBytes) {
    const OpRow rows[] = {
        {30, 7}, {30, 4}, {30, 3}, {30, 5}, {30, 1}, {32, 1}, {32, 2}, {26, 4}, {26, 19}, {26, 20},
        {26, 10}, {26, 65}, {26, 66}, {26, 11}, {26, 13}, {26, 64}, {25, 4}, {25, 18}, {25, 5}, {25, 6},
        {25, 34}, {25, 9}, {25, 35}, {33, 0}, {34, 0}, {40, 0}, {41, 0},
    };
    // Each entry starts with the next-entry offset (104, and 0 for the last). The u32 name byte
    // length sits at 60, the name at 94, and zeros pad to 104, for 312 bytes in all.
    Block listing;  // three FileBothDirectoryInformation entries of 104 bytes, names at 94
    const std::string names[] = {"a", "bb", "c"};
    for (size_t i = 0; i < 3; ++i) {
        const size_t start = listing.b.size();
        listing.u32(i + 1 < 3 ? 104 : 0).fill(56).u32(static_cast<uint32_t>(2 * names[i].size()));
        listing.fill(start + 94 - listing.b.size()).wide(names[i].c_str());
        listing.fill(start + 104 - listing.b.size());
    }
    Block label;
    // The label "LABEL" is five characters, matching its stated byte length of 10.
    label.u64(0).u32(1).u32(10).u8(1).u8(0).wide("LABEL");
    Block fs_name;
    fs_name.u32(3).u32(255).u32(8).wide("NTFS");
    Block name;
    name.u32(12).wide("\\dir\\n");
    Block filler;
    filler.fill(128, 0xFF);
    // 0xFF filler drives every length and count to its maximum; the real records reach the
    // name-copying paths.
    const Block extras[] = {filler, listing, label, fs_name, name};

    for (const int pvoid : {4, 8}) {
        // io_class writes 3 into the class field, which the query below shows as
        // FileBothDirectoryInformation.
        const Block io_filler = Block().fill(static_cast<size_t>(5 * pvoid + 20), 0xFF);
        const Block io_class = io_with_u32_at(2 * pvoid + 12, 3, pvoid);
        Block rename;
        // A flag byte, zeros up to 2 * pvoid, then a byte length of 6 and the 6 bytes of "new".
        rename.u8(1).fill(static_cast<size_t>(2 * pvoid - 1)).u32(6).wide("new");
        Block filter;
        filter.u8(5).u8(0).wide("*.txt");
        const Block afters[] = {Block().fill(40, 0xFF), rename, filter};
        // A full query with real bytes must decode before the sweep, so the sweep exercises
        // working paths. The entries are keyed from "2" upward.
        const std::vector<uint8_t> query = frame(1, io_class, "C:\\x\\y", filter);
        EXPECT_EQ(extract_filesystem_detail_json(query.data(), static_cast<int32_t>(query.size()), 32,
                                                 listing.b.data(), listing.size(), pvoid, 0),
                  R"({"FileInformationClass": "FileBothDirectoryInformation", "Filter": "*.txt", )"
                  R"("2": "a", "3": "bb", "4": "c"})");
        for (const auto& row : rows) {
            for (const auto& io : {io_filler, io_class}) {
                for (const auto& after : afters) {
                    const std::vector<uint8_t> detail = frame(row.sub_op, io, "C:\\x\\y", after);
                    for (const auto& extra : extras) {
                        const std::vector<uint8_t>& x = extra.b;
                        // The detail block is cut while the extra data stays whole. ASSERT stops
                        // at the first failing shape, so one broken row does not flood the output.
                        for (size_t cut = 0; cut <= detail.size(); ++cut) {
                            ASSERT_TRUE(is_object(decode_cut(row.operation, detail, cut, x, x.size(), pvoid)));
                        }
                        // Then the full detail block with the extra data cut at every length, 0
                        // included.
                        for (size_t cut = 0; cut <= x.size(); ++cut) {
                            ASSERT_TRUE(is_object(decode_cut(row.operation, detail, detail.size(), x, cut, pvoid)));
                        }
                    }
                }
            }
        }
    }
}

}  // namespace

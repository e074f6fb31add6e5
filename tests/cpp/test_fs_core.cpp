/*
 * Builds file-system detail blocks byte by byte and checks the JSON that
 * extract_filesystem_detail_json returns for each operation. Block writes little-endian values at
 * fixed offsets. FsEvent lays out the sub-operation, an I/O block sized by the pointer size, the
 * counted path and the bytes after it. decode passes that block with an optional cut length, extra
 * data and time zone offset. Tests vary the pointer size, cut the block short to see which members
 * drop out, and sweep every cut of every operation code; the last test reaches the decoder through
 * extract_detail_json on a whole event record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "pml_detail.h"
#include "pml_detail_filesystem.h"

namespace {

using Bytes = std::vector<uint8_t>;

// File-system operation codes used below.
constexpr uint16_t OP_MDL_WRITE_COMPLETE = 2;
constexpr uint16_t OP_WRITE_FILE2 = 3;
constexpr uint16_t OP_QUERY_OPEN = 6;
constexpr uint16_t OP_CHECK_IF_POSSIBLE = 7;
constexpr uint16_t OP_ACQUIRE_FOR_MOD_WRITE = 17;
constexpr uint16_t OP_CREATE_FILE_MAPPING = 19;
constexpr uint16_t OP_CREATE_FILE = 20;
constexpr uint16_t OP_READ_FILE = 23;
constexpr uint16_t OP_LOCK_UNLOCK_FILE = 37;
constexpr uint16_t OP_CLOSE_FILE = 38;

// Little-endian values placed at fixed offsets of a growing byte block.
struct Block {
    Bytes b;
    Block() = default;
    explicit Block(size_t n) : b(n, 0) {}
    // Grows the block with zeros when the value would end past it, then writes the low byte first:
    // put(2, 0x1234, 2) on an empty block gives 00 00 34 12. Returns the block so calls can chain.
    Block& put(size_t off, uint64_t v, size_t width) {
        if (b.size() < off + width) b.resize(off + width, 0);
        for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    Block& u8(size_t off, uint64_t v) { return put(off, v, 1); }
    Block& u16(size_t off, uint64_t v) { return put(off, v, 2); }
    Block& u32(size_t off, uint64_t v) { return put(off, v, 4); }
    Block& u64(size_t off, uint64_t v) { return put(off, v, 8); }
};

// A file-system detail block: sub-operation, 3 bytes, the I/O block, the
// path (ASCII or UTF-16) with its info word, then the bytes after the path.
struct FsEvent {
    // Pointer size of the capture, 4 or 8; it sets the I/O block to 5 * pvoid + 20 bytes, that is
    // 40 or 60.
    int pvoid = 8;
    uint8_t sub_op = 0;
    // detail pads these bytes with zeros or cuts them to the size pvoid gives.
    Block io;
    std::string path = "C:\\f.txt";
    bool ascii_path = false;
    Bytes after_path;
    // Sent only when has_extra is set; otherwise a null pointer goes out with this vector's size.
    Bytes extra;
    bool has_extra = false;

    // Layout: sub-operation byte and three zeros, the I/O block, a 16-bit character count with bit
    // 15 set for ASCII and two zero bytes, the path, then after_path. With pvoid 8 the count sits
    // at offset 64 and the default 8-character UTF-16 path takes 16 bytes, so after_path starts at
    // 84.
    Bytes detail() const {
        const size_t io_size = static_cast<size_t>(5 * pvoid + 20);
        Bytes out{sub_op, 0, 0, 0};
        Bytes block = io.b;
        block.resize(io_size, 0);
        out.insert(out.end(), block.begin(), block.end());
        const auto count = static_cast<uint16_t>(path.size() | (ascii_path ? 0x8000u : 0u));
        out.push_back(static_cast<uint8_t>(count));
        out.push_back(static_cast<uint8_t>(count >> 8));
        out.push_back(0);
        out.push_back(0);
        for (char ch : path) {
            out.push_back(static_cast<uint8_t>(ch));
            // UTF-16 takes two bytes per character, the high one zero for these ASCII paths.
            if (!ascii_path) out.push_back(0);
        }
        out.insert(out.end(), after_path.begin(), after_path.end());
        return out;
    }
};

std::string decode(uint16_t op, const FsEvent& e, int tz = 0, int cut_to = -1) {
    const Bytes d = e.detail();
    // A cut changes only the size passed, not the buffer; the sweep test below copies each cut
    // into a buffer of its own.
    const int32_t size = cut_to >= 0 ? cut_to : static_cast<int32_t>(d.size());
    return extract_filesystem_detail_json(d.data(), size, op, e.has_extra ? e.extra.data() : nullptr,
                                          static_cast<int32_t>(e.extra.size()), e.pvoid, tz);
}

FsEvent with_extra(FsEvent e, Bytes extra) {
    e.extra = std::move(extra);
    e.has_extra = true;
    return e;
}

// A packed SID with authority 5.
Bytes nt_sid(std::initializer_list<uint32_t> subs) {
    Block s;
    // Revision 1, the sub-authority count, a 6-byte authority whose last byte is 5, then each
    // sub-authority as a little-endian 32-bit value; nt_sid({18}) is 12 bytes.
    s.u8(0, 1).u8(1, subs.size()).u8(7, 5);
    size_t off = 8;
    for (uint32_t v : subs) {
        s.u32(off, v);
        off += 4;
    }
    return s.b;
}

// ------------------------------------------------------------------- frame

TEST(FsDetail, OperationsWithoutHandlerAndEmptyInput) {
    FsEvent e;
    // Nonzero bytes in the I/O block, yet CloseFile and code 0 still give an empty object.
    e.io.u32(16, 0x01000000).u32(20, 0x01000000);
    EXPECT_EQ(decode(OP_CLOSE_FILE, e), "{}");
    EXPECT_EQ(decode(0, e), "{}");
    // No detail bytes at all: the CreateFile handler still runs and sees zeros.
    EXPECT_EQ(extract_filesystem_detail_json(nullptr, 100, OP_CREATE_FILE, nullptr, 100, 8, 0),
              R"({"Desired Access": "None 0x0", "Disposition": "Supersede", "Options": "", )"
              R"("Attributes": "n/a", "ShareMode": "None", "AllocationSize": 0})");
    // Negative sizes with null pointers give the same zero fields as an empty block.
    EXPECT_EQ(extract_filesystem_detail_json(nullptr, -5, OP_READ_FILE, nullptr, -1, 4, 0),
              R"({"Offset": "0", "Length": "0"})");
}

TEST(FsDetail, DataAfterAsciiAndUtf16PathsAndOnTruncatedPaths) {
    FsEvent e;
    // EndingOffset is the 32-bit value right after the path, found whether the path is ASCII or
    // UTF-16.
    e.after_path = Block().u32(0, 4096).b;
    for (bool ascii : {false, true}) {
        e.ascii_path = ascii;
        EXPECT_EQ(decode(OP_ACQUIRE_FOR_MOD_WRITE, e), R"({"EndingOffset": "4096"})") << ascii;
    }
    // A path count that runs past the block leaves nothing after the path.
    const Bytes d = e.detail();
    // After the loop the path is ASCII, so only the low byte of the count word at 4 + 60 needs
    // changing; 255 characters run past the block and the decoder finds nothing after the path.
    Bytes lying = d;
    lying[4 + 60] = 0xFF;  // count 255 one-byte characters
    EXPECT_EQ(extract_filesystem_detail_json(lying.data(), static_cast<int32_t>(lying.size()),
                                             OP_ACQUIRE_FOR_MOD_WRITE, nullptr, 0, 8, 0),
              "{}");
    // One byte short of the ending offset.
    EXPECT_EQ(decode(OP_ACQUIRE_FOR_MOD_WRITE, e, 0, static_cast<int>(d.size()) - 1), "{}");
}

// ---------------------------------------------------------------- CreateFile

// The create word, attributes, share access and allocation size of a
// CreateFile, placed for the given pointer size.
FsEvent create_file(int pvoid, uint32_t create_word, uint16_t attributes, uint16_t share, uint32_t allocation,
                    uint32_t desired_access) {
    FsEvent e;
    e.pvoid = pvoid;
    // For 32- and 64-bit layouts: create word at 16 or 20, attributes at 20 or 28, share access at
    // 22 or 30, allocation size at 36 or 52; desired access is the first 32 bits after the path.
    const bool is64 = pvoid == 8;
    e.io.u32(is64 ? 20 : 16, create_word)
        .u16(is64 ? 28 : 20, attributes)
        .u16(is64 ? 30 : 22, share)
        .u32(is64 ? 52 : 36, allocation);
    e.after_path = Block().u32(0, desired_access).b;
    return e;
}

TEST(FsDetail, CreateFileFieldsByPointerSize) {
    for (int pvoid : {4, 8}) {
        // Top byte 3 of the create word gives OpenIf and its low bits 0x60 the two options;
        // attributes 0x20 give A, share 3 gives Read, Write, and access 0x120089 gives Generic
        // Read.
        const FsEvent e = create_file(pvoid, 0x03000060, 0x20, 0x3, 8192, 0x120089);
        EXPECT_EQ(decode(OP_CREATE_FILE, e),
                  R"({"Desired Access": "Generic Read", "Disposition": "OpenIf", )"
                  R"("Options": "Synchronous IO Non-Alert, Non-Directory File", "Attributes": "A", )"
                  R"("ShareMode": "Read, Write", "AllocationSize": 8192})")
            << "pvoid " << pvoid;
    }
    // The 64-bit I/O block read in a 32-bit capture: the create word comes
    // from +16 (zero), attributes and share access from the two halves of the
    // 64-bit create word.
    FsEvent swapped = create_file(8, 0x03000060, 0x20, 0x3, 8192, 0x120089);
    // Traced: +16 reads zero, so Supersede with no options; +20 reads 0x0060, printed AT; +22
    // reads 0x0300, a share mode without a name; +36 reads zero allocation.
    swapped.pvoid = 4;
    EXPECT_EQ(decode(OP_CREATE_FILE, swapped),
              R"({"Desired Access": "Generic Read", "Disposition": "Supersede", "Options": "", )"
              R"("Attributes": "AT", "ShareMode": "0x300", "AllocationSize": 0})");
}

TEST(FsDetail, CreateFileDispositionAndAllocation) {
    struct Case {
        uint32_t disposition;
        const char* expected_tail;
    };
    // Disposition is the top byte of the create word, and 7 has no name, so it prints as digits.
    // AllocationSize is n/a only for Open in these cases.
    const Case cases[] = {
        {1, R"("Disposition": "Open", "Options": "", "Attributes": "n/a", "ShareMode": "None", "AllocationSize": "n/a"})"},
        {2, R"("Disposition": "Create", "Options": "", "Attributes": "n/a", "ShareMode": "None", "AllocationSize": 0})"},
        {7, R"("Disposition": "7", "Options": "", "Attributes": "n/a", "ShareMode": "None", "AllocationSize": 0})"},
    };
    for (const auto& c : cases) {
        // Access 0x1F01FF prints as All Access.
        const FsEvent e = create_file(8, c.disposition << 24, 0, 0, 0, 0x1F01FF);
        EXPECT_EQ(decode(OP_CREATE_FILE, e), std::string(R"({"Desired Access": "All Access", )") + c.expected_tail);
    }
}

TEST(FsDetail, CreateFileOpenResultOrImpersonation) {
    const std::string head =
        R"({"Desired Access": "Generic Read", "Disposition": "Open", "Options": "", "Attributes": "n/a", )"
        R"("ShareMode": "None", "AllocationSize": "n/a")";
    // Open with access 0x80000000, printed Generic Read. The first 32 bits of extra give
    // OpenResult: 2 is Created, 9 has no name, and three bytes are too few for any.
    const FsEvent plain = create_file(8, 0x01000000, 0, 0, 0, 0x80000000);
    EXPECT_EQ(decode(OP_CREATE_FILE, with_extra(plain, Block().u32(0, 2).b)), head + R"(, "OpenResult": "Created"})");
    EXPECT_EQ(decode(OP_CREATE_FILE, with_extra(plain, Block().u32(0, 9).b)),
              head + R"(, "OpenResult": "<unknown>"})");
    EXPECT_EQ(decode(OP_CREATE_FILE, with_extra(plain, Bytes{2, 0, 0})), head + "}");

    FsEvent impersonating = plain;
    const Bytes sid = nt_sid({18});
    // The bytes after the path: access, the SID length at +4, zeros up to +8, then the SID.
    Block ap;
    ap.u32(0, 0x80000000).u8(4, sid.size());
    ap.b.resize(8);
    ap.b.insert(ap.b.end(), sid.begin(), sid.end());
    impersonating.after_path = ap.b;
    const FsEvent both = with_extra(impersonating, Block().u32(0, 2).b);
    // With a SID present, Impersonating is written and the OpenResult from the same extra data is
    // not.
    EXPECT_EQ(decode(OP_CREATE_FILE, both), head + R"(, "Impersonating": "NT AUTHORITY\\SYSTEM"})");
    // One SID byte missing: neither member.
    const int full = static_cast<int>(both.detail().size());
    EXPECT_EQ(decode(OP_CREATE_FILE, both, 0, full - 1), head + "}");
}

// ---------------------------------------------------------- CreateFileMapping

TEST(FsDetail, CreateFileMappingSyncTypeAndProtection) {
    struct Case {
        uint32_t sync_type;
        uint32_t protection;
        const char* expected;
    };
    // Sync type at +12 and protection at +20 for both pointer sizes; 0x204 names two flags, 0x1002
    // only PAGE_READONLY, and the sync-type-0 case expects no PageProtection.
    const Case cases[] = {
        {1, 0x204, R"({"SyncType": "SyncTypeCreateSection", "PageProtection": "PAGE_READWRITE|PAGE_NOCACHE"})"},
        {7, 0x1002, R"({"SyncType": "SyncType7", "PageProtection": "PAGE_READONLY"})"},
        {0, 0xFC00, R"({"SyncType": "SyncTypeOther"})"},
    };
    for (int pvoid : {4, 8}) {
        for (const auto& c : cases) {
            FsEvent e;
            e.pvoid = pvoid;
            e.io.u32(12, c.sync_type).u32(20, c.protection);
            EXPECT_EQ(decode(OP_CREATE_FILE_MAPPING, e), c.expected);
        }
    }
}

// ------------------------------------------------------------------ QueryOpen

TEST(FsDetail, QueryOpenNeedsTheWholeRecord) {
    constexpr uint64_t EPOCH = 116444736000000000ULL;
    Block rec(52);
    // Times at +0, +8, +16 and +24, then allocation size, end of file and attributes at +32, +40
    // and +48. The zero at +0 prints n/a; +16 is the epoch plus 36000000000 ticks, one hour, and
    // the 3600-second offset makes it 2:00 AM.
    rec.u64(8, EPOCH).u64(16, EPOCH + 36000000000ULL).u64(24, EPOCH).u64(32, 4096).u64(40, 10).u32(48, 0x2020);
    const FsEvent e = with_extra(FsEvent{}, rec.b);
    EXPECT_EQ(decode(OP_QUERY_OPEN, e, 3600),
              R"({"CreationTime": "n/a", "LastAccessTime": "1/1/1970 1:00:00 AM", )"
              R"("LastWriteTime": "1/1/1970 2:00:00 AM", "ChangeTime": "1/1/1970 1:00:00 AM", )"
              R"("AllocationSize": "4096", "EndOfFile": "10", "FileAttributes": "ANCI"})");
    // 51 bytes give no members at all.
    Bytes short_rec = rec.b;
    short_rec.pop_back();
    EXPECT_EQ(decode(OP_QUERY_OPEN, with_extra(FsEvent{}, short_rec)), "{}");
}

// ------------------------------------------------------------- read and write

TEST(FsDetail, ReadWriteOffsetsByPointerSize) {
    for (int pvoid : {4, 8}) {
        FsEvent e;
        e.pvoid = pvoid;
        // Length at +12; the offset, at +28 for 64-bit and +20 for 32-bit, is signed, so the
        // stored -4096 prints as -4096.
        e.io.u32(12, 512).u64(pvoid == 8 ? 28 : 20, static_cast<uint64_t>(-4096));
        for (uint16_t op : {OP_READ_FILE, OP_WRITE_FILE2}) {
            EXPECT_EQ(decode(op, e), R"({"Offset": "-4096", "Length": "512"})") << pvoid;
        }
        // Transferred length in the extra data replaces the requested one.
        EXPECT_EQ(decode(OP_READ_FILE, with_extra(e, Block().u32(0, 100).b)),
                  R"({"Offset": "-4096", "Length": "100"})");
        // Fewer than four bytes of extra keep the requested length.
        EXPECT_EQ(decode(OP_READ_FILE, with_extra(e, Bytes{1, 2, 3})), R"({"Offset": "-4096", "Length": "512"})");
    }
}

TEST(FsDetail, ReadWriteFlagsAndPriority) {
    struct Case {
        uint32_t flags_word;
        const char* expected_tail;
    };
    // Flags word at +4: low bits name I/O flags and 0x400000 adds Write Through. Bits 17 to 19
    // hold the priority: 1 Very Low, 3 Normal, 5 Critical, 6 and 7 in hex, and 0 adds no member.
    const Case cases[] = {
        {0x43 | (3u << 17), R"(, "I/O Flags": "Non-cached, Paging I/O, Synchronous Paging I/O", "Priority": "Normal"})"},
        {7u << 17, R"(, "Priority": "0x7"})"},
        {6u << 17, R"(, "Priority": "0x6"})"},
        {1u << 17, R"(, "Priority": "Very Low"})"},
        {5u << 17 | 0x400000, R"(, "I/O Flags": "Write Through", "Priority": "Critical"})"},
        {0x80, "}"},                 // a masked-in bit without a name
        {0x100 | (1u << 20), "}"},   // bits outside the flag and priority fields
    };
    for (const auto& c : cases) {
        FsEvent e;
        e.io.u32(4, c.flags_word);
        EXPECT_EQ(decode(OP_READ_FILE, e), std::string(R"({"Offset": "0", "Length": "0")") + c.expected_tail)
            << std::hex << c.flags_word;
    }
}

// ------------------------------------------------------------- LockUnlockFile

TEST(FsDetail, LockUnlockBySubOperationAndPointerSize) {
    for (int p : {4, 8}) {
        FsEvent e;
        e.pvoid = p;
        // For pointer size p the offset is at 3p + 4, the byte shown as Fail Immediately at 4p +
        // 12 and the one shown as Exclusive at 4p + 13; Length is the 64-bit value after the path.
        e.io.u64(static_cast<size_t>(3 * p + 4), 1024).u8(static_cast<size_t>(4 * p + 12), 1).u8(
            static_cast<size_t>(4 * p + 13), 0);
        e.after_path = Block().u64(0, 16).b;
        // Sub-operation 1 gives all four members, 2 only Offset and Length.
        e.sub_op = 1;
        EXPECT_EQ(decode(OP_LOCK_UNLOCK_FILE, e),
                  R"({"Exclusive": "False", "Offset": "1024", "Length": "16", "Fail Immediately": "True"})");
        e.sub_op = 2;
        EXPECT_EQ(decode(OP_LOCK_UNLOCK_FILE, e), R"({"Offset": "1024", "Length": "16"})");
    }
}

TEST(FsDetail, LockUnlockGuardsOnACutIoBlock) {
    // 32-bit: the flags need 30 bytes of I/O block (detail 34), the offset 24 (detail 28).
    FsEvent e;
    e.pvoid = 4;
    e.sub_op = 1;
    e.io.u64(16, 7).u8(28, 1).u8(29, 1);
    struct Case {
        int cut;
        const char* expected;
    };
    // Cut 33 leaves out byte 29, and both flags read False even though byte 28 is present; cut 27
    // leaves out the offset's last byte, so Offset falls to 0. Length is 0 throughout because the
    // path and what follows are cut off.
    const Case cases[] = {
        {34, R"({"Exclusive": "True", "Offset": "7", "Length": "0", "Fail Immediately": "True"})"},
        {33, R"({"Exclusive": "False", "Offset": "7", "Length": "0", "Fail Immediately": "False"})"},
        {28, R"({"Exclusive": "False", "Offset": "7", "Length": "0", "Fail Immediately": "False"})"},
        {27, R"({"Exclusive": "False", "Offset": "0", "Length": "0", "Fail Immediately": "False"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(OP_LOCK_UNLOCK_FILE, e, 0, c.cut), c.expected) << c.cut;
}

// ------------------------------------------------------------------- fast I/O

TEST(FsDetail, MdlCompleteIsPointerSized) {
    FsEvent e;
    // The MDL pointer sits at +12. With pointer size 8 it needs 20 bytes of I/O block, so a cut to
    // 4 + 19 gives an empty object; with pointer size 4 only the low 32 bits are read and 16 bytes
    // suffice. Operation 4 decodes the same way.
    e.io.u64(12, 0xFFFFA00012345678ULL);
    EXPECT_EQ(decode(OP_MDL_WRITE_COMPLETE, e), R"({"MDL": "0xffffa00012345678"})");
    EXPECT_EQ(decode(OP_MDL_WRITE_COMPLETE, e, 0, 4 + 20), R"({"MDL": "0xffffa00012345678"})");
    EXPECT_EQ(decode(OP_MDL_WRITE_COMPLETE, e, 0, 4 + 19), "{}");
    e.pvoid = 4;
    EXPECT_EQ(decode(4, e), R"({"MDL": "0x12345678"})");
    EXPECT_EQ(decode(4, e, 0, 4 + 16), R"({"MDL": "0x12345678"})");
    EXPECT_EQ(decode(4, e, 0, 4 + 15), "{}");
}

TEST(FsDetail, CheckIfPossibleNeedsFortyBytesOfIoBlock) {
    for (int p : {4, 8}) {
        FsEvent e;
        e.pvoid = p;
        // Offset at +12, length at +20 printed signed, and operation at +36 (1 Read, 2 Write); 44
        // bytes cover the block up to +40 for both pointer sizes.
        e.io.u64(12, 4096).u64(20, static_cast<uint64_t>(-1)).u32(36, 1);
        EXPECT_EQ(decode(OP_CHECK_IF_POSSIBLE, e), R"({"Operation": "Read", "Offset": "4096", "Length": "-1"})");
        EXPECT_EQ(decode(OP_CHECK_IF_POSSIBLE, e, 0, 44), R"({"Operation": "Read", "Offset": "4096", "Length": "-1"})");
        EXPECT_EQ(decode(OP_CHECK_IF_POSSIBLE, e, 0, 43), "{}");
        e.io.u32(36, 2);
        EXPECT_EQ(decode(OP_CHECK_IF_POSSIBLE, e), R"({"Operation": "Write", "Offset": "4096", "Length": "-1"})");
    }
}

// Every operation over every cut of a block filled with 0xFF (long paths,
// all flags, huge lengths), each cut in a buffer of exactly its size so that
// the sanitizer build sees any read past it.
TEST(FsDetail, EveryCutOfEveryOperationStaysInsideItsBytes) {
    for (int pvoid : {4, 8}) {
        FsEvent e;
        e.pvoid = pvoid;
        e.sub_op = 1;
        e.io = Block(static_cast<size_t>(5 * pvoid + 20));
        std::fill(e.io.b.begin(), e.io.b.end(), 0xFF);
        e.path = "C:\\x";
        e.after_path = Bytes(40, 0xFF);
        const Bytes full = e.detail();
        const Bytes extra_full(60, 0xFF);
        // Operation codes 0 to 47, each with every cut from empty to full, while the extra length
        // cycles through 0 to 60 with the cut; every result must still be a braced JSON object.
        for (uint16_t op = 0; op < 48; ++op) {
            for (size_t cut = 0; cut <= full.size(); ++cut) {
                const Bytes d(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
                const Bytes x(extra_full.begin(), extra_full.begin() + static_cast<std::ptrdiff_t>(cut % 61));
                const std::string json = extract_filesystem_detail_json(
                    d.data(), static_cast<int32_t>(d.size()), op, x.data(), static_cast<int32_t>(x.size()), pvoid, 0);
                ASSERT_TRUE(json.size() >= 2 && json.front() == '{' && json.back() == '}') << op << " " << cut;
            }
        }
    }
}

// The dispatcher hands file-system events to this decoder.
TEST(FsDetail, ReachedThroughTheDispatcher) {
    FsEvent e;
    e.after_path = Block().u32(0, 77).b;
    const Bytes d = e.detail();
    // A 64-bit event record: 52-byte header, no stack, details, then no extra block.
    Block rec(52);
    // The record holds 3 at +8, the operation at +12 and the detail length at +44, and the details
    // follow the 52-byte header at once; the call repeats 3, the operation and that length.
    // format_event_class names class 3 File System.
    rec.u32(8, 3).u16(12, OP_ACQUIRE_FOR_MOD_WRITE).u32(44, static_cast<uint32_t>(d.size()));
    rec.b.insert(rec.b.end(), d.begin(), d.end());
    EXPECT_EQ(extract_detail_json(rec.b.data(), static_cast<int64_t>(rec.b.size()), 0, 3, OP_ACQUIRE_FOR_MOD_WRITE, 0,
                                  0, static_cast<uint32_t>(d.size()), 8, 0),
              R"({"EndingOffset": "77"})");
}

}  // namespace

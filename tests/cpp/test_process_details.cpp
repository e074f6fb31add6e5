/*
 * Builds process, thread and image detail blocks with the little-endian `Bytes` writer and checks
 * the JSON that `extract_process_detail_json` returns for each operation code. The decoder's extra
 * arguments are the header's thread id, which the thread-exit output uses, and the pointer width
 * `pvoid`, which sets the size of the image base. Each test passes either the whole block or a cut
 * size, showing that a field whose bytes do not all fit comes out as zero or is left out, and that
 * a cut text never affects the fields after it. An exhaustive test decodes every prefix of every
 * record at both pointer widths and compares the result against padded copies of the same bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pml_detail.h"

namespace {

// Operation codes; THREAD_PROFILE, SYSTEM_STATISTICS and codes outside 0..9 return an empty
// object.
constexpr uint16_t OP_PROCESS_DEFINED = 0;
constexpr uint16_t OP_PROCESS_CREATE = 1;
constexpr uint16_t OP_PROCESS_EXIT = 2;
constexpr uint16_t OP_THREAD_CREATE = 3;
constexpr uint16_t OP_THREAD_EXIT = 4;
constexpr uint16_t OP_LOAD_IMAGE = 5;
constexpr uint16_t OP_THREAD_PROFILE = 6;
constexpr uint16_t OP_PROCESS_START = 7;
constexpr uint16_t OP_PROCESS_STATISTICS = 8;
constexpr uint16_t OP_SYSTEM_STATISTICS = 9;

// The high bit of an info word marks single-byte text; the low bits give the character count, as
// in ASCII | 6 for "cmd /c".
constexpr uint16_t ASCII = 0x8000;

// A detail block written field by field, little-endian.
struct Bytes {
    std::vector<uint8_t> v;

    // Writes the lowest `width` bytes of x, low byte first; any higher bits are dropped.
    Bytes& le(uint64_t x, int width) {
        for (int i = 0; i < width; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
        return *this;
    }
    Bytes& u8(uint8_t x) { return le(x, 1); }
    Bytes& u16(uint16_t x) { return le(x, 2); }
    Bytes& u32(uint32_t x) { return le(x, 4); }
    Bytes& u64(uint64_t x) { return le(x, 8); }
    Bytes& zeros(size_t n) {
        v.insert(v.end(), n, 0);
        return *this;
    }
    Bytes& wide(std::u16string_view s) {
        for (const char16_t c : s) u16(c);
        return *this;
    }
    Bytes& ascii(std::string_view s) {
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
};

// Decodes the first `size` bytes of the block (all when negative); bytes past
// `size` stay in memory, so a decoder that reads past its block shows it.
std::string decode(const Bytes& b, uint16_t op, uint32_t tid = 0, int pvoid = 8, int size = -1) {
    return extract_process_detail_json(b.v.data(), size < 0 ? static_cast<int32_t>(b.v.size()) : size, op, tid,
                                       pvoid);
}

// Process Defined / Create: pid at 4, a and b at 44/45, info words at 46/48,
// image path at 52 + a + b, command line right after it.
Bytes process_create(uint32_t pid, uint8_t a, uint8_t b, std::u16string_view image, uint16_t command_info) {
    Bytes out;
    // Four zero bytes, the pid at 4..7, zeros up to 44, a and b, the image length at 46 and the
    // command info at 48; with a = 3 and b = 5 the image starts at 52 + 8 = 60.
    out.zeros(4).u32(pid).zeros(36).u8(a).u8(b).u16(static_cast<uint16_t>(image.size())).u16(command_info);
    out.zeros(2u + a + b).wide(image);
    return out;
}

TEST(ProcessCreateDetails, PidAndCommandLineAfterTheMovedImagePath) {
    // The 8-unit image ends at 76, where the 8-unit command line starts.
    Bytes wide = process_create(4242, 3, 5, u"C:\\w.exe", 8);
    wide.wide(u"w.exe /q");
    Bytes ascii = process_create(7, 0, 0, u"", ASCII | 6);
    ascii.ascii("cmd /c");
    for (const uint16_t op : {OP_PROCESS_DEFINED, OP_PROCESS_CREATE}) {
        EXPECT_EQ(decode(wide, op), R"({"PID": 4242, "Command line": "w.exe /q"})");
        EXPECT_EQ(decode(ascii, op), R"({"PID": 7, "Command line": "cmd /c"})");
    }
}

TEST(ProcessCreateDetails, ShortOrEmptyCommandLineLeavesOnlyThePid) {
    // A command info of 0 yields no command line, even though text follows the image.
    Bytes empty = process_create(9, 0, 0, u"C:\\a.exe", 0);
    empty.wide(u"never read");
    Bytes cut = process_create(9, 1, 1, u"C:\\a.exe", 5);
    cut.wide(u"abcde");
    Bytes nul_only = process_create(9, 0, 0, u"", 2);
    nul_only.zeros(4);
    EXPECT_EQ(decode(empty, OP_PROCESS_CREATE), R"({"PID": 9})");
    // One byte short of the 5-unit command line drops it entirely instead of printing a partial
    // string.
    EXPECT_EQ(decode(cut, OP_PROCESS_CREATE, 0, 8, static_cast<int>(cut.v.size()) - 1), R"({"PID": 9})");
    // Two zero units give an empty string, not an absent member.
    EXPECT_EQ(decode(nul_only, OP_PROCESS_CREATE), R"({"PID": 9, "Command line": ""})");
    EXPECT_EQ(decode(cut, OP_PROCESS_CREATE, 0, 8, 8), R"({"PID": 9})");
    // Seven bytes cut the pid at 4..7, so it reads as 0.
    EXPECT_EQ(decode(cut, OP_PROCESS_CREATE, 0, 8, 7), R"({"PID": 0})");
}

TEST(ProcessExitDetails, TimesAndCountersInDisplayOrder) {
    Bytes b;
    // After the status, the first counter is kernel time (25000000 = 2.5 s) and the second user
    // time; the output prints user first and swaps each private/working-set pair.
    b.u32(3221225477u).u64(25000000).u64(15000000).u64(4096).u64(8192).u64(1000).u64(2000);
    const char* expected =
        R"({"Exit Status": 3221225477, "User Time": "1.5000000 seconds", "Kernel Time": "2.5000000 seconds", )"
        R"("Private Bytes": "1000", "Peak Private Bytes": "2000", "Working Set": "4096", "Peak Working Set": "8192"})";
    EXPECT_EQ(decode(b, OP_PROCESS_EXIT), expected);
    EXPECT_EQ(decode(b, OP_PROCESS_STATISTICS), expected);
}

TEST(ProcessExitDetails, ShortRecordsShowZerosForWhatIsMissing) {
    Bytes b;
    b.u32(1).u64(10000000).u64(0xFFFFFFFFFFFFFFFFull);
    // Three bytes leave every field at zero; twelve bytes hold the status and the 8-byte kernel
    // time only, so the user time, which ends at byte 20, reads 0.
    EXPECT_EQ(decode(b, OP_PROCESS_EXIT, 0, 8, 3),
              R"({"Exit Status": 0, "User Time": "0.0000000 seconds", "Kernel Time": "0.0000000 seconds", )"
              R"("Private Bytes": "0", "Peak Private Bytes": "0", "Working Set": "0", "Peak Working Set": "0"})");
    EXPECT_EQ(decode(b, OP_PROCESS_EXIT, 0, 8, 12),
              R"({"Exit Status": 1, "User Time": "0.0000000 seconds", "Kernel Time": "1.0000000 seconds", )"
              R"("Private Bytes": "0", "Peak Private Bytes": "0", "Working Set": "0", "Peak Working Set": "0"})");
}

TEST(ThreadDetails, CreateReadsTheDetailExitReportsTheHeaderThread) {
    Bytes create;
    create.u32(5150);
    EXPECT_EQ(decode(create, OP_THREAD_CREATE, 99), R"({"Thread ID": 5150})");
    // A 3-byte block lacks the 4-byte thread id, so it reads 0 instead of the header's 99.
    EXPECT_EQ(decode(create, OP_THREAD_CREATE, 99, 8, 3), R"({"Thread ID": 0})");

    Bytes exit;
    exit.u32(1234).u64(30000000).u64(12500000);
    // Thread exit skips the detail's own id (1234) and prints the header's 808; its times have no
    // " seconds" suffix.
    EXPECT_EQ(decode(exit, OP_THREAD_EXIT, 808),
              R"({"Thread ID": 808, "User Time": "1.2500000", "Kernel Time": "3.0000000"})");
    EXPECT_EQ(decode(exit, OP_THREAD_EXIT, 808, 8, 0),
              R"({"Thread ID": 808, "User Time": "0.0000000", "Kernel Time": "0.0000000"})");
}

struct LoadImageCase {
    const Bytes* block;
    int pvoid;
    int size;  // bytes of the block passed to the decoder
    const char* expected;
};

TEST(LoadImageDetails, BaseIsPointerSizedAndTheSizeFollowsIt) {
    Bytes b32;
    b32.u32(0x77A10000).u32(0x1F000).u16(0).zeros(2);
    Bytes b64;
    b64.u64(0x7FFB12340000ull).u32(0x2000).u16(0).zeros(2);
    Bytes zero_size;
    zero_size.u32(0x400000).u32(0);
    Bytes filled;  // every byte set: a cut pointer must not leak into the size
    filled.u64(0xFFFFFFFFFFFFFFFFull).u32(0xFFFFFFFF);
    const LoadImageCase cases[] = {
        {&b32, 4, 12, R"({"Image Base": "0x77a10000", "Image Size": "0x1f000"})"},
        {&zero_size, 4, 8, R"({"Image Base": "0x400000", "Image Size": "0x0"})"},
        {&b64, 8, 16, R"({"Image Base": "0x7ffb12340000", "Image Size": "0x2000"})"},
        {&b64, 4, 16, R"({"Image Base": "0x12340000", "Image Size": "0x7ffb"})"},
        {&b64, 8, 11, R"({"Image Base": "0x7ffb12340000", "Image Size": "0x0"})"},
        {&filled, 8, 7, R"({"Image Base": "0x0", "Image Size": "0x0"})"},
        {&filled, 4, 3, R"({"Image Base": "0x0", "Image Size": "0x0"})"},
        {&filled, 4, 0, R"({"Image Base": "0x0", "Image Size": "0x0"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(*c.block, OP_LOAD_IMAGE, 0, c.pvoid, c.size), c.expected)
            << "pvoid " << c.pvoid << " size " << c.size;
    }
}

// Process Start: parent pid, two info words, environment length in code
// units, then the command line, the current directory and the environment.
Bytes process_start(uint32_t parent, std::u16string_view command, std::u16string_view directory,
                    std::u16string_view environment) {
    Bytes b;
    // The 12-byte head: parent pid, command and directory info words, then the environment length
    // in code units.
    b.u32(parent).u16(static_cast<uint16_t>(command.size())).u16(static_cast<uint16_t>(directory.size()));
    b.u32(static_cast<uint32_t>(environment.size())).wide(command).wide(directory).wide(environment);
    return b;
}

TEST(ProcessStartDetails, AllTextsWithTheEnvironmentSeparator) {
    // Each variable is printed after "\n\n\t", and the double NUL ends the list.
    const std::u16string env(u"A=1\0B=2\0\0", 9);
    EXPECT_EQ(decode(process_start(612, u"app.exe -v", u"C:\\Work\\", env), OP_PROCESS_START),
              R"({"Parent PID": 612, "Command line": "app.exe -v", "Current directory": "C:\\Work\\", )"
              R"("Environment": "\n\n\tA=1\n\n\tB=2"})");
}

TEST(ProcessStartDetails, EnvironmentBlockWalk) {
    const struct {
        std::u16string env;
        const char* expected_tail;  // members after "Parent PID"
    } cases[] = {
        // The last variable keeps every code unit although its NUL is missing.
        {std::u16string(u"A=1\0B=22", 8), R"(, "Environment": "\n\n\tA=1\n\n\tB=22"})"},
        {std::u16string(u"PATH=C:\\\u00e9\0\0X=9\0", 15), R"(, "Environment": "\n\n\tPATH=C:\\)"
                                                         "\xC3\xA9"
                                                         R"("})"},
        {std::u16string(u"\0A=1\0", 5), "}"},
        {std::u16string(u"Z", 1), R"(, "Environment": "\n\n\tZ"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(process_start(1, u"", u"", c.env), OP_PROCESS_START),
                  std::string(R"({"Parent PID": 1)") + c.expected_tail);
    }
}

TEST(ProcessStartDetails, TextsThatDoNotFitAreLeftOut) {
    const std::u16string env(u"A=1\0\0", 5);
    Bytes full = process_start(5, u"cmd", u"D:\\", env);
    const int n = static_cast<int>(full.v.size());
    // The environment runs one byte past the block.
    EXPECT_EQ(decode(full, OP_PROCESS_START, 0, 8, n - 1),
              R"({"Parent PID": 5, "Command line": "cmd", "Current directory": "D:\\"})");
    // The directory is cut: nothing after it is located from its bytes.
    EXPECT_EQ(decode(full, OP_PROCESS_START, 0, 8, 12 + 6 + 5), R"({"Parent PID": 5, "Command line": "cmd"})");
    // A command line longer than the block: the directory is not read from its bytes.
    Bytes liar;
    // The command info claims 400 units, far past the block, so the directory after it is not
    // read.
    liar.u32(5).u16(400).u16(ASCII | 2).u32(0).ascii("C:\\x");
    EXPECT_EQ(decode(liar, OP_PROCESS_START), R"({"Parent PID": 5})");
    // Without the whole 12-byte head the texts cannot be located.
    Bytes short_head;
    // Only 10 bytes: the 12-byte head never fits, so the texts are skipped and only the parent pid
    // prints.
    short_head.u32(5).u16(ASCII | 2).u16(0).ascii("zz");
    EXPECT_EQ(decode(short_head, OP_PROCESS_START), R"({"Parent PID": 5})");
    EXPECT_EQ(decode(short_head, OP_PROCESS_START, 0, 8, 3), R"({"Parent PID": 0})");
    // An environment length of 0 adds nothing even when bytes follow.
    Bytes no_env = process_start(5, u"", u"", u"");
    no_env.wide(std::u16string(u"A=1\0\0", 5));
    EXPECT_EQ(decode(no_env, OP_PROCESS_START), R"({"Parent PID": 5})");
}

// Every cut of every record, in a buffer of exactly the cut's size (so a
// sanitizer build sees any over-read) and followed by zeros or by 0xFF bytes
// (so any build sees a result that depends on bytes past the block).
TEST(ProcessDetails, EveryCutReadsOnlyItsOwnBytes) {
    Bytes create = process_create(4242, 3, 5, u"C:\\w.exe", 8);
    create.wide(u"w.exe /q");
    Bytes exit;
    exit.u32(1).u64(2).u64(3).u64(4).u64(5).u64(6).u64(7);
    Bytes thread;
    thread.u32(5150).u64(30000000).u64(12500000);
    Bytes image;
    image.u64(0x7FFB12340000ull).u32(0x2000).u16(3).zeros(2).wide(u"a.d");
    Bytes start = process_start(612, u"app.exe -v", u"C:\\Work\\", std::u16string(u"A=1\0B=22\0\0", 10));
    const struct {
        uint16_t op;
        const Bytes* block;
    } records[] = {
        {OP_PROCESS_CREATE, &create}, {OP_PROCESS_EXIT, &exit},   {OP_THREAD_CREATE, &thread},
        {OP_THREAD_EXIT, &thread},    {OP_LOAD_IMAGE, &image},    {OP_PROCESS_START, &start},
    };
    for (const auto& rec : records) {
        for (const int pvoid : {4, 8}) {
            // Every prefix length from 0 up to the whole record is tried at both pointer widths.
            for (size_t n = 0; n <= rec.block->v.size(); ++n) {
                const std::vector<uint8_t> exact(rec.block->v.begin(), rec.block->v.begin() + static_cast<long>(n));
                const auto size = static_cast<int32_t>(n);
                // 808 is passed as the header thread id so that the thread-exit output is not
                // empty.
                const std::string got = extract_process_detail_json(exact.data(), size, rec.op, 808, pvoid);
                for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
                    std::vector<uint8_t> padded = exact;
                    padded.resize(n + 64, fill);
                    EXPECT_EQ(extract_process_detail_json(padded.data(), size, rec.op, 808, pvoid), got)
                        << "operation " << rec.op << " pvoid " << pvoid << " cut " << n;
                }
            }
        }
    }
}

TEST(ProcessDetails, OperationsWithoutDetails) {
    Bytes b;
    b.zeros(64);
    for (const uint16_t op : {OP_THREAD_PROFILE, OP_SYSTEM_STATISTICS, uint16_t{10}, uint16_t{0xFFFF}}) {
        EXPECT_EQ(decode(b, op), "{}") << op;
    }
    // A null block of size 0 still prints the pid member, as 0, for Process Create.
    EXPECT_EQ(extract_process_detail_json(nullptr, 0, OP_PROCESS_CREATE, 0, 8), R"({"PID": 0})");
}

}  // namespace

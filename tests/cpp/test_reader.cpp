// The parser and facade on small logs written byte by byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pml_reader.h"
#include "quarvex_reader.h"

namespace {

// Copies the value's bytes in host order to `at`; the buffer must already reach past the last byte
// written, so callers size it first.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

// A minimal well-formed log: events with the given timestamps, empty process
// and strings tables, no host or port entries. `raw_offsets` replaces the
// decoded offsets array when given.
std::vector<uint8_t> make_log(const std::vector<uint64_t>& timestamps, bool is_64bit = true,
                              const std::vector<uint8_t>* raw_offsets = nullptr) {
    // The first 936 bytes are the header, zero unless set below; events start right after it, so
    // event i's record begins at 936 + 52 * i.
    std::vector<uint8_t> b(936, 0);
    std::memcpy(&b[0], "PML_", 4);
    put32(b, 4, 9);
    // The flag at offset 8 chooses the pointer size the reader reports: 1 gives 8, 0 gives 4.
    put32(b, 8, is_64bit ? 1 : 0);
    put32(b, 564, static_cast<uint32_t>(timestamps.size()));
    put64(b, 920, 936);
    std::vector<uint64_t> offsets;
    for (uint64_t ts : timestamps) {
        offsets.push_back(b.size());
        // Each event record is 52 zero bytes with only its timestamp set, at offset 28.
        std::vector<uint8_t> rec(52, 0);
        put64(rec, 28, ts);
        b.insert(b.end(), rec.begin(), rec.end());
    }
    // Offset 576 points at the first event and 584 at the offsets array, which begins where the
    // last event record ends.
    put64(b, 576, 936);
    put64(b, 584, b.size());
    if (raw_offsets != nullptr) {
        b.insert(b.end(), raw_offsets->begin(), raw_offsets->end());
    } else {
        // Each entry takes five bytes: the low 32 bits, then one byte of the bits above; offset
        // 936 becomes 936 followed by 0.
        for (uint64_t o : offsets) {
            const size_t at = b.size();
            b.resize(at + 5);
            put32(b, at, static_cast<uint32_t>(o));
            b[at + 4] = static_cast<uint8_t>(o >> 32);
        }
    }
    // Each table pointer is written before its body is appended, so it holds the table's start.
    put64(b, 592, b.size());  // process table: count 0
    b.resize(b.size() + 8, 0);
    put64(b, 600, b.size());  // strings table: count 0
    b.resize(b.size() + 8, 0);
    put64(b, 608, b.size());  // icon table
    b.resize(b.size() + 4, 0);
    put64(b, 928, b.size());  // host and port tables: no entries
    b.resize(b.size() + 8, 0);
    return b;
}

class TempLog {
public:
    explicit TempLog(const std::vector<uint8_t>& bytes) {
        // mkstemp rewrites the six X's in place, so `name` then holds the created file's path.
        char name[] = "/tmp/pml_test_XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        EXPECT_EQ(written, static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // The file lives exactly as long as this object, so readers built from it must not outlive it
    // in a test.
    ~TempLog() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(PmlReader, DecodesTheFifthOffsetByteAsBit32Only) {
    // Fifth bytes 0x01, 0xFE and 0xFF decode to 2^32+16, 16 and 2^32+16: only that byte's lowest
    // bit reaches the offset.
    const std::vector<uint8_t> raw = {0x10, 0, 0, 0, 0x01, 0x10, 0, 0, 0, 0xFE, 0x10, 0, 0, 0, 0xFF};
    TempLog log(make_log({1, 2, 3}, true, &raw));
    PmlReader r(log.path());
    ASSERT_EQ(r.event_offsets().size(), 3u);
    EXPECT_EQ(r.event_offsets()[0], (int64_t{1} << 32) + 16);
    EXPECT_EQ(r.event_offsets()[1], 16);
    EXPECT_EQ(r.event_offsets()[2], (int64_t{1} << 32) + 16);
}

TEST(PmlReader, PointerSizeFollowsTheHeaderFlag) {
    TempLog log32(make_log({}, false));
    TempLog log64(make_log({}, true));
    EXPECT_EQ(PmlReader(log32.path()).pvoid_size(), 4);
    EXPECT_EQ(PmlReader(log64.path()).pvoid_size(), 8);
}

TEST(Facade, TimestampsAndBisections) {
    TempLog log(make_log({10, 20, 20, 30}));
    QuarvexReader r(log.path());
    EXPECT_EQ(r.get_event_timestamp(0), 10u);
    EXPECT_EQ(r.get_event_timestamp(3), 30u);
    // Indices outside 0..3 answer 0 rather than failing.
    EXPECT_EQ(r.get_event_timestamp(-1), 0u);
    EXPECT_EQ(r.get_event_timestamp(4), 0u);
    // With timestamps 10, 20, 20, 30 the first index at or above 20 is 1 and the first above 20 is
    // 3; a threshold past all of them gives the range end, 4.
    EXPECT_EQ(r.bisect_ge_timestamp(0, 4, 20), 1);
    EXPECT_EQ(r.bisect_gt_timestamp(0, 4, 20), 3);
    EXPECT_EQ(r.bisect_ge_timestamp(0, 4, 31), 4);
    EXPECT_EQ(r.bisect_gt_timestamp(0, 4, 5), 0);
    EXPECT_EQ(r.bisect_ge_timestamp(0, 4, uint64_t{1} << 63), 4);
    // An empty range, or one whose end lies before its start, returns its start.
    EXPECT_EQ(r.bisect_ge_timestamp(2, 2, 0), 2);
    EXPECT_EQ(r.bisect_ge_timestamp(3, 1, 0), 3);
}

TEST(Facade, UnusableHeadersCountAsBeforeTheThreshold) {
    // Event 1 points 51 bytes before the end of the file: its header does not fit.
    std::vector<uint8_t> bytes = make_log({10, 99, 30});
    // The offsets array follows three 52-byte events, so entry 1 begins five bytes into it.
    const size_t entries = 936 + 3 * 52;
    const uint32_t bad = static_cast<uint32_t>(bytes.size() - 51);
    put32(bytes, entries + 5, bad);
    TempLog log(bytes);
    QuarvexReader r(log.path());
    EXPECT_EQ(r.get_event_timestamp(1), 0u);
    // Timestamps read as 10, 0, 30; the unreadable event's 0 sits below 20, so the first index at
    // or above 20 is 2.
    EXPECT_EQ(r.bisect_ge_timestamp(0, 3, 20), 2);
}

TEST(Facade, HeaderAtTheVeryEndOfTheFileIsReadable) {
    std::vector<uint8_t> bytes = make_log({10, 20});
    // Append a copy of event 0's header at the end of the file and point event 1 at it.
    const size_t at = bytes.size();
    bytes.insert(bytes.end(), bytes.begin() + 936, bytes.begin() + 936 + 52);
    // The copied header ends exactly at the file's last byte and still reads as timestamp 10.
    put32(bytes, 936 + 2 * 52 + 5, static_cast<uint32_t>(at));
    TempLog log(bytes);
    QuarvexReader r(log.path());
    EXPECT_EQ(r.get_event_timestamp(1), 10u);
}

TEST(Facade, ClosedReaderAnswersAsEmpty) {
    TempLog log(make_log({10, 20}, false));
    QuarvexReader r(log.path());
    EXPECT_EQ(r.pvoid_size(), 4);
    // After close every query answers as for an empty log, bisection returns its start, and a
    // second close is accepted.
    r.close();
    EXPECT_EQ(r.event_count(), 0u);
    EXPECT_EQ(r.process_count(), 0u);
    EXPECT_FALSE(r.is_64bit());
    EXPECT_EQ(r.pvoid_size(), 0);
    EXPECT_TRUE(r.process_table().empty());
    EXPECT_EQ(r.get_event_timestamp(0), 0u);
    EXPECT_EQ(r.bisect_ge_timestamp(5, 9, 1), 5);
    EXPECT_TRUE(r.system_details().empty());
    r.close();
}

}  // namespace

// A mapped file truncated under the reader: the read of a lost page sees
// zeros instead of ending the process, and the mapping says it shrank.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pml_reader.h"

namespace {

std::string write_file(size_t size) {
    char name[] = "/tmp/quarvex-mapping-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(1 + i % 251);
    EXPECT_EQ(::write(fd, bytes.data(), size), static_cast<ssize_t>(size));
    ::close(fd);
    return name;
}

// Reads through a volatile pointer, so the compiler cannot skip the access.
uint8_t byte_at(const uint8_t* base, size_t at) { return static_cast<const volatile uint8_t*>(base)[at]; }

}  // namespace

TEST(Mapping, AFileTruncatedWhileMappedReadsAsZerosAndIsReportedShrunk) {
    const size_t size = 16 * 4096;
    const std::string path = write_file(size);
    MmapFile file(path);
    const uint8_t* data = file.data();
    EXPECT_EQ(byte_at(data, 5 * 4096), 1 + (5 * 4096) % 251);
    EXPECT_FALSE(file.shrunk());

    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    EXPECT_EQ(byte_at(data, 0), 1);
    // Pages past the new end: first on another thread, as a scan's workers
    // would meet them, then on this one.
    uint8_t seen = 0xFF;
    std::thread reader([&] { seen = byte_at(data, 9 * 4096 + 3); });
    reader.join();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(byte_at(data, size - 1), 0);
    EXPECT_TRUE(file.shrunk());
    EXPECT_EQ(file.size_now(), 4096);
    EXPECT_EQ(file.size(), static_cast<int64_t>(size));
    std::remove(path.c_str());
}

TEST(Mapping, AFileShorterThanItsMappingIsShrunkBeforeAnyFault) {
    const std::string path = write_file(8 * 4096);
    MmapFile file(path);
    ASSERT_EQ(::truncate(path.c_str(), 8 * 4096 - 10), 0);
    EXPECT_TRUE(file.shrunk());
    std::remove(path.c_str());
}

TEST(Mapping, AFileThatGrowsHasNotShrunk) {
    const std::string path = write_file(4096);
    MmapFile file(path);
    ASSERT_EQ(::truncate(path.c_str(), 3 * 4096), 0);
    EXPECT_FALSE(file.shrunk());
    std::remove(path.c_str());
}

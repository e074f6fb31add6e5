// The index file's own checks: a file whose checksums all hold but whose
// numbers point outside its dictionaries or its sections is still refused,
// and the hash the checksums use sees every byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pml_index.h"
#include "quarvex_reader.h"

namespace {

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
uint64_t get64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, &b[at], 8);
    return v;
}

// A minimal log of n events without details (empty tables), as the
// reader's own tests write it.
std::vector<uint8_t> make_log(uint32_t n) {
    std::vector<uint8_t> b(936, 0);
    std::memcpy(&b[0], "PML_", 4);
    put32(b, 4, 9);
    put32(b, 8, 1);
    put32(b, 564, n);
    put64(b, 920, 936);
    std::vector<uint64_t> offsets;
    for (uint32_t i = 0; i < n; ++i) {
        offsets.push_back(b.size());
        std::vector<uint8_t> rec(52, 0);
        put32(rec, 4, i % 3);            // tid
        put32(rec, 8, 1 + i % 2);        // event class
        put64(rec, 28, 1000 + i);        // timestamp
        put32(rec, 36, i % 2 ? 0 : 5);   // result
        b.insert(b.end(), rec.begin(), rec.end());
    }
    put64(b, 576, 936);
    put64(b, 584, b.size());
    for (uint64_t o : offsets) {
        const size_t at = b.size();
        b.resize(at + 5);
        put32(b, at, static_cast<uint32_t>(o));
        b[at + 4] = static_cast<uint8_t>(o >> 32);
    }
    put64(b, 592, b.size());
    b.resize(b.size() + 8, 0);
    put64(b, 600, b.size());
    b.resize(b.size() + 8, 0);
    put64(b, 608, b.size());
    b.resize(b.size() + 4, 0);
    put64(b, 928, b.size());
    b.resize(b.size() + 8, 0);
    return b;
}

std::string temp_name() {
    char name[] = "/tmp/pml_index_test_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return name;
}

void write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The layout as the builder writes it: a 56-byte head, then per section its
// offset, length and checksum, then the header's checksum.
constexpr size_t SECTIONS_AT = 56;
constexpr size_t ENTRY = 24;
constexpr size_t SECTION_COUNT = 14;
constexpr size_t HEADER_CHECKSUM_AT = SECTIONS_AT + SECTION_COUNT * ENTRY;
constexpr uint64_t SEED = 0x51C0FFEE;
constexpr size_t PATH_CODES = 6;
constexpr size_t PATH_OFFSETS = 12;

// Rewrites the checksums of section s and of the header after a change.
void reseal(std::vector<uint8_t>& file, size_t s) {
    const size_t e = SECTIONS_AT + s * ENTRY;
    const uint64_t off = get64(file, e), len = get64(file, e + 8);
    put64(file, e + 16, pml_index::hash_bytes(file.data() + off, len, SEED));
    put64(file, HEADER_CHECKSUM_AT, pml_index::hash_bytes(file.data(), HEADER_CHECKSUM_AT, SEED));
}

// Refused, and for the reason given (not for a checksum the test got wrong).
void expect_refused(const std::string& path, const std::string& reason) {
    try {
        pml_index::CaptureIndex ix(path);
        ADD_FAILURE() << "opened";
    } catch (const pml_index::DamagedIndex& e) {
        EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
}

class IndexFile : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = temp_name();
        ix_ = temp_name();
        write(log_, make_log(10));
        QuarvexReader reader(log_);
        pml_index::build_index(reader, ix_, {1, 2, 3});
        bytes_ = read(ix_);
    }
    void TearDown() override {
        std::remove(log_.c_str());
        std::remove(ix_.c_str());
    }
    std::string log_, ix_;
    std::vector<uint8_t> bytes_;
};

}  // namespace

TEST_F(IndexFile, OpensWithTheIdentityItWasBuiltWith) {
    pml_index::CaptureIndex ix(ix_);
    EXPECT_EQ(ix.event_count(), 10);
    EXPECT_EQ(ix.identity(), (pml_index::CaptureIdentity{1, 2, 3}));
    EXPECT_EQ(ix.op_count(), 2u);  // two event classes, no details
    EXPECT_EQ(ix.result_count(), 2u);
}

TEST_F(IndexFile, ACodeOutsideItsDictionaryIsRefusedEvenWithGoodChecksums) {
    const size_t codes = get64(bytes_, SECTIONS_AT + PATH_CODES * ENTRY);
    put32(bytes_, codes + 4 * 3, 12345);  // row 3's path code
    reseal(bytes_, PATH_CODES);
    write(ix_, bytes_);
    expect_refused(ix_, "a row of the index is damaged");
}

TEST_F(IndexFile, TextOffsetsOutsideTheirBytesAreRefusedEvenWithGoodChecksums) {
    const size_t offsets = get64(bytes_, SECTIONS_AT + PATH_OFFSETS * ENTRY);
    put64(bytes_, offsets, 1 << 20);  // the first text would start far past the file
    reseal(bytes_, PATH_OFFSETS);
    write(ix_, bytes_);
    expect_refused(ix_, "a text dictionary is damaged");
}

TEST_F(IndexFile, ASectionPastTheEndIsRefusedEvenWithAGoodHeaderChecksum) {
    put64(bytes_, SECTIONS_AT + PATH_CODES * ENTRY + 8, bytes_.size());  // its length
    put64(bytes_, HEADER_CHECKSUM_AT, pml_index::hash_bytes(bytes_.data(), HEADER_CHECKSUM_AT, SEED));
    write(ix_, bytes_);
    expect_refused(ix_, "lies outside it");
}

TEST(IndexHash, EveryByteAndTheLengthCount) {
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    const uint64_t h = pml_index::hash_bytes(data.data(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] ^= 1;
        EXPECT_NE(pml_index::hash_bytes(data.data(), data.size()), h) << i;
        data[i] ^= 1;
    }
    EXPECT_NE(pml_index::hash_bytes(data.data(), data.size() - 1), h);
    data.push_back(0);
    EXPECT_NE(pml_index::hash_bytes(data.data(), data.size()), h);
}

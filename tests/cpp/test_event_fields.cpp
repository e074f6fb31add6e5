// The filter side of an event's derived values: operation and result names
// as filters compare them, and network endpoints with numeric addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <cstdint>
#include <string>
#include <vector>

#include "pml_consts.h"
#include "pml_filter_core.h"
#include "pml_text_search.h"

namespace {

// Little-endian write into a buffer the caller has already sized.
void put_u16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// One event record at offset 0 of its own "file": header, no stack, details.
// details_size may claim more bytes than the file holds.
std::vector<uint8_t> event_record(uint32_t event_class, uint16_t operation, const std::vector<uint8_t>& details,
                                  uint32_t details_size) {
    // The zeroed header gives stack depth 0, so the details follow the header directly;
    // details_size is written on its own so it can claim more bytes than are present.
    std::vector<uint8_t> b(EVT_HEADER_SIZE + details.size(), 0);
    put_u32(b, EVT_EVENT_CLASS, event_class);
    put_u16(b, EVT_OPERATION, operation);
    put_u32(b, EVT_DETAILS_SIZE, details_size);
    std::copy(details.begin(), details.end(), b.begin() + EVT_HEADER_SIZE);
    return b;
}

// Builds each lookup table once; ctx hands out pointers into this object, so it must outlive every
// ScanContext made from it.
struct Luts {
    Lut op = build_operation_lut();
    Lut sub_op = build_sub_operation_lut();
    Lut err = build_error_lut();
    Lut cat = build_category_lut();

    ScanContext ctx(int pvoid_size) const {
        ScanContext c;
        c.op_lut = &op;
        c.sub_op_lut = &sub_op;
        c.err_lut = &err;
        c.category_lut = &cat;
        // The capture's pointer width, 4 or 8 bytes, which sets how far the stack moves the
        // details.
        c.pvoid_size = pvoid_size;
        return c;
    }
};

// Function-local static: built on first use and shared by every test.
const Luts& luts() {
    static const Luts l;
    return l;
}

struct OpNameCase {
    const char* what;
    uint32_t event_class;
    uint16_t operation;
    std::vector<uint8_t> details;
    int64_t details_size;  // -1: the details' own length
    const char* expected;
};

TEST(ResolveOpName, NamesAsFiltersCompareThem) {
    // Class 3 takes a sub-operation from the first detail byte, except where 0 keeps the operation
    // name. A stated size of 500 with one byte present still reads that byte. Class 5 needs a
    // two-byte flags word, and if either the details or the file cut it to one byte, the prefix is
    // dropped.
    const OpNameCase cases[] = {
        {"sub-operation names the event", 3, 25, {5}, -1, "QueryStandardInformationFile"},
        {"sub-operation 0 keeps the operation", 3, 25, {0}, -1, "QueryInformationFile"},
        {"PlugAndPlay 0 is not looked up", 3, 47, {0}, -1, "PlugAndPlay"},
        {"PlugAndPlay 1 is", 3, 47, {1}, -1, "QueryRemoveDevice"},
        {"unlisted sub-operation", 3, 25, {200}, -1, "<Unknown>"},
        {"operation without sub-operations", 3, 20, {5}, -1, "CreateFile"},
        {"no details, no sub-operation", 3, 32, {}, 0, "DirectoryControl"},
        {"details cut by the file still give their first byte", 3, 32, {1}, 500, "QueryDirectory"},
        {"TCP flag", 5, 2, {4, 0}, -1, "TCP Send"},
        {"UDP flag", 5, 3, {2, 0}, -1, "UDP Receive"},
        {"flags word needs two bytes", 5, 2, {4}, -1, "Send"},
        {"flags word cut by the file", 5, 2, {4}, 2, "Send"},
        {"unknown network code has no prefix", 5, 99, {4, 0}, -1, "<Unknown: 99>"},
        {"unknown process code", 1, 99, {}, 0, "<Unknown: 99>"},
        {"class without a table", 6, 0, {}, 0, "<Unknown: 0>"},
    };
    const ScanContext ctx = luts().ctx(8);
    for (const auto& c : cases) {
        // A negative size means the details' own length.
        const uint32_t size = c.details_size < 0 ? static_cast<uint32_t>(c.details.size())
                                                 : static_cast<uint32_t>(c.details_size);
        const auto rec = event_record(c.event_class, c.operation, c.details, size);
        // Record offset 0 and stack depth 0, followed by the size stated in the header.
        EXPECT_EQ(resolve_op_name(ctx, c.event_class, c.operation, rec.data(), static_cast<int64_t>(rec.size()), 0,
                                  0, size),
                  c.expected)
            << c.what;
    }
}

TEST(ResolveOpName, SubOperationByteFollowsTheStackOfTheCapturesPointerSize) {
    // Depth 2: the details start at 52 + 2*4 in a 32-bit capture, 52 + 2*8 in a 64-bit one.
    std::vector<uint8_t> rec(52 + 16 + 1, 0);
    rec[52 + 8] = 1;   // where a 32-bit capture finds the sub-operation
    rec[52 + 16] = 2;  // where a 64-bit capture finds it
    const auto len = static_cast<int64_t>(rec.size());
    // Same record, depth 2 and size 1; only the pointer width differs, so each call finds a
    // different byte and name.
    EXPECT_EQ(resolve_op_name(luts().ctx(4), 3, 32, rec.data(), len, 0, 2, 1), "QueryDirectory");
    EXPECT_EQ(resolve_op_name(luts().ctx(8), 3, 32, rec.data(), len, 0, 2, 1), "NotifyChangeDirectory");
}

// 0x103 has a table row whose name is empty, and that empty name is returned rather than hex.
// Unlisted codes print as uppercase hex, and a context with no error table gives hex even for 0.
TEST(ResolveResultName, TableNameEvenWhenEmptyElseHex) {
    const ScanContext ctx = luts().ctx(8);
    EXPECT_EQ(resolve_result_name(ctx, 0), "SUCCESS");
    EXPECT_EQ(resolve_result_name(ctx, 0x103), "");
    EXPECT_EQ(resolve_result_name(ctx, 0xDEADBEEF), "0xDEADBEEF");
    EXPECT_EQ(resolve_result_name(ScanContext{}, 0), "0x0");
}

std::vector<uint8_t> network_head(uint16_t flags, std::vector<uint8_t> src, uint16_t sport,
                                  std::vector<uint8_t> dst, uint16_t dport) {
    // Layout as written: flags at 0, a 16-byte source address at 8, destination at 24, source port
    // at 40 and destination port at 42, 44 bytes in all.
    std::vector<uint8_t> d(44, 0);
    put_u16(d, 0, flags);
    std::copy(src.begin(), src.end(), d.begin() + 8);
    std::copy(dst.begin(), dst.end(), d.begin() + 24);
    put_u16(d, 40, sport);
    put_u16(d, 42, dport);
    return d;
}

// Path rules skip network events unread when the pattern holds a character
// the numeric endpoint text never holds: whatever the address kinds, bytes
// and ports, the text stays within the characters that test accepts.
TEST(NetworkPath, EndpointTextStaysWithinTheCharactersRulesExpect) {
    // Fixed seed, so any failing text repeats.
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> d(44);
        for (uint8_t& b : d) b = static_cast<uint8_t>(rng());
        // Folded first, since the rules compare folded patterns.
        const std::string text = extract_network_path(d.data(), 44);
        ASSERT_FALSE(text.empty());
        EXPECT_TRUE(may_occur_in_endpoints(ascii_fold(text))) << text;
    }
    EXPECT_TRUE(may_occur_in_endpoints("10:443 -> fe80"));
    EXPECT_FALSE(may_occur_in_endpoints("chrome"));
    // G is neither a digit nor a hex letter, so a pattern holding it can never match.
    EXPECT_FALSE(may_occur_in_endpoints("10.0.0.1G"));
}

TEST(NetworkPath, NumericEndpointsOfEachAddressKind) {
    const auto v4 = network_head(7, {10, 0, 0, 1}, 49152, {10, 0, 0, 2}, 443);
    // One byte short of 44 gives "" rather than a partial text.
    EXPECT_EQ(extract_network_path(v4.data(), 44), "10.0.0.1:49152 -> 10.0.0.2:443");
    EXPECT_EQ(extract_network_path(v4.data(), 43), "");

    std::vector<uint8_t> v6(16, 0);
    v6[0] = 0xFE;
    v6[1] = 0x80;
    v6[15] = 0x01;
    const auto mixed = network_head(2, v6, 53, {192, 168, 255, 1}, 65535);
    // With flags 2 the source prints as IPv6 in eight four-digit groups with no :: shortening, and
    // the destination as dotted IPv4.
    EXPECT_EQ(extract_network_path(mixed.data(), 60), "fe80:0000:0000:0000:0000:0000:0000:0001:53 -> 192.168.255.1:65535");

    // The filter's path of a network event is the numeric one, read through the event record.
    const auto rec = event_record(5, 5, v4, 44);
    // The network event's path is read from the details inside the record; a record one byte too
    // short gives "".
    EXPECT_EQ(extract_path(rec.data(), static_cast<int64_t>(rec.size()), 0, 5, 5, 0, 44, 8),
              "10.0.0.1:49152 -> 10.0.0.2:443");
    EXPECT_EQ(extract_path(rec.data(), static_cast<int64_t>(rec.size()) - 1, 0, 5, 5, 0, 44, 8), "");
}

TEST(NetworkPath, ResolvedNamesNeedAllSixteenBytesAndTheProtocol) {
    const auto d = network_head(7, {10, 0, 0, 1}, 49152, {10, 0, 0, 2}, 443);
    HostnameTable hosts;
    // Hosts are keyed by all 16 address bytes, so the second key, whose last byte differs, never
    // matches 10.0.0.1.
    hosts[std::string("\x0a\x00\x00\x02", 4) + std::string(12, '\0')] = "server";
    hosts[std::string("\x0a\x00\x00\x01", 4) + std::string(11, '\0') + "\x01"] = "not-this-one";
    // Flags 7 picks the odd key port * 2 + 1 (443 gives 887) and flags 3 the even key port * 2, so
    // each row applies to one kind of event only.
    PortTable ports{{443 * 2 + 1, "https"}, {49152 * 2, "udp-only"}};
    EXPECT_EQ(extract_network_path_resolved(d.data(), 44, &hosts, &ports), "10.0.0.1:49152 -> server:https");
    // Without tables the text equals the numeric form.
    EXPECT_EQ(extract_network_path_resolved(d.data(), 44, nullptr, nullptr), extract_network_path(d.data(), 44));
    const auto udp = network_head(3, {10, 0, 0, 1}, 49152, {10, 0, 0, 2}, 443);
    EXPECT_EQ(extract_network_path_resolved(udp.data(), 44, &hosts, &ports), "10.0.0.1:udp-only -> server:443");
    EXPECT_EQ(extract_network_path_resolved(udp.data(), 43, &hosts, &ports), "");
}

}  // namespace

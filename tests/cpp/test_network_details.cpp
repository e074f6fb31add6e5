/*
 * Builds raw network and profiling detail blocks byte by byte, passes them to the detail decoders
 * and compares the JSON text they return, including the text for short and cut blocks. The
 * `network` and `units` helpers write the fixed 44-byte head and the UTF-16LE name/value list that
 * follows it. `decode` can pass a shorter size than the buffer, so the bytes past that size stay
 * in memory while the decoder sees only a prefix. The same decoders are then run over every prefix
 * of a block, with different padding after it, to show the output depends only on the bytes inside
 * the size given. A parameterised suite checks the IPv4 and IPv6 address text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pml_detail.h"
#include "pml_filter_core.h"

namespace {

// Operation codes passed as the decoder's third argument; only ACCEPT and CONNECT change the
// output, by hiding the connection-state names.
constexpr uint16_t NET_UNKNOWN = 0;
constexpr uint16_t NET_SEND = 2;
constexpr uint16_t NET_RECEIVE = 3;
constexpr uint16_t NET_ACCEPT = 4;
constexpr uint16_t NET_CONNECT = 5;

// A network detail block: flags, 2 bytes, the length, both addresses and
// ports (44 bytes in all), then the raw parameter bytes.
std::vector<uint8_t> network(uint32_t length, std::vector<uint8_t> params = {}) {
    // The head stays zero apart from the flags byte and the length, so both addresses and ports
    // read as zero.
    std::vector<uint8_t> b(44, 0);
    b[0] = 7;  // TCP, both IPv4
    // Length is little-endian at bytes 4..7; for example 1460 = 0x05B4 is written as B4 05 00 00.
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(length >> (8 * i));
    b.insert(b.end(), params.begin(), params.end());
    return b;
}

// UTF-16LE units of s; "|" stands for a zero unit.
std::vector<uint8_t> units(std::u16string_view s) {
    std::vector<uint8_t> out;
    for (const char16_t c : s) {
        // Mapping "|" to a zero unit lets a test write NUL separators inside an ordinary u16
        // literal.
        const char16_t u = c == u'|' ? 0 : c;
        // Low byte first, so the unit 0x00E9 becomes E9 00.
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

std::string decode(const std::vector<uint8_t>& b, uint16_t op = NET_SEND, int size = -1) {
    // A negative size means the whole vector; any other size hands the decoder only that prefix.
    return extract_network_detail_json(b.data(), size < 0 ? static_cast<int32_t>(b.size()) : size, op);
}

TEST(NetworkDetails, LengthNeedsEightBytesParametersFortySix) {
    const auto b = network(1460, units(u"mss|1460|"));
    // Seven bytes cannot hold the length at 4..7, so nothing is emitted; 45 bytes reach one byte
    // past the head, which is too few for a whole UTF-16 unit.
    EXPECT_EQ(decode(b, NET_SEND, 7), "{}");
    EXPECT_EQ(decode(b, NET_SEND, 8), R"({"Length": 1460})");
    EXPECT_EQ(decode(b, NET_SEND, 45), R"({"Length": 1460})");
    EXPECT_EQ(decode(b), R"({"Length": 1460, "mss": 1460})");
    EXPECT_EQ(extract_network_detail_json(nullptr, 0, NET_SEND), "{}");
}

struct ParamCase {
    const char* what;
    std::u16string params;  // "|" is a zero unit
    int extra_bytes;        // odd trailing bytes after the units
    const char* members;    // after "Length"
};

TEST(NetworkDetails, ParameterList) {
    // Each case is appended after a 44-byte head with length 5; 18446744073709551617 is 2^64 + 1,
    // so reading it modulo 2^64 leaves 1.
    const ParamCase cases[] = {
        {"empty first name ends the list", u"|mss|1|", 0, ""},
        {"empty name in the middle ends the list", u"a|1||b|2|", 0, R"(, "a": 1)"},
        {"digits are numbers, the rest strings", u"mss|1460|rcvwin|12a|x||", 0,
         R"(, "mss": 1460, "rcvwin": "12a", "x": "")"},
        {"digits wrap past 64 bits", u"big|18446744073709551617|", 0, R"(, "big": 1)"},
        {"sign or blank is not a digit", u"a|-1|b| 2|", 0, R"(, "a": "-1", "b": " 2")"},
        {"name without value is dropped", u"a|1|b|", 0, R"(, "a": 1)"},
        {"name cut by the end is dropped", u"a|1|bb", 0, R"(, "a": 1)"},
        {"value cut by the end keeps its units", u"a|1|b|22", 0, R"(, "a": 1, "b": 22)"},
        {"odd trailing byte after a pair", u"a|1|", 1, R"(, "a": 1)"},
        {"odd trailing byte inside a value", u"a|7", 1, R"(, "a": 7)"},
        {"name then one odd byte", u"a|", 1, ""},
        {"names are escaped as keys", u"q\"k|1|b\\s|v\"|", 0, R"(, "q\"k": 1, "b\\s": "v\"")"},
        {"control characters in a name", u"t\tn\x01|x|", 0, R"(, "t\tn\u0001": "x")"},
        {"non-ASCII text passes through", u"n\u00e9|\u00e9t\u00e9|", 0,
         ", \"n\xC3\xA9\": \"\xC3\xA9t\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        auto params = units(c.params);
        // The trailing bytes make the parameter area odd-sized; a lone byte never forms a unit, so
        // "a|7" plus one byte still yields 7.
        params.insert(params.end(), static_cast<size_t>(c.extra_bytes), 0x39);
        EXPECT_EQ(decode(network(5, params)), std::string(R"({"Length": 5)") + c.members + "}") << c.what;
    }
}

TEST(NetworkDetails, ConnectionNamesHiddenOnlyOnAcceptAndConnect) {
    const auto b = network(0, units(u"mss|1460|sndwinscale|8|seqnum|42|connid|0|rcvwinscale|7|"));
    // On ACCEPT and CONNECT the sndwinscale, seqnum and connid pairs are dropped, but the pairs
    // around them keep their order.
    const char* hidden = R"({"Length": 0, "mss": 1460, "rcvwinscale": 7})";
    const char* shown =
        R"({"Length": 0, "mss": 1460, "sndwinscale": 8, "seqnum": 42, "connid": 0, "rcvwinscale": 7})";
    EXPECT_EQ(decode(b, NET_ACCEPT), hidden);
    EXPECT_EQ(decode(b, NET_CONNECT), hidden);
    for (const uint16_t op : {NET_UNKNOWN, NET_SEND, NET_RECEIVE}) EXPECT_EQ(decode(b, op), shown) << op;
    // The comparison is exact: other spellings stay.
    EXPECT_EQ(decode(network(0, units(u"SeqNum|1|seqnum2|2|")), NET_CONNECT),
              R"({"Length": 0, "SeqNum": 1, "seqnum2": 2})");
}

// Four 64-bit little-endian counters in the order user time, kernel time, working set, private
// bytes; 32 bytes in all.
std::vector<uint8_t> profiling(uint64_t user, uint64_t kernel, uint64_t working_set, uint64_t private_bytes) {
    std::vector<uint8_t> b;
    for (const uint64_t v : {user, kernel, working_set, private_bytes}) {
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return b;
}

TEST(ProfilingDetails, FourMembersInDisplayOrder) {
    const auto b = profiling(15000000, 2500, 1048576, 77);
    // Times are 100-ns ticks: 15000000 ticks is 1.5 seconds and 2500 ticks is 0.0002500 seconds;
    // Private Bytes is printed before Working Set, although its value is stored after it.
    EXPECT_EQ(extract_profiling_detail_json(b.data(), 32),
              R"({"User Time": "1.5000000 seconds", "Kernel Time": "0.0002500 seconds", )"
              R"("Private Bytes": "77", "Working Set": "1048576"})");
    // 31 bytes lack part of the last counter, and then no member is printed at all.
    EXPECT_EQ(extract_profiling_detail_json(b.data(), 31), "{}");
    EXPECT_EQ(extract_profiling_detail_json(nullptr, 0), "{}");
}

// Every cut, in a buffer of exactly the cut's size and followed by zeros or
// by 0xFF bytes: the result depends only on the bytes inside the block.
TEST(NetworkDetails, EveryCutReadsOnlyItsOwnBytes) {
    const auto net = network(1460, units(u"mss|1460|sndwinscale|8|name|v|"));
    const auto prof = profiling(15000000, 2500, 1048576, 77);
    using Decode = std::string (*)(const uint8_t*, int32_t);
    // Each record pairs a block with a decoder call, so the network block is checked once with its
    // names shown and once with them hidden.
    const struct {
        const std::vector<uint8_t>* block;
        Decode decode;
    } records[] = {
        {&net, [](const uint8_t* d, int32_t n) { return extract_network_detail_json(d, n, NET_SEND); }},
        {&net, [](const uint8_t* d, int32_t n) { return extract_network_detail_json(d, n, NET_CONNECT); }},
        {&prof, [](const uint8_t* d, int32_t n) { return extract_profiling_detail_json(d, n); }},
    };
    for (const auto& rec : records) {
        for (size_t n = 0; n <= rec.block->size(); ++n) {
            // The exact-size copy leaves no readable bytes past the cut, so a sanitizer build sees
            // any over-read.
            const std::vector<uint8_t> exact(rec.block->begin(), rec.block->begin() + static_cast<long>(n));
            const auto size = static_cast<int32_t>(n);
            const std::string got = rec.decode(exact.data(), size);
            for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
                std::vector<uint8_t> padded = exact;
                // The same size is passed as before; the results can only match if no byte beyond
                // the cut affects the output.
                padded.resize(n + 64, fill);
                EXPECT_EQ(rec.decode(padded.data(), size), got) << "cut " << n;
            }
        }
    }
}

}  // namespace

// Every digit count of an octet, and every hex digit of an IPv6 byte in
// both halves.
struct AddressCase {
    std::vector<uint8_t> raw;
    std::string text;
};

class AddressText : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressText, AsTheToolShowsIt) {
    const AddressCase& c = GetParam();
    // Four raw bytes select the IPv4 formatter; any other size is given to the IPv6 one.
    EXPECT_EQ(c.raw.size() == 4 ? format_ipv4(c.raw.data()) : format_ipv6(c.raw.data()), c.text);
}

// Octets print in decimal without padding, in every width from one to three digits; IPv6 prints
// eight groups of four lowercase hex digits, zero-padded and never shortened.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressText,
    ::testing::Values(AddressCase{{0, 9, 10, 99}, "0.9.10.99"}, AddressCase{{100, 199, 200, 255}, "100.199.200.255"},
                      AddressCase{{0, 0, 0, 0}, "0.0.0.0"},
                      AddressCase{{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54,
                                   0x32, 0x10},
                                  "0123:4567:89ab:cdef:fedc:ba98:7654:3210"},
                      AddressCase{std::vector<uint8_t>(16, 0), "0000:0000:0000:0000:0000:0000:0000:0000"},
                      AddressCase{std::vector<uint8_t>(16, 0xff), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));

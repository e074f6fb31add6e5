// Registry detail objects decoded from hand-built detail and extra blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "pml_detail.h"
#include "pml_detail_registry.h"

namespace {

struct Blob {
    std::vector<uint8_t> b;

    template <typename T>
    Blob& put(T v) {
        uint8_t tmp[sizeof v];
        std::memcpy(tmp, &v, sizeof v);
        b.insert(b.end(), tmp, tmp + sizeof v);
        return *this;
    }
    Blob& u16(uint16_t v) { return put(v); }
    Blob& u32(uint32_t v) { return put(v); }
    Blob& u64(uint64_t v) { return put(v); }
    Blob& raw(std::initializer_list<uint8_t> bytes) {
        b.insert(b.end(), bytes);
        return *this;
    }
    Blob& fill(size_t n, uint8_t v = 0) {
        b.insert(b.end(), n, v);
        return *this;
    }
    Blob& pad_to(size_t n) { return fill(n > b.size() ? n - b.size() : 0); }
    Blob& w(const std::u16string& s) {
        for (char16_t c : s) u16(static_cast<uint16_t>(c));
        return *this;
    }
    Blob& then(const Blob& o) {
        b.insert(b.end(), o.b.begin(), o.b.end());
        return *this;
    }
};

// A registry detail block: the key path's info word, the operation's fixed
// fields (padded to their width), the UTF-16 key path, then `after`.
Blob reg_detail(Blob fields, size_t width, const std::u16string& path = u"HKLM\\Software", Blob after = {}) {
    Blob d;
    d.u16(static_cast<uint16_t>(path.size())).then(fields.pad_to(width)).w(path).then(after);
    return d;
}

std::string decode(uint16_t op, const Blob& detail, const Blob* extra = nullptr, int32_t buf_avail = -1) {
    const uint8_t* x = extra != nullptr ? extra->b.data() : nullptr;
    const auto xs = extra != nullptr ? static_cast<int32_t>(extra->b.size()) : 0;
    if (extra != nullptr && buf_avail == -1) buf_avail = xs;
    return extract_registry_detail_json(detail.b.data(), static_cast<int32_t>(detail.b.size()), op, x, xs,
                                        buf_avail);
}

std::string multi_sz(const std::u16string& units, int32_t limit) {
    Blob data;
    data.w(units);
    DetailReader dr(data.b.data(), static_cast<int32_t>(data.b.size()));
    JsonBuilder jb;
    read_reg_data(dr, jb, 7, static_cast<int64_t>(data.b.size()), limit);
    return jb.build();
}

TEST(RegistryData, MultiStringListKeepsInnerEmptySlotsAndDropsTrailingOnes) {
    using namespace std::string_literals;
    const struct {
        std::u16string units;
        int32_t limit;
        const char* expected;
    } cases[] = {
        {u"a\0b\0\0"s, REG_MULTI_SZ_NO_LIMIT, R"({"Data": "a, b"})"},
        {u"a\0\0b\0\0"s, REG_MULTI_SZ_NO_LIMIT, R"({"Data": "a, , b"})"},
        {u"a\0b"s, REG_MULTI_SZ_NO_LIMIT, R"({"Data": "a, b"})"},          // no final NUL
        {u"a\0\0\0\0"s, REG_MULTI_SZ_NO_LIMIT, R"({"Data": "a"})"},          // trailing slots trimmed
        {u"\0a\0\0"s, REG_MULTI_SZ_NO_LIMIT, R"({"Data": "a"})"},            // leading empty slot vanishes
        {u"\0\0"s, REG_MULTI_SZ_NO_LIMIT, R"({"Data": ""})"},
        {u"ab\0xyz\0c\0\0"s, 2, R"({"Data": "ab, , c"})"},                 // over the limit: empty slot
        {u"xyz\0ab\0\0"s, 2, R"({"Data": "ab"})"},                          // first entry dropped, no slot
    };
    for (const auto& c : cases) {
        EXPECT_EQ(multi_sz(c.units, c.limit), c.expected) << c.expected;
    }
}

TEST(RegistryData, RendersEachTypeWithinItsReader) {
    const uint8_t bytes[] = {0x01, 0xAB, 0x00, 0x10, 0x2A, 0x00, 0x00, 0x00, 0x00};
    const struct {
        uint32_t type;
        int64_t length;
        const char* expected;
    } cases[] = {
        {0, 2, "{}"},
        {3, 2, R"({"Data": "01ab"})"},
        {3, 100, R"({"Data": "01ab00102a00000000"})"},  // cut to the bytes left
        {4, 4, R"({"Data": 268479233})"},
        {4, 3, "{}"},
        {1, 100, "{}"},                                  // text that does not fit
        {7, 100, "{}"},
        {5, 4, "{}"},
        {11, 8, R"({"Data": ""})"},
        {11, 7, "{}"},
        {12, 0, R"({"Data": ""})"},
        {0xFFFFFFFF, 4, R"({"Data": ""})"},
    };
    for (const auto& c : cases) {
        DetailReader dr(bytes, sizeof bytes);
        JsonBuilder jb;
        read_reg_data(dr, jb, c.type, c.length, REG_MULTI_SZ_NO_LIMIT);
        EXPECT_EQ(jb.build(), c.expected) << "type " << c.type << " length " << c.length;
    }
    EXPECT_EQ(format_reg_type_str(nullptr, 4294967295u), "<Unknown: 4294967295>");
    EXPECT_EQ(format_reg_type_str("REG_SZ", 1), "REG_SZ");
}

// RegEnumValue returning value full information: 20-byte head, the name, the data.
Blob value_full(uint32_t type, const std::u16string& name, const Blob& data, size_t gap = 0, Blob tail = {}) {
    const auto name_bytes = static_cast<uint32_t>(2 * name.size());
    const auto data_at = static_cast<uint32_t>(20 + name_bytes + gap);
    Blob x;
    x.u32(0).u32(type).u32(data_at).u32(static_cast<uint32_t>(data.b.size())).u32(name_bytes).w(name).fill(gap);
    return x.then(data).then(tail);
}

Blob enum_value_detail(uint32_t index, uint32_t info_class, const std::u16string& path = u"HKCU\\Env") {
    return reg_detail(Blob().u16(0).u32(256).u32(index).u32(info_class), 14, path);
}

TEST(RegistryValueFull, DataLengthAndTailDecideWhetherDataIsShown) {
    Blob sz300;
    sz300.fill(300, 'x');
    const Blob exact = value_full(1, u"V", sz300);
    EXPECT_EQ(decode(6, enum_value_detail(0, 1), &exact).find(R"("Data": "")"), std::string::npos);
    const Blob trailing = value_full(1, u"V", sz300, 0, Blob().fill(4));
    EXPECT_NE(decode(6, enum_value_detail(0, 1), &trailing).find(R"("Data": "")"), std::string::npos);

    Blob path16;
    path16.w(u"C:\\x\0"); // 10 bytes of REG_EXPAND_SZ
    const Blob ff = value_full(2, u"P", path16, 0, Blob().raw({0xFF, 0xFF}));
    const Blob zz = value_full(2, u"P", path16, 0, Blob().raw({0x00, 0xFF}));
    for (const uint16_t op : {uint16_t{5}, uint16_t{6}}) {
        const Blob detail = op == 6 ? enum_value_detail(3, 1) : reg_detail(Blob().u16(0).u32(256).u32(1), 10);
        EXPECT_NE(decode(op, detail, &ff).find(R"("Data": "")"), std::string::npos) << op;
        EXPECT_NE(decode(op, detail, &zz).find(R"("Data": "C:\\x")"), std::string::npos) << op;
    }
}

TEST(RegistryValueFull, DataPastTheRecordIsBoundedByTheFile) {
    // An unnamed REG_BINARY value whose 8 data bytes start at offset 20 of the
    // record; the record declares extra_size bytes and the file ends buf_avail
    // bytes after its size word. Each case hands the decoder exactly the bytes
    // the file has, so a read past them is a read outside the file.
    Blob file;
    file.u32(0).u32(3).u32(20).u32(8).u32(0).raw({1, 2, 3, 4, 5, 6, 7, 8});
    const Blob detail = enum_value_detail(0, 1);
    const struct {
        int32_t extra_size;
        int32_t buf_avail;
        const char* data;
    } cases[] = {
        {22, 28, "0102030405060708"},  // runs on past the record
        {22, 25, "0102030405"},        // cut by the end of the file
        {22, -1, "0102"},              // unknown file end: the record's own bytes
        {22, 0, "0102"},
        {20, 28, ""},                  // data offset at the record's end: not shown
    };
    for (const auto& c : cases) {
        const auto have = static_cast<size_t>(c.buf_avail > 0 ? c.buf_avail : c.extra_size);
        const std::vector<uint8_t> bytes(file.b.begin(), file.b.begin() + static_cast<std::ptrdiff_t>(have));
        const std::string json = extract_registry_detail_json(detail.b.data(), static_cast<int32_t>(detail.b.size()),
                                                              6, bytes.data(), c.extra_size, c.buf_avail);
        EXPECT_EQ(json, std::string(R"({"Index": "0", "Name": "", "Type": "REG_BINARY", "Length": "8", "Data": ")") +
                            c.data + "\"}")
            << c.extra_size << "/" << c.buf_avail;
    }
}

TEST(RegistryDetails, ShortOrDamagedBlocksNeverFail) {
    const Blob empty;
    for (uint16_t op = 0; op < 25; ++op) {
        EXPECT_NO_THROW(decode(op, empty)) << op;
        const Blob one = Blob().raw({0xFF});
        EXPECT_NO_THROW(decode(op, empty, &one)) << op;
    }
    EXPECT_EQ(decode(2, reg_detail({}, 0)), "{}");     // RegCloseKey has no detail
    EXPECT_EQ(decode(99, reg_detail({}, 0)), "{}");
    EXPECT_EQ(extract_registry_detail_json(nullptr, 10, 0, nullptr, 5, 5), R"({"Desired Access": "None 0x0"})");
    // A key path longer than the block: the data after it is absent.
    Blob set_value = reg_detail(Blob().u16(0).u32(4).u32(4).u16(4), 14, u"HKLM", Blob().u32(7));
    set_value.b[0] = 50;
    EXPECT_EQ(decode(4, set_value), R"({"Type": "REG_DWORD", "Length": "4", "Data": ""})");
}


// The ".default" test against what it stands for: the path's text, lowered,
// searched. Paths in both encodings, with the needle at either end, in
// mixed case, cut by a NUL or by the end of the block, beside non-ASCII
// characters, and absent.
TEST(RegistryDetails, DefaultKeyTestMatchesTheLoweredText) {
    using namespace std::string_literals;  // the NULs inside count
    const std::vector<std::u16string> paths = {
        u"HKU\\.DEFAULT\\Environment"s, u".default"s, u".DeFaUlT\\x"s, u"HKU\\.defaul"s, u"HKU\\default"s,
        u"HKU\\.def\0ault"s, u"x\0.default"s, u"\u00e9.DEFAULT\u00e9"s, u"\u0130.default"s, u".\u064efault"s,
        u"HKU\\..default"s, u""s, u"HKLM\\Software"s};
    for (const auto& path : paths) {
        for (const bool ascii : {false, true}) {
            if (ascii && std::any_of(path.begin(), path.end(), [](char16_t ch) { return ch > 0x7F; })) continue;
            Blob block;
            block.fill(3);  // the path need not start the block
            if (ascii) {
                for (char16_t ch : path) block.raw({static_cast<uint8_t>(ch)});
            } else {
                block.w(path);
            }
            const auto count = static_cast<int32_t>(path.size());
            // Whole, then cut short by the block's end at every length.
            for (size_t size = block.b.size(); size + 1 > 3; --size) {
                DetailReader dr(block.b.data(), static_cast<int32_t>(size));
                const RegDetailCtx ctx{dr, nullptr, 0, -1, ascii, count, 0};
                std::string text = read_pml_string(block.b.data(), 3, static_cast<int64_t>(size), ascii, count);
                for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                EXPECT_EQ(key_path_is_hku_default(ctx, 3), text.find(".default") != std::string::npos)
                    << std::string(text) << " ascii=" << ascii << " size=" << size;
            }
        }
    }
}

}  // namespace

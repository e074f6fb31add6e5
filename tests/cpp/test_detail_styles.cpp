#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "detail_text_reference.h"
#include "pml_detail.h"

namespace {

// Every decoder writes its members through one builder, as JSON or as the
// "Key: value" text. The text must be exactly what reading the JSON back
// gives, for any bytes: quotes, backslashes, control and non-ASCII bytes in
// strings, names taken from the log, numbers, cut records.
struct Decoder {
    const char* name;
    void (*run)(JsonBuilder& jb, const std::vector<uint8_t>& d, const std::vector<uint8_t>& x, uint16_t op);
};

const Decoder DECODERS[] = {
    {"process", [](JsonBuilder& jb, const std::vector<uint8_t>& d, const std::vector<uint8_t>&, uint16_t op) {
         process_detail(jb, d.data(), static_cast<int32_t>(d.size()), op, 7, op % 2 ? 4 : 8);
     }},
    {"registry", [](JsonBuilder& jb, const std::vector<uint8_t>& d, const std::vector<uint8_t>& x, uint16_t op) {
         registry_detail(jb, d.data(), static_cast<int32_t>(d.size()), op, x.empty() ? nullptr : x.data(),
                         static_cast<int32_t>(x.size()), static_cast<int32_t>(x.size()));
     }},
    {"file system", [](JsonBuilder& jb, const std::vector<uint8_t>& d, const std::vector<uint8_t>& x, uint16_t op) {
         filesystem_detail(jb, d.data(), static_cast<int32_t>(d.size()), op, x.empty() ? nullptr : x.data(),
                           static_cast<int32_t>(x.size()), op % 2 ? 4 : 8, 3600);
     }},
    {"profiling", [](JsonBuilder& jb, const std::vector<uint8_t>& d, const std::vector<uint8_t>&, uint16_t) {
         profiling_detail(jb, d.data(), static_cast<int32_t>(d.size()));
     }},
    {"network", [](JsonBuilder& jb, const std::vector<uint8_t>& d, const std::vector<uint8_t>&, uint16_t op) {
         network_detail(jb, d.data(), static_cast<int32_t>(d.size()), op);
     }},
};

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    // Mostly small values, so that counts, lengths and sub-operations land
    // in range and the decoders get past their first checks.
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) {
        const unsigned r = rng() % 8;
        b = static_cast<uint8_t>(r < 4 ? rng() % 4 : r < 6 ? "\"\\\n\x01\xC3\xA9{}:, "[rng() % 12] : rng());
    }
    return out;
}

TEST(DetailStyles, TextIsTheJsonReadBackForAnyBytes) {
    std::mt19937 rng(20261215);
    int with_members = 0;
    for (const Decoder& dec : DECODERS) {
        for (int round = 0; round < 3000; ++round) {
            const std::vector<uint8_t> detail = random_bytes(rng, rng() % 400);
            const std::vector<uint8_t> extra = random_bytes(rng, rng() % 3 == 0 ? 0 : rng() % 200);
            const auto op = static_cast<uint16_t>(rng() % 70);
            JsonBuilder json;
            dec.run(json, detail, extra, op);
            const std::string object = json.build();
            std::string text = "before";
            JsonBuilder as_text(text, DetailStyle::Text);
            dec.run(as_text, detail, extra, op);
            as_text.finish();
            ASSERT_EQ(text, "before" + reference::detail_text(object)) << dec.name << " operation " << op;
            std::string appended = "[";
            JsonBuilder as_json(appended, DetailStyle::Json);
            dec.run(as_json, detail, extra, op);
            as_json.finish();
            ASSERT_EQ(appended, "[" + object) << dec.name << " operation " << op;
            with_members += object != "{}";
        }
    }
    // The random records must reach the members, or the comparison shows nothing.
    EXPECT_GT(with_members, 3000);
}

TEST(DetailStyles, NamesFromTheLogAreEscapedOnlyInJson) {
    std::string json;
    std::string text;
    JsonBuilder j(json, DetailStyle::Json);
    JsonBuilder t(text, DetailStyle::Text);
    for (JsonBuilder* b : {&j, &t}) {
        b->add_named_str("a\"b", "v\\w");
        b->add_named_uint("n\n", 12);
        b->add_hex("h", 255);
        b->add_bool_str("f", false);
        b->finish();
    }
    EXPECT_EQ(json, R"({"a\"b": "v\\w", "n\n": 12, "h": "0xff", "f": "False"})");
    EXPECT_EQ(text, "a\"b: v\\w, n\n: 12, h: 0xff, f: False");
}

}  // namespace

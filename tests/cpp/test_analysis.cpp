// Module lookup by address and the record walk of a recovering open, on
// values and bytes written here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "pml_columns.h"
#include "pml_filter_core.h"
#include "pml_recover.h"
#include "pml_stack.h"
#include "pml_utils.h"

namespace {

PmlModuleInfo mod(uint64_t base, uint32_t size, const char* path) {
    PmlModuleInfo m;
    m.base_address = base;
    m.size = size;
    m.path = path;
    return m;
}

TEST(ModuleIndex, InnermostOfOverlappingModulesAndOuterBeyondIt) {
    const std::vector<PmlModuleInfo> mods = {mod(0x1000, 0x9000, "outer"), mod(0x2000, 0x100, "inner"),
                                             mod(0x2000, 0x10, "innermost"), mod(0x5000, 0, "empty")};
    const ModuleIndex index(mods);
    EXPECT_EQ(index.find(0x2005)->path, "innermost");
    EXPECT_EQ(index.find(0x2050)->path, "inner");
    EXPECT_EQ(index.find(0x5000)->path, "outer");  // the empty module holds nothing
    EXPECT_EQ(index.find(0x9FFF)->path, "outer");
    EXPECT_EQ(index.find(0xA000), nullptr);
    EXPECT_EQ(index.find(0xFFF), nullptr);
}

TEST(ModuleIndex, ModuleAtTheTopOfTheAddressSpace) {
    const std::vector<PmlModuleInfo> mods = {mod(0xFFFFFFFFFFFFF000ULL, 0x2000, "wraps")};
    const ModuleIndex index(mods);
    EXPECT_EQ(index.find(0xFFFFFFFFFFFFFFFFULL)->path, "wraps");
    EXPECT_EQ(index.find(0x10), nullptr);
}

TEST(FrameText, ModuleFileNameOffsetOrBareAddress) {
    const PmlModuleInfo m = mod(0x7FF000, 0x1000, "C:\\Windows\\System32\\ntdll.dll");
    EXPECT_EQ(frame_text(0x7FF123, &m), "ntdll.dll+0x123");
    EXPECT_EQ(frame_text(0xABCDEF, nullptr), "0xabcdef");
    const PmlModuleInfo unnamed = mod(0, 0x10, "");
    EXPECT_EQ(frame_text(4, &unnamed), "<unknown>+0x4");
    EXPECT_EQ(module_file_name("a/b/c.so"), "c.so");
}

// Many modules (the search narrows by halves before counting a block
// whole), some overlapping, some alone; each address looked up cold and
// with every position as the hint must agree with a linear search.
TEST(ModuleIndex, SearchAndHintsAgreeWithALinearSearch) {
    std::mt19937_64 rng(11);
    for (const size_t count : {1u, 2u, 15u, 16u, 17u, 40u, 300u}) {
        std::vector<PmlModuleInfo> mods;
        for (size_t k = 0; k < count; ++k) {
            // Mostly disjoint 64 KiB slots; every seventh one spans several.
            const uint64_t base = 0x10000 * (rng() % (2 * count + 1)) + (k % 5 == 0 ? 0x800 : 0);
            const uint32_t size = k % 7 == 0 ? 0x30000 : (k % 11 == 0 ? 0 : 0x8000);
            mods.push_back(mod(base, size, "m"));
        }
        mods.push_back(mod(0xFFFFFFFFFFFF0000ULL, 0x20000, "wraps"));
        const ModuleIndex index(mods);
        auto linear = [&](uint64_t a) -> const PmlModuleInfo* {
            const PmlModuleInfo* best = nullptr;
            for (const auto& m : mods) {
                // A module at the top of the address space ends there: it does
                // not wrap round to the lowest addresses.
                if (m.size == 0 || a < m.base_address || a - m.base_address >= m.size) continue;
                if (best == nullptr || m.base_address > best->base_address ||
                    (m.base_address == best->base_address && m.size < best->size))
                    best = &m;
            }
            return best;
        };
        for (int i = 0; i < 2000; ++i) {
            const uint64_t a = i % 50 == 0 ? 0xFFFFFFFFFFFF0000ULL + rng() % 0x10000 : rng() % (0x10000 * (2 * count + 4));
            const PmlModuleInfo* want = linear(a);
            // Modules alike in base and size are one answer, whichever copy.
            auto key = [](const PmlModuleInfo* m) {
                return m == nullptr ? std::pair<uint64_t, uint64_t>{0, 0} : std::pair<uint64_t, uint64_t>{m->base_address, m->size};
            };
            ASSERT_EQ(key(index.find(a)), key(want)) << "count " << count << " address " << a;
            for (size_t hint = 0; hint < index.size(); hint += 1 + index.size() / 16) {
                const size_t got = index.position(a, hint);
                ASSERT_EQ(key(got == ModuleIndex::NONE ? nullptr : index.at(got)), key(want))
                    << "count " << count << " address " << a << " hint " << hint;
            }
        }
    }
}

TEST(FrameText, HexDigitsAsPrintf) {
    for (const uint64_t v : {0ULL, 1ULL, 0xFULL, 0x10ULL, 0xABCDEFULL, 0x8000000000000000ULL, ~0ULL}) {
        std::string got;
        append_hex(got, v);
        char want[24];
        std::snprintf(want, sizeof want, "%llx", static_cast<unsigned long long>(v));
        EXPECT_EQ(got, want);
    }
}

// The column sinks take a frame's text already made valid UTF-8 from its
// prefix; it must be what the whole text gives, for names that are not
// UTF-8 as well.
TEST(FrameTexts, ValidTextsEqualTheWholeTextMadeValid) {
    ProcessTable table;
    PmlProcessInfo p;
    p.process_index = 1;
    p.modules = {mod(0x1000, 0x1000, "C:\\a\\caf\xE9.dll"), mod(0x3000, 0x1000, "C:\\b\\\xE2\x82"),
                 mod(0x5000, 0x1000, "C:\\c\\ok\xF0\x9F\x98\x80.dll"), mod(0x7000, 0x1000, "")};
    table.emplace(1, p);
    FrameTexts texts(table, true);
    for (const uint64_t a : {0x1010ULL, 0x3FFFULL, 0x5000ULL, 0x7001ULL, 0x9000ULL, 0x1020ULL}) {
        const std::string raw(texts.text(1, a));
        EXPECT_EQ(raw, frame_text(a, StackSymbolizer(table, true).find(1, a)));
        std::string want;
        pml_cols::append_utf8(want, raw);
        std::string got;
        texts.append_utf8_text(got, 1, a);
        EXPECT_EQ(got, want) << raw;
    }
}

// Records of 52-byte headers with the given class, details size and extra
// block, back to back from offset 936.
struct Rec {
    uint32_t event_class;
    uint32_t details;
    int extra = -1;  // size of an extra block, -1 for none
};

std::vector<uint8_t> records(const std::vector<Rec>& recs, std::vector<int64_t>& starts) {
    std::vector<uint8_t> b(936, 0);
    for (const Rec& r : recs) {
        starts.push_back(static_cast<int64_t>(b.size()));
        std::vector<uint8_t> rec(52 + r.details, 0);
        std::memcpy(&rec[8], &r.event_class, 4);
        std::memcpy(&rec[44], &r.details, 4);
        if (r.extra >= 0) {
            const uint32_t at = 52 + r.details;
            std::memcpy(&rec[48], &at, 4);
            const auto n = static_cast<uint16_t>(r.extra);
            rec.resize(rec.size() + 2 + n, 0);
            std::memcpy(&rec[at], &n, 2);
        }
        b.insert(b.end(), rec.begin(), rec.end());
    }
    return b;
}

TEST(RecordWalk, FindsWholeRecordsAndSaysWhereItStopped) {
    std::vector<int64_t> starts;
    std::vector<uint8_t> b = records({{3, 10}, {2, 0, 6}, {5, 44}, {0, 0}}, starts);
    RecoveryReport report;
    const auto found = walk_event_records(b.data(), static_cast<int64_t>(b.size()), 936,
                                          static_cast<int64_t>(b.size()), 8, report);
    EXPECT_EQ(found, std::vector<int64_t>(starts.begin(), starts.begin() + 3));
    EXPECT_EQ(report.stop_offset, starts[3]);
    EXPECT_EQ(report.stop_reason, "implausible record (event class 0)");
}

TEST(RecordWalk, CutRecordsAndTheEndOfTheEvents) {
    std::vector<int64_t> starts;
    std::vector<uint8_t> b = records({{1, 8}, {1, 8}}, starts);
    const auto size = static_cast<int64_t>(b.size());
    RecoveryReport cut;
    EXPECT_EQ(walk_event_records(b.data(), size - 1, 936, size - 1, 4, cut).size(), 1u);
    EXPECT_EQ(cut.stop_reason, "record runs past the end of the file");
    RecoveryReport header_cut;
    EXPECT_EQ(walk_event_records(b.data(), starts[1] + 51, 936, starts[1] + 51, 4, header_cut).size(), 1u);
    EXPECT_EQ(header_cut.stop_reason, "record header runs past the end of the file");
    RecoveryReport tables;
    EXPECT_EQ(walk_event_records(b.data(), size, 936, size - 1, 4, tables).size(), 1u);
    EXPECT_EQ(tables.stop_reason, "record runs past the end of the events");
    RecoveryReport whole;
    EXPECT_EQ(walk_event_records(b.data(), size, 936, size, 4, whole).size(), 2u);
    EXPECT_EQ(whole.stop_reason, "end of the events");
    EXPECT_EQ(whole.stop_offset, size);
}

TEST(RecordWalk, RegionEndIsTheNearestTableAfterTheEvents) {
    PmlHeader h;
    h.events_offset = 936;
    h.events_offsets_array_offset = 5000;
    h.process_table_offset = 4000;
    h.strings_table_offset = 900;  // before the events: not an end
    h.icon_table_offset = 0;
    h.hosts_and_ports_tables_offset = 99999;  // past the file
    EXPECT_EQ(recovery_event_region_end(h, 10000, 936), 4000);
    EXPECT_EQ(recovery_event_region_end(h, 3000, 936), 3000);
    h.events_offset = 0;
    EXPECT_EQ(recovery_first_event(h, 10000), 936);
    h.events_offset = 20000;
    EXPECT_EQ(recovery_first_event(h, 10000), 936);
    h.events_offset = 1000;
    EXPECT_EQ(recovery_first_event(h, 10000), 1000);
}

}  // namespace

// The report keys items on the raw characters of a path and renders the
// text once per key: the characters event_path_span points at must read as
// extract_path's text, for every class, both widths, and cut blocks.
TEST(RawPathSpan, ReadsAsTheExtractedPath) {
    std::mt19937_64 rng(5);
    int read = 0;  // trials whose path was whole enough to read
    auto utf16 = [](const std::string& s) {
        std::vector<uint8_t> out;
        for (const char c : s) {
            out.push_back(static_cast<uint8_t>(c));
            out.push_back(0);
        }
        return out;
    };
    for (int trial = 0; trial < 400; ++trial) {
        const int pvoid = trial % 2 == 0 ? 8 : 4;
        const uint32_t cls = static_cast<uint32_t>(1 + trial % 3);  // process, registry, file system
        const uint16_t op = cls == 1 ? (trial % 4 < 2 ? 1 : 5) : static_cast<uint16_t>(rng() % 24);
        const bool ascii = rng() % 2 == 0;
        const std::string path = "C:\\dir\\f" + std::to_string(rng() % 1000) + (rng() % 3 == 0 ? std::string(1, '\0') : "");
        const std::vector<uint8_t> chars = ascii ? std::vector<uint8_t>(path.begin(), path.end()) : utf16(path);
        const uint16_t info = static_cast<uint16_t>(path.size() | (ascii ? 0x8000 : 0));
        std::vector<uint8_t> d;
        int64_t info_pos = 0, chars_pos = 0;
        if (cls == 3) {
            info_pos = 5 * pvoid + 24;
            chars_pos = info_pos + 4;
        } else if (cls == 2) {
            info_pos = 0;
            chars_pos = 2 + registry_skip_bytes(op);
        } else if (op == 1) {
            info_pos = 46;
            chars_pos = 52 + 3 + 2;
        } else {
            info_pos = pvoid + 4;
            chars_pos = pvoid + 8;
        }
        d.resize(static_cast<size_t>(chars_pos), 0);
        if (cls == 1 && op == 1) {
            d[44] = 3;
            d[45] = 2;
        }
        std::memcpy(&d[static_cast<size_t>(info_pos)], &info, 2);
        d.insert(d.end(), chars.begin(), chars.end());
        d.resize(d.size() - static_cast<size_t>(rng() % 3 == 0 ? rng() % (chars.size() + 1) : 0));  // cut some
        std::vector<uint8_t> b(52, 0);
        std::memcpy(&b[8], &cls, 4);
        std::memcpy(&b[12], &op, 2);
        const auto size = static_cast<uint32_t>(d.size());
        std::memcpy(&b[44], &size, 4);
        b.insert(b.end(), d.begin(), d.end());
        const auto len = static_cast<int64_t>(b.size());
        const std::string want = extract_path(b.data(), len, 0, cls, op, 0, size, pvoid);
        const RawPathSpan span = event_path_span(b.data(), len, 0, cls, op, 0, size, pvoid);
        std::string got;
        if (span.ascii) got.assign(reinterpret_cast<const char*>(span.chars), static_cast<size_t>(span.bytes));
        else if (span.chars != nullptr) append_utf16le_as_utf8(got, span.chars, static_cast<size_t>(span.bytes / 2));
        while (!got.empty() && got.back() == '\0') got.pop_back();
        ASSERT_EQ(got, want) << "trial " << trial << " class " << cls << " operation " << op;
        read += want.empty() ? 0 : 1;
    }
    EXPECT_GT(read, 200);
}

// Module lookup by address and the record walk of a recovering open, on
// values and bytes written here.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pml_recover.h"
#include "pml_stack.h"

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

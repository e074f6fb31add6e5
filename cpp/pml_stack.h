// Stack frames named by the module that holds them: "ntdll.dll+0x1234".
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "pml_types.h"

class QuarvexReader;

// The modules of one process sorted by base address, for lookups by address.
class ModuleIndex {
public:
    explicit ModuleIndex(const std::vector<PmlModuleInfo>& modules);
    // The module whose [base, base + size) holds address; where modules
    // overlap, the one with the highest base (then the smallest size). Null
    // when none does.
    const PmlModuleInfo* find(uint64_t address) const;

private:
    std::vector<const PmlModuleInfo*> by_base_;
    std::vector<uint64_t> max_end_;  // largest end among by_base_[0..i]
};

// Finds modules for the frames of many events, building each process's
// index once.
class StackSymbolizer {
public:
    StackSymbolizer(const ProcessTable& processes, bool is_64bit);
    // The module of the event's own process that holds address; for a
    // kernel address that none of them holds, the System process's module.
    const PmlModuleInfo* find(uint32_t process_index, uint64_t address);

private:
    const ModuleIndex* index_of(uint32_t process_index);

    const ProcessTable& processes_;
    uint64_t kernel_start_;
    std::unordered_map<uint32_t, ModuleIndex> indices_;
    const ModuleIndex* system_ = nullptr;
};

// The file name of a module path ("ntdll.dll" of "C:\Windows\...\ntdll.dll");
// "<unknown>" for an empty path.
std::string module_file_name(const std::string& path);

// "ntdll.dll+0x1234" for a module, "0x7ffe0000" when there is none.
std::string frame_text(uint64_t address, const PmlModuleInfo* module);

struct FrameKey {
    uint32_t process_index;
    uint64_t address;
    bool operator==(const FrameKey&) const = default;
};

struct FrameKeyHash {
    size_t operator()(const FrameKey& k) const noexcept {
        const uint64_t h = (k.address ^ (uint64_t{k.process_index} * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
        return static_cast<size_t>(h ^ (h >> 31));
    }
};

// The frame texts of one reader's events, each (process, address) named
// once: stacks repeat the same return addresses over and over. One per
// thread (the lookups fill caches).
class FrameTexts {
public:
    FrameTexts(const ProcessTable& processes, bool is_64bit) : symbols_(processes, is_64bit) {}
    const std::string& text(uint32_t process_index, uint64_t address);

private:
    StackSymbolizer symbols_;
    std::unordered_map<FrameKey, std::string, FrameKeyHash> known_;
};

struct StackFrame {
    uint64_t address = 0;
    const PmlModuleInfo* module = nullptr;  // into the reader's process table
};

// The frames of each event, with their modules. Throws std::out_of_range for
// an index outside the log and std::runtime_error for an event whose record
// lies outside the file (the batch reader's messages). The module pointers
// stay valid while the log is open.
std::vector<std::vector<StackFrame>> symbolize_stacks(const QuarvexReader& reader, const std::vector<int64_t>& indices);

// The frame texts of each event, as positions in one list of distinct texts
// (stacks repeat the same return addresses over and over, so each text is
// made once per call). An index outside the log throws std::out_of_range;
// an event whose record lies outside the file is marked damaged (the
// lenient reads give such an event a row of empty values).
struct StackTexts {
    std::vector<std::string> texts;
    std::vector<std::vector<uint32_t>> frames;  // per event, positions in texts
    std::vector<size_t> damaged;                // positions of damaged events, ascending
};
StackTexts stack_texts(const QuarvexReader& reader, const std::vector<int64_t>& indices);

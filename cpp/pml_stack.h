// Stack frames named by the module that holds them: "ntdll.dll+0x1234".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pml_types.h"

class QuarvexReader;

// The modules of one process sorted by base address, for lookups by address.
class ModuleIndex {
public:
    static constexpr size_t NONE = SIZE_MAX;

    explicit ModuleIndex(const std::vector<PmlModuleInfo>& modules);
    // The module whose [base, base + size) holds address; where modules
    // overlap, the one with the highest base (then the smallest size). Null
    // when none does.
    const PmlModuleInfo* find(uint64_t address) const {
        const size_t at = position(address);
        return at == NONE ? nullptr : by_base_[at];
    }
    // The same as a position in base order (NONE when no module holds it),
    // trying `hint` first: a module that overlaps no other and holds the
    // address is the answer without a search (consecutive frames mostly lie
    // in the same module).
    size_t position(uint64_t address, size_t hint = NONE) const;
    const PmlModuleInfo* at(size_t position) const { return by_base_[position]; }
    uint64_t base(size_t position) const { return bases_[position]; }
    size_t size() const { return by_base_.size(); }

private:
    // How many modules have a base not above address (upper_bound's position).
    size_t count_not_above(uint64_t address) const;

    std::vector<const PmlModuleInfo*> by_base_;
    // by_base_[i]'s base and size, searched without a pointer chase
    std::vector<uint64_t> bases_;
    std::vector<uint32_t> sizes_;
    std::vector<uint64_t> max_end_;  // largest end among by_base_[0..i]
    std::vector<uint8_t> alone_;     // 1: no other module shares an address with by_base_[i]
};

// Finds modules for the frames of many events, building each process's
// index once.
class StackSymbolizer {
public:
    StackSymbolizer(const ProcessTable& processes, bool is_64bit);
    // The module of the event's own process that holds address; for a
    // kernel address that none of them holds, the System process's module.
    const PmlModuleInfo* find(uint32_t process_index, uint64_t address);

    // Where a frame's module was found: in which index, at which position
    // (index null: no module holds the address).
    struct Hit {
        const ModuleIndex* index = nullptr;
        size_t position = ModuleIndex::NONE;
    };
    // The same lookup for the frames of one process in a row: `own` is
    // index_of(process_index), `last` the previous frame's hit (a hint).
    Hit locate(const ModuleIndex* own, uint64_t address, const Hit& last) const;
    const ModuleIndex* index_of(uint32_t process_index);

private:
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

// Appends v in lower-case hex without leading zeros ("0" for zero), as
// printf's %llx.
void append_hex(std::string& out, uint64_t v);

// The frame texts of one reader's events, made from a per-module prefix
// ("ntdll.dll+0x", kept once per module both as stored and as valid UTF-8)
// and the offset's hex digits: no text is kept per address, so a lookup
// touches only the small module index of the event's process. One per
// thread (the lookups fill caches).
class FrameTexts {
public:
    FrameTexts(const ProcessTable& processes, bool is_64bit) : symbols_(processes, is_64bit) {}
    // Appends the frame's text as valid UTF-8 (what append_utf8 makes of
    // frame_text()).
    void append_utf8_text(std::string& out, uint32_t process_index, uint64_t address);
    // frame_text(), valid until the next call.
    std::string_view text(uint32_t process_index, uint64_t address);

    struct Prefix {
        std::string raw;   // the file name and "+0x" as stored
        std::string utf8;  // the same as valid UTF-8
        uint32_t id = 0;   // 1, 2, ... in the order the names were first met
    };
    // A frame as its text's two parts: the same (prefix, value) is the same
    // text, whichever process the frame came from.
    struct Resolved {
        const Prefix* prefix;  // null: no module, the text is "0x" and the address
        uint64_t value;        // offset into the module, or the address
    };
    Resolved resolve(uint32_t process_index, uint64_t address);
    // frame_text() of a resolved frame, appended.
    static void append_raw(std::string& out, const Resolved& r);

private:
    // The prefixes of an index's modules by position, made on first use.
    std::vector<const Prefix*>& prefixes_of(const ModuleIndex* index);

    StackSymbolizer symbols_;
    // The previous frame's process, its index and hit: stacks are read
    // frame after frame of one event, and neighbouring frames share modules.
    uint32_t last_process_ = UINT32_MAX;
    const ModuleIndex* last_index_ = nullptr;
    std::vector<const Prefix*>* last_prefixes_ = nullptr;
    const ModuleIndex* other_index_ = nullptr;  // the last index a kernel frame was found in
    std::vector<const Prefix*>* other_prefixes_ = nullptr;
    StackSymbolizer::Hit last_hit_;
    std::unordered_map<const ModuleIndex*, std::vector<const Prefix*>> by_index_;
    std::unordered_map<std::string, Prefix> by_name_;  // nodes: the pointers above stay valid
    std::string scratch_;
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
    // Every event's frames in one array (one allocation, not one per
    // event), as positions in texts; event e's are [begins[e], ends[e]).
    std::vector<uint32_t> frames;
    std::vector<size_t> begins;
    std::vector<size_t> ends;
    std::vector<size_t> damaged;  // positions of damaged events, ascending

    size_t size() const { return ends.size(); }
    std::span<const uint32_t> frames_of(size_t e) const { return {frames.data() + begins[e], ends[e] - begins[e]}; }
};
StackTexts stack_texts(const QuarvexReader& reader, const std::vector<int64_t>& indices);

// Names the frames of events one at a time, in any order, each as the row
// it is given: what stack_texts does, for a read that visits the events
// itself (their records are then still in cache). Rows never given stay
// without frames. One per thread.
class StackNamer {
public:
    StackNamer(const ProcessTable& processes, const ScanContext& ctx, size_t rows);
    ~StackNamer();
    StackNamer(const StackNamer&) = delete;
    StackNamer& operator=(const StackNamer&) = delete;

    // The frames of event index, at file offset off (whose header lies
    // inside the file), as row's.
    void name(size_t row, int64_t index, const EventHeader& header, int64_t off);
    // The frames of event index (within the log), as row's; an event whose
    // header lies outside the file gets none.
    void name(size_t row, int64_t index);
    // Row's event is damaged: no frames, listed in StackTexts::damaged.
    void damaged(size_t row);
    // The texts and frames named so far; the namer is empty afterwards.
    StackTexts take();

private:
    struct State;
    std::unique_ptr<State> state_;
};

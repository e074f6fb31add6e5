#include "pml_stack.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>
#include <stdexcept>

#include "pml_cancel.h"
#include "pml_columns.h"
#include "pml_utils.h"
#include "quarvex_reader.h"

ModuleIndex::ModuleIndex(const std::vector<PmlModuleInfo>& modules) {
    by_base_.reserve(modules.size());
    for (const auto& m : modules) {
        if (m.size != 0) by_base_.push_back(&m);
    }
    std::stable_sort(by_base_.begin(), by_base_.end(), [](const PmlModuleInfo* a, const PmlModuleInfo* b) {
        if (a->base_address != b->base_address) return a->base_address < b->base_address;
        return a->size > b->size;  // the smallest of equal bases comes last, found first
    });
    const size_t n = by_base_.size();
    bases_.reserve(n);
    sizes_.reserve(n);
    max_end_.reserve(n);
    alone_.assign(n, 1);
    uint64_t end = 0;
    for (size_t i = 0; i < n; ++i) {
        const PmlModuleInfo* m = by_base_[i];
        bases_.push_back(m->base_address);
        sizes_.push_back(m->size);
        const uint64_t m_end = m->base_address + m->size;
        // A module at the top of the address space wraps: it reaches the end.
        const uint64_t own_end = m_end < m->base_address ? UINT64_MAX : m_end;
        // Whether an earlier module reaches into this one (a saturated end
        // counts as reaching: the hint is only an answer where it is
        // certainly the only module).
        if (i > 0 && (end == UINT64_MAX || end > m->base_address)) alone_[i] = 0;
        end = std::max(end, own_end);
        max_end_.push_back(end);
    }
    // And whether this one reaches into the next (an earlier module that
    // reaches into a later one reaches into its own successor as well).
    for (size_t i = 0; i + 1 < n; ++i) {
        const uint64_t m_end = by_base_[i]->base_address + by_base_[i]->size;
        if (m_end < by_base_[i]->base_address || m_end > bases_[i + 1]) alone_[i] = alone_[i + 1] = 0;
    }
}

size_t ModuleIndex::count_not_above(uint64_t address) const {
    // Frames jump between modules unpredictably: halving steps are
    // conditional moves, not branches, down to a block short enough that
    // counting it whole (independent compares) beats more dependent steps.
    constexpr size_t BLOCK = 16;
    size_t n = bases_.size();
    const uint64_t* first = bases_.data();
    while (n > BLOCK) {
        const size_t half = n / 2;
        first = first[half] <= address ? first + half : first;
        n -= half;
    }
    size_t count = static_cast<size_t>(first - bases_.data());
    for (size_t i = 0; i < n; ++i) count += first[i] <= address ? 1 : 0;
    return count;
}

size_t ModuleIndex::position(uint64_t address, size_t hint) const {
    // (A module at the top of the address space does not wrap round to
    // the lowest addresses: hence the check on the base.)
    if (hint != NONE && alone_[hint] != 0 && address >= bases_[hint] && address - bases_[hint] < sizes_[hint])
        return hint;
    // Below every module or beyond the reach of all (a user process's
    // modules for a kernel address): no search.
    if (bases_.empty() || address < bases_.front() || (max_end_.back() != UINT64_MAX && address >= max_end_.back()))
        return NONE;
    // Last module whose base is not above the address, then back while an
    // earlier module could still reach it.
    for (size_t i = count_not_above(address); i > 0; --i) {
        // An end saturated by a module at the top of the address space
        // reaches every address.
        if (max_end_[i - 1] != UINT64_MAX && max_end_[i - 1] <= address) return NONE;
        if (address - bases_[i - 1] < sizes_[i - 1]) return i - 1;
    }
    return NONE;
}

StackSymbolizer::StackSymbolizer(const ProcessTable& processes, bool is_64bit)
    : processes_(processes), kernel_start_(is_64bit ? 0x8000000000000000ULL : 0x80000000ULL) {
    // The System process owns the kernel's modules: the one of that name
    // with pid 4 where the capture has it, else the first of that name.
    const PmlProcessInfo* system = nullptr;
    auto better = [](const PmlProcessInfo& a, const PmlProcessInfo& b) {
        if ((a.process_id == 4) != (b.process_id == 4)) return a.process_id == 4;
        return a.process_index < b.process_index;
    };
    for (const auto& entry : processes_) {
        const PmlProcessInfo& p = entry.second;
        if (p.process_name == "System" && (system == nullptr || better(p, *system))) system = &p;
    }
    if (system != nullptr) system_ = index_of(system->process_index);
}

const ModuleIndex* StackSymbolizer::index_of(uint32_t process_index) {
    const auto cached = indices_.find(process_index);
    if (cached != indices_.end()) return &cached->second;
    const auto it = processes_.find(process_index);
    if (it == processes_.end()) return nullptr;
    return &indices_.emplace(process_index, ModuleIndex(it->second.modules)).first->second;
}

StackSymbolizer::Hit StackSymbolizer::locate(const ModuleIndex* own, uint64_t address, const Hit& last) const {
    if (own != nullptr) {
        const size_t at = own->position(address, last.index == own ? last.position : ModuleIndex::NONE);
        if (at != ModuleIndex::NONE) return {own, at};
    }
    if (address >= kernel_start_ && system_ != nullptr && system_ != own) {
        const size_t at = system_->position(address, last.index == system_ ? last.position : ModuleIndex::NONE);
        if (at != ModuleIndex::NONE) return {system_, at};
    }
    return {};
}

const PmlModuleInfo* StackSymbolizer::find(uint32_t process_index, uint64_t address) {
    const Hit hit = locate(index_of(process_index), address, Hit{});
    return hit.index == nullptr ? nullptr : hit.index->at(hit.position);
}

std::string module_file_name(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? "<unknown>" : name;
}

namespace {

// Lower-case hex digits of a byte, two at a time.
constexpr auto HEX_PAIRS = [] {
    std::array<char, 512> t{};
    constexpr char digits[] = "0123456789abcdef";
    for (size_t b = 0; b < 256; ++b) {
        t[2 * b] = digits[b >> 4];
        t[2 * b + 1] = digits[b & 0xF];
    }
    return t;
}();

int hex_width(uint64_t v) { return v == 0 ? 1 : static_cast<int>((std::bit_width(v) + 3) / 4); }

// Writes v's n hex digits at p.
void put_hex(char* p, uint64_t v, int n) {
    int i = n;
    while (i >= 2) {
        std::memcpy(p + i - 2, &HEX_PAIRS[2 * (v & 0xFF)], 2);
        v >>= 8;
        i -= 2;
    }
    if (i == 1) p[0] = HEX_PAIRS[2 * (v & 0xF) + 1];
}

// Appends prefix and v's hex digits with one growth of out.
void append_prefixed_hex(std::string& out, std::string_view prefix, uint64_t v) {
    const int n = hex_width(v);
    const size_t at = out.size();
    out.resize(at + prefix.size() + static_cast<size_t>(n));
    char* p = out.data() + at;
    if (!prefix.empty()) std::memcpy(p, prefix.data(), prefix.size());
    put_hex(p + prefix.size(), v, n);
}

}  // namespace

void append_hex(std::string& out, uint64_t v) { append_prefixed_hex(out, {}, v); }

std::string frame_text(uint64_t address, const PmlModuleInfo* module) {
    std::string out;
    if (module == nullptr) {
        out = "0x";
        append_hex(out, address);
        return out;
    }
    out = module_file_name(module->path);
    out += "+0x";
    append_hex(out, address - module->base_address);
    return out;
}

std::vector<const FrameTexts::Prefix*>& FrameTexts::prefixes_of(const ModuleIndex* index) {
    auto [it, inserted] = by_index_.try_emplace(index);
    if (inserted) it->second.assign(index->size(), nullptr);
    return it->second;
}

FrameTexts::Resolved FrameTexts::resolve(uint32_t process_index, uint64_t address) {
    if (process_index != last_process_ || last_prefixes_ == nullptr) {
        last_process_ = process_index;
        last_index_ = symbols_.index_of(process_index);
        last_prefixes_ = last_index_ != nullptr ? &prefixes_of(last_index_) : &by_index_[nullptr];
        last_hit_ = {};
    }
    last_hit_ = symbols_.locate(last_index_, address, last_hit_);
    const ModuleIndex* index = last_hit_.index;
    if (index == nullptr) return {nullptr, address};
    std::vector<const Prefix*>* prefixes = last_prefixes_;
    if (index != last_index_) {
        if (index != other_index_) {
            other_index_ = index;
            other_prefixes_ = &prefixes_of(index);
        }
        prefixes = other_prefixes_;
    }
    const Prefix*& prefix = (*prefixes)[last_hit_.position];
    if (prefix == nullptr) {
        const PmlModuleInfo* module = index->at(last_hit_.position);
        // One prefix per file name: the same text from every process that
        // loads a module of that name.
        auto [named, inserted] = by_name_.try_emplace(module_file_name(module->path));
        if (inserted) {
            named->second.raw = named->first + "+0x";
            named->second.id = static_cast<uint32_t>(by_name_.size());
            pml_cols::append_utf8(named->second.utf8, named->second.raw);
        }
        prefix = &named->second;
    }
    return {prefix, address - index->base(last_hit_.position)};
}

void FrameTexts::append_raw(std::string& out, const Resolved& r) {
    append_prefixed_hex(out, r.prefix == nullptr ? std::string_view("0x") : std::string_view(r.prefix->raw), r.value);
}

void FrameTexts::append_utf8_text(std::string& out, uint32_t process_index, uint64_t address) {
    // Hex digits are ASCII, so the valid prefix followed by them is valid
    // UTF-8 and what append_utf8 makes of the whole text.
    const Resolved r = resolve(process_index, address);
    append_prefixed_hex(out, r.prefix == nullptr ? std::string_view("0x") : std::string_view(r.prefix->utf8), r.value);
}

std::string_view FrameTexts::text(uint32_t process_index, uint64_t address) {
    scratch_.clear();
    append_raw(scratch_, resolve(process_index, address));
    return scratch_;
}

namespace {

// Runs visit(index, header, offset) for each index after the batch reader's
// checks, with the log kept open; damaged(position) for an event whose
// record lies outside the file, or the batch reader's error without it.
template <class Visit>
void for_each_event(const ScanContext& ctx, int64_t n, const std::vector<int64_t>& indices, Visit visit,
                    const std::function<void(size_t)>& damaged = {}) {
    for (size_t k = 0; k < indices.size(); ++k) {
        const int64_t i = indices[k];
        if (i < 0 || i >= n)
            throw std::out_of_range("event index " + std::to_string(i) + " out of range [0, " + std::to_string(n) +
                                    ")");
        if (k % pml_cancel::POLL_INTERVAL == 0) pml_cancel::poll(ctx.cancel);
        const int64_t off = ctx.offsets[i];
        if (!event_header_fits(ctx.buf_len, off)) {
            if (!damaged) throw std::runtime_error("event " + std::to_string(i) + " has invalid offset");
            damaged(k);
            continue;
        }
        visit(i, read_event_header(ctx.buf + off), off);
    }
}

}  // namespace

std::vector<std::vector<StackFrame>> symbolize_stacks(const QuarvexReader& reader,
                                                      const std::vector<int64_t>& indices) {
    return reader.with_open_log(0, [&](const ScanContext& ctx) {
        StackSymbolizer symbols(reader.process_table(), ctx.pvoid_size == 8);
        std::vector<std::vector<StackFrame>> out;
        out.reserve(indices.size());
        for_each_event(ctx, reader.event_count(), indices, [&](int64_t i, const EventHeader& h, int64_t off) {
            const int depth = event_stack_depth(ctx, i, off, h.stacktrace_depth);
            std::vector<StackFrame> frames(static_cast<size_t>(depth));
            for (int s = 0; s < depth; ++s) {
                const uint64_t a = event_stack_frame(ctx.buf, ctx.buf_len, off, s, ctx.pvoid_size);
                frames[static_cast<size_t>(s)] = {a, symbols.find(h.process_index, a)};
            }
            out.push_back(std::move(frames));
        });
        return out;
    });
}

namespace {

// The text positions of frames by their (prefix, value): open addressing,
// linear probing, at most half full. Stacks repeat a few thousand return
// addresses millions of times; a flat table of that size stays in cache.
class TextPositions {
public:
    TextPositions() : slots_(1024) {}

    // The position of the frame's text, and whether it is new.
    std::pair<uint32_t, bool> find_or_add(const FrameTexts::Resolved& r, uint32_t next) {
        const uint32_t prefix = r.prefix == nullptr ? 0 : r.prefix->id;
        size_t i = slot_of(prefix, r.value) & (slots_.size() - 1);
        while (true) {
            Slot& s = slots_[i];
            if (s.position == EMPTY) {
                s = {r.value, prefix, next};
                if (++used_ * 2 > slots_.size()) grow();
                return {next, true};
            }
            if (s.value == r.value && s.prefix == prefix) return {s.position, false};
            i = (i + 1) & (slots_.size() - 1);
        }
    }

private:
    static constexpr uint32_t EMPTY = UINT32_MAX;
    struct Slot {  // 16 bytes: four to a cache line
        uint64_t value = 0;
        uint32_t prefix = 0;  // the prefix's id, 0 for none
        uint32_t position = EMPTY;
    };

    static size_t slot_of(uint32_t prefix, uint64_t value) {
        const uint64_t h = (value ^ (uint64_t{prefix} * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
        return static_cast<size_t>(h ^ (h >> 31));
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& s : old) {
            if (s.position == EMPTY) continue;
            size_t i = slot_of(s.prefix, s.value) & (slots_.size() - 1);
            while (slots_[i].position != EMPTY) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
};

}  // namespace

namespace {

// The text position of each (module list, address) met so far: open
// addressing, linear probing, at most half full. A frame seen before (most
// of them: stacks repeat their return addresses over and over) costs one
// probe here instead of a module search and a second probe by text. Keyed
// by the process's module list, not the process: many processes load the
// same modules at the same bases, and sharing their entries keeps the table
// small enough to stay in cache.
class FramePositions {
public:
    static constexpr uint32_t NONE = UINT32_MAX;

    FramePositions() : slots_(size_t{1} << INITIAL_BITS), shift_(64 - INITIAL_BITS) {}

    uint32_t find(uint32_t modules, uint64_t address) const {
        const size_t mask = slots_.size() - 1;
        for (size_t i = slot_of(modules, address);; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.position == NONE) return NONE;
            if (s.address == address && s.modules == modules) return s.position;
        }
    }

    // Starts loading the slot where find() will start, so that the lookups
    // of one event's frames wait for memory together, not one by one.
    void prefetch(uint32_t modules, uint64_t address) const { __builtin_prefetch(&slots_[slot_of(modules, address)]); }

    // After find() said NONE for the same key.
    void add(uint32_t modules, uint64_t address, uint32_t position) {
        place({address, modules, position});
        if (++used_ * 2 > slots_.size()) grow();
    }

private:
    static constexpr unsigned INITIAL_BITS = 12;
    struct Slot {  // 16 bytes: four to a cache line
        uint64_t address = 0;
        uint32_t modules = 0;
        uint32_t position = NONE;
    };

    // The high bits of a multiplicative hash (the low bits of addresses are
    // alignment, the high ones mostly shared).
    size_t slot_of(uint32_t modules, uint64_t address) const {
        const uint64_t h = (address ^ (uint64_t{modules} << 40 | modules)) * 0x9E3779B97F4A7C15ULL;
        return static_cast<size_t>(h >> shift_);
    }

    void place(const Slot& slot) {
        const size_t mask = slots_.size() - 1;
        size_t i = slot_of(slot.modules, slot.address);
        while (slots_[i].position != NONE) i = (i + 1) & mask;
        slots_[i] = slot;
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        --shift_;
        for (const Slot& s : old)
            if (s.position != NONE) place(s);
    }

    std::vector<Slot> slots_;
    unsigned shift_;
    size_t used_ = 0;
};

// Numbers the processes by their module lists: two processes get the same
// number when their modules (base, size and path, as the index orders them)
// are the same, so that every frame names the same way in both. A process
// the table lacks has no modules of its own.
class ModuleLists {
public:
    explicit ModuleLists(const ProcessTable& processes) : processes_(processes) {}

    uint32_t of(uint32_t process_index) {
        // Process indices are small numbers given in order: a flat table
        // (one lookup per event), a map for any beyond it.
        if (process_index < FLAT) {
            if (process_index >= flat_.size()) flat_.resize(std::max<size_t>(process_index + 1, flat_.size() * 2), NONE);
            uint32_t& list = flat_[process_index];
            if (list == NONE) list = number(process_index);
            return list;
        }
        auto [it, added] = by_process_.try_emplace(process_index, 0);
        if (added) it->second = number(process_index);
        return it->second;
    }

private:
    using Key = std::vector<std::tuple<uint64_t, uint32_t, std::string_view>>;

    uint32_t number(uint32_t process_index) {
        Key key;
        const auto p = processes_.find(process_index);
        if (p != processes_.end()) {
            const ModuleIndex index(p->second.modules);
            key.reserve(index.size());
            for (size_t i = 0; i < index.size(); ++i) {
                const PmlModuleInfo* m = index.at(i);
                key.emplace_back(m->base_address, m->size, m->path);
            }
        } else {
            // Size 0 is in no real list (the index leaves such modules out):
            // apart from every list, even an empty one.
            key.emplace_back(0, 0, std::string_view());
        }
        return lists_.try_emplace(std::move(key), static_cast<uint32_t>(lists_.size())).first->second;
    }

    static constexpr uint32_t FLAT = 1 << 16;
    static constexpr uint32_t NONE = UINT32_MAX;

    const ProcessTable& processes_;
    std::map<Key, uint32_t> lists_;
    std::vector<uint32_t> flat_;
    std::unordered_map<uint32_t, uint32_t> by_process_;
};

}  // namespace

struct StackNamer::State {
    State(const ProcessTable& processes, const ScanContext& context)
        : ctx(context), names(processes, context.pvoid_size == 8), lists(processes) {}

    const ScanContext ctx;
    FrameTexts names;
    TextPositions positions;
    FramePositions seen;
    ModuleLists lists;
    StackTexts out;
};

StackNamer::StackNamer(const ProcessTable& processes, const ScanContext& ctx, size_t rows)
    : state_(std::make_unique<State>(processes, ctx)) {
    state_->out.begins.assign(rows, 0);
    state_->out.ends.assign(rows, 0);
}

StackNamer::~StackNamer() = default;

void StackNamer::name(size_t row, int64_t index, const EventHeader& h, int64_t off) {
    State& st = *state_;
    const ScanContext& ctx = st.ctx;
    StackTexts& out = st.out;
    const size_t depth = static_cast<size_t>(event_stack_depth(ctx, index, off, h.stacktrace_depth));
    const size_t first = out.frames.size();
    out.begins[row] = first;
    out.ends[row] = first + depth;
    if (depth == 0) return;
    out.frames.resize(first + depth);
    uint32_t* frames = out.frames.data() + first;
    const uint32_t list = st.lists.of(h.process_index);
    // The frames lie right after the header, all of them inside the file
    // (event_stack_depth counts no others).
    const int64_t begin = off + EVT_HEADER_SIZE;
    const bool wide = ctx.pvoid_size == 8;
    const auto frame_at = [&](size_t s) -> uint64_t {
        return wide ? rd_u64(ctx.buf + begin + s * 8) : rd_u32(ctx.buf + begin + s * 4);
    };
    for (size_t s = 0; s < depth; ++s) st.seen.prefetch(list, frame_at(s));
    for (size_t s = 0; s < depth; ++s) {
        const uint64_t a = frame_at(s);
        uint32_t position = st.seen.find(list, a);
        if (position == FramePositions::NONE) {
            const FrameTexts::Resolved r = st.names.resolve(h.process_index, a);
            bool added;
            std::tie(position, added) = st.positions.find_or_add(r, static_cast<uint32_t>(out.texts.size()));
            if (added) {
                out.texts.emplace_back();
                FrameTexts::append_raw(out.texts.back(), r);
            }
            st.seen.add(list, a, position);
        }
        frames[s] = position;
    }
}

void StackNamer::name(size_t row, int64_t index) {
    const int64_t off = state_->ctx.offsets[index];
    if (!event_header_fits(state_->ctx.buf_len, off)) return;
    name(row, index, read_event_header(state_->ctx.buf + off), off);
}

void StackNamer::damaged(size_t row) { state_->out.damaged.push_back(row); }

StackTexts StackNamer::take() {
    StackTexts out = std::move(state_->out);
    state_->out = {};
    std::sort(out.damaged.begin(), out.damaged.end());
    return out;
}

StackTexts stack_texts(const QuarvexReader& reader, const std::vector<int64_t>& indices) {
    return reader.with_open_log(0, [&](const ScanContext& ctx) {
        StackNamer namer(reader.process_table(), ctx, indices.size());
        size_t row = 0;
        for_each_event(
            ctx, reader.event_count(), indices, [&](int64_t i, const EventHeader& h, int64_t off) { namer.name(row++, i, h, off); },
            [&](size_t k) {
                namer.damaged(k);
                ++row;
            });
        return namer.take();
    });
}

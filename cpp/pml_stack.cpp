#include "pml_stack.h"

#include <algorithm>
#include <functional>
#include <cstdio>
#include <stdexcept>

#include "pml_cancel.h"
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
    max_end_.reserve(by_base_.size());
    uint64_t end = 0;
    for (const PmlModuleInfo* m : by_base_) {
        const uint64_t m_end = m->base_address + m->size;
        // A module at the top of the address space wraps: it reaches the end.
        end = std::max(end, m_end < m->base_address ? UINT64_MAX : m_end);
        max_end_.push_back(end);
    }
}

const PmlModuleInfo* ModuleIndex::find(uint64_t address) const {
    // Last module whose base is not above the address, then back while an
    // earlier module could still reach it.
    auto it = std::upper_bound(by_base_.begin(), by_base_.end(), address,
                               [](uint64_t a, const PmlModuleInfo* m) { return a < m->base_address; });
    for (auto i = static_cast<size_t>(it - by_base_.begin()); i > 0; --i) {
        // An end saturated by a module at the top of the address space
        // reaches every address.
        if (max_end_[i - 1] != UINT64_MAX && max_end_[i - 1] <= address) return nullptr;
        const PmlModuleInfo* m = by_base_[i - 1];
        if (address - m->base_address < m->size) return m;
    }
    return nullptr;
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

const PmlModuleInfo* StackSymbolizer::find(uint32_t process_index, uint64_t address) {
    const ModuleIndex* own = index_of(process_index);
    const PmlModuleInfo* m = own != nullptr ? own->find(address) : nullptr;
    if (m == nullptr && address >= kernel_start_ && system_ != nullptr) m = system_->find(address);
    return m;
}

std::string module_file_name(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? "<unknown>" : name;
}

std::string frame_text(uint64_t address, const PmlModuleInfo* module) {
    char hex[24];
    if (module == nullptr) {
        std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(address));
        return hex;
    }
    std::snprintf(hex, sizeof hex, "+0x%llx", static_cast<unsigned long long>(address - module->base_address));
    return module_file_name(module->path) + hex;
}

const std::string& FrameTexts::text(uint32_t process_index, uint64_t address) {
    const auto [it, inserted] = known_.try_emplace(FrameKey{process_index, address});
    if (inserted) it->second = frame_text(address, symbols_.find(process_index, address));
    return it->second;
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
        visit(read_event_header(ctx.buf + off), off);
    }
}

}  // namespace

std::vector<std::vector<StackFrame>> symbolize_stacks(const QuarvexReader& reader,
                                                      const std::vector<int64_t>& indices) {
    return reader.with_open_log(0, [&](const ScanContext& ctx) {
        StackSymbolizer symbols(reader.process_table(), ctx.pvoid_size == 8);
        std::vector<std::vector<StackFrame>> out;
        out.reserve(indices.size());
        for_each_event(ctx, reader.event_count(), indices, [&](const EventHeader& h, int64_t off) {
            std::vector<StackFrame> frames(h.stacktrace_depth);
            for (int s = 0; s < h.stacktrace_depth; ++s) {
                const uint64_t a = event_stack_frame(ctx.buf, ctx.buf_len, off, s, ctx.pvoid_size);
                frames[static_cast<size_t>(s)] = {a, symbols.find(h.process_index, a)};
            }
            out.push_back(std::move(frames));
        });
        return out;
    });
}

StackTexts stack_texts(const QuarvexReader& reader, const std::vector<int64_t>& indices) {
    return reader.with_open_log(0, [&](const ScanContext& ctx) {
        StackSymbolizer symbols(reader.process_table(), ctx.pvoid_size == 8);
        StackTexts out;
        out.frames.reserve(indices.size());
        std::unordered_map<FrameKey, uint32_t, FrameKeyHash> known;
        std::unordered_map<std::string, uint32_t> position_of_text;
        for_each_event(ctx, reader.event_count(), indices, [&](const EventHeader& h, int64_t off) {
            std::vector<uint32_t> frames(h.stacktrace_depth);
            for (int s = 0; s < h.stacktrace_depth; ++s) {
                const uint64_t a = event_stack_frame(ctx.buf, ctx.buf_len, off, s, ctx.pvoid_size);
                const auto [it, inserted] = known.try_emplace(FrameKey{h.process_index, a}, 0);
                if (inserted) {
                    std::string text = frame_text(a, symbols.find(h.process_index, a));
                    const auto [t, added] =
                        position_of_text.try_emplace(text, static_cast<uint32_t>(out.texts.size()));
                    if (added) out.texts.push_back(std::move(text));
                    it->second = t->second;
                }
                frames[static_cast<size_t>(s)] = it->second;
            }
            out.frames.push_back(std::move(frames));
        }, [&](size_t k) {
            out.damaged.push_back(k);
            out.frames.emplace_back();
        });
        return out;
    });
}

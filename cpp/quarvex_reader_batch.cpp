// Batch reading: the chosen fields of any events, read in place from the
// mapping, each derived text computed at most once per event.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "pml_event_values.h"
#include "pml_format.h"
#include "pml_preprocess.h"
#include "quarvex_reader.h"

namespace {

struct FieldSpec {
    std::string name;
    int field_id;
    pml_pre::FieldCategory category;
};

// Validates every name before any event is read. A name that normalises to
// nothing is an error; a known alias without a registry row is skipped.
std::vector<FieldSpec> field_specs(const std::vector<std::string>& select_fields) {
    std::vector<FieldSpec> specs;
    specs.reserve(select_fields.size());
    for (const auto& name : select_fields) {
        std::string canonical = pml_pre::normalize_field_name(name);
        if (canonical.empty()) throw std::invalid_argument("Unknown field: '" + name + "'");
        const pml_pre::FieldMeta* meta = pml_pre::get_field_meta(canonical);
        if (meta == nullptr) continue;
        specs.push_back({std::move(canonical), meta->field_id, pml_pre::get_field_category(meta->field_id)});
    }
    return specs;
}

// One event of a batch read: its values (shared with the columnar read) as
// the typed pairs of a batch record.
class BatchEvent {
public:
    BatchEvent(const EventSource& src, int64_t index) : ev_(src, checked(src, index)) {
        if (!ev_.usable())
            throw std::runtime_error("event " + std::to_string(index) + " has invalid offset");
    }

    // The row's values in the order of the keys visit_events_batch gives.
    void visit(const std::vector<FieldSpec>& specs, QuarvexReader::BatchSink& sink) {
        sink.value(0, ev_.index());
        size_t key = 1;
        for (const auto& spec : specs) {
            if (spec.field_id == pml_pre::FID_EVENT_INDEX) continue;
            sink.value(key++, value(spec.field_id));
        }
    }

private:
    static int64_t checked(const EventSource& src, int64_t index) {
        const int64_t n = src.event_count;
        if (index < 0 || index >= n)
            throw std::out_of_range("event index " + std::to_string(index) + " out of range [0, " +
                                    std::to_string(n) + ")");
        return index;
    }

    static int64_t wide(uint64_t v) { return static_cast<int64_t>(v); }

    std::string process_text(std::string PmlProcessInfo::*member) const {
        return ev_.process() ? ev_.process()->*member : std::string();
    }
    int64_t process_number(uint32_t PmlProcessInfo::*member) const {
        return ev_.process() ? ev_.process()->*member : 0;
    }

    OutputValue virtualized() const {
        const uint32_t v = ev_.process() ? ev_.process()->is_virtualized : 0;
        if (v > 1) return std::string("n/a");
        return v == 1;
    }

    std::vector<uint64_t> stacktrace() const {
        std::vector<uint64_t> frames(static_cast<size_t>(ev_.stack_depth()));
        for (size_t s = 0; s < frames.size(); ++s) frames[s] = ev_.stack_frame(static_cast<int>(s));
        return frames;
    }

    OutputValue value(int field_id) {
        using namespace pml_pre;
        const EventHeader& h = ev_.header();
        const ScanContext& c = ev_.context();
        const PmlProcessInfo* proc = ev_.process();
        switch (field_id) {
            case FID_EVENT_CLASS: return pml_fmt::format_event_class(h.event_class);
            case FID_OPERATION_EXACT:
            case FID_OPERATION_REGEX: return ev_.operation_name();
            case FID_DURATION: return pml_fmt::format_duration(h.duration, h.result, *c.err_lut);
            case FID_TIMESTAMP: return pml_fmt::format_timestamp(h.filetime, c.tz_offset_seconds);
            case FID_RESULT_EXACT:
            case FID_RESULT_REGEX: return pml_fmt::format_result(h.result, *c.err_lut);
            case FID_TID: return wide(h.tid);
            case FID_PROCESS_INDEX: return wide(h.process_index);
            case FID_PROCESS_NAME: return process_text(&PmlProcessInfo::process_name);
            case FID_PID: return process_number(&PmlProcessInfo::process_id);
            case FID_PARENT_PID: return process_number(&PmlProcessInfo::parent_process_id);
            case FID_IMAGE_PATH: return process_text(&PmlProcessInfo::image_path);
            case FID_COMMAND_LINE: return process_text(&PmlProcessInfo::command_line);
            case FID_USER: return process_text(&PmlProcessInfo::user);
            case FID_COMPANY: return process_text(&PmlProcessInfo::company);
            case FID_VERSION: return process_text(&PmlProcessInfo::version);
            case FID_DESCRIPTION: return process_text(&PmlProcessInfo::description);
            case FID_INTEGRITY: return process_text(&PmlProcessInfo::integrity);
            case FID_SESSION: return process_number(&PmlProcessInfo::session_number);
            case FID_AUTHENTICATION_ID: return pml_fmt::format_auth_id(proc ? proc->authentication_id : 0);
            case FID_VIRTUALIZED: return virtualized();
            case FID_IS_64_BIT: return proc != nullptr && proc->is_64bit;
            case FID_PATH: return ev_.path();
            case FID_CATEGORY: return ev_.category();
            case FID_DETAIL: return ev_.detail();
            case FID_DETAIL_TEXT: {
                std::string text;
                ev_.append_detail(text, DetailStyle::Text);
                return text;
            }
            case FID_STACKTRACE: return stacktrace();
            default: return std::string();
        }
    }

    EventValues ev_;
};

// The first of indices, in the order given, whose event cannot be read
// throws its error; returns when every one can.
void throw_first_bad_index(const EventSource& src, const std::vector<int64_t>& indices) {
    for (const int64_t index : indices) [[maybe_unused]] const BatchEvent check(src, index);
}

}  // namespace

void QuarvexReader::visit_events_batch(const std::vector<int64_t>& indices,
                                       const std::vector<std::string>& select_fields, int tz_offset_seconds,
                                       BatchSink& sink) const {
    if (!reader_ || indices.empty()) return;
    unchanged_after([&] { visit_open_log(indices, select_fields, tz_offset_seconds, sink); });
}

void QuarvexReader::visit_open_log(const std::vector<int64_t>& indices, const std::vector<std::string>& select_fields,
                                   int tz_offset_seconds, BatchSink& sink) const {
    const std::vector<FieldSpec> specs = field_specs(select_fields);

    const ScanContext ctx = scan_context(tz_offset_seconds);
    const EventSource src{ctx, static_cast<int64_t>(reader_->event_offsets().size()), reader_->hostnames(),
                          reader_->ports(), reader_->process_table()};

    std::vector<std::string> names;
    names.reserve(specs.size() + 1);
    names.emplace_back("event_index");
    for (const auto& spec : specs)
        if (spec.field_id != pml_pre::FID_EVENT_INDEX) names.push_back(spec.name);
    sink.keys(names);

    // Positions in ascending index order: offsets ascend with the index, so
    // the mapping is walked forwards (read-ahead, no page revisits) however
    // the caller ordered the batch. Equal indices stay adjacent.
    std::vector<size_t> order;
    bool ascending = true;
    for (size_t i = 1; i < indices.size() && ascending; ++i) ascending = indices[i - 1] <= indices[i];
    if (!ascending) {
        order.resize(indices.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return indices[a] != indices[b] ? indices[a] < indices[b] : a < b;
        });
    }

    try {
        for (size_t i = 0; i < indices.size(); ++i) {
            const size_t position = ascending ? i : order[i];
            BatchEvent event(src, indices[position]);
            sink.begin_row(position);
            event.visit(specs, sink);
            sink.end_row();
        }
    } catch (...) {
        // An unreadable index wins over any other failure, and of several
        // the first in the caller's order: read out of order, or stopped by
        // the sink, the failure met first need not be that one.
        throw_first_bad_index(src, indices);
        throw;
    }
}

std::vector<EventOutput> QuarvexReader::read_events_batch(const std::vector<int64_t>& indices,
                                                          const std::vector<std::string>& select_fields,
                                                          int tz_offset_seconds) const {
    class Collect final : public BatchSink {
    public:
        explicit Collect(size_t n) : records(n) {}
        void keys(const std::vector<std::string>& k) override { names = k; }
        void begin_row(size_t position) override {
            row = &records[position];
            row->reserve(names.size());
        }
        void value(size_t key, OutputValue&& v) override { row->emplace_back(names[key], std::move(v)); }
        void end_row() override {}

        std::vector<EventOutput> records;
        std::vector<std::string> names;
        EventOutput* row = nullptr;
    };
    Collect collect(indices.size());
    visit_events_batch(indices, select_fields, tz_offset_seconds, collect);
    if (collect.names.empty()) return {};
    return std::move(collect.records);
}

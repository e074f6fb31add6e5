// Batch reading: the chosen fields of any events, read in place from the
// mapping, each derived text computed at most once per event.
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

    EventOutput output(const std::vector<FieldSpec>& specs) {
        EventOutput out;
        out.reserve(specs.size() + 1);
        out.emplace_back("event_index", ev_.index());
        for (const auto& spec : specs) {
            if (spec.field_id == pml_pre::FID_EVENT_INDEX) continue;
            out.emplace_back(spec.name, value(spec.field_id));
        }
        return out;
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
        std::vector<uint64_t> frames(ev_.header().stacktrace_depth);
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
            case FID_STACKTRACE: return stacktrace();
            default: return std::string();
        }
    }

    EventValues ev_;
};

}  // namespace

std::vector<EventOutput> QuarvexReader::read_events_batch(const std::vector<int64_t>& indices,
                                                          const std::vector<std::string>& select_fields,
                                                          int tz_offset_seconds) const {
    if (!reader_ || indices.empty()) return {};
    const std::vector<FieldSpec> specs = field_specs(select_fields);

    const ScanContext ctx = scan_context(tz_offset_seconds);
    const EventSource src{ctx, static_cast<int64_t>(reader_->event_offsets().size()), reader_->hostnames(),
                          reader_->ports(), reader_->process_table()};

    std::vector<EventOutput> records;
    records.reserve(indices.size());
    for (const int64_t index : indices) records.push_back(BatchEvent(src, index).output(specs));
    return records;
}

// Batch reading: the chosen fields of any events, read in place from the
// mapping, each derived text computed at most once per event.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pml_consts.h"
#include "pml_detail.h"
#include "pml_filter_core.h"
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

// What every event of one call shares.
// The mapped bytes, lookup tables, pointer size and time zone come from the
// scan context; the rest are the parser's tables.
struct BatchSource {
    const ScanContext& ctx;
    int64_t event_count;
    const HostnameTable& hosts;
    const PortTable& ports;
    const ProcessTable& processes;
};

// A text derived from the event bytes, computed on first use.
class LazyText {
public:
    template <typename Compute>
    const std::string& get(Compute compute) {
        if (!value_) value_ = compute();
        return *value_;
    }

private:
    std::optional<std::string> value_;
};

// One event located in the mapping, with its header decoded and its
// expensive texts computed on demand.
class BatchEvent {
public:
    BatchEvent(const BatchSource& src, int64_t index) : src_(src), c_(src.ctx), index_(index) {
        const int64_t n = src.event_count;
        if (index < 0 || index >= n)
            throw std::out_of_range("event index " + std::to_string(index) + " out of range [0, " +
                                    std::to_string(n) + ")");
        off_ = c_.offsets[index];
        if (!event_header_fits(c_.buf_len, off_))
            throw std::runtime_error("event " + std::to_string(index) + " has invalid offset");
        h_ = read_event_header(c_.buf + off_);
        if (h_.event_class == EC_FILE_SYSTEM)
            sub_op_ = event_sub_operation(c_.buf, c_.buf_len, off_, h_.stacktrace_depth, h_.details_size, c_.pvoid_size);
        if (h_.event_class == EC_NETWORK) {
            const int tcp =
                event_network_is_tcp(c_.buf, c_.buf_len, off_, h_.stacktrace_depth, h_.details_size, c_.pvoid_size);
            if (tcp >= 0) protocol_ = tcp == 1 ? "TCP" : "UDP";
        }
        const auto it = src.processes.find(h_.process_index);
        proc_ = it == src.processes.end() ? nullptr : &it->second;
    }

    EventOutput output(const std::vector<FieldSpec>& specs) {
        EventOutput out;
        out.reserve(specs.size() + 1);
        out.emplace_back("event_index", index_);
        for (const auto& spec : specs) {
            if (spec.field_id == pml_pre::FID_EVENT_INDEX) continue;
            out.emplace_back(spec.name, value(spec.field_id));
        }
        return out;
    }

private:
    static int64_t wide(uint64_t v) { return static_cast<int64_t>(v); }

    std::string process_text(std::string PmlProcessInfo::*member) const {
        return proc_ ? proc_->*member : std::string();
    }
    int64_t process_number(uint32_t PmlProcessInfo::*member) const { return proc_ ? proc_->*member : 0; }

    OutputValue virtualized() const {
        const uint32_t v = proc_ ? proc_->is_virtualized : 0;
        if (v > 1) return std::string("n/a");
        return v == 1;
    }

    std::string operation_name() const {
        const bool has_sub_ops = h_.event_class == EC_FILE_SYSTEM && fs_has_sub_op(h_.operation);
        return pml_fmt::format_operation(h_.event_class, h_.operation, sub_op_, has_sub_ops,
                                         protocol_.empty() ? nullptr : &protocol_, *c_.op_lut, *c_.sub_op_lut);
    }

    // Network endpoints are shown by name; every other path is the one a
    // filter sees.
    const std::string& path() {
        return path_.get([&] {
            if (h_.event_class == EC_NETWORK && h_.details_size != 0) {
                const uint8_t* d = event_details(c_.buf, c_.buf_len, off_, h_.stacktrace_depth, h_.details_size,
                                                 c_.pvoid_size);
                return d ? extract_network_path_resolved(d, h_.details_size, &src_.hosts, &src_.ports)
                         : std::string();
            }
            return extract_path(c_.buf, c_.buf_len, off_, h_.event_class, h_.operation, h_.stacktrace_depth,
                                h_.details_size, c_.pvoid_size);
        });
    }

    const std::string& category() {
        return category_.get([&] {
            return resolve_category_detailed(c_, c_.buf, c_.buf_len, off_, h_.event_class, h_.operation,
                                             h_.stacktrace_depth, h_.details_size, h_.extra_details_offset);
        });
    }

    const std::string& detail() {
        return detail_.get([&] {
            return extract_detail_json(c_.buf, c_.buf_len, off_, h_.event_class, h_.operation, h_.tid,
                                       h_.stacktrace_depth, h_.details_size, c_.pvoid_size,
                                       c_.tz_offset_seconds);
        });
    }

    std::vector<uint64_t> stacktrace() const {
        std::vector<uint64_t> frames(h_.stacktrace_depth);
        for (int s = 0; s < h_.stacktrace_depth; ++s)
            frames[static_cast<size_t>(s)] = event_stack_frame(c_.buf, c_.buf_len, off_, s, c_.pvoid_size);
        return frames;
    }

    OutputValue value(int field_id) {
        using namespace pml_pre;
        switch (field_id) {
            case FID_EVENT_CLASS: return pml_fmt::format_event_class(h_.event_class);
            case FID_OPERATION_EXACT:
            case FID_OPERATION_REGEX: return operation_name();
            case FID_DURATION: return pml_fmt::format_duration(h_.duration, h_.result, *c_.err_lut);
            case FID_TIMESTAMP: return pml_fmt::format_timestamp(h_.filetime, c_.tz_offset_seconds);
            case FID_RESULT_EXACT:
            case FID_RESULT_REGEX: return pml_fmt::format_result(h_.result, *c_.err_lut);
            case FID_TID: return wide(h_.tid);
            case FID_PROCESS_INDEX: return wide(h_.process_index);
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
            case FID_AUTHENTICATION_ID: return pml_fmt::format_auth_id(proc_ ? proc_->authentication_id : 0);
            case FID_VIRTUALIZED: return virtualized();
            case FID_IS_64_BIT: return proc_ != nullptr && proc_->is_64bit;
            case FID_PATH: return path();
            case FID_CATEGORY: return category();
            case FID_DETAIL: return detail();
            case FID_STACKTRACE: return stacktrace();
            default: return std::string();
        }
    }

    const BatchSource& src_;
    const ScanContext& c_;  // bytes, tables, pointer size and time zone
    int64_t index_;
    int64_t off_ = 0;
    EventHeader h_;
    int sub_op_ = -1;
    std::string protocol_;
    const PmlProcessInfo* proc_ = nullptr;
    LazyText path_;
    LazyText category_;
    LazyText detail_;
};

}  // namespace

std::vector<EventOutput> QuarvexReader::read_events_batch(const std::vector<int64_t>& indices,
                                                          const std::vector<std::string>& select_fields,
                                                          int tz_offset_seconds) const {
    if (!reader_ || indices.empty()) return {};
    const std::vector<FieldSpec> specs = field_specs(select_fields);

    const ScanContext ctx = scan_context(tz_offset_seconds);
    const BatchSource src{ctx, static_cast<int64_t>(reader_->event_offsets().size()), reader_->hostnames(),
                          reader_->ports(), reader_->process_table()};

    std::vector<EventOutput> records;
    records.reserve(indices.size());
    for (const int64_t index : indices) records.push_back(BatchEvent(src, index).output(specs));
    return records;
}

/*
 * Reads one event's values in place from the mapped file. The constructor decodes the header once
 * and resolves the file-system sub-operation, the network protocol and the process. path(),
 * category() and detail() build their text on first call and cache it in the object or in a buffer
 * the caller shares across events. dense_processes gives the constructor an index-addressed vector
 * in place of the hash lookup when process indices are compact.
 */
#include "pml_event_values.h"

#include <algorithm>

#include "pml_consts.h"
#include "pml_detail.h"
#include "pml_filter_core.h"
#include "pml_format.h"

EventValues::EventValues(const EventSource& src, int64_t index, std::string* path_buffer, std::string* detail_buffer)
    : src_(src),
      c_(src.ctx),
      index_(index),
      path_(path_buffer != nullptr ? path_buffer : &own_path_),
      detail_(detail_buffer != nullptr ? detail_buffer : &own_detail_) {
    off_ = c_.offsets[index];
    // When the header does not fit, usable_ stays false and h_, sub_op_, protocol_ and proc_ keep
    // their defaults.
    if (!event_header_fits(c_.buf_len, off_)) return;
    usable_ = true;
    h_ = read_event_header(c_.buf + off_);
    if (h_.event_class == EC_FILE_SYSTEM)
        sub_op_ = event_sub_operation(c_.buf, c_.buf_len, off_, h_.stacktrace_depth, h_.details_size, c_.pvoid_size);
    if (h_.event_class == EC_NETWORK) {
        const int tcp =
            event_network_is_tcp(c_.buf, c_.buf_len, off_, h_.stacktrace_depth, h_.details_size, c_.pvoid_size);
        // A negative result means the protocol could not be read, so protocol_ stays "".
        if (tcp >= 0) protocol_ = tcp == 1 ? "TCP" : "UDP";
    }
    if (src.process_by_index != nullptr && !src.process_by_index->empty()) {
        const std::vector<const PmlProcessInfo*>& dense = *src.process_by_index;
        // An index beyond the dense vector gives null, without falling back to the hash table.
        proc_ = h_.process_index < dense.size() ? dense[h_.process_index] : nullptr;
        return;
    }
    const auto it = src.processes.find(h_.process_index);
    proc_ = it == src.processes.end() ? nullptr : &it->second;
}

std::vector<const PmlProcessInfo*> dense_processes(const ProcessTable& processes) {
    uint32_t highest = 0;
    for (const auto& [index, info] : processes) highest = std::max(highest, index);
    // A damaged or unusual table may hold huge indices: then the hash lookup.
    const size_t limit = 4 * processes.size() + 4096;
    std::vector<const PmlProcessInfo*> dense;
    if (processes.empty() || highest >= limit) return dense;
    dense.assign(static_cast<size_t>(highest) + 1, nullptr);
    for (const auto& [index, info] : processes) dense[index] = &info;
    return dense;
}

std::string EventValues::operation_name() const {
    const bool has_sub_ops = h_.event_class == EC_FILE_SYSTEM && fs_has_sub_op(h_.operation);
    return pml_fmt::format_operation(h_.event_class, h_.operation, sub_op_, has_sub_ops,
                                     protocol_.empty() ? nullptr : &protocol_, *c_.op_lut, *c_.sub_op_lut);
}

const std::string& EventValues::path() {
    if (!have_path_) {
        have_path_ = true;
        std::string& out = *path_;
        if (h_.event_class == EC_NETWORK && h_.details_size != 0) {
            const uint8_t* d =
                event_details(c_.buf, c_.buf_len, off_, h_.stacktrace_depth, h_.details_size, c_.pvoid_size);
            // The network writer only appends, so the shared buffer is cleared first;
            // extract_path_to clears it itself.
            out.clear();
            append_network_path(out, d, h_.details_size, &src_.hosts, &src_.ports);
        } else {
            extract_path_to(out, c_.buf, c_.buf_len, off_, h_.event_class, h_.operation, h_.stacktrace_depth,
                            h_.details_size, c_.pvoid_size);
        }
    }
    return *path_;
}

const std::string& EventValues::category() {
    if (!category_)
        category_ = resolve_category_detailed(c_, c_.buf, c_.buf_len, off_, h_.event_class, h_.operation,
                                              h_.stacktrace_depth, h_.details_size, h_.extra_details_offset);
    return *category_;
}

const std::string& EventValues::detail() {
    if (!have_detail_) {
        have_detail_ = true;
        // A shared buffer may still hold the previous event's detail.
        detail_->clear();
        append_detail(*detail_, DetailStyle::Json);
    }
    return *detail_;
}

void EventValues::append_detail(std::string& out, DetailStyle style) const {
    render_detail(out, style, c_.buf, c_.buf_len, off_, h_.event_class, h_.operation, h_.tid, h_.stacktrace_depth,
                  h_.details_size, c_.pvoid_size, c_.tz_offset_seconds);
}

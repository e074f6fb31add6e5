#include "pml_recover.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "pml_reader.h"
#include "pml_utils.h"

int64_t recovery_first_event(const PmlHeader& h, int64_t file_size) {
    // A capture that was never closed may have no first-event offset at
    // all; its records then start right after the header.
    if (h.events_offset < static_cast<uint64_t>(PmlHeader::SIZE) || h.events_offset >= static_cast<uint64_t>(file_size))
        return PmlHeader::SIZE;
    return static_cast<int64_t>(h.events_offset);
}

int64_t recovery_event_region_end(const PmlHeader& h, int64_t file_size, int64_t first) {
    const uint64_t tables[] = {h.events_offsets_array_offset, h.process_table_offset, h.strings_table_offset,
                               h.icon_table_offset, h.hosts_and_ports_tables_offset};
    int64_t end = file_size;
    for (const uint64_t t : tables) {
        if (t > static_cast<uint64_t>(first) && t < static_cast<uint64_t>(end)) end = static_cast<int64_t>(t);
    }
    return end;
}

std::vector<int64_t> walk_event_records(const uint8_t* buf, int64_t buf_len, int64_t first, int64_t region_end,
                                        int pvoid_size, RecoveryReport& report) {
    region_end = std::min(region_end, buf_len);
    std::vector<int64_t> offsets;
    int64_t off = first;
    // Why a record ends the walk: cut by the end of the file, or crossing
    // into the tables that follow the events.
    auto cut_reason = [&](int64_t end, const char* what) {
        return std::string(what) + (end > buf_len ? " runs past the end of the file" : " runs past the end of the events");
    };
    while (true) {
        if (off >= region_end) {
            report.stop_reason = "end of the events";
            break;
        }
        if (offsets.size() >= std::numeric_limits<uint32_t>::max()) {
            report.stop_reason = "event count limit";
            break;
        }
        if (off > region_end - EVT_HEADER_SIZE) {
            report.stop_reason = cut_reason(off + EVT_HEADER_SIZE, "record header");
            break;
        }
        const EventHeader h = read_event_header(buf + off);
        if (h.event_class < EC_PROCESS || h.event_class > EC_NETWORK) {
            report.stop_reason = "implausible record (event class " + std::to_string(h.event_class) + ")";
            break;
        }
        const int64_t body_end = event_detail_offset(off, h.stacktrace_depth, pvoid_size) + h.details_size;
        int64_t end = body_end;
        if (h.extra_details_offset != 0) {
            const int64_t extra = off + h.extra_details_offset;
            if (extra < body_end) {
                report.stop_reason = "implausible record (extra details inside the details)";
                break;
            }
            if (extra > region_end - 2) {
                report.stop_reason = cut_reason(extra + 2, "record");
                break;
            }
            end = extra + 2 + rd_u16(buf + extra);
        }
        if (end > region_end) {
            report.stop_reason = cut_reason(end, "record");
            break;
        }
        offsets.push_back(off);
        off = end;
    }
    report.events_found = offsets.size();
    report.stop_offset = off;
    return offsets;
}

namespace {

// A table region [start, end) clamped to the file; false when its start is
// unknown (0) or lies outside the file. An end that is unknown or lies
// before the start (a capture that was never closed) becomes the file's end.
bool clamp_region(uint64_t& start, uint64_t& end, int64_t file_size) {
    const auto size = static_cast<uint64_t>(file_size);
    if (start == 0 || start >= size) return false;
    if (end <= start || end > size) end = size;
    return true;
}

}  // namespace

PmlReader::PmlReader(const std::string& file_path, RecoveryReport& report) {
    mmap_ = std::make_unique<MmapFile>(file_path);
    const int64_t size = mmap_->size();
    const uint8_t* d = mmap_->data();
    // Without a signature, version 9 and room for the header this is no
    // capture at all: refuse it exactly as an ordinary open does.
    const bool header_decodes = size >= PmlHeader::SIZE && rd_u32(d) == 0x5F4C4D50 && rd_u32(d + 4) == 9;
    if (!header_decodes) {
        parse_header();
    } else {
        try {
            parse_header();
        } catch (const std::runtime_error& e) {
            // The fields are decoded before the clean-close checks fail.
            report.ordinary_refusal = e.what();
        }
    }
    const PmlHeader original = header_;
    report.header_event_count = original.number_of_events;
    if (report.ordinary_refusal.empty()) {
        try {
            parse_event_offsets();
        } catch (const std::runtime_error& e) {
            report.ordinary_refusal = e.what();
        }
        event_offsets_.clear();
    }

    report.first_event_offset = recovery_first_event(original, size);
    const int64_t region_end = recovery_event_region_end(original, size, report.first_event_offset);
    event_offsets_ = walk_event_records(d, size, report.first_event_offset, region_end, pvoid_size(), report);
    header_.number_of_events = static_cast<uint32_t>(event_offsets_.size());

    // Each table is read as far as it lies inside the file; a table that is
    // gone leaves its names empty.
    // An ordinary open checks the tables' regions in this order.
    auto note_region = [&](uint64_t start, uint64_t end, const char* refusal) {
        if (!report.ordinary_refusal.empty()) return;
        if (end > static_cast<uint64_t>(size) || end <= start || end - start <= 4) report.ordinary_refusal = refusal;
    };
    note_region(original.strings_table_offset, original.icon_table_offset, "Invalid strings table region.");
    note_region(original.process_table_offset, original.strings_table_offset, "Invalid process table region.");
    std::vector<std::string> strings;
    bool strings_read = false;
    if (clamp_region(header_.strings_table_offset, header_.icon_table_offset, size)) {
        try {
            parse_strings_table(strings);
            strings_read = true;
        } catch (const std::runtime_error& e) {
            if (report.ordinary_refusal.empty()) report.ordinary_refusal = e.what();
            strings.clear();
        }
    }
    if (!strings_read) report.missing_tables.emplace_back("strings table");
    bool processes_read = false;
    header_.process_table_offset = original.process_table_offset;
    header_.strings_table_offset = original.strings_table_offset;
    if (clamp_region(header_.process_table_offset, header_.strings_table_offset, size)) {
        try {
            parse_process_table(strings);
            processes_read = true;
        } catch (const std::runtime_error& e) {
            if (report.ordinary_refusal.empty()) report.ordinary_refusal = e.what();
            processes_.clear();
        }
    }
    if (!processes_read) report.missing_tables.emplace_back("process table");
    if (original.hosts_and_ports_tables_offset != 0 &&
        original.hosts_and_ports_tables_offset < static_cast<uint64_t>(size)) {
        parse_hostnames_and_ports();
    } else {
        report.missing_tables.emplace_back("host and port tables");
    }
    // The header keeps what the file says, except the number of events,
    // which is the number found.
    const uint32_t found = header_.number_of_events;
    header_ = original;
    header_.number_of_events = found;
}

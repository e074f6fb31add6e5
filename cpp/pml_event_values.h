// The values of one event as the output side shows them, read in place from
// the mapping: the header decoded once, the expensive texts (path, category,
// detail) computed on first use. Shared by the batch read (dictionaries) and
// the columnar read (typed columns, text exports), so both show the same
// values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pml_detail_common.h"
#include "pml_types.h"

// What every event of one read shares. The mapped bytes, lookup tables,
// pointer size and time zone come from the scan context; the rest are the
// parser's tables.
struct EventSource {
    const ScanContext& ctx;
    int64_t event_count;
    const HostnameTable& hosts;
    const PortTable& ports;
    const ProcessTable& processes;
    // The same processes by index, when a read of many events has made
    // this table (see dense_processes): a lookup per event without hashing.
    const std::vector<const PmlProcessInfo*>* process_by_index = nullptr;
};

// The process table as a vector indexed by process index (null where no
// process has that index); empty when the indices are too sparse for that
// to be worth it, and the table's own lookup serves.
std::vector<const PmlProcessInfo*> dense_processes(const ProcessTable& processes);

class EventValues {
public:
    // The caller has checked 0 <= index < event_count. An event whose header
    // does not lie inside the file is not usable(): nothing else may be asked.
    // path_buffer, when given, holds the path text instead of a string of
    // the object's own: a read of many events one after the other passes the
    // same one each time, so a path costs no allocation once the buffer has
    // grown. path() is valid until the buffer is used for the next event.
    // detail_buffer does the same for detail().
    EventValues(const EventSource& src, int64_t index, std::string* path_buffer = nullptr,
                std::string* detail_buffer = nullptr);
    // It may point into itself (its own path string): never copied.
    EventValues(const EventValues&) = delete;
    EventValues& operator=(const EventValues&) = delete;

    bool usable() const { return usable_; }
    int64_t index() const { return index_; }
    const EventHeader& header() const { return h_; }
    const PmlProcessInfo* process() const { return proc_; }
    const ScanContext& context() const { return c_; }

    int sub_operation() const { return sub_op_; }           // -1 when none
    const std::string& network_protocol() const { return protocol_; }  // "", "TCP" or "UDP"
    std::string operation_name() const;
    // Network endpoints are shown by name; every other path is the one a
    // filter sees.
    const std::string& path();
    const std::string& category();
    const std::string& detail();  // a JSON object text, "{}" without details
    // The detail appended to out, made again from the event's bytes (a read
    // that wants it once writes it straight where it goes): detail()'s JSON,
    // or the "Key: value, Key: value" text its members read as.
    void append_detail(std::string& out, DetailStyle style) const;
    // The frames that lie inside the record and the file (event_stack_depth).
    int stack_depth() const { return event_stack_depth(c_, index_, off_, h_.stacktrace_depth); }
    uint64_t stack_frame(int s) const { return event_stack_frame(c_.buf, c_.buf_len, off_, s, c_.pvoid_size); }

private:
    const EventSource& src_;
    const ScanContext& c_;
    int64_t index_;
    int64_t off_ = 0;
    bool usable_ = false;
    EventHeader h_;
    int sub_op_ = -1;
    std::string protocol_;
    const PmlProcessInfo* proc_ = nullptr;
    std::string own_path_;
    std::string* path_;
    bool have_path_ = false;
    std::optional<std::string> category_;
    std::string own_detail_;
    std::string* detail_;
    bool have_detail_ = false;
};

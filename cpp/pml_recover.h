// Reading a capture whose end is missing or whose offsets or tables are
// damaged: the events are found by walking the records one after another
// from the first event, and the tables are read as far as they exist.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pml_types.h"

// What a recovering open found, for the caller to tell its user.
struct RecoveryReport {
    uint64_t events_found = 0;
    uint32_t header_event_count = 0;  // what the header claimed
    int64_t first_event_offset = 0;   // where the walk started
    int64_t stop_offset = 0;          // where it stopped
    std::string stop_reason;
    // Tables that could not be read at all ("process table", "strings table",
    // "host and port tables"); a table cut short is read as far as it goes.
    std::vector<std::string> missing_tables;
    // The refusal an ordinary open would have given, or "" when it would
    // have opened the file.
    std::string ordinary_refusal;
};

// Where the walk may start: the header's first-event offset when it lies
// inside the file after the header, else right after the header.
int64_t recovery_first_event(const PmlHeader& h, int64_t file_size);

// Where the event records end: the nearest table offset of the header that
// lies after `first` and inside the file, else the end of the file.
int64_t recovery_event_region_end(const PmlHeader& h, int64_t file_size, int64_t first);

// Offsets of the records found walking from `first` while each record is
// whole (header, stack, details and extra details before region_end) and
// plausible (a known event class, extra details after the details). Sets
// the report's events_found, stop_offset and stop_reason.
std::vector<int64_t> walk_event_records(const uint8_t* buf, int64_t buf_len, int64_t first, int64_t region_end,
                                        int pvoid_size, RecoveryReport& report);

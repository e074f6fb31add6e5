// Summaries as Arrow columns: the rows of summarize_events, typed (counts
// and byte totals int64, event times timestamp[ns, UTC], a process's
// children a list of {process_index, pid, process_name}), handed to any
// Arrow consumer through the C stream interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pml_arrow_c.h"
#include "pml_summary.h"

// What a process summary's children column names of each child.
struct ChildProcess {
    int64_t pid = 0;
    std::string process_name;
};

// A finished summary, kept for as many streams as a consumer asks for.
struct SummaryTable {
    SummaryKind kind = SummaryKind::FILES;
    // summarize_events(..., raw_times = true): first_event and last_event
    // as FILETIME integers.
    std::vector<EventOutput> rows;
    // The processes a children column may name; a child not here is left
    // out, as the rows' dicts leave it out.
    std::unordered_map<uint64_t, ChildProcess> processes;
};

// The column names of a summary kind, in row order.
std::vector<std::string> summary_column_names(SummaryKind kind);

// Fills *out with a stream of the table's rows (batches of at most
// rows_per_batch rows) that shares the table; its release drops the share.
// Throws std::logic_error when a row does not have the kind's columns.
void export_summary_stream(std::shared_ptr<const SummaryTable> table, ArrowArrayStream* out,
                           int64_t rows_per_batch = 65536);

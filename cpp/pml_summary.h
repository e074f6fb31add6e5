// Counting events by the values of chosen fields, and the per-path,
// per-key, per-endpoint and per-process summaries of a selection. Each is
// one pass over the selected events on the scan's threads; every thread
// fills its own maps, merged at the end, and names are rendered once per
// distinct key rather than once per event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pml_scan.h"
#include "quarvex_reader.h"


// Rows of (column, value): the values of the fields, then "count"; most
// frequent first, ties in the order their first event appears. Every value
// is exactly what read_events_batch gives for that field. Throws
// std::invalid_argument for no fields, an unknown field, or a field that is
// not read per event; std::out_of_range for a selected index outside the
// log. Events whose record lies outside the file are not counted.
std::vector<EventOutput> count_events(const QuarvexReader& reader, const std::vector<std::string>& fields,
                                      EventSelection selection, int tz_offset_seconds, int num_threads = 0);

enum class SummaryKind { FILES, REGISTRY, NETWORK, PROCESS };

// "file", "registry", "network" or "process"; std::invalid_argument otherwise.
SummaryKind summary_kind_from_name(const std::string& name);

// One row per path (file, registry), endpoint pair and protocol (network) or
// process, largest "total" first, ties in the order of their first event.
// Columns, in order:
//   file:     path, total, opens, closes, reads, writes, other, read_bytes,
//             write_bytes, duration_ticks
//   registry: path, total, opens, closes, reads, writes, other, duration_ticks
//   network:  path, protocol, total, sends, receives, other, bytes_sent,
//             bytes_received
//   process:  process_index, pid, process_name, image_path, total, process,
//             registry, file_system, profiling, network, first_event,
//             last_event, children (child process indices, ascending)
// first_event and last_event are the batch read's timestamp texts, or with
// raw_times the FILETIME values themselves (as int64).
std::vector<EventOutput> summarize_events(const QuarvexReader& reader, SummaryKind kind, EventSelection selection,
                                          int tz_offset_seconds, int num_threads = 0, bool raw_times = false);

// The behaviour report of a selection: per process, the files it created,
// wrote, read, deleted and renamed, the registry keys and values it created,
// set, deleted and read, the processes it started, the images it loaded and
// the network endpoints it used. One pass over the selected events on the
// scan's threads: each thread keeps its own map keyed by (process index,
// category, the key's bytes), merged at the end; texts are rendered once per
// distinct key, never per event. Shaping (per-process objects, cross
// references, noise) is left to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pml_summary.h"
#include "quarvex_reader.h"

enum class ReportCategory : uint8_t {
    FILE_CREATED,
    FILE_WRITTEN,
    FILE_READ,
    FILE_DELETED,
    FILE_RENAMED,
    REGISTRY_CREATED,
    REGISTRY_SET,
    REGISTRY_DELETED,
    REGISTRY_READ,
    STARTED,
    IMAGE,
    NETWORK,
};

// "files.created", "registry.set", "started", "network", ...
const char* report_category_name(ReportCategory c);

// One distinct thing a process did, with how often and when.
struct ReportItem {
    uint32_t process_index = 0;
    // For a comparison: whether the item is kept apart under its process
    // (one of the processes asked for); the others' items are pooled.
    bool apart = false;
    ReportCategory category = ReportCategory::FILE_READ;
    // The file or key path, the started image's path, the loaded image's
    // path, or the endpoint text with host and service names: its place in
    // Report::texts (a path recurs once per process that touched it).
    uint32_t path = 0;
    // The detail object's JSON text of the event that tells the rest: the
    // rename (its target), the last value set, the process creation (pid,
    // command line); empty for the other categories.
    std::string detail;
    // The operation's name (network only: "TCP Send", "UDP Receive", ...);
    // for a comparison the protocol alone ("TCP", "UDP", or "" if unknown).
    std::string operation;
    uint64_t count = 0;
    uint64_t bytes = 0;  // network sends and receives: the transferred length
    uint64_t first_time = 0;  // FILETIME of the first and last such event
    uint64_t last_time = 0;
    int64_t first_index = 0;  // event index of the first one
};

struct Report {
    std::vector<std::string> texts;  // the distinct paths and endpoints
    std::vector<ReportItem> items;   // by process index, category, first time
    int64_t damaged = 0;            // selected events whose record lies outside the file
};

// What counts, among events with the result SUCCESS:
//   files:    CreateFile that created the file (open result Created, or a
//             Create disposition without one) -> created; that superseded
//             or overwrote it, WriteFile and its fast-I/O form -> written;
//             ReadFile and its fast-I/O form -> read; CreateFile with
//             delete-on-close, a disposition (or its extended form) that
//             sets Delete -> deleted; the rename operations -> renamed.
//   registry: RegCreateKey that created a new key -> created; RegSetValue
//             -> set; RegDeleteKey, RegDeleteValue -> deleted;
//             RegQueryValue, RegEnumValue, RegQueryMultipleValueKey -> read.
//   process:  Process Create -> started; Load Image -> images.
//   network:  every operation, per endpoint pair, protocol and operation.
// Throws std::out_of_range for a selected index outside the log.
Report build_report(const QuarvexReader& reader, EventSelection selection, int tz_offset_seconds,
                    int num_threads = 0);

// The items a comparison of two captures looks at, in the same one pass:
// what the capture created, wrote, deleted and renamed, the registry keys it
// created, the values it set and the keys it deleted, the images it loaded
// and the endpoints it used. Only what the comparison needs is counted, by
// its own rules:
//   files:    CreateFile whose open result is Created -> created, Superseded
//             or Overwritten -> written (no open result, nothing); WriteFile
//             -> written; a disposition that sets Delete -> deleted (not
//             delete-on-close, which temporary files use); renames.
//   registry: as the report, without the reads; each distinct value set is
//             an item of its own (detail: its text as shown, "Type: ...").
//   images:   every Load Image; network: every event, per endpoint pair,
//             with the protocol in `operation` (any result, as the
//             network summary counts them).
// Renames carry their detail text too. The events of the processes in
// `apart` (process indices) keep their own items; every other process's
// items are pooled (process_index 0, apart false), so that a path many
// processes touched comes back once. Items are ordered by their first
// event. Reads all events.
Report build_compare_items(const QuarvexReader& reader, const std::vector<uint32_t>& apart, int tz_offset_seconds,
                           int num_threads = 0);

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
    ReportCategory category = ReportCategory::FILE_READ;
    // The file or key path, the started image's path, the loaded image's
    // path, or the endpoint text with host and service names: its place in
    // Report::texts (a path recurs once per process that touched it).
    uint32_t path = 0;
    // The detail object's JSON text of the event that tells the rest: the
    // rename (its target), the last value set, the process creation (pid,
    // command line); empty for the other categories.
    std::string detail;
    // The operation's name (network only: "TCP Send", "UDP Receive", ...).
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

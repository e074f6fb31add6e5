#include "pml_preprocess.h"

namespace pml_pre {

// ---------------------------------------------------------------------------
// Field vocabulary
// ---------------------------------------------------------------------------

namespace {

// One row of a vocabulary table: a case-insensitive key and its value.
template <typename V>
struct VocabRow {
    const char* key;
    V value;
};

// A vocabulary map from its table; the maps are built once and only read.
template <typename Map, typename V, size_t N>
Map map_of(const VocabRow<V> (&rows)[N]) {
    Map map;
    for (const auto& row : rows) map.emplace(row.key, row.value);
    return map;
}

constexpr VocabRow<const char*> FIELD_ALIASES[] = {
    {"event_index", "event_index"},
    {"event class", "event_class"},
    {"eventclass", "event_class"},
    {"event_class", "event_class"},
    {"operation", "operation"},
    {"duration", "duration"},
    {"timestamp", "timestamp"},
    {"date_filetime", "timestamp"},
    {"date", "timestamp"},
    {"time", "timestamp"},
    {"datetime", "timestamp"},
    {"date and time", "timestamp"},
    {"date_and_time", "timestamp"},
    {"result", "result"},
    {"tid", "tid"},
    {"thread_id", "tid"},
    {"thread id", "tid"},
    {"process_index", "process_index"},
    {"process_name", "process_name"},
    {"processname", "process_name"},
    {"process name", "process_name"},
    {"pid", "pid"},
    {"process_id", "pid"},
    {"parent_pid", "parent_pid"},
    {"parent pid", "parent_pid"},
    {"parentpid", "parent_pid"},
    {"image_path", "image_path"},
    {"imagepath", "image_path"},
    {"image path", "image_path"},
    {"command_line", "command_line"},
    {"commandline", "command_line"},
    {"command line", "command_line"},
    {"user", "user"},
    {"company", "company"},
    {"version", "version"},
    {"description", "description"},
    {"integrity", "integrity"},
    {"session", "session"},
    {"authentication_id", "authentication_id"},
    {"authenticationid", "authentication_id"},
    {"authentication id", "authentication_id"},
    {"virtualized", "virtualized"},
    {"is_64_bit", "is_64_bit"},
    {"is_process_64bit", "is_64_bit"},
    {"architecture", "is_64_bit"},
    {"path", "path"},
    {"category", "category"},
    {"detail", "detail"},
    {"details", "detail"},
    {"stacktrace", "stacktrace"},
    {"stack trace", "stacktrace"},
};

constexpr bool Y = true;
constexpr bool N = false;

//                                        filterable, comparison, regex
constexpr VocabRow<FieldMeta> FIELD_REGISTRY[] = {
    {"event_index", {FID_EVENT_INDEX, Y, Y, N}},
    {"event_class", {FID_EVENT_CLASS, Y, Y, N}},
    {"operation", {FID_OPERATION_REGEX, Y, N, Y}},
    {"duration", {FID_DURATION, Y, Y, N}},
    {"timestamp", {FID_TIMESTAMP, Y, Y, N}},
    {"result", {FID_RESULT_REGEX, Y, N, Y}},
    {"tid", {FID_TID, Y, Y, N}},
    {"process_index", {FID_PROCESS_INDEX, N, N, N}},
    {"process_name", {FID_PROCESS_NAME, Y, N, Y}},
    {"pid", {FID_PID, Y, Y, N}},
    {"parent_pid", {FID_PARENT_PID, Y, Y, N}},
    {"image_path", {FID_IMAGE_PATH, Y, N, Y}},
    {"command_line", {FID_COMMAND_LINE, Y, N, Y}},
    {"user", {FID_USER, Y, N, Y}},
    {"company", {FID_COMPANY, Y, N, Y}},
    {"version", {FID_VERSION, Y, N, Y}},
    {"description", {FID_DESCRIPTION, Y, N, Y}},
    {"integrity", {FID_INTEGRITY, Y, N, Y}},
    {"session", {FID_SESSION, Y, Y, N}},
    {"authentication_id", {FID_AUTHENTICATION_ID, Y, Y, N}},
    {"virtualized", {FID_VIRTUALIZED, Y, Y, N}},
    {"is_64_bit", {FID_IS_64_BIT, Y, Y, N}},
    {"path", {FID_PATH, Y, N, Y}},
    {"category", {FID_CATEGORY, Y, N, Y}},
    {"detail", {FID_DETAIL, Y, N, Y}},
    {"stacktrace", {FID_STACKTRACE, N, N, N}},
};

}  // namespace

const CIStrMap& field_name_aliases() {
    static const CIStrMap map = map_of<CIStrMap>(FIELD_ALIASES);
    return map;
}

const CIMetaMap& field_registry() {
    static const CIMetaMap map = map_of<CIMetaMap>(FIELD_REGISTRY);
    return map;
}

}  // namespace pml_pre

// Process-class details: process and thread lifetimes, image loads and the
// start parameters of a process.
#include <algorithm>
#include <iterator>
#include <cstdint>
#include <string>

#include "pml_detail.h"
#include "pml_detail_profile.h"
#include "pml_detail_common.h"

namespace {

// What a process handler may need beyond its detail bytes.
struct ProcessEvent {
    uint32_t tid;    // thread id from the event header
    int pvoid_size;  // 4 or 8
};

using ProcessHandler = void (*)(DetailReader& r, const ProcessEvent& ev, JsonBuilder& jb);

struct ProcessOpEntry {
    uint16_t operation;
    ProcessHandler handler;
};

// Adds the string described by info that starts at the cursor, when it has
// characters and they all lie inside the block. The cursor always moves past
// the characters: fields stored after a string that runs past the block lie
// past the block too, and must not be read from the string's bytes.
void add_pml_string_at_cursor(DetailReader& r, uint16_t word, const char* key, JsonBuilder& jb) {
    const PmlStringInfo info = PmlStringInfo::of(word);
    if (info.count != 0 && r.has(info.bytes())) {
        jb.add_str(key, read_pml_string(r.data, r.pos, r.size, info.ascii, info.count));
    }
    r.skip(info.bytes());
}

// A pointer-sized value. When it does not fit, the cursor still moves past its
// slot so that the field after it is not read from the pointer's bytes.
uint64_t read_pointer(DetailReader& r, int pvoid_size) {
    const int width = pvoid_size == 8 ? 8 : 4;
    if (!r.has(width)) {
        r.skip(width);
        return 0;
    }
    return width == 8 ? r.u64() : r.u32();
}

// The variables of a UTF-16LE environment block, each preceded by "\n\n\t".
// An empty variable ends the block; a last variable without its NUL keeps all
// of its code units.
std::string environment_text(DetailReader block) {
    std::string out;
    while (block.has(2)) {
        const int32_t start = block.pos;
        int32_t end = start;
        while (block.has(2) && block.u16() != 0) end = block.pos;
        if (end == start) break;
        out += "\n\n\t";
        out += utf16le_to_utf8(block.data + start, static_cast<size_t>(end - start) / 2);
    }
    return out;
}

inline void handle_process_defined_create(DetailReader& r, const ProcessEvent&, JsonBuilder& jb) {
    r.skip(4);
    jb.add_uint("PID", r.u32());
    r.skip(36);
    const uint8_t a = r.u8();
    const uint8_t b = r.u8();
    uint16_t image_info = 0;
    uint16_t command_info = 0;
    r.read_path_info(image_info);
    r.read_path_info(command_info);
    r.skip(static_cast<int64_t>(a) + b + 2);
    r.skip(PmlStringInfo::of(image_info).bytes());  // the image path is the event's path, not a detail
    add_pml_string_at_cursor(r, command_info, "Command line", jb);
}

inline void handle_process_exit_stats(DetailReader& r, const ProcessEvent&, JsonBuilder& jb) {
    jb.add_uint("Exit Status", r.u32());
    const uint64_t kernel_time = r.u64();
    const uint64_t user_time = r.u64();
    const uint64_t working_set = r.u64();
    const uint64_t peak_working_set = r.u64();
    const uint64_t private_bytes = r.u64();
    const uint64_t peak_private_bytes = r.u64();
    jb.add_str("User Time", format_profiling_ticks(user_time));
    jb.add_str("Kernel Time", format_profiling_ticks(kernel_time));
    jb.add_str("Private Bytes", std::to_string(private_bytes));
    jb.add_str("Peak Private Bytes", std::to_string(peak_private_bytes));
    jb.add_str("Working Set", std::to_string(working_set));
    jb.add_str("Peak Working Set", std::to_string(peak_working_set));
}

inline void handle_thread_create(DetailReader& r, const ProcessEvent&, JsonBuilder& jb) {
    jb.add_uint("Thread ID", r.u32());
}

inline void handle_thread_exit(DetailReader& r, const ProcessEvent& ev, JsonBuilder& jb) {
    jb.add_uint("Thread ID", ev.tid);
    r.skip(4);
    const uint64_t kernel_time = r.u64();
    const uint64_t user_time = r.u64();
    jb.add_str("User Time", format_cpu_ticks(user_time));
    jb.add_str("Kernel Time", format_cpu_ticks(kernel_time));
}

inline void handle_load_image(DetailReader& r, const ProcessEvent& ev, JsonBuilder& jb) {
    const uint64_t image_base = read_pointer(r, ev.pvoid_size);
    jb.add_hex("Image Base", image_base);
    jb.add_hex("Image Size", r.u32());
}

// Parent id, two info words and the environment length.
constexpr int64_t PROCESS_START_HEAD = 12;

inline void handle_process_start(DetailReader& r, const ProcessEvent&, JsonBuilder& jb) {
    jb.add_uint("Parent PID", r.u32());
    // The texts start after the whole head; without it there is nothing to locate.
    if (!r.has(PROCESS_START_HEAD - 4)) return;
    uint16_t command_info = 0;
    uint16_t directory_info = 0;
    r.read_path_info(command_info);
    r.read_path_info(directory_info);
    const int64_t environment_bytes = 2 * static_cast<int64_t>(r.u32());
    add_pml_string_at_cursor(r, command_info, "Command line", jb);
    add_pml_string_at_cursor(r, directory_info, "Current directory", jb);
    if (environment_bytes == 0 || !r.has(environment_bytes)) return;
    const std::string environment =
        environment_text(DetailReader(r.data + r.pos, static_cast<int32_t>(environment_bytes)));
    if (!environment.empty()) jb.add_str("Environment", environment);
}

constexpr ProcessOpEntry PROCESS_HANDLERS[] = {
    {0, handle_process_defined_create},  // Process Defined
    {1, handle_process_defined_create},  // Process Create
    {2, handle_process_exit_stats},      // Process Exit
    {3, handle_thread_create},           // Thread Create
    {4, handle_thread_exit},             // Thread Exit
    {5, handle_load_image},              // Load Image
    {7, handle_process_start},           // Process Start
    {8, handle_process_exit_stats},      // Process Statistics
};

}  // namespace

bool process_detail_has_handler(uint16_t operation) {
    return std::any_of(std::begin(PROCESS_HANDLERS), std::end(PROCESS_HANDLERS),
                       [operation](const ProcessOpEntry& row) { return row.operation == operation; });
}

void process_detail(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size, uint16_t operation,
                    uint32_t tid, int pvoid_size) {
    for (const auto& row : PROCESS_HANDLERS) {
        if (row.operation != operation) continue;
        DetailReader r(detail_data, detail_data == nullptr ? 0 : detail_size);
        row.handler(r, ProcessEvent{tid, pvoid_size}, jb);
        break;
    }
}

std::string extract_process_detail_json(const uint8_t* detail_data, int32_t detail_size,
                                        uint16_t operation, uint32_t tid, int pvoid_size) {
    JsonBuilder jb;
    process_detail(jb, detail_data, detail_size, operation, tid, pvoid_size);
    return jb.build();
}

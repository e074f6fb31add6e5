// Derived values of one event, computed from its raw bytes: the path, the
// operation and result names the filter compares, and the refined category
// the batch output shows. None of them ever fails: short or damaged input
// yields the empty text (or the plain fallback named below). Then the
// filter's compiled form, its evaluation per event and the parallel scan.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pml_preprocess.h"
#include "pml_regex.h"
#include "pml_types.h"

// ===========================================================================
// Paths
// ===========================================================================

// Bytes between a registry detail block's path info word and the key path
// characters, by registry operation.
int registry_skip_bytes(uint16_t operation);

// "a.b.c.d" of 4 raw bytes, first byte first.
std::string format_ipv4(const uint8_t* raw);
// The same written at out (room for 15 characters); returns the length.
size_t write_ipv4(char* out, const uint8_t* raw);
// Eight groups of four lower-case hex digits of 16 raw bytes, unshortened.
std::string format_ipv6(const uint8_t* raw);
// The same written at out (room for 39 characters); returns the length.
size_t write_ipv6(char* out, const uint8_t* raw);

// "src:port -> dst:port" of a network detail block with numeric addresses
// and ports; "" when the block is shorter than its 44-byte head.
std::string extract_network_path(const uint8_t* detail, int64_t detail_size);

// The same endpoint text with host and service names where the tables have
// them. Either table may be null or empty.
std::string extract_network_path_resolved(const uint8_t* detail, int64_t detail_size,
                                          const HostnameTable* hostname_lut, const PortTable* port_lut);

// extract_network_path_resolved's text appended to out (nothing for a
// short block).
void append_network_path(std::string& out, const uint8_t* detail, int64_t detail_size,
                         const HostnameTable* hostname_lut, const PortTable* port_lut);

// The path of the event at event_offset: file, key or image path, or the
// numeric network endpoints; "" for profiling and unknown classes.
std::string extract_path(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                         uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size);

// The same path written into out (replacing its content), so that a scan
// reuses one buffer for every event instead of allocating a text per event.
void extract_path_to(std::string& out, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                     uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size,
                     int pvoid_size);

// Where the characters of an event's path lie in the mapped file, for
// scans that key on the raw bytes and render the text once per key: the
// file, key or image path's characters (one or two bytes each); empty when
// extract_path gives "" for its bytes. Network endpoints and directory
// queries (a path joined with a pattern) have no single span: kind tells.
struct RawPathSpan {
    enum Kind { NONE, STRING, COMPOSED } kind = NONE;  // COMPOSED: only the text will do
    const uint8_t* chars = nullptr;
    int64_t bytes = 0;
    bool ascii = false;
};
RawPathSpan event_path_span(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                            uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size);

// ===========================================================================
// Operation, result and category names
// ===========================================================================

// The operation name a filter compares: the table name, replaced by the
// sub-operation name when the sub-operation byte is not 0, prefixed with the
// network protocol; "<Unknown: N>" alone for a code the table lacks.
std::string resolve_op_name(const ScanContext& ctx, uint32_t event_class, uint16_t operation,
                            const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                            uint16_t stacktrace_depth, uint32_t details_size);

// The result table's name (even when empty), else "0x%X" of the code.
std::string resolve_result_name(const ScanContext& ctx, uint32_t result_code);

// The table category refined by what the event's details and extra details
// say (a write-intent open, a delete disposition, a rename, a control code).
std::string resolve_category_detailed(const ScanContext& ctx, const uint8_t* buf, int64_t buf_len,
                                      int64_t event_offset, uint32_t event_class, uint16_t operation,
                                      uint16_t stacktrace_depth, uint32_t details_size,
                                      uint32_t extra_details_offset);

// ===========================================================================
// Compiled filters: the tree a caller writes, the flat rules and nodes it
// compiles to, their evaluation against one event, and the parallel scan
// ===========================================================================

// The operators as the evaluator names them; the same numbers as pml_pre::OpId.
constexpr int OP_EQ = 0;
constexpr int OP_NE = 1;
constexpr int OP_LE = 2;
constexpr int OP_GE = 3;
constexpr int OP_REGEX = 4;
static_assert(OP_EQ == pml_pre::OP_ID_EQ && OP_NE == pml_pre::OP_ID_NE && OP_LE == pml_pre::OP_ID_LE &&
              OP_GE == pml_pre::OP_ID_GE && OP_REGEX == pml_pre::OP_ID_REGEX);

// v op ref for the four comparison operators; true for any other operator.
template <typename T>
bool compare_by_operator(T v, T ref, int op_id) {
    switch (op_id) {
        case OP_EQ: return v == ref;
        case OP_NE: return v != ref;
        case OP_LE: return v <= ref;
        case OP_GE: return v >= ref;
        default: return true;
    }
}

// A filter tree as the caller wrote it. Leaves carry the caller's field,
// operator and value (the LeafInput part); groups carry children only.
struct RawFilterNode : pml_pre::LeafInput {
    enum Type : int { AND = 0, OR = 1, NOT = 2, LEAF = 3 };
    Type type = LEAF;
    std::vector<RawFilterNode> children;  // NOT uses the first only
};

// Deeper trees are refused before they are built: compiling and evaluating
// them recurse once per level.
constexpr int MAX_FILTER_DEPTH = 1000;

// Rule kinds.
constexpr int RT_HEADER_CMP = 0;
constexpr int RT_PROCESS_MASK = 1;
constexpr int RT_OP_REGEX = 2;
constexpr int RT_RESULT_REGEX = 3;
constexpr int RT_PATH_REGEX = 4;
constexpr int RT_ALWAYS_TRUE = 5;
constexpr int RT_CATEGORY_REGEX = 6;
constexpr int RT_DETAIL_REGEX = 7;
constexpr int RT_DETAIL_TEXT_REGEX = 8;

// Node kinds (NOT and LEAF are numbered unlike RawFilterNode::Type).
constexpr int NT_AND = 0;
constexpr int NT_OR = 1;
constexpr int NT_LEAF = 2;
constexpr int NT_NOT = 3;

// Header comparisons with this offset compare the event index itself, as a
// signed number.
constexpr int FIELD_OFFSET_EVENT_INDEX = -1;

// Which process indices satisfy a process leaf. A byte per process index for
// ordinary tables; when the largest index is far beyond the number of
// processes (a damaged table may name index 2^32 - 1), the ascending list of
// matching indices instead, so a mask never costs more than the table.
struct ProcessMask {
    std::vector<uint8_t> bytes;      // dense form; empty with an empty table
    std::vector<uint32_t> matching;  // sparse form
    bool sparse = false;

    // An empty dense mask (no process table) passes every event; otherwise
    // only the indices of matching processes pass. Inline: a process rule
    // asks once per event.
    bool accepts(uint32_t proc_idx) const {
        if (sparse) return std::binary_search(matching.begin(), matching.end(), proc_idx);
        return bytes.empty() || (proc_idx < bytes.size() && bytes[proc_idx] != 0);
    }
};

// The compiled form of one leaf.
struct TreeRule {
    int type = RT_ALWAYS_TRUE;
    // Header comparison.
    int field_offset = 0;  // FIELD_OFFSET_EVENT_INDEX: the event index
    int field_size = 0;
    int op_id = 0;
    uint64_t int_value = 0;
    // Text rules: a plain pattern is a case-insensitive substring test,
    // any other pattern goes to the regex engine.
    PmlRegex regex;
    bool has_regex = false;
    bool is_substr = false;
    std::string plain_substr;
    std::string folded_substr;  // plain_substr with ASCII letters lowered, searched as is
    // A plain pattern of ASCII characters other than NUL: a path rule
    // searches it in the path's raw characters, without converting them.
    bool ascii_needle = false;
    // False when the plain pattern holds a character that a numeric network
    // endpoint text never holds: the rule then skips such paths unread.
    bool needle_fits_endpoints = true;
    // Process rules.
    ProcessMask proc_mask;
};

// Sets the text test of a pattern rule: the substring test when the pattern
// has no metacharacter, else compiled (or the given compiled) pattern.
void set_rule_pattern(TreeRule& rule, const std::string& pattern, const PmlRegex* compiled = nullptr);

// True when the rule's pattern (substring or regex) is found in text.
bool rule_text_matches(const TreeRule& rule, const std::string& text);

// False when some character of the folded text can never occur in the
// numeric endpoint text of extract_network_path (digits, lower-case hex,
// and the separators ". : - > [ ] %" and blank).
bool may_occur_in_endpoints(std::string_view folded);

// True when the text of the PML string whose info word is at info_pos and
// whose characters start at chars_pos in the block d of size bytes (the
// text read_pml_string_to reads) contains folded_needle, ignoring the case
// of ASCII letters. The needle must be ASCII without NUL and not empty; the
// characters are searched where they lie.
bool pml_string_contains_ascii(const uint8_t* d, int64_t size, int64_t info_pos, int64_t chars_pos,
                               std::string_view folded_needle);

struct TreeNode {
    int type = NT_AND;
    int rule_idx = -1;          // leaves only
    std::vector<int> children;  // indices into the node array
};

// Operation, result and category names depend on a few header values, not
// on the event: (rule, class, operation or result code, sub-operation or
// protocol). A worker remembers each name rule's answer per key, so the
// pattern engine runs once per distinct name instead of once per event.
struct NameMatchKey {
    const TreeRule* rule = nullptr;
    uint32_t event_class = 0;
    uint32_t code = 0;
    int32_t variant = 0;
    bool operator==(const NameMatchKey&) const = default;
};

struct NameMatchKeyHash {
    size_t operator()(const NameMatchKey& k) const noexcept {
        uint64_t h = reinterpret_cast<uintptr_t>(k.rule);
        h = h * 0x9E3779B97F4A7C15ULL ^ k.event_class;
        h = h * 0x9E3779B97F4A7C15ULL ^ k.code;
        h = h * 0x9E3779B97F4A7C15ULL ^ static_cast<uint32_t>(k.variant);
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// A worker's memo of name rule answers: a direct-mapped table of fixed size,
// where a key has one slot (by its hash) and a different key landing there
// replaces it. A log holds a few dozen distinct names, so a lookup is a hash
// and one compare, with no allocation; a damaged log with any number of
// distinct class values costs misses, never memory.
class NameMemo {
public:
    // The remembered answer for key, or null.
    const bool* find(const NameMatchKey& key) const {
        const Slot& slot = slots_[slot_of(key)];
        return slot.used && slot.key == key ? &slot.answer : nullptr;
    }
    void put(const NameMatchKey& key, bool answer) { slots_[slot_of(key)] = Slot{key, true, answer}; }

private:
    static constexpr size_t SLOTS = 512;  // a power of two
    struct Slot {
        NameMatchKey key;
        bool used = false;
        bool answer = false;
    };
    static size_t slot_of(const NameMatchKey& key) { return NameMatchKeyHash{}(key) & (SLOTS - 1); }
    std::array<Slot, SLOTS> slots_{};
};

// A worker's memo of detail rule plans: per (rule, class, operation),
// whether the detail can hold the rule's plain pattern and which member
// alone can (see detail_plan). Working a plan out builds an automaton, so
// a plan once stored stays (open addressing, a few probes); a damaged log
// with more distinct operations than the table holds works the rest out
// each time, never with more memory.
class DetailPlanMemo {
public:
    struct Plan {
        bool may_hold = true;
        std::string_view member;  // empty: the whole detail
    };
    const Plan* find(const NameMatchKey& key) const {
        const size_t start = NameMatchKeyHash{}(key);
        for (size_t i = 0; i < PROBES; ++i) {
            const Slot& slot = slots_[(start + i) & (SLOTS - 1)];
            if (!slot.used) return nullptr;
            if (slot.key == key) return &slot.plan;
        }
        return nullptr;
    }
    // The stored plan, or null when its probes are all taken.
    const Plan* put(const NameMatchKey& key, Plan plan) {
        const size_t start = NameMatchKeyHash{}(key);
        for (size_t i = 0; i < PROBES; ++i) {
            Slot& slot = slots_[(start + i) & (SLOTS - 1)];
            if (slot.used) continue;
            slot = {key, true, plan};
            return &slot.plan;
        }
        return nullptr;
    }

private:
    static constexpr size_t SLOTS = 1024;  // a power of two
    static constexpr size_t PROBES = 8;
    struct Slot {
        NameMatchKey key;
        bool used = false;
        Plan plan;
    };
    std::array<Slot, SLOTS> slots_{};
};

// A worker's memo of detail rule answers by the one number a member shows
// (see detail_member_number), direct-mapped like NameMemo: a read's offset
// repeats across a capture, and its text need not be made again.
class MemberNumberMemo {
public:
    struct Key {
        const void* rule = nullptr;
        const char* member = nullptr;  // the plan's key, by identity
        int64_t value = 0;
        bool operator==(const Key&) const = default;
    };
    const bool* find(const Key& key) const {
        const Slot& slot = slots_[slot_of(key)];
        return slot.used && slot.key == key ? &slot.answer : nullptr;
    }
    void put(const Key& key, bool answer) { slots_[slot_of(key)] = Slot{key, true, answer}; }

private:
    static constexpr size_t SLOTS = 4096;  // a power of two
    struct Slot {
        Key key;
        bool used = false;
        bool answer = false;
    };
    static size_t slot_of(const Key& k) {
        uint64_t h = reinterpret_cast<uintptr_t>(k.rule) ^ (reinterpret_cast<uintptr_t>(k.member) << 7);
        h = (h ^ static_cast<uint64_t>(k.value)) * 0x9E3779B97F4A7C15ULL;
        return static_cast<size_t>(h >> 40) & (SLOTS - 1);
    }
    std::array<Slot, SLOTS> slots_{};
};

// One event as a worker sees it: header values read once, derived texts
// resolved on first use and cached until the next event. A worker keeps one
// for all its events, so the path and detail buffers keep their capacity
// and a rendering costs no allocation once they have grown.
struct EventData {
    int64_t event_index = 0;
    const uint8_t* evt = nullptr;
    int64_t event_offset = 0;
    uint32_t proc_idx = 0;
    uint32_t event_class = 0;
    uint16_t operation = 0;
    uint32_t result_code = 0;
    uint16_t stacktrace_depth = 0;
    uint32_t details_size = 0;
    uint32_t tid = 0;

    mutable bool op_name_resolved = false;
    mutable std::string op_name;
    mutable bool result_name_resolved = false;
    mutable std::string result_name;
    mutable bool path_resolved = false;
    mutable std::string path;
    mutable bool category_resolved = false;
    mutable std::string category;
    mutable bool detail_resolved = false;
    mutable std::string detail_json;
    mutable bool detail_text_resolved = false;
    mutable std::string detail_text;  // "Key: value, Key: value"

    // Kept across the events of one worker (see NameMatchKey).
    mutable NameMemo name_matches;
    mutable DetailPlanMemo detail_plans;
    mutable MemberNumberMemo member_numbers;
    mutable std::string detail_member;  // one member rendered alone, per rule: never cached
};

constexpr int MAX_THREADS = 64;
constexpr int64_t MIN_EVENTS_PER_THREAD = 200000;

// One thread's contiguous chunk [lo, hi) and its matches, ascending. A cache
// line each, so that workers growing their lists side by side never share one.
struct alignas(64) WorkerResult {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<int64_t> results;
};

// Scans [wr.lo, wr.hi) and appends the indices the tree accepts. Events
// whose header lies outside the file are skipped.
void worker_tree(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 int root_idx, WorkerResult& wr);

// The number of threads for a range: the caller's wish (or the hardware's
// thread count), at most MAX_THREADS, one per MIN_EVENTS_PER_THREAD events,
// at least 1.
int compute_thread_count(int64_t range_size, int requested);

// Runs work on every chunk, one thread per chunk (the calling thread alone
// for a single chunk). Every started thread is joined before it returns;
// then a thread that could not start, or the first exception a worker
// raised, is rethrown to the caller. The process never ends over either.
void run_chunks(std::vector<WorkerResult>& chunks, const std::function<void(WorkerResult&)>& work);

namespace pml_pre {

// Upper-case display name -> every (event class, operation) of that name, and
// the same with blanks written as underscores ("PROCESS_START").
using OpNameMap = std::unordered_map<std::string, std::vector<std::pair<uint32_t, uint32_t>>>;
// Upper-case result name -> every status code of that name, ascending.
using ResultNameMap = std::unordered_map<std::string, std::vector<uint32_t>>;

OpNameMap build_op_name_to_value(const Lut& op_lut);
ResultNameMap build_result_name_to_code(const Lut& err_lut);

}  // namespace pml_pre

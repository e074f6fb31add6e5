// Filter compilation, range narrowing and the scan, as operations of the
// reader facade.
#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "pml_cancel.h"
#include "pml_preprocess.h"
#include "quarvex_reader.h"

using namespace pml_pre;

// ---------------------------------------------------------------------------
// Process fields
// ---------------------------------------------------------------------------

namespace {

// Maps an integer process field id to a reader that returns the value widened to int64_t, the form
// get_proc_int compares.
struct ProcIntField {
    int field_id;
    int64_t (*read)(const PmlProcessInfo&);
};

// Unsigned ids widen without any change of sign, and the flag becomes 0 or 1. Only the
// authentication id is cast, so a value with its top bit set turns negative.
constexpr ProcIntField PROC_INT_FIELDS[] = {
    {FID_PID, [](const PmlProcessInfo& p) -> int64_t { return p.process_id; }},
    {FID_PARENT_PID, [](const PmlProcessInfo& p) -> int64_t { return p.parent_process_id; }},
    {FID_SESSION, [](const PmlProcessInfo& p) -> int64_t { return p.session_number; }},
    {FID_AUTHENTICATION_ID, [](const PmlProcessInfo& p) { return static_cast<int64_t>(p.authentication_id); }},
    {FID_VIRTUALIZED, [](const PmlProcessInfo& p) -> int64_t { return p.is_virtualized; }},
    {FID_IS_64_BIT, [](const PmlProcessInfo& p) -> int64_t { return p.is_64bit ? 1 : 0; }},
};

struct ProcTextField {
    int field_id;
    std::string PmlProcessInfo::*member;
};

constexpr ProcTextField PROC_TEXT_FIELDS[] = {
    {FID_PROCESS_NAME, &PmlProcessInfo::process_name},
    {FID_IMAGE_PATH, &PmlProcessInfo::image_path},
    {FID_COMMAND_LINE, &PmlProcessInfo::command_line},
    {FID_USER, &PmlProcessInfo::user},
    {FID_COMPANY, &PmlProcessInfo::company},
    {FID_VERSION, &PmlProcessInfo::version},
    {FID_DESCRIPTION, &PmlProcessInfo::description},
    {FID_INTEGRITY, &PmlProcessInfo::integrity},
};

}  // namespace

// Linear search over the six rows. A field id with no row yields 0, so a field that is not a
// process field compares as zero rather than failing.
int64_t get_proc_int(const PmlProcessInfo& p, int fid) {
    for (const auto& row : PROC_INT_FIELDS) {
        if (row.field_id == fid) return row.read(p);
    }
    return 0;
}

std::string get_proc_str(const PmlProcessInfo& p, int fid) {
    for (const auto& row : PROC_TEXT_FIELDS) {
        if (row.field_id == fid) return p.*row.member;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Compilation
// ---------------------------------------------------------------------------

void QuarvexReader::ensure_reverse_maps() const {
    // call_once runs the builder exactly once even when several threads compile filters at the
    // same time, and any caller returning from it sees both maps complete. The maps are mutable
    // because this is a const method.
    std::call_once(reverse_maps_once_, [this] {
        op_name_to_value_ = build_op_name_to_value(op_lut_);
        result_name_to_code_ = build_result_name_to_code(err_lut_);
    });
}

namespace {

// The values an anchored plain name ("^RegOpenKey$") stands for, or nothing
// when the pattern is no such name or names nothing in the map.
template <typename Map>
const typename Map::mapped_type* exact_name_values(const Map& map, const std::string& pattern,
                                                   bool try_underscores) {
    // Only an anchored plain name yields a key; any other pattern goes on to the caller's regex or
    // substring path.
    const auto name = is_exact_regex(pattern);
    if (!name) return nullptr;
    std::string key = to_upper(*name);
    auto it = map.find(key);
    // Lookup is on the upper-cased name. For operations, a name written with spaces is tried again
    // with underscores: if "PROCESS CREATE" is no key, "PROCESS_CREATE" is tried.
    if (it == map.end() && try_underscores) {
        std::replace(key.begin(), key.end(), ' ', '_');
        it = map.find(key);
    }
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

void QuarvexReader::preprocess_leaf(const RawFilterNode& node, int tz_offset_seconds, PreprocessedLeaf& out) const {
    ensure_reverse_maps();
    // out is reset only after check_leaf returns, so nothing of a previous leaf survives in it.
    const CheckedLeaf leaf = check_leaf(node, tz_offset_seconds);
    out = PreprocessedLeaf{};
    out.field_id = leaf.field_id;
    out.op_id = leaf.op_id;
    out.int_value = leaf.int_value;
    if (!leaf.is_pattern) return;

    if (out.field_id == FID_OPERATION_REGEX) {
        // An operation name can stand for several (event class, operation) pairs, because the same
        // operation number recurs in different classes; each pair becomes one exact value.
        if (const auto* ops = exact_name_values(op_name_to_value_, leaf.value, true)) {
            out.field_id = FID_OPERATION_EXACT;
            for (const auto& [event_class, operation] : *ops) out.exact_values.push_back({event_class, operation});
        }
    } else if (out.field_id == FID_RESULT_REGEX) {
        // Result codes have no class, so each code gets event_class -1, which append_exact_value
        // turns into a lone header comparison.
        if (const auto* codes = exact_name_values(result_name_to_code_, leaf.value, false)) {
            out.field_id = FID_RESULT_EXACT;
            for (const uint32_t code : *codes) out.exact_values.push_back({-1, code});
        }
    }
    // A name found in a map turns the regex leaf into an equality test. int_value holds the first
    // value, and every value stays in exact_values for the tree builder.
    if (!out.exact_values.empty()) {
        out.op_id = OP_ID_EQ;
        out.int_value = out.exact_values.front().value;
        return;
    }
    out.str_value = leaf.value;
    // A plain substring is left uncompiled; has_regex tells convert_tree_recursive whether to pass
    // this compiled regex to set_rule_pattern.
    if (!is_plain_substring(out.str_value)) {
        out.regex = PmlRegex(out.str_value);
        out.has_regex = true;
    }
}

// Evaluates a process leaf once for each process in the table and records which process indices
// pass.
ProcessMask QuarvexReader::build_process_mask(int field_id, int op_id, const std::string& str_value,
                                              int64_t int_value, bool is_regex) const {
    ProcessMask mask;
    const ProcessTable& table = process_table();
    if (table.empty()) return mask;

    TreeRule pattern;
    // Text fields are matched with the same pattern-rule machinery used for event text; any other
    // field compares its integer value using op_id.
    if (is_regex) set_rule_pattern(pattern, str_value);
    const auto accepts = [&](const PmlProcessInfo& p) {
        if (is_regex) return rule_text_matches(pattern, get_proc_str(p, field_id));
        return compare_by_operator(get_proc_int(p, field_id), int_value, op_id);
    };

    uint32_t max_index = 0;
    for (const auto& entry : table) max_index = std::max(max_index, entry.first);
    // A byte per index while that costs little next to the table itself.
    const uint64_t dense_size = static_cast<uint64_t>(max_index) + 1;
    // Dense bytes are used unless max index + 1 exceeds both 65536 and 16 times the process count.
    // Example: 100 processes with a largest index of 70000 give 70001, above both 65536 and 1600,
    // so the mask is sparse; a largest index of 500 gives a dense mask of 501 bytes.
    mask.sparse = dense_size > std::max<uint64_t>(65536, 16 * static_cast<uint64_t>(table.size()));
    if (!mask.sparse) mask.bytes.assign(static_cast<size_t>(dense_size), 0);
    for (const auto& [index, process] : table) {
        if (!accepts(process)) continue;
        if (mask.sparse) mask.matching.push_back(index);
        else mask.bytes[index] = 1;
    }
    // No iteration order of the table is relied on: matching is sorted so the sparse list ascends.
    // In dense mode the list is empty and the sort does nothing.
    std::sort(mask.matching.begin(), mask.matching.end());
    return mask;
}

namespace {

// Appends a node with no rule and no children and returns its index; callers fill in the children
// once those have been appended.
int append_node(std::vector<TreeNode>& nodes, int type) {
    nodes.push_back(TreeNode{type, -1, {}});
    return static_cast<int>(nodes.size()) - 1;
}

int append_rule_leaf(std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes, TreeRule rule) {
    rules.push_back(std::move(rule));
    const int idx = append_node(nodes, NT_LEAF);
    nodes[static_cast<size_t>(idx)].rule_idx = static_cast<int>(rules.size()) - 1;
    return idx;
}

TreeRule header_rule(int offset, int size, int op_id, uint64_t value) {
    TreeRule rule;
    rule.type = RT_HEADER_CMP;
    rule.field_offset = offset;
    rule.field_size = size;
    rule.op_id = op_id;
    rule.int_value = value;
    return rule;
}

// One value of an exact name: its header comparison, and for an operation
// also the comparison of its event class (operation numbers repeat in every
// class), both under an AND node.
int append_exact_value(std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes, int field_id,
                       const QuarvexReader::PreprocessedLeaf::ExactValue& v) {
    const auto& [offset, size] = header_field_spec().at(field_id);
    const TreeRule value_rule = header_rule(offset, size, OP_EQ, v.value);
    if (v.event_class < 0) return append_rule_leaf(rules, nodes, value_rule);
    // The AND node is appended before its children so the nodes stay in pre-order: AND, class
    // test, value test.
    const int and_idx = append_node(nodes, NT_AND);
    const int class_idx = append_rule_leaf(rules, nodes,
                                           header_rule(EVT_EVENT_CLASS, 4, OP_EQ, static_cast<uint64_t>(v.event_class)));
    const int value_idx = append_rule_leaf(rules, nodes, value_rule);
    nodes[static_cast<size_t>(and_idx)].children = {class_idx, value_idx};
    return and_idx;
}

// An exact name: the one value's comparison, or an OR of every value the
// name stands for (result names shared by several codes).
int append_exact_name(std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                      const QuarvexReader::PreprocessedLeaf& leaf) {
    // A single value needs no OR node. Two or more values give an OR whose children follow the
    // order of exact_values.
    if (leaf.exact_values.size() == 1) return append_exact_value(rules, nodes, leaf.field_id, leaf.exact_values[0]);
    const int or_idx = append_node(nodes, NT_OR);
    std::vector<int> children;
    for (const auto& v : leaf.exact_values) children.push_back(append_exact_value(rules, nodes, leaf.field_id, v));
    nodes[static_cast<size_t>(or_idx)].children = std::move(children);
    return or_idx;
}

// Returns RT_ALWAYS_TRUE for any field without a text rule type, and convert_tree_recursive reads
// that as "not a text field".
constexpr int pattern_rule_type(int field_id) {
    switch (field_id) {
        case FID_OPERATION_REGEX: return RT_OP_REGEX;
        case FID_RESULT_REGEX: return RT_RESULT_REGEX;
        case FID_PATH: return RT_PATH_REGEX;
        case FID_CATEGORY: return RT_CATEGORY_REGEX;
        case FID_DETAIL: return RT_DETAIL_REGEX;
        case FID_DETAIL_TEXT: return RT_DETAIL_TEXT_REGEX;
        default: return RT_ALWAYS_TRUE;
    }
}

}  // namespace

int QuarvexReader::convert_tree_recursive(const RawFilterNode& node, int tz_offset_seconds,
                                          std::vector<TreeRule>& rules, std::vector<TreeNode>& nodes,
                                          std::vector<PreprocessedLeaf>& leaves) const {
    if (node.type != RawFilterNode::LEAF) {
        // The node is appended as a placeholder before its children, which gives it a pre-order
        // index; its real type is set once they are converted.
        const int my_idx = append_node(nodes, NT_AND);
        std::vector<int> children;
        for (const RawFilterNode& child : node.children) {
            children.push_back(convert_tree_recursive(child, tz_offset_seconds, rules, nodes, leaves));
            // NOT converts only its first child; any further children are neither compiled nor
            // checked.
            if (node.type == RawFilterNode::NOT) break;
        }
        // The reference is taken only now, because appending the children may reallocate nodes and
        // leave an earlier reference dangling.
        TreeNode& me = nodes[static_cast<size_t>(my_idx)];
        me.type = node.type == RawFilterNode::NOT ? NT_NOT : node.type == RawFilterNode::OR ? NT_OR : NT_AND;
        me.children = std::move(children);
        return my_idx;
    }

    PreprocessedLeaf leaf;
    preprocess_leaf(node, tz_offset_seconds, leaf);
    leaves.push_back(leaf);
    if (!leaf.exact_values.empty()) return append_exact_name(rules, nodes, leaf);

    TreeRule rule;
    // The cases are tried in this order: text pattern fields, then process fields through a mask,
    // the event index, and any other header field. A field that none of them covers keeps a
    // default-constructed rule.
    if (const int text_rule = pattern_rule_type(leaf.field_id); text_rule != RT_ALWAYS_TRUE) {
        rule.type = text_rule;
        set_rule_pattern(rule, leaf.str_value, leaf.has_regex ? &leaf.regex : nullptr);
    } else if (get_field_category(leaf.field_id) == CAT_PROCESS) {
        rule.type = RT_PROCESS_MASK;
        rule.proc_mask =
            build_process_mask(leaf.field_id, leaf.op_id, leaf.str_value, leaf.int_value, leaf.op_id == OP_ID_REGEX);
    } else if (leaf.field_id == FID_EVENT_INDEX) {
        // Compared per event as well, so that it holds under OR and NOT;
        // on a path of ANDs from the root it also narrows the range.
        rule = header_rule(FIELD_OFFSET_EVENT_INDEX, 8, leaf.op_id, static_cast<uint64_t>(leaf.int_value));
    } else if (const auto it = header_field_spec().find(leaf.field_id); it != header_field_spec().end()) {
        rule = header_rule(it->second.first, it->second.second, leaf.op_id, static_cast<uint64_t>(leaf.int_value));
    }
    return append_rule_leaf(rules, nodes, std::move(rule));
}

// ---------------------------------------------------------------------------
// Narrowing and the scan
// ---------------------------------------------------------------------------

bool QuarvexReader::events_time_ordered() const {
    // The scan runs once per reader under call_once, and its result is kept in time_ordered_; a
    // closed log leaves it false.
    std::call_once(time_order_once_, [this] {
        if (!reader_) return;
        bool seen_usable = false;
        uint64_t previous = 0;
        for (const int64_t off : reader_->event_offsets()) {
            // The bisection counts an unusable header as lying before every
            // time: such events keep the order only ahead of all others.
            const std::optional<uint64_t> ts = timestamp_at(off);
            // Example: timestamps none, 5, 5, 8 count as ordered, since equal times are allowed;
            // 5, none and 5, 3 do not, and the scan stops at the first break.
            if (!ts) {
                if (seen_usable) return;
                continue;
            }
            if (seen_usable && *ts < previous) return;
            seen_usable = true;
            previous = *ts;
        }
        time_ordered_ = true;
    });
    return time_ordered_;
}

// Narrows [lo, hi) with the timestamp and event-index rules that every
// accepted event must pass: those reached from the root through AND nodes
// only. Rules under OR and NOT decide per event. Timestamp rules narrow only
// a log in time order; they are compared per event all the same.
void QuarvexReader::narrow_range(const std::vector<TreeRule>& rules, const std::vector<TreeNode>& nodes,
                                 int root_idx, int64_t& lo, int64_t& hi) const {
    // This depth-first walk descends only through AND nodes, so it collects just the leaves that
    // every accepted event must satisfy. OR and NOT nodes, and everything below them, are passed
    // over.
    std::vector<int> pending{root_idx};
    std::vector<const TreeRule*> required;
    while (!pending.empty()) {
        const int idx = pending.back();
        pending.pop_back();
        if (idx < 0 || static_cast<size_t>(idx) >= nodes.size()) continue;
        const TreeNode& node = nodes[static_cast<size_t>(idx)];
        // Children are pushed in reverse so they are popped, and their rules collected, in tree
        // order.
        if (node.type == NT_AND) pending.insert(pending.end(), node.children.rbegin(), node.children.rend());
        if (node.type == NT_LEAF && node.rule_idx >= 0 && static_cast<size_t>(node.rule_idx) < rules.size()) {
            required.push_back(&rules[static_cast<size_t>(node.rule_idx)]);
        }
    }
    for (const TreeRule* rule : required) {
        if (lo >= hi) return;
        if (rule->type != RT_HEADER_CMP) continue;
        const int op = rule->op_id;
        if (rule->field_offset == FIELD_OFFSET_EVENT_INDEX) {
            // Signed, and v + 1 is formed only when v < hi (no overflow).
            const auto v = static_cast<int64_t>(rule->int_value);
            // Example: over [0, 1000), index == 42 gives lo 42 and hi 43. index <= 5000 leaves hi
            // at 1000, and index <= -1 sets hi to lo, an empty range.
            if (op == OP_EQ || op == OP_GE) lo = std::max(lo, v);
            if ((op == OP_EQ || op == OP_LE) && v < hi) hi = std::max(lo, v + 1);
        } else if (rule->field_offset == EVT_DATE_FILETIME && (op == OP_EQ || op == OP_GE || op == OP_LE) &&
                   events_time_ordered()) {
            // Only equality and the two inclusive bounds narrow, and only after
            // events_time_ordered has confirmed the order the bisection needs. EQ runs both
            // searches: lo becomes the first event at or after the time and hi the first one after
            // it, so [lo, hi) holds exactly the events at that time.
            if (op != OP_LE) lo = bisect_ge_timestamp(lo, hi, rule->int_value);
            if (op != OP_GE) hi = bisect_gt_timestamp(lo, hi, rule->int_value);
        }
    }
}

ScanContext QuarvexReader::scan_context(int tz_offset_seconds) const {
    ScanContext ctx;
    ctx.cancel = pml_cancel::current();
    // The tables are pointed at, not copied, so a context is usable only while this reader lives.
    ctx.op_lut = &op_lut_;
    ctx.sub_op_lut = &sub_op_lut_;
    ctx.err_lut = &err_lut_;
    ctx.category_lut = &cat_lut_;
    ctx.tz_offset_seconds = tz_offset_seconds;
    if (!reader_) return ctx;  // closed: no bytes, as with_open_log promises
    ctx.buf = reader_->mmap_data();
    // buf_len is 0 whenever buf is null, so a scan never sees a length without bytes.
    ctx.buf_len = ctx.buf ? reader_->mmap_size() : 0;
    ctx.offsets = reader_->event_offsets_data();
    ctx.event_count = static_cast<int64_t>(reader_->event_offsets().size());
    ctx.pvoid_size = reader_->pvoid_size();
    return ctx;
}

namespace {

std::vector<int64_t> index_range(int64_t lo, int64_t hi) {
    // A negative span gives an empty vector; e.g. [3, 6) gives 3, 4, 5.
    std::vector<int64_t> all(static_cast<size_t>(std::max<int64_t>(0, hi - lo)));
    std::iota(all.begin(), all.end(), lo);
    return all;
}

}  // namespace

std::vector<int64_t> QuarvexReader::filter_events(const RawFilterNode* tree, int tz_offset_seconds,
                                                  int num_threads) const {
    // The shared lock is held across unchanged_after and the whole scan, so a close() on another
    // thread blocks until both checks and all the workers are done.
    std::shared_lock keep_open(close_guard_);
    return unchanged_after([&] { return filter_open_log(tree, tz_offset_seconds, num_threads); });
}

std::vector<int64_t> QuarvexReader::filter_open_log(const RawFilterNode* tree, int tz_offset_seconds,
                                                    int num_threads) const {
    const int64_t count = event_count();
    if (tree == nullptr) return index_range(0, count);

    // Compiled before anything else, so a bad tree is refused even when
    // there is nothing to scan.
    std::vector<TreeRule> rules;
    std::vector<TreeNode> nodes;
    std::vector<PreprocessedLeaf> leaves;
    const int root = convert_tree_recursive(*tree, tz_offset_seconds, rules, nodes, leaves);
    if (count == 0) return {};

    int64_t lo = 0;
    int64_t hi = count;
    narrow_range(rules, nodes, root, lo, hi);
    if (lo >= hi) return {};
    return run_filter(rules, nodes, root, lo, hi, num_threads, tz_offset_seconds);
}

std::vector<int64_t> QuarvexReader::run_filter(const std::vector<TreeRule>& rules, const std::vector<TreeNode>& nodes,
                                               int root_idx, int64_t lo, int64_t hi, int num_threads,
                                               int tz_offset_seconds) const {
    if (!reader_) return {};
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, event_count());
    if (lo >= hi) return {};
    // A tree with no rules at all, made only of composite nodes, accepts the whole range without a
    // scan.
    if (rules.empty()) return index_range(lo, hi);

    const ScanContext ctx = scan_context(tz_offset_seconds);
    const int threads = compute_thread_count(hi - lo, num_threads);
    // Each worker takes an equal chunk, and the last one also takes the remainder. Example: [0,
    // 10) on 3 threads gives a chunk of 3 and the ranges [0, 3), [3, 6) and [6, 10).
    const int64_t chunk = (hi - lo) / threads;
    std::vector<WorkerResult> chunks(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
        chunks[static_cast<size_t>(t)].lo = lo + t * chunk;
        chunks[static_cast<size_t>(t)].hi = t == threads - 1 ? hi : lo + (t + 1) * chunk;
    }
    run_chunks(chunks, [&](WorkerResult& wr) { worker_tree(ctx, nodes, rules, root_idx, wr); });

    // A single chunk hands back its results without copying. Otherwise the results are joined in
    // chunk order, which is range order.
    if (chunks.size() == 1) return std::move(chunks.front().results);
    size_t total = 0;
    for (const WorkerResult& wr : chunks) total += wr.results.size();
    std::vector<int64_t> out;
    out.reserve(total);
    for (const WorkerResult& wr : chunks) out.insert(out.end(), wr.results.begin(), wr.results.end());
    return out;
}

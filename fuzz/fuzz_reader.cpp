// libFuzzer target over the native reader: the input is a whole log file.
// It is opened from an anonymous in-memory file, then every table, every
// field of the first events and one filter per filterable field and rule
// kind (plus groups of them) are exercised. Refusals of the file (runtime
// errors) and of a leaf value are expected; anything else the sanitizers or
// the fuzzer see is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mem_file.h"
#include "pml_filter_core.h"
#include "pml_preprocess.h"
#include "quarvex_reader.h"

namespace {


RawFilterNode leaf(const std::string& field, const std::string& op, const std::string& text) {
    RawFilterNode n;
    n.type = RawFilterNode::LEAF;
    n.field_name = field;
    n.op = op;
    n.value_str = text;
    return n;
}

RawFilterNode number_leaf(const std::string& field, const std::string& op, double value) {
    RawFilterNode n = leaf(field, op, std::to_string(value));
    n.value_is_num = true;
    n.value_num = value;
    return n;
}

RawFilterNode group(RawFilterNode::Type type, std::vector<RawFilterNode> children) {
    RawFilterNode n;
    n.type = type;
    n.children = std::move(children);
    return n;
}

// One leaf per filterable field and operator kind it allows, with values
// that every kind of field reads: a number, a time text, patterns.
std::vector<RawFilterNode> leaves() {
    std::vector<RawFilterNode> out;
    for (const auto& [name, meta] : pml_pre::field_registry()) {
        if (!meta.filterable) continue;
        if (meta.allows_comparison) {
            if (meta.field_id == pml_pre::FID_TIMESTAMP) {
                out.push_back(leaf(name, ">=", "2023-11-14T22:13:20.5Z"));
                out.push_back(leaf(name, "==", "2023-11-14T22:13:20"));
            } else {
                out.push_back(number_leaf(name, ">=", 1));
                out.push_back(number_leaf(name, "!=", 4));
            }
        }
        if (meta.allows_regex) {
            out.push_back(leaf(name, "regex", "a"));                 // plain substring
            out.push_back(leaf(name, "regex", "^[a-z]+\\.(dll|exe)$"));  // pattern
            out.push_back(leaf(name, "regex", "^Process Start$"));   // exact name
        }
    }
    return out;
}

std::vector<std::string> all_fields() {
    std::vector<std::string> out;
    for (const auto& [name, meta] : pml_pre::field_registry()) out.push_back(name);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<RawFilterNode> filter_leaves = leaves();
    static const std::vector<std::string> fields = all_fields();

    MemFile file(data, size);
    std::unique_ptr<QuarvexReader> reader;
    try {
        reader = std::make_unique<QuarvexReader>(file.path());
    } catch (const std::runtime_error&) {
        return 0;  // a refused file
    }

    volatile size_t sink = 0;
    for (const auto& [key, value] : reader->system_details()) sink = sink + key.size() + value.size();
    for (const auto& [index, process] : reader->process_table()) {
        sink = sink + index + process.command_line.size();
        for (const auto& m : process.modules) sink = sink + m.path.size();
    }

    const int64_t count = reader->event_count();
    for (int64_t i = 0; i < std::min<int64_t>(count, 8); ++i) {
        try {
            const std::vector<EventOutput> rows = reader->read_events_batch({i}, fields, 3600);
            for (const auto& [name, value] : rows.front()) sink = sink + name.size() + value.index();
        } catch (const std::runtime_error&) {
            // an event whose record lies outside the file
        }
    }

    // A share of the leaves per input (which share, the input's size
    // decides), so that each run stays fast; the corpus covers them all.
    constexpr size_t SHARES = 6;
    for (size_t k = size % SHARES; k < filter_leaves.size(); k += SHARES) {
        const RawFilterNode& one = filter_leaves[k];
        try {
            sink = sink + reader->filter_events(&one, 0, 1).size();
        } catch (const std::invalid_argument&) {
            // a value this field does not take
        }
    }
    const RawFilterNode tree = group(
        RawFilterNode::OR,
        {group(RawFilterNode::AND, {leaf("path", "regex", "\\\\"), number_leaf("pid", ">=", 1)}),
         group(RawFilterNode::NOT, {leaf("operation", "regex", "^RegOpenKey$")}),
         leaf("result", "regex", "^SUCCESS$"), number_leaf("event_index", "<=", 3)});
    sink = sink + reader->filter_events(&tree, -7200, 2).size();
    reader->close();
    sink = sink + reader->filter_events(&tree, 0, 1).size();
    return 0;
}

// The reader facade: one open log, its lookup tables, and the reads defined
// on it (system details, batch reads, filters).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pml_cancel.h"
#include "pml_filter_core.h"
#include "pml_reader.h"
#include "pml_recover.h"
#include "pml_types.h"

// Value of one output field: text, integer, boolean, or stack addresses.
using OutputValue = std::variant<std::string, int64_t, bool, std::vector<uint64_t>>;
using EventOutput = std::vector<std::pair<std::string, OutputValue>>;

class QuarvexReader {
public:
    explicit QuarvexReader(const std::string& file_path);
    // Recovery mode: a capture cut short or with damaged offsets or tables
    // is opened by walking its records (pml_recover.h).
    struct Recover {};
    QuarvexReader(const std::string& file_path, Recover);
    // What the recovering open found; null for an ordinary open.
    const RecoveryReport* recovery_report() const { return recovery_ ? &*recovery_ : nullptr; }
    QuarvexReader(const QuarvexReader&) = delete;
    QuarvexReader& operator=(const QuarvexReader&) = delete;

    // Unmaps the log. Waits for a filter scan that is still running on
    // another thread, so the mapping is never freed under its workers.
    void close();

    std::unordered_map<std::string, std::string> system_details() const;
    uint32_t event_count() const { return reader_ ? reader_->event_count() : 0; }
    uint32_t process_count() const {
        return reader_ ? static_cast<uint32_t>(reader_->process_table().size()) : 0;
    }
    bool is_64bit() const { return reader_ && reader_->is_64bit(); }
    int pvoid_size() const { return reader_ ? reader_->pvoid_size() : 0; }
    const ProcessTable& process_table() const;
    // Host-name and port tables for endpoint names (empty on a closed log).
    const HostnameTable& hostnames() const;
    const PortTable& ports() const;

    uint64_t get_event_timestamp(int64_t index) const;
    int64_t bisect_ge_timestamp(int64_t lo, int64_t hi, uint64_t threshold) const;
    int64_t bisect_gt_timestamp(int64_t lo, int64_t hi, uint64_t threshold) const;

    // Receives the rows of a batch read one value at a time, so a caller can
    // build its own rows without an intermediate copy of every field name.
    class BatchSink {
    public:
        virtual ~BatchSink() = default;
        // Once, before the first row: every row's keys, in order.
        virtual void keys(const std::vector<std::string>& names) = 0;
        // The row for indices[position]: value(k, v) for each key k in
        // order, then end_row().
        virtual void begin_row(size_t position) = 0;
        virtual void value(size_t key, OutputValue&& v) = 0;
        virtual void end_row() = 0;
    };

    // The rows of indices, in the order given.
    std::vector<EventOutput> read_events_batch(const std::vector<int64_t>& indices,
                                               const std::vector<std::string>& select_fields,
                                               int tz_offset_seconds) const;

    // The same rows handed to sink. Events are read in ascending index order
    // (file order), so rows may arrive out of position order; an index given
    // twice gets a row at each of its positions. Field names are checked
    // before anything reaches the sink; of several bad indices, the error is
    // that of the first in the order given. Nothing is sent for an empty
    // batch or a closed log.
    void visit_events_batch(const std::vector<int64_t>& indices, const std::vector<std::string>& select_fields,
                            int tz_offset_seconds, BatchSink& sink) const;

    // -----------------------------------------------------------------------
    // Filters: compilation and the scan (quarvex_reader_filter.cpp)
    // -----------------------------------------------------------------------

    // One leaf, validated and converted; kept after compilation.
    struct PreprocessedLeaf {
        // An exact name stands for one or more header values: a status code
        // (event_class -1), or an operation number within its event class.
        struct ExactValue {
            int64_t event_class = -1;
            uint32_t value = 0;
        };

        int field_id = -1;
        int op_id = -1;
        int64_t int_value = 0;
        std::string str_value;
        PmlRegex regex;  // compiled unless the pattern is a plain substring
        bool has_regex = false;
        std::vector<ExactValue> exact_values;  // FID_OPERATION_EXACT, FID_RESULT_EXACT
    };

    // The ascending indices of the events the tree accepts (every event
    // without a tree). Holds close_guard_ shared for the whole call, so a
    // close() on another thread waits until the scan has finished. Throws
    // the leaf and pattern errors of the compiler, even on a closed log.
    std::vector<int64_t> filter_events(const RawFilterNode* tree, int tz_offset_seconds, int num_threads) const;
    // filter_events' work, with the log kept open by the caller.
    std::vector<int64_t> filter_open_log(const RawFilterNode* tree, int tz_offset_seconds, int num_threads) const;

    // Scans [lo, hi) (clamped to the log) with the compiled tree. The caller
    // keeps the log open meanwhile (filter_events holds close_guard_).
    std::vector<int64_t> run_filter(const std::vector<TreeRule>& rules, const std::vector<TreeNode>& nodes,
                                    int root_idx, int64_t lo, int64_t hi, int num_threads,
                                    int tz_offset_seconds) const;

    void preprocess_leaf(const RawFilterNode& node, int tz_offset_seconds, PreprocessedLeaf& out) const;

    // Appends the compiled form of node (rules, nodes in pre-order, leaves)
    // and returns the index of its node.
    int convert_tree_recursive(const RawFilterNode& node, int tz_offset_seconds, std::vector<TreeRule>& rules,
                               std::vector<TreeNode>& nodes, std::vector<PreprocessedLeaf>& leaves) const;

    ProcessMask build_process_mask(int field_id, int op_id, const std::string& str_value, int64_t int_value,
                                   bool is_regex) const;

    // Builds the name -> value maps of the exact-name shortcut, once, safely
    // when several filter calls compile at the same time.
    void ensure_reverse_maps() const;

    // True when no event lies before an earlier one in time (events whose
    // header is unusable only at the start), which timestamp bisection
    // needs. Found out by one scan of the event headers, on first use.
    bool events_time_ordered() const;

    // For reads defined beside the facade (columns, counts, summaries): runs
    // f(ctx) with the log kept open for the whole call (close() waits, as for
    // a filter scan) and returns what f returns. On a closed log ctx.buf is
    // null and ctx.buf_len 0.
    template <class F>
    auto with_open_log(int tz_offset_seconds, F&& f) const {
        std::shared_lock keep_open(close_guard_);
        return unchanged_after([&] { return f(scan_context(tz_offset_seconds)); });
    }

    // Throws when the capture has lost bytes since it was opened: whatever
    // was read from the lost part was zeros, not the capture. A no-op on a
    // closed log.
    void check_unchanged() const;

    // f(), refused by check_unchanged before and after it runs. A failure
    // of f on a capture that changed meanwhile gives way to that error (it
    // most likely came from reading the zeros); a cancellation stays one.
    template <class F>
    auto unchanged_after(F&& f) const {
        check_unchanged();
        if constexpr (std::is_void_v<decltype(f())>) {
            try {
                f();
            } catch (const pml_cancel::Cancelled&) {
                throw;
            } catch (...) {
                check_unchanged();
                throw;
            }
            check_unchanged();
        } else {
            try {
                auto result = f();
                check_unchanged();
                return result;
            } catch (const pml_cancel::Cancelled&) {
                throw;
            } catch (...) {
                check_unchanged();
                throw;
            }
        }
    }

private:
    mutable std::once_flag reverse_maps_once_;
    mutable pml_pre::OpNameMap op_name_to_value_;
    mutable pml_pre::ResultNameMap result_name_to_code_;
    mutable std::once_flag time_order_once_;
    mutable bool time_ordered_ = false;

    ScanContext scan_context(int tz_offset_seconds) const;
    void visit_open_log(const std::vector<int64_t>& indices, const std::vector<std::string>& select_fields,
                        int tz_offset_seconds, BatchSink& sink) const;
    void narrow_range(const std::vector<TreeRule>& rules, const std::vector<TreeNode>& nodes, int root_idx,
                      int64_t& lo, int64_t& hi) const;

    std::optional<RecoveryReport> recovery_;

    // The table-building and log-reading state, in construction order.
    std::unique_ptr<PmlReader> reader_;
    Lut op_lut_;
    Lut sub_op_lut_;
    Lut err_lut_;
    Lut cat_lut_;

    // Held shared by every call that runs without the interpreter lock (the
    // filter scan), exclusively by close().
    mutable std::shared_mutex close_guard_;

    // The timestamp of the event record at off, or nothing when its header
    // does not lie inside the file. Only with an open log.
    std::optional<uint64_t> timestamp_at(int64_t off) const;

    template <bool Strict>
    int64_t bisect_timestamp(int64_t lo, int64_t hi, uint64_t threshold) const;
};

// Process values as filters compare them: unsigned members zero-extended,
// flags as 0 or 1, the logon id reinterpreted as signed; 0 or "" for ids
// that are not process fields.
int64_t get_proc_int(const PmlProcessInfo& p, int fid);
std::string get_proc_str(const PmlProcessInfo& p, int fid);

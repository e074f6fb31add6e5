// The reader facade: one open log, its lookup tables, and the reads defined
// on it (system details, batch reads, filters).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pml_reader.h"
#include "pml_types.h"

// Value of one output field: text, integer, boolean, or stack addresses.
using OutputValue = std::variant<std::string, int64_t, bool, std::vector<uint64_t>>;
using EventOutput = std::vector<std::pair<std::string, OutputValue>>;

class QuarvexReader {
public:
    explicit QuarvexReader(const std::string& file_path);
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

    uint64_t get_event_timestamp(int64_t index) const;
    int64_t bisect_ge_timestamp(int64_t lo, int64_t hi, uint64_t threshold) const;
    int64_t bisect_gt_timestamp(int64_t lo, int64_t hi, uint64_t threshold) const;

    std::vector<EventOutput> read_events_batch(const std::vector<int64_t>& indices,
                                               const std::vector<std::string>& select_fields,
                                               int tz_offset_seconds) const;

private:
    // The table-building and log-reading state, in construction order.
    bool reverse_maps_built_ = false;
    mutable std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> op_name_to_value_;
    mutable std::unordered_map<std::string, uint32_t> result_name_to_code_;
    std::unique_ptr<PmlReader> reader_;
    Lut op_lut_;
    Lut sub_op_lut_;
    Lut err_lut_;
    Lut cat_lut_;

    // Held shared by every call that runs without the interpreter lock (the
    // filter scan), exclusively by close().
    mutable std::shared_mutex close_guard_;

    template <bool Strict>
    int64_t bisect_timestamp(int64_t lo, int64_t hi, uint64_t threshold) const;
};

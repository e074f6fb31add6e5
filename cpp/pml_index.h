// A capture index: the values that filters and counts ask for most, one
// fixed-width column per event, with the texts (paths, operation names) and
// the few distinct header values (processes, operations, results) kept once
// each in dictionaries that the columns point into by number.
//
// Built once per capture and written to a file of its own; later opens map
// that file and answer filter trees and counts from the columns: a text rule
// is asked once per distinct dictionary value (with the very rule code the
// scan uses), then one pass over the rows combines the answers. A file that
// is not exactly what the builder wrote (truncated, flipped bits, another
// version, numbers pointing outside it) is refused when opened, so nothing
// is ever read outside the mapping; a file made for another state of the
// capture is told apart by the capture's identity stored in it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pml_arrow_c.h"
#include "pml_filter_core.h"
#include "pml_scan.h"
#include "quarvex_reader.h"

namespace pml_index {

// Bumped whenever the layout or the meaning of a stored value changes.
constexpr uint32_t FORMAT_VERSION = 1;

// The code of every column on a row whose event header lies outside the
// capture: the scan never selects such an event and counts leave it out.
constexpr uint32_t NO_CODE = 0xFFFFFFFFu;

// What the index was built from. size and mtime_ns come from the file
// system; content_hash from the capture's header, event offsets and process
// table (capture_content_hash).
struct CaptureIdentity {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t content_hash = 0;
    bool operator==(const CaptureIdentity&) const = default;
};

// The content hash of an open capture; 0 for a closed one.
uint64_t capture_content_hash(const QuarvexReader& reader);

// A 64-bit hash of bytes, a word at a time (checksums of the index's own
// sections; not for anything adversarial).
uint64_t hash_bytes(const void* data, size_t size, uint64_t seed = 0);

// Builds the index of reader's capture and writes it to out_path (through a
// temporary file in the same folder, renamed over it at the end, so a reader
// of out_path sees the old file or the whole new one). progress, when given,
// is raised to the number of events handled so far. Returns the index file's
// size in bytes. Throws std::runtime_error on an I/O failure (the temporary
// file is removed) and pml_cancel::Cancelled when stopped.
uint64_t build_index(const QuarvexReader& reader, const std::string& out_path, const CaptureIdentity& identity,
                     int num_threads = 0, std::atomic<int64_t>* progress = nullptr);

// Why an index file was refused.
class DamagedIndex : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One opened index file, read-only and mapped.
class CaptureIndex {
public:
    // Maps and checks the file whole (header, section bounds, checksums,
    // every code against its dictionary). DamagedIndex when anything is off;
    // std::runtime_error when the file cannot be opened at all.
    explicit CaptureIndex(const std::string& path);
    ~CaptureIndex();
    CaptureIndex(const CaptureIndex&) = delete;
    CaptureIndex& operator=(const CaptureIndex&) = delete;

    const CaptureIdentity& identity() const { return identity_; }
    int64_t event_count() const { return event_count_; }
    // Rows of events whose header lies outside the capture (NO_CODE rows).
    int64_t damaged_rows() const { return damaged_rows_; }
    uint64_t file_size() const { return size_; }
    // True once the file lost bytes under the mapping (then whatever was
    // read from the lost part was zeros): callers refuse such a result.
    bool changed() const;

    // Per event.
    const uint32_t* tid() const { return tid_; }
    const uint64_t* timestamp() const { return timestamp_; }
    const uint64_t* duration() const { return duration_; }
    const uint32_t* proc_code() const { return proc_code_; }
    const uint32_t* op_code() const { return op_code_; }
    const uint32_t* result_code() const { return result_code_; }
    const uint32_t* path_code() const { return path_code_; }

    // Dictionaries.
    struct OpEntry {
        uint32_t event_class;
        uint32_t operation;
        int32_t variant;  // sub-operation (file system), TCP flag (network), else -1
        uint32_t reserved;
    };
    size_t proc_count() const { return proc_count_; }
    uint32_t proc_index(size_t k) const { return proc_dict_[k]; }
    size_t op_count() const { return op_count_; }
    const OpEntry& op(size_t k) const { return op_dict_[k]; }
    std::string_view op_name(size_t k) const { return text(op_name_offsets_, op_name_bytes_, k); }
    size_t result_count() const { return result_count_; }
    uint32_t result(size_t k) const { return result_dict_[k]; }
    size_t path_count() const { return path_count_; }
    std::string_view path(size_t k) const { return text(path_offsets_, path_bytes_, k); }
    // The text dictionaries as stored: count + 1 offsets into the bytes.
    const uint64_t* op_name_offsets() const { return op_name_offsets_; }
    const char* op_name_bytes() const { return op_name_bytes_; }
    const uint64_t* path_offsets() const { return path_offsets_; }
    const char* path_bytes() const { return path_bytes_; }

private:
    static std::string_view text(const uint64_t* offsets, const char* bytes, size_t k) {
        return {bytes + offsets[k], static_cast<size_t>(offsets[k + 1] - offsets[k])};
    }
    void check();

    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    int guard_slot_ = -1;
    CaptureIdentity identity_;
    int64_t event_count_ = 0;
    int64_t damaged_rows_ = 0;

    const uint32_t* tid_ = nullptr;
    const uint64_t* timestamp_ = nullptr;
    const uint64_t* duration_ = nullptr;
    const uint32_t* proc_code_ = nullptr;
    const uint32_t* op_code_ = nullptr;
    const uint32_t* result_code_ = nullptr;
    const uint32_t* path_code_ = nullptr;
    const uint32_t* proc_dict_ = nullptr;
    size_t proc_count_ = 0;
    const OpEntry* op_dict_ = nullptr;
    size_t op_count_ = 0;
    const uint64_t* op_name_offsets_ = nullptr;
    const char* op_name_bytes_ = nullptr;
    const uint32_t* result_dict_ = nullptr;
    size_t result_count_ = 0;
    const uint64_t* path_offsets_ = nullptr;
    const char* path_bytes_ = nullptr;
    size_t path_count_ = 0;
};

// The ascending indices of the events the tree accepts, exactly as
// reader.filter_events gives them, answered from the index; nothing when a
// leaf asks for a value the index does not hold (a detail rule), for no tree
// (every event), or when the index file lost bytes under its mapping, and
// the caller scans instead. Throws the compiler's errors for a bad tree, and
// std::invalid_argument when the index is not of this capture (another
// event count).
// With match_count, only how many match is found out: it is set and the
// list stays empty.
std::optional<std::vector<int64_t>> filter_events(const QuarvexReader& reader, const CaptureIndex& index,
                                                  const RawFilterNode* tree, int tz_offset_seconds,
                                                  int num_threads = 0, int64_t* match_count = nullptr);

// count_events (pml_summary.h) answered from the index: the same rows, or
// nothing when a field is not one the index keys (the caller counts with
// the scan, which also reports the errors of bad fields and indices).
std::optional<std::vector<EventOutput>> count_events(const QuarvexReader& reader, const CaptureIndex& index,
                                                     const std::vector<std::string>& fields,
                                                     EventSelection selection, int tz_offset_seconds,
                                                     int num_threads = 0);

// The index's columns as an Arrow stream of record batches of at most
// chunk_size rows, every event in order, nothing copied that the file holds:
//   event_index     int64
//   process_index   uint32
//   tid             uint32
//   filetime        uint64 (100 ns ticks since 1601, as the capture stores them)
//   duration_ticks  uint64 (100 ns ticks)
//   event_class, operation, result, path
//                   dictionary<int32, large_utf8> of the names the reader shows
//                   (path: the filter's form, endpoints by number)
// An event whose header lies outside the capture is null in every column but
// event_index. The stream keeps the index mapped until it and every batch
// it gave are released. Result names are taken from reader now.
void export_arrow_stream(const QuarvexReader& reader, std::shared_ptr<const CaptureIndex> index,
                         int64_t chunk_size, ArrowArrayStream* out);

}  // namespace pml_index

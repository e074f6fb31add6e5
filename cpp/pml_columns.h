// The columnar read: chosen fields of a selection of events as typed columns
// (for Arrow consumers) or rendered straight into export text (CSV, JSON
// lines, the capturing tool's CSV layout), a chunk at a time, each chunk split
// across worker threads. Values are those of the batch read, typed: times and
// durations as nanosecond integers, numbers as integers, flags as booleans.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pml_arrow_c.h"
#include "pml_preprocess.h"
#include "quarvex_reader.h"

namespace pml_cols {

enum class ColumnType { Int64, Bool, Utf8, TimestampNs, DurationNs, ListU64, ListUtf8 };

// Columns that exist only on the output side, numbered beyond the field
// vocabulary.
using pml_pre::FID_DETAIL_TEXT;         // a field of the filters and the batch read as well
constexpr int FID_TIME_OF_DAY = 1002;  // "h:mm:ss.fffffff AM" in the reader's zone
constexpr int FID_STACK = 1003;        // the frames as "module+0xoffset" texts
constexpr int FID_SEQUENCE = 1004;     // the event index, as the capturing tool's "Sequence" column

// How clock times are written: the time of day, and in the capturing tool's
// CSV layout also its date and time and its duration. The tool writes them
// as the Windows locale says: a 12- or 24-hour clock, "." or "," before the
// fraction of a second.
struct ClockStyle {
    bool hour24 = false;  // "16:28:26.4129246" rather than "4:28:26.4129246 PM"
    char decimal = '.';
};

// Between the frames of a stack in the CSV exports (Windows file names
// cannot hold '|', so it never appears inside a frame's text).
constexpr std::string_view STACK_SEPARATOR = " | ";

struct ColumnSpec {
    std::string name;
    int field_id;
    ColumnType type;
};

// "event_index" first, then each chosen field once, in the order given
// (aliases become their canonical names). Throws std::invalid_argument
// "Unknown field: '<name>'".
std::vector<ColumnSpec> column_specs(const std::vector<std::string>& fields);

// One column of a batch, in Arrow's buffer layout.
struct ColumnData {
    ColumnType type = ColumnType::Int64;
    int64_t length = 0;
    int64_t null_count = 0;
    std::vector<uint8_t> validity;  // one bit per row, 1 = present
    std::vector<int64_t> values;    // Int64, TimestampNs, DurationNs
    std::vector<uint8_t> bits;      // Bool values, one bit per row
    std::vector<int32_t> offsets;   // Utf8, ListU64 and ListUtf8: length + 1 entries
    std::string chars;              // Utf8, ListUtf8 (the items' bytes)
    std::vector<int32_t> item_offsets;  // ListUtf8: one more than the items
    std::vector<uint64_t> items;    // ListU64
};

struct ColumnBatch {
    int64_t length = 0;
    int64_t damaged = 0;  // rows whose event record is unusable
    std::vector<ColumnData> columns;
};

enum class TextFormat { Csv, Jsonl, ProcmonCsv };

// A worker's export text: a growable buffer whose appends compile inline
// (a std::string's push_back and append are calls), and whose growth
// leaves the new room uninitialised instead of zero-filled.
class TextPart {
public:
    TextPart() = default;
    TextPart(TextPart&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)), cap_(std::exchange(other.cap_, 0)) {}
    TextPart& operator=(TextPart&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        cap_ = std::exchange(other.cap_, 0);
        return *this;
    }

    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_.get(), size_}; }
    void clear() { size_ = 0; }
    void push_back(char c) {
        if (size_ == cap_) grow(1);
        data_[size_++] = c;
    }
    void append(const char* p, size_t n) {
        if (cap_ - size_ < n) grow(n);
        if (n != 0) std::memcpy(data_.get() + size_, p, n);
        size_ += n;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }

private:
    void grow(size_t more);

    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t cap_ = 0;
};

// The events to read: indices in the order given, or every event.
struct Selection {
    std::shared_ptr<const std::vector<int64_t>> indices;  // null: [0, count)
    int64_t count = 0;

    int64_t size() const { return indices ? static_cast<int64_t>(indices->size()) : count; }
    int64_t at(int64_t row) const { return indices ? (*indices)[static_cast<size_t>(row)] : row; }
};

// What a read learned of its columns' sizes, to size the next batch's
// buffers: per column, bytes (texts) or items (lists) per row. Any thread
// may read or update it; a stale value only costs a regrowth.
class SizeHints {
public:
    explicit SizeHints(size_t columns) : per_row_(std::make_unique<std::atomic<size_t>[]>(columns)), n_(columns) {}
    size_t get(size_t c) const { return c < n_ ? per_row_[c].load(std::memory_order_relaxed) : 0; }
    void set(size_t c, size_t v) {
        if (c < n_) per_row_[c].store(v, std::memory_order_relaxed);
    }

private:
    std::unique_ptr<std::atomic<size_t>[]> per_row_;
    size_t n_;
};

// A columnar read over one reader; rows are positions in the selection.
// Every read keeps the log open for its duration (close() waits) and throws
// std::invalid_argument "I/O operation on a closed log" once it is closed.
// The workers poll the calling thread's cancellation flag
// (pml_cancel::current()) and stop with pml_cancel::Cancelled.
class ColumnReader {
public:
    // Throws std::out_of_range (the batch read's text) for an index outside
    // the log.
    ColumnReader(const QuarvexReader& reader, std::vector<ColumnSpec> specs, Selection selection,
                 int tz_offset_seconds, int num_threads);

    const std::vector<ColumnSpec>& specs() const { return specs_; }
    int64_t size() const { return selection_.size(); }

    // Rows [begin, end) as one batch per worker (more when a text column
    // would outgrow Arrow's 32-bit offsets), in row order.
    std::vector<ColumnBatch> read_batches(int64_t begin, int64_t end) const;

    // Rows [begin, end) rendered as lines of text into parts (one per
    // worker, in row order; the caller concatenates them and may keep them
    // for the next call so their memory is reused); damaged counts the rows
    // whose record is unusable. A part stops growing once it holds
    // max_part_bytes (rows of huge stacks or details, even crafted ones,
    // cannot make a chunk's text unbounded): the rows rendered are then
    // [begin, returned end), at least one, and the caller goes on from there.
    int64_t read_text(TextFormat format, int64_t begin, int64_t end, std::vector<TextPart>& parts,
                      int64_t& damaged) const;
    // What a text part may hold before it stops taking rows.
    static constexpr size_t DEFAULT_MAX_PART_BYTES = size_t{64} << 20;
    void set_max_part_bytes(size_t bytes) { max_part_bytes_ = std::max<size_t>(bytes, 1); }
    // Before the first read: how every read of this reader writes its clock times.
    void set_clock_style(ClockStyle style) { clock_style_ = style; }
    // The first line of a CSV export (empty for JSON lines).
    std::string text_header(TextFormat format) const;

private:
    template <class Work>
    void run_workers(int64_t begin, int64_t end, size_t& parts, Work&& work) const;

    const QuarvexReader& reader_;
    std::vector<ColumnSpec> specs_;
    Selection selection_;
    int tz_offset_seconds_;
    int num_threads_;
    size_t max_part_bytes_ = DEFAULT_MAX_PART_BYTES;
    ClockStyle clock_style_;
    mutable SizeHints size_hints_;
};

// Texts as they leave the system: valid UTF-8 always. Bytes that are not a
// UTF-8 sequence read as the Latin-1 character of the same value, and a
// UTF-16 surrogate kept in its three-byte form as U+FFFD.
void append_utf8(std::string& out, std::string_view text);
// "h:mm:ss.fffffff AM" of a FILETIME, shifted by tz_offset_seconds (or
// "HH:mm:ss.fffffff" on a 24-hour clock, with the style's decimal mark).
std::string time_of_day(uint64_t filetime, int tz_offset_seconds, ClockStyle style = {});
// "M/D/YYYY h:mm:ss.fffffff AM": the capturing tool's date and time, same style.
std::string date_and_time(uint64_t filetime, int tz_offset_seconds, ClockStyle style = {});

// One Arrow schema node that owns its texts and children (released with
// it); for any stream built here, not only the columns'.
void fill_schema(ArrowSchema* out, std::string format, std::string name, int64_t flags,
                 std::vector<std::unique_ptr<ArrowSchema>> children = {});

// Arrow hand-off. The schema is a struct of the columns; each batch a struct
// array. Both fill *out and pass ownership to the consumer (its release).
void export_schema(const std::vector<ColumnSpec>& specs, ArrowSchema* out);
void export_batch(ColumnBatch&& batch, const std::vector<ColumnSpec>& specs, ArrowArray* out);

}  // namespace pml_cols

/*
 * Wraps one PmlReader over a mapped capture, together with four lookup tables built at
 * construction, and answers header-level questions about it: process, host-name and port tables,
 * event timestamps and system details. A null reader_ marks a closed log; the accessors here then
 * return an empty table, zero or an empty map, while timestamp_at needs an open log. close() takes
 * close_guard_ exclusively, so it waits for any scan holding the guard shared. Timestamp bisection
 * reads the FILETIME field straight from each event header and relies on the events being in time
 * order.
 */
#include "quarvex_reader.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "pml_consts.h"

// reader_ is declared before the tables, so it starts out null and is opened only in the body,
// after all four tables exist.
QuarvexReader::QuarvexReader(const std::string& file_path)
    : op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()) {
    reader_ = std::make_unique<PmlReader>(file_path);
}

// recovery_ is declared first, so the empty report exists before the body hands it to the
// recovering PmlReader to fill in.
QuarvexReader::QuarvexReader(const std::string& file_path, Recover)
    : recovery_(RecoveryReport{}),
      op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()) {
    reader_ = std::make_unique<PmlReader>(file_path, *recovery_);
}

void QuarvexReader::close() {
    // The exclusive lock waits until every shared holder of close_guard_ (filter_events,
    // with_open_log) has let go. A second close finds reader_ null and returns.
    std::unique_lock lock(close_guard_);
    if (!reader_) return;
    reader_->close();
    reader_.reset();
}

void QuarvexReader::check_unchanged() const {
    // Only a mapping that reports having shrunk is refused; a closed log, no mapping or a grown
    // file pass.
    if (!reader_ || reader_->mapping() == nullptr || !reader_->mapping()->shrunk()) return;
    const MmapFile& m = *reader_->mapping();
    // A negative size_now() means the current size could not be learned, and the message says so
    // instead of printing a number.
    const int64_t now = m.size_now();
    throw CaptureChanged("the capture changed while it was read: " +
                             (now >= 0 ? std::to_string(now) : std::string("an unknown number of")) +
                             " bytes now, " + std::to_string(m.size()) + " when opened");
}

const ProcessTable& QuarvexReader::process_table() const {
    // Function-local static, so a closed log still yields a reference that outlives the call.
    static const ProcessTable empty;
    return reader_ ? reader_->process_table() : empty;
}

const HostnameTable& QuarvexReader::hostnames() const {
    static const HostnameTable empty;
    return reader_ ? reader_->hostnames() : empty;
}

const PortTable& QuarvexReader::ports() const {
    static const PortTable empty;
    return reader_ ? reader_->ports() : empty;
}

std::optional<uint64_t> QuarvexReader::timestamp_at(int64_t off) const {
    // Offsets whose header would run past the mapping give nothing; otherwise the timestamp is the
    // 8-byte FILETIME field of that header.
    if (!event_header_fits(reader_->mmap_size(), off)) return std::nullopt;
    return read_header_field(reader_->mmap_data() + off, EVT_DATE_FILETIME, 8);
}

uint64_t QuarvexReader::get_event_timestamp(int64_t index) const {
    // A result of 0 covers a closed log, an index outside [0, event count) and a header outside
    // the file, so it cannot be told from a real zero time.
    if (!reader_ || index < 0 || index >= static_cast<int64_t>(reader_->event_offsets().size())) return 0;
    return timestamp_at(reader_->event_offsets()[static_cast<size_t>(index)]).value_or(0);
}

// Strict = false: first index whose timestamp is >= threshold;
// Strict = true: first index whose timestamp is > threshold. Events with an
// unusable header count as lying before the threshold.
template <bool Strict>
int64_t QuarvexReader::bisect_timestamp(int64_t lo, int64_t hi, uint64_t threshold) const {
    // An empty or inverted range returns lo without reading any header.
    if (!reader_ || lo >= hi) return lo;
    const int64_t* offsets = reader_->event_offsets_data();
    while (lo < hi) {
        // Example: timestamps 5, 7, 7, 9 over [0, 4) with threshold 7 give 1 for the non-strict
        // search and 3 for the strict one.
        const int64_t mid = lo + (hi - lo) / 2;
        const std::optional<uint64_t> ts = timestamp_at(offsets[mid]);
        const bool before = !ts || (Strict ? *ts <= threshold : *ts < threshold);
        if (before) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

int64_t QuarvexReader::bisect_ge_timestamp(int64_t lo, int64_t hi, uint64_t threshold) const {
    return bisect_timestamp<false>(lo, hi, threshold);
}

int64_t QuarvexReader::bisect_gt_timestamp(int64_t lo, int64_t hi, uint64_t threshold) const {
    return bisect_timestamp<true>(lo, hi, threshold);
}

// ---------------------------------------------------------------------------
// System details
// ---------------------------------------------------------------------------

namespace {

struct WindowsName {
    uint32_t major;
    uint32_t minor;
    const char* name;
};

constexpr WindowsName WINDOWS_NAMES[] = {
    {6, 0, "Windows Vista"},
    {6, 1, "Windows 7"},
    {6, 2, "Windows 8"},
    {6, 3, "Windows 8.1"},
};

// Major and minor 10.0 covers both Windows 10 and 11, so the build number decides: 22000 and above
// is Windows 11. Versions missing from the table print as numbers, e.g. 5.1 gives "Windows 5.1".
std::string windows_base_name(const PmlHeader& h) {
    if (h.windows_major_number == 10 && h.windows_minor_number == 0)
        return h.windows_build_number > 21999 ? "Windows 11" : "Windows 10";
    for (const auto& row : WINDOWS_NAMES) {
        if (row.major == h.windows_major_number && row.minor == h.windows_minor_number) return row.name;
    }
    return "Windows " + std::to_string(h.windows_major_number) + "." +
           std::to_string(h.windows_minor_number);
}

std::string operating_system_text(const PmlHeader& h) {
    std::string text = windows_base_name(h);
    if (!h.service_pack_name.empty()) text += ", " + h.service_pack_name;
    text += " (build " + std::to_string(h.windows_build_number) + "." +
            std::to_string(h.windows_build_number_after_decimal) + ")";
    return text;
}

std::string memory_text(uint64_t bytes) {
    // 1073741824 is 2^30 bytes. The value is cut, not rounded, to two decimals and then printed
    // with two significant digits, e.g. 8589934592 bytes gives "8 GB".
    double gb = static_cast<double>(bytes) / 1073741824.0;
    gb = static_cast<double>(static_cast<uint64_t>(gb * 100)) / 100;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2g GB", gb);
    return buf;
}

}  // namespace

std::unordered_map<std::string, std::string> QuarvexReader::system_details() const {
    if (!reader_) return {};
    const PmlHeader& h = reader_->header();
    return {
        {"Computer Name", h.computer_name},
        {"Operating System", operating_system_text(h)},
        {"System Root", h.system_root},
        {"Logical Processors", std::to_string(h.number_of_logical_processors)},
        {"Memory (RAM)", memory_text(h.ram_memory_size)},
        {"System Type", h.is_64bit ? "64-bit" : "32-bit"},
    };
}

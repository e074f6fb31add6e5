#include "pml_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "pml_mapping.h"
#include "pml_utils.h"

// ---------------------------------------------------------------------------
// MmapFile
// ---------------------------------------------------------------------------

MmapFile::MmapFile(const std::string& path) {
    // The C library would open the name up to the first NUL: another file.
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument("file_path must not contain an embedded null byte");
    // Non-blocking, so that a FIFO (or a device that waits for a peer) is
    // refused below instead of holding the caller in open() forever.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("Cannot open file: " + path);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        release();
        throw std::runtime_error("Cannot stat file: " + path);
    }
    if (!S_ISREG(st.st_mode)) {
        release();
        const char* what = S_ISDIR(st.st_mode)    ? "a directory"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                           : S_ISCHR(st.st_mode)  ? "a character device"
                           : S_ISBLK(st.st_mode)  ? "a block device"
                                                  : "an unknown kind of file";
        throw std::runtime_error("Cannot open file: " + path + " (" + what + ", not a regular file)");
    }
    size_ = static_cast<int64_t>(st.st_size);
    if (size_ == 0) {
        release();
        throw std::runtime_error("File is empty: " + path);
    }
    void* p = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) {
        release();
        throw std::runtime_error("Cannot mmap file: " + path);
    }
    data_ = static_cast<const uint8_t*>(p);
    guard_slot_ = pml_mapping::guard(data_, static_cast<size_t>(size_));
}

MmapFile::~MmapFile() { release(); }

int64_t MmapFile::size_now() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool MmapFile::shrunk() const {
    if (pml_mapping::changed(guard_slot_)) return true;
    const int64_t now = size_now();
    return now >= 0 && now < size_;
}

void MmapFile::release() {
    pml_mapping::unguard(guard_slot_);
    guard_slot_ = -1;
    if (data_ != nullptr) {
        ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
        data_ = nullptr;
    }
    if (fd_ != -1) {
        ::close(fd_);
        fd_ = -1;
    }
}

// ---------------------------------------------------------------------------
// Text steps
// ---------------------------------------------------------------------------

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A region of the mapped file; reads that do not fit inside it yield 0.
struct Region {
    const uint8_t* base;
    int64_t size;

    bool fits(int64_t pos, int64_t n) const { return pos >= 0 && n <= size && pos <= size - n; }
    uint32_t u32(int64_t pos) const { return fits(pos, 4) ? rd_u32(base + pos) : 0; }
    uint64_t u64(int64_t pos) const { return fits(pos, 8) ? rd_u64(base + pos) : 0; }
    uint64_t ptr(int64_t pos, int p) const { return p == 8 ? u64(pos) : u32(pos); }
};

constexpr uint32_t MAX_PROCESSES = 1000000;

// Texts of the process and module records are copies of strings-table
// entries, and damaged records can name the same long entry again and again
// (records may even overlap): the copies stop, and further texts read as
// empty, once they would exceed a few times the file's size plus a margin
// larger than any real capture's process table needs.
constexpr uint64_t TEXT_BUDGET_FIXED = uint64_t{256} << 20;
constexpr uint64_t TEXT_BUDGET_PER_FILE_BYTE = 4;

class TextBudget {
public:
    explicit TextBudget(int64_t file_size)
        : left_(TEXT_BUDGET_FIXED + TEXT_BUDGET_PER_FILE_BYTE * static_cast<uint64_t>(std::max<int64_t>(file_size, 0))) {}

    // strings[idx] (empty for an index outside the table), or empty once the
    // budget is spent.
    std::string take(const std::vector<std::string>& strings, uint32_t idx) {
        if (idx >= strings.size()) return {};
        const std::string& text = strings[idx];
        if (text.size() > left_) {
            left_ = 0;
            return {};
        }
        left_ -= text.size();
        return text;
    }

private:
    uint64_t left_;
};
constexpr uint32_t MAX_MODULES = 100000;
constexpr uint32_t MAX_HOST_OR_PORT_ENTRIES = 1000000;

}  // namespace

std::string safe_string(const std::vector<std::string>& strings, uint32_t idx) {
    return idx < strings.size() ? strings[idx] : std::string();
}

std::string rstrip(const std::string& s) {
    size_t end = s.size();
    while (end > 0 && is_blank(s[end - 1])) --end;
    return s.substr(0, end);
}

std::string strip(const std::string& s) {
    size_t begin = 0;
    while (begin < s.size() && is_blank(s[begin])) ++begin;
    return rstrip(s.substr(begin));
}

// ---------------------------------------------------------------------------
// PmlReader
// ---------------------------------------------------------------------------

PmlReader::PmlReader(const std::string& file_path) {
    mmap_ = std::make_unique<MmapFile>(file_path);
    parse_header();
    parse_event_offsets();
    std::vector<std::string> strings;
    parse_strings_table(strings);
    parse_process_table(strings);
    parse_hostnames_and_ports();
}

void PmlReader::close() {
    mmap_.reset();
    event_offsets_ = {};
    processes_ = {};
    hostnames_ = {};
    ports_ = {};
}

const PmlProcessInfo* PmlReader::get_process(uint32_t process_index) const {
    auto it = processes_.find(process_index);
    return it == processes_.end() ? nullptr : &it->second;
}

void PmlReader::parse_header() {
    const uint8_t* d = mmap_->data();
    if (mmap_->size() < PmlHeader::SIZE)
        throw std::runtime_error("File too small to contain a valid PML header.");
    if (rd_u32(d) != 0x5F4C4D50)
        throw std::runtime_error("Not a Process Monitor backing file (signature missing).");
    PmlHeader& h = header_;
    h.version = rd_u32(d + 4);
    if (h.version != 9)
        throw std::runtime_error("PML version " + std::to_string(h.version) +
                                 " is not supported (only v9).");
    h.is_64bit = rd_u32(d + 8) != 0;
    h.computer_name = read_utf16le_fixed(d + 12, 32);
    h.system_root = read_utf16le_fixed(d + 44, 520);
    h.number_of_events = rd_u32(d + 564);
    h.events_offset = rd_u64(d + 576);
    h.events_offsets_array_offset = rd_u64(d + 584);
    h.process_table_offset = rd_u64(d + 592);
    h.strings_table_offset = rd_u64(d + 600);
    h.icon_table_offset = rd_u64(d + 608);
    h.windows_major_number = rd_u32(d + 628);
    h.windows_minor_number = rd_u32(d + 632);
    h.windows_build_number = rd_u32(d + 636);
    h.windows_build_number_after_decimal = rd_u32(d + 640);
    h.service_pack_name = read_utf16le_fixed(d + 644, 50);
    h.number_of_logical_processors = rd_u32(d + 908);
    h.ram_memory_size = rd_u64(d + 912);
    h.header_size = rd_u64(d + 920);
    h.hosts_and_ports_tables_offset = rd_u64(d + 928);

    if (h.events_offset == 0 || h.events_offsets_array_offset == 0 || h.process_table_offset == 0 ||
        h.strings_table_offset == 0 || h.icon_table_offset == 0)
        throw std::runtime_error("PML was not closed cleanly during capture and is corrupt.");
    if (h.hosts_and_ports_tables_offset == 0 || h.header_size != static_cast<uint64_t>(PmlHeader::SIZE))
        throw std::runtime_error("PML is corrupt and cannot be opened.");
}

void PmlReader::parse_event_offsets() {
    const uint64_t n = header_.number_of_events;
    const uint64_t start = header_.events_offsets_array_offset;
    const uint64_t file_size = static_cast<uint64_t>(mmap_->size());
    // Written so that no sum can wrap: an offset beyond the file never passes.
    if (start > file_size || 5 * n > file_size - start)
        throw std::runtime_error("Event offsets array extends beyond file.");
    event_offsets_.resize(n);
    const uint8_t* p = mmap_->data() + start;
    for (uint64_t i = 0; i < n; ++i, p += 5) {
        event_offsets_[i] = static_cast<int64_t>(rd_u32(p)) + ((p[4] & 1) ? (int64_t{1} << 32) : 0);
    }
}

void PmlReader::parse_strings_table(std::vector<std::string>& strings) {
    const int64_t start = static_cast<int64_t>(header_.strings_table_offset);
    const int64_t end = static_cast<int64_t>(header_.icon_table_offset);
    if (start < 0 || end < 0 || end > mmap_->size() || end - start <= 4)
        throw std::runtime_error("Invalid strings table region.");
    const Region r{mmap_->data() + start, end - start};

    // A damaged count cannot demand more entries than positions fit in the
    // region; the entries beyond them would be empty anyway.
    const int64_t positions_that_fit = (r.size - 4) / 4;
    const int64_t n = std::min<int64_t>(r.u32(0), positions_that_fit);
    strings.assign(static_cast<size_t>(n), std::string());
    // Entries of a sound table do not share their bytes; damaged positions
    // that all name one long entry would copy it once per position. The
    // region's bytes, each read at most twice over, bound the decoding work
    // and the memory; entries past that read as empty.
    int64_t bytes_left = 2 * r.size;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t q = r.u32(4 + 4 * i);
        if (!r.fits(q, 4)) continue;
        const uint32_t len = r.u32(q);
        if (len == 0 || !r.fits(q + 4, len)) continue;
        if (len > bytes_left) continue;
        bytes_left -= len;
        strings[static_cast<size_t>(i)] = read_utf16le_bounded(r.base + q + 4, static_cast<int32_t>(len));
    }
}

namespace {

PmlProcessInfo read_single_process(const Region& r, int64_t q, const std::vector<std::string>& strings,
                                   TextBudget& budget) {
    PmlProcessInfo info;
    info.process_index = r.u32(q + 0);
    info.process_id = r.u32(q + 4);
    info.parent_process_id = r.u32(q + 8);
    info.parent_process_index = r.u32(q + 12);
    info.authentication_id = r.u64(q + 16);
    info.session_number = r.u32(q + 24);
    info.start_time = r.u64(q + 32);
    info.end_time = r.u64(q + 40);
    info.is_virtualized = r.u32(q + 48);
    info.is_64bit = r.u32(q + 52) != 0;
    auto text = [&](int64_t pos) { return budget.take(strings, r.u32(q + pos)); };
    info.integrity = rstrip(text(56));
    info.user = rstrip(text(60));
    info.process_name = rstrip(text(64));
    info.image_path = rstrip(text(68));
    info.command_line = strip(text(72));
    info.company = rstrip(text(76));
    info.version = rstrip(text(80));
    info.description = rstrip(text(84));
    return info;
}

PmlModuleInfo read_single_module(const Region& r, int64_t m, int p, const std::vector<std::string>& strings,
                                 TextBudget& budget) {
    PmlModuleInfo mod;
    mod.base_address = r.ptr(m + p, p);
    mod.size = r.u32(m + 2 * p);
    mod.path = budget.take(strings, r.u32(m + 2 * p + 4));
    mod.version = budget.take(strings, r.u32(m + 2 * p + 8));
    mod.company = budget.take(strings, r.u32(m + 2 * p + 12));
    mod.description = budget.take(strings, r.u32(m + 2 * p + 16));
    mod.timestamp = r.u32(m + 2 * p + 20);
    return mod;
}

// module_slots: how many module records the rest of the table may still
// yield. Records of a sound table never overlap, so all processes together
// have at most as many modules as records fit in the region; damaged records
// that share or overlap their module lists cannot multiply them.
void read_modules(const Region& r, int64_t q, int p, const std::vector<std::string>& strings,
                  PmlProcessInfo& info, int64_t& module_slots, TextBudget& budget) {
    const int64_t m = q + 96 + p;
    if (!r.fits(m, 4)) return;
    const uint32_t count = r.u32(m);
    if (count > MAX_MODULES) return;
    // Only records that start inside the region (a cut last record keeps
    // its earlier fields); decided before anything is reserved.
    const int64_t stride = 2 * p + 48;
    const int64_t first = m + 4;
    const int64_t starting_inside = first < r.size ? (r.size - first + stride - 1) / stride : 0;
    const int64_t n = std::min({static_cast<int64_t>(count), starting_inside, module_slots});
    module_slots -= n;
    info.modules.reserve(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) {
        info.modules.push_back(read_single_module(r, first + stride * k, p, strings, budget));
    }
}

}  // namespace

void PmlReader::parse_process_table(const std::vector<std::string>& strings) {
    const int64_t start = static_cast<int64_t>(header_.process_table_offset);
    const int64_t end = static_cast<int64_t>(header_.strings_table_offset);
    if (start < 0 || end < 0 || end > mmap_->size() || end - start <= 4)
        throw std::runtime_error("Invalid process table region.");
    const Region r{mmap_->data() + start, end - start};
    const int p = pvoid_size();

    const uint32_t count = r.u32(0);
    if (count > MAX_PROCESSES) throw std::runtime_error("Corrupt PML: process count too large");
    int64_t module_slots = r.size / (2 * p + 48) + 1;
    TextBudget budget(mmap_->size());
    for (int64_t i = 0; i < count; ++i) {
        // A position that lies past the region is not a record: skip it
        // instead of decoding the table's own count field.
        const int64_t slot = 4 + 4 * static_cast<int64_t>(count) + 4 * i;
        if (!r.fits(slot, 4)) break;
        const int64_t q = r.u32(slot);
        if (q >= r.size) continue;
        PmlProcessInfo info = read_single_process(r, q, strings, budget);
        read_modules(r, q, p, strings, info, module_slots, budget);
        const uint32_t key = info.process_index;
        processes_.insert_or_assign(key, std::move(info));
    }
}

void PmlReader::parse_hostnames_and_ports() {
    const int64_t start = static_cast<int64_t>(header_.hosts_and_ports_tables_offset);
    if (start < 0 || start > mmap_->size()) return;
    const Region r{mmap_->data() + start, mmap_->size() - start};
    if (r.size <= 4) return;

    const uint32_t host_count = r.u32(0);
    if (host_count > MAX_HOST_OR_PORT_ENTRIES) return;
    int64_t pos = 4;
    for (uint32_t i = 0; i < host_count; ++i) {
        if (pos + 16 > r.size) break;
        std::string key(reinterpret_cast<const char*>(r.base + pos), 16);
        if (pos + 20 > r.size) {
            pos += 16;
            break;
        }
        const uint32_t len = r.u32(pos + 16);
        if (pos + 20 + len > r.size) {
            pos += 20;
            break;
        }
        hostnames_.insert_or_assign(std::move(key),
                                    read_utf16le_bounded(r.base + pos + 20, static_cast<int32_t>(len)));
        pos += 20 + len;
    }

    if (pos + 4 > r.size) return;
    const uint32_t port_count = r.u32(pos);
    if (port_count == 0 || port_count > MAX_HOST_OR_PORT_ENTRIES) return;
    pos += 4;
    for (uint32_t i = 0; i < port_count; ++i) {
        if (pos + 8 > r.size) break;
        const uint32_t port = rd_u16(r.base + pos);
        const bool is_tcp = rd_u16(r.base + pos + 2) != 0;
        const uint32_t len = r.u32(pos + 4);
        if (pos + 8 + len > r.size) break;
        ports_.insert_or_assign(port * 2 + (is_tcp ? 1u : 0u),
                                read_utf16le_bounded(r.base + pos + 8, static_cast<int32_t>(len)));
        pos += 8 + len;
    }
}

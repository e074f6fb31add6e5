// The mapped log file and its parser: header, event offsets, strings,
// process, host and port tables.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pml_types.h"

struct RecoveryReport;

// The file lost bytes while it was mapped (see MmapFile::shrunk).
class CaptureChanged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MmapFile {
public:
    explicit MmapFile(const std::string& path);
    ~MmapFile();
    MmapFile(const MmapFile&) = delete;
    MmapFile& operator=(const MmapFile&) = delete;

    const uint8_t* data() const { return data_; }
    int64_t size() const { return size_; }
    // True when the file has lost bytes since it was mapped: a read of a
    // page past its new end was caught (pml_mapping.h), or the file is now
    // shorter than the mapping.
    bool shrunk() const;
    // The file's size now, or -1 when it cannot be found out.
    int64_t size_now() const;

private:
    void release();

    const uint8_t* data_ = nullptr;
    int64_t size_ = 0;
    int fd_ = -1;
    int guard_slot_ = -1;
};

class PmlReader {
public:
    explicit PmlReader(const std::string& file_path);
    // Recovery mode (pml_recover.cpp): opens what an ordinary open refuses
    // for a missing or damaged offsets array or table, and says what it found.
    PmlReader(const std::string& file_path, RecoveryReport& report);
    PmlReader(const PmlReader&) = delete;
    PmlReader& operator=(const PmlReader&) = delete;

    void close();

    const PmlHeader& header() const { return header_; }
    uint32_t event_count() const { return header_.number_of_events; }
    bool is_64bit() const { return header_.is_64bit; }
    int pvoid_size() const { return header_.is_64bit ? 8 : 4; }
    const uint8_t* mmap_data() const { return mmap_ ? mmap_->data() : nullptr; }
    int64_t mmap_size() const { return mmap_ ? mmap_->size() : 0; }
    const MmapFile* mapping() const { return mmap_.get(); }
    const std::vector<int64_t>& event_offsets() const { return event_offsets_; }
    const int64_t* event_offsets_data() const { return event_offsets_.data(); }
    const ProcessTable& process_table() const { return processes_; }
    const PmlProcessInfo* get_process(uint32_t process_index) const;
    const HostnameTable& hostnames() const { return hostnames_; }
    const PortTable& ports() const { return ports_; }

private:
    void parse_header();
    void parse_event_offsets();
    void parse_strings_table(std::vector<std::string>& strings);
    void parse_process_table(const std::vector<std::string>& strings);
    void parse_hostnames_and_ports();

    std::unique_ptr<MmapFile> mmap_;
    PmlHeader header_;
    std::vector<int64_t> event_offsets_;
    ProcessTable processes_;
    HostnameTable hostnames_;
    PortTable ports_;
};

// Text steps of the process table decoder.
std::string safe_string(const std::vector<std::string>& strings, uint32_t idx);
std::string rstrip(const std::string& s);
std::string strip(const std::string& s);

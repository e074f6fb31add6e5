// Entry points of the detail decoders: one flat JSON object per event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pml_detail_common.h"

// The detail object of one event located in the mapped file; "{}" when the
// event has no usable details or its class has no decoder.
std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                                uint32_t event_class, uint16_t operation, uint32_t tid,
                                uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size,
                                int tz_offset_seconds);

// The same appended to out, as JSON or as the "Key: value, Key: value" text
// (empty without details): a read of many events reuses one buffer.
void render_detail(std::string& out, DetailStyle style, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                   uint32_t event_class, uint16_t operation, uint32_t tid, uint16_t stacktrace_depth,
                   uint32_t details_size, int pvoid_size, int tz_offset_seconds);

// render_detail's member of one key alone (the key in lower case), as it
// appears in the whole detail; nothing when the detail has no such member.
void render_detail_member(std::string& out, DetailStyle style, std::string_view key, const uint8_t* buf,
                          int64_t buf_len, int64_t event_offset, uint32_t event_class, uint16_t operation,
                          uint32_t tid, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size,
                          int tz_offset_seconds);

// When the member of that key is one number read from the event's bytes
// (a read's or write's offset or length), that number: the member's text is
// then render_detail_number's, a function of the number alone. False when
// it is not, or the event has no usable details.
bool detail_member_number(std::string_view key, const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                          uint32_t event_class, uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size,
                          int pvoid_size, int64_t& value);
void render_detail_number(std::string& out, DetailStyle style, std::string_view key, int64_t value);

// Each class's decoder, writing its members into jb.
void process_detail(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size, uint16_t operation,
                    uint32_t tid, int pvoid_size);
void registry_detail(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size, uint16_t operation,
                     const uint8_t* extra_data, int32_t extra_size, int32_t buf_avail);
void filesystem_detail(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size, uint16_t operation,
                       const uint8_t* extra_data, int32_t extra_size, int pvoid_size, int tz_offset_seconds);
void profiling_detail(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size);
void network_detail(JsonBuilder& jb, const uint8_t* detail_data, int32_t detail_size, uint16_t operation);

std::string extract_process_detail_json(const uint8_t* detail_data, int32_t detail_size,
                                        uint16_t operation, uint32_t tid, int pvoid_size);
std::string extract_registry_detail_json(const uint8_t* detail_data, int32_t detail_size,
                                         uint16_t operation, const uint8_t* extra_data,
                                         int32_t extra_size, int32_t buf_avail);
std::string extract_filesystem_detail_json(const uint8_t* detail_data, int32_t detail_size,
                                           uint16_t operation, const uint8_t* extra_data,
                                           int32_t extra_size, int pvoid_size, int tz_offset_seconds);
std::string extract_profiling_detail_json(const uint8_t* detail_data, int32_t detail_size);
std::string extract_network_detail_json(const uint8_t* detail_data, int32_t detail_size,
                                        uint16_t operation);

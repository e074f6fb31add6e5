// Derived values of one event, computed from its raw bytes: the path, the
// operation and result names the filter compares, and the refined category
// the batch output shows. None of them ever fails: short or damaged input
// yields the empty text (or the plain fallback named below).
#pragma once

#include <cstdint>
#include <string>

#include "pml_types.h"

// ===========================================================================
// Paths
// ===========================================================================

// Bytes between a registry detail block's path info word and the key path
// characters, by registry operation.
int registry_skip_bytes(uint16_t operation);

// "a.b.c.d" of 4 raw bytes, first byte first.
std::string format_ipv4(const uint8_t* raw);
// Eight groups of four lower-case hex digits of 16 raw bytes, unshortened.
std::string format_ipv6(const uint8_t* raw);

// "src:port -> dst:port" of a network detail block with numeric addresses
// and ports; "" when the block is shorter than its 44-byte head.
std::string extract_network_path(const uint8_t* detail, int64_t detail_size);

// The same endpoint text with host and service names where the tables have
// them. Either table may be null or empty.
std::string extract_network_path_resolved(const uint8_t* detail, int64_t detail_size,
                                          const HostnameTable* hostname_lut, const PortTable* port_lut);

// The path of the event at event_offset: file, key or image path, or the
// numeric network endpoints; "" for profiling and unknown classes.
std::string extract_path(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                         uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size);

// ===========================================================================
// Operation, result and category names
// ===========================================================================

// The operation name a filter compares: the table name, replaced by the
// sub-operation name when the sub-operation byte is not 0, prefixed with the
// network protocol; "<Unknown: N>" alone for a code the table lacks.
std::string resolve_op_name(const ScanContext& ctx, uint32_t event_class, uint16_t operation,
                            const uint8_t* buf, int64_t buf_len, int64_t event_offset,
                            uint16_t stacktrace_depth, uint32_t details_size);

// The result table's name (even when empty), else "0x%X" of the code.
std::string resolve_result_name(const ScanContext& ctx, uint32_t result_code);

// The table category refined by what the event's details and extra details
// say (a write-intent open, a delete disposition, a rename, a control code).
std::string resolve_category_detailed(const ScanContext& ctx, const uint8_t* buf, int64_t buf_len,
                                      int64_t event_offset, uint32_t event_class, uint16_t operation,
                                      uint16_t stacktrace_depth, uint32_t details_size,
                                      uint32_t extra_details_offset);

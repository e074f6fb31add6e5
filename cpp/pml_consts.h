// Fixed lookup tables: operation, sub-operation, category and result names.
#pragma once

#include <cstdint>
#include <string>

#include "pml_types.h"

constexpr uint32_t lut_key(uint32_t high, uint32_t low) { return (high << 16) | low; }

Lut build_operation_lut();
Lut build_sub_operation_lut();
Lut build_error_lut();
Lut build_category_lut();

bool fs_has_sub_op(uint16_t op);

// Plain table category of an operation, "" when it has none.
std::string resolve_category(const ScanContext& ctx, uint32_t event_class, uint16_t operation);

// Fixed lookup tables: operation, sub-operation, category and result names.
#pragma once

#include <cstdint>
#include <string>

#include "pml_types.h"

constexpr uint32_t lut_key(uint32_t high, uint32_t low) { return (high << 16) | low; }

// File-system operations that carry a sub-operation in their first detail byte.
constexpr uint16_t FS_QueryInformationFile = 25;
constexpr uint16_t FS_SetInformationFile = 26;
constexpr uint16_t FS_QueryVolumeInformation = 30;
constexpr uint16_t FS_SetVolumeInformation = 31;
constexpr uint16_t FS_DirectoryControl = 32;
constexpr uint16_t FS_LockUnlockFile = 37;
constexpr uint16_t FS_PlugAndPlay = 47;

Lut build_operation_lut();
Lut build_sub_operation_lut();
Lut build_error_lut();
Lut build_category_lut();

bool fs_has_sub_op(uint16_t op);

// Display name of a result code: the table's name when the code is listed
// (even an empty one), else "0x" and the code in upper-case hexadecimal.
std::string result_name(uint32_t result_code, const Lut& err_lut);

// Plain table category of an operation, "" when it has none.
std::string resolve_category(const ScanContext& ctx, uint32_t event_class, uint16_t operation);

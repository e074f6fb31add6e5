// What the detail of an operation can look like, without rendering it: the
// keys its renderer can write and the characters each value can hold. A
// detail rule with a plain pattern asks once per (class, operation) whether
// the pattern can occur in such a text at all, and skips the rendering of
// every event whose detail cannot hold it.
#pragma once

#include <cstdint>
#include <string_view>

#include "pml_detail_common.h"

// The answer for one class and operation: NO when no detail of theirs can
// contain the folded pattern, MAYBE when some may (or nothing is known).
enum class DetailReach : uint8_t { NO, MAYBE };

// Whether the detail text (style Text) or JSON (style Json) of any event of
// this class and operation can contain folded_pattern (ASCII letters lowered,
// as contains_folded searches). The empty pattern is in every text.
DetailReach detail_may_contain(uint32_t event_class, uint16_t operation, DetailStyle style,
                               std::string_view folded_pattern);

// The same, and when every way the pattern can occur in such a detail lies
// within one member's "Key: value" (or "Key": value), that member's key in
// lower case: rendering that member alone then gives the same answer.
struct DetailPlan {
    DetailReach reach = DetailReach::MAYBE;
    std::string_view member;  // empty: render the whole detail
};
DetailPlan detail_plan(uint32_t event_class, uint16_t operation, DetailStyle style, std::string_view folded_pattern);

// Whether each class's renderer writes any member for the operation: an
// operation without one always has the empty detail ("{}" as JSON).
bool process_detail_has_handler(uint16_t operation);
bool registry_detail_has_handler(uint16_t operation);
bool fs_detail_has_handler(uint16_t operation);

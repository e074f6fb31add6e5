// Case-blind substring search, the test behind every plain filter pattern.
// Only ASCII letters fold (as everywhere in filters); every other byte,
// UTF-8 sequences included, matches itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The text with ASCII upper-case letters lowered.
std::string ascii_fold(std::string_view text);

// True when folded_needle (already folded, see ascii_fold) occurs in
// haystack ignoring the case of ASCII letters. The empty needle occurs
// everywhere.
bool contains_folded(std::string_view haystack, std::string_view folded_needle);

// The first start at which folded_needle (ASCII without NUL, already
// folded, not empty) occurs in the text of the `units` UTF-16LE code units at
// data, which ends at the first NUL unit; npos when it occurs nowhere.
// Letters compare ignoring ASCII case, and units compare whole, so a unit
// outside ASCII never matches a needle byte: this answers what
// contains_folded answers on the UTF-8 form of the text, without converting it.
size_t find_folded_utf16(const uint8_t* data, size_t units, std::string_view folded_needle);

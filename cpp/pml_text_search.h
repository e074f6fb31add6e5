// Case-blind substring search, the test behind every plain filter pattern.
// Only ASCII letters fold (as everywhere in filters); every other byte,
// UTF-8 sequences included, matches itself.
#pragma once

#include <string>
#include <string_view>

// The text with ASCII upper-case letters lowered.
std::string ascii_fold(std::string_view text);

// True when folded_needle (already folded, see ascii_fold) occurs in
// haystack ignoring the case of ASCII letters. The empty needle occurs
// everywhere.
bool contains_folded(std::string_view haystack, std::string_view folded_needle);

// Readable names of Windows access masks, create options, share modes, file
// attributes, page protections, I/O flags, SIDs and small enumerations.
//
// Every name table is a constant array of rows in output order; the few ways
// of combining rows into a text are the generic functions below, so a decoder
// with its own table (information classes, notify filters, device types, ...)
// reuses them instead of writing another loop.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// A value (one bit or a composite mask) and its display name.
struct NamedValue {
    uint32_t val;
    const char* name;
};

// One bit of a mask and the mark it shows (file attributes).
struct LetterBit {
    uint32_t bit;
    const char* letter;
};

using NameTable = std::span<const NamedValue>;
using LetterTable = std::span<const LetterBit>;

// --- Combination rules over any table ---------------------------------------

// Name of the first row whose value equals v; nullptr when none does.
const char* name_of(NameTable table, uint32_t v);
// Name of the first row that shares at least one bit with v; nullptr when none does.
const char* name_of_first_bit(NameTable table, uint32_t v);
// Subset walk: a row matches when all its bits are still set in the remaining
// mask; its name is appended and its bits cleared, so composite rows listed
// first hide the names of their parts. Unmatched bits are not shown.
std::string subset_walk(NameTable table, uint32_t mask);
// Names of all rows whose bits are all set in v, in table order, without
// clearing. When handled is given, it receives the union of the matched rows.
std::string set_bit_names(NameTable table, uint32_t v, uint32_t* handled = nullptr);
// The marks of all rows whose bit is set in v, concatenated in table order.
std::string letters_of(LetterTable table, uint32_t v);
// "0x" and v in lower-case hexadecimal with at least min_digits digits.
std::string hex_text(uint32_t v, int min_digits = 1);

// --- Naming functions --------------------------------------------------------

// File access mask: a whole-mask name, else the subset walk, else "None 0x..".
std::string format_file_desired_access(uint32_t mask);
// Create options (low 24 bits of the create word); "" for 0.
std::string format_file_options(uint32_t opts);
// "None", or Read, Write, Delete as present, or "0x.." when none of them is.
std::string format_file_share_mode(uint32_t mode);
// One mark per attribute bit ("RANCI"); "n/a" for 0, "0x.." for unmarked bits only.
std::string format_file_attributes(uint32_t attr);
// Page protection already masked to its low 10 bits, e.g. "PAGE_READWRITE|PAGE_NOCACHE".
std::string format_section_page_protection(uint32_t prot_info);
// Registry access mask with the generic bits widened first.
std::string get_reg_access_mask_string(uint32_t mask);
// IRP flags of a read or write; "" when none is named.
std::string get_io_flags_string(uint32_t flags);
// A packed SID: a well-known account name or the "S-1-5-..." form; "" when
// the bytes are too short for the sub-authority count they announce.
std::string format_sid_name(const uint8_t* sid, int64_t sid_len);

// Enumerations: the fixed name, or nullptr for an unlisted code (the caller
// picks its fallback).
const char* fs_disposition_name(uint32_t d);
const char* fs_open_result_name(uint32_t r);
const char* sync_type_name(uint32_t t);
const char* reg_type_name(uint32_t typ);
const char* reg_key_info_class_name(uint32_t cls);
const char* reg_disposition_name(uint32_t d);
const char* reg_set_info_class_name(uint32_t c);

/*
 * Turns numeric flag words, enumeration codes and security identifiers from event details into
 * display text, using constant tables of value and name pairs. A small set of generic rules (exact
 * match, first overlapping bit, greedy subset walk, all-set names, attribute letters) runs over
 * those tables, and each naming function picks the rule and table that fit its field. Row order is
 * part of the behaviour: the subset walk consumes bits as rows match, and first-match lookups
 * return the earliest row. Values that no row names fall back to hexadecimal through hex_text, or
 * come back as a null name for the caller to handle.
 */
#include "pml_enums.h"

#include <algorithm>
#include <cstdio>

#include "pml_utils.h"

namespace {

// ---------------------------------------------------------------- file access

// A mask equal to one of these rows is shown by that single name.
constexpr NamedValue FILE_ACCESS_WHOLE[] = {
    {0x1F01FF, "All Access"},
    {0xC0000000, "Generic Read/Write"},
    {0x12019F, "Generic Read/Write"},
    {0x80120116, "Generic Read/Write"},
    {0x40120089, "Generic Read/Write"},
    {0xA0000000, "Generic Read/Execute"},
    {0x1200A9, "Generic Read/Execute"},
    {0x80000000, "Generic Read"},
    {0x120089, "Generic Read"},
    {0x40000000, "Generic Write"},
    {0x120116, "Generic Write"},
    {0x20000000, "Generic Execute"},
    {0x1200A0, "Generic Execute"},
    {0x10000000, "Generic All"},
};

// Order matters for subset_walk: composite generic masks come before single rights so their bits
// are consumed first. For example, 0x1200C9 skips every composite row until 0x120089 ("Generic
// Read"), which leaves 0x40, so the result is "Generic Read, Delete Child".
constexpr NamedValue FILE_ACCESS_WALK[] = {
    {0xC0000000, "Generic Read/Write"},
    {0x12019F, "Generic Read/Write"},
    {0x80120116, "Generic Read/Write"},
    {0x40120089, "Generic Read/Write"},
    {0xA0000000, "Generic Read/Execute"},
    {0x1200A9, "Generic Read/Execute"},
    {0x80000000, "Generic Read"},
    {0x40000000, "Generic Write"},
    {0x20000000, "Generic Execute"},
    {0x10000000, "Generic All"},
    {0x2000000, "Maximum Allowed"},
    {0x1000000, "Access System Security"},
    {0x1F01FF, "All Access"},
    {0x120116, "Generic Write"},
    {0x120089, "Generic Read"},
    {0x1200A0, "Generic Execute"},
    {0x1, "Read Data/List Directory"},
    {0x2, "Write Data/Add File"},
    {0x4, "Append Data/Add Subdirectory/Create Pipe Instance"},
    {0x8, "Read EA"},
    {0x10, "Write EA"},
    {0x20, "Execute/Traverse"},
    {0x40, "Delete Child"},
    {0x80, "Read Attributes"},
    {0x100, "Write Attributes"},
    {0x10000, "Delete"},
    {0x20000, "Read Control"},
    {0x40000, "Write DAC"},
    {0x80000, "Write Owner"},
    {0x100000, "Synchronize"},
};

// ------------------------------------------------ options, share, attributes

constexpr NamedValue FILE_OPTIONS[] = {
    {0x1, "Directory"},
    {0x2, "Write Through"},
    {0x4, "Sequential Access"},
    {0x8, "No Buffering"},
    {0x10, "Synchronous IO Alert"},
    {0x20, "Synchronous IO Non-Alert"},
    {0x40, "Non-Directory File"},
    {0x80, "Create Tree Connection"},
    {0x100, "Complete If Oplocked"},
    {0x200, "No EA Knowledge"},
    {0x400, "Open for Recovery"},
    {0x800, "Random Access"},
    {0x1000, "Delete On Close"},
    {0x2000, "Open By ID"},
    {0x4000, "Open For Backup"},
    {0x8000, "No Compression"},
    {0x100000, "Reserve OpFilter"},
    {0x200000, "Open Reparse Point"},
    {0x400000, "Open No Recall"},
    {0x800000, "Open For Free Space Query"},
    {0x10000, "Open Requiring Oplock"},
    {0x20000, "Disallow Exclusive"},
};

// Used with set_bit_names, so the rows are tested independently and never consume each other's
// bits.
constexpr NamedValue FILE_SHARE[] = {
    {0x1, "Read"},
    {0x2, "Write"},
    {0x4, "Delete"},
};

// Single letters first, then the multi-letter marks; T stands on 0x40.
constexpr LetterBit FILE_ATTRIBUTE_LETTERS[] = {
    {0x1, "R"},    {0x2, "H"},     {0x4, "S"},    {0x10, "D"},   {0x20, "A"},
    {0x40, "T"},   {0x800, "C"},   {0x1000, "O"}, {0x4000, "E"}, {0x80, "N"},
    {0x2000, "NCI"}, {0x200, "SF"}, {0x400, "RP"},
};

// ------------------------------------------------------------ page protection

constexpr uint32_t PAGE_EXECUTE_BITS = 0xF0;
// Only appended as "|PAGE_NOCACHE" after a protection kind has been named; on its own it names
// nothing.
constexpr uint32_t PAGE_NOCACHE_BIT = 0x200;

// Searched by the first row sharing any bit, so a word with several execute bits shows the
// earliest listed one, e.g. 0x30 gives PAGE_EXECUTE.
constexpr NamedValue PAGE_EXECUTE_KINDS[] = {
    {0x10, "PAGE_EXECUTE"},
    {0x20, "PAGE_EXECUTE_READ"},
    {0x40, "PAGE_EXECUTE_READWRITE"},
    {0x80, "PAGE_EXECUTE_WRITECOPY"},
};

// Compared exactly against the low byte, so a combination such as 0x3 finds no name and falls back
// to hexadecimal.
constexpr NamedValue PAGE_PLAIN_KINDS[] = {
    {0x1, "PAGE_NOACCESS"},
    {0x2, "PAGE_READONLY"},
    {0x4, "PAGE_READWRITE"},
    {0x8, "PAGE_WRITECOPY"},
};

// ------------------------------------------------------------ registry access

// Each generic bit and the specific rights it stands for; the generic bit
// itself stays set.
struct GenericRights {
    uint32_t generic;
    uint32_t rights;
};
// Widening ORs in the rights of each generic bit that is set. For example, 0x80000000 becomes
// 0x80020019, which walks to "Read"; the generic bit stays set but no REG_ACCESS row names it
// alone.
constexpr GenericRights REG_GENERIC_WIDENING[] = {
    {0x80000000, 0x20019},  // generic read
    {0x40000000, 0x20006},  // generic write
    {0x20000000, 0x20019},  // generic execute
    {0x10000000, 0xF003F},  // generic all
};

// Composites lead so that a full set reads as one name. Once 0x2001F matches "Read/Write", its
// bits are gone and the later "Read" and "Write" rows no longer match; 0x300 likewise precedes its
// two single bits.
constexpr NamedValue REG_ACCESS[] = {
    {0xF003F, "All Access"},
    {0x2001F, "Read/Write"},
    {0x20019, "Read"},
    {0x20006, "Write"},
    {0x1, "Query Value"},
    {0x2, "Set Value"},
    {0x4, "Create Sub Key"},
    {0x8, "Enumerate Sub Keys"},
    {0x10, "Notify"},
    {0x20, "Create Link"},
    {0x300, "WOW64_Res"},
    {0x200, "WOW64_32Key"},
    {0x100, "WOW64_64Key"},
    {0x10000, "Delete"},
    {0x20000, "Read Control"},
    {0x40000, "Write DAC"},
    {0x80000, "Write Owner"},
    {0x100000, "Synchronize"},
    {0x1000000, "Access System Security"},
    {0x2000000, "Maximum Allowed"},
};

// ------------------------------------------------------------------ I/O flags

constexpr NamedValue IO_FLAGS[] = {
    {0x1, "Non-cached"},
    {0x2, "Paging I/O"},
    {0x40, "Synchronous Paging I/O"},
    {0x400000, "Write Through"},
};

// ----------------------------------------------------------------------- SIDs

constexpr uint64_t SID_AUTHORITY_NT = 5;
constexpr uint64_t SID_AUTHORITY_MANDATORY = 16;
constexpr uint32_t SID_BUILTIN_DOMAIN = 32;
// Head of a SID: revision byte, sub-authority count byte, then a six-byte authority read most
// significant byte first.
constexpr int SID_HEAD_SIZE = 8;
// At most this many sub-authorities are read and printed, although the length check still covers
// the full count.
constexpr uint32_t SID_MAX_SHOWN_SUBS = 8;

// Consulted only for authority 5 with exactly one sub-authority; the builtin and mandatory tables
// below have their own authority and count conditions in format_sid_name.
constexpr NamedValue SID_NT_AUTHORITY[] = {
    {2, "NT AUTHORITY\\NETWORK"},
    {3, "NT AUTHORITY\\BATCH"},
    {4, "NT AUTHORITY\\INTERACTIVE"},
    {6, "NT AUTHORITY\\SERVICE"},
    {7, "NT AUTHORITY\\ANONYMOUS LOGON"},
    {10, "NT AUTHORITY\\ENTERPRISE DOMAIN CONTROLLERS"},
    {11, "NT AUTHORITY\\Authenticated Users"},
    {13, "NT AUTHORITY\\TERMINAL SERVER USER"},
    {14, "NT AUTHORITY\\REMOTE INTERACTIVE LOGON"},
    {18, "NT AUTHORITY\\SYSTEM"},
    {19, "NT AUTHORITY\\LOCAL SERVICE"},
    {20, "NT AUTHORITY\\NETWORK SERVICE"},
};

constexpr NamedValue SID_BUILTIN[] = {
    {543, "BUILTIN\\Pre-Windows 2000 Compatible Access"},
    {544, "BUILTIN\\Administrators"},
    {545, "BUILTIN\\Users"},
    {546, "BUILTIN\\Guests"},
    {547, "BUILTIN\\Power Users"},
    {548, "BUILTIN\\Account Operators"},
    {549, "BUILTIN\\Server Operators"},
    {550, "BUILTIN\\Print Operators"},
    {551, "BUILTIN\\Backup Operators"},
    {552, "BUILTIN\\Replicators"},
    {555, "BUILTIN\\Remote Desktop Users"},
    {556, "BUILTIN\\Network Configuration Operators"},
};

constexpr NamedValue SID_MANDATORY_LEVEL[] = {
    {0x1000, "Mandatory Label\\Untrusted Mandatory Level"},
    {0x2000, "Mandatory Label\\Low Mandatory Level"},
    {0x3000, "Mandatory Label\\Medium Mandatory Level"},
    {0x4000, "Mandatory Label\\High Mandatory Level"},
    {0x5000, "Mandatory Label\\System Mandatory Level"},
    {0x7000, "Mandatory Label\\Protected Process Mandatory Level"},
};

// --------------------------------------------------------------- enumerations

constexpr NamedValue FS_DISPOSITION[] = {
    {0, "Supersede"}, {1, "Open"}, {2, "Create"}, {3, "OpenIf"}, {4, "Overwrite"}, {5, "OverwriteIf"},
};

// These enumerations are looked up by exact value through name_of; a value not listed yields null
// to the caller.
constexpr NamedValue FS_OPEN_RESULT[] = {
    {0, "Superseded"}, {1, "Opened"}, {2, "Created"}, {3, "Overwritten"}, {4, "Exists"}, {5, "DoesNotExist"},
};

constexpr NamedValue SYNC_TYPE[] = {
    {0, "SyncTypeOther"},
    {1, "SyncTypeCreateSection"},
    {2, "SyncTypeCloseSection"},
};

constexpr NamedValue REG_TYPE[] = {
    {0, "REG_NONE"},
    {1, "REG_SZ"},
    {2, "REG_EXPAND_SZ"},
    {3, "REG_BINARY"},
    {4, "REG_DWORD"},
    {5, "REG_DWORD_BIG_ENDIAN"},
    {6, "REG_LINK"},
    {7, "REG_MULTI_SZ"},
    {8, "REG_RESOURCE_LIST"},
    {9, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {10, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {11, "REG_QWORD"},
};

constexpr NamedValue REG_KEY_INFO_CLASS[] = {
    {0, "Basic"}, {1, "Node"},           {2, "Full"},       {3, "Name"},  {4, "Cached"},
    {5, "Flags"}, {6, "Virtualization"}, {7, "HandleTags"}, {8, "Trust"}, {9, "Layer"},
};

constexpr NamedValue REG_DISPOSITION[] = {
    {1, "REG_CREATED_NEW_KEY"},
    {2, "REG_OPENED_EXISTING_KEY"},
};

constexpr NamedValue REG_SET_INFO_CLASS[] = {
    {0, "KeyWriteTimeInformation"},
    {1, "KeyWow64FlagsInformation"},
    {5, "KeySetHandleTagsInformation"},
};

void append_name(std::string& out, const char* name) {
    if (!out.empty()) out += ", ";
    out += name;
}

// True when every bit of `bits` is present in `in`; a row whose value is 0 therefore counts as
// present in any mask.
bool all_set(uint32_t bits, uint32_t in) { return (in & bits) == bits; }

}  // namespace

// ------------------------------------------------------------ generic rules

const char* name_of(NameTable table, uint32_t v) {
    // Linear scan; when two rows share a value, the earlier row wins.
    for (const auto& row : table) {
        if (row.val == v) return row.name;
    }
    return nullptr;
}

// Returns the first row whose bits overlap v at all, not the best match.
const char* name_of_first_bit(NameTable table, uint32_t v) {
    for (const auto& row : table) {
        if ((row.val & v) != 0) return row.name;
    }
    return nullptr;
}

// Greedy: each matching row removes its bits from the remainder, so a later row that overlaps an
// earlier match can no longer match in full. Bits that no row covers are silently dropped from the
// text.
std::string subset_walk(NameTable table, uint32_t mask) {
    std::string out;
    uint32_t rem = mask;
    for (const auto& row : table) {
        if (!all_set(row.val, rem)) continue;
        append_name(out, row.name);
        rem &= ~row.val;
    }
    return out;
}

// Every row is tested against the original v, so overlapping rows can all appear. The union of the
// matched bits goes to *handled, letting a caller compute which bits of v got no name.
std::string set_bit_names(NameTable table, uint32_t v, uint32_t* handled) {
    std::string out;
    uint32_t seen = 0;
    for (const auto& row : table) {
        if (!all_set(row.val, v)) continue;
        append_name(out, row.name);
        seen |= row.val;
    }
    if (handled != nullptr) *handled = seen;
    return out;
}

// Letters are concatenated in table order with no separator, e.g. 0x21 gives "RA".
std::string letters_of(LetterTable table, uint32_t v) {
    std::string out;
    for (const auto& row : table) {
        if ((v & row.bit) != 0) out += row.letter;
    }
    return out;
}

// Prints at least the significant digits, widened to min_digits clamped to 1..8. For example,
// hex_text(0x1F, 3) gives "0x01f", and 0 gives "0x0" when min_digits is 1.
std::string hex_text(uint32_t v, int min_digits) {
    // "0x%0*x" by hand: the decoders call this for many flag words of every
    // event, and snprintf's parsing costs more than the digits.
    static constexpr char HEX[] = "0123456789abcdef";
    int digits = 1;
    while (digits < 8 && (v >> (4 * digits)) != 0) ++digits;
    digits = std::max(digits, std::clamp(min_digits, 1, 8));
    // Ten bytes hold "0x" plus at most eight digits; only the used prefix is copied out.
    char tmp[10] = {'0', 'x'};
    for (int i = 0; i < digits; ++i) tmp[2 + i] = HEX[(v >> (4 * (digits - 1 - i))) & 0xF];
    return std::string(tmp, static_cast<size_t>(2 + digits));
}

// --------------------------------------------------------- naming functions

std::string format_file_desired_access(uint32_t mask) {
    // Whole-mask names must be tried first: 0x1F01FF contains 0x12019F, so walking it would give
    // "Generic Read/Write" plus leftover rights instead of "All Access".
    if (const char* whole = name_of(FILE_ACCESS_WHOLE, mask)) return whole;
    std::string out = subset_walk(FILE_ACCESS_WALK, mask);
    return out.empty() ? "None " + hex_text(mask) : out;
}

std::string format_file_options(uint32_t opts) {
    std::string out = subset_walk(FILE_OPTIONS, opts);
    // Option bits that no row names disappear unless no name matched at all; zero options give the
    // empty string.
    if (out.empty() && opts != 0) return hex_text(opts);
    return out;
}

std::string format_file_share_mode(uint32_t mode) {
    if (mode == 0) return "None";
    std::string out = set_bit_names(FILE_SHARE, mode);
    return out.empty() ? hex_text(mode) : out;
}

std::string format_file_attributes(uint32_t attr) {
    // A zero attribute word shows "n/a" rather than an empty letter string.
    if (attr == 0) return "n/a";
    std::string out = letters_of(FILE_ATTRIBUTE_LETTERS, attr);
    return out.empty() ? hex_text(attr) : out;
}

std::string format_section_page_protection(uint32_t prot_info) {
    // Any execute bit selects the execute kinds; otherwise the low byte must equal a plain kind.
    // For example, 0x204 gives "PAGE_READWRITE|PAGE_NOCACHE".
    const char* name = (prot_info & PAGE_EXECUTE_BITS) != 0
                           ? name_of_first_bit(PAGE_EXECUTE_KINDS, prot_info)
                           : name_of(PAGE_PLAIN_KINDS, prot_info & 0xFF);
    // Unnamed protections print at least three hex digits, e.g. 0x3 becomes "0x003".
    if (name == nullptr) return hex_text(prot_info, 3);
    std::string out = name;
    if ((prot_info & PAGE_NOCACHE_BIT) != 0) out += "|PAGE_NOCACHE";
    return out;
}

std::string get_reg_access_mask_string(uint32_t mask) {
    uint32_t widened = mask;
    for (const auto& w : REG_GENERIC_WIDENING) {
        if ((mask & w.generic) != 0) widened |= w.rights;
    }
    std::string out = subset_walk(REG_ACCESS, widened);
    // The fallback shows the widened mask, not the raw one.
    return out.empty() ? "None " + hex_text(widened) : out;
}

// Gives the empty string when no listed flag is set.
std::string get_io_flags_string(uint32_t flags) { return set_bit_names(IO_FLAGS, flags); }

std::string format_sid_name(const uint8_t* sid, int64_t sid_len) {
    if (sid == nullptr || sid_len < SID_HEAD_SIZE) return {};
    const uint32_t count = sid[1];
    // Both the header and every declared sub-authority must fit in sid_len, or nothing is shown.
    if (sid_len < SID_HEAD_SIZE + 4 * static_cast<int64_t>(count)) return {};
    uint64_t authority = 0;
    for (int i = 2; i < SID_HEAD_SIZE; ++i) authority = (authority << 8) | sid[i];
    const uint32_t taken = std::min(count, SID_MAX_SHOWN_SUBS);
    uint32_t subs[SID_MAX_SHOWN_SUBS] = {};
    for (uint32_t i = 0; i < taken; ++i) subs[i] = rd_u32(sid + SID_HEAD_SIZE + 4 * i);

    const char* known = nullptr;
    // Well-known names need an exact count. For example, authority 5 with the two sub-authorities
    // 32 and 544 gives "BUILTIN\Administrators".
    if (authority == SID_AUTHORITY_NT && count == 1) {
        known = name_of(SID_NT_AUTHORITY, subs[0]);
    } else if (authority == SID_AUTHORITY_NT && count == 2 && subs[0] == SID_BUILTIN_DOMAIN) {
        known = name_of(SID_BUILTIN, subs[1]);
    } else if (authority == SID_AUTHORITY_MANDATORY && count == 1) {
        known = name_of(SID_MANDATORY_LEVEL, subs[0]);
    }
    if (known != nullptr) return known;

    // The fallback is "S-revision-authority" followed by each read sub-authority, so a SID with
    // more than eight stops after the eighth.
    std::string out = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
    for (uint32_t i = 0; i < taken; ++i) out += "-" + std::to_string(subs[i]);
    return out;
}

// Thin lookups that return null for any code missing from their table.
const char* fs_disposition_name(uint32_t d) { return name_of(FS_DISPOSITION, d); }
const char* fs_open_result_name(uint32_t r) { return name_of(FS_OPEN_RESULT, r); }
const char* sync_type_name(uint32_t t) { return name_of(SYNC_TYPE, t); }
const char* reg_type_name(uint32_t typ) { return name_of(REG_TYPE, typ); }
const char* reg_key_info_class_name(uint32_t cls) { return name_of(REG_KEY_INFO_CLASS, cls); }
const char* reg_disposition_name(uint32_t d) { return name_of(REG_DISPOSITION, d); }
const char* reg_set_info_class_name(uint32_t c) { return name_of(REG_SET_INFO_CLASS, c); }

/*
 * Tests for the enum and flag formatters: file access masks, create options, share modes,
 * attribute letters, page protection, registry access, I/O flags, SID names, code-to-name lookups
 * and the generic table rules beneath them. Each row gives a raw value and its exact text, so the
 * rows fix which names appear, their order, and what becomes of bits that have no name. The last
 * test uses a small table of its own to show the generic rules apart from the real tables.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "pml_enums.h"

namespace {

struct MaskCase {
    uint32_t value;
    const char* expected;
};

// Runs one formatter over every case; the value is streamed in hex so a failing row names its
// mask.
void expect_cases(std::string (*fn)(uint32_t), std::initializer_list<MaskCase> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(fn(c.value), c.expected) << "value 0x" << std::hex << c.value;
    }
}

// Exact whole-mask matches such as 0x1F01FF win first; other values are walked row by row. A value
// with no named bit prints "None" and its hex, as 0x0 and 0x200 show.
TEST(Enums, DesiredAccessWholeMaskBeforeSubsetWalk) {
    expect_cases(format_file_desired_access, {
        {0x1F01FF, "All Access"},
        {0x120089, "Generic Read"},
        {0x40120089, "Generic Read/Write"},
        {0x10000000, "Generic All"},
        // All Access plus one bit falls to the walk, where the composite
        // Generic Read/Write row (a subset of All Access) comes first.
        {0x11F01FF, "Generic Read/Write, Access System Security, Execute/Traverse, Delete Child, "
                    "Delete, Write DAC, Write Owner"},
        {0x120189, "Generic Read, Write Attributes"},
        {0x1200AB, "Generic Read/Execute, Write Data/Add File"},
        {0xC0100000, "Generic Read/Write, Synchronize"},
        {0x100001, "Read Data/List Directory, Synchronize"},
        {0x0, "None 0x0"},
        {0x200, "None 0x200"},
    });
}

// 0x230040 prints Open Reparse Point (0x200000) before Open Requiring Oplock (0x10000), so names
// follow the table. Zero gives "", an unnamed bit alone gives its hex, and beside a name it is
// dropped.
TEST(Enums, CreateOptionsFollowTableOrderNotBitOrder) {
    expect_cases(format_file_options, {
        {0x0, ""},
        {0x1000000, "0x1000000"},
        {0x60, "Synchronous IO Non-Alert, Non-Directory File"},
        {0x10020, "Synchronous IO Non-Alert, Open Requiring Oplock"},
        {0x230040, "Non-Directory File, Open Reparse Point, Open Requiring Oplock, Disallow Exclusive"},
        {0x1000020, "Synchronous IO Non-Alert"},  // unnamed bit dropped beside a name
        {0x800001, "Directory, Open For Free Space Query"},
    });
}

// 0xA holds Write (0x2) and the unnamed 0x8, which is dropped beside a name but printed as hex
// alone.
TEST(Enums, ShareMode) {
    expect_cases(format_file_share_mode, {
        {0x0, "None"},
        {0x7, "Read, Write, Delete"},
        {0x5, "Read, Delete"},
        {0xA, "Write"},
        {0x8, "0x8"},
    });
}

// Letters are joined with no separator and zero gives "n/a". Bits without a letter print as hex
// only when no lettered bit is set: 0x10008 gives hex, 0x10021 gives "RA".
TEST(Enums, AttributeLettersThenMarks) {
    expect_cases(format_file_attributes, {
        {0x0, "n/a"},
        {0x20, "A"},
        {0x80, "N"},
        {0x40, "T"},
        {0x2020, "ANCI"},
        {0x2021, "RANCI"},
        {0x7EF7, "RHSDATCOENNCISFRP"},
        {0x100, "0x100"},
        {0x10008, "0x10008"},
        {0x10021, "RA"},
    });
}

// One base name, plus |PAGE_NOCACHE for 0x200; 0x100 beside a base is dropped. Two base bits
// together, as in 0x30 or 0xC0, still give one name. A value naming no base prints as three-digit
// hex of the whole value.
TEST(Enums, PageProtectionForms) {
    expect_cases(format_section_page_protection, {
        {0x4, "PAGE_READWRITE"},
        {0x8, "PAGE_WRITECOPY"},
        {0x204, "PAGE_READWRITE|PAGE_NOCACHE"},
        {0x104, "PAGE_READWRITE"},
        {0x30, "PAGE_EXECUTE"},
        {0xC0, "PAGE_EXECUTE_READWRITE"},
        {0x241, "PAGE_EXECUTE_READWRITE|PAGE_NOCACHE"},
        {0x3, "0x003"},
        {0x203, "0x203"},
        {0x200, "0x200"},
    });
}

// The generic read and write bits become Read, Write or Read/Write; generic all and 0xF003F both
// give All Access. 0x300 has its own name rather than two WOW64 names, and unnamed 0x400 gives
// "None 0x400".
TEST(Enums, RegistryAccessWidensGenericBits) {
    expect_cases(get_reg_access_mask_string, {
        {0x80000000, "Read"},
        {0x40000000, "Write"},
        {0xC0000000, "Read/Write"},
        {0x10000000, "All Access"},
        {0xF003F, "All Access"},
        {0x20007, "Write, Query Value"},
        {0x300, "WOW64_Res"},
        {0x200, "WOW64_32Key"},
        {0x2000100, "WOW64_64Key, Maximum Allowed"},
        {0x400, "None 0x400"},
    });
}

// Unlike the access masks, an unnamed or zero value gives the empty string here.
TEST(Enums, IoFlagsKeepEveryNamedBit) {
    expect_cases(get_io_flags_string, {
        {0x43, "Non-cached, Paging I/O, Synchronous Paging I/O"},
        {0x400001, "Non-cached, Write Through"},
        {0x80, ""},
        {0x0, ""},
    });
}

// A packed SID: revision, count, 48-bit big-endian authority, sub-authorities.
std::vector<uint8_t> sid_bytes(uint64_t authority, std::initializer_list<uint32_t> subs, uint8_t revision = 1) {
    // The count byte comes from the list length; tests that need a mismatch cut the length passed
    // in instead.
    std::vector<uint8_t> b{revision, static_cast<uint8_t>(subs.size())};
    // The authority goes out as six bytes, most significant first; each sub-authority as four
    // little-endian bytes.
    for (int shift = 40; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(authority >> shift));
    for (uint32_t s : subs) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(s >> (8 * i)));
    }
    return b;
}

// A name is given only when the authority and every sub-authority match a listed SID; an extra
// trailing 0 falls back to the S- form. The authority prints in decimal (0x010000000100 is
// 1099511628032), and twelve sub-authorities print only the first eight.
TEST(Enums, SidNamesAndStringForm) {
    struct Case {
        std::vector<uint8_t> sid;
        const char* expected;
    };
    const Case cases[] = {
        {sid_bytes(5, {18}), "NT AUTHORITY\\SYSTEM"},
        {sid_bytes(5, {11}), "NT AUTHORITY\\Authenticated Users"},
        {sid_bytes(5, {32, 544}), "BUILTIN\\Administrators"},
        {sid_bytes(5, {32, 556}), "BUILTIN\\Network Configuration Operators"},
        {sid_bytes(16, {0x4000}), "Mandatory Label\\High Mandatory Level"},
        {sid_bytes(16, {0x7000}), "Mandatory Label\\Protected Process Mandatory Level"},
        // Unlisted values and other counts take the string form.
        {sid_bytes(5, {1}), "S-1-5-1"},
        {sid_bytes(5, {32, 553}), "S-1-5-32-553"},
        {sid_bytes(5, {18, 0}), "S-1-5-18-0"},
        {sid_bytes(16, {0x3000, 1}), "S-1-16-12288-1"},
        {sid_bytes(5, {21, 1004, 1005, 1006, 1001}), "S-1-5-21-1004-1005-1006-1001"},
        {sid_bytes(0x010000000100ULL, {4294967295u}, 2), "S-2-1099511628032-4294967295"},
        {sid_bytes(5, {21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), "S-1-5-21-1-2-3-4-5-6-7"},
        {sid_bytes(5, {}), "S-1-5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_sid_name(c.sid.data(), static_cast<int64_t>(c.sid.size())), c.expected);
    }
}

// A SID must hold 8 + 4 * count bytes: 16 for two sub-authorities. Anything shorter, a negative
// length or null gives "".
TEST(Enums, SidTooShortForItsCountIsEmpty) {
    const auto sid = sid_bytes(5, {32, 544});
    EXPECT_EQ(format_sid_name(sid.data(), 7), "");
    EXPECT_EQ(format_sid_name(sid.data(), 15), "");  // announces 2 sub-authorities, holds 1.75
    EXPECT_EQ(format_sid_name(sid.data(), 16), "BUILTIN\\Administrators");
    EXPECT_EQ(format_sid_name(sid.data(), -1), "");
    EXPECT_EQ(format_sid_name(nullptr, 16), "");
}

// Each lookup returns a C string or nullptr; gaps inside a range, such as registry disposition 0
// or set-info class 2, are nullptr too.
TEST(Enums, EnumerationNamesAndUnlistedCodes) {
    struct Case {
        const char* (*fn)(uint32_t);
        uint32_t code;
        const char* expected;  // nullptr: no name
    };
    const Case cases[] = {
        {fs_disposition_name, 1, "Open"},
        {fs_disposition_name, 5, "OverwriteIf"},
        {fs_disposition_name, 6, nullptr},
        {fs_open_result_name, 2, "Created"},
        {fs_open_result_name, 9, nullptr},
        {sync_type_name, 0, "SyncTypeOther"},
        {sync_type_name, 3, nullptr},
        {reg_type_name, 11, "REG_QWORD"},
        {reg_type_name, 12, nullptr},
        {reg_key_info_class_name, 9, "Layer"},
        {reg_key_info_class_name, 10, nullptr},
        {reg_disposition_name, 0, nullptr},
        {reg_disposition_name, 2, "REG_OPENED_EXISTING_KEY"},
        {reg_set_info_class_name, 5, "KeySetHandleTagsInformation"},
        {reg_set_info_class_name, 2, nullptr},
    };
    for (const auto& c : cases) {
        const char* got = c.fn(c.code);
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << "code " << c.code;
        } else {
            // ASSERT stops before EXPECT_STREQ would compare against nullptr.
            ASSERT_NE(got, nullptr) << "code " << c.code;
            EXPECT_STREQ(got, c.expected);
        }
    }
}

// The generic rules as other decoders use them with their own tables.
TEST(Enums, GenericRulesOverAnyTable) {
    // Rows are listed out of bit order, and "Both" overlaps the two single-bit rows.
    constexpr NamedValue table[] = {{0x2, "Two"}, {0x1, "One"}, {0x3, "Both"}};
    uint32_t handled = 0;
    // Every row whose bits are all set is named, overlaps included; handled collects the bits
    // covered, leaving out the unnamed 0x4.
    EXPECT_EQ(set_bit_names(table, 0x7, &handled), "Two, One, Both");
    EXPECT_EQ(handled, 0x3u);
    // Rows whose bits earlier rows already took are skipped, so "Both" is left out.
    EXPECT_EQ(subset_walk(table, 0x7), "Two, One");
    EXPECT_STREQ(name_of(table, 3), "Both");
    EXPECT_EQ(name_of(table, 4), nullptr);
    // 0x5 holds One's bit and not Two's, giving "One".
    EXPECT_STREQ(name_of_first_bit(table, 0x5), "One");
    // The width pads with zeros to three digits; without it no padding, lowercase.
    EXPECT_EQ(hex_text(0x3, 3), "0x003");
    EXPECT_EQ(hex_text(0xABCDEF12), "0xabcdef12");
}

}  // namespace

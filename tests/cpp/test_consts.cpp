/*
 * Checks the name tables from pml_consts: operations, file system sub-operations, result codes and
 * categories, each a Lut keyed by lut_key. The tests also cover result_name's hex fallback for
 * unlisted codes and resolve_category, which finds categories through a ScanContext. The four
 * accessors build each table once, and entry turns a missing key into "<absent>", so a row with an
 * empty name is never mistaken for no row.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pml_consts.h"

namespace {

// The function-local static builds the table on first use, then every test shares it.
const Lut& op_lut() {
    static const Lut lut = build_operation_lut();
    return lut;
}
const Lut& sub_op_lut() {
    static const Lut lut = build_sub_operation_lut();
    return lut;
}
const Lut& err_lut() {
    static const Lut lut = build_error_lut();
    return lut;
}
const Lut& cat_lut() {
    static const Lut lut = build_category_lut();
    return lut;
}

// "<absent>" cannot be a real table name, so a code listed with an empty name still tells apart
// from an unlisted one.
std::string entry(const Lut& lut, uint32_t key) {
    const auto it = lut.find(key);
    return it == lut.end() ? "<absent>" : it->second;
}

TEST(LookupTables, HoldEveryListedRow) {
    // Rows per class: process 10, registry 21, file system 48, profiling 3 and network 10. Each
    // count is the last code named for that class below plus one.
    EXPECT_EQ(op_lut().size(), 10u + 21u + 48u + 3u + 10u);
    EXPECT_EQ(sub_op_lut().size(), 100u);
    EXPECT_EQ(err_lut().size(), 146u);
    EXPECT_EQ(cat_lut().size(), 22u);
    int fs_ops = 0;
    // The class sits above bit 16 in every key, so shifting right by 16 picks out the file system
    // rows.
    for (const auto& [key, name] : op_lut()) fs_ops += (key >> 16) == EC_FILE_SYSTEM;
    EXPECT_EQ(fs_ops, 48);
}

TEST(LookupTables, LutKeyPutsTheHighPartAbove16Bits) {
    // 2 << 16 | 8 gives 0x20008, and 47 << 16 gives 0x2F0000, so the low 16 bits carry the second
    // part.
    EXPECT_EQ(lut_key(2, 8), 0x20008u);
    EXPECT_EQ(lut_key(47, 0), 0x2F0000u);
}

struct OpCase {
    uint32_t event_class;
    uint32_t operation;
    const char* name;
};

TEST(OperationTable, NamesByClassAndCode) {
    // The trailing cases sit just past each class's last code, plus classes 0 and 6, and none of
    // them may find any name.
    const OpCase cases[] = {
        {EC_PROCESS, 0, "Process Defined"},
        {EC_PROCESS, 9, "System Statistics"},
        {EC_REGISTRY, 0, "RegOpenKey"},
        {EC_REGISTRY, 8, "RegSetInfoKey"},
        {EC_REGISTRY, 19, "RegRestorekey"},
        {EC_REGISTRY, 20, "Unknown3"},
        {EC_FILE_SYSTEM, 0, "VolumeDismount"},
        {EC_FILE_SYSTEM, 18, "FASTIO_RELEASE_FOR_SECTION_SYNCHRONIZATION"},
        {EC_FILE_SYSTEM, 20, "CreateFile"},
        {EC_FILE_SYSTEM, 34, "DeviceIoControl"},
        {EC_FILE_SYSTEM, 35, "InternalDeviceIoControl"},
        {EC_FILE_SYSTEM, 47, "PlugAndPlay"},
        {EC_PROFILING, 2, "Debug Output Profiling"},
        {EC_NETWORK, 0, "Unknown"},
        {EC_NETWORK, 9, "TCPCopy"},
        // Past the end of a class, and classes without a table.
        {EC_PROCESS, 10, "<absent>"},
        {EC_REGISTRY, 21, "<absent>"},
        {EC_FILE_SYSTEM, 48, "<absent>"},
        {EC_PROFILING, 3, "<absent>"},
        {EC_NETWORK, 10, "<absent>"},
        {0, 0, "<absent>"},
        {6, 0, "<absent>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(entry(op_lut(), lut_key(c.event_class, c.operation)), c.name)
            << "class " << c.event_class << " op " << c.operation;
    }
}

TEST(SubOperationTable, NamesByOperationAndSubOperation) {
    // Here the high part is the file system operation and the low part the sub-operation. Codes
    // that fall in gaps, such as 0 or 14, have no row.
    const OpCase cases[] = {
        {FS_QueryInformationFile, 5, "QueryStandardInformationFile"},
        {FS_QueryInformationFile, 43, "QueryIoPiorityHint"},
        {FS_QueryInformationFile, 73, "QueryLinkInfomraitonBypassAccessCheck"},
        {FS_QueryInformationFile, 75, "QueryCaseSensitiveInformationForceAccessCheck"},
        {FS_SetInformationFile, 74, "SetStorageReservedIdInformation"},
        {FS_QueryVolumeInformation, 8, "QueryObjectIdInformationVolume"},
        {FS_SetVolumeInformation, 8, "SetObjectIdInformationVolume"},
        {FS_DirectoryControl, 1, "QueryDirectory"},
        {FS_LockUnlockFile, 4, "UnlockFileByKey"},
        {FS_PlugAndPlay, 0, "StartDevice"},
        {FS_PlugAndPlay, 24, "QueryLegacyBusInformation"},
        {FS_PlugAndPlay, 14, "<absent>"},
        {FS_QueryInformationFile, 0, "<absent>"},
        {FS_SetVolumeInformation, 3, "<absent>"},
        {20, 1, "<absent>"},  // CreateFile has no sub-operations
    };
    for (const auto& c : cases) {
        EXPECT_EQ(entry(sub_op_lut(), lut_key(c.event_class, c.operation)), c.name)
            << "op " << c.event_class << " sub " << c.operation;
    }
}

TEST(SubOperationTable, OnlyTheSevenOperationsHaveSubOperations) {
    // Below 70 only these seven operation codes report sub-operations. The second loop checks that
    // every key in the sub-operation table names one of them.
    for (uint32_t op = 0; op < 70; ++op) {
        const bool expected = op == 25 || op == 26 || op == 30 || op == 31 || op == 32 ||
                              op == 37 || op == 47;
        EXPECT_EQ(fs_has_sub_op(static_cast<uint16_t>(op)), expected) << op;
    }
    for (const auto& [key, name] : sub_op_lut()) {
        EXPECT_TRUE(fs_has_sub_op(static_cast<uint16_t>(key >> 16))) << name;
    }
}

struct ResultCase {
    uint32_t code;
    const char* name;
};

TEST(ResultNames, TableNameOrUpperCaseHex) {
    // An unlisted code falls back to "0x" and upper-case hex with no zero padding, so 1 gives
    // "0x1". Distinct codes may share one name.
    const ResultCase cases[] = {
        {0x00000000, "SUCCESS"},
        {0xC0000034, "NAME NOT FOUND"},
        {0x00000103, ""},  // listed with an empty name, never "0x103"
        {0xC0000103, "NOT A DIRECTORY"},
        {0xC00000BE, "BAD NETWORK PATH"},
        {0xC00000C1, "BAD NETWORK PATH"},
        {0xC00000CC, "BAD NETWORK NAME"},
        {0xC00000D4, "BAD NETWORK NAME"},
        {0xC000A2A3, "OFFLOAD READ FILE NOT SUPPORTED"},
        {0xC000A2A4, "OFFLOAD READ FILE NOT SUPPORTED"},
        {0xC000A2A1, "STATUS_OFFLOAD_READ_FLT_NOT_SUPPORTED"},
        {0xC0190003, "TRANSACTION_NOT_ACTIVE"},
        {0xC0000021, "ALREADY COMMITED"},
        {0xC01C0004, "FAST IO DISALLOWED"},
        {0x00000001, "0x1"},
        {0x00000102, "0x102"},
        {0xDEADBEEF, "0xDEADBEEF"},
        {0xC00000FF, "0xC00000FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(result_name(c.code, err_lut()), c.name) << std::hex << c.code;
    }
}

TEST(ResultNames, NamesAreUpperCaseWordsExceptTheEmptyOne) {
    for (const auto& [code, name] : err_lut()) {
        // 0x103 is the single row whose name is allowed to be empty.
        if (code == 0x103) continue;
        ASSERT_FALSE(name.empty()) << std::hex << code;
        for (char c : name) {
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_')
                << name;
        }
    }
}

struct CategoryCase {
    uint32_t event_class;
    uint16_t operation;
    const char* category;
};

TEST(Categories, PlainRuleByClassAndOperation) {
    const Lut cats = build_category_lut();
    ScanContext ctx;
    ctx.category_lut = &cats;
    // Categories come through the context's category_lut. Operations with no category, such as
    // CreateFile and RegCloseKey, give the empty string, as do the process, profiling and network
    // cases here.
    const CategoryCase cases[] = {
        {EC_REGISTRY, 0, "Read"},
        {EC_REGISTRY, 1, "Read"},
        {EC_REGISTRY, 15, "Read"},
        {EC_REGISTRY, 2, ""},  // RegCloseKey
        {EC_REGISTRY, 4, "Write"},
        {EC_REGISTRY, 14, "Write"},
        {EC_REGISTRY, 8, "Write Metadata"},
        {EC_REGISTRY, 16, "Write Metadata"},
        {EC_REGISTRY, 17, "Read Metadata"},
        {EC_FILE_SYSTEM, 23, "Read"},
        {EC_FILE_SYSTEM, 24, "Write"},
        {EC_FILE_SYSTEM, 25, "Read Metadata"},
        {EC_FILE_SYSTEM, 27, "Read Metadata"},
        {EC_FILE_SYSTEM, 40, "Read Metadata"},
        {EC_FILE_SYSTEM, 26, "Write Metadata"},
        {EC_FILE_SYSTEM, 28, "Write Metadata"},
        {EC_FILE_SYSTEM, 41, "Write Metadata"},
        {EC_FILE_SYSTEM, 20, ""},  // CreateFile
        {EC_PROCESS, 0, ""},
        {EC_PROFILING, 0, ""},
        {EC_NETWORK, 2, ""},
        {0, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_category(ctx, c.event_class, c.operation), c.category)
            << "class " << c.event_class << " op " << c.operation;
    }
    // 0x20008 is lut_key(2, 8), and reading the raw table shows that categories use the same key
    // layout.
    EXPECT_EQ(entry(cats, 0x20008), "Write Metadata");
}

TEST(Categories, ContextWithoutTableHasNoCategory) {
    // If category_lut was never set, there is no category, even for a file system read that gets
    // one above.
    EXPECT_EQ(resolve_category(ScanContext{}, EC_FILE_SYSTEM, 23), "");
}

}  // namespace

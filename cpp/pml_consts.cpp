/*
 * Builds the lookup tables that turn an event's numeric codes into display text: operation names
 * per event class, file-system sub-operation names, result-code names and the read/write
 * categories of registry and file-system operations. Constant arrays in an anonymous namespace
 * hold the data, and each `build_*_lut` function copies one of them into a `Lut`, keyed by
 * `lut_key` of a pair of codes, or by the bare result code for results. `resolve_category` and
 * `result_name` look codes up in such tables once they are built. `result_name` falls back to
 * hexadecimal text for codes the table lacks, and `resolve_category` falls back to an empty
 * string.
 */
#include "pml_consts.h"

#include <cstdio>
#include <span>

namespace {

// A code paired with its text. It serves tables whose codes are sparse (sub-operations) or are
// full 32-bit values (results), where a position in an array cannot stand for the code.
struct NamedValue {
    // The code as the event stores it; it becomes the second half of the sub-operation key, or the
    // whole key for results.
    uint32_t value;
    // Stored into the `Lut` by `build_sub_operation_lut` and `build_error_lut`.
    const char* name;
};

// Operations of one event class; the code is the row's position.
struct ClassOperations {
    // The first half of every key that `build_operation_lut` writes for this class.
    uint32_t event_class;
    // Index i holds the name of operation code i, so names must never be reordered or removed
    // without renumbering every code that refers to them, including the `CATEGORIES` rows.
    std::span<const char* const> names;
};

// Code 0 is "Process Defined" and code 9 "System Statistics"; a process event with code 10 or
// above gets no name from the table.
constexpr const char* PROCESS_OPERATIONS[] = {
    "Process Defined", "Process Create", "Process Exit", "Thread Create", "Thread Exit",
    "Load Image", "Thread Profile", "Process Start", "Process Statistics", "System Statistics",
};

// Codes 0 to 20. The `CATEGORIES` rows use these positions: for example, 4 is "RegSetValue"
// (Write) and 17 is "RegQueryKeySecurity" (Read Metadata).
constexpr const char* REGISTRY_OPERATIONS[] = {
    "RegOpenKey", "RegCreateKey", "RegCloseKey", "RegQueryKey", "RegSetValue",
    "RegQueryValue", "RegEnumValue", "RegEnumKey", "RegSetInfoKey", "RegDeleteKey",
    "RegDeleteValue", "RegFlushKey", "RegLoadKey", "RegUnloadKey", "RegRenameKey",
    "RegQueryMultipleValueKey", "RegSetKeySecurity", "RegQueryKeySecurity", "Unknown1",
    "RegRestorekey", "Unknown3",
};

// 48 names, codes 0 to 47. Counting from 0, position 23 is "ReadFile", 24 "WriteFile", 25 to 28
// the information and EA calls, and 40 and 41 the security calls; these are the codes that
// `CATEGORIES` names.
constexpr const char* FILE_SYSTEM_OPERATIONS[] = {
    "VolumeDismount", "VolumeMount", "FASTIO_MDL_WRITE_COMPLETE", "WriteFile2",
    "FASTIO_MDL_READ_COMPLETE", "ReadFile2", "QueryOpen", "FASTIO_CHECK_IF_POSSIBLE",
    "IRP_MJ_12", "IRP_MJ_11", "IRP_MJ_10", "IRP_MJ_9", "IRP_MJ_8",
    "FASTIO_NOTIFY_STREAM_FO_CREATION", "FASTIO_RELEASE_FOR_CC_FLUSH",
    "FASTIO_ACQUIRE_FOR_CC_FLUSH", "FASTIO_RELEASE_FOR_MOD_WRITE",
    "FASTIO_ACQUIRE_FOR_MOD_WRITE", "FASTIO_RELEASE_FOR_SECTION_SYNCHRONIZATION",
    "CreateFileMapping", "CreateFile", "CreatePipe", "IRP_MJ_CLOSE", "ReadFile", "WriteFile",
    "QueryInformationFile", "SetInformationFile", "QueryEAFile", "SetEAFile",
    "FlushBuffersFile", "QueryVolumeInformation", "SetVolumeInformation", "DirectoryControl",
    "FileSystemControl", "DeviceIoControl", "InternalDeviceIoControl", "Shutdown",
    "LockUnlockFile", "CloseFile", "CreateMailSlot", "QuerySecurityFile", "SetSecurityFile",
    "Power", "SystemControl", "DeviceChange", "QueryFileQuota", "SetFileQuota", "PlugAndPlay",
};

// Codes 0 to 2 of the profiling class.
constexpr const char* PROFILING_OPERATIONS[] = {
    "Thread Profiling", "Process Profiling", "Debug Output Profiling",
};

// Codes 0 to 9 of the network class; 2 is "Send" and 3 is "Receive".
constexpr const char* NETWORK_OPERATIONS[] = {
    "Unknown", "Other", "Send", "Receive", "Accept", "Connect", "Disconnect", "Reconnect",
    "Retransmit", "TCPCopy",
};

// The classes that `build_operation_lut` knows. An event class missing from this list gets no
// operation names at all.
constexpr ClassOperations OPERATIONS[] = {
    {EC_PROCESS, PROCESS_OPERATIONS},
    {EC_REGISTRY, REGISTRY_OPERATIONS},
    {EC_FILE_SYSTEM, FILE_SYSTEM_OPERATIONS},
    {EC_PROFILING, PROFILING_OPERATIONS},
    {EC_NETWORK, NETWORK_OPERATIONS},
};

// Sub-operations of one file-system operation.
struct SubOperations {
    // A file-system operation code, compared by `fs_has_sub_op` and used as the first half of the
    // sub-operation key in place of an event class.
    uint16_t operation;
    // The sub-codes this operation can carry; codes not listed here have no name.
    std::span<const NamedValue> rows;
};

// Codes 1 to 8 are all named; any other sub-code of this operation, 0 for example, has no entry.
constexpr NamedValue QUERY_VOLUME_INFORMATION_SUB_OPS[] = {
    {1, "QueryInformationVolume"},
    {2, "QueryLabelInformationVolume"},
    {3, "QuerySizeInformationVolume"},
    {4, "QueryDeviceInformationVolume"},
    {5, "QueryAttributeInformationVolume"},
    {6, "QueryControlInformationVolume"},
    {7, "QueryFullSizeInformationVolume"},
    {8, "QueryObjectIdInformationVolume"},
};

// Only codes 1, 2 and 8 are named; codes 3 to 7 have no entry.
constexpr NamedValue SET_VOLUME_INFORMATION_SUB_OPS[] = {
    {1, "SetControlInformationVolume"},
    {2, "SetLabelInformationVolume"},
    {8, "SetObjectIdInformationVolume"},
};

// Sparse and ascending by code; gaps such as 8 or 10 to 13 have no name.
constexpr NamedValue QUERY_INFORMATION_FILE_SUB_OPS[] = {
    {4, "QueryBasicInformationFile"},
    {5, "QueryStandardInformationFile"},
    {6, "QueryFileInternalInformationFile"},
    {7, "QueryEaInformationFile"},
    {9, "QueryNameInformationFile"},
    {14, "QueryPositionInformationFile"},
    {18, "QueryAllInformationFile"},
    {20, "QueryEndOfFile"},
    {22, "QueryStreamInformationFile"},
    {28, "QueryCompressionInformationFile"},
    {29, "QueryId"},
    {31, "QueryMoveClusterInformationFile"},
    {34, "QueryNetworkOpenInformationFile"},
    {35, "QueryAttributeTagFile"},
    {37, "QueryIdBothDirectory"},
    {39, "QueryValidDataLength"},
    {40, "QueryShortNameInformationFile"},
    {43, "QueryIoPiorityHint"},
    {46, "QueryLinks"},
    {48, "QueryNormalizedNameInformationFile"},
    {49, "QueryNetworkPhysicalNameInformationFile"},
    {50, "QueryIdGlobalTxDirectoryInformation"},
    {51, "QueryIsRemoteDeviceInformation"},
    {52, "QueryAttributeCacheInformation"},
    {53, "QueryNumaNodeInformation"},
    {54, "QueryStandardLinkInformation"},
    {55, "QueryRemoteProtocolInformation"},
    {56, "QueryRenameInformationBypassAccessCheck"},
    {57, "QueryLinkInformationBypassAccessCheck"},
    {58, "QueryVolumeNameInformation"},
    {59, "QueryIdInformation"},
    {60, "QueryIdExtdDirectoryInformation"},
    {62, "QueryHardLinkFullIdInformation"},
    {63, "QueryIdExtdBothDirectoryInformation"},
    {67, "QueryDesiredStorageClassInformation"},
    {68, "QueryStatInformation"},
    {69, "QueryMemoryPartitionInformation"},
    {70, "QuerySatLxInformation"},
    {71, "QueryCaseSensitiveInformation"},
    {72, "QueryLinkInformationEx"},
    {73, "QueryLinkInfomraitonBypassAccessCheck"},
    {74, "QueryStorageReservedIdInformation"},
    {75, "QueryCaseSensitiveInformationForceAccessCheck"},
};

constexpr NamedValue SET_INFORMATION_FILE_SUB_OPS[] = {
    {4, "SetBasicInformationFile"},
    {10, "SetRenameInformationFile"},
    {11, "SetLinkInformationFile"},
    {13, "SetDispositionInformationFile"},
    {14, "SetPositionInformationFile"},
    {19, "SetAllocationInformationFile"},
    {20, "SetEndOfFileInformationFile"},
    {22, "SetFileStreamInformation"},
    {23, "SetPipeInformation"},
    {39, "SetValidDataLengthInformationFile"},
    {40, "SetShortNameInformation"},
    {61, "SetReplaceCompletionInformation"},
    {64, "SetDispositionInformationEx"},
    {65, "SetRenameInformationEx"},
    {66, "SetRenameInformationExBypassAccessCheck"},
    {74, "SetStorageReservedIdInformation"},
};

constexpr NamedValue DIRECTORY_CONTROL_SUB_OPS[] = {
    {1, "QueryDirectory"},
    {2, "NotifyChangeDirectory"},
};

// Starts at 0, unlike the other sub-operation tables, and skips 14.
constexpr NamedValue PLUG_AND_PLAY_SUB_OPS[] = {
    {0, "StartDevice"},
    {1, "QueryRemoveDevice"},
    {2, "RemoveDevice"},
    {3, "CancelRemoveDevice"},
    {4, "StopDevice"},
    {5, "QueryStopDevice"},
    {6, "CancelStopDevice"},
    {7, "QueryDeviceRelations"},
    {8, "QueryInterface"},
    {9, "QueryCapabilities"},
    {10, "QueryResources"},
    {11, "QueryResourceRequirements"},
    {12, "QueryDeviceText"},
    {13, "FilterResourceRequirements"},
    {15, "ReadConfig"},
    {16, "WriteConfig"},
    {17, "Eject"},
    {18, "SetLock"},
    {19, "QueryId2"},
    {20, "QueryPnpDeviceState"},
    {21, "QueryBusInformation"},
    {22, "DeviceUsageNotification"},
    {23, "SurpriseRemoval"},
    {24, "QueryLegacyBusInformation"},
};

constexpr NamedValue LOCK_UNLOCK_FILE_SUB_OPS[] = {
    {1, "LockFile"},
    {2, "UnlockFileSingle"},
    {3, "UnlockFileAll"},
    {4, "UnlockFileByKey"},
};

// This one list drives both `build_sub_operation_lut` and `fs_has_sub_op`, so an operation added
// here gains names and is reported as having sub-operations at the same time.
constexpr SubOperations SUB_OPERATIONS[] = {
    {FS_QueryVolumeInformation, QUERY_VOLUME_INFORMATION_SUB_OPS},
    {FS_SetVolumeInformation, SET_VOLUME_INFORMATION_SUB_OPS},
    {FS_QueryInformationFile, QUERY_INFORMATION_FILE_SUB_OPS},
    {FS_SetInformationFile, SET_INFORMATION_FILE_SUB_OPS},
    {FS_DirectoryControl, DIRECTORY_CONTROL_SUB_OPS},
    {FS_PlugAndPlay, PLUG_AND_PLAY_SUB_OPS},
    {FS_LockUnlockFile, LOCK_UNLOCK_FILE_SUB_OPS},
};

// Keyed by the raw 32-bit result code, not by `lut_key`. Some names appear under more than one
// code, so the table cannot be read backwards from name to code. Codes missing here are printed in
// hexadecimal by `result_name`.
constexpr NamedValue RESULTS[] = {
    {0x00000000, "SUCCESS"},
    {0x00000103, ""},
    {0x00000104, "REPARSE"},
    {0x00000105, "MORE ENTRIES"},
    {0x00000108, "OPLOCK BREAK IN PROGRESS"},
    {0x0000010B, "NOTIFY CLEANUP"},
    {0x0000010C, "NOTIFY ENUM DIR"},
    {0x0000012A, "FILE LOCKED WITH ONLY READERS"},
    {0x0000012B, "FILE LOCKED WITH WRITERS"},
    {0x00000215, "OPLOCK SWITCHED TO NEW HANDLE"},
    {0x00000216, "OPLOCK HANDLE CLOSED"},
    {0x00000367, "WAIT FOR OPLOCK"},
    {0x40000016, "PREDEFINED HANDLE"},
    {0x80000002, "DATATYPE MISALIGNMENT"},
    {0x80000005, "BUFFER OVERFLOW"},
    {0x80000006, "NO MORE FILES"},
    {0x80000015, "INVALID EA FLAG"},
    {0x8000001A, "NO MORE ENTRIES"},
    {0xC0000001, "UNSUCCESSFUL"},
    {0xC0000002, "NOT IMPLEMENTED"},
    {0xC0000003, "INVALID INFO CLASS"},
    {0xC0000004, "INFO LENGTH MISMATCH"},
    {0xC0000005, "ACCESS VIOLATION"},
    {0xC0000006, "IN PAGE ERROR"},
    {0xC0000008, "INVALID HANDLE"},
    {0xC000000D, "INVALID PARAMETER"},
    {0xC000000E, "NO SUCH DEVICE"},
    {0xC000000F, "NO SUCH FILE"},
    {0xC0000010, "INVALID DEVICE REQUEST"},
    {0xC0000011, "END OF FILE"},
    {0xC0000012, "WRONG VOLUME"},
    {0xC0000013, "NO MEDIA"},
    {0xC0000015, "NONEXISTENT SECTOR"},
    {0xC0000017, "NO MEMORY"},
    {0xC0000021, "ALREADY COMMITED"},
    {0xC0000022, "ACCESS DENIED"},
    {0xC0000023, "BUFFER TOO SMALL"},
    {0xC0000024, "OBJECT TYPE MISMATCH"},
    {0xC0000032, "DISK CORRUPT"},
    {0xC0000033, "NAME INVALID"},
    {0xC0000034, "NAME NOT FOUND"},
    {0xC0000035, "NAME COLLISION"},
    {0xC0000039, "OBJECT PATH INVALID"},
    {0xC000003A, "PATH NOT FOUND"},
    {0xC000003B, "PATH SYNTAX BAD"},
    {0xC000003C, "DATA OVERRUN"},
    {0xC000003F, "CRC ERROR"},
    {0xC0000043, "SHARING VIOLATION"},
    {0xC0000044, "QUOTA EXCEEDED"},
    {0xC000004F, "EAS NOT SUPPORTED"},
    {0xC0000050, "EA TOO LARGE"},
    {0xC0000051, "NONEXISTENT EA ENTRY"},
    {0xC0000052, "NO EAS ON FILE"},
    {0xC0000053, "EA CORRUPTED ERROR"},
    {0xC0000054, "FILE LOCK CONFLICT"},
    {0xC0000055, "NOT GRANTED"},
    {0xC0000056, "DELETE PENDING"},
    {0xC0000061, "PRIVILEGE NOT HELD"},
    {0xC000006D, "LOGON FAILURE"},
    {0xC000007E, "RANGE NOT LOCKED"},
    {0xC000007F, "DISK FULL"},
    {0xC0000098, "FILE INVALID"},
    {0xC000009A, "INSUFFICIENT RESOURCES"},
    {0xC000009C, "DEVICE DATA ERROR"},
    {0xC000009D, "DEVICE NOT CONNECTED"},
    {0xC00000A2, "MEDIA WRITE PROTECTED"},
    {0xC00000A5, "BAD IMPERSONATION"},
    {0xC00000AB, "INSTANCE NOT AVAILABLE"},
    {0xC00000AC, "PIPE NOT AVAILABLE"},
    {0xC00000AD, "INVALID PIPE STATE"},
    {0xC00000AE, "PIPE BUSY"},
    {0xC00000B0, "PIPE DISCONNECTED"},
    {0xC00000B1, "PIPE CLOSING"},
    {0xC00000B2, "PIPE CONNECTED"},
    {0xC00000B3, "PIPE LISTENING"},
    {0xC00000B4, "INVALID READ MODE"},
    {0xC00000B5, "IO TIMEOUT"},
    {0xC00000BA, "IS DIRECTORY"},
    {0xC00000BB, "NOT SUPPORTED"},
    {0xC00000BD, "DUPLICATE NAME"},
    {0xC00000BE, "BAD NETWORK PATH"},
    {0xC00000C1, "BAD NETWORK PATH"},
    {0xC00000C3, "INVALID NETWORK RESPONSE"},
    {0xC00000C4, "NETWORK ERROR"},
    {0xC00000CC, "BAD NETWORK NAME"},
    {0xC00000D4, "BAD NETWORK NAME"},
    {0xC00000D8, "CANT WAIT"},
    {0xC00000D9, "PIPE EMPTY"},
    {0xC00000DB, "CSC OBJECT PATH NOT FOUND"},
    {0xC00000E2, "OPLOCK NOT GRANTED"},
    {0xC00000EF, "INVALID PARAMETER 1"},
    {0xC00000F0, "INVALID PARAMETER 2"},
    {0xC00000F1, "INVALID PARAMETER 3"},
    {0xC00000F2, "INVALID PARAMETER 4"},
    {0xC00000FB, "REDIRECTOR NOT STARTED"},
    {0xC0000101, "NOT EMPTY"},
    {0xC0000102, "FILE CORRUPT"},
    {0xC0000103, "NOT A DIRECTORY"},
    {0xC0000107, "FILES OPEN"},
    {0xC000010D, "CANNOT IMPERSONATE"},
    {0xC0000120, "CANCELLED"},
    {0xC0000121, "CANNOT DELETE"},
    {0xC0000123, "FILE DELETED"},
    {0xC0000128, "FILE CLOSED"},
    {0xC000012A, "THREAD NOT IN PROCESS"},
    {0xC0000148, "INVALID LEVEL"},
    {0xC000014B, "PIPE BROKEN"},
    {0xC000014C, "REGISTRY CORRUPT"},
    {0xC000014D, "IO FAILED"},
    {0xC000017C, "KEY DELETED"},
    {0xC0000181, "CHILD MUST BE VOLATILE"},
    {0xC0000184, "INVALID DEVICE STATE"},
    {0xC0000185, "IO DEVICE ERROR"},
    {0xC0000188, "LOG FILE FULL"},
    {0xC000019C, "FS DRIVER REQUIRED"},
    {0xC0000205, "INSUFFICIENT SERVER RESOURCES"},
    {0xC0000207, "INVALID ADDRESS COMPONENT"},
    {0xC000020C, "DISCONNECTED"},
    {0xC0000225, "NOT FOUND"},
    {0xC0000243, "USER MAPPED FILE"},
    {0xC0000248, "LOGIN WKSTA RESTRICTION"},
    {0xC0000257, "PATH NOT COVERED"},
    {0xC000026D, "DFS UNAVAILABLE"},
    {0xC0000273, "NO MORE MATCHES"},
    {0xC0000275, "NOT REPARSE POINT"},
    {0xC00002EA, "CANNOT MAKE"},
    {0xC00002F0, "OBJECTID NOT FOUND"},
    {0xC0000388, "DOWNGRADE DETECTED"},
    {0xC0000425, "HIVE UNLOADED"},
    {0xC0000427, "FILE SYSTEM LIMITATION"},
    {0xC0000463, "DEVICE FEATURE NOT SUPPORTED"},
    {0xC000046D, "OBJECT NOT EXTERNALLY BACKED"},
    {0xC0000909, "CANNOT BREAK OPLOCK"},
    {0xC000A2A1, "STATUS_OFFLOAD_READ_FLT_NOT_SUPPORTED"},
    {0xC000A2A2, "STATUS_OFFLOAD_WRITE_FLT_NOT_SUPPORTED"},
    {0xC000A2A3, "OFFLOAD READ FILE NOT SUPPORTED"},
    {0xC000A2A4, "OFFLOAD READ FILE NOT SUPPORTED"},
    {0xC0190001, "TRANSACTIONAL CONFLICT"},
    {0xC0190002, "INVALID TRANSACTION"},
    {0xC0190003, "TRANSACTION_NOT_ACTIVE"},
    {0xC019003E, "EFS NOT ALLOWED IN TRANSACTION"},
    {0xC019003F, "TRANSACTIONAL OPEN NOT ALLOWED"},
    {0xC0190040, "TRANSACTED MAPPING UNSUPPORTED REMOTE"},
    {0xC0190044, "CANNOT EXECUTE FILE IN TRANSACTION"},
    {0xC0190049, "SPARSE NOT ALLOWED IN TRANSACTION"},
    {0xC01C0004, "FAST IO DISALLOWED"},
};

// One row of the category table: the operations of one class that share a
// category.
struct CategoryRow {
    // With `operation`, this forms the key that `resolve_category` looks up.
    uint32_t event_class;
    // A position in that class's operation names array, as the comment on each row shows.
    uint16_t operation;
    // Points at one of the shared category texts, which are copied into the `Lut` when it is
    // built.
    const char* category;
};

// One constant per category, so rows with the same category cannot drift apart in spelling.
constexpr const char* CAT_READ = "Read";
constexpr const char* CAT_WRITE = "Write";
constexpr const char* CAT_READ_METADATA = "Read Metadata";
constexpr const char* CAT_WRITE_METADATA = "Write Metadata";

// The keys do not repeat, so the order of the rows has no effect. Operations not listed here, and
// every process, profiling or network operation, have no category, and `resolve_category` returns
// an empty string for them.
constexpr CategoryRow CATEGORIES[] = {
    {EC_REGISTRY, 0, CAT_READ},    // RegOpenKey
    {EC_REGISTRY, 1, CAT_READ},    // RegCreateKey
    {EC_REGISTRY, 3, CAT_READ},    // RegQueryKey
    {EC_REGISTRY, 5, CAT_READ},    // RegQueryValue
    {EC_REGISTRY, 6, CAT_READ},    // RegEnumValue
    {EC_REGISTRY, 7, CAT_READ},    // RegEnumKey
    {EC_REGISTRY, 15, CAT_READ},   // RegQueryMultipleValueKey
    {EC_REGISTRY, 4, CAT_WRITE},   // RegSetValue
    {EC_REGISTRY, 9, CAT_WRITE},   // RegDeleteKey
    {EC_REGISTRY, 10, CAT_WRITE},  // RegDeleteValue
    {EC_REGISTRY, 14, CAT_WRITE},  // RegRenameKey
    {EC_REGISTRY, 8, CAT_WRITE_METADATA},   // RegSetInfoKey
    {EC_REGISTRY, 16, CAT_WRITE_METADATA},  // RegSetKeySecurity
    {EC_REGISTRY, 17, CAT_READ_METADATA},   // RegQueryKeySecurity
    {EC_FILE_SYSTEM, 23, CAT_READ},         // ReadFile
    {EC_FILE_SYSTEM, 24, CAT_WRITE},        // WriteFile
    {EC_FILE_SYSTEM, 25, CAT_READ_METADATA},   // QueryInformationFile
    {EC_FILE_SYSTEM, 40, CAT_READ_METADATA},   // QuerySecurityFile
    {EC_FILE_SYSTEM, 27, CAT_READ_METADATA},   // QueryEAFile
    {EC_FILE_SYSTEM, 26, CAT_WRITE_METADATA},  // SetInformationFile
    {EC_FILE_SYSTEM, 41, CAT_WRITE_METADATA},  // SetSecurityFile
    {EC_FILE_SYSTEM, 28, CAT_WRITE_METADATA},  // SetEAFile
};

}  // namespace

// Writes one entry per name under `lut_key(class, position)`. For example, the file-system class
// with code 23 maps to "ReadFile".
Lut build_operation_lut() {
    Lut lut;
    for (const auto& cls : OPERATIONS) {
        for (uint32_t code = 0; code < cls.names.size(); ++code) {
            lut[lut_key(cls.event_class, code)] = cls.names[code];
        }
    }
    return lut;
}

// Keys pair the file-system operation code with the sub-code, so the same sub-code under two
// operations gives two separate entries. For example, 4 maps to "QueryBasicInformationFile" under
// QueryInformationFile and to "SetBasicInformationFile" under SetInformationFile.
Lut build_sub_operation_lut() {
    Lut lut;
    for (const auto& op : SUB_OPERATIONS) {
        for (const auto& row : op.rows) lut[lut_key(op.operation, row.value)] = row.name;
    }
    return lut;
}

// Each result code becomes its own key; if a code were listed twice, the later row would win.
Lut build_error_lut() {
    Lut lut;
    for (const auto& row : RESULTS) lut[row.value] = row.name;
    return lut;
}

// Each row becomes one key built from its class and operation.
Lut build_category_lut() {
    Lut lut;
    for (const auto& row : CATEGORIES) lut[lut_key(row.event_class, row.operation)] = row.category;
    return lut;
}

// A linear scan of seven entries that checks only the operation code, never the event class.
// Callers must therefore already know that the event belongs to the file system.
bool fs_has_sub_op(uint16_t op) {
    for (const auto& entry : SUB_OPERATIONS) {
        if (entry.operation == op) return true;
    }
    return false;
}

// A null `category_lut` is allowed and reads as "no categories". It gives the same empty string as
// an unlisted operation, so callers cannot tell the two cases apart.
std::string resolve_category(const ScanContext& ctx, uint32_t event_class, uint16_t operation) {
    if (ctx.category_lut == nullptr) return {};
    const auto it = ctx.category_lut->find(lut_key(event_class, operation));
    return it == ctx.category_lut->end() ? std::string() : it->second;
}

// The table is the caller's choice; an empty `Lut` sends every code to the hexadecimal path.
std::string result_name(uint32_t result_code, const Lut& err_lut) {
    const auto it = err_lut.find(result_code);
    if (it != err_lut.end()) return it->second;
    // "0x%X" without the formatter: unnamed codes can be common in a log.
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Counts hex digits without leading zeros, at least one. For 0x1A3: shifting by 4 leaves 0x1A,
    // shifting by 8 leaves 0x1, shifting by 12 leaves 0, so `digits` stops at 3. The cap at 8 also
    // keeps the shift below 32 bits, which a 32-bit value cannot be shifted by.
    int digits = 1;
    while (digits < 8 && (result_code >> (4 * digits)) != 0) ++digits;
    // "0x" plus at most 8 digits fills the 10 bytes exactly; no terminator is needed, because the
    // string is built with an explicit length.
    char buf[10] = {'0', 'x'};
    // Writes the digits from the most significant down, in upper case: 0x1A3 gives '1', 'A', '3'.
    for (int i = 0; i < digits; ++i) buf[2 + i] = HEX[(result_code >> (4 * (digits - 1 - i))) & 0xF];
    // The result is "0x1A3"; a code of 0 missing from the table gives "0x0".
    return std::string(buf, static_cast<size_t>(2 + digits));
}

// Codes of the driver's error-log entries. The numbers are the driver's own
// and are what the error log shows; tests and tools compare against them.
#pragma once
#include "platform/base/wintypes.h"

namespace vyksystem {

constexpr ULONG kLogNone = 0;  // no entry is written

constexpr ULONG kLogNoMemoryRegistryPath = 1001;
constexpr ULONG kLogParametersUnreadable = 1002;
constexpr ULONG kLogCipherSelfTestFailed = 1004;
constexpr ULONG kLogControlDeviceFailed = 1005;
constexpr ULONG kLogNoMemorySystemVolumeName = 1101;
constexpr ULONG kLogNoPathBuffer = 1620;
constexpr ULONG kLogCacheExtentsUnreadable = 1835;
constexpr ULONG kLogVolumeBitmapUnreadable = 1836;
constexpr ULONG kLogStartupProtectionFailed = 1840;
constexpr ULONG kLogWholeDiskAttachFailed = 1848;
constexpr ULONG kLogVolumeSector0Unreadable = 1853;
constexpr ULONG kLogSecondControlDeviceFailed = 2044;
constexpr ULONG kLogSecondControlLinkFailed = 2045;
constexpr ULONG kLogVolumeFilterCreateFailed = 2449;
constexpr ULONG kLogVolumeFilterAttachFailed = 2451;
constexpr ULONG kLogRequestProtectionFailed = 3203;
constexpr ULONG kLogWholeDiskAttachByNameFailed = 5650;
constexpr ULONG kLogNoMemorySavedSector = 5652;
constexpr ULONG kLogDiskSector0Unreadable = 5653;
constexpr ULONG kLogSector0WriteBackFailed = 9053;
constexpr ULONG kLogCacheHolderOpenFailed = 11836;
constexpr ULONG kLogWholeDiskNoLowerDevice = 569051;

// English text of a code for the log's text echo; nullptr for unknown codes.
const char* LogCodeText(ULONG code);

}  // namespace vyksystem

// The virtualization driver's private interface: control codes sent to
// "\\.\VYKSYSTEM", the records they carry, and the two configuration records
// the service writes for the driver (the "Parameters" registry value and the
// run-parameter file). Shared by the driver, the service and the user
// interface, so it needs nothing but platform/base.
//
// Every record keeps its exact byte layout: it crosses the device boundary or
// lives in a file or registry value. Records whose fields fall on unaligned
// offsets are packed; read and write such fields by value (never bind a
// reference or pointer to them).
#pragma once
#include <bit>
#include <cstddef>

#include "platform/base/wintypes.h"

static_assert(std::endian::native == std::endian::little,
              "records are laid out little-endian, as the driver and service expect");

// The kernel runtime defines the same macro; whichever comes first wins, and
// both compute the same value.
#ifndef CTL_CODE
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#endif

namespace vyksystem {

// Parts of the control codes, under our own names so that this header does
// not collide with the kernel runtime's definitions of the generic ones.
constexpr ULONG kDeviceTypeUnknown = 0x22;
constexpr ULONG kMethodBuffered = 0;
constexpr ULONG kAnyAccess = 0;

constexpr ULONG VykControlCode(ULONG function) {
  return CTL_CODE(kDeviceTypeUnknown, function, kMethodBuffered, kAnyAccess);
}

}  // namespace vyksystem

// ---- control codes (all METHOD_BUFFERED; the driver checks the output length) ----
constexpr ULONG IOCTL_VYKSYSTEM_GET_STATUS = vyksystem::VykControlCode(0xF17);
constexpr ULONG IOCTL_VYKSYSTEM_ENABLE_PROTECTION = vyksystem::VykControlCode(0xF18);
constexpr ULONG IOCTL_VYKSYSTEM_READ_RUN_PARAMETER = vyksystem::VykControlCode(0xF19);
constexpr ULONG IOCTL_VYKSYSTEM_WRITE_RUN_PARAMETER = vyksystem::VykControlCode(0xF20);
constexpr ULONG IOCTL_VYKSYSTEM_SET_SHUTDOWN_ACTION = vyksystem::VykControlCode(0xF21);
constexpr ULONG IOCTL_VYKSYSTEM_SET_VP_READ_ONLY = vyksystem::VykControlCode(0xF22);
constexpr ULONG IOCTL_VYKSYSTEM_READ_SECTORS = vyksystem::VykControlCode(0xF26);
constexpr ULONG IOCTL_VYKSYSTEM_WRITE_SECTORS = vyksystem::VykControlCode(0xF27);
constexpr ULONG IOCTL_VYKSYSTEM_SP_MOUNT = vyksystem::VykControlCode(0xF28);
constexpr ULONG IOCTL_VYKSYSTEM_SP_DISMOUNT = vyksystem::VykControlCode(0xF29);
constexpr ULONG IOCTL_VYKSYSTEM_SP_QUERY = vyksystem::VykControlCode(0xF30);
constexpr ULONG IOCTL_VYKSYSTEM_VP_MOUNT = vyksystem::VykControlCode(0xF31);
constexpr ULONG IOCTL_VYKSYSTEM_VP_DISMOUNT = vyksystem::VykControlCode(0xF32);
constexpr ULONG IOCTL_VYKSYSTEM_VP_QUERY = vyksystem::VykControlCode(0xF33);
constexpr ULONG IOCTL_VYKSYSTEM_RESCAN_EXCLUDED_FILES = vyksystem::VykControlCode(0xF35);
// ControlRecord: Value = free cache sectors to hold for writes past the
// session (0 gives them back); answered with Status = the NTSTATUS
// (STATUS_DISK_FULL when fewer are free) and Value = the free sectors.
constexpr ULONG IOCTL_VYKSYSTEM_SP_RESERVE = vyksystem::VykControlCode(0xF36);
constexpr ULONG IOCTL_VYKSYSTEM_WAIT_CACHE_OVERFLOW = vyksystem::VykControlCode(0xF40);
constexpr ULONG IOCTL_VYKSYSTEM_EPSP_START = vyksystem::VykControlCode(0xF45);
constexpr ULONG IOCTL_VYKSYSTEM_EPSP_LIST = vyksystem::VykControlCode(0xF46);
constexpr ULONG IOCTL_VYKSYSTEM_EPSP_STOP = vyksystem::VykControlCode(0xF47);

static_assert(IOCTL_VYKSYSTEM_GET_STATUS == 0x223C5C);
static_assert(IOCTL_VYKSYSTEM_WRITE_RUN_PARAMETER == 0x223C80);
static_assert(IOCTL_VYKSYSTEM_READ_SECTORS == 0x223C98);
static_assert(IOCTL_VYKSYSTEM_SP_QUERY == 0x223CC0);
static_assert(IOCTL_VYKSYSTEM_WAIT_CACHE_OVERFLOW == 0x223D00);
static_assert(IOCTL_VYKSYSTEM_EPSP_STOP == 0x223D1C);

namespace vyksystem {

// Device names of the two control devices and their links.
inline constexpr char16_t kControlDeviceName[] = u"\\DosDevices\\VYKSYSTEM";
inline constexpr char16_t kControlLinkName[] = u"\\Device\\VYKSYSTEM";
inline constexpr char16_t kSecondControlDeviceName[] = u"\\DosDevices\\VYKSYSTEM12739";
inline constexpr char16_t kSecondControlLinkName[] = u"\\Device\\VYKSYSTEM12739";
inline constexpr char16_t kControlDeviceUserPath[] = u"\\\\.\\VYKSYSTEM";

constexpr size_t kSectorSize = 512;

// Values shared by EngineStatus, AdditionalPartitionList and the driver's
// per-device state.
enum ProtectionState : UCHAR {
  kNotProtected = 0,
  kProtectedSinceStart = 1,
  kProtectedOnRequest = 2,
};
enum Phase : UCHAR {
  kPhaseNotReady = 0,
  kPhaseReady = 1,
  // Protection is being set up: writes wait until it is in force (free-space
  // start of a live volume, so no cluster in use is handed out as free).
  kPhaseStarting = 2,
  kPhaseCommitting = 3,
  kPhaseCommitted = 4,
};
enum ShutdownAction : UCHAR {
  kActionDiscard = 0,
  kActionCommit = 1,
  kActionKeepCache = 2,
};
enum CacheMode : UCHAR {
  kCacheFreeSpace = 0,
  kCacheFile = 1,
  kCacheStoreFile = 2,  // additional partitions only
  kCacheWholeDisk = 3,  // the boot disk's whole-disk filter
};
enum DeviceKind : ULONG {
  kKindVirtualPartition = 2,
  kKindDirectVolume = 3,  // the driver's own: no record carries it
  kKindSystemVolume = 4,
  kKindWholeDisk = 5,
  kKindOtherVolume = 6,
};

// ---- ControlRecord (12 bytes) ----
struct ControlRecord {
  ULONG Status;       // written back by the driver where a request says so
  ULONG LetterIndex;  // drive letter - 'A', or a flag
  ULONG Value;
};
static_assert(sizeof(ControlRecord) == 12);
static_assert(offsetof(ControlRecord, LetterIndex) == 4);
static_assert(offsetof(ControlRecord, Value) == 8);

// ---- MountState (8 bytes): answer of SP_QUERY and VP_QUERY ----
struct MountState {
  ULONG Status;  // 0 mounted, STATUS_NO_SUCH_DEVICE not mounted
  ULONG LetterIndex;
};
static_assert(sizeof(MountState) == 8);
static_assert(offsetof(MountState, LetterIndex) == 4);

constexpr size_t kMountPathChars = 260;  // 259 characters and a NUL

// ---- MountRecord (536 bytes): SP_MOUNT, VP_MOUNT and the dismounts ----
struct MountRecord {
  ULONG Status;
  ULONG LetterIndex;
  ULONG ReadOnly;                    // direct-volume device
  ULONG Hidden;                      // direct-volume device
  WCHAR ImagePath[kMountPathChars];  // "\??\" + DOS path of the virtual partition image
};
static_assert(sizeof(MountRecord) == 536);
static_assert(offsetof(MountRecord, ReadOnly) == 8);
static_assert(offsetof(MountRecord, Hidden) == 12);
static_assert(offsetof(MountRecord, ImagePath) == 16);

// ---- EpspRecord (536 bytes): EPSP_START and EPSP_STOP ----
struct EpspRecord {
  ULONG Status;  // written by the driver
  ULONG LetterIndex;
  ULONG Reserved;
  ULONG SkipLetterCheck;             // 0 asks the driver to check the letter index
  WCHAR StorePath[kMountPathChars];  // empty = free-space mode
};
static_assert(sizeof(EpspRecord) == 536);
static_assert(offsetof(EpspRecord, SkipLetterCheck) == 12);
static_assert(offsetof(EpspRecord, StorePath) == 16);

// ---- SectorTransfer: READ_SECTORS / WRITE_SECTORS ----
// A sector number relative to the start of the system volume followed by
// whole sectors; the buffer is 4 + n * 512 bytes long. This struct is the
// one-sector form; longer transfers continue past Data.
struct SectorTransfer {
  ULONG Sector;
  UCHAR Data[kSectorSize];
};
static_assert(sizeof(SectorTransfer) == 516);
static_assert(offsetof(SectorTransfer, Data) == 4);

constexpr size_t kSectorTransferMinLength = sizeof(SectorTransfer);
constexpr size_t SectorTransferLength(size_t sectors) { return 4 + sectors * kSectorSize; }
// Whole sectors a buffer of `length` bytes carries (a partial last one is ignored).
constexpr size_t SectorTransferCount(size_t length) {
  return length < 4 ? 0 : (length - 4) / kSectorSize;
}

// ---- EngineStatus (512 bytes): GET_STATUS; every other byte zero ----
#pragma pack(push, 1)
struct EngineStatus {
  ULONG Magic;        // RunParameter dword 0
  ULONG Revision;     // RunParameter dword 1
  ULONG Flags;        // RunParameter flag word with the driver's run-time flags
  ULONG FreeSectors;  // of the system volume
  ULONG TotalRedirectSectors;
  ULONG MapMemoryBytes;
  ULONG Word3;   // RunParameter dword 3
  UCHAR Marker;  // RunParameter byte 16
  UCHAR Byte17;  // RunParameter byte 17
  UCHAR ProtectionState;
  UCHAR Phase;
  UCHAR ShutdownAction;
  UCHAR CacheMode;
  ULONG FirstDataSector;    // unaligned
  ULONG SectorsPerCluster;  // unaligned
  UCHAR Reserved[470];
};
#pragma pack(pop)
static_assert(sizeof(EngineStatus) == 512);
static_assert(offsetof(EngineStatus, Flags) == 8);
static_assert(offsetof(EngineStatus, FreeSectors) == 12);
static_assert(offsetof(EngineStatus, TotalRedirectSectors) == 16);
static_assert(offsetof(EngineStatus, MapMemoryBytes) == 20);
static_assert(offsetof(EngineStatus, Word3) == 24);
static_assert(offsetof(EngineStatus, Marker) == 28);
static_assert(offsetof(EngineStatus, ProtectionState) == 30);
static_assert(offsetof(EngineStatus, Phase) == 31);
static_assert(offsetof(EngineStatus, ShutdownAction) == 32);
static_assert(offsetof(EngineStatus, CacheMode) == 33);
static_assert(offsetof(EngineStatus, FirstDataSector) == 34);
static_assert(offsetof(EngineStatus, SectorsPerCluster) == 38);
static_assert(offsetof(EngineStatus, Reserved) == 42);

// ---- AdditionalPartitionList (14015 bytes): EPSP_LIST ----
// A count and up to 26 entries stored column by column: entry i of a field
// is at the column start + i * field size.
constexpr size_t kMaxAdditionalPartitions = 26;
constexpr size_t kPartitionNameChars = 260;     // room in the record
constexpr size_t kPartitionNameMaxChars = 129;  // the driver's name buffer, without the NUL

#pragma pack(push, 1)
struct AdditionalPartitionList {
  UCHAR Count;
  UCHAR ProtectionState[kMaxAdditionalPartitions];  // 0 or 2
  UCHAR LetterIndex[kMaxAdditionalPartitions];      // 0 until first started
  UCHAR Phase[kMaxAdditionalPartitions];
  UCHAR ShutdownAction[kMaxAdditionalPartitions];
  UCHAR CacheMode[kMaxAdditionalPartitions];  // 0 free space, 2 store file
  ULONG FreeSectors[kMaxAdditionalPartitions];
  ULONG TotalRedirectSectors[kMaxAdditionalPartitions];
  ULONG MapMemoryBytes[kMaxAdditionalPartitions];
  USHORT NameLength[kMaxAdditionalPartitions];                // characters, 0 = no name
  WCHAR Name[kMaxAdditionalPartitions][kPartitionNameChars];  // upper case, NUL-terminated
};
#pragma pack(pop)
static_assert(sizeof(AdditionalPartitionList) == 14015);
static_assert(offsetof(AdditionalPartitionList, ProtectionState) == 1);
static_assert(offsetof(AdditionalPartitionList, LetterIndex) == 27);
static_assert(offsetof(AdditionalPartitionList, Phase) == 53);
static_assert(offsetof(AdditionalPartitionList, ShutdownAction) == 79);
static_assert(offsetof(AdditionalPartitionList, CacheMode) == 105);
static_assert(offsetof(AdditionalPartitionList, FreeSectors) == 131);
static_assert(offsetof(AdditionalPartitionList, TotalRedirectSectors) == 235);
static_assert(offsetof(AdditionalPartitionList, MapMemoryBytes) == 339);
static_assert(offsetof(AdditionalPartitionList, NameLength) == 443);
static_assert(offsetof(AdditionalPartitionList, Name) == 495);

// ---- DriverParameters (1564 bytes): REG_BINARY value "Parameters" ----
// Under HKLM\SYSTEM\CurrentControlSet\Services\VykSystem. Paths are UTF-16,
// NUL-terminated DOS paths; the driver prepends "\??\" and uses at most the
// number of characters given by the matching k...MaxChars.
inline constexpr char16_t kServiceName[] = u"VykSystem";
inline constexpr char16_t kParametersValueName[] = u"Parameters";

constexpr size_t kShortPathChars = 64;
constexpr size_t kPathChars = 128;
constexpr size_t kLongPathChars = 256;
constexpr size_t kShortPathMaxChars = 59;
constexpr size_t kPathMaxChars = 123;
constexpr size_t kLongPathMaxChars = 251;
constexpr size_t kKeyTextBytes = 16;
constexpr USHORT kRecordSignature = 0xAA55;

struct DriverParameters {
  CHAR SystemDriveLetter;  // ASCII; names "\??\%c:" of the system volume
  UCHAR BootDiskNumber;    // fallback number of the boot disk
  UCHAR Zero2;
  UCHAR Reserved3[7];
  CHAR KeyText[kKeyTextBytes];           // ASCII, NUL-terminated when shorter than 16
  WCHAR ExcludedFile1[kShortPathChars];  // Windows folder's "bootstat.dat"
  WCHAR RunParameterPath[kPathChars];
  WCHAR VpImagePath[kLongPathChars];        // also excluded file 2
  WCHAR HiberFilePath[kShortPathChars];     // "%c:\hiberfil.sys", excluded file 3
  WCHAR SystemVolumeName[kShortPathChars];  // NT device name of the system volume
  WCHAR CachePath[kPathChars];
  WCHAR BootBcdPath[kShortPathChars];  // "%c:\BOOT\BCD" or empty, excluded file 4
  USHORT Signature;                    // 0xAA55, checked by the service only
};
static_assert(sizeof(DriverParameters) == 1564);
static_assert(offsetof(DriverParameters, BootDiskNumber) == 1);
static_assert(offsetof(DriverParameters, KeyText) == 10);
static_assert(offsetof(DriverParameters, ExcludedFile1) == 26);
static_assert(offsetof(DriverParameters, RunParameterPath) == 154);
static_assert(offsetof(DriverParameters, VpImagePath) == 410);
static_assert(offsetof(DriverParameters, HiberFilePath) == 922);
static_assert(offsetof(DriverParameters, SystemVolumeName) == 1050);
static_assert(offsetof(DriverParameters, CachePath) == 1178);
static_assert(offsetof(DriverParameters, BootBcdPath) == 1434);
static_assert(offsetof(DriverParameters, Signature) == 1562);

// ---- RunParameter (512 bytes): head of the run-parameter file, enciphered ----
constexpr ULONG kRunParameterMagic = 0x71982;
constexpr ULONG kRunParameterRevision = 163;
constexpr UCHAR kRunParameterMarker = 0xF0;
constexpr size_t kRunParameterSize = 512;
constexpr size_t kBootPartitionSlots = 20;
constexpr size_t kScheduleHours = 7 * 24;

// Run-time flags the driver ORs into RunParameter::Flags.
constexpr ULONG kFlagSafeModeNoProtection = 0x40;
constexpr ULONG kFlagScheduleProtected = 0x400;
constexpr ULONG kFlagScheduleUnprotected = 0x800;
constexpr ULONG kFlagSystemVolumeMismatch = 0x1000;
constexpr ULONG kFlagRescanNeeded = 0x4000;

struct RunParameter {
  ULONG Magic;     // 0x71982
  ULONG Revision;  // 163
  ULONG Flags;     // the driver's run-time flags go here
  ULONG Word3;
  UCHAR Marker;  // 0xF0
  UCHAR Byte17;
  UCHAR NoProtectionInSafeMode;
  UCHAR ProtectOnBoot;  // 1 = protect the system volume from start-up
  UCHAR CleanCache;     // 2 = clean the cache file before protection starts
  UCHAR Reserved21;
  UCHAR CacheMode;  // 1 cache file, 0 free space
  UCHAR Reserved23[9];
  USHORT BootPartitions[kBootPartitionSlots];  // drive letter in the low byte, 0 = free
  UCHAR Reserved72[56];
  UCHAR Checksum;  // byte sum of all 512 bytes, this one counted as 0
  UCHAR Reserved129[47];
  UCHAR ScheduleOn;
  CHAR Schedule[kScheduleHours];  // '0'/'1' at weekday * 24 + hour, weekday 0 = Sunday
  UCHAR Reserved345[3];
  UCHAR VpDriveLetter;
  UCHAR VpAutoMount;
  UCHAR Reserved350[88];
  UCHAR VpReadOnly;
  UCHAR Reserved439[9];
  UCHAR ShutdownAction;  // 0, 1 or 2
  UCHAR Zero449[61];
  USHORT Signature;  // 0xAA55
};
static_assert(sizeof(RunParameter) == kRunParameterSize);
static_assert(offsetof(RunParameter, Revision) == 4);
static_assert(offsetof(RunParameter, Flags) == 8);
static_assert(offsetof(RunParameter, Word3) == 12);
static_assert(offsetof(RunParameter, Marker) == 16);
static_assert(offsetof(RunParameter, NoProtectionInSafeMode) == 18);
static_assert(offsetof(RunParameter, ProtectOnBoot) == 19);
static_assert(offsetof(RunParameter, CleanCache) == 20);
static_assert(offsetof(RunParameter, CacheMode) == 22);
static_assert(offsetof(RunParameter, BootPartitions) == 32);
static_assert(offsetof(RunParameter, Checksum) == 128);
static_assert(offsetof(RunParameter, ScheduleOn) == 176);
static_assert(offsetof(RunParameter, Schedule) == 177);
static_assert(offsetof(RunParameter, VpDriveLetter) == 348);
static_assert(offsetof(RunParameter, VpAutoMount) == 349);
static_assert(offsetof(RunParameter, VpReadOnly) == 438);
static_assert(offsetof(RunParameter, ShutdownAction) == 448);
static_assert(offsetof(RunParameter, Zero449) == 449);
static_assert(offsetof(RunParameter, Signature) == 510);

}  // namespace vyksystem

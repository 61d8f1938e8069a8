// The machine's drive table and DOS device names.
//
// The drive table maps a letter to its NT volume name
// ("\Device\HarddiskVolume1") and to the folder where the volume's file
// system is mounted (VYK_ROOT/mnt/<letter>), with what GetVolumeInformation answers
// (label, serial, file-system name). The mounting code in the kernel host
// fills it. The machine's global DOS device links (the kernel's "\??\NAME"
// symbolic links made public) sit beside it.
//
// Both live in one text file, VYK_ROOT/run/drives, so that every process of
// the machine sees them: one record a line, fields separated by tabs, UTF-8:
//   drive <letter> <device> <type> <file system> <label> <serial hex> <max component> <flags hex>
//   link <name> <target>
//   folder <device> <host folder>
//   ntlink <NT name> <target>
// Writers take an exclusive lock (VYK_ROOT/run/drives.lock), rewrite the
// whole file into a temporary one and rename it over the old, so readers
// never see half a table and a crash loses no record. Readers re-read the
// file when it changed (they look at it on every call).
//
// A DriveTableSnapshot makes the calls of its thread read the table once for
// its lifetime (a path's resolution asks it several times).
//
// DefineDosDeviceW changes only the calling process's own overlay (as a
// definition on Windows is seen by its own logon session, not by
// services): names resolve through the overlay first, then the machine.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/status.h"
#include "platform/base/wintypes.h"

namespace vyk::win {

// GetDriveTypeW answers.
constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_REMOVABLE = 2;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
constexpr UINT DRIVE_RAMDISK = 6;

// DefineDosDeviceW flags.
constexpr DWORD DDD_RAW_TARGET_PATH = 0x1;
constexpr DWORD DDD_REMOVE_DEFINITION = 0x2;
constexpr DWORD DDD_EXACT_MATCH_ON_REMOVE = 0x4;
constexpr DWORD DDD_NO_BROADCAST_SYSTEM = 0x8;

// GetVolumeInformationW file-system flags the mounting code may record.
constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
constexpr DWORD FILE_PERSISTENT_ACLS = 0x00000008;
constexpr DWORD FILE_FILE_COMPRESSION = 0x00000010;
constexpr DWORD FILE_NAMED_STREAMS = 0x00040000;
constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;

struct DriveRecord {
  char16_t letter = 0;    // 'A'..'Z'
  std::u16string device;  // NT volume name
  UINT type = DRIVE_FIXED;
  std::u16string file_system;  // "NTFS", "FAT32", ...
  std::u16string label;
  DWORD serial = 0;
  DWORD max_component_length = 255;
  DWORD file_system_flags = 0;
  bool operator==(const DriveRecord&) const = default;
};

class DriveTableSnapshot {
 public:
  DriveTableSnapshot();
  ~DriveTableSnapshot();
  DriveTableSnapshot(const DriveTableSnapshot&) = delete;
  DriveTableSnapshot& operator=(const DriveTableSnapshot&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;  // null when an outer snapshot holds the reading
};

// Adds or replaces the letter's record. ERROR_INVALID_PARAMETER for a letter
// outside A..Z, an empty device, or a tab, line break or NUL in a text;
// other errors come from the file system.
DWORD set_drive(const DriveRecord& record);
// ERROR_FILE_NOT_FOUND when the letter has no record.
DWORD remove_drive(char16_t letter);
std::optional<DriveRecord> find_drive(char16_t letter);
// By NT volume name, without case.
std::optional<DriveRecord> find_drive_by_device(std::u16string_view device);
std::vector<DriveRecord> list_drives();  // by letter
// VYK_ROOT/mnt/<upper-case letter>.
std::filesystem::path mount_folder(char16_t letter);

// Volumes the kernel host mounted in a folder of their own, without a letter
// (reached through a DOS name of their own, such as the direct-volume
// device's hidden one), by NT volume name. ERROR_INVALID_PARAMETER as for
// set_drive; ERROR_FILE_NOT_FOUND when the device has none.
DWORD set_volume_folder(std::u16string_view device, const std::filesystem::path& folder);
DWORD remove_volume_folder(std::u16string_view device);
std::optional<std::filesystem::path> find_volume_folder(std::u16string_view device);

// The machine's global links ("\GLOBAL??\NAME" -> target); one target each.
DWORD set_global_dos_device(std::u16string_view name, std::u16string_view target);
DWORD remove_global_dos_device(std::u16string_view name);

// Links of the object namespace outside the DOS device names, by their
// whole NT name ("\Device\HarddiskVolumeShadowCopy{GUID}"), compared
// without case; one target each. ERROR_INVALID_PARAMETER for a name that
// does not begin with '\', or as for set_drive.
DWORD set_object_link(std::u16string_view name, std::u16string_view target);
DWORD remove_object_link(std::u16string_view name);
std::optional<std::u16string> object_link_target(std::u16string_view name);

// The targets a name resolves to through "\??\": the process's definitions
// (most recent first) when it has any, else the machine's link, else the
// drive record's device. Empty when the name is unknown.
std::vector<std::u16string> dos_device_targets(std::u16string_view name);
// The same through "\GLOBAL??\": the machine's only.
std::vector<std::u16string> global_dos_device_targets(std::u16string_view name);

}  // namespace vyk::win

// ---- The Win32 functions (errors in GetLastError) ----

// The calling process's overlay. A definition stacks on earlier ones of the
// same name; without DDD_RAW_TARGET_PATH the target is a DOS path and is
// kept as "\??\" + target. Removal takes the most recent definition, or the
// first whose target starts with (DDD_EXACT_MATCH_ON_REMOVE: equals) the
// given one; ERROR_FILE_NOT_FOUND when nothing matches (the machine's own
// letters and links are not removed this way).
BOOL DefineDosDeviceW(DWORD flags, PCWSTR device_name, PCWSTR target_path);
// Name given: its targets, each NUL-terminated, and one more NUL. Null name:
// every known name the same way. Returns the characters stored; 0 with
// ERROR_FILE_NOT_FOUND or ERROR_INSUFFICIENT_BUFFER.
DWORD QueryDosDeviceW(PCWSTR device_name, PWSTR target_path, DWORD max_chars);
// Bit n for letter 'A' + n: drives and letter names of both tables.
DWORD GetLogicalDrives();
// root: "X:" or "X:\" (also behind "\\?\" or "\\.\"); DRIVE_NO_ROOT_DIR
// for an unknown letter or a path that is no root. Null: the drive holding
// the current directory.
UINT GetDriveTypeW(PCWSTR root);
// root must end in '\' (ERROR_INVALID_NAME); ERROR_PATH_NOT_FOUND for an
// unknown drive, ERROR_DIR_NOT_ROOT for a folder below a root, ERROR_BAD_LENGTH
// for a name buffer too small. Sizes count characters with the NUL.
BOOL GetVolumeInformationW(PCWSTR root, PWSTR volume_name, DWORD volume_name_size, DWORD* serial,
                           DWORD* max_component_length, DWORD* file_system_flags,
                           PWSTR file_system_name, DWORD file_system_name_size);
// statvfs of the folder the path maps to. The outputs are ULARGE_INTEGER
// values (their QuadPart); any may be null. Null directory: the current one.
BOOL GetDiskFreeSpaceExW(PCWSTR directory, uint64_t* free_bytes_available_to_caller,
                         uint64_t* total_bytes, uint64_t* total_free_bytes);

// The path mapper: Windows-form paths stay in the system's data and become
// host paths only here, at the I/O edge.
//
// Forms understood (names compared without case, as Windows does):
//   "C:\x"                         DOS (also "C:x" and "/" separators)
//   "\\?\C:\x"                     Win32 file namespace (taken as it stands)
//   "\\.\C:\x", "\\.\C:"           Win32 device namespace ("\\.\C:" is the volume)
//   "\??\C:\x", "\DosDevices\C:\x" NT, through the DOS device names
//   "\GLOBAL??\C:\x"               NT, the machine's names only
//   "\Device\HarddiskVolume1\x"    NT volume name
//   "\\.\NAME\x"                     a volume's own DOS name, such as the
//                                  direct-volume device's hidden one (the
//                                  real-volume prefix)
// Any of them leads, through the DOS device names and the drive table
// (drives.h), to a drive letter and the names below its root; "." is
// dropped and ".." never climbs above the root. The host form is
// VYK_ROOT/mnt/<letter>/..., each existing component looked up without case
// (the host's file systems, ntfs-3g mounts too, are case-sensitive); from the
// first missing component on, the names stay as given. A volume without a
// letter maps to the folder the kernel host mounted it in (drives.h); it has
// no DOS form of its own, so to_dos_path and the forms built on it fail for
// it with ERROR_PATH_NOT_FOUND.
//
// Errors (GetLastError): ERROR_PATH_NOT_FOUND for an unknown drive, device or
// DOS name and for a path rooted without a drive, ERROR_BAD_NETPATH for UNC
// paths, ERROR_INVALID_NAME for a NUL, a ':' after the drive or a '/' in an
// NT name, ERROR_NOT_SUPPORTED for the host form of a volume device.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"

namespace vyk::win {

struct VolumePath {
  char16_t letter = 0;                // 0: a volume mounted in a folder
  std::filesystem::path folder;       // that folder, when letter is 0
  std::u16string device_name;         // its NT volume name, when letter is 0
  std::vector<std::u16string> names;  // below the root
  bool device = false;                // the volume itself, not its root folder
};

// Letters without a drive record map to their folder all the same (for
// helpers that work on a machine folder without a kernel).
constexpr DWORD kMapAnyLetter = 0x1;
// For walk_host_path: a last name missing as spelt is not looked up without
// case (finish_last_name does it, for a caller that may know better).
constexpr DWORD kWalkLastAsSpelt = 0x2;

std::optional<VolumePath> resolve_path(std::u16string_view path, DWORD flags = 0);

std::optional<std::string> to_host_path(std::u16string_view path, DWORD flags = 0);
std::optional<std::u16string> to_dos_path(std::u16string_view path);  // "C:\x", the volume "C:"
std::optional<std::u16string> to_dos_device_path(std::u16string_view path);  // "\??\C:\x"
std::optional<std::u16string> to_long_path(std::u16string_view path);        // "\\?\C:\x"
std::optional<std::u16string> to_nt_path(std::u16string_view path);  // "\Device\HarddiskVolume1\x"
// "C:\x" for a host path inside a drive's folder (names as on disk).
std::optional<std::u16string> from_host_path(std::string_view host);

// root joined with names, each existing one looked up without case.
std::string lookup_host_path(const std::filesystem::path& root,
                             const std::vector<std::u16string>& names);

// The same path, with what the walk saw of each name on the way.
struct HostWalk {
  std::string path;
  size_t names = 0;            // how many names were walked
  size_t root_size = 0;        // the root is path's first root_size characters
  size_t first_missing = 0;    // index of the first name not there; names.size() when all are
  size_t first_link = 0;       // index of the first symbolic link; names.size() when none is
  struct ::stat last {};       // the last name's lstat, when all are there
  bool last_as_spelt = false;  // kWalkLastAsSpelt left the missing last name as given
  std::u16string last_name;    // that name, when last_as_spelt
  bool have_folder = false;
  struct ::stat folder {};  // the last name's folder's lstat, when have_folder
};
HostWalk walk_host_path(const std::filesystem::path& root,
                        const std::vector<std::u16string>& names);
// A Windows path resolved and walked (the errors of to_host_path).
std::optional<HostWalk> walk_host_path(std::u16string_view path, DWORD flags = 0);
// The missing last name of a kWalkLastAsSpelt walk looked up without case,
// as the walk would have: path (and last, first_missing) name what is there.
void finish_last_name(HostWalk* w);

// The host path with every name as spelt, no file looked at (the errors of
// to_host_path). A caller that opens it without following any link gets
// what the walk would find whenever the open succeeds.
std::optional<std::string> spelt_host_path(std::u16string_view path, DWORD flags = 0);

}  // namespace vyk::win

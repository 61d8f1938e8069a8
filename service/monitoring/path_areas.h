// The well-known path areas of a user's environment: the folders and files
// of thirteen areas of a Windows system (application data, profiles,
// temporary files, cookies, history, the internet cache, program files,
// start-up folders, the ActiveX cache, the hosts folder, the Windows folders,
// the system start files, the data of system services) as path patterns,
// each with its area id 10 to 22. The ids are also the service file lists
// the patterns are stored in: the engine loads 10 to 21 as its group
// "system_folders" and 22 as "EXCLUDED_SYSTEM_LOCATIONS".
//
// Locations come from the user's environment block names, shell folders,
// system folder functions and registry values of system services, with
// fixed fallbacks for the layouts of older and newer Windows versions. A
// source that gives nothing only drops itself. Nothing is kept between
// calls; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/win_paths.h"
#include "platform/base/wintypes.h"
#include "platform/win/registry/registry.h"
#include "platform/win/sync/handle.h"

namespace PathAreas {

enum : uint16_t {
  kApplicationData = 10,
  kProfiles = 11,
  kTemporaryFiles = 12,
  kCookies = 13,
  kHistory = 14,
  kInternetCache = 15,
  kProgramFiles = 16,
  kStartupFolders = 17,
  kActiveXCache = 18,
  kHostsFolder = 19,
  kWindowsFolders = 20,
  kSystemStartFiles = 21,
  kServiceData = 22,
};

// One name through the environment block builder for the token (null: the
// service itself); empty when it gives nothing.
std::u16string ResolveEnvironmentName(HANDLE token, const std::u16string& name);
// The drive ("X:") replaced by its DOS device target: empty for fewer than
// two units; a path that does not begin with a drive unchanged; a drive
// without a target drops the drive.
std::u16string ToDevicePath(const std::u16string& path);
// Puts the path in device form when asked, lower-cases it and appends it.
void AddAreaPath(std::vector<std::u16string>& list, std::u16string path, bool device_form);
// Drops every entry that a shorter entry's pattern covers and every
// repeat, keeping the order; "\...\*" alone is no candidate.
void ReduceAreaPatterns(std::vector<std::u16string>& list);
// A machine value's raw text (type not looked at, nothing expanded, zero
// units at the end removed): 0, or the error with the default stored
// (ERROR_INCORRECT_SIZE for an odd byte length). No subkey: the root.
DWORD ReadRegistryText(HKEY root, const std::u16string& subkey, const std::u16string& name,
                       std::u16string* out, const std::u16string& fallback);
std::u16string ParentFolder(const std::u16string& path);
// A folder of the GetWindowsDirectoryW kind; empty when the function fails.
std::u16string SystemFolderPath(win::PathGetter function);
// The product type of the system's extended version is 2.
bool IsDomainController();

}  // namespace PathAreas

// Clears both lists and appends areas 10 to 22 in order, one id per
// pattern, then upper-cases every pattern. The token (may be null) is the
// user whose environment names resolve; device_form replaces each drive by
// its device path. Never fails.
void BuildPathAreas(std::vector<std::u16string>* patterns, std::vector<uint16_t>* ids, HANDLE token,
                    bool device_form);

// Installs BuildPathAreas as the host interface's user policy areas, for a
// token made for the calling user's uid.
void InstallPathAreas();

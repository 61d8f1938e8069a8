// The product's paths, computed at start (first without, then with the
// client identifier), and the clean-up of product files at removal.
//
// Folders keep the form they come in: Windows-form ("C:\Karvesto\") from
// the installer key and the Windows folder, host form ("/opt/x/") for the
// program's own folder; each ends in its own separator.
#pragma once
#include <cstddef>
#include <string>

#include "platform/base/wintypes.h"

struct ProductPaths {
  std::u16string config_folder;       // "ConfigPath" when it exists, else the program's folder
  std::u16string product_root;        // "<Windows drive>:\Karvesto\"
  std::u16string shared_data_folder;  // product root + "Data"
  std::u16string database_file;       // config folder + identifier + ".rdb"
  std::u16string remote_folder;       // config folder + "Remote"
  std::u16string data_folder;         // config folder + "Data"
  std::u16string response_file;       // config folder + "VYKMON.rsp"
  std::u16string salt_file;           // config folder + "VYKMON.salt"
  std::u16string cache_file;          // config folder + "VYKSYSTEM.CCH"
  std::u16string quarantine_folder;   // set by the start-up; see RemoveProductFolders
  std::string client_id;              // as given to InitProductPaths
};

inline constexpr char16_t kInstallerKey[] = u"SOFTWARE\\Karvesto\\VYK3\\Installer";

// A copy of the process-wide paths.
ProductPaths GetProductPaths();
void SetProductQuarantineFolder(const std::u16string& folder);

// without_id (or an empty identifier): only the paths that need no
// identifier. With one, also the identifier's paths, and a database file of
// an older name ("<id>.vykdb", else "<id>.db") is moved to the ".rdb" name,
// replacing it, or deleted when it cannot be moved.
void InitProductPaths(const char* client_id, bool without_id);
// True when the configuration folder is a folder of the machine (a drive
// path): the fallback to the program's folder is a host folder when the
// program runs from a build, and the service keeps no data there.
bool ConfigFolderOnMachine();

// The installer key's "ConfigPath"; empty when it cannot be read.
std::u16string GetConfigPath();
// "<drive>:\Karvesto\" of the Windows folder; false when the folder is
// unknown or the buffer too small.
bool GetWindowsDriveProductFolder(char* buffer, size_t size);
// whole: the program's path; else its folder with its final separator,
// followed by name when given.
std::u16string GetModuleFilePath(const char16_t* name, bool whole);
// "X:\" of the system folder followed by tail. Throws std::logic_error
// ("GetSystemRootPath") when the system folder has no drive.
std::u16string GetSystemRootPath(const char16_t* tail);
// First byte of "Vendor" under Software\Karvesto\Ozv\Installer; 0 when
// missing or empty.
BYTE GetInstallerVendor();

// Removes the folder's contents except files named "vykmon.upd" (any case),
// in every folder it empties; the folder itself stays. Links are removed,
// never followed. False when anything else could not be removed.
bool EmptyDataFolder(const std::u16string& folder);
// Removes, each with everything in it: the data folder, the shared data
// folder when set, and with remove_quarantine the quarantine folder (the one
// the start-up set, else the base folder followed by "Q1"). Links are
// removed, never followed; a missing folder is no failure.
bool RemoveProductFolders(bool remove_quarantine);

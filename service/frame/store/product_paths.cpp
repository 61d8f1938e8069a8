#include "service/frame/store/product_paths.h"

#include <stdio.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "common/applog.h"
#include "common/win_paths.h"
#include "common/win_registry.h"
#include "platform/base/utf.h"
#include "platform/win/files.h"

namespace {

std::mutex g_mu;
ProductPaths g_paths;  // guarded by g_mu

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// A host folder ("/...") takes '/', a Windows one '\'.
std::u16string WithSeparator(std::u16string folder) {
  if (!folder.empty() && !IsSeparator(folder.back())) folder += folder[0] == u'/' ? u'/' : u'\\';
  return folder;
}

bool IsFolder(const std::u16string& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Moves a database file of an older name to the current one.
void MoveOldDatabase(const std::u16string& stem, const std::u16string& current) {
  for (const char16_t* ext : {u".vykdb", u".db"}) {
    std::u16string from = stem + ext;
    if (GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    if (!MoveFileExW(from.c_str(), current.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      applog_write(3, "InitProductPaths", "cannot move %s: %d", vyk::u8(from).c_str(),
                   int(::GetLastError()));
      if (!DeleteFileW(from.c_str()))
        applog_write(3, "InitProductPaths", "cannot delete %s: %d", vyk::u8(from).c_str(),
                     int(::GetLastError()));
    }
    return;
  }
}

bool LowerEquals(std::string_view name, const char* lower) {
  size_t i = 0;
  for (; i < name.size() && lower[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != lower[i]) return false;
  return i == name.size() && !lower[i];
}

// Removes the folder with everything in it; a link in its place is removed
// as a link.
bool RemoveTree(const std::u16string& folder) {
  DWORD e = vyk::win::remove_tree(folder);
  if (e == ERROR_FILE_NOT_FOUND) return true;
  if (e)
    applog_write(3, "RemoveProductFolders", "cannot remove %s: %d", vyk::u8(folder).c_str(),
                 int(e));
  return e == ERROR_SUCCESS;
}

}  // namespace

ProductPaths GetProductPaths() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_paths;
}

void SetProductQuarantineFolder(const std::u16string& folder) {
  std::lock_guard<std::mutex> g(g_mu);
  g_paths.quarantine_folder = folder;
}

std::u16string GetConfigPath() {
  std::u16string value;
  win::reg_get_value(HKEY_LOCAL_MACHINE, kInstallerKey, u"ConfigPath", value, u"");
  return value;
}

bool GetWindowsDriveProductFolder(char* buffer, size_t size) {
  static constexpr char kTail[] = "Karvesto\\";
  char16_t windows[260];
  UINT n = win::os::GetWindowsDirectoryW(windows, 260);
  if (n < 3 || n >= 260 || !buffer || size < 3 + sizeof kTail) return false;
  buffer[0] = static_cast<char>(windows[0]);
  buffer[1] = ':';
  buffer[2] = '\\';
  std::memcpy(buffer + 3, kTail, sizeof kTail);
  return true;
}

std::u16string GetModuleFilePath(const char16_t* name, bool whole) {
  std::u16string path = win::get_module_file_name(nullptr);
  if (whole) return path;
  size_t cut = path.find_last_of(u"\\/");
  std::u16string folder = cut == std::u16string::npos ? std::u16string() : path.substr(0, cut + 1);
  if (name) folder += name;
  return folder;
}

std::u16string GetSystemRootPath(const char16_t* tail) {
  char16_t sys[260];
  UINT n = win::os::GetSystemDirectoryW(sys, 260);
  if (n < 3 || n >= 260 || sys[0] > 0x7F || !std::isalpha(static_cast<int>(sys[0])) ||
      sys[1] != u':' || sys[2] != u'\\')
    throw std::logic_error("GetSystemRootPath");
  std::u16string root(sys, 3);
  if (tail) root += tail;
  return root;
}

BYTE GetInstallerVendor() {
  char key[200];
  std::snprintf(key, sizeof key, "Software\\Karvesto\\%s\\Installer", "Ozv");
  std::vector<BYTE> data;
  if (win::reg_get_value(HKEY_LOCAL_MACHINE, vyk::u16(key).c_str(), u"Vendor", data, nullptr) !=
          0 ||
      data.empty())
    return 0;
  return data[0];
}

void InitProductPaths(const char* client_id, bool without_id) {
  ProductPaths p = GetProductPaths();
  std::u16string config = GetConfigPath();
  p.config_folder = !config.empty() && IsFolder(config) ? WithSeparator(config)
                                                        : GetModuleFilePath(nullptr, false);
  char root[64];
  p.product_root = GetWindowsDriveProductFolder(root, sizeof root) ? vyk::u16(root) : u"";
  p.shared_data_folder = p.product_root.empty() ? u"" : p.product_root + u"Data";
  p.response_file = p.config_folder + u"VYKMON.rsp";
  p.salt_file = p.config_folder + u"VYKMON.salt";
  p.cache_file = p.config_folder + u"VYKSYSTEM.CCH";
  bool with_id = !without_id && client_id && *client_id;
  if (with_id) {
    p.client_id = client_id;
    std::u16string stem = p.config_folder + vyk::u16(client_id);
    p.database_file = stem + u".rdb";
    p.remote_folder = p.config_folder + u"Remote";
    p.data_folder = p.config_folder + u"Data";
    MoveOldDatabase(stem, p.database_file);
  }
  std::lock_guard<std::mutex> g(g_mu);
  g_paths = std::move(p);
}

bool ConfigFolderOnMachine() {
  std::u16string f = GetProductPaths().config_folder;
  return f.size() >= 3 && f[0] < 0x80 && std::isalpha(int(f[0])) && f[1] == u':' && f[2] == u'\\';
}

bool EmptyDataFolder(const std::u16string& folder) {
  // "vykmon.upd" files stay, with the folders that hold them.
  DWORD e = vyk::win::empty_folder(
      folder, [](std::string_view name) { return LowerEquals(name, "vykmon.upd"); });
  if (e) applog_write(3, "EmptyDataFolder", "cannot empty %s: %d", vyk::u8(folder).c_str(), int(e));
  return e == ERROR_SUCCESS;
}

bool RemoveProductFolders(bool remove_quarantine) {
  ProductPaths p = GetProductPaths();
  bool ok = true;
  if (!p.data_folder.empty()) ok = RemoveTree(p.data_folder) && ok;
  if (!p.shared_data_folder.empty()) ok = RemoveTree(p.shared_data_folder) && ok;
  if (remove_quarantine) {
    std::u16string q = p.quarantine_folder;
    if (q.empty()) {
      std::u16string config = GetConfigPath();
      std::u16string base =
          !config.empty() && IsFolder(config) ? WithSeparator(config) : p.product_root;
      if (!base.empty()) q = base + u"Q1";
    }
    if (!q.empty()) ok = RemoveTree(q) && ok;
  }
  return ok;
}

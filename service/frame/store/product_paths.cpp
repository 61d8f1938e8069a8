#include "service/frame/store/product_paths.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "common/applog.h"
#include "common/win_paths.h"
#include "common/win_registry.h"
#include "platform/base/utf.h"

namespace {

std::mutex g_mu;
ProductPaths g_paths;  // guarded by g_mu

std::string HostPathOf(const std::u16string& path) {
  if (auto h = win::host_path(path)) return *h;
  return vyk::u8(path);
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// A host folder ("/...") takes '/', a Windows one '\'.
std::u16string WithSeparator(std::u16string folder) {
  if (!folder.empty() && !IsSeparator(folder.back())) folder += folder[0] == u'/' ? u'/' : u'\\';
  return folder;
}

bool IsFolder(const std::u16string& path) {
  struct stat st;
  return ::stat(HostPathOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves a database file of an older name to the current one.
void MoveOldDatabase(const std::u16string& stem, const std::u16string& current) {
  std::string to = HostPathOf(current);
  for (const char16_t* ext : {u".vykdb", u".db"}) {
    std::string from = HostPathOf(stem + ext);
    if (!Exists(from)) continue;
    if (::rename(from.c_str(), to.c_str()) != 0) {
      applog_write(3, "InitProductPaths", "cannot move %s: %d", from.c_str(), errno);
      if (::unlink(from.c_str()) != 0)
        applog_write(3, "InitProductPaths", "cannot delete %s: %d", from.c_str(), errno);
    }
    return;
  }
}

bool LowerEquals(const char* name, const char* lower) {
  for (; *name && *lower; ++name, ++lower)
    if (std::tolower(static_cast<unsigned char>(*name)) != *lower) return false;
  return *name == *lower;
}

// Empties the folder open at dirfd (which this call closes). keep_upd keeps
// "vykmon.upd" files and the folders that still hold one.
bool EmptyFolderAt(int dirfd, bool keep_upd) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return false;
  }
  bool ok = true;
  while (struct dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    struct stat st;
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !EmptyFolderAt(sub, keep_upd)) ok = false;
      if (::unlinkat(dirfd, e->d_name, AT_REMOVEDIR) != 0 && !(keep_upd && errno == ENOTEMPTY))
        ok = false;
      continue;
    }
    if (keep_upd && LowerEquals(e->d_name, "vykmon.upd")) continue;
    if (::unlinkat(dirfd, e->d_name, 0) != 0) ok = false;
  }
  ::closedir(d);
  return ok;
}

// Removes the folder with everything in it; a link in its place is removed
// as a link.
bool RemoveTree(const std::u16string& folder) {
  std::string path = HostPathOf(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool ok = fd >= 0 && EmptyFolderAt(fd, false);
  if (::rmdir(path.c_str()) != 0) ok = false;
  if (!ok) applog_write(3, "RemoveProductFolders", "cannot remove %s", path.c_str());
  return ok;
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
  if (win::reg_get_value(HKEY_LOCAL_MACHINE, vyk::u16(key).c_str(), u"Vendor", data, nullptr) != 0 ||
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
  std::string path = HostPathOf(folder);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    applog_write(3, "EmptyDataFolder", "cannot open %s: %d", path.c_str(), errno);
    return false;
  }
  return EmptyFolderAt(fd, true);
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
      std::u16string base = !config.empty() && IsFolder(config) ? WithSeparator(config) : p.product_root;
      if (!base.empty()) q = base + u"Q1";
    }
    if (!q.empty()) ok = RemoveTree(q) && ok;
  }
  return ok;
}

// RegLoadKeyW and RegUnLoadKeyW over the machine's store: a hive file (in
// the store's own saved-tree format, RegSaveKeyW's) becomes a key directly
// below HKLM or HKU until it is unloaded; the unload writes the key's tree
// back to the file (aside first, then renamed over it) and removes the key.
//
// Every loaded hive has a record in the store, so that another process of
// the machine sees what is loaded and a load left behind by a process that
// died is finished (written back, removed) before the name is loaded again:
// a change acknowledged to the dead loader is not lost.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "platform/hosts/peer.h"
#include "platform/win/files.h"
#include "platform/win/registry/registry.h"

namespace {

using vyk::reg::KeyId;
using vyk::reg::Store;
using vyk::reg::View;

constexpr char16_t kRecords[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\VykMachine\\LoadedHives";

// Loading and unloading hives needs the restore and backup privileges:
// here root or the machine's admin group.
bool MayLoadHives() {
  if (::geteuid() == 0) return true;
  std::optional<gid_t> admin = vyk::hosts::admin_group();
  if (!admin) return false;
  if (::getegid() == *admin) return true;
  int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<size_t>(n > 0 ? n : 0));
  n = ::getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == *admin) return true;
  return false;
}

// The start time of a process (field 22 of its stat), empty when it is gone.
std::string StartTime(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && (rest >> field); ++i) {
  }
  return field;
}

struct Record {
  std::u16string file;  // as the loader named it
  long pid = 0;
  std::string start;
};

std::u16string SelfLoader() {
  long pid = static_cast<long>(::getpid());
  return vyk::u16(std::to_string(pid) + " " + StartTime(pid));
}

uint32_t ReadRecord(Store& s, const std::u16string& path, Record* out) {
  KeyId records;
  if (uint32_t e = s.open_key(kRecords, View::k64, &records)) return e;
  vyk::reg::Value v;
  if (uint32_t e = s.get_value(records, path, &v)) return e;
  std::vector<std::u16string> items = vyk::reg::multi_sz_from_data(v.data);
  if (items.size() != 2) return ERROR_REGISTRY_CORRUPT;
  out->file = items[0];
  std::istringstream loader(vyk::u8(items[1]));
  loader >> out->pid >> out->start;
  return ERROR_SUCCESS;
}

bool LoaderAlive(const Record& r) {
  return r.pid > 0 && !r.start.empty() && StartTime(r.pid) == r.start;
}

// "\Registry\Machine\NAME" for HKLM or HKU and a single key name.
uint32_t HivePath(HKEY root, const char16_t* name, std::u16string* out) {
  if (!name || !*name) return ERROR_INVALID_PARAMETER;
  std::u16string n(name);
  if (n.find(u'\\') != std::u16string::npos || n.size() > 255) return ERROR_INVALID_PARAMETER;
  if (root == HKEY_LOCAL_MACHINE)
    *out = u"\\Registry\\Machine\\" + n;
  else if (root == HKEY_USERS)
    *out = u"\\Registry\\User\\" + n;
  else
    return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

// Writes the key's tree back to its file and removes key and record.
uint32_t Unload(Store& s, const std::u16string& path, const Record& r) {
  KeyId records;
  if (uint32_t e = s.open_key(kRecords, View::k64, &records)) return e;
  KeyId key;
  uint32_t e = s.open_key(path, View::k64, &key);
  if (e == ERROR_FILE_NOT_FOUND) return s.delete_value(records, path);  // the load never finished
  if (e) return e;
  DWORD map_err = 0;
  const std::string host = vyk::win::host_file_path(r.file, &map_err);
  if (map_err) return map_err;
  struct stat old {};
  const bool had = ::stat(host.c_str(), &old) == 0;
  const std::string aside = host + ".unload";
  ::unlink(aside.c_str());
  if ((e = s.save(key, aside))) return e;
  if (had) ::chmod(aside.c_str(), old.st_mode & 07777);
  if (::rename(aside.c_str(), host.c_str()) != 0) {
    e = vyk::win32_from_errno(errno);
    ::unlink(aside.c_str());
    return e;
  }
  // The rename itself made durable before the key goes.
  std::string folder = host.substr(0, host.rfind('/') == std::string::npos ? 0 : host.rfind('/'));
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  if ((e = s.delete_tree(key, true))) return e;
  return s.delete_value(records, path);
}

}  // namespace

LSTATUS RegLoadKeyW(HKEY hKey, const char16_t* lpSubKey, const char16_t* lpFile) {
  std::u16string path;
  if (uint32_t e = HivePath(hKey, lpSubKey, &path)) return e;
  if (!lpFile || !*lpFile) return ERROR_INVALID_PARAMETER;
  if (!MayLoadHives()) return ERROR_PRIVILEGE_NOT_HELD;
  uint32_t e = 0;
  std::shared_ptr<Store> s = Store::machine(&e);
  if (!s) return e;
  DWORD map_err = 0;
  const std::string host = vyk::win::host_file_path(lpFile, &map_err);
  if (map_err) return map_err;
  if (::access(host.c_str(), R_OK) != 0) return vyk::win32_from_errno(errno);

  Record old;
  if (ReadRecord(*s, path, &old) == ERROR_SUCCESS) {
    if (LoaderAlive(old)) return ERROR_SHARING_VIOLATION;
    if ((e = Unload(*s, path, old))) return e;
  }
  KeyId existing;
  if (s->open_key(path, View::k64, &existing) == ERROR_SUCCESS) return ERROR_ALREADY_EXISTS;

  // The record first: a load cut short leaves only a record, which the
  // next load of the name clears.
  KeyId records;
  if ((e = s->create_key(kRecords, View::k64, &records))) return e;
  const std::vector<uint8_t> record =
      vyk::reg::multi_sz_data({std::u16string(lpFile), SelfLoader()});
  if ((e = s->set_value(records, path, REG_MULTI_SZ, record))) return e;
  KeyId key;
  e = s->create_key(path, View::k64, &key);
  if (!e) e = s->restore(key, host);
  if (e) {
    KeyId made;
    if (s->open_key(path, View::k64, &made) == ERROR_SUCCESS) s->delete_tree(made, true);
    s->delete_value(records, path);
    return e;
  }
  return ERROR_SUCCESS;
}

LSTATUS RegUnLoadKeyW(HKEY hKey, const char16_t* lpSubKey) {
  std::u16string path;
  if (uint32_t e = HivePath(hKey, lpSubKey, &path)) return e;
  if (!MayLoadHives()) return ERROR_PRIVILEGE_NOT_HELD;
  uint32_t e = 0;
  std::shared_ptr<Store> s = Store::machine(&e);
  if (!s) return e;
  Record r;
  if ((e = ReadRecord(*s, path, &r)))
    return e == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PARAMETER : e;
  return Unload(*s, path, r);
}

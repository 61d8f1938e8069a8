#include "platform/win/paths/drives.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/base/casefold.h"
#include "platform/base/machine.h"
#include "platform/base/utf.h"
#include "platform/win/paths/paths.h"
#include "platform/win/sync/handle.h"

namespace vyk::win {
namespace {

struct Link {
  std::u16string name;  // as defined
  std::u16string target;
};

struct Table {
  std::map<char16_t, DriveRecord> drives;
  std::map<std::u16string, Link> links;  // by upper-cased name
  std::map<std::u16string, std::pair<std::u16string, std::string>>
      folders;                                  // upper device -> device, folder
  std::map<std::u16string, Link> object_links;  // by upper-cased NT name
};

std::filesystem::path table_file() { return vyk::machine_path("run/drives"); }

bool clean_field(std::u16string_view s) {
  for (char16_t c : s)
    if (c == u'\t' || c == u'\n' || c == u'\r' || c == u'\0') return false;
  return true;
}

char16_t upper_letter(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}
bool is_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> f;
  size_t i = 0;
  for (;;) {
    size_t j = line.find('\t', i);
    f.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return f;
    i = j + 1;
  }
}

// Lines that do not parse are skipped (a newer writer's kinds, say).
Table parse(const std::string& text) {
  Table t;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = split_tabs(line);
    try {
      if (f[0] == "drive" && f.size() == 9 && f[1].size() == 1 &&
          is_letter(static_cast<char16_t>(f[1][0]))) {
        DriveRecord r;
        r.letter = upper_letter(static_cast<char16_t>(f[1][0]));
        r.device = vyk::u16(f[2]);
        r.type = static_cast<UINT>(std::stoul(f[3]));
        r.file_system = vyk::u16(f[4]);
        r.label = vyk::u16(f[5]);
        r.serial = static_cast<DWORD>(std::stoul(f[6], nullptr, 16));
        r.max_component_length = static_cast<DWORD>(std::stoul(f[7]));
        r.file_system_flags = static_cast<DWORD>(std::stoul(f[8], nullptr, 16));
        t.drives[r.letter] = std::move(r);
      } else if (f[0] == "link" && f.size() == 3 && !f[1].empty()) {
        Link l{vyk::u16(f[1]), vyk::u16(f[2])};
        t.links[vyk::u16_upcase(l.name)] = std::move(l);
      } else if (f[0] == "folder" && f.size() == 3 && !f[1].empty() && !f[2].empty()) {
        std::u16string device = vyk::u16(f[1]);
        t.folders[vyk::u16_upcase(device)] = {device, f[2]};
      } else if (f[0] == "ntlink" && f.size() == 3 && !f[1].empty() && f[1][0] == '\\') {
        Link l{vyk::u16(f[1]), vyk::u16(f[2])};
        t.object_links[vyk::u16_upcase(l.name)] = std::move(l);
      }
    } catch (const std::exception&) {
      // a number that does not parse: skip the line
    }
  }
  return t;
}

std::string format(const Table& t) {
  std::string out = "# drive letter device type fs label serial maxcomp flags / link name target\n";
  char num[64];
  for (const auto& [letter, r] : t.drives) {
    out += "drive\t" + vyk::u8(std::u16string(1, letter)) + "\t" + vyk::u8(r.device) + "\t" +
           std::to_string(r.type) + "\t" + vyk::u8(r.file_system) + "\t" + vyk::u8(r.label) + "\t";
    std::snprintf(num, sizeof num, "%08X\t%u\t%08X\n", r.serial, r.max_component_length,
                  r.file_system_flags);
    out += num;
  }
  for (const auto& [key, l] : t.links)
    out += "link\t" + vyk::u8(l.name) + "\t" + vyk::u8(l.target) + "\n";
  for (const auto& [key, f] : t.folders)
    out += "folder\t" + vyk::u8(f.first) + "\t" + f.second + "\n";
  for (const auto& [key, l] : t.object_links)
    out += "ntlink\t" + vyk::u8(l.name) + "\t" + vyk::u8(l.target) + "\n";
  return out;
}

bool read_text(const std::filesystem::path& p, std::string* out) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

// The table as the file holds it now; re-read only when the file changed.
struct Cache {
  std::mutex mu;  // guards the fields below
  std::string path;
  bool present = false;
  struct stat st {};
  std::shared_ptr<const Table> table = std::make_shared<Table>();
};
Cache g_cache;

// The reading a DriveTableSnapshot holds for its thread, if any.
thread_local const std::shared_ptr<const Table>* t_held = nullptr;

std::shared_ptr<const Table> load_now() {
  std::filesystem::path p = table_file();
  struct stat st {};
  bool present = ::stat(p.c_str(), &st) == 0;
  std::lock_guard<std::mutex> g(g_cache.mu);
  bool same = g_cache.path == p.string() && g_cache.present == present &&
              (!present || (g_cache.st.st_ino == st.st_ino && g_cache.st.st_dev == st.st_dev &&
                            g_cache.st.st_size == st.st_size &&
                            g_cache.st.st_mtim.tv_sec == st.st_mtim.tv_sec &&
                            g_cache.st.st_mtim.tv_nsec == st.st_mtim.tv_nsec));
  if (!same) {
    std::string text;
    g_cache.table = std::make_shared<Table>(present && read_text(p, &text) ? parse(text) : Table{});
    g_cache.path = p.string();
    g_cache.present = present;
    g_cache.st = st;
  }
  return g_cache.table;
}

std::shared_ptr<const Table> load() { return t_held ? *t_held : load_now(); }

// Read-modify-write under the machine-wide lock.
template <class Change>
DWORD update(Change change) {
  std::filesystem::path p = table_file();
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::string lock_path = p.string() + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return vyk::win32_from_errno(errno);
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string text;
  Table t = read_text(p, &text) ? parse(text) : Table{};
  DWORD err = change(t);
  if (err == ERROR_SUCCESS) {
    std::string tmp = p.string() + ".tmp." + std::to_string(::getpid());
    std::string data = format(t);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < data.size();) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    int saved = errno;
    if (fd >= 0) ::close(fd);
    ok = ok && ::rename(tmp.c_str(), p.c_str()) == 0;
    if (!ok) {
      err = vyk::win32_from_errno(saved ? saved : errno);
      ::unlink(tmp.c_str());
    } else if (int dir = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
               dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  ::close(lock);
  return err;
}

// The process's DefineDosDeviceW definitions.
struct Overlay {
  std::mutex mu;  // guards names
  std::map<std::u16string, std::pair<std::u16string, std::deque<std::u16string>>>
      names;  // upper -> name, stack
};
Overlay g_overlay;

}  // namespace

struct DriveTableSnapshot::Held {
  std::shared_ptr<const Table> table;
};

DriveTableSnapshot::DriveTableSnapshot() {
  if (t_held) return;  // an outer one already holds a reading
  held_ = std::make_unique<Held>(Held{load_now()});
  t_held = &held_->table;
}

DriveTableSnapshot::~DriveTableSnapshot() {
  if (held_) t_held = nullptr;
}

DWORD set_drive(const DriveRecord& record) {
  if (!is_letter(record.letter) || record.device.empty() || !clean_field(record.device) ||
      !clean_field(record.file_system) || !clean_field(record.label))
    return ERROR_INVALID_PARAMETER;
  DriveRecord r = record;
  r.letter = upper_letter(r.letter);
  return update([&](Table& t) {
    t.drives[r.letter] = r;
    return ERROR_SUCCESS;
  });
}

DWORD remove_drive(char16_t letter) {
  if (!is_letter(letter)) return ERROR_INVALID_PARAMETER;
  return update([&](Table& t) -> DWORD {
    return t.drives.erase(upper_letter(letter)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

std::optional<DriveRecord> find_drive(char16_t letter) {
  auto t = load();
  auto it = t->drives.find(upper_letter(letter));
  if (it == t->drives.end()) return std::nullopt;
  return it->second;
}

std::optional<DriveRecord> find_drive_by_device(std::u16string_view device) {
  auto t = load();
  for (auto& [letter, r] : t->drives)
    if (vyk::u16_iequal(r.device, device)) return r;
  return std::nullopt;
}

std::vector<DriveRecord> list_drives() {
  std::vector<DriveRecord> out;
  auto t = load();
  for (auto& [letter, r] : t->drives) out.push_back(r);
  return out;
}

std::filesystem::path mount_folder(char16_t letter) {
  return vyk::machine_root() / "mnt" / std::string(1, static_cast<char>(upper_letter(letter)));
}

DWORD set_volume_folder(std::u16string_view device, const std::filesystem::path& folder) {
  const std::string f = folder.string();
  if (device.empty() || !clean_field(device) || f.empty() || !clean_field(vyk::u16(f)))
    return ERROR_INVALID_PARAMETER;
  return update([&](Table& t) {
    t.folders[vyk::u16_upcase(device)] = {std::u16string(device), f};
    return ERROR_SUCCESS;
  });
}

DWORD remove_volume_folder(std::u16string_view device) {
  return update([&](Table& t) -> DWORD {
    return t.folders.erase(vyk::u16_upcase(device)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

std::optional<std::filesystem::path> find_volume_folder(std::u16string_view device) {
  auto t = load();
  auto it = t->folders.find(vyk::u16_upcase(device));
  if (it == t->folders.end()) return std::nullopt;
  return std::filesystem::path(it->second.second);
}

DWORD set_global_dos_device(std::u16string_view name, std::u16string_view target) {
  if (name.empty() || target.empty() || !clean_field(name) || !clean_field(target) ||
      name.find(u'\\') != std::u16string_view::npos)
    return ERROR_INVALID_PARAMETER;
  return update([&](Table& t) {
    t.links[vyk::u16_upcase(name)] = {std::u16string(name), std::u16string(target)};
    return ERROR_SUCCESS;
  });
}

DWORD remove_global_dos_device(std::u16string_view name) {
  return update([&](Table& t) -> DWORD {
    return t.links.erase(vyk::u16_upcase(name)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

std::vector<std::u16string> global_dos_device_targets(std::u16string_view name) {
  auto t = load();
  auto it = t->links.find(vyk::u16_upcase(name));
  if (it != t->links.end()) return {it->second.target};
  if (name.size() == 2 && name[1] == u':' && is_letter(name[0])) {
    auto d = t->drives.find(upper_letter(name[0]));
    if (d != t->drives.end()) return {d->second.device};
  }
  return {};
}

DWORD set_object_link(std::u16string_view name, std::u16string_view target) {
  if (name.empty() || name[0] != u'\\' || target.empty() || !clean_field(name) ||
      !clean_field(target))
    return ERROR_INVALID_PARAMETER;
  return update([&](Table& t) {
    t.object_links[vyk::u16_upcase(name)] = {std::u16string(name), std::u16string(target)};
    return ERROR_SUCCESS;
  });
}

DWORD remove_object_link(std::u16string_view name) {
  return update([&](Table& t) -> DWORD {
    return t.object_links.erase(vyk::u16_upcase(name)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

std::optional<std::u16string> object_link_target(std::u16string_view name) {
  auto t = load();
  auto it = t->object_links.find(vyk::u16_upcase(name));
  if (it == t->object_links.end()) return std::nullopt;
  return it->second.target;
}

std::vector<std::u16string> dos_device_targets(std::u16string_view name) {
  {
    std::lock_guard<std::mutex> g(g_overlay.mu);
    auto it = g_overlay.names.find(vyk::u16_upcase(name));
    if (it != g_overlay.names.end()) return {it->second.second.begin(), it->second.second.end()};
  }
  return global_dos_device_targets(name);
}

}  // namespace vyk::win

using namespace vyk::win;

namespace {

bool fail(DWORD err) {
  ::SetLastError(err);
  return false;
}

std::u16string dos_target(DWORD flags, const char16_t* target) {
  std::u16string t(target);
  if (flags & DDD_RAW_TARGET_PATH) return t;
  // A DOS path in the Win32 device or file namespace ("\\.\NAME",
  // "\\?\NAME") names "\??\NAME", as the system's path conversion makes it.
  if (t.starts_with(u"\\\\.\\") || t.starts_with(u"\\\\?\\")) return u"\\??\\" + t.substr(4);
  return u"\\??\\" + t;
}

// "X:" from a root such as "x:", "X:\", "\\?\X:\" or "\\.\X:"; 0 otherwise.
char16_t root_letter(std::u16string_view root) {
  if (root.starts_with(u"\\\\?\\") || root.starts_with(u"\\\\.\\")) root.remove_prefix(4);
  if (root.size() < 2 || root[1] != u':' || !((root[0] | 0x20) >= u'a' && (root[0] | 0x20) <= u'z'))
    return 0;
  if (root.size() > 3 || (root.size() == 3 && root[2] != u'\\' && root[2] != u'/')) return 0;
  return static_cast<char16_t>(root[0] & ~0x20);
}

// The drive a root names, following substituted letters to their drive.
std::optional<std::pair<DriveRecord, bool>> drive_of_root(const char16_t* root) {
  std::u16string r;
  if (root) {
    r = root;
  } else {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
    auto dos = from_host_path(cwd);
    if (!dos) return std::nullopt;
    r = dos->substr(0, 3);
  }
  char16_t letter = root_letter(r);
  if (!letter) return std::nullopt;
  auto where = resolve_path(std::u16string(1, letter) + u":\\");
  if (!where) return std::nullopt;
  auto d = find_drive(where->letter);
  if (!d) return std::nullopt;
  return std::make_pair(*d, where->names.empty());
}

}  // namespace

BOOL DefineDosDeviceW(DWORD flags, PCWSTR device_name, PCWSTR target_path) {
  constexpr DWORD known = DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE |
                          DDD_NO_BROADCAST_SYSTEM;
  if ((flags & ~known) || !device_name || !*device_name) return fail(ERROR_INVALID_PARAMETER);
  std::u16string_view name(device_name);
  if (name.find(u'\\') != std::u16string_view::npos || !clean_field(name))
    return fail(ERROR_INVALID_PARAMETER);
  std::u16string key = vyk::u16_upcase(name);
  std::lock_guard<std::mutex> g(g_overlay.mu);
  if (flags & DDD_REMOVE_DEFINITION) {
    auto it = g_overlay.names.find(key);
    if (it == g_overlay.names.end()) return fail(ERROR_FILE_NOT_FOUND);
    auto& stack = it->second.second;
    auto pick = stack.begin();
    if (target_path && *target_path) {
      std::u16string want = dos_target(flags, target_path);
      pick = std::find_if(stack.begin(), stack.end(), [&](const std::u16string& t) {
        return (flags & DDD_EXACT_MATCH_ON_REMOVE) ? vyk::u16_iequal(t, want)
                                                   : vyk::u16_istarts_with(t, want);
      });
      if (pick == stack.end()) return fail(ERROR_FILE_NOT_FOUND);
    }
    stack.erase(pick);
    if (stack.empty()) g_overlay.names.erase(it);
    return TRUE;
  }
  if (!target_path || !*target_path || !clean_field(target_path))
    return fail(ERROR_INVALID_PARAMETER);
  auto& entry = g_overlay.names[key];
  entry.first = std::u16string(name);
  entry.second.push_front(dos_target(flags, target_path));
  return TRUE;
}

DWORD QueryDosDeviceW(PCWSTR device_name, PWSTR target_path, DWORD max_chars) {
  std::vector<std::u16string> items;
  if (device_name) {
    items = dos_device_targets(device_name);
    if (items.empty()) {
      ::SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
  } else {
    std::map<std::u16string, std::u16string> names;  // upper -> as known
    for (const auto& d : list_drives())
      names[std::u16string(1, d.letter) + u":"] = std::u16string(1, d.letter) + u":";
    auto t = load();
    for (auto& [k, l] : t->links) names[k] = l.name;
    {
      std::lock_guard<std::mutex> g(g_overlay.mu);
      for (auto& [k, v] : g_overlay.names) names[k] = v.first;
    }
    for (auto& [k, n] : names) items.push_back(n);
  }
  size_t need = 1;
  for (const auto& s : items) need += s.size() + 1;
  if (!target_path || max_chars < need) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  PWSTR p = target_path;
  for (const auto& s : items) {
    std::memcpy(p, s.data(), s.size() * sizeof(char16_t));
    p += s.size();
    *p++ = u'\0';
  }
  *p = u'\0';
  return static_cast<DWORD>(need);
}

DWORD GetLogicalDrives() {
  DWORD mask = 0;
  for (int i = 0; i < 26; ++i) {
    char16_t name[3] = {static_cast<char16_t>(u'A' + i), u':', 0};
    if (!dos_device_targets(name).empty()) mask |= 1u << i;
  }
  return mask;
}

UINT GetDriveTypeW(PCWSTR root) {
  auto d = drive_of_root(root);
  if (!d) return DRIVE_NO_ROOT_DIR;
  return d->first.type;
}

BOOL GetVolumeInformationW(PCWSTR root, PWSTR volume_name, DWORD volume_name_size, DWORD* serial,
                           DWORD* max_component_length, DWORD* file_system_flags,
                           PWSTR file_system_name, DWORD file_system_name_size) {
  if (root) {
    std::u16string_view r(root);
    if (r.empty() || r.back() != u'\\') return fail(ERROR_INVALID_NAME);
    if (!root_letter(r)) {
      auto where = resolve_path(r);
      return fail(where && !where->names.empty() ? ERROR_DIR_NOT_ROOT : ERROR_PATH_NOT_FOUND);
    }
  }
  auto d = drive_of_root(root);
  if (!d) return fail(ERROR_PATH_NOT_FOUND);
  const DriveRecord& r = d->first;
  auto put = [](const std::u16string& s, PWSTR buf, DWORD size) {
    if (!buf) return true;
    if (size <= s.size()) return false;
    std::memcpy(buf, s.data(), s.size() * sizeof(char16_t));
    buf[s.size()] = u'\0';
    return true;
  };
  if (!put(r.label, volume_name, volume_name_size) ||
      !put(r.file_system, file_system_name, file_system_name_size))
    return fail(ERROR_BAD_LENGTH);
  if (serial) *serial = r.serial;
  if (max_component_length) *max_component_length = r.max_component_length;
  if (file_system_flags) *file_system_flags = r.file_system_flags;
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(PCWSTR directory, uint64_t* free_bytes_available_to_caller,
                         uint64_t* total_bytes, uint64_t* total_free_bytes) {
  std::string host = ".";
  if (directory) {
    auto h = to_host_path(directory);
    if (!h) return FALSE;  // the mapper set the error
    host = *h;
  }
  struct statvfs vfs;
  if (::statvfs(host.c_str(), &vfs) != 0) {
    int e = errno;
    return fail(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : vyk::win32_from_errno(e));
  }
  if (free_bytes_available_to_caller)
    *free_bytes_available_to_caller = uint64_t{vfs.f_bavail} * vfs.f_frsize;
  if (total_bytes) *total_bytes = uint64_t{vfs.f_blocks} * vfs.f_frsize;
  if (total_free_bytes) *total_free_bytes = uint64_t{vfs.f_bfree} * vfs.f_frsize;
  return TRUE;
}

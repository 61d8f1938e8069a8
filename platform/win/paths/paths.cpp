#include "platform/win/paths/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/base/casefold.h"
#include "platform/base/machine.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/paths/drives.h"
#include "platform/win/paths/name_cache.h"
#include "platform/win/sync/handle.h"

namespace vyk::win {
namespace {

constexpr int kMaxLinkDepth = 16;  // links to links; a loop ends here

bool is_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

template <class T>
std::optional<T> fail(DWORD err) {
  ::SetLastError(err);
  return std::nullopt;
}

std::vector<std::u16string> split(std::u16string_view s, bool win32) {
  std::vector<std::u16string> out;
  size_t i = 0;
  auto sep = [win32](char16_t c) { return c == u'\\' || (win32 && c == u'/'); };
  while (i < s.size()) {
    while (i < s.size() && sep(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !sep(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// "." dropped, ".." up to the root and no further; DOS paths also lose the
// trailing dots and spaces of their names, as Win32 trims them.
bool normalise(std::vector<std::u16string>& names, bool win32) {
  std::vector<std::u16string> kept;
  for (auto& n : names) {
    if (n == u".") continue;
    if (n == u"..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    if (win32) {
      while (!n.empty() && (n.back() == u'.' || n.back() == u' ')) n.pop_back();
      if (n.empty()) continue;
    }
    if (n.find(u':') != std::u16string::npos || n.find(u'/') != std::u16string::npos) return false;
    kept.push_back(std::move(n));
  }
  names = std::move(kept);
  return true;
}

std::u16string join(const std::vector<std::u16string>& names) {
  std::u16string s;
  for (const auto& n : names) s += u"\\" + n;
  return s;
}

// The first name of an NT path below a namespace prefix, and what follows.
void first_name(std::u16string_view rest, std::u16string_view* name, std::u16string_view* tail) {
  size_t cut = rest.find(u'\\');
  *name = rest.substr(0, cut);
  *tail = cut == std::u16string_view::npos ? std::u16string_view() : rest.substr(cut);
}

}  // namespace

std::optional<VolumePath> resolve_path(std::u16string_view input, DWORD flags) {
  DriveTableSnapshot once;
  if (input.empty()) return fail<VolumePath>(ERROR_PATH_NOT_FOUND);
  if (input.find(u'\0') != std::u16string_view::npos) return fail<VolumePath>(ERROR_INVALID_NAME);
  std::u16string path(input);
  bool win32 = false;  // names still need the DOS clean-up

  // Win32 forms become NT paths first.
  if (path.starts_with(u"\\\\?\\")) {
    std::u16string rest = path.substr(4);
    if (vyk::u16_istarts_with(rest, u"UNC\\")) return fail<VolumePath>(ERROR_BAD_NETPATH);
    path = u"\\??\\" + rest;
  } else if (path.starts_with(u"\\\\.\\") || path.starts_with(u"//./")) {
    std::u16string rest = path.substr(4);
    std::replace(rest.begin(), rest.end(), u'/', u'\\');
    path = u"\\??\\" + rest;
    win32 = true;
  } else if (path.size() >= 2 && (path[0] == u'\\' || path[0] == u'/') &&
             (path[1] == u'\\' || path[1] == u'/')) {
    return fail<VolumePath>(ERROR_BAD_NETPATH);
  } else if (path.size() >= 2 && is_letter(path[0]) && path[1] == u':') {
    // "C:x" is relative to the drive's current folder: its root here.
    auto names = split(std::u16string_view(path).substr(2), true);
    if (!normalise(names, true)) return fail<VolumePath>(ERROR_INVALID_NAME);
    path = u"\\??\\" + std::u16string(1, upper(path[0])) + u":" +
           (names.empty() ? u"\\" : join(names));
  } else if (path[0] != u'\\') {
    return fail<VolumePath>(ERROR_PATH_NOT_FOUND);  // relative, or a host path
  }

  for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
    std::u16string_view p(path);
    std::u16string_view name, tail;
    bool global = false;
    if (vyk::u16_istarts_with(p, u"\\??\\")) {
      first_name(p.substr(4), &name, &tail);
    } else if (vyk::u16_istarts_with(p, u"\\DosDevices\\")) {
      first_name(p.substr(12), &name, &tail);
    } else if (vyk::u16_istarts_with(p, u"\\GLOBAL??\\")) {
      first_name(p.substr(10), &name, &tail);
      global = true;
    } else if (vyk::u16_istarts_with(p, u"\\Device\\")) {
      std::u16string_view dev_name;
      first_name(p.substr(8), &dev_name, &tail);
      std::u16string device = u"\\Device\\" + std::u16string(dev_name);
      VolumePath out;
      if (auto drive = find_drive_by_device(device))
        out.letter = drive->letter;
      else if (auto folder = find_volume_folder(device))
        out.folder = *folder, out.device_name = device;
      else
        return fail<VolumePath>(ERROR_PATH_NOT_FOUND);
      out.device = tail.empty();
      out.names = split(tail, false);
      if (!normalise(out.names, win32)) return fail<VolumePath>(ERROR_INVALID_NAME);
      return out;
    } else {
      return fail<VolumePath>(ERROR_PATH_NOT_FOUND);
    }
    if (name.empty()) return fail<VolumePath>(ERROR_PATH_NOT_FOUND);
    std::vector<std::u16string> targets =
        global ? global_dos_device_targets(name) : dos_device_targets(name);
    if (targets.empty()) {
      bool letter = name.size() == 2 && is_letter(name[0]) && name[1] == u':';
      if (!(letter && (flags & kMapAnyLetter))) return fail<VolumePath>(ERROR_PATH_NOT_FOUND);
      VolumePath out;
      out.letter = upper(name[0]);
      out.device = tail.empty();
      out.names = split(tail, false);
      if (!normalise(out.names, win32)) return fail<VolumePath>(ERROR_INVALID_NAME);
      return out;
    }
    // A link's target takes the place of its name; the rest stays.
    std::u16string target = targets.front();
    if (!tail.empty() && !target.empty() && target.back() == u'\\') target.pop_back();
    path = target + std::u16string(tail);
  }
  return fail<VolumePath>(ERROR_PATH_NOT_FOUND);
}

namespace {

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// The name in folder equal to n without case, the least of several so that
// the same one comes every time. Names that are ASCII on both sides are
// compared as bytes (any other unit could upper-case to ASCII, so those take
// the full comparison).
std::optional<std::string> find_without_case(const std::string& folder, const std::u16string& n,
                                             const std::string& n8,
                                             const struct ::stat* folder_st) {
  const bool cacheable = folder_st && S_ISDIR(folder_st->st_mode);
  if (cacheable) {
    std::string name;
    switch (cached_name_without_case(folder, *folder_st, n, &name)) {
      case NameLookup::kFound:
        return name;
      case NameLookup::kNone:
        return std::nullopt;
      case NameLookup::kUnknown:
        break;
    }
  }
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  const bool n_ascii = ascii(n8);
  std::optional<std::string> best;
  size_t count = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view en(e->d_name);
    if (en == "." || en == "..") continue;
    ++count;
    bool same;
    if (n_ascii && ascii(en)) {
      same = en.size() == n8.size() &&
             std::equal(en.begin(), en.end(), n8.begin(),
                        [](char a, char b) { return ascii_upper(a) == ascii_upper(b); });
    } else {
      same = vyk::u16_iequal(vyk::u16(en), n);
    }
    if (same && (!best || en < *best)) best = std::string(en);
  }
  ::closedir(d);
  if (cacheable && count >= kNameCacheMinNames) remember_folder_names(folder, *folder_st);
  return best;
}

// Component by component from the root: each name taken as it stands when it
// is there, else looked up without case; from the first one missing on, the
// names stay as given.
HostWalk walk(std::string root, const std::vector<std::u16string>& names,
              bool last_as_spelt = false) {
  HostWalk w;
  struct stat folder_st;  // of w.path while have_folder_st
  bool have_folder_st = false;
  w.names = names.size();
  w.root_size = root.size();
  w.first_missing = w.first_link = names.size();
  w.path = std::move(root);
  bool lookup = true;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name = vyk::u8(names[i]);
    std::string next = w.path + "/" + name;
    if (lookup) {
      struct stat st;
      bool there = ::lstat(next.c_str(), &st) == 0;
      if (i + 1 == names.size() && have_folder_st) {
        w.have_folder = true;
        w.folder = folder_st;
      }
      if (!there && last_as_spelt && i + 1 == names.size()) {
        if (i == 0 && (have_folder_st = ::lstat(w.path.c_str(), &folder_st) == 0)) {
          w.have_folder = true;
          w.folder = folder_st;
        }
        if (have_folder_st) {
          w.last_as_spelt = true;
          w.last_name = names[i];
          w.first_missing = i;
          w.path = std::move(next);
          break;
        }
      }
      if (!there) {
        if (i == 0) have_folder_st = ::lstat(w.path.c_str(), &folder_st) == 0;
        if (auto best =
                find_without_case(w.path, names[i], name, have_folder_st ? &folder_st : nullptr)) {
          next = w.path + "/" + *best;
          there = ::lstat(next.c_str(), &st) == 0;
        } else {
          lookup = false;
          w.first_missing = i;
        }
      }
      if (there) {
        if (S_ISLNK(st.st_mode) && w.first_link == names.size()) w.first_link = i;
        if (i + 1 == names.size()) w.last = st;
        folder_st = st;
        have_folder_st = true;
      } else {
        have_folder_st = false;
        if (lookup && w.first_missing == names.size())
          w.first_missing = i;  // found, gone before its status was read
      }
    }
    w.path = std::move(next);
  }
  return w;
}

}  // namespace

std::string lookup_host_path(const std::filesystem::path& root,
                             const std::vector<std::u16string>& names) {
  std::string out = root.string();
  if (names.empty()) return out;
  // Most paths name what is there as it is spelt, or a new item in a folder
  // that is: one status call for the first, two for the second.
  std::string whole = out;
  for (const auto& n : names) whole += "/" + vyk::u8(n);
  struct stat st;
  if (::lstat(whole.c_str(), &st) == 0) return whole;
  const size_t cut = whole.find_last_of('/');
  if (names.size() > 1 && ::lstat(whole.substr(0, cut).c_str(), &st) == 0) {
    const std::string last = whole.substr(cut + 1);
    if (auto best = find_without_case(whole.substr(0, cut), names.back(), last, &st))
      return whole.substr(0, cut + 1) + *best;
    return whole;
  }
  return walk(std::move(out), names).path;
}

HostWalk walk_host_path(const std::filesystem::path& root,
                        const std::vector<std::u16string>& names) {
  return walk(root.string(), names);
}

std::optional<HostWalk> walk_host_path(std::u16string_view path, DWORD flags) {
  DriveTableSnapshot once;
  auto where = resolve_path(path, flags);
  if (!where) return std::nullopt;
  if (where->device) return fail<HostWalk>(ERROR_NOT_SUPPORTED);
  return walk(where->letter ? mount_folder(where->letter).string() : where->folder.string(),
              where->names, flags & kWalkLastAsSpelt);
}

void finish_last_name(HostWalk* w) {
  if (!w->last_as_spelt) return;
  w->last_as_spelt = false;
  const size_t cut = w->path.find_last_of('/');
  const std::string folder = w->path.substr(0, cut);
  auto best = find_without_case(folder, w->last_name, w->path.substr(cut + 1), &w->folder);
  if (!best) return;
  std::string found = folder + "/" + *best;
  struct stat st;
  if (::lstat(found.c_str(), &st) != 0) return;
  w->path = std::move(found);
  w->last = st;
  w->first_missing = w->names;
  if (S_ISLNK(st.st_mode) && w->first_link == w->names) w->first_link = w->names - 1;
}

std::optional<std::string> spelt_host_path(std::u16string_view path, DWORD flags) {
  auto where = resolve_path(path, flags);
  if (!where) return std::nullopt;
  if (where->device) return fail<std::string>(ERROR_NOT_SUPPORTED);
  std::string out = where->letter ? mount_folder(where->letter).string() : where->folder.string();
  for (const auto& n : where->names) out += "/" + vyk::u8(n);
  return out;
}

std::optional<std::string> to_host_path(std::u16string_view path, DWORD flags) {
  auto where = resolve_path(path, flags);
  if (!where) return std::nullopt;
  if (where->device) return fail<std::string>(ERROR_NOT_SUPPORTED);
  return lookup_host_path(where->letter ? mount_folder(where->letter) : where->folder,
                          where->names);
}

std::optional<std::u16string> to_dos_path(std::u16string_view path) {
  auto where = resolve_path(path);
  if (!where) return std::nullopt;
  if (!where->letter) return fail<std::u16string>(ERROR_PATH_NOT_FOUND);
  std::u16string s(1, where->letter);
  s += u":";
  if (where->device) return s;
  return s + (where->names.empty() ? u"\\" : join(where->names));
}

std::optional<std::u16string> to_dos_device_path(std::u16string_view path) {
  auto dos = to_dos_path(path);
  if (!dos) return std::nullopt;
  return u"\\??\\" + *dos;
}

std::optional<std::u16string> to_long_path(std::u16string_view path) {
  auto dos = to_dos_path(path);
  if (!dos) return std::nullopt;
  return u"\\\\?\\" + *dos;
}

std::optional<std::u16string> to_nt_path(std::u16string_view path) {
  auto where = resolve_path(path);
  if (!where) return std::nullopt;
  std::u16string device = where->device_name;
  if (where->letter) {
    auto drive = find_drive(where->letter);
    if (!drive) return fail<std::u16string>(ERROR_PATH_NOT_FOUND);
    device = drive->device;
  }
  if (where->device) return device;
  return device + (where->names.empty() ? u"\\" : join(where->names));
}

std::optional<std::u16string> from_host_path(std::string_view host) {
  std::filesystem::path p = std::filesystem::path(host).lexically_normal();
  std::filesystem::path mnt = (vyk::machine_root() / "mnt").lexically_normal();
  auto rel = p.lexically_relative(mnt);
  if (rel.empty() || *rel.begin() == "..") return fail<std::u16string>(ERROR_PATH_NOT_FOUND);
  auto it = rel.begin();
  std::string drive = it->string();
  if (drive.size() != 1 || !is_letter(static_cast<char16_t>(drive[0])))
    return fail<std::u16string>(ERROR_PATH_NOT_FOUND);
  std::u16string out(1, upper(static_cast<char16_t>(drive[0])));
  out += u":";
  bool any = false;
  for (++it; it != rel.end(); ++it) {
    if (it->empty() || *it == ".") continue;
    out += u"\\" + vyk::u16(it->string());
    any = true;
  }
  if (!any) out += u"\\";
  return out;
}

}  // namespace vyk::win

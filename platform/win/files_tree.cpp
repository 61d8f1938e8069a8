// Whole folders and volumes behind files.h: emptying and removing a tree
// without following a link inside it, copying a tree, flushing a volume, and
// handles that only name an object. The walks hold the folder open and work
// relative to it (openat, unlinkat), so a folder swapped for a link while
// they run is never followed.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/base/status.h"
#include "platform/win/files.h"

namespace vyk::win {
namespace {

DWORD err() { return vyk::win32_from_errno(errno); }

// Empties the folder open at dirfd (which this call closes); the first
// error, the rest still tried.
DWORD empty_at(int dirfd, const std::function<bool(std::string_view)>& keep) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    DWORD e = err();
    ::close(dirfd);
    return e;
  }
  DWORD first = ERROR_SUCCESS;
  auto note = [&first](DWORD e) {
    if (!first) first = e;
  };
  while (struct dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    struct ::stat st;
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      note(err());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0)
        note(err());
      else if (DWORD x = empty_at(sub, keep))
        note(x);
      // A folder that still holds a kept file stays.
      if (::unlinkat(dirfd, e->d_name, AT_REMOVEDIR) != 0 && !(keep && errno == ENOTEMPTY))
        note(err());
      continue;
    }
    if (keep && keep(e->d_name)) continue;
    if (::unlinkat(dirfd, e->d_name, 0) != 0) note(err());
  }
  ::closedir(d);
  return first;
}

DWORD open_folder(std::u16string_view folder, int* fd) {
  DWORD e;
  std::string host = host_file_path(folder, &e);
  if (e) return e;
  *fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return *fd < 0 ? err() : ERROR_SUCCESS;
}

}  // namespace

DWORD empty_folder(std::u16string_view folder, const std::function<bool(std::string_view)>& keep) {
  int fd = -1;
  if (DWORD e = open_folder(folder, &fd)) return e;
  return empty_at(fd, keep);
}

DWORD remove_tree(std::u16string_view path) {
  DWORD e;
  std::string host = host_file_path(path, &e);
  if (e) return e;
  return remove_host_tree(host);
}

DWORD remove_host_tree(std::string host) {
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  struct ::stat st;
  if (::lstat(host.c_str(), &st) != 0) return err();
  if (!S_ISDIR(st.st_mode)) return ::unlink(host.c_str()) == 0 ? ERROR_SUCCESS : err();
  int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DWORD e = fd < 0 ? err() : empty_at(fd, {});
  if (::rmdir(host.c_str()) != 0 && !e) e = err();
  return e;
}

DWORD copy_tree(std::u16string_view from, std::u16string_view to) {
  DWORD e, e2;
  std::string src = host_file_path(from, &e), dst = host_file_path(to, &e2);
  if (e || e2) return e ? e : e2;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::copy(src, dst,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing |
               fs::copy_options::copy_symlinks,
           ec);
  return ec ? vyk::win32_from_errno(ec.value()) : ERROR_SUCCESS;
}

DWORD flush_volume(std::u16string_view path) {
  int fd = -1;
  if (DWORD e = open_folder(path, &fd)) return e;
  DWORD e = file_env().sync_fs(fd);
  ::close(fd);
  return e;
}

}  // namespace vyk::win

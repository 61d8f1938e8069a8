#include "common/win_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "common/applog.h"
#include "common/win_paths.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/identity/token.h"
#include "platform/win/paths/drives.h"

namespace win {
namespace {

using vyk::win::create_file;
using vyk::win::file_descriptor;

// Closes a handle of the file API.
class File {
 public:
  explicit File(HANDLE h) : h_(h) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (ok()) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

// Mount points in /proc/self/mountinfo escape ' ', '\t', '\n' and '\\'.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 4 <= s.size()) {
      int v = 0;
      if (std::sscanf(s.c_str() + i + 1, "%3o", &v) == 1) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

uint64_t get_file_size(const char16_t* path) {
  File f(path ? create_file(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0)
              : INVALID_HANDLE_VALUE);
  LARGE_INTEGER size{};
  if (!f.ok() || !GetFileSizeEx(f.get(), &size)) return 0;
  return static_cast<uint64_t>(size.QuadPart);
}

bool get_file_times(const char16_t* path, FILETIME* creation, FILETIME* last_write,
                    FILETIME* last_access) {
  if (!path) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  File f(vyk::win::open_for_query(path));  // folders too
  return f.ok() && GetFileTime(f.get(), creation, last_access, last_write);
}

bool is_ntfs_volume(const char* root, bool require_named_streams) {
  (void)require_named_streams;  // every NTFS driver here keeps named streams
  if (!root) return false;
  // The drive's own answer first: a volume that ntfs-3g serves from a file
  // shows only as "fuse" among the host's mounts.
  const std::u16string wide = from_pathname_cp(root);
  if (wide.size() >= 2 && wide[1] == u':') {
    const char16_t drive[] = {wide[0], u':', u'\\', 0};
    char16_t fs[32] = {};
    if (GetVolumeInformationW(drive, nullptr, 0, nullptr, nullptr, nullptr, fs, 32))
      return std::u16string(fs) == u"NTFS";
  }
  DWORD e;
  std::string host = vyk::win::host_file_path(from_pathname_cp(root), &e);
  if (e) return false;
  char real[4096];
  if (!::realpath(host.c_str(), real)) return false;
  std::string target = real;

  std::ifstream in("/proc/self/mountinfo");
  std::string line, best_type;
  size_t best = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, mroot, point, tok;
    if (!(f >> id >> parent >> dev >> mroot >> point)) continue;
    while (f >> tok && tok != "-") {
    }
    std::string type;
    if (!(f >> type)) continue;
    point = unescape(point);
    bool inside = target == point || point == "/" ||
                  (target.size() > point.size() && target.compare(0, point.size(), point) == 0 &&
                   target[point.size()] == '/');
    if (inside && point.size() >= best) {
      best = point.size();
      best_type = type;
    }
  }
  return best_type == "ntfs" || best_type == "ntfs3" || best_type == "fuseblk" ||
         best_type.rfind("fuse.ntfs", 0) == 0;
}

bool ProtectFileAgainstDefragmentation(const char16_t* path) {
  File f(path ? create_file(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0)
              : INVALID_HANDLE_VALUE);
  if (!f.ok()) {
    applog_write(3, "win::ProtectFileAgainstDefragmentation", "CreateFile failed: %i",
                 static_cast<int>(path ? ::GetLastError() : DWORD(ERROR_INVALID_PARAMETER)));
    return false;
  }
  return true;
}

bool CopyFileNoBuffering(const char16_t* source, const char16_t* destination, bool fail_if_exists,
                         HANDLE token) {
  static const char kFn[] = "win::CopyFileNoBuffering";
  if (!source || !destination) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (fail_if_exists && GetFileAttributesW(destination) != INVALID_FILE_ATTRIBUTES) {
    ::SetLastError(ERROR_FILE_EXISTS);
    return false;
  }

  File src(
      create_file(source, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0));  // a folder is refused
  if (!src.ok()) {
    applog_write(3, kFn, "Error creating source file - %i", static_cast<int>(::GetLastError()));
    return false;
  }
  struct stat st;
  if (DWORD e = vyk::win::file_env().stat(file_descriptor(src.get()), &st)) {
    ::SetLastError(e);
    applog_write(3, kFn, "Error GetFileSizeEx - %i", static_cast<int>(e));
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  ::posix_fadvise(file_descriptor(src.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kCopyChunk]);
  if (!buf) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // Created before the first read, so an empty source gives an empty file;
  // exclusively and never through a link when it must not exist. The
  // destination is made as the token's user when one is given.
  if (token && !ImpersonateLoggedOnUser(token)) return false;
  File out(
      create_file(destination, GENERIC_WRITE, 0, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS,
                  FILE_FLAG_WRITE_THROUGH | (fail_if_exists ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                  st.st_mode & 0777));
  const DWORD open_error = ::GetLastError();
  if (token) RevertToSelf();
  if (!out.ok()) {
    DWORD e = open_error;
    applog_write(3, kFn, "Error creating destination file - %i", static_cast<int>(e));
    ::SetLastError(e);
    return false;
  }

  uint64_t total = 0;
  for (;;) {
    DWORD got = 0, put = 0;
    if (!vyk::win::file_read(src.get(), buf.get(), DWORD(kCopyChunk), &got, nullptr) || got == 0) {
      DWORD e = got == 0 && ::GetLastError() == ERROR_SUCCESS ? 0 : ::GetLastError();
      applog_write(1, kFn, "Read finished for source file - %i", static_cast<int>(e));
      break;
    }
    if (!vyk::win::file_write(out.get(), buf.get(), got, &put)) {
      applog_write(3, kFn, "Error writing destination file - %i",
                   static_cast<int>(::GetLastError()));
      break;
    }
    total += got;
  }
  buf.reset();
  bool ok = total == size;
  if (!FlushFileBuffers(out.get())) {
    applog_write(3, kFn, "Error FlushFileBuffers - %i", static_cast<int>(::GetLastError()));
    ok = false;
  }
  return ok;
}

}  // namespace win

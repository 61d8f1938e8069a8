#include "platform/win/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "platform/base/casefold.h"
#include "platform/base/le.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/paths/paths.h"

namespace vyk::win {
namespace {

constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

DWORD err() { return vyk::win32_from_errno(errno); }

// ---- the host's system calls ----

class HostFileEnv final : public FileEnv {};

HostFileEnv g_host;
std::atomic<FileEnv*> g_env{&g_host};

BOOL fail(DWORD e) {
  ::SetLastError(e);
  return FALSE;
}

BOOL done(DWORD e) {
  ::SetLastError(e);
  return e == ERROR_SUCCESS;
}

class FileHandle final : public HandleObject {
 public:
  FileHandle(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}
  ~FileHandle() override {
    if (fd_ >= 0) file_env().close(fd_);
  }
  int fd() const { return fd_; }
  const std::string& host() const { return host_; }

 private:
  int fd_;
  std::string host_;
};

FileHandle* file_of(HANDLE h, ObjectRef& holder) {
  FileHandle* f = resolve_as<FileHandle>(h, holder);
  if (!f) ::SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

bool matches(std::u16string_view pattern, std::u16string_view name) {
  // As on Windows, "*.*" is every name, also one without a dot.
  if (pattern == u"*.*") return true;
  size_t p = 0, n = 0, star = std::u16string_view::npos, back = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == u'?' || vyk::u16_foldcase(pattern[p]) == vyk::u16_foldcase(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      back = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++back;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

FILETIME ft_of(const struct timespec& ts) {
  return vyk::filetime_from_ticks(vyk::ticks_from_timespec(ts));
}

constexpr char kNtfsAttrib[] = "system.ntfs_attrib";
constexpr char kNtfsDosName[] = "system.ntfs_dos_name";

DWORD attributes_of(const struct ::stat& st) {
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

class FindHandle final : public HandleObject {
 public:
  std::string folder;
  std::u16string pattern;
  std::vector<std::string> names;
  size_t next = 0;
  // The folder's file system keeps no NTFS attributes (told by its first
  // entry): the entries of the same device are not asked again.
  bool no_ntfs_attributes = false;
  dev_t device = 0;
};

// The next name of the search that matches, into *data.
BOOL find_next(FindHandle* f, WIN32_FIND_DATAW* data) {
  while (f->next < f->names.size()) {
    const std::string& name = f->names[f->next++];
    std::u16string wide = vyk::u16(name);
    if (!matches(f->pattern, wide) || wide.size() >= 260) continue;
    struct ::stat st {};
    if (file_env().lstat(f->folder + "/" + name, &st) != ERROR_SUCCESS) continue;
    *data = WIN32_FIND_DATAW{};
    data->dwFileAttributes = attributes_of(st);
    data->ftCreationTime = ft_of(st.st_ctim);
    data->ftLastAccessTime = ft_of(st.st_atim);
    data->ftLastWriteTime = ft_of(st.st_mtim);
    data->nFileSizeHigh = static_cast<DWORD>(uint64_t(st.st_size) >> 32);
    data->nFileSizeLow = static_cast<DWORD>(st.st_size);
    std::copy(wide.begin(), wide.end(), data->cFileName);
    std::vector<uint8_t> attrib, dos;
    const bool ask = !(f->no_ntfs_attributes && st.st_dev == f->device);
    DWORD ae = ask ? file_env().get_xattr_at(f->folder + "/" + name, kNtfsAttrib, &attrib)
                   : ERROR_NOT_SUPPORTED;
    if (ae == ERROR_SUCCESS && attrib.size() == 4)
      data->dwFileAttributes =
          vyk::le32(attrib.data()) ? vyk::le32(attrib.data()) : FILE_ATTRIBUTE_NORMAL;
    const bool none = !ask || (ae == ERROR_NOT_SUPPORTED && !S_ISLNK(st.st_mode));
    if (none && ask) {
      f->no_ntfs_attributes = true;
      f->device = st.st_dev;
    }
    // A link is a reparse point, as GetFileAttributesExW reports it.
    if (S_ISLNK(st.st_mode))
      data->dwFileAttributes =
          (data->dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_REPARSE_POINT;
    if (!none &&
        file_env().get_xattr_at(f->folder + "/" + name, kNtfsDosName, &dos) == ERROR_SUCCESS) {
      std::u16string alt = vyk::u16(std::string(dos.begin(), dos.end()));
      if (alt.size() < 14) std::copy(alt.begin(), alt.end(), data->cAlternateFileName);
    }
    return done(ERROR_SUCCESS);
  }
  return fail(ERROR_NO_MORE_FILES);
}

}  // namespace

DWORD FileEnv::open(const std::string& host, int flags, mode_t mode, int* fd) {
  *fd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
  return *fd < 0 ? err() : ERROR_SUCCESS;
}

DWORD FileEnv::open_no_links(const std::string& host, int flags, mode_t mode, int* fd) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long r;
  do {
    r = ::syscall(SYS_openat2, AT_FDCWD, host.c_str(), &how, sizeof how);
  } while (r < 0 && errno == EINTR);
  *fd = static_cast<int>(r);
  if (r >= 0) return ERROR_SUCCESS;
  return errno == ENOSYS || errno == E2BIG ? ERROR_NOT_SUPPORTED : err();
}

DWORD FileEnv::copy_range(int in, uint64_t in_offset, int out, size_t size, size_t* done) {
  *done = 0;
  loff_t at = static_cast<loff_t>(in_offset);
  while (*done < size) {
    ssize_t n = ::copy_file_range(in, &at, out, nullptr, size - *done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)
        return ERROR_NOT_SUPPORTED;
      return err();
    }
    if (n == 0) break;
    *done += size_t(n);
  }
  return ERROR_SUCCESS;
}

DWORD FileEnv::read(int fd, void* buffer, size_t size, size_t* got) {
  *got = 0;
  while (*got < size) {
    ssize_t n = ::read(fd, static_cast<char*>(buffer) + *got, size - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err();
    if (n == 0) break;
    *got += size_t(n);
  }
  return ERROR_SUCCESS;
}

DWORD FileEnv::pread(int fd, void* buffer, size_t size, uint64_t offset, size_t* got) {
  *got = 0;
  while (*got < size) {
    ssize_t n = ::pread(fd, static_cast<char*>(buffer) + *got, size - *got, off_t(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err();
    if (n == 0) break;
    *got += size_t(n);
  }
  return ERROR_SUCCESS;
}

DWORD FileEnv::write(int fd, const void* buffer, size_t size, size_t* written) {
  *written = 0;
  while (*written < size) {
    ssize_t n = ::write(fd, static_cast<const char*>(buffer) + *written, size - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err();
    if (n == 0) return ERROR_DISK_FULL;
    *written += size_t(n);
  }
  return ERROR_SUCCESS;
}

DWORD FileEnv::sync(int fd) { return ::fsync(fd) == 0 ? ERROR_SUCCESS : err(); }

DWORD FileEnv::sync_fs(int fd) {
  if (::syncfs(fd) != 0) return err();
  // FUSE passes no syncfs to its daemon (ntfs-3g would flush nothing); an
  // fsync of any of its files makes it flush its device.
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0 && fs.f_type == kFuseMagic && ::fsync(fd) != 0) return err();
  return ERROR_SUCCESS;
}

DWORD FileEnv::truncate(int fd, uint64_t size) {
  return ::ftruncate(fd, off_t(size)) == 0 ? ERROR_SUCCESS : err();
}

DWORD FileEnv::allocate(int fd, uint64_t size) {
  // The system call itself: glibc's posix_fallocate falls back to writing
  // one byte per block, which on a FUSE mount (ntfs-3g) takes minutes for a
  // cache file.
  if (size == 0) return ERROR_SUCCESS;
  if (::fallocate(fd, 0, 0, off_t(size)) == 0) return ERROR_SUCCESS;
  const int e = errno;
  if (e == EOPNOTSUPP || e == EINVAL || e == ENOSYS) return ERROR_NOT_SUPPORTED;
  return vyk::win32_from_errno(e);
}

DWORD FileEnv::seek(int fd, int64_t offset, int whence, uint64_t* position) {
  off_t at = ::lseek(fd, off_t(offset), whence);
  if (at < 0) return errno == EINVAL ? ERROR_NEGATIVE_SEEK : err();
  if (position) *position = uint64_t(at);
  return ERROR_SUCCESS;
}

DWORD FileEnv::stat(int fd, struct ::stat* st) {
  return ::fstat(fd, st) == 0 ? ERROR_SUCCESS : err();
}

DWORD FileEnv::close(int fd) { return ::close(fd) == 0 ? ERROR_SUCCESS : err(); }

DWORD FileEnv::lstat(const std::string& host, struct ::stat* st) {
  return ::lstat(host.c_str(), st) == 0 ? ERROR_SUCCESS : err();
}

DWORD FileEnv::chmod(const std::string& host, mode_t mode) {
  return ::chmod(host.c_str(), mode) == 0 ? ERROR_SUCCESS : err();
}

DWORD FileEnv::rename(const std::string& from, const std::string& to, bool replace) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), replace ? 0 : RENAME_NOREPLACE) ==
      0)
    return ERROR_SUCCESS;
  if (replace || errno != EINVAL) return errno == EEXIST ? ERROR_ALREADY_EXISTS : err();
  // A file system without the no-replace flag (FUSE ones such as ntfs-3g
  // refuse it): a new link fails on an existing name just as the flag
  // would, then the old name goes.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return ERROR_SUCCESS;
  }
  if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return err();
  // No hard links here (or a folder): looked at, then renamed.
  struct ::stat st {};
  if (::lstat(to.c_str(), &st) == 0) return ERROR_ALREADY_EXISTS;
  return ::rename(from.c_str(), to.c_str()) == 0 ? ERROR_SUCCESS : err();
}

DWORD FileEnv::unlink(const std::string& host) {
  return ::unlink(host.c_str()) == 0 ? ERROR_SUCCESS : err();
}

DWORD FileEnv::mkdir(const std::string& host, mode_t mode) {
  if (::mkdir(host.c_str(), mode) == 0) return ERROR_SUCCESS;
  return errno == EEXIST ? ERROR_ALREADY_EXISTS : err();
}

DWORD FileEnv::rmdir(const std::string& host) {
  if (::rmdir(host.c_str()) == 0) return ERROR_SUCCESS;
  return errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : err();
}

DWORD FileEnv::list(const std::string& host, std::vector<std::string>* names) {
  names->clear();
  DIR* d = ::opendir(host.c_str());
  if (!d) return err();
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
  }
  ::closedir(d);
  return ERROR_SUCCESS;
}

namespace {

DWORD xattr_err() {
  if (errno == ENODATA) return ERROR_FILE_NOT_FOUND;
  if (errno == ENOTSUP) return ERROR_NOT_SUPPORTED;
  return err();
}

// Size first, then the value; a value that grew in between is asked again.
template <typename Get>
DWORD read_xattr(Get get, std::vector<uint8_t>* value) {
  for (int tries = 0; tries < 4; ++tries) {
    ssize_t n = get(nullptr, 0);
    if (n < 0) return xattr_err();
    value->resize(size_t(n));
    n = get(value->data(), value->size());
    if (n >= 0) {
      value->resize(size_t(n));
      return ERROR_SUCCESS;
    }
    if (errno != ERANGE) return xattr_err();
  }
  return ERROR_MORE_DATA;
}

}  // namespace

DWORD FileEnv::get_xattr(int fd, const std::string& name, std::vector<uint8_t>* value) {
  return read_xattr([&](void* b, size_t n) { return ::fgetxattr(fd, name.c_str(), b, n); }, value);
}

DWORD FileEnv::get_xattr_at(const std::string& host, const std::string& name,
                            std::vector<uint8_t>* value) {
  return read_xattr(
      [&](void* b, size_t n) { return ::lgetxattr(host.c_str(), name.c_str(), b, n); }, value);
}

DWORD FileEnv::set_xattr(int fd, const std::string& name, const void* value, size_t size) {
  return ::fsetxattr(fd, name.c_str(), value, size, 0) == 0 ? ERROR_SUCCESS : xattr_err();
}

DWORD FileEnv::set_xattr_at(const std::string& host, const std::string& name, const void* value,
                            size_t size) {
  return ::lsetxattr(host.c_str(), name.c_str(), value, size, 0) == 0 ? ERROR_SUCCESS : xattr_err();
}

DWORD FileEnv::list_xattr(int fd, std::vector<std::string>* names) {
  std::vector<uint8_t> raw;
  names->clear();
  DWORD e = read_xattr(
      [&](void* b, size_t n) { return ::flistxattr(fd, static_cast<char*>(b), n); }, &raw);
  if (e) return e;
  for (size_t at = 0; at < raw.size();) {
    std::string n(reinterpret_cast<const char*>(raw.data() + at));
    at += n.size() + 1;
    if (!n.empty()) names->push_back(std::move(n));
  }
  return ERROR_SUCCESS;
}

DWORD FileEnv::statvfs(int fd, struct ::statvfs* st) {
  return ::fstatvfs(fd, st) == 0 ? ERROR_SUCCESS : err();
}

FileEnv& default_file_env() { return g_host; }
FileEnv& file_env() { return *g_env.load(std::memory_order_acquire); }
FileEnv* set_file_env(FileEnv* env) {
  return g_env.exchange(env ? env : &g_host, std::memory_order_acq_rel);
}

std::string host_file_path(std::u16string_view path, DWORD* error) {
  *error = ERROR_SUCCESS;
  if (path.empty()) {
    *error = ERROR_PATH_NOT_FOUND;
    return {};
  }
  if (path[0] == u'/') return vyk::u8(path);
  if ((path.size() >= 2 && path[1] == u':') || path[0] == u'\\') {
    ::SetLastError(ERROR_SUCCESS);
    if (auto h = to_host_path(path, kMapAnyLetter)) return *h;
    DWORD e = ::GetLastError();
    *error = e ? e : ERROR_PATH_NOT_FOUND;
    return {};
  }
  std::string s = vyk::u8(path);  // relative to the working folder
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

HANDLE create_file(PCWSTR path, DWORD access, DWORD /*share*/, DWORD disposition, DWORD flags,
                   mode_t mode) {
  if (!path) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DWORD e;
  std::string host = host_file_path(path, &e);
  if (e) {
    ::SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  const bool rd = access & (GENERIC_READ | GENERIC_ALL),
             wr = access & (GENERIC_WRITE | GENERIC_ALL);
  int oflags = rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW:
      oflags |= O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case CREATE_ALWAYS:
      oflags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      oflags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      oflags |= O_TRUNC;
      break;
    default:
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
  if (flags & FILE_FLAG_OPEN_REPARSE_POINT) oflags |= O_NOFOLLOW;
  bool existed = false;
  if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) {
    struct ::stat st {};
    existed = file_env().lstat(host, &st) == ERROR_SUCCESS;
  }
  int fd = -1;
  e = file_env().open(host, oflags, mode, &fd);
  if (e) {
    if (e == ERROR_FILE_EXISTS || (disposition == CREATE_NEW && e == ERROR_ALREADY_EXISTS))
      e = ERROR_FILE_EXISTS;
    ::SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  struct ::stat st {};
  if (file_env().stat(fd, &st) == ERROR_SUCCESS && S_ISDIR(st.st_mode)) {
    file_env().close(fd);
    ::SetLastError(ERROR_ACCESS_DENIED);  // a folder opens only with backup semantics
    return INVALID_HANDLE_VALUE;
  }
  auto* h = new FileHandle(fd, host);
  h->set_granted_access(access);
  ::SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return publish(h);
}

DWORD make_private_folder(std::u16string_view path) {
  DWORD e;
  std::string host = host_file_path(path, &e);
  if (e) return e;
  e = file_env().mkdir(host, 0700);
  if (e && e != ERROR_ALREADY_EXISTS) return e;
  struct ::stat st {};
  if ((e = file_env().lstat(host, &st))) return e;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
  if ((st.st_mode & 07777) != 0700) return file_env().chmod(host, 0700);
  return ERROR_SUCCESS;
}

HANDLE create_unnamed_file(std::u16string_view folder) {
  DWORD e;
  std::string host = host_file_path(folder, &e);
  if (e) {
    ::SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  int fd = -1;
  e = file_env().open(host, O_TMPFILE | O_RDWR, 0600, &fd);
  if (e) {
    // No unnamed files on this file system: a random name, made here and
    // nowhere else, gone again before anyone could guess it.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      uint8_t random[16];
      if (::getentropy(random, sizeof random) != 0) break;
      std::string name = host + "/~otprov";
      for (uint8_t b : random) {
        static const char kHex[] = "0123456789abcdef";
        name += kHex[b >> 4];
        name += kHex[b & 15];
      }
      name += ".tmp";
      e = file_env().open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd);
      if (e == ERROR_SUCCESS) {
        e = file_env().unlink(name);
        if (e) {
          file_env().close(fd);
          fd = -1;
          break;
        }
      } else if (e != ERROR_ALREADY_EXISTS && e != ERROR_FILE_EXISTS) {
        break;
      }
    }
  }
  if (fd < 0) {
    ::SetLastError(e ? e : ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  auto* h = new FileHandle(fd, host);
  h->set_granted_access(GENERIC_READ | GENERIC_WRITE);
  ::SetLastError(ERROR_SUCCESS);
  return publish(h);
}

bool is_file_handle(HANDLE h) {
  ObjectRef holder = resolve(h);
  return holder.as<FileHandle>() != nullptr;
}

BOOL file_read(HANDLE h, void* buffer, DWORD size, DWORD* got, uint64_t* offset) {
  if (got) *got = 0;
  ObjectRef holder;
  FileHandle* f = file_of(h, holder);
  if (!f) return FALSE;
  size_t n = 0;
  DWORD e = offset ? file_env().pread(f->fd(), buffer, size, *offset, &n)
                   : file_env().read(f->fd(), buffer, size, &n);
  if (got) *got = DWORD(n);
  return done(e);
}

BOOL file_write(HANDLE h, const void* buffer, DWORD size, DWORD* written) {
  if (written) *written = 0;
  ObjectRef holder;
  FileHandle* f = file_of(h, holder);
  if (!f) return FALSE;
  size_t n = 0;
  DWORD e = file_env().write(f->fd(), buffer, size, &n);
  if (written) *written = DWORD(n);
  return done(e);
}

BOOL file_seek(HANDLE h, int64_t distance, uint64_t* position, DWORD method) {
  ObjectRef holder;
  FileHandle* f = file_of(h, holder);
  if (!f) return FALSE;
  int whence = method == FILE_BEGIN     ? SEEK_SET
               : method == FILE_CURRENT ? SEEK_CUR
               : method == FILE_END     ? SEEK_END
                                        : -1;
  if (whence < 0) return fail(ERROR_INVALID_PARAMETER);
  return done(file_env().seek(f->fd(), distance, whence, position));
}

DWORD allocate_file(HANDLE h, uint64_t size, Allocation how) {
  ObjectRef holder;
  FileHandle* f = file_of(h, holder);
  if (!f) return ERROR_INVALID_HANDLE;
  DWORD e = file_env().allocate(f->fd(), size);
  if (e == ERROR_NOT_SUPPORTED) {
    // No allocation call (ntfs-3g). At the kernel host's mounts a longer
    // length alone allocates the clusters, unwritten, as NTFS does; where
    // it left a hole instead, or written zeros are asked for, the new part
    // is written, so that its clusters exist. A sparse file has none, and
    // the disk cache needs them.
    struct ::stat st {};
    e = file_env().stat(f->fd(), &st);
    const uint64_t before = e ? 0 : static_cast<uint64_t>(st.st_size);
    if (!e && how == Allocation::kUnwritten && before < size &&
        file_env().truncate(f->fd(), size) == ERROR_SUCCESS) {
      if (file_env().stat(f->fd(), &st) == ERROR_SUCCESS &&
          static_cast<uint64_t>(st.st_blocks) * 512 >= size)
        return ERROR_SUCCESS;
      e = file_env().truncate(f->fd(), before);
    }
    uint64_t at = e ? size : before;
    static const std::vector<char> zeros(1 << 20, 0);
    // A write-through handle would sync every block, which through ntfs-3g
    // took minutes for a disk cache: the zeros go through a second
    // descriptor of the same file without it, synced once at the end.
    int fill = -1;
    if (!e && at < size &&
        file_env().open("/proc/self/fd/" + std::to_string(f->fd()), O_WRONLY | O_CLOEXEC, 0,
                        &fill) != 0)
      fill = -1;
    const int fd = fill >= 0 ? fill : f->fd();
    uint64_t position = 0;
    if (!e && at < size) e = file_env().seek(fd, static_cast<int64_t>(at), SEEK_SET, &position);
    while (!e && at < size) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), size - at));
      size_t done = 0;
      e = file_env().write(fd, zeros.data(), n, &done);
      if (!e && done == 0) e = ERROR_DISK_FULL;
      at += done;
    }
    if (fill >= 0) {
      if (!e) e = file_env().sync(fill);
      file_env().close(fill);
    }
  }
  return e ? e : file_env().truncate(f->fd(), size);
}

HANDLE open_for_append(PCWSTR path, mode_t mode) {
  if (!path) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DWORD e;
  std::string host = host_file_path(path, &e);
  int fd = -1;
  if (!e) e = file_env().open(host, O_WRONLY | O_APPEND | O_CREAT, mode, &fd);
  // A folder the caller cannot create in may still hold a file it may write.
  if (e) {
    DWORD e2 = host.empty() ? e : file_env().open(host, O_WRONLY | O_APPEND, 0, &fd);
    if (!e2) e = ERROR_SUCCESS;
  }
  if (e) {
    ::SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  ::SetLastError(ERROR_SUCCESS);
  auto* h = new FileHandle(fd, host);
  h->set_granted_access(GENERIC_WRITE);
  return publish(h);
}

HANDLE open_for_query(PCWSTR path) {
  if (!path) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DWORD e;
  std::string host = host_file_path(path, &e);
  int fd = -1;
  // Read-only and without waiting (a FIFO at the name does not block).
  if (!e) e = file_env().open(host, O_RDONLY | O_NONBLOCK, 0, &fd);
  if (e) {
    ::SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  ::SetLastError(ERROR_SUCCESS);
  return publish(new FileHandle(fd, host));
}

std::string file_host_path(HANDLE h) {
  ObjectRef holder = resolve(h);
  FileHandle* f = holder.as<FileHandle>();
  return f ? f->host() : std::string();
}

int file_descriptor(HANDLE h) {
  ObjectRef holder = resolve(h);
  FileHandle* f = holder.as<FileHandle>();
  return f ? f->fd() : -1;
}

DWORD write_file_whole(std::u16string_view path, const void* data, size_t size, mode_t mode) {
  DWORD e;
  std::string host = host_file_path(path, &e);
  if (e) return e;
  FileEnv& env = file_env();
  const std::string tmp = host + ".new";
  int fd = -1;
  e = env.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode, &fd);
  if (e) return e;
  size_t n = 0;
  e = env.write(fd, data, size, &n);
  if (!e) e = env.sync(fd);
  DWORD c = env.close(fd);
  if (!e) e = c;
  if (!e) e = env.rename(tmp, host, true);
  if (e) env.unlink(tmp);
  return e;
}

}  // namespace vyk::win

using namespace vyk::win;

BOOL SetEndOfFile(HANDLE file) {
  ObjectRef holder;
  FileHandle* f = file_of(file, holder);
  if (!f) return FALSE;
  uint64_t at = 0;
  DWORD e = file_env().seek(f->fd(), 0, SEEK_CUR, &at);
  if (!e) e = file_env().truncate(f->fd(), at);
  return done(e);
}

BOOL FlushFileBuffers(HANDLE file) {
  ObjectRef holder;
  FileHandle* f = file_of(file, holder);
  if (!f) return FALSE;
  return done(file_env().sync(f->fd()));
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  ObjectRef holder;
  FileHandle* f = file_of(file, holder);
  if (!f) return FALSE;
  struct ::stat st {};
  DWORD e = file_env().stat(f->fd(), &st);
  if (!e && size) size->QuadPart = st.st_size;
  return done(e);
}

namespace {

constexpr char kCreationAttr[] = "user.vyk.crtime";

int64_t ticks_of(const struct statx_timestamp& t) {
  return vyk::ticks_from_timespec(
      timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)});
}

}  // namespace

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write) {
  ObjectRef holder;
  FileHandle* f = file_of(file, holder);
  if (!f) return FALSE;
  struct statx sx;
  if (::statx(f->fd(), "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME | STATX_ATIME, &sx) != 0)
    return fail(err());
  if (creation) {
    unsigned char b[8];
    if (::fgetxattr(f->fd(), kCreationAttr, b, sizeof b) == sizeof b) {
      uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
      *creation = vyk::filetime_from_ticks(static_cast<int64_t>(v));
    } else {
      *creation = vyk::filetime_from_ticks(
          ticks_of((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime));
    }
  }
  if (last_access) *last_access = vyk::filetime_from_ticks(ticks_of(sx.stx_atime));
  if (last_write) *last_write = vyk::filetime_from_ticks(ticks_of(sx.stx_mtime));
  return done(ERROR_SUCCESS);
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write) {
  ObjectRef holder;
  FileHandle* f = file_of(file, holder);
  if (!f) return FALSE;
  if (creation) {
    unsigned char b[8];
    uint64_t v = static_cast<uint64_t>(vyk::filetime_ticks(*creation));
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    if (::fsetxattr(f->fd(), kCreationAttr, b, sizeof b, 0) != 0)
      return fail(errno == ENOTSUP ? DWORD(ERROR_NOT_SUPPORTED) : err());
  }
  if (last_access || last_write) {
    timespec t[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (last_access) t[0] = vyk::timespec_from_ticks(vyk::filetime_ticks(*last_access));
    if (last_write) t[1] = vyk::timespec_from_ticks(vyk::filetime_ticks(*last_write));
    if (::futimens(f->fd(), t) != 0) return fail(err());
  }
  return done(ERROR_SUCCESS);
}

DWORD GetFileAttributesW(PCWSTR path) {
  DWORD e;
  std::string host = path ? host_file_path(path, &e) : (e = ERROR_INVALID_PARAMETER, std::string());
  struct ::stat st {};
  if (!e) e = file_env().lstat(host, &st);
  ::SetLastError(e);
  if (e) return INVALID_FILE_ATTRIBUTES;
  std::vector<uint8_t> attrib;
  if (file_env().get_xattr_at(host, kNtfsAttrib, &attrib) == ERROR_SUCCESS && attrib.size() == 4) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD a = vyk::le32(attrib.data());
    return a ? a : FILE_ATTRIBUTE_NORMAL;
  }
  ::SetLastError(ERROR_SUCCESS);
  return attributes_of(st);
}

BOOL SetFileAttributesW(PCWSTR path, DWORD attributes) {
  DWORD e;
  std::string host = path ? host_file_path(path, &e) : (e = ERROR_INVALID_PARAMETER, std::string());
  struct ::stat st {};
  if (!e) e = file_env().lstat(host, &st);
  if (e) return fail(e);
  std::vector<uint8_t> attrib;
  if (file_env().get_xattr_at(host, kNtfsAttrib, &attrib) == ERROR_SUCCESS && attrib.size() == 4) {
    // NTFS keeps the bits itself; the directory bit is the file system's.
    constexpr DWORD kSettable =
        0x000031A7;  // READONLY HIDDEN SYSTEM ARCHIVE NORMAL TEMPORARY OFFLINE NOT_INDEXED
    uint8_t v[4];
    vyk::le32(v, (vyk::le32(attrib.data()) & FILE_ATTRIBUTE_DIRECTORY) |
                     (attributes & kSettable & ~FILE_ATTRIBUTE_NORMAL));
    return done(file_env().set_xattr_at(host, kNtfsAttrib, v, sizeof v));
  }
  mode_t m = st.st_mode & 07777;
  m = (attributes & FILE_ATTRIBUTE_READONLY) ? (m & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH))
                                             : (m | S_IWUSR);
  return done(file_env().chmod(host, m));
}

BOOL CopyFileW(PCWSTR existing, PCWSTR target, BOOL fail_if_exists) {
  HANDLE in = create_file(existing, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  if (in == INVALID_HANDLE_VALUE) return FALSE;
  ObjectRef holder;
  struct ::stat st {};
  file_env().stat(file_of(in, holder)->fd(), &st);
  HANDLE out = create_file(target, GENERIC_WRITE, 0, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS, 0,
                           st.st_mode & 0777);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    CloseHandle(in);
    return fail(e);
  }
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  DWORD e = ERROR_SUCCESS;
  for (;;) {
    DWORD got = 0, put = 0;
    if (!file_read(in, buf.get(), 1 << 20, &got, nullptr)) {
      e = ::GetLastError();
      break;
    }
    if (got == 0) break;
    if (!file_write(out, buf.get(), got, &put)) {
      e = ::GetLastError();
      break;
    }
  }
  if (!e && !FlushFileBuffers(out)) e = ::GetLastError();
  CloseHandle(in);
  CloseHandle(out);
  return done(e);
}

BOOL MoveFileExW(PCWSTR existing, PCWSTR target, DWORD flags) {
  DWORD e, e2;
  if (!existing || !target) return fail(ERROR_INVALID_PARAMETER);
  std::string from = host_file_path(existing, &e), to = host_file_path(target, &e2);
  if (e || e2) return fail(e ? e : e2);
  e = file_env().rename(from, to, flags & MOVEFILE_REPLACE_EXISTING);
  if (e == ERROR_NOT_SAME_DEVICE && (flags & MOVEFILE_COPY_ALLOWED)) {
    if (!CopyFileW(existing, target, !(flags & MOVEFILE_REPLACE_EXISTING))) return FALSE;
    e = file_env().unlink(from);
  }
  return done(e);
}

BOOL DeleteFileW(PCWSTR path) {
  DWORD e;
  std::string host = path ? host_file_path(path, &e) : (e = ERROR_INVALID_PARAMETER, std::string());
  if (!e) e = file_env().unlink(host);
  return done(e == ERROR_DIRECTORY ? ERROR_ACCESS_DENIED : e);
}

BOOL CreateDirectoryW(PCWSTR path, LPSECURITY_ATTRIBUTES) {
  DWORD e;
  std::string host = path ? host_file_path(path, &e) : (e = ERROR_INVALID_PARAMETER, std::string());
  if (!e) e = file_env().mkdir(host, 0700);
  return done(e);
}

BOOL RemoveDirectoryW(PCWSTR path) {
  DWORD e;
  std::string host = path ? host_file_path(path, &e) : (e = ERROR_INVALID_PARAMETER, std::string());
  if (!e) e = file_env().rmdir(host);
  return done(e);
}

DWORD GetLongPathNameW(PCWSTR short_path, PWSTR long_path, DWORD size) {
  if (!short_path || !*short_path) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string_view in(short_path);
  ::SetLastError(ERROR_SUCCESS);
  const auto walk = walk_host_path(in, kMapAnyLetter);
  if (!walk) {
    if (::GetLastError() == ERROR_SUCCESS) ::SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  if (walk->first_missing < walk->names) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  auto names = from_host_path(walk->path);
  if (!names) return 0;
  std::u16string out = *names;
  // The form and the closing separator stay as given.
  if (in.starts_with(u"\\\\?\\")) out.insert(0, u"\\\\?\\");
  const bool closing = in.back() == u'\\' || in.back() == u'/';
  if (closing && out.back() != u'\\') out += u'\\';
  // A bare drive ("C:") stays a drive, as the environment's SystemDrive.
  if (in.size() == 2 && in[1] == u':' && out.size() == 3 && out[2] == u'\\') out.pop_back();
  const DWORD n = static_cast<DWORD>(out.size());
  if (!long_path || size <= n) return n + 1;
  std::copy(out.begin(), out.end(), long_path);
  long_path[n] = 0;
  ::SetLastError(ERROR_SUCCESS);
  return n;
}

HANDLE FindFirstFileW(PCWSTR pattern, WIN32_FIND_DATAW* data) {
  if (!pattern || !data) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string_view p(pattern);
  size_t cut = p.find_last_of(u"\\/");
  std::u16string folder(cut == std::u16string_view::npos ? u"." : p.substr(0, cut + 1));
  auto f = std::make_unique<FindHandle>();
  f->pattern =
      cut == std::u16string_view::npos ? std::u16string(p) : std::u16string(p.substr(cut + 1));
  DWORD e;
  f->folder = host_file_path(folder, &e);
  const bool one_name =
      !f->pattern.empty() && f->pattern.find_first_of(u"*?") == std::u16string::npos;
  if (!e && one_name) {
    // A name without wildcards is looked up alone, not by listing its
    // folder (which may hold thousands).
    const std::string host = host_file_path(p, &e);
    struct ::stat st {};
    if (!e && file_env().lstat(host, &st) == ERROR_SUCCESS) {
      const size_t slash = host.find_last_of('/');
      f->folder = slash == std::string::npos ? std::string(".") : host.substr(0, slash);
      f->names = {slash == std::string::npos ? host : host.substr(slash + 1)};
    } else if (!e) {
      e = file_env().lstat(f->folder, &st) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
  } else if (!e) {
    e = file_env().list(f->folder, &f->names);
  }
  if (e) {
    ::SetLastError(e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e);
    return INVALID_HANDLE_VALUE;
  }
  if (!find_next(f.get(), data)) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return publish(f.release());
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  ObjectRef holder;
  FindHandle* f = resolve_as<FindHandle>(find, holder);
  if (!f || !data) return fail(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
  return find_next(f, data);
}

BOOL FindClose(HANDLE find) {
  ObjectRef holder;
  if (!resolve_as<FindHandle>(find, holder)) return fail(ERROR_INVALID_HANDLE);
  holder = ObjectRef();
  return CloseHandle(find);
}

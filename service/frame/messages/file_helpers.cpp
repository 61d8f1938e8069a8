#include "service/frame/messages/file_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "common/applog.h"
#include "common/win_files.h"
#include "common/win_paths.h"
#include "common/win_registry.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "service/frame/store/product_paths.h"

namespace {

std::optional<std::string> HostRoot(char letter) {
  if (!std::isalpha(static_cast<unsigned char>(letter))) return std::nullopt;
  char16_t root[] = {static_cast<char16_t>(std::toupper(static_cast<unsigned char>(letter))), u':',
                     u'\\', 0};
  return win::host_path(root);
}

int LastError() { return static_cast<int>(vyk::win32_from_errno(errno)); }

std::optional<std::string> Host8(const char* path) {
  if (!path) return std::nullopt;
  return win::host_path(win::from_pathname_cp(path));
}

std::mutex g_container_mu;
SignedContainerCalls g_container;  // guarded by g_container_mu

SignedContainerCalls ContainerCalls() {
  std::lock_guard<std::mutex> lock(g_container_mu);
  return g_container;
}

}  // namespace

bool DriveExists(char letter) {
  auto root = HostRoot(letter);
  struct stat st;
  return root && ::stat(root->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsDriveBrowsable(char letter) {
  auto root = HostRoot(letter);
  if (!root) return false;
  DIR* d = ::opendir(root->c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool FlushVolume(char letter) {
  const char* func = "FlushVolume";
  std::string device = std::string("\\\\.\\") + letter + ":";
  applog_write(7, func, "Start flushing volume %s", device.c_str());
  auto root = HostRoot(letter);
  int fd = root ? ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (fd < 0) {
    applog_write(3, func, "Cannot open volume %s for flushing: %d", device.c_str(),
                 root ? LastError() : static_cast<int>(ERROR_PATH_NOT_FOUND));
    return false;
  }
  bool ok = ::syncfs(fd) == 0;
  if (!ok) applog_write(3, func, "Cannot flush volume %s: %d", device.c_str(), LastError());
  ::close(fd);
  if (ok) applog_write(7, func, "Finish flushing volume %s", device.c_str());
  return ok;
}

bool IsFileCompressed(const char* path) {
  auto host = Host8(path);
  int fd = host ? ::open(host->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1;
  if (fd < 0) {
    applog_write(3, "IsFileCompressed", "GetFileAttributes(`%s`) failed %d", path ? path : "",
                 host ? LastError() : static_cast<int>(ERROR_PATH_NOT_FOUND));
    return false;
  }
  int flags = 0;
  bool compressed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_COMPR_FL);
  ::close(fd);
  return compressed;
}

bool UncompressFile(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags &= ~FS_COMPR_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)) {
    applog_write(3, "UncompressFile", "DeviceIoControl() failed %d", LastError());
    return false;
  }
  return true;
}

bool CreateLargeFile(const char* path, uint64_t size, bool open_existing, uint64_t* made) {
  const char* func = "CreateLargeFile";
  if (made) *made = 0;
  const std::u16string wide = path ? win::from_pathname_cp(path) : std::u16string();
  // Write-through, and never through a symbolic link left at the name.
  constexpr DWORD kFlags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = INVALID_HANDLE_VALUE;
  bool created = false;
  if (path) {
    h = vyk::win::create_file(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, kFlags);
    created = h != INVALID_HANDLE_VALUE;
    if (!created && ::GetLastError() == ERROR_FILE_EXISTS && open_existing)
      h = vyk::win::create_file(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, kFlags);
  }
  if (h == INVALID_HANDLE_VALUE) {
    applog_write(3, func, "CreateFile(`%s`) failed %d", path ? path : "",
                 path ? static_cast<int>(::GetLastError()) : static_cast<int>(ERROR_PATH_NOT_FOUND));
    return false;
  }
  const int fd = vyk::win::file_descriptor(h);
  if (IsFileCompressed(path)) UncompressFile(fd);

  std::string p(path);
  size_t slash = p.find('\\');
  std::string root = slash == std::string::npos ? p : p.substr(0, slash + 1);
  if (!win::is_ntfs_volume(root.c_str(), true) && size >= (uint64_t{1} << 32)) size = 0xFFFFFFFFu;

  bool ok = true;
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    applog_write(3, func, "Cannot create file of size %lld, error is %d", static_cast<long long>(size),
                 static_cast<int>(ERROR_INVALID_PARAMETER));
    ok = false;
  } else {
    // Real allocation, as extending a file on NTFS gives; a file system
    // without it still gets the length.
    if (DWORD rc = vyk::win::allocate_file(h, size)) {
      applog_write(3, func, "SetEndOfFile(`%s`) failed %d", path, static_cast<int>(rc));
      ok = false;
    }
  }
  CloseHandle(h);
  if (!ok) {
    // Never someone else's file: only one this call made.
    if (created && !DeleteFileW(wide.c_str()))
      applog_write(3, func, "DeleteFile(`%s`) failed %d", path, static_cast<int>(::GetLastError()));
    return false;
  }
  if (made) *made = size;
  return true;
}

uint64_t EstimateDiskCacheSize(uint64_t percent, uint64_t current, uint64_t free_bytes,
                               uint64_t reserved, uint64_t minimum, uint64_t maximum) {
  uint64_t available = current + free_bytes;
  if (available < current) available = UINT64_MAX;  // saturate
  if (reserved >= available) return 0;
  uint64_t hundredth = (available - reserved) / 100;
  uint64_t target = percent != 0 && hundredth > UINT64_MAX / percent ? UINT64_MAX : hundredth * percent;
  uint64_t size = target < minimum ? minimum : std::min(target, maximum);
  size &= ~uint64_t{4095};
  if (current != 0) {
    uint64_t diff = current > size ? current - size : size - current;
    uint64_t base = std::max(current, size) / 100;
    // Sizes under 100 bytes have no hundredth: only an equal size is within 5 %.
    bool within = base == 0 ? diff == 0 : diff / base < 5;
    if (within) return current;
  }
  return size;
}

// ---- update files ----

void SetSignedContainerCalls(const SignedContainerCalls& calls) {
  std::lock_guard<std::mutex> lock(g_container_mu);
  g_container = calls;
}

UpdateFiles::UpdateFiles(const std::u16string& folder) : folder_(folder) {
  if (folder_.empty() || folder_.back() != u'\\') folder_ += u'\\';
  static constexpr const char16_t* kNames[kCount] = {u"vykmon.upd", u"vykmon.stg", u"vykmon.upd.prv",
                                                     u"vykmon.stg.prv"};
  for (int i = 0; i < kCount; ++i) files_[i].path = folder_ + kNames[i];
}

UpdateFiles::~UpdateFiles() {
  for (int i = 0; i < kCount; ++i) UnmapFile(static_cast<Member>(i));
}

bool UpdateFiles::MapFile(Member m) {
  UnmapFile(m);
  File& f = files_[m];
  auto host = win::host_path(f.path);
  int fd = host ? ::open(host->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return false;
  struct stat st;
  void* base = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    base = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return false;
  f.base = static_cast<uint8_t*>(base);
  f.size = static_cast<size_t>(st.st_size);
  return true;
}

void UpdateFiles::UnmapFile(Member m) {
  File& f = files_[m];
  if (f.base) ::munmap(f.base, f.size);
  f.base = nullptr;
  f.size = 0;
}

bool UpdateFiles::VerifySignature(Member m) const {
  const File& f = files_[m];
  if (!f.base || f.size == 0) return false;
  SignedContainerCalls c = ContainerCalls();
  if (!c.verify || !c.master_key) return false;
  const char* error = "unknown";
  return c.verify(f.base, f.size, c.master_key, c.master_key_size, &error) == 0;
}

void UpdateFiles::ForEachRecord(Member m, int32_t header[2], UpdateRecordCallback callback,
                                void* context) const {
  const File& f = files_[m];
  if (!f.base || !callback) return;
  SignedContainerCalls c = ContainerCalls();
  if (!c.open || !c.next || !c.close) return;
  void* reader = c.open(f.base, f.size);
  if (!reader) return;
  if (header && c.versions) c.versions(reader, header);
  if (c.rewind) c.rewind(reader);
  ContainerRecord r{};
  while (c.next(reader, &r) == 0) {
    if (r.offset == 0) break;
    // A record past the mapped bytes is never handed out.
    if (r.offset < 0 || r.size < 0 ||
        static_cast<uint64_t>(r.offset) + static_cast<uint64_t>(r.size) > f.size)
      break;
    if (!callback(r.id, f.base + r.offset, static_cast<size_t>(r.size), context, r.kind)) break;
  }
  c.close(reader);
}

// ---- predefined lists ----

bool GetPredefinedList(const PredefinedListEntry* entries, size_t count,
                       std::vector<std::u16string>* out) {
  const char* func = "GetPredefinedList";
  try {
    for (size_t i = 0; i < count; ++i) {
      const char16_t* rel = entries[i].relative ? entries[i].relative : u"";
      std::u16string path;
      switch (entries[i].place) {
        case 0:
          path = GetSystemRootPath(rel);
          break;
        case 1:
          path = win::get_special_path(win::os::GetWindowsDirectoryW, rel);
          break;
        case 2:
          path = win::get_special_path(win::os::GetSystemWindowsDirectoryW, rel);
          break;
        case 3:
          path = win::get_special_path(win::os::GetSystemDirectoryW, rel);
          break;
        case 4:
          path = GetModuleFilePath(rel, false);
          break;
        case 5: {
          std::u16string base = GetInstallerPath();
          if (base.empty()) {
            applog_write(4, func, "skip %s", vyk::u8(rel).c_str());
            continue;
          }
          if (base.back() != u'\\') base += u'\\';
          path = base + rel;
          break;
        }
        default:
          applog_write(4, func, "unknown place %d", entries[i].place);
          continue;
      }
      if (!path.empty()) out->push_back(std::move(path));
    }
    return true;
  } catch (const std::exception& e) {
    applog_write(2, func, "%s", e.what());
    return false;
  }
}

#include "service/frame/messages/file_helpers.h"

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

// "X:\", empty for a character that is no drive letter.
std::u16string DriveRoot(char letter) {
  if (!std::isalpha(static_cast<unsigned char>(letter))) return {};
  return {static_cast<char16_t>(std::toupper(static_cast<unsigned char>(letter))), u':', u'\\'};
}

int LastError() { return static_cast<int>(vyk::win32_from_errno(errno)); }

std::mutex g_container_mu;
SignedContainerCalls g_container;  // guarded by g_container_mu

SignedContainerCalls ContainerCalls() {
  std::lock_guard<std::mutex> lock(g_container_mu);
  return g_container;
}

}  // namespace

bool DriveExists(char letter) {
  std::u16string root = DriveRoot(letter);
  DWORD a = root.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(root.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsDriveBrowsable(char letter) {
  std::u16string root = DriveRoot(letter);
  if (root.empty()) return false;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((root + u"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return true;
}

bool FlushVolume(char letter) {
  const char* func = "FlushVolume";
  std::string device = std::string("\\\\.\\") + letter + ":";
  applog_write(7, func, "Start flushing volume %s", device.c_str());
  std::u16string root = DriveRoot(letter);
  DWORD a = root.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(root.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    applog_write(
        3, func, "Cannot open volume %s for flushing: %d", device.c_str(),
        root.empty() ? static_cast<int>(ERROR_PATH_NOT_FOUND) : static_cast<int>(::GetLastError()));
    return false;
  }
  if (DWORD e = vyk::win::flush_volume(root)) {
    applog_write(3, func, "Cannot flush volume %s: %d", device.c_str(), static_cast<int>(e));
    return false;
  }
  applog_write(7, func, "Finish flushing volume %s", device.c_str());
  return true;
}

bool IsFileCompressed(const char* path) {
  // The compression flag is a host control on the open object.
  HANDLE h =
      path ? vyk::win::open_for_query(win::from_pathname_cp(path).c_str()) : INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE) {
    applog_write(
        3, "IsFileCompressed", "GetFileAttributes(`%s`) failed %d", path ? path : "",
        path ? static_cast<int>(::GetLastError()) : static_cast<int>(ERROR_PATH_NOT_FOUND));
    return false;
  }
  int flags = 0;
  bool compressed =
      ::ioctl(vyk::win::file_descriptor(h), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_COMPR_FL);
  CloseHandle(h);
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

bool CreateLargeFile(const char* path, uint64_t size, bool open_existing, uint64_t* made,
                     bool written) {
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
      h = vyk::win::create_file(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                                kFlags);
  }
  if (h == INVALID_HANDLE_VALUE) {
    applog_write(
        3, func, "CreateFile(`%s`) failed %d", path ? path : "",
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
    applog_write(3, func, "Cannot create file of size %lld, error is %d",
                 static_cast<long long>(size), static_cast<int>(ERROR_INVALID_PARAMETER));
    ok = false;
  } else {
    // Real allocation, as extending a file on NTFS gives; a file system
    // without it still gets the length.
    if (DWORD rc = vyk::win::allocate_file(
            h, size, written ? vyk::win::Allocation::kWritten : vyk::win::Allocation::kUnwritten)) {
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
  uint64_t target =
      percent != 0 && hundredth > UINT64_MAX / percent ? UINT64_MAX : hundredth * percent;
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
  static constexpr const char16_t* kNames[kCount] = {u"vykmon.upd", u"vykmon.stg",
                                                     u"vykmon.upd.prv", u"vykmon.stg.prv"};
  for (int i = 0; i < kCount; ++i) files_[i].path = folder_ + kNames[i];
}

UpdateFiles::~UpdateFiles() {
  for (int i = 0; i < kCount; ++i) UnmapFile(static_cast<Member>(i));
}

bool UpdateFiles::MapFile(Member m) {
  UnmapFile(m);
  File& f = files_[m];
  HANDLE h = vyk::win::create_file(f.path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  void* base = MAP_FAILED;
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0)
    base = ::mmap(nullptr, static_cast<size_t>(size.QuadPart), PROT_READ, MAP_PRIVATE,
                  vyk::win::file_descriptor(h), 0);
  CloseHandle(h);
  if (base == MAP_FAILED) return false;
  f.base = static_cast<uint8_t*>(base);
  f.size = static_cast<size_t>(size.QuadPart);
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

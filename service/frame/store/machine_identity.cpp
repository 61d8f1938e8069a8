#include "service/frame/store/machine_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/applog.h"
#include "common/win_paths.h"
#include "common/win_registry.h"
#include "platform/base/casefold.h"
#include "platform/base/le.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/paths/drives.h"
#include "service/frame/db/db_handler.h"
#include "service/frame/db/md5.h"
#include "service/frame/store/product_paths.h"

namespace {

StorageStackSource g_stack_source;
std::atomic<StorageIdentitySource*> g_source{nullptr};

StorageIdentitySource& Source() {
  StorageIdentitySource* s = g_source.load();
  return s ? *s : g_stack_source;
}

// Printable in the "C" locale.
bool IsPrint(unsigned char c) { return c >= 0x20 && c < 0x7F; }
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The NUL-terminated text at offset, bounded by the descriptor.
std::string_view TextAt(const std::vector<uint8_t>& d, size_t offset) {
  if (offset >= d.size()) return {};
  const char* p = reinterpret_cast<const char*>(d.data()) + offset;
  return std::string_view(p, strnlen(p, d.size() - offset));
}

// A file written whole: a temporary beside it, flushed, then renamed over.
bool WriteFileWhole(const std::u16string& path, const uint8_t* data, size_t size) {
  constexpr const char* kWho = "CreateSaltFile";
  const std::u16string tmp = path + u".new";
  HANDLE h = vyk::win::create_file(tmp.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
  if (h == INVALID_HANDLE_VALUE) {
    applog_write(3, kWho, "fail create: %d", int(::GetLastError()));
    DeleteFileW(tmp.c_str());
    return false;
  }
  DWORD done = 0;
  DWORD err = ERROR_SUCCESS;
  if (!vyk::win::file_write(h, data, DWORD(size), &done) || done != size) err = ::GetLastError();
  if (err == ERROR_SUCCESS && !FlushFileBuffers(h)) err = ::GetLastError();
  CloseHandle(h);
  if (done != size || err != ERROR_SUCCESS) {
    applog_write(3, kWho, "fail write: %d/%d", int(done), int(err ? err : ERROR_WRITE_FAULT));
    DeleteFileW(tmp.c_str());
    return false;
  }
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    applog_write(3, kWho, "fail create: %d", int(::GetLastError()));
    DeleteFileW(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// ---- the storage stack ----

namespace {

constexpr DWORD kIoctlStorageQueryProperty = 0x002D1400;     // IOCTL_STORAGE_QUERY_PROPERTY
constexpr DWORD kIoctlMountdevQueryDeviceName = 0x004D0008;  // IOCTL_MOUNTDEV_QUERY_DEVICE_NAME

struct DeviceHandle {
  explicit DeviceHandle(const std::u16string& path)
      : h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        0, nullptr)) {}
  ~DeviceHandle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  HANDLE h;
};

}  // namespace

bool StorageStackSource::QuerySymbolicLink(const std::u16string& name, std::u16string* target) {
  if (name.size() == 6 && name.compare(0, 4, u"\\??\\") == 0 && name[5] == u':') {
    char16_t buf[1024];
    if (win::os::QueryDosDeviceW(name.c_str() + 4, buf, 1024) == 0) return false;
    *target = buf;
    return true;
  }
  // A partition link leads to the volume, which names itself; a link that
  // opens a device without a name (partition 0, the disk) names that device.
  DeviceHandle dev(u"\\\\?\\GLOBALROOT" + name);
  if (dev.h == INVALID_HANDLE_VALUE) return false;
  uint8_t out[2048];
  DWORD got = 0;
  if (::DeviceIoControl(dev.h, kIoctlMountdevQueryDeviceName, nullptr, 0, out, sizeof out, &got,
                        nullptr) &&
      got >= 2 && size_t(vyk::le16(out)) + 2 <= got) {
    size_t n = vyk::le16(out) / 2;
    target->resize(n);
    for (size_t i = 0; i < n; ++i) (*target)[i] = char16_t(vyk::le16(out + 2 + 2 * i));
    return true;
  }
  *target = name;
  return true;
}

bool StorageStackSource::QueryStorageDescriptor(DWORD disk, std::vector<uint8_t>* descriptor) {
  DeviceHandle dev(u"\\\\.\\PhysicalDrive" + vyk::u16(std::to_string(disk)));
  if (dev.h == INVALID_HANDLE_VALUE) return false;
  uint8_t query[12] = {};  // {StorageDeviceProperty, PropertyStandardQuery, 0}
  descriptor->assign(10000, 0);
  DWORD got = 0;
  if (!::DeviceIoControl(dev.h, kIoctlStorageQueryProperty, query, sizeof query, descriptor->data(),
                         DWORD(descriptor->size()), &got, nullptr))
    return false;
  descriptor->resize(got);
  return true;
}

bool StorageStackSource::GetVolumeSerial(const std::u16string& root, DWORD* serial) {
  return ::GetVolumeInformationW(root.c_str(), nullptr, 0, serial, nullptr, nullptr, nullptr, 0) !=
         FALSE;
}

void SetStorageIdentitySource(StorageIdentitySource* source) { g_source = source; }

std::vector<uint8_t> BuildStorageDescriptor(std::string_view vendor, std::string_view product,
                                            std::string_view serial) {
  namespace sd = storage_descriptor;
  std::vector<uint8_t> d(sd::kHeaderSize, 0);
  auto put = [&d](size_t field, std::string_view text) {
    if (text.empty()) return;
    vyk::le32(d.data() + field, uint32_t(d.size()));
    d.insert(d.end(), text.begin(), text.end());
    d.push_back(0);
  };
  put(sd::kVendorIdOffset, vendor);
  put(sd::kProductIdOffset, product);
  vyk::le32(d.data() + sd::kSerialNumberOffset, serial.empty() ? 0xFFFFFFFFu : uint32_t(d.size()));
  if (!serial.empty()) {
    d.insert(d.end(), serial.begin(), serial.end());
    d.push_back(0);
  }
  vyk::le32(d.data() + sd::kVersion, uint32_t(sd::kHeaderSize));
  vyk::le32(d.data() + sd::kSize, uint32_t(d.size()));
  return d;
}

// ---- decoding ----

std::string DecodeDiskSerial(const std::vector<uint8_t>& descriptor, int64_t offset,
                             bool swap_pairs) {
  if (offset <= 0) return {};
  std::string_view raw = TextAt(descriptor, size_t(offset));
  // First reading: two hex digits per character.
  std::string text;
  bool hex = true;
  int high = -1;
  for (unsigned char c : raw) {
    c = static_cast<unsigned char>(std::tolower(c));
    if (c == ' ') c = '0';
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else {
      hex = false;
      break;
    }
    if (high < 0) {
      high = v;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(high << 4 | v);
    high = -1;
    if (b != 0 && !IsPrint(b)) {
      hex = false;
      break;
    }
    text.push_back(static_cast<char>(b));
  }
  if (hex) {
    text.resize(strnlen(text.c_str(), text.size()));  // a decoded 0 ends the text
  } else {
    text.assign(raw);
    for (unsigned char c : text)
      if (!IsPrint(c)) return {};
  }
  if (swap_pairs) {
    // Exchanged in place with the terminator: an odd length drops the last
    // character behind the NUL.
    size_t len = text.size();
    std::string buf = text;
    buf.push_back('\0');
    buf.push_back('\0');
    size_t pairs = len == 0 ? 1 : (len - 1) / 2 + 1;
    for (size_t i = 0; i < pairs; ++i) std::swap(buf[2 * i], buf[2 * i + 1]);
    text.assign(buf.c_str());
  }
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && IsSpace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

bool IsVirtualDiskName(std::string_view text) {
  std::string up(text);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* name : {"VBOX HARDDRIVE", "QEMU HARDDISK", "VMWARE VIRTUAL", "VIRTUAL HD"})
    if (up.find(name) != std::string::npos) return true;
  return false;
}

// ---- disk and volume ----

bool GetDiskNumberOfDrive(char16_t letter, DWORD* disk) {
  StorageIdentitySource& src = Source();
  std::u16string drive_target;
  std::u16string drive = u"\\??\\";
  drive += letter;
  drive += u':';
  if (!src.QuerySymbolicLink(drive, &drive_target)) return false;
  for (DWORD d = 0; d < 16; ++d) {
    for (int p = 0;; ++p) {
      std::u16string target;
      std::u16string link =
          vyk::u16("\\Device\\Harddisk" + std::to_string(d) + "\\Partition" + std::to_string(p));
      if (!src.QuerySymbolicLink(link, &target)) break;
      if (vyk::u16_iequal(target, drive_target)) {
        *disk = d;
        return true;
      }
    }
  }
  return false;
}

bool GetSystemDiskSerial(char* out, size_t size, bool* virtual_disk) {
  namespace sd = storage_descriptor;
  if (!out || size == 0) return false;
  out[0] = '\0';
  *virtual_disk = false;
  char16_t sys[260];
  if (win::os::GetSystemDirectoryW(sys, 260) == 0) return false;
  DWORD disk = 0;
  if (!GetDiskNumberOfDrive(sys[0], &disk)) return false;
  std::vector<uint8_t> d;
  if (!Source().QueryStorageDescriptor(disk, &d) || d.size() < sd::kHeaderSize) return false;
  std::string text;
  uint32_t serial_offset = vyk::le32(d.data() + sd::kSerialNumberOffset);
  if (serial_offset != 0xFFFFFFFFu) {
    text = DecodeDiskSerial(d, int64_t(int32_t(serial_offset)), true);
    *virtual_disk = IsVirtualDiskName(text);
  }
  uint32_t product_offset = vyk::le32(d.data() + sd::kProductIdOffset);
  if (product_offset != 0) {
    std::string_view product = TextAt(d, product_offset);
    if (text.empty()) text.assign(product);
    *virtual_disk = *virtual_disk || IsVirtualDiskName(product);
  }
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return n > 0;
}

bool GetSystemVolumeSerial(DWORD* serial) {
  char16_t sys[260];
  UINT n = win::os::GetSystemDirectoryW(sys, 260);
  if (n < 3 || n >= 260) return false;
  return Source().GetVolumeSerial(std::u16string(sys, 3), serial);
}

// ---- salt and identifier ----

bool CreateSaltFile(const char* seed) {
  constexpr const char* kWho = "CreateSaltFile";
  uint8_t buf[kSaltFileSize] = {};
  size_t n = seed ? strnlen(seed, kSaltFileSize) : 0;
  std::memcpy(buf, seed, n);
  for (size_t done = n; done < kSaltFileSize;) {
    ssize_t r = ::getrandom(buf + done, kSaltFileSize - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      applog_write(3, kWho, "fail random: %d", int(vyk::win32_from_errno(errno)));
      return false;
    }
    done += size_t(r);
  }
  bool ok = WriteFileWhole(GetProductPaths().salt_file, buf, sizeof buf);
  std::memset(buf, 0, sizeof buf);
  return ok;
}

bool CalculateClientIdString(char* out, size_t size) {
  constexpr const char* kWho = "CalculateClientIdString";
  if (!out || size < 33) return false;
  char buf[kIdentityBufferSize] = {};
  bool virtual_disk = false;
  bool have_disk = GetSystemDiskSerial(buf, sizeof buf, &virtual_disk);
  const std::u16string& salt_path = GetProductPaths().salt_file;
  if (!have_disk || buf[0] == '\0' || virtual_disk) {
    if (virtual_disk) applog_write(1, kWho, "VE Detected");
    applog_write(1, kWho, "Preparing salt file");
    if (GetFileAttributesW(salt_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      applog_write(5, kWho, "Create salt, hdd sn=`%s`", buf);
      if (!CreateSaltFile(nullptr)) return false;
    }
  }
  DWORD volume = 0;
  if (GetSystemVolumeSerial(&volume)) {
    size_t len = strnlen(buf, sizeof buf);
    std::snprintf(buf + len, sizeof buf - len, "%08X", unsigned(volume));
    applog_write(1, kWho, "System volume sn: %s", buf);
  } else {
    applog_write(1, kWho, "Cannot get system volume sn: %d", int(::GetLastError()));
  }
  size_t len = strnlen(buf, sizeof buf);
  HANDLE salt =
      vyk::win::create_file(salt_path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  if (salt == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_NOT_FOUND &&
      ::GetLastError() != ERROR_PATH_NOT_FOUND) {
    applog_write(3, kWho, "Cannot get salt: %d", int(::GetLastError()));
    return false;
  }
  if (salt != INVALID_HANDLE_VALUE) {
    DWORD want = DWORD(sizeof buf - len), got = 0;
    DWORD err = vyk::win::file_read(salt, buf + len, want, &got, nullptr) ? 0 : ::GetLastError();
    if (got < want) applog_write(4, kWho, "Get salt: %d/%d", int(got), int(err));
    CloseHandle(salt);
  }
  bool all_zero = true;
  for (char c : buf) all_zero = all_zero && c == 0;
  if (all_zero) {
    applog_write(2, kWho, "empty");
    return false;
  }
  const char* tag = "";  // this build adds no tag
  applog_write(1, kWho, "Additional tag - %s", tag);
  std::string input(buf, sizeof buf);
  input += tag;
  auto digest = vyk::db::Md5(input.data(), input.size());
  for (size_t i = 0; i < digest.size(); ++i) std::snprintf(out + 2 * i, 3, "%02X", digest[i]);
  return true;
}

bool StoredClientIdMatches(DBHandlerGeneric& db) {
  auto stored = db.GetParameter(GetParameterName(kParamClientId));
  if (!stored || stored->empty()) return false;
  // Stored with or without its terminator.
  const char* p = reinterpret_cast<const char*>(stored->data());
  return std::string(p, strnlen(p, stored->size())) == GetProductPaths().client_id;
}

#include "service/protection/engine/engine_client.h"
#include "platform/win/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/applog.h"
#include "common/scoped.h"
#include "common/win_paths.h"
#include "common/win_registry.h"
#include "drivers/vyksystem/run_parameter.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/paths/drives.h"
#include "platform/win/paths/paths.h"
#include "platform/win/svc/svc.h"

using namespace vyksystem;

namespace {

constexpr DWORD kFileReadAttributes = 0x0080;
constexpr DWORD kFsctlGetRetrievalPointers = 0x00090073;
constexpr DWORD kBytesPerSector = 512;

// RETRIEVAL_POINTERS_BUFFER as it comes back: a count, the starting VCN,
// then {next VCN, LCN} pairs.
constexpr size_t kRetrievalHeader = 16;
constexpr size_t kRetrievalExtent = 16;

DWORD last_error_or(DWORD fallback) {
  DWORD e = GetLastError();
  return e ? e : fallback;
}

std::u16string field_text(const char16_t* field, size_t chars) {
  size_t n = 0;
  while (n < chars && field[n]) ++n;
  return std::u16string(field, n);
}

void set_field(char16_t* field, size_t chars, const std::u16string& text) {
  std::fill(field, field + chars, u'\0');
  std::copy_n(text.begin(), std::min(text.size(), chars - 1), field);
}

std::optional<std::string> host_of(const std::u16string& path) { return win::host_path(path); }

}  // namespace

struct EngineClient::OverflowWait {
  HANDLE device = INVALID_HANDLE_VALUE;
  HANDLE done = nullptr;  // the OVERLAPPED's own event
  HANDLE caller = nullptr;
  OVERLAPPED ov{};
  std::thread waiter;
};

EngineClient& TheEngineClient() {
  // Never destroyed: at exit the device client it closes its handle through
  // may already be gone; the process's end closes the handle anyway.
  static EngineClient* client = new EngineClient;
  return *client;
}

EngineClient::EngineClient() {
  InitializeCriticalSection(&lock_);
  InitializeCriticalSection(&overflow_mu_);
  char16_t windows[260] = {};
  if (win::os::GetWindowsDirectoryW(windows, 260) > 0 && windows[0]) {
    char16_t c = windows[0];
    system_drive_ = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
  }
  folder_ = std::u16string(1, system_drive_) + u":\\Karvesto\\";
  run_parameter_path_ = folder_ + u"Vyksystem.dat";
  cache_path_ = folder_ + u"Vyksystem.cch";
  image_path_ = folder_ + u"Vyksystem.img";
}

EngineClient::~EngineClient() {
  CancelOverflowWait();
  if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
  DeleteCriticalSection(&overflow_mu_);
  DeleteCriticalSection(&lock_);
}

// ---- initialisation ----

DWORD EngineClient::Init(const char16_t* cache_path, const char16_t* run_parameter_path) {
  if (SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
    if (SC_HANDLE svc = OpenServiceW(scm, kServiceName, SERVICE_QUERY_STATUS | SERVICE_START)) {
      SERVICE_STATUS st{};
      if (QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_RUNNING)
        StartServiceW(svc, 0, nullptr);
      CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
  }
  if (!IsOpen()) {
    if (cache_path) SetCachePath(cache_path);
    if (run_parameter_path) SetRunParameterPath(run_parameter_path);
    BuildCipherKey();
    DriverParameters p{};
    if (ReadParameters(&p)) {
      cache_path_ = field_text(p.CachePath, kPathChars);
      image_path_ = field_text(p.VpImagePath, kLongPathChars);
      run_parameter_path_ = field_text(p.RunParameterPath, kPathChars);
      protected_drive_ = static_cast<unsigned char>(p.SystemDriveLetter);
      system_volume_ = field_text(p.SystemVolumeName, kShortPathChars);
      std::memcpy(p.KeyText, key_text_, sizeof p.KeyText);
      WriteParameters(p);
    }
    if (!run_parameter_path_.empty() &&
        GetFileAttributesW(run_parameter_path_.c_str()) == INVALID_FILE_ATTRIBUTES &&
        ::GetLastError() == ERROR_FILE_NOT_FOUND)
      CreateRunParameterFile(run_parameter_path_, kRunParameterFileSize);
    HANDLE h = CreateFileW(kControlDeviceUserPath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      device_ = h;
      CriticalSectionLock lock(lock_);
      LoadRunParameters();
    } else {
      applog_write(3, "EngineClient::Init", "CreateFile(%s) failed: %u",
                   vyk::u8(kControlDeviceUserPath).c_str(), static_cast<unsigned>(GetLastError()));
    }
  }
  RefreshExcludedFiles();
  return 0;
}

// ---- requests ----

DWORD EngineClient::Control(ULONG code, void* in, DWORD in_size, void* out, DWORD out_size,
                            DWORD* returned) {
  if (returned) *returned = 0;
  if (!IsOpen()) return ERROR_INVALID_HANDLE;
  DWORD n = 0;
  if (!DeviceIoControl(device_, code, in, in_size, out, out_size, &n, nullptr))
    return last_error_or(ERROR_GEN_FAILURE);
  if (returned) *returned = n;
  return 0;
}

DWORD EngineClient::GetStatus(EngineStatus* out) {
  std::memset(out, 0, sizeof *out);
  return Control(IOCTL_VYKSYSTEM_GET_STATUS, out, sizeof *out, out, sizeof *out, nullptr);
}

bool EngineClient::ReadSector(ULONG sector, uint8_t* data) {
  SectorTransfer t{};
  t.Sector = sector;
  DWORD n = 0;
  if (Control(IOCTL_VYKSYSTEM_READ_SECTORS, &t, sizeof t, &t, sizeof t, &n) || n != sizeof t)
    return false;
  std::memcpy(data, t.Data, kSectorSize);
  return true;
}

bool EngineClient::WriteSector(ULONG sector, const uint8_t* data) {
  SectorTransfer t{};
  t.Sector = sector;
  std::memcpy(t.Data, data, kSectorSize);
  DWORD n = 0;
  return Control(IOCTL_VYKSYSTEM_WRITE_SECTORS, &t, sizeof t, &t, sizeof t, &n) == 0 &&
         n == sizeof t;
}

DWORD EngineClient::EnableProtection() {
  ControlRecord r{0, 1, 0};
  return Control(IOCTL_VYKSYSTEM_ENABLE_PROTECTION, &r, sizeof r, &r, sizeof r, nullptr);
}

DWORD EngineClient::SetShutdownAction(ULONG action) {
  ControlRecord r{0, 0, action};
  return Control(IOCTL_VYKSYSTEM_SET_SHUTDOWN_ACTION, &r, sizeof r, &r, sizeof r, nullptr);
}

DWORD EngineClient::SetVpReadOnly(ULONG flag) {
  ControlRecord r{0, flag, 0};
  return Control(IOCTL_VYKSYSTEM_SET_VP_READ_ONLY, &r, sizeof r, &r, sizeof r, nullptr);
}

DWORD EngineClient::RescanExcludedFiles() {
  ControlRecord r{0, 0, 0};
  return Control(IOCTL_VYKSYSTEM_RESCAN_EXCLUDED_FILES, &r, sizeof r, &r, sizeof r, nullptr);
}

DWORD EngineClient::ReserveForWritesPast(uint64_t sectors, uint64_t* free_sectors) {
  if (sectors > 0xFFFFFFFFu) sectors = 0xFFFFFFFFu;  // more than any cache: refused as such
  ControlRecord r{0, 0, static_cast<ULONG>(sectors)};
  if (DWORD e = Control(IOCTL_VYKSYSTEM_SP_RESERVE, &r, sizeof r, &r, sizeof r, nullptr)) return e;
  if (free_sectors) *free_sectors = r.Value;
  return r.Status == 0 ? 0 : vyk::win32_from_ntstatus(static_cast<NTSTATUS>(r.Status));
}

DWORD EngineClient::Mount(ULONG code, MountRecord* record) {
  return Control(code, record, sizeof *record, record, sizeof *record, nullptr);
}

DWORD EngineClient::Dismount(ULONG code, ULONG letter_index, ULONG value) {
  ControlRecord r{0, letter_index, value};
  return Control(code, &r, sizeof r, &r, sizeof r, nullptr);
}

DWORD EngineClient::Query(ULONG code, MountState* state) {
  *state = MountState{};
  return Control(code, state, sizeof *state, state, sizeof *state, nullptr);
}

DWORD EngineClient::EpspRequest(ULONG code, EpspRecord* record) {
  return Control(code, record, sizeof *record, record, sizeof *record, nullptr);
}

DWORD EngineClient::EpspList(AdditionalPartitionList* list, DWORD* returned) {
  std::memset(list, 0, sizeof *list);
  return Control(IOCTL_VYKSYSTEM_EPSP_LIST, nullptr, 0, list, sizeof *list, returned);
}

DWORD EngineClient::NotifyCacheOverflow(HANDLE event) {
  CancelOverflowWait();
  auto* w = new OverflowWait;
  w->caller = event;
  w->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  w->device = CreateFileW(kControlDeviceUserPath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (w->device == INVALID_HANDLE_VALUE || !w->done) {
    if (w->done) CloseHandle(w->done);
    delete w;
    return 0;
  }
  w->ov.hEvent = w->done;
  const BOOL at_once = DeviceIoControl(w->device, IOCTL_VYKSYSTEM_WAIT_CACHE_OVERFLOW, nullptr, 0,
                                       nullptr, 0, nullptr, &w->ov);
  if (!at_once && GetLastError() != ERROR_IO_PENDING) {
    CloseHandle(w->device);
    CloseHandle(w->done);
    delete w;
    return 0;
  }
  // The caller's event is set only when the driver completes the wait well;
  // a cancelled wait completes too, and must not look like an overflow.
  w->waiter = std::thread([w] {
    DWORD n = 0;
    if (GetOverlappedResult(w->device, &w->ov, &n, TRUE) && w->caller) SetEvent(w->caller);
  });
  CriticalSectionLock lock(overflow_mu_);
  overflow_ = w;
  return 0;
}

void EngineClient::CancelOverflowWait() {
  OverflowWait* w;
  {
    CriticalSectionLock lock(overflow_mu_);
    w = overflow_;
    overflow_ = nullptr;
  }
  if (!w) return;
  CancelIoEx(w->device, &w->ov);
  if (w->waiter.joinable()) w->waiter.join();
  CloseHandle(w->device);
  CloseHandle(w->done);
  delete w;
}

char16_t EngineClient::FirstFreeLetter() {
  const DWORD used = GetLogicalDrives();
  for (char16_t c = u'Z'; c >= u'B'; --c)
    if (!(used & (1u << (c - u'A')))) return c;
  return 0;
}

DWORD EngineClient::RefreshExcludedFiles() {
  EngineStatus s;
  if (GetStatus(&s)) return ERROR_INVALID_HANDLE;
  if (!s.ProtectionState || !(s.Flags & kFlagRescanNeeded)) return 0;
  MountState m;
  bool mounted_here = false;
  if (Query(IOCTL_VYKSYSTEM_SP_QUERY, &m) || m.Status != 0) {
    const char16_t letter = FirstFreeLetter();
    if (!letter) return ERROR_INVALID_HANDLE;
    MountRecord r{};
    r.LetterIndex = letter - u'A';
    r.ReadOnly = 1;
    if (Mount(IOCTL_VYKSYSTEM_SP_MOUNT, &r) || r.Status) return ERROR_INVALID_HANDLE;
    mounted_here = true;
  }
  RescanExcludedFiles();
  if (mounted_here && Query(IOCTL_VYKSYSTEM_SP_QUERY, &m) == 0 && m.Status == 0)
    Dismount(IOCTL_VYKSYSTEM_SP_DISMOUNT, m.LetterIndex, 0);
  return 0;
}

// ---- the run-parameter record ----

bool EngineClient::LoadRunParameters() {
  CriticalSectionLock lock(lock_);
  std::array<uint8_t, kRunParameterSize> head{};
  if (!ReadFileBytes(run_parameter_path_, 0, head.data(), head.size())) {
    record_ = RunParameter{};
    return false;
  }
  record_ = DecipherRunParameter(head, key_);
  return true;
}

DWORD EngineClient::SaveRunParameters() {
  CriticalSectionLock lock(lock_);
  const auto sealed = SealRunParameter(record_, key_);
  if (WriteFileBytes(run_parameter_path_, 0, sealed.data(), sealed.size())) return 0;
  applog_write(3, "EngineClient::SaveRunParameters", "the record was not written to %s",
               vyk::u8(run_parameter_path_).c_str());
  return ERROR_WRITE_FAULT;
}

DWORD EngineClient::EditRunParameters(const std::function<bool(RunParameter&)>& edit) {
  CriticalSectionLock lock(lock_);
  if (!edit(record_)) return 0;
  return SaveRunParameters();
}

RunParameter EngineClient::RunParameters() {
  CriticalSectionLock lock(lock_);
  return record_;
}

bool EngineClient::FileSectors(const std::u16string& path, uint64_t* size,
                               std::vector<ULONG>* sectors) {
  {
    CriticalSectionLock lock(lock_);
    if (!sectors_per_cluster_) {
      EngineStatus s;
      if (GetStatus(&s)) return false;
      sectors_per_cluster_ = s.SectorsPerCluster;
      first_data_sector_ = s.FirstDataSector;
      if (!sectors_per_cluster_) return false;
    }
  }
  auto host = host_of(path);
  struct stat st;
  if (!host || ::stat(host->c_str(), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  const int64_t ctime_ns = int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  {
    CriticalSectionLock lock(lock_);
    const SectorCache& c = sector_cache_;
    if (!c.sectors.empty() && c.path == path && c.dev == st.st_dev && c.ino == st.st_ino &&
        c.size == *size && c.ctime_ns == ctime_ns) {
      *sectors = c.sectors;
      return true;
    }
  }
  // The file's clusters as the file system in the kernel host knows them.
  auto nt = vyk::win::to_nt_path(path);
  if (!nt) return false;
  HANDLE h = CreateFileW(nt->c_str(), kFileReadAttributes,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    applog_write(3, "EngineClient::WriteFileRaw", "CreateFile(%s) failed: %u", vyk::u8(*nt).c_str(),
                 static_cast<unsigned>(GetLastError()));
    return false;
  }
  const uint64_t cluster = static_cast<uint64_t>(sectors_per_cluster_) * kBytesPerSector;
  std::vector<uint8_t> out(*size / cluster * kRetrievalExtent + 40);
  int64_t vcn = 0;
  DWORD n = 0;
  const BOOL ok = DeviceIoControl(h, kFsctlGetRetrievalPointers, &vcn, sizeof vcn, out.data(),
                                  static_cast<DWORD>(out.size()), &n, nullptr);
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok || n < kRetrievalHeader) {
    applog_write(3, "EngineClient::WriteFileRaw", "FSCTL_GET_RETRIEVAL_POINTERS failed: %u",
                 static_cast<unsigned>(error));
    return false;
  }
  uint32_t count;
  int64_t next;
  std::memcpy(&count, out.data(), 4);
  std::memcpy(&next, out.data() + 8, 8);
  if (kRetrievalHeader + uint64_t{count} * kRetrievalExtent > n) return false;
  sectors->clear();
  for (uint32_t i = 0; i < count; ++i) {
    int64_t end, lcn;
    std::memcpy(&end, out.data() + kRetrievalHeader + i * kRetrievalExtent, 8);
    std::memcpy(&lcn, out.data() + kRetrievalHeader + i * kRetrievalExtent + 8, 8);
    if (lcn < 0) return false;  // a hole has no sectors to write
    for (int64_t c = 0; c < end - next; ++c)
      for (ULONG j = 0; j < sectors_per_cluster_; ++j)
        sectors->push_back(
            static_cast<ULONG>((lcn + c) * sectors_per_cluster_ + j + first_data_sector_));
    next = end;
  }
  CriticalSectionLock lock(lock_);
  sector_cache_ = SectorCache{path, st.st_dev, st.st_ino, *size, ctime_ns, *sectors};
  return true;
}

bool EngineClient::WriteFileRaw(const std::u16string& path, uint64_t offset, uint8_t* buffer,
                                size_t length, bool write) {
  uint64_t size = 0;
  std::vector<ULONG> sectors;
  if (!FileSectors(path, &size, &sectors)) return false;
  if (offset > size) return false;
  length = static_cast<size_t>(std::min<uint64_t>(length, size - offset));
  uint8_t sector[kSectorSize];
  while (length) {
    const uint64_t index = offset / kSectorSize;
    if (index >= sectors.size()) break;
    const size_t at = offset % kSectorSize;
    const size_t part = std::min(kSectorSize - at, length);
    if (!write || part != kSectorSize) {
      if (!ReadSector(sectors[index], sector)) return false;
    }
    if (!write) {
      std::memcpy(buffer, sector + at, part);
    } else {
      std::memcpy(sector + at, buffer, part);
      if (!WriteSector(sectors[index], sector)) return false;
    }
    offset += part;
    buffer += part;
    length -= part;
  }
  return length == 0;
}

bool EngineClient::FileSystemTransfer(const std::u16string& path, uint64_t offset, uint8_t* data,
                                      size_t length, bool write) {
  HANDLE h = vyk::win::create_file(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  bool ok = length <= UINT32_MAX;
  if (ok && write) {
    uint64_t at = 0;
    ok = vyk::win::file_seek(h, static_cast<int64_t>(offset), &at, FILE_BEGIN) &&
         vyk::win::file_write(h, data, static_cast<DWORD>(length), &done) && FlushFileBuffers(h);
  } else if (ok) {
    uint64_t at = offset;
    ok = vyk::win::file_read(h, data, static_cast<DWORD>(length), &done, &at);
  }
  CloseHandle(h);
  return ok && done == length;
}

bool EngineClient::WriteFileBytes(const std::u16string& path, uint64_t offset, const uint8_t* data,
                                  size_t length) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
      ::GetLastError() == ERROR_FILE_NOT_FOUND &&
      !CreateRunParameterFile(path, kRunParameterFileSize))
    return false;
  std::vector<uint8_t> copy(data, data + length);
  if (WriteFileRaw(path, offset, copy.data(), length, true)) return true;
  applog_write(4, "EngineClient::WriteFileBytes",
               "raw write failed, writing %s through the file system", vyk::u8(path).c_str());
  return FileSystemTransfer(path, offset, copy.data(), length, true);
}

bool EngineClient::ReadFileBytes(const std::u16string& path, uint64_t offset, uint8_t* data,
                                 size_t length) {
  if (WriteFileRaw(path, offset, data, length, false)) return true;
  return FileSystemTransfer(path, offset, data, length, false);
}

// ---- the "Parameters" value and the key ----

void EngineClient::BuildCipherKey() {
  std::u16string text;
  win::reg_get_value(HKEY_LOCAL_MACHINE, kEngineSettingsKey, u"CipherKey", text,
                     kDefaultCipherKeyText);
  if (text.empty()) text = kDefaultCipherKeyText;
  std::memset(key_text_, 0, sizeof key_text_);
  for (size_t i = 0; i < text.size() && i < kKeyTextBytes - 1; ++i)
    key_text_[i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  key_ = CipherKeyFromText(std::span<const char, kKeyTextBytes>(key_text_, kKeyTextBytes));
}

bool EngineClient::ReadParameters(DriverParameters* out) {
  std::memset(out, 0, sizeof *out);
  std::vector<BYTE> data;
  DWORD type = 0;
  if (win::reg_get_value(HKEY_LOCAL_MACHINE, kVykSystemServiceKey, kParametersValueName, data,
                         &type))
    return false;
  std::memcpy(out, data.data(), std::min(data.size(), sizeof *out));
  return out->Signature == kRecordSignature;
}

DWORD EngineClient::WriteParameters(const DriverParameters& p) {
  return win::reg_set_value(HKEY_LOCAL_MACHINE, kVykSystemServiceKey, kParametersValueName, &p,
                            sizeof p, REG_BINARY);
}

namespace {

// Reads the value (a zeroed record when there is none), lets edit change
// it and writes it back.
DWORD update_parameters(EngineClient& c, const std::function<void(DriverParameters&)>& edit) {
  DriverParameters p{};
  c.ReadParameters(&p);
  edit(p);
  return c.WriteParameters(p);
}

}  // namespace

DWORD EngineClient::SetCachePath(const std::u16string& path) {
  cache_path_ = path;
  return update_parameters(*this,
                           [&](DriverParameters& p) { set_field(p.CachePath, kPathChars, path); });
}

DWORD EngineClient::SetRunParameterPath(const std::u16string& path) {
  run_parameter_path_ = path;
  return update_parameters(
      *this, [&](DriverParameters& p) { set_field(p.RunParameterPath, kPathChars, path); });
}

DWORD EngineClient::SetImagePath(const std::u16string& path) {
  image_path_ = path;
  return update_parameters(
      *this, [&](DriverParameters& p) { set_field(p.VpImagePath, kLongPathChars, path); });
}

bool EngineClient::BuildParameters() {
  DriverParameters p{};
  std::u16string windows;
  try {
    windows = win::get_special_path(win::os::GetWindowsDirectoryW);
  } catch (const std::exception&) {
    windows = std::u16string(1, system_drive_) + u":\\Windows";
  }
  const char16_t drive = windows.empty() ? system_drive_ : windows[0];
  p.SystemDriveLetter = static_cast<CHAR>(drive);
  std::memcpy(p.KeyText, key_text_, sizeof p.KeyText);
  set_field(p.ExcludedFile1, kShortPathChars,
            win::get_special_path(win::os::GetWindowsDirectoryW, u"bootstat.dat"));
  set_field(p.RunParameterPath, kPathChars, run_parameter_path_);
  set_field(p.VpImagePath, kLongPathChars, image_path_);
  set_field(p.HiberFilePath, kShortPathChars, std::u16string(1, drive) + u":\\hiberfil.sys");
  char16_t target[1024] = {};
  const char16_t name[] = {drive, u':', 0};
  if (QueryDosDeviceW(name, target, 1024)) set_field(p.SystemVolumeName, kShortPathChars, target);
  set_field(p.CachePath, kPathChars, cache_path_);
  const std::u16string bcd = std::u16string(1, drive) + u":\\BOOT\\BCD";
  if (DWORD a = GetFileAttributesW(bcd.c_str());
      a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY))
    set_field(p.BootBcdPath, kShortPathChars, bcd);
  p.Signature = kRecordSignature;
  if (DWORD e = WriteParameters(p))
    applog_write(3, "EngineClient::BuildParameters", "writing the parameters failed: %u",
                 static_cast<unsigned>(e));
  return true;
}

bool EngineClient::CreateRunParameterFile(const std::u16string& path, uint64_t total_size) {
  // The shipped record: nothing protected, the cache file as the store.
  RunParameter initial{};
  initial.CacheMode = kCacheFile;
  const auto sealed = SealRunParameter(initial, key_);
  HANDLE h = vyk::win::create_file(path.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0, 0600);
  if (h == INVALID_HANDLE_VALUE) {
    applog_write(3, "EngineClient::CreateRunParameterFile", "cannot create %s: %d",
                 vyk::u8(path).c_str(), static_cast<int>(::GetLastError()));
    return false;
  }
  auto write_all = [h](const uint8_t* p, size_t n) {
    DWORD done = 0;
    return n <= UINT32_MAX && vyk::win::file_write(h, p, static_cast<DWORD>(n), &done) && done == n;
  };
  bool ok = write_all(sealed.data(), sealed.size());
  if (ok && total_size > sealed.size()) {
    // The filler of the Windows C runtime's generator (values 0..32767).
    uint32_t seed = static_cast<uint32_t>(::time(nullptr));
    std::vector<uint8_t> fill(static_cast<size_t>(total_size - sealed.size()));
    for (auto& b : fill) {
      seed = seed * 214013u + 2531011u;
      const unsigned value = (seed >> 16) & 0x7FFF;
      b = static_cast<uint8_t>(static_cast<double>(value) / 32767.0 * 255.0);
    }
    ok = write_all(fill.data(), fill.size());
  }
  ok = FlushFileBuffers(h) && ok;
  CloseHandle(h);
  return ok;
}

std::u16string EngineClient::DriverFilePath(const char16_t* name) {
  return win::get_special_path(win::os::GetSystemDirectoryW,
                               (u"Drivers\\" + std::u16string(name) + u".sys").c_str());
}

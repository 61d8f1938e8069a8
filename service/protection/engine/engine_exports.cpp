#include "service/protection/engine/engine_exports.h"

#include <cstdlib>
#include <cstring>

#include "common/applog.h"
#include "common/win_paths.h"
#include "platform/base/status.h"
#include "platform/base/utf.h"
#include "platform/win/device/device.h"
#include "platform/win/files.h"
#include "platform/win/paths/device_notice.h"
#include "platform/win/paths/drives.h"

using namespace vyksystem;

namespace {

constexpr DWORD kFsctlLockVolume = 0x00090018;
constexpr DWORD kFsctlUnlockVolume = 0x0009001C;
constexpr DWORD kFsctlDismountVolume = 0x00090020;

EngineClient& E() { return TheEngineClient(); }

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }
bool is_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

bool file_exists(const std::u16string& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A setter of one record byte: under the engine lock, saved when changed.
DWORD set_byte(UCHAR RunParameter::*field, UCHAR value) {
  return E().EditRunParameters([&](RunParameter& r) {
    r.*field = value;
    return true;
  });
}

UCHAR get_byte(UCHAR RunParameter::*field) { return E().RunParameters().*field; }

bool letter_in_use(char16_t letter) { return (GetLogicalDrives() >> (letter - u'A')) & 1; }

// Every open user interface learns of the new drive (the volume arrival
// broadcast of the machine).
void broadcast_drive_arrival(char16_t letter) {
  applog_write(5, "VykVpMount", "drive %c:\\ added", static_cast<char>(letter));
  vyk::win::DeviceChangeNotice n;
  n.event = 0x8000;  // DBT_DEVICEARRIVAL
  n.deviceType = 2;  // DBT_DEVTYP_VOLUME
  n.unitMask = 1u << (upper(letter) - u'A');
  if (!vyk::win::broadcast_device_change(n))
    applog_write(3, "VykVpMount", "drive %c:\\ arrival not broadcast", static_cast<char>(letter));
}

}  // namespace

DWORD VykEnableProtectionNow() {
  const DWORD e = E().EnableProtection();
  if (e) return e;
  E().SetEnabledNow();
  E().RefreshExcludedFiles();
  return 0;
}

DWORD VykEnableProtectionNowForAdditionalPartition(WCHAR letter, BYTE enable) {
  if (!E().IsOpen()) return ERROR_INVALID_HANDLE;
  EpspRecord r{};
  r.LetterIndex = upper(letter) - u'A';
  if (enable) {
    if (DWORD e = E().EpspRequest(IOCTL_VYKSYSTEM_EPSP_START, &r)) return e;
    return NT_SUCCESS(r.Status) ? 0 : vyk::win32_from_ntstatus(r.Status);
  }
  const char16_t root[] = {u'\\', u'\\', u'.', u'\\', upper(letter), u':', 0};
  const char16_t drive[] = {upper(letter), u':', u'\\', 0};
  const DWORD access =
      GetDriveTypeW(drive) == vyk::win::DRIVE_CDROM ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  HANDLE v = CreateFileW(root, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_NO_BUFFERING, nullptr);
  // Without the volume its file system cannot be taken off it, and the
  // driver's stop would pull the protection from under a mounted volume.
  if (v == INVALID_HANDLE_VALUE) return GetLastError() ? GetLastError() : ERROR_INVALID_DRIVE;
  DWORD n = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (DeviceIoControl(v, kFsctlLockVolume, nullptr, 0, nullptr, 0, &n, nullptr)) break;
    if (attempt < 3) Sleep(200);
  }
  DeviceIoControl(v, kFsctlDismountVolume, nullptr, 0, nullptr, 0, &n, nullptr);
  DeviceIoControl(v, kFsctlUnlockVolume, nullptr, 0, nullptr, 0, &n, nullptr);
  CloseHandle(v);
  if (DWORD e = E().EpspRequest(IOCTL_VYKSYSTEM_EPSP_STOP, &r)) return e;
  return NT_SUCCESS(r.Status) ? 0 : vyk::win32_from_ntstatus(r.Status);
}

DWORD VykEnableProtectionOnBootForAdditionalPartition(WCHAR letter, BYTE enable) {
  const USHORT l = static_cast<USHORT>(upper(letter) & 0xFF);
  return E().EditRunParameters([&](RunParameter& r) {
    bool changed = false;
    if (enable) {
      for (USHORT s : r.BootPartitions)
        if ((s & 0xFF) == l) return false;
      for (USHORT& s : r.BootPartitions)
        if ((s & 0xFF) == 0) {
          s = l;
          return true;
        }
      return false;  // all 20 slots are used
    }
    for (USHORT& s : r.BootPartitions)
      if ((s & 0xFF) == l) {
        s = 0;
        changed = true;
      }
    return changed;
  });
}

DWORD VykEnumAdditionalPartitionStatus(AdditionalPartitionStatus** array, DWORD* count) {
  if (array) *array = nullptr;
  if (count) *count = 0;
  if (!array || !count) return ERROR_INVALID_PARAMETER;
  auto* list =
      static_cast<AdditionalPartitionList*>(std::calloc(1, sizeof(AdditionalPartitionList)));
  if (!list) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD n = 0;
  const DWORD e = E().EpspList(list, &n);
  if (e == ERROR_INVALID_HANDLE) {
    std::free(list);
    return e;
  }
  if (e || n != sizeof(AdditionalPartitionList)) {
    std::free(list);
    return ERROR_INVALID_DATA;
  }
  const size_t entries = std::min<size_t>(list->Count, kMaxAdditionalPartitions);
  std::vector<char16_t> letters(entries, 0);
  for (size_t i = 0; i < entries; ++i) {
    if (list->LetterIndex[i] != 0) {
      letters[i] = static_cast<char16_t>(u'A' + list->LetterIndex[i]);
      continue;
    }
    std::u16string name(list->Name[i], std::min<size_t>(list->NameLength[i], kPartitionNameChars));
    if (name.empty()) continue;
    for (char16_t c = u'C'; c <= u'Y' && !letters[i]; ++c) {
      const char16_t dev[] = {c, u':', 0};
      char16_t target[1024] = {};
      if (!QueryDosDeviceW(dev, target, 1024)) continue;
      std::u16string t(target);
      for (auto& ch : t) ch = upper(ch);
      if (t == name) letters[i] = c;
    }
  }
  const auto with_letter = static_cast<DWORD>(
      std::count_if(letters.begin(), letters.end(), [](char16_t c) { return c; }));
  if (with_letter) {
    auto* out = static_cast<AdditionalPartitionStatus*>(
        std::malloc(with_letter * sizeof(AdditionalPartitionStatus)));
    if (!out) {
      std::free(list);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    const RunParameter rp = E().RunParameters();
    DWORD k = 0;
    for (size_t i = 0; i < entries; ++i) {
      if (!letters[i]) continue;
      AdditionalPartitionStatus s{letters[i], 0, 0};
      if (list->ProtectionState[i]) s.Flags |= kPartitionProtectedNow;
      for (USHORT slot : rp.BootPartitions)
        if ((slot & 0xFF) == letters[i]) s.Flags |= kPartitionOnBootList;
      out[k++] = s;
    }
    *array = out;
    *count = with_letter;
  }
  std::free(list);
  return 0;
}

DWORD VykGetEnableInSafeMode(int* enabled) {
  if (enabled) *enabled = !get_byte(&RunParameter::NoProtectionInSafeMode);
  return 0;
}

DWORD VykGetLimitedCacheMode(int* limited) {
  EngineStatus s;
  if (E().GetStatus(&s) == 0 && limited) *limited = s.CacheMode == 0 ? 1 : 0;
  return 0;
}

DWORD VykGetProtectedDriveLetter(WCHAR* letter) {
  if (letter) *letter = E().ProtectedDriveLetter();
  return 0;
}

DWORD VykGetShutdownAction(int* action) {
  if (action) *action = get_byte(&RunParameter::ShutdownAction) == 1 ? 1 : 0;
  return 0;
}

DWORD VykGetSystemPartition(WCHAR* buffer, DWORD size) {
  const std::u16string name = E().SystemVolumeName();
  if (!buffer || size < name.size() + 2) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
  return 0;
}

DWORD VykInitEngine(const WCHAR* cache_path, const WCHAR* run_parameter_path) {
  return E().Init(cache_path, run_parameter_path);
}

DWORD VykInstallEngine(WCHAR* buffer, DWORD size) { return E().Install(buffer, size); }

DWORD VykIsProtected(int* state) {
  int out = get_byte(&RunParameter::ProtectOnBoot) ? 1 : 0;
  EngineStatus s;
  const DWORD e = E().GetStatus(&s);
  if (!e && s.ProtectionState) out |= 2;
  if (state) *state = out;
  return e;
}

DWORD VykNotifyCacheOverflow(HANDLE event) { return E().NotifyCacheOverflow(event); }

DWORD VykSaveProtectionInfo() {
  E().BuildParameters();
  return 0;
}

DWORD VykSetEnableInSafeMode(int enable) {
  return set_byte(&RunParameter::NoProtectionInSafeMode, enable == 0 ? 1 : 0);
}

DWORD VykSetProtectionOnBoot(int protect) {
  return set_byte(&RunParameter::ProtectOnBoot, static_cast<UCHAR>(protect & 0xFF));
}

DWORD VykSetShutdownAction(int action) {
  E().SetShutdownAction(static_cast<ULONG>(action));
  return set_byte(&RunParameter::ShutdownAction, static_cast<UCHAR>(action));
}

DWORD VykSpDismount() {
  MountState m;
  // Without an answer nothing is known to be dismounted.
  if (DWORD e = E().Query(IOCTL_VYKSYSTEM_SP_QUERY, &m)) return e;
  if (m.Status != 0) return 0;
  return E().Dismount(IOCTL_VYKSYSTEM_SP_DISMOUNT, m.LetterIndex, 0) ? ERROR_INVALID_DATA : 0;
}

DWORD VykSpIsMounted(WCHAR* letter, int* read_only) {
  MountState m;
  if (E().Query(IOCTL_VYKSYSTEM_SP_QUERY, &m) || m.Status != 0) return ERROR_INVALID_DATA;
  if (letter) *letter = static_cast<WCHAR>(u'A' + m.LetterIndex);
  if (read_only) *read_only = E().SpReadOnly();
  return 0;
}

DWORD VykSpMount(WCHAR letter, int read_only, int hidden) {
  EngineStatus s;
  if (E().GetStatus(&s)) return ERROR_INVALID_DATA;
  // Redirection into the free space: a writable view of the real volume
  // would overwrite the redirected sectors.
  if (s.CacheMode == kCacheFreeSpace && !read_only) read_only = 1;
  MountState m;
  if (E().Query(IOCTL_VYKSYSTEM_SP_QUERY, &m) == 0 && m.Status == 0) return 0;
  if (!letter) letter = EngineClient::FirstFreeLetter();
  if (!letter || !is_letter(letter)) return ERROR_INVALID_DATA;
  MountRecord r{};
  r.LetterIndex = upper(letter) - u'A';
  r.ReadOnly = read_only ? 1 : 0;
  r.Hidden = hidden ? 1 : 0;
  if (E().Mount(IOCTL_VYKSYSTEM_SP_MOUNT, &r) || r.Status != 0) return ERROR_INVALID_DATA;
  E().SetSpReadOnly(read_only ? 1 : 0);
  return 0;
}

DWORD VykUninstallEngine() { return E().Uninstall(); }

DWORD VykVpDismount(int force) {
  MountState m;
  if (DWORD e = E().Query(IOCTL_VYKSYSTEM_VP_QUERY, &m)) return e;
  if (m.Status != 0) return 0;
  return E().Dismount(IOCTL_VYKSYSTEM_VP_DISMOUNT, m.LetterIndex, static_cast<ULONG>(force))
             ? ERROR_INVALID_DATA
             : 0;
}

DWORD VykVpEnableAutoMount(int enable) {
  return set_byte(&RunParameter::VpAutoMount, static_cast<UCHAR>(enable));
}

DWORD VykVpGetEnableAutoMount() { return get_byte(&RunParameter::VpAutoMount); }

DWORD VykVpGetImagePath(WCHAR* buffer, DWORD size) {
  DriverParameters p;
  if (!E().ReadParameters(&p)) return ERROR_INVALID_DATA;
  size_t n = 0;
  while (n < kLongPathChars && p.VpImagePath[n]) ++n;
  if (!buffer || size < n + 1) return ERROR_MORE_DATA;
  std::copy_n(p.VpImagePath, n, buffer);
  buffer[n] = 0;
  return 0;
}

DWORD VykVpGetMountLetter(WCHAR* letter) {
  if (letter) *letter = get_byte(&RunParameter::VpDriveLetter);
  return 0;
}

DWORD VykVpGetReadOnly(int* read_only) {
  if (read_only) *read_only = get_byte(&RunParameter::VpReadOnly);
  return 0;
}

DWORD VykVpIsMounted(WCHAR* letter) {
  MountState m;
  if (E().Query(IOCTL_VYKSYSTEM_VP_QUERY, &m) || m.Status != 0) return ERROR_INVALID_DATA;
  if (letter) *letter = static_cast<WCHAR>(u'A' + m.LetterIndex);
  return 0;
}

DWORD VykVpMount() {
  DriverParameters p;
  if (!E().ReadParameters(&p)) return ERROR_INVALID_DATA;
  size_t n = 0;
  while (n < kLongPathChars && p.VpImagePath[n]) ++n;
  const std::u16string image(p.VpImagePath, n);
  if (!file_exists(image)) return ERROR_FILE_NOT_FOUND;
  MountState m;
  if (E().Query(IOCTL_VYKSYSTEM_VP_QUERY, &m) == 0 && m.Status == 0) return 0;
  char16_t letter = upper(get_byte(&RunParameter::VpDriveLetter));
  if (letter < u'D' || letter > u'Z' || letter_in_use(letter))
    letter = EngineClient::FirstFreeLetter();
  if (!letter) return ERROR_INVALID_DATA;
  MountRecord r{};
  r.LetterIndex = letter - u'A';
  const std::u16string nt = u"\\??\\" + image;
  std::copy_n(nt.begin(), std::min(nt.size(), kMountPathChars - 1), r.ImagePath);
  if (E().Mount(IOCTL_VYKSYSTEM_VP_MOUNT, &r) || r.Status != 0) return ERROR_INVALID_DATA;
  broadcast_drive_arrival(letter);
  return 0;
}

DWORD VykVpMountEx(WCHAR letter, const WCHAR* image_path, int read_only) {
  if (!is_letter(letter) || !image_path || !file_exists(image_path)) return ERROR_INVALID_PARAMETER;
  if (DWORD e = VykVpSetMountLetter(letter)) return e;
  if (DWORD e = VykVpSetImagePath(image_path)) return e;
  if (DWORD e = VykVpSetReadOnly(read_only)) return e;
  return VykVpMount();
}

DWORD VykVpSaveReadOnly(int read_only) {
  return set_byte(&RunParameter::VpReadOnly, static_cast<UCHAR>(read_only));
}

DWORD VykVpSetImagePath(const WCHAR* image_path) {
  if (!image_path) return ERROR_INVALID_PARAMETER;
  return E().SetImagePath(image_path);
}

DWORD VykVpSetMountLetter(WCHAR letter) {
  return set_byte(&RunParameter::VpDriveLetter, static_cast<UCHAR>(upper(letter) & 0xFF));
}

DWORD VykVpSetReadOnly(int read_only) {
  return E().SetVpReadOnly(static_cast<ULONG>(read_only)) ? ERROR_INVALID_DATA : 0;
}

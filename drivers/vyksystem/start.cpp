// DriverEntry, the reinitialisation routine that waits for the file systems,
// and the load of the run-parameter record.
#include <cstring>
#include <span>
#include <string>

#include "drivers/vyksystem/filter.h"
#include "drivers/vyksystem/freespace.h"
#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/run_parameter.h"
#include "drivers/vyksystem/shutdown.h"
#include "drivers/vyksystem/start.h"
#include "drivers/vyksystem/support.h"

namespace vyksystem {

DriverGlobals g_Driver;

namespace {

// Calls after which the routine stops waiting for "\SystemRoot".
constexpr ULONG kReinitCallLimit = 20;

UNICODE_STRING Counted(const std::u16string& s) {
  return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                        const_cast<char16_t*>(s.data())};
}

LocalTime KernelLocalTime() {
  LARGE_INTEGER now, local;
  KeQuerySystemTime(&now);
  ExSystemTimeToLocalTime(&now, &local);
  TIME_FIELDS f{};
  RtlTimeToTimeFields(&local, &f);
  return LocalTime{f.Weekday, f.Hour};
}

// One control device: the device named in the DOS-devices directory and a
// link to it under \Device.
NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver, const char16_t* device_name,
                             const char16_t* link_name, PDEVICE_OBJECT* out, bool* link_failed) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, device_name);
  RtlInitUnicodeString(&link, link_name);
  PDEVICE_OBJECT device = nullptr;
  // Secure: the kernel host opens them for administrators only, since they
  // reach the real disk past the virtualization.
  NTSTATUS st = IoCreateDevice(driver, kVolumeStateSize, &name, FILE_DEVICE_UNKNOWN,
                               FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(st)) return st;
  device->Flags |= DO_DIRECT_IO;
  MC_InitVolumeState(device, 0);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  *link_failed = !NT_SUCCESS(IoCreateSymbolicLink(&link, &name));
  *out = device;
  return STATUS_SUCCESS;
}

void DeleteControlDevice(PDEVICE_OBJECT* device, const char16_t* link_name) {
  if (!*device) return;
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, link_name);
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(*device);
  *device = nullptr;
}

// Saved-sector buffer and sector 0 of a filter that protection starts on.
NTSTATUS AllocateSavedSector(VolumeState* s) {
  if (s->SavedSector) return STATUS_SUCCESS;
  s->SavedSector = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kSectorSize, kPoolTag));
  return s->SavedSector ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void StartSystemVolume(PDRIVER_OBJECT driver) {
  PDEVICE_OBJECT device = g_Driver.SystemVolumeFilter;
  VolumeState* s = StateOf(device);
  s->Kind = kKindSystemVolume;
  if (!NT_SUCCESS(AllocateSavedSector(s))) {
    MC_LogError(driver, 5652, kLogNoMemorySavedSector, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  SetShared(s, s->Phase, kPhaseReady);
  if (g_Driver.RunParams.CleanCache == 2) MC_CleanCache();
  if (!g_Driver.RunParams.ProtectOnBoot) return;
  NTSTATUS st = MC_AccessRequest(s->LowerDevice, IRP_MJ_READ, s->SavedSector, 0, 1, nullptr);
  if (!NT_SUCCESS(st)) {
    MC_LogError(driver, 1853, kLogVolumeSector0Unreadable, st);
    return;
  }
  st = MC_InitProtection(s);
  if (!NT_SUCCESS(st)) {
    MC_LogError(driver, 1840, kLogStartupProtectionFailed, st);
    return;
  }
  SetShared(s, s->ProtectionState, kProtectedSinceStart);
}

void StartWholeDisk(PDRIVER_OBJECT driver) {
  if (!g_Driver.WholeDiskFilter) {
    NTSTATUS st = MC_AttachBootDevice(driver);
    if (!NT_SUCCESS(st)) MC_LogError(driver, 1848, kLogWholeDiskAttachFailed, st);
    if (!g_Driver.WholeDiskFilter) return;
  }
  VolumeState* s = StateOf(g_Driver.WholeDiskFilter);
  if (!NT_SUCCESS(AllocateSavedSector(s))) {
    MC_LogError(driver, 5652, kLogNoMemorySavedSector, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  SetShared(s, s->Phase, kPhaseReady);
  if (!g_Driver.RunParams.ProtectOnBoot) return;
  NTSTATUS st = MC_AccessRequest(s->LowerDevice, IRP_MJ_READ, s->SavedSector, 0, 1, nullptr);
  if (!NT_SUCCESS(st)) {
    MC_LogError(driver, 5653, kLogDiskSector0Unreadable, st);
    return;
  }
  SetShared(s, s->ProtectionState, kProtectedSinceStart);
}

// The first filter whose device name is the expected system volume name.
void FindSystemVolume(PDRIVER_OBJECT driver) {
  for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) {
    if (MC_IsControlDevice(d) || MC_IsQueuedDevice(d)) continue;
    VolumeState* s = StateOf(d);
    if (s->Kind != kKindOtherVolume && s->Kind != kKindSystemVolume) continue;
    if (s->DeviceName.Length == 0 && !NT_SUCCESS(MC_QueryDeviceName(s))) MC_QueryObjectName(s);
    if (s->DeviceName.Length &&
        RtlEqualUnicodeString(&s->DeviceName, &g_Driver.SystemVolumeName, TRUE)) {
      g_Driver.SystemVolumeFilter = d;
      return;
    }
  }
}

}  // namespace

NTSTATUS MC_LoadRunParameter() {
  const std::u16string path = RunParameterNtPath(g_Driver.Params);
  UNICODE_STRING p = Counted(path);
  UCHAR file[kRunParameterSize];
  NTSTATUS st = MC_ReadFile(&p, file);
  BootEnvironment env;
  env.safe_mode = *InitSafeBootMode != 0;
  env.local_time = KernelLocalTime;
  std::span<const uint8_t> head;
  if (NT_SUCCESS(st)) head = std::span<const uint8_t>(file, sizeof file);
  const RunParameterOutcome out = LoadRunParameter(st, head, g_Driver.Key, env, g_Driver.RunParams);
  g_Driver.RunParams = out.copy;
  if (out.check != RunParameterCheck::kAccepted)
    DbgPrint("MC_LoadRunParameter :%d(0x%8x).\n", static_cast<int>(out.check), out.status);
  return out.status;
}

void MC_DriverReinitialization(PDRIVER_OBJECT driver, PVOID context, ULONG) {
  ++g_Driver.ReinitCalls;
  WCHAR drive_buffer[8];
  RtlStringCbPrintfW(drive_buffer, sizeof drive_buffer, u"\\??\\%c:",
                     static_cast<int>(static_cast<UCHAR>(g_Driver.Params.SystemDriveLetter)));
  UNICODE_STRING drive;
  RtlInitUnicodeString(&drive, drive_buffer);

  if (!g_Driver.RunParameterLoaded) {
    UNICODE_STRING system_root = RTL_CONSTANT_STRING(u"\\SystemRoot");
    if (!MC_FileExists(&system_root) && !MC_FileExists(&drive)) {
      if (g_Driver.ReinitCalls < kReinitCallLimit) {
        IoRegisterDriverReinitialization(driver, MC_DriverReinitialization, context);
        return;
      }
      DbgPrint("MC_DriverReinitialization :%d(0x%8x).\n", 1, g_Driver.ReinitCalls);
    }
    g_Driver.RunParams.ProtectOnBoot = 0;
    g_Driver.RunParams.CacheMode = kCacheFile;
    if (NT_SUCCESS(MC_LoadRunParameter())) g_Driver.RunParameterLoaded = TRUE;
  }

  WCHAR target_buffer[kNameBufferBytes / sizeof(WCHAR)];
  UNICODE_STRING target{0, kNameBufferBytes, target_buffer};
  if (NT_SUCCESS(MC_QueryLinkTarget(&drive, &target))) {
    if (g_Driver.SystemVolumeFilter) {
      if (!RtlEqualUnicodeString(&StateOf(g_Driver.SystemVolumeFilter)->DeviceName, &target,
                                 TRUE)) {
        SetRunFlags(kFlagSystemVolumeMismatch);
        DbgPrint("MISF\n");
      }
    } else {
      RtlCopyUnicodeString(&g_Driver.SystemVolumeName, &target);
    }
  }
  if (!g_Driver.SystemVolumeFilter) FindSystemVolume(driver);
  if (g_Driver.SystemVolumeFilter) StartSystemVolume(driver);
  StartWholeDisk(driver);
}

void MC_Unload(PDRIVER_OBJECT) {
  if (g_Driver.LookasideReady) {
    ExDeleteNPagedLookasideList(&g_Driver.RunListLookaside);
    g_Driver.LookasideReady = FALSE;
  }
  if (g_Driver.ControlDevice) IoUnregisterShutdownNotification(g_Driver.ControlDevice);
  if (PDEVICE_OBJECT disk = g_Driver.WholeDiskFilter) {
    VolumeState* s = StateOf(disk);
    g_Driver.WholeDiskFilter = nullptr;
    IoDetachDevice(s->LowerDevice);
    MC_FreeVolumeState(s);
    IoDeleteDevice(disk);
  }
  DeleteControlDevice(&g_Driver.ControlDevice, kControlLinkName);
  DeleteControlDevice(&g_Driver.SecondControlDevice, kSecondControlLinkName);
  if (g_Driver.SystemVolumeName.Buffer)
    ExFreePoolWithTag(g_Driver.SystemVolumeName.Buffer, kPoolTag);
  if (g_Driver.RegistryPath.Buffer) ExFreePoolWithTag(g_Driver.RegistryPath.Buffer, kPoolTag);
  g_Driver.SystemVolumeName = {};
  g_Driver.RegistryPath = {};
}

}  // namespace vyksystem

using namespace vyksystem;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  DbgPrint("VYK Built %s %s\n", __DATE__, __TIME__);
  // One driver instance per host process; a host that loads it again (tests)
  // starts from the zeroed state Windows would give.
  g_Driver = DriverGlobals{};
  g_Driver.DriverObject = driver;
  // Set first so that a start that stops early can still be unloaded cleanly.
  driver->DriverUnload = MC_Unload;

  const USHORT path_bytes = static_cast<USHORT>(registry_path->Length + sizeof(WCHAR));
  auto* path = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, path_bytes, kPoolTag));
  if (!path) {
    MC_LogError(driver, 1001, kLogNoMemoryRegistryPath, STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_SUCCESS;
  }
  std::memset(path, 0, path_bytes);
  g_Driver.RegistryPath = {0, path_bytes, path};
  RtlCopyUnicodeString(&g_Driver.RegistryPath, registry_path);

  auto* name = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, kNameBufferBytes, kPoolTag));
  if (!name) {
    MC_LogError(driver, 1101, kLogNoMemorySystemVolumeName, STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_SUCCESS;
  }
  std::memset(name, 0, kNameBufferBytes);
  g_Driver.SystemVolumeName = {0, kNameBufferBytes, name};

  std::memset(&g_Driver.RunParams, 0, sizeof g_Driver.RunParams);
  std::memset(&g_Driver.Params, 0, sizeof g_Driver.Params);
  UNICODE_STRING value = RTL_CONSTANT_STRING(kParametersValueName);
  ULONG copied = 0;
  NTSTATUS st = MC_ReadRegKeyValue(&value, &g_Driver.Params, &copied);
  if (!NT_SUCCESS(st)) {
    MC_LogError(driver, 1002, kLogParametersUnreadable, st);
    return STATUS_SUCCESS;
  }
  const StartupConfig config = PrepareStartupConfig(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&g_Driver.Params), copied));
  if (config.log_code == kLogParametersUnreadable) {
    std::memset(&g_Driver.Params, 0, sizeof g_Driver.Params);
    MC_LogError(driver, 1003, kLogParametersUnreadable, config.status);
    return STATUS_SUCCESS;
  }

  // The expected system volume name until "\??\%c:" can be resolved.
  size_t chars = 0;
  while (chars < kShortPathChars && g_Driver.Params.SystemVolumeName[chars]) ++chars;
  std::memcpy(name, g_Driver.Params.SystemVolumeName, chars * sizeof(WCHAR));
  g_Driver.SystemVolumeName.Length = static_cast<USHORT>(chars * sizeof(WCHAR));

  g_Driver.Key = config.key;
  if (config.log_code == kLogCipherSelfTestFailed) {
    MC_LogError(driver, 1004, kLogCipherSelfTestFailed, config.status);
    return STATUS_SUCCESS;
  }

  for (PDRIVER_DISPATCH& f : driver->MajorFunction) f = MC_PassThrough;
  driver->MajorFunction[IRP_MJ_CREATE] = MC_DispatchCreate;
  driver->MajorFunction[IRP_MJ_READ] = MC_DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = MC_DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = MC_DispatchFlush;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = MC_DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = MC_Shutdown;
  driver->MajorFunction[IRP_MJ_POWER] = MC_DispatchPower;
  driver->MajorFunction[IRP_MJ_PNP] = MC_DispatchPnp;
  driver->DriverExtension->AddDevice = MC_AddDevice;

  bool link_failed = false;
  st = CreateControlDevice(driver, kSecondControlDeviceName, kSecondControlLinkName,
                           &g_Driver.SecondControlDevice, &link_failed);
  if (!NT_SUCCESS(st))
    MC_LogError(driver, 2044, kLogSecondControlDeviceFailed, st);
  else if (link_failed)
    MC_LogError(driver, 2045, kLogSecondControlLinkFailed, STATUS_UNSUCCESSFUL);

  link_failed = false;
  st = CreateControlDevice(driver, kControlDeviceName, kControlLinkName, &g_Driver.ControlDevice,
                           &link_failed);
  if (!NT_SUCCESS(st)) {
    MC_LogError(driver, 1005, kLogControlDeviceFailed, st);
    return STATUS_SUCCESS;
  }
  if (link_failed) MC_LogError(driver, 2046, kLogSecondControlLinkFailed, STATUS_UNSUCCESSFUL);
  IoRegisterLastChanceShutdownNotification(g_Driver.ControlDevice);

  ExInitializeNPagedLookasideList(&g_Driver.RunListLookaside, nullptr, nullptr, 0, kRunListBytes,
                                  kPoolTag, 0);
  g_Driver.LookasideReady = TRUE;
  IoRegisterDriverReinitialization(driver, MC_DriverReinitialization, nullptr);
  return STATUS_SUCCESS;
}

#include "drivers/vyksystem/freespace.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "drivers/vyksystem/backing_store.h"
#include "drivers/vyksystem/direct_volume.h"
#include "drivers/vyksystem/remap.h"
#include "drivers/vyksystem/run_parameter.h"
#include "drivers/vyksystem/support.h"
#include "platform/base/le.h"

namespace vyksystem {

namespace {

constexpr ULONG kQueryBufferBytes = 4112;
constexpr ULONG kBitmapBitsPerAnswer = 32768;
constexpr ULONG kQueryTag = POOL_TAG("VyQb");
constexpr ULONG kHolderTag = POOL_TAG("VyCh");

class ZwFsAccess : public FsAccess {
 public:
  NTSTATUS Open(PCUNICODE_STRING path, ACCESS_MASK access, ULONG share, ULONG options,
                HANDLE* handle) override {
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, const_cast<PUNICODE_STRING>(path),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    return ZwCreateFile(handle, access, &oa, &iosb, nullptr,
                        FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_SYSTEM, share, FILE_OPEN, options,
                        nullptr, 0);
  }
  NTSTATUS FsControl(HANDLE h, ULONG code, PVOID in, ULONG in_len, PVOID out, ULONG out_len,
                     ULONG_PTR* information) override {
    IO_STATUS_BLOCK iosb{};
    NTSTATUS st =
        ZwFsControlFile(h, nullptr, nullptr, nullptr, &iosb, code, in, in_len, out, out_len);
    *information = iosb.Information;
    return st;
  }
  NTSTATUS Read(HANDLE h, ULONG64 offset, PVOID buffer, ULONG length,
                ULONG_PTR* information) override {
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    NTSTATUS st = ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, length, &at, nullptr);
    *information = iosb.Information;
    return st;
  }
  NTSTATUS Write(HANDLE h, ULONG64 offset, const void* buffer, ULONG length) override {
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, const_cast<void*>(buffer), length, &at,
                       nullptr);
  }
  NTSTATUS QuerySize(HANDLE h, ULONG64* size) override {
    IO_STATUS_BLOCK iosb{};
    FILE_STANDARD_INFORMATION info{};
    NTSTATUS st = ZwQueryInformationFile(h, &iosb, &info, sizeof info, FileStandardInformation);
    *size = NT_SUCCESS(st) ? static_cast<ULONG64>(info.EndOfFile.QuadPart) : 0;
    return st;
  }
  NTSTATUS Flush(HANDLE h) override {
    IO_STATUS_BLOCK iosb{};
    return ZwFlushBuffersFile(h, &iosb);
  }
  NTSTATUS Close(HANDLE h) override { return ZwClose(h); }
};

ZwFsAccess g_zw_access;
FsAccess* g_access = &g_zw_access;

UNICODE_STRING Counted(const std::u16string& s) {
  UNICODE_STRING u;
  u.Buffer = const_cast<char16_t*>(s.c_str());
  u.Length = static_cast<USHORT>(s.size() * 2);
  u.MaximumLength = static_cast<USHORT>(u.Length + 2);
  return u;
}

// A cluster run as a sector run; false when it does not fit 32-bit sectors.
bool ClusterRunToSectors(const VolumeState* v, ULONG64 lcn, ULONG64 clusters, ULONG* start,
                         ULONG* end) {
  const ULONG64 s = lcn * v->SectorsPerCluster + v->FirstDataSector;
  const ULONG64 e = s + clusters * v->SectorsPerCluster - 1;
  if (clusters == 0 || e > 0xFFFFFFFFull) return false;
  *start = static_cast<ULONG>(s);
  *end = static_cast<ULONG>(e);
  return true;
}

void AddFreeRun(VolumeState* v, ULONG start, ULONG end, FreeRunIndex* index) {
  if (MC_HandleFreeSpace(&v->FreeRunList, start, end, index) == STATUS_INSUFFICIENT_RESOURCES)
    return;
  v->FreeSectors += end - start + 1;
  v->TotalRedirectSectors = v->FreeSectors;
}

struct HolderContext {  // 536 bytes
  VolumeState* Volume;
  NTSTATUS Status;
  WCHAR Path[260];
};
static_assert(sizeof(HolderContext) == 536);

void MC_CacheFileHolder(PVOID context) {
  auto* ctx = static_cast<HolderContext*>(context);
  VolumeState* v = ctx->Volume;
  std::u16string path(ctx->Path);
  UNICODE_STRING name = Counted(path);
  HANDLE h = nullptr;
  const NTSTATUS st = MC_Fs().Open(
      &name, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, 0,
      FILE_WRITE_THROUGH | FILE_NO_INTERMEDIATE_BUFFERING | FILE_SYNCHRONOUS_IO_NONALERT, &h);
  ctx->Status = st;
  KeSetEvent(&v->ReadyEvent, IO_NO_INCREMENT, FALSE);  // ctx belongs to the starter from here
  if (!NT_SUCCESS(st)) return;
  for (;;) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10'000'000;  // 1 s
    NTSTATUS w = KeWaitForSingleObject(&v->WorkerSemaphore, Executive, KernelMode, FALSE, &timeout);
    if (w != STATUS_TIMEOUT && LoadShared(v->Stop)) break;
  }
  MC_Fs().Close(h);
}

NTSTATUS StartCacheHolder(VolumeState* v, const std::u16string& path) {
  auto* ctx = static_cast<HolderContext*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(HolderContext), kHolderTag));
  if (!ctx) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(ctx, 0, sizeof *ctx);
  ctx->Volume = v;
  std::memcpy(ctx->Path, path.c_str(), std::min<size_t>(path.size(), 259) * 2);
  const NTSTATUS st = MC_StartWorker(v, MC_CacheFileHolder, ctx);
  if (!NT_SUCCESS(st)) {
    ExFreePoolWithTag(ctx, kHolderTag);
    return st;
  }
  if (!NT_SUCCESS(ctx->Status))
    MC_LogError(v->Device, __LINE__, kLogCacheHolderOpenFailed, ctx->Status);
  ExFreePoolWithTag(ctx, kHolderTag);
  return STATUS_SUCCESS;
}

}  // namespace

FsAccess& MC_Fs() { return *g_access; }
void MC_SetFsAccess(FsAccess* access) { g_access = access ? access : &g_zw_access; }

NTSTATUS SectorTransfer(PDEVICE_OBJECT device, UCHAR major, PVOID buffer, ULONG sector,
                        ULONG count) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER offset;
  offset.QuadPart = static_cast<LONGLONG>(sector) * 512;
  const ULONG length = count * 512;
  PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &offset, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = IoCallDriver(device, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  if (NT_SUCCESS(st) && iosb.Information != length) st = STATUS_IO_DEVICE_ERROR;
  return st;
}

NTSTATUS MC_HandleFreeSpace(PLIST_ENTRY head, ULONG start, ULONG end, FreeRunIndex* index) {
  if (index) {
    auto it = index->find(start);
    if (it != index->end()) {
      ULONG* end_field = it->second;
      *end_field = end;
      index->erase(it);
      if (end != 0xFFFFFFFFu) (*index)[end + 1] = end_field;
      return 1;
    }
  } else {
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
      RunPage* page = CONTAINING_RECORD(e, RunPage, Link);
      for (ULONG i = 0; i < page->Count; ++i) {
        if (page->End[i] != 0xFFFFFFFFu && page->End[i] + 1 == start) {
          page->End[i] = end;
          return 1;
        }
      }
    }
  }
  if (!RE_AppendRun(head, start, end)) {
    DbgPrint("MC_HandleFreeSpace :%d(0x%8x).\n", __LINE__, STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (index && end != 0xFFFFFFFFu) {
    RunPage* last = CONTAINING_RECORD(head->Blink, RunPage, Link);
    (*index)[end + 1] = &last->End[last->Count - 1];
  }
  return 0;
}

NTSTATUS MC_GetFileUsedSpace(VolumeState* v, PCUNICODE_STRING path, bool excluded,
                             FreeRunIndex* index) {
  FsAccess& fs = MC_Fs();
  HANDLE h = nullptr;
  NTSTATUS st = fs.Open(
      path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
      FILE_RANDOM_ACCESS | FILE_NO_INTERMEDIATE_BUFFERING | FILE_SYNCHRONOUS_IO_NONALERT, &h);
  if (!NT_SUCCESS(st)) {
    DbgPrint("MC_GetFileUsedSpace :%d(0x%8x).\n", __LINE__, st);
    return st;
  }
  auto* buf =
      static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kQueryBufferBytes, kQueryTag));
  if (!buf) {
    fs.Close(h);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  FreeRunIndex local;
  if (!excluded && !index) index = &local;
  LONGLONG vcn = 0;
  for (;;) {
    UCHAR in[8];
    vyk::le64(in, static_cast<uint64_t>(vcn));
    ULONG_PTR info = 0;
    st =
        fs.FsControl(h, FSCTL_GET_RETRIEVAL_POINTERS, in, sizeof in, buf, kQueryBufferBytes, &info);
    if (st != STATUS_SUCCESS && st != STATUS_BUFFER_OVERFLOW) break;
    const ULONG count = vyk::le32(buf);
    if (info < 16 || count > (kQueryBufferBytes - 16) / 16 || info < 16 + ULONG_PTR{count} * 16)
      break;
    LONGLONG prev = static_cast<LONGLONG>(vyk::le64(buf + 8));
    for (ULONG i = 0; i < count; ++i) {
      const LONGLONG next = static_cast<LONGLONG>(vyk::le64(buf + 16 + 16 * i));
      const LONGLONG lcn = static_cast<LONGLONG>(vyk::le64(buf + 24 + 16 * i));
      ULONG s, e;
      if (lcn != -1 && next > prev &&
          ClusterRunToSectors(v, static_cast<ULONG64>(lcn), next - prev, &s, &e)) {
        if (excluded)
          RE_AppendRun(&v->ExcludedRunList, s, e);
        else
          AddFreeRun(v, s, e, index);
      }
      prev = next;
    }
    if (st == STATUS_SUCCESS || count == 0) break;
    vcn = prev;
  }
  ExFreePoolWithTag(buf, kQueryTag);
  return fs.Close(h);
}

NTSTATUS MC_ProcessVolumeSpace(VolumeState* v) {
  FsAccess& fs = MC_Fs();
  HANDLE h = nullptr;
  NTSTATUS st =
      fs.Open(&v->LinkName, GENERIC_READ | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
              FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING, &h);
  if (!NT_SUCCESS(st)) {
    DbgPrint("MC_ProcessVolumeSpace :%d(0x%8x).\n", __LINE__, st);
    return st;
  }
  auto* buf =
      static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kQueryBufferBytes, kQueryTag));
  if (!buf) {
    fs.Close(h);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  FreeRunIndex index;
  LONGLONG lcn = 0;
  for (;;) {
    UCHAR in[8];
    vyk::le64(in, static_cast<uint64_t>(lcn));
    ULONG_PTR info = 0;
    st = fs.FsControl(h, FSCTL_GET_VOLUME_BITMAP, in, sizeof in, buf, kQueryBufferBytes, &info);
    if (st != STATUS_SUCCESS && st != STATUS_BUFFER_OVERFLOW) {
      DbgPrint("MC_ProcessVolumeSpace :%d(0x%8x).\n", __LINE__, st);
      break;
    }
    const LONGLONG first = static_cast<LONGLONG>(vyk::le64(buf));
    const LONGLONG size = static_cast<LONGLONG>(vyk::le64(buf + 8));
    ULONG bits = size < kBitmapBitsPerAnswer ? static_cast<ULONG>(size < 0 ? 0 : size)
                                             : kBitmapBitsPerAnswer;
    const ULONG have = info > 16 ? static_cast<ULONG>((info - 16) * 8) : 0;
    if (bits > have) bits = have;
    const UCHAR* map = buf + 16;
    LONGLONG run = -1;  // first free bit of the open run
    ULONG i = 0;
    while (i < bits) {
      // Whole bytes of one kind move at once.
      if ((i & 7) == 0 && i + 8 <= bits && (map[i >> 3] == 0xFF || map[i >> 3] == 0x00)) {
        const bool used = map[i >> 3] == 0xFF;
        if (used && run >= 0) {
          ULONG s, e;
          if (ClusterRunToSectors(v, first + run, i - run, &s, &e)) AddFreeRun(v, s, e, &index);
          run = -1;
        } else if (!used && run < 0) {
          run = i;
        }
        i += 8;
        continue;
      }
      const bool used = (map[i >> 3] >> (i & 7)) & 1;
      if (used && run >= 0) {
        ULONG s, e;
        if (ClusterRunToSectors(v, first + run, i - run, &s, &e)) AddFreeRun(v, s, e, &index);
        run = -1;
      } else if (!used && run < 0) {
        run = i;
      }
      ++i;
    }
    if (run >= 0) {
      ULONG s, e;
      if (ClusterRunToSectors(v, first + run, bits - run, &s, &e)) AddFreeRun(v, s, e, &index);
    }
    if (st != STATUS_BUFFER_OVERFLOW || bits == 0) {
      st = STATUS_SUCCESS;
      break;
    }
    lcn = first + bits;
  }
  ExFreePoolWithTag(buf, kQueryTag);
  fs.Close(h);
  return st;
}

NTSTATUS CheckRedirectableGeometry(const VolumeState* v) {
  const ULONG bps = v->BytesPerSector ? v->BytesPerSector : 512;
  if (bps != 512 || v->SectorsPerCluster == 0 || v->VolumeSize / 512 > 0xFFFFFFFFull) {
    DbgPrint("MC_InitProtection :%d(0x%8x).\n", __LINE__, STATUS_NOT_SUPPORTED);
    return STATUS_NOT_SUPPORTED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS MC_InitProtection(VolumeState* v) {
  RE_FreeLists(v);
  RE_InitLists(v);
  KeInitializeSpinLock(&v->ListLock);
  NTSTATUS st = CheckRedirectableGeometry(v);
  if (!NT_SUCCESS(st)) return st;

  const DriverParameters& p = g_Driver.Params;
  struct {
    std::u16string path;
    bool hiber;
  } excluded[] = {
      {DriverNtPath(p.ExcludedFile1, kShortPathMaxChars), false},
      {DriverNtPath(p.VpImagePath, kLongPathMaxChars), false},
      {DriverNtPath(p.HiberFilePath, kShortPathMaxChars), true},
  };
  for (auto& f : excluded) {
    if (f.path.size() <= 4) continue;
    UNICODE_STRING name = Counted(f.path);
    st = MC_GetFileUsedSpace(v, &name, true);
    if (!NT_SUCCESS(st)) {
      DbgPrint("MC_InitProtection :%d(0x%8x).\n", __LINE__, st);
      if (f.hiber && st == STATUS_SHARING_VIOLATION) SetRunFlags(kFlagRescanNeeded);
    }
  }

  v->CacheMode = g_Driver.RunParams.CacheMode == kCacheFile ? kCacheFile : kCacheFreeSpace;
  return MC_BackingStore(v).prepare(v);
}

NTSTATUS MC_PrepareFreeSpace(VolumeState* v) {
  v->CacheMode = kCacheFreeSpace;
  g_Driver.CacheHeaderSector = 0;
  const NTSTATUS st = MC_ProcessVolumeSpace(v);
  if (!NT_SUCCESS(st)) {
    MC_LogError(v->Device, __LINE__, kLogVolumeBitmapUnreadable, st);
    RE_FreeLists(v);
  }
  return st;
}

NTSTATUS MC_PrepareCacheFile(VolumeState* v) {
  const std::u16string cache = DriverNtPath(g_Driver.Params.CachePath, kPathMaxChars);
  UNICODE_STRING name = Counted(cache);
  NTSTATUS st =
      cache.size() > 4 ? MC_GetFileUsedSpace(v, &name, false) : STATUS_OBJECT_NAME_INVALID;
  if (NT_SUCCESS(st) && v->FreeSectors == 0) st = STATUS_END_OF_FILE;
  if (!NT_SUCCESS(st)) {
    MC_LogError(v->Device, __LINE__, kLogCacheExtentsUnreadable, st);
    RE_FreeLists(v);
    RE_InitLists(v);
    return MC_PrepareFreeSpace(v);
  }
  v->CacheMode = kCacheFile;
  RunPage* page = CONTAINING_RECORD(v->FreeRunList.Flink, RunPage, Link);
  if (page->Count) {
    // The file's first sector keeps the header of a keep-cache shutdown.
    g_Driver.CacheHeaderSector = page->Start[0];
    if (page->Start[0] == page->End[0])
      page->Consume = 1;
    else
      ++page->Start[0];
    --v->FreeSectors;
    --v->TotalRedirectSectors;
  }
  // While the volume's writes are held the holder could not open its file
  // for writing; MC_EnableProtection starts it once they flow again.
  if (PhaseOf(v) == kPhaseStarting) return STATUS_SUCCESS;
  st = StartCacheHolder(v, cache);
  if (!NT_SUCCESS(st)) RE_FreeLists(v);
  return st;
}

void MC_HoldWrites(VolumeState* v) {
  // Every write that passed before the phase change belongs to an operation
  // of the file system that has ended: none is left half on the volume.
  VykPauseVolumeFileSystems(v->Device, TRUE);
  VykSetVolumeWritesHeld(v->Device, TRUE);
  SetShared(v, v->Phase, kPhaseStarting);
  VykPauseVolumeFileSystems(v->Device, FALSE);
}

void MC_ResumeWrites(VolumeState* v, Phase phase) {
  SetShared(v, v->Phase, phase);
  VykSetVolumeWritesHeld(v->Device, FALSE);
  MC_ReleaseHeldRequests(v);
}

NTSTATUS MC_EnableProtection(VolumeState* v, ProtectionState protection_state) {
  RE_InitLists(v);
  const Phase phase = PhaseOf(v);
  // The file system writes out what it holds while writes still pass (its
  // writer cannot flush once they wait). Whatever it writes after this and
  // before the hold reaches the volume as well, in whole operations (see
  // MC_HoldWrites), so the scan below reads the volume as it is at the
  // hold, and every later write is redirected.
  if (v->LinkName.Length) {
    HANDLE h = nullptr;
    if (NT_SUCCESS(MC_Fs().Open(&v->LinkName, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SYNCHRONOUS_IO_NONALERT,
                                &h))) {
      MC_Fs().Flush(h);
      MC_Fs().Close(h);
    }
  }
  // Writes wait from here until protection is in force: a cluster the file
  // system takes meanwhile would otherwise be handed out as free.
  MC_HoldWrites(v);
  NTSTATUS st = MC_InitProtection(v);
  if (NT_SUCCESS(st)) SetShared(v, v->ProtectionState, protection_state);
  MC_ResumeWrites(v, NT_SUCCESS(st) ? kPhaseReady : phase);
  if (NT_SUCCESS(st) && v->CacheMode == kCacheFile) {
    const NTSTATUS hs = StartCacheHolder(v, DriverNtPath(g_Driver.Params.CachePath, kPathMaxChars));
    if (!NT_SUCCESS(hs)) MC_LogError(v->Device, __LINE__, kLogCacheHolderOpenFailed, hs);
  }
  return st;
}

NTSTATUS MC_RescanExcludedFiles(VolumeState* direct_volume) {
  if (!g_Driver.SystemVolumeFilter) return STATUS_INVALID_DEVICE_STATE;
  VolumeState* sys = StateOf(g_Driver.SystemVolumeFilter);
  NTSTATUS st = STATUS_SUCCESS;
  for (const auto* field : {g_Driver.Params.HiberFilePath, g_Driver.Params.BootBcdPath}) {
    std::u16string path =
        DriverNtPath(std::span<const char16_t>(field, kShortPathChars), kShortPathMaxChars);
    if (path.size() <= 4) {
      st = STATUS_OBJECT_NAME_INVALID;
      continue;
    }
    // The real volume's view, where the system does not hold the file open.
    path[4] = static_cast<char16_t>(u'A' + direct_volume->DriveLetterIndex);
    UNICODE_STRING name = Counted(path);
    st = MC_GetFileUsedSpace(sys, &name, true);
    if (NT_SUCCESS(st)) ClearRunFlags(kFlagRescanNeeded);
  }
  return st;
}

// ---- Geometry ----

NTSTATUS ParseBootSectorBytes(const UCHAR* b, ULONG length, BootGeometry* out) {
  if (length < 512) return STATUS_UNRECOGNIZED_VOLUME;
  BootGeometry g;
  g.BytesPerSector = vyk::le16(b + 11);
  ULONG spc = b[13];
  if (std::memcmp(b + 3, "NTFS", 4) == 0) {
    // Clusters above 64 KB are written as a negative power of two in bytes.
    if (spc > 0x80 && g.BytesPerSector) spc = (1u << (256 - spc)) / g.BytesPerSector;
    g.FileSystem = 7;
    g.SectorsPerCluster = spc;
    g.FirstDataSector = 0;
    g.VolumeSize = ULONG64{g.BytesPerSector} * vyk::le64(b + 40);
  } else if (std::memcmp(b + 82, "FAT32", 5) == 0) {
    g.FileSystem = 11;
    g.SectorsPerCluster = spc;
    g.FirstDataSector = ULONG{b[16]} * vyk::le32(b + 36) + vyk::le16(b + 14);
    g.VolumeSize = ULONG64{g.BytesPerSector} * (ULONG64{vyk::le32(b + 32)} + vyk::le16(b + 19));
  } else {
    return STATUS_UNRECOGNIZED_VOLUME;
  }
  *out = g;
  return STATUS_SUCCESS;
}

NTSTATUS FirstDataSectorByType(UCHAR type, const UCHAR* b, ULONG bps, ULONG* out) {
  switch (type) {
    case 4:
    case 6:
      if (!bps) return STATUS_UNSUCCESSFUL;
      *out = ULONG{b[16]} * vyk::le16(b + 22) + (ULONG{vyk::le16(b + 17)} * 32 + bps - 1) / bps +
             vyk::le16(b + 14);
      return STATUS_SUCCESS;
    case 11:
    case 12:
      *out = ULONG{b[16]} * vyk::le32(b + 36) + vyk::le16(b + 14);
      return STATUS_SUCCESS;
    case 7:
      *out = 0;
      return STATUS_SUCCESS;
    default:
      if (std::memcmp(b + 3, "NTFS", 4) == 0) {
        *out = 0;
        return STATUS_SUCCESS;
      }
      return STATUS_UNSUCCESSFUL;
  }
}

ULONG MC_GetSectorSize(PDEVICE_OBJECT lower) {
  DISK_GEOMETRY geometry{};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_DISK_GET_DRIVE_GEOMETRY, lower, nullptr, 0,
                                           &geometry, sizeof geometry, FALSE, &event, &iosb);
  if (!irp) return 0;
  NTSTATUS st = IoCallDriver(lower, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  return NT_SUCCESS(st) ? geometry.BytesPerSector : 0;
}

NTSTATUS MC_ParseBootSector(VolumeState* v) {
  ULONG bps = MC_GetSectorSize(v->LowerDevice);
  if (bps == 0) bps = 512;
  if (bps > 4096 || bps % 512) return STATUS_NOT_SUPPORTED;
  UCHAR sector[4096];
  NTSTATUS st = SectorTransfer(v->LowerDevice, IRP_MJ_READ, sector, 0, bps / 512);
  if (!NT_SUCCESS(st)) return st;
  BootGeometry g;
  st = ParseBootSectorBytes(sector, bps, &g);
  if (!NT_SUCCESS(st)) return st;
  v->PartitionType = g.FileSystem;
  v->BytesPerSector = g.BytesPerSector;
  v->SectorsPerCluster = g.SectorsPerCluster;
  v->FirstDataSector = g.FirstDataSector;
  v->VolumeSize = g.VolumeSize;
  return STATUS_SUCCESS;
}

NTSTATUS MC_QueryVolumeGeometry(VolumeState* v) {
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &v->LinkName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  NTSTATUS st = ZwCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, nullptr, 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                             FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(st)) return st;
  FILE_FS_SIZE_INFORMATION size{};
  st = ZwQueryVolumeInformationFile(h, &iosb, &size, sizeof size, FileFsSizeInformation);
  if (NT_SUCCESS(st) && size.SectorsPerAllocationUnit == 0) st = STATUS_UNSUCCESSFUL;
  PARTITION_INFORMATION part{};
  if (NT_SUCCESS(st)) {
    if (size.BytesPerSector != 512)
      DbgPrint("%s (%d): SPCE %08x\n", __func__, __LINE__, size.BytesPerSector);
    st = ZwDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, IOCTL_DISK_GET_PARTITION_INFO,
                               nullptr, 0, &part, sizeof part);
  }
  UCHAR sector[512];
  if (NT_SUCCESS(st)) {
    LARGE_INTEGER at{};
    st = ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, sector, sizeof sector, &at, nullptr);
  }
  ZwClose(h);
  if (!NT_SUCCESS(st)) {
    DbgPrint("%s (%d): SPCE %08x\n", __func__, __LINE__, st);
    return st;
  }
  const ULONG bps = size.BytesPerSector ? size.BytesPerSector : 512;
  ULONG first = 0;
  st = FirstDataSectorByType(part.PartitionType, sector, bps, &first);
  if (!NT_SUCCESS(st)) {
    DbgPrint("%s (%d): SPCE %08x %08x\n", __func__, __LINE__, st, part.PartitionType);
    return st;
  }
  v->SectorsPerCluster = size.SectorsPerAllocationUnit;
  v->BytesPerSector = bps;
  v->VolumeSize = static_cast<ULONG64>(part.PartitionLength.QuadPart);
  v->PartitionStartSector = static_cast<ULONG>(part.StartingOffset.QuadPart / bps);
  v->FirstDataSector = first;
  return STATUS_SUCCESS;
}

}  // namespace vyksystem

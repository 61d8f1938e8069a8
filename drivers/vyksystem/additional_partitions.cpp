// Additional partitions: start, stop and release of their protection, and
// the copy-on-write store file.
#include "drivers/vyksystem/additional_partitions.h"

#include <cstring>

#include "drivers/vyksystem/direct_volume.h"
#include "drivers/vyksystem/filter.h"
#include "drivers/vyksystem/freespace.h"

namespace vyksystem {

namespace {

constexpr ULONG kStoreTag = POOL_TAG("VySt");
constexpr ULONG kCopiedBit = 0x80000000u;
constexpr ULONG kEntrySectorMask = 0x3FFFFFFFu;
constexpr ULONG kIndexZeroChunk = 128 * 1024;
constexpr KPRIORITY kStorePriority = 16;

struct StoreContext {
  VolumeState* Volume;
  NTSTATUS Status;
  WCHAR Path[kMountPathChars];
};

ULONG SectorsPerBlock(const VolumeState* v) { return kStoreBlockBytes / v->BytesPerSector; }
ULONG IndexSectors(const VolumeState* v) { return v->StoreIndexSize / v->BytesPerSector; }

NTSTATUS StoreTransfer(VolumeState* v, bool write, void* buffer, ULONG length, ULONG64 offset) {
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  NTSTATUS st = write ? ZwWriteFile(v->FileHandle, nullptr, nullptr, nullptr, &iosb, buffer, length,
                                    &at, nullptr)
                      : ZwReadFile(v->FileHandle, nullptr, nullptr, nullptr, &iosb, buffer, length,
                                   &at, nullptr);
  if (NT_SUCCESS(st) && iosb.Information != length)
    st = write ? STATUS_DISK_FULL : STATUS_END_OF_FILE;
  if (!NT_SUCCESS(st)) DbgPrint("%s (%d): EPSP %08x\n", "StoreTransfer", write ? 2 : 1, st);
  return st;
}

// Sectors of the partition itself, below this filter.
NTSTATUS VolumeTransfer(VolumeState* v, UCHAR major, void* buffer, ULONG sector, ULONG count) {
  IO_STATUS_BLOCK iosb{};
  NTSTATUS st = MC_AccessRequest(v->LowerDevice, major, buffer, sector, count, &iosb);
  if (NT_SUCCESS(st) && iosb.Information != static_cast<ULONG_PTR>(count) * v->BytesPerSector)
    st = STATUS_END_OF_FILE;
  return st;
}

// The index sector holding block's entry, read into sector_buffer (file
// index) or looked up in memory; *entry gets the entry.
NTSTATUS ReadEntry(VolumeState* v, ULONG block, ULONG* entry, UCHAR* sector_buffer) {
  const ULONG per_sector = v->BytesPerSector / 4;
  const ULONG index_sector = block / per_sector;
  if (index_sector >= IndexSectors(v)) return STATUS_INSUFFICIENT_RESOURCES;
  if (v->StoreIndex) {
    *entry = static_cast<ULONG*>(v->StoreIndex)[block];
    return STATUS_SUCCESS;
  }
  NTSTATUS st = StoreTransfer(v, false, sector_buffer, v->BytesPerSector,
                              static_cast<ULONG64>(index_sector) * v->BytesPerSector);
  if (NT_SUCCESS(st)) std::memcpy(entry, sector_buffer + (block % per_sector) * 4, 4);
  return st;
}

NTSTATUS WriteEntry(VolumeState* v, ULONG block, ULONG entry, UCHAR* sector_buffer) {
  const ULONG per_sector = v->BytesPerSector / 4;
  const ULONG index_sector = block / per_sector;
  if (v->StoreIndex) {
    // The file's index follows the memory one, so the store describes
    // itself to anyone who reads it.
    auto* index = static_cast<ULONG*>(v->StoreIndex);
    index[block] = entry;
    std::memcpy(sector_buffer, index + index_sector * per_sector, v->BytesPerSector);
    NTSTATUS st = StoreTransfer(v, true, sector_buffer, v->BytesPerSector,
                                static_cast<ULONG64>(index_sector) * v->BytesPerSector);
    if (!NT_SUCCESS(st)) index[block] = 0;
    return st;
  }
  NTSTATUS st = StoreTransfer(v, false, sector_buffer, v->BytesPerSector,
                              static_cast<ULONG64>(index_sector) * v->BytesPerSector);
  if (!NT_SUCCESS(st)) return st;
  std::memcpy(sector_buffer + (block % per_sector) * 4, &entry, 4);
  return StoreTransfer(v, true, sector_buffer, v->BytesPerSector,
                       static_cast<ULONG64>(index_sector) * v->BytesPerSector);
}

struct Run {
  ULONG Entry;
  ULONG Length;  // sectors
  ULONG Target;  // store sector when copied, else the partition's sector
};

// One run of the request from sector *s with *left sectors to go, inside
// one block; advances *s and *left.
NTSTATUS EPSP_MapRun(VolumeState* v, ULONG* s, ULONG* left, Run* run, UCHAR* sector_buffer) {
  const ULONG per_block = SectorsPerBlock(v);
  const ULONG block = *s / per_block;
  const ULONG p = *s % per_block;
  NTSTATUS st = ReadEntry(v, block, &run->Entry, sector_buffer);
  if (!NT_SUCCESS(st)) return st;
  run->Length = p + *left <= per_block ? *left : per_block - p;
  if (run->Entry & kCopiedBit) {
    run->Target = (run->Entry & kEntrySectorMask) + p;
    if (run->Target > IndexSectors(v) + per_block * v->StoreBlocksUsed)
      return STATUS_INSUFFICIENT_RESOURCES;
  } else {
    run->Target = *s;
  }
  *s += run->Length;
  *left -= run->Length;
  return STATUS_SUCCESS;
}

// Checks a read or write of the partition: whole sectors inside it.
NTSTATUS CheckTransfer(const VolumeState* v, PIRP irp, ULONG* first, ULONG* count, UCHAR** user) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = stack->Parameters.Read.Length;
  const LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
  const ULONG bps = v->BytesPerSector;
  if (offset < 0 || offset % bps || length % bps ||
      static_cast<ULONG64>(offset) + length > v->GeometrySize)
    return STATUS_INVALID_PARAMETER;
  *user =
      irp->MdlAddress
          ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
          : nullptr;
  if (length && !*user) return STATUS_INSUFFICIENT_RESOURCES;
  *first = static_cast<ULONG>(offset / bps);
  *count = length / bps;
  return STATUS_SUCCESS;
}

void EPSP_CloseStore(VolumeState* v);

NTSTATUS EPSP_OpenStore(VolumeState* v, const WCHAR* path) {
  PARTITION_INFORMATION part{};
  NTSTATUS st = MC_SendDeviceIoControlByObject(v->LowerDevice, IOCTL_DISK_GET_PARTITION_INFO,
                                               nullptr, 0, &part, sizeof part);
  DISK_GEOMETRY geometry{};
  if (NT_SUCCESS(st))
    st = MC_SendDeviceIoControlByObject(v->LowerDevice, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0,
                                        &geometry, sizeof geometry);
  // Transfers below count 512-byte sectors.
  if (NT_SUCCESS(st) && geometry.BytesPerSector != kSectorSize) st = STATUS_NOT_SUPPORTED;
  if (NT_SUCCESS(st) &&
      static_cast<ULONG64>(part.PartitionLength.QuadPart) / kSectorSize > kEntrySectorMask)
    st = STATUS_NOT_SUPPORTED;
  if (!NT_SUCCESS(st)) {
    DbgPrint("%s (%d): EPSP %08x\n", "EPSP_OpenStore", 1, st);
    return st;
  }
  v->TracksPerCylinder = geometry.TracksPerCylinder;
  v->SectorsPerTrack = geometry.SectorsPerTrack;
  v->BytesPerSector = geometry.BytesPerSector;
  v->Cylinders = static_cast<ULONG64>(geometry.Cylinders.QuadPart);
  v->GeometrySize = static_cast<ULONG64>(part.PartitionLength.QuadPart);

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  st = ZwCreateFile(&h, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr,
                    FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN_IF,
                    FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                        FILE_NO_INTERMEDIATE_BUFFERING | FILE_RANDOM_ACCESS,
                    nullptr, 0);
  if (!NT_SUCCESS(st)) {
    DbgPrint("%s (%d): EPSP %08x\n", "EPSP_OpenStore", 2, st);
    return st;
  }
  v->FileHandle = h;
  v->StoreIndexSize = EPSP_IndexBytes(v->GeometrySize, v->BytesPerSector);
  v->StoreIndex = ExAllocatePoolWithTag(NonPagedPool, v->StoreIndexSize, kStoreTag);
  if (v->StoreIndex) std::memset(v->StoreIndex, 0, v->StoreIndexSize);
  {
    // The file's index starts empty whichever copy is read: an earlier
    // session's entries must not describe this one's blocks.
    auto* zeros =
        static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kIndexZeroChunk, kStoreTag));
    st = zeros ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (zeros) std::memset(zeros, 0, kIndexZeroChunk);
    for (ULONG done = 0; NT_SUCCESS(st) && done < v->StoreIndexSize; done += kIndexZeroChunk) {
      const ULONG n =
          v->StoreIndexSize - done < kIndexZeroChunk ? v->StoreIndexSize - done : kIndexZeroChunk;
      st = StoreTransfer(v, true, zeros, n, done);
    }
    if (zeros) ExFreePoolWithTag(zeros, kStoreTag);
    if (!NT_SUCCESS(st)) {
      DbgPrint("%s (%d): EPSP %08x %08x %I64d %d\n", "EPSP_OpenStore", 3, st, v->StoreIndexSize,
               static_cast<LONGLONG>(v->GeometrySize), static_cast<int>(v->BytesPerSector));
      EPSP_CloseStore(v);
      return st;
    }
  }
  SetShared(v, v->Phase, kPhaseReady);
  v->StoreBlocksUsed = 0;
  v->CacheMode = kCacheStoreFile;
  return STATUS_SUCCESS;
}

void EPSP_CloseStore(VolumeState* v) {
  if (v->FileHandle) ZwClose(v->FileHandle);
  v->FileHandle = nullptr;
  if (v->StoreIndex) ExFreePoolWithTag(v->StoreIndex, kStoreTag);
  v->StoreIndex = nullptr;
}

void EPSP_HandleRequest(PDEVICE_OBJECT, VolumeState* v, PIRP irp) {
  NTSTATUS st;
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_READ:
      EPSP_Read(v, irp);
      return;
    case IRP_MJ_WRITE:
      EPSP_Write(v, irp);
      return;
    default:
      st = STATUS_INVALID_DEVICE_REQUEST;
      MC_CompleteRequest(irp, st, 0);
      return;
  }
}

void EPSP_WorkerThread(PVOID context) {
  auto* ctx = static_cast<StoreContext*>(context);
  VolumeState* v = ctx->Volume;
  KeSetPriorityThread(KeGetCurrentThread(), kStorePriority);
  ctx->Status = EPSP_OpenStore(v, ctx->Path);
  const bool opened = NT_SUCCESS(ctx->Status);
  if (opened) SetShared(v, v->ProtectionState, kProtectedOnRequest);
  KeSetEvent(&v->ReadyEvent, IO_NO_INCREMENT, FALSE);  // ctx is the caller's from here on
  if (!opened) return;
  MC_WorkerLoop(v, EPSP_HandleRequest);
  EPSP_CloseStore(v);
}

NTSTATUS EPSP_StartThread(VolumeState* v, const EpspRecord& record) {
  auto* ctx = static_cast<StoreContext*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(StoreContext), kStoreTag));
  if (!ctx) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(ctx, 0, sizeof *ctx);
  ctx->Volume = v;
  std::memcpy(ctx->Path, record.StorePath, sizeof ctx->Path - sizeof(WCHAR));
  NTSTATUS st = MC_StartWorker(v, EPSP_WorkerThread, ctx);
  if (NT_SUCCESS(st)) st = ctx->Status;
  ExFreePoolWithTag(ctx, kStoreTag);
  if (!NT_SUCCESS(st)) MC_StopWorker(v);
  return st;
}

// "\??\X:" into the volume's link-name buffer.
void SetDosName(VolumeState* v, ULONG letter_index) {
  if (!v->LinkName.Buffer) return;
  WCHAR dos[8];
  RtlStringCbPrintfW(dos, sizeof dos, u"\\??\\%c:", static_cast<int>(u'A' + letter_index));
  v->LinkName.Length = 0;
  RtlAppendUnicodeToString(&v->LinkName, dos);
}

bool BadLetter(const EpspRecord* record) {
  return record->SkipLetterCheck == 0 && record->LetterIndex > 25;
}

}  // namespace

ULONG EPSP_IndexBytes(ULONG64 length, ULONG bytes_per_sector) {
  ULONG64 n = 4 * (length / kStoreBlockBytes);
  if (length % 8192) n += 4;
  return static_cast<ULONG>(bytes_per_sector * (n / bytes_per_sector + 1));
}

PDEVICE_OBJECT EPSP_FindVolume(ULONG letter_index, NTSTATUS* status) {
  *status = STATUS_NO_SUCH_DEVICE;
  if (letter_index > 25 || !g_Driver.DriverObject) return nullptr;
  WCHAR dos[8];
  RtlStringCbPrintfW(dos, sizeof dos, u"\\??\\%c:", static_cast<int>(u'A' + letter_index));
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, dos);
  WCHAR target_buffer[kNameBufferBytes / sizeof(WCHAR)];
  UNICODE_STRING target{0, kNameBufferBytes, target_buffer};
  NTSTATUS st = MC_QueryLinkTarget(&link, &target);
  if (NT_SUCCESS(st)) {
    // Only other volumes: the system volume is protected through its own
    // requests.
    for (PDEVICE_OBJECT d = g_Driver.DriverObject->DeviceObject; d; d = d->NextDevice) {
      VolumeState* s = StateOf(d);
      if (MC_IsControlDevice(d) || MC_IsQueuedDevice(d) || s->Kind != kKindOtherVolume) continue;
      if (s->DeviceName.Length && RtlEqualUnicodeString(&s->DeviceName, &target, TRUE)) {
        *status = STATUS_SUCCESS;
        return d;
      }
    }
  }
  DbgPrint("%s (%d): EPSP %08x %c %wZ\n", "EPSP_FindVolume", 1, STATUS_NO_SUCH_DEVICE,
           static_cast<int>('A' + letter_index), &link);
  return nullptr;
}

NTSTATUS EPSP_Start(EpspRecord* record) {
  if (BadLetter(record)) {
    record->Status = 1;
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS st;
  PDEVICE_OBJECT device = EPSP_FindVolume(record->LetterIndex, &st);
  record->Status = static_cast<ULONG>(st);
  if (!device) return st;
  VolumeState* v = StateOf(device);
  if (ProtectionOf(v) != kNotProtected) return STATUS_SUCCESS;
  if (!v->LowerDevice) {
    record->Status = static_cast<ULONG>(STATUS_NO_SUCH_DEVICE);
    return STATUS_NO_SUCH_DEVICE;
  }
  v->DriveLetterIndex = record->LetterIndex;
  SetDosName(v, record->LetterIndex);
  SetShared(v, v->RefuseNewRequests, UCHAR{0});
  SetShared(v, v->Stop, UCHAR{0});

  WCHAR path[kMountPathChars] = {};
  std::memcpy(path, record->StorePath, sizeof path - sizeof(WCHAR));
  const bool store_mode = path[0] != 0;
  // Flushed while writes still pass: the volume's file system cannot write
  // out anything once they are held.
  st = MC_FlushVolume(v);
  if (!NT_SUCCESS(st)) DbgPrint("%s (%d): EPSP %08x\n", "EPSP_Start", 1, st);

  if (store_mode) {
    // Writes are held while the store opens, then queued to its worker.
    MC_HoldWrites(v);
    UNICODE_STRING store;
    RtlInitUnicodeString(&store, path);
    st = MC_CreateStoreFile(&store);
    if (NT_SUCCESS(st)) st = MC_QueryVolumeGeometry(v);
    if (NT_SUCCESS(st)) st = EPSP_StartThread(v, *record);
    if (!NT_SUCCESS(st)) v->CacheMode = kCacheFreeSpace;
    MC_ResumeWrites(v, NT_SUCCESS(st) ? PhaseOf(v) : kPhaseNotReady);
    DbgPrint("EPSP FC:%08x\n", v->CacheMode);
    record->Status = static_cast<ULONG>(st);
    return st;
  }

  st = MC_QueryVolumeGeometry(v);
  if (NT_SUCCESS(st)) st = CheckRedirectableGeometry(v);
  if (!NT_SUCCESS(st)) {
    record->Status = static_cast<ULONG>(st);
    return st;
  }
  RE_InitLists(v);
  // No cluster the file system takes during the bitmap scan may be handed
  // out as free: writes wait until protection is in force.
  MC_HoldWrites(v);
  st = MC_ProcessVolumeSpace(v);
  if (NT_SUCCESS(st)) {
    v->CacheMode = kCacheFreeSpace;
    SetShared(v, v->ProtectionState, kProtectedOnRequest);
  } else {
    RE_FreeLists(v);
  }
  MC_ResumeWrites(v, NT_SUCCESS(st) ? kPhaseReady : kPhaseNotReady);
  DbgPrint("EPSP DC:%08x\n", v->CacheMode);
  record->Status = static_cast<ULONG>(st);
  return st;
}

NTSTATUS EPSP_Release(VolumeState* v) {
  // New requests reach the real volume from here on.
  SetShared(v, v->ProtectionState, kNotProtected);
  SetShared(v, v->RefuseNewRequests, UCHAR{1});
  if (v->WorkerThread) {
    MC_StopWorker(v);  // drains what was queued before it ends
    MC_FailQueuedRequests(v);
  }
  EPSP_CloseStore(v);
  // Sub-requests in flight hold their translated sectors, not the lists:
  // detaching the pages under the lock is enough to free them safely.
  VolumeState detached;
  std::memset(&detached, 0, sizeof detached);
  InitializeListHead(&detached.FreeRunList);
  InitializeListHead(&detached.ExcludedRunList);
  InitializeListHead(&detached.MapList);
  if (v->MapList.Flink) {
    KIRQL irql;
    KeAcquireSpinLock(&v->ListLock, &irql);
    for (auto [from, to] : {std::pair{&v->FreeRunList, &detached.FreeRunList},
                            std::pair{&v->ExcludedRunList, &detached.ExcludedRunList},
                            std::pair{&v->MapList, &detached.MapList}}) {
      while (from->Flink && !IsListEmpty(from)) InsertTailList(to, RemoveHeadList(from));
    }
    v->FreeSectors = 0;
    v->TotalRedirectSectors = 0;
    v->MapMemoryBytes = 0;
    KeReleaseSpinLock(&v->ListLock, irql);
  }
  RE_FreeLists(&detached);
  v->FreeSectors = 0;
  v->TotalRedirectSectors = 0;
  v->MapMemoryBytes = 0;
  v->StoreIndexSize = 0;
  v->StoreBlocksUsed = 0;
  v->CacheMode = kCacheFreeSpace;
  SetShared(v, v->Phase, kPhaseNotReady);
  SetShared(v, v->RefuseNewRequests, UCHAR{0});
  SetShared(v, v->Stop, UCHAR{0});
  return STATUS_SUCCESS;
}

NTSTATUS EPSP_Stop(EpspRecord* record) {
  if (BadLetter(record)) {
    record->Status = 1;
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS st;
  PDEVICE_OBJECT device = EPSP_FindVolume(record->LetterIndex, &st);
  record->Status = static_cast<ULONG>(st);
  if (!device) return st;
  VolumeState* v = StateOf(device);
  if (!v->LinkName.Length) SetDosName(v, record->LetterIndex);
  HANDLE h = nullptr;
  PFILE_OBJECT file = nullptr;
  st = MC_OpenFileObject(&v->LinkName, &h, &file);
  if (!NT_SUCCESS(st)) {
    MC_CreateLink(v);
    st = MC_OpenFileObject(&v->LinkName, &h, &file);
  }
  if (NT_SUCCESS(st)) {
    NTSTATUS lock = STATUS_UNSUCCESSFUL;
    for (int attempt = 0; attempt < 6 && !NT_SUCCESS(lock); ++attempt)
      lock = MC_FileSystemCall(file, FSCTL_LOCK_VOLUME);
    if (!NT_SUCCESS(lock)) DbgPrint("%s (%d): EPSP %08x\n", "EPSP_Stop", 1, lock);
    // The dismount makes the file system read the volume anew; protection
    // ends before the unlock lets anyone in again.
    NTSTATUS dismount = MC_FileSystemCall(file, FSCTL_DISMOUNT_VOLUME);
    if (!NT_SUCCESS(dismount)) DbgPrint("%s (%d): EPSP %08x\n", "EPSP_Stop", 2, dismount);
    EPSP_Release(v);
    if (NT_SUCCESS(lock)) MC_FileSystemCall(file, FSCTL_UNLOCK_VOLUME);
    ObDereferenceObject(file);
    ZwClose(h);
  } else {
    EPSP_Release(v);
  }
  record->Status = 0;
  return STATUS_SUCCESS;
}

NTSTATUS EPSP_Read(VolumeState* v, PIRP irp) {
  ULONG s = 0, left = 0;
  UCHAR* user = nullptr;
  NTSTATUS st = CheckTransfer(v, irp, &s, &left, &user);
  if (!NT_SUCCESS(st)) return MC_CompleteRequest(irp, st, 0);
  const ULONG bps = v->BytesPerSector;
  const ULONG length = left * bps;
  auto* data = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, length + bps, kStoreTag));
  if (!data) return MC_CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  UCHAR* sector_buffer = data + length;
  ULONG done = 0;
  while (NT_SUCCESS(st) && left) {
    Run run{};
    st = EPSP_MapRun(v, &s, &left, &run, sector_buffer);
    if (!NT_SUCCESS(st)) break;
    if (run.Entry & kCopiedBit)
      st = StoreTransfer(v, false, data + done, run.Length * bps,
                         static_cast<ULONG64>(run.Target) * bps);
    else
      st = VolumeTransfer(v, IRP_MJ_READ, data + done, run.Target, run.Length);
    done += run.Length * bps;
  }
  if (NT_SUCCESS(st))
    std::memcpy(user, data, length);
  else
    DbgPrint("%s (%d): EPSP %08x\n", "EPSP_Read", 1, st);
  ExFreePoolWithTag(data, kStoreTag);
  return MC_CompleteRequest(irp, st, NT_SUCCESS(st) ? length : 0);
}

NTSTATUS EPSP_Write(VolumeState* v, PIRP irp) {
  ULONG s = 0, left = 0;
  UCHAR* user = nullptr;
  NTSTATUS st = CheckTransfer(v, irp, &s, &left, &user);
  if (!NT_SUCCESS(st)) return MC_CompleteRequest(irp, st, 0);
  const ULONG bps = v->BytesPerSector;
  const ULONG per_block = SectorsPerBlock(v);
  const ULONG length = left * bps;
  auto* data = static_cast<UCHAR*>(
      ExAllocatePoolWithTag(NonPagedPool, length + kStoreBlockBytes + bps, kStoreTag));
  if (!data) return MC_CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  std::memcpy(data, user, length);
  UCHAR* block_buffer = data + length;
  UCHAR* sector_buffer = block_buffer + kStoreBlockBytes;
  const ULONG partition_sectors = static_cast<ULONG>(v->GeometrySize / bps);
  ULONG done = 0;
  while (NT_SUCCESS(st) && left) {
    const ULONG first = s;
    Run run{};
    st = EPSP_MapRun(v, &s, &left, &run, sector_buffer);
    if (!NT_SUCCESS(st)) break;
    if (run.Entry & kCopiedBit) {
      st = StoreTransfer(v, true, data + done, run.Length * bps,
                         static_cast<ULONG64>(run.Target) * bps);
    } else {
      const ULONG block = first / per_block;
      const ULONG p = first % per_block;
      if (p != 0 || run.Length != per_block) {
        // The block's other sectors come from the partition; a last block
        // that the partition ends inside is read up to its end only.
        const ULONG start = block * per_block;
        const ULONG have =
            partition_sectors - start < per_block ? partition_sectors - start : per_block;
        std::memset(block_buffer, 0, kStoreBlockBytes);
        st = VolumeTransfer(v, IRP_MJ_READ, block_buffer, start, have);
      }
      if (NT_SUCCESS(st)) {
        std::memcpy(block_buffer + p * bps, data + done, run.Length * bps);
        const ULONG copy_sector = IndexSectors(v) + per_block * v->StoreBlocksUsed;
        st = StoreTransfer(v, true, block_buffer, kStoreBlockBytes,
                           static_cast<ULONG64>(copy_sector) * bps);
        if (NT_SUCCESS(st)) st = WriteEntry(v, block, copy_sector | kCopiedBit, sector_buffer);
        if (NT_SUCCESS(st)) ++v->StoreBlocksUsed;
      }
    }
    done += run.Length * bps;
  }
  if (!NT_SUCCESS(st)) DbgPrint("%s (%d): EPSP %08x\n", "EPSP_Write", 1, st);
  ExFreePoolWithTag(data, kStoreTag);
  return MC_CompleteRequest(irp, st, NT_SUCCESS(st) ? length : 0);
}

}  // namespace vyksystem

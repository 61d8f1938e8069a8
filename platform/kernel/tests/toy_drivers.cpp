#include "platform/kernel/tests/toy_drivers.h"

#include <cstring>

#include "platform/kernel/runtime.h"

namespace vyk::kernel::test {

// ---- RAM disk ----

namespace {

struct RamExtension {
  KSPIN_LOCK lock;
  LIST_ENTRY held;  // requests waiting for kRamRelease; guarded by lock
};

RamExtension* ram_ext(PDEVICE_OBJECT d) { return static_cast<RamExtension*>(d->DeviceExtension); }

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS RamCreateClose(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 0); }

NTSTATUS RamTransfer(PIRP irp) {
  RamDisk& disk = ram_disk();
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const int64_t offset = s->Parameters.Read.ByteOffset.QuadPart;
  const ULONG length = s->Parameters.Read.Length;
  NTSTATUS status = STATUS_SUCCESS;
  if (offset < 0 || static_cast<size_t>(offset) + length > disk.data.size()) {
    status = STATUS_INVALID_PARAMETER;
  } else if (disk.config.fail_from >= 0 && offset < disk.config.fail_to &&
             offset + static_cast<int64_t>(length) > disk.config.fail_from) {
    status = STATUS_DEVICE_DATA_ERROR;
  } else if (length) {
    auto* va =
        static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    if (s->MajorFunction == IRP_MJ_READ)
      std::memcpy(va, disk.data.data() + offset, length);
    else
      std::memcpy(disk.data.data() + offset, va, length);
  }
  {
    std::lock_guard<std::mutex> lock(disk.mu);
    disk.completion_order.push_back(offset);
  }
  return complete(irp, status, NT_SUCCESS(status) ? length : 0);
}

NTSTATUS RamReadWrite(PDEVICE_OBJECT, PIRP irp) {
  if (!ram_disk().config.complete_on_pool) return RamTransfer(irp);
  IoMarkIrpPending(irp);
  Runtime::current().completion_pool().post([irp] { RamTransfer(irp); });
  return STATUS_PENDING;
}

void RamCancel(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  RamExtension* ext = ram_ext(device);
  KIRQL irql;
  KeAcquireSpinLock(&ext->lock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&ext->lock, irql);
  complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS RamDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  RamExtension* ext = ram_ext(device);
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case kRamHold: {
      KIRQL irql;
      KeAcquireSpinLock(&ext->lock, &irql);
      IoSetCancelRoutine(irp, RamCancel);
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        KeReleaseSpinLock(&ext->lock, irql);
        return complete(irp, STATUS_CANCELLED, 0);
      }
      IoMarkIrpPending(irp);
      InsertTailList(&ext->held, &irp->Tail.Overlay.ListEntry);
      KeReleaseSpinLock(&ext->lock, irql);
      return STATUS_PENDING;
    }
    case kRamRelease: {
      LIST_ENTRY ready;
      InitializeListHead(&ready);
      KIRQL irql;
      KeAcquireSpinLock(&ext->lock, &irql);
      while (!IsListEmpty(&ext->held)) {
        PLIST_ENTRY e = RemoveHeadList(&ext->held);
        PIRP held = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(held, nullptr))
          InsertTailList(&ready, e);
        else
          InitializeListHead(e);  // its cancel routine runs and unlinks nothing
      }
      KeReleaseSpinLock(&ext->lock, irql);
      while (!IsListEmpty(&ready))
        complete(CONTAINING_RECORD(RemoveHeadList(&ready), IRP, Tail.Overlay.ListEntry),
                 STATUS_SUCCESS, 0);
      return complete(irp, STATUS_SUCCESS, 0);
    }
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

void RamUnload(PDRIVER_OBJECT driver) {
  while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
  ram_disk().device = nullptr;
}

}  // namespace

RamDisk& ram_disk() {
  static RamDisk disk;
  return disk;
}

NTSTATUS RamDiskEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  RamDisk& disk = ram_disk();
  disk.data.assign(disk.config.size, 0);
  disk.completion_order.clear();
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\RamDisk0");
  PDEVICE_OBJECT device;
  NTSTATUS st =
      IoCreateDevice(driver, sizeof(RamExtension), &name, FILE_DEVICE_DISK, 0, FALSE, &device);
  if (!NT_SUCCESS(st)) return st;
  RamExtension* ext = ram_ext(device);
  KeInitializeSpinLock(&ext->lock);
  InitializeListHead(&ext->held);
  device->Flags |= DO_DIRECT_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  driver->MajorFunction[IRP_MJ_CREATE] = RamCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = RamCreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = RamCreateClose;
  driver->MajorFunction[IRP_MJ_READ] = RamReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = RamReadWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = RamDeviceControl;
  driver->DriverUnload = RamUnload;
  disk.device = device;
  return STATUS_SUCCESS;
}

// ---- Splitting filter ----

namespace {

struct FilterExtension {
  PDEVICE_OBJECT lower;
};

// One split request: completes the parent when the last piece is back.
struct SplitContext {
  PIRP parent;
  volatile LONG pending;
  volatile LONG status;
};

FilterExtension* filter_ext(PDEVICE_OBJECT d) {
  return static_cast<FilterExtension*>(d->DeviceExtension);
}

void FinishSplit(SplitContext* ctx) {
  PIRP parent = ctx->parent;
  parent->IoStatus.Status = ctx->status;
  if (!NT_SUCCESS(ctx->status)) parent->IoStatus.Information = 0;
  ExFreePoolWithTag(ctx, kFilterTag);
  IoCompleteRequest(parent, IO_NO_INCREMENT);
}

NTSTATUS PieceComplete(PDEVICE_OBJECT, PIRP piece, PVOID context) {
  auto* ctx = static_cast<SplitContext*>(context);
  // Any failed piece fails the whole request, whichever piece ends last.
  if (!NT_SUCCESS(piece->IoStatus.Status))
    InterlockedCompareExchange(&ctx->status, piece->IoStatus.Status, STATUS_SUCCESS);
  IoFreeMdl(piece->MdlAddress);
  piece->MdlAddress = nullptr;
  IoFreeIrp(piece);
  if (InterlockedDecrement(&ctx->pending) == 0) FinishSplit(ctx);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS FilterReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_OBJECT lower = filter_ext(device)->lower;
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = s->Parameters.Read.Length;
  const int64_t offset = s->Parameters.Read.ByteOffset.QuadPart;
  const ULONG chunk = filter_chunk();
  auto* ctx = static_cast<SplitContext*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(SplitContext), kFilterTag));
  if (!ctx) return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  ctx->parent = irp;
  ctx->pending = 1;
  ctx->status = STATUS_SUCCESS;
  auto* va = static_cast<char*>(MmGetMdlVirtualAddress(irp->MdlAddress));
  std::vector<PIRP> pieces;
  NTSTATUS failure = STATUS_SUCCESS;
  for (ULONG done = 0; done < length && NT_SUCCESS(failure); done += chunk) {
    const ULONG n = length - done < chunk ? length - done : chunk;
    PIRP piece = IoAllocateIrp(lower->StackSize, FALSE);
    PMDL mdl = piece ? IoAllocateMdl(va + done, n, FALSE, FALSE, piece) : nullptr;
    if (!mdl) {
      if (piece) IoFreeIrp(piece);
      failure = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    IoBuildPartialMdl(irp->MdlAddress, mdl, va + done, n);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(piece);
    next->MajorFunction = s->MajorFunction;
    next->Parameters.Read.Length = n;
    next->Parameters.Read.ByteOffset.QuadPart = offset + done;
    IoSetCompletionRoutine(piece, PieceComplete, ctx, TRUE, TRUE, TRUE);
    pieces.push_back(piece);
    if (irp->Cancel) failure = STATUS_CANCELLED;
  }
  if (!NT_SUCCESS(failure)) {
    for (PIRP piece : pieces) {
      IoFreeMdl(piece->MdlAddress);
      piece->MdlAddress = nullptr;
      IoFreeIrp(piece);
    }
    ExFreePoolWithTag(ctx, kFilterTag);
    return complete(irp, failure, 0);
  }
  InterlockedAdd(&ctx->pending, static_cast<LONG>(pieces.size()));
  IoMarkIrpPending(irp);
  irp->IoStatus.Information = length;
  for (PIRP piece : pieces) IoCallDriver(lower, piece);
  if (InterlockedDecrement(&ctx->pending) == 0) FinishSplit(ctx);
  return STATUS_PENDING;
}

NTSTATUS FilterPassThrough(PDEVICE_OBJECT device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(filter_ext(device)->lower, irp);
}

void FilterUnload(PDRIVER_OBJECT driver) {
  while (PDEVICE_OBJECT d = driver->DeviceObject) {
    IoDetachDevice(filter_ext(d)->lower);
    IoDeleteDevice(d);
  }
  filter_device() = nullptr;
}

}  // namespace

ULONG& filter_chunk() {
  static ULONG chunk = 4096;
  return chunk;
}

PDEVICE_OBJECT& filter_device() {
  static PDEVICE_OBJECT device = nullptr;
  return device;
}

NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = FilterPassThrough;
  driver->MajorFunction[IRP_MJ_READ] = FilterReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = FilterReadWrite;
  driver->DriverUnload = FilterUnload;
  PDEVICE_OBJECT device;
  NTSTATUS st =
      IoCreateDevice(driver, sizeof(FilterExtension), nullptr, FILE_DEVICE_DISK, 0, FALSE, &device);
  if (!NT_SUCCESS(st)) return st;
  UNICODE_STRING target = RTL_CONSTANT_STRING(u"\\Device\\RamDisk0");
  // Written straight into the extension: requests may arrive before
  // IoAttachDevice returns.
  st = IoAttachDevice(device, &target, &filter_ext(device)->lower);
  if (!NT_SUCCESS(st)) {
    IoDeleteDevice(device);
    return st;
  }
  device->Flags |= filter_ext(device)->lower->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  filter_device() = device;
  return STATUS_SUCCESS;
}

}  // namespace vyk::kernel::test

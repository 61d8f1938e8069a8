// A driver module for the machine tests, loaded by vyk-kernel from its
// service key: a control device that echoes and pends requests, a secure
// twin, and a whole-disk filter that swallows every write to the disk.
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/hosts/machine/tests/toy_kmod.h"
#include "platform/kernel/ntddk.h"

namespace {

using namespace vyk::toy;

struct State {
  PDEVICE_OBJECT control = nullptr;
  PDEVICE_OBJECT secure = nullptr;
  PDEVICE_OBJECT filter = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  KSPIN_LOCK lock = 0;
  LIST_ENTRY queue;  // pended requests; guarded by lock
  volatile LONG cancelled = 0;
  volatile LONG dropped = 0;
};
State g;

NTSTATUS complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

void cancel_routine(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KIRQL irql;
  KeAcquireSpinLock(&g.lock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&g.lock, irql);
  InterlockedIncrement(&g.cancelled);
  complete(irp, STATUS_CANCELLED);
}

NTSTATUS control(PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buf = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case kEcho:
      if (out < in) return complete(irp, STATUS_BUFFER_OVERFLOW, out);
      return complete(irp, STATUS_SUCCESS, in);
    case kPend: {
      KIRQL irql;
      KeAcquireSpinLock(&g.lock, &irql);
      IoSetCancelRoutine(irp, cancel_routine);
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        KeReleaseSpinLock(&g.lock, irql);
        InterlockedIncrement(&g.cancelled);
        return complete(irp, STATUS_CANCELLED);
      }
      IoMarkIrpPending(irp);
      InsertTailList(&g.queue, &irp->Tail.Overlay.ListEntry);
      KeReleaseSpinLock(&g.lock, irql);
      return STATUS_PENDING;
    }
    case kRelease: {
      std::vector<PIRP> ready;
      KIRQL irql;
      KeAcquireSpinLock(&g.lock, &irql);
      while (!IsListEmpty(&g.queue)) {
        PLIST_ENTRY e = RemoveHeadList(&g.queue);
        PIRP p = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(p, nullptr))
          ready.push_back(p);
        else
          InitializeListHead(e);  // its cancel routine runs and removes it
      }
      KeReleaseSpinLock(&g.lock, irql);
      for (PIRP p : ready) {
        PIO_STACK_LOCATION ps = IoGetCurrentIrpStackLocation(p);
        ULONG_PTR n = 0;
        if (ps->Parameters.DeviceIoControl.OutputBufferLength >= 4) {
          const uint32_t v = 0x1234;
          std::memcpy(p->AssociatedIrp.SystemBuffer, &v, 4);
          n = 4;
        }
        complete(p, STATUS_SUCCESS, n);
      }
      return complete(irp, STATUS_SUCCESS);
    }
    case kCancelled:
    case kDropped: {
      if (out < 4) return complete(irp, STATUS_BUFFER_TOO_SMALL);
      const uint32_t v = static_cast<uint32_t>(
          s->Parameters.DeviceIoControl.IoControlCode == kCancelled ? g.cancelled : g.dropped);
      std::memcpy(buf, &v, 4);
      return complete(irp, STATUS_SUCCESS, 4);
    }
    case kNeedsWrite:
      return complete(irp, STATUS_SUCCESS);
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (device == g.filter) {
    if (s->MajorFunction == IRP_MJ_WRITE) {
      InterlockedIncrement(&g.dropped);
      return complete(irp, STATUS_SUCCESS, s->Parameters.Write.Length);
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(g.lower, irp);
  }
  switch (s->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
      return control(irp);
    case IRP_MJ_READ: {
      // A pattern of the offset, so that reads at offsets can be checked.
      auto* out = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
      const ULONG n = s->Parameters.Read.Length;
      const int64_t off = s->Parameters.Read.ByteOffset.QuadPart;
      for (ULONG i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((off + i) * 31 + 7);
      return complete(irp, STATUS_SUCCESS, n);
    }
    case IRP_MJ_WRITE:
      return complete(irp, STATUS_SUCCESS, s->Parameters.Write.Length);
    default:
      return complete(irp, STATUS_SUCCESS);
  }
}

NTSTATUS make_device(PDRIVER_OBJECT driver, const char16_t* name, const char16_t* link,
                     ULONG characteristics, PDEVICE_OBJECT* out) {
  UNICODE_STRING n, l;
  RtlInitUnicodeString(&n, name);
  RtlInitUnicodeString(&l, link);
  NTSTATUS st = IoCreateDevice(driver, 0, &n, FILE_DEVICE_UNKNOWN, characteristics, FALSE, out);
  if (!NT_SUCCESS(st)) return st;
  (*out)->Flags |= DO_BUFFERED_IO;
  (*out)->Flags &= ~DO_DEVICE_INITIALIZING;
  return IoCreateSymbolicLink(&l, &n);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  KeInitializeSpinLock(&g.lock);
  InitializeListHead(&g.queue);
  for (auto& f : driver->MajorFunction) f = dispatch;
  NTSTATUS st = make_device(driver, u"\\Device\\VykToy", u"\\DosDevices\\VYKTOY", 0, &g.control);
  if (NT_SUCCESS(st))
    st = make_device(driver, u"\\Device\\VykToySecure", u"\\DosDevices\\VYKTOYSECURE",
                     FILE_DEVICE_SECURE_OPEN, &g.secure);
  if (!NT_SUCCESS(st)) return st;
  st = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &g.filter);
  if (!NT_SUCCESS(st)) return st;
  UNICODE_STRING disk = RTL_CONSTANT_STRING(u"\\Device\\Harddisk0\\Partition0");
  st = IoAttachDevice(g.filter, &disk, &g.lower);
  if (!NT_SUCCESS(st)) return st;
  g.filter->Flags |= DO_DIRECT_IO;
  g.filter->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

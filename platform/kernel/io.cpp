// Devices, device stacks, IRPs (dispatch, completion, cancel), request
// builders, MDLs, remove locks, work items, registrations and the error log.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/base/utf.h"
#include "platform/kernel/internal.h"

using namespace vyk::kernel;
using namespace vyk::kernel::detail;

namespace {

constexpr ULONG kIrpTag = POOL_TAG("Irp ");
constexpr ULONG kMdlTag = POOL_TAG("Mdl ");
constexpr ULONG kDeviceTag = POOL_TAG("Devi");
constexpr ULONG kSystemBufferTag = POOL_TAG("IoSB");
constexpr ULONG kWorkItemTag = POOL_TAG("IoWk");
constexpr ULONG kErrorLogTag = POOL_TAG("IoEr");
constexpr UCHAR kIrpHasExtra = 0x80;

// Kept in front of IRPs from IoAllocateIrp.
struct alignas(16) IrpExtra {
  uint64_t magic;
  IrpFinalCompletion hook;
  void* hook_context;
  void* user_buffer;  // buffered output to copy back
  ULONG user_length;
  bool threaded;  // built for a waiting caller: the I/O manager finishes and frees it
};
constexpr uint64_t kIrpMagic = 0x5052494B595659ull;

IrpExtra* extra_of(PIRP irp) {
  if (!(irp->AllocationFlags & kIrpHasExtra)) return nullptr;
  auto* x = reinterpret_cast<IrpExtra*>(irp) - 1;
  return x->magic == kIrpMagic ? x : nullptr;
}

DeviceBody* device_body(PDEVICE_OBJECT d) { return reinterpret_cast<DeviceBody*>(d); }
ObjectHeader* device_header(PDEVICE_OBJECT d) { return header_of(d); }

bool is_disk_type(DEVICE_TYPE t) {
  return t == FILE_DEVICE_DISK || t == FILE_DEVICE_CD_ROM || t == FILE_DEVICE_TAPE ||
         t == FILE_DEVICE_VIRTUAL_DISK;
}

std::recursive_mutex& io_lock() { return Runtime::current().impl().io_mu; }

// A device keeps its driver object alive.
void device_destruct(ObjectHeader* h) {
  deref(header_of(body_as<DeviceBody>(h)->device.DriverObject));
}

}  // namespace

// ---- Devices ----

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name,
                        DEVICE_TYPE type, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device_object) {
  require_irql(PASSIVE_LEVEL, "IoCreateDevice");
  *device_object = nullptr;
  const size_t ext_offset = (sizeof(DeviceBody) + 15) & ~size_t{15};
  ObjectHeader* h = new_object(ObjType::Device, ext_offset + extension_size, kDeviceTag, kCounted);
  if (!h) return STATUS_INSUFFICIENT_RESOURCES;
  auto* b = body_as<DeviceBody>(h);
  PDEVICE_OBJECT d = &b->device;
  d->Type = 3;
  d->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extension_size);
  d->DriverObject = driver;
  d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0) |
             (name && name->Length ? DO_DEVICE_HAS_NAME : 0);
  d->Characteristics = characteristics;
  d->DeviceType = type;
  d->StackSize = 1;
  d->DeviceExtension = extension_size ? reinterpret_cast<char*>(b) + ext_offset : nullptr;
  d->DeviceObjectExtension = &b->ext;
  d->SectorSize = is_disk_type(type) ? 512 : 0;
  ref(header_of(driver));
  h->destruct = device_destruct;
  b->ext.Type = 13;
  b->ext.Size = sizeof(DEVOBJ_EXTENSION);
  b->ext.DeviceObject = d;
  KeInitializeEvent(&d->DeviceLock, SynchronizationEvent, TRUE);
  if (is_disk_type(type)) {
    d->Vpb = &b->vpb;
    b->vpb.Type = 10;
    b->vpb.Size = sizeof(VPB);
    b->vpb.RealDevice = d;
  }
  if (name && name->Length) {
    NTSTATUS st = ns_insert(to_u16(name), h, false);
    if (!NT_SUCCESS(st)) {
      deref(h);
      return st;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(io_lock());
    d->NextDevice = driver->DeviceObject;
    driver->DeviceObject = d;
  }
  *device_object = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT d) {
  ObjectHeader* h = device_header(d);
  DeviceBody* b = device_body(d);
  PDEVICE_OBJECT lower = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(io_lock());
    if (b->deleted) fatal("IoDeleteDevice of a device deleted before");
    b->deleted = true;
    b->ext.ExtensionFlags |= DOE_DELETE_PENDING;
    for (PDEVICE_OBJECT* p = &d->DriverObject->DeviceObject; *p; p = &(*p)->NextDevice)
      if (*p == d) {
        *p = d->NextDevice;
        break;
      }
    d->NextDevice = nullptr;
    lower = b->ext.AttachedTo;
  }
  if (lower) {
    report("IoDeleteDevice of a device still attached to a lower device (IoDetachDevice first)");
    IoDetachDevice(lower);
  }
  IoUnregisterShutdownNotification(d);
  ns_remove(h);
  deref(h);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  std::lock_guard<std::recursive_mutex> lock(io_lock());
  PDEVICE_OBJECT top = target;
  while (top->AttachedDevice) top = top->AttachedDevice;
  if (device_body(top)->deleted) return nullptr;
  ref(device_header(top));  // held until IoDetachDevice
  top->AttachedDevice = source;
  source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  source->AlignmentRequirement = std::max(source->AlignmentRequirement, top->AlignmentRequirement);
  source->SectorSize = top->SectorSize;
  source->DeviceObjectExtension->AttachedTo = top;
  return top;
}

NTSTATUS IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT source, PDEVICE_OBJECT target,
                                         PDEVICE_OBJECT* attached_to) {
  *attached_to = IoAttachDeviceToDeviceStack(source, target);
  return *attached_to ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS IoAttachDevice(PDEVICE_OBJECT source, PUNICODE_STRING target_name,
                        PDEVICE_OBJECT* attached_to) {
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT top = nullptr;
  NTSTATUS st = IoGetDeviceObjectPointer(target_name, FILE_READ_ATTRIBUTES, &file, &top);
  if (!NT_SUCCESS(st)) return st;
  *attached_to = IoAttachDeviceToDeviceStack(source, file->DeviceObject);
  ObDereferenceObject(file);
  return *attached_to ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

void IoDetachDevice(PDEVICE_OBJECT target) {
  PDEVICE_OBJECT source;
  {
    std::lock_guard<std::recursive_mutex> lock(io_lock());
    source = target->AttachedDevice;
    if (!source) {
      report("IoDetachDevice of a device with nothing attached");
      return;
    }
    target->AttachedDevice = nullptr;
    source->DeviceObjectExtension->AttachedTo = nullptr;
  }
  deref(device_header(target));
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device) {
  std::lock_guard<std::recursive_mutex> lock(io_lock());
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) {
  std::lock_guard<std::recursive_mutex> lock(io_lock());
  while (device->AttachedDevice) device = device->AttachedDevice;
  ref(device_header(device));
  return device;
}

PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT device) {
  std::lock_guard<std::recursive_mutex> lock(io_lock());
  PDEVICE_OBJECT lower = device->DeviceObjectExtension->AttachedTo;
  if (lower) ref(device_header(lower));
  return lower;
}

namespace {
PDEVICE_OBJECT stack_base(PDEVICE_OBJECT device) {
  while (device->DeviceObjectExtension->AttachedTo)
    device = device->DeviceObjectExtension->AttachedTo;
  return device;
}
}  // namespace

void VykSetVolumeWritesHeld(PDEVICE_OBJECT device, BOOLEAN held) {
  std::lock_guard<std::recursive_mutex> lock(io_lock());
  LONG& count = stack_base(device)->DeviceObjectExtension->WritesHeld;
  if (held)
    ++count;
  else if (count > 0)
    --count;
}

namespace {
std::mutex g_pause_hook_mu;
vyk::kernel::VolumePauseHook g_pause_hook;  // guarded by g_pause_hook_mu
}  // namespace

namespace vyk::kernel {
void set_volume_pause_hook(VolumePauseHook hook) {
  std::lock_guard<std::mutex> lock(g_pause_hook_mu);
  g_pause_hook = std::move(hook);
}
}  // namespace vyk::kernel

void VykPauseVolumeFileSystems(PDEVICE_OBJECT device, BOOLEAN pause) {
  vyk::kernel::VolumePauseHook hook;
  {
    std::lock_guard<std::mutex> lock(g_pause_hook_mu);
    hook = g_pause_hook;
  }
  PDEVICE_OBJECT base;
  {
    std::lock_guard<std::recursive_mutex> lock(io_lock());
    base = stack_base(device);
  }
  if (hook) hook(base, pause != FALSE);
}

BOOLEAN VykVolumeWritesHeld(PDEVICE_OBJECT device) {
  std::lock_guard<std::recursive_mutex> lock(io_lock());
  return stack_base(device)->DeviceObjectExtension->WritesHeld > 0;
}

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT file) {
  PDEVICE_OBJECT d = file->DeviceObject;
  if (file->Vpb && file->Vpb->DeviceObject)
    d = file->Vpb->DeviceObject;
  else if (!(file->Flags & FO_DIRECT_DEVICE_OPEN) && d->Vpb && (d->Vpb->Flags & VPB_MOUNTED) &&
           d->Vpb->DeviceObject)
    d = d->Vpb->DeviceObject;
  return IoGetAttachedDevice(d);
}

namespace {

std::mutex g_link_hook_mu;
vyk::kernel::SymbolicLinkHook g_link_hook;  // guarded by g_link_hook_mu

void announce_link(const std::u16string& link, const std::u16string& target, bool created) {
  vyk::kernel::SymbolicLinkHook hook;
  {
    std::lock_guard<std::mutex> lock(g_link_hook_mu);
    hook = g_link_hook;
  }
  if (hook) hook(link, target, created);
}

}  // namespace

namespace vyk::kernel {

void set_symbolic_link_hook(SymbolicLinkHook hook) {
  std::lock_guard<std::mutex> lock(g_link_hook_mu);
  g_link_hook = std::move(hook);
}

}  // namespace vyk::kernel

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link_name, PUNICODE_STRING device_name) {
  require_irql(PASSIVE_LEVEL, "IoCreateSymbolicLink");
  const std::u16string target = to_u16(device_name);
  ObjectHeader* h = new_link(target, kCounted);
  if (!h) return STATUS_INSUFFICIENT_RESOURCES;
  const std::u16string link = to_u16(link_name);
  NTSTATUS st = ns_insert(link, h, false);
  deref(h);
  if (NT_SUCCESS(st)) announce_link(link, target, true);
  return st;
}

NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING link_name, PUNICODE_STRING device_name) {
  return IoCreateSymbolicLink(link_name, device_name);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link_name) {
  require_irql(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
  ObjectHeader* h = nullptr;
  NTSTATUS st = ns_resolve(to_u16(link_name), true, &h, nullptr);
  if (!NT_SUCCESS(st)) return st;
  if (h->type != ObjType::SymbolicLink) {
    deref(h);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  const std::u16string target = body_as<LinkBody>(h)->target;
  ns_remove(h);
  deref(h);
  announce_link(to_u16(link_name), target, false);
  return STATUS_SUCCESS;
}

// ---- IRPs ----

void IoInitializeIrp(PIRP irp, USHORT packet_size, CCHAR stack_size) {
  std::memset(irp, 0, packet_size);
  irp->Type = 6;
  irp->Size = packet_size;
  irp->StackCount = stack_size;
  irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
  irp->Tail.Overlay.CurrentStackLocation =
      reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stack_size;
  InitializeListHead(&irp->ThreadListEntry);
}

namespace {
PIRP allocate_irp(CCHAR stack_size, bool counted) {
  require_irql(DISPATCH_LEVEL, "IoAllocateIrp");
  if (stack_size < 1) fatal("IoAllocateIrp with a stack size below 1");
  const ULONG size = IoSizeOfIrp(stack_size);
  auto* x = static_cast<IrpExtra*>(pool_alloc(NonPagedPool, sizeof(IrpExtra) + size, kIrpTag,
                                              counted ? unsigned{kCounted} : 0u));
  if (!x) return nullptr;
  new (x) IrpExtra{kIrpMagic, nullptr, nullptr, nullptr, 0, false};
  auto* irp = reinterpret_cast<PIRP>(x + 1);
  IoInitializeIrp(irp, static_cast<USHORT>(size), stack_size);
  irp->AllocationFlags = kIrpHasExtra;
  return irp;
}
}  // namespace

PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN) { return allocate_irp(stack_size, true); }

void IoReuseIrp(PIRP irp, NTSTATUS status) {
  UCHAR flags = irp->AllocationFlags;
  IoInitializeIrp(irp, irp->Size, irp->StackCount);
  irp->AllocationFlags = flags;
  irp->IoStatus.Status = status;
  if (IrpExtra* x = extra_of(irp)) {
    x->hook = nullptr;
    x->threaded = false;
  }
}

void IoFreeIrp(PIRP irp) {
  IrpExtra* x = extra_of(irp);
  if (!x) fatal("IoFreeIrp of an IRP that IoAllocateIrp did not allocate");
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST))
    fatal("IoFreeIrp of an IRP with a cancel routine set");
  x->magic = 0;
  pool_free(x, kIrpTag, "IoFreeIrp");
}

void IoSetNextIrpStackLocation(PIRP irp) {
  if (--irp->CurrentLocation <= 0) fatal("NO_MORE_IRP_STACK_LOCATIONS");
  irp->Tail.Overlay.CurrentStackLocation--;
}

void IoSkipCurrentIrpStackLocation(PIRP irp) {
  irp->CurrentLocation++;
  irp->Tail.Overlay.CurrentStackLocation++;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  std::memcpy(next, cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
}

namespace {
struct WriteWatch {
  vyk::kernel::WriteObserver observer;
  void* context;
};
std::atomic<const WriteWatch*> g_write_watch{nullptr};
}  // namespace

namespace vyk::kernel {
void set_write_observer(WriteObserver observer, void* context) {
  // Kept for the process's life: a completing thread may still be inside the old one.
  const WriteWatch* watch = observer ? new WriteWatch{observer, context} : nullptr;
  g_write_watch.store(watch, std::memory_order_release);
}
}  // namespace vyk::kernel

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  require_irql(DISPATCH_LEVEL, "IoCallDriver");
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  stack->DeviceObject = device;
  const KIRQL before = current_irql();
  PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[stack->MajorFunction];
  NTSTATUS st = dispatch(device, irp);
  if (current_irql() != before)
    report("IRQL_UNEXPECTED_VALUE: a dispatch routine returned at " + irql_name(current_irql()) +
           ", called at " + irql_name(before));
  return st;
}

namespace {

void free_mdl_chain(PIRP irp) {
  for (PMDL mdl = irp->MdlAddress; mdl;) {
    PMDL next = mdl->Next;
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    mdl = next;
  }
  irp->MdlAddress = nullptr;
}

// What the I/O manager does once every stack location has completed.
void finish_irp(PIRP irp) {
  IrpExtra* x = extra_of(irp);
  if (x && x->hook) {
    x->hook(irp, x->hook_context);
    return;
  }
  if (!x || !x->threaded) {
    report(
        "an IRP its owner allocated completed past its last stack location: its completion routine "
        "must "
        "answer STATUS_MORE_PROCESSING_REQUIRED and free it");
    return;
  }
  if (irp->Flags & IRP_BUFFERED_IO) {
    if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(irp->IoStatus.Status) && x->user_buffer &&
        irp->AssociatedIrp.SystemBuffer) {
      ULONG_PTR n = irp->IoStatus.Information;
      if (n > x->user_length) {
        trace_write("I/O: a driver reported " + std::to_string(n) + " bytes for a " +
                    std::to_string(x->user_length) + "-byte output buffer; copied " +
                    std::to_string(x->user_length) + "\n");
        n = x->user_length;
      }
      std::memcpy(x->user_buffer, irp->AssociatedIrp.SystemBuffer, n);
    }
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer)
      pool_free(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag, "I/O completion");
    irp->AssociatedIrp.SystemBuffer = nullptr;
  }
  free_mdl_chain(irp);
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  PKEVENT event = irp->UserEvent;
  IoFreeIrp(irp);
  // After the free, so that a waiter that wakes finds no IRP left behind.
  if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

void IoCompleteRequest(PIRP irp, CCHAR) {
  require_irql(DISPATCH_LEVEL, "IoCompleteRequest");
  if (irp->IoStatus.Status == STATUS_PENDING) fatal("IoCompleteRequest with STATUS_PENDING");
  if (irp->CurrentLocation > irp->StackCount + 1) fatal("MULTIPLE_IRP_COMPLETE_REQUESTS");
  // Read atomically: IoCancelIrp may take the routine out meanwhile.
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST))
    fatal("CANCEL_STATE_IN_COMPLETED_IRP: IoCompleteRequest with a cancel routine set");
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
    irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    const NTSTATUS st = irp->IoStatus.Status;
    // Told at completion, not when sent: a reader between the send and the
    // transfer may have cached the old bytes.
    if (stack->MajorFunction == IRP_MJ_WRITE && stack->DeviceObject)
      if (const WriteWatch* w = g_write_watch.load(std::memory_order_acquire))
        w->observer(w->context, stack->DeviceObject,
                    static_cast<uint64_t>(stack->Parameters.Write.ByteOffset.QuadPart),
                    stack->Parameters.Write.Length);
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    const bool invoke = routine && ((NT_SUCCESS(st) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                                    (!NT_SUCCESS(st) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                                    (irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL)));
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    stack->Control = 0;
    if (invoke) {
      PDEVICE_OBJECT device = irp->CurrentLocation == irp->StackCount + 1
                                  ? nullptr
                                  : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
      if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      IoMarkIrpPending(irp);
    }
  }
  finish_irp(irp);
}

void IoAcquireCancelSpinLock(PKIRQL irql) {
  KeAcquireSpinLock(&Runtime::current().impl().cancel_lock, irql);
}

void IoReleaseCancelSpinLock(KIRQL irql) {
  KeReleaseSpinLock(&Runtime::current().impl().cancel_lock, irql);
}

BOOLEAN IoCancelIrp(PIRP irp) {
  require_irql(DISPATCH_LEVEL, "IoCancelIrp");
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  if (irp->CurrentLocation > irp->StackCount) {
    IoReleaseCancelSpinLock(irql);
    fatal("a cancel routine is set on an IRP that no driver holds");
  }
  irp->CancelIrql = irql;
  routine(IoGetCurrentIrpStackLocation(irp)->DeviceObject, irp);
  return TRUE;
}

namespace vyk::kernel {
void set_irp_final_completion(PIRP irp, IrpFinalCompletion hook, void* context) {
  IrpExtra* x = extra_of(irp);
  if (!x) fatal("set_irp_final_completion on an IRP that IoAllocateIrp did not allocate");
  x->hook = hook;
  x->hook_context = context;
}
}  // namespace vyk::kernel

// ---- Request builders ----

namespace {

PIRP new_threaded_irp(PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb,
                      bool counted = true) {
  PIRP irp = allocate_irp(device->StackSize, counted);
  if (!irp) return nullptr;
  extra_of(irp)->threaded = true;
  irp->UserEvent = event;
  irp->UserIosb = iosb;
  irp->RequestorMode = KernelMode;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  return irp;
}

}  // namespace

namespace vyk::kernel::detail {
PIRP allocate_threaded_irp(PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb,
                           bool counted) {
  return new_threaded_irp(device, event, iosb, counted);
}

NTSTATUS call_and_wait(PDEVICE_OBJECT device, PIRP irp, KEVENT* event, IO_STATUS_BLOCK* iosb) {
  NTSTATUS st = IoCallDriver(device, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    st = iosb->Status;
  }
  return st;
}
}  // namespace vyk::kernel::detail

namespace {

// Frees a request that was built but never sent.
void discard(PIRP irp) {
  if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer)
    pool_free(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag, "request builder");
  free_mdl_chain(irp);
  IoFreeIrp(irp);
}

bool attach_system_buffer(PIRP irp, size_t size, const void* input, size_t input_length) {
  auto* buf = static_cast<uint8_t*>(pool_alloc(NonPagedPool, size, kSystemBufferTag, kCounted));
  if (!buf) return false;
  if (input_length) std::memcpy(buf, input, input_length);
  // Bytes past the input are not the driver's to read; make reads of them visible.
  std::memset(buf + input_length, 0xCC, size - input_length);
  irp->AssociatedIrp.SystemBuffer = buf;
  irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
  return true;
}

PIRP build_fsd(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
               PLARGE_INTEGER offset, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  PIRP irp = new_threaded_irp(device, event, iosb);
  if (!irp) return nullptr;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = static_cast<UCHAR>(major);
  if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
    const bool read = major == IRP_MJ_READ;
    if (device->Flags & DO_BUFFERED_IO) {
      if (!attach_system_buffer(irp, length, read ? nullptr : buffer, read ? 0 : length)) {
        discard(irp);
        return nullptr;
      }
      if (read) {
        irp->Flags |= IRP_INPUT_OPERATION;
        extra_of(irp)->user_buffer = buffer;
        extra_of(irp)->user_length = length;
      }
    } else if (device->Flags & DO_DIRECT_IO) {
      if (length) {
        PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        if (!mdl) {
          discard(irp);
          return nullptr;
        }
        MmProbeAndLockPages(mdl, KernelMode, read ? IoWriteAccess : IoReadAccess);
      }
    } else {
      irp->UserBuffer = buffer;
    }
    irp->UserBuffer = irp->UserBuffer ? irp->UserBuffer : buffer;
    stack->Parameters.Read.Length = length;
    stack->Parameters.Read.ByteOffset.QuadPart = offset ? offset->QuadPart : 0;
    irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
  }
  return irp;
}

}  // namespace

PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER offset, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  require_irql(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest");
  PIRP irp = build_fsd(major, device, buffer, length, offset, event, iosb);
  if (irp) irp->Flags |= IRP_SYNCHRONOUS_API;
  return irp;
}

PIRP IoBuildAsynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                   PLARGE_INTEGER offset, PIO_STATUS_BLOCK iosb) {
  require_irql(DISPATCH_LEVEL, "IoBuildAsynchronousFsdRequest");
  return build_fsd(major, device, buffer, length, offset, nullptr, iosb);
}

PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input,
                                   ULONG input_length, PVOID output, ULONG output_length,
                                   BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  require_irql(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
  PIRP irp = new_threaded_irp(device, event, iosb);
  if (!irp) return nullptr;
  irp->Flags |= IRP_SYNCHRONOUS_API;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  stack->Parameters.DeviceIoControl.OutputBufferLength = output_length;
  stack->Parameters.DeviceIoControl.InputBufferLength = input_length;
  stack->Parameters.DeviceIoControl.IoControlCode = code;
  switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
      const ULONG size = std::max(input_length, output_length);
      if (size) {
        if (!attach_system_buffer(irp, size, input, input ? input_length : 0)) {
          discard(irp);
          return nullptr;
        }
        if (output && output_length) {
          irp->Flags |= IRP_INPUT_OPERATION;
          extra_of(irp)->user_buffer = output;
          extra_of(irp)->user_length = output_length;
        }
      }
      irp->UserBuffer = output;
      break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      if (input && input_length && !attach_system_buffer(irp, input_length, input, input_length)) {
        discard(irp);
        return nullptr;
      }
      if (output && output_length) {
        PMDL mdl = IoAllocateMdl(output, output_length, FALSE, FALSE, irp);
        if (!mdl) {
          discard(irp);
          return nullptr;
        }
        MmProbeAndLockPages(
            mdl, KernelMode,
            METHOD_FROM_CTL_CODE(code) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
      }
      irp->UserBuffer = output;
      break;
    default:
      stack->Parameters.DeviceIoControl.Type3InputBuffer = input;
      irp->UserBuffer = output;
      break;
  }
  return irp;
}

// ---- MDLs ----

void MmInitializeMdl(PMDL mdl, PVOID base, SIZE_T length) {
  auto va = reinterpret_cast<uintptr_t>(base);
  mdl->Next = nullptr;
  mdl->Size = static_cast<CSHORT>(sizeof(MDL));
  mdl->MdlFlags = 0;
  mdl->Process = nullptr;
  mdl->MappedSystemVa = nullptr;
  mdl->StartVa = reinterpret_cast<PVOID>(va & ~uintptr_t{PAGE_SIZE - 1});
  mdl->ByteOffset = static_cast<ULONG>(va & (PAGE_SIZE - 1));
  mdl->ByteCount = static_cast<ULONG>(length);
}

SIZE_T MmSizeOfMdl(PVOID base, SIZE_T length) {
  auto va = reinterpret_cast<uintptr_t>(base);
  SIZE_T pages = ((va & (PAGE_SIZE - 1)) + length + PAGE_SIZE - 1) / PAGE_SIZE;
  return sizeof(MDL) + pages * sizeof(uintptr_t);
}

PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary, BOOLEAN, PIRP irp) {
  require_irql(DISPATCH_LEVEL, "IoAllocateMdl");
  if (length > 0xFFFFFFFFu - 2 * PAGE_SIZE) return nullptr;
  auto* mdl = static_cast<PMDL>(pool_alloc(NonPagedPool, sizeof(MDL), kMdlTag, kCounted));
  if (!mdl) return nullptr;
  MmInitializeMdl(mdl, va, length);
  if (irp) {
    if (!secondary || !irp->MdlAddress) {
      irp->MdlAddress = mdl;
    } else {
      PMDL tail = irp->MdlAddress;
      while (tail->Next) tail = tail->Next;
      tail->Next = mdl;
    }
  }
  return mdl;
}

void IoFreeMdl(PMDL mdl) { pool_free(mdl, kMdlTag, "IoFreeMdl"); }

void IoBuildPartialMdl(PMDL source, PMDL target, PVOID va, ULONG length) {
  auto* src = static_cast<char*>(MmGetMdlVirtualAddress(source));
  auto* p = static_cast<char*>(va);
  if (p < src || p > src + source->ByteCount)
    fatal("IoBuildPartialMdl: the address lies outside the source MDL");
  if (length == 0) length = static_cast<ULONG>(src + source->ByteCount - p);
  if (p + length > src + source->ByteCount)
    fatal("IoBuildPartialMdl: the range runs past the source MDL");
  const CSHORT fixed = target->MdlFlags & MDL_ALLOCATED_FIXED_SIZE;
  MmInitializeMdl(target, va, length);
  target->Process = source->Process;
  target->MdlFlags = fixed | MDL_PARTIAL;
  if (source->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
    target->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
    target->MappedSystemVa = va;
  }
  if (source->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)
    target->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION operation) {
  require_irql(DISPATCH_LEVEL, "MmProbeAndLockPages");
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  if (operation != IoReadAccess) mdl->MdlFlags |= MDL_WRITE_OPERATION;
}

void MmUnlockPages(PMDL mdl) {
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED))
    report("MmUnlockPages of an MDL whose pages are not locked");
  mdl->MdlFlags &=
      static_cast<CSHORT>(~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION));
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
  if (mdl->MdlFlags &
      (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL_HAS_BEEN_MAPPED))
    return mdl->MappedSystemVa;
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_PARTIAL)))
    report("MmGetSystemAddressForMdlSafe of an MDL whose pages are not locked");
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  return mdl->MappedSystemVa;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE, int, PVOID, ULONG, ULONG priority) {
  return MmGetSystemAddressForMdlSafe(mdl, priority);
}

void MmUnmapLockedPages(PVOID, PMDL mdl) {
  mdl->MdlFlags &= static_cast<CSHORT>(~MDL_MAPPED_TO_SYSTEM_VA);
}

// ---- Power ----

void PoStartNextPowerIrp(PIRP) {}
NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IoCallDriver(device, irp); }

// ---- Remove locks ----

void IoInitializeRemoveLockEx(PIO_REMOVE_LOCK lock, ULONG tag, ULONG max_minutes,
                              ULONG high_watermark, ULONG) {
  lock->Common.Removed = FALSE;
  lock->Common.IoCount = 1;
  KeInitializeEvent(&lock->Common.RemoveEvent, SynchronizationEvent, FALSE);
  lock->Dbg.Signature = 0x4B4C4D52;
  lock->Dbg.HighWatermark = high_watermark;
  lock->Dbg.MaxLockedTicks = static_cast<LONGLONG>(max_minutes) * 60 * 10000000LL;
  lock->Dbg.AllocateTag = static_cast<LONG>(tag);
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID, PCSTR file, ULONG line, ULONG) {
  LONG count = InterlockedIncrement(&lock->Common.IoCount);
  if (lock->Common.Removed) {
    if (InterlockedDecrement(&lock->Common.IoCount) == 0)
      KeSetEvent(&lock->Common.RemoveEvent, 0, FALSE);
    return STATUS_DELETE_PENDING;
  }
  if (lock->Dbg.HighWatermark && static_cast<ULONG>(count) > lock->Dbg.HighWatermark + 1)
    trace_write(std::string("remove lock above its high-water mark at ") + (file ? file : "?") +
                ":" + std::to_string(line) + "\n");
  return STATUS_SUCCESS;
}

void IoReleaseRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID, ULONG) {
  LONG count = InterlockedDecrement(&lock->Common.IoCount);
  if (count < 0) fatal("IoReleaseRemoveLock without a matching acquire");
  if (count == 0) {
    if (!lock->Common.Removed)
      fatal("remove lock count reached zero before IoReleaseRemoveLockAndWait");
    KeSetEvent(&lock->Common.RemoveEvent, 0, FALSE);
  }
}

void IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK lock, PVOID, ULONG) {
  require_irql(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait");
  lock->Common.Removed = TRUE;
  if (InterlockedDecrement(&lock->Common.IoCount) <= 0)
    fatal("IoReleaseRemoveLockAndWait without holding the remove lock");
  if (InterlockedDecrement(&lock->Common.IoCount) > 0)
    KeWaitForSingleObject(&lock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}

// ---- Work items ----

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device) {
  auto* item = static_cast<PIO_WORKITEM>(
      pool_alloc(NonPagedPool, sizeof(IO_WORKITEM), kWorkItemTag, kCounted));
  if (!item) return nullptr;
  item->Device = device;
  item->Queued = false;
  return item;
}

void IoFreeWorkItem(PIO_WORKITEM item) {
  if (item->Queued) fatal("IoFreeWorkItem of a queued work item");
  pool_free(item, kWorkItemTag, "IoFreeWorkItem");
}

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE,
                     PVOID context) {
  require_irql(DISPATCH_LEVEL, "IoQueueWorkItem");
  if (item->Queued) fatal("IoQueueWorkItem of a work item already queued");
  item->Queued = true;
  PDEVICE_OBJECT device = item->Device;
  ObReferenceObject(device);
  Runtime::current().impl().workers->post([item, routine, device, context] {
    item->Queued = false;  // the routine may free the item
    routine(device, context);
    ObDereferenceObject(device);
  });
}

// ---- Registrations ----

void IoRegisterDriverReinitialization(PDRIVER_OBJECT driver, PDRIVER_REINITIALIZE routine,
                                      PVOID context) {
  auto& rt = Runtime::current().impl();
  std::lock_guard<std::mutex> lock(rt.reg_mu);
  rt.reinit.push_back({driver, routine, context});
}

void IoRegisterBootDriverReinitialization(PDRIVER_OBJECT driver, PDRIVER_REINITIALIZE routine,
                                          PVOID context) {
  auto& rt = Runtime::current().impl();
  std::lock_guard<std::mutex> lock(rt.reg_mu);
  rt.boot_reinit.push_back({driver, routine, context});
}

namespace {
NTSTATUS register_shutdown(PDEVICE_OBJECT device, bool last_chance) {
  auto& rt = Runtime::current().impl();
  std::lock_guard<std::mutex> lock(rt.reg_mu);
  auto& list = last_chance ? rt.last_chance : rt.shutdown;
  if (std::find(list.begin(), list.end(), device) == list.end()) list.insert(list.begin(), device);
  device->Flags |= DO_SHUTDOWN_REGISTERED;
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device) {
  return register_shutdown(device, false);
}
NTSTATUS IoRegisterLastChanceShutdownNotification(PDEVICE_OBJECT device) {
  return register_shutdown(device, true);
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT device) {
  auto& rt = Runtime::current().impl();
  std::lock_guard<std::mutex> lock(rt.reg_mu);
  for (auto* list : {&rt.shutdown, &rt.last_chance})
    list->erase(std::remove(list->begin(), list->end(), device), list->end());
  device->Flags &= ~DO_SHUTDOWN_REGISTERED;
}

// ---- Error log ----

namespace {
struct alignas(16) ErrorLogHeader {
  uint64_t magic;
  uint32_t size;
  char16_t source[64];
};
constexpr uint64_t kErrorLogMagic = 0x474F4C5252454B59ull;

ErrorLogHeader* errlog_header(PVOID entry) {
  auto* h = static_cast<ErrorLogHeader*>(entry) - 1;
  if (h->magic != kErrorLogMagic) fatal("not an error-log entry from IoAllocateErrorLogEntry");
  return h;
}

std::u16string source_name(PVOID io_object) {
  ObjectHeader* h = header_or_null(io_object);
  PDRIVER_OBJECT driver = nullptr;
  if (h && h->type == ObjType::Driver)
    driver = static_cast<PDRIVER_OBJECT>(io_object);
  else if (h && h->type == ObjType::Device)
    driver = static_cast<PDEVICE_OBJECT>(io_object)->DriverObject;
  if (!driver) return u"?";
  std::u16string name = to_u16(&driver->DriverName);
  size_t slash = name.rfind(u'\\');
  return slash == std::u16string::npos ? name : name.substr(slash + 1);
}
}  // namespace

PVOID IoAllocateErrorLogEntry(PVOID io_object, UCHAR entry_size) {
  require_irql(DISPATCH_LEVEL, "IoAllocateErrorLogEntry");
  if (entry_size < sizeof(IO_ERROR_LOG_PACKET) || entry_size > ERROR_LOG_MAXIMUM_SIZE)
    return nullptr;
  auto* h = static_cast<ErrorLogHeader*>(
      pool_alloc(NonPagedPool, sizeof(ErrorLogHeader) + entry_size, kErrorLogTag, kCounted));
  if (!h) return nullptr;
  h->magic = kErrorLogMagic;
  h->size = entry_size;
  std::u16string source = source_name(io_object);
  size_t n = std::min<size_t>(source.size(), 63);
  std::memcpy(h->source, source.data(), n * 2);
  h->source[n] = 0;
  std::memset(h + 1, 0, entry_size);
  return h + 1;
}

void IoWriteErrorLogEntry(PVOID entry) {
  ErrorLogHeader* h = errlog_header(entry);
  errorlog_write(static_cast<const IO_ERROR_LOG_PACKET*>(entry), h->size, h->source);
  h->magic = 0;
  pool_free(h, kErrorLogTag, "IoWriteErrorLogEntry");
}

void IoFreeErrorLogEntry(PVOID entry) {
  ErrorLogHeader* h = errlog_header(entry);
  h->magic = 0;
  pool_free(h, kErrorLogTag, "IoFreeErrorLogEntry");
}

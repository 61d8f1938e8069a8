// The filter devices on the transports: dispatch, forwarding with and
// without a clone, the completion step and its work, cancel, destroy.
#include "drivers/vykmonn/filter_device.h"

#include <new>

namespace vyk::vykmonn {

using drivers::MON_BLOCK_OBJECT;
using drivers::MON_POOL_NONPAGED;

namespace {

void Sleep(LONG milliseconds) {
  LARGE_INTEGER t;
  t.QuadPart = -10000LL * milliseconds;
  KeDelayExecutionThread(KernelMode, FALSE, &t);
}

RequestEntry* EntryOf(RequestNode* node) { return &node->payload; }
void Ref(RequestNode* node) { InterlockedIncrement(&node->links.refs); }

}  // namespace

FilterDevice::FilterDevice(RequestCheck* check) : check_(check) {
  KeInitializeEvent(&drained_, SynchronizationEvent, FALSE);
  KeInitializeSpinLock(&lock_);
}

FilterDevice* FilterDevice::Create(PDRIVER_OBJECT driver, const char16_t* device_name,
                                   RequestCheck* check) {
  void* block = MON_Allocate(sizeof(FilterDevice), MON_POOL_NONPAGED, kTagDevice, MON_BLOCK_OBJECT);
  if (!block) return nullptr;
  auto* f = new (block) FilterDevice(check);
  for (int i = 0; i < IRP_MJ_PNP; ++i)
    if (driver->MajorFunction[i] != FilterDispatch) driver->MajorFunction[i] = FilterDispatch;
  PDEVICE_OBJECT d = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(void*), nullptr, FILE_DEVICE_NETWORK,
                                 FILE_DEVICE_SECURE_OPEN, FALSE, &d))) {
    f->Destroy(1);
    return nullptr;
  }
  f->device_ = d;
  d->Flags &= ~DO_DEVICE_INITIALIZING;
  d->Flags |= DO_DIRECT_IO;
  *static_cast<FilterDevice**>(d->DeviceExtension) = f;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, device_name);
  if (!NT_SUCCESS(IoAttachDevice(d, &name, &f->lower_))) {
    f->lower_ = nullptr;
    f->Destroy(1);
    return nullptr;
  }
  return f;
}

void FilterDevice::SetOwner(FilterOwner* owner) {
  while (owner_uses_ != 0) Sleep(10);
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  owner_ = owner;
  KeReleaseSpinLock(&lock_, irql);
}

bool FilterDevice::TakeOwner(FilterOwner** owner) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  *owner = owner_;
  if (owner_) InterlockedIncrement(&owner_uses_);
  KeReleaseSpinLock(&lock_, irql);
  return *owner != nullptr;
}

void FilterDevice::DropOwner() { InterlockedDecrement(&owner_uses_); }

void FilterDevice::LowerInFlight() {
  if (InterlockedDecrement(&in_flight_) == 0) KeSetEvent(&drained_, IO_NO_INCREMENT, FALSE);
}

RequestNode* FilterDevice::NewEntry(PIRP irp) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  RequestNode* node = requests_.AllocateNode();
  if (node) {
    RequestEntry* e = EntryOf(node);
    e->work = IoAllocateWorkItem(device_);
    if (!e->work) {
      RequestTable::ReleaseNode(node);
      node = nullptr;
    } else {
      e->irp = irp;
      e->device = this;
      requests_.Insert(node, static_cast<ULONG>(InterlockedIncrement(&sequence_)));
      Ref(node);  // the dispatch's own
    }
  }
  KeReleaseSpinLock(&lock_, irql);
  return node;
}

void FilterDevice::ReleaseEntry(RequestNode* node) {
  KIRQL irql;
  KeAcquireSpinLock(&lock_, &irql);
  requests_.Remove(node);
  KeReleaseSpinLock(&lock_, irql);
  RequestTable::ReleaseNode(node);
}

NTSTATUS FilterDevice::Dispatch(PIRP irp) {
  InterlockedIncrement(&in_flight_);
  irp->Tail.Overlay.DriverContext[0] = nullptr;
  FilterOwner* owner = nullptr;
  RequestNode* node = nullptr;
  if (!detaching_ && KeGetCurrentIrql() == PASSIVE_LEVEL && TakeOwner(&owner)) {
    node = NewEntry(irp);
    if (!node) DropOwner();
  }
  if (!node) {
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS st = IoCallDriver(lower_, irp);
    LowerInFlight();
    return st;
  }
  RequestEntry* e = EntryOf(node);
  e->may_wait = check_->MayWait(irp) ? 1 : 0;
  KeInitializeEvent(&e->event, NotificationEvent, FALSE);
  KeInitializeEvent(&e->clone_done, NotificationEvent, FALSE);
  irp->Tail.Overlay.DriverContext[0] = e;
  BOOLEAN needs = FALSE;
  NTSTATUS st = owner->PreDispatch(this, irp, &needs);
  e->needs_completion = needs ? 1 : 0;
  DropOwner();
  if (st == STATUS_SUCCESS) {
    st = Forward(node);
  } else {
    st = irp->Cancel ? st : STATUS_ACCESS_DENIED;
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  ReleaseEntry(node);
  LowerInFlight();
  return st;
}

NTSTATUS FilterDevice::Forward(RequestNode* node) {
  RequestEntry* e = EntryOf(node);
  PIRP irp = e->irp;
  if (!e->needs_completion) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower_, irp);
  }
  InterlockedIncrement(&in_flight_);
  Ref(node);  // the completion path's
  NTSTATUS st;
  if (irp->CurrentLocation - 1 >= lower_->StackSize) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, OnComplete, node, TRUE, TRUE, TRUE);
    st = IoCallDriver(lower_, irp);
  } else {
    if (!e->may_wait) IoMarkIrpPending(irp);
    st = ForwardClone(node);
    if (!e->may_wait) st = STATUS_PENDING;
  }
  if (e->may_wait) {
    KeWaitForSingleObject(&e->event, Executive, KernelMode, FALSE, nullptr);
    Work(node, irp);
    st = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    FinishCompletion(node);
    return st;
  }
  if (e->deferred) return STATUS_PENDING;
  return st;
}

NTSTATUS FilterDevice::ForwardClone(RequestNode* node) {
  RequestEntry* e = EntryOf(node);
  PIRP parent = e->irp;
  PIRP clone = IoAllocateIrp(static_cast<CCHAR>(lower_->StackSize + 1), FALSE);
  if (!clone) {
    parent->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    parent->IoStatus.Information = 0;
    ParentDone(node, parent);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  clone->MdlAddress = parent->MdlAddress;
  clone->Flags = parent->Flags;
  clone->AssociatedIrp.SystemBuffer = parent->AssociatedIrp.SystemBuffer;
  clone->UserBuffer = parent->UserBuffer;
  clone->RequestorMode = parent->RequestorMode;
  clone->Tail.Overlay.Thread = parent->Tail.Overlay.Thread;
  clone->Tail.Overlay.AuxiliaryBuffer = parent->Tail.Overlay.AuxiliaryBuffer;
  clone->Tail.Overlay.OriginalFileObject = parent->Tail.Overlay.OriginalFileObject;
  IoSetNextIrpStackLocation(clone);
  PIO_STACK_LOCATION mine = IoGetCurrentIrpStackLocation(clone);
  *mine = *IoGetCurrentIrpStackLocation(parent);
  mine->CompletionRoutine = nullptr;
  mine->Context = nullptr;
  mine->Control = 0;
  mine->DeviceObject = device_;
  IoCopyCurrentIrpStackLocationToNext(clone);
  IoSetCompletionRoutine(clone, OnCloneComplete, parent, TRUE, TRUE, TRUE);
  e->clone = clone;
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  if (parent->Cancel) {
    IoReleaseCancelSpinLock(irql);
    e->clone = nullptr;
    clone->MdlAddress = nullptr;
    IoFreeIrp(clone);
    parent->IoStatus.Status = STATUS_CANCELLED;
    parent->IoStatus.Information = 0;
    ParentDone(node, parent);
    return STATUS_CANCELLED;
  }
  IoSetCancelRoutine(parent, OnParentCancel);
  IoReleaseCancelSpinLock(irql);
  return IoCallDriver(lower_, clone);
}

// The completion step, on the transport's completion of the request (or of
// its clone, for the parent).
NTSTATUS FilterDevice::Step(RequestNode* node, PIRP irp) {
  RequestEntry* e = EntryOf(node);
  irp->Tail.Overlay.DriverContext[0] = e;
  e->completed = 1;
  e->status = irp->IoStatus.Status;
  if (e->may_wait) {
    KeSetEvent(&e->event, IO_NO_INCREMENT, FALSE);  // its dispatch goes on
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  if (irp->PendingReturned) {
    IoMarkIrpPending(irp);
    e->pended_after = 1;
  }
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    IoMarkIrpPending(irp);
    InterlockedExchange(&e->deferred, 1);
    IoQueueWorkItem(e->work, OnWork, CriticalWorkQueue, node);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  Work(node, irp);
  FinishCompletion(node);
  return STATUS_SUCCESS;
}

void FilterDevice::Work(RequestNode* node, PIRP irp) {
  FilterOwner* owner = nullptr;
  if (!TakeOwner(&owner)) return;
  const NTSTATUS st = owner->Completion(this, irp);
  DropOwner();
  (void)node;
  if (st != STATUS_SUCCESS && st != STATUS_PENDING) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
  }
}

void FilterDevice::FinishCompletion(RequestNode* node) {
  RequestTable::ReleaseNode(node);
  LowerInFlight();
}

void FilterDevice::ParentDone(RequestNode* node, PIRP parent) {
  if (Step(node, parent) != STATUS_MORE_PROCESSING_REQUIRED)
    IoCompleteRequest(parent, IO_NO_INCREMENT);
}

NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* node = static_cast<RequestNode*>(context);
  return EntryOf(node)->device->Step(node, irp);
}

NTSTATUS OnCloneComplete(PDEVICE_OBJECT, PIRP clone, PVOID context) {
  auto* parent = static_cast<PIRP>(context);
  auto* e = static_cast<RequestEntry*>(parent->Tail.Overlay.DriverContext[0]);
  auto* node =
      reinterpret_cast<RequestNode*>(reinterpret_cast<char*>(e) - offsetof(RequestNode, payload));
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  const bool cancel_started = IoSetCancelRoutine(parent, nullptr) == nullptr;
  IoReleaseCancelSpinLock(irql);
  parent->IoStatus = clone->IoStatus;
  parent->PendingReturned = clone->PendingReturned;
  if (!cancel_started) {
    e->clone = nullptr;
    clone->MdlAddress = nullptr;
    IoFreeIrp(clone);
  } else {
    KeSetEvent(&e->clone_done, IO_NO_INCREMENT, FALSE);  // the cancel routine gives it back
  }
  e->device->ParentDone(node, parent);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void OnParentCancel(PDEVICE_OBJECT, PIRP parent) {
  auto* e = static_cast<RequestEntry*>(parent->Tail.Overlay.DriverContext[0]);
  auto* node =
      reinterpret_cast<RequestNode*>(reinterpret_cast<char*>(e) - offsetof(RequestNode, payload));
  Ref(node);  // the parent may complete while this waits
  PIRP clone = e->clone;
  IoReleaseCancelSpinLock(parent->CancelIrql);
  IoCancelIrp(clone);
  KeWaitForSingleObject(&e->clone_done, Executive, KernelMode, FALSE, nullptr);
  clone->MdlAddress = nullptr;
  IoFreeIrp(clone);
  RequestTable::ReleaseNode(node);
}

void OnWork(PDEVICE_OBJECT, PVOID context) {
  auto* node = static_cast<RequestNode*>(context);
  RequestEntry* e = EntryOf(node);
  PIRP irp = e->irp;
  e->device->Work(node, irp);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  e->device->FinishCompletion(node);
}

void FilterDevice::Destroy(LONG flags) {
  if (lower_) {
    InterlockedExchange(&detaching_, 1);
    IoDetachDevice(lower_);
    if (InterlockedDecrement(&in_flight_) != 0)
      while (in_flight_ != 0)
        KeWaitForSingleObject(&drained_, Executive, KernelMode, FALSE, nullptr);
    Sleep(100);
    lower_ = nullptr;
  }
  requests_.Clear();
  if (device_) IoDeleteDevice(device_);
  device_ = nullptr;
  if (flags & 1) {
    this->~FilterDevice();
    MON_Release(this, sizeof(FilterDevice), 0);
  }
}

NTSTATUS FilterDispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* f = *static_cast<FilterDevice**>(device->DeviceExtension);
  return f->Dispatch(irp);
}

}  // namespace vyk::vykmonn

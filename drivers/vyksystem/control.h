// The control device's private requests (the IOCTL_VYKSYSTEM_* family).
#pragma once
#include "drivers/vyksystem/support.h"

namespace vyksystem {

// Requests that create, delete or look at the driver's devices, or change
// protection, run one at a time, and the shutdown takes the same lock
// before it reads the device pointers: two dismounts of one device would
// otherwise delete it twice, and a query or the shutdown could read a
// device a dismount is deleting.
class LifecycleLock {
 public:
  LifecycleLock();
  ~LifecycleLock();
  LifecycleLock(const LifecycleLock&) = delete;
  LifecycleLock& operator=(const LifecycleLock&) = delete;
};

// Device-control requests of the control device: the private request set.
NTSTATUS MC_DispatchControl(PDEVICE_OBJECT device, PIRP irp);

// Serves one private request on the control device. Every code checks its
// output and input lengths first: a short output buffer completes with
// STATUS_BUFFER_OVERFLOW, a short input with STATUS_INVALID_PARAMETER, an
// unknown code with STATUS_NOT_IMPLEMENTED, all with 0 bytes.
NTSTATUS MC_PrivateControl(PDEVICE_OBJECT device, PIRP irp);

// Cancel routine of the pended WAIT_CACHE_OVERFLOW request: clears the
// volume's slot when it still holds the request and completes it with
// STATUS_CANCELLED.
void MC_CancelOverflowWait(PDEVICE_OBJECT device, PIRP irp);

// Fills the partition list from the driver's additional-partition filters.
void MC_FillPartitionList(AdditionalPartitionList* list);

}  // namespace vyksystem

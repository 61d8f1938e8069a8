// A filter device on top of a transport device: one dispatch routine for
// every major function but PnP, an owner whose pre-dispatch hook may refuse a
// request and whose completion hook sees the result, a request entry per
// request the owner follows, completion work at PASSIVE_LEVEL, and clones of
// requests that have no stack location left for the transport.
//
// Who completes a followed request, exactly once: a request that may wait
// (the owner's check says so) is completed by its dispatch, which waits on
// the entry's event until the transport is done and then runs the completion
// work in the requestor's thread; a request that may not wait is completed by
// the completion path (in the completion routine at PASSIVE_LEVEL, else in a
// work item), and its dispatch returns STATUS_PENDING whenever that path was
// deferred.
#pragma once
#include "drivers/common/avl_tree.h"
#include "drivers/common/monitor.h"

namespace vyk::vykmonn {

class FilterDevice;

// The completion, cancel and work routines of the followed requests.
NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP, PVOID);
NTSTATUS OnCloneComplete(PDEVICE_OBJECT, PIRP, PVOID);
void OnParentCancel(PDEVICE_OBJECT, PIRP);
void OnWork(PDEVICE_OBJECT, PVOID);

// The owner's hooks (the network monitor), in slot order.
class FilterOwner {
 public:
  virtual NTSTATUS PreDispatch(FilterDevice* device, PIRP irp, BOOLEAN* needs_completion) = 0;
  virtual NTSTATUS Completion(FilterDevice* device, PIRP irp) = 0;
  virtual void DestroyOwner() = 0;

 protected:
  ~FilterOwner() = default;
};

// Whether the dispatch of a request may wait for it, in slot order.
class RequestCheck {
 public:
  virtual void DestroyCheck() = 0;
  virtual BOOLEAN MayWait(PIRP irp) = 0;

 protected:
  ~RequestCheck() = default;
};

struct RequestEntry {
  volatile LONG status;  // after forwarding
  PIRP irp;
  FilterDevice* device;
  UCHAR queued, completed, pended_before, pended_after, may_wait, needs_completion;
  KEVENT event;  // the transport is done with a request that may wait
  PIO_WORKITEM work;
  volatile LONG deferred;  // the completion went to the work item
  PIRP clone;
  KEVENT clone_done;  // the clone's completion has run (its parent's cancel waits)
};
struct RequestTraits : drivers::AvlDefaultTraits<RequestEntry, ULONG> {
  static void Cleanup(RequestEntry& e) {
    if (e.work) IoFreeWorkItem(e.work);
    e.work = nullptr;
  }
};
using RequestTable = drivers::AvlTree<RequestEntry, ULONG, RequestTraits>;
using RequestNode = RequestTable::Node;

class FilterDevice {
 public:
  // Creates the device and attaches it to the named one; null on failure.
  static FilterDevice* Create(PDRIVER_OBJECT driver, const char16_t* device_name,
                              RequestCheck* check);
  // Waits until no dispatch uses the owner, then sets the new one.
  void SetOwner(FilterOwner* owner);
  // Detaches, waits for the requests in flight, deletes the device; with
  // bit 0 the record is given back.
  virtual void Destroy(LONG flags);
  virtual NTSTATUS Dispatch(PIRP irp);

  PDEVICE_OBJECT device() const { return device_; }
  PDEVICE_OBJECT lower() const { return lower_; }
  // Entries live and in the table (leak checks).
  LONG EntriesLive() const { return requests_.Live(); }
  ULONG EntriesInTable() const { return requests_.Count(); }

 private:
  FilterDevice(RequestCheck* check);
  virtual ~FilterDevice() = default;
  friend NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP, PVOID);
  friend NTSTATUS OnCloneComplete(PDEVICE_OBJECT, PIRP, PVOID);
  friend void OnParentCancel(PDEVICE_OBJECT, PIRP);
  friend void OnWork(PDEVICE_OBJECT, PVOID);

  bool TakeOwner(FilterOwner** owner);
  void DropOwner();
  void LowerInFlight();
  RequestNode* NewEntry(PIRP irp);
  void ReleaseEntry(RequestNode* node);
  NTSTATUS Forward(RequestNode* node);
  NTSTATUS ForwardClone(RequestNode* node);
  NTSTATUS Step(RequestNode* node, PIRP irp);
  void Work(RequestNode* node, PIRP irp);
  void FinishCompletion(RequestNode* node);
  void ParentDone(RequestNode* node, PIRP parent);

  PDEVICE_OBJECT device_ = nullptr;
  RequestCheck* check_;
  FilterOwner* owner_ = nullptr;
  volatile LONG owner_uses_ = 0;
  PDEVICE_OBJECT lower_ = nullptr;
  KEVENT drained_;
  volatile LONG in_flight_ = 1;  // the base reference
  volatile LONG detaching_ = 0;
  RequestTable requests_;
  volatile LONG sequence_ = 0;
  KSPIN_LOCK lock_;  // the owner and the request table
};

// The dispatch routine of the driver's major functions 0 to 26.
NTSTATUS FilterDispatch(PDEVICE_OBJECT device, PIRP irp);

constexpr ULONG kTagDevice = POOL_TAG("ZlAD");

}  // namespace vyk::vykmonn

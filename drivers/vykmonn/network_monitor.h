// The network monitor's context: the owner of the filter devices on the four
// transports, the network provider of the core monitoring driver, and the
// three tables (address objects, connection objects, hooked event handlers)
// under one spin lock.
#pragma once
#include "drivers/common/avl_tree.h"
#include "drivers/common/monitor.h"
#include "drivers/vykmonn/filter_device.h"
#include "platform/kernel/tdi/tdi.h"

namespace vyk::vykmonn {

using drivers::MonitorEventFrame;
using drivers::NetAddress;

enum NetEventClass : ULONG {
  NET_EVENT_TCP_OPEN = 0x1,
  NET_EVENT_UDP_OPEN = 0x2,
  NET_EVENT_LISTEN = 0x4,
  NET_EVENT_ACCEPT = 0x8,
  NET_EVENT_CONNECT = 0x10,
  NET_EVENT_TCP_SEND = 0x20,
  NET_EVENT_TCP_RECEIVE = 0x40,
  NET_EVENT_UDP_SEND = 0x80,
  NET_EVENT_UDP_RECEIVE = 0x100,
  NET_EVENT_TCP_FIRST_SEND = 0x200,
  NET_EVENT_TCP_FIRST_RECEIVE = 0x400,
  NET_EVENT_UDP_FIRST_SEND = 0x800,
  NET_EVENT_UDP_FIRST_RECEIVE = 0x1000,
};
constexpr ULONG kRegisteredMask = 0x1FFC;  // all but the two opens
constexpr ULONG64 kEventWord =
    drivers::MakeEventWord(drivers::EVENT_SOURCE_NETWORK, kRegisteredMask);

constexpr ULONG kTagContext = POOL_TAG("ZlTH");
constexpr ULONG kTagBuffer = POOL_TAG("ZlNP");
constexpr UCHAR kProtocolTcp = 6, kProtocolUdp = 17;

// The event record of every network event, one per address object.
struct AddressRecord {
  HANDLE pid;  // of the thread that opened the address object
  NetAddress local;
  NetAddress remote;  // the last peer seen
  volatile LONG first_send;
  volatile LONG first_receive;
  UCHAR protocol;  // 17 until known to be 6
};
struct AddressTraits : drivers::AvlDefaultTraits<AddressRecord> {
  static void Init(AddressRecord& r) {
    r.first_send = 1;
    r.first_receive = 1;
    r.protocol = kProtocolUdp;
  }
};
using AddressTable = drivers::AvlTree<AddressRecord, ULONG_PTR, AddressTraits>;

struct ConnectionEntry {
  PFILE_OBJECT address;  // the address object it is associated with
};
using ConnectionTable = drivers::AvlTree<ConnectionEntry>;

struct HookEntry {
  volatile LONG count;  // handlers stored
  PFILE_OBJECT address;
  PVOID handler[TDI_EVENT_TYPES];
  PVOID context[TDI_EVENT_TYPES];
};
using HookTable = drivers::AvlTree<HookEntry>;

// The frame reported for a network event: its body is the one word after
// it, the record's address.
struct NetEvent {
  MonitorEventFrame frame;
  AddressRecord* record;
};

class NetworkMonitor final : public FilterOwner,
                             public drivers::MonitorProvider,
                             public drivers::ObjectDestroyInterface,
                             public RequestCheck {
 public:
  // Made in MON_Allocate's block; null when there is none.
  static NetworkMonitor* Create();
  // Attaches the filter devices, fills the hook routines, takes the
  // devices and registers the provider.
  NTSTATUS Start(PDRIVER_OBJECT driver);

  // FilterOwner
  NTSTATUS PreDispatch(FilterDevice* device, PIRP irp, BOOLEAN* needs_completion) override;
  NTSTATUS Completion(FilterDevice* device, PIRP irp) override;
  void DestroyOwner() override { Teardown(1); }
  // MonitorProvider
  NTSTATUS SetEventMask(LONG enabled, ULONG64 mask_word) override;
  void GetAttribute(MonitorEventFrame* frame, ULONG id, drivers::AttributeValue* result) override;
  NTSTATUS Reserved() override { return STATUS_NOT_IMPLEMENTED; }
  PVOID GetParameterAddress(MonitorEventFrame*, LONG) override { return nullptr; }
  NTSTATUS Request(LONG, ULONG_PTR, ULONG_PTR) override { return STATUS_SUCCESS; }
  NTSTATUS ThreadNotify(HANDLE, LONG, BOOLEAN) override { return STATUS_SUCCESS; }
  PVOID Destroy(LONG flags) override {
    Teardown(flags);
    return nullptr;
  }
  // ObjectDestroyInterface
  PVOID DestroyObject(LONG flags) override {
    Teardown(flags);
    return nullptr;
  }
  // RequestCheck
  void DestroyCheck() override {}
  BOOLEAN MayWait(PIRP irp) override;

  // The hook routines' side (hooks.cpp): the client's handler of a type for
  // an address object, and the record, referenced (release with Release).
  bool ClientHandler(PFILE_OBJECT address, LONG type, PVOID* handler, PVOID* context);
  AddressTable::Node* FindRecord(PFILE_OBJECT address);
  static void Release(AddressTable::Node* n) { AddressTable::ReleaseNode(n); }
  // Reports one class; STATUS_ACCESS_DENIED when refused.
  NTSTATUS Report(ULONG event_class, AddressRecord* record);
  // The first-x then x classes of a send or receive.
  NTSTATUS ReportFirstOr(ULONG first_class, ULONG later_class, volatile LONG* first,
                         AddressRecord* record);
  // Stores a TDI address into a NetAddress under the lock; false when unsupported.
  bool StoreRemote(AddressRecord* record, const void* ta, LONG length, bool tcp);

  // For tests.
  void Counts(ULONG* addresses, ULONG* connections, ULONG* hooks);
  LONG FilterEntries() const;

 private:
  NetworkMonitor();
  ~NetworkMonitor() = default;
  void Teardown(LONG flags);
  FilterDevice* DeviceOf(int i) const { return devices_[i]; }
  bool IsTcp(FilterDevice* d) const { return d && (d == devices_[0] || d == devices_[1]); }

  void AddressOpened(FilterDevice* device, PIRP irp, PIO_STACK_LOCATION stack);
  NTSTATUS OnConnect(PIRP irp, PIO_STACK_LOCATION stack);
  NTSTATUS OnListen(PIO_STACK_LOCATION stack);
  NTSTATUS OnSend(PIO_STACK_LOCATION stack);
  NTSTATUS OnSendDatagram(PIO_STACK_LOCATION stack);
  NTSTATUS OnSetEventHandler(PIO_STACK_LOCATION stack, BOOLEAN* needs_completion);
  void Associated(PIO_STACK_LOCATION stack);
  void HandlerSetFailed(PIRP irp, PIO_STACK_LOCATION stack);
  void Forget(PFILE_OBJECT file);
  // The record of the address object a file object (address or connection)
  // stands for, referenced; *on_connection when it came through a connection.
  AddressTable::Node* RecordOf(PFILE_OBJECT file, bool* on_connection);

  FilterDevice* devices_[4] = {};  // Tcp, Tcp6, Udp, Udp6
  KSPIN_LOCK lock_;                // the three tables
  AddressTable addresses_;
  ConnectionTable connections_;
  HookTable hooks_;
  PVOID hook_routines_[TDI_EVENT_TYPES] = {};
  volatile LONG listener_ = 0;
  KEVENT drained_;
  volatile LONG reports_ = 1;  // the base reference
  ULONG64 mask_word_ = kEventWord;
  bool registered_ = false;
  bool torn_down_ = false;
};

// The driver's one context, while it runs (module.cpp).
NetworkMonitor* Running();

// Tracing (module.cpp).
enum TraceFlag : ULONG {
  TRACE_START = 0x1,
  TRACE_ALLOCATION = 0x2,
  TRACE_IRQL = 0x4,
  TRACE_SYSTEM_CALL = 0x8
};
constexpr UCHAR TRACE_ERROR = 2, TRACE_WARNING = 3;
void Trace(USHORT point, ULONG flag, UCHAR level, ULONG value = 0);

// The hook routines by event type (hooks.cpp); null for unhooked types.
extern PVOID const kHookRoutines[TDI_EVENT_TYPES];

// Whether a TDI address of length bytes is one the monitor follows (trace
// points 15-17 when not); the NetAddress it stands for.
bool SupportedAddress(const void* ta, LONG length, NetAddress* out);

}  // namespace vyk::vykmonn

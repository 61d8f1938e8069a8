// The network monitor's context: start and teardown, the provider's slots,
// the requests it follows on the transports (pre-dispatch and completion).
#include <cstring>
#include <new>

#include "drivers/vykmonn/network_monitor.h"

namespace vyk::vykmonn {

using drivers::AttributeValue;
using drivers::MON_BLOCK_BUFFER;
using drivers::MON_BLOCK_OBJECT;
using drivers::MON_POOL_NONPAGED;

namespace {

constexpr ULONG kQueryBufferSize = 85;

struct SpinHold {
  PKSPIN_LOCK lock;
  KIRQL irql;
  explicit SpinHold(PKSPIN_LOCK l) : lock(l), irql(KeAcquireSpinLockRaiseToDpc(l)) {}
  ~SpinHold() { KeReleaseSpinLock(lock, irql); }
};

ULONG_PTR Key(PFILE_OBJECT f) { return reinterpret_cast<ULONG_PTR>(f); }

NTSTATUS QueryDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void Sleep(LONG milliseconds) {
  LARGE_INTEGER t;
  t.QuadPart = -10000LL * milliseconds;
  KeDelayExecutionThread(KernelMode, FALSE, &t);
}

}  // namespace

bool SupportedAddress(const void* ta, LONG length, NetAddress* out) {
  if (!ta || length < static_cast<LONG>(offsetof(TRANSPORT_ADDRESS, Address) + 4)) return false;
  const auto* t = static_cast<const TRANSPORT_ADDRESS*>(ta);
  const TA_ADDRESS* a = t->Address;
  const LONG room = length - static_cast<LONG>(offsetof(TRANSPORT_ADDRESS, Address) + 4);
  NetAddress n{};
  if (a->AddressType == TDI_ADDRESS_TYPE_IP) {
    if (a->AddressLength != TDI_ADDRESS_LENGTH_IP || room < TDI_ADDRESS_LENGTH_IP) {
      Trace(16, TRACE_START, TRACE_WARNING, a->AddressLength);
      return false;
    }
    TDI_ADDRESS_IP ip;
    std::memcpy(&ip, a->Address, sizeof ip);
    std::memcpy(n.address, &ip.in_addr, 4);
    n.port = static_cast<USHORT>(ip.sin_port >> 8 | ip.sin_port << 8);
    n.family = drivers::NET_FAMILY_IPV4;
  } else if (a->AddressType == TDI_ADDRESS_TYPE_IP6) {
    if (a->AddressLength != TDI_ADDRESS_LENGTH_IP6 || room < TDI_ADDRESS_LENGTH_IP6) {
      Trace(17, TRACE_START, TRACE_WARNING, a->AddressLength);
      return false;
    }
    TDI_ADDRESS_IP6 ip;
    std::memcpy(&ip, a->Address, sizeof ip);
    std::memcpy(n.address, ip.sin6_addr, 16);
    n.port = static_cast<USHORT>(ip.sin6_port >> 8 | ip.sin6_port << 8);
    n.family = drivers::NET_FAMILY_IPV6;
  } else {
    Trace(15, TRACE_START, TRACE_WARNING, a->AddressType);
    return false;
  }
  if (out) *out = n;
  return true;
}

NetworkMonitor::NetworkMonitor() {
  KeInitializeSpinLock(&lock_);
  KeInitializeEvent(&drained_, SynchronizationEvent, FALSE);
}

NetworkMonitor* NetworkMonitor::Create() {
  void* block =
      MON_Allocate(sizeof(NetworkMonitor), MON_POOL_NONPAGED, kTagContext, MON_BLOCK_OBJECT);
  if (!block) {
    Trace(10, TRACE_ALLOCATION, TRACE_ERROR);
    return nullptr;
  }
  return new (block) NetworkMonitor();
}

NTSTATUS NetworkMonitor::Start(PDRIVER_OBJECT driver) {
  struct {
    const char16_t* name;
    bool required;
    USHORT point;
  } const names[4] = {{u"\\Device\\Tcp", true, 11},
                      {u"\\Device\\Tcp6", false, 12},
                      {u"\\Device\\Udp", true, 13},
                      {u"\\Device\\Udp6", false, 14}};
  for (int i = 0; i < 4; ++i) {
    devices_[i] = FilterDevice::Create(driver, names[i].name, this);
    if (!devices_[i]) {
      Trace(names[i].point, TRACE_START, names[i].required ? TRACE_ERROR : TRACE_WARNING);
      if (names[i].required) return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  for (LONG t = 0; t < TDI_EVENT_TYPES; ++t) hook_routines_[t] = kHookRoutines[t];
  for (FilterDevice* d : devices_)
    if (d) d->SetOwner(this);
  const NTSTATUS st = MON_RegisterProvider(this, kEventWord, TRUE);
  if (!NT_SUCCESS(st)) return st;
  registered_ = true;
  return STATUS_SUCCESS;
}

void NetworkMonitor::Teardown(LONG flags) {
  if (!torn_down_) {
    torn_down_ = true;
    if (registered_) MON_RegisterProvider(this, kEventWord, FALSE);
    registered_ = false;
    for (FilterDevice* d : devices_)
      if (d) d->SetOwner(nullptr);
    {
      SpinHold h(&lock_);
      hooks_.Clear();
    }
    if (InterlockedDecrement(&reports_) != 0)
      while (reports_ != 0) KeWaitForSingleObject(&drained_, Executive, KernelMode, FALSE, nullptr);
    Sleep(100);
    for (FilterDevice*& d : devices_) {
      if (d) d->Destroy(1);
      d = nullptr;
    }
    SpinHold h(&lock_);
    hooks_.Clear();
    connections_.Clear();
    addresses_.Clear();
  }
  if (flags & 1) {
    this->~NetworkMonitor();
    MON_Release(this, sizeof(NetworkMonitor), 0);
  }
}

// ---- The provider ----
NTSTATUS NetworkMonitor::SetEventMask(LONG enabled, ULONG64 mask_word) {
  if (enabled) mask_word_ = mask_word;
  InterlockedExchange(&listener_, enabled ? 1 : 0);
  return STATUS_SUCCESS;
}

void NetworkMonitor::GetAttribute(MonitorEventFrame* frame, ULONG id, AttributeValue* result) {
  *result = {};
  if (!frame || !frame->body) return;
  AddressRecord* r = *static_cast<AddressRecord**>(frame->body);
  if (!r) return;
  switch (id) {
    case drivers::ATTRIBUTE_TIME: {
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      *result = {drivers::ATTRIBUTE_UINT64, static_cast<ULONG64>(now.QuadPart)};
      return;
    }
    case drivers::ATTRIBUTE_PROCESS_ID:
      *result = {drivers::ATTRIBUTE_ID, static_cast<ULONG64>(reinterpret_cast<uintptr_t>(r->pid))};
      return;
    case drivers::ATTRIBUTE_THREAD_ID: {
      const HANDLE t = KeGetCurrentIrql() == PASSIVE_LEVEL ? PsGetCurrentThreadId() : nullptr;
      *result = {drivers::ATTRIBUTE_ID, static_cast<ULONG64>(reinterpret_cast<uintptr_t>(t))};
      return;
    }
    case drivers::ATTRIBUTE_LOCAL_ADDRESS:
    case drivers::ATTRIBUTE_LOCAL_PORT:
    case drivers::ATTRIBUTE_LOCAL_ENDPOINT:
      *result = {drivers::ATTRIBUTE_ADDRESS, reinterpret_cast<ULONG64>(&r->local)};
      return;
    case drivers::ATTRIBUTE_REMOTE_ADDRESS:
    case drivers::ATTRIBUTE_REMOTE_PORT:
      *result = {drivers::ATTRIBUTE_ADDRESS, reinterpret_cast<ULONG64>(&r->remote)};
      return;
    default:
      return;
  }
}

NTSTATUS NetworkMonitor::Report(ULONG event_class, AddressRecord* record) {
  if (!listener_) return STATUS_SUCCESS;
  InterlockedIncrement(&reports_);
  NetEvent ev{{event_class, drivers::EVENT_SOURCE_NETWORK, nullptr}, record};
  ev.frame.body = &ev.record;
  const LONG refused = MON_ReportEvent(this, &ev.frame, event_class, 0);
  if (InterlockedDecrement(&reports_) == 0) KeSetEvent(&drained_, IO_NO_INCREMENT, FALSE);
  return refused ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

NTSTATUS NetworkMonitor::ReportFirstOr(ULONG first_class, ULONG later_class, volatile LONG* first,
                                       AddressRecord* record) {
  if (InterlockedCompareExchange(first, 0, 1) == 1) {
    const NTSTATUS st = Report(first_class, record);
    if (!NT_SUCCESS(st)) return st;
  }
  return Report(later_class, record);
}

bool NetworkMonitor::StoreRemote(AddressRecord* record, const void* ta, LONG length, bool tcp) {
  NetAddress remote;
  if (length <= 11 || !SupportedAddress(ta, length, &remote)) return false;
  SpinHold h(&lock_);
  record->remote = remote;
  if (tcp) record->protocol = kProtocolTcp;
  return true;
}

// ---- Tables ----
AddressTable::Node* NetworkMonitor::FindRecord(PFILE_OBJECT address) {
  SpinHold h(&lock_);
  return addresses_.Find(Key(address));
}

AddressTable::Node* NetworkMonitor::RecordOf(PFILE_OBJECT file, bool* on_connection) {
  SpinHold h(&lock_);
  PFILE_OBJECT address = file;
  *on_connection = false;
  if (ConnectionTable::Node* c = connections_.Find(Key(file))) {
    address = c->payload.address;
    *on_connection = true;
    ConnectionTable::ReleaseNode(c);
  }
  return addresses_.Find(Key(address));
}

bool NetworkMonitor::ClientHandler(PFILE_OBJECT address, LONG type, PVOID* handler,
                                   PVOID* context) {
  *handler = *context = nullptr;
  {
    SpinHold h(&lock_);
    if (HookTable::Node* n = hooks_.Find(Key(address))) {
      *handler = n->payload.handler[type];
      *context = n->payload.context[type];
      HookTable::ReleaseNode(n);
    }
  }
  if (!*handler) Trace(24, TRACE_START, TRACE_ERROR, static_cast<ULONG>(type));
  return *handler != nullptr;
}

void NetworkMonitor::Forget(PFILE_OBJECT file) {
  SpinHold h(&lock_);
  if (HookTable::Node* n = hooks_.Find(Key(file))) {
    hooks_.Remove(n);
    HookTable::ReleaseNode(n);
  }
  if (AddressTable::Node* n = addresses_.Find(Key(file))) {
    addresses_.Remove(n);
    AddressTable::ReleaseNode(n);
  }
  if (ConnectionTable::Node* n = connections_.Find(Key(file))) {
    connections_.Remove(n);
    ConnectionTable::ReleaseNode(n);
  }
}

void NetworkMonitor::Counts(ULONG* addresses, ULONG* connections, ULONG* hooks) {
  SpinHold h(&lock_);
  *addresses = addresses_.Count();
  *connections = connections_.Count();
  *hooks = hooks_.Count();
}

LONG NetworkMonitor::FilterEntries() const {
  LONG n = 0;
  for (FilterDevice* d : devices_)
    if (d) n += d->EntriesLive();
  return n;
}

// ---- Requests ----
BOOLEAN NetworkMonitor::MayWait(PIRP irp) {
  PETHREAD thread = irp->Tail.Overlay.Thread;
  if (!thread || !NT_SUCCESS(ObReferenceObjectByPointer(thread, 0, *PsThreadType, KernelMode)))
    return TRUE;
  ObDereferenceObject(thread);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (s->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) return TRUE;
  switch (s->MinorFunction) {
    case TDI_CONNECT:
    case TDI_LISTEN:
    case TDI_SEND:
    case TDI_RECEIVE:
    case TDI_SEND_DATAGRAM:
    case TDI_RECEIVE_DATAGRAM:
      return FALSE;
    default:
      return TRUE;
  }
}

NTSTATUS NetworkMonitor::PreDispatch(FilterDevice*, PIRP irp, BOOLEAN* needs_completion) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  *needs_completion = FALSE;
  switch (s->MajorFunction) {
    case IRP_MJ_CREATE: {
      auto* ea = static_cast<PFILE_FULL_EA_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
      const ULONG length = s->Parameters.Create.EaLength;
      if (ea &&
          length >= offsetof(FILE_FULL_EA_INFORMATION, EaName) + TDI_TRANSPORT_ADDRESS_LENGTH &&
          ea->EaNameLength == TDI_TRANSPORT_ADDRESS_LENGTH &&
          std::memcmp(ea->EaName, TdiTransportAddress, TDI_TRANSPORT_ADDRESS_LENGTH) == 0)
        *needs_completion = TRUE;
      return STATUS_SUCCESS;
    }
    case IRP_MJ_CLOSE:
      Forget(s->FileObject);
      return STATUS_SUCCESS;
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      switch (s->MinorFunction) {
        case TDI_ASSOCIATE_ADDRESS:
          *needs_completion = TRUE;
          return STATUS_SUCCESS;
        case TDI_CONNECT:
          return OnConnect(irp, s);
        case TDI_LISTEN:
          return OnListen(s);
        case TDI_SEND:
          return OnSend(s);
        case TDI_SEND_DATAGRAM:
          return OnSendDatagram(s);
        case TDI_SET_EVENT_HANDLER:
          return OnSetEventHandler(s, needs_completion);
        default:
          return STATUS_SUCCESS;
      }
    default:
      return STATUS_SUCCESS;
  }
}

NTSTATUS NetworkMonitor::OnConnect(PIRP, PIO_STACK_LOCATION s) {
  auto* p = TdiParameters<TDI_REQUEST_KERNEL_CONNECT>(s);
  PTDI_CONNECTION_INFORMATION info = p->RequestConnectionInformation;
  if (!info || !info->RemoteAddress || info->RemoteAddressLength <= 11 ||
      !SupportedAddress(info->RemoteAddress, info->RemoteAddressLength, nullptr))
    return STATUS_SUCCESS;
  bool on_connection = false;
  AddressTable::Node* n = RecordOf(s->FileObject, &on_connection);
  if (!n) return STATUS_SUCCESS;
  StoreRemote(&n->payload, info->RemoteAddress, info->RemoteAddressLength, on_connection);
  NTSTATUS st = STATUS_SUCCESS;
  if (on_connection) st = Report(NET_EVENT_CONNECT, &n->payload);
  Release(n);
  return st;
}

NTSTATUS NetworkMonitor::OnListen(PIO_STACK_LOCATION s) {
  bool on_connection = false;
  AddressTable::Node* n = RecordOf(s->FileObject, &on_connection);
  if (!n) return STATUS_SUCCESS;
  {
    SpinHold h(&lock_);
    n->payload.protocol = kProtocolTcp;
  }
  const NTSTATUS st = Report(NET_EVENT_LISTEN, &n->payload);
  Release(n);
  return st;
}

NTSTATUS NetworkMonitor::OnSend(PIO_STACK_LOCATION s) {
  bool on_connection = false;
  AddressTable::Node* n = RecordOf(s->FileObject, &on_connection);
  if (!n) return STATUS_SUCCESS;
  AddressRecord* r = &n->payload;
  NTSTATUS st = STATUS_SUCCESS;
  if (r->local.family && r->remote.family) {
    const bool udp = r->protocol == kProtocolUdp;
    st = ReportFirstOr(udp ? NET_EVENT_UDP_FIRST_SEND : NET_EVENT_TCP_FIRST_SEND,
                       udp ? NET_EVENT_UDP_SEND : NET_EVENT_TCP_SEND, &r->first_send, r);
  }
  Release(n);
  return st;
}

NTSTATUS NetworkMonitor::OnSendDatagram(PIO_STACK_LOCATION s) {
  AddressTable::Node* n = FindRecord(s->FileObject);
  if (!n) return STATUS_SUCCESS;
  auto* p = TdiParameters<TDI_REQUEST_KERNEL_SENDDG>(s);
  PTDI_CONNECTION_INFORMATION info = p->SendDatagramInformation;
  NTSTATUS st = STATUS_SUCCESS;
  if (info && StoreRemote(&n->payload, info->RemoteAddress, info->RemoteAddressLength, false))
    st = ReportFirstOr(NET_EVENT_UDP_FIRST_SEND, NET_EVENT_UDP_SEND, &n->payload.first_send,
                       &n->payload);
  Release(n);
  return st;
}

NTSTATUS NetworkMonitor::OnSetEventHandler(PIO_STACK_LOCATION s, BOOLEAN* needs_completion) {
  auto* p = TdiParameters<TDI_REQUEST_KERNEL_SET_EVENT>(s);
  AddressTable::Node* n = FindRecord(s->FileObject);
  if (!n) return STATUS_SUCCESS;
  NTSTATUS st = STATUS_SUCCESS;
  if (p->EventType == TDI_EVENT_CONNECT) st = Report(NET_EVENT_LISTEN, &n->payload);
  Release(n);
  if (!NT_SUCCESS(st)) return st;
  if (p->EventType < 0 || p->EventType >= TDI_EVENT_TYPES || !hook_routines_[p->EventType])
    return STATUS_SUCCESS;
  if (p->EventHandler) {
    SpinHold h(&lock_);
    HookTable::Node* hook = hooks_.Find(Key(s->FileObject));
    if (!hook && (hook = hooks_.AllocateNode())) {
      hook->payload.address = s->FileObject;
      hooks_.Insert(hook, Key(s->FileObject));
      InterlockedIncrement(&hook->links.refs);  // as Find gives it
    }
    if (hook) {
      hook->payload.handler[p->EventType] = p->EventHandler;
      hook->payload.context[p->EventType] = p->EventContext;
      InterlockedIncrement(&hook->payload.count);
      p->EventHandler = hook_routines_[p->EventType];
      p->EventContext = s->FileObject;
      HookTable::ReleaseNode(hook);
    }
  }
  *needs_completion = TRUE;
  return STATUS_SUCCESS;
}

NTSTATUS NetworkMonitor::Completion(FilterDevice* device, PIRP irp) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  const bool ok = NT_SUCCESS(irp->IoStatus.Status);
  if (s->MajorFunction == IRP_MJ_CREATE) {
    if (ok) AddressOpened(device, irp, s);
  } else if (s->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
    if (s->MinorFunction == TDI_ASSOCIATE_ADDRESS && ok) Associated(s);
    if (s->MinorFunction == TDI_SET_EVENT_HANDLER) HandlerSetFailed(irp, s);
  }
  return STATUS_SUCCESS;
}

void NetworkMonitor::Associated(PIO_STACK_LOCATION s) {
  auto* p = TdiParameters<TDI_REQUEST_KERNEL_ASSOCIATE>(s);
  PFILE_OBJECT address = nullptr;
  const NTSTATUS st = ObReferenceObjectByHandle(p->AddressHandle, 0, *IoFileObjectType, KernelMode,
                                                reinterpret_cast<PVOID*>(&address), nullptr);
  if (!NT_SUCCESS(st)) {
    Trace(23, TRACE_SYSTEM_CALL, TRACE_ERROR, static_cast<ULONG>(st));
    return;
  }
  {
    SpinHold h(&lock_);
    if (AddressTable::Node* r = addresses_.Find(Key(address))) {
      AddressTable::ReleaseNode(r);
      if (ConnectionTable::Node* c = connections_.AllocateNode()) {
        c->payload.address = address;
        connections_.Insert(c, Key(s->FileObject));
      }
    }
  }
  ObDereferenceObject(address);
}

void NetworkMonitor::HandlerSetFailed(PIRP irp, PIO_STACK_LOCATION s) {
  auto* p = TdiParameters<TDI_REQUEST_KERNEL_SET_EVENT>(s);
  if (NT_SUCCESS(irp->IoStatus.Status) && p->EventHandler) return;
  if (p->EventType < 0 || p->EventType >= TDI_EVENT_TYPES) return;
  SpinHold h(&lock_);
  HookTable::Node* hook = hooks_.Find(Key(s->FileObject));
  if (!hook) return;
  if (hook->payload.handler[p->EventType]) {
    hook->payload.handler[p->EventType] = nullptr;
    hook->payload.context[p->EventType] = nullptr;
    if (InterlockedDecrement(&hook->payload.count) <= 0) hooks_.Remove(hook);
  }
  HookTable::ReleaseNode(hook);
}

void NetworkMonitor::AddressOpened(FilterDevice* device, PIRP irp, PIO_STACK_LOCATION s) {
  auto* ea = static_cast<PFILE_FULL_EA_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
  if (!ea || ea->EaValueLength <= 11 || !SupportedAddress(EaValue(ea), ea->EaValueLength, nullptr))
    return;
  PFILE_OBJECT file = s->FileObject;
  PDEVICE_OBJECT transport = file->DeviceObject;
  void* buffer = MON_Allocate(kQueryBufferSize, MON_POOL_NONPAGED, kTagBuffer, MON_BLOCK_BUFFER);
  if (!buffer) {
    Trace(21, TRACE_ALLOCATION, TRACE_ERROR);
    return;
  }
  std::memset(buffer, 0, kQueryBufferSize);
  NTSTATUS st = STATUS_INSUFFICIENT_RESOURCES;
  PIRP q = IoAllocateIrp(transport->StackSize, FALSE);
  if (!q) {
    Trace(18, TRACE_SYSTEM_CALL, TRACE_ERROR);
  } else if (!IoAllocateMdl(buffer, kQueryBufferSize, FALSE, FALSE, q)) {
    Trace(19, TRACE_SYSTEM_CALL, TRACE_ERROR);
  } else {
    MmBuildMdlForNonPagedPool(q->MdlAddress);
    q->Tail.Overlay.Thread = PsGetCurrentThread();
    q->Tail.Overlay.OriginalFileObject = file;
    q->RequestorMode = KernelMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(q);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = TDI_QUERY_INFORMATION;
    next->FileObject = file;
    next->DeviceObject = transport;
    TdiParameters<TDI_REQUEST_KERNEL_QUERY_INFORMATION>(next)->QueryType = TDI_QUERY_ADDRESS_INFO;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(q, QueryDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(transport, q) == STATUS_PENDING)
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    st = q->IoStatus.Status;
    if (!NT_SUCCESS(st)) Trace(20, TRACE_SYSTEM_CALL, TRACE_ERROR, static_cast<ULONG>(st));
  }
  if (q) {
    if (q->MdlAddress) IoFreeMdl(q->MdlAddress);
    q->MdlAddress = nullptr;
    IoFreeIrp(q);
  }
  NetAddress local;
  const auto* info = static_cast<const TDI_ADDRESS_INFO*>(buffer);
  const bool supported =
      NT_SUCCESS(st) &&
      SupportedAddress(&info->Address, kQueryBufferSize - offsetof(TDI_ADDRESS_INFO, Address),
                       &local);
  MON_Release(buffer, 0, 1);
  if (!supported) return;
  AddressTable::Node* n;
  {
    SpinHold h(&lock_);
    n = addresses_.AllocateNode();
  }
  if (!n) {
    Trace(22, TRACE_ALLOCATION, TRACE_ERROR);
    return;
  }
  AddressRecord* r = &n->payload;
  r->pid = PsGetCurrentProcessId();
  r->local = local;
  const bool tcp = IsTcp(device);
  r->protocol = tcp ? kProtocolTcp : kProtocolUdp;
  Report(tcp ? NET_EVENT_TCP_OPEN : NET_EVENT_UDP_OPEN, r);
  SpinHold h(&lock_);
  addresses_.Insert(n, Key(file));
}

}  // namespace vyk::vykmonn

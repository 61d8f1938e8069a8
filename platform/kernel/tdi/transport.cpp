// The simulated transport behind \Device\Tcp, \Device\Tcp6, \Device\Udp and
// \Device\Udp6.
#include "platform/kernel/tdi/transport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <new>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/kernel/runtime.h"
#include "platform/kernel/tdi/address.h"

namespace vyk::tdi {

std::string SockAddress::text() const {
  char buf[INET6_ADDRSTRLEN + 16];
  if (type == TDI_ADDRESS_TYPE_IP6) {
    char a[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, addr, a, sizeof a);
    return "[" + std::string(a) + "]:" + std::to_string(port);
  }
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", addr[0], addr[1], addr[2], addr[3], port);
  return buf;
}

namespace {

constexpr ULONG kTag = POOL_TAG("TdiO");
constexpr UCHAR kTcp = 6, kUdp = 17;

struct DeviceInfo {
  UCHAR protocol;
  USHORT type;  // TDI_ADDRESS_TYPE_IP or _IP6
};

enum class Kind { control, address, connection };

struct Chain;

struct Obj {
  volatile LONG refs = 1;  // the file object's, dropped at close
  Kind kind = Kind::control;
  DeviceInfo dev{};
  bool cleaned = false;
  // Address objects.
  SockAddress local;
  bool bound = false;
  PVOID handler[TDI_EVENT_TYPES] = {};
  PVOID context[TDI_EVENT_TYPES] = {};
  std::deque<Obj*> listening;  // connections with a TDI_LISTEN, referenced
  // Connection objects.
  CONNECTION_CONTEXT connection_context = nullptr;
  Obj* address = nullptr;  // referenced, with address_file
  PFILE_OBJECT address_file = nullptr;
  Obj* peer = nullptr;  // referenced
  bool reset = false;   // the peer went away abortively
  bool closed_by_peer = false;
  PIRP listen_irp = nullptr;
  std::deque<PIRP> receives;
  std::string buffered;
};

struct State {
  KSPIN_LOCK lock;
  PDRIVER_OBJECT driver = nullptr;
  TransportOptions options;
  std::map<std::tuple<UCHAR, USHORT, USHORT>, std::vector<Obj*>> bound;  // (protocol, type, port)
  std::set<Obj*> connections;
  ULONG held_chains = 0;
  uint64_t dropped = 0;
  USHORT next_port = 49152;
};
State* g = nullptr;
std::atomic<bool> g_at_once{false};

Obj* NewObj() {
  void* p = ExAllocatePoolWithTag(NonPagedPool, sizeof(Obj), kTag);
  return p ? new (p) Obj() : nullptr;
}
void Ref(Obj* o) { InterlockedIncrement(&o->refs); }
void Unref(Obj* o) {
  if (!o || InterlockedDecrement(&o->refs) != 0) return;
  o->~Obj();
  ExFreePoolWithTag(o, kTag);
}

struct Lock {
  KIRQL irql;
  bool held = true;
  Lock() { KeAcquireSpinLock(&g->lock, &irql); }
  ~Lock() { unlock(); }
  void unlock() {
    if (held) KeReleaseSpinLock(&g->lock, irql);
    held = false;
  }
};

// Indications are made at DISPATCH_LEVEL, as from the transport's DPCs.
struct AtDispatch {
  KIRQL old;
  AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old); }
  ~AtDispatch() { KeLowerIrql(old); }
};

bool IsOurs(PDEVICE_OBJECT d) { return d && g && d->DriverObject == g->driver; }
DeviceInfo InfoOf(PDEVICE_OBJECT d) { return *static_cast<DeviceInfo*>(d->DeviceExtension); }
Obj* ObjOf(PFILE_OBJECT f) {
  return f && IsOurs(f->DeviceObject) ? static_cast<Obj*>(f->FsContext) : nullptr;
}

NTSTATUS Finish(PIRP irp, NTSTATUS st, ULONG_PTR info) {
  if (g_at_once) {
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, 0);
    return st;
  }
  IoMarkIrpPending(irp);
  kernel::Runtime::current().completion_pool().complete(irp, st, info);
  return STATUS_PENDING;
}

NTSTATUS FinishNow(PIRP irp, NTSTATUS st, ULONG_PTR info) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, 0);
  return st;
}

// A request the transport handed to a client (an accept or receive the
// client returned from a handler): its next location becomes the current.
PIO_STACK_LOCATION TakeClientIrp(PIRP irp) {
  IoSetNextIrpStackLocation(irp);
  return IoGetCurrentIrpStackLocation(irp);
}

ULONG CopyToMdl(PIRP irp, ULONG limit, const char* data, ULONG length) {
  if (!irp->MdlAddress) return 0;
  auto* out = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
  const ULONG n = std::min({length, limit, MmGetMdlByteCount(irp->MdlAddress)});
  if (out && n) std::memcpy(out, data, n);
  return n;
}

// The bound address object that takes traffic to dest, referenced.
Obj* FindBound(UCHAR protocol, const SockAddress& dest) {
  auto it = g->bound.find({protocol, dest.type, dest.port});
  if (it == g->bound.end()) return nullptr;
  Obj* any = nullptr;
  for (Obj* o : it->second) {
    if (o->local.same_address(dest)) {
      Ref(o);
      return o;
    }
    if (o->local.any()) any = o;
  }
  if (any) Ref(any);
  return any;
}

// The address a peer sees: a wildcard bind answers with the address used.
SockAddress Seen(const SockAddress& local, const SockAddress& toward) {
  SockAddress s = local;
  if (s.any()) std::memcpy(s.addr, toward.addr, sizeof s.addr);
  return s;
}

// ---- Chained indications ----
struct Chain {
  PMDL mdl;
  ULONG length;
  char data[1];
};
Chain* NewChain(const char* data, ULONG length) {
  auto* c = static_cast<Chain*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Chain) + length, kTag));
  if (!c) return nullptr;
  std::memcpy(c->data, data, length);
  c->length = length;
  c->mdl = IoAllocateMdl(c->data, length ? length : 1, FALSE, FALSE, nullptr);
  if (!c->mdl) {
    ExFreePoolWithTag(c, kTag);
    return nullptr;
  }
  MmBuildMdlForNonPagedPool(c->mdl);
  return c;
}
void FreeChain(Chain* c) {
  IoFreeMdl(c->mdl);
  ExFreePoolWithTag(c, kTag);
}
// STATUS_PENDING keeps the chain for the client.
void ChainAnswer(Chain* c, NTSTATUS st) {
  if (st == STATUS_PENDING) {
    Lock l;
    ++g->held_chains;
    return;
  }
  FreeChain(c);
}

// ---- Receives ----
void FillReceives(Obj* c, std::vector<std::pair<PIRP, ULONG_PTR>>* done) {
  while (!c->receives.empty() && !c->buffered.empty()) {
    PIRP irp = c->receives.front();
    c->receives.pop_front();
    if (!IoSetCancelRoutine(irp, nullptr)) continue;  // its cancel routine completes it
    auto* p = TdiParameters<TDI_REQUEST_KERNEL_RECEIVE>(IoGetCurrentIrpStackLocation(irp));
    const ULONG n = CopyToMdl(irp, p->ReceiveLength, c->buffered.data(),
                              static_cast<ULONG>(c->buffered.size()));
    c->buffered.erase(0, n);
    done->push_back({irp, n});
  }
}

void CompleteAll(const std::vector<std::pair<PIRP, ULONG_PTR>>& done, NTSTATUS st) {
  for (auto& [irp, info] : done) FinishNow(irp, st, info);
}

// Bytes arriving at connection c from its peer.
void Deliver(Obj* c, const char* data, ULONG length, bool expedited) {
  PVOID handler = nullptr, context = nullptr;
  bool chained = false;
  std::vector<std::pair<PIRP, ULONG_PTR>> done;
  {
    Lock l;
    const bool waiting = !c->buffered.empty() || !c->receives.empty();
    if (c->address && !waiting) {
      const LONG plain = expedited ? TDI_EVENT_RECEIVE_EXPEDITED : TDI_EVENT_RECEIVE;
      const LONG chain =
          expedited ? TDI_EVENT_CHAINED_RECEIVE_EXPEDITED : TDI_EVENT_CHAINED_RECEIVE;
      if (c->address->handler[chain]) {
        handler = c->address->handler[chain];
        context = c->address->context[chain];
        chained = true;
      } else if (c->address->handler[plain]) {
        handler = c->address->handler[plain];
        context = c->address->context[plain];
      }
    }
    if (!handler) {
      c->buffered.append(data, length);
      FillReceives(c, &done);
    }
  }
  CompleteAll(done, STATUS_SUCCESS);
  if (!handler) return;
  const ULONG flags =
      (expedited ? TDI_RECEIVE_EXPEDITED : TDI_RECEIVE_NORMAL) | TDI_RECEIVE_ENTIRE_MESSAGE;
  if (chained) {
    Chain* ch = NewChain(data, length);
    if (!ch) return;
    NTSTATUS st;
    {
      AtDispatch d;
      st = reinterpret_cast<PTDI_IND_CHAINED_RECEIVE>(handler)(context, c->connection_context,
                                                               flags, length, 0, ch->mdl, ch);
    }
    ChainAnswer(ch, st);
    return;
  }
  ULONG taken = 0;
  PIRP irp = nullptr;
  NTSTATUS st;
  {
    AtDispatch d;
    st = reinterpret_cast<PTDI_IND_RECEIVE>(handler)(context, c->connection_context, flags, length,
                                                     length, &taken, const_cast<char*>(data), &irp);
  }
  if (taken > length) taken = length;
  if (st == STATUS_MORE_PROCESSING_REQUIRED && irp) {
    auto* p = TdiParameters<TDI_REQUEST_KERNEL_RECEIVE>(TakeClientIrp(irp));
    const ULONG n = CopyToMdl(irp, p->ReceiveLength, data + taken, length - taken);
    taken += n;
    FinishNow(irp, STATUS_SUCCESS, n);
  } else if (st != STATUS_SUCCESS) {
    taken = 0;
  }
  if (taken < length) {
    Lock l;
    c->buffered.append(data + taken, length - taken);
    FillReceives(c, &done);
  }
  CompleteAll(done, STATUS_SUCCESS);
}

// ---- Connections ----
// Breaks c's link; its peer is told (disconnect handler) and its waiting
// receives end (0 bytes after a release, reset after an abort).
void Unlink(Obj* c, bool abort) {
  Obj* peer = nullptr;
  PVOID handler = nullptr, context = nullptr;
  std::vector<std::pair<PIRP, ULONG_PTR>> ended;
  {
    Lock l;
    peer = c->peer;
    if (!peer) return;
    c->peer = nullptr;
    if (peer->peer == c) {
      peer->peer = nullptr;
      Unref(c);  // the peer's reference to c
    }
    if (abort)
      peer->reset = true;
    else
      peer->closed_by_peer = true;
    if (peer->address) {
      handler = peer->address->handler[TDI_EVENT_DISCONNECT];
      context = peer->address->context[TDI_EVENT_DISCONNECT];
    }
    if (peer->buffered.empty())
      while (!peer->receives.empty()) {
        PIRP irp = peer->receives.front();
        peer->receives.pop_front();
        if (IoSetCancelRoutine(irp, nullptr)) ended.push_back({irp, 0});
      }
  }
  CompleteAll(ended, abort ? STATUS_CONNECTION_RESET : STATUS_SUCCESS);
  if (handler) {
    AtDispatch d;
    reinterpret_cast<PTDI_IND_DISCONNECT>(handler)(
        context, peer->connection_context, 0, nullptr, 0, nullptr,
        abort ? TDI_DISCONNECT_ABORT : TDI_DISCONNECT_RELEASE);
  }
  Unref(peer);  // c's reference to its peer
}

// Links a and b (both referenced by each other).
void Link(Obj* a, Obj* b) {
  Ref(a);
  Ref(b);
  a->peer = b;
  b->peer = a;
  a->reset = b->reset = a->closed_by_peer = b->closed_by_peer = false;
}

void CancelQueued(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  {
    Lock l;
    Obj* c = ObjOf(IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (c) {
      auto& q = c->receives;
      q.erase(std::remove(q.begin(), q.end(), irp), q.end());
      if (c->listen_irp == irp) {
        c->listen_irp = nullptr;
        if (c->address) {
          auto& lq = c->address->listening;
          auto it = std::find(lq.begin(), lq.end(), c);
          if (it != lq.end()) {
            lq.erase(it);
            Unref(c);
          }
        }
      }
    }
  }
  FinishNow(irp, STATUS_CANCELLED, 0);
}

// Queues irp with the cancel routine; false when it was already cancelled.
bool Queue(PIRP irp) {
  IoSetCancelRoutine(irp, CancelQueued);
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) return false;
  return true;
}

NTSTATUS Connect(Obj* c, PIRP irp, PIO_STACK_LOCATION stack) {
  auto* p = TdiParameters<TDI_REQUEST_KERNEL_CONNECT>(stack);
  SockAddress remote;
  if (c->kind != Kind::connection || !c->address) return Finish(irp, STATUS_INVALID_CONNECTION, 0);
  if (!p->RequestConnectionInformation ||
      !ParseTransportAddress(p->RequestConnectionInformation->RemoteAddress,
                             p->RequestConnectionInformation->RemoteAddressLength, &remote) ||
      remote.type != c->dev.type)
    return Finish(irp, STATUS_INVALID_ADDRESS_COMPONENT, 0);
  Obj* listener = nullptr;
  SockAddress from;
  PVOID handler = nullptr, context = nullptr;
  {
    Lock l;
    if (c->peer) return Finish(irp, STATUS_INVALID_CONNECTION, 0);
    listener = FindBound(c->dev.protocol, remote);
    from = Seen(c->address->local, remote);
    if (listener) {
      handler = listener->handler[TDI_EVENT_CONNECT];
      context = listener->context[TDI_EVENT_CONNECT];
      if (!handler) {
        // A pending listen takes it.
        while (!listener->listening.empty()) {
          Obj* a = listener->listening.front();
          listener->listening.pop_front();
          PIRP li = a->listen_irp;
          a->listen_irp = nullptr;
          const bool taken = li && IoSetCancelRoutine(li, nullptr);
          if (taken) Link(c, a);
          Unref(a);  // the queue's reference
          if (!taken) continue;
          l.unlock();
          Unref(listener);
          FinishNow(li, STATUS_SUCCESS, 0);
          return Finish(irp, STATUS_SUCCESS, 0);
        }
      }
    }
  }
  if (!listener) return Finish(irp, STATUS_CONNECTION_REFUSED, 0);
  if (!handler) {
    Unref(listener);
    return Finish(irp, STATUS_CONNECTION_REFUSED, 0);
  }
  TransportAddressBuffer ta;
  const ULONG ta_length = MakeTransportAddress(from, &ta);
  CONNECTION_CONTEXT accepted_context = nullptr;
  PIRP accept = nullptr;
  NTSTATUS st;
  {
    AtDispatch d;
    st = reinterpret_cast<PTDI_IND_CONNECT>(handler)(context, static_cast<LONG>(ta_length), &ta, 0,
                                                     nullptr, 0, nullptr, &accepted_context,
                                                     &accept);
  }
  if (st != STATUS_MORE_PROCESSING_REQUIRED || !accept) {
    Unref(listener);
    return Finish(irp, STATUS_CONNECTION_REFUSED, 0);
  }
  PIO_STACK_LOCATION as = TakeClientIrp(accept);
  Obj* a = ObjOf(as->FileObject);
  bool linked = false;
  {
    Lock l;
    if (a && a->kind == Kind::connection && a->address == listener && !a->peer && !a->cleaned &&
        !c->peer) {
      Link(c, a);
      linked = true;
    }
  }
  Unref(listener);
  if (!linked) {
    FinishNow(accept, STATUS_INVALID_CONNECTION, 0);
    return Finish(irp, STATUS_CONNECTION_REFUSED, 0);
  }
  FinishNow(accept, STATUS_SUCCESS, 0);
  return Finish(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Listen(Obj* c, PIRP irp) {
  Lock l;
  if (c->kind != Kind::connection || !c->address || c->peer || c->listen_irp) {
    l.unlock();
    return Finish(irp, STATUS_INVALID_CONNECTION, 0);
  }
  IoMarkIrpPending(irp);
  if (!Queue(irp)) {
    l.unlock();
    FinishNow(irp, STATUS_CANCELLED, 0);
    return STATUS_PENDING;
  }
  c->listen_irp = irp;
  Ref(c);
  c->address->listening.push_back(c);
  return STATUS_PENDING;
}

NTSTATUS Send(Obj* c, PIRP irp, PIO_STACK_LOCATION stack) {
  auto* p = TdiParameters<TDI_REQUEST_KERNEL_SEND>(stack);
  Obj* peer = nullptr;
  bool reset = false;
  {
    Lock l;
    if (c->kind == Kind::connection && c->peer) {
      peer = c->peer;
      Ref(peer);
    }
    reset = c->reset;
  }
  if (!peer) return Finish(irp, reset ? STATUS_CONNECTION_RESET : STATUS_INVALID_CONNECTION, 0);
  ULONG length = p->SendLength;
  const char* data = nullptr;
  if (irp->MdlAddress) {
    data =
        static_cast<const char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    length = std::min(length, MmGetMdlByteCount(irp->MdlAddress));
  } else {
    length = 0;
  }
  if (length) Deliver(peer, data, length, (p->SendFlags & TDI_SEND_EXPEDITED) != 0);
  Unref(peer);
  return Finish(irp, STATUS_SUCCESS, length);
}

NTSTATUS Receive(Obj* c, PIRP irp, PIO_STACK_LOCATION stack) {
  auto* p = TdiParameters<TDI_REQUEST_KERNEL_RECEIVE>(stack);
  ULONG n = 0;
  NTSTATUS st = STATUS_SUCCESS;
  {
    Lock l;
    if (c->kind != Kind::connection) {
      st = STATUS_INVALID_CONNECTION;
    } else if (!c->buffered.empty()) {
      n = CopyToMdl(irp, p->ReceiveLength, c->buffered.data(),
                    static_cast<ULONG>(c->buffered.size()));
      c->buffered.erase(0, n);
    } else if (c->peer) {
      IoMarkIrpPending(irp);
      if (!Queue(irp)) {
        l.unlock();
        FinishNow(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
      }
      c->receives.push_back(irp);
      return STATUS_PENDING;
    } else if (c->reset) {
      st = STATUS_CONNECTION_RESET;
    } else if (!c->closed_by_peer) {
      st = STATUS_INVALID_CONNECTION;
    }
  }
  return Finish(irp, st, n);
}

NTSTATUS Disconnect(Obj* c, PIRP irp, PIO_STACK_LOCATION stack) {
  if (c->kind != Kind::connection) return Finish(irp, STATUS_INVALID_CONNECTION, 0);
  const auto* p = TdiParameters<TDI_REQUEST_KERNEL_DISCONNECT>(stack);
  Unlink(c, (p->RequestFlags & TDI_DISCONNECT_ABORT) != 0);
  return Finish(irp, STATUS_SUCCESS, 0);
}

NTSTATUS SendDatagram(Obj* a, PIRP irp, PIO_STACK_LOCATION stack) {
  auto* p = TdiParameters<TDI_REQUEST_KERNEL_SENDDG>(stack);
  SockAddress dest;
  if (a->kind != Kind::address || a->dev.protocol != kUdp)
    return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (!p->SendDatagramInformation ||
      !ParseTransportAddress(p->SendDatagramInformation->RemoteAddress,
                             p->SendDatagramInformation->RemoteAddressLength, &dest) ||
      dest.type != a->dev.type)
    return Finish(irp, STATUS_INVALID_ADDRESS_COMPONENT, 0);
  ULONG length = p->SendLength;
  const char* data = "";
  if (irp->MdlAddress) {
    data =
        static_cast<const char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    length = std::min(length, MmGetMdlByteCount(irp->MdlAddress));
  } else {
    length = 0;
  }
  Obj* to = nullptr;
  PVOID handler = nullptr, context = nullptr;
  bool chained = false;
  SockAddress from;
  {
    Lock l;
    from = Seen(a->local, dest);
    to = FindBound(kUdp, dest);
    if (to && to->handler[TDI_EVENT_CHAINED_RECEIVE_DATAGRAM]) {
      handler = to->handler[TDI_EVENT_CHAINED_RECEIVE_DATAGRAM];
      context = to->context[TDI_EVENT_CHAINED_RECEIVE_DATAGRAM];
      chained = true;
    } else if (to) {
      handler = to->handler[TDI_EVENT_RECEIVE_DATAGRAM];
      context = to->context[TDI_EVENT_RECEIVE_DATAGRAM];
    }
    if (!handler) ++g->dropped;
  }
  if (handler) {
    TransportAddressBuffer ta;
    const LONG ta_length = static_cast<LONG>(MakeTransportAddress(from, &ta));
    if (chained) {
      if (Chain* ch = NewChain(data, length)) {
        NTSTATUS st;
        {
          AtDispatch d;
          st = reinterpret_cast<PTDI_IND_CHAINED_RECEIVE_DATAGRAM>(handler)(
              context, ta_length, &ta, 0, nullptr, TDI_RECEIVE_ENTIRE_MESSAGE, length, 0, ch->mdl,
              ch);
        }
        ChainAnswer(ch, st);
      }
    } else {
      ULONG taken = 0;
      PIRP rirp = nullptr;
      NTSTATUS st;
      {
        AtDispatch d;
        st = reinterpret_cast<PTDI_IND_RECEIVE_DATAGRAM>(handler)(
            context, ta_length, &ta, 0, nullptr, TDI_RECEIVE_ENTIRE_MESSAGE, length, length, &taken,
            const_cast<char*>(data), &rirp);
      }
      if (st == STATUS_MORE_PROCESSING_REQUIRED && rirp) {
        auto* rp = TdiParameters<TDI_REQUEST_KERNEL_RECEIVEDG>(TakeClientIrp(rirp));
        if (taken > length) taken = length;
        FinishNow(rirp, STATUS_SUCCESS,
                  CopyToMdl(rirp, rp->ReceiveLength, data + taken, length - taken));
      }
    }
  }
  Unref(to);
  return Finish(irp, STATUS_SUCCESS, length);
}

NTSTATUS SetEventHandler(Obj* a, PIRP irp, PIO_STACK_LOCATION stack) {
  auto* p = TdiParameters<TDI_REQUEST_KERNEL_SET_EVENT>(stack);
  if (a->kind != Kind::address) return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (p->EventType < 0 || p->EventType >= TDI_EVENT_TYPES)
    return Finish(irp, STATUS_INVALID_PARAMETER, 0);
  {
    Lock l;
    a->handler[p->EventType] = p->EventHandler;
    a->context[p->EventType] = p->EventHandler ? p->EventContext : nullptr;
  }
  return Finish(irp, STATUS_SUCCESS, 0);
}

NTSTATUS QueryInformation(Obj* o, PIRP irp, PIO_STACK_LOCATION stack) {
  auto* p = TdiParameters<TDI_REQUEST_KERNEL_QUERY_INFORMATION>(stack);
  if (p->QueryType != TDI_QUERY_ADDRESS_INFO) return Finish(irp, STATUS_NOT_IMPLEMENTED, 0);
  SockAddress local;
  {
    Lock l;
    Obj* a = o->kind == Kind::connection ? o->address : o;
    if (!a || a->kind != Kind::address) {
      l.unlock();
      return Finish(irp, STATUS_INVALID_CONNECTION, 0);
    }
    local = a->local;
  }
  struct {
    ULONG activity;
    TransportAddressBuffer ta;
  } answer{};
  answer.activity = 1;
  const ULONG size = static_cast<ULONG>(offsetof(TDI_ADDRESS_INFO, Address)) +
                     MakeTransportAddress(local, &answer.ta);
  if (!irp->MdlAddress || MmGetMdlByteCount(irp->MdlAddress) < size)
    return Finish(irp, STATUS_BUFFER_OVERFLOW, 0);
  auto* out = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
  std::memcpy(out, &answer, size);
  return Finish(irp, STATUS_SUCCESS, size);
}

NTSTATUS Associate(Obj* c, PIRP irp, PIO_STACK_LOCATION stack) {
  auto* p = TdiParameters<TDI_REQUEST_KERNEL_ASSOCIATE>(stack);
  if (c->kind != Kind::connection) return Finish(irp, STATUS_INVALID_CONNECTION, 0);
  PFILE_OBJECT file = nullptr;
  NTSTATUS st = ObReferenceObjectByHandle(p->AddressHandle, 0, *IoFileObjectType, KernelMode,
                                          reinterpret_cast<PVOID*>(&file), nullptr);
  if (!NT_SUCCESS(st)) return Finish(irp, st, 0);
  Obj* a = ObjOf(file);
  bool ok = false;
  {
    Lock l;
    if (a && a->kind == Kind::address && a->dev.protocol == kTcp && a->dev.type == c->dev.type &&
        !c->address && !a->cleaned) {
      Ref(a);
      c->address = a;
      c->address_file = file;
      ok = true;
    }
  }
  if (!ok) {
    ObDereferenceObject(file);
    return Finish(irp, STATUS_INVALID_ADDRESS, 0);
  }
  return Finish(irp, STATUS_SUCCESS, 0);
}

void Disassociate(Obj* c) {
  Obj* a = nullptr;
  PFILE_OBJECT file = nullptr;
  {
    Lock l;
    a = c->address;
    file = c->address_file;
    c->address = nullptr;
    c->address_file = nullptr;
    if (a && c->listen_irp) {
      // The listen ends with the association.
      auto& lq = a->listening;
      auto it = std::find(lq.begin(), lq.end(), c);
      if (it != lq.end()) {
        lq.erase(it);
        Unref(c);
      }
    }
  }
  Unref(a);
  if (file) ObDereferenceObject(file);
}

// ---- Create, cleanup, close ----
NTSTATUS Create(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION stack) {
  const DeviceInfo info = InfoOf(device);
  Obj* o = NewObj();
  if (!o) return FinishNow(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  o->dev = info;
  auto* ea = static_cast<PFILE_FULL_EA_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
  const ULONG ea_length = stack->Parameters.Create.EaLength;
  if (ea && ea_length >= sizeof(FILE_FULL_EA_INFORMATION) &&
      ea_length >=
          offsetof(FILE_FULL_EA_INFORMATION, EaName) + ea->EaNameLength + 1u + ea->EaValueLength) {
    const std::string name(ea->EaName, ea->EaNameLength);
    if (name == TdiTransportAddress) {
      SockAddress local;
      if (!ParseTransportAddress(EaValue(ea), ea->EaValueLength, &local) ||
          local.type != info.type) {
        Unref(o);
        return FinishNow(irp, STATUS_INVALID_ADDRESS_COMPONENT, 0);
      }
      Lock l;
      auto bound_on = [&](USHORT port) -> std::vector<Obj*>& {
        return g->bound[{info.protocol, info.type, port}];
      };
      if (local.port == 0) {
        for (int tries = 0; tries < 16384 && local.port == 0; ++tries) {
          const USHORT p = g->next_port;
          g->next_port = static_cast<USHORT>(g->next_port == 65535 ? 49152 : g->next_port + 1);
          auto it = g->bound.find({info.protocol, info.type, p});
          if (it == g->bound.end() || it->second.empty()) local.port = p;
        }
        if (local.port == 0) {
          l.unlock();
          Unref(o);
          return FinishNow(irp, STATUS_TOO_MANY_ADDRESSES, 0);
        }
      }
      std::vector<Obj*>& list = bound_on(local.port);
      for (Obj* other : list)
        if (other->local.same_address(local) || other->local.any() || local.any()) {
          l.unlock();
          Unref(o);
          return FinishNow(irp, STATUS_ADDRESS_ALREADY_EXISTS, 0);
        }
      o->kind = Kind::address;
      o->local = local;
      o->bound = true;
      list.push_back(o);
    } else if (name == TdiConnectionContext && ea->EaValueLength >= sizeof(CONNECTION_CONTEXT) &&
               info.protocol == kTcp) {
      o->kind = Kind::connection;
      std::memcpy(&o->connection_context, EaValue(ea), sizeof(CONNECTION_CONTEXT));
      Lock l;
      g->connections.insert(o);
    } else {
      Unref(o);
      return FinishNow(irp, STATUS_INVALID_PARAMETER, 0);
    }
  }
  stack->FileObject->FsContext = o;
  return FinishNow(irp, STATUS_SUCCESS, 0);
}

void Cleanup(Obj* o) {
  if (o->kind == Kind::connection) {
    Unlink(o, true);
    std::vector<std::pair<PIRP, ULONG_PTR>> ended;
    {
      Lock l;
      while (!o->receives.empty()) {
        PIRP irp = o->receives.front();
        o->receives.pop_front();
        if (IoSetCancelRoutine(irp, nullptr)) ended.push_back({irp, 0});
      }
      if (o->listen_irp && IoSetCancelRoutine(o->listen_irp, nullptr))
        ended.push_back({o->listen_irp, 0});
    }
    Disassociate(o);
    {
      Lock l;
      o->listen_irp = nullptr;
      o->cleaned = true;
    }
    CompleteAll(ended, STATUS_CANCELLED);
    return;
  }
  if (o->kind == Kind::address) {
    std::vector<Obj*> listening;
    {
      Lock l;
      o->cleaned = true;
      auto it = g->bound.find({o->dev.protocol, o->dev.type, o->local.port});
      if (it != g->bound.end()) {
        auto& v = it->second;
        v.erase(std::remove(v.begin(), v.end(), o), v.end());
        if (v.empty()) g->bound.erase(it);
      }
      for (PVOID& h : o->handler) h = nullptr;
      listening.assign(o->listening.begin(), o->listening.end());
      o->listening.clear();
    }
    for (Obj* c : listening) Unref(c);
  }
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (!g) return FinishNow(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
      return Create(device, irp, stack);
    case IRP_MJ_CLEANUP:
      if (Obj* o = ObjOf(stack->FileObject)) Cleanup(o);
      return FinishNow(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
      if (Obj* o = ObjOf(stack->FileObject)) {
        if (!o->cleaned) Cleanup(o);
        if (o->kind == Kind::connection) {
          Lock l;
          g->connections.erase(o);
        }
        stack->FileObject->FsContext = nullptr;
        Unref(o);
      }
      return FinishNow(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      break;
    default:
      return FinishNow(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  Obj* o = ObjOf(stack->FileObject);
  if (!o) return FinishNow(irp, STATUS_INVALID_HANDLE, 0);
  switch (stack->MinorFunction) {
    case TDI_ASSOCIATE_ADDRESS:
      return Associate(o, irp, stack);
    case TDI_DISASSOCIATE_ADDRESS:
      if (o->kind != Kind::connection) return Finish(irp, STATUS_INVALID_CONNECTION, 0);
      Unlink(o, true);
      Disassociate(o);
      return Finish(irp, STATUS_SUCCESS, 0);
    case TDI_CONNECT:
      return Connect(o, irp, stack);
    case TDI_LISTEN:
      return Listen(o, irp);
    case TDI_DISCONNECT:
      return Disconnect(o, irp, stack);
    case TDI_SEND:
      return Send(o, irp, stack);
    case TDI_RECEIVE:
      return Receive(o, irp, stack);
    case TDI_SEND_DATAGRAM:
      return SendDatagram(o, irp, stack);
    case TDI_SET_EVENT_HANDLER:
      return SetEventHandler(o, irp, stack);
    case TDI_QUERY_INFORMATION:
      return QueryInformation(o, irp, stack);
    default:
      return Finish(irp, STATUS_NOT_IMPLEMENTED, 0);
  }
}

NTSTATUS MakeDevice(PDRIVER_OBJECT driver, const char16_t* name, UCHAR protocol, USHORT type) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, name);
  PDEVICE_OBJECT d = nullptr;
  NTSTATUS st = IoCreateDevice(driver, sizeof(DeviceInfo), &u, FILE_DEVICE_NETWORK,
                               FILE_DEVICE_SECURE_OPEN, FALSE, &d);
  if (!NT_SUCCESS(st)) return st;
  *static_cast<DeviceInfo*>(d->DeviceExtension) = {protocol, type};
  d->Flags |= DO_DIRECT_IO;
  d->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT driver) {
  for (PDEVICE_OBJECT d = driver->DeviceObject; d;) {
    PDEVICE_OBJECT next = d->NextDevice;
    IoDeleteDevice(d);
    d = next;
  }
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  g->driver = driver;
  driver->DriverUnload = Unload;
  for (auto& f : driver->MajorFunction) f = Dispatch;
  struct {
    bool on;
    const char16_t* name;
    UCHAR protocol;
    USHORT type;
  } devices[] = {{g->options.tcp, u"\\Device\\Tcp", kTcp, TDI_ADDRESS_TYPE_IP},
                 {g->options.tcp6, u"\\Device\\Tcp6", kTcp, TDI_ADDRESS_TYPE_IP6},
                 {g->options.udp, u"\\Device\\Udp", kUdp, TDI_ADDRESS_TYPE_IP},
                 {g->options.udp6, u"\\Device\\Udp6", kUdp, TDI_ADDRESS_TYPE_IP6}};
  for (auto& d : devices)
    if (d.on) {
      NTSTATUS st = MakeDevice(driver, d.name, d.protocol, d.type);
      if (!NT_SUCCESS(st)) return st;
    }
  return STATUS_SUCCESS;
}

}  // namespace

void ReturnChain(PVOID descriptor) {
  {
    Lock l;
    if (g->held_chains) --g->held_chains;
  }
  FreeChain(static_cast<Chain*>(descriptor));
}

NTSTATUS StartTransport(const TransportOptions& options) {
  if (g) return STATUS_IMAGE_ALREADY_LOADED;
  g = new State;
  KeInitializeSpinLock(&g->lock);
  g->options = options;
  NTSTATUS st = kernel::Runtime::current().load_driver(u"Tcpip", Entry);
  if (!NT_SUCCESS(st)) {
    delete g;
    g = nullptr;
  }
  return st;
}

void StopTransport() {
  if (!g) return;
  // Files still open keep their objects; the devices no longer answer.
  kernel::Runtime::current().unload_driver(g->driver);
  delete g;
  g = nullptr;
}

void SetCompleteAtOnce(bool at_once) { g_at_once = at_once; }

TransportCounts GetTransportCounts() {
  TransportCounts c;
  if (!g) return c;
  Lock l;
  for (auto& [key, list] : g->bound) c.addresses += static_cast<ULONG>(list.size());
  c.connections = static_cast<ULONG>(g->connections.size());
  for (Obj* o : g->connections)
    if (o->peer) ++c.connected;
  c.held_chains = g->held_chains;
  c.datagrams_dropped = g->dropped;
  return c;
}

}  // namespace vyk::tdi

void TdiReturnChainedReceives(PVOID* descriptors, ULONG count) {
  for (ULONG i = 0; i < count; ++i)
    if (descriptors[i]) vyk::tdi::ReturnChain(descriptors[i]);
}

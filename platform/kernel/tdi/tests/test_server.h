// A listening address object for tests of the transport and of what sits on
// it: accepts each connection into the next of its prepared connection
// objects and keeps what its handlers were given (they run at
// DISPATCH_LEVEL, on the senders' threads).
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/tdi/client.h"

namespace vyk::tdi {

struct TestServer {
  Endpoint address;
  std::vector<std::unique_ptr<Endpoint>> connections;
  std::vector<Endpoint::Request*> accepts;
  std::atomic<int> next{0}, connects{0}, disconnects{0};
  std::atomic<bool> refuse{false};
  std::mutex mu;  // what follows
  std::string received, expedited, datagrams;
  SockAddress last_peer;
  std::vector<KIRQL> irqls;
  PVOID kept_chain = nullptr;
  bool keep_chain = false;

  static NTSTATUS OnConnect(PVOID ctx, LONG length, PVOID remote, LONG, PVOID, LONG, PVOID,
                            CONNECTION_CONTEXT* connection, PIRP* accept) {
    auto* s = static_cast<TestServer*>(ctx);
    ++s->connects;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->irqls.push_back(KeGetCurrentIrql());
      ParseTransportAddress(remote, length, &s->last_peer);
    }
    const int i = s->next;
    if (s->refuse || i >= static_cast<int>(s->accepts.size())) return STATUS_CONNECTION_REFUSED;
    ++s->next;
    *connection = s->connections[i].get();
    *accept = s->accepts[i]->irp;
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  static NTSTATUS OnReceive(PVOID ctx, CONNECTION_CONTEXT, ULONG flags, ULONG indicated, ULONG,
                            ULONG* taken, PVOID data, PIRP*) {
    auto* s = static_cast<TestServer*>(ctx);
    std::lock_guard<std::mutex> lock(s->mu);
    s->irqls.push_back(KeGetCurrentIrql());
    (flags & TDI_RECEIVE_EXPEDITED ? s->expedited : s->received)
        .append(static_cast<char*>(data), indicated);
    *taken = indicated;
    return STATUS_SUCCESS;
  }
  static NTSTATUS OnChained(PVOID ctx, CONNECTION_CONTEXT, ULONG, ULONG length, ULONG offset,
                            PMDL mdl, PVOID descriptor) {
    auto* s = static_cast<TestServer*>(ctx);
    std::lock_guard<std::mutex> lock(s->mu);
    s->received.append(
        static_cast<char*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority)) + offset, length);
    if (!s->keep_chain) return STATUS_SUCCESS;
    s->kept_chain = descriptor;
    return STATUS_PENDING;
  }
  static NTSTATUS OnDatagram(PVOID ctx, LONG length, PVOID source, LONG, PVOID, ULONG,
                             ULONG indicated, ULONG, ULONG* taken, PVOID data, PIRP*) {
    auto* s = static_cast<TestServer*>(ctx);
    std::lock_guard<std::mutex> lock(s->mu);
    s->irqls.push_back(KeGetCurrentIrql());
    ParseTransportAddress(source, length, &s->last_peer);
    s->datagrams.append(static_cast<char*>(data), indicated).append("|");
    *taken = indicated;
    return STATUS_SUCCESS;
  }
  static NTSTATUS OnDisconnect(PVOID ctx, CONNECTION_CONTEXT, LONG, PVOID, LONG, PVOID, ULONG) {
    ++static_cast<TestServer*>(ctx)->disconnects;
    return STATUS_SUCCESS;
  }

  // Opens the address and n connection objects ready to accept, then sets
  // the receive handler (with receive) and the connect handler; the status
  // of the first that fails.
  NTSTATUS Start(std::u16string_view device, const SockAddress& at, int n, bool receive = false) {
    NTSTATUS st = address.OpenAddress(device, at);
    if (!NT_SUCCESS(st)) return st;
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<Endpoint>();
      if (!NT_SUCCESS(st = c->OpenConnection(device, c.get())) ||
          !NT_SUCCESS(st = c->Associate(address)))
        return st;
      accepts.push_back(c->Build(TDI_ACCEPT));
      connections.push_back(std::move(c));
    }
    if (receive && !NT_SUCCESS(st = address.SetEventHandler(
                                   TDI_EVENT_RECEIVE, reinterpret_cast<PVOID>(&OnReceive), this)))
      return st;
    return address.SetEventHandler(TDI_EVENT_CONNECT, reinterpret_cast<PVOID>(&OnConnect), this);
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }
  ~TestServer() {
    for (auto* r : accepts) Endpoint::Free(r);
  }
};

}  // namespace vyk::tdi

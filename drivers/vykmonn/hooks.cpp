// The routines put in place of the clients' event handlers: the transport
// calls them, up to DISPATCH_LEVEL, with the address object's file object as
// the context; they report and then call the client's handler, or refuse.
#include "drivers/vykmonn/network_monitor.h"

namespace vyk::vykmonn {
namespace {

struct Indication {
  NetworkMonitor* m = Running();
  PVOID handler = nullptr, context = nullptr;
  AddressTable::Node* record = nullptr;
  Indication(PVOID address, LONG type) {
    if (!m) return;
    auto* file = static_cast<PFILE_OBJECT>(address);
    m->ClientHandler(file, type, &handler, &context);
    record = m->FindRecord(file);
  }
  ~Indication() {
    if (record) NetworkMonitor::Release(record);
  }
  bool families_known() const {
    return record && record->payload.local.family && record->payload.remote.family;
  }
};

NTSTATUS Connect(PVOID address, LONG remote_length, PVOID remote, LONG user_data_length,
                 PVOID user_data, LONG options_length, PVOID options,
                 CONNECTION_CONTEXT* connection, PIRP* accept) {
  Indication i(address, TDI_EVENT_CONNECT);
  if (i.record && i.m->StoreRemote(&i.record->payload, remote, remote_length, true) &&
      !NT_SUCCESS(i.m->Report(NET_EVENT_ACCEPT, &i.record->payload)))
    return STATUS_CONNECTION_REFUSED;
  if (!i.handler) return STATUS_CONNECTION_REFUSED;
  return reinterpret_cast<PTDI_IND_CONNECT>(i.handler)(i.context, remote_length, remote,
                                                       user_data_length, user_data, options_length,
                                                       options, connection, accept);
}

// Whether received data may reach the client.
bool ReceiveAllowed(Indication& i) {
  if (i.families_known() &&
      !NT_SUCCESS(i.m->ReportFirstOr(NET_EVENT_TCP_FIRST_RECEIVE, NET_EVENT_TCP_RECEIVE,
                                     &i.record->payload.first_receive, &i.record->payload)))
    return false;
  return i.handler != nullptr;
}

NTSTATUS ReceiveOf(LONG type, PVOID address, CONNECTION_CONTEXT connection, ULONG flags,
                   ULONG indicated, ULONG available, ULONG* taken, PVOID tsdu, PIRP* irp) {
  Indication i(address, type);
  if (!ReceiveAllowed(i)) {
    *taken = available;  // dropped: counted as taken
    if (irp) *irp = nullptr;
    return STATUS_SUCCESS;
  }
  return reinterpret_cast<PTDI_IND_RECEIVE>(i.handler)(i.context, connection, flags, indicated,
                                                       available, taken, tsdu, irp);
}

NTSTATUS Receive(PVOID address, CONNECTION_CONTEXT connection, ULONG flags, ULONG indicated,
                 ULONG available, ULONG* taken, PVOID tsdu, PIRP* irp) {
  return ReceiveOf(TDI_EVENT_RECEIVE, address, connection, flags, indicated, available, taken, tsdu,
                   irp);
}

NTSTATUS ReceiveExpedited(PVOID address, CONNECTION_CONTEXT connection, ULONG flags,
                          ULONG indicated, ULONG available, ULONG* taken, PVOID tsdu, PIRP* irp) {
  return ReceiveOf(TDI_EVENT_RECEIVE_EXPEDITED, address, connection, flags, indicated, available,
                   taken, tsdu, irp);
}

NTSTATUS ChainedOf(LONG type, PVOID address, CONNECTION_CONTEXT connection, ULONG flags,
                   ULONG length, ULONG offset, PMDL tsdu, PVOID descriptor) {
  Indication i(address, type);
  if (!ReceiveAllowed(i)) return STATUS_SUCCESS;
  return reinterpret_cast<PTDI_IND_CHAINED_RECEIVE>(i.handler)(i.context, connection, flags, length,
                                                               offset, tsdu, descriptor);
}

NTSTATUS ChainedReceive(PVOID address, CONNECTION_CONTEXT connection, ULONG flags, ULONG length,
                        ULONG offset, PMDL tsdu, PVOID descriptor) {
  return ChainedOf(TDI_EVENT_CHAINED_RECEIVE, address, connection, flags, length, offset, tsdu,
                   descriptor);
}

NTSTATUS ChainedReceiveExpedited(PVOID address, CONNECTION_CONTEXT connection, ULONG flags,
                                 ULONG length, ULONG offset, PMDL tsdu, PVOID descriptor) {
  return ChainedOf(TDI_EVENT_CHAINED_RECEIVE_EXPEDITED, address, connection, flags, length, offset,
                   tsdu, descriptor);
}

bool DatagramAllowed(Indication& i, PVOID source, LONG source_length) {
  if (i.record && i.m->StoreRemote(&i.record->payload, source, source_length, false) &&
      !NT_SUCCESS(i.m->ReportFirstOr(NET_EVENT_UDP_FIRST_RECEIVE, NET_EVENT_UDP_RECEIVE,
                                     &i.record->payload.first_receive, &i.record->payload)))
    return false;
  return i.handler != nullptr;
}

NTSTATUS ReceiveDatagram(PVOID address, LONG source_length, PVOID source, LONG options_length,
                         PVOID options, ULONG flags, ULONG indicated, ULONG available, ULONG* taken,
                         PVOID tsdu, PIRP* irp) {
  Indication i(address, TDI_EVENT_RECEIVE_DATAGRAM);
  if (!DatagramAllowed(i, source, source_length)) {
    *taken = available;
    if (irp) *irp = nullptr;
    return STATUS_SUCCESS;
  }
  return reinterpret_cast<PTDI_IND_RECEIVE_DATAGRAM>(i.handler)(
      i.context, source_length, source, options_length, options, flags, indicated, available, taken,
      tsdu, irp);
}

NTSTATUS ChainedReceiveDatagram(PVOID address, LONG source_length, PVOID source,
                                LONG options_length, PVOID options, ULONG flags, ULONG length,
                                ULONG offset, PMDL tsdu, PVOID descriptor) {
  Indication i(address, TDI_EVENT_CHAINED_RECEIVE_DATAGRAM);
  if (!DatagramAllowed(i, source, source_length)) return STATUS_SUCCESS;
  return reinterpret_cast<PTDI_IND_CHAINED_RECEIVE_DATAGRAM>(i.handler)(
      i.context, source_length, source, options_length, options, flags, length, offset, tsdu,
      descriptor);
}

}  // namespace

PVOID const kHookRoutines[TDI_EVENT_TYPES] = {
    reinterpret_cast<PVOID>(&Connect),                  // TDI_EVENT_CONNECT
    nullptr,                                            // TDI_EVENT_DISCONNECT
    nullptr,                                            // TDI_EVENT_ERROR
    reinterpret_cast<PVOID>(&Receive),                  // TDI_EVENT_RECEIVE
    reinterpret_cast<PVOID>(&ReceiveDatagram),          // TDI_EVENT_RECEIVE_DATAGRAM
    reinterpret_cast<PVOID>(&ReceiveExpedited),         // TDI_EVENT_RECEIVE_EXPEDITED
    nullptr,                                            // TDI_EVENT_SEND_POSSIBLE
    reinterpret_cast<PVOID>(&ChainedReceive),           // TDI_EVENT_CHAINED_RECEIVE
    reinterpret_cast<PVOID>(&ChainedReceiveDatagram),   // TDI_EVENT_CHAINED_RECEIVE_DATAGRAM
    reinterpret_cast<PVOID>(&ChainedReceiveExpedited),  // TDI_EVENT_CHAINED_RECEIVE_EXPEDITED
    nullptr,                                            // TDI_EVENT_ERROR_EX
};

}  // namespace vyk::vykmonn

// The transport driver interface as the kernel's TCP/IP transport offers it
// on \Device\Tcp, \Device\Tcp6, \Device\Udp and \Device\Udp6: the open's
// extended attributes, transport addresses, the request records that ride in
// a stack location's parameters, the event types and the client handlers the
// transport calls with indications.
//
// Requests are IRP_MJ_INTERNAL_DEVICE_CONTROL with a TDI_* minor function;
// the record of the minor function overlays IO_STACK_LOCATION::Parameters.
#pragma once
#include <cstddef>

#include "platform/kernel/ntddk.h"

// ---- Statuses of the transport ----
constexpr NTSTATUS STATUS_INVALID_CONNECTION = VYK_NT(0xC0000140);
constexpr NTSTATUS STATUS_INVALID_ADDRESS = VYK_NT(0xC0000141);
constexpr NTSTATUS STATUS_TOO_MANY_ADDRESSES = VYK_NT(0xC0000209);
constexpr NTSTATUS STATUS_INVALID_ADDRESS_COMPONENT = VYK_NT(0xC0000207);
constexpr NTSTATUS STATUS_ADDRESS_ALREADY_EXISTS = VYK_NT(0xC000020A);
constexpr NTSTATUS STATUS_CONNECTION_DISCONNECTED = VYK_NT(0xC000020C);
constexpr NTSTATUS STATUS_CONNECTION_RESET = VYK_NT(0xC000020D);
constexpr NTSTATUS STATUS_CONNECTION_REFUSED = VYK_NT(0xC0000236);

// ---- Extended attributes of the open ----
struct FILE_FULL_EA_INFORMATION {
  ULONG NextEntryOffset;
  UCHAR Flags;
  UCHAR EaNameLength;  // without the NUL
  USHORT EaValueLength;
  CHAR EaName[1];  // the name, its NUL, then the value
};
using PFILE_FULL_EA_INFORMATION = FILE_FULL_EA_INFORMATION*;
inline PVOID EaValue(PFILE_FULL_EA_INFORMATION ea) { return ea->EaName + ea->EaNameLength + 1; }

// An address object: the value is a TRANSPORT_ADDRESS.
constexpr char TdiTransportAddress[] = "TransportAddress";
constexpr UCHAR TDI_TRANSPORT_ADDRESS_LENGTH = sizeof TdiTransportAddress - 1;
// A connection object: the value is the client's CONNECTION_CONTEXT.
constexpr char TdiConnectionContext[] = "ConnectionContext";
constexpr UCHAR TDI_CONNECTION_CONTEXT_LENGTH = sizeof TdiConnectionContext - 1;

// ---- Addresses ----
constexpr USHORT TDI_ADDRESS_TYPE_IP = 2;
constexpr USHORT TDI_ADDRESS_TYPE_IP6 = 23;
constexpr USHORT TDI_ADDRESS_LENGTH_IP = 14;
constexpr USHORT TDI_ADDRESS_LENGTH_IP6 = 26;

#pragma pack(push, 1)
struct TA_ADDRESS {
  USHORT AddressLength;  // of Address
  USHORT AddressType;
  UCHAR Address[1];
};
struct TRANSPORT_ADDRESS {
  LONG TAAddressCount;
  TA_ADDRESS Address[1];
};
// Port and address in network byte order.
struct TDI_ADDRESS_IP {
  USHORT sin_port;
  ULONG in_addr;
  UCHAR sin_zero[8];
};
struct TDI_ADDRESS_IP6 {
  USHORT sin6_port;
  ULONG sin6_flowinfo;
  USHORT sin6_addr[8];
  ULONG sin6_scope_id;
};
// A whole one-address TRANSPORT_ADDRESS of each type.
struct TA_IP_ADDRESS {
  LONG TAAddressCount;
  USHORT AddressLength;
  USHORT AddressType;
  TDI_ADDRESS_IP Address;
};
struct TA_IP6_ADDRESS {
  LONG TAAddressCount;
  USHORT AddressLength;
  USHORT AddressType;
  TDI_ADDRESS_IP6 Address;
};
#pragma pack(pop)
using PTA_ADDRESS = TA_ADDRESS*;
using PTRANSPORT_ADDRESS = TRANSPORT_ADDRESS*;
static_assert(sizeof(TDI_ADDRESS_IP) == TDI_ADDRESS_LENGTH_IP);
static_assert(sizeof(TDI_ADDRESS_IP6) == TDI_ADDRESS_LENGTH_IP6);
static_assert(sizeof(TA_IP_ADDRESS) == 22 && sizeof(TA_IP6_ADDRESS) == 34);

struct TDI_CONNECTION_INFORMATION {
  LONG UserDataLength;
  PVOID UserData;
  LONG OptionsLength;
  PVOID Options;
  LONG RemoteAddressLength;
  PVOID RemoteAddress;  // a TRANSPORT_ADDRESS
};
using PTDI_CONNECTION_INFORMATION = TDI_CONNECTION_INFORMATION*;

// TDI_QUERY_ADDRESS_INFO's answer.
struct TDI_ADDRESS_INFO {
  ULONG ActivityCount;
  TRANSPORT_ADDRESS Address;
};

using CONNECTION_CONTEXT = PVOID;

// ---- Minor functions of IRP_MJ_INTERNAL_DEVICE_CONTROL ----
constexpr UCHAR TDI_ASSOCIATE_ADDRESS = 0x01;
constexpr UCHAR TDI_DISASSOCIATE_ADDRESS = 0x02;
constexpr UCHAR TDI_CONNECT = 0x03;
constexpr UCHAR TDI_LISTEN = 0x04;
constexpr UCHAR TDI_ACCEPT = 0x05;
constexpr UCHAR TDI_DISCONNECT = 0x06;
constexpr UCHAR TDI_SEND = 0x07;
constexpr UCHAR TDI_RECEIVE = 0x08;
constexpr UCHAR TDI_SEND_DATAGRAM = 0x09;
constexpr UCHAR TDI_RECEIVE_DATAGRAM = 0x0A;
constexpr UCHAR TDI_SET_EVENT_HANDLER = 0x0B;
constexpr UCHAR TDI_QUERY_INFORMATION = 0x0C;
constexpr UCHAR TDI_SET_INFORMATION = 0x0D;
constexpr UCHAR TDI_ACTION = 0x0E;

constexpr LONG TDI_QUERY_ADDRESS_INFO = 3;

// Send and receive flags.
constexpr ULONG TDI_SEND_EXPEDITED = 0x0020;
constexpr ULONG TDI_SEND_PARTIAL = 0x0040;
constexpr ULONG TDI_RECEIVE_NORMAL = 0x0020;
constexpr ULONG TDI_RECEIVE_EXPEDITED = 0x0040;
constexpr ULONG TDI_RECEIVE_ENTIRE_MESSAGE = 0x0800;
constexpr ULONG TDI_DISCONNECT_ABORT = 0x0002;
constexpr ULONG TDI_DISCONNECT_RELEASE = 0x0004;

// ---- Request records (overlay the stack location's parameters) ----
struct TDI_REQUEST_KERNEL {
  ULONG_PTR RequestFlags;
  PTDI_CONNECTION_INFORMATION RequestConnectionInformation;
  PTDI_CONNECTION_INFORMATION ReturnConnectionInformation;
  PVOID RequestSpecific;
};
using TDI_REQUEST_KERNEL_CONNECT = TDI_REQUEST_KERNEL;
using TDI_REQUEST_KERNEL_LISTEN = TDI_REQUEST_KERNEL;
using TDI_REQUEST_KERNEL_ACCEPT = TDI_REQUEST_KERNEL;
using TDI_REQUEST_KERNEL_DISCONNECT = TDI_REQUEST_KERNEL;
struct TDI_REQUEST_KERNEL_ASSOCIATE {
  HANDLE AddressHandle;
  PFILE_OBJECT AddressObject;
};
struct TDI_REQUEST_KERNEL_SEND {
  ULONG SendLength;
  ULONG SendFlags;
};
struct TDI_REQUEST_KERNEL_RECEIVE {
  ULONG ReceiveLength;
  ULONG ReceiveFlags;
};
struct TDI_REQUEST_KERNEL_SENDDG {
  ULONG SendLength;
  PTDI_CONNECTION_INFORMATION SendDatagramInformation;
};
struct TDI_REQUEST_KERNEL_RECEIVEDG {
  ULONG ReceiveLength;
  PTDI_CONNECTION_INFORMATION ReceiveDatagramInformation;
  PTDI_CONNECTION_INFORMATION ReturnDatagramInformation;
  ULONG ReceiveFlags;
};
struct TDI_REQUEST_KERNEL_SET_EVENT {
  LONG EventType;
  PVOID EventHandler;
  PVOID EventContext;
};
struct TDI_REQUEST_KERNEL_QUERY_INFORMATION {
  LONG QueryType;
  PTDI_CONNECTION_INFORMATION RequestConnectionInformation;
};
static_assert(sizeof(TDI_REQUEST_KERNEL) <= sizeof(IO_STACK_PARAMETERS));
static_assert(sizeof(TDI_REQUEST_KERNEL_RECEIVEDG) <= sizeof(IO_STACK_PARAMETERS));

template <typename Record>
Record* TdiParameters(PIO_STACK_LOCATION stack) {
  return reinterpret_cast<Record*>(&stack->Parameters);
}

// ---- Event types and the client handlers ----
constexpr LONG TDI_EVENT_CONNECT = 0;
constexpr LONG TDI_EVENT_DISCONNECT = 1;
constexpr LONG TDI_EVENT_ERROR = 2;
constexpr LONG TDI_EVENT_RECEIVE = 3;
constexpr LONG TDI_EVENT_RECEIVE_DATAGRAM = 4;
constexpr LONG TDI_EVENT_RECEIVE_EXPEDITED = 5;
constexpr LONG TDI_EVENT_SEND_POSSIBLE = 6;
constexpr LONG TDI_EVENT_CHAINED_RECEIVE = 7;
constexpr LONG TDI_EVENT_CHAINED_RECEIVE_DATAGRAM = 8;
constexpr LONG TDI_EVENT_CHAINED_RECEIVE_EXPEDITED = 9;
constexpr LONG TDI_EVENT_ERROR_EX = 10;
constexpr LONG TDI_EVENT_TYPES = 11;

// An incoming connection. STATUS_MORE_PROCESSING_REQUIRED with *accept_irp
// (a TDI_ACCEPT on one of the client's connection objects) takes it; any
// other answer refuses it.
using TDI_IND_CONNECT = NTSTATUS(PVOID event_context, LONG remote_address_length,
                                 PVOID remote_address, LONG user_data_length, PVOID user_data,
                                 LONG options_length, PVOID options,
                                 CONNECTION_CONTEXT* connection_context, PIRP* accept_irp);
using TDI_IND_DISCONNECT = NTSTATUS(PVOID event_context, CONNECTION_CONTEXT connection_context,
                                    LONG disconnect_data_length, PVOID disconnect_data,
                                    LONG disconnect_information_length,
                                    PVOID disconnect_information, ULONG disconnect_flags);
// Received data, normal or expedited: *bytes_taken of the indicated bytes
// are the client's; STATUS_MORE_PROCESSING_REQUIRED with *irp (a
// TDI_RECEIVE) takes the rest into that request.
using TDI_IND_RECEIVE = NTSTATUS(PVOID event_context, CONNECTION_CONTEXT connection_context,
                                 ULONG receive_flags, ULONG bytes_indicated, ULONG bytes_available,
                                 ULONG* bytes_taken, PVOID tsdu, PIRP* irp);
using TDI_IND_RECEIVE_DATAGRAM = NTSTATUS(PVOID event_context, LONG source_address_length,
                                          PVOID source_address, LONG options_length, PVOID options,
                                          ULONG receive_datagram_flags, ULONG bytes_indicated,
                                          ULONG bytes_available, ULONG* bytes_taken, PVOID tsdu,
                                          PIRP* irp);
// Chained indications hand over the transport's MDL: STATUS_SUCCESS when
// the client copied what it wanted, STATUS_PENDING when it keeps the MDL
// until TdiReturnChainedReceives(descriptor).
using TDI_IND_CHAINED_RECEIVE = NTSTATUS(PVOID event_context, CONNECTION_CONTEXT connection_context,
                                         ULONG receive_flags, ULONG receive_length,
                                         ULONG starting_offset, PMDL tsdu, PVOID tsdu_descriptor);
using TDI_IND_CHAINED_RECEIVE_DATAGRAM = NTSTATUS(PVOID event_context, LONG source_address_length,
                                                  PVOID source_address, LONG options_length,
                                                  PVOID options, ULONG receive_datagram_flags,
                                                  ULONG receive_datagram_length,
                                                  ULONG starting_offset, PMDL tsdu,
                                                  PVOID tsdu_descriptor);
using PTDI_IND_CONNECT = TDI_IND_CONNECT*;
using PTDI_IND_DISCONNECT = TDI_IND_DISCONNECT*;
using PTDI_IND_RECEIVE = TDI_IND_RECEIVE*;
using PTDI_IND_RECEIVE_DATAGRAM = TDI_IND_RECEIVE_DATAGRAM*;
using PTDI_IND_CHAINED_RECEIVE = TDI_IND_CHAINED_RECEIVE*;
using PTDI_IND_CHAINED_RECEIVE_DATAGRAM = TDI_IND_CHAINED_RECEIVE_DATAGRAM*;

// Gives back MDLs a client kept from chained indications.
void TdiReturnChainedReceives(PVOID* tsdu_descriptors, ULONG count);

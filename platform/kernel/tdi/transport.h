// \Driver\Tcpip in place of the kernel's TCP/IP transport: \Device\Tcp,
// \Device\Tcp6, \Device\Udp and \Device\Udp6 over a transport simulated in
// memory. Address objects are bound to an address and port, connection
// objects associate with them and connect to a local listener (through its
// connect handler or a pending TDI_LISTEN), sends are indicated to the
// peer's receive, expedited or chained handlers (or wait for its
// TDI_RECEIVE), datagrams go to the datagram handlers of the address object
// bound to their destination.
//
// Indications are made on the sender's thread at DISPATCH_LEVEL, never with
// the transport's lock held. Requests complete through the runtime's
// completion pool (at DISPATCH_LEVEL, on another thread), unless a test asks
// for completion at once. Nothing leaves the process: an address is a
// number here, and a connect to a port nobody listens on is refused.
#pragma once
#include <cstdint>
#include <string>

#include "platform/kernel/tdi/tdi.h"

namespace vyk::tdi {

struct TransportOptions {
  // Which of the four devices exist.
  bool tcp = true, tcp6 = true, udp = true, udp6 = true;
};

// Creates \Driver\Tcpip and its devices in the current runtime. The host
// does this before the boot drivers load. One transport at a time.
NTSTATUS StartTransport(const TransportOptions& options = {});
// Closes what is left and deletes the devices (the runtime's teardown).
void StopTransport();

// Requests complete through the completion pool (false) or in the dispatch
// itself (true).
void SetCompleteAtOnce(bool at_once);

struct TransportCounts {
  ULONG addresses = 0;    // bound address objects
  ULONG connections = 0;  // open connection objects
  ULONG connected = 0;    // of them, with a peer
  ULONG held_chains = 0;  // chained indications the clients still keep
  uint64_t datagrams_dropped = 0;
};
TransportCounts GetTransportCounts();

}  // namespace vyk::tdi

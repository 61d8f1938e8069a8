// The device of a stand-in driver: "\Device\<name>" with its
// "\DosDevices\<name>" link, buffered I/O, and one dispatch for every
// major function. Create, close and cleanup succeed; device controls go to
// the driver's own function; at shutdown the test control stops and the
// channel is disconnected.
#pragma once
#include <string>

#include "peers/common/channel_writer.h"
#include "peers/common/control_server.h"
#include "platform/kernel/ntddk.h"

namespace vyk::peers {

// Completes irp with st; the information only on success.
NTSTATUS complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0);

// A connect-channel request: the 8-byte address of the service's section.
NTSTATUS connect_channel(ChannelWriter& channel, const void* in, ULONG n);

struct PeerHooks {
  NTSTATUS (*control)(PIRP irp) = nullptr;  // IRP_MJ_DEVICE_CONTROL
  ChannelWriter* channel = nullptr;         // disconnected at shutdown
  ControlServer* server = nullptr;          // stopped at shutdown
};

// Makes the device (*device) and its link, registers it for shutdown and
// opens the test control socket with `command` when the machine enables
// test control (a socket that cannot be made is logged; the driver works
// on without it).
NTSTATUS create_peer_device(PDRIVER_OBJECT driver, const std::string& name, const PeerHooks& hooks,
                            ControlServer::Handler command, PDEVICE_OBJECT* device);

}  // namespace vyk::peers
